# Batched builds: the sources of a library compile in a few translation units ("batches") that each
# include several sources, so the headers they share (the standard library, JSON, fmt, Asio) are parsed
# and their templates instantiated once per batch instead of once per file.
#
# What a source costs to compile is mostly the heavy headers it reaches, not its own lines: a
# source of the media proxy that reaches Asio and Beast takes about 15 s alone, its neighbour that
# reaches none about 3 s. So a batch only holds sources that reach the same heavy headers (through the
# project's own headers too), and only as many lines of their own as a third of what those headers
# cost: touching one source then rebuilds the program in little more than compiling that source alone
# would, while a cold build still parses each heavy header about once per library. One whole
# translation unit per library made the edit loop three to four times slower than compiling file by
# file: touching the smallest media source compiled all of Asio with the rest of the folder.
#
# Test programs (ONE_UNIT) stay one translation unit each: they are built far more often from cold (in
# every sanitizer build) than edited one file at a time.
#
# The generated files name their sources relative to the checkout, so that the compiler cache serves a
# clone in any folder. -DVELUNE_UNITY=OFF compiles file by file.
option(VELUNE_UNITY "Compile the sources of each target in batches that share their heavy headers" ON)

# The heavy headers: a family name, what an #include of it matches, and what parsing it costs, in lines
# of the project's own code that take as long to compile. Found by compiling the sources one by one.
# A source that reaches Asio compiles alone: its own code instantiates Asio's and Beast's templates,
# which costs as much again as the headers and is not shared with a neighbour.
set(VELUNE_UNITY_HEAVY
  asio "^boost/(asio|beast)([.]hpp$|/core[.]hpp$|/http[.]hpp$)" ALONE
  regex "^regex$" 2000
  gtk "^(gtk|gdk|gio|glib|webkit2|libsoup|X11)[/.-]" 1500
  json "^nlohmann/" 1000
  spdlog "^spdlog/" 400
  fmt "^fmt/" 200)
# What every source costs beyond its heavy headers (the standard headers) plus archiving and linking
# the program, in the same lines.
set(VELUNE_UNITY_BASE_COST 700)
# Where the project's own headers are found; includes found nowhere here are taken as system headers.
set(VELUNE_UNITY_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/desktop/src ${PROJECT_SOURCE_DIR}/manifest/include ${PROJECT_SOURCE_DIR}/desktop/tests)

# _velune_unity_scan(FILE OUT): the heavy families FILE reaches through its includes, sorted. Each file
# is read once per configure run.
function(_velune_unity_scan file out)
  string(MD5 key "${file}")
  get_property(known GLOBAL PROPERTY _velune_unity_${key} SET)
  if(known)
    get_property(families GLOBAL PROPERTY _velune_unity_${key})
    set(${out} "${families}" PARENT_SCOPE)
    return()
  endif()
  # Set before descending, so that headers including each other end.
  set_property(GLOBAL PROPERTY _velune_unity_${key} "")
  cmake_path(GET file PARENT_PATH here)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(families)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
    set(found FALSE)
    if(line MATCHES "include[ \t]*\"")
      foreach(base IN ITEMS "${here}" ${VELUNE_UNITY_INCLUDE_DIRS})
        if(EXISTS "${base}/${name}")
          cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${base}" NORMALIZE OUTPUT_VARIABLE header)
          _velune_unity_scan("${header}" reached)
          list(APPEND families ${reached})
          set(found TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(NOT found)
      set(heavy ${VELUNE_UNITY_HEAVY})
      while(heavy)
        list(POP_FRONT heavy family pattern cost)
        if(name MATCHES "${pattern}")
          list(APPEND families ${family})
        endif()
      endwhile()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES families)
  list(SORT families)
  set_property(GLOBAL PROPERTY _velune_unity_${key} "${families}")
  set(${out} "${families}" PARENT_SCOPE)
endfunction()

# _velune_unity_write(TARGET INDEX SOURCES OUT): writes the batch file that includes SOURCES (paths
# relative to the checkout) and returns its path.
function(_velune_unity_write target index sources out)
  set(lines "// Generated: sources of ${target} compiled as one translation unit.\n")
  foreach(source IN LISTS sources)
    string(APPEND lines "#include \"${source}\"\n")
  endforeach()
  set(unity ${PROJECT_BINARY_DIR}/unity/${target}-${index}.cpp)
  # Written only when its text changes, so an unchanged batch is not compiled again.
  file(CONFIGURE OUTPUT ${unity} CONTENT "${lines}" @ONLY)
  set(${out} ${unity} PARENT_SCOPE)
endfunction()

# velune_unify(TARGET [ONE_UNIT]): replaces TARGET's C++ sources by generated batch files that include
# them; with ONE_UNIT, by one file that includes them all. A source with compile definitions or options
# of its own keeps its own translation unit, and so does a source alone in its batch.
function(velune_unify target)
  if(NOT VELUNE_UNITY)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "ONE_UNIT" "" "")
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(kept)
  set(signatures)  # the distinct families lists, in order of first use, as "a+b+c" ("-" for none)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(definitions "${path}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    get_source_file_property(options "${path}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(NOT path MATCHES "\\.cpp$" OR definitions OR options)
      list(APPEND kept "${source}")
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    if(arg_ONE_UNIT)
      set(signature all)
      set(lines 0)
    else()
      _velune_unity_scan("${path}" families)
      string(REPLACE ";" "+" signature "${families}")
      if(NOT signature)
        set(signature "-")
      endif()
      # spdlog brings fmt with it.
      string(REGEX REPLACE "^fmt[+](.*spdlog)" "\\1" signature "${signature}")
      string(REPLACE "+fmt+spdlog" "+spdlog" signature "${signature}")
      file(STRINGS "${path}" text)
      list(LENGTH text lines)
    endif()
    if(NOT signature IN_LIST signatures)
      list(APPEND signatures "${signature}")
      string(MD5 group "${signature}")
      set(batches_${group})
      set(open_${group})
      set(open_lines_${group} 0)
      # A batch holds as many lines as a third of what its headers cost, so that touching one of its
      # sources compiles little more than that source alone would.
      set(limit ${VELUNE_UNITY_BASE_COST})
      set(heavy ${VELUNE_UNITY_HEAVY})
      while(heavy)
        list(POP_FRONT heavy family pattern cost)
        if(NOT "+${signature}+" MATCHES "[+]${family}[+]")
        elseif(cost STREQUAL "ALONE")
          set(limit 0)
          break()
        else()
          math(EXPR limit "${limit} + ${cost}")
        endif()
      endwhile()
      math(EXPR limit_${group} "${limit} / 3")
    endif()
    string(MD5 group "${signature}")
    math(EXPR total "${open_lines_${group}} + ${lines}")
    if(open_${group} AND NOT arg_ONE_UNIT AND total GREATER limit_${group})
      list(APPEND batches_${group} "${open_${group}}")
      set(open_${group})
      set(total ${lines})
    endif()
    # A batch is kept in the list as its sources joined by "|".
    if(open_${group})
      string(APPEND open_${group} "|${relative}")
    else()
      set(open_${group} "${relative}")
    endif()
    set(open_lines_${group} ${total})
  endforeach()

  set(generated)
  set(index 0)
  foreach(signature IN LISTS signatures)
    string(MD5 group "${signature}")
    foreach(batch IN LISTS batches_${group} open_${group})
      string(REPLACE "|" ";" batch "${batch}")
      list(LENGTH batch count)
      if(count EQUAL 1)
        list(APPEND kept "${PROJECT_SOURCE_DIR}/${batch}")
      else()
        math(EXPR index "${index} + 1")
        _velune_unity_write(${target} ${index} "${batch}" unity)
        list(APPEND generated ${unity})
      endif()
    endforeach()
  endforeach()
  if(NOT generated)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${generated})
  # The sources are found from the checkout's root, as the generated files name them. g++ takes a
  # class of an included source with a member of that source's anonymous namespace for one of a header.
  target_compile_options(${target} PRIVATE -iquote ${PROJECT_SOURCE_DIR}
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
