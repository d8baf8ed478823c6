/*
 * Runs the plug-in against a real manager, an in-memory store and a fake HTTP receiver, and checks
 * what reaches each output. Init builds that set-up from a configuration section and a policy,
 * Decision makes the input for Log, and the recording loggers and small plug-ins collect the
 * results. Most cases use the manual trigger, so that uploads happen only when the test asks for
 * them. The others rely on the background loop and on the final flush in Stop.
 */
#include "internal/core/mutex.h"
#include "pexo/plugins/logs/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/plugins/logs/test_helpers.h"
#include "pexo/storage/inmem/inmem.h"

namespace pexo::plugins::logs {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::ElementsAre;
using testing::FakeReceiver;
using ::testing::HasSubstr;
using testing::JSON;
using ::testing::Not;
using testing::Text;

// In a mask, a plain string removes a path and an upsert object writes a value there, even if the
// path was absent. The policy's input is the whole event, so the caller's own input is at
// input.input: a decision with {"noise":true} is dropped.
constexpr const char* kPolicy = R"(package app.log

mask := ["/input/password", {"op": "upsert", "path": "/input/ssn", "value": "***"}]

drop if input.input.noise == true
)";

// A custom receiver of the Logger kind.
class Receiver : public Logger {
 public:
  ostrel::Status Start(const ostrel::Context&) override { return ostrel::OkStatus(); }
  void Stop(const ostrel::Context&) override {}
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  ostrel::Status Log(const ostrel::Context&, const EventV1& e) override {
    ostrel::MutexLock lock(mu);
    events.push_back(e);
    return ostrel::OkStatus();
  }
  ostrel::Mutex mu;
  // Tests read this without the lock, which works because Plugin::Log calls the receiver on the
  // test's own thread.
  std::vector<EventV1> events;
};

// A plug-in that hands out a structured-log handler.
class HandlerPlugin : public plugins::LoggerPlugin {
 public:
  ostrel::Status Start(const ostrel::Context&) override { return ostrel::OkStatus(); }
  void Stop(const ostrel::Context&) override {}
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  logging::LoggerPtr Logger() override {
    // Counts the requests for the handler, so that a test can tell whether the plug-in keeps it.
    ++calls;
    return handler;
  }
  std::shared_ptr<logging::RecordingLogger> handler = std::make_shared<logging::RecordingLogger>();
  int calls = 0;
};

// Stands in for the status plug-in.
class StatusSink : public plugins::Plugin, public status::DecisionLogsStatusReceiver {
 public:
  ostrel::Status Start(const ostrel::Context&) override { return ostrel::OkStatus(); }
  void Stop(const ostrel::Context&) override {}
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  void UpdateDecisionLogsStatus(status::Status s) override {
    // Updates come from whichever thread did the upload, such as the one Trigger starts, so the
    // list needs the lock.
    ostrel::MutexLock lock(mu);
    got.push_back(s);
  }
  ostrel::Mutex mu;
  std::vector<status::Status> got GUARDED_BY(mu);
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = storage::inmem::New(); }
  void TearDown() override {
    // The plug-in stops first because its stop still reports a status to the manager. Tests that
    // stopped it themselves are fine with this, since a second Stop returns at once. The context
    // has no deadline, so a flush here is bounded by the plug-in's default.
    if (plugin_) plugin_->Stop(ostrel::Context());
    if (m_) m_->Stop(ostrel::Context());
  }

  // A started manager with the service s1 at the fake receiver and the mask and drop policy, and the
  // plug-in built from `section`.
  void Init(const std::string& section, const std::string& policy = kPolicy) {
    std::string cfg = R"({"labels": {"app": "shop"}, "services": [{"name": "s1", "url": ")" + rx_.URL() + R"("}]})";
    auto m = Manager::New(cfg, "i1", store_.get(), {plugins::Logger(log_), plugins::ConsoleLogger(console_)});
    ASSERT_THAT(m, IsOk());
    m_ = std::move(*m);
    ASSERT_THAT(m_->Start(ctx_), IsOk());
    ASSERT_THAT(PutPolicy(policy), IsOk());
    // The decisions live outside "system": the evaluator does not reach rules below data.system.
    std::string withPaths = section;
    if (withPaths.find("mask_decision") == std::string::npos) {
      // The text goes in right after the opening brace and ends in a comma, so a section must have
      // at least one setting of its own. {"service": "s1"} becomes {"mask_decision": ...,
      // "drop_decision": ..., "service": "s1"}. One path has a leading slash and the other has
      // none, so both spellings are exercised.
      withPaths.insert(1, R"("mask_decision": "app/log/mask", "drop_decision": "/app/log/drop", )");
    }
    // "custom" is named to the builder before any such plug-in is registered; the tests register
    // theirs after Init.
    auto c = NewConfigBuilder().WithBytes(withPaths).WithServices(m_->Services()).WithPlugins({"custom"}).Parse();
    ASSERT_THAT(c, IsOk());
    // Parse can succeed without yielding a configuration, and the double dereference below needs
    // one.
    ASSERT_TRUE(c->has_value());
    plugin_ = Plugin::New(**c, m_.get());
    plugin_->WithMetrics(metrics_);
    m_->Register("decision_logs", plugin_);
    // The manager was started before the plug-in was registered, so the plug-in is started here by
    // hand.
    ASSERT_THAT(plugin_->Start(ctx_), IsOk());
  }

  ostrel::Status PutPolicy(const std::string& src) {
    storage::TransactionParams p;
    p.Write = true;
    p.Context = storage::Context::NewContext();
    // The policy id is fixed, so a second call replaces the first policy instead of adding
    // another.
    return storage::Txn(ctx_, *store_, p,
                        [&](storage::Transaction& t) { return store_->UpsertPolicy(ctx_, t, "log.lirra", src); });
  }

  // Txn stays null, so the drop and mask decisions are evaluated without a transaction from the
  // caller.
  static Info Decision(const std::string& id, std::string_view input) {
    Info d;
    d.DecisionID = id;
    d.Path = "shop/allow";
    d.Input = JSON(input);
    d.Results = JSON("true");
    d.Timestamp.Seconds = 1700000000;
    d.Bundles["shop"] = Info::BundleInfo{"r7"};
    return d;
  }

  ostrel::Context ctx_;
  // Members are destroyed in reverse order, so the manager goes before the store, to which it was
  // given a raw pointer.
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<logging::RecordingLogger> log_ = std::make_shared<logging::RecordingLogger>();
  std::shared_ptr<logging::RecordingLogger> console_ = std::make_shared<logging::RecordingLogger>();
  std::shared_ptr<metrics::Registry> metrics_ = std::make_shared<metrics::Registry>();
  FakeReceiver rx_;
  std::shared_ptr<Plugin> plugin_;
};

TEST_F(PluginTest, EventsAreDroppedMaskedAndUploaded) {
  Init(R"({"console": true, "service": "s1", "reporting": {"trigger": "manual"}})");
  ASSERT_THAT(plugin_->Log(ctx_, Decision("d1", R"({"user":"alice","password":"hunter2","ssn":"123"})")), IsOk());
  // noise is true, so this one must be missing from the upload and from the console.
  ASSERT_THAT(plugin_->Log(ctx_, Decision("d2", R"({"noise":true,"password":"x"})")), IsOk());
  ASSERT_THAT(plugin_->Log(ctx_, Decision("d3", R"({"user":"bob"})")), IsOk());
  EXPECT_EQ(rx_.Posts(), 0);  // manual: nothing goes out until triggered
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());

  auto reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/logs");
  auto events = rx_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].DecisionID, "d1");
  // password is gone and ssn is overwritten, while user passes through untouched.
  EXPECT_EQ(Text(*events[0].Input), R"({"ssn":"***","user":"alice"})");
  EXPECT_THAT(events[0].Erased, ElementsAre("/input/password"));
  EXPECT_THAT(events[0].Masked, ElementsAre("/input/ssn"));
  EXPECT_EQ(events[0].Labels->at("app"), "shop");
  EXPECT_EQ(events[0].Bundles.at("shop").Revision, "r7");
  EXPECT_EQ(events[1].DecisionID, "d3");
  EXPECT_TRUE(events[1].Erased.empty());  // nothing to remove, nothing listed
  // d3 had no ssn, but the upsert created one, so the path is listed as masked.
  EXPECT_THAT(events[1].Masked, ElementsAre("/input/ssn"));

  // The console saw the same masked events, and neither output saw the secret.
  auto lines = console_->Entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Decision Log");
  EXPECT_EQ(lines[0].fields.at("decision_id").text(), "d1");
  EXPECT_THAT(console_->Dump(), Not(HasSubstr("hunter2")));
  // The body is unpacked first, since a search in the compressed bytes would prove nothing.
  for (const auto& r : reqs) EXPECT_THAT(*Gunzip(r.Body, 1 << 20), Not(HasSubstr("hunter2")));
  EXPECT_THAT(log_->Dump(), HasSubstr("Decision log event to path shop/allow dropped"));

  // Nothing left: the next trigger sends nothing.
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  // The count is still 1 from the first trigger: an empty buffer is no error and makes no request.
  EXPECT_EQ(rx_.Posts(), 1);
}

TEST_F(PluginTest, FailingDecisionsKeepTheEventFromEveryOutput) {
  struct Case {
    const char* policy;
    const char* line;
  };
  // The first mask points outside the allowed parts of the event, the second is an object where a
  // list of rules is needed, and the third gives drop two values at once, because the event below
  // sets both a and b.
  const Case kCases[] = {
      {"package app.log\nmask := [\"/data/x\"]\n", "Log event masking failed: mask prefix not allowed: data."},
      {"package app.log\nmask := {\"a\": 1}\n", "Log event masking failed: unexpected rule format"},
      {"package app.log\ndrop := true if input.input.a\ndrop := false if input.input.b\n", "Log drop decision failed:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.policy);
    if (plugin_) {
      // Init replaces the manager before the plug-in, and the old plug-in keeps a raw pointer to
      // the old manager. Its loop must have ended by then.
      plugin_->Stop(ctx_);
      m_->Stop(ctx_);
      store_ = storage::inmem::New();
    }
    Init(R"({"console": true, "service": "s1", "plugin": "custom", "reporting": {"trigger": "manual"}})", c.policy);
    auto receiver = std::make_shared<Receiver>();
    m_->Register("custom", receiver);
    console_ = std::make_shared<logging::RecordingLogger>();
    // Log reports OK although the event is withheld; the failure shows only in the log.
    EXPECT_THAT(plugin_->Log(ctx_, Decision("d1", R"({"a":true,"b":true,"password":"hunter2"})")), IsOk());
    // log_ is shared by all the cases and keeps earlier lines, so each case needs a text of its
    // own to look for.
    EXPECT_THAT(log_->Dump(), HasSubstr(c.line));
    EXPECT_EQ(plugin_->BufferSize().second, 0);
    EXPECT_TRUE(receiver->events.empty());
    // An empty buffer makes the trigger succeed, and the receiver must still have seen no event.
    ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
    EXPECT_TRUE(rx_.Events().empty());
  }
}

TEST_F(PluginTest, NewPoliciesChangeTheMaskAtTheNextEvent) {
  Init(R"({"plugin": "custom"})");
  auto receiver = std::make_shared<Receiver>();
  m_->Register("custom", receiver);
  ASSERT_THAT(plugin_->Log(ctx_, Decision("d1", R"({"password":"p","token":"t"})")), IsOk());
  // The new compiler has to discard the prepared mask query, and the new mask value must not match
  // the cached rules.
  ASSERT_THAT(PutPolicy("package app.log\nmask := [\"/input/token\"]\n"), IsOk());
  ASSERT_THAT(plugin_->Log(ctx_, Decision("d2", R"({"password":"p","token":"t"})")), IsOk());
  ASSERT_EQ(receiver->events.size(), 2u);
  EXPECT_EQ(Text(*receiver->events[0].Input), R"({"ssn":"***","token":"t"})");
  // Only the new rule applies: token is removed, password stays and no ssn is added.
  EXPECT_EQ(Text(*receiver->events[1].Input), R"({"password":"p"})");
}

TEST_F(PluginTest, CustomReceivers) {
  Init(R"({"plugin": "custom", "request_context": {"http": {"headers": ["X-Team", "X-Missing"]}}})");
  Info d = Decision("d1", R"({"password":"p"})");
  // "x-team" differs in case from the configured "X-Team", and X-Other is not configured at all,
  // so only the first may appear in the event.
  d.HTTPRequestContext = std::map<std::string, std::vector<std::string>>{{"x-team", {"a", "b"}}, {"X-Other", {"c"}}};

  // Not registered yet: the error names it.
  EXPECT_THAT(plugin_->Log(ctx_, d), HasMessage(R"(plugin "custom" not found)"));

  auto handler = std::make_shared<HandlerPlugin>();
  m_->Register("custom", handler);
  ASSERT_THAT(plugin_->Log(ctx_, d), IsOk());
  ASSERT_THAT(plugin_->Log(ctx_, d), IsOk());
  EXPECT_EQ(handler->calls, 1);  // the handler is asked for once
  auto records = handler->handler->Entries();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Decision Log");
  EXPECT_EQ(records[0].level, logging::Level::kInfo);
  // The configured spelling is used as the key. X-Missing was not in the request and leaves no
  // empty entry.
  EXPECT_EQ(Text(records[0].fields.at("request_context")), R"({"http":{"headers":{"X-Team":["a","b"]}}})");
  EXPECT_EQ(Text(records[0].fields.at("input")), R"({"ssn":"***"})");
}

TEST_F(PluginTest, ReceiverOfTheWrongKind) {
  Init(
      R"({"console": true, "service": "s1", "plugin": "custom", "reporting": {"trigger": "manual", "buffer_type": "event"}})");
  // StatusSink is a valid plug-in but neither a Logger nor a LoggerPlugin, so the lookup succeeds
  // and both casts fail.
  m_->Register("custom", std::make_shared<StatusSink>());
  EXPECT_THAT(plugin_->Log(ctx_, Decision("d1", "{}")),
              HasMessage(R"(plugin "custom" does not implement Logger or LoggerPlugin interface)"));
  // The console and the buffer had the event before the receiver was looked up.
  EXPECT_EQ(console_->Entries().size(), 1u);
  // The event buffer counts queued items, so one decision gives exactly 1.
  EXPECT_EQ(plugin_->BufferSize(), (std::pair<std::string, int64_t>("event", 1)));
}

TEST_F(PluginTest, UploadFailuresAreRecordedAndRetried) {
  Init(R"({"service": "s1", "reporting": {"trigger": "manual"}})");
  auto sink = std::make_shared<StatusSink>();
  m_->Register("status", sink);
  ASSERT_THAT(plugin_->Log(ctx_, Decision("d1", "{}")), IsOk());
  // The receiver now answers with an error, so the upload fails although the request arrives.
  rx_.SetStatus(503);
  EXPECT_THAT(plugin_->Trigger(ctx_),
              HasMessage("log upload failed, server replied with HTTP 503 Service Unavailable"));
  status::Status st = plugin_->StatusForTesting();
  EXPECT_EQ(st.Code, "decision_log_error");
  EXPECT_EQ(st.HTTPCode, "503");
  EXPECT_EQ(st.Message, "log upload failed, server replied with HTTP 503 Service Unavailable");
  // The field holds the code as a string, but the JSON form writes it as a number.
  EXPECT_EQ(
      st.MarshalJSON(),
      R"({"code":"decision_log_error","message":"log upload failed, server replied with HTTP 503 Service Unavailable","http_code":503})");
  EXPECT_THAT(log_->Dump(), HasSubstr("log upload failed, server replied with HTTP 503 Service Unavailable."));

  rx_.SetStatus(200);
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  // d1 was logged once and its first upload failed, so its arrival now shows that the buffer kept
  // it.
  EXPECT_THAT(rx_.IDs(), ElementsAre("d1"));
  EXPECT_EQ(plugin_->StatusForTesting(), status::Status{});
  ostrel::MutexLock lock(sink->mu);
  // In manual mode each trigger makes one status update, and it is made before Trigger returns.
  // Two triggers therefore give exactly two entries, the error first.
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(sink->got[0].HTTPCode, "503");
  EXPECT_EQ(sink->got[1], status::Status{});
}

TEST_F(PluginTest, PeriodicUploadsAndTheFinalFlush) {
  // No service is named, yet the events must arrive at the receiver, so this also checks that the
  // manager's service is picked up. The long delay keeps a second periodic upload out of the test.
  Init(R"({"reporting": {"min_delay_seconds": 60, "max_delay_seconds": 60}})");
  ASSERT_THAT(plugin_->Log(ctx_, Decision("p1", "{}")), IsOk());
  ASSERT_THAT(plugin_->Log(ctx_, Decision("p2", "{}")), IsOk());
  // The loop uploaded once at start (nothing); the stop flushes what came since.
  plugin_->Stop(ctx_);
  EXPECT_THAT(rx_.IDs(), ElementsAre("p1", "p2"));
  EXPECT_THAT(log_->Dump(), HasSubstr("All decisions in buffer uploaded."));
  // With the pointer cleared, TearDown skips the plug-in and stops only the manager.
  plugin_.reset();
}

TEST_F(PluginTest, StalledReceiverDoesNotBlockDecisions) {
  // Equal delays remove the random part of the wait between uploads.
  Init(R"({"reporting": {"trigger": "immediate", "upload_size_limit_bytes": 200, "min_delay_seconds": 1,
          "max_delay_seconds": 1}})");
  rx_.SetStall(true);
  std::string blob(300, 'x');
  // An upload may hang while these calls run. Each of them must still return, because a push and
  // an upload hold the lock in shared mode.
  for (int i = 0; i < 200; ++i) {
    ASSERT_THAT(
        plugin_->Log(ctx_, Decision("s" + std::to_string(i), R"({"blob":")" + blob + std::to_string(i) + "\"}")),
        IsOk());
  }
  // The upload runs on the plug-in's own thread: it reaches the receiver in its own time.
  EXPECT_TRUE(rx_.WaitForPosts(1));
  // The receiver has confirmed nothing, so events must still be held.
  EXPECT_GT(plugin_->BufferSize().second, 0);
  // The receiver never answers, so the flush can end only through this deadline. Because the
  // context has one, Stop uses it in place of its own default.
  auto [ctx, cancel] = ostrel::WithTimeout(ctx_, std::chrono::milliseconds(300));
  plugin_->Stop(ctx);
  cancel();
  EXPECT_THAT(log_->Dump(), HasSubstr("Plugin stopped with decisions possibly still in buffer."));
  plugin_.reset();
}

TEST_F(PluginTest, Reconfigure) {
  Init(R"({"service": "s1", "reporting": {"trigger": "manual"}})");
  ASSERT_THAT(plugin_->Log(ctx_, Decision("r1", "{}")), IsOk());
  ASSERT_THAT(plugin_->Log(ctx_, Decision("r2", "{}")), IsOk());

  // The same configuration keeps the buffer and what it holds.
  plugin_->Reconfigure(ctx_, std::any(plugin_->Config()));
  // An equal configuration returns before the buffer is touched, although the loop is still
  // restarted.
  EXPECT_EQ(plugin_->BufferSize().first, "size");
  EXPECT_THAT(log_->Dump(), HasSubstr("Decision log uploader configuration unchanged."));

  // Another buffer kind takes over the events held.
  auto c = NewConfigBuilder()
               .WithBytes(R"({"service": "s1", "reporting": {"trigger": "manual", "buffer_type": "event"}})")
               .WithServices(m_->Services())
               .Parse();
  ASSERT_THAT(c, IsOk());
  plugin_->Reconfigure(ctx_, std::any(**c));
  // The first buffer was of the size kind, so the count of 2 shows that both events were taken out
  // of it one by one and pushed into the new one.
  EXPECT_EQ(plugin_->BufferSize(), (std::pair<std::string, int64_t>("event", 2)));
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  // Each event arrives once and in the order it was logged, so the change neither lost nor
  // repeated one.
  EXPECT_THAT(rx_.IDs(), ElementsAre("r1", "r2"));
}

}  // namespace
}  // namespace pexo::plugins::logs
