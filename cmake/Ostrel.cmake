# Helpers shared by every folder.
#
#   ostrel_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library named after its folder path (internal/core -> internal_core). Headers are included
#     by path from the repository root ("internal/core/result.h").
#     Its sources compile in batches (see ostrel_unity below).
#   ostrel_test(<name> SOURCES <files...> [DEPS <targets...>])
#     One GoogleTest executable, registered with CTest (each TEST becomes a CTest case). Under the
#     sanitizer presets the suppressions of internal/core/sanitizer_defaults.cc apply. Its sources
#     compile in batches (see ostrel_unity below).
#   ostrel_fuzzer(<name> SOURCES <files...> [DEPS <targets...>])
#     A libFuzzer target; built only with OSTREL_FUZZ. The target fuzz_all builds them all and every
#     library (it is what the fuzz build preset builds).

set(OSTREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# Locks and what they guard are annotated (internal/core/thread_annotations.h); clang checks them,
# the stated order between mutexes included (the beta group).
set(OSTREL_THREAD_SAFETY_WARNINGS -Wthread-safety -Wthread-safety-beta)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND OSTREL_WARNINGS -Wno-unused-private-field -Wno-unknown-warning-option ${OSTREL_THREAD_SAFETY_WARNINGS})
endif()

# With sanitizers g++ 12 reports values as maybe uninitialised inside the standard library's regex
# and optional code it has instrumented; those reports are not about our code.
if(OSTREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND OSTREL_WARNINGS -Wno-maybe-uninitialized)
endif()

if(OSTREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(OSTREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Gives protobuf's map fields the layout of the uninstrumented system library (see the header).
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/internal/core/protobuf_tsan_layout.h>")
  add_link_options(-fsanitize=thread)
endif()
if(OSTREL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_all)
endif()

# Compile options for the units that define coroutines. clang 14's function-type check
# (-fsanitize=function, part of "undefined") puts before each function its type as an offset from the
# function; a coroutine defined in a template or inline function is split into parts that land in
# section groups of their own, the offset then spans two sections, and the compile fails with "Cannot
# represent a difference across sections". Those units go without that one check; the address
# sanitizer and the rest of the undefined-behaviour checks still apply to them.
# g++ 12, for its part, can inline the allocation of an Asio coroutine's frame (from the thread's
# recycled blocks, got with ::operator new) but not the matching release, and then warns of a
# mismatched new and delete that is not there (-Wmismatched-new-delete).
set(OSTREL_COROUTINE_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (OSTREL_FUZZ OR OSTREL_SANITIZE STREQUAL "address"))
  set(OSTREL_COROUTINE_OPTIONS -fno-sanitize=function)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(OSTREL_COROUTINE_OPTIONS -Wno-mismatched-new-delete)
endif()

function(ostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/include")
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(OSTREL_UNITY_LIBRARIES)
    ostrel_unity(${name} ${OSTREL_UNITY_LIBRARY_BATCH_SIZE} ${A_SOURCES})
  endif()
  # The fuzz preset builds every library, so that all code keeps compiling with clang.
  if(OSTREL_FUZZ)
    add_dependencies(fuzz_all ${name})
  endif()
endfunction()

# A test program's own sources (checks and fixtures, never what is measured) compile at -O1 in the
# optimised build types, which is about a fifth cheaper than -O2; the libraries under test keep the
# build type's flags. Empty to compile tests like everything else.
set(OSTREL_TEST_OPTIMIZATION "-O1" CACHE STRING "Optimisation flag of test sources in RelWithDebInfo and Release")
set(test_optimization "${OSTREL_TEST_OPTIMIZATION}")
# At -O1 g++ 12 reports the standard library's optional as maybe uninitialised where it is not, as it
# does under the sanitizers (above).
if(test_optimization AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND test_optimization -Wno-maybe-uninitialized)
endif()

# The sources of a library or a test program compile in batches, one unit each (CMake's unity build):
# the standard library, the test framework and the headers they share are parsed, and their inline
# code compiled, once per batch instead of once per file. cmake/unity_batches.py makes the batches
# and keeps apart the files whose file-scope names could change meaning in one unit (see there; with
# --explain it says why two files are kept apart). Generated sources, and sources with compile
# options of their own or marked SKIP_UNITY_BUILD_INCLUSION, compile on their own. Off (as in the
# sanitizer presets), every file compiles on its own, so that one missing an include is found.
option(OSTREL_UNITY_TESTS "Compile the sources of each test program in batches" ON)
set(OSTREL_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources per batch when OSTREL_UNITY_TESTS is on")
option(OSTREL_UNITY_LIBRARIES "Compile the sources of each library in batches" ON)
set(OSTREL_UNITY_LIBRARY_BATCH_SIZE 8 CACHE STRING "Library sources per batch when OSTREL_UNITY_LIBRARIES is on")
find_program(OSTREL_PYTHON python3)
if((OSTREL_UNITY_TESTS OR OSTREL_UNITY_LIBRARIES) AND NOT OSTREL_PYTHON)
  message(STATUS "ostrel: no python3, so every source compiles on its own (no unity batches)")
endif()

# ostrel_unity(<target> <batch size> <sources...>): asks for the target's sources to be batched as
# described above. The requests of all targets are answered at the end of the configure step, in one
# run of the script (ostrel_unity_apply, called by the top-level CMakeLists.txt).
function(ostrel_unity target size)
  if(NOT OSTREL_PYTHON)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "\\.(cc|cpp|cxx)$")
      continue()
    endif()
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    if(NOT generated)
      set_property(GLOBAL APPEND PROPERTY OSTREL_UNITY_REQUESTS "${target}\t${size}\t${path}")
    endif()
  endforeach()
endfunction()

function(ostrel_unity_apply)
  get_property(requests GLOBAL PROPERTY OSTREL_UNITY_REQUESTS)
  if(NOT requests)
    return()
  endif()
  # Sources with compile options of their own, or marked to stay out, are left out of the batches.
  set(lines "")
  foreach(r IN LISTS requests)
    string(REPLACE "\t" ";" parts "${r}")
    list(GET parts 0 target)
    list(GET parts 2 path)
    get_source_file_property(skip "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(options "${path}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(NOT skip AND NOT options)
      string(APPEND lines "${r}\n")
    endif()
  endforeach()
  set(file "${PROJECT_BINARY_DIR}/unity-requests.tsv")
  file(WRITE "${file}" "${lines}")
  execute_process(COMMAND "${OSTREL_PYTHON}" "${PROJECT_SOURCE_DIR}/cmake/unity_batches.py" --requests "${file}"
                          --cache "${PROJECT_BINARY_DIR}/unity-facts.json"
                  OUTPUT_VARIABLE answers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity_batches.py failed on ${file}")
  endif()
  string(REPLACE "\n" ";" answers "${answers}")
  set(batched "")
  foreach(line IN LISTS answers)
    if(line MATCHES "^([^\t]+)\t([0-9]+)\t(.*)$")
      set_source_files_properties("${CMAKE_MATCH_3}" TARGET_DIRECTORY ${CMAKE_MATCH_1}
                                  PROPERTIES UNITY_GROUP "${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
      list(APPEND batched ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES batched)
  foreach(target IN LISTS batched)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # In a batch each source is included by the batch's unit, so g++ takes a class of the source
    # that holds a type of its anonymous namespace for a class of a header, which it warns of
    # (-Wsubobject-linkage). Sources compiled one by one (the sanitizer presets) keep the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()

# The test framework's headers and the standard headers most tests use are compiled once, into a
# precompiled header that every test program reuses (its host is ostrel_test_pch, which has the test
# sources' flags): parsing them cost each test unit about as much as a small test file. Off (as in the
# sanitizer presets) every unit includes what it names itself, so a missing include is found.
option(OSTREL_TEST_PCH "Precompile the test framework's headers once for all test programs" ON)
set(OSTREL_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

function(ostrel_test_pch_host)
  if(TARGET ostrel_test_pch OR NOT OSTREL_TEST_PCH)
    return()
  endif()
  set(src "${PROJECT_BINARY_DIR}/ostrel_test_pch.cc")
  file(CONFIGURE OUTPUT "${src}" CONTENT "// Compiles the tests' precompiled header (cmake/Ostrel.cmake).\n")
  add_library(ostrel_test_pch OBJECT "${src}")
  target_compile_options(ostrel_test_pch PRIVATE ${OSTREL_WARNINGS} "$<$<CONFIG:RelWithDebInfo,Release>:${test_optimization}>")
  target_compile_options(ostrel_test_pch PRIVATE -pthread)
  target_link_libraries(ostrel_test_pch PRIVATE GTest::gmock)
  target_precompile_headers(ostrel_test_pch PRIVATE ${OSTREL_TEST_PCH_HEADERS})
endfunction()

function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  # The sanitizer settings are compiled once for all test programs.
  if(NOT TARGET ostrel_test_sanitizer_defaults)
    add_library(ostrel_test_sanitizer_defaults OBJECT "${PROJECT_SOURCE_DIR}/internal/core/sanitizer_defaults.cc")
    target_compile_options(ostrel_test_sanitizer_defaults PRIVATE ${OSTREL_WARNINGS})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS}
                                         "$<$<CONFIG:RelWithDebInfo,Release>:${test_optimization}>")
  target_link_libraries(${name} PRIVATE ${A_DEPS} ostrel_test_sanitizer_defaults internal_core_testing GTest::gmock
                                        GTest::gtest_main)
  if(OSTREL_UNITY_TESTS)
    ostrel_unity(${name} ${OSTREL_UNITY_BATCH_SIZE} ${A_SOURCES})
  endif()
  if(OSTREL_TEST_PCH)
    ostrel_test_pch_host()
    target_precompile_headers(${name} REUSE_FROM ostrel_test_pch)
    # A header precompiled without the macro -pthread defines cannot be used with it, and only some
    # tests get it from their libraries (re2's flags): every test compiles with it, as its host does.
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OSTREL_TEST_SRCDIR=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

function(ostrel_fuzzer name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
endfunction()
