/*
 * Runs the REST client against loopback servers and checks both ends of an exchange: what the
 * server recorded and what the caller got back. Each test starts a TestServer first, because its
 * port is known only once it listens, and then builds a client from JSON text holding that URL.
 * Requests go out through Do, and the assertions read the server's Requests(), the returned
 * response or the captured log records. Errors in credentials or trust roots are expected from Do,
 * not from New.
 */
#include "pexo/plugins/rest/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/core/testing.h"
#include "pexo/config/version.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/util/json.h"

namespace pexo::rest {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;
namespace logging = plugins::logging;

TestResponse OK(std::string body = "ok") {
  TestResponse r;
  r.Body = std::move(body);
  return r;
}

// Returns a value, so it cannot use ASSERT macros; a failed New is recorded as a test failure and
// an empty client is returned in its place.
Client MustNew(const std::string& cfg, std::vector<ClientOption> opts = {}) {
  auto c = New(cfg, {}, opts);
  EXPECT_THAT(c, IsOk());
  return c ? *c : Client();
}

TEST(Client, JoinsPathsAndSetsHeaders) {
  TestServer srv([](const TestRequest&) { return OK(); });
  // The base URL ends in three slashes and the first path has one at each end; the server must
  // still see exactly "/bundles/b".
  Client c = MustNew(R"({"name": "s", "url": ")" + srv.URL() + R"(///", "headers": {"X-Team": "a"}})");
  ostrel::Context ctx;
  ASSERT_THAT(c.WithHeader("X-Req", "1").WithHeader("X-Empty", "").Do(ctx, "GET", "/bundles/b/"), IsOk());
  ASSERT_THAT(c.Do(ctx, "GET", ""), IsOk());
  // With both body kinds set, the raw bytes are sent, but the JSON content type stays.
  ASSERT_THAT(c.WithJSON(util::Native::String("j")).WithBytes("raw").Do(ctx, "POST", "x"), IsOk());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/bundles/b");
  EXPECT_EQ(reqs[0].Headers.Get("User-Agent"), version::UserAgent());
  // Pins the engine version in the user agent, so a version bump has to change this text too.
  EXPECT_THAT(version::UserAgent(), ::testing::StartsWith("Pexo-Engine/1.22.4 ("));
  EXPECT_EQ(reqs[0].Headers.Get("X-Team"), "a");
  EXPECT_EQ(reqs[0].Headers.Get("X-Req"), "1");
  EXPECT_FALSE(reqs[0].Headers.Has("X-Empty"));
  EXPECT_EQ(reqs[1].Target, "/");
  // A header set on one copy is not seen by the others.
  EXPECT_FALSE(reqs[1].Headers.Has("X-Req"));
  EXPECT_EQ(reqs[2].Body, "raw");
  EXPECT_EQ(reqs[2].Headers.Get("Content-Type"), "application/json");

  // The JSON body ends with a newline: the string j becomes four bytes, two quotes, the letter and
  // the line feed.
  ASSERT_THAT(c.WithJSON(util::Native::String("j")).Do(ctx, "POST", "x"), IsOk());
  EXPECT_EQ(srv.Requests().back().Body, "\"j\"\n");
}

TEST(Client, CredentialSelection) {
  struct Case {
    const char* credentials;
    const char* want;  // the first request's error; nullptr: success
  };
  // The third row shows that a named plug-in takes precedence: its two other kinds would break the
  // one-method limit of the first row, and its client_tls has no certificate, yet the request
  // succeeds.
  const Case kCases[] = {
      {R"({"bearer": {"token": "t"}, "oauth2": {"token_url": "https://x"}})",
       "a maximum one credential method must be specified"},
      {R"({"plugin": "x"})", "auth plugin \"x\" not found"},
      {R"({"plugin": "mine", "bearer": {"token": "t"}, "client_tls": {}})", nullptr},
      {R"({"bearer": {"token": "t", "token_path": "/p"}})",
       "invalid config: specify a value for either the \"token\" or \"token_path\" field"},
      {R"({"client_tls": {"private_key": "k"}})", "client certificate is needed when client TLS is enabled"},
      {R"({"client_tls": {"cert": "c"}})", "private key is needed when client TLS is enabled"},
  };
  TestServer srv([](const TestRequest&) { return OK(); });
  // Smallest working plug-in: it uses the default transport and leaves a header that proves
  // Prepare ran for the request.
  class Mine final : public HTTPAuthPlugin {
   public:
    ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override {
      OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
      return DefaultRoundTripperClient(tls, 10);
    }
    ostrel::Status Prepare(Request& r) override {
      r.Headers.Set("X-Mine", "1");
      return ostrel::OkStatus();
    }
  };
  auto mine = std::make_shared<Mine>();
  // A null result stands for an unknown name, which the client turns into the "not found" error of
  // the second row.
  AuthPluginLookupFunc lookup = [&](const std::string& n) -> AuthPluginPtr { return n == "mine" ? mine : nullptr; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.credentials);
    // New must accept every row, faulty ones included, since credentials are resolved on the first
    // request.
    Client client =
        MustNew(R"({"url": ")" + srv.URL() + R"(", "credentials": )" + c.credentials + "}", {AuthPluginLookup(lookup)});
    ostrel::Context ctx;
    for (int i = 0; i < 2; ++i) {  // a failed build is reported by every request
      auto resp = client.Do(ctx, "GET", "/");
      if (c.want == nullptr) {
        ASSERT_THAT(resp, IsOk());
        EXPECT_EQ(srv.Requests().back().Headers.Get("X-Mine"), "1");
      } else {
        EXPECT_THAT(resp, HasMessage(c.want));
      }
    }
  }
  // Having no lookup function at all gives a different error from a lookup that finds nothing.
  Client no_lookup = MustNew(R"({"url": ")" + srv.URL() + R"(", "credentials": {"plugin": "mine"}})");
  ostrel::Context ctx;
  EXPECT_THAT(no_lookup.Do(ctx, "GET", "/"), HasMessage("missing auth plugin lookup function"));
}

TEST(Client, DebugRecordsMaskCredentials) {
  // Longer than the client logs: the record keeps 1027 characters of these 2000, while the last
  // request below checks that the caller's body is not cut.
  std::string big(2000, 'x');
  TestServer srv([&](const TestRequest& r) {
    TestResponse resp;
    resp.Status = r.Target == "/missing" ? 404 : 200;
    resp.Body = r.Target == "/missing" ? big : "fine";
    resp.Headers.Add("Set-Cookie", "session=secret-cookie");
    return resp;
  });
  auto rec = std::make_shared<logging::RecordingLogger>(logging::Level::kDebug);
  Client c =
      MustNew(R"({"url": ")" + srv.URL() +
                  R"(", "headers": {"X-Api-Key": "secret-key"}, "credentials": {"bearer": {"token": "secret-token"}}})",
              {Logger(rec)});
  ostrel::Context ctx;
  ASSERT_THAT(c.Do(ctx, "GET", "/missing"), IsOk());
  ASSERT_THAT(c.Do(ctx, "GET", "/fine"), IsOk());
  auto entries = rec->Entries();
  std::vector<logging::Entry> sent, received;
  for (const auto& e : entries) {
    if (e.message == "Sending request.") sent.push_back(e);
    if (e.message == "Received response.") received.push_back(e);
  }
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(received.size(), 2u);
  std::string all = rec->Dump();
  // Searches the dump of all records, covering three sources of secrets: the credential plug-in, a
  // configured header and a response header.
  for (const char* secret : {"secret-token", "secret-key", "secret-cookie"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  const util::NativeMap* h = sent[0].fields.at("headers").map();
  EXPECT_EQ(util::MustMarshalJSON(*h->Find("Authorization")), R"(["REDACTED"])");
  // Nothing in this test sets this header, yet the record shows it as redacted, so its presence in
  // a log does not mean it was sent.
  EXPECT_EQ(util::MustMarshalJSON(*h->Find("X-Amz-Security-Token")), R"(["REDACTED"])");
  EXPECT_EQ(received[0].fields.at("status").text(), "404 Not Found");
  EXPECT_EQ(received[0].fields.at("response").text().size(), 1027u);
  // The body is logged for the 404 but not for the 200.
  EXPECT_EQ(received[1].fields.count("response"), 0u);
  // The caller still reads the whole body.
  auto resp = c.Do(ctx, "GET", "/missing");
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Body.size(), 2000u);
}

// Credentials follow a redirect only to the service's own scheme, host and port.
TEST(Client, RedirectsKeepCredentialsOnTheServiceOnly) {
  // Declared before srv, whose handler holds other_url by reference; destruction runs in reverse,
  // so the string outlives the threads using it.
  TestServer other([](const TestRequest&) { return OK("other"); });
  std::string other_url = other.URL();
  TestServer srv([&](const TestRequest& r) {
    TestResponse resp;
    if (r.Target == "/same") {
      resp.Status = 302;
      resp.Headers.Add("Location", "/final");
    } else if (r.Target == "/away") {
      resp.Status = 307;
      resp.Headers.Add("Location", other_url + "/blob");
    } else {
      resp.Body = "final";
    }
    return resp;
  });
  Client c = MustNew(R"({"url": ")" + srv.URL() +
                     R"(", "headers": {"X-Api-Key": "k"}, "credentials": {"bearer": {"token": "t"}}})");
  ostrel::Context ctx;
  auto same = c.Do(ctx, "GET", "same");
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->Body, "final");
  // Compares the whole list, so a second Authorization value added on the redirected hop would
  // fail too.
  EXPECT_EQ(srv.Requests().back().Headers.Values("Authorization"), std::vector<std::string>{"Bearer t"});
  auto away = c.Do(ctx, "GET", "away");
  ASSERT_THAT(away, IsOk());
  EXPECT_EQ(away->Body, "other");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Headers.Has("Authorization"));
  // A header from the configuration is dropped as well, not just the one the plug-in adds.
  EXPECT_FALSE(other.Requests()[0].Headers.Has("X-Api-Key"));
}

TEST(Client, ResponseHeaderTimeout) {
  TestServer srv([](const TestRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the 1 s response-header limit
    return OK();
  });
  Client c = MustNew(R"({"url": ")" + srv.URL() + R"(", "response_header_timeout_seconds": 1})");
  EXPECT_EQ(c.GetConfig()->ResponseHeaderTimeoutSeconds, 1);
  EXPECT_EQ(MustNew(R"({"url": "http://x"})").GetConfig()->ResponseHeaderTimeoutSeconds, 10);
  ostrel::Context ctx;
  auto resp = c.Do(ctx, "GET", "/");
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message(), ::testing::HasSubstr("timeout awaiting response headers"));
  // Zero lifts the limit: the same 1.5 s delay now succeeds. The copy needs its own cache, as the
  // transport already built for c carries the 1 s limit.
  EXPECT_THAT(c.SetResponseHeaderTimeout(0).Do(ctx, "GET", "/"), IsOk());
}

TEST(Client, ServerTrust) {
  std::string dir = testing::TempDir();
  auto certs = testing::MakeTestCerts(dir);
  TestServer srv([](const TestRequest&) { return OK(); }, testing::TLSOptions{certs.CertPath, certs.KeyPath, ""});
  std::string empty_ca = dir + "/empty.pem";
  // The file exists and is readable but holds no PEM block, so the error checked below comes from
  // parsing, not from opening.
  std::ofstream(empty_ca) << "not a certificate\n";
  ostrel::Context ctx;
  EXPECT_THAT(
      MustNew(R"({"url": ")" + srv.URL() + R"(", "tls": {"ca_cert": ")" + certs.CAPath + R"("}})").Do(ctx, "GET", "/"),
      IsOk());
  // The test CA is not among the system roots, so the request must fail unless ca_cert names it or
  // verification is off.
  EXPECT_FALSE(MustNew(R"({"url": ")" + srv.URL() + R"("})").Do(ctx, "GET", "/").has_value());
  EXPECT_THAT(MustNew(R"({"url": ")" + srv.URL() + R"(", "allow_insecure_tls": true})").Do(ctx, "GET", "/"), IsOk());
  EXPECT_THAT(
      MustNew(R"({"url": ")" + srv.URL() + R"(", "tls": {"ca_cert": ")" + empty_ca + R"("}})").Do(ctx, "GET", "/"),
      HasMessage("unable to parse and append CA certificate to certificate pool"));
  // allow_insecure_tls has no effect on a plain HTTP base URL.
  auto tls = DefaultTLSConfig(*MustNew(R"({"url": "http://h", "allow_insecure_tls": true})").GetConfig());
  ASSERT_THAT(tls, IsOk());
  EXPECT_FALSE(tls->InsecureSkipVerify);
  // 0x0303 is the protocol number of TLS 1.2, the default minimum.
  EXPECT_EQ(tls->MinVersion, 0x0303);
}

TEST(Config, EqualIgnoresWhatPluginsFillIn) {
  const std::string cfg = R"({"url": "URL", "credentials": {"bearer": {"token": "t"}}})";
  TestServer srv([](const TestRequest&) { return OK(); });
  std::string text = cfg;
  // The search is case-sensitive, so it skips the "url" key and replaces the three-letter
  // placeholder value.
  text.replace(text.find("URL"), 3, srv.URL());
  Client used = MustNew(text);
  ostrel::Context ctx;
  // The request makes the client build its plug-in, so a used record is then compared with a fresh
  // one.
  ASSERT_THAT(used.Do(ctx, "GET", "/"), IsOk());
  EXPECT_TRUE(MustNew(text).GetConfig()->Equal(*used.GetConfig()));
  std::string other = text;
  // The quotes are part of the search, so only the token's value matches and not a letter t
  // elsewhere.
  other.replace(other.find("\"t\""), 3, "\"u\"");
  EXPECT_FALSE(MustNew(other).GetConfig()->Equal(*used.GetConfig()));
}

}  // namespace
}  // namespace pexo::rest
