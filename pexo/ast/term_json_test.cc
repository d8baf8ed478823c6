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

// Checks the JSON form from both sides: terms and expressions built in memory are written and
// compared with exact text, and JSON text is read back and compared by printed form, equality or
// error message. The short builders here make the string, variable and integer terms that the
// tests nest into larger ones. Most tests walk a table of cases, with the JSON as the trace so
// that a failure names its case. Readers fill an object the test has already made, so a fresh one
// is used for each input. The one shared state is the process-wide JSON options, which the
// location test changes and then resets.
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
      {SetTerm({Int(2), Int(1)}),
       R"({"type":"set","value":[{"type":"number","value":1},{"type":"number","value":2}]})"},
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
    // The expectation below does not stop the loop, so one run reports each failing case, and the
    // trace tells them apart.
    SCOPED_TRACE(c.json);
    EXPECT_THAT(c.term->MarshalJSON(), IsOkAndHolds(std::string(c.json)));
  }
}

TEST(TermJSON, LocationsOnlyWhenAsked) {
  TermPtr t = Int(1);
  auto loc = NewLocation();
  loc->SetFile("a.lirra");
  loc->Row = 3;
  loc->Col = 7;
  // The location is set before the first write, which shows that the default options leave it out
  // even when the term has one.
  t->SetLoc(loc);
  EXPECT_THAT(t->MarshalJSON(), IsOkAndHolds(std::string(R"({"type":"number","value":1})")));
  json::JsonNodeOptions opts;
  opts.TermLocation = true;
  // The options are global rather than passed to MarshalJSON, so the same term now writes its
  // location, placed ahead of type and value.
  json::SetOptionsForTesting(opts);
  EXPECT_THAT(
      t->MarshalJSON(),
      IsOkAndHolds(std::string(R"({"location":{"file":"a.lirra","row":3,"col":7},"type":"number","value":1})")));
  // Resets the options for tests that run later in the same process. The checks above are EXPECT
  // rather than ASSERT, so a mismatch there still reaches this line.
  json::SetOptionsForTesting({});
}

TEST(TermJSON, BadNumberTextFails) {
  // Building the term accepts malformed text; the literal is checked only when it is written, so
  // the error comes from MarshalJSON.
  EXPECT_THAT(NumberTerm("1e")->MarshalJSON(),
              HasMessage("failed to marshal term of number: json: invalid number literal \"1e\""));
  // Empty number text is a special case that writes 0 instead of failing.
  EXPECT_THAT(NumberTerm("")->MarshalJSON(), IsOkAndHolds(std::string(R"({"type":"number","value":0})")));
}

TEST(ExprJSON, Members) {
  // A call is held as a flat list with the operator first, so x = 1 becomes the ref eq, then x,
  // then 1. The expected text fixes the member order as index, negated, terms, with. Members that
  // were not set, such as the location, do not appear.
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
  EXPECT_EQ(out, R"({"index":2,"negated":true,"terms":[{"type":"ref","value":[{"type":"var","value":"eq"}]},)"
                 R"({"type":"var","value":"x"},{"type":"number","value":1}],"with":[{"target":{"type":"ref","value":)"
                 R"([{"type":"var","value":"input"}]},"value":{"type":"number","value":1}}]})");
  // An Expr whose terms were never set cannot be written. That differs from an empty list, which
  // the reader accepts as "terms":[]. Only part of the message is matched, so its remaining text
  // is free to change.
  auto empty = std::make_shared<Expr>();
  std::string out2;
  JsonWriter jw2(&out2);
  EXPECT_THAT(empty->MarshalJSONTo(jw2), HasMessage(testing::HasSubstr("unsupported expr terms type")));
}

// What the writers produce reads back to an equal term.
TEST(TermJSON, ReadsBackWhatIsWritten) {
  // Template strings and not nodes are absent because the term reader refuses both, as the
  // ReadErrors cases show, although the writer can produce them.
  const TermPtr terms[] = {
      Int(1),
      NumberTerm("1.0"),
      NullTerm(),
      BooleanTerm(false),
      Str("a<b>\n"),
      V("$0"),
      RefTerm({V("input"), Str("x"), V("$1")}),
      ArrayTerm({}),
      ArrayTerm({Int(1), ArrayTerm({Str("x")})}),
      SetTerm({Int(2), Int(1)}),
      ObjectTerm({Item(Str("b"), Int(1)), Item(Int(2), SetTerm({}))}),
      CallTerm({RefTerm({V("f")}), Int(1)}),
      ArrayComprehensionTerm(V("x"), Body{NewExpr(V("x"))}),
      SetComprehensionTerm(V("x"), Body{NewExpr(std::vector<TermPtr>{RefTerm({V("eq")}), V("x"), Int(1)})}),
      ObjectComprehensionTerm(V("k"), V("v"), Body{NewExpr(V("k"))}),
  };
  for (const TermPtr& t : terms) {
    SCOPED_TRACE(t->String());
    auto json = t->MarshalJSON();
    ASSERT_THAT(json, IsOk());
    // Starts without a value, so whatever the checks below find must have come from the JSON.
    Term back(nullptr);
    ASSERT_THAT(back.UnmarshalJSON(*json), IsOk());
    EXPECT_EQ(back.String(), t->String());
    EXPECT_TRUE(back.Equal(*t));
    // Writing the result again must give the same bytes. This catches a loss that printed text and
    // Equal might both pass over, such as a changed number spelling.
    EXPECT_THAT(back.MarshalJSON(), IsOkAndHolds(*json));
  }
  Term n(nullptr);
  // A null term needs no value member, and reading it yields the shared interned value.
  ASSERT_THAT(n.UnmarshalJSON(R"({"type":"null"})"), IsOk());
  EXPECT_EQ(n.value(), InternedNullValue());
  Term num(nullptr);
  ASSERT_THAT(num.UnmarshalJSON(R"({"type":"number","value":1.0})"), IsOk());
  // The reader keeps the literal's own text, so 1.0 does not turn into 1.
  EXPECT_EQ(num.get()->As<Number>()->text(), "1.0");
  Term obj(nullptr);
  ASSERT_THAT(
      obj.UnmarshalJSON(R"({"type":"object","value":[[{"type":"string","value":"a"},{"type":"number","value":1}],)"
                        R"([{"type":"string","value":"a"},{"type":"number","value":2}]]})"),
      IsOk());
  EXPECT_EQ(obj.String(), R"({"a": 2})") << "a repeated key keeps the later value";
  Term located(nullptr);
  // Location is read whenever it is present, with no option needed, unlike writing. Its text
  // member is accepted but not carried into the location.
  ASSERT_THAT(located.UnmarshalJSON(
                  R"({"type":"var","value":"x","location":{"file":"p.lirra","row":3,"col":5,"text":"eA=="}})"),
              IsOk());
  ASSERT_TRUE(located.Loc());
  EXPECT_EQ(located.Loc()->File(), "p.lirra");
  EXPECT_EQ(located.Loc()->Row, 3);
  EXPECT_EQ(located.Loc()->Col, 5);
  EXPECT_EQ(located.Loc()->Text, "");
}

TEST(TermJSON, ReadErrors) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // A bad type or value gives one general message, even when the fault lies in a nested element:
  // the array holding a boolean whose value is 1 reports the same text as an unknown shape.
  // Location members, out-of-range numbers and malformed JSON keep messages of their own. The row
  // "3" fails for being a string, while the column 3.5 is a number and fails later, when it is
  // parsed as an integer. Text after a complete object is also an error.
  static constexpr Case kCases[] = {
      {R"({"type":"templatestring","value":{"parts":[],"multi_line":false}})", "ast: unable to unmarshal term"},
      {R"({"type":"not","value":{"type":"not","body":[]}})", "ast: unable to unmarshal term"},
      {R"({"type":"ref","value":null})", "ast: unable to unmarshal term"},
      {R"({"value":1})", "ast: unable to unmarshal term"},
      {R"({"type":7,"value":1})", "ast: unable to unmarshal term"},
      {R"({"type":"number","value":"1"})", "ast: unable to unmarshal term"},
      // Numbers beyond the bound of the number check never reach a term.
      // Sound on purpose: the term reader refuses numbers out of range instead of reading them as infinity.
      {R"({"type":"number","value":1e40000})", "json: number out of range: 1e40000"},
      {R"({"type":"number","value":1e999999999})", "json: number out of range: 1e999999999"},
      {R"({"type":"array","value":[{"type":"boolean","value":1}]})", "ast: unable to unmarshal term"},
      {R"({"type":"object","value":[[{"type":"string","value":"a"}]]})", "ast: unable to unmarshal term"},
      {R"({"type":"arraycomprehension","value":{"term":null,"body":[]}})", "ast: unable to unmarshal term"},
      {R"({"type":"arraycomprehension","value":{"term":{"type":"var","value":"x"},"body":[7]}})",
       "ast: unable to unmarshal term"},
      {R"({"type":"var","value":"x","location":{"row":"3"}})",
       "ast: unable to unmarshal row field with type: string (expected number)"},
      {R"({"type":"var","value":"x","location":{"col":3.5}})", "parsing \"3.5\": invalid syntax"},
      {R"({"type":"var","value":"x","location":{"file":1}})",
       "ast: unable to unmarshal file field with type: number (expected string)"},
      {R"([1])", "json: cannot unmarshal list into an object"},
      {R"({"type":"null"} x)", "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Term t(nullptr);
    auto st = t.UnmarshalJSON(c.json);
    // Must be fatal, because the error is read next and exists only when the read failed.
    ASSERT_FALSE(st.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(ExprJSON, ReadsExpressions) {
  struct Case {
    std::string_view json;
    std::string_view text;  // the expression's text, or the error message
  };
  // Index is required, and its absence is reported as type <nil>; 1.5 is a number but not an
  // integer. A with member that is not a list is ignored, whereas a bad entry inside a list is an
  // error. The explicit_rhs flag shows in the printed text: it gives "a or { b }", while the and
  // case without flags prints "a and b". Errors inside a body are prefixed with the operator and
  // side they came from, as in "and, invalid lhs" or "or rhs".
  static constexpr Case kCases[] = {
      {R"({"index":2,"negated":true,"terms":[{"type":"ref","value":[{"type":"var","value":"eq"}]},)"
       R"({"type":"var","value":"x"},{"type":"number","value":1}],"with":[{"target":{"type":"ref","value":)"
       R"([{"type":"var","value":"input"}]},"value":{"type":"number","value":1}}]})",
       "not x = 1 with input as 1"},
      {R"({"index":0,"terms":{"type":"number","value":1}})", "1"},
      {R"({"index":0,"terms":{"type":"and","lhs":[{"index":0,"terms":{"type":"var","value":"a"}}],)"
       R"("rhs":[{"index":0,"terms":{"type":"var","value":"b"}}]}})",
       "a and b"},
      {R"({"index":0,"terms":{"type":"or","lhs":[{"index":0,"terms":{"type":"var","value":"a"}}],)"
       R"("rhs":[{"index":0,"terms":{"type":"var","value":"b"}}],"explicit_rhs":true}})",
       "a or { b }"},
      {R"({"index":0,"terms":{"type":"not","body":[{"index":0,"terms":{"type":"var","value":"a"}}]}})", "not a"},
      {R"({"index":0,"terms":[],"with":"ignored"})", ""},
      {R"({"terms":{"type":"var","value":"x"}})",
       "ast: unable to unmarshal index field with type: <nil> (expected integer)"},
      {R"({"index":1.5,"terms":{"type":"var","value":"x"}})",
       "ast: unable to unmarshal index field with type: number (expected integer)"},
      {R"({"index":0,"negated":"yes","terms":[]})",
       "ast: unable to unmarshal negated field with type: string (expected true or false)"},
      {R"({"index":0,"generated":1,"terms":[]})",
       "ast: unable to unmarshal generated field with type: number (expected true or false)"},
      {R"({"index":0,"terms":null})",
       R"(ast: unable to unmarshal terms field with type: <nil> (expected {"value": ..., "type": ...} or [{"value": ..., "type": ...}, ...]))"},
      {R"({"index":0,"terms":{"symbols":[]}})", "ast: unable to unmarshal term"},
      {R"({"index":0,"terms":[],"with":[{"target":"input","value":{"type":"number","value":1}}]})",
       "ast: unable to unmarshal term"},
      {R"({"index":0,"terms":[],"with":[7]})",
       R"(ast: unable to unmarshal with modifier (expected {"target": {...}, "value": {...}}))"},
      {R"({"index":0,"terms":{"type":"and","lhs":{},"rhs":[]}})",
       "ast: unable to unmarshal and, invalid lhs field type: map (expected list)"},
      {R"({"index":0,"terms":{"type":"or","lhs":[],"rhs":[1]}})",
       "ast: unable to unmarshal or rhs: ast: unable to unmarshal body"},
      {R"({"index":0,"terms":{"type":"and","lhs":[],"rhs":[],"explicit_lhs":0}})",
       "ast: unable to unmarshal and explicit_lhs field with type: number (expected true or false)"},
      {R"({"index":0,"terms":{"type":"not","body":"x"}})",
       "ast: unable to unmarshal not, invalid body field type: string (expected list)"},
      {R"({"index":0,"terms":{"type":"not","body":[],"explicit_body":"no"}})",
       "ast: unable to unmarshal explicit_body field with type: string (expected true or false)"},
      {R"({"index":0,"terms":{"type":"not","body":[{"index":0}]}})",
       "ast: unable to unmarshal not body: ast: unable to unmarshal body"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Expr e;
    auto st = e.UnmarshalJSON(c.json);
    // The start of the text decides which kind of case this is, so an expected expression may not
    // itself begin with "ast:" or "json:", and an expected error must begin with one of them.
    if (c.text.rfind("ast:", 0) == 0 || c.text.rfind("json:", 0) == 0) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.text);
      continue;
    }
    ASSERT_THAT(st, IsOk());
    // An empty text means that only the success of the read is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(e.String(), c.text);
    }
  }
  Expr located;
  ASSERT_THAT(located.UnmarshalJSON(R"({"index":4,"terms":[],"location":{"file":"f","row":2,"col":1}})"), IsOk());
  EXPECT_EQ(located.Index, 4);
  ASSERT_TRUE(located.Location);
  EXPECT_EQ(located.Location->Row, 2);
}

TEST(NotJSON, ReadsOnlyWholeNodes) {
  // The second argument sets ExplicitBody, which is false when left out, so the target made below
  // starts with a different flag and an empty body. Both have to come from the JSON.
  auto n = Not::New(Body{NewExpr(V("x"))}, true);
  auto json = n->MarshalJSON();
  ASSERT_THAT(json, IsOk());
  auto back = Not::New(Body());
  ASSERT_THAT(back->UnmarshalJSON(*json), IsOk());
  EXPECT_TRUE(back->Equal(*n));
  // Checked separately, so the test does not rely on Equal comparing the flag.
  EXPECT_TRUE(back->ExplicitBody);
  auto kept = Not::New(Body{NewExpr(V("y"))});
  // The entry 7 is not an expression, so the read fails. The input also sets explicit_body, so a
  // reader that stored members as it went could leave the node half changed.
  EXPECT_THAT(kept->UnmarshalJSON(R"({"type":"not","body":[7],"explicit_body":true})"),
              HasMessage("ast: unable to unmarshal not body: ast: unable to unmarshal body"));
  EXPECT_EQ(kept->String(), "not y") << "a failed read leaves the node unchanged";
  // The and node can also be read directly, without an enclosing expression, and empty lists are
  // accepted for both sides.
  LogicalAnd a;
  ASSERT_THAT(a.UnmarshalJSON(R"({"type":"and","lhs":[],"rhs":[],"explicit_lhs":true})"), IsOk());
  EXPECT_TRUE(a.ExplicitLhs);
}

}  // namespace
}  // namespace pexo::ast
