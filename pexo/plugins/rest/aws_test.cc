/*
 * Tests how the REST plugin obtains AWS credentials and signs requests with them, from the bare
 * signing functions up to whole client calls. Signing is compared with published vectors, while
 * the credential sources run against loopback servers whose recorded requests are then inspected.
 * Records are decoded from JSON, usually validated, and asked for credentials through the provider
 * chain, or a client built by New does all of this inside Do. Environment variables and the AWS
 * endpoint table are process-wide state, so the fixtures clear the variables before each test and
 * put the endpoints back afterwards. Caching is checked by counting the requests that reach a
 * server.
 */
#include "internal/core/mutex.h"
#include "pexo/plugins/rest/aws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/core/openssl.h"
#include "internal/core/testing.h"
#include "internal/core/text.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/util/json.h"

namespace pexo::rest {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// The published "get-vanilla" example of the signature scheme.
TEST(SignV4, MatchesThePublishedExample) {
  Request req;
  req.Method = "GET";
  req.URL = "https://example.amazonaws.com/";
  AWSCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", ""};
  std::tm tm{};
  tm.tm_year = 2015 - 1900;
  // Months in std::tm count from zero, so 7 is August and the date comes out as 20150830.
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  // timegm reads the fields as UTC. mktime would apply the local time zone, which would move
  // X-Amz-Date and with it the signature.
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  detail::SignV4(req, "service", creds, when);
  EXPECT_EQ(req.Headers.Get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(req.Headers.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// Starts each test with the credential variables unset, so that neither the developer's own AWS
// setup nor an earlier test decides which provider answers. Tests set what they need afterwards
// and need not clean up, because the next SetUp clears it again.
class AWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_SESSION_TOKEN",
                          "AWS_SECURITY_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
      unsetenv(v);
    }
    dir_ = testing::TempDir();
  }
  std::string dir_;
};

// Follows the credentials through a signed call and a cross-host redirect. The service must see
// them in its headers, while the redirect target and the debug log must not.
TEST_F(AWSTest, SignsRequestsToTheServiceOnly) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "very-secret-key", 1);
  setenv("AWS_REGION", "eu-west-1", 1);
  setenv("AWS_SESSION_TOKEN", "session-secret", 1);
  // A second server on its own port stands for a foreign host. It is created before srv because
  // the handler of srv needs its URL for the Location header.
  TestServer other([](const TestRequest&) { return TestResponse{}; });
  std::string other_url = other.URL();
  TestServer srv([&](const TestRequest& r) {
    TestResponse resp;
    if (r.Target == "/redirect") {
      // Status 307 makes the client repeat the request at the new place with the same method,
      // which is the case where signed headers could be carried along.
      resp.Status = 307;
      resp.Headers.Add("Location", other_url + "/x");
    }
    return resp;
  });
  // Recording at debug level captures the most detail, so the searches of the log at the end of
  // the test cover verbose output too.
  auto rec = std::make_shared<plugins::logging::RecordingLogger>(plugins::logging::Level::kDebug);
  // The service is written "S3" in capitals on purpose: the credential scope checked below
  // contains "/s3/", so the name has to be lower-cased before signing.
  auto c = New(R"({"url": ")" + srv.URL() +
                   R"(", "credentials": {"s3_signing": {"environment_credentials": {}, "service": "S3"}}})",
               {}, {Logger(rec)});
  ASSERT_THAT(c, IsOk());
  ostrel::Context ctx;
  ASSERT_THAT(c->Do(ctx, "GET", "bundles/b.tar.gz"), IsOk());
  TestRequest got = srv.Requests().back();
  EXPECT_THAT(got.Headers.Get("Authorization"), ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKID/"));
  EXPECT_THAT(got.Headers.Get("Authorization"), ::testing::HasSubstr("/eu-west-1/s3/aws4_request"));
  EXPECT_EQ(got.Headers.Get("X-Amz-Security-Token"), "session-secret");
  // The GET has no body, yet the payload hash header must still be present, holding the SHA-256 of
  // empty input.
  EXPECT_EQ(got.Headers.Get("X-Amz-Content-Sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ASSERT_THAT(c->Do(ctx, "GET", "redirect"), IsOk());
  // Exactly one request proves that the redirect was followed. Without this check the two header
  // checks below would have nothing to look at.
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Headers.Has("Authorization"));
  EXPECT_FALSE(other.Requests()[0].Headers.Has("X-Amz-Security-Token"));
  // The dump covers both calls, so a secret logged while following the redirect would be found as
  // well.
  std::string log = rec->Dump();
  EXPECT_EQ(log.find("session-secret"), std::string::npos);
  EXPECT_EQ(log.find("very-secret-key"), std::string::npos);
}

// Checks that providers are tried in a fixed order, that the first complete one wins, and that the
// errors of all are joined when none succeeds. The table at the end covers configurations that are
// refused.
TEST_F(AWSTest, ChainOrderAndFailures) {
  std::string creds = dir_ + "/credentials";
  std::ofstream(creds)
      << "[default]\naws_access_key_id = FROMFILE\naws_secret_access_key = s\n[other]\naws_access_key_id = x\n";
  // Only the region is set. The environment provider therefore fails for want of an access key,
  // while the profile provider can still take its region from here, as the credentials file has
  // none.
  setenv("AWS_REGION", "us-east-2", 1);
  // Decodes a record without validating it, so the tests below exercise the chain alone.
  auto make = [](const std::string& json) {
    util::Native v;
    EXPECT_THAT(util::UnmarshalJSON(json, &v), IsOk());
    return std::static_pointer_cast<AWSSigningAuthPlugin>(*AWSSigningAuthPlugin::Decode(v));
  };
  ostrel::Context ctx;
  // The profile is consulted after the (incomplete) environment, whatever the key order.
  auto p = make(R"({"profile_credentials": {"path": ")" + creds + R"("}, "environment_credentials": {}})");
  auto got = p->chainCredentials(ctx);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->AccessKey, "FROMFILE");
  EXPECT_EQ(got->RegionName, "us-east-2");

  // The "other" profile has an access key but no secret key, so it fails too. The joined message
  // counts both errors and lists them in the order of the attempts, environment first.
  auto both_fail = make(R"({"environment_credentials": {}, "profile_credentials": {"path": ")" + creds +
                        R"(", "profile": "other"}})");
  EXPECT_THAT(both_fail->chainCredentials(ctx), HasMessage("all AWS credential providers failed: 2 errors occurred:\n"
                                                           "no AWS_ACCESS_KEY_ID set in environment\n"
                                                           "profile \"other\" in credentials file " +
                                                           creds + " does not contain \"aws_secret_access_key\""));

  struct Case {
    const char* creds;
    const char* type;
    const char* want;
  };
  // The rules in turn: some provider must be configured, the metadata provider needs a region, and
  // the services "ecr" and "oci" clients go only with each other, so "ecr" without that type and
  // "s3" with it are both refused.
  const Case kCases[] = {
      {R"({"service": "s3"})", "", "a AWS credential service must be specified when S3 signing is enabled"},
      {R"({"metadata_credentials": {}})", "",
       "at least aws_region must be specified for AWS metadata credential service"},
      {R"({"environment_credentials": {}, "service": "ecr"})", "",
       "aws service \"ecr\" must be used with service type \"oci\""},
      {R"({"environment_credentials": {}, "service": "s3"})", "oci",
       "cannot use aws service \"s3\" with service type \"oci\""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.creds);
    auto c = New(R"({"url": "http://127.0.0.1:1", "type": ")" + std::string(k.type) +
                     R"(", "credentials": {"s3_signing": )" + k.creds + "}}",
                 {});
    // New accepts even a record that breaks the rules; the error appears on the first Do. The
    // expected text is the configuration error and not a connection error from the loopback URL.
    ASSERT_THAT(c, IsOk());
    EXPECT_THAT(c->Do(ctx, "GET", "/"), HasMessage(k.want));
  }
}

}  // namespace
}  // namespace pexo::rest

namespace pexo::rest {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;
using Clock = std::chrono::system_clock;

// Formats a time as UTC in whole seconds, for example 2015-08-30T12:36:00Z. That is 20 characters
// and a terminator, which fits the buffer.
std::string RFC3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds the XML answer of the token service. The result element is named after the action, such
// as AssumeRoleResult, so the caller must pass the name that belongs to the request it is faking.
std::string STSAnswer(const std::string& result, Clock::time_point exp) {
  return "<Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + result +
         "><Credentials><AccessKeyId>ASIAFROMSTS</AccessKeyId><SecretAccessKey>sts-secret</SecretAccessKey>"
         "<SessionToken>sts-token</SessionToken><Expiration>" +
         RFC3339(exp) + "</Expiration></Credentials></" + result + "></Response>";
}

// Decodes a record but does not validate it; tests call validateAndSetDefaults themselves, since
// its errors are often what they check. The helper uses EXPECT because ASSERT macros cannot be
// used in a function that returns a value.
std::shared_ptr<AWSSigningAuthPlugin> Record(const std::string& json) {
  util::Native v;
  EXPECT_THAT(util::UnmarshalJSON(json, &v), IsOk());
  auto p = AWSSigningAuthPlugin::Decode(v);
  EXPECT_THAT(p, IsOk());
  return std::static_pointer_cast<AWSSigningAuthPlugin>(*p);
}

// Every AWS variable unset and every AWS address pointed at loopback fakes for the test's duration.
class AWSServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_SESSION_TOKEN",
                          "AWS_SECURITY_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_ROLE_ARN",
                          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_DOMAIN", "AWS_CONFIG_FILE"}) {
      unsetenv(v);
    }
    dir_ = testing::TempDir();
    // The endpoint table is global to the process, so the previous one is kept here and restored
    // in TearDown; otherwise later tests would call a server that no longer exists.
    saved_ = GetAWSEndpoints();
    // The callback looks up handler_ on every request, so a test can change the fake's behaviour
    // without restarting it. It runs the handler while holding mu_, which keeps Serve from
    // replacing a handler in mid-call. Until Serve is called, every request gets 404.
    srv_ = std::make_unique<TestServer>([this](const TestRequest& r) {
      ostrel::MutexLock l(mu_);
      return handler_ ? handler_(r) : TestResponse{404};
    });
    AWSEndpoints e;
    e.MetadataURL = srv_->URL();
    e.ContainerURL = srv_->URL() + "/ecs";
    // Each service gets its own path on the one server, so a handler can tell them apart by the
    // request target: the "sts" entry, for instance, shows up as "/sts/".
    for (const char* s : {"sts", "ecr", "kms", "oidc", "portal"}) e.Overrides[s] = srv_->URL() + "/" + s;
    SetAWSEndpoints(e);
  }
  void TearDown() override { SetAWSEndpoints(saved_); }
  // Replaces the behaviour of the fake server from the next request on. Handlers often capture
  // locals of the test by reference, so the test can alter an answer by assigning to such a
  // variable.
  void Serve(std::function<TestResponse(const TestRequest&)> h) {
    ostrel::MutexLock l(mu_);
    handler_ = std::move(h);
  }
  // Gives the environment provider a complete set of values. The region differs from the one in
  // the assume-role record, which lets that test see which of the two regions is used where.
  void SetEnvCredentials() {
    setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
    setenv("AWS_REGION", "eu-west-1", 1);
  }

  std::string dir_;
  AWSEndpoints saved_;
  ostrel::Mutex mu_;
  std::function<TestResponse(const TestRequest&)> handler_;
  // Declared after mu_ and handler_, and so destroyed before them, because the server's callback
  // uses both.
  std::unique_ptr<TestServer> srv_;
  ostrel::Context ctx_;
};

// Derives the P-256 key from the credentials, compares its public point with the published one,
// and then signs a request with the same credentials. Comparing the point is enough to pin the
// key, since it follows from the private number.
TEST(SignV4A, DerivesThePublishedKeyAndSignsWithIt) {
  // The published key-derivation example of the scheme.
  auto pem = detail::DeriveV4AKeyPEM("AKISORANDOMAASORANDOM", "q+smeKIo+3gCB9nqunRZiqUuMiLkPVk6lvVmiinv");
  ASSERT_THAT(pem, IsOk());
  // The memory BIO reads straight from the string and does not copy it, so pem has to stay alive
  // and unchanged until the key has been parsed.
  ostrel::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  ostrel::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  // Both pointers start out null, which tells EVP_PKEY_get_bn_param to allocate the numbers. The
  // test then owns them, as it does the hex strings, and frees each with the matching OpenSSL
  // function.
  BIGNUM *x = nullptr, *y = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
  char* xs = BN_bn2hex(x);
  char* ys = BN_bn2hex(y);
  EXPECT_STREQ(xs, "15D242CEEBF8D8169FD6A8B5A746C41140414C3B07579038DA06AF89190FFFCB");
  EXPECT_STREQ(ys, "0515242CEDD82E94799482E4C0514B505AFCCF2C0C98D6A553BF539F424C5EC0");
  OPENSSL_free(xs);
  OPENSSL_free(ys);
  BN_free(x);
  BN_free(y);

  Request req;
  req.Method = "GET";
  req.URL = "https://example.amazonaws.com/";
  AWSCredentials creds{"AKISORANDOMAASORANDOM", "q+smeKIo+3gCB9nqunRZiqUuMiLkPVk6lvVmiinv", "us-east-1", ""};
  // 1440938160 is 2015-08-30 12:36:00 UTC, the same instant as in the SignV4 test, hence the date
  // 20150830 in the scope.
  ASSERT_THAT(detail::SignAWS(req, "service", "4a", creds, Clock::from_time_t(1440938160)), IsOk());
  // In this scheme the region is not part of the credential scope. It travels in its own header,
  // which is why x-amz-region-set must be among the signed headers below.
  EXPECT_EQ(req.Headers.Get("X-Amz-Region-Set"), "us-east-1");
  // ECDSA signatures contain a random part and differ from run to run, so only the beginning is
  // compared. The 30 is the DER sequence tag with which every such signature starts in hex.
  EXPECT_THAT(req.Headers.Get("Authorization"),
              StartsWith("AWS4-ECDSA-P256-SHA256 Credential=AKISORANDOMAASORANDOM/20150830/service/aws4_request, "
                         "SignedHeaders=host;x-amz-date;x-amz-region-set, Signature=30"));
}

// Host names are built from the domain and region in lower case. The region label is dropped when
// no region is given, and the domain falls back to amazonaws.com.
TEST(STSURL, LowerCasesDomainAndRegion) {
  AWSEndpoints saved = GetAWSEndpoints();
  // A default table removes any override for "sts", which would otherwise take the place of the
  // computed host. This test has no fixture, so it restores the table itself; the checks are
  // EXPECTs, which do not return early and skip that step.
  SetAWSEndpoints(AWSEndpoints{});
  EXPECT_EQ(detail::STSURL("Example.COM", "EU-West-1"), "https://sts.eu-west-1.example.com");
  EXPECT_EQ(detail::STSURL("example.com", ""), "https://sts.example.com");
  EXPECT_EQ(detail::STSURL("", "us-east-1"), "https://sts.us-east-1.amazonaws.com");
  SetAWSEndpoints(saved);
}

// Runs the metadata provider through its session token exchange, the refresh margin, a failure
// reported inside a successful HTTP answer, the container variant and the case without any
// endpoint.
TEST_F(AWSServicesTest, MetadataServiceUsesASessionTokenAndCachesUntilFiveMinutesBeforeExpiry) {
  // The handler reads expiry and code by reference on every request, so assigning to them changes
  // the next answer.
  Clock::time_point expiry = Clock::now() + std::chrono::hours(1);
  std::string code = "Success";
  Serve([&](const TestRequest& r) {
    if (r.Method == "PUT" && r.Target == "/latest/api/token") {
      if (r.Headers.Get("X-aws-ec2-metadata-token-ttl-seconds") != "60") return TestResponse{400};
      return TestResponse{200, {}, "session-tok"};
    }
    if (r.Target == "/latest/meta-data/iam/security-credentials/my-role") {
      // Refusing a request without the issued token proves that the PUT comes first and that its
      // answer is passed on.
      if (r.Headers.Get("X-aws-ec2-metadata-token") != "session-tok") return TestResponse{401};
      return TestResponse{200,
                          {},
                          R"({"Code": ")" + code + R"(", "AccessKeyId": "AKIDMETA", "SecretAccessKey": "s",
          "Token": "t", "Expiration": ")" +
                              RFC3339(expiry) + "\"}"};
    }
    return TestResponse{404};
  });
  AWSMetadataCredentialService m;
  m.RoleName = "my-role";
  m.RegionName = "us-west-2";
  auto c = m.credentials(ctx_);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->AccessKey, "AKIDMETA");
  EXPECT_EQ(c->SessionToken, "t");
  EXPECT_EQ(c->RegionName, "us-west-2");
  // One PUT for the session token and one GET for the credentials.
  EXPECT_EQ(srv_->Requests().size(), 2u);

  struct Case {
    std::chrono::seconds expires_in;
    bool refreshed;
  };
  // The margin is 300 seconds. With 310 left, the second call still finds more than that and uses
  // the cache; the ten spare seconds absorb rounding and the running time of the test. With 300,
  // some time has passed by the second call, so less than the margin is left and the credentials
  // are fetched again.
  const Case kCases[] = {{std::chrono::seconds(3600), false},
                         {std::chrono::seconds(310), false},
                         {std::chrono::seconds(300), true},
                         {std::chrono::seconds(10), true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.expires_in.count());
    // A new object for each case begins with an empty cache, so its first call always fetches with
    // the expiry of that case.
    AWSMetadataCredentialService fresh;
    fresh.RoleName = "my-role";
    fresh.RegionName = "us-west-2";
    expiry = Clock::now() + k.expires_in;
    ASSERT_THAT(fresh.credentials(ctx_), IsOk());
    size_t before = srv_->Requests().size();
    ASSERT_THAT(fresh.credentials(ctx_), IsOk());
    EXPECT_EQ(srv_->Requests().size() > before, k.refreshed);
  }

  // The HTTP status stays 200 here; only the Code field of the document reports the failure, and
  // it alone must be enough to reject the answer.
  code = "Failure";
  AWSMetadataCredentialService failing;
  failing.RoleName = "my-role";
  EXPECT_THAT(failing.credentials(ctx_), HasMessage("metadata service query did not succeed: Failure"));

  // In a container: no session token, the container address, and "Code" is not examined.
  setenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds", 1);
  Serve([&](const TestRequest& r) {
    // The relative URI is appended to the container address, so "/v2/creds" arrives as
    // "/ecs/v2/creds".
    if (r.Target != "/ecs/v2/creds" || r.Method != "GET") return TestResponse{404};
    return TestResponse{200,
                        {},
                        R"({"AccessKeyId": "AKIDECS", "SecretAccessKey": "s", "Expiration": ")" +
                            RFC3339(Clock::now() + std::chrono::hours(1)) + "\"}"};
  });
  size_t before = srv_->Requests().size();
  AWSMetadataCredentialService ecs;
  auto e = ecs.credentials(ctx_);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->AccessKey, "AKIDECS");
  EXPECT_EQ(srv_->Requests().size(), before + 1);

  unsetenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  // With neither a role name nor a container variable there is nothing to choose an endpoint from,
  // and the call must fail with a message of its own.
  AWSMetadataCredentialService nowhere;
  EXPECT_THAT(nowhere.credentials(ctx_),
              HasMessage("metadata endpoint cannot be determined from settings and environment"));
}

// The nested record supplies the keys that sign the call to the token service; the temporary
// credentials in its answer are what the outer record hands out.
TEST_F(AWSServicesTest, AssumeRoleSignsItsCallWithTheNestedRecord) {
  SetEnvCredentials();
  Serve([&](const TestRequest& r) {
    if (r.Target != "/sts/") return TestResponse{404};
    return TestResponse{200, {}, STSAnswer("AssumeRoleResult", Clock::now() + std::chrono::hours(1))};
  });
  auto p = Record(R"({"assume_role_credentials": {"iam_role_arn": "arn:aws:iam::1:role/r", "aws_region": "us-east-2",
      "aws_signing": {"environment_credentials": {}}}})");
  ASSERT_THAT(p->validateAndSetDefaults(""), IsOk());
  auto c = p->chainCredentials(ctx_);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->AccessKey, "ASIAFROMSTS");
  EXPECT_EQ(c->SessionToken, "sts-token");
  // Two regions are at work: the returned credentials carry the record's us-east-2, while the call
  // itself is signed for the nested provider's eu-west-1, as checked below.
  EXPECT_EQ(c->RegionName, "us-east-2");
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  // The body is compared as a whole, so the sorted order of the parameters and their escaping
  // matter: ":" becomes %3A and "/" becomes %2F. The session name is a default, since the record
  // sets none.
  EXPECT_EQ(reqs[0].Body,
            "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr&RoleSessionName=pexo-engine&"
            "Version=2011-06-15");
  EXPECT_EQ(reqs[0].Headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_THAT(reqs[0].Headers.Get("Authorization"), HasSubstr("Credential=AKIDENV/"));
  EXPECT_THAT(reqs[0].Headers.Get("Authorization"), HasSubstr("/eu-west-1/sts/aws4_request"));
  ASSERT_THAT(p->chainCredentials(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests().size(), 1u);  // reused

  // An error answer or a document without credentials fails and keeps nothing.
  Serve([](const TestRequest&) { return TestResponse{200, {}, "<Response><Other/></Response>"}; });
  // The provider is called directly and not through chainCredentials, which would wrap its error
  // in the joined "all AWS credential providers failed" message.
  auto empty =
      Record(R"({"assume_role_credentials": {"iam_role_arn": "r", "aws_signing": {"environment_credentials": {}}}})");
  ASSERT_THAT(empty->validateAndSetDefaults(""), IsOk());
  EXPECT_THAT(empty->AWSAssumeRoleCredentials->credentials(ctx_),
              HasMessage(StartsWith("failed to parse credential response from STS service: ")));
  Serve([](const TestRequest&) { return TestResponse{403, {}, "<Error/>"}; });
  // The same object is used again. That it reaches the server and reports the 403 shows that
  // nothing was cached from the answer without credentials.
  EXPECT_THAT(empty->AWSAssumeRoleCredentials->credentials(ctx_),
              HasMessage("STS HTTP request returned unexpected status: 403 Forbidden"));

  struct Case {
    const char* record;
    const char* want;
  };
  // Here the nested record is checked during validation, before any request is sent. The last case
  // has its role from the outer record, so what is reported is the token file.
  const Case kCases[] = {
      {R"({"assume_role_credentials": {"iam_role_arn": "r"}})",
       "a AWS signing plugin must be specified when AssumeRole credential provider is enabled"},
      {R"({"assume_role_credentials": {"iam_role_arn": "r", "aws_signing": {"sso_credentials": {}}}})",
       "unsupported AWS signing plugin with AssumeRole credential provider"},
      {R"({"assume_role_credentials": {"aws_signing": {"environment_credentials": {}}}})",
       "no AWS_ROLE_ARN set in environment or configuration"},
      {R"({"assume_role_credentials": {"iam_role_arn": "r", "aws_signing": {"web_identity_credentials": {}}}})",
       "no AWS_WEB_IDENTITY_TOKEN_FILE set in environment or configuration"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.record);
    EXPECT_THAT(Record(k.record)->validateAndSetDefaults(""), HasMessage(k.want));
  }
}

// The identity token itself is the proof in this flow, so the call carries no signature and needs
// no access key in the environment.
TEST_F(AWSServicesTest, WebIdentitySendsTheTokenFileUnsigned) {
  setenv("AWS_REGION", "eu-central-1", 1);
  std::string token = dir_ + "/token";
  // The trailing newline is deliberate: the file is sent as it stands, and the newline shows up as
  // %0A at the end of the expected body.
  std::ofstream(token) << "jwt-from-file\n";
  Serve([&](const TestRequest& r) {
    if (r.Target != "/sts/") return TestResponse{404};
    return TestResponse{200, {}, STSAnswer("AssumeRoleWithWebIdentityResult", Clock::now() + std::chrono::hours(1))};
  });
  // Used on its own, this provider takes the role from the environment only, so the iam_role_arn
  // in the record does not satisfy validation. The same object is validated again after each
  // variable is set, each time getting one step further.
  auto p = Record(R"({"web_identity_credentials": {"iam_role_arn": "configured"}})");
  EXPECT_THAT(p->validateAndSetDefaults(""), HasMessage("no AWS_ROLE_ARN set in environment"));
  setenv("AWS_ROLE_ARN", "arn:role", 1);
  EXPECT_THAT(p->validateAndSetDefaults(""), HasMessage("no AWS_WEB_IDENTITY_TOKEN_FILE set in environment"));
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", token.c_str(), 1);
  ASSERT_THAT(p->validateAndSetDefaults(""), IsOk());
  auto c = p->chainCredentials(ctx_);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->AccessKey, "ASIAFROMSTS");
  EXPECT_EQ(c->RegionName, "eu-central-1");
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Headers.Has("Authorization"));
  EXPECT_EQ(reqs[0].Body,
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Arole&RoleSessionName=pexo-engine&Version=2011-06-15&"
            "WebIdentityToken=jwt-from-file%0A");
}

// Walks through the states of the cached login: still valid, expired beyond renewal, and expired
// but renewable. After that come a portal failure and two faulty profiles.
TEST_F(AWSServicesTest, SSOUsesTheTokenCacheAndRefreshesOnlyWhenNeeded) {
  std::string config = dir_ + "/config";
  // The profile "dev" points to the session "corp" by name, and the start URL is found there. The
  // profile "broken" differs in lacking sso_role_name, which an error check at the end relies on.
  std::ofstream(config) << "[profile dev]\nsso_account_id = 111\nregion = us-east-1\nsso_role_name = Reader\n"
                           "sso_session = corp\n[sso-session corp]\nsso_start_url = https://corp.example/start\n"
                           "[profile broken]\nsso_account_id = 1\nregion = r\nsso_session = corp\n";
  std::string cache = dir_ + "/cache";
  std::filesystem::create_directories(cache);
  // The cache file is named by the SHA-1 of the session name.
  auto write_cache = [&](const std::string& json) {
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char*>("corp"), 4, d);
    std::string hex;
    for (unsigned char c : d) ostrel::AppendHexByte(hex, c);
    std::ofstream(cache + "/" + hex + ".json") << json;
  };
  std::string portal_status = "200";
  Serve([&](const TestRequest& r) {
    if (r.Target == "/portal/federation/credentials?account_id=111&role_name=Reader") {
      if (portal_status != "200") return TestResponse{500, {}, "{}"};
      // Only the cached valid token and the renewed one are accepted. The expired "old" token gets
      // a 401, so success in the refresh case proves that the new token was used.
      if (r.Headers.Get("Authorization") != "Bearer access-1" && r.Headers.Get("Authorization") != "Bearer access-2") {
        return TestResponse{401};
      }
      // The portal states its expiry in milliseconds since the epoch, unlike the cache file with
      // its RFC 3339 times and the token answer with its lifetime in seconds.
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (Clock::now() + std::chrono::hours(1)).time_since_epoch())
                       .count();
      return TestResponse{200,
                          {},
                          R"({"roleCredentials": {"accessKeyId": "AKIDSSO", "secretAccessKey": "s",
          "sessionToken": "t", "expiration": )" +
                              std::to_string(ms) + "}}"};
    }
    if (r.Target == "/oidc/token" && r.Method == "POST") {
      return TestResponse{200, {}, R"({"accessToken": "access-2", "expiresIn": 3600, "refreshToken": "refresh-2"})"};
    }
    return TestResponse{404};
  });
  // Each service made here has no credentials in memory yet, so it has to read the cache file as
  // last written.
  auto make = [&](const std::string& profile) {
    auto s = std::make_shared<AWSSSOCredentialsService>();
    s->Path = config;
    s->SSOCachePath = cache;
    s->Profile = profile;
    return s;
  };

  // A valid access token: straight to the portal, then reused.
  write_cache(R"({"accessToken": "access-1", "expiresAt": ")" + RFC3339(Clock::now() + std::chrono::hours(1)) + "\"}");
  auto s = make("dev");
  auto c = s->credentials(ctx_);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->AccessKey, "AKIDSSO");
  EXPECT_EQ(c->RegionName, "us-east-1");
  ASSERT_THAT(s->credentials(ctx_), IsOk());
  auto reqs = srv_->Requests();
  // Two calls led to a single request: the valid token needed no renewal, and the second call was
  // answered from memory.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");

  // An expired token without a registration expiry cannot be renewed.
  write_cache(R"({"accessToken": "old", "expiresAt": ")" + RFC3339(Clock::now() - std::chrono::hours(1)) + "\"}");
  EXPECT_THAT(make("dev")->credentials(ctx_), HasMessage("cannot refresh token, registration expired"));

  // An expired token with a live registration is refreshed first.
  write_cache(R"({"accessToken": "old", "expiresAt": ")" + RFC3339(Clock::now() - std::chrono::hours(1)) +
              R"(", "registrationExpiresAt": ")" + RFC3339(Clock::now() + std::chrono::hours(24)) +
              R"(", "refreshToken": "refresh-1", "clientId": "cid", "clientSecret": "csec"})");
  auto r = make("dev");
  ASSERT_THAT(r->credentials(ctx_), IsOk());
  reqs = srv_->Requests();
  ASSERT_GE(reqs.size(), 3u);
  // The last two requests are the renewal and then the portal call, so the renewal is the one
  // before the last.
  EXPECT_EQ(reqs[reqs.size() - 2].Target, "/oidc/token");
  EXPECT_EQ(reqs[reqs.size() - 2].Body,
            R"({"clientId":"cid","clientSecret":"csec","refreshToken":"refresh-1","grantType":"refresh_token"})");

  // An error answer of the portal fails without keeping empty credentials.
  write_cache(R"({"accessToken": "access-1", "expiresAt": ")" + RFC3339(Clock::now() + std::chrono::hours(1)) + "\"}");
  portal_status = "500";
  auto failing = make("dev");
  EXPECT_THAT(failing->credentials(ctx_), HasMessage(StartsWith("failed to refresh credentials: ")));
  portal_status = "200";
  // Asking the same object again succeeds, which it could not do properly if the failed attempt
  // had left empty credentials behind as valid ones.
  ASSERT_THAT(failing->credentials(ctx_), IsOk());

  EXPECT_THAT(make("broken")->credentials(ctx_),
              HasMessage("failed to load session: failed to find sso_role_name key in profile broken"));
  EXPECT_THAT(make("none")->credentials(ctx_), HasMessage("failed to load session: failed to find profile none"));
}

// Registry requests are not signed directly. A signed call first fetches a token, which is then
// sent as Basic authorization and reused until it is within five minutes of its expiry.
TEST_F(AWSServicesTest, ECRTokensAuthenticateRegistryRequests) {
  SetEnvCredentials();
  // This text is placed unquoted into the JSON answer, so it can stand for a number or, with its
  // own quotes, for a string. When empty, the handler returns an empty list of tokens.
  std::string expires = "1e300";
  std::atomic<int> token_calls{0};
  Serve([&](const TestRequest& r) {
    if (r.Target == "/ecr/") {
      ++token_calls;
      if (r.Headers.Get("X-Amz-Target") != "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken") {
        return TestResponse{400};
      }
      if (expires.empty()) return TestResponse{200, {}, R"({"authorizationData": []})"};
      return TestResponse{
          200,
          {},
          R"({"authorizationData": [{"authorizationToken": "QVdTOnNlY3JldA==", "expiresAt": )" + expires + "}]}"};
    }
    return TestResponse{200};
  });
  // No service is named, and the client type "oci" is what leads to the registry service. Each
  // call returns a client that holds no token yet.
  auto make = [&] {
    auto c = New(R"({"url": ")" + srv_->URL() +
                     R"(", "type": "oci", "credentials": {"s3_signing": {"environment_credentials": {}}}})",
                 {});
    EXPECT_THAT(c, IsOk());
    return *c;
  };
  // A far expiry: one token for many requests.
  auto c = make();
  // The appended ".123456" makes the expiry a fraction, which must be accepted as well as whole
  // seconds.
  expires = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               (Clock::now() + std::chrono::hours(12)).time_since_epoch())
                               .count()) +
            ".123456";
  ASSERT_THAT(c.Do(ctx_, "GET", "v2/"), IsOk());
  ASSERT_THAT(c.Do(ctx_, "GET", "v2/"), IsOk());
  EXPECT_EQ(token_calls.load(), 1);
  // The token is passed on exactly as received, without being encoded a second time.
  EXPECT_EQ(srv_->Requests().back().Headers.Get("Authorization"), "Basic QVdTOnNlY3JldA==");

  // Expiring within five minutes: renewed on every request.
  auto soon = make();
  // 299 seconds is just inside the 300-second margin, so the token is due for renewal as soon as
  // it arrives and two requests cost two token calls.
  expires = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>((Clock::now() + std::chrono::seconds(299)).time_since_epoch())
          .count());
  token_calls = 0;
  ASSERT_THAT(soon.Do(ctx_, "GET", "v2/"), IsOk());
  ASSERT_THAT(soon.Do(ctx_, "GET", "v2/"), IsOk());
  EXPECT_EQ(token_calls.load(), 2);

  expires = "";
  // A failure to get a token is returned by Do itself. A fresh client is needed, as one with a
  // valid token would not ask for another.
  EXPECT_THAT(make().Do(ctx_, "GET", "v2/"),
              HasMessage("ecr: failed to get authorization token: empty authorization data"));
  expires = "\"soon\"";
  EXPECT_THAT(make().Do(ctx_, "GET", "v2/"),
              HasMessage(R"(ecr: failed to get authorization token: failed to parse expiresAt: not a float: "soon")"));
}

TEST_F(AWSServicesTest, KMSSignsDigests) {
  SetEnvCredentials();
  Serve([&](const TestRequest& r) {
    if (r.Target != "/kms/" || r.Headers.Get("X-Amz-Target") != "TrentService.Sign") return TestResponse{404};
    return TestResponse{200, {}, R"({"KeyId": "k", "Signature": "c2ln", "SigningAlgorithm": "ECDSA_SHA_256"})"};
  });
  auto p = Record(R"({"environment_credentials": {}, "service": "kms"})");
  ASSERT_THAT(p->validateAndSetDefaults(""), IsOk());
  // The digest is 32 bytes, the size of a SHA-256 value. In Base64 that makes 11 groups of 4
  // characters, the 44 expected of the Message field below.
  auto sig = p->SignDigest(ctx_, std::string(32, '\x01'), "k", "ECDSA_SHA_256");
  ASSERT_THAT(sig, IsOk());
  // The signature is handed back in the Base64 form of the service's answer; decoding it is left
  // to the caller.
  EXPECT_EQ(*sig, "c2ln");
  util::Native body;
  ASSERT_THAT(util::UnmarshalJSON(srv_->Requests().back().Body, &body), IsOk());
  EXPECT_EQ(body.map()->Find("Message")->text().size(), 44u);
  EXPECT_EQ(body.map()->Find("MessageType")->text(), "DIGEST");
  EXPECT_THAT(srv_->Requests().back().Headers.Get("Authorization"), HasSubstr("/eu-west-1/kms/aws4_request"));

  // Without a service in the record, validation fills in "s3", as the error text shows, and
  // SignDigest refuses that service.
  auto s3 = Record(R"({"environment_credentials": {}})");
  ASSERT_THAT(s3->validateAndSetDefaults(""), IsOk());
  EXPECT_THAT(s3->SignDigest(ctx_, "d", "k", "a"), HasMessage("cannot use SignDigest with aws service \"s3\""));
}

}  // namespace
}  // namespace pexo::rest
