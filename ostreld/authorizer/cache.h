#pragma once
// The prepared-query cache of the authorizer's Is call: one prepared query per policy path and
// ordered decision list, prepared at most once at a time per key (single flight), shared by every
// call, and emptied whenever the runtime installs a new compiled policy set.
//
// Two guards beyond a plain memo: a preparation that finishes after the policy set changed is handed
// to its callers but not stored (it answers from the older policies), and the number of entries is
// bounded: past the bound, new keys are prepared per call and not stored.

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
using PrepareFunc = std::function<Result<PreparedPtr>(const Context& ctx)>;

// The key of a path and decision list: the path, 0x1F, then the names joined by 0x1E. Callers reject
// paths and names holding either separator first, so that two lists never share a key.
std::string CacheKey(std::string_view path, const std::vector<std::string>& decisions);

class PreparedQueryCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 10000;
  explicit PreparedQueryCache(size_t max_entries = kDefaultMaxEntries) : max_entries_(max_entries) {}

  // The prepared query under `key`, prepared by `prepare` when missing. The preparation runs on the
  // first caller's thread with a context that keeps its values but not its cancellation; callers that
  // arrive meanwhile wait for it and share its outcome. Errors are not cached.
  [[nodiscard]] Result<PreparedPtr> GetOrPrepare(const Context& ctx, runtime::Runtime& rt, const std::string& key,
                                                 const PrepareFunc& prepare);

  size_t Size() const { return entries_.Size(); }

 private:
  void EnsureCompilerWatcher(runtime::Runtime& rt);

  size_t max_entries_;
  tsync::Map<std::string, PreparedPtr> entries_;
  tsync::Group<std::string, PreparedPtr> prep_group_;
  tsync::Map<runtime::Runtime*, bool> watcher_once_;
};

}  // namespace ostrel::authorizer
