// The rule-index trie on its own: insertion, traversal for given values, the traversal record and
// the text dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/testing.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/rule_index_internal.h"
#include "pexo/ast/rule_index_testutil.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using detail::trieNode;
using detail::trieTraversalResult;

// The text must parse as a reference, because the cast does not check the kind of the term.
Rc<Ref> R(std::string_view text) {
  auto t = ParseRef(text);
  EXPECT_TRUE(t.has_value()) << text;
  return StaticRcCast<Ref>((*t)->value());
}

// A bare name such as v parses as a variable, which is how the tests store an "any defined value"
// child.
ValuePtr V(std::string_view text) {
  auto t = ParseTerm(text);
  EXPECT_TRUE(t.has_value()) << text;
  return (*t)->value();
}

// Rules to store in a test trie: complete documents with the given head values, and a partial set.
class TrieTest : public ::testing::Test {
 protected:
  // The tests pick rules by their heads: 0 is true, 1 is false, 2 is a variable and so not ground,
  // and 3 adds to a partial set and has no head value. The number given to append is independent
  // of this position.
  void SetUp() override {
    mod_ = indextest::Parse(
        "r0 := true\n"
        "r1 := false\n"
        "r2 := x if x := input.any\n"
        "s contains 1\n");
  }
  const Rule& rule(size_t i) const { return *mod_->Rules.at(i); }

  // The rule numbers the traversal collects for the input, as text.
  std::string Hits(const trieNode& root, std::string_view input) {
    indextest::JsonResolver res(input);
    trieTraversalResult tr;
    // Makes sure that hits[0] exists even if the traversal marks no rule.
    tr.grow(1);
    auto st = detail::Traverse(root, res, tr);
    if (!st) return "error: " + st.error().message();
    std::string out;
    for (int r = 0; r < 64; ++r) {
      if (tr.hits[0] & (uint64_t{1} << r)) out += (out.empty() ? "" : " ") + std::to_string(r);
    }
    return out;
  }

  ModulePtr mod_;
};

TEST_F(TrieTest, ChildrenByValue) {
  trieNode root;
  const Rc<Ref> x = R("input.x");
  root.Insert(x, nullptr, nullptr)->append(0, rule(0));          // does not test input.x
  root.Insert(x, V("v"), nullptr)->append(1, rule(0));           // any defined value
  root.Insert(x, V("\"a\""), nullptr)->append(2, rule(0));       // a scalar
  root.Insert(x, V("[1, v]"), nullptr)->append(3, rule(0));      // an array pattern
  root.InsertMember(x, V("\"a\""))->append(4, rule(0));          // an element
  root.InsertPrefix(x, V("\"/a\""))->append(5, rule(0));         // a prefix
  root.InsertSuffix(x, V("\".js\""))->append(6, rule(0));        // a suffix
  root.Insert(x, V("{\"k\": 1}"), nullptr)->append(7, rule(0));  // objects accept any value
  // Stored as 1.0 but expected for the input 1, so the scalar map has to treat equal numbers as
  // one key however they are written.
  root.Insert(x, V("1.0"), nullptr)->append(8, rule(0));         // numbers by value

  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Rules 1 and 7 share the any child and so appear together for every defined value. "/a/b" adds
  // 5 through the prefix "/a". [1, 5] follows 1, then any, and ends at length 2, giving 3, while
  // [1] and [1, 5, 6] have the wrong length for the pattern. The object gives 4 through its value
  // "a" and 5 through "/a/x".
  const Case cases[] = {
      {"{}", "0"},  // undefined: only the rules that do not test it
      {R"({"x": "a"})", "0 1 2 7"},
      {R"({"x": "b"})", "0 1 7"},
      {R"({"x": "/a/b"})", "0 1 5 7"},
      {R"({"x": "x.js"})", "0 1 6 7"},
      {R"({"x": 1})", "0 1 7 8"},
      {R"({"x": [1, 5]})", "0 1 3 7"},
      {R"({"x": [1, 7]})", "0 1 3 7"},
      {R"({"x": [1]})", "0 1 7"},
      {R"({"x": [1, 5, 6]})", "0 1 7"},
      {R"({"x": [2, 5]})", "0 1 7"},
      {R"({"x": ["a", "z"]})", "0 1 4 7"},
      {R"({"x": {"k": "a", "l": "/a/x"}})", "0 1 4 5 7"},  // members and affixes of an object's values
      {R"({"x": ["q.js"]})", "0 1 6 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Hits(root, c.input), c.want);
  }
}

TEST_F(TrieTest, UnknownValueMakesEveryChildACandidate) {
  trieNode root;
  const Rc<Ref> x = R("input.x");
  root.Insert(x, nullptr, nullptr)->append(0, rule(0));
  root.Insert(x, V("v"), nullptr)->append(1, rule(0));
  root.Insert(x, V("\"a\""), nullptr)->append(2, rule(0));
  root.Insert(x, V("[1, v]"), nullptr)->append(3, rule(0));
  root.InsertMember(x, V("\"a\""))->append(4, rule(0));
  root.InsertPrefix(x, V("\"/a\""))->append(5, rule(0));
  root.InsertSuffix(x, V("\".js\""))->append(6, rule(0));
  detail::refindex alt1;
  alt1.Value = V("1");
  detail::refindex alt2;
  alt2.Value = V("2");
  detail::refindexList alts{std::make_shared<detail::refindex>(alt1), std::make_shared<detail::refindex>(alt2)};
  trieNode* a = root.insertAlternatives(x, alts);
  // Rule 7 sits one level below the alternatives, so it is reached only if the traversal goes on
  // from their shared node and input.y is 3.
  a->Insert(R("input.y"), V("3"), nullptr)->append(7, rule(0));

  indextest::JsonResolver res(R"({"y": 3})");
  // The resolver reports this reference as unknown, which makes Traverse push all children of the
  // root's level.
  res.unknown.insert("input.x");
  trieTraversalResult tr;
  tr.grow(1);
  ASSERT_THAT(detail::Traverse(root, res, tr), ostrel::IsOk());
  // 0xff has bits 0 to 7 set, one for each of the eight rules, so every kind of child was
  // followed.
  EXPECT_EQ(tr.hits[0], 0xffu);
  // Below the unknown level, levels are traversed for their values again.
  EXPECT_EQ(res.calls["input.y"], 1);
}

TEST_F(TrieTest, AlternativesAndMembersThroughOneNode) {
  trieNode root;
  const Rc<Ref> x = R("input.x");
  auto test = [](std::string_view v, bool member) {
    auto t = std::make_shared<detail::refindex>();
    t->Value = V(v);
    t->Member = member;
    return t;
  };
  // Each group means that input.x is "a" or has "b" as an element.
  trieNode* n1 = root.insertAlternatives(x, {test("\"a\"", false), test("\"b\"", true)});
  trieNode* n2 = root.insertAlternatives(x, {test("\"a\"", false), test("\"b\"", true)});
  EXPECT_NE(n1, n2);  // every call makes its own node
  n1->append(0, rule(0));
  n2->append(1, rule(0));
  EXPECT_EQ(Hits(root, R"({"x": "a"})"), "0 1");
  EXPECT_EQ(Hits(root, R"({"x": ["b"]})"), "0 1");
  // The second test asks for an element. A plain string has none, so "b" itself matches neither
  // test.
  EXPECT_EQ(Hits(root, R"({"x": "b"})"), "");
  // The number after # tells the two nodes apart, as their lists of tests read the same.
  EXPECT_EQ(root.String(),
            "root\n"
            "input.x\n"
            "  any of \"a\", has \"b\" -> #0:\n"
            "     [1 rule(s)] value=true\n"
            "  any of \"a\", has \"b\" -> #1:\n"
            "     [1 rule(s)] value=true\n");
}

TEST_F(TrieTest, MappersOnePerKey) {
  trieNode root;
  const Rc<Ref> x = R("input.p");
  auto m1 = detail::newGlobMapper(".");
  auto m2 = detail::newGlobMapper(".");
  auto m3 = detail::newGlobMapper("/");
  root.Insert(x, V("[\"a\", \"b\"]"), m1)->append(0, rule(0));
  root.Insert(x, V("[\"a\", \"c\"]"), m2)->append(1, rule(0));
  root.Insert(x, V("[\"x\", \"y\"]"), m3)->append(2, rule(0));
  ASSERT_NE(root.next->rare, nullptr);
  // Three inserts but two distinct keys: m2 has the key of m1 and is dropped, and m1 stays as the
  // one stored first.
  ASSERT_EQ(root.next->rare->mappers.size(), 2u);
  EXPECT_EQ(root.next->rare->mappers[0], m1);
  // The pattern is an array and the input a string, so the hit is possible only through the
  // mapper, which turns "a.b" into ["a", "b"].
  EXPECT_EQ(Hits(root, R"({"p": "a.b"})"), "0");
  EXPECT_EQ(Hits(root, R"({"p": "x/y"})"), "2");
  EXPECT_EQ(Hits(root, R"({"p": ["a", "c"]})"), "1");  // an array value is matched as it is
  // Both patterns for "." and the one for "/" have two elements, and no mapped form of "a" matches
  // them.
  EXPECT_EQ(Hits(root, R"({"p": "a"})"), "");
}

TEST_F(TrieTest, HeadValuesAndMultiple) {
  {
    trieNode n;
    // Two equal heads leave multiple unset; the head false from rule 1 then differs from the
    // stored true.
    n.append(0, rule(0));
    n.append(1, rule(0));
    EXPECT_FALSE(n.multiple);
    n.append(2, rule(1));
    EXPECT_TRUE(n.multiple);
  }
  {
    trieNode n;
    n.append(0, rule(3));  // a partial set: no head value
    n.append(1, rule(3));
    EXPECT_FALSE(n.multiple);
    EXPECT_EQ(n.value, nullptr);
  }
  {
    trieNode n;
    n.append(0, rule(2));  // head value x is not ground
    trieTraversalResult tr;
    // No value has been seen yet and x is not ground, so Add cannot take it as the single result
    // and sets multiple on the very first node.
    tr.Add(n);
    EXPECT_TRUE(tr.multiple);
  }
}

TEST_F(TrieTest, TraversalRecordSetsEachRuleOnce) {
  trieNode a;
  trieNode b;
  trieNode c;
  // Rule 70 is stored in three nodes to show that it is marked once. It falls in word 1 (70 / 64)
  // as bit 6 (70 - 64).
  for (trieNode* n : {&a, &b, &c}) n->append(70, rule(0));
  b.append(3, rule(0));
  trieTraversalResult tr;
  tr.grow(2);
  for (trieNode* n : {&a, &b, &c}) tr.Add(*n);
  EXPECT_EQ(tr.hits[1], uint64_t{1} << 6);
  EXPECT_EQ(tr.hits[0], uint64_t{1} << 3);
  // Word 1 comes first because node a is added first and holds just rule 70. Word 0 follows with
  // rule 3 from node b. Neither is listed again.
  EXPECT_THAT(tr.touched, ::testing::ElementsAre(1, 0));
  EXPECT_FALSE(tr.multiple);
  EXPECT_TRUE(tr.exist->Equal(*rule(0).Head->Value));
  tr.reset();
  // The length is still 2 after the reset: the words are cleared but not released.
  EXPECT_THAT(tr.hits, ::testing::ElementsAre(0u, 0u));
  EXPECT_TRUE(tr.touched.empty());
  EXPECT_EQ(tr.exist, nullptr);
}

TEST_F(TrieTest, ResolverErrorEndsTraversal) {
  trieNode root;
  root.Insert(R("input.x"), V("1"), nullptr)->append(0, rule(0));
  indextest::JsonResolver res(R"({"x": 1})");
  // Unlike an unknown value, a failing resolver must not yield candidates; its error has to come
  // out of Traverse as it is.
  res.failing.insert("input.x");
  trieTraversalResult tr;
  tr.grow(1);
  EXPECT_THAT(detail::Traverse(root, res, tr), ostrel::HasMessage("resolve failed"));
}

TEST_F(TrieTest, DeepTriesNeedNoDeepStack) {
  // One level per tested reference: a rule testing the last of many references hangs below a long
  // chain of undefined children. Traversal, the full walk, compaction and destruction handle it.
  auto root = std::make_unique<trieNode>();
  trieNode* n = root.get();
  // Large enough that a walk with one native call per level would risk running out of stack.
  constexpr int kLevels = 20000;
  for (int i = 0; i < kLevels; ++i) {
    // The null value selects the undefined child, so each insert goes one level deeper and the
    // trie becomes a single chain.
    n = n->Insert(NewRef({VarTerm("input"), StringTerm("k" + std::to_string(i))}), nullptr, nullptr);
  }
  n->append(0, rule(0));
  // With an empty input every reference is undefined, yet the undefined child is followed at each
  // level, so the rule at the bottom is found.
  EXPECT_EQ(Hits(*root, "{}"), "0");
  int nodes = 0;
  detail::ForEachNode(*root, [&](const trieNode&) { ++nodes; });
  // One node per level plus the root.
  EXPECT_EQ(nodes, kLevels + 1);
  detail::Compact(*root);
  // Destroys the chain inside the test body, as the last of the four operations checked.
  root.reset();
}

// The dump.

TEST(IndexDump, WorkedExample) {
  auto mod = indextest::Parse(
      "s contains 1 if input.method = \"GET\"\n"
      "s contains 2 if { input.method = \"POST\"; input.path = \"/x\" }\n");
  detail::baseDocEqIndex idx(nullptr);
  ASSERT_TRUE(idx.Build(indextest::TopRules(*mod)));
  // The "POST" node has no rule of its own, because the second rule also tests input.path and is
  // stored one level lower. There is no value= in the output, since rules of a partial set give
  // the node no head value.
  EXPECT_EQ(idx.root.String(),
            "root\n"
            "input.method\n"
            "  \"GET\":\n"
            "     [1 rule(s)]\n"
            "  \"POST\":\n"
            "    \n"
            "    input.path\n"
            "      \"/x\":\n"
            "         [1 rule(s)]\n");
}

TEST(IndexDump, Parts) {
  auto mod = indextest::Parse("s contains 1\n");
  const Rule& r = *mod->Rules[0];
  {
    trieNode n;
    EXPECT_EQ(n.String(), "root\n");
  }
  {
    // A level without a reference writes no header but still writes its children.
    trieNode n;
    n.next = std::make_unique<detail::levelDetail>();
    n.next->any = std::make_unique<trieNode>();
    n.next->any->append(0, r);
    EXPECT_EQ(n.String(), "root\n  any:\n     [1 rule(s)]\n");
  }
  {
    trieNode n;
    const Rc<Ref> x = R("input.x");
    // Inserted out of order on purpose: the dump must sort the scalars as null, 1, "a", "b",
    // whatever the order of insertion. The elements and prefixes below are also inserted in
    // reverse.
    for (std::string_view v : {"\"b\"", "1", "\"a\"", "null"}) n.Insert(x, V(v), nullptr)->append(0, r);
    for (std::string_view v : {"\"z\"", "\"y\""}) n.InsertMember(x, V(v))->append(1, r);
    n.InsertSuffix(x, V("\".json\""))->append(2, r);
    n.InsertPrefix(x, V("\"/b\""))->append(3, r);
    n.InsertPrefix(x, V("\"/a\""))->append(3, r);
    n.Insert(x, nullptr, nullptr)->append(4, r);
    n.Insert(x, V("[1, v]"), detail::newGlobMapper("."))->append(5, r);
    // The kinds of children come in a fixed order too: undefined, scalars, elements, arrays,
    // prefixes, suffixes. The array pattern prints one nested step per element.
    EXPECT_EQ(n.String(),
              "root\n"
              "input.x [1 mapper(s)]\n"
              "  undefined:\n"
              "     [1 rule(s)]\n"
              "  null:\n"
              "     [1 rule(s)]\n"
              "  1:\n"
              "     [1 rule(s)]\n"
              "  \"a\":\n"
              "     [1 rule(s)]\n"
              "  \"b\":\n"
              "     [1 rule(s)]\n"
              "  has \"y\":\n"
              "     [1 rule(s)]\n"
              "  has \"z\":\n"
              "     [1 rule(s)]\n"
              "  array:\n"
              "      1:\n"
              "          any:\n"
              "             [1 rule(s)]\n"
              "  prefix \"/a\":\n"
              "     [1 rule(s)]\n"
              "  prefix \"/b\":\n"
              "     [1 rule(s)]\n"
              "  suffix \".json\":\n"
              "     [1 rule(s)]\n");
  }
}

}  // namespace
}  // namespace pexo::ast
