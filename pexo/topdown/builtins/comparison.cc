// The comparison operators: equality on values (numbers by numeric value) and the value order
// across all kinds, so they never fail.
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

BuiltinFunc Order(bool (*pred)(int)) {
  return [pred](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    return iter(ast::InternedTerm(pred(ast::Compare(ops[0]->get(), ops[1]->get()))));
  };
}

}  // namespace

void RegisterComparison() {
  RegisterBuiltinFunc("equal", [](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    return iter(ast::InternedTerm(ops[0]->Equal(*ops[1])));
  });
  RegisterBuiltinFunc("neq", [](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    return iter(ast::InternedTerm(!ops[0]->Equal(*ops[1])));
  });
  RegisterBuiltinFunc("gt", Order([](int c) { return c > 0; }));
  RegisterBuiltinFunc("gte", Order([](int c) { return c >= 0; }));
  RegisterBuiltinFunc("lt", Order([](int c) { return c < 0; }));
  RegisterBuiltinFunc("lte", Order([](int c) { return c <= 0; }));
}

}  // namespace pexo::topdown::builtins
