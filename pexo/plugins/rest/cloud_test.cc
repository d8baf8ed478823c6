/*
 * Runs the cloud credential plugins against a loopback HTTP server that plays the metadata,
 * identity, vault and service endpoints. The fixture points the process-wide CloudEndpoints at
 * that server and restores them afterwards, each test installs a handler, and the assertions look
 * at both the results and the requests recorded by the server. A separate test covers the helpers
 * that turn DER signatures into the fixed-width JWS form.
 */
#include "internal/core/mutex.h"
#include "pexo/plugins/rest/cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <atomic>
#include <cstdlib>

#include "internal/core/testing.h"
#include "internal/core/text.h"
#include "pexo/plugins/rest/credentials.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/util/json.h"

namespace pexo::rest {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::HasSubstr;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// A loopback stand-in for the cloud's token and signing endpoints.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears identity variables inherited from the host, which would otherwise switch the Azure
    // plugin to the App Service protocol.
    unsetenv("IDENTITY_ENDPOINT");
    unsetenv("IDENTITY_HEADER");
    saved_ = GetCloudEndpoints();
    srv_ = std::make_unique<TestServer>([this](const TestRequest& r) {
      ostrel::MutexLock l(mu_);
      // Until a test calls Serve there is no handler, and every request gets a 404.
      return handler_ ? handler_(r) : TestResponse{404};
    });
    // Starts from the built-in defaults, so AzureStorageResource keeps its real value; that is why
    // the expected queries below name storage.azure.com.
    CloudEndpoints e;
    e.AzureIMDSTokenURL = srv_->URL() + "/imds/token";
    e.AzureKeyVaultURL = srv_->URL() + "/vault";
    e.GCPMetadataURL = srv_->URL();
    SetCloudEndpoints(e);
  }
  void TearDown() override {
    SetCloudEndpoints(saved_);
    unsetenv("IDENTITY_ENDPOINT");
    unsetenv("IDENTITY_HEADER");
  }
  // Replaces the handler in mid-test; the lock is the one the server callback takes when it reads
  // handler_.
  void Serve(std::function<TestResponse(const TestRequest&)> h) {
    ostrel::MutexLock l(mu_);
    handler_ = std::move(h);
  }
  // Wraps the raw JSON in creds into a full service config whose base URL is the server's /api
  // path, which keeps service calls apart from token calls in RequestsTo.
  ostrel::Result<Client> Service(const std::string& creds, const std::string& type = "") {
    return New(R"({"url": ")" + srv_->URL() + R"(/api", "type": ")" + type + R"(", "credentials": )" + creds + "}", {});
  }
  // rfind with position 0 can match only at the start, so this selects targets that begin with the
  // prefix.
  std::vector<TestRequest> RequestsTo(const std::string& prefix) {
    std::vector<TestRequest> out;
    for (const auto& r : srv_->Requests()) {
      if (r.Target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  CloudEndpoints saved_;
  ostrel::Mutex mu_;
  std::function<TestResponse(const TestRequest&)> handler_;
  // Declared after mu_ and handler_ and so destroyed before them, because its callback uses both.
  std::unique_ptr<TestServer> srv_;
  ostrel::Context ctx_;
};

// Issues the same token on the metadata and App Service paths and answers everything else, the
// service calls included, with an empty 200.
TestResponse AzureToken(const TestRequest& r) {
  if (r.Target.rfind("/imds/token?", 0) == 0 || r.Target.rfind("/appservice?", 0) == 0) {
    return TestResponse{200, {}, R"({"access_token": "mi-token", "token_type": "Bearer"})"};
  }
  return TestResponse{200};
}

TEST_F(CloudTest, AzureManagedIdentityFetchesATokenForEveryRequest) {
  Serve(AzureToken);
  auto c = Service(R"({"azure_managed_identity": {"client_id": "cid"}})");
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(c->Do(ctx_, "GET", "x"), IsOk());
  // The second call on the same client must produce a second token request, which the count of 2
  // below proves.
  ASSERT_THAT(c->Do(ctx_, "GET", "x"), IsOk());
  auto tokens = RequestsTo("/imds/token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].Target,
            "/imds/token?api-version=2018-02-01&client_id=cid&resource=https%3A%2F%2Fstorage.azure.com%2F");
  EXPECT_EQ(tokens[0].Headers.Get("Metadata"), "true");
  EXPECT_EQ(RequestsTo("/api/x").back().Headers.Get("Authorization"), "Bearer mi-token");

  // App Service: the identity endpoint and header from the environment.
  setenv("IDENTITY_ENDPOINT", (srv_->URL() + "/appservice").c_str(), 1);
  auto app = Service(R"({"azure_managed_identity": {}})");
  ASSERT_THAT(app, IsOk());
  // Creating the client succeeded above; the missing variable is reported only when a request
  // needs a token.
  EXPECT_THAT(app->Do(ctx_, "GET", "x"),
              HasMessage("azure managed identities auth: IDENTITY_HEADER env var not found"));
  setenv("IDENTITY_HEADER", "id-secret", 1);
  // The same client now works because the header variable is read again on each request.
  ASSERT_THAT(app->Do(ctx_, "GET", "x"), IsOk());
  auto as = RequestsTo("/appservice");
  // The failed attempt stopped before sending anything, so only the successful one was recorded.
  ASSERT_EQ(as.size(), 1u);
  EXPECT_THAT(as[0].Target, HasSubstr("api-version=2019-08-01"));
  EXPECT_EQ(as[0].Headers.Get("x-identity-header"), "id-secret");
  EXPECT_FALSE(as[0].Headers.Has("Metadata"));
  // Without this, the next client would also pick the App Service endpoint and not the metadata
  // URL expected in the error.
  unsetenv("IDENTITY_ENDPOINT");

  Serve([](const TestRequest&) {
    return TestResponse{400, {}, R"({"error": "invalid_request", "error_description": "Identity not found"})"};
  });
  auto failing = Service(R"({"azure_managed_identity": {}})");
  auto st = failing->Do(ctx_, "GET", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "400 invalid_request retrieving azure token from " + srv_->URL() +
                                      "/imds/token?api-version=2018-02-01&resource=https%3A%2F%2Fstorage.azure.com%2F"
                                      ": Identity not found");
  // The concrete error type must survive the way up through Do, so callers can read the status
  // without parsing the text.
  const auto* e = ostrel::As<AzureManagedIdentitiesError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 400);

  EXPECT_THAT(Service(R"({"azure_managed_identity": {}})", "oci")->Do(ctx_, "GET", "x"),
              HasMessage("azure managed identities auth: OCI service not supported"));
}

TEST_F(CloudTest, KeyVaultSignsDigestsWithAVaultToken) {
  Serve([](const TestRequest& r) {
    if (r.Target.rfind("/imds/token?", 0) == 0) return AzureToken(r);
    // The path has no version segment because KeyVersion is empty, and 7.4 is the default API
    // version. A wrong bearer token gets 401, so a successful signature also proves the token was
    // passed on.
    if (r.Method == "POST" && r.Target == "/vault/keys/assertion-key/sign?api-version=7.4") {
      if (r.Headers.Get("Authorization") != "Bearer mi-token") return TestResponse{401};
      return TestResponse{200, {}, R"({"kid": "k", "value": "c2lnbmF0dXJl"})"};
    }
    return TestResponse{404, {}, "no such key"};
  });
  util::Native v;
  ASSERT_THAT(util::UnmarshalJSON(R"({"azure_managed_identity": {}, "service": "keyvault"})", &v), IsOk());
  auto p = AzureSigningAuthPlugin::Decode(v);
  ASSERT_THAT(p, IsOk());
  Config svc;
  svc.URL = srv_->URL();
  // The identity is present here, so the only thing missing is the vault config.
  EXPECT_THAT((*p)->NewClient(svc), HasMessage("missing keyvault config"));
  (*p)->SetKeyVaultConfig(AzureKeyVaultConfig{"assertion-key", "", "ES256", "myvault", "", ""});
  ASSERT_THAT((*p)->NewClient(svc), IsOk());
  auto sig = (*p)->SignDigest(ctx_, std::string(32, '\x02'));
  ASSERT_THAT(sig, IsOk());
  EXPECT_EQ(*sig, "c2lnbmF0dXJl");
  auto signs = RequestsTo("/vault/");
  ASSERT_EQ(signs.size(), 1u);
  // Compares the exact body, so it pins the order of the members as well as the encoding of the
  // digest.
  EXPECT_EQ(signs[0].Body, R"({"alg":"ES256","value":")" + ostrel::EncodeBase64(std::string(32, '\x02')) + "\"}");
  // The vault token is asked for the vault itself.
  EXPECT_THAT(RequestsTo("/imds/token").back().Target, HasSubstr("resource=" + std::string("http%3A%2F%2F127.0.0.1")));

  (*p)->SetKeyVaultConfig(std::nullopt);  // the signer made first stays
  ASSERT_THAT((*p)->SignDigest(ctx_, "d"), IsOk());

  ASSERT_THAT(util::UnmarshalJSON(R"({"azure_managed_identity": {}})", &v), IsOk());
  auto no_service = AzureSigningAuthPlugin::Decode(v);
  // No vault config was set either; the service check comes first and decides the message.
  EXPECT_THAT((*no_service)->SignDigest(ctx_, "d"), HasMessage("cannot use SignDigest with azure service \"\""));
  ASSERT_THAT(util::UnmarshalJSON(R"({"service": "keyvault"})", &v), IsOk());
  auto no_mi = AzureSigningAuthPlugin::Decode(v);
  (*no_mi)->SetKeyVaultConfig(AzureKeyVaultConfig{"k", "", "ES256", "v", "", ""});
  // The vault config is supplied so that the absent identity is the one remaining cause.
  EXPECT_THAT((*no_mi)->NewClient(svc), HasMessage("missing azure managed identity config"));
}

TEST_F(CloudTest, GCPMetadataTokens) {
  Serve([](const TestRequest& r) {
    // Turns away requests without the metadata header, so each successful fetch below also checks
    // that it was sent.
    if (r.Headers.Get("Metadata-Flavor") != "Google") return TestResponse{403};
    if (r.Target == "/computeMetadata/v1/instance/service-accounts/default/identity?audience=https://aud") {
      return TestResponse{200, {}, "id-token"};
    }
    if (r.Target == "/computeMetadata/v1/instance/service-accounts/default/token?scopes=s1,s2") {
      return TestResponse{200, {}, R"({"access_token": "access-token", "expires_in": 3599, "token_type": "Bearer"})"};
    }
    if (r.Target.rfind("/missing", 0) == 0) return TestResponse{404};
    return TestResponse{200};
  });
  auto id = Service(R"({"gcp_metadata": {"audience": "https://aud"}})");
  ASSERT_THAT(id->Do(ctx_, "GET", "x"), IsOk());
  EXPECT_EQ(RequestsTo("/api/x").back().Headers.Get("Authorization"), "Bearer id-token");
  auto access = Service(R"({"gcp_metadata": {"scopes": ["s1", "s2"]}})");
  ASSERT_THAT(access->Do(ctx_, "GET", "x"), IsOk());
  EXPECT_EQ(RequestsTo("/api/x").back().Headers.Get("Authorization"), "Bearer access-token");

  // Overrides only the identity path, while the endpoint still comes from the fixture. The 404
  // must stay recognizable through the plugin's wrapping, both by cause and in the full message.
  auto missing = Service(R"({"gcp_metadata": {"audience": "a", "identity_token_path": "/missing"}})");
  auto st = missing->Do(ctx_, "GET", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(ostrel::Is(st.error(), ErrGCPMetadataNotFound()));
  EXPECT_EQ(st.error().message(),
            "error retrieving identity token from gcp metadata service: error retrieving gcp ID "
            "token from " +
                srv_->URL() + "/missing?audience=a 404: not found");

  // Settings that break the audience and scopes rule still give a client; the error comes out of
  // the first Do.
  EXPECT_THAT(Service(R"({"gcp_metadata": {}})")->Do(ctx_, "GET", "x"),
              HasMessage("audience or scopes is required when gcp metadata is enabled"));
  EXPECT_THAT(Service(R"({"gcp_metadata": {"audience": "a", "scopes": ["s"]}})")->Do(ctx_, "GET", "x"),
              HasMessage("either audience or scopes can be set, not both, when gcp metadata is enabled"));
}

// Encodes r and s, given as hex, as a DER ECDSA signature. ECDSA_SIG_set0 takes ownership of both
// numbers, so freeing sig frees them too; the buffer that i2d_ECDSA_SIG allocates for a null
// pointer has to be released separately.
std::string DER(const std::string& r_hex, const std::string& s_hex) {
  BIGNUM *r = nullptr, *s = nullptr;
  BN_hex2bn(&r, r_hex.c_str());
  BN_hex2bn(&s, s_hex.c_str());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

// DER drops leading zeros, while JWS wants r and s at fixed widths. For ES256 each takes 32 bytes,
// so r = 1 lands in byte 31 after 31 zeros and s = 0xFF in byte 63.
TEST(KMSSignature, DERBecomesPaddedPoints) {
  auto es256 = detail::JWSSignatureFromDER("ECDSA_SHA_256", DER("01", "FF"));
  ASSERT_THAT(es256, IsOk());
  ASSERT_EQ(es256->size(), 64u);
  EXPECT_EQ((*es256)[31], '\x01');
  EXPECT_EQ(static_cast<unsigned char>((*es256)[63]), 0xff);
  EXPECT_EQ(es256->substr(0, 31), std::string(31, '\0'));
  // The 132 hex digits make a 66-byte s, the full width for P-521, and two such halves give 132
  // bytes.
  auto es512 = detail::JWSSignatureFromDER("ECDSA_SHA_512", DER("01", std::string(132, 'F')));
  ASSERT_THAT(es512, IsOk());
  EXPECT_EQ(es512->size(), 132u);

  // 66 hex digits are 33 bytes, one more than an ES256 half can hold, so conversion must fail and
  // not truncate.
  EXPECT_FALSE(detail::JWSSignatureFromDER("ECDSA_SHA_256", DER(std::string(66, 'F'), "01")).has_value());
  // Truncated DER: the sequence announces two content bytes but only one follows.
  EXPECT_FALSE(detail::JWSSignatureFromDER("ECDSA_SHA_256", "\x30\x02\x02").has_value());
  EXPECT_THAT(detail::JWSSignatureFromDER("RSA", DER("01", "01")), HasMessage("unsupported sign algorithm RSA"));
  EXPECT_EQ(*detail::KMSAlgToJOSE("ECDSA_SHA_512"), "ES512");
  EXPECT_EQ(detail::MessageDigest("x", "ECDSA_SHA_384")->size(), 48u);
}

}  // namespace
}  // namespace pexo::rest
