#pragma once
// ObjectBuilder: collects (key, value) pairs, with optional key and value mappers, and turns them into
// an object. Builders are reusable and live in a process-wide pool; MapToObject takes one from the
// pool to turn a native text-keyed map into an object. A builder is used by one task at a time; the
// pool is safe for concurrent use.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/object.h"

namespace pexo::ast {

class ObjectBuilder {
 public:
  using KeyMapFn = std::function<std::string(std::string_view)>;
  using ValueMapFn = std::function<TermPtr(const TermPtr&)>;

  // An empty builder with room for 32 pairs and no mappers.
  ObjectBuilder();

  ObjectBuilder& WithKeyMapper(KeyMapFn f);
  ObjectBuilder& WithValueMapper(ValueMapFn f);
  // Makes room for n more pairs. A negative n is a programming error and stops the process.
  ObjectBuilder& Grow(int64_t n);
  // Appends the pair (key mapped by the key mapper and made a string term, the interned one when there
  // is one; value mapped by the value mapper). A value that is absent after mapping is dropped.
  ObjectBuilder& Item(std::string_view key, TermPtr value);
  // A new object over the pairs, in the order added; of pairs with equal keys the last value stays, at
  // the place of the first. The builder keeps its pairs and may be reset and reused at once.
  Rc<StrictObject> AsObject() const;
  TermPtr AsTerm() const;
  // Empties the pairs (keeping their storage) and removes both mappers.
  ObjectBuilder& Reset();

  size_t size() const { return pairs_.size(); }
  size_t capacity() const { return pairs_.capacity(); }

 private:
  std::vector<TermPair> pairs_;
  KeyMapFn key_map_fn_;
  ValueMapFn val_map_fn_;
};

// A builder from the process-wide pool: empty, no mappers. Give it back with PutObjectBuilder.
std::unique_ptr<ObjectBuilder> GetObjectBuilder();
void PutObjectBuilder(std::unique_ptr<ObjectBuilder> b);

// An object with one entry per entry of `m` (a map from texts to values of one type), in the map's own
// order: the key mapped by `key_mapper` (none allowed) and the value made a term by `value_fn`. A value
// term that is absent drops the entry.
template <class Map, class ValueFn>
Rc<StrictObject> MapToObject(const Map& m, const ObjectBuilder::KeyMapFn& key_mapper, ValueFn&& value_fn);

// Inline definitions.

template <class Map, class ValueFn>
Rc<StrictObject> MapToObject(const Map& m, const ObjectBuilder::KeyMapFn& key_mapper, ValueFn&& value_fn) {
  struct Returner {
    std::unique_ptr<ObjectBuilder> b;
    ~Returner() { PutObjectBuilder(std::move(b)); }
  } r{GetObjectBuilder()};
  r.b->Reset().WithKeyMapper(key_mapper);
  for (const auto& [key, value] : m) r.b->Item(key, value_fn(value));
  return r.b->AsObject();
}

}  // namespace pexo::ast
