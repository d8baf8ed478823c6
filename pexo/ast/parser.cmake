# The syntax tree, its text and JSON forms, and the parser of the policy language.
list(APPEND PEXO_AST_SOURCES
  lirra_version.cc
  capabilities.cc
  errors.cc)
list(APPEND PEXO_AST_DEPS pexo_ast_internal pexo_ast_location)

ostrel_test(pexo_ast_parser_test
  SOURCES lirra_version_test.cc errors_test.cc
  DEPS pexo_ast)
