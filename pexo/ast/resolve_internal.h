#pragma once
// Reference resolution: replacing the variables that name rules of a module's package or imports by the
// full references they stand for, under the scopes of declared variables. Used by the module stage
// ResolveRefs and the query stage of the same name.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pexo/ast/compile_walk_internal.h"
#include "pexo/ast/policy_module.h"

namespace pexo::ast::detail {

// One entry of a globals table: the reference a name stands for, and whether a use was resolved.
struct usedRef {
  Rc<Ref> ref;
  bool used = false;
};
using Globals = std::unordered_map<std::string, usedRef>;

// The globals of a package: its exported rule names (package path followed by the name), then the
// imports by name (except future and lirra imports); later entries replace earlier ones.
Globals getGlobals(const Package* pkg, const std::vector<Rc<Ref>>& exports, const std::vector<ImportPtr>& imports);
// True when the import's path starts with the variable `root`.
bool ImportStartsWith(const Import& imp, std::string_view root);

// Adds the variables the node declares (left sides of :=, some symbols); not inside comprehensions.
void declaredVars(Node n, NameSet& out);
NameSet declaredBodyVars(Body& b);

// Resolves terms, expressions and bodies against a globals table under a stack of declared names.
// A node in which nothing resolves is returned as it is; only the nodes on the way to a resolved
// name are built anew (with modifiers are edited in place). Callers resolve trees they own.
struct Resolver {
  Globals* table = nullptr;  // may be absent: nothing is global
  std::vector<NameSet> stack;

  bool declared(std::string_view name) const;
  // The global entry for a name that no frame declares, or nullptr.
  usedRef* global(std::string_view name);
  TermPtr Term(const TermPtr& t);
  // The reference itself (shared) when no part of it resolves.
  Rc<ast::Ref> Ref(const ast::Ref& ref);
  ExprPtr Expr(const ExprPtr& e);
  ast::Body Body(ast::Body& b);

 private:
  // Resolves each term into `out`; true when any of them changed.
  bool Terms(TermSpan in, std::vector<TermPtr>& out);
  static bool SameExprs(const ast::Body& a, const ast::Body& b);
};

// Resolves a rule's head and body in place; the error "args must not shadow ..." for a function
// argument that is the root document data or input (the rule is then left unresolved).
ErrorPtr resolveRefsInRule(Globals& globals, Rule& rule);

}  // namespace pexo::ast::detail
