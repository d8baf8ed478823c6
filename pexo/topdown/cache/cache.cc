/*
 * Parses and checks the caching configuration and implements two caches that use it: one bounded
 * by total bytes, the other made of named tables bounded by entry count. ParseCachingConfig fills
 * in defaults, and the caches hold the resulting Config by shared pointer until UpdateConfig swaps
 * it. The byte cache pairs a map with a list of its keys in insertion order; both change together
 * under mtx_, and an optional thread removes expired entries. GetCache makes a named table on
 * first use, from the configured settings merged with the built-in defaults.
 */
#include "pexo/topdown/cache/cache.h"

#include <cmath>

#include "internal/core/format.h"
#include "pexo/util/unmarshal.h"

namespace pexo::topdown::cache {
namespace {

// Built on first use and never deleted, so it can be used from static initialisers and during
// shutdown. It has no lock of its own, so registrations need to be done before other threads look
// names up.
std::map<std::string, NamedValueCacheConfig>& Defaults() {
  static auto* m = new std::map<std::string, NamedValueCacheConfig>{
      {"graphql", {10, std::nullopt}},
      {"io_jwt", {std::nullopt, true}},
      {"io_jwt_keys", {100, std::nullopt}},
  };
  return *m;
}

// A missing section, a missing key and a null value all give an empty optional, not an error,
// which lets ParseCachingConfig put its default there.
ostrel::Result<std::optional<int64_t>> IntField(const util::NativeMap* m, std::string_view key) {
  if (m == nullptr) return std::optional<int64_t>();
  const util::Native* v = m->Find(key);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (!v->is_number()) return ostrel::Unexpected(ostrel::Errorf("invalid %s: not a number", std::string(key)));
  char* end = nullptr;
  long long i = std::strtoll(v->text().c_str(), &end, 10);
  // The whole text has to be used up: "100" passes, while "1.5" and "1e3" stop at the dot or the e
  // and are refused.
  if (end == nullptr || *end != '\0') {
    return ostrel::Unexpected(ostrel::Errorf("invalid %s: not an integer", std::string(key)));
  }
  return std::optional<int64_t>(i);
}

// Merges the registered default with the configured entry for a name. Empty means that neither
// exists, and GetCache then gives no table.
std::optional<NamedValueCacheConfig> Effective(const Config* cfg, const std::string& name) {
  std::optional<NamedValueCacheConfig> def;
  if (auto it = Defaults().find(name); it != Defaults().end()) def = it->second;
  const std::optional<NamedValueCacheConfig>* configured = nullptr;
  if (cfg && cfg->InterQueryBuiltinValueCache.NamedCacheConfigs) {
    auto& m = *cfg->InterQueryBuiltinValueCache.NamedCacheConfigs;
    if (auto it = m.find(name); it != m.end()) configured = &it->second;
  }
  if (configured == nullptr || !configured->has_value()) return def;
  // A configured limit replaces the default as a whole, including its Disabled flag: io_jwt is
  // disabled by default, but max_num_entries 50 alone yields {50, unset} and turns it on.
  if ((*configured)->MaxNumEntries) return *configured;
  NamedValueCacheConfig out;
  out.Disabled = (*configured)->Disabled;
  // An entry with just "disabled" borrows the default limit, so graphql keeps 10. Without a
  // default limit it gets 0, which Insert treats as no limit.
  out.MaxNumEntries = def && def->MaxNumEntries ? def->MaxNumEntries : std::optional<int64_t>(0);
  return out;
}

}  // namespace

// Replaces an earlier default of the same name. A table that already exists keeps its settings
// until InterQueryValueCache::UpdateConfig works them out again.
void RegisterDefaultInterQueryBuiltinValueCacheConfig(const std::string& name, NamedValueCacheConfig cfg) {
  Defaults()[name] = cfg;
}

// Reads the fields first, then fills in defaults and checks ranges, so an error in any step
// returns no Config at all.
ostrel::Result<Config> ParseCachingConfig(std::string_view raw) {
  Config c;
  if (raw.empty()) {
    c.InterQueryBuiltinCache.MaxSizeBytes = kDefaultMaxSizeBytes;
    c.InterQueryBuiltinCache.ForcedEvictionThresholdPercentage = 100;
    c.InterQueryBuiltinCache.StaleEntryEvictionPeriodSeconds = 0;
    c.InterQueryBuiltinValueCache.MaxNumEntries = 0;
    return c;
  }
  util::Native n;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw, &n));
  // A root or section that is not a map counts as absent and ends up with the defaults, without an
  // error.
  const util::NativeMap* root = n.is_map() ? n.map() : nullptr;
  const util::Native* iq = root ? root->Find("inter_query_builtin_cache") : nullptr;
  const util::NativeMap* iqm = iq && iq->is_map() ? iq->map() : nullptr;
  OSTREL_ASSIGN_OR_RETURN(c.InterQueryBuiltinCache.MaxSizeBytes, IntField(iqm, "max_size_bytes"));
  OSTREL_ASSIGN_OR_RETURN(c.InterQueryBuiltinCache.ForcedEvictionThresholdPercentage,
                          IntField(iqm, "forced_eviction_threshold_percentage"));
  OSTREL_ASSIGN_OR_RETURN(c.InterQueryBuiltinCache.StaleEntryEvictionPeriodSeconds,
                          IntField(iqm, "stale_entry_eviction_period_seconds"));
  const util::Native* vc = root ? root->Find("inter_query_builtin_value_cache") : nullptr;
  const util::NativeMap* vcm = vc && vc->is_map() ? vc->map() : nullptr;
  OSTREL_ASSIGN_OR_RETURN(c.InterQueryBuiltinValueCache.MaxNumEntries, IntField(vcm, "max_num_entries"));
  if (const util::Native* named = vcm ? vcm->Find("named") : nullptr; named && named->is_map() && named->map()) {
    std::map<std::string, std::optional<NamedValueCacheConfig>> m;
    for (const auto& e : *named->map()) {
      if (!e.value.is_map() || e.value.map() == nullptr) {
        // Kept as an empty entry instead of being skipped, so the check further down can refuse it
        // by name.
        m[e.key] = std::nullopt;
        continue;
      }
      NamedValueCacheConfig nc;
      OSTREL_ASSIGN_OR_RETURN(nc.MaxNumEntries, IntField(e.value.map(), "max_num_entries"));
      // A value that is not a boolean is ignored. If the entry has no max_num_entries either, it
      // is refused below as missing configuration.
      if (const util::Native* d = e.value.map()->Find("disabled"); d && d->kind() == util::Native::Kind::kBool) {
        nc.Disabled = d->bool_value();
      }
      m[e.key] = nc;
    }
    c.InterQueryBuiltinValueCache.NamedCacheConfigs = std::move(m);
  }
  auto& ic = c.InterQueryBuiltinCache;
  if (!ic.MaxSizeBytes) ic.MaxSizeBytes = kDefaultMaxSizeBytes;
  // The default and the range check exclude each other, so the check sees just values that were
  // given. Both 0 and 100 are allowed.
  if (!ic.ForcedEvictionThresholdPercentage) {
    ic.ForcedEvictionThresholdPercentage = 100;
  } else if (*ic.ForcedEvictionThresholdPercentage < 0 || *ic.ForcedEvictionThresholdPercentage > 100) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid forced_eviction_threshold_percentage %v", *ic.ForcedEvictionThresholdPercentage));
  }
  if (!ic.StaleEntryEvictionPeriodSeconds) {
    ic.StaleEntryEvictionPeriodSeconds = 0;
  } else if (*ic.StaleEntryEvictionPeriodSeconds < 0) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid stale_entry_eviction_period_seconds %v", *ic.StaleEntryEvictionPeriodSeconds));
  }
  auto& v = c.InterQueryBuiltinValueCache;
  if (!v.MaxNumEntries) {
    v.MaxNumEntries = 0;
  } else if (*v.MaxNumEntries < 0) {
    return ostrel::Unexpected(ostrel::Errorf("invalid max_num_entries %v", *v.MaxNumEntries));
  }
  if (v.NamedCacheConfigs) {
    for (const auto& [name, nc] : *v.NamedCacheConfigs) {
      // One of the two settings is enough: {"disabled": false} passes and {} does not. Effective
      // supplies the limit that may still be missing.
      if (!nc || (!nc->MaxNumEntries && !nc->Disabled)) {
        return ostrel::Unexpected(ostrel::Errorf("missing configuration for named cache %v", name));
      }
      if (nc->MaxNumEntries && *nc->MaxNumEntries < 0) {
        return ostrel::Unexpected(
            ostrel::Errorf("invalid max_num_entries %v for named cache %v", *nc->MaxNumEntries, name));
      }
    }
  }
  return c;
}

// Writes the fields that are set and leaves out the others. Each object needs its own "first"
// flag, because the comma depends on what was already written at that level.
std::string Config::MarshalJSON() const {
  auto opt = [](std::string& out, bool& first, const char* k, const std::optional<int64_t>& v) {
    if (!v) return;
    out += first ? "" : ",";
    first = false;
    out += ostrel::Format("\"%s\":%d", k, *v);
  };
  std::string out = "{\"inter_query_builtin_cache\":{";
  bool first = true;
  opt(out, first, "max_size_bytes", InterQueryBuiltinCache.MaxSizeBytes);
  opt(out, first, "forced_eviction_threshold_percentage", InterQueryBuiltinCache.ForcedEvictionThresholdPercentage);
  opt(out, first, "stale_entry_eviction_period_seconds", InterQueryBuiltinCache.StaleEntryEvictionPeriodSeconds);
  out += "},\"inter_query_builtin_value_cache\":{";
  first = true;
  opt(out, first, "max_num_entries", InterQueryBuiltinValueCache.MaxNumEntries);
  if (InterQueryBuiltinValueCache.NamedCacheConfigs && !InterQueryBuiltinValueCache.NamedCacheConfigs->empty()) {
    out += first ? "" : ",";
    out += "\"named\":{";
    bool f2 = true;
    for (const auto& [name, nc] : *InterQueryBuiltinValueCache.NamedCacheConfigs) {
      out += f2 ? "" : ",";
      f2 = false;
      out += "\"" + name + "\":{";
      bool f3 = true;
      // An entry without a value still gets its braces, so it appears as an empty object.
      if (nc) {
        opt(out, f3, "max_num_entries", nc->MaxNumEntries);
        if (nc->Disabled) out += std::string(f3 ? "" : ",") + "\"disabled\":" + (*nc->Disabled ? "true" : "false");
      }
      out += "}";
    }
    out += "}";
  }
  out += "}}";
  return out;
}

// The size-bounded cache.

InterQueryCache::InterQueryCache(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

InterQueryCache::InterQueryCache(const ostrel::Context& ctx, std::shared_ptr<const Config> config)
    : config_(std::move(config)) {
  // The thread starts just when a period is set at construction. A cache built without one gets no
  // thread later, even if UpdateConfig brings a period.
  if (config_ && config_->InterQueryBuiltinCache.StaleEntryEvictionPeriodSeconds.value_or(0) > 0) {
    auto [cctx, cancel] = ostrel::WithCancel(ctx);
    stop_ = cancel;
    cleaner_ = std::thread([this, c = cctx] { cleaner(c); });
  }
}

// The thread uses this object, so it has to be joined before the members go away. Cancelling ends
// the timed wait in cleaner, and the notify ends its wait on cv_; without them the join could last
// a whole period.
InterQueryCache::~InterQueryCache() {
  if (stop_) stop_();
  cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

void InterQueryCache::cleaner(ostrel::Context ctx) {
  while (true) {
    int64_t period;
    {
      // The lock covers just this read. It has to be released before the waits below, which either
      // take mtx_ themselves or would block the cache for a whole period.
      ostrel::MutexLock l(mtx_);
      period = config_ ? config_->InterQueryBuiltinCache.StaleEntryEvictionPeriodSeconds.value_or(0) : 0;
    }
    if (period <= 0) {
      // Cleaning is off until a configuration update sets a period again.
      ostrel::UniqueLock l(mtx_);
      // The one-second limit makes the loop look at ctx again even when no notify arrives, as when
      // the parent context is cancelled.
      cv_.wait_for(l, std::chrono::seconds(1));
      if (ctx.Done()) return;
      continue;
    }
    // Waits on the context, not on cv_, so a new period set by UpdateConfig takes effect after the
    // current wait.
    if (ctx.WaitFor(std::chrono::seconds(period))) return;
    ostrel::MutexLock l(mtx_);
    cleanStaleLocked();
  }
}

// Gives the byte limit for InsertWithExpiry, or -1 for no limit when the maximum is zero or
// negative. A maximum of 1000 with 80 percent gives 800. The product is taken in 128 bits because
// a large maximum times 100 can exceed 64.
int64_t InterQueryCache::limitLocked() const {
  int64_t max = kDefaultMaxSizeBytes;
  int64_t pct = 100;
  if (config_) {
    max = config_->InterQueryBuiltinCache.MaxSizeBytes.value_or(kDefaultMaxSizeBytes);
    pct = config_->InterQueryBuiltinCache.ForcedEvictionThresholdPercentage.value_or(100);
  }
  if (max <= 0) return -1;
  // The percentage of the size at which eviction starts; 0 keeps nothing.
  return static_cast<int64_t>(static_cast<__int128>(max) * pct / 100);
}

// Takes an entry out of the map, the list and the byte count together; the caller holds mtx_. The
// key may be a reference into the list node or map entry erased here, so it must not be read after
// the lookup.
void InterQueryCache::removeLocked(const std::string& key) {
  auto it = items_.find(key);
  if (it == items_.end()) return;
  // The size is asked for again rather than stored, so a value has to report the same size as at
  // insertion or usage_ drifts.
  usage_ -= it->second.value->SizeInBytes();
  l_.erase(it->second.node);
  items_.erase(it);
}

void InterQueryCache::cleanStaleLocked() {
  auto now = std::chrono::system_clock::now();
  for (auto it = l_.begin(); it != l_.end();) {
    auto item = items_.find(*it);
    // Steps on before the removal, which erases the list node that the iterator pointed to.
    ++it;
    // A default time_point means that the entry never expires. An entry that expires exactly now
    // is still kept.
    if (item != items_.end() && item->second.expiresAt != std::chrono::system_clock::time_point{} &&
        item->second.expiresAt < now) {
      removeLocked(item->first);
    }
  }
}

ostrel::Result<CacheValuePtr> InterQueryCache::Clone(const CacheValuePtr& v) {
  ostrel::MutexLock l(mtx_);
  return v->Clone();
}

void InterQueryCache::Delete(const ast::Value& key) {
  ostrel::MutexLock l(mtx_);
  removeLocked(key.String());
}

// Takes the exclusive lock because a lookup may remove an expired entry. A hit does not move the
// key in the list, so eviction follows insertion order, not last use.
CacheValuePtr InterQueryCache::Get(const ast::Value& key) {
  ostrel::MutexLock l(mtx_);
  std::string k = key.String();
  auto it = items_.find(k);
  if (it == items_.end()) return nullptr;
  if (it->second.expiresAt != std::chrono::system_clock::time_point{} &&
      it->second.expiresAt < std::chrono::system_clock::now()) {
    removeLocked(k);
    return nullptr;
  }
  return it->second.value;
}

// Returns how many values were dropped to keep the limit; expired entries and a replaced entry are
// not counted. With limit 100 and entries of 60 and 30 bytes, a new 50 makes 140, so the oldest
// goes, usage becomes 80 and the result is 1.
int InterQueryCache::InsertWithExpiry(const ast::Value& key, CacheValuePtr value,
                                      std::chrono::system_clock::time_point expiresAt) {
  ostrel::MutexLock l(mtx_);
  int64_t size = value->SizeInBytes();
  int64_t limit = limitLocked();
  int dropped = 0;
  if (limit >= 0) {
    // The value can never fit, so the cache is left as it is and the 1 counts the new value
    // itself. Past this check the loop below is sure to make enough room.
    if (size > limit) return 1;
    // Expired entries go first, then the oldest.
    cleanStaleLocked();
    while (!l_.empty() && usage_ + size > limit) {
      removeLocked(l_.front());
      ++dropped;
    }
  }
  std::string k = key.String();
  // Has to come before the push: otherwise the old list node would stay behind and its bytes would
  // be counted twice. A replaced key also moves to the back of the list.
  removeLocked(k);
  l_.push_back(k);
  items_[k] = Item{std::move(value), expiresAt, std::prev(l_.end())};
  usage_ += size;
  return dropped;
}

// A null configuration is ignored. A smaller limit evicts nothing here; the next insertion applies
// it.
void InterQueryCache::UpdateConfig(std::shared_ptr<const Config> config) {
  if (!config) return;
  {
    ostrel::MutexLock l(mtx_);
    config_ = std::move(config);
  }
  // Wakes a cleaner that is paused for lack of a period, so it reads the new one right away.
  cv_.notify_all();
}

size_t InterQueryCache::Len() {
  ostrel::MutexLock l(mtx_);
  return items_.size();
}

int64_t InterQueryCache::Usage() {
  ostrel::MutexLock l(mtx_);
  return usage_;
}

// The value cache.

void InterQueryValueCacheBucket::Delete(const ast::Value& key) {
  ostrel::MutexLock l(mtx_);
  // The table is keyed by terms, so the value is wrapped in one for the lookup.
  ast::TermPtr k = ast::NewTerm(key.Share());
  items_.erase(k);
}

std::optional<ast::TermPtr> InterQueryValueCacheBucket::Get(const ast::Value& key) {
  // A lookup changes nothing here, so readers can share the lock, unlike in the byte cache.
  ostrel::SharedLock l(mtx_);
  ast::TermPtr k = ast::NewTerm(key.Share());
  auto it = items_.find(k);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// A limit of 0 or none means unbounded. Room is made in the map's iteration order, without regard
// to age or use, and the result is the number of entries removed.
int InterQueryValueCacheBucket::Insert(const ast::TermPtr& key, ast::TermPtr value) {
  ostrel::MutexLock l(mtx_);
  int64_t limit = config_ ? config_->MaxNumEntries.value_or(0) : 0;
  int dropped = 0;
  if (limit >= 1 && static_cast<int64_t>(items_.size()) >= limit) {
    // Goes down to one below the limit to leave a place for the new entry. After a limit is
    // lowered from 10 to 3, a table of 10 loses 8 here and ends with 3 if the key is new.
    for (auto it = items_.begin(); it != items_.end() && static_cast<int64_t>(items_.size()) > limit - 1;) {
      it = items_.erase(it);
      ++dropped;
    }
  }
  items_[key] = std::move(value);
  return dropped;
}

// An empty optional keeps the current settings. Entries above a lowered limit stay until the next
// Insert.
void InterQueryValueCacheBucket::UpdateConfig(std::optional<NamedValueCacheConfig> config) {
  if (!config) return;
  ostrel::MutexLock l(mtx_);
  config_ = std::move(config);
}

size_t InterQueryValueCacheBucket::Len() {
  ostrel::SharedLock l(mtx_);
  return items_.size();
}

// Members are initialised in the order of their declaration, so global_ has to be declared before
// config_: it reads the parameter that config_ then moves from.
InterQueryValueCache::InterQueryValueCache(std::shared_ptr<const Config> config)
    : global_(config ? std::optional<NamedValueCacheConfig>(
                           NamedValueCacheConfig{config->InterQueryBuiltinValueCache.MaxNumEntries, std::nullopt})
                     : std::nullopt),
      config_(std::move(config)) {}

// Returns null for a name that is disabled or has no settings, so callers have to check. The null
// is not remembered, which lets a later configuration enable the name.
std::shared_ptr<InterQueryValueCacheBucket> InterQueryValueCache::GetCache(const std::string& name) {
  {
    ostrel::SharedLock l(namedLock_);
    if (auto it = named_.find(name); it != named_.end()) return it->second;
  }
  ostrel::MutexLock l(namedLock_);
  // Looks again because another thread may have made the table between the two locks; without
  // this, two callers could end up with different tables for one name.
  if (auto it = named_.find(name); it != named_.end()) return it->second;
  std::optional<NamedValueCacheConfig> eff = Effective(config_.get(), name);
  if (!eff || eff->Disabled.value_or(false)) return nullptr;
  auto b = std::make_shared<InterQueryValueCacheBucket>(eff);
  named_[name] = b;
  return b;
}

void InterQueryValueCache::UpdateConfig(std::shared_ptr<const Config> config) {
  if (!config) return;
  // Reads the parameter before it is moved into config_ below.
  global_.UpdateConfig(NamedValueCacheConfig{config->InterQueryBuiltinValueCache.MaxNumEntries, std::nullopt});
  // Held over the whole loop, so GetCache cannot make a table from the old settings in between.
  // Each table's own lock is taken inside this one, and the order must stay that way round.
  ostrel::MutexLock l(namedLock_);
  config_ = std::move(config);
  for (auto it = named_.begin(); it != named_.end();) {
    std::optional<NamedValueCacheConfig> eff = Effective(config_.get(), it->first);
    // A table whose configuration is gone or disabled stops caching at once.
    if (!eff || eff->Disabled.value_or(false)) {
      // Drops just the map's reference: a caller that still holds the shared pointer keeps the
      // table alive, but GetCache no longer hands it out.
      it = named_.erase(it);
      continue;
    }
    // The table keeps its entries and gets just the new limit.
    it->second->UpdateConfig(eff);
    ++it;
  }
}

}  // namespace pexo::topdown::cache
