/*
 * Parses small modules that carry METADATA comment blocks and checks the annotations, scopes and
 * errors that result. Parse turns annotation processing on; FirstError and ErrorsAt reduce a
 * failed parse to plain strings, and Block returns one annotation whose module is kept alive. The
 * later tests work on the annotation values themselves: conversion to terms, reading from JSON,
 * ordering, copying and the path a block applies to. Rows in the expectations count from 1 at the
 * first line of the module text.
 */
#include "pexo/ast/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/parser.h"

namespace pexo::ast {
namespace {

using testing::HasSubstr;

ostrel::Result<ModulePtr> Parse(std::string_view text) {
  ParserOptions o;
  o.ProcessAnnotation = true;
  return ParseModuleWithOpts("", text, o);
}

// The first error's message, or "<ok>".
std::string FirstError(std::string_view text) {
  auto m = Parse(text);
  if (m) return "<ok>";
  // An error that carries no list, or an empty one, still has a message of its own, which is
  // returned instead of indexing into nothing.
  const Errors* errs = AsErrors(m.error());
  if (errs == nullptr || errs->empty()) return m.error().message();
  return (*errs)[0]->Message;
}

TEST(Metadata, BlockBoundsAndScopes) {
  // None of the three blocks names a scope, so it follows from the statement below: package for
  // the first, rule for the second. The third stands above a rule too, but its entry point flag
  // makes it a document block. It also shows that the opener needs no space after the hash sign.
  auto m = Parse(
      "# METADATA\n# title: pkg\npackage p\n\n"
      "# METADATA\n# title: r\n# description: d\nallow if true\n\n"
      "#METADATA\n# entrypoint: true\nmain := 1\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const auto& anns = (*m)->Annotations;
  ASSERT_EQ(anns.size(), 3u);
  EXPECT_EQ(anns[0]->Scope, "package");
  EXPECT_EQ(anns[0]->Title, "pkg");
  EXPECT_EQ(anns[1]->Scope, "rule");
  EXPECT_EQ(anns[1]->Description, "d");
  EXPECT_EQ(anns[2]->Scope, "document");
  EXPECT_TRUE(anns[2]->Entrypoint);
  EXPECT_EQ(anns[1]->Location->Text, "# METADATA\n# title: r\n# description: d");
  ASSERT_EQ((*m)->Rules.size(), 2u);
  ASSERT_EQ((*m)->Rules[0]->Annotations.size(), 1u);
  EXPECT_EQ((*m)->Rules[0]->Annotations[0]->Title, "r");
  // A rule prints its annotations as JSON with sorted keys, and the scope appears although the
  // block did not spell it out.
  EXPECT_EQ(String(*(*m)->Rules[0]),
            "# METADATA\n# {\"description\":\"d\",\"scope\":\"rule\",\"title\":\"r\"}\nallow = true if { true }");
}

TEST(Metadata, ErrorsOfBlocks) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A block without a scope takes the kind of the statement below it. Above an import that gives
  // 'import', and at the end of the module, with nothing below, it gives ''; neither is among the
  // four accepted names. A scope that is written out must also fit its statement, hence the two
  // "must be applied to" cases.
  static constexpr Case kCases[] = {
      {"# METADATA\npackage p", "expected METADATA block, found whitespace"},
      {"package p\n# METADATA\n# title: x\nimport data.x",
       "invalid annotation scope 'import'. Use one of 'rule', 'document', 'package', or 'subpackages'"},
      {"package p\np := 1\n# METADATA\n# title: x\n",
       "invalid annotation scope ''. Use one of 'rule', 'document', 'package', or 'subpackages'"},
      {"package p\n# METADATA\n# scope: package\np := 1",
       "annotation scope 'package' must be applied to package (have rule)"},
      {"# METADATA\n# scope: rule\npackage p", "annotation scope 'rule' must be applied to rule (have package)"},
      {"package p\n# METADATA\n# scope: rule\n# entrypoint: true\np := 1",
       "annotation entrypoint applied to non-document or package scope 'rule'"},
      {"package p\n# METADATA\n# related_resources:\n# - description: x\np := 1",
       "invalid related-resource definition map[description:x]: 'ref' value required in object"},
      {"package p\n# METADATA\n# related_resources:\n# - \"\"\np := 1",
       "invalid related-resource definition : ref URL may not be empty string"},
      {"package p\n# METADATA\n# schemas:\n# - input: input.x\np := 1", "invalid schema reference"},
      {"package p\n# METADATA\n# schemas:\n# - input:\np := 1", "invalid schema declaration for path \"input\""},
      {"package p\n# METADATA\n# compile:\n#   mask_rule: \"1\"\np := 1",
       "invalid mask_rule annotation type \"1\": string"},
      {"package p\n# METADATA\n# custom:\n#   k:\n#     1: x\np := 1", "invalid map key type(s): "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstError(c.in), c.want);
  }
}

TEST(Metadata, YamlErrorGetsHint) {
  // Without a space after the colon, YAML reads "title:foo" as one plain string and not as a key
  // with a value. The hint names the first symbol after the colon and the row in the module:
  // package is row 1, the opener row 2, the title row 3.
  std::string err = FirstError("package p\n# METADATA\n# title:foo\np := 1");
  EXPECT_THAT(err, HasSubstr("Hint: on line 3, symbol(s) ['f'] immediately following a key/value separator ':'"));
}

TEST(Metadata, AuthorsSchemasCompile) {
  auto m = Parse(
      "package p\n"
      "# METADATA\n"
      "# authors:\n"
      "# - a b <c>\n"
      "# - a <> \n"
      "# - email: e@x\n"
      "# schemas:\n"
      "# - input: schema.input\n"
      "# compile:\n"
      "#   unknowns: [input.x, 3]\n"
      "#   mask_rule: data.p.m\n"
      "# related_resources:\n"
      "# - https://example.com/a?b#c\n"
      "p := 1\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Annotations& a = *(*m)->Annotations[0];
  ASSERT_TRUE(a.Authors.has_value());
  ASSERT_EQ(a.Authors->size(), 3u);
  // In the string form the part in angle brackets is the e-mail and what precedes it is the name,
  // inner spaces included. Empty brackets leave the e-mail empty without failing.
  EXPECT_EQ((*a.Authors)[0].Name, "a b");
  EXPECT_EQ((*a.Authors)[0].Email, "c");
  EXPECT_EQ((*a.Authors)[1].Name, "a");
  EXPECT_EQ((*a.Authors)[1].Email, "");
  EXPECT_EQ((*a.Authors)[2].String(), "<e@x>");
  ASSERT_EQ(a.Schemas->size(), 1u);
  EXPECT_EQ((*a.Schemas)[0].Path.size(), 1u);
  EXPECT_EQ((*a.Schemas)[0].Schema.size(), 2u);
  ASSERT_TRUE(a.Compile);
  ASSERT_EQ(a.Compile->Unknowns.size(), 2u);
  // The number 3 is no reference, yet it keeps its place in the list as an empty one, so the size
  // is still 2.
  EXPECT_TRUE(a.Compile->Unknowns[1].empty());
  EXPECT_EQ(a.Compile->MaskRule.size(), 3u);
  EXPECT_EQ((*a.RelatedResources)[0].Ref.String(), "https://example.com/a?b#c");
}

TEST(Metadata, RuleBlocksConsumedByNearestRule) {
  auto m = Parse(
      "package p\n"
      "# METADATA\n# title: b0\n"
      "\n# METADATA\n# title: b1\n"
      "p := 1 if { input.a }\n"
      "# METADATA\n# title: b2\n"
      "p := 1 if { input.b }\n"
      "# METADATA\n# scope: document\n# title: d\n"
      "p := 1 if { input.c }\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  auto titles = [&](size_t i) {
    std::vector<std::string> out;
    for (const auto& a : (*m)->Rules[i]->Annotations) out.push_back(a->Title);
    return out;
  };
  // A rule takes the nearest rule block above it for itself: b1 stays with the first rule and b2
  // with the second. The earlier block b0 shows up on all three rules. So does d, because a
  // document block covers the rules of the same name, including those above it.
  EXPECT_EQ(titles(0), (std::vector<std::string>{"b0", "b1", "d"}));
  EXPECT_EQ(titles(1), (std::vector<std::string>{"b0", "b2", "d"}));
  EXPECT_EQ(titles(2), (std::vector<std::string>{"b0", "d"}));
}

TEST(Metadata, ByteOrderMarkKeepsFirstLineBlock) {
  // A METADATA opener has to stand in column 1, so the three bytes of the mark must not count as a
  // column, or this block would be missed.
  auto m = Parse("\xEF\xBB\xBF# METADATA\n# title: t\npackage p\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ((*m)->Annotations.size(), 1u);
  EXPECT_EQ((*m)->Annotations[0]->Title, "t");
}

TEST(Metadata, AliasExpansionAndNestingAreBounded) {
  // Line a holds 10 items and each line from b to j lists the previous one ten times, so j would
  // expand to 10^10 items from ten short lines. The limit must act on the expanded size, not on
  // the length of the text.
  std::string bomb = "package p\n# METADATA\n# a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string("# ") + c + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  bomb += "p := 1\n";
  EXPECT_THAT(FirstError(bomb), HasSubstr("document too large or too deeply nested"));
  // The 5000 brackets are never closed, so the expected message also shows that the depth limit is
  // reported ahead of the missing ends.
  std::string deep = "package p\n# METADATA\n# custom: " + std::string(5000, '[') + "\np := 1\n";
  EXPECT_THAT(FirstError(deep), HasSubstr("too deeply nested"));
}

TEST(Metadata, IsMetadataComment) {
  auto c = [](std::string text, int col) {
    Comment cm;
    cm.Text = std::move(text);
    cm.Location = NewLocation();
    cm.Location->Row = 2;
    cm.Location->Col = col;
    return cm;
  };
  // The comment text goes without its hash sign. The check is a prefix match after an optional
  // space, so "METADATAx" passes, while lower case or a start in column 3 does not.
  EXPECT_TRUE(IsMetadataComment(c(" METADATA", 1)));
  EXPECT_TRUE(IsMetadataComment(c("METADATAx", 1)));
  EXPECT_TRUE(IsMetadataComment(c(" METADATA  ", 1)));
  EXPECT_FALSE(IsMetadataComment(c(" METADATA", 3)));
  EXPECT_FALSE(IsMetadataComment(c(" metadata", 1)));
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

TEST(AnnotationValue, MembersOnlyWhenSet) {
  auto m = Parse(
      "package p\n# METADATA\n# title: t\n# scope: document\n# entrypoint: true\n# authors:\n# - <a@b.c>\n"
      "# schemas:\n# - input: schema.input\n# compile:\n#   unknowns: [input.x]\n# labels:\n#   k: [1]\n"
      "allow := true\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ((*m)->Annotations.size(), 1u);
  auto t = toTerm((*m)->Annotations[0].get());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // Insertion order: scope, title, entrypoint, ..., authors, schemas, labels; never compile.
  EXPECT_EQ((*t)->String(),
            R"({"authors": [{"email": "a@b.c"}], "entrypoint": true, "labels": {"k": [1]}, )"
            R"("schemas": [{"path": ["input"], "schema": ["schema", "input"]}], "scope": "document", "title": "t"})");
  auto empty = toTerm(nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->String(), "{}");
}

TEST(AnnotationValue, RelatedResourceFromJSON) {
  // The same record runs through all the steps below, and each expectation builds on what the step
  // before left in it, so the steps cannot be reordered.
  RelatedResourceAnnotation r;
  ASSERT_TRUE(UnmarshalJSON(R"({"ref":"https://example.com/a?b#c","description":"d"})", r).has_value());
  EXPECT_EQ(r.Ref.String(), "https://example.com/a?b#c");
  EXPECT_EQ(r.Description, "d");
  // Missing members keep what the record had.
  ASSERT_TRUE(UnmarshalJSON(R"({"description":"e"})", r).has_value());
  EXPECT_EQ(r.Ref.String(), "https://example.com/a?b#c");
  EXPECT_EQ(r.Description, "e");
  ASSERT_TRUE(UnmarshalJSON(R"({"ref":{"Scheme":"http","Host":"h","Path":"/p"}})", r).has_value());
  // The object's members land on a copy of the URL the record had.
  EXPECT_EQ(r.Ref.String(), "http://h/p?b#c");
  EXPECT_EQ(r.Description, "e");
  // A bad escape fails and changes nothing.
  auto st = UnmarshalJSON(R"({"ref":"http://h/%zz","description":"x"})", r);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("invalid URL escape"));
  EXPECT_EQ(r.Ref.String(), "http://h/p?b#c");
  EXPECT_EQ(r.Description, "e");
  EXPECT_EQ(toTerm(r)->String(), R"({"description": "e", "ref": "http://h/p?b#c"})");
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Gives one "row: message" string per error, with row 0 for an error without a location. A module
// that parses gives "<ok>", and an error that is no list gives its bare message.
std::vector<std::string> ErrorsAt(std::string_view text) {
  auto m = Parse(text);
  if (m) return {"<ok>"};
  std::vector<std::string> out;
  const Errors* errs = AsErrors(m.error());
  if (errs == nullptr) return {m.error().message()};
  for (const auto& e : *errs) out.push_back(std::to_string(e->Location ? e->Location->Row : 0) + ": " + e->Message);
  return out;
}

TEST(Metadata, BlockLinesAndErrorRows) {
  // Two openers on consecutive rows: the first block is empty and fails; the second parses.
  EXPECT_EQ(ErrorsAt("package p\n# METADATA\n# METADATA\n# title: t\np := 1"),
            (std::vector<std::string>{"2: expected METADATA block, found whitespace"}));
  // A blank line ends a block: what follows is an ordinary comment.
  auto m = Parse("package p\n# METADATA\n# title: t\n\n# description: d\np := 1");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ((*m)->Annotations.size(), 1u);
  EXPECT_EQ((*m)->Annotations[0]->Description, "");
  // No space after the hash sign keeps the whole text; two spaces lose one.
  auto indented = Parse("package p\n# METADATA\n#title: a\n#  x: 1\np := 1");
  EXPECT_FALSE(indented.has_value());  // ` x: 1` indented under `title: a` is no YAML mapping
  // The same stripping leaves "custom:" and " x: 1". Here the indented line is valid, because
  // custom has no value yet and takes it as a nested mapping.
  auto nested = Parse("package p\n# METADATA\n#custom:\n#  x: 1\np := 1");
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  ASSERT_TRUE((*nested)->Annotations[0]->Custom.has_value());
  // A YAML error naming a line moves the error to that line of the block, counted from the line
  // after the opener; a line beyond the block moves it to the last line.
  std::vector<std::string> yaml = ErrorsAt("package p\n# METADATA\n# title: t\n# scope: [\np := 1");
  ASSERT_EQ(yaml.size(), 1u);
  // The open bracket stands in "# scope: [", row 4 of the module. Only the row is compared, which
  // leaves the wording of the YAML error open.
  EXPECT_EQ(yaml[0].substr(0, 3), "4: ");
  // The block's location text is the block rebuilt line by line.
  auto ok = Parse("package p\n# METADATA\n# title: x\n# scope: rule\np := 1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Annotations[0]->Location->Text, "# METADATA\n# title: x\n# scope: rule");
  // The opener comment keeps its own record and text: copies of the tree share it.
  ASSERT_FALSE((*ok)->Comments.empty());
  EXPECT_EQ((*ok)->Comments[0]->Location->Text, "# METADATA");
  EXPECT_NE((*ok)->Comments[0]->Location.get(), (*ok)->Annotations[0]->Location.get());
}

TEST(Metadata, ScopesAndEntryPoints) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // An entry point is accepted with document and package scope. The author cases cover the three
  // ways to fail: an empty string, a map with neither name nor e-mail, and a value that is neither
  // string nor map.
  static constexpr Case kCases[] = {
      {"package p\n# METADATA\n# scope: subpackages\np := 1",
       "annotation scope 'subpackages' must be applied to package (have rule)"},
      {"package p\n# METADATA\n# scope: document\n# entrypoint: true\np := 1", "<ok>"},
      {"# METADATA\n# scope: package\n# entrypoint: true\npackage p", "<ok>"},
      {"package p\n# METADATA\n# scope: other\np := 1",
       "invalid annotation scope 'other'. Use one of 'rule', 'document', 'package', or 'subpackages'"},
      {"package p\n# METADATA\n# schemas:\n# - input.x[: schema.x\np := 1", "invalid document reference"},
      {"package p\n# METADATA\n# authors:\n# - \"\"\np := 1", "invalid author definition : author is an empty string"},
      {"package p\n# METADATA\n# authors:\n# - {}\np := 1",
       "invalid author definition map[]: 'name' and/or 'email' values required in object"},
      {"package p\n# METADATA\n# authors:\n# - 1\np := 1",
       "invalid author definition 1: invalid value type, must be "
       "string or map"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstError(c.in), c.want);
  }
  // One block can add two errors: one for its scope, one for its entry point.
  EXPECT_EQ(ErrorsAt("package p\n# METADATA\n# scope: import\n# entrypoint: true\nimport data.x"),
            (std::vector<std::string>{
                "2: invalid annotation scope 'import'. Use one of 'rule', 'document', 'package', or 'subpackages'",
                "2: annotation entrypoint applied to non-document or package scope 'import'"}));
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// The last block of a module made from `yaml` above `statement`. The module stays alive with the test
// program, so the block's statement can be read.
AnnotationsPtr Block(std::string_view yaml, std::string_view statement = "p := 1") {
  static std::vector<ModulePtr> keep;
  // The opener is added here, so yaml holds only the lines below it, each with its own hash sign.
  // The fixed package a.b is what the target paths further down start from.
  auto m = Parse("package a.b\nimport data.x\n# METADATA\n" + std::string(yaml) + "\n" + std::string(statement));
  // A fatal assertion cannot be used in a function that returns a value, so a failed parse is
  // recorded here and null returned; callers have to test for null before using the block.
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  if (!m) return nullptr;
  keep.push_back(*m);
  return (*m)->Annotations.back();
}

TEST(Annotations, OrderCopiesAndTargets) {
  auto rule = Block("# scope: rule");
  auto doc = Block("# scope: document");
  // Block puts its own package line above the opener, so a block for the package itself has to be
  // parsed separately.
  auto pkg_module = Parse("# METADATA\n# scope: package\npackage a.b\n");
  ASSERT_TRUE(pkg_module.has_value());
  AnnotationsPtr pkg = (*pkg_module)->Annotations[0];
  ASSERT_TRUE(rule && doc && pkg);
  // Only the order of the fields decides: "rule" after every other scope, "document" before "package".
  EXPECT_GT(Compare(rule.get(), pkg.get()), 0);
  EXPECT_LT(Compare(doc.get(), pkg.get()), 0);
  // Null sorts first here, unlike a null location, which sorts last.
  EXPECT_LT(Compare(nullptr, rule.get()), 0);
  // The opener is in row 4 here but in row 3 in the modules that Block makes.
  auto moved_module = Parse("package a.b\n\n\n# METADATA\n# scope: rule\np := 1");
  ASSERT_TRUE(moved_module.has_value());
  AnnotationsPtr moved = (*moved_module)->Annotations[0];
  EXPECT_EQ(Compare(moved.get(), rule.get()), 0);  // locations take no part

  struct Pair {
    std::string_view less, more;
  };
  // Each pair isolates one rule. A list that is a prefix of another is less, and an unset entry
  // point comes before a set one; both sides name the document scope there, since the flag would
  // otherwise change the default. For related resources the descriptions x and y decide, although
  // the references would order the other way.
  static constexpr Pair kPairs[] = {
      {"# organizations: [a]", "# organizations: [a, b]"},
      {"# title: t\n# scope: document", "# title: t\n# entrypoint: true\n# scope: document"},
      {"# related_resources:\n# - ref: https://z.example\n#   description: x",
       "# related_resources:\n# - ref: https://a.example\n#   description: y"},
      {"# authors: [a]", "# authors: [b]"},
  };
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.less);
    auto a = Block(p.less);
    auto b = Block(p.more);
    ASSERT_TRUE(a && b);
    EXPECT_LT(Compare(a.get(), b.get()), 0);
    EXPECT_GT(Compare(b.get(), a.get()), 0);
  }
  // An empty custom map counts the same as none, and the default scope above a rule is rule, so
  // nothing is left to tell the two apart.
  auto empty_custom = Block("# custom: {}");
  ASSERT_NE(empty_custom, nullptr);
  EXPECT_EQ(Compare(empty_custom.get(), rule.get()), 0);

  // A copy is independent of its source, down to nested label values, and bound to the given node.
  auto labelled = Block("# labels:\n#   k: [1]\n# organizations: []");
  ASSERT_NE(labelled, nullptr);
  Rule other;
  auto cp = Copy(*labelled, &other);
  EXPECT_EQ(NodePtr(cp->node), &other);
  ASSERT_TRUE(cp->Organizations.has_value());
  EXPECT_TRUE(cp->Organizations->empty());
  EXPECT_EQ(Compare(cp.get(), labelled.get()), 0);
  EXPECT_EQ(cp->Location, labelled->Location);

  // The path a block applies to: the ground prefix of its rule's reference, its package's path,
  // nothing for an import.
  auto partial = Block("# title: t", "p[x] := 1 if { x := 1 }");
  // The x in p[x] is a variable, so the ground prefix ends at p and the path is data.a.b.p. The
  // package block further down stops at data.a.b, which is three terms.
  ASSERT_NE(partial, nullptr);
  std::string path;
  for (const auto& t : GetTargetPath(*partial)) path += (path.empty() ? "" : " ") + t->String();
  EXPECT_EQ(path, "data \"a\" \"b\" \"p\"");
  EXPECT_EQ(GetTargetPath(*pkg).size(), 3u);
  Annotations on_import;
  // The cast gives the null pointer its type, so the node counts as an import even though there is
  // no import to look at.
  on_import.node = static_cast<Import*>(nullptr);
  EXPECT_TRUE(GetTargetPath(on_import).empty());
}

}  // namespace
}  // namespace pexo::ast
