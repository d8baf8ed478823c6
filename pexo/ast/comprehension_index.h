#pragma once
// Comprehension indices: for an expression that unifies a variable with a comprehension whose body
// binds some variables that are also bound before it (the keys), the evaluator may evaluate the
// comprehension once and look its result up by the values of the keys. The compiler decides which
// comprehensions get an index; the evaluator finds an index by the very term object of the compiled
// body. Records are immutable once built and may be shared.
#include <string>
#include <vector>

#include "pexo/ast/value.h"

namespace pexo::ast {

struct ComprehensionIndex {
  // The comprehension term of the indexed expression.
  TermPtr Term;
  // The key variables, sorted by name.
  std::vector<TermPtr> Keys;

  // "<keys: %v>" with the keys as an array value.
  std::string String() const;
};

// The empty text for an absent index.
std::string String(const ComprehensionIndex* index);

}  // namespace pexo::ast
