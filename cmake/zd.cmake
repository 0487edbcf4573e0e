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
  set(ZD_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${ZD_CCACHE})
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

# zd_test(<name> [LABEL unit|e2e|ui] SOURCES ... [DEPS ...]) -> one ctest per TEST, labelled.
function(zd_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  # g++ 12 at -O2 takes strings brace-initialised in tables of test cases for uninitialised (release only).
  # In the sanitizer build a test's own code is not optimised: half the build's compile time is test
  # sources, a quarter of theirs is optimisation, and the code they test keeps the preset's level.
  target_compile_options(${name} PRIVATE ${ZD_WARNINGS} $<$<CONFIG:Release>:-Wno-maybe-uninitialized>
                                         $<$<CONFIG:Debug>:-O0>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libs ${CMAKE_SOURCE_DIR}
                                              ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  zd_only_with_tests(${name})
  if(NOT BUILD_TESTING)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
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
function(zd_bench name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS;INCLUDES" ${ARGN})
  add_executable(${name} ${A_SOURCE})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libs ${CMAKE_BINARY_DIR}/generated ${A_INCLUDES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${ZD_WARNINGS} -Wno-mismatched-new-delete)
  zd_only_with_tests(${name})
endfunction()
