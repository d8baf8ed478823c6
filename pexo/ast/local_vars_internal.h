#pragma once
// Declared-variable scopes and the rewrite that gives every declared variable of a rule or query a
// generated name of its own (:= assignments, some declarations, every keys and values), rejecting
// re-declarations and declarations after use, and collecting unused variables.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/safety_internal.h"

namespace pexo::ast::detail {

// How a variable entered a scope.
enum class varOccurrence : uint8_t {
  occurrenceNew = 0,
  occurrenceArg = 1,
  occurrenceSeen = 2,
  occurrenceAssigned = 3,
  occurrenceDeclared = 4,
};

struct declaredVarSet {
  std::unordered_map<std::string, std::string> vs;  // user variable to the name written from now on
  std::unordered_map<std::string, varOccurrence> occurrence;
  std::unordered_map<std::string, int> count;
};

// The stack of scopes, innermost last; never empty while used.
class localDeclaredVars {
 public:
  localDeclaredVars() { vars.emplace_back(); }

  void PushScope() { vars.emplace_back(); }
  void Pop() { vars.pop_back(); }
  declaredVarSet& InnermostScope() { return vars.back(); }
  bool Declared(std::string_view v, std::string* out) const;
  bool GlobalOccurrence(std::string_view v, varOccurrence* out) const;
  varOccurrence InnermostOccurrence(std::string_view v) const;
  void Seen(std::string_view v);
  int Count(std::string_view v) const;
  void Bind(const std::string& x, const std::string& y, varOccurrence kind);
  void Clear();
  localDeclaredVars Copy() const;

  std::vector<declaredVarSet> vars;
  std::unordered_map<std::string, std::string> rewritten;  // generated name to the user's name
  bool assignment = false;
  Errors unused;
};

// What the rewrite needs besides the stack: the generator and where assignments are recorded.
struct LocalVarsEnv {
  localVarGenerator* gen = nullptr;
  AssignmentSet* assignments = nullptr;
  bool strict = false;
};

// Rewrites one body in a fresh or given stack. `used` (may be null) holds user variables that count as
// used from outside the body. Returns the new body and the innermost scope's map from user variables to
// generated names; errors are appended to `errs`.
Body rewriteLocalVars(const LocalVarsEnv& env, localDeclaredVars& stack, const NameSet* used, Body& body, Errors& errs,
                      std::unordered_map<std::string, std::string>* declared);

// Comprehension and template-string rewrites, also used on rule heads with a fresh stack.
void rewriteDeclaredVarsInArrayComprehension(const LocalVarsEnv& env, localDeclaredVars& stack, ArrayComprehension& c,
                                             Errors& errs);
void rewriteDeclaredVarsInSetComprehension(const LocalVarsEnv& env, localDeclaredVars& stack, SetComprehension& c,
                                           Errors& errs);
void rewriteDeclaredVarsInObjectComprehension(const LocalVarsEnv& env, localDeclaredVars& stack, ObjectComprehension& c,
                                              Errors& errs);
void rewriteDeclaredVarsInTemplateString(const LocalVarsEnv& env, localDeclaredVars& stack, TemplateString& ts,
                                         Errors& errs);

// Replaces, anywhere inside the term, the variables found in the map; collections are rebuilt.
TermPtr ReplaceVars(const TermPtr& t, const std::unordered_map<std::string, std::string>& m);

// Rebuilds every non-ground array, set and object below the node from its current elements, so that
// their hashes agree with elements rewritten in place.
void RefreshCollections(Node n);

}  // namespace pexo::ast::detail
