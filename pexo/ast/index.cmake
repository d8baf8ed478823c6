# The rule index: the tests found in rule bodies, the trie that stores rules by those tests (with the
# prefix and suffix tries of pexo/internal/prefixtrie), the build over one rule set and the lookup.
pexo_ast_area(index
  SOURCES
  rule_index.cc
  rule_index_alternatives.cc
  rule_index_dump.cc
  rule_index_glob.cc
  rule_index_lookup.cc
  rule_index_refs.cc
  rule_index_trie.cc
  HEADERS rule_index_internal.h
  AREAS syntax
  DEPS pexo_internal_prefixtrie)

ostrel_test(pexo_ast_index_test
  SOURCES rule_index_refs_test.cc rule_index_test.cc rule_index_testutil.cc rule_index_trie_test.cc
  DEPS pexo_ast)
