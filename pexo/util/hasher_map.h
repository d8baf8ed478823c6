#pragma once
// Hash maps keyed by values that hash and compare themselves by engine rules: keys are found by
// structural equality (a caller-supplied function) inside the chain of their 64-bit hash, so two
// distinct but equal keys find each other without a canonical form.
//
// HasherMap takes the hash from the key itself (k.Hash() or k->Hash()); TypedHashMap takes every hash
// and equality as functions and adds copy, update, equality, hashing and a text form. Neither locks:
// each map belongs to one owner at a time. Iteration order is unspecified; callers that need a stable
// order sort.

#include <concepts>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/format.h"

namespace pexo::util {

namespace detail {

template <class K>
int64_t KeyHash(const K& k) {
  if constexpr (requires {
                  { k.Hash() } -> std::convertible_to<int64_t>;
                }) {
    return k.Hash();
  } else {
    return k->Hash();
  }
}

// One chain of entries per distinct hash; new entries go to the front of their chain.
// Invariants:
//   (1) every entry in table_[h] has a key whose hash is h;
//   (2) no two entries hold keys that the key equality finds equal;
//   (3) size_ is the number of entries in all chains, and no chain is empty.
template <class K, class V>
class ChainTable {
 public:
  struct Entry {
    K k;
    V v;
  };
  using Chain = std::forward_list<Entry>;

  template <class Eq>
  void Put(int64_t h, K key, V value, const Eq& keq) {
    Chain& chain = table_[h];
    for (Entry& e : chain) {
      if (keq(e.k, key)) {
        e.v = std::move(value);  // the stored key is kept
        return;
      }
    }
    chain.push_front(Entry{std::move(key), std::move(value)});
    ++size_;
  }

  template <class Eq>
  const Entry* Find(int64_t h, const K& key, const Eq& keq) const {
    auto it = table_.find(h);
    if (it == table_.end()) return nullptr;
    for (const Entry& e : it->second) {
      if (keq(e.k, key)) return &e;
    }
    return nullptr;
  }

  template <class Eq>
  void Delete(int64_t h, const K& key, const Eq& keq) {
    auto it = table_.find(h);
    if (it == table_.end()) return;
    Chain& chain = it->second;
    auto prev = chain.before_begin();
    for (auto cur = chain.begin(); cur != chain.end(); prev = cur, ++cur) {
      if (keq(cur->k, key)) {
        chain.erase_after(prev);
        --size_;
        if (chain.empty()) table_.erase(it);
        return;
      }
    }
  }

  // Calls fn(k, v) for every entry until it returns true; returns whether it did.
  template <class Fn>
  bool Iter(Fn&& fn) const {
    for (const auto& [h, chain] : table_) {
      for (const Entry& e : chain) {
        if (fn(e.k, e.v)) return true;
      }
    }
    return false;
  }

  int64_t size() const { return size_; }

 private:
  std::unordered_map<int64_t, Chain> table_;
  int64_t size_ = 0;
};

}  // namespace detail

// A map whose keys offer Hash(); key equality is fixed at construction and is always called with the
// stored key first and the given key second.
template <class K, class V>
class HasherMap {
 public:
  using KeyEqual = std::function<bool(const K&, const K&)>;

  explicit HasherMap(KeyEqual keq) : keq_(std::move(keq)) {}

  // Replaces the value of an equal key (keeping the stored key), or adds a new entry.
  void Put(K key, V value) {
    const int64_t h = detail::KeyHash(key);
    table_.Put(h, std::move(key), std::move(value), keq_);
  }
  // The value stored under an equal key, or nullptr. The pointer lives until the entry is deleted.
  const V* Get(const K& key) const {
    const auto* e = table_.Find(detail::KeyHash(key), key, keq_);
    return e == nullptr ? nullptr : &e->v;
  }
  V* Get(const K& key) {
    const auto* e = table_.Find(detail::KeyHash(key), key, keq_);
    return e == nullptr ? nullptr : const_cast<V*>(&e->v);
  }
  void Delete(const K& key) { table_.Delete(detail::KeyHash(key), key, keq_); }
  int64_t Len() const { return table_.size(); }
  // Calls visitor(key, value) for every entry until it returns true; returns whether it stopped.
  template <class Fn>
  bool Iter(Fn&& visitor) const {
    return table_.Iter(std::forward<Fn>(visitor));
  }
  // All keys, in Iter's order.
  std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(static_cast<size_t>(Len()));
    Iter([&](const K& k, const V&) {
      keys.push_back(k);
      return false;
    });
    return keys;
  }

 private:
  KeyEqual keq_;
  detail::ChainTable<K, V> table_;
};

// A map with caller-supplied hashing and equality of keys and values and a default for missing keys.
template <class K, class V>
class TypedHashMap {
 public:
  using KeyEqual = std::function<bool(const K&, const K&)>;
  using ValueEqual = std::function<bool(const V&, const V&)>;
  using KeyHashFn = std::function<int64_t(const K&)>;
  using ValueHashFn = std::function<int64_t(const V&)>;

  TypedHashMap(KeyEqual keq, ValueEqual veq, KeyHashFn khash, ValueHashFn vhash, V def)
      : keq_(std::move(keq)),
        veq_(std::move(veq)),
        khash_(std::move(khash)),
        vhash_(std::move(vhash)),
        def_(std::move(def)) {}

  void Put(K key, V value) {
    const int64_t h = khash_(key);
    table_.Put(h, std::move(key), std::move(value), keq_);
  }
  // The value of an equal key and true, or the default and false.
  std::pair<V, bool> Get(const K& key) const {
    const auto* e = table_.Find(khash_(key), key, keq_);
    if (e == nullptr) return {def_, false};
    return {e->v, true};
  }
  void Delete(const K& key) { table_.Delete(khash_(key), key, keq_); }
  int64_t Len() const { return table_.size(); }
  template <class Fn>
  bool Iter(Fn&& visitor) const {
    return table_.Iter(std::forward<Fn>(visitor));
  }

  // A new map with the same functions and default holding every entry of this one.
  TypedHashMap Copy() const {
    TypedHashMap out(keq_, veq_, khash_, vhash_, def_);
    Iter([&](const K& k, const V& v) {
      out.Put(k, v);
      return false;
    });
    return out;
  }
  // A copy of this map with every entry of `other` put into it (other's values win).
  TypedHashMap Update(const TypedHashMap& other) const {
    TypedHashMap out = Copy();
    other.Iter([&](const K& k, const V& v) {
      out.Put(k, v);
      return false;
    });
    return out;
  }
  bool Equal(const TypedHashMap& other) const {
    if (Len() != other.Len()) return false;
    return !Iter([&](const K& k, const V& v) {
      const auto* e = other.table_.Find(other.khash_(k), k, other.keq_);
      return e == nullptr || !veq_(v, e->v);
    });
  }
  // The wrapping sum of khash(k) + vhash(v) over all entries: independent of order.
  int64_t Hash() const {
    uint64_t sum = 0;
    Iter([&](const K& k, const V& v) {
      sum += static_cast<uint64_t>(khash_(k)) + static_cast<uint64_t>(vhash_(v));
      return false;
    });
    return static_cast<int64_t>(sum);
  }
  // "{k: v, k: v}" in Iter's order, each side in its default text form.
  std::string String() const {
    std::string out = "{";
    bool first = true;
    Iter([&](const K& k, const V& v) {
      if (!first) out += ", ";
      first = false;
      out += ostrel::Format("%v: %v", k, v);
      return false;
    });
    out += "}";
    return out;
  }

 private:
  KeyEqual keq_;
  ValueEqual veq_;
  KeyHashFn khash_;
  ValueHashFn vhash_;
  V def_;
  detail::ChainTable<K, V> table_;
};

}  // namespace pexo::util
