# Compiler flags shared by every native target of the project.
add_library(velune_flags INTERFACE)
target_compile_options(velune_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wimplicit-fallthrough $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
# Every target compiles with -pthread, as GTK's flags give it to the GTK backend, so that one precompiled
# header (cmake/VelunePrecompiled.cmake) serves every library: it holds the definitions it was built
# with.
target_compile_options(velune_flags INTERFACE -pthread)
if(VELUNE_SANITIZE AND VELUNE_SANITIZE_THREAD)
  message(FATAL_ERROR "VELUNE_SANITIZE and VELUNE_SANITIZE_THREAD cannot be combined")
endif()
if(VELUNE_FUZZ AND NOT (VELUNE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  message(FATAL_ERROR "VELUNE_FUZZ needs clang and VELUNE_SANITIZE (the asan preset)")
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12's <expected> needs the C++20 concepts level that clang-16 does not announce.
  target_compile_options(velune_flags INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
if(VELUNE_SANITIZE)
  target_compile_options(velune_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velune_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VELUNE_FUZZ)
  # One build serves the sanitized tests and the fuzzers: everything is instrumented for coverage as
  # well, and only the fuzz targets link libFuzzer's main.
  target_compile_options(velune_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(VELUNE_SANITIZE_THREAD)
  # -O1 keeps the instrumented tests several times faster than -O0 and the stacks still readable.
  # The preset builds with clang-16, like the address sanitizer build, so that it loads the precompiled
  # headers too (it compiles in about half the time g++ takes). Built with g++ instead: at -O1 g++ 12
  # reports the same false -Wmaybe-uninitialized as in the optimised builds below, and warns (-Wtsan)
  # that Boost.Asio brackets each handler with atomic_thread_fence, which ThreadSanitizer does not
  # model; the handlers are handed over under the scheduler's mutex, which it does see, so the shipped
  # code is kept as it is rather than built without its fences.
  target_compile_options(velune_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -O1
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-maybe-uninitialized>)
  target_link_options(velune_flags INTERFACE -fsanitize=thread)
endif()
if((VELUNE_SANITIZE OR VELUNE_SANITIZE_THREAD) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A sanitizer's report names the functions, files and lines of its stacks, which the line tables
  # give; the sanitizer builds keep those alone and compile faster (about a twentieth less work).
  target_compile_options(velune_flags INTERFACE -gline-tables-only)
endif()

# g++ 12's inliner reports false -Wrestrict, -Wfree-nonheap-object and -Wmaybe-uninitialized inside
# std::string, std::optional and std::expected at -O2/-O3 (fixed in later releases); they would make
# every optimised build fail under warnings-as-errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velune_flags INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-restrict -Wno-free-nonheap-object -Wno-maybe-uninitialized>)
endif()
