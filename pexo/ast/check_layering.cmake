# The layering check of pexo/ast, run by CTest as
#   cmake -DROOT=<folder> -DPREFIX=pexo/ast -DMANIFEST=<manifest> -P check_layering.cmake
# The manifest (written by CMakeLists.txt) names each area (LAYERS), its files (LAYER_<a>_FILES, paths
# below ROOT) and the areas directly below it (LAYER_<a>_AREAS). Every source and header below ROOT
# other than tests, fuzzers and test utilities must belong to one area, and may include headers
# ("PREFIX/...") only of its own area and of the areas below it, directly or through others.
cmake_minimum_required(VERSION 3.25)
include("${MANIFEST}")

# File -> area; a header x.h belongs to the area of x.cc.
foreach(layer IN LISTS LAYERS)
  foreach(f IN LISTS LAYER_${layer}_FILES)
    set(area_of_${f} ${layer})
    if(f MATCHES "^(.*)\\.cc$")
      set(area_of_${CMAKE_MATCH_1}.h ${layer})
    endif()
  endforeach()
endforeach()

# Area -> itself and every area below it.
foreach(layer IN LISTS LAYERS)
  set(todo ${layer})
  set(reach)
  while(todo)
    list(POP_FRONT todo a)
    if(NOT a IN_LIST reach)
      list(APPEND reach ${a})
      list(APPEND todo ${LAYER_${a}_AREAS})
    endif()
  endwhile()
  set(reach_${layer} ${reach})
endforeach()

set(failures)
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.cc" "${ROOT}/*.h")
list(SORT files)
foreach(f IN LISTS files)
  if(f MATCHES "(_test\\.cc|_fuzzer\\.cc|testutil\\.(h|cc))$" OR f MATCHES "^testdata/")
    continue()
  endif()
  if(NOT DEFINED area_of_${f})
    list(APPEND failures "${f} belongs to no area: list it in an area's SOURCES or HEADERS")
    continue()
  endif()
  set(mine ${area_of_${f}})
  file(STRINGS "${ROOT}/${f}" includes REGEX "^#include \"${PREFIX}/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"${PREFIX}/([^\"]+)\".*$" "\\1" inc "${line}")
    if(NOT DEFINED area_of_${inc})
      list(APPEND failures "${f} includes ${PREFIX}/${inc}, which belongs to no area")
    elseif(NOT area_of_${inc} IN_LIST reach_${mine})
      list(APPEND failures "${f} includes ${PREFIX}/${inc} of area ${area_of_${inc}}, above area ${mine}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "pexo/ast layering:\n  ${text}")
endif()
message(STATUS "pexo/ast layering: no upward include")
