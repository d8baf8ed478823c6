// The public entry points, module assembly, rules built from top-level expressions and the
// language-version checks of rules.
#include <optional>
#include <utility>

#include "internal/core/stack_runner.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/attach.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/parser_internal.h"

namespace pexo::ast {
namespace {

// Turns source text into statements, bodies, terms, refs, imports, packages and whole modules. The
// text entry points lead down to ParseStatementsWithOpts, which runs a Parser and fails if it
// recorded an error; the narrower ones then check that the statements have the wanted kind and
// count. The module path goes further: it sorts the statements into a Module, turns top-level
// bodies into rules through ParseRuleFromBody, applies the language-version checks and lastly
// attaches annotations. The rule builders report failures without a position, and the module loop
// adds it. Problems found while sorting are collected, so one call can report several.
ostrel::Error ParseErrorAt(LocationPtr loc, std::string msg) {
  auto e = std::make_shared<Error>();
  e->Code = std::string(kParseErr);
  e->Message = std::move(msg);
  e->Location = std::move(loc);
  return ToError(ErrorPtr(std::move(e)));
}

// The numbers follow the order of the alternatives in the Statement variant, so reordering the
// variant changes the words used in the "expected ... but got ..." messages without a compile
// error.
std::string_view StatementTypeName(const Statement& s) {
  switch (s.index()) {
    case 0:
      return "Package";
    case 1:
      return "Import";
    case 2:
      return "Rule";
    case 3:
      return "Body";
    case 4:
      return "Comment";
    default:
      return "Annotations";
  }
}

// A body is located by its first expression. The result is null for a null pointer or an empty
// body, so callers must be ready for that.
LocationPtr StatementLoc(const Statement& s) {
  return std::visit(
      [](const auto& p) -> LocationPtr {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, BodyPtr>) {
          return p && !p->empty() ? (*p)[0]->Location : nullptr;
        } else {
          return p ? p->Loc() : nullptr;
        }
      },
      s);
}

// Gives the new rule an implicit true body. The Module field is a plain back pointer that owns
// nothing, so it is valid just as long as the module lives.
RulePtr NewRuleAt(Module* m, HeadPtr head, const LocationPtr& body_loc, LocationPtr rule_loc) {
  auto r = std::make_shared<Rule>();
  r->Head = std::move(head);
  r->Body = *implicitTrueBody(body_loc);
  r->Location = std::move(rule_loc);
  r->Module = m;
  return r;
}

// Name is filled in for a lone variable and otherwise left empty: `p` gives Name "p", while `p.q`
// gives an empty Name and a two-element Reference. Callers that want a name for longer refs set it
// themselves.
HeadPtr RefHead(TermSpan ref) {
  auto h = std::make_shared<Head>();
  h->Reference.assign(ref.begin(), ref.end());
  h->HasReference = true;
  if (ref.size() < 2 && !ref.empty() && detail::IsVar(ref[0])) h->Name = std::string(detail::VarName(ref[0]));
  return h;
}

HeadPtr VarHead(std::string_view name, const LocationPtr& loc) {
  auto h = std::make_shared<Head>();
  h->Name = std::string(name);
  h->Reference = {detail::VarT(name, loc)};
  h->HasReference = true;
  return h;
}

using RuleResult = ostrel::Result<RulePtr>;

RuleResult Fail(std::string msg) { return ostrel::Unexpected(ostrel::Error(std::move(msg))); }

// Reads `f(x) = y`. The call elements are the operator followed by the arguments, so `f(x, 1)`
// gives the reference `f` and Args of two terms.
RuleResult ParseRuleFromCallEqExpr(Module* m, const TermPtr& lhs, const TermPtr& rhs) {
  if (!detail::IsCall(lhs)) return Fail("must be call");
  auto call = detail::CallElems(lhs);
  if (!detail::IsRef(call[0])) return Fail(detail::ValueName(call[0]) + "s cannot be used in function signature");
  auto ref = detail::RefElems(call[0]);
  if (!detail::IsVar(ref[0])) return Fail("invalid rule head: " + detail::Text(call[0]));
  auto h = RefHead(ref);
  h->Value = rhs;
  h->Location = lhs->Loc();
  h->Args.assign(call.begin() + 1, call.end());
  h->HasArgs = true;
  return NewRuleAt(m, std::move(h), rhs->Loc(), lhs->Loc());
}

// Reads a ref on the left, such as `p["x"] = 1`. A bare variable is refused here and falls through
// to the complete-rule reading that parseCompleteRuleFromEq tries next.
RuleResult ParsePartialObjectDocRuleFromEqExpr(Module* m, const TermPtr& lhs, const TermPtr& rhs) {
  if (!detail::IsRef(lhs)) return Fail(detail::ValueName(lhs) + " cannot be used as rule name");
  auto ref = detail::RefElems(lhs);
  if (!detail::IsVar(ref[0])) return Fail("invalid rule head: " + detail::Text(lhs));
  auto h = RefHead(ref);
  h->Value = rhs;
  // With exactly two elements the second also becomes the key: `p["x"] = 1` gives Name "p" and Key
  // "x", and Reference still holds both elements. A longer ref such as `p.q.r` gets no key.
  if (ref.size() == 2) {
    h->Name = std::string(detail::VarName(ref[0]));
    h->Key = ref[1];
  }
  // Both locations set here are provisional, because parseCompleteRuleFromEq replaces them with
  // the location of the whole expression.
  h->Location = rhs->Loc();
  auto r = NewRuleAt(m, std::move(h), rhs->Loc(), rhs->Loc());
  r->generatedBody = true;
  return r;
}

// The last reading tried for an equality, and the one that takes a plain variable, as in `p = 1`.
// Its error is the one the user sees when no reading fits.
RuleResult ParseCompleteDocRuleFromEqExpr(Module* m, const TermPtr& lhs, const TermPtr& rhs) {
  HeadPtr h;
  if (detail::IsVar(lhs)) {
    h = VarHead(detail::VarName(lhs), lhs->Loc());
  } else if (detail::IsRef(lhs)) {
    auto ref = detail::RefElems(lhs);
    if (!detail::IsVar(ref[0])) return Fail("invalid rule head: " + detail::Text(lhs));
    h = RefHead(ref);
    if (ref.size() > 1 && !detail::IsGround(ref.back())) return Fail("ref not ground");
  } else {
    return Fail(detail::ValueName(lhs) + " cannot be used for rule name");
  }
  h->Value = rhs;
  h->Location = lhs->Loc();
  auto r = NewRuleAt(m, std::move(h), rhs->Loc(), lhs->Loc());
  r->generatedBody = true;
  return r;
}

// A bare ref of three or more elements, such as `p.q.r`, defines that path with the value true.
// The value is marked as generated because the source does not spell it out.
RuleResult ParseCompleteDocRuleWithDotsFromTerm(Module* m, const TermPtr& t) {
  if (!detail::IsRef(t)) return Fail(detail::ValueName(t) + " cannot be used for rule name");
  auto ref = detail::RefElems(t);
  if (!detail::IsVar(ref[0])) return Fail("invalid rule head: " + detail::Text(t));
  auto h = RefHead(ref);
  h->Value = detail::BoolT(true, t->Loc());
  h->generatedValue = true;
  h->Location = t->Loc();
  return NewRuleAt(m, std::move(h), t->Loc(), t->Loc());
}

RuleResult ParsePartialSetDocRuleFromTerm(Module* m, const TermPtr& t) {
  // The kind test has to come first, since RefElems is meant for refs. A ref of one element has no
  // key to offer and is refused as well.
  if (!detail::IsRef(t) || detail::RefElems(t).size() == 1) {
    return Fail(detail::ValueName(t) + "s cannot be used for rule head");
  }
  auto ref = detail::RefElems(t);
  if (!detail::IsVar(ref[0])) return Fail("invalid rule head: " + detail::Text(t));
  HeadPtr h;
  if (ref.size() == 2) {
    // Unlike the partial object case, the key is kept out of Reference: `p[x]` gives Reference
    // `[p]` and Key `x`.
    h = VarHead(detail::VarName(ref[0]), ref[0]->Loc());
    h->Key = ref[1];
  } else {
    h = RefHead(ref);
  }
  h->Location = t->Loc();
  return NewRuleAt(m, std::move(h), t->Loc(), t->Loc());
}

// Here terms holds the operator and its arguments, so a size below two means a call without
// arguments. `f(x)` becomes a function rule with one argument and the value true.
RuleResult ParseRuleFromCallExpr(Module* m, TermSpan terms) {
  if (terms.size() < 2) return Fail("rule argument list must take at least one argument");
  if (!detail::IsRef(terms[0])) return Fail("invalid rule head: " + detail::Text(terms[0]));
  auto ref = detail::RefElems(terms[0]);
  if (!detail::IsVar(ref[0])) return Fail("invalid rule head: " + detail::Text(terms[0]));
  const LocationPtr loc = terms[0]->Loc();
  auto h = RefHead(ref);
  h->Value = detail::BoolT(true, loc);
  h->Location = loc;
  h->Args.assign(terms.begin() + 1, terms.end());
  h->HasArgs = true;
  return NewRuleAt(m, std::move(h), loc, loc);
}

RuleResult parseCompleteRuleFromEq(Module* m, const Expr& e) {
  const auto& call = *e.CallTerms();
  // The operator sits in call[0], so two operands need three elements.
  if (call.size() < 3) return Fail("assignment requires two operands");
  const TermPtr& lhs = call[1];
  const TermPtr& rhs = call[2];
  // The three readings go from function to ref to plain name, each tried when the one before
  // failed. For `f(x) = 1` the first succeeds, for `p.q = 1` the second, for `p = 1` the third. An
  // earlier error is overwritten by the next attempt.
  RuleResult r = ParseRuleFromCallEqExpr(m, lhs, rhs);
  if (!r) r = ParsePartialObjectDocRuleFromEqExpr(m, lhs, rhs);
  if (!r) r = ParseCompleteDocRuleFromEqExpr(m, lhs, rhs);
  if (r) {
    (*r)->Location = e.Location;
    (*r)->Head->Location = e.Location;
  }
  return r;
}

// Compares the operator with a single bare name. A dotted operator such as `a.eq` has two elements
// and does not match.
bool IsOneTermRefCall(const Expr& e, std::string_view name) {
  const auto* call = e.CallTerms();
  if (call == nullptr || call->empty() || !detail::IsRef((*call)[0])) return false;
  auto r = detail::RefElems((*call)[0]);
  return r.size() == 1 && detail::IsVar(r[0]) && detail::VarName(r[0]) == name;
}

}  // namespace

ostrel::Result<RulePtr> ParseRuleFromBody(Module* module, const Body& body) {
  // The size test also keeps an empty body away from body[0].
  if (body.size() != 1) return Fail("multiple expressions cannot be used for rule head");
  return ParseRuleFromExpr(module, *body[0]);
}

ostrel::Result<RulePtr> ParseRuleFromExpr(Module* module, const Expr& expr) {
  // A rule head has no place for `with` modifiers or a negation, so they are refused up front
  // instead of being lost in the conversion.
  if (!expr.With.empty()) return Fail("expressions using with keyword cannot be used for rule head");
  if (expr.Negated) return Fail("negated expressions cannot be used for rule head");
  if (std::holds_alternative<std::shared_ptr<SomeDecl>>(expr.Terms)) {
    return Fail("'some' declarations cannot be used for rule head");
  }
  if (const TermPtr* t = expr.SingleTerm()) {
    if (detail::IsRef(*t)) {
      // `p[x]` goes to the set reading and `p.q.r` to the complete rule with the value true. A
      // one-element ref also goes to the set reading, which refuses it.
      if (detail::RefElems(*t).size() <= 2) return ParsePartialSetDocRuleFromTerm(module, *t);
      return ParseCompleteDocRuleWithDotsFromTerm(module, *t);
    }
    return Fail(detail::ValueName(*t) + " cannot be used for rule name");
  }
  const auto* call = expr.CallTerms();
  if (call == nullptr) return Fail("expression cannot be used for rule head");
  // Equality and assignment are handled before the built-in lookup below, because they define a
  // rule and must not be taken for a clash with a built-in's name.
  if (IsOneTermRefCall(expr, "eq")) return parseCompleteRuleFromEq(module, expr);
  if (IsOneTermRefCall(expr, "assign")) {
    auto r = parseCompleteRuleFromEq(module, expr);
    // `:=` is read just like `=`, and this flag is what keeps the two apart afterwards.
    if (r) (*r)->Head->Assign = true;
    return r;
  }
  // The lookup uses the full dotted text of the operator, so names with several parts are compared
  // as a whole.
  if (!call->empty() && detail::IsRef((*call)[0]) &&
      LookupBuiltin(detail::RefText(detail::RefElems((*call)[0]))) != nullptr) {
    return Fail("rule name conflicts with built-in function");
  }
  return ParseRuleFromCallExpr(module, *call);
}

// --- entry points ---

ostrel::Result<StatementsResult> ParseStatementsWithOpts(std::string_view filename, std::string_view text,
                                                         const ParserOptions& opts) {
  Parser p;
  p.WithFilename(std::string(filename))
      .WithText(std::string(text))
      .WithProcessAnnotation(opts.ProcessAnnotation)
      .WithFutureKeywords(opts.FutureKeywords)
      .WithAllFutureKeywords(opts.AllFutureKeywords)
      .WithCapabilities(opts.capabilities)
      .WithSkipRules(opts.SkipRules)
      .WithLirraVersion(opts.lirraVersion);
  ParseResult res = p.Parse();
  // One error is enough to drop the statements and comments that were read successfully.
  if (!res.errors.empty()) return ostrel::Unexpected(ToError(std::move(res.errors)));
  return StatementsResult{std::move(res.statements), std::move(res.comments)};
}

ostrel::Result<StatementsResult> ParseStatements(std::string_view filename, std::string_view text) {
  return ParseStatementsWithOpts(filename, text, {});
}

ostrel::Result<Statement> ParseStatementWithOpts(std::string_view text, const ParserOptions& opts) {
  OSTREL_ASSIGN_OR_RETURN(auto res, ParseStatementsWithOpts("", text, opts));
  // Empty text fails here just as two statements do.
  if (res.statements.size() != 1) return ostrel::Unexpected(ostrel::Error("expected exactly one statement"));
  return res.statements[0];
}

ostrel::Result<Statement> ParseStatement(std::string_view text) { return ParseStatementWithOpts(text, {}); }

ostrel::Result<BodyPtr> ParseBodyWithOpts(std::string_view text, const ParserOptions& opts) {
  OSTREL_ASSIGN_OR_RETURN(auto res, ParseStatementsWithOpts("", text, opts));
  // A single body is returned as it was parsed. The other cases go through the merge below, where
  // no statements at all give an empty, non-null body.
  if (res.statements.size() == 1) {
    if (const auto* b = std::get_if<BodyPtr>(&res.statements[0])) return *b;
  }
  auto body = std::make_shared<Body>();
  for (const auto& s : res.statements) {
    const auto* b = std::get_if<BodyPtr>(&s);
    if (b == nullptr) return ostrel::Unexpected(ostrel::Errorf("expected body but got %s", StatementTypeName(s)));
    for (const auto& e : **b) {
      // The expressions are renumbered in place to match their position in the merged body. With
      // bodies of two and one expressions, the last one gets Index 2.
      e->Index = static_cast<int32_t>(body->size());
      body->push_back(e);
    }
  }
  return body;
}

ostrel::Result<BodyPtr> ParseBody(std::string_view text) { return ParseBodyWithOpts(text, {}); }

ostrel::Result<PackagePtr> ParsePackage(std::string_view text) {
  // ParseStatement insists on one statement, so a package clause followed by a rule is an error.
  OSTREL_ASSIGN_OR_RETURN(auto stmt, ParseStatement(text));
  if (const auto* p = std::get_if<PackagePtr>(&stmt)) return *p;
  return ostrel::Unexpected(ostrel::Errorf("expected package but got %s", StatementTypeName(stmt)));
}

ostrel::Result<std::vector<ImportPtr>> ParseImports(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto res, ParseStatements("", text));
  std::vector<ImportPtr> out;
  // Stops at the first statement of another kind and returns no partial list. Text without
  // statements gives an empty vector.
  for (const auto& s : res.statements) {
    const auto* i = std::get_if<ImportPtr>(&s);
    if (i == nullptr) return ostrel::Unexpected(ostrel::Errorf("expected import but got %s", StatementTypeName(s)));
    out.push_back(*i);
  }
  return out;
}

ostrel::Result<TermPtr> ParseTerm(std::string_view text) {
  ParserOptions opts;
  // ParseBodyWithOpts accepts bodies alone, so a statement read as a rule would make the term
  // fail.
  opts.SkipRules = true;
  auto body = ParseBodyWithOpts(text, opts);
  if (!body) return ostrel::Unexpected(ostrel::Errorf("failed to parse term: %w", body.error()));
  // This must precede the access to element 0, as the body can be empty.
  if ((*body)->size() != 1) {
    return ostrel::Unexpected(ostrel::Errorf("expected exactly one term but got: %s", (*body)->String()));
  }
  const Expr& e = *(**body)[0];
  if (const TermPtr* t = e.SingleTerm()) return *t;
  return ostrel::Unexpected(ostrel::Errorf("expected term but got %s", ExprTermsText(e)));
}

ostrel::Result<TermPtr> ParseRef(std::string_view text) {
  auto t = ParseTerm(text);
  if (!t) return ostrel::Unexpected(ostrel::Errorf("failed to parse ref: %w", t.error()));
  if (detail::IsRef(*t)) return *t;
  return ostrel::Unexpected(ostrel::Errorf("expected ref but got %s", detail::Text(*t)));
}

// --- module assembly ---

namespace {

// Follows the Else links in a loop, since each link is a rule of its own with its own back
// pointer.
void setRuleModule(Rule* r, Module* m) {
  for (; r != nullptr; r = r->Else.get()) r->Module = m;
}

// Returns `if` or `contains` when a failed body looks like a rule written with that keyword, and
// an empty view otherwise. Suppose the list holds a body `p` and, on the same row, a rule headed
// `if`: for the body `p` the answer is `if`, which parseModule turns into an import hint. The view
// can point into the statements, so it must not outlive them.
std::string_view missingHeadKeyword(const LirraVersionSpan& span, const Body& body, const std::vector<Statement>& stmts,
                                    size_t idx) {
  if (span.Max() != LirraVersion::kV0) return {};
  auto word_of = [](const Body& b) -> std::string_view {
    if (b.size() != 1) return {};
    const TermPtr* t = b[0]->SingleTerm();
    if (t == nullptr || !detail::IsVar(*t)) return {};
    return detail::VarName(*t);
  };
  auto keyword = [](std::string_view w) { return w == "if" || w == "contains" ? w : std::string_view(); };
  // The body may itself be the stray word, in which case its neighbour does not matter.
  if (auto w = keyword(word_of(body)); !w.empty()) return w;
  if (idx + 1 >= stmts.size() || body.empty() || !body[0]->Location) return {};
  const Statement& next = stmts[idx + 1];
  LocationPtr nl = StatementLoc(next);
  // Being on the same row is what ties the two statements together. A word on another row is
  // treated as unrelated.
  if (!nl || nl->Row != body[0]->Location->Row) return {};
  if (const auto* b = std::get_if<BodyPtr>(&next)) return keyword(word_of(**b));
  if (const auto* r = std::get_if<RulePtr>(&next)) return keyword((*r)->Head->Name);
  return {};
}

}  // namespace

namespace {
// Declared ahead because the public function below calls it before its definition.
ostrel::Result<ModulePtr> parseModule(std::string_view filename, std::string_view text, const ParserOptions& opts);
}  // namespace

// Assembling the module walks the parsed tree too: all of it runs on the engine's own stack.
ostrel::Result<ModulePtr> ParseModuleWithOpts(std::string_view filename, std::string_view text,
                                              const ParserOptions& opts) {
  // The result is built inside the callback and read afterwards, which relies on RunWithStack
  // returning after the callback has finished. The optional stays empty if the callback did not
  // run, so the failure branch must return before it is dereferenced.
  std::optional<ostrel::Result<ModulePtr>> out;
  if (!ostrel::RunWithStack(EngineStackBytes(), [&] { out.emplace(parseModule(filename, text, opts)); })) {
    return ostrel::Unexpected(ParseErrorAt(nullptr, std::string(kEngineThreadUnavailable)));
  }
  return std::move(*out);
}

namespace {
ostrel::Result<ModulePtr> parseModule(std::string_view filename, std::string_view text, const ParserOptions& opts) {
  OSTREL_ASSIGN_OR_RETURN(auto res, ParseStatementsWithOpts(filename, text, opts));
  auto& stmts = res.statements;
  // The code below reads stmts[0], so an empty list has to leave here. The location carries just
  // the file name, as there is no statement to point at.
  if (stmts.empty()) {
    auto loc = NewLocation();
    loc->SetFile(std::string(filename));
    return ostrel::Unexpected(ParseErrorAt(loc, "empty module"));
  }
  Errors errs;
  auto mod = std::make_shared<Module>();
  if (const auto* p = std::get_if<PackagePtr>(&stmts[0])) {
    mod->Package = *p;
  } else {
    // The error is recorded and the work goes on. The loop starts at 1, so a rule standing in the
    // package's place is reported but not added to the module.
    errs.push_back(NewError(kParseErr, StatementLoc(stmts[0]), "package expected"));
  }
  mod->Comments = std::move(res.comments);
  switch (opts.lirraVersion) {
    // An undefined version is handled as V1, so such modules also go through the version checks
    // below.
    case LirraVersion::kUndefined:
      mod->lirraVersion = LirraVersionSpan::Unchecked(LirraVersion::kV1, LirraVersion::kV1);
      break;
    default:
      mod->lirraVersion = LirraVersionSpan::FromVersion(opts.lirraVersion);
      break;
  }
  for (size_t i = 1; i < stmts.size(); ++i) {
    const Statement& s = stmts[i];
    if (const auto* r = std::get_if<RulePtr>(&s)) {
      setRuleModule(r->get(), mod.get());
      mod->Rules.push_back(*r);
    } else if (const auto* a = std::get_if<AnnotationsPtr>(&s)) {
      mod->Annotations.push_back(*a);
    } else if (const auto* p = std::get_if<PackagePtr>(&s)) {
      errs.push_back(NewError(kParseErr, (*p)->Loc(), "unexpected package"));
    } else if (const auto* imp = std::get_if<ImportPtr>(&s)) {
      mod->Imports.push_back(*imp);
      // Matches exactly `lirra.v1` or `lirra.v2`: a variable followed by one string. If RaisedTo
      // yields nothing, the span stays as it was. Because the span can change here, the keyword
      // hint for a later body depends on the imports before it.
      for (std::string_view v : {"v1", "v2"}) {
        const auto path = (*imp)->Path;
        if (!detail::IsRef(path)) continue;
        auto e = detail::RefElems(path);
        if (e.size() == 2 && detail::IsVar(e[0]) && detail::VarName(e[0]) == "lirra" && detail::IsString(e[1]) &&
            detail::StringValue(e[1]) == v) {
          if (auto raised = mod->lirraVersion.RaisedTo(v == "v1" ? LirraVersion::kV1 : LirraVersion::kV2)) {
            mod->lirraVersion = *raised;
          }
        }
      }
    } else if (const auto* b = std::get_if<BodyPtr>(&s)) {
      auto rule = ParseRuleFromBody(mod.get(), **b);
      // Marks every rule made from a body, including the forms whose builder leaves the flag
      // unset. The module pointer was already handed to the builder.
      if (rule) {
        (*rule)->generatedBody = true;
        mod->Rules.push_back(*rule);
      } else {
        LocationPtr loc = (*b)->empty() ? nullptr : (**b)[0]->Location;
        std::string msg = rule.error().message();
        if (auto kw = missingHeadKeyword(mod->lirraVersion, **b, stmts, i); !kw.empty()) {
          std::string_view example = kw == "if" ? "p if { ... }" : "p contains x";
          msg = ostrel::Format("%s (hint: `import future.keywords.%s` for `%s` rules)", msg, kw, example);
        }
        // The message goes through "%s" because it can quote source text, and a percent sign in it
        // must not be read as a format directive.
        errs.push_back(NewError(kParseErr, loc, "%s", msg));
      }
    }
  }
  // Runs after the loop so that an import counts for rules written before it too. Every link of an
  // else chain is checked, not just its first rule.
  if (mod->lirraVersion.Max() == LirraVersion::kV1 || mod->lirraVersion.Max() == LirraVersion::kV2) {
    for (const auto& r : mod->Rules) {
      for (const Rule* x = r.get(); x != nullptr; x = x->Else.get()) {
        for (auto& e : CheckLirraV1Rule(*x, VersionCheckOptions::All())) errs.push_back(std::move(e));
      }
    }
  }
  if (!errs.empty()) return ostrel::Unexpected(ToError(std::move(errs)));
  // Annotations are attached to a module free of collected errors, and the rule step follows once
  // the node step has succeeded.
  if (Errors e = attachAnnotationsNodes(*mod); !e.empty()) return ostrel::Unexpected(ToError(std::move(e)));
  attachRuleAnnotations(*mod);
  return mod;
}
}  // namespace

ostrel::Result<ModulePtr> ParseModule(std::string_view filename, std::string_view text) {
  return ParseModuleWithOpts(filename, text, {});
}

}  // namespace pexo::ast
