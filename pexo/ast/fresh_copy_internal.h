#pragma once
// Copies that hold nothing of their original. A copy of a syntax tree normally shares the original's
// locations and scalar values, which never change. The compiler's copy of a parsed module is kept for
// as long as the policy is in use while the parsed module is given up: sharing would keep the parsed
// module's small records alive, scattered over the memory the rest of it took, so that none of that
// memory could be given back. Inside a FreshCopyScope the copies get records of their own instead,
// one for each record of the original, so that what the original shared the copy shares alike.
#include "pexo/ast/location/location.h"
#include "pexo/ast/value.h"

namespace pexo::ast::detail {

struct FreshCopyMemo;
// The memo of this thread's outermost scope, or null.
extern thread_local constinit FreshCopyMemo* fresh_copy_memo;

// Copies of locations and leaf values made while one lives on this thread are records of their own.
// Scopes nest; the outermost one holds the memo. Must not outlive the copies' originals.
class FreshCopyScope {
 public:
  FreshCopyScope();
  ~FreshCopyScope();
  FreshCopyScope(const FreshCopyScope&) = delete;
  FreshCopyScope& operator=(const FreshCopyScope&) = delete;

 private:
  bool outermost_ = false;
};

LocationPtr freshLocation(FreshCopyMemo& memo, const Location* loc);
ValuePtr freshLeaf(FreshCopyMemo& memo, const Value& v);

// The location a copy holds for `loc`: `loc` itself outside a scope.
inline LocationPtr CopyLoc(const LocationPtr& loc) {
  if (fresh_copy_memo == nullptr || loc == nullptr) return loc;
  return freshLocation(*fresh_copy_memo, loc.get());
}

// The value a copy holds for a scalar or variable `v`: `v` itself outside a scope or for a value
// shared by the whole process.
inline ValuePtr CopyLeaf(const Value& v) {
  if (fresh_copy_memo == nullptr || v.IsImmortal()) return v.Share();
  return freshLeaf(*fresh_copy_memo, v);
}

}  // namespace pexo::ast::detail
