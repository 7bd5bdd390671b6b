# Every library of the desktop program, its tools and tests comes from Debian's packages
# (scripts/install-deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBIDN2 REQUIRED IMPORTED_TARGET libidn2)
find_package(GTest REQUIRED)
# The PNG writer's tests read its files with libpng.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
if(VELUNE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
