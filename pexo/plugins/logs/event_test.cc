/*
 * Fills one event and checks what each conversion makes of it: the JSON form, the policy value,
 * the console fields and the attribute list. Values are largely compared as text, which makes
 * member order, number spelling and omitted members visible. Further tests cover an event with
 * nothing but labels set, the input kept by the first AST() call, and timestamps with zone
 * offsets.
 */
#include "pexo/plugins/logs/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/convert.h"
#include "pexo/plugins/logs/test_helpers.h"

namespace pexo::plugins::logs {
namespace {

using ::ostrel::IsOk;
using testing::JSON;
using testing::MakeEvent;
using testing::Text;

// The policy value in plain JSON form, members sorted.
std::string ASTText(EventV1& e) {
  auto v = e.AST();
  EXPECT_THAT(v, IsOk());
  if (!v) return "";
  auto n = ast::JSON(**v);
  EXPECT_THAT(n, IsOk());
  return n ? Text(*n) : "";
}

// Sets each member except inputAST, so a form that drops or misplaces one shows up in the exact
// comparisons below. inputAST stays null, which makes the first AST() call convert Input.
EventV1 FullEvent() {
  EventV1 e;
  e.Labels = std::map<std::string, std::string>{{"id", "i1"}, {"version", "1"}};
  e.DecisionID = "d1";
  e.BatchDecisionID = "b1";
  e.TraceID = "t1";
  e.SpanID = "s1";
  e.Revision = "r1";
  // The second bundle has an empty revision: the bundle itself must stay, written as {}, while its
  // revision member is left out.
  e.Bundles = {{"app", BundleInfoV1{"7"}}, {"empty", BundleInfoV1{}}};
  e.Path = "app/allow";
  e.Query = "data.app.allow";
  // The keys are given out of order and the number has a trailing zero: the forms are expected to
  // show n before user and 1.50 rather than 1.5.
  e.Input = JSON(R"({"user":"alice","n":1.50})");
  e.Result = JSON("true");
  e.IntermediateResults.Set("x", JSON("1"));
  e.MappedResult = JSON(R"({"m":1})");
  e.NDBuiltinCache = JSON(R"({"time.now_ns":{"[]":1}})");
  e.Erased = {"/input/password"};
  e.Masked = {"/input/ssn"};
  e.Error = EventError{"boom", ""};
  e.RequestedBy = "127.0.0.1:5000";
  // Nine fractional digits go in and .12 comes out, since trailing zeros are dropped. The +02:00
  // offset separates the two spellings: 07:08:09 in its own zone is 05:08:09 in UTC.
  e.Timestamp = *Time::ParseRFC3339("2024-05-06T07:08:09.120000000+02:00");
  e.Metrics = util::NativeMap();
  e.Metrics->Set("timer_eval_ns", JSON("12"));
  // The largest uint64_t value, 2^64 - 1: a path through a double or a signed integer would change
  // its digits.
  e.RequestID = 18446744073709551615ull;
  util::NativeMap rl;
  rl.Set("team", JSON(R"("a")"));
  e.RuleLabels = {rl};
  e.RequestContext = RequestContext{HTTPRequestContext{{{"X-Team", {"a", "b"}}}}};
  e.Custom.Set("k", JSON(R"("v")"));
  return e;
}

TEST(EventV1, JSONFormKeepsTheMemberOrderAndExactNumbers) {
  EventV1 e = FullEvent();
  auto j = e.MarshalJSON();
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ(
      *j,
      R"({"labels":{"id":"i1","version":"1"},"decision_id":"d1","batch_decision_id":"b1","trace_id":"t1",)"
      R"("span_id":"s1","revision":"r1","bundles":{"app":{"revision":"7"},"empty":{}},"path":"app/allow",)"
      R"("query":"data.app.allow","input":{"n":1.50,"user":"alice"},"result":true,"intermediate_results":{"x":1},)"
      R"("mapped_result":{"m":1},"nd_builtin_cache":{"time.now_ns":{"[]":1}},"erased":["/input/password"],)"
      R"("masked":["/input/ssn"],"error":{},"requested_by":"127.0.0.1:5000","timestamp":"2024-05-06T07:08:09.12+02:00",)"
      R"("metrics":{"timer_eval_ns":12},"req_id":18446744073709551615,"rule_labels":[{"team":"a"}],)"
      R"("request_context":{"http":{"headers":{"X-Team":["a","b"]}}},"custom":{"k":"v"}})");

  // Reading the form back gives the same event.
  auto back = EventV1::FromNative(JSON(*j));
  ASSERT_THAT(back, IsOk());
  // The texts are compared because the JSON form does not carry the error's message: the event
  // read back cannot hold boom, but must again write {}.
  EXPECT_EQ(*back->MarshalJSON(), *j);
}

TEST(EventV1, EmptyMembersAndLabels) {
  struct Case {
    std::optional<std::map<std::string, std::string>> labels;
    const char* json;
    const char* labelsAST;
  };
  // Missing labels and an empty label map are different values: the first gives null, the second
  // {}. The decision ID and timestamp are written even at their defaults, and zero seconds reads
  // as the start of 1970 in UTC.
  const Case kCases[] = {
      {std::nullopt, R"({"labels":null,"decision_id":"","timestamp":"1970-01-01T00:00:00Z"})", "null"},
      {std::map<std::string, std::string>{}, R"({"labels":{},"decision_id":"","timestamp":"1970-01-01T00:00:00Z"})",
       "{}"},
  };
  for (const Case& c : kCases) {
    EventV1 e;
    e.Labels = c.labels;
    EXPECT_EQ(*e.MarshalJSON(), c.json);
    EXPECT_EQ(ASTText(e),
              std::string(R"({"decision_id":"","labels":)") + c.labelsAST + R"(,"timestamp":"1970-01-01T00:00:00Z"})");
    // Nothing empty reaches the console either.
    util::NativeMap f = eventToFields(e);
    EXPECT_EQ(f.Find("labels"), nullptr);
    EXPECT_EQ(f.Find("bundles"), nullptr);
    EXPECT_EQ(f.Find("req_id"), nullptr);
  }
}

TEST(EventV1, PolicyValue) {
  EventV1 e = FullEvent();
  EXPECT_EQ(ASTText(e),
            R"({"batch_decision_id":"b1","bundles":{"app":{"revision":"7"},"empty":{}},"custom":{"k":"v"},)"
            R"("decision_id":"d1","erased":["/input/password"],"error":{},"input":{"n":1.50,"user":"alice"},)"
            R"("intermediate_results":{"x":1},"labels":{"id":"i1","version":"1"},"mapped_result":{"m":1},)"
            R"("masked":["/input/ssn"],"metrics":{"timer_eval_ns":12},"nd_builtin_cache":{"time.now_ns":{"[]":1}},)"
            R"("path":"app/allow","query":"data.app.allow","req_id":18446744073709551615,)"
            R"("request_context":{"http":{"headers":{"X-Team":["a","b"]}}},"requested_by":"127.0.0.1:5000",)"
            R"("result":true,"revision":"r1","rule_labels":[{"team":"a"}],"span_id":"s1",)"
            R"("timestamp":"2024-05-06T07:08:09.12+02:00","trace_id":"t1"})");
}

TEST(EventV1, PolicyValueConvertsTheInputOnce) {
  EventV1 e = MakeEvent("d1", R"({"a":1})");
  ASSERT_THAT(e.AST(), IsOk());
  // The first call leaves its result here, and the next one reads a from it: 1, although Input by
  // then says 2.
  ASSERT_NE(e.inputAST, nullptr);
  // A later change of the native input is not seen: the cached value serves the second call.
  e.Input = JSON(R"({"a":2})");
  EXPECT_THAT(ASTText(e), ::testing::HasSubstr(R"("input":{"a":1})"));
}

TEST(EventV1, ConsoleFieldsAndAttributes) {
  EventV1 e = FullEvent();
  util::NativeMap f = eventToFields(e);
  EXPECT_EQ(f.Find("type")->text(), kDecisionLogType);
  EXPECT_TRUE(std::string(kDecisionLogType).ends_with("/decision_logs"));
  // The console writes the time in UTC, the other forms in the time's own zone.
  EXPECT_EQ(f.Find("timestamp")->text(), "2024-05-06T05:08:09.12Z");
  EXPECT_EQ(f.Find("error")->text(), "boom");
  EXPECT_EQ(Text(*f.Find("req_id")), "18446744073709551615");
  EXPECT_EQ(Text(*f.Find("input")), R"({"n":1.50,"user":"alice"})");

  std::vector<std::string> keys;
  for (const auto& [k, v] : eventToAttrs(e)) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("type", "timestamp", "decision_id", "batch_decision_id", "trace_id",
                                           "span_id", "labels", "revision", "bundles", "path", "query", "input",
                                           "result", "intermediate_results", "mapped_result", "nd_builtin_cache",
                                           "erased", "masked", "error", "requested_by", "metrics", "req_id",
                                           "request_context", "rule_labels", "custom"));
}

TEST(Time, RFC3339) {
  struct Case {
    const char* in;
    const char* own;  // empty: rejected
    const char* utc;
  };
  // An offset of -01:00 means the local clock is behind, so 00:30 becomes 01:30 in UTC. The 1969
  // case lies before the epoch: with Nanos kept in 0 .. 999999999 it is second -1 plus 900000000
  // nanoseconds. The rejected texts have a blank in place of T, no zone, and month 13.
  const Case kCases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.000000001Z", "2024-05-06T07:08:09.000000001Z", "2024-05-06T07:08:09.000000001Z"},
      {"2024-01-01T00:30:00.5-01:00", "2024-01-01T00:30:00.5-01:00", "2024-01-01T01:30:00.5Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      {"2024-05-06 07:08:09Z", "", ""},
      {"2024-05-06T07:08:09", "", ""},
      {"2024-13-06T07:08:09Z", "", ""},
  };
  for (const Case& c : kCases) {
    auto t = Time::ParseRFC3339(c.in);
    if (*c.own == 0) {
      EXPECT_FALSE(t.has_value()) << c.in;
      continue;
    }
    ASSERT_THAT(t, IsOk()) << c.in;
    EXPECT_EQ(t->RFC3339(), c.own);
    EXPECT_EQ(t->RFC3339UTC(), c.utc);
  }
  auto now = std::chrono::system_clock::now();
  Time t = Time::FromSystem(now);
  // The defaulted comparison covers seconds, nanoseconds and offset, so the text form must lose
  // none of the three; nine fractional digits are enough for any Nanos value in range.
  EXPECT_EQ(*Time::ParseRFC3339(t.RFC3339()), t);
}

}  // namespace
}  // namespace pexo::plugins::logs
