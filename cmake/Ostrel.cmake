# Helpers shared by every folder.
#
#   ostrel_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library named after its folder path (internal/core -> internal_core). Headers are included
#     by path from the repository root ("internal/core/result.h").
#   ostrel_test(<name> SOURCES <files...> [DEPS <targets...>])
#     One GoogleTest executable, registered with CTest (each TEST becomes a CTest case). Under the
#     sanitizer presets the suppressions of internal/core/sanitizer_defaults.cc apply. Its sources
#     compile in batches (see OSTREL_UNITY_TESTS below); files whose file-scope names clash with
#     another file's are found and compiled on their own (ostrel_test_unity_clashes).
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

# A test program's sources compile in batches of OSTREL_UNITY_BATCH_SIZE files, one unit each
# (CMake's unity build): the test framework, the standard library and the headers under test are
# parsed, and their inline code compiled, once per batch instead of once per file.
option(OSTREL_UNITY_TESTS "Compile the sources of each test program in batches" ON)
set(OSTREL_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources per batch when OSTREL_UNITY_TESTS is on")

# ostrel_test_unity_clashes(<out> <sources...>): the sources that define, at file scope (at the start
# of a line), a name that another of the sources defines too: a function, variable, type, matcher,
# alias or macro. In one batch two such definitions would clash, or a helper would silently become
# an overload of another file's; these sources are compiled on their own instead, as are those that
# open a nested namespace (a::b::c) whose last part another source names relatively ("c::").
# Definitions that span lines are not seen: a clash among them fails to compile and is named by the
# compiler.
function(ostrel_test_unity_clashes out)
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  set(patterns
    "^#define (${id})"
    "^(struct|class|union|enum|enum class|enum struct) (${id})"
    "^MATCHER[A-Z0-9_]*\\((${id})"
    "^using (${id}) ="
    "^[A-Za-z_][A-Za-z0-9_:<>, *&]*[ *&](${id}) *[(=[{]")
  set(all "")
  foreach(src IN LISTS ARGN)
    set(path "${src}")
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    endif()
    set(names "")
    if(EXISTS "${path}")
      file(STRINGS "${path}" lines REGEX "^[A-Za-z_#]")
      foreach(line IN LISTS lines)
        if(line MATCHES "^(namespace|using namespace|return|else|case|goto|throw|delete|TEST|TYPED_TEST|INSTANTIATE_|REGISTER_)")
          continue()
        endif()
        foreach(pattern IN LISTS patterns)
          if(line MATCHES "${pattern}")
            # The name is the last group (the second for the type pattern).
            if(CMAKE_MATCH_COUNT EQUAL 2)
              list(APPEND names "${CMAKE_MATCH_2}")
            else()
              list(APPEND names "${CMAKE_MATCH_1}")
            endif()
            break()
          endif()
        endforeach()
      endforeach()
      list(REMOVE_DUPLICATES names)
    endif()
    set(names_${src} "${names}")
    list(APPEND all ${names})
    # The last part of each nested namespace the file opens (a::b::c): in a batch it would take the
    # place of another namespace c that a later file names relative to a::b ("c::x").
    set(opened_${src} "")
    if(EXISTS "${path}")
      file(READ "${path}" text_${src})
      string(REGEX MATCHALL "\nnamespace [A-Za-z0-9_:]+::${id} {" opens "\n${text_${src}}")
      foreach(o IN LISTS opens)
        string(REGEX REPLACE ".*::(${id}) {$" "\\1" o "${o}")
        list(APPEND opened_${src} "${o}")
      endforeach()
    endif()
  endforeach()
  # The names defined by more than one source: equal neighbours once sorted.
  list(SORT all)
  set(twice "")
  set(previous "")
  foreach(n IN LISTS all)
    if(n STREQUAL previous)
      list(APPEND twice "${n}")
    endif()
    set(previous "${n}")
  endforeach()
  set(clashing "")
  foreach(src IN LISTS ARGN)
    foreach(n IN LISTS names_${src})
      if(n IN_LIST twice)
        list(APPEND clashing "${src}")
        break()
      endif()
    endforeach()
    foreach(n IN LISTS opened_${src})
      foreach(other IN LISTS ARGN)
        if(NOT other STREQUAL src AND NOT n IN_LIST opened_${other} AND "${text_${other}}" MATCHES "[^:A-Za-z0-9_]${n}::")
          list(APPEND clashing "${src}")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES clashing)
  set(${out} "${clashing}" PARENT_SCOPE)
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
  set(sources ${A_SOURCES})
  list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
  list(LENGTH sources n)
  if(OSTREL_UNITY_TESTS AND n GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_BATCH_SIZE})
    ostrel_test_unity_clashes(apart ${sources})
    if(apart)
      set_source_files_properties(${apart} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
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
