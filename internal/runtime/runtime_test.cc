#include "internal/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "errors/errors.h"
#include "pexo/ast/parser.h"

namespace ostrel::runtime {
namespace {

using ::testing::HasSubstr;

std::string TestData() {
  const char* src = std::getenv("OSTREL_TEST_SRCDIR");
  return std::string(src ? src : ".") + "/testdata";
}

std::unique_ptr<Runtime> Started(std::vector<std::string> paths) {
  config::RuntimeConfig cfg;
  cfg.LocalBundles.Paths = std::move(paths);
  auto rt = Runtime::New(cfg, logger::Logger());
  EXPECT_TRUE(rt.has_value());
  EXPECT_THAT((*rt)->Start(Context()), IsOk());
  return std::move(*rt);
}

TEST(Runtime, LoadsPoliciesAndDataOfALocalBundle) {
  auto rt = Started({TestData() + "/bundle"});
  auto policies = rt->ListPolicies(Context());
  ASSERT_THAT(policies, IsOk());
  ASSERT_EQ(policies->size(), 1u);
  EXPECT_EQ((*policies)[0].ID, "bundle/app/orders/policy.lirra");
  EXPECT_NE((*policies)[0].AST, nullptr);
  auto res = rt->Query(Context(), "x = data.app.orders.owners[0]", nullptr, {});
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->Rows.size(), 1u);
  EXPECT_EQ(res->Rows[0].Bindings.at("x")->String(), "\"alice\"");
  EXPECT_FALSE(res->Metrics.has_value());
}

TEST(Runtime, RuleAndQueryChecks) {
  auto rt = Started({TestData() + "/bundle"});
  EXPECT_THAT(rt->ValidateRule("data.app.orders.allowed\n"), IsOkAndHolds(true));
  EXPECT_THAT(rt->ValidateRule("data.app.orders.nothing"), IsOkAndHolds(false));
  EXPECT_THAT(rt->ValidateRule("1 +"), HasMessage(HasSubstr("invalid ref: ")));
  EXPECT_THAT(rt->Query(Context(), "x = ", nullptr, {}), HasMessage(HasSubstr("failed to validate query")));
}

TEST(Runtime, QueryReportsExpressionsMetricsAndTraces) {
  auto rt = Started({TestData() + "/bundle"});
  QueryOptions o;
  o.Metrics = true;
  o.Explain = ExplainMode::kFull;
  o.Pretty = true;
  auto res = rt->Query(Context(), "data.app.orders.count_items", nullptr, o);
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->Rows.size(), 1u);
  ASSERT_EQ(res->Rows[0].Expressions.size(), 1u);
  EXPECT_EQ(res->Rows[0].Expressions[0].Value->String(), "3");
  EXPECT_EQ(res->Rows[0].Expressions[0].Text, "data.app.orders.count_items");
  ASSERT_TRUE(res->Metrics.has_value());
  EXPECT_THAT(*res->Metrics, HasSubstr("timer_"));
  EXPECT_THAT(res->Explanation, HasSubstr("Enter"));
  // A bare false term keeps its truth test: no result.
  auto none = rt->Query(Context(), "false", nullptr, {});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->Rows.empty());
}

TEST(Runtime, HttpSendIsRefusedInQueriesAndCompile) {
  auto rt = Started({});
  auto q = rt->Query(Context(), R"(x := http.send({"method": "get", "url": "http://127.0.0.1:1"}))", nullptr, {});
  EXPECT_THAT(q, HasMessage(HasSubstr("unsafe built-in function calls in expression: http.send")));
  auto c =
      rt->Compile(Context(), R"(x := http.send({"method": "get", "url": "http://127.0.0.1:1"}))", nullptr, {}, {}, {});
  EXPECT_THAT(c, HasMessage(HasSubstr("unsafe built-in function calls in expression: http.send")));
}

TEST(Runtime, CompileLeavesUnknownsInResidualQueries) {
  auto rt = Started({TestData() + "/bundle"});
  auto res = rt->Compile(Context(), "input.user.id == data.app.orders.owners[0]", nullptr, {"input"}, {}, {});
  ASSERT_THAT(res, IsOk());
  EXPECT_THAT(res->Result, HasSubstr("\"queries\""));
  EXPECT_THAT(res->Result, HasSubstr("alice"));
}

TEST(Runtime, ActivationReplacesPoliciesAndRunsTriggers) {
  auto rt = Started({TestData() + "/bundle"});
  int fired = 0;
  rt->RegisterCompilerTrigger([&] { ++fired; });
  auto before = rt->Generation();
  Bundle b;
  b.Modules["x.lirra"] = "package x\nallow := true\n";
  ASSERT_THAT(rt->Activate(Context(), b), IsOk());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(rt->Generation(), before + 1);
  EXPECT_THAT(rt->ValidateRule("data.app.orders.allowed"), IsOkAndHolds(false));
  EXPECT_THAT(rt->GetPolicy(Context(), "x.lirra"), IsOk());
  auto missing = rt->GetPolicy(Context(), "bundle/app/orders/policy.lirra");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ((*errors::UnwrapBrevaneError(missing.error()))->Code(), "E10004");
  EXPECT_THAT(missing, HasMessage("E10004 policy not found: with ID [bundle/app/orders/policy.lirra]"));
  // A module that does not compile changes nothing.
  Bundle bad;
  bad.Modules["y.lirra"] = "package y\nallow if {\n";
  EXPECT_FALSE(rt->Activate(Context(), bad).has_value());
  EXPECT_EQ(fired, 1);
  EXPECT_THAT(rt->GetPolicy(Context(), "x.lirra"), IsOk());
}

TEST(Runtime, BadBundlePathsFailStartWithTheirName) {
  config::RuntimeConfig cfg;
  cfg.LocalBundles.Paths = {TestData() + "/missing"};
  auto rt = Runtime::New(cfg, logger::Logger());
  ASSERT_TRUE(rt.has_value());
  EXPECT_THAT((*rt)->Start(Context()), HasMessage(HasSubstr("missing")));
}

}  // namespace
}  // namespace ostrel::runtime
