// The compressed trie: edge splits, exact and prefix lookups, suffix queries over reversed keys and
// the walk orders.
#include "pexo/topdown/builtins/prefixtrie.h"

#include <gtest/gtest.h>

namespace pexo::topdown::builtins {
namespace {

std::vector<int> Prefixes(const Trie<int>& t, std::string_view s, bool suffix = false) {
  std::vector<int> out;
  auto fn = [&](const int& v) -> ostrel::Status {
    out.push_back(v);
    return ostrel::OkStatus();
  };
  auto st = suffix ? t.SuffixesOf(s, fn) : t.PrefixesOf(s, fn);
  EXPECT_TRUE(st.has_value());
  return out;
}

TEST(TrieTest, InsertSplitsEdgesAndKeepsValues) {
  Trie<int> t;
  t.Insert("team") = 1;
  t.Insert("tea") = 2;   // splits "team" after "tea"
  t.Insert("ten") = 3;   // splits "te"
  t.Insert("te") = 4;    // ends inside the split node
  t.Insert("tea") += 10;  // existing key: same value
  t.Compact();
  std::vector<std::pair<std::string, int>> got;
  for (const auto& e : t.Entries()) got.emplace_back(e.Key, e.Value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"te", 4}, {"tea", 12}, {"team", 1}, {"ten", 3}}));
  EXPECT_EQ(Prefixes(t, "teams"), (std::vector<int>{4, 12, 1}));
  EXPECT_EQ(Prefixes(t, "tx"), std::vector<int>{});
  EXPECT_TRUE(t.HasPrefixOf("tenant"));
  EXPECT_FALSE(t.HasPrefixOf("t"));
  EXPECT_FALSE(t.HasPrefixOf(""));
}

TEST(TrieTest, EmptyKeyAndSuffixes) {
  Trie<int> t;
  // The suffixes bar, baz and ba, stored byte-reversed.
  for (std::string_view k : {"rab", "zab", "ab"}) t.Insert(k) = static_cast<int>(k.size());
  EXPECT_TRUE(t.HasSuffixOf("foobar"));
  EXPECT_TRUE(t.HasSuffixOf("xba"));
  EXPECT_FALSE(t.HasSuffixOf("bax"));
  EXPECT_EQ(Prefixes(t, "xbar", true), (std::vector<int>{3}));
  t.Insert("") = 9;
  EXPECT_TRUE(t.HasPrefixOf("anything"));
  EXPECT_TRUE(t.HasSuffixOf(""));
  std::vector<int> all;
  ASSERT_TRUE(t.Values([&](const int& v) -> ostrel::Status {
    all.push_back(v);
    return ostrel::OkStatus();
  }).has_value());
  EXPECT_EQ(all.front(), 9);
  EXPECT_EQ(all.size(), 4u);
}

}  // namespace
}  // namespace pexo::topdown::builtins
