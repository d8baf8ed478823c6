# Helpers shared by every folder.
#
#   ostrel_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library named after its folder path (internal/core -> internal_core). Headers are included
#     by path from the repository root ("internal/core/result.h").
#   ostrel_test(<name> SOURCES <files...> [DEPS <targets...>])
#     One GoogleTest executable, registered with CTest (each TEST becomes a CTest case). Under the
#     sanitizer presets the suppressions of internal/core/sanitizer_defaults.cc apply.
#   ostrel_fuzzer(<name> SOURCES <files...> [DEPS <targets...>])
#     A libFuzzer target; built only with OSTREL_FUZZ. The target fuzz_all builds them all and every
#     library (it is what the fuzz build preset builds).

set(OSTREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND OSTREL_WARNINGS -Wno-unused-private-field -Wno-unknown-warning-option)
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

function(ostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/include")
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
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

function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/internal/core/sanitizer_defaults.cc")
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS}
                                         "$<$<CONFIG:RelWithDebInfo,Release>:${test_optimization}>")
  target_link_libraries(${name} PRIVATE ${A_DEPS} internal_core_testing GTest::gmock GTest::gtest_main)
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
