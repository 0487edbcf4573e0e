# Shared build rules: warnings, sanitizers and the two helpers every library uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# Test programs, benchmarks and fuzz replays are part of `all` only with BUILD_TESTING (the dev preset).
# Without it (the release preset, `make run`) `all` is the application and the libraries it links;
# each of the others stays a target of its own that can still be built by name.
option(BUILD_TESTING "Build the test programs, benchmarks and fuzz replays with everything" ON)

# Paths of the source and build trees reach the few tests that need them through one generated
# header, not a definition on every compile line, so that a compiler cache serves every clone alike.
configure_file(${CMAKE_SOURCE_DIR}/cmake/zd_paths.h.in ${CMAKE_BINARY_DIR}/generated/zd_paths.h @ONLY)

# Warnings are errors where the project is developed and tested; the release preset turns this off,
# since a user's compiler may be newer than ours and warn where ours did not (CI turns it back on).
option(ZD_WERROR "Treat compiler warnings as errors" ON)
set(ZD_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(ZD_WERROR)
  list(APPEND ZD_WARNINGS -Werror)
endif()
# GCC 12 at -O2/-O3 reports bounds and overlap faults inside inlined std::string and std::vector code
# that cannot happen (GCC bugs 105329, 105651). They never stop an optimised build; the release preset
# turns them off as well, so that every warning a user's build prints is worth reading.
option(ZD_KNOWN_FALSE_WARNINGS "Show GCC's known-false warnings of optimised builds" ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(w restrict array-bounds stringop-overflow stringop-overread)
    if(ZD_KNOWN_FALSE_WARNINGS)
      list(APPEND ZD_WARNINGS -Wno-error=${w})
    else()
      list(APPEND ZD_WARNINGS -Wno-${w})
    endif()
  endforeach()
endif()

# scripts/fuzz builds with clang's libFuzzer: coverage for every target, and warnings of another
# compiler do not stop it.
option(ZD_FUZZ "Build the fuzz targets under tests/fuzz with clang's libFuzzer" OFF)
if(ZD_FUZZ)
  list(REMOVE_ITEM ZD_WARNINGS -Werror)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Asio looks for clang's old coroutine macro; clang 19 has the standard coroutines it needs.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

# A compiler cache where one is installed. No absolute path of the clone reaches it (paths under the
# tree are made relative, the build folder is not hashed), so it serves every clone alike.
find_program(ZD_CCACHE ccache)
if(ZD_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The sloppiness lets it cache compiles that use a precompiled header (it hashes the header itself).
  set(ZD_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${ZD_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ZD_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZD_LAUNCHER})
endif()

if(ZD_SANITIZE)
  # No vptr check: WebKitGTK's JavaScriptCore (built without RTTI) calls the program's exported copy of
  # libstdc++'s shared_ptr release, whose check then aborts the application on JSC's own objects.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Test programs with sanitizers and debug information are slow to link with the default linker.
  find_program(ZD_LLD ld.lld)
  if(ZD_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Leaves `target` out of `all` unless BUILD_TESTING is on; it can still be built by name.
function(zd_only_with_tests target)
  if(NOT BUILD_TESTING)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# zd_library(<name> SOURCES ... [DEPS ...]) -> static library zd_<name>, included as "<name>/x.h".
function(zd_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(zd_${name} STATIC ${A_SOURCES})
  zd_only_with_tests(zd_${name})
  target_include_directories(zd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/libs)
  target_compile_options(zd_${name} PRIVATE ${ZD_WARNINGS})
  target_link_libraries(zd_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# g++ 12 at -O2 takes strings brace-initialised in tables of test cases for uninitialised (release only).
# In the sanitizer build a test's own code is not optimised: half the build's compile time is test
# sources, a quarter of theirs is optimisation, and the code they test keeps the preset's level.
set(ZD_TEST_OPTIONS ${ZD_WARNINGS} $<$<CONFIG:Release>:-Wno-maybe-uninitialized> $<$<CONFIG:Debug>:-O0>)

# zd_test(<name> [LABEL unit|e2e|ui] [WAITS] SOURCES ... [DEPS ...]) -> one ctest per TEST, labelled.
# Each test holds one of the cores' slots while it runs (the "cpu" resource of `make test`), so no
# more of them compute at once than there are cores; the tests of a program marked WAITS mostly wait
# (on servers, peers, time-outs) and run beside them, taking no slot.
function(zd_test name)
  cmake_parse_arguments(A "WAITS" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES ZD_PCH_KIND tests)
  target_compile_options(${name} PRIVATE ${ZD_TEST_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libs ${CMAKE_SOURCE_DIR}
                                              ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  zd_only_with_tests(${name})
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(slot RESOURCE_GROUPS cpu:1)
  if(A_WAITS)
    set(slot)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${slot}
    DISCOVERY_TIMEOUT 60)
endfunction()

# zd_test_support(<name> SOURCES ... [DEPS ...]) -> static library zd_<name> of fixtures that the test
# programs of several folders link, so that each fixture is compiled once.
function(zd_test_support name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zd_${name} STATIC ${A_SOURCES})
  target_include_directories(zd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/libs ${CMAKE_SOURCE_DIR}
                                                ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(zd_${name} PRIVATE ${ZD_WARNINGS} -Wno-mismatched-new-delete)
  target_link_libraries(zd_${name} PUBLIC ${A_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  zd_only_with_tests(zd_${name})
endfunction()

# zd_bench(<name> SOURCE <file> DEPS ... [INCLUDES ...]) -> a benchmark of scripts/bench, run by hand.
# No test runs them, so no build builds them unasked: `--target benchmarks` builds them all.
add_custom_target(benchmarks)
function(zd_bench name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS;INCLUDES" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCE})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libs ${CMAKE_BINARY_DIR}/generated ${A_INCLUDES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${ZD_WARNINGS} -Wno-mismatched-new-delete)
  add_dependencies(benchmarks ${name})
endfunction()

# Precompiled headers (the sanitizer build): the large outside headers most files include (asio, JSON,
# the test framework, the standard library) are parsed once per kind of compile line, not once per file.
# Only outside headers: a change to one of ours still rebuilds just what includes it. Off where
# BUILD_TESTING is off, so that what `make run` builds is compiled as before; off in the fuzz build.
# A compile line that cannot use its header (a flag or macro that changes it) fails on -Winvalid-pch.
if(BUILD_TESTING AND NOT ZD_FUZZ)
  set(ZD_PCH_DEFAULT ON)
else()
  set(ZD_PCH_DEFAULT OFF)
endif()
option(ZD_PCH "Precompile the large outside headers for the test build" ${ZD_PCH_DEFAULT})
set(ZD_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <deque>
    <expected> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <utility> <variant> <vector>
    <asio.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
    <nlohmann/json.hpp> <json_instances.h>)

# Two headers, one per kind of compile line: test programs' (their own optimisation level, the test
# framework) and everything else's. Each is built by a target of its own whose options match its users'.
if(ZD_PCH)
  set(anchor ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Compiled only to build the precompiled headers.\n")
  find_package(nlohmann_json REQUIRED)
  add_library(zd_pch_code OBJECT ${anchor})
  target_compile_options(zd_pch_code PRIVATE ${ZD_WARNINGS})
  target_link_libraries(zd_pch_code PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(zd_pch_code PRIVATE ${ZD_PCH_HEADERS})
  add_library(zd_pch_tests OBJECT ${anchor})
  target_compile_options(zd_pch_tests PRIVATE ${ZD_TEST_OPTIONS})
  target_link_libraries(zd_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(zd_pch_tests PRIVATE ${ZD_PCH_HEADERS} <gtest/gtest.h>)
  # The JSON classes every file uses are declared instantiated elsewhere in the headers (extern
  # template) and compiled once here, into a library every target links.
  add_library(zd_json_instances STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/json_instances.cpp)
  target_compile_options(zd_json_instances PRIVATE ${ZD_WARNINGS})
  target_link_libraries(zd_json_instances PRIVATE nlohmann_json::nlohmann_json)
endif()
# What every user of the headers and the headers themselves are compiled with: asio's deprecated parts
# left out, as zd_rt asks of everything that links it, and -pthread, which the GLib packages add to
# some compile lines (it defines _REENTRANT).
function(zd_pch_flags target)
  target_compile_definitions(${target} PRIVATE ASIO_NO_DEPRECATED)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()
if(ZD_PCH)
  zd_pch_flags(zd_pch_code)
  zd_pch_flags(zd_pch_tests)
endif()

# Unity builds (the sanitizer build): a target's files are compiled a few at a time as one, so that the
# templates they share (asio's coroutines, JSON, the test framework) are instantiated and compiled
# once per batch, not once per file. Files of one batch share their anonymous namespaces: a name
# defined in two of them fails the build, and a file that must stand alone sets
# SKIP_UNITY_BUILD_INCLUSION. Our own batches, not CMake's, whose files name each source by its
# absolute path: these name it relative to the batch, so that the compiler cache serves every clone.
set(ZD_UNITY_BATCH 16 CACHE STRING "Files per unity batch of the test build (below 2: no unity build)")
# Gives every C++ target under `dir` the precompiled header of its kind and its unity batches; called
# once all targets are defined, so that each new target or file, whoever adds it, gets them too.
function(zd_speed_up_all dir)
  if(NOT ZD_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR t MATCHES "^zd_pch_")
      continue()
    endif()
    if(NOT t STREQUAL "zd_json_instances")
      target_link_libraries(${t} PRIVATE zd_json_instances)
    endif()
    get_target_property(kind ${t} ZD_PCH_KIND)
    if(NOT kind)
      set(kind code)
    endif()
    target_precompile_headers(${t} REUSE_FROM zd_pch_${kind})
    zd_pch_flags(${t})
    zd_unity(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    zd_speed_up_all(${d})
  endforeach()
endfunction()

function(zd_unity t)
  get_target_property(sources ${t} SOURCES)
  get_target_property(srcdir ${t} SOURCE_DIR)
  set(batchable)
  set(quiet OFF)
  foreach(s IN LISTS sources)
    if(NOT s MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${s})
      set(s ${srcdir}/${s})
    endif()
    # A file with options of its own stands alone; the one such option here, g++ 12's false mismatched
    # new/delete warning in coroutine frames, becomes the target's.
    get_source_file_property(opts ${s} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
    if(opts STREQUAL "-Wno-mismatched-new-delete")
      set(quiet ON)
      set(opts NOTFOUND)
    endif()
    set(alone OFF)
    foreach(p COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION
              SKIP_PRECOMPILE_HEADERS GENERATED)
      get_source_file_property(v ${s} TARGET_DIRECTORY ${t} ${p})
      if(v)
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone AND NOT opts)
      list(APPEND batchable ${s})
    endif()
  endforeach()
  list(LENGTH batchable n)
  if(ZD_UNITY_BATCH LESS 2 OR n LESS 2)
    return()
  endif()
  if(quiet)
    target_compile_options(${t} PRIVATE -Wno-mismatched-new-delete)
  endif()
  # The warning takes a file included into a batch for a header, and the coroutine frames of its
  # anonymous-namespace types for types a header gives to other files.
  target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
  # Batches never cross a folder, so that a file added to or taken from one folder leaves the other
  # folders' batches as they were.
  set(folders)
  foreach(s IN LISTS batchable)
    get_filename_component(f ${s} DIRECTORY)
    list(APPEND folders ${f})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(dir ${CMAKE_BINARY_DIR}/unity/${t})
  foreach(f IN LISTS folders)
    file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${f})
    string(MAKE_C_IDENTIFIER "${name}" name)
    set(i 0)
    set(files)
    foreach(s IN LISTS batchable)
      get_filename_component(sf ${s} DIRECTORY)
      if(sf STREQUAL f)
        list(APPEND files ${s})
      endif()
    endforeach()
    list(LENGTH files left)
    if(left LESS 2)
      continue()
    endif()
    while(left GREATER 0)
      set(content "// Generated: files of ${t} compiled as one.\n")
      foreach(k RANGE 1 ${ZD_UNITY_BATCH})
        if(left EQUAL 0)
          break()
        endif()
        list(POP_FRONT files s)
        math(EXPR left "${left} - 1")
        file(RELATIVE_PATH rel ${dir} ${s})
        string(APPEND content "#include \"${rel}\"\n")
        set_source_files_properties(${s} TARGET_DIRECTORY ${t} PROPERTIES HEADER_FILE_ONLY ON)
      endforeach()
      file(CONFIGURE OUTPUT ${dir}/${name}_${i}.cpp CONTENT "${content}")
      target_sources(${t} PRIVATE ${dir}/${name}_${i}.cpp)
      math(EXPR i "${i} + 1")
    endwhile()
  endforeach()
endfunction()
