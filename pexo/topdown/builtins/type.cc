// Type tests and type_name: the kind of a value, never undefined.
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// The test arrives as a plain function pointer and the closure copies it, so nothing dangles once
// registration returns. A value of another kind yields false through iter rather than an error.
BuiltinFunc IsKind(bool (*test)(const ast::Value&)) {
  return [test](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    return iter(ast::InternedTerm(test(*ops[0]->get())));
  };
}

Status TypeName(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* v = ops[0]->get();
  // The kinds are listed one by one, so a kind added later reaches the default and fails with
  // "illegal value" until it is given a case here.
  switch (v->kind()) {
    case ast::ValueKind::kNull:
    case ast::ValueKind::kBoolean:
    case ast::ValueKind::kNumber:
    case ast::ValueKind::kString:
    case ast::ValueKind::kArray:
    case ast::ValueKind::kObject:
    case ast::ValueKind::kLazyObject:
    case ast::ValueKind::kSet:
      return iter(ast::InternedTerm(ValueName(*v)));
    default:
      return Fail(ostrel::Error("illegal value"));
  }
}

}  // namespace

void RegisterTypes() {
  RegisterBuiltinFunc("is_number", IsKind([](const ast::Value& v) { return v.kind() == ast::ValueKind::kNumber; }));
  RegisterBuiltinFunc("is_string", IsKind([](const ast::Value& v) { return v.kind() == ast::ValueKind::kString; }));
  RegisterBuiltinFunc("is_boolean", IsKind([](const ast::Value& v) { return v.kind() == ast::ValueKind::kBoolean; }));
  RegisterBuiltinFunc("is_array", IsKind([](const ast::Value& v) { return v.kind() == ast::ValueKind::kArray; }));
  RegisterBuiltinFunc("is_set", IsKind([](const ast::Value& v) { return v.As<ast::Set>() != nullptr; }));
  // Two kinds stand for objects, kObject and kLazyObject, so comparing kind() with kObject alone
  // would answer false for a lazy one. Here the answer is whether As gives a non-null pointer.
  RegisterBuiltinFunc("is_object", IsKind([](const ast::Value& v) { return v.As<ast::Object>() != nullptr; }));
  RegisterBuiltinFunc("is_null", IsKind([](const ast::Value& v) { return v.kind() == ast::ValueKind::kNull; }));
  RegisterBuiltinFunc("type_name", TypeName);
}

}  // namespace pexo::topdown::builtins
