# Precompiled headers for the clang builds: the headers that nearly every source reaches (the standard
# library, JSON, fmt and spdlog, and for the tests GoogleTest) are parsed once per build instead of once
# per source, which takes about a fifth off a clang build of the program's libraries, now that every
# build compiles them file by file (the build a developer edits is the build CI checks, and touching
# one source rebuilds one file).
#
# g++ builds take none: g++ loads its 140 MB header for every source, which makes a light source
# slower than parsing what it includes, and a heavy one is slowed by its templates, not its headers
# (measured on this code: a g++ build of the libraries took 4% longer with the header than without).
#
# There are two sets, each with one host that compiles its header: the program's libraries load the
# one velune_support compiles, the test programs and their support libraries the one
# velune_test_support compiles. A target that loads a set's header must compile with the host's
# definitions and sanitizers, which every library and test program does: they all take their flags
# from velune_flags through velune_support. The manifest's library builds without the program's
# dependencies (spdlog's definitions), so it loads neither.
#
# The header is included ahead of each source, so in a clang build a source that leaves out an include
# of its own still compiles; the g++ builds, which CI runs as well, refuse it.
set(VELUNE_PRECOMPILED_PROGRAM
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <stop_token> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)
set(VELUNE_PRECOMPILED_TESTS ${VELUNE_PRECOMPILED_PROGRAM} <fstream> <sstream> <gtest/gtest.h>
  <gmock/gmock.h>)

# velune_precompile(TARGET PROGRAM|TESTS): in a clang build, TARGET loads the set's header, or
# compiles it when it is the set's host.
function(velune_precompile target set)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  if(set STREQUAL "PROGRAM")
    set(host velune_support)
  elseif(set STREQUAL "TESTS")
    set(host velune_test_support)
  else()
    message(FATAL_ERROR "velune_precompile: unknown set ${set}")
  endif()
  if(target STREQUAL host)
    target_precompile_headers(${target} PRIVATE ${VELUNE_PRECOMPILED_${set}})
    # clang stamps a header with its time, which the compiler cache would take for a new header.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  else()
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()
