/*
 * Pins the text that the trace, request, response and policy records encode to, and what they take
 * back from hand-written JSON. TraceFixture parses one small policy and one query before each of
 * its tests, and Trace() builds events whose nodes point into those parsed trees; NewTraceV1 turns
 * the events into a JSON list, either of readable lines or of event objects. The record tests need
 * no fixture: they decode, check the fields, then compare the encoded bytes, so member order and
 * spacing count. The last test also depends on process state, the environment variable read by
 * DecisionsIntermediateResults.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/parser.h"
#include "pexo/server/types/compile.h"
#include "pexo/server/types/records.h"
#include "pexo/server/types/trace.h"
#include "pexo/topdown/lineage/lineage.h"
#include "pexo/util/json.h"

namespace pexo::server::types {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;

// A small policy whose nodes the trace events point at.
class TraceFixture : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp at once, and gtest then skips the test body, so no test
  // dereferences a module_ or query_ that was not parsed. The line breaks in the policy text
  // matter: the rule starts on row 3 and its expression is on row 4, the rows the expected trace
  // lines show.
  void SetUp() override {
    auto m = ast::ParseModule("policies/authz/policy.lirra", "package authz\n\nallow if {\n  input.x == 1\n}\n");
    ASSERT_THAT(m, IsOk());
    module_ = *m;
    auto q = ast::ParseBody("data.authz.allow");
    ASSERT_THAT(q, IsOk());
    query_ = *q;
  }

  // Node, Location and Message keep their defaults; Trace() fills them in afterwards through
  // t.back().
  topdown::Event Ev(std::string_view op, uint64_t qid, uint64_t parent) {
    topdown::Event e;
    e.Op = std::string(op);
    e.QueryID = qid;
    e.ParentID = parent;
    return e;
  }

  // Enter the query, evaluate it, enter the rule, evaluate its expression, note, fail.
  std::vector<topdown::Event> Trace() {
    // These are borrowed pointers into module_, and the query's node below is borrowed from
    // query_, so the events must not outlive the fixture's trees.
    const ast::Rule* rule = module_->Rules[0].get();
    const ast::Expr* expr = rule->Body[0].get();
    std::vector<topdown::Event> t;
    // The outermost query has itself as parent (1, 1). The rule's events carry query 2 with parent
    // 1, which is what indents them one level deeper in the readable form.
    t.push_back(Ev(topdown::EnterOp, 1, 1));
    t.back().Node = query_.get();
    t.back().Location = (*query_)[0]->Location;
    t.push_back(Ev(topdown::EnterOp, 2, 1));
    t.back().Node = rule;
    t.back().Location = rule->Location;
    t.push_back(Ev(topdown::EvalOp, 2, 1));
    t.back().Node = expr;
    t.back().Location = expr->Location;
    t.push_back(Ev(topdown::NoteOp, 2, 1));
    t.back().Node = expr;
    t.back().Location = expr->Location;
    // The message holds quotes of its own, so both forms have to carry them through JSON escaping.
    t.back().Message = "x is \"1\"";
    t.push_back(Ev(topdown::FailOp, 2, 1));
    t.back().Node = expr;
    t.back().Location = expr->Location;
    return t;
  }

  ast::ModulePtr module_;
  ast::BodyPtr query_;
};

TEST_F(TraceFixture, EmptyTrace) {
  // With no events the two forms differ: the raw one is an empty list, the readable one a list
  // with a single empty line.
  EXPECT_EQ(NewTraceV1({}, false)->JSON, "[]");
  EXPECT_EQ(NewTraceV1({}, true)->JSON, R"([""])");
}

TEST_F(TraceFixture, PrettyForm) {
  // The longest location, "policies/authz/policy.lirra:4", has 29 characters, so the column is 33
  // wide and the text starts after 34; "query:1" is therefore followed by 27 spaces. The note's
  // message is put between quotes without escaping the inner ones; the backslashes come from the
  // JSON encoding alone.
  auto pretty = NewTraceV1(Trace(), true);
  ASSERT_THAT(pretty, IsOk());
  // The location column is as wide as the longest location plus 4, then one space.
  EXPECT_EQ(pretty->JSON, R"j(["query:1                           Enter data.authz.allow",)j"
                          R"j("policies/authz/policy.lirra:3     | Enter data.authz.allow",)j"
                          R"j("policies/authz/policy.lirra:4     | | Eval equal(input.x, 1)",)j"
                          R"j("policies/authz/policy.lirra:4     | | Note \"x is \"1\"\"",)j"
                          R"j("policies/authz/policy.lirra:4     | | Fail equal(input.x, 1)"])j");
}

TEST_F(TraceFixture, RawFormAndItsDecoder) {
  std::vector<topdown::Event> trace = Trace();
  // An event without a node must still be encoded, with an empty type and a null node.
  trace.push_back(Ev(topdown::ExitOp, 1, 1));  // no node
  auto raw = NewTraceV1(trace, false);
  ASSERT_THAT(raw, IsOk());
  TraceV1Raw events;
  ASSERT_THAT(UnmarshalTraceV1Raw(raw->JSON, &events), IsOk());
  // Five events from Trace() and the one added here. This has to be an ASSERT: the loop indexes
  // the two tables of six by event number.
  ASSERT_EQ(events.size(), 6u);
  const char* const kTypes[] = {"body", "rule", "expr", "expr", "expr", ""};
  const char* const kOps[] = {"enter", "enter", "eval", "note", "fail", "exit"};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Type, kTypes[i]);
    EXPECT_EQ(events[i].Op, kOps[i]);
    EXPECT_TRUE(events[i].Locals.empty());
  }
  EXPECT_EQ(events[1].QueryID, 2u);
  EXPECT_EQ(events[1].ParentID, 1u);
  EXPECT_EQ(events[3].Message, "x is \"1\"");
  // The alternative is asserted before each std::get, which would throw on any other one.
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ast::Body>>(events[0].Node));
  EXPECT_EQ(std::get<std::shared_ptr<const ast::Body>>(events[0].Node)->String(), "data.authz.allow");
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ast::Rule>>(events[1].Node));
  // The decoded rule is a new object built from the JSON, so it is compared by structure and not
  // by address.
  EXPECT_TRUE(ast::Equal(std::get<std::shared_ptr<const ast::Rule>>(events[1].Node).get(), module_->Rules[0].get()));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ast::Expr>>(events[2].Node));
  EXPECT_EQ(std::get<std::shared_ptr<const ast::Expr>>(events[2].Node)->String(), "equal(input.x, 1)");

  // The last event in its encoded form: no node, empty locals, no message.
  std::string last;
  ast::JsonWriter w(&last);
  ASSERT_THAT(events.back().MarshalJSONTo(w), IsOk());
  EXPECT_EQ(last, R"({"op":"exit","query_id":1,"parent_id":1,"type":"","node":null,"locals":[]})");
}

TEST(TraceEventV1, Decoding) {
  struct Case {
    const char* json;
    const char* error;  // "" when it decodes
  };
  // Null locals are accepted but absent ones are not: leaving out locals or parent_id ends in
  // "EOF". A negative query_id fails on its unsigned type, and a body node that is an object fails
  // in the ast decoder.
  const Case kCases[] = {
      {R"({"op":"eval","query_id":3,"parent_id":2,"type":"term","node":{"type":"number","value":1},"locals":[]})", ""},
      {R"({"op":"eval","query_id":3,"parent_id":2,"type":"","node":null,"locals":null})", ""},
      {R"({"op":"eval","query_id":3,"parent_id":2,"type":"","node":null})", "EOF"},
      {R"({"op":"eval","query_id":3,"type":"","node":null,"locals":[]})", "EOF"},
      {R"({"op":"eval","query_id":-1,"parent_id":2,"type":"","node":null,"locals":[]})",
       "json: cannot unmarshal number into TraceEventV1.query_id of type uint64"},
      {R"({"op":"eval","query_id":1,"parent_id":2,"type":"body","node":{},"locals":[]})",
       "ast: unable to unmarshal body"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.json);
    TraceEventV1 e;
    auto st = e.UnmarshalJSON(k.json);
    // The expected error doubles as the switch between outcomes. The checks below fit each
    // decodable case because those share query_id 3.
    if (*k.error == '\0') {
      ASSERT_THAT(st, IsOk());
      // This holds for the "term" case too: its node is accepted by the decoder, but Node stays
      // empty.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(e.Node));
      EXPECT_EQ(e.QueryID, 3u);
    } else {
      EXPECT_THAT(st, HasMessage(k.error));
    }
  }
  TraceEventV1 e;
  ASSERT_THAT(e.UnmarshalJSON(R"({"op":"eval","query_id":1,"parent_id":0,"type":"","node":null,
    "locals":[{"key":{"type":"var","value":"x"},"value":{"type":"string","value":"a"}}]})"),
              IsOk());
  ASSERT_EQ(e.Locals.size(), 1u);
  EXPECT_EQ(e.Locals[0].Key->String(), "x");
  // A string term prints with its quotes, unlike the variable x above.
  EXPECT_EQ(e.Locals[0].Value->String(), "\"a\"");
}

TEST(Bindings, OnePerEntryWithoutLocation) {
  EXPECT_TRUE(NewBindingsV1(ast::ValueMap()).empty());
  ast::ValueMap m = ast::NewValueMap();
  // Just the values are taken out of the parsed terms, so the map has no locations to pass on and
  // the key built from it has a null one.
  m.Put(ast::ParseTerm("x").value()->value(), ast::ParseTerm("[1]").value()->value());
  BindingsV1 b = NewBindingsV1(m);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Key->String(), "x");
  EXPECT_EQ(b[0].Value->String(), "[1]");
  EXPECT_EQ(b[0].Key->Loc(), nullptr);
}

TEST_F(TraceFixture, LineageOfTheNoteFeedsTheExplanation) {
  // The filter keeps the note and the two enter events that lead to it, and drops the eval and the
  // fail: five events become three. The longest location is still among them, so the column width
  // does not change.
  auto notes = NewTraceV1(topdown::lineage::Filter(Trace(), topdown::lineage::Notes), true);
  ASSERT_THAT(notes, IsOk());
  EXPECT_EQ(notes->JSON, R"j(["query:1                           Enter data.authz.allow",)j"
                         R"j("policies/authz/policy.lirra:3     | Enter data.authz.allow",)j"
                         R"j("policies/authz/policy.lirra:4     | | Note \"x is \"1\"\""])j");
}

// --- records -------------------------------------------------------------------------------------

TEST(DataRequestV1, ExtraMembersRoundTrip) {
  DataRequestV1 r;
  ASSERT_THAT(r.UnmarshalJSON(R"({"input": 1, "foo": {"a": [1.50]}})"), IsOk());
  ASSERT_TRUE(r.Input.has_value());
  EXPECT_EQ(r.Input->text(), "1");
  ASSERT_TRUE(r.Metadata.has_value());
  EXPECT_EQ(r.Metadata->size(), 1u);
  // Members come out in name order, "foo" before "input", and the number keeps its written text:
  // 1.50 does not become 1.5.
  EXPECT_EQ(r.MarshalJSON().value(), R"({"foo":{"a":[1.50]},"input":1})");

  struct Case {
    const char* json;
    bool extras;
  };
  // Extras are counted at the top level: "nested" and "deep" inside input leave Metadata unset,
  // while a null member such as "z" still sets it.
  const Case kCases[] = {
      {R"({"input": {"nested": {"deep": 1}}})", false},
      {R"({"\u0069nput": 2})", false},  // an escaped name is classified by its decoded text
      {R"({"input": 1, "in\"put": 2})", true},
      {R"({"input": [{"x": 1}, "y"], "z": null})", true},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.json);
    DataRequestV1 d;
    ASSERT_THAT(d.UnmarshalJSON(k.json), IsOk());
    EXPECT_EQ(d.Metadata.has_value(), k.extras);
  }
  EXPECT_THAT(DataRequestV1().UnmarshalJSON(R"({"input": 1} {})"),
              HasMessage("error: invalid character '{' after top-level value"));
}

TEST(TopLevelKeys, FastTest) {
  // The transparent comparator std::less<> allows lookup by a string view without building a
  // std::string.
  const std::set<std::string, std::less<>> known = {"input", "result"};
  struct Case {
    const char* json;
    bool known;
  };
  const Case kCases[] = {
      {R"({})", true},
      {R"({"input": {"other": 1}, "result": ["x", {"y": 2}]})", true},
      {R"({"input": "a,\"other\": 1"})", true},
      {R"({"input": 1, "other": 2})", false},
      {R"({"in\u0070ut": 1})", false},
      {R"({"input": "unterminated)", false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.json);
    EXPECT_EQ(topLevelKeysKnown(k.json, known), k.known);
  }
}

TEST(DataResponseV1, DeclaredMembersWinAndExplanationsKeepTheirBytes) {
  DataResponseV1 r;
  r.DecisionID = "d1";
  r.Result = util::Native::Bool(true);
  r.Metadata.emplace();
  r.Metadata->Set("result", util::Native::String("not me"));
  r.Metadata->Set("decision_id", util::Native::String("not me either"));
  // A declared name in Metadata is dropped even though the declared Warning is unset, so neither
  // appears in the output.
  r.Metadata->Set("warning", util::Native::String("declared, left out when empty"));
  r.Metadata->Set("extra", util::Native::Number("2"));
  // With Metadata set, the members are written in name order; the plain response below, without
  // it, keeps a fixed order that starts with provenance.
  EXPECT_EQ(r.MarshalJSON().value(), R"({"decision_id":"d1","extra":2,"result":true})");

  DataResponseV1 plain;
  // The explanation is already JSON and is inserted byte for byte, so its inner spaces survive in
  // the expected text.
  plain.Explanation = TraceV1{"[ \"a\" ]"};
  // The empty fifth value is left out of the encoded provenance.
  plain.Provenance = ProvenanceV1{"1.0", "abc", "t", "h", "", {{"b", {"r1"}}}};
  plain.Warning = Warning{"api_usage_warning", "deprecated"};
  EXPECT_EQ(plain.MarshalJSON().value(),
            R"({"provenance":{"version":"1.0","build_commit":"abc","build_timestamp":"t","build_hostname":"h",)"
            R"("bundles":{"b":{"revision":"r1"}}},"explanation":[ "a" ],)"
            R"("warning":{"code":"api_usage_warning","message":"deprecated"}})");

  DataResponseV1 back;
  ASSERT_THAT(back.UnmarshalJSON(R"({"explanation": [ {"op": "enter"} ], "metrics": {"m": 1}, "x": 1})"), IsOk());
  EXPECT_EQ(back.Explanation.JSON, R"([ {"op": "enter"} ])");
  EXPECT_EQ(back.Metrics.size(), 1u);
  ASSERT_TRUE(back.Metadata.has_value());
  EXPECT_NE(back.Metadata->Find("x"), nullptr);
}

TEST(PolicyV1, EqualModulesParsedApart) {
  const char* src = "package a\n\np if { true }\n";
  // Each policy gets its own parse, so a and b share no tree and can be equal by content alone.
  PolicyV1 a{"a.lirra", src, ast::ParseModule("a.lirra", src).value()};
  PolicyV1 b{"a.lirra", src, ast::ParseModule("a.lirra", src).value()};
  EXPECT_TRUE(a.Equal(b));
  b.ID = "b.lirra";
  EXPECT_FALSE(a.Equal(b));
  // ID and raw text match those of a; the parsed module alone differs, which shows that Equal
  // looks at the tree as well.
  PolicyV1 c{"a.lirra", src, ast::ParseModule("a.lirra", "package a\n\np if { false }\n").value()};
  EXPECT_FALSE(a.Equal(c));
  auto json = a.MarshalJSON();
  ASSERT_THAT(json, IsOk());
  EXPECT_THAT(*json, ::testing::StartsWith(R"({"id":"a.lirra","raw":"package a\n\np if { true }\n","ast":{)"));
}

TEST(PartialEvaluationResultV1, EmptyMembersLeftOut) {
  EXPECT_EQ(PartialEvaluationResultV1().MarshalJSON().value(), "{}");
  PartialEvaluationResultV1 r;
  r.Queries.push_back(ast::ParseBody("x = 1").value());
  // The doubled bracket is a list of queries, each of which is a list of expressions.
  EXPECT_THAT(r.MarshalJSON().value(), ::testing::StartsWith(R"({"queries":[[{)"));
}

TEST(CompileRecords, ExtraMembersRoundTrip) {
  CompileFiltersRequestV1 req;
  ASSERT_THAT(req.UnmarshalJSON(R"({"query": "data.x", "options": {"targetDialects": ["sql+postgresql"]}, "k": 1})"),
              IsOk());
  EXPECT_EQ(req.Query, "data.x");
  EXPECT_FALSE(req.Unknowns.has_value());
  EXPECT_EQ(req.Options.TargetDialects, std::vector<std::string>{"sql+postgresql"});
  // The request writes its unset input and unknowns as null, whereas the response further down
  // leaves its unset members out.
  EXPECT_EQ(req.MarshalJSON().value(),
            R"({"input":null,"k":1,"options":{"targetDialects":["sql+postgresql"]},"query":"data.x","unknowns":null})");

  CompileResponseV1 resp;
  ASSERT_THAT(resp.UnmarshalJSON(R"({"hints": [{"message": "m", "location": {"file": "f", "row": 2, "col": 3}}]})"),
              IsOk());
  ASSERT_EQ(resp.Hints.size(), 1u);
  EXPECT_EQ(resp.Hints[0].Location->Row, 2);
  EXPECT_FALSE(resp.Metadata.has_value());
  EXPECT_EQ(resp.MarshalJSON().value(), R"({"hints":[{"message":"m","location":{"file":"f","row":2,"col":3}}]})");
}

// The start-up tables of the compile call: the targets in order, the bearer pattern, the flag read
// from the environment once.
TEST(CompileTables, TargetsPatternAndFlag) {
  EXPECT_EQ(kCompileTargets.front(), "application/vnd.pexo.multitarget+json");
  EXPECT_EQ(kCompileTargets[5], "application/vnd.pexo.sql.postgresql+json");
  EXPECT_EQ(kCompileTargets.back(), "application/json");
  // The single group captures the token. It must run to the end without white space, so "Bearer a
  // b" does not match.
  EXPECT_EQ(kBearerTokenPattern, "^Bearer\\s+(\\S+)$");
  ::setenv("PEXO_DECISIONS_INTERMEDIATE_RESULTS", "1", 1);
  // The variable has to be set before the first call in the process, because that call fixes the
  // flag; clearing the variable afterwards changes nothing.
  EXPECT_TRUE(DecisionsIntermediateResults());
  ::setenv("PEXO_DECISIONS_INTERMEDIATE_RESULTS", "", 1);
  EXPECT_TRUE(DecisionsIntermediateResults());  // read once
}

}  // namespace
}  // namespace pexo::server::types
