# The parser of the policy language (over the scanner of pexo/ast/internal) and the attachment of
# annotations to the nodes they precede.
pexo_ast_area(parser
  SOURCES
  annotations_attach.cc
  parser.cc
  parser_exprs.cc
  parser_metadata.cc
  parser_module.cc
  parser_rules.cc
  parser_terms.cc
  HEADERS attach.h metadata.h parser_internal.h
  AREAS syntax internal
  PRIVATE_DEPS yaml-cpp)

ostrel_test(pexo_ast_parser_test
  SOURCES annotation_set_test.cc errors_test.cc lirra_version_test.cc metadata_test.cc module_json_test.cc parser_test.cc
          parser_rules_test.cc syntax_tree_test.cc transform_test.cc visitor_test.cc
  DEPS pexo_ast)

ostrel_fuzzer(pexo_ast_parser_fuzzer
  SOURCES parser_fuzzer.cc
  DEPS pexo_ast)
