#pragma once
// Concurrent map and single-flight group shared by request handlers (the authorizer's prepared-query
// cache uses both). Both types are safe for concurrent use by any number of threads.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "internal/core/thread_annotations.h"

namespace ostrel::tsync {

// A map guarded by a reader/writer lock. Values are copied out, so V should be cheap to copy
// (a shared_ptr to immutable state, as a rule).
template <class K, class V, class Compare = std::less<>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value stored under key, if any.
  template <class Key>
  std::optional<V> Load(const Key& key) const {
    ostrel::SharedLock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  void Store(K key, V value) {
    ostrel::MutexLock lock(mu_);
    m_.insert_or_assign(std::move(key), std::move(value));
  }

  // Returns the existing value and true, or stores `value` and returns it and false.
  std::pair<V, bool> LoadOrStore(K key, V value) {
    ostrel::MutexLock lock(mu_);
    auto [it, inserted] = m_.try_emplace(std::move(key), std::move(value));
    return {it->second, !inserted};
  }

  // Removes key and returns what it held.
  template <class Key>
  std::optional<V> LoadAndDelete(const Key& key) {
    ostrel::MutexLock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }

  template <class Key>
  void Delete(const Key& key) {
    ostrel::MutexLock lock(mu_);
    auto it = m_.find(key);
    if (it != m_.end()) m_.erase(it);
  }

  // Calls fn(key, value) for a snapshot of the entries, in key order, until it returns false. The lock is
  // not held while fn runs, so fn may use the map.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> snapshot;
    {
      ostrel::SharedLock lock(mu_);
      snapshot.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : snapshot) {
      if (!fn(k, v)) return;
    }
  }

  void Clear() {
    ostrel::MutexLock lock(mu_);
    m_.clear();
  }

  size_t Size() const {
    ostrel::SharedLock lock(mu_);
    return m_.size();
  }

 private:
  mutable ostrel::SharedMutex mu_;
  std::map<K, V, Compare> m_ GUARDED_BY(mu_);
};

// Single-flight: concurrent Do calls with one key run fn once; the others wait and share its result.
// A later call after the first finished runs fn again (nothing is cached here).
template <class K, class V, class Compare = std::less<>>
class Group {
 public:
  struct Outcome {
    Result<V> result;
    bool shared;  // true for callers that waited on another caller's run
  };

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  Outcome Do(const K& key, const std::function<Result<V>()>& fn) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      ostrel::MutexLock lock(mu_);
      auto it = flights_.find(key);
      if (it != flights_.end()) {
        flight = it->second;
      } else {
        flight = std::make_shared<Flight>();
        flights_.emplace(key, flight);
        leader = true;
      }
    }
    if (!leader) {
      ostrel::UniqueLock lock(flight->mu);
      flight->cv.wait(lock, [&]() REQUIRES(flight->mu) { return flight->result.has_value(); });
      return Outcome{*flight->result, true};
    }
    Result<V> r = fn();
    {
      // Only this flight: after Forget, a newer flight may run under the same key.
      ostrel::MutexLock lock(mu_);
      auto it = flights_.find(key);
      if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    {
      ostrel::MutexLock lock(flight->mu);
      flight->result.emplace(r);
    }
    flight->cv.notify_all();
    return Outcome{std::move(r), false};
  }

  // Forgets the running flight for key, so the next Do starts a new one.
  void Forget(const K& key) {
    ostrel::MutexLock lock(mu_);
    flights_.erase(key);
  }

  // Whether a flight runs for key, which later callers would join.
  bool RunningForTesting(const K& key) const {
    ostrel::MutexLock lock(mu_);
    return flights_.count(key) > 0;
  }

 private:
  struct Flight {
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    std::optional<Result<V>> result GUARDED_BY(mu);
  };
  mutable ostrel::Mutex mu_;
  std::map<K, std::shared_ptr<Flight>, Compare> flights_ GUARDED_BY(mu_);
};

}  // namespace ostrel::tsync
