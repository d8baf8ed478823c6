# The type checker: environments and type trees, unification, expression and reference checks, type
# errors, JSON Schema types and schema annotations.
pexo_ast_area(typecheck
  SOURCES
  check.cc
  check_annotations.cc
  check_errors.cc
  check_expr.cc
  check_ref.cc
  schema.cc
  schema_fetch.cc
  type_env.cc
  type_unify.cc
  HEADERS check_internal.h check_ref_internal.h
  AREAS syntax
  PRIVATE_DEPS CURL::libcurl)

ostrel_test(pexo_ast_typecheck_test
  SOURCES check_errors_test.cc check_pipeline_test.cc check_test.cc schema_test.cc type_env_test.cc
  DEPS pexo_ast yaml-cpp)
