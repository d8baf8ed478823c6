# Policy values: terms, every value kind, their order, hashing, interning, text and JSON forms and the
# conversion from and to native data.
list(APPEND PEXO_AST_SOURCES
  array.cc
  builtins.cc
  compare.cc
  comprehension.cc
  convert.cc
  interning.cc
  json_writer.cc
  lazy_object.cc
  number.cc
  object.cc
  object_builder.cc
  policy.cc
  ref.cc
  scalars.cc
  set.cc
  slab.cc
  template_string.cc
  term.cc
  term_json.cc
  term_json_read.cc
  text.cc
  value.cc
  value_json.cc
  value_map.cc
  var_visitor_pool.cc
  varset.cc)
list(APPEND PEXO_AST_DEPS pexo_ast_location pexo_ast_json pexo_util)
list(APPEND PEXO_AST_PRIVATE_DEPS PkgConfig::GMP PkgConfig::XXHASH PkgConfig::ICU_UC simdjson::simdjson)

ostrel_test(pexo_ast_values_test
  SOURCES collections_test.cc convert_test.cc lazy_object_test.cc term_json_test.cc value_json_test.cc value_map_test.cc
          values_test.cc
  DEPS pexo_ast)
