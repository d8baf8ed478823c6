#pragma once
// ValueMap: a hash map from policy value to policy value, keyed by value equality (1 and 1.0 are one
// key). The compiler and the evaluator keep value tables in it (the local bindings of trace events
// among them). A ValueMap is a handle: copies share the map. The default handle is the absent map,
// which every operation except Put treats as an empty map. Not synchronised; one task at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "internal/core/result.h"
#include "pexo/ast/function_ref.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

class ValueMap {
 public:
  // The absent map.
  ValueMap() = default;
  // A new empty map.
  static ValueMap New();

  bool IsAbsent() const { return impl_ == nullptr; }
  int64_t Len() const;
  // The value stored under an equal key, or nullptr.
  ValuePtr Get(const ValuePtr& key) const;
  // Stores the value, replacing the value of an equal key (whose stored key stays). Put on the absent
  // map is a programming error and stops the process with "put on nil value map".
  void Put(ValuePtr key, ValuePtr value);
  void Delete(const ValuePtr& key);
  // Calls f on every entry in the table's (unspecified) order until it returns true; returns whether
  // it did.
  bool Iter(FnRef<bool(const ValuePtr&, const ValuePtr&)> f) const;
  // The wrapping sum of key hash plus value hash over all entries.
  int64_t Hash() const;
  // Same size and an equal value for every key; the absent map equals every empty map.
  bool Equal(const ValueMap& other) const;
  // "{k: v, ...}" in the table's order; "{}" for the absent map.
  std::string String() const;
  // A JSON array of {"name": key text, "type": value kind, "value": value JSON} objects, with <, > and
  // & escaped in strings; "[]" when empty.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;

 private:
  struct Impl;
  explicit ValueMap(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

inline ValueMap NewValueMap() { return ValueMap::New(); }

}  // namespace pexo::ast
