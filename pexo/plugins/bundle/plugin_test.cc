/*
 * Tests bundle configuration parsing, status reporting, directory-name escaping and the bundle
 * plug-in running inside a real manager. The fixture joins a local HTTP test server, an in-memory
 * store and the plug-in. A test installs a response with Serve, starts the manager with Boot,
 * calls Trigger, then reads the outcome from the plug-in's status, the store and the manager's
 * plug-in state. The configured trigger is "manual", so downloads happen when a test asks for
 * them. The persistence directory and the server outlive a Shutdown, which lets a second Boot act
 * as a restart.
 */
#include "internal/core/mutex.h"
#include "pexo/plugins/bundle/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/testing.h"
#include "pexo/bundle/reader.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/sign.h"
#include "pexo/bundle/testutil.h"
#include "pexo/download/oci_layout.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/json.h"

namespace pexo::plugins::bundle {
namespace {

namespace fs = std::filesystem;
using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::pexo::bundle::testutil::TarEntry;
using rest::testing::TestRequest;
using rest::testing::TestResponse;
using rest::testing::TestServer;
using ::testing::ElementsAre;

// The root "a" in the manifest covers both the data under "a" and the policy's package a. The data
// is the same for any revision, so /a/v reads back as 1 once a bundle is active. The policy
// argument lets a test supply a module that fails to compile.
std::vector<TarEntry> Files(const std::string& revision, const std::string& policy = "package a\nallow := true\n") {
  return {{"/.manifest", R"({"revision": ")" + revision + R"(", "roots": ["a"]})"},
          {"/data.json", R"({"a": {"v": 1}})"},
          {"/a/policy.lirra", policy}};
}

// Packs the files twice: first without a signature, to obtain a parsed bundle that
// GenerateSignature can sign, then again with the resulting token added as /.signatures.json. The
// same files go into both archives, so the signed contents match what the plug-in reads.
std::string Signed(const std::vector<TarEntry>& files, const std::string& secret) {
  auto reader =
      ::pexo::bundle::NewReader(::pexo::bundle::NewOwningMemoryStream(::pexo::bundle::testutil::MakeTarGz(files)));
  // This first archive has no signature yet and is read just to be signed, so verification has to
  // be off here.
  reader->WithSkipBundleVerification(true);
  auto b = reader->Read();
  EXPECT_THAT(b, IsOk());
  ::pexo::bundle::SigningConfig sc;
  sc.Key = secret;
  sc.Algorithm = "HS256";
  EXPECT_THAT(::pexo::bundle::GenerateSignature(*b, sc, "k1", false), IsOk());
  auto all = files;
  // The token is placed between quotes without escaping, so it must not contain a quote or a
  // backslash.
  all.push_back({"/.signatures.json", R"({"signatures":[")" + (*b->Signatures.Signatures)[0] + R"("]})"});
  return ::pexo::bundle::testutil::MakeTarGz(all);
}

// The status is left at its default. The tag matters to the handlers that compare it with
// If-None-Match and answer 304 when the client already holds it.
TestResponse Archive(const std::string& tgz, const std::string& etag) {
  TestResponse r;
  r.Body = tgz;
  r.Headers.Add("ETag", etag);
  r.Headers.Add("Content-Type", "application/gzip");
  return r;
}

// Without keys or a trigger argument the builder gets an empty key map and no imposed trigger
// mode, so each bundle's own settings and the defaults decide.
ostrel::Result<std::optional<Config>> ParseBundles(const std::string& raw, std::vector<std::string> services,
                                                   config::KeysMap keys = {},
                                                   std::optional<std::string> trigger = std::nullopt) {
  return ConfigBuilder()
      .WithBytes(raw)
      .WithServices(std::move(services))
      .WithKeyConfigs(keys)
      .WithTriggerMode(trigger)
      .Parse();
}

TEST(ConfigBuilder, Sources) {
  // One document covers several defaulting rules. With the single service "s", a bundle that names
  // no service gets that one, and the resource is built as "bundles/" plus the name. The path is
  // cleaned on the way, so "x/../y" ends up as "bundles/y".
  auto c = ParseBundles(R"({"authz": {}, "gone": null, "x/../y": {"service": "s"},
                           "local": {"resource": "file:///tmp/b.tar.gz", "service": "nope"},
                           "small": {"size_limit_bytes": 1}, "zero": {"size_limit_bytes": 0}})",
                        {"s"});
  ASSERT_THAT(c, IsOk());
  ASSERT_TRUE(c->has_value());
  const auto& b = (*c)->Bundles;
  // A null entry is dropped instead of becoming a bundle with default settings.
  EXPECT_EQ(b.count("gone"), 0u);
  EXPECT_EQ(b.at("authz").Resource, "bundles/authz");
  EXPECT_EQ(b.at("authz").Service, "s");
  EXPECT_EQ(b.at("x/../y").Resource, "bundles/y");
  EXPECT_EQ(b.at("local").Service, "nope");
  EXPECT_EQ(b.at("small").SizeLimitBytes, 1);
  // An explicit zero counts as unset and takes the default limit, while 1 above is kept as given.
  EXPECT_EQ(b.at("zero").SizeLimitBytes, kDefaultSizeLimitBytes);
  EXPECT_EQ(b.at("authz").Config.Trigger, "periodic");
  // A double negative: this passes when IsMultiBundle() is true.
  EXPECT_FALSE((*c)->IsMultiBundle() == false);

  struct Case {
    const char* raw;
    std::vector<std::string> services;
    std::optional<std::string> trigger;
    bool keys;
    const char* want;
  };
  // The rows break one rule apiece: an unknown service, no service to fall back on, a signing
  // block without any keys, a bundle trigger that contradicts the imposed one, and a polling
  // minimum without its maximum.
  const Case kCases[] = {
      {R"({"b": {"service": "nope"}})",
       {"s"},
       {},
       false,
       R"(invalid configuration for bundle "b": service name "nope" not found)"},
      {R"({"b": {}})", {}, {}, false, R"(invalid configuration for bundle "b": service name "" not found)"},
      {R"({"b": {"signing": {}}})",
       {"s"},
       {},
       false,
       R"(invalid configuration for bundle "b": no verification keys configured)"},
      {R"({"b": {"trigger": "periodic"}})",
       {"s"},
       "manual",
       false,
       R"(invalid configuration for bundle "b": trigger mode mismatch: manual and periodic (hint: check discovery configuration))"},
      {R"({"b": {"polling": {"min_delay_seconds": 5}}})",
       {"s"},
       {},
       false,
       R"(invalid configuration for bundle "b": polling configuration missing 'max_delay_seconds')"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.raw);
    // The key map stays empty for all rows, which is what makes the row with an empty signing
    // block fail.
    config::KeysMap keys;
    EXPECT_THAT(ParseBundles(k.raw, k.services, keys, k.trigger), HasMessage(k.want));
  }
  // A bundle without a trigger of its own takes the imposed mode instead of the "periodic" default
  // seen earlier.
  auto manual = ParseBundles(R"({"b": {}})", {"s"}, {}, "manual");
  ASSERT_THAT(manual, IsOk());
  EXPECT_EQ((*manual)->Bundles.at("b").Config.Trigger, "manual");

  // Keys but no signing block: signatures become optional, not absent.
  config::KeysMap keys{{"k1", std::make_shared<keys::Config>(keys::Config{"secret", "", "HS256", ""})}};
  auto opt = ParseBundles(R"({"b": {}})", {"s"}, keys);
  ASSERT_THAT(opt, IsOk());
  ASSERT_NE((*opt)->Bundles.at("b").Signing, nullptr);
  EXPECT_TRUE((*opt)->Bundles.at("b").Signing->signatureOptional);
}

TEST(ParseConfig, LegacySection) {
  // The older section describes a single bundle directly, with its name as a field instead of a
  // map key. It must still land in the same Bundles map, keyed by that name.
  auto c = ParseConfig(R"({"name": "authz", "service": "s"})", {"s"});
  ASSERT_THAT(c, IsOk());
  ASSERT_TRUE(c->has_value());
  EXPECT_FALSE((*c)->IsMultiBundle());
  const Source& s = (*c)->Bundles.at("authz");
  EXPECT_EQ(s.Resource, "bundles/authz");
  EXPECT_EQ(s.Service, "s");
  EXPECT_FALSE(s.Persist);
  EXPECT_EQ(s.SizeLimitBytes, kDefaultSizeLimitBytes);
  // Slashes around the prefix are trimmed before joining, so "/p/" and "b" give "p/b". Without a
  // prefix the first part is "bundles", as checked above.
  EXPECT_EQ(ParseConfig(R"({"name": "b", "prefix": "/p/"})", {"s"}).value()->Bundles.at("b").Resource, "p/b");
  EXPECT_THAT(ParseConfig(R"({"service": "s"})", {"s"}), HasMessage(R"(invalid bundle name "")"));
  // Empty input is a success that holds no configuration, which callers must tell apart from an
  // error: value() unwraps the result, has_value() asks the optional inside.
  EXPECT_FALSE(ParseConfig("", {"s"}).value().has_value());
  // The older section honours its signature settings instead of dropping them.
  const std::string legacy = R"({"name": "b", "signing": {"keyid": "k1"}, "persist": true, "size_limit_bytes": 5})";
  // The same document is parsed twice. Without keys the named "k1" cannot be resolved and parsing
  // fails; with the key map below it succeeds.
  EXPECT_THAT(ParseConfig(legacy, {"s"}), HasMessage(R"(invalid configuration for bundle "b": key id k1 not found)"));
  config::KeysMap keys{{"k1", std::make_shared<keys::Config>(keys::Config{"secret", "", "HS256", ""})}};
  auto signed_legacy = ParseConfig(legacy, {"s"}, keys);
  ASSERT_THAT(signed_legacy, IsOk());
  const Source& ls = (*signed_legacy)->Bundles.at("b");
  ASSERT_NE(ls.Signing, nullptr);
  EXPECT_EQ(ls.Signing->KeyID, "k1");
  EXPECT_TRUE(ls.Persist);
  EXPECT_EQ(ls.SizeLimitBytes, 5);
}

TEST(Status, ErrorsAndForms) {
  Status s;
  s.Name = "b";
  // The activation is recorded before the error so that the last check can show that neither
  // setting nor clearing an error touches the active revision.
  s.SetActivateSuccess("r1");
  s.SetError(ostrel::Wrap(download::NewHTTPError(404), "download failed"));
  EXPECT_EQ(s.Code, "bundle_error");
  EXPECT_EQ(s.HTTPCode, "404");
  EXPECT_EQ(s.Message, "download failed: server replied with Not Found");
  std::string json = util::MustMarshalJSON(s.ToNative());
  // The code is held as text in the struct but written to JSON as a number, without quotes.
  EXPECT_THAT(json, ::testing::HasSubstr(R"("http_code":404)"));
  // A time that was not set is written as the first instant of year 1, not as the 1970 epoch.
  EXPECT_THAT(json, ::testing::HasSubstr(R"("last_request":"0001-01-01T00:00:00Z")"));
  s.SetError(std::nullopt);
  EXPECT_TRUE(s.Code.empty() && s.HTTPCode.empty() && s.Message.empty());
  EXPECT_EQ(s.ActiveRevision, "r1");

  auto err = NewBundleError("b", download::NewHTTPError(503));
  // The typed error can be recovered from the generic one, which lets a caller read the HTTP code
  // as an integer instead of parsing the message.
  const Error* be = ostrel::As<Error>(err);
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->HTTPCode, 503);
  EXPECT_EQ(err.message(),
            "Bundle name: b, Code: bundle_error, HTTPCode: 503, Message: server replied with Service Unavailable");
  // 1,500,000,000 ns is 1.5 s after the epoch. The fraction is written without trailing zeros.
  EXPECT_EQ(FormatTime(Status::Time(std::chrono::nanoseconds(1500000000))), "1970-01-01T00:00:01.5Z");
}

TEST(NormalizedBundleName, StaysInsideTheDirectory) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Dots are escaped when the whole name is "." or "..", since those would name the directory
  // itself or its parent. Within a longer name they are harmless and stay, as in "a.b-c_d" and
  // "..%2Fetc". The empty name maps to "%", which is still a usable path component.
  const Case kCases[] = {
      {"authz", "authz"},     {"a.b-c_d", "a.b-c_d"}, {"..", "%2E%2E"},        {".", "%2E"},
      {"../etc", "..%2Fetc"}, {"a/b", "a%2Fb"},       {"a\\b:c", "a%5Cb%3Ac"}, {"", "%"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NormalizedBundleName(c.in), c.want) << c.in;
    EXPECT_EQ(NormalizedBundleName(c.in).find('/'), std::string::npos);
  }
}

// A manager over an in-memory store, a bundle server, and the plug-in for one bundle "authz".
class PluginTest : public ::testing::Test {
 protected:
  // The server's callback looks up handler_ under mu_ for each request, so Serve can change the
  // answers while the server keeps running.
  void SetUp() override {
    dir_ = rest::testing::TempDir();
    srv_ = std::make_unique<TestServer>([this](const TestRequest& r) {
      ostrel::MutexLock l(mu_);
      return handler_(r);
    });
    // Gives handler_ a target before a test makes any request; calling an empty std::function
    // would throw.
    Serve([](const TestRequest&) { return TestResponse{404}; });
  }
  void TearDown() override { Shutdown(); }
  void Serve(std::function<TestResponse(const TestRequest&)> h) {
    ostrel::MutexLock l(mu_);
    handler_ = std::move(h);
  }
  // source is the JSON for the bundle "authz". extra is appended after the top-level "bundles"
  // member and service_extra inside the service object, so a non-empty value for either must begin
  // with a comma.
  void Boot(const std::string& source = R"({"trigger": "manual", "persist": true})", const std::string& extra = "",
            const std::string& service_extra = "") {
    // The store is new on each Boot while dir_ stays. The manager is handed a raw pointer to the
    // store, so Shutdown must come before a second Boot: replacing store_ would destroy the store
    // under a live manager.
    store_ = storage::inmem::New();
    std::string cfg = R"({"services": {"s": {"url": ")" + srv_->URL() + "\"" + service_extra +
                      R"(}}, "persistence_directory": ")" + dir_ + R"(", "bundles": {"authz": )" + source + "}" +
                      extra + "}";
    auto m = Manager::New(cfg, "i1", store_.get());
    ASSERT_THAT(m, IsOk());
    m_ = std::move(*m);
    auto bc = ConfigBuilder()
                  .WithBytes(m_->GetConfig().Bundles)
                  .WithServices(m_->Services())
                  .WithKeyConfigs(m_->PublicKeys())
                  .Parse();
    ASSERT_THAT(bc, IsOk());
    plugin_ = std::make_shared<Plugin>(**bc, m_.get());
    m_->Register("bundle", plugin_);
    ASSERT_THAT(m_->Start(ctx_), IsOk());
  }
  // The manager is stopped first, while the plug-in still exists, and the plug-in reference is
  // dropped before the manager it was given a pointer to. The null check allows a repeated call,
  // as when a test shuts down itself and TearDown follows.
  void Shutdown() {
    if (m_) m_->Stop(ctx_);
    plugin_.reset();
    m_.reset();
  }
  // Returns the value at path as JSON text. A failed read leaves "<missing>" in place and the
  // transaction still succeeds, so tests can check for absence as an ordinary result.
  std::string Data(const std::string& path) {
    std::string out = "<missing>";
    storage::TransactionParams read;
    EXPECT_THAT(storage::Txn(ctx_, *store_, read,
                             [&](storage::Transaction& t) -> ostrel::Status {
                               auto d = store_->Read(ctx_, t, storage::MustParsePath(path));
                               if (d) out = util::MustMarshalJSON(d->native);
                               return ostrel::OkStatus();
                             }),
                IsOk());
    return out;
  }
  // Returns a copy, so a status taken before a later Trigger does not change. at() throws if
  // "authz" has no status.
  Status StatusOf() { return plugin_->StatusesForTesting().at("authz"); }
  std::string State() {
    auto s = m_->PluginStatus();
    return s.count("bundle") && s["bundle"] ? s["bundle"]->State : "<none>";
  }

  // Members are destroyed in reverse order, so the plug-in and manager go before the store they
  // refer to, and the server goes before the handler and mutex its callback uses.
  std::string dir_;
  ostrel::Mutex mu_;
  std::function<TestResponse(const TestRequest&)> handler_;
  std::unique_ptr<TestServer> srv_;
  ostrel::Context ctx_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<Plugin> plugin_;
};

TEST_F(PluginTest, ActivatesThenHandles304And500) {
  Boot();
  EXPECT_EQ(State(), "NOT_READY");
  EXPECT_THAT(plugin_->NotActivated(), ElementsAre("authz"));
  std::string tgz = ::pexo::bundle::testutil::MakeTarGz(Files("r1"));
  Serve([&](const TestRequest& r) {
    // The first request carries no matching tag and gets the archive; once the client sends "e1"
    // it gets 304 with no body.
    return r.Headers.Get("If-None-Match") == "e1" ? TestResponse{304} : Archive(tgz, "e1");
  });
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  EXPECT_EQ(StatusOf().ActiveRevision, "r1");
  EXPECT_EQ(StatusOf().Type, "snapshot");
  EXPECT_EQ(Data("/a/v"), "1");
  EXPECT_EQ(State(), "OK");
  ASSERT_NE(m_->GetCompiler(), nullptr);
  EXPECT_EQ(m_->GetCompiler()->Modules.size(), 1u);
  // Remembered to show that a 304 does not activate the bundle again.
  int64_t activations = plugin_->ActivationsForTesting();

  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests().back().Headers.Get("If-None-Match"), "e1");
  EXPECT_EQ(plugin_->ActivationsForTesting(), activations);

  Serve([](const TestRequest&) { return TestResponse{500}; });
  auto st = plugin_->Trigger(ctx_);
  ASSERT_FALSE(st.has_value());
  // Trigger returns its failures as a list of bundle errors. Just one bundle is configured, so
  // there is one member.
  const Errors* errs = ostrel::As<Errors>(st.error());
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Members.size(), 1u);
  EXPECT_EQ(ostrel::As<Error>(errs->Members[0])->HTTPCode, 500);
  Status s = StatusOf();
  EXPECT_EQ(s.Code, "bundle_error");
  EXPECT_EQ(s.HTTPCode, "500");
  EXPECT_EQ(s.Message, "server replied with Internal Server Error");
  // A failed download leaves the active bundle in force: the revision stays r1 and the plug-in
  // stays ready, though the status shows the error.
  EXPECT_EQ(s.ActiveRevision, "r1");
  EXPECT_TRUE(plugin_->NotActivated().empty());
  EXPECT_EQ(State(), "OK");
  // After the failure the loader holds the active bundle's tag again.
  Serve([&](const TestRequest& r) {
    return r.Headers.Get("If-None-Match") == "e1" ? TestResponse{304} : Archive(tgz, "e1");
  });
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests().back().Headers.Get("If-None-Match"), "e1");
  // A 304 for the active tag also clears the earlier error.
  EXPECT_TRUE(StatusOf().Code.empty());
}

TEST_F(PluginTest, PersistedBundleIsActivatedAtRestartWithTheServerDown) {
  Boot();
  std::string tgz = ::pexo::bundle::testutil::MakeTarGz(Files("r7"));
  Serve([&](const TestRequest&) { return Archive(tgz, "e7"); });
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  fs::path file = fs::path(dir_) / "bundles" / "authz" / "bundle.tar.gz";
  ASSERT_TRUE(fs::exists(file));
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), "bundle.tar.gz");  // no temporary file left behind
  }
  Shutdown();
  // With the server stopped and a new store on the next Boot, the file on disk is the remaining
  // source of the bundle. No Trigger follows either, so the activation has to happen during Start.
  srv_->Stop();

  Boot();
  EXPECT_EQ(StatusOf().ActiveRevision, "r7");
  EXPECT_EQ(Data("/a/v"), "1");
  EXPECT_EQ(State(), "OK");
}

// A bundle that cannot be written to disk is still active, but the failure is reported, not hidden
// behind the older file that the next start would activate.
TEST_F(PluginTest, PersistenceFailureIsReported) {
  Boot();
  std::string tgz = ::pexo::bundle::testutil::MakeTarGz(Files("r1"));
  Serve([&](const TestRequest&) { return Archive(tgz, "e1"); });
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  fs::path bundle_dir = fs::path(dir_) / "bundles" / "authz";
  // A regular file now has the name of the bundle's directory, so the new archive cannot be stored
  // beneath it.
  fs::remove_all(bundle_dir);
  std::ofstream(bundle_dir.string()) << "in the way";
  std::string tgz2 = ::pexo::bundle::testutil::MakeTarGz(Files("r2"));
  Serve([&](const TestRequest&) { return Archive(tgz2, "e2"); });
  EXPECT_FALSE(plugin_->Trigger(ctx_).has_value());
  EXPECT_EQ(StatusOf().Code, "bundle_error");
  EXPECT_EQ(Data("/a/v"), "1");
}

TEST_F(PluginTest, CompileErrorsKeepTheBundleNotActivated) {
  Boot();
  // y is not defined in package a, so the archive can be read but its policy does not compile.
  std::string bad = ::pexo::bundle::testutil::MakeTarGz(Files("r2", "package a\nallow := y\n"));
  Serve([&](const TestRequest&) { return Archive(bad, "e2"); });
  EXPECT_FALSE(plugin_->Trigger(ctx_).has_value());
  Status s = StatusOf();
  EXPECT_EQ(s.Message, "error(s) occurred while compiling module(s)");
  // The message is a fixed summary; the individual compile errors are kept in Errors.
  EXPECT_FALSE(s.Errors.empty());
  EXPECT_THAT(plugin_->NotActivated(), ElementsAre("authz"));
  EXPECT_EQ(Data("/a/v"), "<missing>");  // the failed transaction left nothing
  EXPECT_EQ(State(), "NOT_READY");
}

TEST_F(PluginTest, SignedBundlesAreVerified) {
  Boot(R"({"trigger": "manual", "signing": {"keyid": "k1"}})",
       R"(, "keys": {"k1": {"key": "secret", "algorithm": "HS256"}})");
  std::string unsigned_tgz = ::pexo::bundle::testutil::MakeTarGz(Files("r1"));
  Serve([&](const TestRequest&) { return Archive(unsigned_tgz, "e1"); });
  EXPECT_FALSE(plugin_->Trigger(ctx_).has_value());
  EXPECT_EQ(StatusOf().Message, "bundle missing .signatures.json file");
  // Same files and same key id, but another secret: the signature entry is present and only its
  // value does not match the configured key.
  std::string forged = Signed(Files("r1"), "other-secret");
  Serve([&](const TestRequest&) { return Archive(forged, "e1"); });
  EXPECT_FALSE(plugin_->Trigger(ctx_).has_value());
  std::string good = Signed(Files("r1"), "secret");
  Serve([&](const TestRequest&) { return Archive(good, "e1"); });
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  EXPECT_EQ(StatusOf().ActiveRevision, "r1");
}

TEST_F(PluginTest, RegistryServicesUseTheOCIDownloader) {
  // A registry with one manifest under "1.0" whose layer is the bundle archive.
  std::string tgz = ::pexo::bundle::testutil::MakeTarGz(Files("r1"));
  // Digests have the form "sha256:" plus hex. The last check cuts those seven characters off,
  // because blobs are stored in a directory named after the algorithm.
  auto digest = [](const std::string& c) { return ::pexo::download::oci::SHA256Digest(c); };
  std::string manifest =
      R"({"schemaVersion": 2, "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", )"
      R"("digest": ")" +
      digest(tgz) + R"(", "size": )" + std::to_string(tgz.size()) + "}]}";
  Serve([&](const TestRequest& r) {
    TestResponse resp;
    // The manifest is served under its tag and under its digest, so the client may resolve the tag
    // first and then fetch by digest.
    if (r.Target == "/v2/org/b/manifests/1.0" || r.Target == "/v2/org/b/manifests/" + digest(manifest)) {
      resp.Body = manifest;
      resp.Headers.Add("Content-Type", "application/vnd.oci.image.manifest.v1+json");
      resp.Headers.Add("Docker-Content-Digest", digest(manifest));
    } else if (r.Target == "/v2/org/b/blobs/" + digest(tgz)) {
      resp.Body = tgz;
    } else {
      resp.Status = 404;
    }
    return resp;
  });
  Boot(R"({"trigger": "manual", "resource": "localhost/org/b:1.0"})", "", R"(, "type": "OCI")");
  ASSERT_EQ(plugin_->Loaders().size(), 1u);
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  EXPECT_EQ(StatusOf().ActiveRevision, "r1");
  EXPECT_EQ(Data("/a/v"), "1");
  // The local store lives under the persistence directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/oci/blobs/sha256/" + digest(tgz).substr(7)));
}

TEST_F(PluginTest, ReconfigureRemovesAndKeeps) {
  Boot();
  std::string tgz = ::pexo::bundle::testutil::MakeTarGz(Files("r1"));
  Serve([&](const TestRequest&) { return Archive(tgz, "e1"); });
  ASSERT_THAT(plugin_->Trigger(ctx_), IsOk());
  int64_t activations = plugin_->ActivationsForTesting();
  // Passing the current configuration back must keep the loader and must not activate anything
  // again.
  plugin_->Reconfigure(ctx_, std::any(plugin_->GetConfig()));
  EXPECT_EQ(plugin_->ActivationsForTesting(), activations);
  EXPECT_EQ(plugin_->Loaders().size(), 1u);

  // A configuration without bundles removes the loader and its status and also erases the bundle's
  // data from the store.
  Config none;
  plugin_->Reconfigure(ctx_, std::any(none));
  EXPECT_TRUE(plugin_->Loaders().empty());
  EXPECT_TRUE(plugin_->StatusesForTesting().empty());
  EXPECT_EQ(Data("/a/v"), "<missing>");
}

}  // namespace
}  // namespace pexo::plugins::bundle
