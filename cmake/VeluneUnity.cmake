# Unity builds: a test program compiles as one translation unit that includes its source files, so
# the code they share (the fixtures, the fakes and GoogleTest's templates) is instantiated once per
# program instead of once per file. Test programs are built from cold in every build, and a test file
# is rebuilt with its program either way. The program's libraries compile file by file in every build
# (cmake/VelunePrecompiled.cmake keeps that fast from cold), so a source that leans on an include of
# another source of its library fails everywhere alike.
#
# The generated file names its sources relative to the checkout, so that the compiler cache serves a
# clone in any folder. -DVELUNE_UNITY=OFF compiles the test programs file by file too.
option(VELUNE_UNITY "Compile each test program as one translation unit" ON)

# velune_unify(TARGET): replaces TARGET's C++ sources by one generated file that includes them. A
# source with compile definitions or options of its own keeps its own translation unit.
function(velune_unify target)
  if(NOT VELUNE_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(kept)
  set(lines "// Generated: the sources of ${target}, in one translation unit.\n")
  set(count 0)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(definitions "${path}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    get_source_file_property(options "${path}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(NOT path MATCHES "\\.cpp$" OR definitions OR options)
      list(APPEND kept "${source}")
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    string(APPEND lines "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count LESS 2)
    return()
  endif()
  set(unity ${PROJECT_BINARY_DIR}/unity/${target}.cpp)
  # Written only when its text changes, so an unchanged target is not compiled again.
  file(CONFIGURE OUTPUT ${unity} CONTENT "${lines}" @ONLY)
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${unity})
  # The sources are found from the checkout's root, as the generated file names them. g++ takes a
  # class of an included source with a member of that source's anonymous namespace for one of a header.
  target_compile_options(${target} PRIVATE -iquote ${PROJECT_SOURCE_DIR}
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
