#pragma once
// Caches that outlive one query: the size-bounded inter-query cache (values such as HTTP responses,
// with optional expiry and a cleaning task) and the inter-query value cache (a global table and named
// tables bounded by their number of entries), with their configuration.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/ast/term.h"

namespace pexo::topdown::cache {

// The bound used when the configuration does not set "max_size_bytes": 100 MiB. An explicit value of
// 0 or less still means no bound.
inline constexpr int64_t kDefaultMaxSizeBytes = int64_t{100} << 20;

struct InterQueryBuiltinCacheConfig {
  std::optional<int64_t> MaxSizeBytes;
  std::optional<int64_t> ForcedEvictionThresholdPercentage;
  std::optional<int64_t> StaleEntryEvictionPeriodSeconds;
};

struct NamedValueCacheConfig {
  std::optional<int64_t> MaxNumEntries;
  std::optional<bool> Disabled;
};

struct InterQueryBuiltinValueCacheConfig {
  std::optional<int64_t> MaxNumEntries;
  std::optional<std::map<std::string, std::optional<NamedValueCacheConfig>>> NamedCacheConfigs;
};

struct Config {
  InterQueryBuiltinCacheConfig InterQueryBuiltinCache;
  InterQueryBuiltinValueCacheConfig InterQueryBuiltinValueCache;
  std::string MarshalJSON() const;
};

// Parses the "caching" configuration (JSON or YAML), validates it and fills the defaults; empty
// bytes give the defaults.
[[nodiscard]] ostrel::Result<Config> ParseCachingConfig(std::string_view raw);

// Registers the default of a named table (start-up only).
void RegisterDefaultInterQueryBuiltinValueCacheConfig(const std::string& name, NamedValueCacheConfig cfg);

class InterQueryCacheValue {
 public:
  virtual ~InterQueryCacheValue() = default;
  [[nodiscard]] virtual ostrel::Result<std::shared_ptr<InterQueryCacheValue>> Clone() const = 0;
  virtual int64_t SizeInBytes() const = 0;
};
using CacheValuePtr = std::shared_ptr<InterQueryCacheValue>;

class InterQueryCache {
 public:
  // No cleaning task.
  explicit InterQueryCache(std::shared_ptr<const Config> config);
  // With a cleaning task bound to ctx when the configuration has a stale-entry period.
  InterQueryCache(const ostrel::Context& ctx, std::shared_ptr<const Config> config);
  ~InterQueryCache();
  InterQueryCache(const InterQueryCache&) = delete;
  InterQueryCache& operator=(const InterQueryCache&) = delete;

  [[nodiscard]] ostrel::Result<CacheValuePtr> Clone(const CacheValuePtr& v);
  void Delete(const ast::Value& key);
  // The stored value; an entry whose expiry has passed is removed and not returned.
  CacheValuePtr Get(const ast::Value& key);
  int Insert(const ast::Value& key, CacheValuePtr value) { return InsertWithExpiry(key, std::move(value), {}); }
  int InsertWithExpiry(const ast::Value& key, CacheValuePtr value, std::chrono::system_clock::time_point expiresAt);
  void UpdateConfig(std::shared_ptr<const Config> config);
  size_t Len();
  int64_t Usage();

 private:
  struct Item {
    CacheValuePtr value;
    std::chrono::system_clock::time_point expiresAt;
    std::list<std::string>::iterator node;
  };
  // 0: nothing is stored; -1: no bound.
  int64_t limitLocked() const REQUIRES(mtx_);
  void removeLocked(const std::string& key) REQUIRES(mtx_);
  void cleanStaleLocked() REQUIRES(mtx_);
  void cleaner(ostrel::Context ctx);

  ostrel::Mutex mtx_;
  std::unordered_map<std::string, Item> items_ GUARDED_BY(mtx_);
  int64_t usage_ GUARDED_BY(mtx_) = 0;
  std::shared_ptr<const Config> config_ GUARDED_BY(mtx_);
  std::list<std::string> l_ GUARDED_BY(mtx_);
  ostrel::CondVar cv_;
  std::function<void()> stop_;
  std::thread cleaner_;
};

class InterQueryValueCacheBucket {
 public:
  explicit InterQueryValueCacheBucket(std::optional<NamedValueCacheConfig> config) : config_(std::move(config)) {}
  void Delete(const ast::Value& key);
  std::optional<ast::TermPtr> Get(const ast::Value& key);
  int Insert(const ast::TermPtr& key, ast::TermPtr value);
  void UpdateConfig(std::optional<NamedValueCacheConfig> config);
  size_t Len();

 private:
  struct Hash {
    size_t operator()(const ast::TermPtr& t) const { return static_cast<size_t>(t->Hash()); }
  };
  struct Eq {
    bool operator()(const ast::TermPtr& a, const ast::TermPtr& b) const {
      return ast::ValueEqual(*a->get(), *b->get());
    }
  };
  ostrel::SharedMutex mtx_;
  std::unordered_map<ast::TermPtr, ast::TermPtr, Hash, Eq> items_ GUARDED_BY(mtx_);
  std::optional<NamedValueCacheConfig> config_ GUARDED_BY(mtx_);
};

class InterQueryValueCache {
 public:
  explicit InterQueryValueCache(std::shared_ptr<const Config> config);
  void Delete(const ast::Value& key) { global_.Delete(key); }
  std::optional<ast::TermPtr> Get(const ast::Value& key) { return global_.Get(key); }
  int Insert(const ast::TermPtr& key, ast::TermPtr value) { return global_.Insert(key, std::move(value)); }
  // The named table, created on first use; nullptr when it has no effective configuration or is
  // disabled (callers then do not cache).
  std::shared_ptr<InterQueryValueCacheBucket> GetCache(const std::string& name);
  void UpdateConfig(std::shared_ptr<const Config> config);

 private:
  InterQueryValueCacheBucket global_;
  // Taken before the named tables' own mutexes (a configuration update reaches them under it).
  ostrel::SharedMutex namedLock_;
  std::map<std::string, std::shared_ptr<InterQueryValueCacheBucket>> named_ GUARDED_BY(namedLock_);
  std::shared_ptr<const Config> config_ GUARDED_BY(namedLock_);
};

}  // namespace pexo::topdown::cache
