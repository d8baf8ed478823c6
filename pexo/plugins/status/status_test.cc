/*
 * Exercises the status plug-in from configuration text through to what its outputs receive. The
 * parsing and JSON tests work on plain values; the fixture tests build a manager with a local HTTP
 * server, an in-memory store and two recording loggers, then register the plug-in and push updates
 * into it. Reports are sent from the plug-in's own task while it runs, so the tests synchronise
 * before they check: they poll the server's request list, or call Snapshot or Trigger, which
 * return after the loop has taken the earlier updates. Manual trigger mode is used where a test
 * must control how many reports go out.
 */
#include "internal/core/mutex.h"
#include "pexo/plugins/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/core/testing.h"
#include "internal/metrics/metrics.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/json.h"

namespace pexo::plugins::status {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using rest::testing::TestRequest;
using rest::testing::TestResponse;
using rest::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The order of services matters, because the first one becomes the default output. The trigger
// argument is the mode imposed from outside the section, which the section's own trigger must not
// contradict.
ostrel::Result<std::optional<Config>> ParseStatus(const std::string& raw, std::vector<std::string> services,
                                                  std::vector<std::string> plugins = {},
                                                  std::optional<std::string> trigger = std::nullopt) {
  return ConfigBuilder()
      .WithBytes(raw)
      .WithServices(std::move(services))
      .WithPlugins(std::move(plugins))
      .WithTriggerMode(std::move(trigger))
      .Parse();
}

TEST(StatusConfig, OutputsAndDefaults) {
  struct Case {
    const char* raw;
    std::vector<std::string> services;
    std::vector<std::string> plugins;
    bool on;
    std::string service;
  };
  // The default service is filled in when neither console nor prometheus is asked for: "{}" with
  // s1 and s2 gives s1, while console alone leaves Service empty although s1 exists. Naming a
  // plug-in does not suppress the default, so the rcv case still carries s1. The last row shows
  // that YAML text is accepted as well as JSON.
  const Case kCases[] = {
      {"", {"s1"}, {}, false, ""},
      {"{}", {}, {}, false, ""},
      {"{}", {"s1", "s2"}, {}, true, "s1"},
      {R"({"console": true})", {"s1"}, {}, true, ""},
      {R"({"prometheus": true})", {}, {}, true, ""},
      {R"({"plugin": "rcv"})", {"s1"}, {"rcv"}, true, "s1"},
      {"service: s2\npartition_name: p1\n", {"s1", "s2"}, {}, true, "s2"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.raw);
    auto c = ParseStatus(k.raw, k.services, k.plugins);
    ASSERT_THAT(c, IsOk());
    ASSERT_EQ(c->has_value(), k.on);
    // A section without an output yields an empty optional inside a successful result, so the
    // field checks below would dereference nothing.
    if (!k.on) continue;
    EXPECT_EQ((*c)->Service, k.service);
    EXPECT_EQ((*c)->Trigger, std::optional<std::string>("periodic"));
    EXPECT_EQ(BucketsOf((*c)->PrometheusConfig), DefaultBundleLoadDurationBuckets());
  }
  // Twenty bounds mean nineteen doublings after the first: 1000 * 2^19 = 524,288,000 ns, a little
  // over half a second.
  const auto& d = DefaultBundleLoadDurationBuckets();
  ASSERT_EQ(d.size(), 20u);
  EXPECT_EQ(d.front(), 1000);
  EXPECT_EQ(d.back(), 1000.0 * 524288);

  // Buckets given, even an empty list, are kept; a partial prometheus_config falls back to the defaults.
  auto given = ParseStatus(
      R"({"prometheus": true, "prometheus_config": {"collectors": {"bundle_loading_duration_ns": {"buckets": [1, 2.5]}}}})",
      {});
  ASSERT_THAT(given, IsOk());
  EXPECT_EQ(BucketsOf((*given)->PrometheusConfig), (std::vector<double>{1, 2.5}));
  auto empty = ParseStatus(
      R"({"prometheus": true, "prometheus_config": {"collectors": {"bundle_loading_duration_ns": {"buckets": []}}}})",
      {});
  ASSERT_THAT(empty, IsOk());
  // An empty list differs from a missing one: Buckets is an optional vector, so an engaged but
  // empty value is returned as it is, and the defaults apply just when some level of the nesting
  // is absent.
  EXPECT_EQ(BucketsOf((*empty)->PrometheusConfig), std::vector<double>{});
  auto partial = ParseStatus(R"({"prometheus": true, "prometheus_config": {"collectors": {}}})", {});
  ASSERT_THAT(partial, IsOk());
  EXPECT_EQ(BucketsOf((*partial)->PrometheusConfig), DefaultBundleLoadDurationBuckets());
}

// Each message is compared in full, so rewording an error in the parser means changing this table
// too. A bad service name is refused even when the console alone would be enough output and no
// services exist at all.
TEST(StatusConfig, Errors) {
  struct Case {
    const char* raw;
    std::vector<std::string> services;
    std::vector<std::string> plugins;
    std::optional<std::string> trigger;
    const char* want;
  };
  const Case kCases[] = {
      {R"({"plugin": "nope"})", {"s"}, {"rcv"}, {}, R"(invalid plugin name "nope" in status)"},
      {R"({"service": "x"})", {"s"}, {}, {}, R"(invalid service name "x" in status)"},
      {R"({"service": "x", "console": true})", {}, {}, {}, R"(invalid service name "x" in status)"},
      {R"({"trigger": "manual"})",
       {"s"},
       {},
       "periodic",
       "invalid status config: trigger mode mismatch: periodic and manual (hint: check discovery configuration)"},
      {R"({"trigger": "sometimes"})",
       {"s"},
       {},
       {},
       R"(invalid status config: invalid trigger mode "sometimes" (want "periodic", "manual" or "immediate"))"},
      {R"({"console": "yes"})", {}, {}, {}, "json: cannot unmarshal into field console of type bool"},
      {R"({"prometheus": true, "prometheus_config": {"collectors": {"bundle_loading_duration_ns": {"buckets": ["a"]}}}})",
       {},
       {},
       {},
       "json: cannot unmarshal into field buckets of type list of numbers"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.raw);
    EXPECT_THAT(ParseStatus(k.raw, k.services, k.plugins, k.trigger), HasMessage(k.want));
  }
  // The plug-in check comes first.
  EXPECT_THAT(ParseStatus(R"({"plugin": "p", "service": "x"})", {"s"}),
              HasMessage(R"(invalid plugin name "p" in status)"));
}

// Builds a status whose outcome follows from its arguments: a code brings the message "boom", and
// activated = false leaves the revision and activation time at their defaults, as for a bundle
// that has never loaded. The fixed times let the metrics test expect exact values, for example
// 1700000000 s as 1700000000000000000 ns.
bundle::Status Bundle(const std::string& name, const std::string& code = "", bool activated = true) {
  bundle::Status s;
  s.Name = name;
  s.Code = code;
  s.Message = code.empty() ? "" : "boom";
  s.LastRequest = bundle::Status::Time(std::chrono::seconds(1700000000));
  if (activated) {
    s.ActiveRevision = "r1";
    s.LastSuccessfulActivation = bundle::Status::Time(std::chrono::seconds(1700000001));
  }
  return s;
}

// Compares whole strings, so member order is part of the contract. "labels" is present even when
// empty, unset times appear as year 1 instead of being dropped, and the HTTP code goes out as a
// bare number, not as a quoted string.
TEST(UpdateRequestV1, JSONMembersInOrderAndEmptyOnesLeftOut) {
  UpdateRequestV1 r;
  EXPECT_EQ(r.MarshalJSON().value(), R"({"labels":{}})");
  r.Labels = {{"id", "i1"}};
  r.Discovery = bundle::Status{};
  r.Discovery->Name = "disco";
  r.DecisionLogs.emplace();
  r.DecisionLogs->SetError(logs::status::NewHTTPError(503));
  r.Plugins["bundle"] = std::make_shared<plugins::Status>(plugins::Status{"OK", ""});
  EXPECT_EQ(r.MarshalJSON().value(),
            R"({"labels":{"id":"i1"},"discovery":{"last_request":"0001-01-01T00:00:00Z",)"
            R"("last_successful_activation":"0001-01-01T00:00:00Z","last_successful_download":"0001-01-01T00:00:00Z",)"
            R"("last_successful_request":"0001-01-01T00:00:00Z","name":"disco"},)"
            R"("decision_logs":{"code":"decision_log_error","http_code":503,)"
            R"("message":"log upload failed, server replied with HTTP 503 Service Unavailable"},)"
            R"("plugins":{"bundle":{"state":"OK"}}})");

  UpdateRequestV1 same = r;
  // Plugins maps names to shared pointers, so a plain copy would share the Status objects. The
  // change to Message below would then reach r as well and the two would still be equal; the final
  // check therefore needs both a deep copy and a comparison by content.
  same.Plugins = CopyPluginStatus(r.Plugins);
  EXPECT_TRUE(r.Equal(same));
  same.Plugins["bundle"]->Message = "x";
  EXPECT_FALSE(r.Equal(same));
}

// One Status is reused throughout to show that each call replaces what the last one left. The HTTP
// code is found through the wrapping error while the message keeps the full text; the plain error
// then has to clear the 404, and nullopt has to return the value to its initial state.
TEST(DecisionLogsStatus, SetError) {
  logs::status::Status s;
  s.SetError(ostrel::Errorf("upload: %w", logs::status::NewHTTPError(404)));
  EXPECT_EQ(s.Code, "decision_log_error");
  EXPECT_EQ(s.HTTPCode, "404");
  EXPECT_EQ(s.Message, "upload: log upload failed, server replied with HTTP 404 Not Found");
  s.SetError(ostrel::Error("connection refused"));
  EXPECT_EQ(s.HTTPCode, "");
  EXPECT_EQ(s.Message, "connection refused");
  s.SetError(std::nullopt);
  EXPECT_EQ(s.Code, "");
  EXPECT_EQ(s.Message, "");
  EXPECT_TRUE(s.Equal(logs::status::Status{}));
}

// A receiver plug-in that keeps every report it is given.
class Receiver final : public Logger {
 public:
  // Runs on the plug-in's loop task while the test reads from its own thread, hence the mutex
  // around reports.
  ostrel::Status Log(const ostrel::Context&, const UpdateRequestV1& r) override {
    ostrel::MutexLock l(mu);
    reports.push_back(r);
    return ostrel::OkStatus();
  }
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  ostrel::Status Start(const ostrel::Context&) override { return ostrel::OkStatus(); }
  void Stop(const ostrel::Context&) override {}
  ostrel::Mutex mu;
  std::vector<UpdateRequestV1> reports GUARDED_BY(mu);
};

// A valid plug-in that lacks the Logger interface. Its name passes configuration parsing, which
// knows names and not types, so the mismatch comes to light when a report is sent.
class NotAReceiver final : public plugins::Plugin {
 public:
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  ostrel::Status Start(const ostrel::Context&) override { return ostrel::OkStatus(); }
  void Stop(const ostrel::Context&) override {}
};

// A stand-in for the decision-log plug-in's buffer.
class FakeBuffer final : public plugins::Plugin, public DecisionLogsBuffer {
 public:
  // The kind selects which gauge is filled: "size" with 42 gives a buffer size in bytes of 42 and
  // no gauge for events.
  FakeBuffer(std::string kind, int64_t size) : kind_(std::move(kind)), size_(size) {}
  std::pair<std::string, int64_t> BufferSize() override { return {kind_, size_}; }
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  ostrel::Status Start(const ostrel::Context&) override { return ostrel::OkStatus(); }
  void Stop(const ostrel::Context&) override {}

 private:
  std::string kind_;
  int64_t size_;
};

class StatusPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status code is read afresh for each request, so a test can change answer_ between
    // reports without restarting the server.
    server_ = std::make_unique<TestServer>([this](const TestRequest&) {
      TestResponse r;
      r.Status = answer_.load();
      return r;
    });
    store_ = storage::inmem::New();
  }

  void NewManager(std::vector<ManagerOption> opts = {}) {
    // Must be qualified: inside this namespace a bare Logger means the report receiver interface,
    // not the manager option.
    opts.push_back(plugins::Logger(log_));
    opts.push_back(ConsoleLogger(console_));
    // The expected labels come from here: "app" from the configuration text and "id" from the i1
    // argument. The single service s points at the test server and so becomes the default output
    // for a section that names none.
    auto m = Manager::New(R"({"services": {"s": {"url": ")" + server_->URL() + R"("}}, "labels": {"app": "a1"}})", "i1",
                          store_.get(), opts);
    ASSERT_THAT(m, IsOk());
    manager_ = std::move(*m);
  }

  // Registers the plug-in but does not start it, so a test can still add metrics or push updates
  // before Start. A test that needs manager options or other plug-ins must call NewManager first,
  // otherwise a default manager is made here. The section must ask for some output, since the
  // parsed optional is dereferenced without a check.
  std::shared_ptr<Plugin> NewPlugin(const std::string& raw, std::vector<std::string> plugins = {}) {
    if (!manager_) NewManager();
    auto c = ParseStatus(raw, manager_->Services(), std::move(plugins));
    EXPECT_THAT(c, IsOk());
    auto p = std::make_shared<Plugin>(**c, manager_.get());
    manager_->Register("status", p);
    return p;
  }

  // The status POSTs the receiver has seen.
  std::vector<TestRequest> Posts() const { return server_->Requests(); }

  // Waits until the receiver has seen n requests (or gives up after a few seconds).
  void AwaitPosts(size_t n) const {
    // 500 rounds of 10 ms make about five seconds at most. Running out of time is not reported, so
    // callers check the number of requests themselves.
    for (int i = 0; i < 500 && Posts().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Declared before server_ so that it is destroyed after it; the server's handler reads this
  // value through the captured fixture.
  std::atomic<int> answer_{200};
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<storage::Store> store_;
  std::shared_ptr<logging::RecordingLogger> log_ = std::make_shared<logging::RecordingLogger>();
  std::shared_ptr<logging::RecordingLogger> console_ = std::make_shared<logging::RecordingLogger>();
  // Kept last so that it is destroyed first, while the store it was given as a raw pointer still
  // exists.
  std::unique_ptr<Manager> manager_;
};

TEST_F(StatusPluginTest, ReportsArePostedToThePartition) {
  auto p = NewPlugin(R"({"partition_name": "p1"})");
  EXPECT_EQ(manager_->PluginStatus().at("status")->State, "NOT_READY");
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  EXPECT_EQ(manager_->PluginStatus().at("status")->State, "OK");
  AwaitPosts(1);  // the plug-in states

  // Waiting for the first report beforehand keeps the two apart; otherwise the second request
  // could be one that was made before this update arrived. Bulk updates fill "bundles", which is
  // why "bundle" must be missing from the body below.
  p->BulkUpdateBundleStatus({{"authz", Bundle("authz")}});
  AwaitPosts(2);
  auto posts = Posts();
  ASSERT_GE(posts.size(), 2u);
  const TestRequest& last = posts.back();
  EXPECT_EQ(last.Method, "POST");
  EXPECT_EQ(last.Target, "/status/p1");
  EXPECT_EQ(last.Headers.Get("Content-Type"), "application/json");
  util::Native body;
  ASSERT_THAT(util::UnmarshalJSON(last.Body, &body), IsOk());
  const util::NativeMap& m = *body.map();
  EXPECT_EQ(m.Find("labels")->map()->Find("app")->text(), "a1");
  EXPECT_EQ(m.Find("labels")->map()->Find("id")->text(), "i1");
  EXPECT_EQ(m.Find("bundles")->map()->Find("authz")->map()->Find("active_revision")->text(), "r1");
  EXPECT_EQ(m.Find("plugins")->map()->Find("status")->map()->Find("state")->text(), "OK");
  EXPECT_EQ(m.Find("bundle"), nullptr);

  p->Stop(ostrel::Context::Background());
  EXPECT_EQ(manager_->PluginStatus().at("status")->State, "NOT_READY");
}

TEST_F(StatusPluginTest, ReceiverAnswers) {
  auto p = NewPlugin(R"({"trigger": "manual"})");
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  struct Case {
    int status;
    const char* want;  // "" for success
  };
  // Success means the 2xx range: 204 passes although it has no content, and 300 already fails.
  const Case kCases[] = {
      {200, ""},
      {204, ""},
      {300, "status update failed, server replied with HTTP 300 Multiple Choices"},
      {404, "status update failed, server replied with HTTP 404 Not Found"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.status);
    answer_ = k.status;
    auto st = p->Trigger(ostrel::Context::Background());
    if (*k.want == '\0') {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasMessage(k.want));
    }
  }
  EXPECT_EQ(Posts().back().Target, "/status");  // no partition
  server_->Stop();
  // With the server gone the failure comes from the connection, and just the prefix is compared
  // because the rest of the text depends on the platform.
  EXPECT_THAT(p->Trigger(ostrel::Context::Background()), HasMessage(HasSubstr("status update failed: ")));
  p->Stop(ostrel::Context::Background());
}

TEST_F(StatusPluginTest, ManualModeSendsOnlyForSingleBundleUpdates) {
  auto p = NewPlugin(R"({"trigger": "manual"})");
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  p->BulkUpdateBundleStatus({{"a", Bundle("a")}});
  p->UpdateDiscoveryStatus(Bundle("disco"));
  logs::status::Status dl;
  dl.SetError(ostrel::Error("down"));
  p->UpdateDecisionLogsStatus(dl);
  p->UpdatePluginStatus({{"x", std::make_shared<plugins::Status>(plugins::Status{"OK", ""})}});
  // Snapshot travels through the loop's queues and takes pending updates first, so once it
  // returns, a report caused by the updates above would already have been sent. Checking for zero
  // posts without it would prove nothing.
  UpdateRequestV1 snap = p->Snapshot();  // the loop has handled everything before it
  EXPECT_EQ(Posts().size(), 0u);
  EXPECT_EQ(snap.Discovery->Name, "disco");
  EXPECT_EQ(snap.DecisionLogs->Message, "down");
  EXPECT_EQ(snap.Bundles.count("a"), 1u);

  p->UpdateBundleStatus(Bundle("single"));
  AwaitPosts(1);
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_THAT(Posts()[0].Body, HasSubstr(R"("bundle":{)"));

  // Stop sends a final report only when something is pending.
  p->Stop(ostrel::Context::Background());
  EXPECT_EQ(Posts().size(), 1u);
}

// The context is cancelled before Stop is called, so Stop gives up waiting, logs the warning and
// returns without setting NOT_READY. The state therefore still reads "OK".
TEST_F(StatusPluginTest, StopWithAnExpiredContextLeavesTheStatusAlone) {
  auto p = NewPlugin("{}");
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context::Background());
  cancel();
  p->Stop(ctx);
  EXPECT_THAT(log_->Dump(), HasSubstr("Status Plugin stopped with statuses possibly not sent."));
  EXPECT_EQ(manager_->PluginStatus().at("status")->State, "OK");
  p.reset();  // the stopping task completes on its own
}

TEST_F(StatusPluginTest, ReceiverPluginAndConsole) {
  NewManager();
  auto rcv = std::make_shared<Receiver>();
  // Both plug-ins are registered before the status plug-in starts, as the configuration refers to
  // them by name.
  manager_->Register("rcv", rcv);
  manager_->Register("other", std::make_shared<NotAReceiver>());
  auto p = NewPlugin(R"({"plugin": "rcv", "console": true, "trigger": "manual"})", {"rcv", "other"});
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  p->BulkUpdateBundleStatus({{"a", Bundle("a")}});
  ASSERT_THAT(p->Trigger(ostrel::Context::Background()), IsOk());
  {
    ostrel::MutexLock l(rcv->mu);
    ASSERT_EQ(rcv->reports.size(), 1u);
    EXPECT_EQ(rcv->reports[0].Bundles.count("a"), 1u);
  }
  // Parsing still fills in the default service next to a plug-in, so this shows that the plug-in
  // takes precedence when the report is sent.
  EXPECT_EQ(Posts().size(), 0u);  // the service is not used
  bool found = false;
  for (const auto& e : console_->Entries()) {
    if (e.message != "Status Log") continue;
    found = true;
    EXPECT_EQ(e.fields.at("type").text(), kConsoleRecordType);
    EXPECT_EQ(e.fields.at("labels").map()->Find("app")->text(), "a1");
    EXPECT_NE(e.fields.at("bundles").map()->Find("a"), nullptr);
  }
  EXPECT_TRUE(found);

  Config c = *ParseStatus(R"({"plugin": "other", "trigger": "manual"})", {"s"}, {"other"}).value();
  // Reconfigure has taken effect by the time it returns, so the next Trigger already looks up
  // "other".
  p->Reconfigure(ostrel::Context::Background(), std::any(c));
  EXPECT_THAT(p->Trigger(ostrel::Context::Background()), HasMessage("plugin does not implement Logger interface"));
  p->Stop(ostrel::Context::Background());
}

TEST_F(StatusPluginTest, PrometheusMetricsMirrorTheReports) {
  ostrel::metrics::Registry reg;
  NewManager({WithPrometheusRegister(&reg)});
  manager_->Register("decision_logs", std::make_shared<FakeBuffer>("size", 42));
  auto m = metrics::New();
  m->Counter("decision_logs_chunks_uploaded")->Add(3);
  auto p = NewPlugin(
      R"({"prometheus": true, "trigger": "manual", "prometheus_config": {"collectors": {"bundle_loading_duration_ns": {"buckets": [1000, 1000000]}}}})");
  p->WithMetrics(m);
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());

  // Two timers are recorded, but just the one whose name begins with lirra_module_parse may reach
  // the histogram, under the stage name timer_lirra_module_parse_ns; other_stage must be left out.
  bundle::Status timed = Bundle("good");
  timed.Metrics = metrics::New();
  timed.Metrics->Timer("lirra_module_parse")->Start();
  timed.Metrics->Timer("lirra_module_parse")->Stop();
  timed.Metrics->Timer("other_stage")->Start();
  timed.Metrics->Timer("other_stage")->Stop();
  // Three outcomes in one update: "good" counts as loaded, "bad" as failed with its code and
  // message, and "never" as failed with empty labels, because it has no error but was never
  // activated either.
  p->BulkUpdateBundleStatus(
      {{"good", timed}, {"bad", Bundle("bad", "bundle_error")}, {"never", Bundle("never", "", false)}});
  p->UpdatePluginStatus({{"bundle", std::make_shared<plugins::Status>(plugins::Status{"NOT_READY", ""})}});
  ASSERT_THAT(p->Trigger(ostrel::Context::Background()), IsOk());
  // The state changes between the two reports to show that the gauge for the old state is removed,
  // not left at 1 beside the new one. The bundles are not sent again, yet they count in both
  // reports, which gives the values of 2 below.
  p->UpdatePluginStatus({{"bundle", std::make_shared<plugins::Status>(plugins::Status{"OK", ""})}});
  ASSERT_THAT(p->Trigger(ostrel::Context::Background()), IsOk());

  const std::string text = reg.Gather();
  EXPECT_THAT(text, HasSubstr("pexo_info{version=\""));
  EXPECT_THAT(text, HasSubstr("plugin_status_gauge{name=\"bundle\",status=\"OK\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("status=\"NOT_READY\"")));
  // Counted once per report.
  EXPECT_THAT(text, HasSubstr("bundle_loaded_counter{name=\"good\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("bundle_failed_load_counter{name=\"bad\",code=\"bundle_error\",message=\"boom\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("bundle_failed_load_counter{name=\"never\",code=\"\",message=\"\"} 2\n"));
  EXPECT_THAT(text,
              HasSubstr("last_success_bundle_activation{name=\"good\",active_revision=\"r1\"} 1700000001000000000\n"));
  EXPECT_THAT(text, HasSubstr("last_bundle_request{name=\"good\"} 1700000000000000000\n"));
  EXPECT_THAT(text,
              HasSubstr("bundle_loading_duration_ns_count{name=\"good\",stage=\"timer_lirra_module_parse_ns\"} 2\n"));
  // Stops before the bucket's count, since the timer measured real time and the number of
  // observations under the bound is not fixed.
  EXPECT_THAT(
      text,
      HasSubstr(
          "bundle_loading_duration_ns_bucket{name=\"good\",stage=\"timer_lirra_module_parse_ns\",le=\"1000000\"}"));
  EXPECT_THAT(text, Not(HasSubstr("other_stage")));
  EXPECT_THAT(text, HasSubstr("decision_logs_chunks_uploaded_total 3\n"));
  EXPECT_THAT(text, Not(HasSubstr("decision_logs_chunks_upload_failed_total")));
  EXPECT_THAT(text, HasSubstr("decision_logs_buffer_size_bytes 42\n"));
  EXPECT_THAT(text, Not(HasSubstr("decision_logs_buffer_size_events")));
  EXPECT_EQ(Posts().size(), 0u);

  // New buckets replace the histogram and its observations.
  Config c =
      *ParseStatus(
           R"({"prometheus": true, "trigger": "manual", "prometheus_config": {"collectors": {"bundle_loading_duration_ns": {"buckets": [5]}}}})",
           {})
           .value();
  // The TYPE line without any series shows that the new histogram is registered but empty; the two
  // earlier observations are gone.
  p->Reconfigure(ostrel::Context::Background(), std::any(c));
  const std::string after = reg.Gather();
  EXPECT_THAT(after, Not(HasSubstr("bundle_loading_duration_ns_count")));
  EXPECT_THAT(after, HasSubstr("# TYPE bundle_loading_duration_ns histogram"));

  // Prometheus turned off: everything is unregistered.
  c.Prometheus = false;
  p->Reconfigure(ostrel::Context::Background(), std::any(c));
  EXPECT_THAT(reg.Gather(), Not(HasSubstr("pexo_info")));
  p->Stop(ostrel::Context::Background());
}

// A receiver that holds the loop inside Log until released.
class BlockingReceiver final : public Logger {
 public:
  // Waiting releases the mutex, so the test can see entered and set released meanwhile. Neither
  // flag is reset: after one Release, later reports pass straight through, which the loop needs to
  // handle the remaining updates and to stop.
  ostrel::Status Log(const ostrel::Context&, const UpdateRequestV1&) override {
    ostrel::UniqueLock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&]() REQUIRES(mu) { return released; });
    return ostrel::OkStatus();
  }
  void Reconfigure(const ostrel::Context&, const std::any&) override {}
  ostrel::Status Start(const ostrel::Context&) override { return ostrel::OkStatus(); }
  void Stop(const ostrel::Context&) override {}
  // Tests a flag instead of relying on the notification, so it also returns when Log was entered
  // before this call.
  void AwaitEntered() {
    ostrel::UniqueLock l(mu);
    cv.wait(l, [&]() REQUIRES(mu) { return entered; });
  }
  void Release() {
    ostrel::MutexLock l(mu);
    released = true;
    cv.notify_all();
  }
  ostrel::Mutex mu;
  ostrel::CondVar cv;
  bool entered GUARDED_BY(mu) = false;
  bool released GUARDED_BY(mu) = false;
};

// Needs the default periodic mode, in which the plug-in states reported at Start cause a report
// and so park the loop inside Log. The bundle queue holds one entry: "older" fills it, "newer"
// pushes it out, and the dropped counter becomes 1. Without AwaitEntered the loop might take
// "older" first and nothing would be dropped.
TEST_F(StatusPluginTest, BundleUpdatesWhileTheLoopIsBusyKeepOnlyTheNewest) {
  NewManager();
  auto rcv = std::make_shared<BlockingReceiver>();
  manager_->Register("rcv", rcv);
  auto p = NewPlugin(R"({"plugin": "rcv"})", {"rcv"});
  auto m = metrics::New();
  p->WithMetrics(m);
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  rcv->AwaitEntered();  // the report of the plug-in states is being handed over
  p->UpdateBundleStatus(Bundle("older"));
  p->UpdateBundleStatus(Bundle("newer"));  // never waits, even with the loop busy
  rcv->Release();
  UpdateRequestV1 snap = p->Snapshot();
  ASSERT_TRUE(snap.Bundle.has_value());
  EXPECT_EQ(snap.Bundle->Name, "newer");
  EXPECT_EQ(m->All().Find("counter_status_dropped_buffer_limit_exceeded")->String(), "1");
  p->Stop(ostrel::Context::Background());
}

// The discovery and decision-log queues have no capacity, so a hand-over needs a loop at the other
// end. With none running, the calls must work on the last-known values directly; a regression here
// would show up as a hanging test.
TEST_F(StatusPluginTest, UpdatesWithoutARunningLoopNeverWait) {
  auto p = NewPlugin(R"({"trigger": "manual"})");
  // Before Start: handed-over updates are kept, not left waiting for a loop.
  p->UpdateDiscoveryStatus(Bundle("disco"));
  p->UpdateBundleStatus(Bundle("single"));
  UpdateRequestV1 before = p->Snapshot();
  EXPECT_EQ(before.Discovery->Name, "disco");
  EXPECT_EQ(before.Bundle->Name, "single");
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  p->Stop(ostrel::Context::Background());
  // After Stop: a late decision-log status is kept and a trigger still sends.
  logs::status::Status dl;
  dl.SetError(ostrel::Error("late"));
  p->UpdateDecisionLogsStatus(dl);
  // Counted after Stop, so that whatever Start and Stop may have sent does not affect the check
  // for exactly one more request.
  const size_t sent = Posts().size();
  ASSERT_THAT(p->Trigger(ostrel::Context::Background()), IsOk());
  ASSERT_EQ(Posts().size(), sent + 1);
  EXPECT_THAT(Posts().back().Body, HasSubstr(R"("message":"late")"));
}

// The manager gets no Prometheus registry here, yet the collectors must still count. Trigger has
// returned before the value is read, so its single report is already included.
TEST_F(StatusPluginTest, MetricsAreKeptWithoutARegistry) {
  auto p = NewPlugin(R"({"prometheus": true, "trigger": "manual"})");
  ASSERT_THAT(p->Start(ostrel::Context::Background()), IsOk());
  p->BulkUpdateBundleStatus({{"a", Bundle("a")}});
  ASSERT_THAT(p->Trigger(ostrel::Context::Background()), IsOk());
  EXPECT_EQ(p->CollectorsForTesting().loaded->ValueForTesting({"a"}), 1);
  p->Stop(ostrel::Context::Background());
}

}  // namespace
}  // namespace pexo::plugins::status
