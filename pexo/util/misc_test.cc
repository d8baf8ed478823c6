// Round trip, deep copy, path search, back-off, body release and timers.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/util/backoff.h"
#include "pexo/util/close.h"
#include "pexo/util/graph.h"
#include "pexo/util/json.h"
#include "pexo/util/roundtrip.h"
#include "pexo/util/timer.h"

namespace pexo::util {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each machine number must turn into a number held as decimal text. The text is not what the JSON
// writer would print: 1e21 becomes 1 followed by 21 zeros here, where MarshalJSON gives 1e+21.
TEST(RoundTrip, MachineNumbersBecomeExact) {
  struct Case {
    Native in;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Native::Int(42), "42"},
      {Native::Int(INT64_MIN), "-9223372036854775808"},
      {Native::Uint(18446744073709551615ULL), "18446744073709551615"},
      {Native::Float64(1e21), "1000000000000000000000"},
      {Native::Float64(0.000001), "0.000001"},
      {Native::Float64(-2.5), "-2.5"},
      {Native::Float32(0.1f), "0.1"},
  };
  for (const Case& c : cases) {
    Native v = c.in;
    ASSERT_THAT(RoundTrip(&v), IsOk());
    EXPECT_TRUE(v.is_number());
    EXPECT_EQ(v.text(), c.text);
  }
  Native nan = Native::Float64(std::nan(""));
  EXPECT_THAT(RoundTrip(&nan), HasMessage("json: unsupported value: NaN"));
  EXPECT_EQ(nan.kind(), Native::Kind::kFloat64) << "unchanged on error";
  Native s = Native::String("x");
  ASSERT_THAT(RoundTrip(&s), IsOk());
  EXPECT_EQ(s.text(), "x");
  // Null and text-backed numbers are already in final form. A container needs the trip even when
  // it is empty.
  EXPECT_FALSE(NeedsRoundTrip(Native::Number("1")));
  EXPECT_FALSE(NeedsRoundTrip(Native()));
  EXPECT_TRUE(NeedsRoundTrip(Native::EmptyMap()));
  EXPECT_TRUE(NeedsRoundTrip(Native::Int(1)));
}

TEST(RoundTrip, ContainersAreRewritten) {
  NativeMap m;
  m.Set("f", Native::Float64(2.5));
  m.Set("l", Native::List({Native::Int(1), Native::NullList()}));
  Native v = Native::Map(m);
  // Taken before the call and inspected after it: the float64 must still be there, so RoundTrip
  // may not convert numbers inside containers that another value can see.
  const Native original = v;
  ASSERT_THAT(RoundTrip(&v), IsOk());
  EXPECT_EQ(MustMarshalJSON(v), R"({"f":2.5,"l":[1,null]})");
  EXPECT_TRUE(v.map()->Find("f")->is_number());
  EXPECT_EQ(original.map()->Find("f")->kind(), Native::Kind::kFloat64);
  Native bad = Native::List({Native::Float32(INFINITY)});
  EXPECT_THAT(RoundTrip(&bad), HasMessage("json: unsupported value: +Inf"));
  // The failing list keeps its float32 element, so an error leaves nested values unchanged too.
  EXPECT_EQ((*bad.list())[0].kind(), Native::Kind::kFloat32);
}

// Comparing storage pointers proves that the outer map and the nested list were both rebuilt.
// Equal contents alone would not show whether memory is shared.
TEST(RoundTripFast, CopiesWithoutSharing) {
  NativeMap m;
  m.Set("l", Native::List({Native::Float64(2.5), Native::NullMap()}));
  Native v = Native::Map(m);
  const Native input = v;
  ASSERT_THAT(RoundTripFast(&v), IsOk());
  const Native& l = *v.map()->Find("l");
  EXPECT_TRUE((*l.list())[0].is_number());
  EXPECT_EQ((*l.list())[0].text(), "2.5");
  EXPECT_TRUE((*l.list())[1].is_null()) << "a null map becomes null";
  EXPECT_NE(v.map_storage(), input.map_storage());
  EXPECT_NE(l.list_storage(), input.map()->Find("l")->list_storage());
  EXPECT_EQ((*input.map()->Find("l")->list())[0].kind(), Native::Kind::kFloat64) << "input untouched";
}

// The list contains itself, so the walk can end only through the cycle check. On error v must
// still point at the original storage. Clearing the list afterwards breaks the ownership loop,
// which would otherwise keep the memory alive.
TEST(RoundTripFast, CycleFoundOnlyPastDepth1000) {
  auto storage = std::make_shared<NativeList>();
  Native self = Native::ListOf(storage);
  storage->push_back(self);
  Native v = self;
  EXPECT_THAT(RoundTripFast(&v), HasMessage("json: unsupported value: encountered a cycle via list"));
  EXPECT_EQ(v.list_storage(), storage);
  storage->clear();

  // A plain nesting of 1500 levels is no cycle.
  Native deep = Native::List();
  // 1500 levels go past depth 1000 without repeating any storage, so depth alone must not be
  // reported as a cycle.
  for (int i = 0; i < 1500; ++i) deep = Native::List({deep});
  EXPECT_THAT(RoundTripFast(&deep), IsOk());
}

// Null containers are treated differently: a null list stays null, while a null map comes back as
// an empty map with storage.
TEST(DeepCopy, CopiesContainers) {
  EXPECT_EQ(DeepCopy(Native::NullList()).list(), nullptr);
  const Native m = DeepCopy(Native::NullMap());
  ASSERT_NE(m.map(), nullptr);
  EXPECT_TRUE(m.map()->empty());

  NativeMap inner;
  inner.Set("x", Native::Number("1"));
  NativeMap outer;
  outer.Set("in", Native::Map(inner));
  const Native src = Native::Map(outer);
  Native copy = DeepCopy(src);
  // The write goes two maps down, so a copy that shared its inner map would change src as well.
  copy.mutable_map()->Find("in")->mutable_map()->Set("x", Native::Number("2"));
  EXPECT_EQ(src.map()->Find("in")->map()->Find("x")->text(), "1");
  EXPECT_TRUE(copy == DeepCopy(copy));
}

// Adjacency-list graph for the path search. seen_ lasts as long as the object, so each search
// needs a fresh traversal.
class MapTraversal final : public Traversal<std::string> {
 public:
  explicit MapTraversal(std::map<std::string, std::vector<std::string>> edges) : edges_(std::move(edges)) {}
  std::vector<std::string> Edges(const std::string& n) override { return edges_[n]; }
  // Tests and marks in one call: insert reports true for a new node, so the first call returns
  // false and later calls for that node return true.
  bool Visited(const std::string& n) override { return !seen_.insert(n).second; }

 private:
  std::map<std::string, std::vector<std::string>> edges_;
  std::set<std::string> seen_;
};

TEST(DFSPath, FindsPathsAndCycles) {
  auto eq = [](const std::string& a, const std::string& b) { return a == b; };
  const std::map<std::string, std::vector<std::string>> g = {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {}}};
  MapTraversal t1(g);
  // Start and goal are equal, yet the answer is the way round the cycle and not the single node a.
  EXPECT_THAT(DFSPath<std::string>(t1, eq, "a", "a"), ElementsAre("a", "b", "c", "a"));
  MapTraversal t2(g);
  EXPECT_THAT(DFSPath<std::string>(t2, eq, "a", "d"), IsEmpty());
  // The search enters x first and gets stuck at y. Both must be dropped again, so the result is a,
  // b, z.
  MapTraversal t3({{"a", {"x", "b"}}, {"x", {"y"}}, {"b", {"z"}}});
  EXPECT_THAT(DFSPath<std::string>(t3, eq, "a", "z"), ElementsAre("a", "b", "z"));
}

// Node i leads to i + 1.
class ChainTraversal final : public Traversal<int> {
 public:
  // The chain has no end, so a search stops only when it reaches its goal.
  std::vector<int> Edges(const int& n) override { return {n + 1}; }
  bool Visited(const int& n) override { return !seen_.insert(n).second; }

 private:
  std::unordered_set<int> seen_;
};

// The path runs from 0 to 200000 inclusive, hence 200001 nodes. One call frame per node could
// overflow the stack at that length.
TEST(DFSPath, LongPathsDoNotExhaustTheStack) {
  ChainTraversal t;
  EXPECT_EQ(DFSPath<int>(t, std::equal_to<int>(), 0, 200000).size(), 200001u);
}

// Times are in nanoseconds: a base of 100 ms and a cap of 60 s. One retry gives 100 ms * 1.6 = 160
// ms, and 20% jitter either way spans 128 to 192 ms. After 50 retries the cap applies before the
// jitter, so waits between 48 and 72 s are valid. The loop repeats because the results are random.
TEST(Backoff, Bounds) {
  EXPECT_EQ(Backoff(1e8, 6e10, 0.2, 1.6, 0), std::chrono::nanoseconds(0));
  for (int i = 0; i < 200; ++i) {
    const auto one = DefaultBackoff(1e8, 6e10, 1);
    EXPECT_GE(one, std::chrono::milliseconds(128));
    EXPECT_LT(one, std::chrono::milliseconds(192));
    const auto many = DefaultBackoff(1e8, 6e10, 50);
    EXPECT_GE(many, std::chrono::seconds(48));
    EXPECT_LT(many, std::chrono::seconds(72));
    const double r = RandomFloat64();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
  EXPECT_EQ(Backoff(-10, 5, 0, 2, 3), std::chrono::nanoseconds(0)) << "negative waits become 0";
}

// Reports up to 10000 bytes in total without filling the buffer, then returns 0 as the end of the
// body. With fail set, every Read returns an error, while Close still succeeds and records the
// call.
class FakeBody final : public ReadCloser {
 public:
  explicit FakeBody(bool fail) : fail_(fail) {}
  ostrel::Result<size_t> Read(std::span<char> buf) override {
    if (fail_) return ostrel::Unexpected(ostrel::Error("connection reset"));
    const size_t n = std::min(buf.size(), left_);
    left_ -= n;
    return n;
  }
  ostrel::Status Close() override {
    closed_ = true;
    return ostrel::OkStatus();
  }
  bool closed_ = false;
  size_t left_ = 10000;

 private:
  bool fail_;
};

// A null body must be accepted. For the good body, left_ reaching 0 shows that it was read to the
// end.
TEST(Close, DrainsAndAlwaysCloses) {
  Close(nullptr);
  FakeBody ok(false);
  Close(&ok);
  EXPECT_EQ(ok.left_, 0u);
  EXPECT_TRUE(ok.closed_);
  FakeBody broken(true);
  Close(&broken);
  EXPECT_TRUE(broken.closed_) << "a failed drain must not leak the body";
}

// Wait returns true when the timer fires and false when it is cancelled. The one-hour timers
// cannot fire during the test, so their false results come from the cancellation alone.
TEST(Timer, FiresOrIsCancelled) {
  auto [fired, cancel_fired] = TimerWithCancel(std::chrono::milliseconds(1));
  EXPECT_TRUE(fired->Wait());
  auto [t, cancel] = TimerWithCancel(std::chrono::hours(1));
  std::function<void()> stop = cancel;
  std::thread stopper([stop] { stop(); });
  EXPECT_FALSE(t->Wait());
  stopper.join();
  EXPECT_FALSE(t->Wait()) << "a cancelled timer never fires later";
  // A zero duration may elapse before the cancel call, yet cancelling ahead of Wait must still
  // give false.
  auto [late, cancel_late] = TimerWithCancel(std::chrono::nanoseconds(0));
  cancel_late();
  EXPECT_FALSE(late->Wait()) << "a firing not yet seen is dropped";
  // The context is cancelled before the wait starts, and that alone must end Wait although the
  // timer's own cancel function is not called.
  auto [ctx, stop_ctx] = ostrel::WithCancel(ostrel::Context::Background());
  stop_ctx();
  auto [long_timer, c3] = TimerWithCancel(std::chrono::hours(1));
  EXPECT_FALSE(long_timer->Wait(ctx));
  (void)cancel_fired;
  (void)c3;
}

}  // namespace
}  // namespace pexo::util
