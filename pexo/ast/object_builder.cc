// Object builders and their pool.
#include "pexo/ast/object_builder.h"

#include "pexo/ast/term.h"
#include "pexo/util/panic.h"
#include "pexo/util/pool.h"

namespace pexo::ast {
namespace {

constexpr size_t kBuilderRoom = 32;

// The pool is made on first use and never deleted, so a builder can still be given back while
// static objects are being destroyed.
util::SyncPool<ObjectBuilder>& BuilderPool() {
  static auto* pool = new util::SyncPool<ObjectBuilder>();
  return *pool;
}

}  // namespace

ObjectBuilder::ObjectBuilder() { pairs_.reserve(kBuilderRoom); }

ObjectBuilder& ObjectBuilder::WithKeyMapper(KeyMapFn f) {
  key_map_fn_ = std::move(f);
  return *this;
}

ObjectBuilder& ObjectBuilder::WithValueMapper(ValueMapFn f) {
  val_map_fn_ = std::move(f);
  return *this;
}

ObjectBuilder& ObjectBuilder::Grow(int64_t n) {
  if (n < 0) util::Panic("ObjectBuilder.Grow: negative count");
  const size_t more = static_cast<size_t>(n);
  // Counts from the pairs held, not from the capacity: with 30 pairs in room for 32, Grow(2)
  // changes nothing and Grow(3) reserves 33.
  if (pairs_.capacity() - pairs_.size() < more) pairs_.reserve(pairs_.size() + more);
  return *this;
}

ObjectBuilder& ObjectBuilder::Item(std::string_view key, TermPtr value) {
  TermPtr k = key_map_fn_ ? InternedTerm(std::string_view(key_map_fn_(key))) : InternedTerm(key);
  // The value mapper also sees an absent value and may supply one, so the drop test has to come
  // after it.
  if (val_map_fn_) value = val_map_fn_(value);
  if (value) pairs_.emplace_back(std::move(k), std::move(value));
  return *this;
}

Rc<StrictObject> ObjectBuilder::AsObject() const { return NewObject(std::span<const TermPair>(pairs_)); }

TermPtr ObjectBuilder::AsTerm() const { return NewTerm(AsObject()); }

ObjectBuilder& ObjectBuilder::Reset() {
  pairs_.clear();
  key_map_fn_ = nullptr;
  val_map_fn_ = nullptr;
  return *this;
}

std::unique_ptr<ObjectBuilder> GetObjectBuilder() {
  auto b = BuilderPool().Get();
  // PutObjectBuilder does not reset, so pairs and mappers left by the last user are removed here.
  b->Reset();
  return b;
}

void PutObjectBuilder(std::unique_ptr<ObjectBuilder> b) { BuilderPool().Put(std::move(b)); }

}  // namespace pexo::ast
