/*
 * Tests rules and modules against the restrictions of language versions v1 and v2 and gathers
 * errors for what breaks them. The module entry points run the import, root-document and
 * deprecated-call checks, as far as the options enable them, and then the rule checks; the v2
 * entry points start from the v1 results and append their own. Three mutually recursive helpers
 * carry a callback through terms, expressions and bodies, and a callback that returns true keeps
 * the walk out of that term. The search for deprecated calls goes through the generic visitor
 * instead. No state outlives a call, so the order of the checks fixes just the order of the
 * errors.
 */
#include "pexo/ast/version_check.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_set>

#include "pexo/ast/capabilities.h"
#include "pexo/ast/parser_values.h"
#include "pexo/ast/visitor.h"

namespace pexo::ast {
namespace {

bool IsV1Keyword(std::string_view w) {
  for (std::string_view k : internal::KeywordsForLirraVersion(static_cast<uint8_t>(LirraVersion::kV1))) {
    if (k == w) return true;
  }
  return false;
}

// The rule name as messages and keyword tests see it. A name that starts with `$`, such as `$0`,
// becomes `_`, so it is not shown to the user; the empty test guards the read of n[0], and an
// empty name comes back as it is.
std::string RuleName(const Rule& r) {
  const std::string& n = r.Head->Name;
  if (!n.empty() && n[0] == '$') return "_";
  return n;
}

// The noun for error messages: a head without arguments is a rule, one with arguments a function.
std::string_view Kind(const Rule& r) { return r.Head->Args.empty() ? "rule" : "function"; }

// h.keywords must be set, since it is dereferenced without a test.
bool HasKeyword(const Head& h, internal::Token t) {
  for (internal::Token k : *h.keywords) {
    if (k == t) return true;
  }
  return false;
}

// Declared ahead because terms, expressions and bodies contain one another, so the three walkers
// recurse in a cycle.
void WalkBodyTerms(const Body& b, FnRef<bool(const TermPtr&)> f);

// Walks every term of an expression, descending into calls, collections, comprehensions, some, every,
// not and logical nodes.
void WalkExprTerms(const Expr& e, FnRef<bool(const TermPtr&)> f);

// Pre-order walk: f sees a term before its children, and true from f prunes that term alone while
// its siblings are still visited. An absent term is skipped without calling f, so callers can pass
// optional parts such as the key of an every-expression untested.
void WalkAllTerms(const TermPtr& t, FnRef<bool(const TermPtr&)> f) {
  if (!t || f(t)) return;
  Value* v = t->get();
  switch (v->kind()) {
    case ValueKind::kRef:
      for (const auto& x : v->As<Ref>()->terms()) WalkAllTerms(x, f);
      break;
    case ValueKind::kCall:
      for (const auto& x : v->As<Call>()->terms()) WalkAllTerms(x, f);
      break;
    case ValueKind::kArray:
      v->As<Array>()->Foreach([&](const TermPtr& x) { WalkAllTerms(x, f); });
      break;
    case ValueKind::kSet:
      v->As<Set>()->Foreach([&](const TermPtr& x) { WalkAllTerms(x, f); });
      break;
    case ValueKind::kObject:
      v->As<Object>()->Foreach([&](const TermPtr& k, const TermPtr& x) {
        WalkAllTerms(k, f);
        WalkAllTerms(x, f);
      });
      break;
    case ValueKind::kArrayComprehension:
      WalkAllTerms(v->As<ArrayComprehension>()->Term, f);
      WalkBodyTerms(v->As<ArrayComprehension>()->Body, f);
      break;
    case ValueKind::kSetComprehension:
      WalkAllTerms(v->As<SetComprehension>()->Term, f);
      WalkBodyTerms(v->As<SetComprehension>()->Body, f);
      break;
    case ValueKind::kObjectComprehension:
      WalkAllTerms(v->As<ObjectComprehension>()->Key, f);
      WalkAllTerms(v->As<ObjectComprehension>()->Value, f);
      WalkBodyTerms(v->As<ObjectComprehension>()->Body, f);
      break;
    case ValueKind::kTemplateString:
      // A part is tested for both alternatives; one that holds neither an expression nor a term
      // contributes nothing.
      for (const auto& p : v->As<TemplateString>()->Parts) {
        if (const auto* e = std::get_if<ExprPtr>(&p)) WalkExprTerms(**e, f);
        if (const auto* x = std::get_if<TermPtr>(&p)) WalkAllTerms(*x, f);
      }
      break;
    default:
      break;
  }
}

void WalkExprTerms(const Expr& e, FnRef<bool(const TermPtr&)> f) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Each alternative of Terms is matched by type at compile time. One that matches no branch
        // is passed over silently, so a new kind of expression needs a branch here to have its
        // terms walked.
        if constexpr (std::is_same_v<T, std::vector<TermPtr>>) {
          for (const auto& t : x) WalkAllTerms(t, f);
        } else if constexpr (std::is_same_v<T, TermPtr>) {
          WalkAllTerms(x, f);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<SomeDecl>>) {
          for (const auto& t : x->Symbols) WalkAllTerms(t, f);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Every>>) {
          WalkAllTerms(x->Key, f);
          WalkAllTerms(x->Value, f);
          WalkAllTerms(x->Domain, f);
          WalkBodyTerms(x->Body, f);
        } else if constexpr (std::is_same_v<T, Rc<Not>>) {
          WalkBodyTerms(x->Body, f);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<LogicalAnd>> ||
                             std::is_same_v<T, std::shared_ptr<LogicalOr>>) {
          WalkBodyTerms(x->Lhs, f);
          WalkBodyTerms(x->Rhs, f);
        }
      },
      e.Terms);
  // With modifiers sit beside the variant, so they are walked after the terms whatever kind of
  // expression this is.
  for (const auto& w : e.With) {
    WalkAllTerms(w->Target, f);
    WalkAllTerms(w->Value, f);
  }
}

void WalkBodyTerms(const Body& b, FnRef<bool(const TermPtr&)> f) {
  for (const auto& e : b) WalkExprTerms(*e, f);
}

}  // namespace

bool isLirraV2OnlyKeyword(std::string_view word) { return word == "and" || word == "or"; }

Errors CheckLirraV1Rule(const Rule& rule, const VersionCheckOptions& opts) {
  Errors errs;
  const Head& h = *rule.Head;
  // A head reference of two or more elements is exempt, so a keyword as the first part of a longer
  // rule path is not reported here.
  if (opts.KeywordRuleNames && h.Reference.size() < 2 && IsV1Keyword(RuleName(rule))) {
    errs.push_back(NewError(kParseErr, rule.Location, "%s keyword cannot be used for rule name", RuleName(rule)));
  }
  // Both flags set means that neither a body nor a value was written. One of them is enough to
  // pass.
  if (opts.BodyOrValue && rule.generatedBody && h.generatedValue) {
    errs.push_back(
        NewError(kParseErr, rule.Location, "%s must have value assignment and/or body declaration", Kind(rule)));
  }
  // A generated body has no place for an `if`, and default rules are exempt; what remains is a
  // written body whose head did not record the keyword.
  if (opts.IfBeforeBody && !rule.generatedBody && !HasKeyword(h, internal::Token::kIf) && !rule.Default) {
    errs.push_back(NewError(kParseErr, rule.Location, "`if` keyword is required before %s body", Kind(rule)));
  }
  // A key without a value marks a partial set rule. A head with both a key and a value does not
  // need `contains`.
  if (opts.ContainsForPartialSets && !h.Value) {
    if (h.Key && !HasKeyword(h, internal::Token::kContains)) {
      errs.push_back(NewError(kParseErr, rule.Location, "`contains` keyword is required for partial set rules"));
    }
  }
  return errs;
}

Errors checkDuplicateImports(const std::vector<const Module*>& modules) {
  Errors errs;
  for (const Module* m : modules) {
    // Made anew for each module, so the same import in two modules is no conflict.
    std::map<std::string, const Import*, std::less<>> seen;
    for (const auto& imp : m->Imports) {
      // The name an import binds: its alias if there is one, otherwise the variable itself, the
      // sole element of a one-element path, or the last element of a longer path. For example,
      // data.a.x binds `x`.
      std::string name = imp->Alias;
      if (name.empty()) {
        auto elems = detail::RefElems(imp->Path);
        if (detail::IsVar(imp->Path)) {
          name = std::string(detail::VarName(imp->Path));
        } else if (elems.size() == 1) {
          name = std::string(detail::VarName(elems[0]));
        } else if (!elems.empty()) {
          name = std::string(detail::StringValue(elems.back()));
        }
      }
      // emplace keeps the first import of a name. With data.a.x, data.b.x and data.c.x, the second
      // and third each get an error at their own location, and both messages name data.a.x.
      auto [it, inserted] = seen.emplace(name, imp.get());
      if (!inserted) {
        std::string text = "import " + detail::Text(it->second->Path);
        if (!it->second->Alias.empty()) text += " as " + it->second->Alias;
        errs.push_back(NewError(kCompileErr, imp->Location, "import must not shadow %s", text));
      }
    }
  }
  return errs;
}

Errors checkRootDocumentOverrides(const Module& m) {
  Errors errs;
  auto is_root = [](std::string_view n) { return n == "data" || n == "input"; };
  for (const auto& r : m.Rules) {
    std::string name = r->Head->Name;
    // The first element of the head's reference takes precedence over Head->Name, so a rule with a
    // longer path is judged by its root: a reference that starts with the variable `input` is
    // reported.
    if (!r->Head->Reference.empty() && detail::IsVar(r->Head->Reference[0])) {
      name = std::string(detail::VarName(r->Head->Reference[0]));
    }
    if (is_root(name)) {
      errs.push_back(NewError(kCompileErr, r->Location, "rules must not shadow %s (use a different rule name)", name));
    }
    for (const auto& a : r->Head->Args) {
      auto e = detail::RefElems(a);
      // Requires a one-element reference, so an argument that merely starts at a root document,
      // such as input.x, is not reported.
      if (e.size() == 1 && is_root(detail::VarName(e[0]))) {
        errs.push_back(NewError(kCompileErr, a->Loc(), "args must not shadow %s (use a different variable name)",
                                detail::VarName(e[0])));
      }
    }
  }
  // Looks for calls of `assign` whose first operand is a root document. The size test guarantees
  // that operand 1 exists, and an operator of more than one element is some other function.
  auto check_expr = [&](const Expr& e) {
    const auto* call = e.CallTerms();
    if (call == nullptr || call->size() < 2 || !detail::IsRef((*call)[0])) return;
    auto op = detail::RefElems((*call)[0]);
    if (op.size() != 1 || detail::VarName(op[0]) != "assign") return;
    // The whole text of the operand is compared, so assign(input, 1) is reported while an operand
    // that reads input.x is not.
    std::string lhs = (*call)[1]->String();
    if (is_root(lhs)) {
      errs.push_back(
          NewError(kCompileErr, e.Location, "variables must not shadow %s (use a different variable name)", lhs));
    }
  };
  // A std::function, since the lambda has to call itself by name for nested bodies.
  std::function<void(const Body&)> walk_body;
  walk_body = [&](const Body& b) {
    for (const auto& e : b) {
      check_expr(*e);
      // WalkExprTerms hands over terms, not expressions, so the bodies of comprehensions must go
      // back through walk_body for check_expr to see the assignments in them. Returning false lets
      // the walk go on to comprehensions deeper inside the term.
      WalkExprTerms(*e, [&](const TermPtr& t) {
        Value* v = t->get();
        if (const auto* c = v->As<ArrayComprehension>()) walk_body(c->Body);
        if (const auto* c = v->As<SetComprehension>()) walk_body(c->Body);
        if (const auto* c = v->As<ObjectComprehension>()) walk_body(c->Body);
        return false;
      });
      // These bodies hang off the expression itself and not off a term, so the callback above does
      // not receive them and they are entered here.
      if (const auto* ev = std::get_if<std::shared_ptr<Every>>(&e->Terms)) walk_body((*ev)->Body);
      if (const auto* n = std::get_if<Rc<Not>>(&e->Terms)) walk_body((*n)->Body);
      if (const auto* a = std::get_if<std::shared_ptr<LogicalAnd>>(&e->Terms)) {
        walk_body((*a)->Lhs);
        walk_body((*a)->Rhs);
      }
      if (const auto* o = std::get_if<std::shared_ptr<LogicalOr>>(&e->Terms)) {
        walk_body((*o)->Lhs);
        walk_body((*o)->Rhs);
      }
    }
  };
  for (const auto& r : m.Rules) walk_body(r->Body);
  return errs;
}

Errors checkVarNamesShadowsKeyword(const Rule& rule) {
  Errors errs;
  // The callback for the term walks below: it reports variables named `and` or `or` and treats
  // calls separately, so that the operator of a call is not taken for a variable.
  auto visit = [&](const TermPtr& t) {
    if (detail::IsCall(t)) {
      auto elems = detail::CallElems(t);
      // Starts at 1 because element 0 is the operator; the operands are then walked in full.
      for (size_t i = 1; i < elems.size(); ++i)
        WalkAllTerms(elems[i], [&](const TermPtr& x) {
          if (detail::IsVar(x) && isLirraV2OnlyKeyword(detail::VarName(x))) {
            errs.push_back(
                NewError(kParseErr, x->Loc(), "%s keyword cannot be used for variable name", detail::VarName(x)));
          }
          return false;
        });
      // The operands have been walked already. Going into the call again would report them twice
      // and reach the operator.
      return true;
    }
    if (detail::IsVar(t) && isLirraV2OnlyKeyword(detail::VarName(t))) {
      errs.push_back(NewError(kParseErr, t->Loc(), "%s keyword cannot be used for variable name", detail::VarName(t)));
    }
    return false;
  };
  // Follows the else chain, so one call covers the rule and all its else branches.
  for (const Rule* r = &rule; r != nullptr; r = r->Else.get()) {
    const Head& h = *r->Head;
    // Element 0 is left out, as it stands for the rule's name and not for a variable.
    for (size_t i = 1; i < h.Reference.size(); ++i) WalkAllTerms(h.Reference[i], visit);
    for (const auto& a : h.Args) WalkAllTerms(a, visit);
    if (h.Key) WalkAllTerms(h.Key, visit);
    if (h.Value) WalkAllTerms(h.Value, visit);
    for (const auto& e : r->Body) {
      if (const auto* call = e->CallTerms()) {
        // A call expression keeps its operator at index 0 of its own term list, so it is skipped
        // here in the same way.
        for (size_t i = 1; i < call->size(); ++i) WalkAllTerms((*call)[i], visit);
        // Since the generic expression walk is bypassed for calls, their with modifiers have to be
        // visited by hand.
        for (const auto& w : e->With) {
          WalkAllTerms(w->Target, visit);
          WalkAllTerms(w->Value, visit);
        }
        continue;
      }
      WalkExprTerms(*e, visit);
    }
  }
  return errs;
}

void walkCalls(NodeRef x, FnRef<bool(NodeRef)> visit) {
  auto calls = [&](NodeRef n) {
    // A call written as an expression is a list of terms and not a call value, so both forms are
    // tested; the visitor's answer decides whether the operands are searched too.
    if (const Expr* e = n.expr(); e != nullptr && e->IsCall()) return visit(n);
    if (const Value* v = n.value(); v != nullptr && v->kind() == ValueKind::kCall) return visit(n);
    if (const Head* h = n.head()) {
      // The generic walk leaves a head's reference out.
      for (const TermPtr& t : h->Reference) walkCalls(NodeRef::Of(t.get()), visit);
    }
    // Also reached for heads after their reference has been walked, so the name, arguments, key
    // and value follow in the normal way.
    return false;
  };
  GenericVisitor(calls).Walk(x);
}

Errors checkDeprecatedBuiltinsForCurrentVersion(NodeRef x) {
  // Names are collected into a set first, which makes the test at each call a single lookup.
  std::unordered_set<std::string> deprecated;
  for (const BuiltinPtr& b : CapabilitiesForThisVersion().Builtins) {
    if (b && b->IsDeprecated()) deprecated.insert(b->Name);
  }
  Errors errs;
  // With nothing deprecated the tree need not be walked at all.
  if (deprecated.empty()) return errs;
  walkCalls(x, [&](NodeRef n) {
    std::string name;
    LocationPtr loc;
    if (const Expr* e = n.expr()) {
      const auto& terms = *e->CallTerms();
      if (terms.empty() || terms[0] == nullptr) return false;
      name = terms[0]->String();
      loc = e->Location;
    } else {
      // walkCalls hands over call expressions and call values and nothing else, so a node that is
      // not an expression must be a Call here.
      const auto& terms = n.valueAs<Call>()->terms();
      if (terms.empty() || terms[0] == nullptr) return false;
      name = terms[0]->String();
      loc = terms[0]->Loc();
    }
    if (deprecated.count(name) != 0) {
      errs.push_back(NewError(kTypeErr, loc, "deprecated built-in function calls in expression: %v", name));
    }
    // False keeps the walk going into the operands, so a deprecated call nested in another call is
    // found as well.
    return false;
  });
  return errs;
}

Errors CheckLirraV1Module(const Module& m, const VersionCheckOptions& opts) {
  Errors errs;
  // Moves the errors of one check to the end of the list, keeping their order.
  auto add = [&](Errors more) {
    for (auto& e : more) errs.push_back(std::move(e));
  };
  if (opts.ImportShadowing) add(checkDuplicateImports({&m}));
  if (opts.RootDocumentShadowing) add(checkRootDocumentOverrides(m));
  if (opts.DeprecatedCalls) add(checkDeprecatedBuiltinsForCurrentVersion(NodeRef(m)));
  for (const auto& r : m.Rules) add(CheckLirraV1Rule(*r, opts));
  return errs;
}

Errors CheckLirraV2Rule(const Rule& rule, const VersionCheckOptions& opts) {
  // The v1 errors come first, and the v2 tests are appended even if v1 has failed.
  Errors errs = CheckLirraV1Rule(rule, opts);
  if (opts.KeywordRuleNames && rule.Head->Reference.size() <= 1 && isLirraV2OnlyKeyword(RuleName(rule))) {
    errs.push_back(NewError(kParseErr, rule.Location, "%s keyword cannot be used for rule name", RuleName(rule)));
  }
  if (opts.KeywordVarNames) {
    for (auto& e : checkVarNamesShadowsKeyword(rule)) errs.push_back(std::move(e));
  }
  return errs;
}

Errors CheckLirraV2Module(const Module& m, const VersionCheckOptions& opts) {
  // Runs the v1 checks over the whole module before any v2 check, so all v1 errors precede the v2
  // ones. The loop repeats the v2 tests in place of calling CheckLirraV2Rule, which would report
  // the v1 errors of each rule a second time.
  Errors errs = CheckLirraV1Module(m, opts);
  for (const auto& r : m.Rules) {
    if (opts.KeywordRuleNames && r->Head->Reference.size() <= 1 && isLirraV2OnlyKeyword(RuleName(*r))) {
      errs.push_back(NewError(kParseErr, r->Location, "%s keyword cannot be used for rule name", RuleName(*r)));
    }
    if (opts.KeywordVarNames) {
      for (auto& e : checkVarNamesShadowsKeyword(*r)) errs.push_back(std::move(e));
    }
  }
  return errs;
}

}  // namespace pexo::ast
