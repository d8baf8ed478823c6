#pragma once
// Variable bindings of one evaluation context: a variable is bound to a term together with the
// bindings under which that term is read. Up to 16 bindings live in an inline array (no heap use);
// beyond that a hash map takes over and the bindings never switch back.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#include "pexo/ast/term.h"

namespace pexo::topdown {

class Bindings;

// Whether the value holds no variable; scalars answer without a virtual call.
inline bool IsGroundValue(const ast::Value& v) { return v.kind() <= ast::ValueKind::kString || v.IsGround(); }
inline bool IsGroundTerm(const ast::Term& t) { return IsGroundValue(*t.get()); }

struct BoundValue {
  ast::TermPtr term;
  Bindings* b = nullptr;  // nullptr: the term is read without bindings (ground or foreign)
};

class Bindings {
 public:
  explicit Bindings(uint64_t id = 0) : id_(id) {}
  ~Bindings() {
    for (size_t i = 0; i < n_; ++i) arr()[i].~Entry();
  }
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  uint64_t id() const { return id_; }
  const BoundValue* Get(const ast::Var& v) const;
  void Bind(const ast::TermPtr& var, ast::TermPtr value, Bindings* vb);
  void Unbind(const ast::Var& v);
  size_t size() const { return map_ ? map_->size() : n_; }

  // Follows variable chains: the term a (possibly bound) term stands for, with its bindings.
  static std::pair<const ast::TermPtr*, Bindings*> Apply(const ast::TermPtr& t, Bindings* b) {
    if (b == nullptr || t->get()->kind() != ast::ValueKind::kVar) return {&t, b};
    return ApplyVar(t, b);
  }
  // The term with every bound variable replaced by its value, recursively; ground parts are shared.
  static ast::TermPtr Plug(const ast::TermPtr& t, Bindings* b);

  // Calls f for each binding (variable term, bound value): in the order the bindings were made while
  // the list is small, in the hash table's order once it has grown.
  template <class F>
  void ForEach(F&& f) const {
    if (map_) {
      for (const auto& [_, e] : *map_) f(e.var, e.v);
    } else {
      for (size_t i = 0; i < n_; ++i) f(arr()[i].var, arr()[i].v);
    }
  }

  // Calls f for each binding (variable term, plugged value).
  template <class F>
  void Iter(F&& f) {
    if (map_) {
      for (auto& [_, e] : *map_) f(e.var, Plug(e.v.term, e.v.b));
    } else {
      for (size_t i = 0; i < n_; ++i) f(arr()[i].var, Plug(arr()[i].v.term, arr()[i].v.b));
    }
  }

 private:
  struct Entry {
    ast::TermPtr var;
    std::string_view name;
    int64_t hash = 0;
    BoundValue v;
  };
  static std::pair<const ast::TermPtr*, Bindings*> ApplyVar(const ast::TermPtr& t, Bindings* b);
  static constexpr size_t kInline = 16;
  // The inline entries are constructed only up to n_, so a new binding list costs no clearing.
  Entry* arr() { return std::launder(reinterpret_cast<Entry*>(storage_)); }
  const Entry* arr() const { return std::launder(reinterpret_cast<const Entry*>(storage_)); }
  // One bit per inline binding's hash (see FilterBit): a variable whose bit is clear is not bound, so
  // most misses end without a scan. Bits stay set after an unbinding until the list is empty.
  static uint64_t FilterBit(int64_t hash) { return uint64_t{1} << (static_cast<uint64_t>(hash) & 63); }
  uint64_t id_;
  uint64_t filter_ = 0;
  size_t n_ = 0;
  alignas(Entry) unsigned char storage_[sizeof(Entry) * kInline];
  std::unique_ptr<std::unordered_map<std::string_view, Entry>> map_;
};

}  // namespace pexo::topdown
