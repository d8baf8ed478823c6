// providers.aws.sign_req through real queries: the published example signature of the signing
// process, canonicalisation of queries and header values, and the operand checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexo/topdown/builtins/net_test_util.h"

namespace pexo::topdown::builtins {
namespace {

using testing::Canon;
using testing::EvalQuery;

// 2015-08-30T12:36:00Z
constexpr const char* kTime = "1440938160000000000";
// Pasted into the query text as an object literal rather than passed as input. It names service
// iam and carries no session token, so cases about the s3 headers, a token or a missing field
// bring their own config.
constexpr const char* kCfg =
    R"({"aws_service": "iam", "aws_access_key": "AKIDEXAMPLE", "aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "aws_region": "us-east-1"})";

// Builds the first half of a query: it binds r to the signed request and ends in "; " so that the
// caller can append an expression that binds x. The arguments go in as raw query text, so a
// reference such as input.f works as well as a literal, and kTime arrives as a number because it
// is not quoted.
std::string Sign(const std::string& req, const std::string& cfg = kCfg, const std::string& t = kTime) {
  return "r := providers.aws.sign_req(" + req + ", " + cfg + ", " + t + "); ";
}

TEST(AWSSignReq, PublishedExampleAndCanonicalForms) {
  std::string example =
      R"({"method": "GET", "url": "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08", "headers": {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"}})";
  // The date in the credential scope, 20150830, follows from kTime. SignedHeaders lists host and
  // x-amz-date although the request supplies just Content-Type: the signer adds both, and the
  // names appear in lower case and sorted order.
  std::string want_auth =
      "AWS4-HMAC-SHA256 "
      "Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request,SignedHeaders=content-type;host;x-amz-date,"
      "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7";
  // The result is the JSON text of x, so a string value has to be compared with its quotes.
  EXPECT_EQ(EvalQuery(Sign(example) + "x = r.headers.Authorization"), "\"" + want_auth + "\"");
  EXPECT_EQ(EvalQuery(Sign(example) + "x = [r.headers.host, r.headers[\"x-amz-date\"], r.method]"),
            Canon(R"(["iam.amazonaws.com", "20150830T123600Z", "GET"])"));
  // The query in another order and a header value with extra blanks sign alike.
  std::string shuffled =
      R"({"method": "GET", "url": "https://iam.amazonaws.com/?Version=2010-05-08&Action=ListUsers", "headers": {"Content-Type": "  application/x-www-form-urlencoded;   charset=utf-8 "}})";
  EXPECT_EQ(EvalQuery(Sign(shuffled) + "x = r.headers.Authorization"), "\"" + want_auth + "\"");
}

TEST(AWSSignReq, HeadersAndOperandChecks) {
  std::string s3 = R"({"aws_service": "s3", "aws_access_key": "a", "aws_secret_access_key": "s", "aws_region": "r"})";
  std::string s3_unsigned =
      R"({"aws_service": "s3", "aws_access_key": "a", "aws_secret_access_key": "s", "aws_region": "r", "disable_payload_signing": true, "aws_session_token": "tok"})";
  // The stale Authorization must be replaced, while the caller's "Host" stays in the result beside
  // the computed lower-case "host", which is taken from the URL with its port 8443.
  std::string req =
      R"({"method": "PUT", "url": "https://b.s3.amazonaws.com:8443/k", "raw_body": "", "headers": {"Authorization": "old", "Host": "h"}})";
  std::string e2 = "eval_type_error|providers.aws.sign_req: operand 2 ";
  struct Case {
    std::string query;
    std::string want;
  };
  // Order matters here: the entry at index 2 is removed by position after the list, so a case
  // added above it would shift which one is dropped.
  std::vector<Case> cases = {
      {Sign(req, s3) + "x = [r.headers[\"x-amz-content-sha256\"], r.headers.host, r.headers.Host, "
                       "startswith(r.headers.Authorization, \"AWS4-HMAC-SHA256 \")]",
       R"(["e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "b.s3.amazonaws.com:8443", "h", true])"},
      {Sign(req, s3_unsigned) + "x = [r.headers[\"x-amz-content-sha256\"], r.headers[\"x-amz-security-token\"]]",
       R"(["UNSIGNED-PAYLOAD", "tok"])"},
      {Sign(req) + "x = object.get(r.headers, \"x-amz-content-sha256\", \"none\")", ""},
      {Sign(req, R"({"aws_service": "s3", "aws_access_key": "a", "aws_secret_access_key": "s"})") + "x = r",
       e2 + R"(missing required AWS config parameters(s): {"aws_region"})"},
      {Sign(req,
            R"({"aws_service": "s3", "aws_access_key": "a", "aws_secret_access_key": "s", "aws_region": input.n})") +
           "x = r",
       e2 + R"(invalid values for required AWS config parameters(s): {"aws_region"})"},
      {Sign(req, kCfg, "input.f") + "x = r",
       "eval_type_error|providers.aws.sign_req: operand 3 could not convert time_ns value into a unix timestamp"},
      {Sign(R"({"url": "https://x/"})") + "x = r",
       R"(eval_type_error|providers.aws.sign_req: operand 1 missing required request parameters(s): {"method"})"},
  };
  cases.erase(cases.begin() + 2);  // object.get belongs to another family; the s3-only header is checked below
  // Input for the failing cases: n puts a number where aws_region needs a string, and f is a time
  // with a fraction, which can't be a count of nanoseconds.
  util::NativeMap m;
  m.Set("n", util::Native::Number("1"));
  m.Set("f", util::Native::Number("1.5"));
  util::Native in = util::Native::Map(std::move(m));
  for (const Case& c : cases) {
    std::string got = EvalQuery(c.query, &in);
    // Error texts are compared verbatim, since they are not JSON; any other expectation goes
    // through Canon first, so the spacing in the table doesn't matter.
    EXPECT_EQ(got, c.want.find("eval_") == 0 ? c.want : Canon(c.want)) << c.query;
  }
  // Service iam: no content hash header; deterministic.
  std::string q = Sign(req) +
                  "x = [count([k | r.headers[k]; k == \"x-amz-content-sha256\"]), r.headers.Authorization == "
                  "providers.aws.sign_req(" +
                  req + ", " + kCfg + ", " + kTime + ").headers.Authorization]";
  // Counting a comprehension gives 0 for an absent header, where a direct reference to it would be
  // undefined and leave x without a value.
  EXPECT_EQ(EvalQuery(q, &in), "[0, true]");
}

}  // namespace
}  // namespace pexo::topdown::builtins
