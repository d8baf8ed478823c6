# The built-in catalogue (declarations, registry, capabilities) and the front end's constant tables.
# builtins.cc and capabilities.cc are listed by the values and parser areas, which use them first.
list(APPEND PEXO_AST_SOURCES
  builtins_decl.cc
  builtins_table.cc
  builtins_tables.cc)
list(APPEND PEXO_AST_DEPS pexo_capabilities pexo_types)

ostrel_test(pexo_ast_catalogue_test
  SOURCES builtins_test.cc capabilities_test.cc
  DEPS pexo_ast)
