# Unity builds: a target compiles as one translation unit that includes its source files, so the
# headers they share (the standard library, JSON, fmt, Asio, GoogleTest) are parsed and their templates
# instantiated once per target instead of once per file. That is what a build from cold wants: a
# library takes about a third of the processor time its files take one by one.
#
# It is not what an edit wants: touching one source of a library compiles the whole library again,
# and the program is rebuilt two to five times slower than when its files compile one by one (a media
# source that reaches no Asio still compiles all of the proxy's Asio code). Batches of a few
# sources do not help: a source's time goes into the headers and templates it reaches, and batching
# an Asio or JSON-heavy source with a light one makes the light one as slow, while batches small
# enough to avoid that keep most of the file-by-file cost.
#
# So the libraries of the program (velune_unify(... LIBRARY)) compile file by file in the build that
# is edited (the default preset), and as one translation unit each with VELUNE_UNITY_LIBRARIES, which
# the builds only ever made from cold turn on (the sanitizer and release presets, and the default
# build of a CI run, which scripts/test configures with it). Test programs and
# their support libraries are one translation unit each everywhere: they are built from cold in every
# preset, and a test file is rebuilt with its program either way.
# A name that two sources of one library both define at namespace scope (in anonymous namespaces too)
# therefore fails in those builds first: -DVELUNE_UNITY_LIBRARIES=ON shows it in a default build.
#
# The generated file names its sources relative to the checkout, so that the compiler cache serves a
# clone in any folder. -DVELUNE_UNITY=OFF compiles everything file by file.
option(VELUNE_UNITY "Compile each test program (and with VELUNE_UNITY_LIBRARIES each library) as one translation unit" ON)
option(VELUNE_UNITY_LIBRARIES "Compile each library of the program as one translation unit too" OFF)

# velune_unify(TARGET [LIBRARY]): replaces TARGET's C++ sources by one generated file that includes
# them; for a LIBRARY of the program only with VELUNE_UNITY_LIBRARIES. A source with compile
# definitions or options of its own keeps its own translation unit.
function(velune_unify target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LIBRARY" "" "")
  if(NOT VELUNE_UNITY OR (arg_LIBRARY AND NOT VELUNE_UNITY_LIBRARIES))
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
