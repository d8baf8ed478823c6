# The policy compiler: the staged compiler of modules and queries, the module and rule trees, the rule
# dependency graph and its recursion check, the rewrites, safety, and the comprehension indices. Its
# stages run the parser's version checks, the type checker and the rule index.
pexo_ast_area(compiler
  SOURCES
  compile.cc
  compile_capabilities.cc
  compile_checks.cc
  compile_helpers.cc
  compile_lookup.cc
  compile_metadata.cc
  compile_print.cc
  compile_recursion.cc
  compile_resolve.cc
  compile_stages.cc
  compile_types.cc
  compile_walk.cc
  comprehension_index.cc
  graph.cc
  local_vars.cc
  module_tree.cc
  query_compiler.cc
  rewrite.cc
  rule_tree.cc
  rule_tree_external.cc
  safety.cc
  unify.cc
  HEADERS checks_internal.h compile_internal.h compile_walk_internal.h comprehension_internal.h local_vars_internal.h
          print_internal.h resolve_internal.h rewrite_internal.h safety_internal.h types_internal.h
  AREAS parser typecheck index
  DEPS pexo_metrics pexo_types)

ostrel_test(pexo_ast_compiler_test
  SOURCES compiler_test.cc
  DEPS pexo_ast yaml-cpp)

ostrel_fuzzer(pexo_ast_compiler_fuzzer
  SOURCES compiler_fuzzer.cc
  DEPS pexo_ast)
