/*
 * Checks the caching configuration parser and the two inter-query caches against limits small
 * enough to work out by hand. Cfg turns a configuration string into the shared object that the
 * caches take, Sized stands in for a cached value of a chosen byte size, and K supplies the keys.
 * The numbers returned by the insert calls are the main evidence: 1 where something had to be
 * dropped or was refused, 0 where the value simply fitted.
 */
#include "pexo/topdown/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace pexo::topdown::cache {
namespace {

using ostrel::HasMessage;

class Sized : public InterQueryCacheValue {
 public:
  explicit Sized(int64_t n) : n_(n) {}
  ostrel::Result<std::shared_ptr<InterQueryCacheValue>> Clone() const override { return std::make_shared<Sized>(n_); }
  int64_t SizeInBytes() const override { return n_; }

 private:
  int64_t n_;
};

// Builds a new term on each call, so a hit proves that keys are matched by value and not by
// pointer.
ast::TermPtr K(int i) { return ast::IntNumberTerm(i); }

std::shared_ptr<const Config> Cfg(std::string_view yaml) {
  auto c = ParseCachingConfig(yaml);
  EXPECT_THAT(c, ostrel::IsOk());
  return std::make_shared<const Config>(*c);
}

TEST(CachingConfigTest, DefaultsAndValidation) {
  auto d = ParseCachingConfig("");
  ASSERT_THAT(d, ostrel::IsOk());
  EXPECT_EQ(*d->InterQueryBuiltinCache.MaxSizeBytes, kDefaultMaxSizeBytes);
  EXPECT_EQ(*d->InterQueryBuiltinCache.ForcedEvictionThresholdPercentage, 100);
  // Pins the field order and the filled-in defaults as well as the size: 100 MiB is 100 * 1048576
  // = 104857600.
  EXPECT_EQ(
      d->MarshalJSON(),
      R"({"inter_query_builtin_cache":{"max_size_bytes":104857600,"forced_eviction_threshold_percentage":100,"stale_entry_eviction_period_seconds":0},"inter_query_builtin_value_cache":{"max_num_entries":0}})");
  // 101 and -1 lie just outside the accepted percentages; the ends 0 and 100 are both accepted in
  // other cases here.
  EXPECT_THAT(ParseCachingConfig(R"({"inter_query_builtin_cache": {"forced_eviction_threshold_percentage": 101}})"),
              HasMessage("invalid forced_eviction_threshold_percentage 101"));
  EXPECT_THAT(ParseCachingConfig(R"({"inter_query_builtin_cache": {"forced_eviction_threshold_percentage": -1}})"),
              HasMessage("invalid forced_eviction_threshold_percentage -1"));
  EXPECT_THAT(ParseCachingConfig(R"({"inter_query_builtin_cache": {"stale_entry_eviction_period_seconds": -1}})"),
              HasMessage("invalid stale_entry_eviction_period_seconds -1"));
  // An empty object for a named table counts as no configuration at all.
  EXPECT_THAT(ParseCachingConfig(R"({"inter_query_builtin_value_cache": {"named": {"x": {}}}})"),
              HasMessage("missing configuration for named cache x"));
  EXPECT_THAT(ParseCachingConfig(R"({"inter_query_builtin_value_cache": {"named": {"x": {"max_num_entries": -2}}}})"),
              HasMessage("invalid max_num_entries -2 for named cache x"));
}

// The eviction threshold is a share of the size bound; 0 keeps nothing.
TEST(InterQueryCacheTest, ThresholdPercentage) {
  InterQueryCache half(
      Cfg(R"({"inter_query_builtin_cache": {"max_size_bytes": 1000, "forced_eviction_threshold_percentage": 50}})"));
  // The threshold is 50% of 1000, so 500 bytes: 600 is refused even by an empty cache and still
  // counts as 1.
  EXPECT_EQ(half.Insert(*K(1)->get(), std::make_shared<Sized>(600)), 1);
  EXPECT_EQ(half.Len(), 0u);
  EXPECT_EQ(half.Insert(*K(1)->get(), std::make_shared<Sized>(400)), 0);
  // 400 + 400 = 800 is over 500, so one entry has to go.
  EXPECT_EQ(half.Insert(*K(2)->get(), std::make_shared<Sized>(400)), 1);
  InterQueryCache none(
      Cfg(R"({"inter_query_builtin_cache": {"max_size_bytes": 1000, "forced_eviction_threshold_percentage": 0}})"));
  EXPECT_EQ(none.Insert(*K(1)->get(), std::make_shared<Sized>(1)), 1);
  EXPECT_EQ(none.Len(), 0u);
}

TEST(InterQueryCacheTest, FifoEvictionAndBounds) {
  InterQueryCache c(Cfg(R"({"inter_query_builtin_cache": {"max_size_bytes": 1000}})"));
  EXPECT_EQ(c.Insert(*K(0)->get(), std::make_shared<Sized>(1001)), 1);
  EXPECT_EQ(c.Insert(*K(1)->get(), std::make_shared<Sized>(400)), 0);
  EXPECT_EQ(c.Insert(*K(2)->get(), std::make_shared<Sized>(400)), 0);
  EXPECT_NE(c.Get(*K(1)->get()), nullptr);  // reading does not protect from eviction
  // Three entries would need 1200 of 1000 bytes. Key 1 went in first, so it goes, and 800 bytes
  // remain.
  EXPECT_EQ(c.Insert(*K(3)->get(), std::make_shared<Sized>(400)), 1);
  EXPECT_EQ(c.Get(*K(1)->get()), nullptr);
  EXPECT_EQ(c.Usage(), 800);
  // Unconfigured caches are bounded too.
  InterQueryCache d(nullptr);
  EXPECT_EQ(d.Insert(*K(1)->get(), std::make_shared<Sized>(kDefaultMaxSizeBytes + 1)), 1);
}

TEST(InterQueryCacheTest, ExpiredEntriesAreNotReturned) {
  InterQueryCache c(nullptr);
  // The expiry already lies in the past, so no sleep is needed. Key 2 goes in through Insert,
  // which passes a default-constructed time point; that has to mean "no expiry", not "expired long
  // ago".
  c.InsertWithExpiry(*K(1)->get(), std::make_shared<Sized>(1),
                     std::chrono::system_clock::now() - std::chrono::seconds(1));
  c.Insert(*K(2)->get(), std::make_shared<Sized>(1));
  EXPECT_EQ(c.Get(*K(1)->get()), nullptr);
  EXPECT_NE(c.Get(*K(2)->get()), nullptr);
}

// A cleaning task survives an update to a zero period and stops with its context.
TEST(InterQueryCacheTest, CleanerWithZeroPeriodUpdate) {
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  InterQueryCache c(ctx, Cfg(R"({"inter_query_builtin_cache": {"stale_entry_eviction_period_seconds": 1}})"));
  c.UpdateConfig(Cfg(R"({"inter_query_builtin_cache": {"stale_entry_eviction_period_seconds": 0}})"));
  c.InsertWithExpiry(*K(1)->get(), std::make_shared<Sized>(1),
                     std::chrono::system_clock::now() + std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waits the entry's expiry out
  // Get itself withholds an expired entry, so this holds whether or not the cleaner has run by
  // now.
  EXPECT_EQ(c.Get(*K(1)->get()), nullptr);
  cancel();
}

TEST(InterQueryValueCacheTest, NamedTables) {
  InterQueryValueCache v(Cfg(""));
  // Without any named configuration io_jwt has no table while io_jwt_keys has one.
  EXPECT_EQ(v.GetCache("io_jwt"), nullptr);
  EXPECT_EQ(v.GetCache("unknown"), nullptr);
  auto keys = v.GetCache("io_jwt_keys");
  ASSERT_NE(keys, nullptr);
  InterQueryValueCache on(Cfg(
      R"({"inter_query_builtin_value_cache": {"named": {"io_jwt": {"disabled": false}, "b": {"max_num_entries": 2}}}})"));
  ASSERT_NE(on.GetCache("io_jwt"), nullptr);
  auto b = on.GetCache("b");
  ASSERT_NE(b, nullptr);
  b->Insert(K(1), K(1));
  b->Insert(K(2), K(2));
  // A third entry exceeds the bound of 2. The table keeps no insertion order, so the test checks
  // only the count and that the newest entry stayed.
  EXPECT_EQ(b->Insert(K(3), K(3)), 1);
  EXPECT_EQ(b->Len(), 2u);
  EXPECT_EQ(*b->Get(*K(3)->get()).value()->get()->As<ast::Number>()->Int64(), 3);
  // Disabling a table in use drops it.
  on.UpdateConfig(Cfg(
      R"({"inter_query_builtin_value_cache": {"named": {"io_jwt": {"disabled": true}, "b": {"max_num_entries": 2}}}})"));
  EXPECT_EQ(on.GetCache("io_jwt"), nullptr);
  // The same object must survive the update, because callers may still hold the pointer.
  EXPECT_EQ(on.GetCache("b"), b);
}

}  // namespace
}  // namespace pexo::topdown::cache
