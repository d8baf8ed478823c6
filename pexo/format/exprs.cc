// Logical `and`/`or` chains (flattened, with precedence parentheses and the source's line breaks) and
// calls, as whole expressions and as nested terms, in infix or call form.
#include <algorithm>

#include "pexo/ast/builtins.h"
#include "pexo/ast/expressions.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/text.h"
#include "pexo/format/writer.h"

namespace pexo::format::internal {

using ostrel::OkStatus;
using ostrel::Status;

namespace {

// body points into the tree and owns nothing, so the tree must outlive the operand. explicit_ and
// parens are never both set by newLogicalOperand, and brace is filled only for an explicit
// operand.
struct LogicalOperand {
  const ast::Body* body = nullptr;
  bool explicit_ = false;
  bool parens = false;
  ast::LocationPtr brace;
};

// lhsEndRow is the row where everything left of op ends; writeLogical compares it with the row
// where rhs starts to decide on a line break.
struct LogicalStep {
  std::string_view op;
  LogicalOperand rhs;
  int lhsEndRow = 0;
};

struct LogicalParts {
  std::string_view op;
  const ast::Body* lhs = nullptr;
  const ast::Body* rhs = nullptr;
  bool explicitLhs = false;
  bool explicitRhs = false;
};

// For an expression that is neither `and` nor `or`, both body pointers stay null; flattenLogical
// tests lhs for that and then leaves its outputs untouched.
LogicalParts logicalParts(const ast::Expr& e) {
  LogicalParts p;
  if (const auto* a = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e.Terms)) {
    p = {"and", &(*a)->Lhs, &(*a)->Rhs, (*a)->ExplicitLhs, (*a)->ExplicitRhs};
  } else if (const auto* o = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e.Terms)) {
    p = {"or", &(*o)->Lhs, &(*o)->Rhs, (*o)->ExplicitLhs, (*o)->ExplicitRhs};
  }
  return p;
}

// `and` binds tighter than `or` and both group to the left. So `(a and b) and c` needs no
// parentheses, `a and (b and c)` keeps them, an `or` under an `and` gets them on either side, and
// an `and` under an `or` gets none.
bool logicalOperandNeedsParens(const ast::Expr& e, std::string_view parent, bool right) {
  // A `with` modifier would otherwise run into the rest of the chain, so such an operand is
  // parenthesized whatever its terms are.
  if (!e.With.empty()) return true;
  if (std::holds_alternative<std::shared_ptr<ast::LogicalAnd>>(e.Terms)) return parent == "and" ? right : false;
  if (std::holds_alternative<std::shared_ptr<ast::LogicalOr>>(e.Terms)) return parent == "and" ? true : right;
  // An operand that renders with a leading brace could be read as an explicit `{ ... }` body,
  // hence the parentheses.
  return exprRendersBraceLead(e);
}

// Row of the last expression plus the line breaks inside its text, trailing whitespace left out.
// Row 4 with the text "f(\nx)\n" gives 5. With no expression or no location the result is 0, and
// then an operand that starts at any positive row goes on a new line.
int bodyEndRow(const ast::Body& b) {
  if (b.empty() || b.back()->Location == nullptr) return 0;
  const Location* l = b.back()->Location.get();
  std::string_view t = l->Text.view();
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  return l->Row + static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

// Finds the operand's opening brace by scanning back from its first expression to the nearest `{`
// in the chain's text. In `{ b }` within "a and { b }", b is 8 bytes in, the scan starts at byte 7
// and stops at 6. With no brace or no usable location it returns loc itself.
ast::LocationPtr operandBraceLoc(const ast::LocationPtr& loc, const ast::Body& body) {
  if (loc == nullptr || body.empty() || body[0]->Location == nullptr) return loc;
  std::string_view text = loc->Text.view();
  const int64_t k = static_cast<int64_t>(body[0]->Location->Offset()) - loc->Offset();
  // The minimum keeps the index inside the text, and an expression that starts at or before loc
  // makes it negative, which skips the loop and returns loc.
  int64_t i = std::min<int64_t>(static_cast<int64_t>(text.size()), k) - 1;
  for (; i >= 0; --i) {
    if (text[static_cast<size_t>(i)] == '{') break;
  }
  if (i < 0) return loc;
  // The brace's location: the text from there on, in the same file, standing i bytes further.
  const std::string_view before = text.substr(0, static_cast<size_t>(i));
  return ast::NewLocation(loc->Text.substr(static_cast<size_t>(i)),
                          loc->Row + static_cast<int>(std::count(before.begin(), before.end(), '\n')), loc->Col);
}

// Both sides of a step come through here. A body that does not hold exactly one expression is
// treated as explicit even without the flag, since only a single expression can stand without
// braces; that also makes the body[0] access valid.
LogicalOperand newLogicalOperand(const ast::Body& body, bool explicit_, std::string_view op, bool right,
                                 const ast::LocationPtr& loc) {
  LogicalOperand o;
  o.body = &body;
  if (explicit_ || body.size() != 1) {
    o.explicit_ = true;
    o.brace = operandBraceLoc(loc, body);
  } else {
    o.parens = logicalOperandNeedsParens(*body[0], op, right);
  }
  return o;
}

// For a braced operand the end is the row of its closing brace, which may lie below the last
// expression. When that row is not positive, the last expression decides.
int logicalOperandEndRow(const LogicalOperand& o) {
  if (o.explicit_) {
    const int r = closingLoc(0, 0, '{', '}', o.brace.get())->Row;
    if (r > 0) return r;
  }
  return bodyEndRow(*o.body);
}

// The location of the `and` or `or` node wins over that of the expression around it. The result is
// a reference into the tree, valid as long as e is.
const ast::LocationPtr& LocOf(const ast::Expr& e) {
  if (const auto* a = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e.Terms); a && (*a)->Location) {
    return (*a)->Location;
  }
  if (const auto* o = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e.Terms); o && (*o)->Location) {
    return (*o)->Location;
  }
  return e.Location;
}

// The chain's first operand and its steps; left-nested operands that need no parentheses join it.
void flattenLogical(const ast::Expr& e, LogicalOperand* first, std::vector<LogicalStep>* steps) {
  const LogicalParts p = logicalParts(e);
  if (p.lhs == nullptr) return;
  const ast::LocationPtr& loc = LocOf(e);
  LogicalStep step;
  step.op = p.op;
  step.rhs = newLogicalOperand(*p.rhs, p.explicitRhs, p.op, true, loc);
  // Only an unbraced left side with one logical expression that needs no parentheses is merged. `a
  // and b and c`, nested as (a and b) and c, gives first = a and the steps `and b`, `and c`; a
  // braced left side ends the descent and becomes the first operand.
  if (!p.explicitLhs && p.lhs->size() == 1 && isLogicalExpr(*(*p.lhs)[0]) &&
      !logicalOperandNeedsParens(*(*p.lhs)[0], p.op, false)) {
    step.lhsEndRow = bodyEndRow(*p.lhs);
    flattenLogical(*(*p.lhs)[0], first, steps);
    // Pushing after the recursion puts the inner, earlier steps first, so the steps come out in
    // source order.
    steps->push_back(std::move(step));
    return;
  }
  *first = newLogicalOperand(*p.lhs, p.explicitLhs, p.op, false, loc);
  step.lhsEndRow = logicalOperandEndRow(*first);
  steps->push_back(std::move(step));
}

}  // namespace

// A variable and a one-element reference are looked up by the plain name, longer references by
// their joined builtin name. Null means the operator is no known builtin, and callers then print
// an ordinary call.
const ast::Builtin* lookupOperator(const ast::Term& op) {
  const ast::Value* v = op.get();
  if (const auto* var = v->As<ast::Var>()) return ast::LookupBuiltin(var->name());
  const auto* r = v->As<ast::Ref>();
  if (r == nullptr || r->empty()) return nullptr;
  if (r->size() == 1) {
    const auto* head = (*r)[0]->get()->As<ast::Var>();
    return head == nullptr ? nullptr : ast::LookupBuiltin(head->name());
  }
  const auto name = ast::BuiltinNameFromRef(*r);
  return name ? ast::LookupBuiltin(*name) : nullptr;
}

const ast::Builtin* infixBuiltin(const ast::Term& op) {
  const ast::Builtin* b = lookupOperator(op);
  if (b == nullptr || b->Infix.empty()) return nullptr;
  return b;
}

// A builtin without a declaration counts as having no arguments, so it never passes the
// two-operand tests for infix form.
size_t arity(const ast::Builtin& b) { return b.Decl == nullptr ? 0 : b.Decl->Args().size(); }

namespace {

Status writeLogicalOperand(Writer& w, const LogicalOperand& o, Comments& cs) {
  if (!o.explicit_) {
    if (o.parens) w.write("(");
    Status s = w.writeExpr(*(*o.body)[0], cs);
    if (o.parens) w.write(")");
    return s;
  }
  if (o.body->empty()) {
    w.write("{}");
    return OkStatus();
  }
  // parenExpr names the expression by address and has to be set before the body is written,
  // because that expression is reached from there.
  if (isUnionExpr(*(*o.body)[0])) w.parenExpr = (*o.body)[0].get();
  w.write("{");
  // An unexpected-comment error does not end the operand, so the closing brace still follows;
  // other errors return at once.
  if (Status s = w.writeComprehensionBody('{', '}', *o.body, o.brace.get(), o.brace.get(), cs); !s) {
    if (!IsUnexpectedComment(s.error())) return s;
  }
  // A body that ends on the row of its opening brace gets a space before the closing one, matching
  // the one-line form `{ a }`.
  if (Row(o.body->back()->Location.get()) == Row(o.brace.get())) w.write(" ");
  w.write("}");
  return OkStatus();
}

}  // namespace

Status Writer::writeLogical(const ast::Expr& e, Comments& cs) {
  LogicalOperand first;
  std::vector<LogicalStep> steps;
  flattenLogical(e, &first, &steps);
  if (first.body == nullptr) return OkStatus();
  if (Status s = writeLogicalOperand(*this, first, cs); !s && !IsUnexpectedComment(s.error())) return s;
  // The chain is indented once, at its first line break, so all later operands on new lines share
  // one level.
  bool indented = false;
  Status result = OkStatus();
  for (const LogicalStep& step : steps) {
    write(" ");
    write(step.op);
    const Location* start = nullptr;
    if (step.rhs.explicit_) {
      start = step.rhs.brace.get();
    } else if (!step.rhs.body->empty()) {
      start = (*step.rhs.body)[0]->Location.get();
    }
    // The break goes after the operator, never before it. If a ends on row 3 and b starts on row
    // 4, the output is `a and`, then b on an indented line; if both are on row 3, a space joins
    // them.
    if (start != nullptr && start->Row > step.lhsEndRow) {
      if (!indented) {
        up();
        indented = true;
      }
      endLine();
      startLine();
    } else {
      write(" ");
    }
    if (Status s = writeLogicalOperand(*this, step.rhs, cs); !s && !IsUnexpectedComment(s.error())) {
      result = s;
      break;
    }
  }
  // Errors in the loop break out instead of returning, so the extra level is taken back on that
  // path too.
  if (indented && level > 0) --level;
  return result;
}

// The mismatch is collected in errs and no status is returned, so writing goes on; AstWithOpts
// turns a non-empty errs into a failure at the end.
void Writer::arityError(std::span<const ast::TermPtr> operands, std::string_view name, const ast::LocationPtr& loc,
                        const types::Function* fn) {
  errs.push_back(ArityFormatMismatchError(std::vector<ast::TermPtr>(operands.begin(), operands.end()), name, loc, fn));
}

// Whole-expression calls. Membership goes first because it has its own layouts, then infix
// builtins with two arguments, then the plain `f(x)` form.
Status Writer::writeFunctionCall(const ast::Expr& e, Comments& cs) {
  const std::vector<ast::TermPtr>& terms = std::get<std::vector<ast::TermPtr>>(e.Terms);
  if (terms.empty()) return OkStatus();
  std::span<const ast::TermPtr> all(terms);
  const ast::Builtin* b = lookupOperator(*terms[0]);
  if (b != nullptr && (b->Name == ast::Member().Name || b->Name == ast::MemberWithKey().Name)) {
    return writeInOperator(false, all.subspan(1), cs, terms[0]->Loc(), b->Decl.get());
  }
  if (b != nullptr && !b->Infix.empty()) {
    const std::string name = b->Name;
    const size_t n = arity(*b);
    if (terms.size() == n + 1 && n == 2) {
      OSTREL_RETURN_IF_ERROR(writeTerm(terms[1], cs));
      write(" ");
      write(b->Infix);
      write(" ");
      return writeTerm(terms[2], cs);
    }
    // The terms include the operator, so n + 2 means one operand more than declared: the call's
    // result. plus(a, b, c) has four terms and prints c, the equality sign, then a + b.
    if (terms.size() == n + 2 && n == 2) {
      OSTREL_RETURN_IF_ERROR(writeTerm(terms[3], cs));
      write(" ");
      write(ast::Equality().Infix);
      write(" ");
      OSTREL_RETURN_IF_ERROR(writeTerm(terms[1], cs));
      write(" ");
      write(b->Infix);
      write(" ");
      return writeTerm(terms[2], cs);
    }
    // The call is still printed in plain form after the error is recorded, but errs keeps that
    // text from being returned.
    arityError(all.subspan(1), name, terms[0]->Loc(), b->Decl.get());
  }
  return writeFunctionCallPlain(all, cs);
}

Status Writer::writeFunctionCallPlain(std::span<const ast::TermPtr> terms, Comments& cs) {
  if (terms.empty()) return OkStatus();
  const ast::TermPtr& op = terms[0];
  if (const auto* r = op->get()->As<ast::Ref>()) {
    OSTREL_RETURN_IF_ERROR(writeRef(*r, cs));
  } else {
    write(op->String());
  }
  write("(");
  std::vector<Elem> elems;
  elems.reserve(terms.size() - 1);
  // Each Elem points into terms, so the span's storage must stay in place until writeIterable
  // returns.
  for (size_t i = 1; i < terms.size(); ++i) elems.push_back(Elem{&terms[i]});
  const Location* loc = op->Loc().get();
  Status s = writeIterable(elems, loc, closingLoc(0, 0, '(', ')', loc).get(), cs, ElemKind::kList);
  write(")");
  return s;
}

// Nested calls. Unlike writeFunctionCall there is no form with a trailing result operand: infix
// needs exactly three terms, the operator and two operands. The parens flag lets the caller wrap
// the infix form and does not affect a plain call.
Status Writer::writeCall(bool parens, const ast::Call& call, const Location* loc, Comments& cs) {
  const ast::TermList& terms = call.terms();
  if (terms.size() == 0) return OkStatus();
  const ast::Builtin* b = infixBuiltin(*terms[0]);
  if (b == nullptr) return writeFunctionCallPlain(terms.span(), cs);
  std::span<const ast::TermPtr> operands = call.Operands();
  ast::LocationPtr lp;
  if (loc != nullptr) lp = ast::NewLocation(*loc);
  if (b->Infix == "in") return writeInOperator(true, operands, cs, lp, b->Decl.get());
  if (parens) write("(");
  if (terms.size() == arity(*b) + 1 && terms.size() == 3) {
    OSTREL_RETURN_IF_ERROR(writeTermParens(true, terms[1], cs));
    write(" ");
    write(b->Infix);
    write(" ");
    OSTREL_RETURN_IF_ERROR(writeTermParens(true, terms[2], cs));
    if (parens) write(")");
    return OkStatus();
  }
  arityError(operands, terms[0]->String(), lp, b->Decl.get());
  return OkStatus();
}

// The declaration fixes how many operands are expected; without one, whatever count was passed is
// accepted. Only the key form `k, v in xs` uses parens, because its comma would otherwise split an
// enclosing argument list.
Status Writer::writeInOperator(bool parens, std::span<const ast::TermPtr> operands, Comments& cs,
                               const ast::LocationPtr& loc, const types::Function* fn) {
  const size_t n = fn == nullptr ? operands.size() : fn->Args().size();
  if (operands.size() != n) {
    arityError(operands, n == 3 ? ast::MemberWithKey().Name : ast::Member().Name, loc, fn);
    return OkStatus();
  }
  if (operands.size() == 2) {
    OSTREL_RETURN_IF_ERROR(writeTermParens(true, operands[0], cs));
    write(" in ");
    return writeTermParens(true, operands[1], cs);
  }
  if (operands.size() == 3) {
    if (parens) write("(");
    // The lambda catches early returns, so the closing parenthesis is written even when an operand
    // fails.
    Status s = [&]() -> Status {
      OSTREL_RETURN_IF_ERROR(writeTermParens(true, operands[0], cs));
      write(", ");
      OSTREL_RETURN_IF_ERROR(writeTermParens(true, operands[1], cs));
      write(" in ");
      return writeTermParens(true, operands[2], cs);
    }();
    if (parens) write(")");
    return s;
  }
  return OkStatus();
}

}  // namespace pexo::format::internal
