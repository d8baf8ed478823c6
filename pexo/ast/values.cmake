# Policy values: terms, every value kind, bodies and expressions, their order, hashing, interning, text
# and JSON forms and the conversion from and to native data; the registry of built-in declarations the
# text forms consult; source locations; language versions.
pexo_ast_area(values
  SOURCES
  array.cc
  builtins.cc
  builtins_decl.cc
  builtins_table.cc
  compare.cc
  comprehension.cc
  convert.cc
  doc_value.cc
  index_unknown.cc
  interning.cc
  json_writer.cc
  lazy_object.cc
  lirra_version.cc
  location/location.cc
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
  varset.cc
  HEADERS builtins_internal.h collection_internal.h doc_value_internal.h engine_stack.h fresh_copy_internal.h function_ref.h
          json_read_internal.h rc.h same_text.h
          slab_internal.h
  AREAS json
  DEPS internal_core pexo_util pexo_types
  PRIVATE_DEPS PkgConfig::GMP PkgConfig::XXHASH PkgConfig::ICU_UC simdjson::simdjson)

ostrel_test(pexo_ast_values_test
  SOURCES collections_test.cc convert_test.cc doc_value_test.cc lazy_object_test.cc term_json_test.cc value_json_test.cc
          value_map_test.cc values_test.cc
  DEPS pexo_ast)
