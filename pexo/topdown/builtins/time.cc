// Time built-ins. time.now_ns yields the query's evaluation time, the same for every call within
// one query.
#include "pexo/topdown/builtins/builtins.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;
using ostrel::Status;

Status BuiltinTimeNowNanos(const BuiltinContext& bctx, std::span<const TermPtr>, BuiltinIter iter) {
  if (!bctx.Time) return ostrel::Unexpected(ostrel::Error("evaluation time not set"));
  return iter(bctx.Time);
}

}  // namespace

void RegisterTimeBuiltins() { RegisterBuiltinFunc("time.now_ns", BuiltinTimeNowNanos); }

}  // namespace pexo::topdown::builtins
