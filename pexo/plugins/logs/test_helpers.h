#pragma once
// Shared by the tests of the decision-log plug-in.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/core/mutex.h"
#include "pexo/plugins/logs/event.h"
#include "pexo/util/json.h"

namespace pexo::plugins::logs::testing {

inline util::Native JSON(std::string_view text) {
  util::Native v;
  auto st = util::UnmarshalJSON(text, &v);
  EXPECT_TRUE(st.has_value()) << text;
  return v;
}

inline std::string Text(const util::Native& v) { return util::MustMarshalJSON(v); }

// An event with the given id, input and a fixed time.
inline EventV1 MakeEvent(std::string id, std::string_view input = "{}") {
  EventV1 e;
  e.DecisionID = std::move(id);
  e.Path = "app/allow";
  e.Input = JSON(input);
  e.Result = util::Native::Bool(true);
  e.Timestamp.Seconds = 1700000000;
  return e;
}

}  // namespace pexo::plugins::logs::testing

#include <chrono>
#include <vector>

#include "pexo/plugins/logs/encoder.h"
#include "pexo/plugins/rest/rest.h"
#include "pexo/plugins/rest/testserver.h"

namespace pexo::plugins::logs::testing {

// A decision-log receiver on loopback: decompresses every POST body and keeps its events. Answers with
// `status` (changeable), or holds the request until released when `stall` is set.
class FakeReceiver {
 public:
  FakeReceiver() : srv_([this](const rest::testing::TestRequest& r) { return Handle(r); }) {}
  ~FakeReceiver() { Release(); }

  std::string URL() const { return srv_.URL(); }
  std::vector<rest::testing::TestRequest> Requests() const { return srv_.Requests(); }
  void SetStatus(int s) {
    ostrel::MutexLock lock(mu_);
    status_ = s;
  }
  // The post with this number (from 1) is answered with 503.
  void FailPost(int n) {
    ostrel::MutexLock lock(mu_);
    failPost_ = n;
  }
  void SetStall(bool s) {
    ostrel::MutexLock lock(mu_);
    stall_ = s;
  }
  void Release() {
    ostrel::MutexLock lock(mu_);
    stall_ = false;
    released_ = true;
    cv_.notify_all();
  }
  // Every event accepted so far (answers 2xx only), in arrival order.
  std::vector<EventV1> Events() const {
    ostrel::MutexLock lock(mu_);
    return events_;
  }
  std::vector<std::string> IDs() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.DecisionID);
    return out;
  }
  // Waits until n events were accepted.
  bool WaitForEvents(size_t n, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    ostrel::UniqueLock lock(mu_);
    return cv_.wait_for(lock, d, [&]() REQUIRES(mu_) { return events_.size() >= n; });
  }
  int Posts() const {
    ostrel::MutexLock lock(mu_);
    return posts_;
  }
  // Waits until n posts arrived, answered or not.
  bool WaitForPosts(int n, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    ostrel::UniqueLock lock(mu_);
    return cv_.wait_for(lock, d, [&]() REQUIRES(mu_) { return posts_ >= n; });
  }
  rest::Client Client() const {
    auto c = rest::New(R"({"name":"s","url":")" + URL() + R"("})", {});
    EXPECT_TRUE(c.has_value());
    return *c;
  }

 private:
  rest::testing::TestResponse Handle(const rest::testing::TestRequest& r) {
    ostrel::UniqueLock lock(mu_);
    ++posts_;
    cv_.notify_all();
    // A stalled receiver accepts the connection and never answers (until the test ends).
    cv_.wait_for(lock, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return !stall_ || released_; });
    if (posts_ == failPost_) return rest::testing::TestResponse{503, {}, "down"};
    if (status_ < 200 || status_ > 299) return rest::testing::TestResponse{status_, {}, "down"};
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json");
    auto events = chunkDecoder::decode(r.Body);
    EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().message());
    if (events) {
      for (auto& e : *events) events_.push_back(std::move(e));
    }
    cv_.notify_all();
    return rest::testing::TestResponse{200, {}, ""};
  }

  mutable ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  int status_ GUARDED_BY(mu_) = 200;
  bool stall_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  int posts_ GUARDED_BY(mu_) = 0;
  int failPost_ GUARDED_BY(mu_) = 0;
  std::vector<EventV1> events_ GUARDED_BY(mu_);
  rest::testing::TestServer srv_;
};

}  // namespace pexo::plugins::logs::testing
