# The layering check (cmake/check_layering.cmake). ostrel_layering runs it over the whole tree with
# the layer order of cmake/layers.txt; the other ostrel_layering_* tests run it on a fixture that
# breaks each rule once and expect its message.
set(_layering_check "${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake")
set(_layering_fixture "${CMAKE_CURRENT_LIST_DIR}/testdata/layering")
add_test(NAME ostrel_layering
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLAYERS=${CMAKE_CURRENT_LIST_DIR}/layers.txt
          -DSKIP=${PROJECT_BINARY_DIR} -P ${_layering_check})
foreach(case IN ITEMS
    "rejects_upward_include|low/a.h includes high/b.h of room high, above room low \\(line 3\\)"
    "rejects_sideways_include|side/c.h includes low/a.h of room low, beside room side \\(line 3\\)"
    "rejects_upward_generated_header|base/proto_user.h includes msg/m.pb.h of room msg/\\*.proto, above room base"
    "rejects_test_code_in_production|low/a.cc includes base/testutil.h, test code of room base \\(line 2\\)"
    "rejects_tests_above_their_room|low/a_test.cc includes high/b.h of room high, above room low"
    "rejects_unlisted_folder|stray/d.h belongs to no room"
    "rejects_angle_brackets|low/paths.h includes <base/util.h>, a file of the tree: write \"base/util.h\" \\(line 2\\)"
    "rejects_dot_dot_path|low/paths.h includes \"../base/util.h\", a path through . or ..: name it by its path below the root \\(line 3\\)")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 expected)
  add_test(NAME ostrel_layering_${name}
    COMMAND ${CMAKE_COMMAND} -DROOT=${_layering_fixture} -DLAYERS=${_layering_fixture}/layers.txt
            -P ${_layering_check})
  set_tests_properties(ostrel_layering_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
endforeach()
# The fixture's listed exception (side/e.h includes high/b.h) is not reported.
add_test(NAME ostrel_layering_keeps_listed_exception
  COMMAND ${CMAKE_COMMAND} -DROOT=${_layering_fixture} -DLAYERS=${_layering_fixture}/layers.txt
          -P ${_layering_check})
set_tests_properties(ostrel_layering_keeps_listed_exception PROPERTIES
  PASS_REGULAR_EXPRESSION "layering of" FAIL_REGULAR_EXPRESSION "side/e.h")
# Everything high/b.h includes is allowed: a room continued on a second line, a system header in
# angle brackets, a header from outside the tree, a generated header of a room below.
add_test(NAME ostrel_layering_accepts_allowed_includes
  COMMAND ${CMAKE_COMMAND} -DROOT=${_layering_fixture} -DLAYERS=${_layering_fixture}/layers.txt
          -P ${_layering_check})
set_tests_properties(ostrel_layering_accepts_allowed_includes PROPERTIES
  PASS_REGULAR_EXPRESSION "layering of" FAIL_REGULAR_EXPRESSION "high/b.h includes|cannot read")
