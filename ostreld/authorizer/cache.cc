/*
 * Builds cache keys as strings and registers, once per runtime, the callback that empties a cache
 * when a new policy set is installed.
 */
#include "ostreld/authorizer/cache.h"

namespace ostrel::authorizer {

std::string CacheKey(std::string_view path, const std::vector<std::string>& decisions) {
  std::string key;
  key.reserve(path.size() + 8 * decisions.size() + 1);
  AppendCacheKey(key, path, decisions);
  return key;
}

void CacheWatch::EnsureCompilerWatcher(runtime::Runtime& rt, std::function<void()> clear) {
  if (!watcher_once_.Load(&rt).has_value()) {
    // LoadOrStore picks one winner among racing first callers.
    auto [v, loaded] = watcher_once_.LoadOrStore(&rt, true);
    (void)v;
    if (!loaded) rt.RegisterCompilerTrigger(std::move(clear));
  }
  last_watched_.store(&rt, std::memory_order_release);
}

}  // namespace ostrel::authorizer
