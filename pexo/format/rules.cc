// The statement level: rule lists with their blank lines, heads, `if` with one-line or braced bodies,
// else chains, bodies, and the expression forms negation, some, every, not and with.
#include <algorithm>

#include "pexo/ast/interning.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/ref.h"
#include "pexo/format/writer.h"

namespace pexo::format::internal {

using ostrel::OkStatus;
using ostrel::Status;

namespace {

// The body of a rule written without one: the single expression `true`.
const ast::Body& ConstantBody() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends.
  static const ast::Body* body = [] {
    auto* b = new ast::Body();
    b->push_back(ast::NewExpr(ast::InternedTerm(true)));
    return b;
  }();
  return *body;
}

// Decides by comparing content, not by a flag on the rule. An empty body has a different size and
// is not constant; writeRule tests for that case separately.
bool IsConstantBody(const ast::Body& body) {
  const ast::Body& c = ConstantBody();
  if (body.size() != c.size()) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    if (ast::Compare(body[i].get(), c[i].get()) != 0) return false;
  }
  return true;
}

// Accepts a null term and answers false, so writeHead can ask without checking first.
bool IsTrue(const ast::TermPtr& t) {
  const auto* b = t == nullptr ? nullptr : t->get()->As<ast::Boolean>();
  return b != nullptr && b->value();
}

size_t CountLF(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Line feeds are trimmed as well, which exprTermsEndRow relies on when it cuts the text just
// before a `with`.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  return s;
}

// The row on which the expression's own text ends, without its with modifiers.
int exprTermsEndRow(const ast::Expr& e) {
  const Location* loc = e.Location.get();
  if (loc == nullptr) return 0;
  std::string_view text = loc->Text.view();
  if (!e.With.empty() && e.With[0]->Location != nullptr) {
    // The distance between the two offsets is the length of the text before the first modifier.
    // For `foo(x)`, a line feed, a tab and then `with`, it is 8; those 8 bytes trim to `foo(x)`,
    // so the result is the row of `foo(x)` and not the next one. A distance outside the text
    // leaves the whole text in use.
    const int64_t off = static_cast<int64_t>(e.With[0]->Location->Offset()) - loc->Offset();
    if (off > 0 && off <= static_cast<int64_t>(text.size())) text = text.substr(0, static_cast<size_t>(off));
  }
  text = TrimRight(text);
  return ast::EndOf(loc->Row, loc->Col, text).first;
}

// Tells writeNot when its operand needs parentheses. Modifiers must stay with the inner
// expression, logical operators and a nested `not` must stay grouped, and an operand that starts
// with `{` would read as a braced body right after `not`.
bool notBodyNeedsParens(const ast::Expr& e) {
  if (!e.With.empty()) return true;
  if (std::holds_alternative<std::shared_ptr<ast::LogicalAnd>>(e.Terms) ||
      std::holds_alternative<std::shared_ptr<ast::LogicalOr>>(e.Terms) ||
      std::holds_alternative<ast::Rc<ast::Not>>(e.Terms)) {
    return true;
  }
  return exprRendersBraceLead(e);
}

}  // namespace

// A set literal directly after `if` would read as the opening of a braced body, so writeRule and
// groupableOneLiner use this to rule out the one-line form.
bool isSetTerm(const ast::Expr& e) {
  if (e.Negated) return false;
  const ast::TermPtr* t = e.SingleTerm();
  return t != nullptr && *t != nullptr && (*t)->get()->As<ast::Set>() != nullptr;
}

bool isLogicalExpr(const ast::Expr& e) {
  return std::holds_alternative<std::shared_ptr<ast::LogicalAnd>>(e.Terms) ||
         std::holds_alternative<std::shared_ptr<ast::LogicalOr>>(e.Terms);
}

Status Writer::writeRules(const std::vector<ast::RulePtr>& rules, Comments& cs) {
  for (size_t i = 0; i < rules.size(); ++i) {
    ast::Rule& r = *rules[i];
    // Comments above the rule go out before the rule itself. An unexpected-comment error is passed
    // over here, because the term writer has already put out the original text in its place; other
    // errors are recorded and the loop goes on.
    if (Status s = insertComments(cs, r.Location.get()); !s && !IsUnexpectedComment(s.error())) {
      formatError(s.error());
    }
    if (Status s = writeRule(r, false, cs); !s && !IsUnexpectedComment(s.error())) formatError(s.error());
    OSTREL_RETURN_IF_ERROR(checkFormatted(r.Location));
    // Two eligible rules starting on neighbouring rows stay together: rows 4 and 5 get no blank
    // line, rows 4 and 6 do. Start rows are compared, so a rule that itself covers several rows is
    // not joined to the next one.
    if (i + 1 < rules.size() && groupableOneLiner(r) && groupableOneLiner(*rules[i + 1]) &&
        Row(rules[i + 1]->Location.get()) == Row(r.Location.get()) + 1) {
      continue;
    }
    blankLine();
  }
  return OkStatus();
}

// Default rules, rules with an else and bodies of more than one expression are never grouped. A
// body that is just a set literal is excluded too, since writeRule prints it in braces over
// several lines. The last condition matches `ifForm` in writeRule and has to change together with
// it.
bool Writer::groupableOneLiner(const ast::Rule& r) const {
  if (r.Head == nullptr || r.Body.size() > 1 || r.Default || r.Location == nullptr || r.Else != nullptr) return false;
  if (r.Body.size() == 1) {
    const ast::Expr& e = *r.Body[0];
    if (!std::holds_alternative<ast::Rc<ast::Not>>(e.Terms) && isSetTerm(e)) return false;
  }
  return (opts.contains || r.Head->Value != nullptr) && (opts.lirraV1 || opts.ifs);
}

// Writes the head, then picks one of three endings: no body, a one-line `if`, or a braced body.
// For an else branch, writeElse has already placed the output position, so no new line is started.
// The two methods call each other along an else chain, and the depth guard bounds that recursion.
Status Writer::writeRule(ast::Rule& r, bool isElse, Comments& cs) {
  DepthGuard guard(*this);
  OSTREL_RETURN_IF_ERROR(guard.status());
  if (r.Head == nullptr) return ostrel::Unexpected(ostrel::Error("rule without head"));
  if (!isElse) startLine();
  if (r.Default) write("default ");
  // A `true` body can be dropped only when no else follows, since the else needs a body to hang
  // on.
  const bool constant = IsConstantBody(r.Body) && r.Else == nullptr;
  // writeUnformatted reads this flag. When ` if` or ` {` still has to follow the head, a comment
  // appended to the head would swallow it, because a comment runs to the end of the line. A
  // constant rule has nothing more to write, and from the body onwards the flag is set again.
  writeCommentOnFinalLine = constant;
  bool headComment = false;
  if (Status s = writeHead(*r.Head, r.Default, constant, cs); !s) {
    if (!IsUnexpectedComment(s.error())) return s;
    // The head is already written verbatim at this point, so the rule continues and only remembers
    // that this happened.
    headComment = true;
  }
  if (r.Body.empty() || constant) {
    endLine();
    return OkStatus();
  }
  writeCommentOnFinalLine = true;
  const bool ifForm = (opts.contains || r.Head->Value != nullptr) && (opts.lirraV1 || opts.ifs);
  if (ifForm) {
    write(" if");
    const Location* hl = r.Head->Location.get();
    const int headEnd = hl == nullptr ? 0 : ast::EndOf(hl->Row, hl->Col, hl->Text.view()).first;
    // The body stays on the head's line only if its single expression starts on the row where the
    // head ends. With a head ending on row 7, `x > 1` on row 7 gives the short form and on row 8
    // the braced one.
    if (r.Body.size() == 1 && Row(r.Body[0]->Location.get()) == headEnd && !isSetTerm(*r.Body[0])) {
      write(" ");
      if (Status s = writeExpr(*r.Body[0], cs); !s && !IsUnexpectedComment(s.error())) return s;
      endLine();
      if (r.Else != nullptr) return writeElse(r, cs);
      return OkStatus();
    }
  }
  if (headComment && !cs.empty()) {
    write(" { ");
  } else {
    write(" {");
    endLine();
  }
  // Must run before writeBody, which uses up the mark. A body starting with `a | b` right after
  // `{` would otherwise read as a set comprehension. The body is not empty here, since that case
  // returned above.
  if (ifForm && !isElse) markUnionLead(r.Body[0]);
  up();
  if (Status s = writeBody(r.Body, cs); !s && !IsUnexpectedComment(s.error())) return s;
  // The head's arguments or key may contain braces of their own, as in `f({"a": 1}) if {`. Naming
  // the bracket pair to pass over lets the search find the brace that closes the body.
  char skipOpen = 0, skipClose = 0;
  if (r.Head->HasArgs || !r.Head->Args.empty()) {
    skipOpen = '(';
    skipClose = ')';
  } else if (r.Head->Key != nullptr) {
    skipOpen = '[';
    skipClose = ']';
  }
  if (Status s = insertComments(cs, closingLoc(skipOpen, skipClose, '{', '}', r.Location.get()).get()); !s) {
    if (!IsUnexpectedComment(s.error())) return s;
  }
  // Comments before the closing brace are written at the body's indentation, so the level drops
  // only after them and before the brace.
  OSTREL_RETURN_IF_ERROR(down());
  startLine();
  write("}");
  if (r.Else != nullptr) return writeElse(r, cs);
  return OkStatus();
}

// Prints the else branch as a rule whose head is called `else`. It rewrites that head in the tree,
// so the branch no longer holds its former name, reference or arguments afterwards.
Status Writer::writeElse(ast::Rule& r, Comments& cs) {
  ast::Rule& e = *r.Else;
  if (e.Head == nullptr) return ostrel::Unexpected(ostrel::Error("rule without head"));
  bool isInline = false;
  if (r.Location != nullptr && e.Location != nullptr) {
    const int d = e.Location->Row - r.Location->Row;
    std::string_view text = r.Location->Text.view();
    // Line d of the rule's text, when it has one (the text holds at least d line feeds).
    int line = 0;
    size_t start = 0;
    if (d > 0) {
      for (size_t i = 0; i < text.size() && line < d; ++i) {
        if (text[i] == '\n') {
          ++line;
          start = i + 1;
        }
      }
    }
    if (d > 0 && line == d) {
      size_t end = text.find('\n', start);
      std::string_view l =
          Trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      // Something other than `else` at the start of the row means the keyword followed other text.
      // For a rule on row 10 with `} else := 2 if {` on row 12, d is 2 and that row starts with
      // `}`, so the else stays on the brace's line.
      isInline = l.substr(0, 4) != "else";
    }
  }
  const Location* eh = e.Head->Location.get();
  // A comment that has to come before the else ends its line, so the else cannot then share the
  // line with the closing brace.
  const bool commentAbove = (!cs.empty() && Row(cs.front()->Location.get()) < Row(eh)) || beforeEnd != nullptr;
  if (isInline && !commentAbove) {
    write(" ");
  } else {
    blankLine();
    startLine();
  }
  ast::Head& h = *e.Head;
  // The name is also tested in writeHead, where it keeps the value from being dropped as implied.
  h.Name = "else";
  h.Reference = {ast::NewTerm(ast::InternedVarValue("else"))->SetLocation(h.Location)};
  h.Args.clear();
  h.HasArgs = false;
  OSTREL_RETURN_IF_ERROR(insertComments(cs, h.Location.get()));
  if (commentAbove && !isInline) startLine();
  if (h.Value != nullptr) h.Value->SetLoc(h.Location);
  return writeRule(e, true, cs);
}

Status Writer::writeHead(ast::Head& h, bool isDefault, bool isConstant, Comments& cs) {
  // Works on a copy, so shortening the reference below leaves the head itself unchanged.
  std::vector<ast::TermPtr> ref = h.Reference;
  if (ref.empty()) ref = {ast::VarTerm(h.Name)->SetLocation(h.Location)};
  if (h.Key != nullptr && h.Value == nullptr) {
    auto r = ast::NewRef(ast::TermList(ref));
    const int dyn = r->Dynamic();
    if (dyn <= 0 || dyn >= static_cast<int>(ref.size())) {
      auto gp = r->GroundPrefix();
      ref = gp->terms().ToVector();
    }
  }
  if (opts.refHeads || ref.size() == 1) {
    OSTREL_RETURN_IF_ERROR(writeRef(*ast::NewRef(ast::TermList(ref)), cs));
  } else {
    if (!cs.empty() && ref.size() > 1 && Row(cs.front()->Location.get()) == Row(ref[1]->Loc().get())) {
      return writeUnformatted(h.Location.get(), cs);
    }
    write(ref[0]->String());
    write("[");
    write(ref[1]->String());
    write("]");
  }
  if (h.HasArgs || !h.Args.empty()) {
    write("(");
    std::vector<Elem> elems;
    elems.reserve(h.Args.size());
    for (const auto& a : h.Args) elems.push_back(Elem{&a});
    // The status is returned only after the closing parenthesis, so the head stays balanced when
    // an argument fell back to its original text.
    Status s =
        writeIterable(elems, h.Location.get(), closingLoc(0, 0, '(', ')', h.Location.get()).get(), cs, ElemKind::kList);
    write(")");
    if (!s) return s;
  }
  if (h.Key != nullptr && h.Value == nullptr) {
    if (opts.contains) {
      write(" contains ");
      OSTREL_RETURN_IF_ERROR(writeTerm(h.Key, cs));
    } else {
      write("[");
      OSTREL_RETURN_IF_ERROR(writeTerm(h.Key, cs));
      write("]");
    }
  }
  // For a rule with a body and no key, a `true` value is implied: `allow := true if x` becomes
  // `allow if x`. Constants and defaults have no body to imply it and go on to the next test.
  if (h.Value != nullptr && (h.Key != nullptr || !IsTrue(h.Value) || isConstant || isDefault)) {
    // A `true` value that carries the head's own location is left out, except in an else and,
    // under `lirraV1`, in a constant without key or arguments, which is printed as `p := true`.
    const bool skip = h.Value->Loc() == h.Location && h.Location != nullptr && h.Name != "else" && IsTrue(h.Value) &&
                      !(opts.lirraV1 && isConstant && h.Key == nullptr && h.Args.empty() && !h.HasArgs);
    if (!skip) {
      write(h.Assign || opts.lirraV1 ? " := " : " = ");
      OSTREL_RETURN_IF_ERROR(writeTerm(h.Value, cs));
    }
  }
  return OkStatus();
}

Status Writer::writeBody(const ast::Body& body, Comments& cs) {
  if (body.empty()) return OkStatus();
  OSTREL_RETURN_IF_ERROR(insertComments(cs, body[0]->Location.get()));
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) {
      const Location* prev = body[i - 1]->Location.get();
      // The previous expression's last row is its start row plus its line feeds. Starting on row 5
      // with two line feeds it ends on row 7, so an expression on row 8 follows directly and one
      // on row 9 or later gets a blank line.
      const int last = Row(prev) + (prev == nullptr ? 0 : static_cast<int>(CountLF(prev->Text.view())));
      if (Row(body[i]->Location.get()) > last + 1) blankLine();
    }
    startLine();
    if (Status s = writeExpr(*body[i], cs); !s && !IsUnexpectedComment(s.error())) formatError(s.error());
    endLine();
  }
  return OkStatus();
}

Status Writer::writeExpr(const ast::Expr& e, Comments& cs) {
  DepthGuard guard(*this);
  OSTREL_RETURN_IF_ERROR(guard.status());
  bool paren = false;
  if (parenExpr == &e) {
    // The mark is good for one use: it is cleared before the terms are written, so nested calls do
    // not see it.
    parenExpr = nullptr;
    paren = true;
  }
  OSTREL_RETURN_IF_ERROR(insertComments(cs, e.Location.get()));
  if (!inline_) startLine();
  bool negParen = false;
  if (e.Negated) {
    write("not ");
    // Without parentheses `not` would apply to the first operand of the logical chain only.
    if (isLogicalExpr(e) || (opts.lirraV2 && exprRendersBraceLead(e))) {
      write("(");
      negParen = true;
    }
  }
  if (paren) write("(");
  OSTREL_RETURN_IF_ERROR(writeExprTerms(e, cs));
  if (paren) write(")");
  if (negParen) write(")");

  if (e.With.empty()) return OkStatus();
  int r = exprTermsEndRow(e);
  size_t i = 0;
  // A modifier on the row where the terms end stays on that line. Each later one gets a new line
  // only if its row is greater than that of the modifiers before it.
  if (Row(e.With[0]->Location.get()) == r) {
    OSTREL_RETURN_IF_ERROR(writeWith(*e.With[0], cs, false));
    r = Row(e.With[0]->Location.get());
    i = 1;
  }
  bool indented = false;
  Status result = OkStatus();
  for (; i < e.With.size(); ++i) {
    const ast::With& w = *e.With[i];
    Status s = OkStatus();
    if (Row(w.Location.get()) > r) {
      // All modifiers on rows of their own share one extra level, so the level is raised once.
      if (!indented) {
        up();
        indented = true;
      }
      endLine();
      startLine();
      r = Row(w.Location.get());
      s = writeWith(w, cs, true);
    } else {
      s = writeWith(w, cs, false);
    }
    if (!s) {
      result = s;
      break;
    }
  }
  // The level is lowered directly and not through down(), so a status from a modifier is still
  // what the method returns.
  if (indented && level > 0) --level;
  return result;
}

Status Writer::writeExprTerms(const ast::Expr& e, Comments& cs) {
  // The cases are positions in the `Terms` variant, so this switch depends on the order of its
  // alternatives. An index without a case writes nothing.
  switch (e.Terms.index()) {
    case 1:
      return writeFunctionCall(e, cs);
    case 2: {
      const ast::TermPtr& t = std::get<2>(e.Terms);
      if (t == nullptr) return OkStatus();
      return writeTerm(t, cs);
    }
    case 3:
      return writeSomeDecl(*std::get<3>(e.Terms), cs);
    case 4:
      return writeEvery(*std::get<4>(e.Terms), e.Location.get(), cs);
    case 5:
      return writeNot(*std::get<5>(e.Terms), e.Location.get(), cs);
    case 6:
    case 7:
      return writeLogical(e, cs);
    default:
      return OkStatus();
  }
}

Status Writer::writeSomeDecl(const ast::SomeDecl& d, Comments& cs) {
  OSTREL_RETURN_IF_ERROR(insertComments(cs, d.Location.get()));
  write("some ");
  int r = Row(d.Location.get());
  for (size_t i = 0; i < d.Symbols.size(); ++i) {
    const ast::TermPtr& s = d.Symbols[i];
    if (s->get()->As<ast::Var>() != nullptr) {
      if (Row(s->Loc().get()) > r) {
        // A symbol on a later row is set off by one written tab, while the indentation level
        // itself stays unchanged.
        endLine();
        startLine();
        write("\t");
        r = Row(s->Loc().get());
      } else if (i > 0) {
        write(" ");
      }
      OSTREL_RETURN_IF_ERROR(writeTerm(s, cs));
      if (i + 1 < d.Symbols.size()) write(",");
    } else if (const auto* call = s->get()->As<ast::Call>()) {
      const ast::Builtin* b = nullptr;
      if (call->size() > 0) b = lookupOperator(*call->terms()[0]);
      // When no operator is found for the call, it is written as plain membership, `some x in xs`.
      if (b == nullptr) b = &ast::Member();
      OSTREL_RETURN_IF_ERROR(writeInOperator(false, call->Operands(), cs, d.Location, b->Decl.get()));
    }
  }
  return OkStatus();
}

Status Writer::writeEvery(const ast::Every& ev, const Location* loc, Comments& cs) {
  if (loc == nullptr) loc = ev.Location.get();
  OSTREL_RETURN_IF_ERROR(insertComments(cs, loc));
  write("every ");
  if (ev.Key != nullptr) {
    OSTREL_RETURN_IF_ERROR(writeTerm(ev.Key, cs));
    write(", ");
  }
  OSTREL_RETURN_IF_ERROR(writeTerm(ev.Value, cs));
  write(" in ");
  OSTREL_RETURN_IF_ERROR(writeTerm(ev.Domain, cs));
  write(" {");
  if (Status s = writeComprehensionBody('{', '}', ev.Body, loc, loc, cs); !s && !IsUnexpectedComment(s.error())) {
    return s;
  }
  // A single expression on the row of `every` is printed inline and needs this space before the
  // brace. A body on its own lines has the brace on a fresh line.
  if (ev.Body.size() == 1 && Row(ev.Body[0]->Location.get()) == Row(ev.Location.get())) write(" ");
  write("}");
  return OkStatus();
}

Status Writer::writeNot(const ast::Not& n, const Location* loc, Comments& cs) {
  if (loc == nullptr) loc = n.Location.get();
  OSTREL_RETURN_IF_ERROR(insertComments(cs, loc));
  write("not ");
  if (!n.ExplicitBody && n.Body.size() == 1) {
    const bool parens = notBodyNeedsParens(*n.Body[0]);
    if (parens) write("(");
    Status s = writeExpr(*n.Body[0], cs);
    if (parens) write(")");
    if (!s && !IsUnexpectedComment(s.error())) return s;
    return OkStatus();
  }
  // In braces, a leading `a | b` would read as a set comprehension, so the first expression is
  // marked and writeExpr adds the parentheses.
  if (!n.Body.empty() && isUnionExpr(*n.Body[0])) parenExpr = n.Body[0].get();
  write("{");
  if (Status s = writeComprehensionBody('{', '}', n.Body, loc, loc, cs); !s && !IsUnexpectedComment(s.error())) {
    return s;
  }
  if (!n.Body.empty() && Row(n.Body.back()->Location.get()) == Row(loc)) write(" ");
  write("}");
  return OkStatus();
}

Status Writer::writeWith(const ast::With& w, Comments& cs, bool indented) {
  OSTREL_RETURN_IF_ERROR(insertComments(cs, w.Location.get()));
  // An indented modifier starts a fresh line, so the separating space is needed only when it
  // continues one.
  if (!indented) write(" ");
  write("with ");
  OSTREL_RETURN_IF_ERROR(writeTerm(w.Target, cs));
  write(" as ");
  // A comment inside the value has already led to the value being written verbatim, so the
  // remaining modifiers can still follow.
  if (Status s = writeTerm(w.Value, cs); !s && !IsUnexpectedComment(s.error())) return s;
  return OkStatus();
}

}  // namespace pexo::format::internal
