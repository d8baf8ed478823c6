/*
 * Tests the facade through its public calls, on engines started from bundle files on disk, from
 * the default in-memory store or from an HTTP test server. The helpers pack a policy into an
 * archive, write it to a directory and build the configuration text that loads it. The tests start
 * an engine with PEXO::New, ask for decisions and compare values, errors, provenance and the size
 * of the prepared-query cache. Two plug-ins keep the decision records they receive under a mutex,
 * and their factories hand the test a reference to the instance the engine built.
 */
#include "internal/core/mutex.h"
#include "pexo/sdk/sdk.h"

#include "pexo/plugins/logs/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/core/testing.h"
#include "pexo/ast/convert.h"
#include "pexo/bundle/testutil.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::sdk {
namespace {

namespace fs = std::filesystem;
using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::pexo::bundle::testutil::TarEntry;
using rest::testing::TestRequest;
using rest::testing::TestResponse;
using rest::testing::TestServer;
using ::testing::HasSubstr;

// Malformed text is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then goes on with whatever v holds.
util::Native NativeOf(const std::string& json) {
  util::Native v;
  EXPECT_THAT(util::Unmarshal(json, &v), IsOk()) << json;
  return v;
}

std::string JSON(const util::Native& v) { return util::MustMarshalJSON(v); }

// The default keeps allow defined for any input: "alice" gives true, while "bob" or no input at
// all gives false rather than an undefined decision.
constexpr const char* kPolicy = R"(package authz
default allow := false
allow if input.user == "alice"
)";

// The revision is pasted into the manifest unescaped, so it must be plain text. Tests find it
// again in the provenance, which shows which bundle answered.
std::string AuthzBundle(const std::string& revision, const std::string& policy = kPolicy) {
  return ::pexo::bundle::testutil::MakeTarGz(
      {{"/.manifest", R"({"revision": ")" + revision + R"(", "roots": ["authz"]})"}, {"/authz/policy.lirra", policy}});
}

// A bundle file in a fresh directory; the configuration that loads it.
std::string LocalBundleConfig(const std::string& tgz, const std::string& extra = "") {
  std::string dir = rest::testing::TempDir();
  std::string path = dir + "/authz.tar.gz";
  // The temporary stream closes at the end of this statement, so the archive is fully written
  // before an engine opens it.
  std::ofstream(path, std::ios::binary) << tgz;
  // The extra text lands just before the closing brace and must therefore begin with a comma, as
  // in `, "plugins": {...}`.
  return R"({"persistence_directory": ")" + dir + R"(", "bundles": {"authz": {"resource": "file://)" + path + R"("}})" +
         extra + "}";
}

Options WithConfig(const std::string& text) {
  Options o;
  o.Config = ConfigText(text);
  return o;
}

TEST(PEXO, StartsFromDefaultsAndAnswersWithProvenance) {
  ostrel::Context ctx;
  // No ready signal is passed, so New returns after the plug-ins have reported OK or with an
  // error.
  auto [engine, err] = PEXO::New(ctx, {});
  ASSERT_THAT(err, IsOk());
  ASSERT_NE(engine, nullptr);
  EXPECT_NE(engine->Plugin("discovery"), nullptr);
  EXPECT_EQ(engine->ManagerForTesting()->GetConfig().DefaultDecision, "/system/main");
  // The generated instance id is a version 4 UUID.
  EXPECT_TRUE(std::regex_match(engine->ManagerForTesting()->ID,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // No policy at the default decision: the result still carries its id and provenance.
  auto [res, derr] = engine->Decision(ctx, {});
  ASSERT_FALSE(derr.has_value());
  const Error* e = AsError(derr.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "pexo_undefined_error");
  EXPECT_EQ(derr.error().message(), "pexo_undefined_error: /system/main decision was undefined");
  ASSERT_TRUE(res.has_value());
  // No DecisionID was given, so one is generated; 36 is the length of a UUID in text form, 32 hex
  // digits and 4 hyphens.
  EXPECT_EQ(res->ID.size(), 36u);
  EXPECT_EQ(res->Provenance.Version, "1.22.4");
  EXPECT_TRUE(res->Provenance.Bundles.empty());
  engine->Stop(ctx);
}

// The blocks share one engine and depend on their order, because each expected cache size counts
// what the decisions before it prepared: first 2, then 3, then 0 after the policy change.
TEST(PEXO, DecisionsOnALocalBundle) {
  ostrel::Context ctx;
  auto [engine, err] = PEXO::New(ctx, WithConfig(LocalBundleConfig(AuthzBundle("r1"))));
  ASSERT_THAT(err, IsOk());

  // An unset input leaves DecisionOptions::Input empty, which differs from passing a null value.
  struct Case {
    std::string path;
    std::optional<std::string> input;
    std::string want;
  };
  const std::vector<Case> kCases = {
      {"/authz/allow", R"({"user": "alice"})", "true"},
      {"authz/allow", R"({"user": "bob"})", "false"},
      {"/authz", std::nullopt, R"({"allow":false})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.path);
    DecisionOptions o;
    o.Path = k.path;
    if (k.input) o.Input = NativeOf(*k.input);
    // An ID given by the caller comes back unchanged, here "d-/authz/allow" for the first case.
    o.DecisionID = "d-" + k.path;
    auto [res, derr] = engine->Decision(ctx, o);
    ASSERT_THAT(derr, IsOk());
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(JSON(res->Result), k.want);
    EXPECT_EQ(res->ID, "d-" + k.path);
    EXPECT_EQ(res->Provenance.Bundles.at("authz").Revision, "r1");
  }
  // "authz/allow" and "/authz/allow" share one prepared query.
  EXPECT_EQ(engine->QueryCacheSizeForTesting(), 2u);

  // A strict decision gets its own prepared query instead of a lenient one.
  DecisionOptions strict;
  strict.Path = "/authz/allow";
  strict.StrictBuiltinErrors = true;
  EXPECT_THAT(engine->Decision(ctx, strict).second, IsOk());
  // Two lenient queries, for /authz/allow and /authz, plus the strict one for /authz/allow.
  EXPECT_EQ(engine->QueryCacheSizeForTesting(), 3u);

  auto [res, derr] = engine->Decision(ctx, {.Path = "/authz/nope"});
  EXPECT_THAT(derr, HasMessage("pexo_undefined_error: /authz/nope decision was undefined"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Provenance.Bundles.at("authz").Revision, "r1");

  // A policy change through the store empties the cache; the next decision sees the new policy.
  auto store = engine->ManagerForTesting()->Store;
  storage::TransactionParams w;
  w.Write = true;
  // The write goes straight to the store, past the bundle plug-in. Its commit makes the manager
  // recompile, which fires the trigger that configure registered to clear the query cache.
  ASSERT_THAT(storage::Txn(ctx, *store, w,
                           [&](storage::Transaction& t) {
                             return store->UpsertPolicy(ctx, t, "extra.lirra", "package authz\nextra := 42\n");
                           }),
              IsOk());
  EXPECT_EQ(engine->QueryCacheSizeForTesting(), 0u);
  auto [extra, xerr] = engine->Decision(ctx, {.Path = "/authz/extra"});
  ASSERT_THAT(xerr, IsOk());
  EXPECT_EQ(JSON(extra->Result), "42");

  // An input that is no policy value fails the evaluation, not the call.
  DecisionOptions bad;
  bad.Path = "/authz/allow";
  // NaN has no JSON number form, so the conversion to a policy value is refused.
  bad.Input = util::Native::Float64(std::numeric_limits<double>::quiet_NaN());
  auto [bres, berr] = engine->Decision(ctx, bad);
  // Error and result together mark a decision that ran and failed; a call that could not run would
  // give no result.
  EXPECT_FALSE(berr.has_value());
  EXPECT_TRUE(bres.has_value());
  engine->Stop(ctx);
}

// Policies replaced and deleted through the store are compiled afresh each time: the rule sets of
// the new modules answer, through their indices, and nothing of the replaced or deleted ones is left.
TEST(PEXO, DecisionsFollowReplacedAndDeletedModules) {
  ostrel::Context ctx;
  auto [engine, err] = PEXO::New(ctx, {});
  ASSERT_THAT(err, IsOk());
  // No store was passed in the options, so this is the empty in-memory one made by New; the test
  // fills it directly, without bundles.
  auto store = engine->ManagerForTesting()->Store;
  // Runs one change in a write transaction of its own, so the modules are committed and recompiled
  // before the next decision is asked.
  auto commit = [&](const std::function<ostrel::Status(storage::Transaction&)>& fn) {
    storage::TransactionParams w;
    w.Write = true;
    return storage::Txn(ctx, *store, w, fn);
  };
  auto put = [&](const std::string& id, const std::string& src) {
    return commit([&](storage::Transaction& t) { return store->UpsertPolicy(ctx, t, id, src); });
  };
  // The engine is a structured binding, which some compilers do not let a lambda capture by
  // default, hence the explicit initializer. Failures are returned as text starting with "error:
  // ", which no JSON value starts with, so one string comparison covers both outcomes.
  auto decide = [&, &engine = engine](const std::string& path, const std::string& input) {
    DecisionOptions o;
    o.Path = path;
    o.Input = NativeOf(input);
    auto [res, derr] = engine->Decision(ctx, o);
    if (!derr.has_value()) return std::string("error: ") + derr.error().message();
    return JSON(res->Result);
  };
  // One rule set per key, one set of many definitions, renamed function arguments.
  ASSERT_THAT(put("a.lirra",
                  "package gen\n"
                  "limits[\"k1\"] := 1 if input.tier == \"t1\"\n"
                  "limits[\"k2\"] := 2 if input.tier == \"t2\"\n"
                  "allow if { input.user == \"u1\"; input.action == \"read\" }\n"
                  "allow if { input.user == \"u2\"; input.action == \"write\" }\n"),
              IsOk());
  // For user "u2", named calls f("u2", "p"); the second definition matches and joins "p" and "r2"
  // with a slash, giving "p/r2".
  ASSERT_THAT(put("b.lirra",
                  "package gen\n"
                  "f(x, y) := concat(\"/\", [y, \"r1\"]) if x == \"u1\"\n"
                  "f(x, y) := concat(\"/\", [y, \"r2\"]) if x == \"u2\"\n"
                  "roles contains \"r1\" if input.member == \"u1\"\n"
                  "named := f(input.user, \"p\")\n"),
              IsOk());
  struct Step {
    const char* path;
    const char* input;
    const char* want;
  };
  // Uses EXPECT with a trace of path and input, so a failing step is identified and the remaining
  // steps still run.
  auto check = [&](std::initializer_list<Step> steps) {
    for (const Step& st : steps) {
      SCOPED_TRACE(std::string(st.path) + " " + st.input);
      EXPECT_EQ(decide(st.path, st.input), st.want);
    }
  };
  // A key whose condition fails is left out of limits, so tier "t2" yields k2 alone. This allow
  // has no default: "u2" with "read" matches neither definition and is undefined, not false.
  check({{"/gen/limits", R"({"tier": "t2"})", R"({"k2":2})"},
         {"/gen/allow", R"({"user": "u2", "action": "write"})", "true"},
         {"/gen/allow", R"({"user": "u2", "action": "read"})",
          "error: pexo_undefined_error: /gen/allow decision was undefined"},
         {"/gen/named", R"({"user": "u2"})", R"("p/r2")"},
         {"/gen/roles", R"({"member": "u1"})", R"(["r1"])"}});

  // The replacement tests other values and drops a key.
  ASSERT_THAT(put("a.lirra",
                  "package gen\n"
                  "limits[\"k1\"] := 10 if input.tier == \"t2\"\n"
                  "allow if { input.user == \"u2\"; input.action == \"read\" }\n"),
              IsOk());
  // The same questions now get the opposite answers: "write" is undefined and "read" is true. Tier
  // "t1" matches no definition any more, yet limits stays defined as an empty object. The rules of
  // b.lirra must survive the replacement of a.lirra, which named shows.
  check({{"/gen/limits", R"({"tier": "t2"})", R"({"k1":10})"},
         {"/gen/limits", R"({"tier": "t1"})", "{}"},
         {"/gen/allow", R"({"user": "u2", "action": "write"})",
          "error: pexo_undefined_error: /gen/allow decision was undefined"},
         {"/gen/allow", R"({"user": "u2", "action": "read"})", "true"},
         {"/gen/named", R"({"user": "u1"})", R"("p/r1")"}});

  // Deleting b.lirra takes named and roles with it, while limits, which comes from a.lirra, keeps
  // its value.
  ASSERT_THAT(commit([&](storage::Transaction& t) { return store->DeletePolicy(ctx, t, "b.lirra"); }), IsOk());
  check({{"/gen/named", R"({"user": "u1"})", "error: pexo_undefined_error: /gen/named decision was undefined"},
         {"/gen/roles", R"({"member": "u1"})", "error: pexo_undefined_error: /gen/roles decision was undefined"},
         {"/gen/limits", R"({"tier": "t2"})", R"({"k1":10})"}});
  engine->Stop(ctx);
}

// With input declared unknown, the evaluation cannot settle the test on input.user and leaves it
// as a residual query, so at least one query must remain.
TEST(PEXO, PartialEvaluation) {
  ostrel::Context ctx;
  auto [engine, err] = PEXO::New(ctx, WithConfig(LocalBundleConfig(AuthzBundle("r1"))));
  ASSERT_THAT(err, IsOk());
  PartialOptions o;
  o.Query = "data.authz.allow == true";
  o.Unknowns = {"input"};
  auto [res, perr] = engine->Partial(ctx, o);
  ASSERT_THAT(perr, IsOk());
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->AST.Queries.empty());
  // Without a mapper the result is the partial queries themselves.
  const auto* raw = std::any_cast<lirra::PartialQueries>(&res->Result);
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong type
  // shows up as a test failure here.
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Queries.size(), res->AST.Queries.size());
  EXPECT_EQ(res->Provenance.Version, "1.22.4");
  EXPECT_EQ(res->Provenance.Vcs, "");
  EXPECT_EQ(res->Provenance.Bundles.at("authz").Revision, "r1");

  // The comparison has no right-hand side, so the query cannot be parsed; the outcome still holds
  // a result beside the error.
  o.Query = "data.authz.allow ==";
  auto [bad, berr] = engine->Partial(ctx, o);
  EXPECT_FALSE(berr.has_value());
  EXPECT_TRUE(bad.has_value());
  engine->Stop(ctx);
}

// A decision-log plug-in that keeps what it is given.
class RecordingDecisionLog final : public plugins::Plugin, public DecisionLogger {
 public:
  RecordingDecisionLog(plugins::Manager& m, bool fail) : m_(m), fail_(fail) {}
  // configure closes the ready signal only when no plug-in status is missing or other than OK, so
  // the plug-in has to report itself, under the name it is registered by.
  ostrel::Status Start(const ostrel::Context&) override {
    m_.UpdatePluginStatus("decision_logs",
                          std::make_shared<plugins::Status>(plugins::Status{std::string(plugins::kStateOK), ""}));
    return ostrel::OkStatus();
  }
  void Stop(const ostrel::Context&) override {}
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  // Flattens a record into one line so that a test can compare it whole. A "-" stands for an unset
  // field, which keeps it apart from a JSON null.
  ostrel::Status Log(const ostrel::Context&, const plugins::logs::Info& info) override {
    ostrel::MutexLock l(mu_);
    // The record must carry the transaction the decision was evaluated in.
    EXPECT_NE(info.Txn, nullptr);
    // An empty query leaves two spaces in a row, as in "d1 /authz/allow  input=...", and the
    // expected lines rely on that.
    std::string line = info.DecisionID + " " + info.Path + " " + info.Query;
    line += " input=" + (info.Input ? JSON(*info.Input) : "-");
    line += " results=" + (info.Results ? JSON(*info.Results) : "-");
    line += " error=" + (info.Error ? info.Error->message() : "-");
    for (const auto& [n, b] : info.Bundles) line += " " + n + "@" + b.Revision;
    lines.push_back(line);
    // One entry is added per record, even when no rule had labels, so labels and lines share their
    // indices.
    std::string rule_labels;
    for (const auto& m : info.EvaluatedRuleLabels) rule_labels += JSON(util::Native::Map(m));
    labels.push_back(rule_labels);
    // The failure is returned after recording, so a test can check both the error and the record
    // that caused it.
    if (fail_) return ostrel::Unexpected(ostrel::Errorf("receiver full"));
    return ostrel::OkStatus();
  }
  ostrel::Mutex mu_;
  std::vector<std::string> lines GUARDED_BY(mu_);
  std::vector<std::string> labels GUARDED_BY(mu_);  // the rule labels of each decision

 private:
  plugins::Manager& m_;
  bool fail_;
};

// The engine builds the plug-in itself while reading its configuration, so the factory keeps a
// reference to the latest one for the test to inspect.
class RecordingDecisionLogFactory final : public plugins::Factory {
 public:
  explicit RecordingDecisionLogFactory(bool fail) : fail_(fail) {}
  plugins::PluginPtr New(plugins::Manager& m, const std::any&) override {
    last = std::make_shared<RecordingDecisionLog>(m, fail_);
    return last;
  }
  ostrel::Result<std::any> Validate(plugins::Manager&, std::string_view) override { return std::any(); }
  std::shared_ptr<RecordingDecisionLog> last;

 private:
  bool fail_;
};

// Runs the same calls against a receiver that accepts records and one that refuses them; both must
// see the same three records, and only the caller's outcome differs.
TEST(PEXO, DecisionsAreHandedToTheDecisionLog) {
  ostrel::Context ctx;
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto factory = std::make_shared<RecordingDecisionLogFactory>(fail);
    // The empty "decision_logs" entry under "plugins" makes the engine ask the factory registered
    // by that name for a plug-in, so the two names must match.
    Options o = WithConfig(LocalBundleConfig(AuthzBundle("r1"), R"(, "plugins": {"decision_logs": {}})"));
    o.Plugins = {{"decision_logs", factory}};
    auto [engine, err] = PEXO::New(ctx, std::move(o));
    ASSERT_THAT(err, IsOk());
    ASSERT_NE(factory->last, nullptr);

    DecisionOptions d;
    d.Path = "/authz/allow";
    d.Input = NativeOf(R"({"user": "alice"})");
    d.DecisionID = "d1";
    // A copy in text form, compared after the decision to show that handing the input to the log
    // leaves the caller's value unchanged.
    const std::string before = JSON(*d.Input);
    auto [res, derr] = engine->Decision(ctx, d);
    // A decision that could not be logged is withheld: the caller gets the error and no result,
    // although the evaluation itself succeeded.
    if (fail) {
      EXPECT_THAT(derr, HasMessage("decision log: receiver full"));
      EXPECT_FALSE(res.has_value());
    } else {
      ASSERT_THAT(derr, IsOk());
    }
    EXPECT_EQ(JSON(*d.Input), before);

    PartialOptions p;
    p.Query = "data.authz.allow == true";
    p.Unknowns = {"input"};
    p.DecisionID = "p1";
    (void)engine->Partial(ctx, p);
    (void)engine->Decision(ctx, {.Path = "/authz/nope", .DecisionID = "d2"});

    // The lock stays held during engine->Stop below, which works because the recording plug-in's
    // own Stop does not take mu_.
    ostrel::MutexLock l(factory->last->mu_);
    ASSERT_EQ(factory->last->lines.size(), 3u);
    EXPECT_EQ(factory->last->lines[0], R"(d1 /authz/allow  input={"user":"alice"} results=true error=- authz@r1)");
    // Partial options have no path, so the record shows the default decision, and the query text
    // fills the field that was empty in the line before.
    EXPECT_THAT(factory->last->lines[1], HasSubstr("p1 /system/main data.authz.allow == true input=- results={"));
    // An undefined decision is logged as well, with its error in place of results and with the
    // bundles that were active.
    EXPECT_EQ(factory->last->lines[2],
              "d2 /authz/nope  input=- results=- error=pexo_undefined_error: /authz/nope decision was undefined "
              "authz@r1");
    engine->Stop(ctx);
  }
}

TEST(PEXO, DecisionsRecordTheLabelsOfTheRulesThatProducedTheirValue) {
  ostrel::Context ctx;
  auto factory = std::make_shared<RecordingDecisionLogFactory>(false);
  // The length of "alice" is 5 and 5 > 5 is false, so deny is undefined, `not deny` holds and
  // allow is true. Only the label of allow, team a, belongs in the record.
  constexpr const char* kLabelled = R"(package authz
# METADATA
# labels:
#   team: a
allow if {
  input.user == "alice"
  not deny
}
# METADATA
# labels:
#   team: b
deny if {
  n := count(input.user)
  n > 5
}
)";
  Options o = WithConfig(LocalBundleConfig(AuthzBundle("r1", kLabelled), R"(, "plugins": {"decision_logs": {}})"));
  o.Plugins = {{"decision_logs", factory}};
  auto [engine, err] = PEXO::New(ctx, std::move(o));
  ASSERT_THAT(err, IsOk());
  // The decision for "bob" is undefined but still logged, so a second entry appears and it is
  // empty.
  for (const char* user : {"alice", "bob"}) {
    DecisionOptions d;
    d.Path = "/authz/allow";
    d.Input = NativeOf(std::string(R"({"user": ")") + user + R"("})");
    (void)engine->Decision(ctx, d);
  }
  ostrel::MutexLock l(factory->last->mu_);
  // deny is evaluated for alice but its body fails; for bob allow fails before deny.
  EXPECT_THAT(factory->last->labels, ::testing::ElementsAre(R"({"team":"a"})", ""));
  engine->Stop(ctx);
}

// The engine's own decision-log plug-in, configured by its section, receives the facade's decisions
// and hands the events to a custom receiver.
class EventSink final : public plugins::logs::Logger {
 public:
  explicit EventSink(plugins::Manager& m) : m_(m) {}
  // The status name has to be "sink", the name used in the configuration, for the engine to become
  // ready.
  ostrel::Status Start(const ostrel::Context&) override {
    m_.UpdatePluginStatus("sink",
                          std::make_shared<plugins::Status>(plugins::Status{std::string(plugins::kStateOK), ""}));
    return ostrel::OkStatus();
  }
  void Stop(const ostrel::Context&) override {}
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  ostrel::Status Log(const ostrel::Context&, const plugins::logs::EventV1& e) override {
    ostrel::MutexLock lock(mu);
    events.push_back(e);
    return ostrel::OkStatus();
  }
  ostrel::Mutex mu;
  // Read and written under mu; each event is stored as a copy and stays readable after Log has
  // returned.
  std::vector<plugins::logs::EventV1> events;

 private:
  plugins::Manager& m_;
};

class EventSinkFactory final : public plugins::Factory {
 public:
  plugins::PluginPtr New(plugins::Manager& m, const std::any&) override {
    last = std::make_shared<EventSink>(m);
    return last;
  }
  ostrel::Result<std::any> Validate(plugins::Manager&, std::string_view) override { return std::any(); }
  std::shared_ptr<EventSink> last;
};

// Here "decision_logs" is a section of the configuration and not a custom plug-in: the record goes
// from Decision to the engine's plug-in, which turns it into an event and passes it to the
// receiver its "plugin" key names.
TEST(PEXO, DecisionsReachTheEnginesDecisionLogPlugin) {
  ostrel::Context ctx;
  auto factory = std::make_shared<EventSinkFactory>();
  Options o = WithConfig(
      LocalBundleConfig(AuthzBundle("r1"), R"(, "plugins": {"sink": {}}, "decision_logs": {"plugin": "sink"})"));
  o.Plugins = {{"sink", factory}};
  auto [engine, err] = PEXO::New(ctx, std::move(o));
  ASSERT_THAT(err, IsOk());
  ASSERT_NE(factory->last, nullptr);
  DecisionOptions d;
  d.Path = "/authz/allow";
  d.Input = NativeOf(R"({"user": "alice"})");
  d.DecisionID = "d1";
  auto [res, derr] = engine->Decision(ctx, d);
  ASSERT_THAT(derr, IsOk());
  {
    // The event is expected as soon as Decision has returned, with no waiting. The block releases
    // the lock before the engine is stopped.
    ostrel::MutexLock l(factory->last->mu);
    ASSERT_EQ(factory->last->events.size(), 1u);
    const plugins::logs::EventV1& e = factory->last->events[0];
    EXPECT_EQ(e.DecisionID, "d1");
    EXPECT_EQ(e.Path, "/authz/allow");
    ASSERT_TRUE(e.Input.has_value());
    EXPECT_EQ(JSON(*e.Input), R"({"user":"alice"})");
    EXPECT_EQ(e.Bundles.at("authz").Revision, "r1");
  }
  engine->Stop(ctx);
}

TEST(PEXO, ReadinessAndReconfiguration) {
  ostrel::Context ctx;
  auto srv = std::make_unique<TestServer>([](const TestRequest&) { return TestResponse{404}; });
  std::string tgz = AuthzBundle("r1");
  // Atomic because the test changes it while the server's handler may be reading it.
  std::atomic<bool> serve{false};
  srv->SetHandler([&](const TestRequest& r) {
    // Until serve is set the bundle cannot be fetched, which holds the engine in the not-ready
    // state for as long as the test needs.
    if (!serve.load() || r.Target != "/bundles/authz") return TestResponse{404};
    TestResponse resp;
    resp.Body = tgz;
    return resp;
  });
  // The bundle entry names neither service nor resource, so the single service and the path
  // /bundles/authz are used. Polling every second lets the engine pick up the bundle soon after
  // serve is set.
  const std::string text = R"({"services": {"s": {"url": ")" + srv->URL() + R"("}}, "persistence_directory": ")" +
                           rest::testing::TempDir() +
                           R"(", "bundles": {"authz": {"polling": {"min_delay_seconds": 1, "max_delay_seconds": 1}}}})";
  // With a ready signal New returns once the manager started; readiness waits for the bundle.
  Options o = WithConfig(text);
  o.Ready = std::make_shared<ReadySignal>();
  // A second handle on the signal, taken because the options are moved into New.
  ReadyPtr ready = o.Ready;
  auto [engine, err] = PEXO::New(ctx, std::move(o));
  ASSERT_THAT(err, IsOk());
  EXPECT_FALSE(ready->Closed());
  // Nothing can close the signal yet, so the wait has to end with the context's error after about
  // 50 milliseconds.
  auto [short_ctx, cancel] = ostrel::WithTimeout(ctx, std::chrono::milliseconds(50));
  EXPECT_FALSE(ready->Wait(short_ctx).has_value());
  cancel();
  serve.store(true);
  // The 20 seconds are an upper limit for a run that goes wrong; Wait returns as soon as the
  // signal closes.
  auto [wait_ctx, cancel2] = ostrel::WithTimeout(ctx, std::chrono::seconds(20));
  ASSERT_THAT(ready->Wait(wait_ctx), IsOk());
  cancel2();
  auto [res, derr] = engine->Decision(ctx, {.Path = "/authz/allow", .Input = NativeOf(R"({"user": "alice"})")});
  ASSERT_THAT(derr, IsOk());
  EXPECT_EQ(JSON(res->Result), "true");

  // The same text: the signal closes at once and nothing is rebuilt.
  auto first = engine->ManagerForTesting();
  ConfigOptions same;
  same.Config = ConfigText(text);
  same.Ready = std::make_shared<ReadySignal>();
  ASSERT_THAT(engine->Configure(ctx, same), IsOk());
  EXPECT_TRUE(same.Ready->Closed());
  EXPECT_EQ(engine->ManagerForTesting(), first);
  // The entry prepared by the decision above is still there, so the cache was not replaced either.
  EXPECT_EQ(engine->QueryCacheSizeForTesting(), 1u);

  // Another text: a new manager and caches; the store and its policies stay.
  ConfigOptions other;
  other.Config = ConfigText(R"({"labels": {"team": "x"}})");
  // No signal is given, so Configure returns once the new manager's plug-ins are ready. The old
  // manager may still be stopping in the background.
  ASSERT_THAT(engine->Configure(ctx, other), IsOk());
  EXPECT_NE(engine->ManagerForTesting(), first);
  EXPECT_EQ(engine->ManagerForTesting()->Labels()->at("team"), "x");
  EXPECT_EQ(engine->QueryCacheSizeForTesting(), 0u);
  // Policies see the configuration now in force, not the one it replaced.
  auto info = ast::JSON(*engine->ManagerForTesting()->Info()->value());
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(JSON(*info->map()->Find("config")), R"({"labels":{"team":"x"}})");
  // The new text has no "bundles" section, so no bundle plug-in is built.
  EXPECT_EQ(engine->Plugin("bundle"), nullptr);

  // A configuration the engine refuses leaves the one in force.
  ConfigOptions bad;
  // Labels must be an object, so the list is refused before configure swaps the state, and the
  // manager labelled "x" stays in place.
  bad.Config = ConfigText(R"({"labels": [1]})");
  EXPECT_FALSE(engine->Configure(ctx, bad).has_value());
  EXPECT_EQ(engine->ManagerForTesting()->Labels()->at("team"), "x");
  engine->Stop(ctx);
}

// Follows the two-stage start: the boot text names a service and a discovery bundle, evaluating
// that bundle gives the rest of the configuration, and that in turn names the authz bundle to
// fetch from the same service.
TEST(PEXO, DiscoveryServiceConfiguresTheEngine) {
  ostrel::Context ctx;
  const std::string disco = ::pexo::bundle::testutil::MakeTarGz(
      {{"/.manifest", R"({"revision": "d1", "roots": ["config"]})"}, {"/config/discovery.lirra", R"(package config
labels := {"region": "us", "team": "x"}
bundles := {"authz": {"service": "s"}}
default_decision := "/authz/allow"
)"}});
  const std::string authz = AuthzBundle("r7");
  TestServer srv([&](const TestRequest& r) {
    TestResponse resp;
    if (r.Target == "/discovery/config") {
      resp.Body = disco;
    } else if (r.Target == "/bundles/authz") {
      resp.Body = authz;
    } else {
      resp.Status = 404;
    }
    return resp;
  });
  const std::string text = R"({"services": {"s": {"url": ")" + srv.URL() + R"("}}, "persistence_directory": ")" +
                           rest::testing::TempDir() +
                           R"(", "labels": {"region": "eu"},
      "discovery": {"resource": "/discovery/config", "decision": "config"}})";
  auto [engine, err] = PEXO::New(ctx, WithConfig(text));
  ASSERT_THAT(err, IsOk());
  auto m = engine->ManagerForTesting();
  // Both sources set region, and the boot value "eu" wins over the discovered "us"; team exists
  // only in the discovered labels and is added.
  EXPECT_EQ(m->Labels()->at("region"), "eu");
  EXPECT_EQ(m->Labels()->at("team"), "x");
  // The boot text lists no bundles, so this plug-in can only come from the discovered
  // configuration.
  ASSERT_NE(engine->Plugin("bundle"), nullptr);
  // The discovered default decision answers decisions without a path.
  auto [res, derr] = engine->Decision(ctx, {.Input = NativeOf(R"({"user": "alice"})")});
  ASSERT_THAT(derr, IsOk());
  EXPECT_EQ(JSON(res->Result), "true");
  EXPECT_EQ(res->Provenance.Bundles.at("authz").Revision, "r7");
  engine->Stop(ctx);
}

TEST(PEXO, OptionErrorsGiveNoInstance) {
  ostrel::Context ctx;
  Options unreadable;
  // The reader's error must reach the caller word for word, without a prefix.
  unreadable.Config = []() -> ostrel::Result<std::string> {
    return ostrel::Unexpected(ostrel::Errorf("read config: permission denied"));
  };
  auto [e1, err1] = PEXO::New(ctx, std::move(unreadable));
  EXPECT_EQ(e1, nullptr);
  EXPECT_THAT(err1, HasMessage("read config: permission denied"));

  Options hooks;
  // The base class alone is not a kind of hook the engine knows, so Validate refuses it; New puts
  // "hooks: " in front of the error.
  hooks.Hooks.Append(std::make_shared<hooks::Hook>());
  auto [e2, err2] = PEXO::New(ctx, std::move(hooks));
  EXPECT_EQ(e2, nullptr);
  EXPECT_THAT(err2, HasMessage(HasSubstr("hooks: unknown hook type")));

  // A configuration that cannot be used still gives the instance, with the error.
  auto [e3, err3] = PEXO::New(ctx, WithConfig(R"({"discovery": {"name": "d"}})"));
  // The text could be read and the options were valid, so the instance exists by the time
  // configure fails, unlike in the two cases above.
  EXPECT_NE(e3, nullptr);
  EXPECT_THAT(err3, HasMessage(HasSubstr("more than one service is defined")));
}

TEST(PEXO, PrintStatementsFollowTheLoggerLevel) {
  ostrel::Context ctx;
  for (auto level : {plugins::logging::Level::kDebug, plugins::logging::Level::kInfo, plugins::logging::Level::kWarn,
                     plugins::logging::Level::kError}) {
    SCOPED_TRACE(static_cast<int>(level));
    Options o;
    o.Logger = std::make_shared<plugins::logging::RecordingLogger>(level);
    auto [engine, err] = PEXO::New(ctx, std::move(o));
    ASSERT_THAT(err, IsOk());
    // The comparison relies on more verbose levels having higher values: debug and info turn print
    // statements on, warn and error turn them off.
    EXPECT_EQ(engine->ManagerForTesting()->EnablePrintStatements(), level >= plugins::logging::Level::kInfo);
    engine->Stop(ctx);
  }
}

}  // namespace
}  // namespace pexo::sdk
