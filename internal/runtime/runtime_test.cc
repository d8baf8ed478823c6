#include "internal/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <semaphore>
#include <thread>

#include "errors/errors.h"
#include "internal/core/format.h"
#include "internal/core/testing.h"
#include "internal/runtime/engine_log.h"
#include "internal/runtime/pexo_logger.h"
#include "logger/testutil.h"
#include "pexo/lirra/logging.h"
#include "internal/runtime/testutil.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/util/json.h"
#include "pexo/types/types.h"

namespace ostrel::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace plugins = pexo::plugins;

std::string TestData() {
  const char* src = std::getenv("OSTREL_TEST_SRCDIR");
  return std::string(src ? src : ".") + "/testdata";
}

std::unique_ptr<Runtime> Started(std::vector<std::string> paths, std::vector<Option> opts = {},
                                 std::string config = "{}") {
  config::RuntimeConfig cfg;
  cfg.LocalBundles.Paths = std::move(paths);
  cfg.Config = std::move(config);
  auto rt = Runtime::New(Context(), cfg, opts);
  EXPECT_TRUE(rt.has_value());
  EXPECT_THAT((*rt)->Start(Context()), IsOk());
  return std::move(*rt);
}

TEST(Runtime, LoadsPoliciesAndDataOfALocalBundle) {
  auto rt = Started({TestData() + "/bundle"});
  auto policies = rt->ListPolicies(Context());
  ASSERT_THAT(policies, IsOk());
  ASSERT_EQ(policies->size(), 1u);
  EXPECT_THAT((*policies)[0].ID, HasSubstr("app/orders/policy.lirra"));
  EXPECT_NE((*policies)[0].AST, nullptr);
  auto res = rt->Query(Context(), "x = data.app.orders.owners[0]", nullptr, {});
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->Rows.size(), 1u);
  EXPECT_EQ(res->Rows[0].Bindings.at("x").String(), "alice");
  EXPECT_FALSE(res->Metrics.has_value());
  // The engine lists the bundle under its path, with the Adler-32 id of that name.
  auto bundles = rt->GetBundles(Context());
  ASSERT_THAT(bundles, IsOk());
  ASSERT_EQ(bundles->size(), 1u);
  EXPECT_EQ((*bundles)[0].Name, "app");
  EXPECT_EQ((*bundles)[0].ID, CalcBundleID(TestData() + "/bundle"));
  EXPECT_THAT(rt->GetBundleByID(Context(), (*bundles)[0].ID), IsOk());
  EXPECT_THAT(rt->GetBundleByID(Context(), "1"), HasMessage("bundle for policy id not found [1]"));
  // A listing whose caller has gone is empty, not an error.
  auto [gone, cancel] = WithCancel(Context());
  cancel();
  EXPECT_THAT(rt->GetBundles(gone), ::testing::Optional(::testing::IsEmpty()));
  // The stored modules by package, their roots, and one module with its rules under its encoded id.
  const std::string id = (*policies)[0].ID;
  auto items = rt->GetPolicies(Context(), "");
  ASSERT_THAT(items, IsOk());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Name, "app.orders");
  EXPECT_THAT(rt->GetPolicyList(Context(), "", [](std::string_view p) { return p == "other"; }),
              ::testing::Optional(::testing::IsEmpty()));
  EXPECT_THAT(rt->GetPolicyList(Context(), "", nullptr), HasMessage("path filter is nil"));
  EXPECT_EQ(rt->GetPolicyRoot(Context()).value_or(""), "app");
  EXPECT_EQ(rt->GetPolicyRootForPath(Context(), id).value_or("-"), "app");
  EXPECT_EQ(rt->GetPolicyRootForPath(Context(), "elsewhere").value_or("-"), "");
  auto module = rt->GetModule(Context(), (*items)[0].ID);
  ASSERT_THAT(module, IsOk());
  EXPECT_EQ(module->Name, "app.orders");
  EXPECT_EQ(module->ID, (*items)[0].ID);
  EXPECT_FALSE(module->Rules.empty());
  EXPECT_THAT(rt->GetModule(Context(), "***"), HasMessage("policy not found []"));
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
  EXPECT_EQ(res->Rows[0].Expressions[0].Value.String(), "3");
  EXPECT_EQ(res->Rows[0].Expressions[0].Text, "data.app.orders.count_items");
  ASSERT_TRUE(res->Metrics.has_value());
  EXPECT_THAT(*res->Metrics, HasSubstr("timer_"));
  EXPECT_THAT(res->Explanation, HasSubstr("Enter"));
  // Notes keep each note with the entries that lead to it, as lines or as event objects.
  o.Explain = ExplainMode::kNotes;
  for (bool pretty : {true, false}) {
    SCOPED_TRACE(pretty);
    o.Pretty = pretty;
    auto notes = rt->Query(Context(), R"(x := data.app.orders.count_items; trace("counted"))", nullptr, o);
    ASSERT_THAT(notes, IsOk());
    EXPECT_THAT(notes->Explanation, HasSubstr(pretty ? R"(| Note \"counted\")" : R"("op":"note")"));
    EXPECT_THAT(notes->Explanation, ::testing::Not(HasSubstr(pretty ? "Eval" : R"("op":"eval")")));
  }
  // An undefined reference leaves no result.
  auto none = rt->Query(Context(), "data.app.orders.nothing", nullptr, {});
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

// A failed query makes one warning record that names the query by a bounded excerpt and its size and
// shows the input the same way, none of their strings in it: a bearer token in the headers of an
// http.send, refused in queries, reaches the caller's error but no record. The debug record of a query
// shows its text the same way (its input as it is, but for a JWT).
TEST(Runtime, QueryRecordsHoldBoundedExcerptsWithoutStrings) {
  logger::ResetProcessStateForTesting();
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  lc.LogLevelParsed = logger::Level::kDebug;
  const Context ctx = logger::WithContext(Context(), logger::NewLogger(w, w, lc));
  auto rt = Runtime::New(ctx, config::RuntimeConfig(), {});
  ASSERT_THAT(rt, IsOk());
  ASSERT_THAT((*rt)->Start(ctx), IsOk());
  const std::string token = "tok-5f2a9c";
  const std::string query =
      R"(x := http.send({"method": "get", "url": "https://h.test", "headers": {"Authorization": ")" +
      ("Bearer " + token) + R"("}}); y := input.)" + std::string(64 * 1024, 'k');
  pexo::util::Native doc;
  ASSERT_THAT(pexo::util::UnmarshalJSON(R"({"resource": {"key": "in-)" + token + R"("}, "n": 7})", &doc), IsOk());
  auto value = pexo::ast::InterfaceToValue(doc);
  ASSERT_THAT(value, IsOk());
  const auto input = pexo::ast::NewTerm(*value);
  w->Clear();
  // Sixteen callers at once: each gets its whole error and leaves one bounded record of its own.
  constexpr int kCallers = 16;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto failed = (*rt)->Query(ctx, query, input, {});
      EXPECT_THAT(failed, HasMessage(HasSubstr(token)));  // the caller's error quotes the query whole
    });
  }
  for (auto& t : callers) t.join();
  auto ok = (*rt)->Query(ctx, R"(x := "Bearer )" + token + R"(")", nullptr, {});
  ASSERT_THAT(ok, IsOk());
  int warnings = 0, evaluated = 0;
  for (const std::string& line : w->lines()) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_EQ(line.find(token), std::string::npos);
    EXPECT_LT(line.size(), 4u * 1024);
    if (line.find(R"("message":"error evaluating query")") != std::string::npos) {
      ++warnings;
      EXPECT_THAT(line, HasSubstr(R"("level":"warn")"));
      EXPECT_THAT(line, HasSubstr(R"(\"Authorization\": \"[REDACTED]\")"));
      EXPECT_THAT(line, HasSubstr(Format(R"("query-size":%d)", static_cast<int64_t>(query.size()))));
      EXPECT_THAT(line, HasSubstr(R"("input":{"n":7,"resource":{"key":"[REDACTED]"}},"input-size":)"));
    }
    if (line.find(R"("message":"query evaluated")") != std::string::npos) {
      ++evaluated;
      EXPECT_THAT(line, HasSubstr(R"j("query":"assign(x, \"[REDACTED]\")","query-size":)j"));
    }
  }
  EXPECT_EQ(warnings, kCallers);
  EXPECT_EQ(evaluated, 1);
  (*rt)->Stop(ctx);
  logger::ResetProcessStateForTesting();
}

TEST(Runtime, CompileLeavesUnknownsInResidualQueries) {
  auto rt = Started({TestData() + "/bundle"});
  auto res = rt->Compile(Context(), "input.user.id == data.app.orders.owners[0]", nullptr, {"input"}, {}, {});
  ASSERT_THAT(res, IsOk());
  EXPECT_THAT(res->Result, HasSubstr("\"queries\""));
  EXPECT_THAT(res->Result, HasSubstr(R"({"type":"string","value":"user"})"));
}

TEST(Runtime, StoreChangesInstallNewPoliciesAndRunTriggers) {
  auto rt = Started({TestData() + "/bundle"});
  int fired = 0;
  rt->RegisterCompilerTrigger([&] { ++fired; });
  auto before = rt->Generation();
  ASSERT_THAT(ReplacePoliciesForTesting(*rt, {{"x.lirra", "package x\nallow := true\n"}}), IsOk());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(rt->Generation(), before + 1);
  EXPECT_THAT(rt->ValidateRule("data.app.orders.allowed"), IsOkAndHolds(false));
  EXPECT_THAT(rt->ValidateRule("data.x.allow"), IsOkAndHolds(true));
  EXPECT_THAT(rt->GetPolicy(Context(), "x.lirra"), IsOk());
  auto missing = rt->GetPolicy(Context(), "nope.lirra");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ((*errors::UnwrapBrevaneError(missing.error()))->Code(), "E10004");
  EXPECT_THAT(missing, HasMessage("E10004 policy not found: with ID [nope.lirra]"));
  // A module that does not compile leaves the installed policy set in force.
  ASSERT_THAT(ReplacePoliciesForTesting(*rt, {{"y.lirra", "package y\nallow if {\n"}}), IsOk());
  EXPECT_EQ(fired, 1);
  EXPECT_THAT(rt->ValidateRule("data.x.allow"), IsOkAndHolds(true));
}

TEST(Runtime, BundleLoadErrorsStopTheStartAtTheFirstBadPath) {
  config::RuntimeConfig cfg;
  cfg.LocalBundles.Paths = {TestData() + "/missing", TestData() + "/bundle"};
  auto rt = Runtime::New(Context(), cfg);
  ASSERT_TRUE(rt.has_value());
  auto st = (*rt)->Start(Context());
  EXPECT_THAT(st, HasMessage(StartsWith("local bundle load error: load bundle from local path '")));
  EXPECT_THAT(st, HasMessage(HasSubstr("missing")));
}

// A local bundle whose data would take more memory than data_size_limit_bytes once parsed is refused
// with a clear error; under the bound, a long array of the data is read by index without being
// converted whole.
TEST(Runtime, BundleDataPastItsMemoryBoundIsRefused) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-data-bound-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "z");
  std::string zeros = "[";
  for (int i = 0; i < 20000; ++i) zeros += std::to_string(i % 7) + ",";
  zeros += "9]";
  std::ofstream(dir / "z" / "data.json") << zeros;
  std::ofstream(dir / "p.lirra") << "package p\nallow := true\n";
  {
    config::RuntimeConfig cfg;
    cfg.LocalBundles.Paths = {dir.string()};
    cfg.LocalBundles.DataSizeLimitBytes = 20000;
    auto rt = Runtime::New(Context(), cfg);
    ASSERT_TRUE(rt.has_value());
    EXPECT_THAT((*rt)->Start(Context()),
                HasMessage(HasSubstr("bundle load failed on " + (dir / "z" / "data.json").string() +
                                     ": the bundle's data would take more than data_size_limit_bytes (20000 bytes) "
                                     "in memory once parsed")));
  }
  {
    auto rt = Started({dir.string()});
    auto res = rt->Query(Context(), "x := data.z[20000]; n := count(data.z); y := data.z[8]", nullptr, {});
    ASSERT_THAT(res, IsOk());
    ASSERT_EQ(res->Rows.size(), 1u);
    EXPECT_EQ(res->Rows[0].Bindings.at("x").String(), "9");
    EXPECT_EQ(res->Rows[0].Bindings.at("n").String(), "20001");
    EXPECT_EQ(res->Rows[0].Bindings.at("y").String(), "1");
  }
  fs::remove_all(dir);
}

TEST(Runtime, EngineConfigurationKeepsOnlyTheServersSections) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", "{}"},
           {"", "{}"},
           // Order of the sections, not of the input; keys inside sorted; empty sections and others dropped.
           {R"({"plugins": {"z": {}, "a": {"b": 1, "a": 2}}, "labels": {"x": "<&>"}, "server": {"x": 1},
                "default_decision": "", "keys": {}})",
            R"({"labels":{"x":"\u003c\u0026\u003e"},"plugins":{"a":{"a":2,"b":1},"z":{}}})"},
           {R"({"persistence_directory": "/p", "services": [{"name": "s"}]})",
            R"({"services":[{"name":"s"}],"persistence_directory":"/p"})"},
       }) {
    EXPECT_THAT(PexoConfigBytes(c.in), IsOkAndHolds(std::string(c.want))) << c.in;
  }
  EXPECT_FALSE(PexoConfigBytes("{").has_value());
}

TEST(Runtime, InstanceIdDefaultsAndTheEnvironmentStaysHidden) {
  ::setenv("OSTREL_TEST_SECRET", "a=b=c", 1);
  auto rt = Started({});
  EXPECT_EQ(rt->Config().InstanceID, "ostreld");
  EXPECT_EQ(rt->GetPluginsManager()->ID, "ostreld");
  // Policies see the runtime information, but no process environment (it may hold credentials).
  auto res = rt->Query(Context(), "x = pexo.runtime()", nullptr, {});
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->Rows.size(), 1u);
  const std::string info = res->Rows[0].Bindings.at("x").String();
  EXPECT_THAT(info, HasSubstr("env:map[]"));
  EXPECT_THAT(info, ::testing::Not(HasSubstr("OSTREL_TEST_SECRET")));
  EXPECT_THAT(info, HasSubstr("version:"));
}

// A plug-in that reports the state it is given at start.
class StatePlugin final : public plugins::Plugin {
 public:
  StatePlugin(plugins::Manager* m, std::string name, std::string state)
      : m_(m), name_(std::move(name)), state_(std::move(state)) {}
  void Reconfigure(const Context&, const std::any&) override {}
  Status Start(const Context&) override {
    m_->UpdatePluginStatus(name_, std::make_shared<plugins::Status>(plugins::Status{state_, "x"}));
    return OkStatus();
  }
  void Stop(const Context&) override { stopped = true; }
  bool stopped = false;

 private:
  plugins::Manager* m_;
  std::string name_;
  std::string state_;
};

class StateFactory final : public plugins::Factory {
 public:
  explicit StateFactory(std::string state) : state_(std::move(state)) {}
  plugins::PluginPtr New(plugins::Manager& m, const std::any&) override {
    made = std::make_shared<StatePlugin>(&m, "p", state_);
    return made;
  }
  Result<std::any> Validate(plugins::Manager&, std::string_view) override { return std::any(); }
  std::shared_ptr<StatePlugin> made;

 private:
  std::string state_;
};

TEST(Runtime, PluginsComeFromTheFactoriesAndTheirStatusIsChecked) {
  auto ok = std::make_shared<StateFactory>("OK");
  auto err = std::make_shared<StateFactory>("ERROR");
  // A later factory under the same name replaces the earlier one.
  config::RuntimeConfig cfg;
  cfg.Config = R"({"plugins": {"p": {}}})";
  cfg.MaxPluginWaitTimeSeconds = 1;
  {
    auto rt = *Runtime::New(Context(), cfg, {WithPlugin("p", err), WithPlugin("p", ok)});
    ASSERT_THAT(rt->Start(Context()), IsOk());
    EXPECT_THAT(rt->CheckPluginsStatus(), IsOk());
    ASSERT_NE(ok->made, nullptr);
    EXPECT_EQ(err->made, nullptr);
    rt->Stop(Context());
    EXPECT_TRUE(ok->made->stopped);
  }
  // A plug-in that never becomes OK ends the start once the configured wait is over.
  auto rt = *Runtime::New(Context(), cfg, {WithPlugin("p", err)});
  EXPECT_THAT(rt->Start(Context()), HasMessage("plugins not ready after 1 seconds"));
  EXPECT_THAT(rt->CheckPluginsStatus(), HasMessage(R"(plugin:"p" status:"{ERROR \"x\"}")"));
  // A configuration naming a plug-in without a factory is refused.
  config::RuntimeConfig unknown;
  unknown.Config = R"({"plugins": {"nobody": {}}})";
  auto rt2 = *Runtime::New(Context(), unknown);
  EXPECT_THAT(rt2->Start(Context()), HasMessage(HasSubstr("plugin \"nobody\" not registered")));
}

TEST(Runtime, BuiltinOptionsReachPolicies) {
  pexo::lirra::Function f;
  f.Name = "test.twice";
  f.Decl = pexo::types::NewFunction({pexo::types::AnyType()}, pexo::types::AnyType());
  f.Memoize = true;
  int calls = 0;
  auto impl = [&](const pexo::topdown::BuiltinContext&, const pexo::ast::TermPtr& a) -> Result<pexo::ast::TermPtr> {
    ++calls;
    return pexo::ast::StringTerm(a->String() + a->String());
  };
  auto rt = Started({}, {WithBuiltin1(f, impl)});
  auto res = rt->Query(Context(), R"(x = test.twice("a"); y = test.twice("a"))", nullptr, {});
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->Rows.size(), 1u);
  EXPECT_EQ(res->Rows[0].Bindings.at("y").String(), R"("a""a")");
  EXPECT_EQ(calls, 1);  // memoized within the evaluation
}

// Runs `run` under a caller's context on a thread of its own and stops the runtime from another once
// `started` returns; the stop must come back within 30 s. Ends the caller's context after the stop, so
// that the test ends whether the stop held or not, and returns what `run` answered.
Status RunWhileStopping(Runtime& rt, const std::function<Status(const Context&)>& run,
                        const std::function<void()>& started) {
  auto [caller, cancel] = WithCancel(Context());
  Status result = OkStatus();
  std::thread running([&, &ctx = caller] { result = run(ctx); });
  started();
  std::promise<void> stopped;
  std::thread stopper([&] {
    rt.Stop(Context());
    stopped.set_value();
  });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stop waits for the call";
  cancel();
  stopper.join();
  running.join();
  return result;
}

// Stopping the engine ends the evaluations running in it, each at its next step: an evaluation reads
// the store for as long as it runs, and the stop writes to it, so that it would otherwise wait for the
// longest evaluation to end on its own. Evaluations begun after the stop end at once.
TEST(Runtime, StoppingEndsTheEvaluationsRunningInIt) {
  // 10^12 steps, after telling the test that it runs: only a cancellation ends it.
  constexpr const char* kEndless =
      "test.entered(1); a := numbers.range(1, 1000); some i in a; some j in a; some k in a; some l in a; "
      "i + j + k + l < 0";
  std::counting_semaphore<> entered(0);
  pexo::lirra::Function f;
  f.Name = "test.entered";
  f.Decl = pexo::types::NewFunction({pexo::types::AnyType()}, pexo::types::BooleanType());
  auto impl = [&entered](const pexo::topdown::BuiltinContext&,
                         const pexo::ast::TermPtr&) -> Result<pexo::ast::TermPtr> {
    entered.release();
    return pexo::ast::BooleanTerm(true);
  };
  auto outcome = [](const auto& r) -> Status { return r ? OkStatus() : Status(Unexpected(r.error())); };
  struct Case {
    const char* name;
    std::function<Status(Runtime&, const Context&)> eval;
  };
  const Case cases[] = {
      {"prepared query",
       [&](Runtime& rt, const Context& ctx) -> Status {
         OSTREL_ASSIGN_OR_RETURN(auto body, rt.ValidateQuery(kEndless));
         OSTREL_ASSIGN_OR_RETURN(auto pq, rt.Prepare(ctx, *body));
         return outcome(pq->Eval(ctx, nullptr));
       }},
      {"prepared query into reused results",
       [&](Runtime& rt, const Context& ctx) -> Status {
         OSTREL_ASSIGN_OR_RETURN(auto body, rt.ValidateQuery(kEndless));
         OSTREL_ASSIGN_OR_RETURN(auto pq, rt.Prepare(ctx, *body));
         ReusedResults rows;
         return pq->EvalInto(ctx, nullptr, rows);
       }},
      {"query", [&](Runtime& rt, const Context& ctx) { return outcome(rt.Query(ctx, kEndless, nullptr, {})); }},
      {"compile",
       [&](Runtime& rt, const Context& ctx) { return outcome(rt.Compile(ctx, kEndless, nullptr, {"input"}, {}, {})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = Started({}, {WithBuiltin1(f, impl)});
    Status result = RunWhileStopping(
        *rt, [&](const Context& ctx) { return c.eval(*rt, ctx); },
        [&] { EXPECT_TRUE(entered.try_acquire_for(std::chrono::seconds(30))) << "the evaluation did not start"; });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrEngineStopped())) << result.error().message();
    auto later = rt->Query(Context(), "x := 1 + 1", nullptr, {});
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(Is(later.error(), ErrEngineStopped())) << later.error().message();
    while (entered.try_acquire()) {
    }
  }
}

// A query compiles under the store's read transaction, which the engine's stop waits for: the stop
// ends a compilation that runs (or one that begins after it) as it ends evaluations. The body below
// is in the reverse of its safe order, which takes the compiler hours to reorder.
TEST(Runtime, StoppingEndsTheCompilationsRunningInIt) {
  std::string reversed;
  for (int i = 20000; i > 0; --i) reversed += "x" + std::to_string(i) + " = x" + std::to_string(i - 1) + " + 1; ";
  reversed += "x0 = 1";
  auto outcome = [](const auto& r) -> Status { return r ? OkStatus() : Status(Unexpected(r.error())); };
  struct Case {
    const char* name;
    std::function<Status(Runtime&, const Context&)> run;
  };
  const Case cases[] = {
      {"prepare",
       [&](Runtime& rt, const Context& ctx) -> Status {
         OSTREL_ASSIGN_OR_RETURN(auto body, rt.ValidateQuery(reversed));
         return outcome(rt.Prepare(ctx, *body));
       }},
      {"query", [&](Runtime& rt, const Context& ctx) { return outcome(rt.Query(ctx, reversed, nullptr, {})); }},
      {"compile",
       [&](Runtime& rt, const Context& ctx) { return outcome(rt.Compile(ctx, reversed, nullptr, {"input"}, {}, {})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = Started({});
    Status result = RunWhileStopping(
        *rt, [&](const Context& ctx) { return c.run(*rt, ctx); }, [] {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrEngineStopped())) << result.error().message();
  }
}

// Results written into a thread's reused room are each evaluation's own, as Eval gives them: one
// after another on a thread (more bindings, fewer, none, another query's, an error), an evaluation
// nested in another's results on the same thread, and evaluations on many threads at once.
TEST(Runtime, ReusedResultsHoldEachEvaluationsOwnResults) {
  auto rt = Started({});
  ASSERT_THAT(ReplacePoliciesForTesting(*rt, {{"p.lirra", "package p\nr := input.a\nr := input.b\n"}}), IsOk());
  auto prepare = [&](const char* text) {
    auto body = rt->ValidateQuery(text);
    EXPECT_THAT(body, IsOk());
    auto pq = rt->Prepare(Context(), **body);
    EXPECT_THAT(pq, IsOk());
    return *pq;
  };
  auto each = prepare("some i; v := input.xs[i]");
  auto pair = prepare("n := count(input.xs); r := data.p.r");
  auto input = [](const char* json) {
    auto t = pexo::ast::ParseTerm(json);
    EXPECT_THAT(t, IsOk());
    return *t;
  };
  auto json = [](const ResultSet& rs) {
    auto j = rs.MarshalJSON();
    return j ? *j : j.error().message();
  };
  // What Eval gives for the query and input: the rows' JSON or the error's text.
  auto want = [&](const auto& pq, const pexo::ast::TermPtr& in) {
    auto rs = pq->Eval(Context(), in);
    return rs ? json(*rs) : "error: " + rs.error().message();
  };
  auto got = [&](const auto& pq, const pexo::ast::TermPtr& in) {
    ReusedResults rows;
    auto st = pq->EvalInto(Context(), in, rows);
    if (!st) return rows->empty() ? "error: " + st.error().message() : std::string("error with rows");
    return json(*rows);
  };
  struct Step {
    const std::shared_ptr<const PreparedQuery>* pq;
    const char* input;
  };
  const Step steps[] = {
      {&each, R"({"xs": [1, 2, 3]})"},
      {&each, R"({"xs": ["a"]})"},
      {&each, R"({"xs": []})"},
      {&pair, R"({"xs": [4, 5], "a": 1})"},
      {&pair, R"({"xs": [4], "a": 1, "b": 2})"},
      {&each, R"({"xs": [{"k": 9}, 8]})"},
      {&pair, R"({"xs": [], "b": "x"})"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.input);
    const auto in = input(st.input);
    EXPECT_EQ(got(*st.pq, in), want(*st.pq, in));
  }
  EXPECT_THAT(got(pair, input(R"({"xs": [4], "a": 1, "b": 2})")), HasSubstr("error: "));

  // An evaluation while another's results are held on the same thread leaves them as they were.
  const auto outer_in = input(R"({"xs": [1, 2]})");
  ReusedResults outer;
  ASSERT_THAT(each->EvalInto(Context(), outer_in, outer), IsOk());
  const std::string outer_json = json(*outer);
  EXPECT_EQ(got(each, input(R"({"xs": [7, 8, 9]})")), want(each, input(R"({"xs": [7, 8, 9]})")));
  EXPECT_EQ(got(pair, input(R"({"xs": [], "a": true})")), want(pair, input(R"({"xs": [], "a": true})")));
  EXPECT_EQ(json(*outer), outer_json);
  EXPECT_EQ(outer_json, want(each, outer_in));

  // Threads at once, each with inputs of its own.
  constexpr int kThreads = 4, kCalls = 200;
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls && wrong[t].empty(); ++i) {
        const std::string text = Format(R"({"xs": [%d, %d], "a": %d})", int64_t{t}, int64_t{i}, int64_t{i});
        const auto in = input(text.c_str());
        for (const auto* pq : {&each, &pair}) {
          const std::string g = got(*pq, in), w = want(*pq, in);
          if (g != w) wrong[t] = text + ": " + g + " != " + w;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

TEST(Runtime, CalcBundleID) {
  EXPECT_EQ(CalcBundleID("7b1c8d3e-0f2a-4b5c-9d6e-1a2b3c4d5e6f"), "7b1c8d3e-0f2a-4b5c-9d6e-1a2b3c4d5e6f");
  EXPECT_EQ(CalcBundleID("Wikipedia"), "300286872");  // the checksum's published example
  EXPECT_EQ(CalcBundleID("./x"), CalcBundleID("./x"));
  EXPECT_NE(CalcBundleID("./x"), CalcBundleID("x"));
}

TEST(PexoLogger, LevelsAndFields) {
  PexoLogger l{logger::Logger()};
  EXPECT_EQ(l.GetLevel(), pexo::plugins::logging::Level::kError);  // a trace-level logger reads as 0
  l.SetLevel(pexo::plugins::logging::Level::kInfo);
  EXPECT_EQ(l.GetLevel(), pexo::plugins::logging::Level::kInfo);
  l.SetLevel(static_cast<pexo::plugins::logging::Level>(7));
  EXPECT_EQ(l.GetLevel(), pexo::plugins::logging::Level::kDebug);
  auto a = std::static_pointer_cast<PexoLogger>(l.WithFields({{"a", pexo::util::Native::String("1")}}));
  auto b = std::static_pointer_cast<PexoLogger>(
      a->WithFields({{"a", pexo::util::Native::String("2")}, {"b", pexo::util::Native::String("3")}}));
  EXPECT_FALSE(l.GetFields().has_value());
  EXPECT_EQ(a->GetFields()->at("a").text(), "1");
  EXPECT_EQ(b->GetFields()->at("a").text(), "2");
  EXPECT_EQ(b->GetFields()->at("b").text(), "3");
}

TEST(EngineLog, TextLoggerEntriesBecomeRecords) {
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  RouteEngineLog(logger::NewLogger(w, w, lc));
  auto engine = pexo::lirra::logging::Get()->WithFields({{"b", std::string("2")}, {"a", std::string("1")}});
  engine->Warn("engine says %s", "hi");
  auto lines = w->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("log-source":"pexo")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("a":"1","b":"2")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("message":"engine says hi")"));
  RouteEngineLog(logger::Logger());
}

// --- local policy images ---------------------------------------------------------------------------

std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return "sha256:" + hex;
}

class ImageStore {
 public:
  ImageStore()
      : root_(fs::temp_directory_path() / ("ostrel-oci-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "policies-root" / "blobs" / "sha256");
  }
  ~ImageStore() { fs::remove_all(root_); }
  // Stores a blob and gives its digest.
  std::string Blob(const std::string& bytes) {
    std::string d = Sha256(bytes);
    std::ofstream(root_ / "policies-root" / "blobs" / "sha256" / d.substr(7), std::ios::binary) << bytes;
    return d;
  }
  void Index(const std::string& text) { std::ofstream(root_ / "policies-root" / "index.json") << text; }
  std::string BlobPath(const std::string& digest) const {
    return (root_ / "policies-root" / "blobs" / "sha256" / digest.substr(7)).string();
  }
  std::string Root() const { return root_.string(); }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

// A descriptor; a size of 0 leaves the member out (the store then checks the digest alone).
std::string Desc(const std::string& type, const std::string& digest, const std::string& ref, size_t size = 0) {
  std::string sz = size > 0 ? R"(,"size":)" + std::to_string(size) : "";
  return R"({"mediaType":")" + type + R"(","digest":")" + digest + "\"" + sz +
         R"(,"annotations":{"org.opencontainers.image.ref.name":")" + ref + R"("}})";
}
constexpr const char* kLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr const char* kManifest = "application/vnd.oci.image.manifest.v1+json";

TEST(PolicyImages, ResolvesLayersAndSingleLayerManifests) {
  ImageStore s;
  std::string l1 = s.Blob("layer one"), l2 = s.Blob("layer two");
  std::string m1 = s.Blob(R"({"schemaVersion":2,"layers":[{"mediaType":"x","digest":")" + l2 + R"("}]})");
  std::string two = s.Blob(R"({"layers":[{"digest":")" + l1 + R"("},{"digest":")" + l2 + R"("}]})");
  s.Index(R"({"schemaVersion":2,"manifests":[)" + Desc("text/plain", l1, "reg/app:old") + "," +
          Desc(kLayer, l1, "reg/app:1-old") + "," + Desc(kManifest, m1, "reg/app:1") + "," +
          Desc(kManifest, two, "reg/two:1") + "]}");
  // An exact reference name wins over an earlier one that only contains it; else the first that does.
  EXPECT_THAT(PolicyTarballPath(s.Root(), "reg/app:1"), IsOkAndHolds(s.BlobPath(l2)));
  EXPECT_THAT(PolicyTarballPath(s.Root(), "app:"), IsOkAndHolds(s.BlobPath(l1)));
  EXPECT_THAT(PolicyTarballPath(s.Root(), "reg/two:1"), HasMessage("unknown image type - incorrect number of layers"));
  EXPECT_THAT(PolicyTarballPath(s.Root(), "none"),
              HasMessage(std::string("could not find policy image none with a supported media type ('") + kManifest +
                         "' or '" + kLayer + "')"));
}

TEST(PolicyImages, RefusesBadIndexesDigestsAndBlobs) {
  ImageStore s;
  s.Index("");
  EXPECT_THAT(PolicyTarballPath(s.Root(), "a"), HasMessage("empty index.json file"));
  // A digest names a file: anything but sha256 and 64 hexadecimal digits is refused.
  s.Index(R"({"manifests":[)" + Desc(kLayer, "sha256:../../../etc/passwd", "a") + "]}");
  EXPECT_THAT(PolicyTarballPath(s.Root(), "a"), HasMessage(HasSubstr("digest")));
  EXPECT_FALSE(fs::exists("/etc/passwd.tar.gz"));
  // A blob whose bytes do not hash to its digest is not used.
  std::string d = s.Blob("good");
  std::ofstream(s.BlobPath(d), std::ios::binary) << "tampered";
  s.Index(R"({"manifests":[)" + Desc(kLayer, d, "a") + "]}");
  EXPECT_THAT(PolicyTarballPath(s.Root(), "a"), HasMessage(HasSubstr("content digest mismatch")));
  // So is one whose size differs from its descriptor's.
  std::string e = s.Blob("sized");
  s.Index(R"({"manifests":[)" + Desc(kLayer, e, "a", 99) + "]}");
  EXPECT_THAT(PolicyTarballPath(s.Root(), "a"), HasMessage(HasSubstr("content size mismatch")));
}

// The store writes the image while the server waits for it: the wait answers with the image.
TEST(PolicyImages, TheWaitSeesAnImageTheStoreWritesMeanwhile) {
  ImageStore s;
  std::optional<Result<std::string>> got;
  std::thread waiter([&] { got.emplace(WaitForPolicyTarball(Context(), s.Root(), "reg/app:1")); });
  std::string layer = s.Blob("layer");
  s.Index(R"({"schemaVersion":2,"manifests":[)" + Desc(kLayer, layer, "reg/app:1") + "]}");
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsOkAndHolds(s.BlobPath(layer)));
}

// An image that never resolves: the wait gives the lookup's error as soon as the context ends, well
// before the store's settle time is over.
TEST(PolicyImages, TheWaitForAnImageEndsWithTheContext) {
  ImageStore s;
  s.Index("");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(WaitForPolicyTarball(ctx, s.Root(), "reg/app:1"), HasMessage("empty index.json file"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(PolicyImages, AnImageThatCannotBeResolvedDoesNotStopTheStart) {
  ImageStore s;
  s.Index("");
  config::RuntimeConfig cfg;
  cfg.LocalBundles.Paths = {TestData() + "/bundle"};
  cfg.LocalBundles.LocalPolicyImage = "reg/app:1";
  cfg.LocalBundles.FileStoreRoot = s.Root();
  auto rt = *Runtime::New(Context(), cfg);
  ASSERT_THAT(rt->Start(Context()), IsOk());
  EXPECT_THAT(rt->ValidateRule("data.app.orders.allowed"), IsOkAndHolds(true));
}

}  // namespace
}  // namespace ostrel::runtime
