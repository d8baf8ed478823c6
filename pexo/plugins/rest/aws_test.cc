#include "pexo/plugins/rest/aws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/core/testing.h"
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
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  detail::SignV4(req, "service", creds, when);
  EXPECT_EQ(req.Headers.Get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(req.Headers.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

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

TEST_F(AWSTest, SignsRequestsToTheServiceOnly) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "very-secret-key", 1);
  setenv("AWS_REGION", "eu-west-1", 1);
  setenv("AWS_SESSION_TOKEN", "session-secret", 1);
  TestServer other([](const TestRequest&) { return TestResponse{}; });
  std::string other_url = other.URL();
  TestServer srv([&](const TestRequest& r) {
    TestResponse resp;
    if (r.Target == "/redirect") {
      resp.Status = 307;
      resp.Headers.Add("Location", other_url + "/x");
    }
    return resp;
  });
  auto rec = std::make_shared<plugins::logging::RecordingLogger>(plugins::logging::Level::kDebug);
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
  EXPECT_EQ(got.Headers.Get("X-Amz-Content-Sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ASSERT_THAT(c->Do(ctx, "GET", "redirect"), IsOk());
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Headers.Has("Authorization"));
  EXPECT_FALSE(other.Requests()[0].Headers.Has("X-Amz-Security-Token"));
  std::string log = rec->Dump();
  EXPECT_EQ(log.find("session-secret"), std::string::npos);
  EXPECT_EQ(log.find("very-secret-key"), std::string::npos);
}

TEST_F(AWSTest, ChainOrderAndFailures) {
  std::string creds = dir_ + "/credentials";
  std::ofstream(creds)
      << "[default]\naws_access_key_id = FROMFILE\naws_secret_access_key = s\n[other]\naws_access_key_id = x\n";
  setenv("AWS_REGION", "us-east-2", 1);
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
    ASSERT_THAT(c, IsOk());
    EXPECT_THAT(c->Do(ctx, "GET", "/"), HasMessage(k.want));
  }
}

}  // namespace
}  // namespace pexo::rest
