/*
 * Exercises the prefix trie through its public methods: inserting, searching prefixes and
 * suffixes, listing in key order, compacting and destroying. Most tests go through KeyTrie, which
 * stores in each value the text it was added under, so a search result reads as the list of
 * matching keys. Tests about pointer identity, errors and depth use a Trie of int directly, since
 * there the value itself or a visit count is what matters.
 */
#include "pexo/internal/prefixtrie/prefixtrie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/testing.h"

namespace pexo::internal::prefixtrie {
namespace {

using ::testing::ElementsAre;

// The returned visitor keeps a reference to out, so out must outlive the walk. It reports success
// for each value, so it never cuts a search short.
auto Collect(std::vector<std::string>& out) {
  return [&out](std::string* v) {
    out.push_back(*v);
    return ostrel::OkStatus();
  };
}

// A trie whose values are the keys they were inserted under, so that visits name the keys they
// found.
class KeyTrie {
 public:
  void Add(std::string_view key) { *t_.Insert(key) = std::string(key); }
  // The key is stored reversed but the value is not, so Suffixes returns readable text while Keys
  // shows the reversed bytes.
  void AddSuffix(std::string_view suffix) { *t_.Insert(Reverse(suffix)) = std::string(suffix); }

  std::vector<std::string> Prefixes(std::string_view text) const {
    std::vector<std::string> out;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_THAT(t_.PrefixesOf(text, Collect(out)), ostrel::IsOk());
    return out;
  }
  std::vector<std::string> Suffixes(std::string_view text) const {
    std::vector<std::string> out;
    EXPECT_THAT(t_.SuffixesOf(text, Collect(out)), ostrel::IsOk());
    return out;
  }
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    EXPECT_THAT(t_.Values(Collect(out)), ostrel::IsOk());
    return out;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& e : t_.Entries()) out.push_back(e.Key);
    return out;
  }
  Trie<std::string>& trie() { return t_; }

 private:
  Trie<std::string> t_;
};

TEST(PrefixTrie, InsertGivesOneValuePerKey) {
  Trie<int> t;
  int* ab = t.Insert("ab");
  *ab = 1;
  // Pointers are compared, not just values: callers keep what Insert returned, so restructuring
  // must move the owning pointer and leave the value at its address.
  EXPECT_EQ(t.Insert("ab"), ab);
  // Splitting "ab" for "a", and extending "a" for "abc", keep the value of "ab" where it is.
  int* a = t.Insert("a");
  int* abc = t.Insert("abc");
  EXPECT_NE(a, ab);
  EXPECT_EQ(t.Insert("ab"), ab);
  EXPECT_EQ(*t.Insert("ab"), 1);
  EXPECT_EQ(t.Insert("a"), a);
  EXPECT_EQ(t.Insert("abc"), abc);
  EXPECT_EQ(*t.Insert("new"), 0);  // a new key gets a zero value
}

TEST(PrefixTrie, SplitsAndExtendsEdges) {
  {
    // The longer key comes first, so "a" splits the edge "ab" into "a" leading to a node with edge
    // "b".
    SCOPED_TRACE("ab then a");
    KeyTrie t;
    t.Add("ab");
    t.Add("a");
    EXPECT_THAT(t.Prefixes("abc"), ElementsAre("a", "ab"));
    EXPECT_THAT(t.Keys(), ElementsAre("a", "ab"));
  }
  {
    // No split here: the leaf of edge "a" becomes the child of a new node, which then gets the
    // edge "b".
    SCOPED_TRACE("a then ab");
    KeyTrie t;
    t.Add("a");
    t.Add("ab");
    EXPECT_THAT(t.Prefixes("abc"), ElementsAre("a", "ab"));
    EXPECT_THAT(t.Prefixes("a"), ElementsAre("a"));
  }
}

TEST(PrefixTrie, PrefixesOfVisitsStoredPrefixesShortestFirst) {
  KeyTrie t;
  for (std::string_view k : {"abc", "a", "ab", "b", "abd", "x"}) t.Add(k);
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"abcd", {"a", "ab", "abc"}}, {"abc", {"a", "ab", "abc"}}, {"ab", {"a", "ab"}}, {"b", {"b"}}, {"c", {}}, {"", {}},
      {"abx", {"a", "ab"}},  // a text that leaves the edge midway stops there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(t.Prefixes(c.text), c.want);
    // HasPrefixOf stops at its first hit instead of collecting, so it is checked against the full
    // list for each text, including those with no match.
    EXPECT_EQ(t.trie().HasPrefixOf(c.text), !c.want.empty());
  }
}

// A lone key is one six-byte edge. A shorter text ends the walk before any byte is compared;
// "abcdefg" consumes the edge with one byte left over and still matches.
TEST(PrefixTrie, TextShorterThanEdgeStops) {
  KeyTrie t;
  t.Add("abcdef");
  EXPECT_TRUE(t.Prefixes("abc").empty());
  EXPECT_FALSE(t.trie().HasPrefixOf("abcde"));
  EXPECT_TRUE(t.trie().HasPrefixOf("abcdefg"));
}

// The empty key is the root's own value, visited before the walk checks for remaining text, so
// even an empty text finds it. Reversed it is unchanged, so one trie serves both directions.
TEST(PrefixTrie, EmptyKeyIsPrefixAndSuffixOfEverything) {
  KeyTrie t;
  t.Add("");
  t.Add("a");
  EXPECT_THAT(t.Prefixes(""), ElementsAre(""));
  EXPECT_THAT(t.Prefixes("ab"), ElementsAre("", "a"));
  EXPECT_THAT(t.Suffixes("zzz"), ElementsAre(""));
  EXPECT_TRUE(t.trie().HasPrefixOf(""));
  EXPECT_TRUE(t.trie().HasSuffixOf("q"));
}

// ".json" is stored as "nosj." and matched from the end of the text. "json" has four bytes against
// an edge of five, and "b.jsonx" fails at once because no edge starts with "x".
TEST(PrefixTrie, SuffixesOfReadsReversedKeys) {
  KeyTrie t;
  t.AddSuffix("z");
  t.AddSuffix("yz");
  t.AddSuffix(".json");
  EXPECT_THAT(t.Suffixes("xyz"), ElementsAre("z", "yz"));
  EXPECT_TRUE(t.Suffixes("xy").empty());
  EXPECT_THAT(t.Suffixes("a.json"), ElementsAre(".json"));
  EXPECT_TRUE(t.Suffixes("json").empty());
  EXPECT_TRUE(t.trie().HasSuffixOf("b.json"));
  EXPECT_FALSE(t.trie().HasSuffixOf("b.jsonx"));
}

TEST(PrefixTrie, ComparesBytesNotCharacters) {
  KeyTrie t;
  t.AddSuffix("\xc3\xa9");  // é
  t.Add("\xc3\xa9t");
  EXPECT_THAT(t.Suffixes("caf\xc3\xa9"), ElementsAre("\xc3\xa9"));
  EXPECT_TRUE(t.Suffixes("caf\xc3\xa8").empty());  // è differs in the last byte only
  // Read backwards, 0xa9 selects the edge and the mismatch appears only at its second byte; the
  // text above already fails to find an edge.
  EXPECT_TRUE(t.Suffixes("caf\xc2\xa9").empty());  // © differs in the first byte only
  EXPECT_THAT(t.Prefixes("\xc3\xa9t\xc3\xa9"), ElementsAre("\xc3\xa9t"));
  // Bytes above 0x7f order after ASCII, as unsigned bytes.
  t.Add("z");
  // The first bytes are 0x7a, 0xa9 and 0xc3. Compared as signed chars, the last two would be
  // negative and sort before "z".
  EXPECT_THAT(t.Keys(), ElementsAre("z", "\xa9\xc3", "\xc3\xa9t"));
}

TEST(PrefixTrie, ValuesAndEntriesInKeyOrder) {
  KeyTrie t;
  for (std::string_view k : {"b", "a", "ab", "abc", "ba", ""}) t.Add(k);
  EXPECT_THAT(t.Values(), ElementsAre("", "a", "ab", "abc", "b", "ba"));
  EXPECT_THAT(t.Keys(), ElementsAre("", "a", "ab", "abc", "b", "ba"));
  // Shrinking may reallocate the edge lists, so the listing is repeated to show that keys and
  // order survive.
  t.trie().Compact();
  EXPECT_THAT(t.Keys(), ElementsAre("", "a", "ab", "abc", "b", "ba"));
}

TEST(PrefixTrie, VisitErrorStopsTheWalk) {
  Trie<int> t;
  for (std::string_view k : {"a", "ab", "abc"}) *t.Insert(k) = static_cast<int>(k.size());
  const ostrel::Error stop("stop");
  std::vector<int> seen;
  auto visit = [&](int* v) -> ostrel::Status {
    seen.push_back(*v);
    if (*v == 2) return ostrel::Unexpected(stop);
    return ostrel::OkStatus();
  };
  // The error comes on "ab", the second value, so "abc" must stay unvisited although it is also a
  // prefix.
  EXPECT_THAT(t.PrefixesOf("abcd", visit), ostrel::ErrorIs(stop));
  EXPECT_THAT(seen, ElementsAre(1, 2));
  seen.clear();
  EXPECT_THAT(t.Values(visit), ostrel::ErrorIs(stop));
  EXPECT_THAT(seen, ElementsAre(1, 2));
}

TEST(PrefixTrie, DeepChainsNeedNoDeepStack) {
  // Keys "a", "aa", "aaa", ... make a chain of nodes as long as the longest key; every walk and the
  // destructor must handle it without recursion.
  auto t = std::make_unique<Trie<int>>();
  std::string key;
  // Each key extends the previous one by a byte, turning the last leaf into a node, so the tree
  // gets one level deeper per insertion.
  for (int i = 0; i < 5000; ++i) {
    key += 'a';
    *t->Insert(key) = i;
  }
  int count = 0;
  EXPECT_THAT(t->PrefixesOf(key,
                            [&](int*) {
                              ++count;
                              return ostrel::OkStatus();
                            }),
              ostrel::IsOk());
  EXPECT_EQ(count, 5000);
  count = 0;
  EXPECT_THAT(t->Values([&](int*) {
    ++count;
    return ostrel::OkStatus();
  }),
              ostrel::IsOk());
  EXPECT_EQ(count, 5000);
  t->Compact();
  // Destroys the chain here, inside the test body.
  t.reset();
}

}  // namespace
}  // namespace pexo::internal::prefixtrie
