// The pool of variable visitors.
#include "pexo/ast/var_visitor_pool.h"

#include "pexo/util/pool.h"

namespace pexo::ast {
namespace {

util::ResettablePool<VarVisitor>& Pool() {
  // Built on first use and never deleted, so the pool stays usable while other statics are
  // destroyed at exit.
  static auto* pool = new util::ResettablePool<VarVisitor>();
  return *pool;
}

}  // namespace

std::unique_ptr<VarVisitor> GetVarVisitor() { return Pool().Get(); }

// Taking `v` by value leaves the caller's pointer null.
void PutVarVisitor(std::unique_ptr<VarVisitor> v) { Pool().Put(std::move(v)); }

}  // namespace pexo::ast
