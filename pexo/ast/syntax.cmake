# The syntax tree: modules, packages, imports and rules, annotations, front-end errors, the walks and the
# variable visitor, the transform, the JSON form of modules, the version check, and the term helpers
# the tree and the parser share.
pexo_ast_area(syntax
  SOURCES
  annotation_set.cc
  annotations.cc
  annotations_value.cc
  errors.cc
  expressions.cc
  module_json.cc
  module_json_read.cc
  parser_values.cc
  policy_module.cc
  transform.cc
  var_visitor_pool.cc
  version_check.cc
  visit.cc
  visitor.cc
  HEADERS var_walk_internal.h walk_count.h
  AREAS catalogue internal)
