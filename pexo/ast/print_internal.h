#pragma once
// Template strings and print calls: the rewrites that turn them into calls the evaluator runs, shared by
// the module stages and the query compiler.
#include <functional>
#include <string>
#include <unordered_map>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/safety_internal.h"

namespace pexo::ast::detail {

// What the template-string rewrite needs of a compiler. The query compiler puts its own generator in.
struct templateStringRewriter {
  localVarGenerator* gen = nullptr;
  const std::unordered_map<std::string, std::string>* rewritten = nullptr;
  ArityFn arity;
  std::function<bool(const Ref&)> safeRuleRef;
  std::function<const Builtin*(const Ref&)> builtins;
  bool capsSupport = false;
  const AssignmentSet* assignments = nullptr;
};

struct TemplateStringResult {
  Rc<Call> call;  // set when there are no errors
  Errors errs;
};

bool containsTemplateString(Node n);
// The call of internal.template_string that stands for a template string.
TemplateStringResult rewriteTemplateString(const templateStringRewriter& rw, const NameSet& safe,
                                           const LocationPtr& loc, TemplateString& ts);
// Rewrites the template string a term holds; false (and errors) when it was left unchanged.
bool rewriteTemplateStringTerm(const templateStringRewriter& rw, const NameSet& safe, Term& t, Errors& errs);
// Rewrites every template string below the node; `inner_out` receives the safe set inside the node (a
// body adds the variables it binds). True when something was rewritten.
bool rewriteTemplateStrings(const templateStringRewriter& rw, const NameSet& safe, Node node, NameSet* inner_out,
                            Errors& errs);

// What the print rewrite needs.
struct PrintEnv {
  localVarGenerator* gen = nullptr;
  ArityFn arity;
  const std::unordered_map<std::string, std::string>* rewritten = nullptr;
  const AssignmentSet* assignments = nullptr;
};

bool isPrintCall(const Expr& e);
bool containsPrintCall(Node n);
// Rewrites the print calls of a body and of the bodies nested in it; false with errors when an operand
// uses a variable not declared before it.
bool rewritePrintCalls(const PrintEnv& env, const NameSet& globals, Body& body, Errors& errs);
// Removes every print call of the body (nested bodies included); true when something was removed.
bool erasePrintCallsInBody(Body& body);
bool erasePrintCalls(Node node);

}  // namespace pexo::ast::detail
