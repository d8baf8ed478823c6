/*
 * Drives Downloader against a local test server and checks both sides of an attempt: the request
 * the server recorded and the Update the callback received. A test sets the answer with Serve and
 * then calls Trigger, which waits for its attempt, so the assertions after it see a finished
 * state. Attempts run on threads of their own, so one mutex covers the handler and the update list
 * they share with the test. The settings table needs no server, and the last test runs the
 * periodic loop instead of Trigger.
 */
#include "internal/core/mutex.h"
#include "pexo/download/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/core/testing.h"
#include "pexo/bundle/testutil.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/util/json.h"

namespace pexo::download {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using rest::testing::TestRequest;
using rest::testing::TestResponse;
using rest::testing::TestServer;

// The revision is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
// Both files lie under the declared root "a". The persistence test builds the same tarball twice
// and compares the bytes, so equal revisions must give equal output.
std::string BundleTar(const std::string& revision) {
  return bundle::testutil::MakeTarGz({
      {"/.manifest", R"({"revision": ")" + revision + R"(", "roots": ["a"]})"},
      {"/a/data.json", R"({"v": 1})"},
      {"/a/policy.lirra", "package a\nallow := true\n"},
  });
}

TEST(Config, Validation) {
  Config empty;
  ASSERT_THAT(empty.ValidateAndInjectDefaults(), IsOk());
  EXPECT_EQ(empty.Trigger, "periodic");
  EXPECT_FALSE(empty.Polling.MinDelaySeconds.has_value());
  // The parsed delays are in nanoseconds: 60 s * 1'000'000'000 = 60'000'000'000. The defaults go
  // only there; the setting in seconds stays unset, as the line above checks.
  EXPECT_EQ(empty.Polling.parsedMinDelaySeconds, 60'000'000'000);
  EXPECT_EQ(empty.Polling.parsedMaxDelaySeconds, 120'000'000'000);

  struct Case {
    const char* json;
    const char* want;  // nullptr: valid
  };
  // Covers the edges of each rule: one bound without the other is refused, equal bounds of 1 and 1
  // pass, and a superseded-tag lifetime of 0 passes while -1 does not.
  const Case kCases[] = {
      {R"({"trigger": "immediate"})", R"(invalid trigger mode "immediate" (want "periodic" or "manual"))"},
      {R"({"polling": {"min_delay_seconds": 5, "max_delay_seconds": 1}})",
       "max polling delay must be >= min polling delay"},
      {R"({"polling": {"min_delay_seconds": 5}})", "polling configuration missing 'max_delay_seconds'"},
      {R"({"polling": {"max_delay_seconds": 5}})", "polling configuration missing 'min_delay_seconds'"},
      {R"({"polling": {"long_polling_timeout_seconds": 0}})", "'long_polling_timeout_seconds' must be at least 1"},
      {R"({"polling": {"superseded_etag_ttl_seconds": -1}})", "'superseded_etag_ttl_seconds' must not be negative"},
      {R"({"polling": {"superseded_etag_ttl_seconds": 0}})", nullptr},
      {R"({"trigger": "manual", "polling": {"min_delay_seconds": 1, "max_delay_seconds": 1}})", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    util::Native v;
    ASSERT_THAT(util::UnmarshalJSON(c.json, &v), IsOk());
    auto cfg = Config::FromNative(v);
    // Reading must succeed even for the invalid rows, because the expected texts come from
    // validation, not from FromNative.
    ASSERT_THAT(cfg, IsOk());
    auto st = cfg->ValidateAndInjectDefaults();
    if (c.want == nullptr) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasMessage(c.want));
    }
  }
}

// A bundle server whose answers the test sets; every request is recorded.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is looked up at each request, so Serve can change the answers between attempts.
    // The lock is held while the handler runs; a handler must therefore not call Serve or Updates,
    // which take the same mutex. Serve has to come before the first request, since calling an
    // empty std::function throws.
    srv_ = std::make_unique<TestServer>([this](const TestRequest& r) {
      ostrel::MutexLock l(mu_);
      return handler_(r);
    });
  }
  void Serve(std::function<TestResponse(const TestRequest&)> h) {
    ostrel::MutexLock l(mu_);
    handler_ = std::move(h);
  }
  static TestResponse BundleResponse(const std::string& revision, const std::string& etag,
                                     const std::string& type = "application/gzip") {
    TestResponse r;
    r.Body = BundleTar(revision);
    r.Headers.Add("ETag", etag);
    r.Headers.Add("Content-Type", type);
    return r;
  }
  // Both arguments are spliced into JSON text. The polling argument must be a complete object, and
  // service_extra follows the closing quote of the URL, so it has to begin with a comma. Manual
  // mode means that no request is sent until the test calls Trigger.
  std::unique_ptr<Downloader> Make(const std::string& polling = "{}", const std::string& service_extra = "") {
    auto client = rest::New(R"({"name": "s", "url": ")" + srv_->URL() + "\"" + service_extra + "}", {});
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
    // function returning void.
    EXPECT_THAT(client, IsOk());
    util::Native v;
    EXPECT_THAT(util::UnmarshalJSON(R"({"trigger": "manual", "polling": )" + polling + "}", &v), IsOk());
    auto cfg = Config::FromNative(v);
    EXPECT_THAT(cfg->ValidateAndInjectDefaults(), IsOk());
    auto d = std::make_unique<Downloader>(*cfg, *client, "/bundles/b");
    // Downloaders made by one test all append to the same list, in the order their attempts
    // finish.
    d->WithCallback([this](const ostrel::Context&, const Update& u) {
      ostrel::MutexLock l(mu_);
      updates_.push_back(u);
      return ostrel::OkStatus();
    });
    return d;
  }
  // Returns a copy, so a test has to call it again after each Trigger to see the new entry.
  std::vector<Update> Updates() {
    ostrel::MutexLock l(mu_);
    return updates_;
  }

  ostrel::Mutex mu_;
  std::function<TestResponse(const TestRequest&)> handler_;
  std::vector<Update> updates_;
  // Declared after the mutex, handler and updates, so the server is destroyed before the state its
  // handler uses.
  std::unique_ptr<TestServer> srv_;
  ostrel::Context ctx_;
};

TEST_F(DownloaderTest, ConditionalRequestsAnd304) {
  auto d = Make();
  Serve([](const TestRequest&) { return BundleResponse("r1", "\"e1\""); });
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  auto u = Updates();
  ASSERT_EQ(u.size(), 1u);
  ASSERT_NE(u[0].Bundle, nullptr);
  EXPECT_EQ(u[0].Bundle->Manifest.Revision, "r1");
  EXPECT_EQ(u[0].ETag, "\"e1\"");
  EXPECT_GT(u[0].Size, 0);
  EXPECT_FALSE(u[0].Raw.has_value());  // no persistence
  // A new downloader holds no tag, so the first request is unconditional.
  EXPECT_FALSE(srv_->Requests()[0].Headers.Has("If-None-Match"));
  EXPECT_EQ(srv_->Requests()[0].Headers.Get("Prefer"), "modes=snapshot,delta");
  EXPECT_EQ(srv_->Requests()[0].Target, "/bundles/b");

  // 304 without an ETag keeps the held tag; the callback sees no bundle.
  Serve([](const TestRequest&) { return TestResponse{304}; });
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests()[1].Headers.Get("If-None-Match"), "\"e1\"");
  u = Updates();
  EXPECT_EQ(u[1].Bundle, nullptr);
  EXPECT_EQ(u[1].ETag, "\"e1\"");

  // A 500 is an HTTPError with its status; the tag is dropped.
  Serve([](const TestRequest&) { return TestResponse{500, {}, "boom"}; });
  auto st = d->Trigger(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "server replied with Internal Server Error");
  const HTTPError* he = ostrel::As<HTTPError>(st.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->StatusCode, 500);
  u = Updates();
  // Index 2 is the third attempt: a failed attempt also reaches the callback, with Error set.
  ASSERT_TRUE(u[2].Error.has_value());
  EXPECT_EQ(u[2].ETag, "");

  // With no tag held, no If-None-Match is sent, so the whole bundle comes again.
  Serve([](const TestRequest& r) {
    return r.Headers.Has("If-None-Match") ? TestResponse{304} : BundleResponse("r2", "\"e2\"");
  });
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  EXPECT_FALSE(srv_->Requests().back().Headers.Has("If-None-Match"));
  ASSERT_NE(Updates().back().Bundle, nullptr);
  // Drops "e2", which the previous attempt stored. Were it still sent, this handler would answer
  // 304 and no bundle would arrive.
  d->ClearCache();
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  EXPECT_FALSE(srv_->Requests().back().Headers.Has("If-None-Match"));
  ASSERT_NE(Updates().back().Bundle, nullptr);
}

TEST_F(DownloaderTest, SupersededTags) {
  // The lifetime of an hour keeps expiry out of the test, so only order and count decide which
  // tags are sent.
  auto d = Make(R"({"superseded_etag_ttl_seconds": 3600})");
  for (const char* tag : {"A", "B", "C"}) {
    Serve([tag](const TestRequest&) { return BundleResponse(tag, tag); });
    ASSERT_THAT(d->Trigger(ctx_), IsOk());
  }
  // Each new tag pushes the one held to the front of the superseded ones: after A, B and C, the
  // held C comes first, then B and A.
  EXPECT_EQ(d->IfNoneMatchForTesting(), "C, B, A");
  // A 304 naming a superseded tag keeps the one held.
  Serve([](const TestRequest&) {
    TestResponse r{304};
    r.Headers.Add("ETag", "A");
    return r;
  });
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  EXPECT_EQ(d->ETagForTesting(), "C");
  // At most eight superseded tags.
  for (int i = 0; i < 10; ++i) {
    std::string tag = "T" + std::to_string(i);
    Serve([tag](const TestRequest&) { return BundleResponse(tag, tag); });
    ASSERT_THAT(d->Trigger(ctx_), IsOk());
  }
  // Before the loop C is held, with B and A superseded. Ten more tags leave T9 held plus the eight
  // newest superseded ones, T8 to T1; T0, C, B and A have fallen out.
  EXPECT_EQ(d->IfNoneMatchForTesting(), "T9, T8, T7, T6, T5, T4, T3, T2, T1");
}

TEST_F(DownloaderTest, LongPollingSwitchesTheTimeOut) {
  // The service allows 1 s for response headers and the handler takes 1.3 s, so the first attempt
  // can only succeed if the long-poll request is not bound by that limit.
  auto d = Make(R"({"long_polling_timeout_seconds": 30})", R"(, "response_header_timeout_seconds": 1)");
  Serve([](const TestRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the 1 s response-header limit
    return BundleResponse("r1", "e1", "application/vnd.pexoworks.bundles");
  });
  // The long-poll request is not cut by the 1 s response-header limit.
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests().back().Headers.Get("Prefer"), "modes=snapshot,delta;wait=30");
  Serve([](const TestRequest&) { return BundleResponse("r2", "e2", "application/gzip"); });
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  // This request still offers to wait, because the answer before it had the long-poll content
  // type. Its own answer is plain gzip, which shows in the request after it.
  EXPECT_EQ(srv_->Requests().back().Headers.Get("Prefer"), "modes=snapshot,delta;wait=30");
  // The last answer was not a long-poll one: the next request offers none.
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  EXPECT_EQ(srv_->Requests().back().Headers.Get("Prefer"), "modes=snapshot,delta");
}

TEST_F(DownloaderTest, PersistenceKeepsRawBytesAndSizeLimitApplies) {
  auto d = Make();
  d->WithBundlePersistence(true);
  Serve([](const TestRequest&) { return BundleResponse("r1", "e1"); });
  ASSERT_THAT(d->Trigger(ctx_), IsOk());
  auto u = Updates();
  ASSERT_TRUE(u.back().Raw.has_value());
  EXPECT_EQ(*u.back().Raw, BundleTar("r1"));

  auto small = Make();
  // Four bytes is far below the size of the tarball. The handler set above still serves it, so the
  // failure comes from the limit alone.
  small->WithSizeLimitBytes(4);
  auto st = small->Trigger(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("size"));
}

TEST_F(DownloaderTest, PeriodicLoopRetriesAndStops) {
  // Declared before the downloader, since the handler captures it by reference and the loop sends
  // requests until Stop.
  std::atomic<int> hits{0};
  Serve([&](const TestRequest&) {
    ++hits;
    return TestResponse{503};
  });
  auto client = rest::New(R"({"url": ")" + srv_->URL() + "\"}", {});
  // Trigger is left unset, and validation turns that into "periodic", the mode in which Start runs
  // the loop.
  Config cfg;
  cfg.Polling.MinDelaySeconds = 1;
  cfg.Polling.MaxDelaySeconds = 1;
  ASSERT_THAT(cfg.ValidateAndInjectDefaults(), IsOk());
  // No callback is set, so this also exercises failing attempts that have nobody to report to.
  Downloader d(cfg, *client, "b");
  d.Start(ctx_);
  // The first failure is retried at once, later ones after growing delays of 160 ms, 256 ms...
  for (int i = 0; i < 400 && hits.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.Stop(ctx_);
  // Read after Stop has waited for the loop, so the count is final.
  int after_stop = hits.load();
  EXPECT_GE(after_stop, 3);
  // Longer than the next retry delay: a loop that outlived Stop would ask again meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hits.load(), after_stop);
  d.Stop(ctx_);  // a second Stop returns at once
}

}  // namespace
}  // namespace pexo::download
