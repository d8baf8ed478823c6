# The syntax tree, its text and JSON forms, and the parser of the policy language.
list(APPEND PEXO_AST_SOURCES
  lirra_version.cc
  capabilities.cc)
list(APPEND PEXO_AST_DEPS pexo_ast_internal)

ostrel_test(pexo_ast_parser_test
  SOURCES lirra_version_test.cc
  DEPS pexo_ast)
