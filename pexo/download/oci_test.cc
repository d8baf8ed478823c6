/*
 * Downloads bundles from an in-process registry on loopback and checks what reaches the callback,
 * the wire and the disk; reference parsing and the layout store are also tested directly. Content
 * is built bottom up: a gzipped bundle becomes a layer descriptor, descriptors go into manifest or
 * index JSON, and a tag names the root's digest. A test publishes first, then triggers the
 * downloader, whose requests pass the registry's token handshake. The callback records updates
 * under the fixture's mutex, and the tests read copies of them. The registry guards its content
 * and tags with a mutex of its own.
 */
#include "internal/core/mutex.h"
#include "pexo/download/oci.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/testing.h"
#include "pexo/bundle/testutil.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/util/json.h"

namespace pexo::download {
namespace {

namespace fs = std::filesystem;
using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using rest::testing::TestRequest;
using rest::testing::TestResponse;
using rest::testing::TestServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The revision is spliced into the JSON unescaped, so it must hold no quotes or backslashes. Equal
// revisions must give equal bytes: tests call this again to compare with the downloaded content,
// and the separate blob host serves a second build under the first one's digest.
std::string BundleTar(const std::string& revision) {
  return bundle::testutil::MakeTarGz({
      {"/.manifest", R"({"revision": ")" + revision + R"(", "roots": ["a"]})"},
      {"/a/policy.lirra", "package a\nallow := true\n"},
  });
}

// Digest and size are computed from the content, so the result matches it by construction. Tests
// that want a mismatch change a field afterwards or pair the descriptor with other content.
oci::Descriptor Desc(std::string_view media_type, const std::string& content) {
  oci::Descriptor d;
  d.MediaType = std::string(media_type);
  d.Digest = oci::SHA256Digest(content);
  d.Size = static_cast<int64_t>(content.size());
  return d;
}

std::string DescJSON(const oci::Descriptor& d) { return util::MustMarshalJSON(oci::DescriptorToNative(d)); }

// The config entry is fixed and names the two-byte "{}" blob that FakeRegistry adds in its
// constructor. Media types and digests of the layers come from the descriptors; whether the layers
// exist in a registry is not checked here.
std::string ManifestJSON(const std::vector<oci::Descriptor>& layers) {
  std::string out =
      R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json", )"
      R"("config": {"mediaType": "application/vnd.oci.empty.v1+json", "digest": )"
      R"("sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a", "size": 2}, "layers": [)";
  // The separator goes before each element but the first, so no layers give "[]" and two give
  // "[{...}, {...}]".
  for (size_t i = 0; i < layers.size(); ++i) out += (i ? ", " : "") + DescJSON(layers[i]);
  return out + "]}";
}

// Entries may describe manifests or further indexes, which is how the nesting case stacks one
// index on another.
std::string IndexJSON(const std::vector<oci::Descriptor>& manifests) {
  std::string out = R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json", "manifests": [)";
  for (size_t i = 0; i < manifests.size(); ++i) out += (i ? ", " : "") + DescJSON(manifests[i]);
  return out + "]}";
}

// A registry on loopback: content by digest, tags naming a digest, a token service that wants the
// service's credential, and optionally blobs redirected to a second host.
class FakeRegistry {
 public:
  FakeRegistry() {
    srv_ = std::make_unique<TestServer>([this](const TestRequest& r) { return Handle(r); });
    // Manifests from ManifestJSON name this blob as their config, so copying their graph needs it
    // to be present.
    Add("application/vnd.oci.empty.v1+json", "{}");
  }

  // Content is keyed by its digest: adding the same bytes twice keeps one entry, with the media
  // type of the later call. The returned descriptor is what a manifest, an index or SetTag takes.
  oci::Descriptor Add(std::string_view media_type, const std::string& content) {
    ostrel::MutexLock l(mu_);
    oci::Descriptor d = Desc(media_type, content);
    content_[d.Digest] = {std::string(media_type), content};
    return d;
  }
  // Stores the digest alone, so the content has to be added as well or requests for the tag get
  // 404. Setting a tag again moves it, while the former content stays reachable by digest.
  void SetTag(const std::string& tag, const oci::Descriptor& d) {
    ostrel::MutexLock l(mu_);
    tags_[tag] = d.Digest;
  }
  void SetOmitDigestHeader(bool yes) { omitDigest_ = yes; }
  // HEAD answers carry no manifest type, or one with parameters.
  void SetHeadContentType(std::string t) {
    ostrel::MutexLock l(mu_);
    headType_ = std::move(t);
  }
  void SetBlobHost(std::string url) { blobHost_ = std::move(url); }
  void Corrupt(const oci::Descriptor& d) {
    ostrel::MutexLock l(mu_);
    // Flips the lowest bit of the first byte but keeps the entry under its old digest, so the body
    // has the right size and the wrong hash. The content must have been added before and must not
    // be empty.
    content_[d.Digest].second[0] ^= 1;
  }

  std::string URL() const { return srv_->URL(); }
  std::vector<TestRequest> Requests() const { return srv_->Requests(); }

 private:
  // The order of the checks matters. The token path comes first because it wants the service's
  // credential, not the registry token; then come the repository prefix, the challenge, and last
  // the lookup, so a missing tag shows as 404 only to a client that holds the token.
  TestResponse Handle(const TestRequest& r) {
    ostrel::MutexLock l(mu_);
    // rfind with position 0 can match only at the start, so this is a prefix test. The "?" is part
    // of it because the client adds service and scope to the realm as a query.
    if (r.Target.rfind("/token?", 0) == 0) {
      // "secret", base64-encoded as the bearer credential is for registries.
      if (r.Headers.Get("Authorization") != "Bearer c2VjcmV0") return TestResponse{403};
      return TestResponse{200, {}, R"({"token": "registry-token"})"};
    }
    const std::string prefix = "/v2/org/bundle/";
    if (r.Target.rfind(prefix, 0) != 0) return TestResponse{404};
    // The service's own credential fails this test too, and that starts the handshake: a HEAD with
    // "Bearer c2VjcmV0" gets 401, the token service hands out "registry-token", and the repeated
    // HEAD passes.
    if (r.Headers.Get("Authorization") != "Bearer registry-token") {
      TestResponse resp{401};
      // The realm is an absolute URL on this same server, so token requests show up in Requests()
      // beside the registry requests.
      resp.Headers.Add("WWW-Authenticate", "Bearer realm=\"" + srv_->URL() +
                                               "/token\",service=\"fake\",scope=\"repository:org/bundle:pull\"");
      return resp;
    }
    std::string rest = r.Target.substr(prefix.size());
    bool manifest = rest.rfind("manifests/", 0) == 0;
    // Takes what follows the first slash: "manifests/1.0" gives "1.0" and "blobs/sha256:..." gives
    // the digest. Without a slash npos + 1 wraps to 0 and the whole rest is used.
    std::string ref = rest.substr(rest.find('/') + 1);
    // A tag is replaced by its digest; a digest is not a key of tags_ and passes unchanged. From
    // here on ref is a digest, which the header below relies on.
    if (auto t = tags_.find(ref); t != tags_.end()) ref = t->second;
    auto it = content_.find(ref);
    if (it == content_.end()) return TestResponse{404};
    // Runs after the lookup, so an unknown blob is still a 404 here. Manifests are served
    // directly, and the target path is kept on the other host.
    if (!manifest && !blobHost_.empty()) {
      TestResponse resp{307};
      resp.Headers.Add("Location", blobHost_ + r.Target);
      return resp;
    }
    TestResponse resp{200, {}, it->second.second};
    // The override touches HEAD answers alone. A GET still reports the stored type, whatever HEAD
    // claimed.
    resp.Headers.Add("Content-Type", r.Method == "HEAD" && headType_ ? *headType_ : it->second.first);
    if (manifest && !omitDigest_) resp.Headers.Add("Docker-Content-Digest", ref);
    return resp;
  }

  ostrel::Mutex mu_;
  // Digest → media type and content.
  std::map<std::string, std::pair<std::string, std::string>> content_ GUARDED_BY(mu_);
  // Tag → digest.
  std::map<std::string, std::string> tags_ GUARDED_BY(mu_);
  std::atomic<bool> omitDigest_{false};
  // While empty, blobs are served from this registry.
  std::string blobHost_;
  // While unset, HEAD reports the stored media type.
  std::optional<std::string> headType_;
  // Declared last, so it is created after and destroyed before the members that its handler reads.
  std::unique_ptr<TestServer> srv_;
};

// Gives each test its own registry, a temporary directory for stores and a record of the updates
// delivered. Tests that need another registry or configuration build their downloader themselves.
class OCIDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = rest::testing::TempDir(); }
  void TearDown() override {
    std::error_code ec;
    // With the error code overload, a directory that is already gone or cannot be removed does not
    // throw out of the teardown.
    fs::remove_all(dir_, ec);
  }

  // A manifest with the bundle layer under the tag "1.0"; returns the layer.
  oci::Descriptor Publish(const std::string& revision) {
    oci::Descriptor layer = reg_.Add(oci::kMediaTypeImageLayerGzip, BundleTar(revision));
    // Add finishes, and gives up the registry's lock, before SetTag takes it. A second Publish
    // moves "1.0" to the new manifest, as a new release under an unchanged tag would.
    reg_.SetTag("1.0", reg_.Add(oci::kMediaTypeImageManifest, ManifestJSON({layer})));
    return layer;
  }

  // A store of "-" means the "oci" directory under the fixture's temporary directory; another
  // value is passed on unchanged. The bearer token is the credential that the registry's token
  // service expects.
  std::unique_ptr<OCIDownloader> Make(const std::string& type = "oci", std::string store = "-") {
    auto client = rest::New(R"({"name": "reg", "type": ")" + type + R"(", "url": ")" + reg_.URL() +
                                R"(", "credentials": {"bearer": {"token": "secret"}}})",
                            {});
    EXPECT_THAT(client, IsOk());
    Config cfg;
    // With a manual trigger no attempt runs by itself, so a test can tie each update to its own
    // Trigger call.
    cfg.Trigger = "manual";
    EXPECT_THAT(cfg.ValidateAndInjectDefaults(), IsOk());
    auto d =
        std::make_unique<OCIDownloader>(cfg, *client, "localhost/org/bundle:1.0", store == "-" ? dir_ + "/oci" : store);
    // The callback holds a pointer to the fixture, so the downloader must not outlive the test. It
    // reports success, which leaves the download as the source of any error from Trigger.
    d->WithCallback([this](const ostrel::Context&, const Update& u) {
      ostrel::MutexLock l(mu_);
      updates_.push_back(u);
      return ostrel::OkStatus();
    });
    return d;
  }
  // Returns a copy made under the lock. Later updates do not appear in it, so tests call this
  // again after another Trigger.
  std::vector<Update> Updates() {
    ostrel::MutexLock l(mu_);
    return updates_;
  }

  FakeRegistry reg_;
  std::string dir_;
  ostrel::Mutex mu_;
  std::vector<Update> updates_ GUARDED_BY(mu_);
  ostrel::Context ctx_;
};

TEST_F(OCIDownloaderTest, PullsThroughTheTokenHandshakeAndKeepsTheLayerDigestAsTag) {
  oci::Descriptor layer = Publish("r1");
  auto d = Make("OCI");  // the service type in any letter case
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  auto u = Updates();
  ASSERT_EQ(u.size(), 1u);
  ASSERT_NE(u[0].Bundle, nullptr);
  EXPECT_EQ(u[0].Bundle->Manifest.Revision, "r1");
  // The tag is the hex part of the layer's digest, without "sha256:", and not the digest of the
  // manifest that "1.0" names.
  EXPECT_EQ(u[0].ETag, oci::DigestHex(layer.Digest));
  EXPECT_EQ(u[0].Size, layer.Size);
  ASSERT_TRUE(u[0].Raw.has_value());
  EXPECT_EQ(*u[0].Raw, BundleTar("r1"));
  // The store holds the layer as a blob file and names the root by its tag.
  EXPECT_TRUE(fs::exists(dir_ + "/oci/blobs/sha256/" + oci::DigestHex(layer.Digest)));
  auto store = oci::LayoutStore::OpenReadOnly(dir_ + "/oci");
  ASSERT_THAT(store, IsOk());
  EXPECT_THAT((*store)->Resolve("1.0"), IsOk());

  auto reqs = reg_.Requests();
  // At the least there are the challenged HEAD, the token request and one request that carries the
  // token.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Method, "HEAD");
  EXPECT_EQ(reqs[0].Target, "/v2/org/bundle/manifests/1.0");
  EXPECT_EQ(reqs[0].Headers.Get("Accept"),
            "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, "
            "application/vnd.docker.distribution.manifest.v2+json, "
            "application/vnd.docker.distribution.manifest.list.v2+json, */*");
  EXPECT_EQ(reqs[0].Headers.Get("Authorization"), "Bearer c2VjcmV0");
  // The scope from the challenge arrives percent-encoded: ":" as %3A and "/" as %2F. Comparing
  // just the start leaves room for further parameters.
  EXPECT_EQ(reqs[1].Target.rfind("/token?service=fake&scope=repository%3Aorg%2Fbundle%3Apull", 0), 0u)
      << reqs[1].Target;
  // The token is reused: only the first registry request was challenged.
  int tokens = 0;
  // The comparison adds 1 for a token request and 0 for others.
  for (const auto& r : reqs) tokens += r.Target.rfind("/token", 0) == 0;
  EXPECT_EQ(tokens, 1);

  // Unchanged artifact: success, no bundle, the callback still runs.
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  u = Updates();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[1].Bundle, nullptr);
  EXPECT_EQ(u[1].ETag, oci::DigestHex(layer.Digest));
  // After ClearCache the unchanged bundle is delivered again.
  d->ClearCache();
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  ASSERT_NE(Updates().back().Bundle, nullptr);

  // A new revision under the same tag.
  oci::Descriptor layer2 = Publish("r2");
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  ASSERT_NE(Updates().back().Bundle, nullptr);
  EXPECT_EQ(Updates().back().Bundle->Manifest.Revision, "r2");
  EXPECT_EQ(d->ETagForTesting(), oci::DigestHex(layer2.Digest));
}

TEST_F(OCIDownloaderTest, RedirectedBlobsCarryNoCredential) {
  const std::string empty_config = oci::SHA256Digest("{}");
  TestServer blob_host([&](const TestRequest& r) {
    // The manifest names two blobs, the config and the layer, and both are redirected here. Each
    // must get the bytes that match its digest or the download fails, so the digest in the target
    // picks the answer.
    return TestResponse{200, {}, r.Target.find(empty_config) != std::string::npos ? "{}" : BundleTar("r1")};
  });
  oci::Descriptor layer = Publish("r1");
  reg_.SetBlobHost(blob_host.URL());
  auto d = Make();
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  ASSERT_NE(Updates().back().Bundle, nullptr);
  auto reqs = blob_host.Requests();
  // Without this check the loop below would pass even if no request had reached the host.
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.Headers.Has("Authorization")) << r.Target;
  }
  // The redirect keeps the registry's path, and the layer is fetched after the config.
  EXPECT_EQ(reqs.back().Target, "/v2/org/bundle/blobs/" + layer.Digest);
}

TEST_F(OCIDownloaderTest, FindsTheBundleManifestInImageIndexes) {
  oci::Descriptor layer = reg_.Add(oci::kMediaTypeImageLayerGzip, BundleTar("idx"));
  oci::Descriptor other = reg_.Add("application/vnd.oci.image.layer.v1.tar", "not a bundle");
  // The first entry is an attestation ("unknown"/"unknown"); it is skipped even though it has the layer.
  oci::Descriptor attestation = reg_.Add(oci::kMediaTypeImageManifest, ManifestJSON({other, layer}));
  // Set after Add, so it goes into the index entry and not into the manifest. This entry and the
  // good one have the same manifest text and so the same digest; the platform is what tells them
  // apart.
  attestation.Platform = oci::Platform{"unknown", "unknown"};
  // Its one layer has the plain tar media type, not the gzip one, so the search has to go on to
  // the next entry.
  oci::Descriptor wrong = reg_.Add(oci::kMediaTypeImageManifest, ManifestJSON({other}));
  oci::Descriptor good = reg_.Add(oci::kMediaTypeImageManifest, ManifestJSON({other, layer}));
  reg_.SetTag("1.0", reg_.Add(oci::kMediaTypeImageIndex, IndexJSON({attestation, wrong, good})));
  auto d = Make();
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  ASSERT_NE(Updates().back().Bundle, nullptr);
  EXPECT_EQ(Updates().back().Bundle->Manifest.Revision, "idx");
}

TEST_F(OCIDownloaderTest, RootTypeFromTheDocumentWhenHeadDoesNotTellIt) {
  // The first value says nothing about the kind of root; the second names an index but has a
  // parameter after the type. In both rounds the root is an index whose manifest must still be
  // found.
  for (const char* head_type : {"application/octet-stream", "application/vnd.oci.image.index.v1+json; charset=utf-8"}) {
    SCOPED_TRACE(head_type);
    // A fresh registry per round keeps the header override and the content of one round out of the
    // next.
    FakeRegistry reg;
    oci::Descriptor layer = reg.Add(oci::kMediaTypeImageLayerGzip, BundleTar("typed"));
    oci::Descriptor m = reg.Add(oci::kMediaTypeImageManifest, ManifestJSON({layer}));
    reg.SetTag("1.0", reg.Add(oci::kMediaTypeImageIndex, IndexJSON({m})));
    reg.SetHeadContentType(head_type);
    auto client = rest::New(R"({"name": "reg", "type": "oci", "url": ")" + reg.URL() +
                                R"(", "credentials": {"bearer": {"token": "secret"}}})",
                            {});
    Config cfg;
    cfg.Trigger = "manual";
    ASSERT_THAT(cfg.ValidateAndInjectDefaults(), IsOk());
    OCIDownloader d(cfg, *client, "localhost/org/bundle:1.0", "");
    std::shared_ptr<bundle::Bundle> got;
    d.WithCallback([&](const ostrel::Context&, const Update& u) {
      got = u.Bundle;
      return ostrel::OkStatus();
    });
    ASSERT_THAT(d.Trigger(ctx_), IsOk());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Manifest.Revision, "typed");
  }
}

// Each case fills a registry of its own and lists matchers that must all hold for the one error
// message. After the failure the returned error, the update and the held tag are checked together.
TEST_F(OCIDownloaderTest, AttemptErrors) {
  struct Case {
    std::string name;
    std::function<void(FakeRegistry&)> publish;
    std::vector<testing::Matcher<std::string>> want;
  };
  auto nested = [](FakeRegistry& r) {
    oci::Descriptor layer = r.Add(oci::kMediaTypeImageLayerGzip, BundleTar("deep"));
    oci::Descriptor d = r.Add(oci::kMediaTypeImageManifest, ManifestJSON({layer}));
    // Wraps the manifest in five indexes, one inside the other, one more than the four levels
    // named in the expected message. The bundle layer does exist at the bottom, so depth alone
    // makes this fail.
    for (int i = 0; i < 5; ++i) d = r.Add(oci::kMediaTypeImageIndex, IndexJSON({d}));
    r.SetTag("1.0", d);
  };
  const Case kCases[] = {
      {"no bundle layer",
       [](FakeRegistry& r) {
         oci::Descriptor other = r.Add("application/vnd.oci.image.layer.v1.tar", "x");
         r.SetTag("1.0", r.Add(oci::kMediaTypeImageManifest, ManifestJSON({other})));
       },
       {testing::Eq("no tarball descriptor found in the layers")}},
      {"indexes nested five deep",
       nested,
       {HasSubstr("is nested more than 4 levels deep"),
        HasSubstr("contains a application/vnd.oci.image.layer.v1.tar+gzip layer")}},
      {"missing digest header",
       [](FakeRegistry& r) {
         // The header is dropped for manifests, so the expected error comes from resolving the tag
         // and not from the empty layer list.
         r.SetTag("1.0", r.Add(oci::kMediaTypeImageManifest, ManifestJSON({})));
         r.SetOmitDigestHeader(true);
       },
       {StartsWith("failed to pull localhost/org/bundle:1.0: download for 'localhost/org/bundle:1.0' failed: "),
        EndsWith("missing Docker-Content-Digest header in response")}},
      {"unknown tag",
       [](FakeRegistry&) {},
       {HasSubstr("HEAD http://127.0.0.1:"), EndsWith("/v2/org/bundle/manifests/1.0: 404 Not Found")}},
      {"empty index",
       [](FakeRegistry& r) { r.SetTag("1.0", r.Add(oci::kMediaTypeImageIndex, IndexJSON({}))); },
       {testing::Eq("no layers in manifest")}},
      {"blob does not match its digest",
       [](FakeRegistry& r) {
         oci::Descriptor layer = r.Add(oci::kMediaTypeImageLayerGzip, BundleTar("x"));
         r.SetTag("1.0", r.Add(oci::kMediaTypeImageManifest, ManifestJSON({layer})));
         // Done after the manifest is built, so the manifest carries the digest of the intact
         // layer while the registry serves altered bytes.
         r.Corrupt(layer);
       },
       {HasSubstr("content digest mismatch")}},
      {"not a bundle",
       [](FakeRegistry& r) {
         // Digest and size are right for this text, so it passes the download checks and fails
         // when it is read as a bundle.
         oci::Descriptor layer = r.Add(oci::kMediaTypeImageLayerGzip, "plain text");
         r.SetTag("1.0", r.Add(oci::kMediaTypeImageManifest, ManifestJSON({layer})));
       },
       {StartsWith("unexpected error ")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeRegistry reg;
    c.publish(reg);
    auto client = rest::New(R"({"name": "reg", "type": "oci", "url": ")" + reg.URL() +
                                R"(", "credentials": {"bearer": {"token": "secret"}}})",
                            {});
    ASSERT_THAT(client, IsOk());
    Config cfg;
    cfg.Trigger = "manual";
    ASSERT_THAT(cfg.ValidateAndInjectDefaults(), IsOk());
    OCIDownloader d(cfg, *client, "localhost/org/bundle:1.0", "");
    // A known starting value, so that a failed attempt which cleared or replaced the tag would
    // show in the last check.
    d.SetCache("held");
    std::vector<Update> seen;
    d.WithCallback([&](const ostrel::Context&, const Update& u) {
      seen.push_back(u);
      return ostrel::OkStatus();
    });
    auto st = d.Trigger(ctx_);
    ASSERT_FALSE(st.has_value());
    for (const auto& m : c.want) EXPECT_THAT(st.error().message(), m);
    // A failed attempt is reported twice over: as the result of Trigger and as one update with its
    // error set.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].Error.has_value());
    EXPECT_EQ(d.ETagForTesting(), "held");  // a failure keeps the tag held
  }
}

TEST_F(OCIDownloaderTest, PlainHTTPOnlyForHTTPServiceURLs) {
  // Any scheme but "http" addresses the registry over HTTPS (here a closed port, so the attempt fails
  // at once and names the URL it tried).
  TestServer closed([](const TestRequest&) { return TestResponse{}; });
  // Starting and stopping a server yields a loopback URL with a port where nothing listens any
  // more.
  closed.Stop();
  std::string url = closed.URL();
  url.replace(0, 4, "https");
  auto client = rest::New(R"({"name": "reg", "type": "oci", "url": ")" + url + "\"}", {});
  ASSERT_THAT(client, IsOk());
  Config cfg;
  cfg.Trigger = "manual";
  ASSERT_THAT(cfg.ValidateAndInjectDefaults(), IsOk());
  OCIDownloader d(cfg, *client, "localhost/org/bundle:1.0", "");
  auto st = d.Trigger(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("https://127.0.0.1:"));
}

TEST_F(OCIDownloaderTest, StopRefusesTriggersAndRemovesOnlyATemporaryStore) {
  Publish("r1");
  auto temp = Make("oci", "");
  ASSERT_THAT(temp->Trigger(ctx_), IsOk());
  // Read while the store is in use; the same path is checked again after Stop.
  const std::string temp_path = temp->LocalStorePath();
  EXPECT_THAT(temp_path, HasSubstr("pexo-oci-"));
  EXPECT_TRUE(fs::exists(temp_path));
  temp->Stop(ctx_);  // manual: nothing periodic to wait for
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_THAT(temp->Trigger(ctx_), HasMessage("downloader stopped"));

  auto kept = Make();
  // This store lies at a path the test chose, so its index must outlast Stop.
  ASSERT_THAT(kept->Trigger(ctx_), IsOk());
  kept->Stop(ctx_);
  EXPECT_TRUE(fs::exists(dir_ + "/oci/index.json"));
}

TEST_F(OCIDownloaderTest, PeriodicLoopStops) {
  Publish("r1");
  auto client = rest::New(R"({"name": "reg", "type": "oci", "url": ")" + reg_.URL() +
                              R"(", "credentials": {"bearer": {"token": "secret"}}})",
                          {});
  Config cfg;
  // Equal bounds fix the delay at 60 seconds, so a second attempt cannot fall within the test.
  cfg.Polling.MinDelaySeconds = 60;
  cfg.Polling.MaxDelaySeconds = 60;
  ASSERT_THAT(cfg.ValidateAndInjectDefaults(), IsOk());
  OCIDownloader d(cfg, *client, "localhost/org/bundle:1.0", dir_ + "/p");
  // Atomic because the downloader's loop increments it while the test polls it. It is destroyed
  // before d, so the loop has to be stopped before the test ends.
  std::atomic<int> calls{0};
  d.WithCallback([&](const ostrel::Context&, const Update&) {
    ++calls;
    return ostrel::OkStatus();
  });
  d.Start(ctx_);
  // Waits for the first attempt for at most about two seconds, 400 rounds of 5 ms, and leaves as
  // soon as the callback has run.
  for (int i = 0; i < 400 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.Stop(ctx_);  // returns although the next attempt is a minute away
  EXPECT_EQ(calls.load(), 1);
}

// With both a tag and a digest the digest wins: "localhost/a/b:t@sha256:..." gives repository
// "a/b" and the digest as reference, and the tag is dropped.
TEST(OCIReference, Parse) {
  struct Case {
    const char* in;
    const char* repo;  // nullptr: invalid
    const char* ref;
  };
  const Case kCases[] = {
      {"localhost:5000/org/bundle:1.0", "org/bundle", "1.0"},
      {"localhost/bundle@sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a", "bundle",
       "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      {"localhost/a/b:t@sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a", "a/b",
       "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      {"localhost/bundle", nullptr, nullptr},     // no tag or digest
      {"bundle:1.0", nullptr, nullptr},           // no registry
      {"localhost/Upper:1.0", nullptr, nullptr},  // repositories are lower case
      {"localhost/b@sha256:../../etc", nullptr, nullptr},
      {"localhost/b:bad tag", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = oci::ParseReference(c.in);
    if (c.repo == nullptr) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Repository, c.repo);
    EXPECT_EQ(r->Reference, c.ref);
  }
}

TEST(OCILayoutStore, BlobsAreCheckedAndStayInside) {
  const std::string dir = rest::testing::TempDir();
  auto s = oci::LayoutStore::Open(dir + "/store");
  ASSERT_THAT(s, IsOk());
  // Opening alone writes the layout marker, before any blob is pushed.
  EXPECT_TRUE(fs::exists(dir + "/store/oci-layout"));
  const std::string content = "hello";
  oci::Descriptor d = Desc("application/octet-stream", content);
  EXPECT_FALSE((*s)->Exists(d));
  ASSERT_THAT((*s)->Push(d, content), IsOk());
  EXPECT_TRUE((*s)->Exists(d));
  auto got = (*s)->Fetch(d);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, content);

  oci::Descriptor wrong = d;
  // The digest still fits, but "hello" has five bytes, so the size alone is wrong.
  wrong.Size = 4;
  EXPECT_THAT((*s)->Push(wrong, content), HasMessage(HasSubstr("size mismatch")));
  // "other" is five bytes long too, so the size agrees and the digest check is what refuses the
  // content.
  wrong = Desc("application/octet-stream", "other");
  EXPECT_THAT((*s)->Push(wrong, content), HasMessage(HasSubstr("digest mismatch")));
  // The digest decides the blob's file name, so malformed ones must yield no path at all: one that
  // climbs out of the directory, one in upper case, one of another algorithm and one without a
  // colon. Push must refuse them too, although size and content agree.
  for (const char* digest : {"sha256:../../../etc/passwd", "sha256:ABCDEF", "md5:abc", "nocolon"}) {
    SCOPED_TRACE(digest);
    EXPECT_FALSE((*s)->BlobPath(digest).has_value());
    oci::Descriptor bad = d;
    bad.Digest = digest;
    EXPECT_FALSE((*s)->Push(bad, content).has_value());
  }

  // Tagging replaces an entry of the same name and keeps others; the index reads back.
  oci::Descriptor m1 = Desc(oci::kMediaTypeImageManifest, "{}");
  oci::Descriptor m2 = Desc(oci::kMediaTypeImageManifest, R"({"layers": []})");
  // Neither manifest was pushed, so these calls show that naming an entry in the index does not
  // need its blob in the store.
  ASSERT_THAT((*s)->Tag(m1, "a"), IsOk());
  ASSERT_THAT((*s)->Tag(m1, "b"), IsOk());
  ASSERT_THAT((*s)->Tag(m2, "a"), IsOk());
  auto idx = (*s)->ReadIndex();
  ASSERT_THAT(idx, IsOk());
  // Three calls leave two entries: the second "a" replaced the first, so "a" is m2 and "b" is
  // still m1.
  ASSERT_EQ(idx->Manifests.size(), 2u);
  EXPECT_EQ((*s)->Resolve("a")->Digest, m2.Digest);
  EXPECT_EQ((*s)->Resolve("b")->Digest, m1.Digest);
  EXPECT_FALSE((*s)->Resolve("c").has_value());

  // A read-only store refuses writes; reopening keeps the index.
  auto ro = oci::LayoutStore::OpenReadOnly(dir + "/store");
  ASSERT_THAT(ro, IsOk());
  // This same blob was accepted by the writable store, so the refusal comes from the read-only
  // mode and not from the content.
  EXPECT_FALSE((*ro)->Push(d, content).has_value());
  auto again = oci::LayoutStore::Open(dir + "/store");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->ReadIndex()->Manifests.size(), 2u);
  fs::remove_all(dir);
}

TEST(OCILayoutStore, IndexReadsMembersWithoutRegardToCase) {
  // The member names are capitalised, unlike the lower-case ones the JSON builders above write,
  // and "extra" is an unknown member that must not cause an error.
  auto idx = oci::ParseIndex(R"({"SchemaVersion": 2, "Manifests": [{"MediaType": "m", "Digest": "sha256:00",
      "Size": 3, "Annotations": {"org.opencontainers.image.ref.name": "x"}, "extra": true}]})");
  ASSERT_THAT(idx, IsOk());
  ASSERT_EQ(idx->Manifests.size(), 1u);
  EXPECT_EQ(idx->Manifests[0].MediaType, "m");
  EXPECT_EQ(idx->Manifests[0].Size, 3);
  EXPECT_EQ(idx->Manifests[0].Annotations.at(std::string(oci::kAnnotationRefName)), "x");
  // Leniency ends at the types: a string where the size belongs is an error, as is an array where
  // the manifest object belongs.
  EXPECT_FALSE(oci::ParseIndex(R"({"manifests": [{"size": "big"}]})").has_value());
  EXPECT_FALSE(oci::ParseManifest("[1]").has_value());
}

}  // namespace
}  // namespace pexo::download
