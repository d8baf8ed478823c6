#pragma once
// The prepared-query cache of the authorizer's Is call: one prepared query per policy path and
// ordered decision list, prepared at most once at a time per key (single flight), shared by every
// call, and emptied whenever the runtime installs a new compiled policy set.
//
// Two guards beyond a plain memo: a preparation that finishes after the policy set changed is handed
// to its callers but not stored (it answers from the older policies), and the number of entries is
// bounded: past the bound, new keys are prepared per call and not stored.
//
// An entry is a prepared query, or a record that holds one with what its callers derive from the key
// alone (found through GenerationOf, which gives the policy set the query was prepared against).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/runtime/runtime.h"
#include "internal/tsync/sync_map.h"

namespace ostrel::authorizer {

using PreparedPtr = std::shared_ptr<const runtime::PreparedQuery>;

inline uint64_t GenerationOf(const PreparedPtr& pq) { return pq->Generation(); }

// The key of a path and decision list: the path, 0x1F, then the names joined by 0x1E. Callers reject
// paths and names holding either separator first, so that two lists never share a key.
template <class Names>
void AppendCacheKey(std::string& key, std::string_view path, const Names& decisions) {
  key.append(path);
  key.push_back('\x1f');
  bool first = true;
  for (const auto& d : decisions) {
    if (!first) key.push_back('\x1e');
    first = false;
    key.append(d);
  }
}
std::string CacheKey(std::string_view path, const std::vector<std::string>& decisions);

// What every cache shares, whatever its entries: the runtimes it watches for new policy sets.
class CacheWatch {
 protected:
  // True when the runtime watched last is `rt` (the common case: one runtime per server).
  bool Watching(const runtime::Runtime& rt) const { return last_watched_.load(std::memory_order_acquire) == &rt; }
  // Registers `clear` with the runtime once per runtime.
  void EnsureCompilerWatcher(runtime::Runtime& rt, std::function<void()> clear);

 private:
  tsync::Map<runtime::Runtime*, bool> watcher_once_;
  // The runtime watched last: a call on it needs no look in the map.
  std::atomic<runtime::Runtime*> last_watched_{nullptr};
};

template <class V>
class PreparedCache : private CacheWatch {
 public:
  using PrepareFunc = std::function<Result<V>(const Context& ctx)>;
  static constexpr size_t kDefaultMaxEntries = 10000;
  explicit PreparedCache(size_t max_entries = kDefaultMaxEntries) : max_entries_(max_entries) {}

  // The entry under `key`, prepared by `prepare` when missing. The preparation runs on the first
  // caller's thread with a context that keeps its values but not its cancellation; callers that
  // arrive meanwhile wait for it and share its outcome. Errors are not cached.
  [[nodiscard]] Result<V> GetOrPrepare(const Context& ctx, runtime::Runtime& rt, std::string_view key,
                                       const PrepareFunc& prepare) {
    if (!Watching(rt)) EnsureCompilerWatcher(rt, [this] { entries_.Clear(); });
    if (auto hit = entries_.Load(key)) return std::move(*hit);
    const std::string owned(key);
    auto outcome = prep_group_.Do(owned, [&]() -> Result<V> {
      if (auto hit = entries_.Load(owned)) return *hit;
      const uint64_t generation = rt.Generation();
      OSTREL_ASSIGN_OR_RETURN(V entry, prepare(WithoutCancel(ctx)));
      // Stored only when prepared against the policy set still installed, and while there is room.
      if (GenerationOf(entry) == generation && rt.Generation() == generation && entries_.Size() < max_entries_) {
        entries_.Store(owned, entry);
        // A change that raced the store clears what it may have missed.
        if (rt.Generation() != generation) entries_.Delete(owned);
      }
      return entry;
    });
    return std::move(outcome.result);
  }

  size_t Size() const { return entries_.Size(); }

 private:
  size_t max_entries_;
  tsync::Map<std::string, V> entries_;
  tsync::Group<std::string, V> prep_group_;
};

using PrepareFunc = PreparedCache<PreparedPtr>::PrepareFunc;
using PreparedQueryCache = PreparedCache<PreparedPtr>;

}  // namespace ostrel::authorizer
