#include "internal/core/mutex.h"
#include "pexo/plugins/discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/core/testing.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/reader.h"
#include "pexo/bundle/sign.h"
#include "pexo/bundle/testutil.h"
#include "pexo/plugins/bundle/plugin.h"
#include "pexo/plugins/status/status.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::plugins::discovery {
namespace {

namespace fs = std::filesystem;
using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::pexo::bundle::testutil::TarEntry;
using rest::testing::TestRequest;
using rest::testing::TestResponse;
using rest::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

util::Native NativeOf(const std::string& json) {
  util::Native v;
  EXPECT_THAT(util::Unmarshal(json, &v), IsOk()) << json;
  return v;
}

// A discovery bundle whose package `disco` computes the configuration.
std::string DiscoveryBundle(const std::string& revision, const std::string& policy) {
  return ::pexo::bundle::testutil::MakeTarGz(
      {{"/.manifest", R"({"revision": ")" + revision + R"("})"}, {"/disco/config.lirra", "package disco\n" + policy}});
}

::pexo::bundle::Bundle ReadBundle(const std::string& tgz) {
  auto reader = ::pexo::bundle::NewReader(::pexo::bundle::NewOwningMemoryStream(tgz));
  auto b = reader->Read();
  EXPECT_THAT(b, IsOk());
  return b ? std::move(*b) : ::pexo::bundle::Bundle{};
}

// The files signed with the HS256 key "k1" = "secret".
std::string SignedBundle(const std::vector<TarEntry>& files) {
  std::vector<TarEntry> with_data = files;
  with_data.push_back({"/data.json", "{}"});
  auto b = ReadBundle(::pexo::bundle::testutil::MakeTarGz(with_data));
  ::pexo::bundle::SigningConfig sc;
  sc.Key = "secret";
  sc.Algorithm = "HS256";
  EXPECT_THAT(::pexo::bundle::GenerateSignature(b, sc, "k1", false), IsOk());
  auto all = with_data;
  all.push_back({"/.signatures.json", R"({"signatures":[")" + (*b.Signatures.Signatures)[0] + R"("]})"});
  return ::pexo::bundle::testutil::MakeTarGz(all);
}

TEST(ConfigBuilder, PathsQueriesAndServices) {
  struct Case {
    const char* raw;
    std::vector<std::string> services;
    const char* path;
    const char* query;
    const char* service;
  };
  const Case kCases[] = {
      {R"({"name": "disco"})", {"s"}, "bundles/disco", "data.disco", "s"},
      {R"({"resource": "/x/y"})", {"s"}, "/x/y", "data", "s"},
      {R"({"name": "/n/", "prefix": "/p/", "decision": "/a/b/"})", {"s"}, "p/n", "data.a.b", "s"},
      {R"({"name": "n", "service": "t"})", {"s", "t"}, "bundles/n", "data.n", "t"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.raw);
    auto c = ConfigBuilder().WithBytes(k.raw).WithServices(k.services).Parse();
    ASSERT_THAT(c, IsOk());
    ASSERT_TRUE(c->has_value());
    EXPECT_EQ((*c)->path, k.path);
    EXPECT_EQ((*c)->query, k.query);
    EXPECT_EQ((*c)->service, k.service);
    EXPECT_EQ((*c)->Config.Trigger, "periodic");
  }
  auto absent = ConfigBuilder().WithServices({"s"}).Parse();
  ASSERT_THAT(absent, IsOk());
  EXPECT_FALSE(absent->has_value());

  struct Bad {
    const char* raw;
    std::vector<std::string> services;
    const char* want;
  };
  const Bad kBad[] = {
      {R"({"prefix": "p"})", {"s"}, "missing required discovery.resource field"},
      {R"({"name": "n"})", {}, "invalid configuration for discovery service: more than one service is defined"},
      {R"({"name": "n"})", {"s", "t"}, "invalid configuration for discovery service: more than one service is defined"},
      {R"({"name": "n", "service": "u"})",
       {"s"},
       R"(invalid configuration for discovery service: service name "u" not found)"},
      {R"({"name": "n", "signing": {}})",
       {"s"},
       "invalid configuration for discovery service: no verification keys configured"},
      {R"({"name": "n", "trigger": "sometimes"})",
       {"s"},
       R"(invalid trigger mode "sometimes" (want "periodic" or "manual"))"},
      {R"({"name": 3})", {"s"}, "json: cannot unmarshal into field name of type string"},
  };
  for (const Bad& k : kBad) {
    SCOPED_TRACE(k.raw);
    EXPECT_THAT(ConfigBuilder().WithBytes(k.raw).WithServices(k.services).Parse(), HasMessage(k.want));
  }

  // Keys configured and no signing block: a signature is checked when present, not required.
  config::KeysMap keys{{"k1", std::make_shared<keys::Config>(keys::Config{"secret", "", "HS256", ""})}};
  auto opt = ConfigBuilder().WithBytes(R"({"name": "n"})").WithServices({"s"}).WithKeyConfigs(keys).Parse();
  ASSERT_THAT(opt, IsOk());
  ASSERT_NE((*opt)->Signing, nullptr);
  EXPECT_TRUE((*opt)->Signing->signatureOptional);
  EXPECT_TRUE((*opt)->optionalSignature);
}

TEST(MergeValuesAndListOverrides, BootWinsAndListsWhatItChanged) {
  struct Case {
    const char* dst;
    const char* src;
    const char* want;
    std::vector<std::string> overridden;
  };
  const Case kCases[] = {
      {R"({"labels": {"region": "us", "team": "x"}})",
       R"({"labels": {"region": "eu"}})",
       R"({"labels":{"region":"eu","team":"x"}})",
       {"labels.region"}},
      {R"({"a": [1, 2], "b": {"c": 1}})", R"({"a": [1, 2], "b": {"c": 1}})", R"({"a":[1,2],"b":{"c":1}})", {}},
      {R"({"a": 1})", R"({"a": {"b": 2}})", R"({"a":{"b":2}})", {"a"}},
      {R"({"a": {"b": 2}})", R"({"a": 1})", R"({"a":1})", {"a"}},
      {R"({"a": 1})", R"({"z": {"y": 1}})", R"({"a":1,"z":{"y":1}})", {}},
      {R"({"a": 1})", "null", R"({"a":1})", {}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.dst) + " <- " + k.src);
    auto [merged, keys] = MergeValuesAndListOverrides(NativeOf(k.dst), NativeOf(k.src), "");
    EXPECT_EQ(util::MustMarshalJSON(merged), k.want);
    EXPECT_EQ(keys, k.overridden);
  }
}

TEST(EvaluateBundle, ConfigurationFromPolicy) {
  ostrel::Context ctx;
  setenv("DISCO_TEST_X", "5", 1);
  // A value that would add members if it were pasted into the JSON text.
  setenv("DISCO_TEST_Q", R"(v", "default_decision": "/hijacked)", 1);
  auto c = EvaluateBundle(ctx, "i1", nullptr,
                          ReadBundle(DiscoveryBundle("r1", R"(labels := {"x": "${DISCO_TEST_X}", "q": "${DISCO_TEST_Q}"}
default_decision := "/d/allow"
)")),
                          "data.disco");
  ASSERT_THAT(c, IsOk());
  ASSERT_TRUE(c->Labels.has_value());
  EXPECT_EQ(c->Labels->at("x"), "5");
  EXPECT_EQ(c->Labels->at("q"), R"(v", "default_decision": "/hijacked)");
  EXPECT_EQ(c->DefaultDecision, "/d/allow");

  EXPECT_THAT(EvaluateBundle(ctx, "i1", nullptr, ReadBundle(DiscoveryBundle("r1", "x := 1\n")), "data.disco.nothing"),
              HasMessage("undefined configuration"));
  EXPECT_THAT(EvaluateBundle(ctx, "i1", nullptr, ReadBundle(DiscoveryBundle("r1", "x := y\n")), "data.disco"),
              HasMessage(HasSubstr("var y is unsafe")));
}

// A manager booted with a discovery section, a discovery service on loopback, and the plug-in.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rest::testing::TempDir();
    srv_ = std::make_unique<TestServer>([this](const TestRequest& r) {
      ostrel::MutexLock l(mu_);
      return handler_(r);
    });
    Serve([](const TestRequest&) { return TestResponse{404}; });
  }
  void TearDown() override { Shutdown(); }
  void Serve(std::function<TestResponse(const TestRequest&)> h) {
    ostrel::MutexLock l(mu_);
    handler_ = std::move(h);
  }
  void ServeBundle(const std::string& tgz, const std::string& etag) {
    Serve([tgz, etag](const TestRequest& r) {
      if (r.Target != "/bundles/disco") return TestResponse{404};
      if (r.Headers.Get("If-None-Match") == etag) return TestResponse{304};
      TestResponse resp;
      resp.Body = tgz;
      resp.Headers.Add("ETag", etag);
      return resp;
    });
  }
  std::string BootText(const std::string& discovery_extra = "", const std::string& extra = "") {
    return R"({"services": {"disco": {"url": ")" + srv_->URL() + R"("}}, "persistence_directory": ")" + dir_ +
           R"(", "labels": {"region": "eu"}, "discovery": {"name": "disco", "trigger": "manual")" + discovery_extra +
           "}" + extra + "}";
  }
  void Boot(const std::string& text, hooks::Hooks h = {}) {
    store_ = storage::inmem::New();
    logger_ = std::make_shared<logging::RecordingLogger>();
    auto m = Manager::New(text, "i1", store_.get(), {plugins::Logger(logger_)});
    ASSERT_THAT(m, IsOk());
    m_ = std::move(*m);
    auto d = Discovery::New(*m_, {BootConfig(NativeOf(text)), Hooks(h)});
    ASSERT_THAT(d, IsOk());
    d_ = *d;
    m_->Register("discovery", d_);
    ASSERT_THAT(m_->Start(ctx_), IsOk());
  }
  void Shutdown() {
    if (m_) m_->Stop(ctx_);
    d_.reset();
    m_.reset();
  }
  std::string State(const std::string& name = "discovery") {
    auto s = m_->PluginStatus();
    return s.count(name) && s[name] ? s[name]->State : "<none>";
  }

  std::string dir_;
  ostrel::Mutex mu_;
  std::function<TestResponse(const TestRequest&)> handler_;
  std::unique_ptr<TestServer> srv_;
  ostrel::Context ctx_;
  std::unique_ptr<storage::Store> store_;
  std::shared_ptr<logging::RecordingLogger> logger_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<Discovery> d_;
};

constexpr const char* kDiscovered = R"(labels := {"region": "us", "team": "x"}
bundles := {"authz": {"service": "disco"}}
)";

TEST_F(DiscoveryTest, DiscoveredConfigurationUnderBootPrecedence) {
  Boot(BootText());
  EXPECT_EQ(State(), "NOT_READY");
  ServeBundle(DiscoveryBundle("r1", kDiscovered), "e1");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());

  EXPECT_EQ(State(), "OK");
  auto labels = m_->Labels();
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(labels->at("region"), "eu");
  EXPECT_EQ(labels->at("team"), "x");
  EXPECT_EQ(labels->at("id"), "i1");
  ASSERT_NE(m_->Plugin("bundle"), nullptr);
  bundle::Status s = d_->StatusForTesting();
  EXPECT_EQ(s.Name, "discovery");
  EXPECT_EQ(s.ActiveRevision, "r1");
  EXPECT_EQ(s.Type, "snapshot");
  EXPECT_EQ(s.Message, "Keys in the discovered configuration overridden by boot configuration: labels.region");
  EXPECT_THAT(logger_->Dump(), HasSubstr("Discovery update processed successfully. Etag updated to e1."));
  // The discovered bundle plug-in takes discovery's trigger mode.
  auto* bp = dynamic_cast<bundle::Plugin*>(m_->Plugin("bundle").get());
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->GetConfig().Bundles.at("authz").Config.Trigger, "manual");

  // Not modified: the error of the last failure is cleared, nothing else changes.
  Serve([](const TestRequest&) { return TestResponse{500}; });
  EXPECT_FALSE(d_->Trigger(ctx_).has_value());
  EXPECT_EQ(d_->StatusForTesting().Code, "bundle_error");
  ServeBundle(DiscoveryBundle("r1", kDiscovered), "e1");
  d_->DownloaderForTesting()->SetCache("e1");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests().back().Headers.Get("If-None-Match"), "e1");
  EXPECT_EQ(d_->StatusForTesting().Code, "");
  EXPECT_EQ(d_->StatusForTesting().ActiveRevision, "r1");

  // A second bundle that drops the team label and adds a status listener's view.
  std::vector<bundle::Status> seen;
  d_->RegisterListener("l", [&](const bundle::Status& st) { seen.push_back(st); });
  ServeBundle(DiscoveryBundle("r2", R"(labels := {"region": "eu"})"), "e2");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ActiveRevision, "r2");
  EXPECT_EQ(seen[0].Message, "");
  EXPECT_EQ(m_->Labels()->count("team"), 0u);

  // A discovered status section starts the status plug-in, which then receives discovery's status.
  ServeBundle(DiscoveryBundle("r3", R"(status := {"service": "disco"})"), "e3");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  auto sp = std::dynamic_pointer_cast<status::Plugin>(m_->Plugin("status"));
  ASSERT_NE(sp, nullptr);
  ServeBundle(DiscoveryBundle("r4", R"(status := {"service": "disco"})"), "e4");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  auto report = sp->Snapshot();
  ASSERT_TRUE(report.Discovery.has_value());
  EXPECT_EQ(report.Discovery->ActiveRevision, "r4");
}

TEST_F(DiscoveryTest, RefusedConfigurationsKeepTheOneInForce) {
  Boot(BootText(R"(, "signing": {"keyid": "k1"})", R"(, "keys": {"k1": {"key": "secret", "algorithm": "HS256"}})"));
  struct Case {
    std::string policy;
    std::string want;
  };
  const std::vector<Case> kCases = {
      {R"(services := {"disco": {"url": "http://127.0.0.1:1"}})", "updates to the discovery service are not allowed"},
      {R"(keys := {"k1": {"key": "secret", "algorithm": "HS512"}})",
       "updates to keys specified in the boot configuration are not allowed"},
      {"x := 1 if true\nx := 2 if true\n", "rule data.disco.x produced conflicting values"},
      {"default_decision := 5\n", "default_decision"},
  };
  int n = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.policy);
    // Signed with the boot key so that only the configuration itself is refused.
    std::vector<TarEntry> files = {{"/.manifest", R"({"revision": "bad", "roots": ["disco"]})"},
                                   {"/disco/config.lirra", "package disco\n" + k.policy}};
    ServeBundle(SignedBundle(files), "bad" + std::to_string(n++));
    auto st = d_->Trigger(ctx_);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr(k.want));
    EXPECT_THAT(d_->StatusForTesting().Message, HasSubstr(k.want));
    EXPECT_EQ(State(), "NOT_READY");
    EXPECT_EQ(m_->Labels()->count("team"), 0u);
    // The entity tag is cleared: the next request asks for the whole bundle.
    EXPECT_EQ(d_->DownloaderForTesting()->Trigger(ctx_).has_value(), false);
    EXPECT_EQ(srv_->Requests().back().Headers.Get("If-None-Match"), "");
  }
  // The same service repeated unchanged is accepted.
  ServeBundle(SignedBundle(
                  {{"/.manifest", R"({"revision": "ok", "roots": ["disco"]})"}, {"/disco/config.lirra", R"(package disco
services := {"disco": {"url": ")" + srv_->URL() + R"("}}
labels := {"team": "y"}
)"}}),
              "ok");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  EXPECT_EQ(m_->Labels()->at("team"), "y");
  EXPECT_EQ(State(), "OK");
}

// A configuration hook that sets a label, or fails.
class LabelHook final : public hooks::Hook, public hooks::ConfigDiscoveryHook {
 public:
  LabelHook(std::string value, bool fail) : value_(std::move(value)), fail_(fail) {}
  ostrel::Result<config::Config> OnConfigDiscovery(const ostrel::Context&, const config::Config& c) override {
    if (fail_) return ostrel::Unexpected(ostrel::Errorf("hook %s refused", value_));
    config::Config out = c;
    if (!out.Labels) out.Labels.emplace();
    (*out.Labels)["hooked"] = value_;
    return out;
  }

 private:
  std::string value_;
  bool fail_;
};

TEST_F(DiscoveryTest, ConfigurationHooks) {
  hooks::Hooks ok;
  ok.Append(std::make_shared<LabelHook>("yes", false));
  Boot(BootText(), ok);
  ServeBundle(DiscoveryBundle("r1", kDiscovered), "e1");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  EXPECT_EQ(m_->Labels()->at("hooked"), "yes");
  Shutdown();

  hooks::Hooks failing;
  failing.Append(std::make_shared<LabelHook>("a", true));
  failing.Append(std::make_shared<LabelHook>("b", true));
  Boot(BootText(), failing);
  auto st = d_->Trigger(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "hook a refused\nhook b refused");
  EXPECT_EQ(m_->Labels()->count("team"), 0u);
}

TEST_F(DiscoveryTest, PersistedBundleIsActivatedAtStart) {
  const std::string text = BootText(R"(, "persist": true)");
  Boot(text);
  ServeBundle(DiscoveryBundle("r1", kDiscovered), "e1");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  const fs::path file = fs::path(dir_) / "bundles" / "disco" / "bundle.tar.gz";
  EXPECT_TRUE(fs::exists(file));
  Shutdown();

  // The service is down: the configuration comes from disk, and the plug-in is ready at once.
  Serve([](const TestRequest&) { return TestResponse{500}; });
  Boot(text);
  EXPECT_EQ(State(), "OK");
  EXPECT_EQ(m_->Labels()->at("team"), "x");
  EXPECT_EQ(m_->Labels()->at("region"), "eu");
  EXPECT_NE(m_->Plugin("bundle"), nullptr);
  EXPECT_EQ(d_->StatusForTesting().ActiveRevision, "r1");
  EXPECT_THAT(logger_->Dump(), HasSubstr("Discovery bundle loaded from disk and activated successfully."));
  // Activation from disk sets no entity tag: the first download asks for the whole bundle.
  EXPECT_FALSE(d_->Trigger(ctx_).has_value());
  EXPECT_EQ(srv_->Requests().back().Headers.Get("If-None-Match"), "");
  Shutdown();

  // A bundle that cannot be written stays applied, but the failure shows and the write is retried.
  fs::remove_all(fs::path(dir_) / "bundles");
  fs::create_directories(fs::path(dir_) / "bundles");
  std::ofstream(fs::path(dir_) / "bundles" / "disco") << "in the way";
  Boot(text);
  ServeBundle(DiscoveryBundle("r2", kDiscovered), "e2");
  EXPECT_FALSE(d_->Trigger(ctx_).has_value());
  EXPECT_EQ(m_->Labels()->at("team"), "x");
  EXPECT_NE(d_->StatusForTesting().Code, "");
  EXPECT_THAT(logger_->Dump(), HasSubstr("Persisting discovery bundle to disk failed"));
  EXPECT_EQ(State(), "NOT_READY");
  fs::remove(fs::path(dir_) / "bundles" / "disco");
  ASSERT_THAT(d_->Trigger(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests().back().Headers.Get("If-None-Match"), "");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(State(), "OK");
}

TEST_F(DiscoveryTest, WithoutSectionBuildsTheBootPluginSet) {
  store_ = storage::inmem::New();
  auto m = Manager::New(R"({"services": {"s": {"url": ")" + srv_->URL() + R"("}},
                            "bundles": {"authz": {"trigger": "manual"}}})",
                        "i1", store_.get());
  ASSERT_THAT(m, IsOk());
  m_ = std::move(*m);
  auto d = Discovery::New(*m_, {});
  ASSERT_THAT(d, IsOk());
  d_ = *d;
  EXPECT_THAT(m_->Plugins(), ElementsAre("bundle"));
  m_->Register("discovery", d_);
  EXPECT_EQ(d_->GetTriggerMode(), std::nullopt);
  ASSERT_THAT(m_->Start(ctx_), IsOk());
  EXPECT_EQ(State(), "OK");
  EXPECT_THAT(d_->Trigger(ctx_), IsOk());
  EXPECT_TRUE(srv_->Requests().empty());
}

}  // namespace
}  // namespace pexo::plugins::discovery
