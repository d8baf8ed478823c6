#pragma once
// Safety analysis: which variables an expression binds (its output variables) given the variables
// already bound, the unifier behind equalities, the order of a body in which every expression comes
// after the expressions that bind its inputs, and the errors for the variables no order makes safe.
// Used by the module safety stages, the query compiler, the local-variable, template-string and print
// rewrites and the comprehension indices.
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "pexo/ast/compile_walk_internal.h"
#include "pexo/ast/errors.h"

namespace pexo::ast::detail {

// The number of declared arguments of the function a reference names; -1 when it names none.
using ArityFn = std::function<int(const Ref&)>;

// Expressions rewritten from assignments (:=), by identity; the records are held alive.
class AssignmentSet {
 public:
  void Add(const ExprPtr& e) {
    if (e) m_.emplace(e.get(), e);
  }
  bool Contains(const Expr* e) const { return m_.count(e) != 0; }

 private:
  std::unordered_map<const Expr*, ExprPtr> m_;
};

// The unsafe variables of a body, per expression (by identity), in the order entries were made.
class unsafeVars {
 public:
  void Add(Expr* e, std::string_view v);
  void Set(Expr* e, NameSet vs);
  void Update(const unsafeVars& other);
  void Erase(Expr* e);
  NameSet* Find(Expr* e);
  bool empty() const { return size() == 0; }
  size_t size() const { return entries_.size() - dead_; }

  struct VarLoc {
    std::string var;
    LocationPtr loc;
  };
  // One entry per variable, located at the earliest expression that holds it, sorted by location; a
  // variable unsafe only in expressions without a location is left out.
  std::vector<VarLoc> Vars() const;
  // The entries sorted by expression location.
  std::vector<std::pair<Expr*, const NameSet*>> SortedByLocation() const;
  const std::vector<std::pair<Expr*, NameSet>>& entries() const {
    compact();
    return entries_;
  }

 private:
  // Erasing leaves a hole (a null expression) that is squeezed out before the entries are read, so
  // that erasing every expression of a long body stays linear.
  void compact() const;

  mutable std::vector<std::pair<Expr*, NameSet>> entries_;
  mutable std::unordered_map<Expr*, size_t> index_;
  mutable size_t dead_ = 0;
};

// Whether the reference (call) can be evaluated once the safe variables are bound.
bool isRefSafe(const Ref& ref, const NameSet& safe);
bool isCallSafe(const Call& call, const NameSet& safe);
// The variables evaluating `a = b` binds, given the known-safe variables.
NameSet Unify(const NameSet& safe, const TermPtr& a, const TermPtr& b);

// Output variables. `assignments` (may be null) marks the expressions made from :=.
NameSet outputVarsForBody(const Body& body, const ArityFn& arity, const NameSet& safe,
                          const AssignmentSet* assignments = nullptr);
NameSet outputVarsForExpr(Expr& e, const ArityFn& arity, const NameSet& safe,
                          const AssignmentSet* assignments = nullptr);
NameSet outputVarsForExprEq(Expr& e, const NameSet& safe, const AssignmentSet* assignments = nullptr);

// The variables of a node under the safety parameters with the implicit-operand rule for not, and
// and or operands written without braces.
NameSet SafetyVars(Node n, const ArityFn& arity);

// Reorders a body so that every expression follows the expressions that bind its inputs. Returns the
// reordered body and the table of unsafe variables (empty when the whole body is safe). The
// expressions of the reordered body are renumbered. Once `ctx` (when given) has ended the work stops
// early and what it returns is to be discarded: a long body reordered from a bad order takes time
// quadratic in its length, and the caller's deadline bounds it.
std::pair<Body, unsafeVars> reorderBodyForSafety(const ArityFn& arity, const NameSet& globals, Body& body,
                                                 const AssignmentSet* assignments = nullptr,
                                                 const ostrel::Context* ctx = nullptr);

// The unsafe-variable errors of a table: user names from `rewritten`, generated names never shown.
Errors safetyErrorSlice(const unsafeVars& unsafe, const std::unordered_map<std::string, std::string>& rewritten,
                        std::string_view scope, const AssignmentSet* assignments);

// The " in rule <ref>" suffix of a module's rules that share a source row with other rules.
class ruleScopes {
 public:
  explicit ruleScopes(Module* m) : module_(m) {}
  std::string scope(const Rule& r);

 private:
  Module* module_;
  bool rowsComputed_ = false;
  std::unordered_map<int, bool> sharedRows_;
};

// False when every argument, the key, the value and every head-reference element after the first is a
// scalar.
bool headMayHaveVars(const Head* h);

}  // namespace pexo::ast::detail
