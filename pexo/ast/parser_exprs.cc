// Bodies and literals: some, not, with, every, and the logical and/or chains.
#include <utility>

#include "internal/core/text.h"
#include "pexo/ast/parser_internal.h"

namespace pexo::ast {
namespace {

bool IsLogicalKw(Token t) { return t == Token::kAndKw || t == Token::kOrKw; }

// The expression node itself is changed: its index becomes 0, as it is the sole member of the new
// body.
BodyPtr OneExprBody(ExprPtr e) {
  auto b = std::make_shared<Body>();
  e->Index = 0;
  AppendExpr(*b, std::move(e));
  return b;
}

// Gives the operator's reference as text, taken from the first call element, or an empty string
// when the call is empty or its head is not a reference.
std::string OperatorText(const TermPtr& call) {
  const auto& elems = detail::CallElems(call);
  if (elems.empty() || !detail::IsRef(elems[0])) return "";
  return detail::RefText(detail::RefElems(elems[0]));
}

// Accepts null, so the result of a failed trial parse can be passed in directly.
bool IsMembershipCall(const TermPtr& t) {
  if (!t || !detail::IsCall(t)) return false;
  std::string op = OperatorText(t);
  return op == "internal.member_2" || op == "internal.member_3";
}

// Tells whether a braced body could equally be read as a comprehension. `{x | y}` read as a body
// holds one `or` call, yet it may mean "x for which y holds". Only the first expression is
// examined.
bool isAmbiguousUnionBody(const Body& b) {
  if (b.empty()) return false;
  const Expr& e = *b[0];
  const auto* call = std::get_if<std::vector<TermPtr>>(&e.Terms);
  if (call == nullptr || call->empty()) return false;
  const TermPtr& op = (*call)[0];
  if (!detail::IsRef(op)) return false;
  const auto& r = detail::RefElems(op);
  if (r.size() != 1 || !detail::IsVar(r[0]) || detail::VarName(r[0]) != "or") return false;
  // The operator's own source text separates the infix `|` from a call spelled `or(x, y)`, which
  // has the same tree but no second reading.
  if (!op->Loc() || op->Loc()->Text != "|") return false;
  if (!e.Location) return true;
  std::string_view text = ostrel::TrimSpace(e.Location->Text);
  // A leading parenthesis settles the meaning: in `{(x | y)}` the expression text starts with `(`
  // and is accepted, while `x | y` is ambiguous.
  return text.empty() || text.front() != '(';
}

bool isEmptyObjectTerm(const Expr& e) {
  if (!e.With.empty()) return false;
  const auto* t = std::get_if<TermPtr>(&e.Terms);
  return t != nullptr && detail::IsEmptyObject(*t);
}

// The value the term's source text starts with: the leftmost operand of an infix call.
TermPtr braceLedValue(const TermPtr& t) {
  if (!detail::IsCall(t)) return t;
  const auto& elems = detail::CallElems(t);
  const OperatorBuiltin* b = LookupOperatorBuiltin(OperatorText(t));
  // The operator is element 0, so a binary infix call has 2 + 1 = 3 elements; with an extra
  // argument it has 4 and is returned as it stands. For `{1} | {2} | x`, which nests to the left,
  // the descent goes through `{1} | {2}` to `{1}`.
  if (b != nullptr && !b->Infix.empty() && static_cast<int>(elems.size()) == b->Arity + 1) {
    return braceLedValue(elems[1]);
  }
  return t;
}

bool isLogicalBody(const Body& b) { return b.size() == 1 && (IsAnd(*b[0]) || IsOr(*b[0])); }

bool isNegatedOperand(const Body& b) { return b.size() == 1 && IsNegated(*b[0]); }

// An empty name means the operand does not consist solely of calls without a result.
struct VoidCall {
  std::string name;
  LocationPtr loc;
};

// Finds an operand made up only of plain calls to builtins that return nothing. One negated
// expression, ordinary term or call with a result clears the whole body; otherwise the first call
// is the one reported.
VoidCall voidCallOperand(const Body& b) {
  VoidCall out;
  for (const auto& e : b) {
    if (IsNegated(*e)) return {};
    const auto* call = std::get_if<std::vector<TermPtr>>(&e->Terms);
    if (call == nullptr) return {};
    std::string name;
    if (!call->empty() && detail::IsRef((*call)[0])) name = detail::RefText(detail::RefElems((*call)[0]));
    const OperatorBuiltin* bi = LookupOperatorBuiltin(name);
    if (bi == nullptr || bi->HasResult) return {};
    if (out.name.empty()) {
      out.name = name;
      out.loc = e->Location;
    }
  }
  return out;
}

// The one-expression body holding `lhs op rhs`; *loc becomes the node's location, which runs from the
// left operand to the end of the right one.
template <class Node>
BodyPtr JoinLogical(const ParserImpl& p, const Body& lhs, bool explicit_lhs, const OperandResult& rhs,
                    LocationPtr* loc) {
  auto node = std::make_shared<Node>();
  node->Lhs = lhs;
  node->Rhs = *rhs.body;
  node->ExplicitLhs = explicit_lhs;
  node->ExplicitRhs = rhs.explicit_;
  // The right operand must have just been consumed, since the location is stretched to the
  // parser's present position. Handing it back through loc lets the next link start at the same
  // place: in `a and b and c` the inner node covers `a and b` and the outer one the whole text.
  node->Location = p.extendLoc(*loc);
  auto e = std::make_shared<Expr>();
  e->Location = node->Location;
  *loc = node->Location;
  e->Terms = std::move(node);
  return OneExprBody(std::move(e));
}

}  // namespace

// Opens a nesting level around the query. On success the closing token is still current, so the
// caller has to scan past it.
BodyPtr ParserImpl::parseBody(Token end) {
  Guard g(this, true);
  if (!g) return nullptr;
  return parseQuery(false, end);
}

// Reads literals separated by semicolons or newlines up to the end token. With single_line set, it
// returns after the first literal that no semicolon follows, whatever token comes next.
BodyPtr ParserImpl::parseQuery(bool single_line, Token end) {
  if (st().tok == end) {
    error(Loc(), "found empty body");
    return nullptr;
  }
  auto body = std::make_shared<Body>();
  for (;;) {
    auto e = parseLiteral();
    if (!e) return nullptr;
    AppendExpr(*body, std::move(e));
    if (st().tok == Token::kSemicolon) {
      scan();
      continue;
    }
    // The end token is tested before the newline, so a closing brace on its own line ends the body
    // instead of being taken for another literal.
    if (st().tok == end || single_line) return body;
    if (st().skippedNL) continue;
    // An error that is already recorded explains the stop better than a complaint about a missing
    // separator would.
    if (hasErrors()) return nullptr;
    hintMissingInfixKeyword();
    illegalf("expected \\n or %s or %s", tok::String(Token::kSemicolon), tok::String(end));
    return nullptr;
  }
}

// Parses one literal by trying the readings in a fixed order: a braced operand, a parenthesised
// logical group, a keyword used as a reference head, then negation, `some`, `every` and plain
// expressions. The first two are trials that rewind when they do not apply.
ExprPtr ParserImpl::parseLiteral() {
  const int start = st().loc.Offset;
  const LocationPtr loc = Loc();
  auto finish = [&](ExprPtr e) -> ExprPtr {
    if (!e) return nullptr;
    // The end of the literal is known only now, so the location made at the start gets its text
    // here, including any `with` clauses.
    setLocText(loc, start, st().lastEnd);
    e->Location = loc;
    // For `not x` the inner expression takes the location of the whole literal. Expressions in an
    // explicit `not { ... }` keep their own.
    if (auto* n = std::get_if<Rc<Not>>(&e->Terms); n != nullptr && *n && !(*n)->ExplicitBody && true) {
      for (auto& inner : (*n)->Body) inner->Location = loc;
    }
    return e;
  };

  // At this point `{` may open a body or a set, object or comprehension. It is tried as a body and
  // kept only if `and` or `or` follows the closing brace; otherwise state and cache go back and
  // the text is parsed again as a term.
  if (st().tok == Token::kLBrace && logicalKeywordsActive()) {
    auto saved = save();
    auto saved_cache = cache_;
    const LocationPtr brace_loc = Loc();
    const int brace_offset = st().loc.Offset;
    scan();
    if (auto body = parseBody(Token::kRBrace)) {
      scan();
      if (IsLogicalKw(st().tok)) {
        if (isAmbiguousUnionBody(*body)) {
          errorAmbiguousUnionBody(brace_loc, brace_offset, *body, "");
          return nullptr;
        }
        return finish(attachWith(parseLogicalOrChain(body, true, brace_loc)));
      }
    }
    restore(saved);
    cache_ = saved_cache;
  }

  if (st().tok == Token::kLParen && logicalKeywordsActive()) {
    GroupResult g = parseLogicalGroup(false, "");
    // Handled without a body means the group failed and must not be retried; not handled means the
    // parser is back at `(` and the ordinary path takes over.
    if (g.handled) {
      if (!g.body) return nullptr;
      return finish(foldLogicalTail(g.body, g.explicit_, g.loc));
    }
  }

  // A keyword directly followed by `.` or `[` is a reference head, so its token is turned into an
  // identifier. This must come before the negation test and the `some` and `every` branches, which
  // would otherwise claim the word.
  if (isAllowedRefKeyword(st().tok)) {
    const Token next = peekWS();
    if (next == Token::kDot || next == Token::kLBrack) {
      st().tok = Token::kIdent;
      return finish(parseLiteralExpr(false, nullptr));
    }
  }

  LocationPtr not_loc;
  const bool negated = takeNegation(&not_loc);

  if (negated && notBodies_ && st().tok == Token::kLBrace) {
    auto e = parseNotBody(not_loc);
    if (!e) return nullptr;
    LocationPtr l = e->Location;
    return finish(foldLogicalTail(OneExprBody(std::move(e)), false, l));
  }
  if (st().tok == Token::kSome) {
    if (negated) {
      illegal("illegal negation of 'some'");
      return nullptr;
    }
    return finish(parseSome());
  }
  if (st().tok == Token::kEvery) {
    if (negated) {
      illegal("illegal negation of 'every'");
      return nullptr;
    }
    return finish(parseEvery());
  }
  return finish(parseLiteralExpr(negated, not_loc));
}

// Parses an expression with its negation and `with` clauses, then continues into an and/or chain
// if one follows. The `not` has already been consumed; s0 marks the point after it, for the second
// reading further down.
ExprPtr ParserImpl::parseLiteralExpr(bool negated, LocationPtr not_loc) {
  auto s0 = save();
  if (negated && notBodies_ && st().tok == Token::kLParen) {
    GroupResult g = parseLogicalGroup(true, "not ");
    if (g.handled) {
      if (!g.body) return nullptr;
      LocationPtr nl = extendLoc(not_loc);
      auto e = std::make_shared<Expr>();
      e->Terms = detail::NewNot(*g.body, g.explicit_, nl);
      e->Location = nl;
      return foldLogicalTail(OneExprBody(std::move(e)), false, nl);
    }
  }

  auto e = parseExpr();
  if (!e) return nullptr;

  LocationPtr with_loc;
  if (st().tok == Token::kWith) {
    // Remembered so that `x with input as y and z` can be rejected at the `with`: it would be
    // unclear whether the clause covers `x` or the whole chain.
    with_loc = Loc();
    if (!parseWith(&e->With)) return nullptr;
  }

  // Without the keyword, `every` parses as a plain variable. The text is read again by a parser
  // that knows future keywords, only to decide on a hint; the real state is then put back.
  if (isFutureKeyword("every")) {
    const auto* t = std::get_if<TermPtr>(&e->Terms);
    if (t != nullptr && detail::IsVar(*t) && detail::VarName(*t) == "every") {
      auto t_state = save();
      restore(s0);
      auto fp = futureParser();
      auto ev = fp->parseEvery();
      restore(t_state);
      if (ev && IsEvery(*ev)) hint("`import future.keywords.every` for `every x in xs { ... }` expressions");
    }
  }

  if (negated && notBodies_) {
    // The `with` clauses move from the inner expression to the negation, so that they apply to
    // `not x` as a whole.
    auto withs = std::move(e->With);
    e->With.clear();
    LocationPtr nl = not_loc ? extendLoc(not_loc) : nullptr;
    auto ne = std::make_shared<Expr>();
    ne->Terms = detail::NewNot(*OneExprBody(std::move(e)), false, nl);
    ne->Location = nl;
    ne->With = std::move(withs);
    e = std::move(ne);
  } else {
    e->Negated = negated;
  }

  if (!IsLogicalKw(st().tok)) return e;
  if (with_loc) {
    errWithOnOperand(with_loc, tok::String(st().tok));
    return nullptr;
  }
  // The chain needs the operand's location now, before parseLiteral fills in the final one.
  if (!e->Location) e->Location = extendLoc(MakeLoc(s0.loc));
  // An operand that starts with `{` must be a body, and parseLiteral has already failed to read it
  // as one. So `{"a": 1} and x` ends in an error that suggests `({"a": 1}) and ...`, while `{} and
  // x` is reported as an empty body.
  const bool brace_led = !not_loc && e->Location && !e->Location->Text.empty() && e->Location->Text[0] == '{';
  if (!brace_led) {
    LocationPtr l = e->Location;
    return attachWith(parseLogicalOrChain(OneExprBody(std::move(e)), false, l));
  }
  if (isEmptyObjectTerm(*e)) {
    error(e->Location, "found empty body");
  } else {
    const std::string text(e->Location->Text.view());
    hint("wrap the operand to keep the value: `(%s) %s ...`", text, tok::String(st().tok));
    errorf(e->Location, "operand of `%s` cannot begin with `{` unless the braces hold a body", tok::String(st().tok));
  }
  return nullptr;
}

// Reads any number of consecutive clauses and appends them to out. A target that is neither a
// reference nor a variable is reported but parsing goes on; clauses read before a failure stay in
// out, so callers drop the expression when this returns false.
bool ParserImpl::parseWith(std::vector<WithPtr>* out) {
  while (st().tok == Token::kWith) {
    auto w = std::make_shared<With>();
    w->Location = Loc();
    const int start = st().loc.Offset;
    scan();
    if (st().tok != Token::kIdent) {
      illegal("expected ident");
      return false;
    }
    w->Target = parseTerm();
    if (!w->Target) return false;
    if (!detail::IsRef(w->Target) && !detail::IsVar(w->Target)) illegal("expected with target path");
    if (st().tok != Token::kAs) {
      illegal("expected as keyword");
      return false;
    }
    scan();
    w->Value = parseTermInfixCall();
    if (!w->Value) return false;
    setLocText(w->Location, start, st().lastEnd);
    out->push_back(std::move(w));
  }
  return true;
}

// Passes null through, so it can be wrapped directly around a parse call. A failed clause also
// gives null.
ExprPtr ParserImpl::attachWith(ExprPtr e) {
  if (e && st().tok == Token::kWith) {
    if (!parseWith(&e->With)) return nullptr;
  }
  return e;
}

ExprPtr ParserImpl::foldLogicalTail(BodyPtr b, bool explicit_, LocationPtr loc) {
  if (IsLogicalKw(st().tok)) return attachWith(parseLogicalOrChain(std::move(b), explicit_, std::move(loc)));
  // Taking the first expression loses nothing, because the callers pass bodies of exactly one
  // expression.
  return attachWith((*b)[0]);
}

// One active keyword is enough to turn on the trial readings of a leading `{` or `(`; with
// neither, they are plain terms.
bool ParserImpl::logicalKeywordsActive() const { return s_.s.IsKeyword("and") || s_.s.IsKeyword("or"); }

// Nothing is allowed unless the capabilities carry the feature for this version. After that, words
// reserved by the version count, as do keywords the scanner has been told to activate. Needs
// po_.capabilities to be set.
bool ParserImpl::isAllowedRefKeywordStr(std::string_view word) const {
  const LirraVersion v = po_.EffectiveLirraVersion();
  if (!po_.capabilities->ContainsFeatureAt(kFeatureKeywordsInRefs, v)) return false;
  for (std::string_view k : tok::KeywordsForLirraVersion(static_cast<uint8_t>(v))) {
    if (k == word) return true;
  }
  return s_.s.IsKeyword(word);
}

// The callers here use this to decide whether a hint about a missing import is worth working out.
// What counts as future depends on the version: v0 and v0v1 consult the v1 list, v1 consults the
// v2 list.
bool ParserImpl::isFutureKeyword(std::string_view word) const {
  switch (po_.lirraVersion) {
    case LirraVersion::kV0:
    case LirraVersion::kV0V1:
      return tok::V1FutureKeywords().Contains(word);
    case LirraVersion::kV1:
      return tok::V2FutureKeywords().Contains(word);
    default:
      return false;
  }
}

void ParserImpl::hintMissingInfixKeyword() {
  if (!st().hints.empty()) return;
  std::string kw;
  if (st().tok == Token::kIdent && (st().lit == "in" || st().lit == "and" || st().lit == "or")) {
    // The literal before this word was complete, so `x and y` without the import stops at the
    // identifier `and`.
    kw = std::string(st().lit);
  } else if (st().tok == Token::kComma) {
    // In `x, y in xs` the parser stops at the comma. The rest is tried with future keywords on,
    // and a membership call there shows that `in` was meant. The position is restored either way.
    auto saved = save();
    scan();
    auto fp = futureParser();
    auto t = fp->parseTermInfixCall();
    restore(saved);
    if (IsMembershipCall(t)) kw = "in";
  }
  if (kw.empty()) return;
  std::string_view example = kw == "in" ? "x in xs" : kw == "and" ? "x and y" : "x or y";
  hint("`import future.keywords.%s` for `%s` expressions", kw, example);
}

void ParserImpl::errWithOnOperand(const LocationPtr& loc, std::string_view op) {
  hint(
      "Wrap the operand in `(...)` or `{...}` to scope, or move `with` after the `%s` expression to apply it to "
      "the whole expression",
      op);
  errorf(loc, "`with` modifier is not allowed on operand of `%s`", op);
}

// Handles two forms: `some x in xs` or `some x, y in xs`, parsed as one membership call, and the
// plain list `some x, y`. A call with another operator is an error and does not fall back to the
// list.
ExprPtr ParserImpl::parseSome() {
  auto decl = std::make_shared<SomeDecl>();
  decl->Location = Loc();
  auto s0 = save();
  scan();
  if (auto t = parseTermInfixCall(); t && detail::IsCall(t)) {
    const std::string op = OperatorText(t);
    const size_t n = detail::CallElems(t).size();
    if (op == "internal.member_2" || op == "internal.member_3") {
      // The operator counts as an element: `x in xs` gives 3 and `x, y in xs` gives 4.
      if (n != (op == "internal.member_2" ? 3u : 4u)) {
        illegal("illegal domain");
        return nullptr;
      }
    } else {
      illegal("expected `x in xs` or `x, y in xs` expression");
      return nullptr;
    }
    decl->Symbols.push_back(std::move(t));
    auto e = std::make_shared<Expr>();
    e->Location = decl->Location;
    e->Terms = std::move(decl);
    return attachWith(std::move(e));
  }
  // Not a call, so go back to the `some` token itself; the first scan of the loop below steps over
  // it, and later rounds step over a comma.
  restore(s0);

  if (isFutureKeyword("in")) {
    auto t_state = save();
    scan();
    auto fp = futureParser();
    auto t = fp->parseTermInfixCall();
    restore(t_state);
    if (IsMembershipCall(t)) hint("`import future.keywords.in` for `some x in xs` expressions");
  }

  for (;;) {
    scan();
    if (st().tok != Token::kIdent) {
      illegal("expected var");
      return nullptr;
    }
    decl->Symbols.push_back(parseVar());
    scan();
    if (st().tok != Token::kComma) break;
  }
  auto e = std::make_shared<Expr>();
  e->Location = decl->Location;
  e->Terms = std::move(decl);
  return e;
}

// Expects `{` to be current and `not` consumed. If the braces hold no body, they are read again as
// a value to give a more useful message; the result is null in either case.
ExprPtr ParserImpl::parseNotBody(LocationPtr not_loc) {
  const int brace_offset = st().loc.Offset;
  const LocationPtr brace_loc = Loc();
  auto s0 = save();
  scan();
  const Token first = st().tok;
  if (auto body = parseBody(Token::kRBrace)) {
    scan();
    if (isAmbiguousUnionBody(*body)) {
      errorAmbiguousUnionBody(brace_loc, brace_offset, *body, "not ");
      return nullptr;
    }
    LocationPtr nl = extendLoc(not_loc);
    auto e = std::make_shared<Expr>();
    e->Terms = detail::NewNot(std::move(*body), true, nl);
    e->Location = nl;
    return e;
  }
  // For `not {}` the empty-body error from parseQuery is already the right one, so no second
  // reading is made.
  if (first != Token::kRBrace) {
    auto t_state = save();
    restore(s0);
    // With `not {"a": 1}` this reading succeeds, and the hint offers `not ({"a": 1})` or `not
    // {{"a": 1}}`. If it fails too, the state left by the body attempt is put back.
    if (auto t = parseTermInfixCall()) {
      const std::string text(Text(brace_offset, st().lastEnd));
      hint("write `%s(%s)` to negate the value, or `%s{%s}` for a body holding it", "not ", text, "not ", text);
      errorf(brace_loc, "`{...}` in an operand position must contain expression(s), got: %s",
             detail::ValueName(braceLedValue(t)));
    } else {
      restore(t_state);
    }
  }
  return nullptr;
}

// The `x in xs` part is parsed as a membership call and then taken apart: 3 elements give value
// and domain, 4 give key, value and domain. The key stays unset in the short form, and both names
// must be variables.
ExprPtr ParserImpl::parseEvery() {
  auto ev = std::make_shared<Every>();
  ev->Location = Loc();
  scan();
  auto t = parseTermInfixCall();
  if (!t) return nullptr;
  if (!detail::IsCall(t)) {
    illegal("expected `x[, y] in xs { ... }` expression");
    return nullptr;
  }
  const std::string op = OperatorText(t);
  const auto& elems = detail::CallElems(t);
  if (op == "internal.member_2") {
    if (elems.size() != 3) {
      illegal("illegal domain");
      return nullptr;
    }
    ev->Value = elems[1];
    ev->Domain = elems[2];
  } else if (op == "internal.member_3") {
    if (elems.size() != 4) {
      illegal("illegal domain");
      return nullptr;
    }
    ev->Key = elems[1];
    ev->Value = elems[2];
    ev->Domain = elems[3];
    if (!detail::IsVar(ev->Key)) {
      illegal("expected key to be a variable");
      return nullptr;
    }
  } else {
    illegal("expected `x[, y] in xs { ... }` expression");
    return nullptr;
  }
  if (!detail::IsVar(ev->Value)) {
    illegal("expected value to be a variable");
    return nullptr;
  }
  if (st().tok != Token::kLBrace) {
    illegal("missing body");
    return nullptr;
  }
  scan();
  auto body = parseBody(Token::kRBrace);
  if (!body) return nullptr;
  ev->Body = std::move(*body);
  scan();
  auto e = std::make_shared<Expr>();
  e->Location = ev->Location;
  e->Terms = std::move(ev);
  return attachWith(std::move(e));
}

// --- logical and/or ---

ExprPtr ParserImpl::parseLogicalOrChain(BodyPtr lhs, bool explicit_, LocationPtr loc) {
  if (!IsLogicalKw(st().tok)) {
    error(Loc(), "expected logical and/or operator at p.s.tok");
    return nullptr;
  }
  Guard g(this);
  if (!g) return nullptr;
  if (st().tok == Token::kAndKw) {
    auto e = parseLogicalAndChain(std::move(lhs), explicit_, std::move(loc));
    if (!e) return nullptr;
    loc = e->Location;
    lhs = OneExprBody(std::move(e));
    // The left side is now a node built here and no longer a body written in braces, so the flag
    // must not carry over to the next join.
    explicit_ = false;
  }
  while (st().tok == Token::kOrKw) {
    scan();
    OperandResult r = parseLogicalOperand("or");
    if (!r.body) return nullptr;
    if (st().tok == Token::kAndKw) {
      auto e = parseLogicalAndChain(r.body, r.explicit_, r.loc);
      if (!e) return nullptr;
      r.body = OneExprBody(std::move(e));
      r.explicit_ = false;
    }
    checkVoidCallOperands(*lhs, *r.body, "or");
    lhs = JoinLogical<LogicalOr>(*this, *lhs, explicit_, r, &loc);
    explicit_ = false;
  }
  return (*lhs)[0];
}

// Folds a run of `and` links and stops at the first other token, so an `or` is left for the
// calling chain.
ExprPtr ParserImpl::parseLogicalAndChain(BodyPtr lhs, bool explicit_, LocationPtr loc) {
  if (st().tok != Token::kAndKw) {
    error(Loc(), "expected logical and operator at p.s.tok");
    return nullptr;
  }
  Guard g(this);
  if (!g) return nullptr;
  while (st().tok == Token::kAndKw) {
    scan();
    OperandResult r = parseLogicalOperand("and");
    if (!r.body) return nullptr;
    checkVoidCallOperands(*lhs, *r.body, "and");
    lhs = JoinLogical<LogicalAnd>(*this, *lhs, explicit_, r, &loc);
    explicit_ = false;
  }
  return (*lhs)[0];
}

// Parses one side of a logical operator: a braced body, a negation, a group or a plain expression.
// The operator name serves the error text; an empty one, used at the start of a group, skips the
// value reading of failed braces. A result without a body means failure.
OperandResult ParserImpl::parseLogicalOperand(std::string_view op) {
  if (st().tok == Token::kLBrace) {
    const LocationPtr brace_loc = Loc();
    const int brace_offset = st().loc.Offset;
    auto s0 = save();
    scan();
    const Token first = st().tok;
    if (auto body = parseBody(Token::kRBrace)) {
      scan();
      if (isAmbiguousUnionBody(*body)) errorAmbiguousUnionBody(brace_loc, brace_offset, *body, "");
      return {body, true, brace_loc};
    }
    if (first != Token::kRBrace && !op.empty()) {
      auto t_state = save();
      restore(s0);
      if (parseTermInfixCall()) {
        const std::string text(Text(brace_offset, st().lastEnd));
        hint("wrap the operand to keep the value: `(%s) %s ...`", text, op);
        errorf(brace_loc, "operand of `%s` cannot begin with `{` unless the braces hold a body", op);
        return {};
      }
      restore(t_state);
    }
    return {};
  }

  LocationPtr not_loc;
  const bool negated = takeNegation(&not_loc);
  if (negated && notBodies_ && st().tok == Token::kLBrace) {
    auto e = parseNotBody(not_loc);
    if (!e) return {};
    LocationPtr l = e->Location;
    return {OneExprBody(std::move(e)), false, l};
  }
  // When `not` bodies are off, `not (...)` skips the group and becomes an ordinary expression with
  // the negated flag set.
  if (st().tok == Token::kLParen && logicalKeywordsActive() && (!negated || notBodies_)) {
    GroupResult g = parseLogicalGroup(true, negated ? "not " : "");
    if (g.handled) {
      if (!g.body) return {};
      if (!negated) return {g.body, g.explicit_, g.loc};
      LocationPtr nl = extendLoc(not_loc);
      auto e = std::make_shared<Expr>();
      e->Terms = detail::NewNot(*g.body, g.explicit_, nl);
      e->Location = nl;
      return {OneExprBody(std::move(e)), false, nl};
    }
  }
  const LocationPtr start = Loc();
  auto e = parseExpr();
  if (!e) return {};
  // Operands do not pass through parseLiteral, so a missing location is filled in here for the
  // join to build on.
  if (!e->Location) e->Location = extendLoc(start);
  if (negated) {
    if (notBodies_) {
      LocationPtr nl = extendLoc(not_loc);
      auto ne = std::make_shared<Expr>();
      ne->Terms = detail::NewNot(*OneExprBody(std::move(e)), false, nl);
      ne->Location = nl;
      e = std::move(ne);
    } else {
      e->Negated = true;
    }
  }
  LocationPtr l = e->Location;
  return {OneExprBody(std::move(e)), false, l};
}

// Decides whether `(` opens a logical group or just a parenthesised term. There are three
// outcomes: not handled, with the parser rewound to `(`; handled with a body; and handled without
// one, which is a failure. With operand set, the group stands in a place where a logical operand
// is expected.
GroupResult ParserImpl::parseLogicalGroup(bool operand, std::string_view prefix) {
  GroupResult handled_absent;
  handled_absent.handled = true;
  Guard g(this, true);
  if (!g) return handled_absent;
  auto s0 = save();
  const LocationPtr paren_loc = Loc();
  scan();
  if (st().tok == Token::kRParen) {
    if (operand) {
      error(paren_loc, "empty parenthesized group");
      return handled_absent;
    }
    restore(s0);
    return {};
  }
  OperandResult r = parseLogicalOperand("");
  if (!r.body) {
    restore(s0);
    return {};
  }
  // A logical operator inside the parentheses settles the question, so failures from here on are
  // final and nothing is rewound.
  if (IsLogicalKw(st().tok)) {
    auto e = attachWith(parseLogicalOrChain(r.body, r.explicit_, r.loc));
    if (e && expectRParen()) {
      GroupResult out;
      out.handled = true;
      out.body = OneExprBody(std::move(e));
      out.loc = extendLoc(paren_loc);
      return out;
    }
    return handled_absent;
  }
  if (st().tok == Token::kWith && !r.explicit_ && r.body->size() == 1) {
    const LocationPtr with_loc = Loc();
    // The clauses land on the expression that r.body already points to, so only failure needs
    // checking.
    if (!attachWith((*r.body)[0])) return handled_absent;
    if (IsLogicalKw(st().tok)) {
      errWithOnOperand(with_loc, tok::String(st().tok));
      return handled_absent;
    }
    if (!expectRParen()) return handled_absent;
    // `(x with input as y)` is kept as a group where it scopes an operand. As a literal with no
    // `and` or `or` after it, it is rewound and left to the ordinary parser.
    if (operand || IsLogicalKw(st().tok)) {
      GroupResult out;
      out.handled = true;
      out.body = r.body;
      out.loc = extendLoc(paren_loc);
      return out;
    }
    restore(s0);
    return {};
  }
  // `({x})` can still be a set in parentheses, so a term reading is tried first. `({a; b})` has no
  // such reading and gets the error. The text for the hint is taken before rewinding, while the
  // end position is still that of the body.
  if (r.explicit_) {
    const std::string text(Text(r.loc ? r.loc->Offset() : 0, st().lastEnd));
    restore(s0);
    auto t_state = save();
    scan();
    auto t = parseTerm();
    restore(t_state);
    if (t) return {};
    hint("drop the parens to keep the body: `%s%s`", prefix, text);
    error(paren_loc, "`(...)` in an operand position cannot contain a body");
    return handled_absent;
  }
  // `((a and b))` and `(not a)` have to stay groups. Anything else, such as the start of `(a + b)
  // * c`, is rewound so that the expression parser sees the whole of it.
  if (isLogicalBody(*r.body) || isNegatedOperand(*r.body)) {
    if (!expectRParen()) return handled_absent;
    GroupResult out;
    out.handled = true;
    out.body = r.body;
    out.loc = extendLoc(paren_loc);
    return out;
  }
  restore(s0);
  return {};
}

// `not.x` and `not[x]` are references that begin with the word, so they do not count as negation.
bool ParserImpl::isNegated() {
  if (st().tok != Token::kNot) return false;
  const Token next = peekWS();
  return next != Token::kDot && next != Token::kLBrack;
}

// Consumes `not` and stores its location; when there is no negation, neither the position nor
// not_loc changes.
bool ParserImpl::takeNegation(LocationPtr* not_loc) {
  if (!isNegated()) return false;
  *not_loc = Loc();
  scan();
  return true;
}

bool ParserImpl::expectRParen() {
  if (st().tok == Token::kRParen) {
    scan();
    return true;
  }
  error(Loc(), "expected ) to close parenthesized group");
  return false;
}

// Both sides are checked, so one join can report two errors. In a longer chain the left side is by
// then a logical node and not a call, so its operands are not reported again.
void ParserImpl::checkVoidCallOperands(const Body& l, const Body& r, std::string_view op) {
  for (const Body* b : {&l, &r}) {
    VoidCall v = voidCallOperand(*b);
    if (v.name.empty()) continue;
    hint(
        "`%s` produces no value and always succeeds, so the operand can never fail; move it out of the operand, "
        "or add an expression that can fail",
        v.name);
    errorf(v.loc, "operand of `%s` cannot consist only of calls to `%s`", op, v.name);
  }
}

// Must be called once the closing brace has been scanned, because the quoted text runs up to the
// last token's end.
void ParserImpl::errorAmbiguousUnionBody(const LocationPtr& loc, int offset, const Body& body,
                                         std::string_view prefix) {
  const std::string braced(Text(offset, st().lastEnd));
  std::string rewritten = braced;
  if (!body.empty() && body[0]->Location) {
    const Location& el = *body[0]->Location;
    const int rel = el.Offset() - offset;
    // The expression must lie inside the quoted text before it is spliced. For `{x | y}` at offset
    // 10 the expression is at 11, so rel is 1 and 1 + 5 fits in 7, giving `{(x | y)}`. If it does
    // not fit, the text is shown unchanged.
    if (rel >= 1 && static_cast<size_t>(rel) + el.Text.size() <= braced.size()) {
      rewritten = braced.substr(0, rel) + "(" + std::string(el.Text.view()) + ")" + braced.substr(rel + el.Text.size());
    }
  }
  hint("write `%s(%s)` for the comprehension, or `%s%s` for the set union", prefix, braced, prefix, rewritten);
  error(loc,
        "ambiguous `{ ... | ... }` operand: read as a body holding a set-union expression, not as a "
        "comprehension");
}

}  // namespace pexo::ast
