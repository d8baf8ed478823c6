# The built-in catalogue: the capabilities (built-ins, features and keywords by language version) and
# the front end's constant tables. The declarations and their registry are in the values area, whose
# text forms use them.
pexo_ast_area(catalogue
  SOURCES
  builtins_tables.cc
  capabilities.cc
  HEADERS capabilities_internal.h
  AREAS values internal
  DEPS pexo_capabilities pexo_types)

ostrel_test(pexo_ast_catalogue_test
  SOURCES builtins_test.cc capabilities_test.cc
  DEPS pexo_ast)
