/*
 * Checks mask rules from the decision's JSON value to the changed event, and the cache for
 * prepared queries. Path tests compare a rule's text form or its error; value tests expect
 * building a rule set to fail; application tests run a set on an event and compare its input and
 * its erased and masked lists. The last tests look at which storage is changed in place and count
 * how often a query is prepared.
 */
#include "pexo/plugins/logs/mask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/plugins/logs/test_helpers.h"

namespace pexo::plugins::logs {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::ElementsAre;
using testing::JSON;
using testing::MakeEvent;
using testing::Text;

TEST(MaskRule, PathGrammar) {
  struct Case {
    const char* path;
    const char* err;   // empty: accepted
    const char* text;  // the rule's text form
  };
  // A lone slash gives one empty segment, so it fails on the prefix and not as an empty path. The
  // text form escapes what was written: %41 has its percent sign escaped to %25 and reads %2541,
  // and é becomes its two UTF-8 bytes. The slash in a b/c;d still separates segments.
  const Case kCases[] = {
      {"", "mask must be non-empty", ""},
      {"input/a", "mask must be slash-prefixed", ""},
      {"/", "mask prefix not allowed: ", ""},
      {"/data/x", "mask prefix not allowed: data", ""},
      {"/inputs", "mask prefix not allowed: inputs", ""},
      {"/input/a%zz", R"(invalid URL escape "%zz")", ""},
      {"/input/a%4", R"(invalid URL escape "%4")", ""},
      {"/input", "", "/input"},
      {"/input/", "", "/input/"},
      {"/input//a", "", "/input//a"},
      {"/result/a b/c;d", "", "/result/a%20b/c%3Bd"},
      {"/nd_builtin_cache/$x&y+z:w=v@u~-_.", "", "/nd_builtin_cache/$x&y+z:w=v@u~-_."},
      {"/input/%41", "", "/input/%2541"},
      {"/input/é", "", "/input/%C3%A9"},
  };
  for (const Case& c : kCases) {
    auto r = newMaskRule(c.path);
    if (*c.err) {
      EXPECT_THAT(r, HasMessage(c.err)) << c.path;
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.path;
    EXPECT_EQ(r->String(), c.text);
    // newMaskRule got no options, so the op is the default.
    EXPECT_EQ(r->OP, "remove");
  }
}

TEST(MaskRuleSet, DecisionValueErrors) {
  struct Case {
    const char* value;
    const char* err;
  };
  // A missing op and an empty one fail differently: the first reaches the op check as an empty
  // text, the second is refused as a member value. In the last case the valid first rule does not
  // help, as one bad element fails the whole list.
  const Case kCases[] = {
      {R"({"a":1})", "unexpected rule format map[a:1] (map)"},
      {R"("/input/a")", "unexpected rule format /input/a (string)"},
      {R"([1])", "invalid mask rule format encountered: number"},
      {R"([{"op":"upsert"}])", "mask must be non-empty"},
      {R"([{"path":"/input/a"}])", "mask op is not supported: "},
      {R"([{"op":"replace","path":"/input/a"}])", "mask op is not supported: replace"},
      {R"([{"op":"","path":"/input/a"}])", R"(invalid "op" value:  string)"},
      {R"([{"op":"remove","path":7}])", R"(invalid "path" value: 7 number)"},
      {R"(["/input/ok","/data/x"])", "mask prefix not allowed: data"},
  };
  for (const Case& c : kCases) {
    // No handler is needed: these errors are returned by the build, before a rule is applied.
    EXPECT_THAT(newMaskRuleSet(JSON(c.value), nullptr), HasMessage(c.err)) << c.value;
  }
}

TEST(MaskRuleSet, Application) {
  struct Case {
    const char* name;
    const char* input;  // "none": the event has no input
    const char* rules;
    const char* want;  // the input afterwards ("none": absent)
    std::vector<std::string> erased, masked;
  };
  // Indexes count from 0, so a list of two takes 0 and 1, and +1 is accepted but listed as
  // written. Rules that cannot be followed leave both lists empty, also when the event has no
  // input. With {"a":1}, /input/b/c stops at the missing b and /input/a/b at the number.
  const Case kCases[] = {
      {"two removes",
       R"({"password":"p","secret":"s","user":"u"})",
       R"(["/input/password","/input/secret"])",
       R"({"user":"u"})",
       {"/input/password", "/input/secret"},
       {}},
      {"upsert creates objects",
       R"({"a":1})",
       R"([{"op":"upsert","path":"/input/user/ssn","value":"***"}])",
       R"({"a":1,"user":{"ssn":"***"}})",
       {},
       {"/input/user/ssn"}},
      {"upsert past the end",
       R"({"items":[1,2]})",
       R"([{"op":"upsert","path":"/input/items/3","value":0}])",
       R"({"items":[1,2]})",
       {},
       {}},
      {"upsert into an array",
       R"({"items":[1,2]})",
       R"([{"op":"upsert","path":"/input/items/+1","value":0}])",
       R"({"items":[1,0]})",
       {},
       {"/input/items/+1"}},
      {"remove from an array",
       R"({"items":[1,2,3]})",
       R"(["/input/items/0"])",
       R"({"items":[2,3]})",
       {"/input/items/0"},
       {}},
      {"bad index",
       R"({"items":[1,2,3]})",
       R"(["/input/items/-1","/input/items/x","/input/items/3"])",
       R"({"items":[1,2,3]})",
       {},
       {}},
      {"remove the whole input", R"({"a":1})", R"(["/input"])", "none", {"/input"}, {}},
      {"missing key", R"({"a":1})", R"(["/input/b/c","/input/a/b"])", R"({"a":1})", {}, {}},
      {"no input", "none", R"(["/input/a",{"op":"upsert","path":"/input/a","value":1}])", "none", {}, {}},
      {"upsert over a scalar", R"("text")", R"([{"op":"upsert","path":"/input/a","value":1}])", R"("text")", {}, {}},
      {"later rules see earlier ones",
       R"({"a":{"b":1}})",
       R"([{"op":"upsert","path":"/input/a/c","value":2},"/input/a/b"])",
       R"({"a":{"c":2}})",
       {"/input/a/b"},
       {"/input/a/c"}},
      // Keys holding characters outside the plain set are addressed by their escaped form and so can
      // be masked; the listing shows the escaped path.
      {"keys with blanks and slashes",
       R"({"credit card":"4111","a/b":"x","k":"v"})",
       R"(["/input/credit%20card","/input/a%2Fb"])",
       R"({"k":"v"})",
       {"/input/credit%2520card", "/input/a%252Fb"},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EventV1 e = MakeEvent("d1");
    if (std::string(c.input) == "none") {
      e.Input.reset();
    } else {
      e.Input = JSON(c.input);
    }
    auto set = newMaskRuleSet(JSON(c.rules), nullptr);
    ASSERT_THAT(set, IsOk());
    set->Mask(e);
    EXPECT_EQ(e.Input ? Text(*e.Input) : "none", c.want);
    EXPECT_EQ(e.Erased, c.erased);
    EXPECT_EQ(e.Masked, c.masked);
  }
}

TEST(MaskRuleSet, ResultIsCopiedInputIsChangedInPlace) {
  util::Native input = JSON(R"({"x":1,"y":2})");
  util::Native result = JSON(R"({"x":1,"y":2})");
  EventV1 e = MakeEvent("d1");
  e.Input = input;
  e.Result = result;
  // The first rule makes the copy of the result and edits it; the last swaps the whole value for
  // null, which is listed as masked, and the field stays present rather than absent.
  auto set = newMaskRuleSet(JSON(R"(["/result/x","/input/x",{"op":"upsert","path":"/result","value":null}])"), nullptr);
  ASSERT_THAT(set, IsOk());
  set->Mask(e);
  EXPECT_EQ(Text(result), R"({"x":1,"y":2})");  // the caller's result is untouched
  EXPECT_EQ(Text(input), R"({"y":2})");         // the input shares its storage with the caller
  EXPECT_EQ(Text(*e.Result), "null");
  EXPECT_THAT(e.Erased, ElementsAre("/result/x", "/input/x"));
  EXPECT_THAT(e.Masked, ElementsAre("/result"));
}

TEST(PreparedQueryCache, PreparesOncePerGenerationAndKeepsFailures) {
  preparedQueryCache c;
  int calls = 0;
  // Each preparation raises calls, so a call answered from the cache leaves the count as it was.
  auto failing = [&]() -> ostrel::Result<lirra::PreparedEvalQuery> {
    ++calls;
    return ostrel::Unexpected(ostrel::Errorf("query preparation failed"));
  };
  EXPECT_THAT(c.prepare(failing), HasMessage("query preparation failed"));
  EXPECT_THAT(c.prepare(failing), HasMessage("query preparation failed"));
  EXPECT_EQ(calls, 1);
  // The drop forgets the failure, so the next call prepares again: one failed run before and one
  // good run after make 2.
  c.drop();
  auto ok = [&]() -> ostrel::Result<lirra::PreparedEvalQuery> {
    ++calls;
    return lirra::PreparedEvalQuery();
  };
  EXPECT_THAT(c.prepare(ok), IsOk());
  EXPECT_THAT(c.prepare(ok), IsOk());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pexo::plugins::logs
