#pragma once
// Trie: a compressed prefix tree from byte-string keys to values of one type, with prefix and suffix
// queries (for suffixes the keys are stored byte-reversed). Built once, then only read; reads need no
// lock.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/result.h"

namespace pexo::topdown::builtins {

template <typename V>
class Trie {
 public:
  struct Entry {
    std::string Key;
    V Value;
  };

  // The value of the key, a new zero value when the key was new.
  V& Insert(std::string_view key) {
    Trie* n = this;
    while (!key.empty()) {
      auto [i, found] = n->find(static_cast<unsigned char>(key[0]));
      if (!found) {
        Edge e;
        e.label = std::string(key);
        e.leaf = V();
        n->edges_.insert(n->edges_.begin() + i, std::move(e));
        return *n->edges_[i].leaf;
      }
      Edge& e = n->edges_[i];
      size_t c = CommonPrefix(key, e.label);
      if (c < e.label.size()) {
        auto split = std::make_unique<Trie>();
        Edge rest;
        rest.label = e.label.substr(c);
        rest.node = std::move(e.node);
        rest.leaf = std::move(e.leaf);
        split->edges_.push_back(std::move(rest));
        e.label.resize(c);
        e.node = std::move(split);
        e.leaf.reset();
      } else if (c == key.size() && e.leaf) {
        return *e.leaf;
      }
      if (!e.node) {
        e.node = std::make_unique<Trie>();
        e.node->child_ = std::move(e.leaf);
        e.leaf.reset();
      }
      n = e.node.get();
      key.remove_prefix(c);
    }
    if (!n->child_) n->child_ = V();
    return *n->child_;
  }

  void Compact() {
    edges_.shrink_to_fit();
    for (Edge& e : edges_) {
      if (e.node) e.node->Compact();
    }
  }

  bool HasPrefixOf(std::string_view s) const {
    const Trie* n = this;
    while (true) {
      if (n->child_) return true;
      if (s.empty()) return false;
      auto [i, found] = n->find(static_cast<unsigned char>(s[0]));
      if (!found) return false;
      const Edge& e = n->edges_[i];
      if (s.size() < e.label.size() || s.substr(0, e.label.size()) != e.label) return false;
      s.remove_prefix(e.label.size());
      if (!e.node) return true;
      n = e.node.get();
    }
  }

  bool HasSuffixOf(std::string_view s) const {
    const Trie* n = this;
    while (true) {
      if (n->child_) return true;
      if (s.empty()) return false;
      auto [i, found] = n->find(static_cast<unsigned char>(s.back()));
      if (!found) return false;
      const Edge& e = n->edges_[i];
      if (s.size() < e.label.size()) return false;
      for (size_t k = 0; k < e.label.size(); ++k) {
        if (e.label[k] != s[s.size() - 1 - k]) return false;
      }
      s.remove_suffix(e.label.size());
      if (!e.node) return true;
      n = e.node.get();
    }
  }

  // fn for the value of every key that is a prefix of s, shortest first; the first error stops it.
  ostrel::Status PrefixesOf(std::string_view s, const std::function<ostrel::Status(const V&)>& fn) const {
    const Trie* n = this;
    while (true) {
      if (n->child_) OSTREL_RETURN_IF_ERROR(fn(*n->child_));
      if (s.empty()) return ostrel::OkStatus();
      auto [i, found] = n->find(static_cast<unsigned char>(s[0]));
      if (!found) return ostrel::OkStatus();
      const Edge& e = n->edges_[i];
      if (s.size() < e.label.size() || s.substr(0, e.label.size()) != e.label) return ostrel::OkStatus();
      s.remove_prefix(e.label.size());
      if (!e.node) return fn(*e.leaf);
      n = e.node.get();
    }
  }

  // The same for byte-reversed keys that are suffixes of s.
  ostrel::Status SuffixesOf(std::string_view s, const std::function<ostrel::Status(const V&)>& fn) const {
    const Trie* n = this;
    while (true) {
      if (n->child_) OSTREL_RETURN_IF_ERROR(fn(*n->child_));
      if (s.empty()) return ostrel::OkStatus();
      auto [i, found] = n->find(static_cast<unsigned char>(s.back()));
      if (!found) return ostrel::OkStatus();
      const Edge& e = n->edges_[i];
      if (s.size() < e.label.size()) return ostrel::OkStatus();
      for (size_t k = 0; k < e.label.size(); ++k) {
        if (e.label[k] != s[s.size() - 1 - k]) return ostrel::OkStatus();
      }
      s.remove_suffix(e.label.size());
      if (!e.node) return fn(*e.leaf);
      n = e.node.get();
    }
  }

  // Every value in trie order: a node's own value, then its edges in label order.
  ostrel::Status Values(const std::function<ostrel::Status(const V&)>& fn) const {
    if (child_) OSTREL_RETURN_IF_ERROR(fn(*child_));
    for (const Edge& e : edges_) {
      if (e.node) {
        OSTREL_RETURN_IF_ERROR(e.node->Values(fn));
      } else {
        OSTREL_RETURN_IF_ERROR(fn(*e.leaf));
      }
    }
    return ostrel::OkStatus();
  }

  std::vector<Entry> Entries() const {
    std::vector<Entry> out;
    std::string key;
    CollectEntries(key, out);
    return out;
  }

 private:
  struct Edge {
    std::string label;
    std::unique_ptr<Trie> node;
    std::optional<V> leaf;
  };

  static size_t CommonPrefix(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size()), i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
  }

  // The position of the edge whose label starts with b, and whether there is one.
  std::pair<size_t, bool> find(unsigned char b) const {
    auto it = std::lower_bound(edges_.begin(), edges_.end(), b, [](const Edge& e, unsigned char x) {
      return static_cast<unsigned char>(e.label[0]) < x;
    });
    size_t i = it - edges_.begin();
    return {i, it != edges_.end() && static_cast<unsigned char>(it->label[0]) == b};
  }

  void CollectEntries(std::string& key, std::vector<Entry>& out) const {
    if (child_) out.push_back({key, *child_});
    for (const Edge& e : edges_) {
      size_t n = key.size();
      key += e.label;
      if (e.node) {
        e.node->CollectEntries(key, out);
      } else {
        out.push_back({key, *e.leaf});
      }
      key.resize(n);
    }
  }

  std::vector<Edge> edges_;
  std::optional<V> child_;
};

}  // namespace pexo::topdown::builtins
