#pragma once
// Copy propagation over residual query bodies: variables equal to each other or to a constant are
// replaced by one representative (or the constant), equalities that became redundant are dropped,
// variables that only name a reference or a call result are substituted, and the equalities the live
// variables and the safety of the body still need are added back. The result binds the live
// variables to the same values as the input body.
#include <string>
#include <vector>

#include "pexo/ast/compile.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/varset.h"

namespace pexo::topdown::copypropagation {

class CopyPropagator {
 public:
  static CopyPropagator New(const ast::VarSet& livevars);
  CopyPropagator& WithCompiler(const ast::Compiler* c) {
    compiler_ = c;
    return *this;
  }
  CopyPropagator& WithEnsureNonEmptyBody(bool on) {
    ensureNonEmptyBody_ = on;
    return *this;
  }
  // The simplified body, or the input itself when it cannot be simplified safely.
  ast::Body Apply(const ast::Body& body);

 private:
  ast::VarSet livevars_;
  std::vector<std::string> sorted_;
  bool ensureNonEmptyBody_ = false;
  const ast::Compiler* compiler_ = nullptr;
  int next_ = 0;
  std::vector<std::string> placeholders_;
};

}  // namespace pexo::topdown::copypropagation
