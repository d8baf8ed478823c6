#include "ostreld/authorizer/cache.h"

namespace ostrel::authorizer {

std::string CacheKey(std::string_view path, const std::vector<std::string>& decisions) {
  std::string key;
  key.reserve(path.size() + 8 * decisions.size() + 1);
  key.append(path);
  key.push_back('\x1f');
  for (size_t i = 0; i < decisions.size(); ++i) {
    if (i > 0) key.push_back('\x1e');
    key.append(decisions[i]);
  }
  return key;
}

void PreparedQueryCache::EnsureCompilerWatcher(runtime::Runtime& rt) {
  if (watcher_once_.Load(&rt).has_value()) return;
  auto [v, loaded] = watcher_once_.LoadOrStore(&rt, true);
  (void)v;
  if (loaded) return;
  rt.RegisterCompilerTrigger([this] { entries_.Clear(); });
}

Result<PreparedPtr> PreparedQueryCache::GetOrPrepare(const Context& ctx, runtime::Runtime& rt, const std::string& key,
                                                     const PrepareFunc& prepare) {
  EnsureCompilerWatcher(rt);
  if (auto hit = entries_.Load(key)) return *hit;
  auto outcome = prep_group_.Do(key, [&]() -> Result<PreparedPtr> {
    if (auto hit = entries_.Load(key)) return *hit;
    const uint64_t generation = rt.Generation();
    OSTREL_ASSIGN_OR_RETURN(PreparedPtr pq, prepare(WithoutCancel(ctx)));
    // Stored only when prepared against the policy set still installed, and while there is room.
    if (pq->Generation() == generation && rt.Generation() == generation && entries_.Size() < max_entries_) {
      entries_.Store(key, pq);
      // A change that raced the store clears what it may have missed.
      if (rt.Generation() != generation) entries_.Delete(key);
    }
    return pq;
  });
  return std::move(outcome.result);
}

}  // namespace ostrel::authorizer
