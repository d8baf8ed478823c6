#pragma once
// The error a ValueResolver returns for a reference whose value cannot be known yet because it is
// being partially evaluated. The rule index treats it as "could be anything": it never reaches the
// index's callers. The error is one shared object; it is recognised by its kind, so a resolver may
// return the shared error or any other error of the same kind.
#include "internal/core/error.h"

namespace pexo::ast {

// The kind of the unknown-value error; its text is "unknown value".
class UnknownValueError final : public ostrel::ErrorRep {
 public:
  UnknownValueError() : ostrel::ErrorRep("unknown value") {}
};

// The shared unknown-value error.
const ostrel::Error& UnknownValueErr();
// True when `err` itself is of the unknown-value kind (its causes are not searched).
bool IsUnknownValueErr(const ostrel::Error& err);

}  // namespace pexo::ast
