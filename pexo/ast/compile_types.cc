// The compiler's use of built-in declarations, static types and the metrics registry.
#include "pexo/ast/checks_internal.h"
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/types_internal.h"
#include "pexo/metrics/metrics.h"
#include "pexo/types/types.h"

namespace pexo::ast {

namespace detail {

int BuiltinArity(const Builtin& b) { return b.Decl ? static_cast<int>(b.Decl->Arity()) : 0; }

bool BuiltinHasResult(const Builtin& b) { return b.Decl && b.Decl->Result() != nullptr; }

bool builtinMayReturn(std::string_view name, const Value* value) {
  const Builtin* b = LookupBuiltin(name);
  if (b == nullptr || !b->Decl || value == nullptr) return true;
  types::TypePtr result = b->Decl->Result();
  if (!result) return true;
  types::TypePtr t;
  switch (value->kind()) {
    case ValueKind::kNumber:
      t = types::NumberType();
      break;
    case ValueKind::kBoolean:
      t = types::BooleanType();
      break;
    case ValueKind::kNull:
      t = types::NullType();
      break;
    case ValueKind::kString:
      t = types::StringType();
      break;
    default:
      return true;
  }
  return types::Contains(result, t);
}

ErrorPtr newArityArgError(const Compiler&, const Ref& op, const Expr& e, const Builtin&) {
  return NewError(kTypeErr, e.Location, "%v: %v", op.String(), std::string("arity mismatch"));
}

Errors CheckQueryTypes(const QueryTypeCheck& tc, Body&, std::shared_ptr<TypeEnv>* env) {
  *env = tc.compiler->TypeEnv;
  return {};
}

}  // namespace detail

void Compiler::timerStart(const std::string& name) const {
  if (metrics_ != nullptr) metrics_->Timer(name)->Start();
}

void Compiler::timerStop(const std::string& name) const {
  if (metrics_ != nullptr) metrics_->Timer(name)->Stop();
}

void Compiler::counterAdd(std::string_view name, uint64_t n) const {
  if (metrics_ != nullptr) metrics_->Counter(name)->Add(n);
}

}  // namespace pexo::ast
