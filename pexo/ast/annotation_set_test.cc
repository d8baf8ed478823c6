/*
 * Checks the annotation set on small modules parsed from text: which blocks clash, how a rule's
 * chain is ordered, how labels merge and how the flat listing sorts. Each test parses its modules,
 * passes their raw pointers to Build and queries the result. The module pointers stay in local
 * variables because the set does not own what it indexes.
 */
#include "pexo/ast/annotation_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using testing::HasSubstr;

// Annotation processing has to be switched on, or there would be no blocks to index. A parse error
// fails the test with its message and yields null.
ModulePtr Parse(std::string_view file, std::string_view text) {
  ParserOptions o;
  o.ProcessAnnotation = true;
  auto m = ParseModuleWithOpts(file, text, o);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m ? *m : nullptr;
}

TEST(AnnotationSet, RedeclaredDocumentBlocks) {
  auto a = Parse("a.lirra", "package x\n# METADATA\n# scope: document\np := 1");
  auto b = Parse("b.lirra", "package x\n# METADATA\n# scope: document\np := 2");
  auto set = AnnotationSet::Build({a.get(), b.get()});
  ASSERT_FALSE(set.has_value());
  // The error stands at the later block and names the earlier one; row 2 is the METADATA line in
  // both files.
  EXPECT_THAT(set.error().message(),
              HasSubstr("b.lirra:2: lirra_type_error: document annotation redeclared: a.lirra:2"));
  // Neither block names a scope, so both belong to the rule, and rule blocks may repeat.
  auto c = Parse("c.lirra", "package x\n# METADATA\n# title: one\n# METADATA\n# title: two\np := 1");
  EXPECT_TRUE(AnnotationSet::Build({c.get()}).has_value());
}

// The two package paths have the same elements in a different order, so a key that ignored order
// would report a redeclaration here.
TEST(AnnotationSet, PackagesWithPermutedPathsDoNotCollide) {
  auto ab = Parse("ab.lirra", "# METADATA\n# title: ab\npackage a.b\n");
  auto ba = Parse("ba.lirra", "# METADATA\n# title: ba\npackage b.a\n");
  auto set = AnnotationSet::Build({ab.get(), ba.get()});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ((*set)->GetPackageScope(*ab->Package)->Title, "ab");
  EXPECT_EQ((*set)->GetPackageScope(*ba->Package)->Title, "ba");
}

TEST(AnnotationSet, ChainAndMergedLabels) {
  auto sub = Parse("s.lirra", "# METADATA\n# scope: subpackages\n# title: sa\npackage a\n");
  auto m = Parse("m.lirra",
                 "# METADATA\n# scope: subpackages\n# title: sab\n# METADATA\n# title: pkg\n# labels:\n#   team: x\n"
                 "#   tier: 1\npackage a.b\n"
                 "# METADATA\n# scope: document\n# title: doc\n# METADATA\n# title: r3\n"
                 "# labels:\n#   tier: 2\np := 1 if { true }\n");
  // The package line holds two blocks: the subpackages block and the package block.
  ASSERT_TRUE(sub && m);
  auto set = AnnotationSet::Build({sub.get(), m.get()});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  const Rule& r = *m->Rules[0];
  std::vector<std::string> titles;
  for (const auto& e : Chain(set->get(), r)) titles.push_back(e.Annotations ? e.Annotations->Title : "<none>");
  // Nearest first: the rule's block, the document block, the package block, then the subpackages
  // blocks of a.b and of a, the last from the other module.
  EXPECT_EQ(titles, (std::vector<std::string>{"r3", "doc", "pkg", "sab", "sa"}));
  auto [labels, text] = MergedLabels(set->get(), r);
  // The rule's tier 2 replaces the package's tier 1, while team comes through from the package.
  EXPECT_EQ(text, R"({"team":"x","tier":2})");
}

TEST(AnnotationSet, ChainOfRuleWithoutBlocks) {
  auto m = Parse("m.lirra", "package a\np := 1\n");
  auto set = AnnotationSet::Build({m.get()});
  ASSERT_TRUE(set.has_value());
  auto chain = Chain(set->get(), *m->Rules[0]);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].Annotations, nullptr);
  // The elements are data, a and p.
  EXPECT_EQ(chain[0].Path.size(), 3u);
  EXPECT_EQ(chain[0].Location, m->Rules[0]->Location);
}

TEST(AnnotationSet, FlattenAndInsert) {
  auto m = Parse("m.lirra", "# METADATA\n# title: p\npackage a\n# METADATA\n# title: r\nq := 1\n");
  auto set = AnnotationSet::Build({m.get()});
  ASSERT_TRUE(set.has_value());
  FlatAnnotationsRefSet flat = (*set)->Flatten();
  ASSERT_EQ(flat.size(), 2u);
  // The package's path data.a is a prefix of the rule's data.a.q, so it sorts first.
  EXPECT_EQ(flat[0].Annotations->Title, "p");
  // Inserting an entry equal to one already there keeps both, side by side, ahead of the rule's
  // entry.
  FlatAnnotationsRefSet more = flat.Insert(flat[0]);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[0].Annotations, flat[0].Annotations);
  EXPECT_EQ(more[1].Annotations, flat[0].Annotations);
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Rule b in package a and package a.b both lead to the path data.a.b, so their blocks compete for
// one tree node, as two subpackages blocks on the same package do.
TEST(AnnotationSet, DocumentAndSubpackagesShareTheTree) {
  auto doc = Parse("d.lirra", "package a\n# METADATA\n# scope: document\nb := 1\n");
  auto sub = Parse("s.lirra", "# METADATA\n# scope: subpackages\npackage a.b\n");
  auto clash = AnnotationSet::Build({doc.get(), sub.get()});
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error().message(),
              HasSubstr("s.lirra:1: lirra_type_error: subpackages annotation redeclared: d.lirra:2"));
  auto sub2 = Parse("t.lirra", "# METADATA\n# scope: subpackages\npackage a.b\n");
  auto twice = AnnotationSet::Build({sub.get(), sub2.get()});
  ASSERT_FALSE(twice.has_value());
  EXPECT_THAT(twice.error().message(), HasSubstr("subpackages annotation redeclared: s.lirra:1"));

  // A block above a deeper stored path finds the node empty and is stored there.
  auto deep = Parse("x.lirra", "package a\n# METADATA\n# scope: document\nb.c := 1\n");
  // The order matters: deep goes first and creates the node for data.a.b only as a step towards
  // data.a.b.c, then doc fills it.
  auto set = AnnotationSet::Build({deep.get(), doc.get()});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // Turns a reference's text into the list of terms that the lookups take.
  auto path = [](std::string_view ref) {
    auto t = ParseRef(ref);
    const Ref& r = *(*t)->get()->As<Ref>();
    std::vector<TermPtr> out;
    for (size_t i = 0; i < r.size(); ++i) out.push_back(r[i]);
    return out;
  };
  EXPECT_NE((*set)->GetDocumentScope(path("data.a.b")), nullptr);
  EXPECT_NE((*set)->GetDocumentScope(path("data.a.b.c")), nullptr);
  EXPECT_EQ((*set)->GetDocumentScope(path("data.a.x")), nullptr);
  // The walk meets the blocks at data.a.b and data.a.b.c; the nodes above them hold none.
  EXPECT_EQ((*set)->GetSubpackagesScope(path("data.a.b.c")).size(), 2u);
  // No set: only the rule's own blocks.
  EXPECT_EQ(Chain(nullptr, *deep->Rules[0]).size(), 1u);
  // Without a set there are no merged labels, whatever the rule carries.
  EXPECT_EQ(MergedLabels(nullptr, *deep->Rules[0]).second, "");
}

}  // namespace
}  // namespace pexo::ast
