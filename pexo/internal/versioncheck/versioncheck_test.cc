/*
 * Checks version ordering and display forms on plain values, and runs the real checker against a
 * local test server. The fixture points the service address at that server, so a test first sets
 * the reply with Answer and then calls Latest, which builds a new checker each time. The reply
 * handler is shared with the server and is swapped under a mutex.
 */
#include "internal/core/mutex.h"
#include "pexo/internal/versioncheck/versioncheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/core/testing.h"
#include "pexo/config/version.h"
#include "pexo/plugins/rest/testserver.h"

namespace pexo::versioncheck {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using rest::testing::TestRequest;
using rest::testing::TestResponse;
using rest::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SemVer, PrecedenceAndParsing) {
  struct Case {
    const char* a;
    const char* b;
    // Expected a->Compare(*b), matched exactly: -1, 0 or 1.
    int want;
  };
  const Case kCases[] = {
      {"1.22.4", "v1.22.4", 0},
      {"1.22.4", "1.22.5", -1},
      {"1.10.0", "1.9.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  // Each pair is compared both ways, so the order must be antisymmetric. Numeric pre-release parts
  // compare as numbers: alpha.2 sorts before alpha.10, though as text "10" would come first.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = ParseSemVer(c.a), b = ParseSemVer(c.b);
    ASSERT_THAT(a, IsOk());
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(a->Compare(*b), c.want);
    EXPECT_EQ(b->Compare(*a), -c.want);
  }
  // Among the rejected forms are an empty pre-release, leading zeros in numeric parts and a second
  // "v".
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "vv1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSemVer(bad).has_value());
  }
}

class ReleasesAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is looked up on every request, so Answer can replace it while the server runs.
    // It starts empty, and calling an empty std::function throws, so Answer must come before the
    // first request.
    srv_ = std::make_unique<TestServer>([this](const TestRequest& r) {
      ostrel::MutexLock l(mu_);
      return handler_(r);
    });
    setenv("PEXO_VERSION_CHECK_SERVICE_URL", srv_->URL().c_str(), 1);
  }
  void TearDown() override { unsetenv("PEXO_VERSION_CHECK_SERVICE_URL"); }
  void Answer(int status, std::string body) {
    ostrel::MutexLock l(mu_);
    // Captures copies, because the handler outlives this call.
    handler_ = [status, body](const TestRequest&) { return TestResponse{status, {}, body}; };
  }
  ostrel::Result<DataResponse> Latest() {
    auto c = New(nullptr);
    // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_THAT(c, IsOk());
    return (*c)->LatestVersion(ostrel::Context());
  }

  ostrel::Mutex mu_;
  std::function<TestResponse(const TestRequest&)> handler_;
  // Declared last and so destroyed first, while the mutex and handler its callback uses still
  // exist.
  std::unique_ptr<TestServer> srv_;
};

TEST_F(ReleasesAPI, ComparesTheLatestReleaseWithTheRunningEngine) {
  const std::string current = "v" + std::string(version::kVersion);
  Answer(200, R"({"tag_name": ")" + current + R"(", "html_url": "https://notes/1", "assets_url": "x"})");
  auto r = Latest();
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(r->IsSet());
  EXPECT_TRUE(r->Latest->PEXOUpToDate);
  EXPECT_EQ(r->Latest->LatestRelease, current);
  EXPECT_THAT(r->Latest->Download, HasSubstr("/downloads/" + current + "/pexo_"));
  // The tag carries a "v", but the displayed version does not.
  EXPECT_EQ(r->Pretty(), "Latest Upstream Version: " + std::string(version::kVersion) +
                             "\nDownload: " + r->Latest->Download + "\nRelease Notes: https://notes/1");
  auto req = srv_->Requests().back();
  EXPECT_EQ(req.Target, "/repos/pexo-engine/pexo/releases/latest");
  EXPECT_EQ(req.Headers.Get("User-Agent"), "PEXO-Version-Checker");

  auto v = ParseSemVer(version::kVersion);
  // One patch above the running version: 1.4.2 would give v1.4.3.
  std::string newer =
      "v" + std::to_string(v->Major) + "." + std::to_string(v->Minor) + "." + std::to_string(v->Patch + 1);
  Answer(200, R"({"tag_name": ")" + newer + R"(", "html_url": "https://notes/2"})");
  r = Latest();
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->Latest->PEXOUpToDate);

  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {404, "{}", "server replied with HTTP 404"},
      {200, R"({"html_url": "x"})", "server response does not contain tag_name"},
      {200, R"({"tag_name": "latest"})", R"(failed to parse latest version "latest": )"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body);
    EXPECT_THAT(Latest(), HasMessage(StartsWith(c.want)));
  }
}

TEST(DataResponse, DisplayForms) {
  DataResponse none;
  EXPECT_FALSE(none.IsSet());
  EXPECT_EQ(none.Pretty(), "");
  EXPECT_EQ(none.JSON(), "{}");
  DataResponse partial;
  partial.Latest = ReleaseDetails{"", "https://notes", "v1.0.0", false};
  // Without a download link the text forms are empty, yet JSON keeps the filled members and drops
  // the false flag.
  EXPECT_EQ(partial.Pretty(), "");  // no download link
  EXPECT_TRUE(partial.Slice().empty());
  EXPECT_EQ(partial.JSON(), R"({"latest":{"release_notes":"https://notes","latest_release":"v1.0.0"}})");
}

}  // namespace
}  // namespace pexo::versioncheck
