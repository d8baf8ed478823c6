#pragma once
// A compressed radix tree keyed by byte strings, storing one value per key, that finds the stored
// keys which are prefixes of a text without looking at keys that cannot match. A trie whose keys
// were inserted byte-reversed (Reverse) answers the same questions for suffixes.
//
// The trie owns its values: Insert creates a zero value and returns a pointer that stays valid for
// the life of the trie; the caller fills it in and never replaces it. Keys are raw bytes, compared
// unsigned, with no character decoding. A trie only grows. Insertion must finish before the trie is
// shared; a finished trie may be searched by any number of threads at once.
//
//   Trie<int> t;
//   *t.Insert("/api") = 1;
//   t.PrefixesOf("/api/v1", [](int* v) { ...; return ostrel::OkStatus(); });
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/result.h"

namespace pexo::internal::prefixtrie {

// The bytes of s in reverse order.
inline std::string Reverse(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

template <class T>
class Trie {
 public:
  // One element of a listing: the key as stored and its value.
  struct Entry {
    std::string Key;
    T* Value;
  };

  Trie() = default;
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;
  // Dismantles the tree without recursion, so a deep chain of nodes cannot exhaust the stack.
  ~Trie();

  // The value of `key`, created as a zero value when the key is new. The same key always gives the
  // same pointer.
  T* Insert(std::string_view key);

  // Calls visit(T*) -> ostrel::Status on the value of every stored key that is a prefix of `text`,
  // shortest first (the empty key and `text` itself included). The first error ends the search and
  // is returned.
  template <class Visit>
  [[nodiscard]] ostrel::Status PrefixesOf(std::string_view text, Visit&& visit) const;
  // As PrefixesOf for a trie of reversed keys: the value of every stored key whose reversal is a
  // suffix of `text`, shortest first.
  template <class Visit>
  [[nodiscard]] ostrel::Status SuffixesOf(std::string_view text, Visit&& visit) const;
  // True when some stored key is a prefix (respectively, read reversed, a suffix) of `text`.
  bool HasPrefixOf(std::string_view text) const;
  bool HasSuffixOf(std::string_view text) const;

  // Calls visit(T*) -> ostrel::Status on every value once, in ascending byte-wise key order (a key
  // before its extensions). The first error ends the walk and is returned.
  template <class Visit>
  [[nodiscard]] ostrel::Status Values(Visit&& visit) const;
  // Every key as stored (a suffix trie lists reversed keys) with its value, in key order.
  std::vector<Entry> Entries() const;
  // Trims the spare capacity of every edge list.
  void Compact();

 private:
  struct Edge {
    // Non-empty; the bytes consumed by following the edge.
    std::string label;
    // Exactly one of node and leaf is set. A key that ends at the end of an edge with a sub-tree
    // has its value as that sub-tree's child.
    std::unique_ptr<Trie> node;
    std::unique_ptr<T> leaf;
  };

  // The position of the edge whose label starts with byte b and whether it exists; when it does
  // not, the position where such an edge keeps edges_ sorted.
  std::pair<size_t, bool> FindEdge(unsigned char b) const;
  // The walk behind the four searches: reads `text` forwards or from its end and calls
  // visit(T*) -> bool on every value found; a true result ends the walk.
  template <bool kReversed, class Visit>
  void Walk(std::string_view text, Visit&& visit) const;
  // Calls visit(std::string_view key, T*) -> ostrel::Status on every value in key order; the key is
  // built only when kKeys is set. The first error ends the walk.
  template <bool kKeys, class Visit>
  [[nodiscard]] ostrel::Status InOrder(Visit&& visit) const;
  // PrefixesOf or SuffixesOf: visit(T*) -> ostrel::Status, the first error ends the walk.
  template <bool kReversed, class Visit>
  [[nodiscard]] ostrel::Status Search(std::string_view text, Visit&& visit) const;

  // Invariant: sorted ascending by the (unsigned) first byte of the labels; no two labels share
  // their first byte.
  std::vector<Edge> edges_;
  // The value of the key that ends exactly at this node; at the root, the value of the empty key.
  std::unique_ptr<T> child_;
};

// Inline definitions.

template <class T>
Trie<T>::~Trie() {
  std::vector<std::unique_ptr<Trie>> pending;
  for (Edge& e : edges_) {
    if (e.node) pending.push_back(std::move(e.node));
  }
  while (!pending.empty()) {
    std::unique_ptr<Trie> t = std::move(pending.back());
    pending.pop_back();
    for (Edge& e : t->edges_) {
      if (e.node) pending.push_back(std::move(e.node));
    }
  }
}

template <class T>
std::pair<size_t, bool> Trie<T>::FindEdge(unsigned char b) const {
  size_t lo = 0;
  size_t hi = edges_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const auto first = static_cast<unsigned char>(edges_[mid].label[0]);
    if (first == b) return {mid, true};
    if (first < b) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

template <class T>
T* Trie<T>::Insert(std::string_view key) {
  Trie* t = this;
  std::string_view rest = key;
  while (!rest.empty()) {
    auto [pos, found] = t->FindEdge(static_cast<unsigned char>(rest[0]));
    if (!found) {
      Edge e;
      e.label = std::string(rest);
      e.leaf = std::make_unique<T>();
      T* v = e.leaf.get();
      t->edges_.insert(t->edges_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
      return v;
    }
    Edge& e = t->edges_[pos];
    size_t n = 0;
    const size_t limit = std::min(e.label.size(), rest.size());
    while (n < limit && e.label[n] == rest[n]) ++n;
    if (n < e.label.size()) {
      // Split: the edge keeps the common part and leads to a new node holding the rest of its
      // label.
      auto split = std::make_unique<Trie>();
      Edge tail;
      tail.label = e.label.substr(n);
      tail.node = std::move(e.node);
      tail.leaf = std::move(e.leaf);
      split->edges_.push_back(std::move(tail));
      e.label.resize(n);
      e.node = std::move(split);
    } else {
      if (rest.size() == e.label.size() && e.leaf) return e.leaf.get();
      if (!e.node) {
        e.node = std::make_unique<Trie>();
        e.node->child_ = std::move(e.leaf);
      }
    }
    rest.remove_prefix(n);
    t = e.node.get();
  }
  if (!t->child_) t->child_ = std::make_unique<T>();
  return t->child_.get();
}

template <class T>
template <bool kReversed, class Visit>
void Trie<T>::Walk(std::string_view text, Visit&& visit) const {
  const Trie* t = this;
  size_t n = text.size();  // bytes of the text not yet consumed
  while (t != nullptr) {
    if (t->child_ && visit(t->child_.get())) return;
    if (n == 0) return;
    const size_t at = kReversed ? n - 1 : text.size() - n;
    auto [pos, found] = t->FindEdge(static_cast<unsigned char>(text[at]));
    if (!found) return;
    const Edge& e = t->edges_[pos];
    const size_t len = e.label.size();
    if (n < len) return;
    for (size_t k = 0; k < len; ++k) {
      const char c = kReversed ? text[n - 1 - k] : text[at + k];
      if (c != e.label[k]) return;
    }
    n -= len;
    if (!e.node) {
      visit(e.leaf.get());
      return;
    }
    t = e.node.get();
  }
}

template <class T>
template <bool kReversed, class Visit>
ostrel::Status Trie<T>::Search(std::string_view text, Visit&& visit) const {
  ostrel::Status st = ostrel::OkStatus();
  Walk<kReversed>(text, [&](T* v) {
    st = visit(v);
    return !st.has_value();
  });
  return st;
}

template <class T>
template <class Visit>
ostrel::Status Trie<T>::PrefixesOf(std::string_view text, Visit&& visit) const {
  return Search<false>(text, std::forward<Visit>(visit));
}

template <class T>
template <class Visit>
ostrel::Status Trie<T>::SuffixesOf(std::string_view text, Visit&& visit) const {
  return Search<true>(text, std::forward<Visit>(visit));
}

template <class T>
bool Trie<T>::HasPrefixOf(std::string_view text) const {
  bool found = false;
  Walk<false>(text, [&](T*) { return found = true; });
  return found;
}

template <class T>
bool Trie<T>::HasSuffixOf(std::string_view text) const {
  bool found = false;
  Walk<true>(text, [&](T*) { return found = true; });
  return found;
}

template <class T>
template <bool kKeys, class Visit>
ostrel::Status Trie<T>::InOrder(Visit&& visit) const {
  // Depth first without recursion: a frame is a node, the length of the key that leads to it and
  // the next edge to take. A node's child comes first, then each edge in order: its sub-tree, or
  // its leaf.
  struct Frame {
    const Trie* t;
    size_t key_len;
    size_t next;
  };
  std::string key;
  if (child_) OSTREL_RETURN_IF_ERROR(visit(std::string_view(), child_.get()));
  std::vector<Frame> stack{Frame{this, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.t->edges_.size()) {
      stack.pop_back();
      continue;
    }
    const Edge& e = f.t->edges_[f.next++];
    const size_t len = f.key_len + e.label.size();
    if constexpr (kKeys) {
      key.resize(f.key_len);
      key += e.label;
    }
    if (e.node) {
      if (e.node->child_) OSTREL_RETURN_IF_ERROR(visit(std::string_view(key), e.node->child_.get()));
      stack.push_back(Frame{e.node.get(), len, 0});  // f is not used after this
    } else {
      OSTREL_RETURN_IF_ERROR(visit(std::string_view(key), e.leaf.get()));
    }
  }
  return ostrel::OkStatus();
}

template <class T>
template <class Visit>
ostrel::Status Trie<T>::Values(Visit&& visit) const {
  return InOrder<false>([&](std::string_view, T* v) { return visit(v); });
}

template <class T>
std::vector<typename Trie<T>::Entry> Trie<T>::Entries() const {
  std::vector<Entry> out;
  std::ignore = InOrder<true>([&](std::string_view key, T* v) {
    out.push_back(Entry{std::string(key), v});
    return ostrel::OkStatus();
  });
  return out;
}

template <class T>
void Trie<T>::Compact() {
  std::vector<Trie*> pending{this};
  while (!pending.empty()) {
    Trie* t = pending.back();
    pending.pop_back();
    t->edges_.shrink_to_fit();
    for (Edge& e : t->edges_) {
      if (e.node) pending.push_back(e.node.get());
    }
  }
}

}  // namespace pexo::internal::prefixtrie
