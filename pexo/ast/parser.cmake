# The syntax tree, its text and JSON forms, and the parser of the policy language.
list(APPEND PEXO_AST_SOURCES
  annotation_set.cc
  annotations.cc
  annotations_attach.cc
  annotations_value.cc
  capabilities.cc
  errors.cc
  expressions.cc
  lirra_version.cc
  module_json.cc
  module_json_read.cc
  parser.cc
  parser_exprs.cc
  parser_metadata.cc
  parser_module.cc
  parser_rules.cc
  parser_terms.cc
  parser_values.cc
  policy_module.cc
  transform.cc
  version_check.cc
  visit.cc
  visitor.cc)
list(APPEND PEXO_AST_DEPS pexo_ast_internal pexo_ast_location)
list(APPEND PEXO_AST_PRIVATE_DEPS yaml-cpp)

ostrel_test(pexo_ast_parser_test
  SOURCES annotation_set_test.cc errors_test.cc lirra_version_test.cc metadata_test.cc module_json_test.cc parser_test.cc
          parser_rules_test.cc syntax_tree_test.cc transform_test.cc visitor_test.cc
  DEPS pexo_ast)

ostrel_fuzzer(pexo_ast_parser_fuzzer
  SOURCES parser_fuzzer.cc
  DEPS pexo_ast)
