/*
 * Exercises the bearer, client TLS and OAuth2 credentials, mostly through local HTTP servers. The
 * typical path is to build a client from a JSON service config, send a GET, and compare what the
 * server recorded with the expected header, body or error. Certificate caching and ECDSA signing
 * are checked by calling the plugin or helper directly. For OAuth2 two servers run side by side:
 * the client posts to the TLS token endpoint first, then calls the API with the token it was
 * given. Signed assertions are verified with OpenSSL over the exact bytes that were signed.
 */
#include "internal/core/mutex.h"
#include "pexo/plugins/rest/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "internal/core/openssl.h"
#include "internal/core/testing.h"
#include "internal/core/text.h"
#include "pexo/plugins/rest/aws.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/util/json.h"

namespace pexo::rest {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// Truncates an existing file, which the token and certificate replacement steps rely on. The
// temporary stream closes at the end of the statement, so the text is on disk when the function
// returns.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Dereferences the result unchecked, so the path must name a readable file.
std::string ReadAll(const std::string& path) { return *detail::ReadFile(path); }

// Inline tokens come first, then a token file that is rewritten and finally deleted under one live
// client, which shows that the file is consulted again for each request.
TEST(Bearer, HeaderValues) {
  std::string dir = testing::TempDir();
  // The trailing newline must not reach the header: the expected value further down is exactly
  // "Bearer from-file".
  WriteFile(dir + "/token", "from-file\n");
  struct Case {
    const char* creds;
    const char* type;
    const char* want;
  };
  // Only the row of type "oci" expects encoding: its "user:pass" goes out in base64, as HTTP Basic
  // requires, while the other tokens are sent as written.
  const Case kCases[] = {
      {R"({"token": "t"})", "", "Bearer t"},
      {R"({"token": "t", "scheme": "Token"})", "", "Token t"},
      {R"({})", "", "Bearer"},  // "Bearer " arrives without its trailing blank
      {R"({"token": "user:pass", "scheme": "Basic"})", "oci", "Basic dXNlcjpwYXNz"},
  };
  TestServer srv([](const TestRequest&) { return TestResponse{}; });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.creds);
    auto client = New(
        R"({"url": ")" + srv.URL() + R"(", "type": ")" + c.type + R"(", "credentials": {"bearer": )" + c.creds + "}}",
        {});
    ASSERT_THAT(client, IsOk());
    ostrel::Context ctx;
    ASSERT_THAT(client->Do(ctx, "GET", "/"), IsOk());
    // The server is shared by all rows, so the last recorded request is the one this row just
    // made.
    EXPECT_EQ(srv.Requests().back().Headers.Get("Authorization"), c.want);
  }
  auto file =
      New(R"({"url": ")" + srv.URL() + R"(", "credentials": {"bearer": {"token_path": ")" + dir + "/token\"}}}", {});
  ASSERT_THAT(file, IsOk());
  ostrel::Context ctx;
  ASSERT_THAT(file->Do(ctx, "GET", "/"), IsOk());
  EXPECT_EQ(srv.Requests().back().Headers.Get("Authorization"), "Bearer from-file");
  // The client is not rebuilt here; the new text has to show up in its very next request.
  WriteFile(dir + "/token", "changed");
  ASSERT_THAT(file->Do(ctx, "GET", "/"), IsOk());
  EXPECT_EQ(srv.Requests().back().Headers.Get("Authorization"), "Bearer changed");
  std::filesystem::remove(dir + "/token");
  // Counted before the failing call, so that an equal count afterwards proves the error arose
  // before anything reached the server.
  size_t before = srv.Requests().size();
  EXPECT_FALSE(file->Do(ctx, "GET", "/").has_value());
  EXPECT_EQ(srv.Requests().size(), before);  // not sent
}

// Calls Prepare directly with a made-up redirect response instead of serving a real redirect.
// After 301 and 302 the header is attached, after 307 and 308 it is left out. Only its presence is
// checked, not its value.
TEST(Bearer, NotAttachedAfterTemporaryRedirects) {
  auto p = BearerAuthPlugin::Decode(util::Native::EmptyMap());
  ASSERT_THAT(p, IsOk());
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    // A new Request per status code, since a header set for 302 would otherwise still be there
    // when 307 is checked.
    Request r;
    auto resp = std::make_shared<Response>();
    resp->StatusCode = code;
    r.RedirectResponse = resp;
    ASSERT_THAT((*p)->Prepare(r), IsOk());
    EXPECT_EQ(r.Headers.Has("Authorization"), code == 301 || code == 302);
  }
}

// SetUp runs anew for every test, so a test may overwrite or delete its certificate files without
// disturbing the others.
class ClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir();
    certs_ = testing::MakeTestCerts(dir_);
  }
  // `extra` is spliced in right before the closing brace, so it must be empty or start with a
  // comma, as in `, "cert_reread_interval_seconds": 60`.
  std::shared_ptr<ClientTLSAuthPlugin> Plugin(const std::string& extra = "") {
    util::Native v;
    std::string text =
        R"({"cert": ")" + certs_.CertPath + R"(", "private_key": ")" + certs_.KeyPath + "\"" + extra + "}";
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so don't
    // compile in a function that returns one.
    EXPECT_TRUE(util::UnmarshalJSON(text, &v).has_value());
    auto p = ClientTLSAuthPlugin::Decode(v);
    EXPECT_THAT(p, IsOk());
    return std::static_pointer_cast<ClientTLSAuthPlugin>(*p);
  }
  std::string dir_;
  testing::TestCerts certs_;
};

// The CA path in the server's TLSOptions makes it demand a client certificate; the OAuth2 token
// endpoint leaves that field empty. One certificate serves as both server and client identity
// here, hence "localhost" in the client's subject.
TEST_F(ClientTLSTest, MutualTLSAgainstServer) {
  TestServer srv([](const TestRequest&) { return TestResponse{}; },
                 testing::TLSOptions{certs_.CertPath, certs_.KeyPath, certs_.CAPath});
  auto c = New(R"({"url": ")" + srv.URL() + R"(", "tls": {"ca_cert": ")" + certs_.CAPath +
                   R"("}, "credentials": {"client_tls": {"cert": ")" + certs_.CertPath + R"(", "private_key": ")" +
                   certs_.KeyPath + R"("}}})",
               {});
  ASSERT_THAT(c, IsOk());
  ostrel::Context ctx;
  ASSERT_THAT(c->Do(ctx, "GET", "/"), IsOk());
  EXPECT_THAT(srv.Requests().back().ClientCertSubject, ::testing::HasSubstr("localhost"));
  // This client trusts the same CA and differs only in having no client_tls block, so its failure
  // comes from the missing client certificate and not from verifying the server.
  auto plain = New(R"({"url": ")" + srv.URL() + R"(", "tls": {"ca_cert": ")" + certs_.CAPath + R"("}})", {});
  EXPECT_FALSE(plain->Do(ctx, "GET", "/").has_value());
}

// The parse count tells a cached result from a fresh one. Without an interval the plugin reads the
// files at every load but parses them again only when their content has changed.
TEST_F(ClientTLSTest, ReloadsOnlyChangedFiles) {
  auto p = Plugin();
  ASSERT_THAT(p->loadCertificate(), IsOk());
  ASSERT_THAT(p->loadCertificate(), IsOk());
  EXPECT_EQ(p->ParseCountForTesting(), 1);  // unchanged files: cached certificate

  // A new pair in place of the old one is picked up at the next load.
  std::string dir2 = testing::TempDir();
  auto other = testing::MakeTestCerts(dir2);
  // Both files are replaced before the next load. A load between the two writes would see the new
  // certificate with the old key, a mismatch that fails as in the last row of KeyErrors.
  WriteFile(certs_.CertPath, ReadAll(other.CertPath));
  WriteFile(certs_.KeyPath, ReadAll(other.KeyPath));
  auto cert = p->loadCertificate();
  ASSERT_THAT(cert, IsOk());
  EXPECT_EQ(p->ParseCountForTesting(), 2);
  EXPECT_EQ(cert->CertPEM, ReadAll(other.CertPath));

  // With an interval, no file is read while it runs.
  auto q = Plugin(R"(, "cert_reread_interval_seconds": 60)");
  // This first load has to come before the file is removed: it fills the cache that answers the
  // second one within the 60 seconds.
  ASSERT_THAT(q->loadCertificate(), IsOk());
  std::filesystem::remove(certs_.CertPath);
  EXPECT_THAT(q->loadCertificate(), IsOk());
  // `p` still holds a parsed certificate from before, yet it has no interval and so goes to disk
  // and fails. A cached certificate is not a fallback for an unreadable file.
  EXPECT_THAT(p->loadCertificate(), HasMessage(::testing::StartsWith("failed to read client certificate file: ")));
}

TEST_F(ClientTLSTest, KeyErrors) {
  std::string nopem = dir_ + "/nopem.key";
  WriteFile(nopem, "garbage");
  // The last row needs a key that doesn't belong to certs_, so this directory must differ from
  // dir_; otherwise the second set would overwrite the first and the pair would match.
  std::string other_dir = testing::TempDir();
  auto other = testing::MakeTestCerts(other_dir);
  // A legacy encrypted RSA key.
  std::string enc = dir_ + "/enc.key";
  {
    ostrel::BioPtr in(BIO_new_file(certs_.KeyPath.c_str(), "r"));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
    // The enclosing block frees this BIO, which flushes and closes the file before the cases below
    // read it.
    ostrel::BioPtr out(BIO_new_file(enc.c_str(), "w"));
    const char* pass = "secret";
    // The traditional writer yields a "BEGIN RSA PRIVATE KEY" block with a DEK-Info header, where
    // PEM_write_bio_PrivateKey would write PKCS#8. The 6 is the length of "secret".
    PEM_write_bio_PrivateKey_traditional(out.get(), k, EVP_aes_128_cbc(), (unsigned char*)pass, 6, nullptr, nullptr);
    EVP_PKEY_free(k);
  }
  struct Case {
    std::string key;
    std::string extra;
    std::string want;  // "" for success
  };
  // Every row uses the same certificate and varies the key. `want` is matched as a prefix, since
  // details such as the system's error text may follow. In the last row both files parse, and it
  // is the pairing that fails.
  const Case kCases[] = {
      {dir_ + "/missing.key", "", "failed to read client key file: "},
      {nopem, "", "PEM data could not be found"},
      {enc, "", "client private key passphrase is needed, because the certificate is password encrypted"},
      {enc, R"(, "private_key_passphrase": "secret")", ""},
      {other.KeyPath, "", "failed to parse public/private key pair: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + c.extra);
    util::Native v;
    ASSERT_TRUE(util::UnmarshalJSON(
                    R"({"cert": ")" + certs_.CertPath + R"(", "private_key": ")" + c.key + "\"" + c.extra + "}", &v)
                    .has_value());
    // Decode succeeds even when the key file is missing or unusable; the errors come out of
    // loadCertificate.
    auto p = std::static_pointer_cast<ClientTLSAuthPlugin>(*ClientTLSAuthPlugin::Decode(v));
    auto got = p->loadCertificate();
    if (c.want.empty()) {
      ASSERT_THAT(got, IsOk());
      // The key comes back decrypted but still in the traditional format: same BEGIN line, no
      // DEK-Info header, so later users of KeyPEM need no passphrase.
      EXPECT_THAT(got->KeyPEM, ::testing::HasSubstr("BEGIN RSA PRIVATE KEY"));
      EXPECT_EQ(got->KeyPEM.find("DEK-Info"), std::string::npos);
    } else {
      EXPECT_THAT(got, HasMessage(::testing::StartsWith(c.want)));
    }
  }
}

// An OAuth2 token endpoint on TLS, answering with the configured handler.
class OAuth2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir();
    certs_ = testing::MakeTestCerts(dir_);
    // The token endpoint needs TLS because a token_url without https is refused. The handler is
    // looked up under the lock at each request, so a test can swap the response while the server
    // runs.
    token_ = std::make_unique<TestServer>(
        [this](const TestRequest& r) {
          ostrel::MutexLock l(mu_);
          return token_handler_(r);
        },
        testing::TLSOptions{certs_.CertPath, certs_.KeyPath, ""});
    api_ = std::make_unique<TestServer>([](const TestRequest&) { return TestResponse{}; });
    // The blanks around tok1 are deliberate: the API must receive "Bearer tok1", so the client has
    // to trim the token.
    SetTokenResponse(200, R"({"access_token": " tok1 ", "token_type": "bearer", "expires_in": 3600})");
  }
  void SetTokenResponse(int status, std::string body) {
    ostrel::MutexLock l(mu_);
    // Captures by value, because the handler outlives this call and its arguments.
    token_handler_ = [status, body](const TestRequest&) {
      TestResponse r;
      r.Status = status;
      r.Body = body;
      return r;
    };
  }
  // The service's ca_cert also has to cover the token endpoint, which is the only one of the two
  // servers that uses TLS. `keys` holds the named keys that "signing_key" may refer to.
  ostrel::Result<Client> Make(const std::string& oauth2, const config::KeysMap& keys = {}) {
    return New(R"({"url": ")" + api_->URL() + R"(", "tls": {"ca_cert": ")" + certs_.CAPath +
                   R"("}, "credentials": {"oauth2": )" + oauth2 + "}}",
               keys);
  }
  std::string TokenURL() const { return token_->URL() + "/token"; }

  std::string dir_;
  testing::TestCerts certs_;
  // The mutex and handler are declared before the servers. Members are destroyed in reverse order,
  // so the token server is gone before the state its handler uses.
  ostrel::Mutex mu_;
  testing::Handler token_handler_ GUARDED_BY(mu_);
  std::unique_ptr<TestServer> token_;
  std::unique_ptr<TestServer> api_;
};

// Two API calls cause a single token request, since expires_in of 3600 keeps the first token valid
// for the second call.
TEST_F(OAuth2Test, ClientSecretTokenFetchedOnceAndReused) {
  auto c = Make(R"({"token_url": ")" + TokenURL() +
                R"(", "client_id": "id", "client_secret": "sec", "scopes": ["a", "b"]})");
  ASSERT_THAT(c, IsOk());
  ostrel::Context ctx;
  ASSERT_THAT(c->Do(ctx, "GET", "/"), IsOk());
  ASSERT_THAT(c->Do(ctx, "GET", "/"), IsOk());
  ASSERT_EQ(token_->Requests().size(), 1u);
  const TestRequest tr = token_->Requests()[0];
  EXPECT_EQ(tr.Method, "POST");
  EXPECT_EQ(tr.Headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The client id and secret travel as HTTP Basic credentials and not as form fields, which the
  // exact body below confirms.
  EXPECT_EQ(tr.Headers.Get("Authorization"), "Basic " + ostrel::EncodeBase64("id:sec"));
  // The scopes are joined with a blank, which form encoding writes as "+".
  EXPECT_EQ(tr.Body, "grant_type=client_credentials&scope=a+b");
  EXPECT_EQ(api_->Requests().back().Headers.Get("Authorization"), "Bearer tok1");
}

TEST_F(OAuth2Test, TokenResponses) {
  struct Case {
    int status;
    const char* body;
    const char* want;  // nullptr: accepted
  };
  // The token type is compared without regard to case. A 201 is refused although it is a success
  // status, and its body becomes part of the error.
  const Case kCases[] = {
      {200, R"({"access_token": "t", "token_type": "Bearer", "expires_in": 60})", nullptr},
      {200, R"({"access_token": "t", "token_type": "BEARER", "expires_in": 60})", nullptr},
      {200, R"({"access_token": "t", "token_type": "mac", "expires_in": 60})",
       "unknown token type returned from token endpoint"},
      {201, R"(created)", "error in response from OAuth2 token endpoint: created"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.body);
    SetTokenResponse(k.status, k.body);
    // A new client for each row, so that no token cached by an earlier row hides the response
    // under test.
    auto c = Make(R"({"token_url": ")" + TokenURL() + R"(", "client_id": "id", "client_secret": "s"})");
    ASSERT_THAT(c, IsOk());
    ostrel::Context ctx;
    auto got = c->Do(ctx, "GET", "/");
    if (k.want == nullptr) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, HasMessage(k.want));
    }
  }
  // Without expires_in the token is fetched for every request.
  SetTokenResponse(200, R"({"access_token": "t", "token_type": "bearer"})");
  auto c = Make(R"({"token_url": ")" + TokenURL() + R"(", "client_id": "id", "client_secret": "s"})");
  // The endpoint has already served the rows above, so the check is on the difference: one token
  // request for each of the two GETs.
  size_t before = token_->Requests().size();
  ostrel::Context ctx;
  ASSERT_THAT(c->Do(ctx, "GET", "/"), IsOk());
  ASSERT_THAT(c->Do(ctx, "GET", "/"), IsOk());
  EXPECT_EQ(token_->Requests().size(), before + 2);
}

// Building the client succeeds for every row; the bad setting is reported by the first request.
TEST_F(OAuth2Test, ConfigurationErrors) {
  std::string url = TokenURL();
  struct Case {
    std::string oauth2;
    const char* want;
  };
  // The scheme must be lowercase "https". The jwt_bearer row does name one credential source,
  // aws_kms, but that grant accepts only signing_key. "nope" can't resolve because Make is called
  // without keys.
  const Case kCases[] = {
      {R"({"token_url": "http://x", "client_id": "i", "client_secret": "s"})",
       "token_url required to use https scheme"},
      {R"({"token_url": "HTTPS://x", "client_id": "i", "client_secret": "s"})",
       "token_url required to use https scheme"},
      {R"({"grant_type": "password", "token_url": ")" + url + "\"}",
       "grant_type must be either client_credentials or jwt_bearer"},
      {R"({"token_url": ")" + url + "\"}",
       "please provide one of client_secret, signing_key, aws_kms, azure_keyvault, client_assertion, or "
       "client_assertion_path required"},
      {R"({"token_url": ")" + url + R"(", "client_id": "i", "client_secret": "s", "client_assertion": "a"})",
       "can only use one of client_secret, signing_key, aws_kms, azure_keyvault, client_assertion, or "
       "client_assertion_path"},
      {R"({"token_url": ")" + url + R"(", "client_secret": "s"})", "client_id and client_secret required"},
      {R"({"token_url": ")" + url + R"(", "client_assertion": "a"})", "client_id and client_assertion required"},
      {R"({"grant_type": "jwt_bearer", "token_url": ")" + url + R"(", "aws_kms": {"name": "k"}})",
       "signing_key required for jwt_bearer grant type"},
      {R"({"token_url": ")" + url + R"(", "signing_key": "nope"})", "signing_key refers to non-existent key"},
      {R"({"token_url": ")" + url + R"(", "aws_kms": {"name": "k"}})", "aws_kms and aws_signing required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.oauth2);
    auto client = Make(c.oauth2);
    ASSERT_THAT(client, IsOk());
    ostrel::Context ctx;
    EXPECT_THAT(client->Do(ctx, "GET", "/"), HasMessage(c.want));
  }
}

// Splits a compact JWT and checks its signature with `verify`.
struct JWT {
  // header, payload and sig are decoded; input stays encoded as "header.payload", because that
  // text is what the signature covers.
  std::string header, payload, input, sig;
};
// For "aa.bb.cc" the dots are at a = 2 and b = 5: input is "aa.bb", the payload is the 5 - 2 - 1 =
// 2 characters from 3, and the signature starts at 6. The token must have exactly two dots.
JWT SplitJWT(const std::string& jwt) {
  auto a = jwt.find('.'), b = jwt.rfind('.');
  JWT out;
  out.input = jwt.substr(0, b);
  EXPECT_TRUE(ostrel::DecodeBase64(jwt.substr(0, a), &out.header, ostrel::Base64Alphabet::kURL, false));
  EXPECT_TRUE(ostrel::DecodeBase64(jwt.substr(a + 1, b - a - 1), &out.payload, ostrel::Base64Alphabet::kURL, false));
  EXPECT_TRUE(ostrel::DecodeBase64(jwt.substr(b + 1), &out.sig, ostrel::Base64Alphabet::kURL, false));
  return out;
}

// Returns the raw value of the first matching field, or "" if there is none. Nothing is
// percent-decoded, which suits JWTs, as their characters need no escaping. For "a=1&b=2" and "b",
// the first pass cuts "a=1" and moves to 4; the second finds no "&", takes the end at 7 and
// returns "2".
std::string FormValue(const std::string& body, const std::string& name) {
  for (size_t pos = 0; pos < body.size();) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string kv = body.substr(pos, amp - pos);
    // Matching from the start with the "=" included keeps "client_assertion" from matching
    // "client_assertion_type", and "assertion" from matching "client_assertion".
    if (kv.rfind(name + "=", 0) == 0) return kv.substr(name.size() + 1);
    pos = amp + 1;
  }
  return "";
}

TEST_F(OAuth2Test, SignedAssertions) {
  // An RSA key from the test certificates, and an HMAC secret.
  config::KeysMap keys;
  keys["rsa"] = std::make_shared<config::KeyConfig>(config::KeyConfig{"", ReadAll(certs_.KeyPath), "RS256", ""});
  keys["hmac"] = std::make_shared<config::KeyConfig>(config::KeyConfig{"", "shared-secret", "HS256", ""});
  for (const char* kid : {"rsa", "hmac"}) {
    SCOPED_TRACE(kid);
    for (const char* grant : {"client_credentials", "jwt_bearer"}) {
      SCOPED_TRACE(grant);
      auto c =
          Make(R"({"grant_type": ")" + std::string(grant) + R"(", "token_url": ")" + TokenURL() +
                   R"(", "signing_key": ")" + kid +
                   R"(", "client_id": "me", "scopes": ["s1"], "thumbprint": "0123456789abcdef0123456789abcdef01234567",
                        "additional_claims": {"sub": "svc"}})",
               keys);
      ASSERT_THAT(c, IsOk());
      ostrel::Context ctx;
      ASSERT_THAT(c->Do(ctx, "GET", "/"), IsOk());
      std::string body = token_->Requests().back().Body;
      // The grant type decides which form field carries the JWT.
      std::string jwt = FormValue(body, std::string(grant) == "jwt_bearer" ? "assertion" : "client_assertion");
      ASSERT_FALSE(jwt.empty()) << body;
      JWT parts = SplitJWT(jwt);
      // Pins the order of the header fields and that the thumbprint adds an x5t; its value is left
      // open.
      EXPECT_THAT(parts.header,
                  ::testing::StartsWith(std::string(R"({"typ":"JWT","alg":")") +
                                        (std::string(kid) == "rsa" ? "RS256" : "HS256") + R"(","x5t":")"));
      EXPECT_THAT(parts.payload, ::testing::HasSubstr(R"("scope":"s1")"));
      EXPECT_THAT(parts.payload, ::testing::HasSubstr(R"("sub":"svc")"));
      if (std::string(kid) == "hmac") {
        unsigned char mac[32];
        unsigned int n = 0;
        // 13 is the length of "shared-secret"; HMAC-SHA256 fills the 32 bytes of mac.
        HMAC(EVP_sha256(), "shared-secret", 13, reinterpret_cast<const unsigned char*>(parts.input.data()),
             parts.input.size(), mac, &n);
        EXPECT_EQ(parts.sig, std::string(reinterpret_cast<char*>(mac), n));
      } else {
        ostrel::BioPtr bio(BIO_new_file(certs_.CertPath.c_str(), "r"));
        ostrel::X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        // Borrowed from the certificate, so it must not be freed. The certificate belongs to the
        // private key that signed, which is why its public key can verify.
        EVP_PKEY* pub = X509_get0_pubkey(x.get());
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, pub);
        // Compared with 1 because EVP_DigestVerify may also return a negative value on error,
        // which would count as true.
        EXPECT_EQ(EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(parts.sig.data()), parts.sig.size(),
                                   reinterpret_cast<const unsigned char*>(parts.input.data()), parts.input.size()),
                  1);
        EVP_MD_CTX_free(m);
      }
    }
  }
}

// Follows a remote signature end to end: the client sends a digest to KMS, gets a DER signature
// back and must turn it into the fixed-width form that a JWS carries.
TEST_F(OAuth2Test, AssertionsSignedByKMS) {
  // A KMS stand-in that signs the digest it is sent with a P-256 key of its own, answering DER in base64.
  ostrel::PkeyPtr key(EVP_EC_gen("P-256"));
  TestServer kms([&](const TestRequest& r) {
    util::Native req;
    if (!util::UnmarshalJSON(r.Body, &req) || r.Headers.Get("X-Amz-Target") != "TrentService.Sign") {
      return TestResponse{400};
    }
    std::string digest;
    EXPECT_TRUE(ostrel::DecodeBase64(req.map()->Find("Message")->text(), &digest));
    EXPECT_EQ(req.map()->Find("MessageType")->text(), "DIGEST");
    EXPECT_EQ(req.map()->Find("KeyId")->text(), "alias/assertions");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(pctx.get());
    size_t n = 0;
    const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
    // The first call, with no buffer, only asks for the maximum size. A DER signature varies in
    // length, so the string is cut to the bytes the second call wrote. EVP_PKEY_sign doesn't hash,
    // which fits a message that is already a digest.
    EVP_PKEY_sign(pctx.get(), nullptr, &n, d, digest.size());
    std::string der(n, '\0');
    EVP_PKEY_sign(pctx.get(), reinterpret_cast<unsigned char*>(der.data()), &n, d, digest.size());
    der.resize(n);
    return TestResponse{200, {}, R"({"KeyId": "k", "Signature": ")" + ostrel::EncodeBase64(der) + "\"}"};
  });
  // The endpoint overrides and environment variables outlive this test unless undone, so the old
  // endpoints are kept for restoring.
  AWSEndpoints saved = GetAWSEndpoints();
  AWSEndpoints ep;
  ep.Overrides["kms"] = kms.URL();
  SetAWSEndpoints(ep);
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  setenv("AWS_REGION", "eu-west-1", 1);

  auto c = Make(R"({"token_url": ")" + TokenURL() + R"(", "client_id": "me",
      "aws_kms": {"name": "alias/assertions", "algorithm": "ECDSA_SHA_256"},
      "aws_signing": {"service": "kms", "environment_credentials": {}}})");
  ASSERT_THAT(c, IsOk());
  ostrel::Context ctx;
  ASSERT_THAT(c->Do(ctx, "GET", "/"), IsOk());
  // Restored ahead of the checks below, because a failing ASSERT there returns at once and would
  // leave the override for later tests.
  SetAWSEndpoints(saved);
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"}) unsetenv(v);

  JWT parts = SplitJWT(FormValue(token_->Requests().back().Body, "client_assertion"));
  // ECDSA_SHA_256 is announced under its JWS name, and without a configured thumbprint there is no
  // x5t.
  EXPECT_EQ(parts.header, R"({"typ":"JWT","alg":"ES256"})");
  ASSERT_EQ(parts.sig.size(), 64u);
  // The r||s signature verifies over the signing input with the stand-in's public key.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // OpenSSL verifies DER, so the two 32-byte halves are turned back into it. ECDSA_SIG_set0 takes
  // ownership of both numbers, and freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(parts.sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(parts.sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free below.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, key.get());
  EXPECT_EQ(EVP_DigestVerify(m, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(parts.input.data()), parts.input.size()),
            1);
  EVP_MD_CTX_free(m);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
}

TEST(SignJWS, EcdsaSignaturesHaveFixedWidth) {
  struct Case {
    const char* alg;
    const char* curve;
    size_t width;
  };
  // The width is twice the curve's size in whole bytes: P-521 needs 66 bytes for 521 bits, so 132.
  // Shorter values of r or s must be padded to keep it.
  const Case kCases[] = {{"ES256", "P-256", 64}, {"ES384", "P-384", 96}, {"ES512", "P-521", 132}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.alg);
    EVP_PKEY* k = EVP_EC_gen(c.curve);
    ostrel::BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(out.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the BIO's memory and has no terminating zero, so it is copied with its
    // length while `out` is alive.
    long n = BIO_get_mem_data(out.get(), &data);
    auto sig = detail::SignJWS(c.alg, std::string(data, n), "input");
    ASSERT_THAT(sig, IsOk());
    EXPECT_EQ(sig->size(), c.width);
    EVP_PKEY_free(k);
  }
}

}  // namespace
}  // namespace pexo::rest
