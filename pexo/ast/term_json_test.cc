// The JSON form of terms, values and expressions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/json/options.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/term.h"
#include "pexo/ast/term_json.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;
using ostrel::IsOkAndHolds;

TermPtr Str(std::string_view s) { return StringTerm(s); }
TermPtr V(std::string_view s) { return VarTerm(s); }
TermPtr Int(int64_t i) { return IntNumberTerm(i); }

TEST(TermJSON, WritesEveryKind) {
  struct Case {
    TermPtr term;
    std::string_view json;
  };
  const Case cases[] = {
      {Int(1), R"({"type":"number","value":1})"},
      {NumberTerm("1.0"), R"({"type":"number","value":1.0})"},
      {NullTerm(), R"({"type":"null","value":{}})"},
      {BooleanTerm(true), R"({"type":"boolean","value":true})"},
      {Str("a<b>"), R"({"type":"string","value":"a\u003cb\u003e"})"},
      {V("$0"), R"({"type":"var","value":"$0"})"},
      {RefTerm({V("input"), Str("x")}),
       R"({"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"x"}]})"},
      {ObjectTerm({Item(Str("a"), Int(1))}),
       R"({"type":"object","value":[[{"type":"string","value":"a"},{"type":"number","value":1}]]})"},
      {SetTerm({}), R"({"type":"set","value":[]})"},
      {SetTerm({Int(2), Int(1)}), R"({"type":"set","value":[{"type":"number","value":1},{"type":"number","value":2}]})"},
      {ArrayTerm({}), R"({"type":"array","value":[]})"},
      {CallTerm({RefTerm({V("f")}), Int(1)}),
       R"({"type":"call","value":[{"type":"ref","value":[{"type":"var","value":"f"}]},{"type":"number","value":1}]})"},
      {ArrayComprehensionTerm(V("x"), Body{NewExpr(V("x"))}),
       R"({"type":"arraycomprehension","value":{"term":{"type":"var","value":"x"},"body":[{"index":0,"terms":{"type":"var","value":"x"}}]}})"},
      {ObjectComprehensionTerm(V("k"), V("v"), {}),
       R"({"type":"objectcomprehension","value":{"key":{"type":"var","value":"k"},"value":{"type":"var","value":"v"},"body":[]}})"},
      {NewTerm(TemplateString::New({TemplatePart(Str("a")), TemplatePart()}, true)),
       R"({"type":"templatestring","value":{"parts":[{"type":"string","value":"a"}],"multi_line":true}})"},
      {NewTerm(Not::New(Body{NewExpr(V("x"))})),
       R"({"type":"not","value":{"type":"not","body":[{"index":0,"terms":{"type":"var","value":"x"}}],"explicit_body":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(c.term->MarshalJSON(), IsOkAndHolds(std::string(c.json)));
  }
}

TEST(TermJSON, LocationsOnlyWhenAsked) {
  TermPtr t = Int(1);
  auto loc = std::make_shared<Location>();
  loc->File = "a.lirra";
  loc->Row = 3;
  loc->Col = 7;
  t->SetLoc(loc);
  EXPECT_THAT(t->MarshalJSON(), IsOkAndHolds(std::string(R"({"type":"number","value":1})")));
  json::JsonNodeOptions opts;
  opts.TermLocation = true;
  json::SetOptionsForTesting(opts);
  EXPECT_THAT(t->MarshalJSON(),
              IsOkAndHolds(std::string(R"({"location":{"file":"a.lirra","row":3,"col":7},"type":"number","value":1})")));
  json::SetOptionsForTesting({});
}

TEST(TermJSON, BadNumberTextFails) {
  EXPECT_THAT(NumberTerm("1e")->MarshalJSON(),
              HasMessage("failed to marshal term of number: json: invalid number literal \"1e\""));
  EXPECT_THAT(NumberTerm("")->MarshalJSON(), IsOkAndHolds(std::string(R"({"type":"number","value":0})")));
}

TEST(ExprJSON, Members) {
  auto e = NewExpr(std::vector<TermPtr>{RefTerm({V("eq")}), V("x"), Int(1)});
  e->Index = 2;
  e->Negated = true;
  auto w = std::make_shared<With>();
  w->Target = RefTerm({V("input")});
  w->Value = Int(1);
  e->With.push_back(w);
  std::string out;
  JsonWriter jw(&out);
  ASSERT_THAT(e->MarshalJSONTo(jw), IsOk());
  EXPECT_EQ(out,
            R"({"index":2,"negated":true,"terms":[{"type":"ref","value":[{"type":"var","value":"eq"}]},)"
            R"({"type":"var","value":"x"},{"type":"number","value":1}],"with":[{"target":{"type":"ref","value":)"
            R"([{"type":"var","value":"input"}]},"value":{"type":"number","value":1}}]})");
  auto empty = std::make_shared<Expr>();
  std::string out2;
  JsonWriter jw2(&out2);
  EXPECT_THAT(empty->MarshalJSONTo(jw2), HasMessage(testing::HasSubstr("unsupported expr terms type")));
}

}  // namespace
}  // namespace pexo::ast
