#pragma once
// A policy value of the foreign kind that carries a native record (a parsed key set, a compiled
// schema) so that the inter-query value cache, which stores terms, can hold it. Such values never
// reach a policy: they compare and hash by identity and print as their type name.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "pexo/ast/term.h"
#include "pexo/ast/value.h"

namespace pexo::topdown::builtins {

template <class T>
class Opaque final : public ast::Value {
 public:
  static constexpr bool IsKind(ast::ValueKind k) { return k == ast::ValueKind::kForeign; }
  explicit Opaque(std::shared_ptr<const T> v) : Value(ast::ValueKind::kForeign), v_(std::move(v)) {}

  const std::shared_ptr<const T>& get() const { return v_; }

  int Compare(const Value& other) const override {
    if (other.kind() != ast::ValueKind::kForeign) return 1;
    return this == &other ? 0 : (this < &other ? -1 : 1);
  }
  [[nodiscard]] ostrel::Result<ast::ValuePtr> Find(ast::TermSpan path) const override {
    if (path.empty()) return Share();
    return ostrel::Unexpected(ast::ErrFindNotFound());
  }
  int64_t Hash() const override { return static_cast<int64_t>(reinterpret_cast<intptr_t>(this)); }
  bool IsGround() const override { return true; }
  int64_t StringLength() const override { return static_cast<int64_t>(Tag().size()); }
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override {
    buf.append(Tag());
    return ostrel::OkStatus();
  }
  std::string_view ForeignTypeName() const override { return Tag(); }

  // One address per T tells the carried types apart.
  static std::string_view Tag() {
    static const std::string tag = std::string("opaque:") + typeid(T).name();
    return tag;
  }

 private:
  std::shared_ptr<const T> v_;
};

// The carrier of a T, or nullptr for any other value.
template <class T>
const Opaque<T>* OpaqueCast(const ast::Value& v) {
  if (v.kind() != ast::ValueKind::kForeign || v.ForeignTypeName().data() != Opaque<T>::Tag().data()) return nullptr;
  return static_cast<const Opaque<T>*>(&v);
}

template <class T>
ast::TermPtr NewOpaqueTerm(std::shared_ptr<const T> v) {
  return ast::NewTerm(ast::MakeRc<Opaque<T>>(std::move(v)));
}

}  // namespace pexo::topdown::builtins
