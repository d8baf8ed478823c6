// Terms: the dispatch over value kinds, strings as written, template strings, references, arrays,
// sets and objects with the shared one-row-per-line list layout, the verbatim fallback when a comment
// cannot be placed inside a term, comprehensions and the parentheses that keep set unions and
// brace-led terms unambiguous.
#include <algorithm>

#include "pexo/ast/builtins.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/text.h"
#include "pexo/ast/visitor.h"
#include "pexo/format/writer.h"

namespace pexo::format::internal {

using ostrel::OkStatus;
using ostrel::Status;

namespace {

size_t CountLF(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Gives an empty view for a missing term or location, so callers can look at the first character
// through substr without checking.
std::string_view TextOf(const ast::TermPtr& t) {
  return t == nullptr || t->Loc() == nullptr ? std::string_view() : t->Loc()->Text.view();
}

// Recognises the operator of a set union, written `|`, whose builtin is named `or`. This is
// separate from the LogicalOr node. The reference is looked up once and kept for the life of the
// process.
bool IsOrRef(const ast::Value* v) {
  const auto* r = v == nullptr ? nullptr : v->As<ast::Ref>();
  if (r == nullptr) return false;
  static const ast::Rc<ast::Ref>* orRef = [] {
    const ast::Builtin* b = ast::LookupBuiltin("or");
    return new ast::Rc<ast::Ref>(b != nullptr ? b->Ref() : ast::NewRef({ast::VarTerm("or")}));
  }();
  return ast::RefEqual(*r, **orRef);
}

// The term an infix call prints first: its first operand (arity + 1 terms) or its output (arity + 2).
const ast::TermPtr* FirstPrinted(std::span<const ast::TermPtr> terms) {
  if (terms.empty()) return nullptr;
  const ast::Builtin* b = infixBuiltin(*terms[0]);
  if (b == nullptr) return nullptr;
  // The operator itself counts as a term. For a binary operator, three terms print the left
  // operand first, while four terms carry an output, which is printed first. Any other count is
  // not printed as infix, so nothing is reported.
  const size_t n = arity(*b);
  if (terms.size() == n + 1 && terms.size() > 1) return &terms[1];
  if (terms.size() == n + 2) return &terms[terms.size() - 1];
  return nullptr;
}

}  // namespace

bool isUnionCall(const ast::Term& t) {
  const auto* c = t.get()->As<ast::Call>();
  return c != nullptr && c->size() > 0 && IsOrRef(c->terms()[0]->get());
}

// Exactly three terms, the operator and two operands. With a fourth, the output comes first in the
// printed text, and the expression does not start as a union.
bool isUnionExpr(const ast::Expr& e) {
  const auto* terms = e.CallTerms();
  return terms != nullptr && terms->size() == 3 && IsOrRef((*terms)[0]->get());
}

// Answers whether the printed term starts with `{`, by following its leftmost part: the first
// operand of an infix call or the head of a reference. An ordinary call starts with its name. An
// empty set does not count, because it is printed as `set()`.
bool termRendersBraceLead(const ast::Term& t) {
  const ast::Value* v = t.get();
  switch (v->kind()) {
    case ast::ValueKind::kCall: {
      const auto* c = v->As<ast::Call>();
      if (c->size() == 0) return false;
      const ast::Builtin* b = infixBuiltin(*c->terms()[0]);
      if (b == nullptr || c->size() != arity(*b) + 1 || c->size() < 2) return false;
      return termRendersBraceLead(*c->terms()[1]);
    }
    case ast::ValueKind::kObjectComprehension:
    case ast::ValueKind::kSetComprehension:
    case ast::ValueKind::kObject:
    case ast::ValueKind::kLazyObject:
      return true;
    case ast::ValueKind::kRef: {
      const auto* r = v->As<ast::Ref>();
      return !r->empty() && termRendersBraceLead(*(*r)[0]);
    }
    case ast::ValueKind::kSet:
      return v->As<ast::Set>()->Len() > 0;
    default:
      return false;
  }
}

bool exprRendersBraceLead(const ast::Expr& e) {
  if (const ast::TermPtr* t = e.SingleTerm(); t != nullptr && *t != nullptr) return termRendersBraceLead(**t);
  if (const auto* terms = e.CallTerms()) {
    const ast::TermPtr* first = FirstPrinted(*terms);
    return first != nullptr && termRendersBraceLead(**first);
  }
  return false;
}

// Finds the union that would be the first thing printed after an opening brace and marks it for
// parentheses. Without them `{ a | b }` would read as a comprehension. It writes nothing itself;
// writeExpr and writeTermParens use the marks up, so the call belongs just before the body is
// written.
void Writer::markUnionLead(const ast::ExprPtr& e) {
  if (e == nullptr || e->Negated) return;
  if (isLogicalExpr(*e)) {
    // The chain's first operand: the leftmost operand reached through left-nested nodes that print
    // without parentheses.
    const ast::Expr* cur = e.get();
    for (;;) {
      const ast::Body* lhs = nullptr;
      bool explicitLhs = false;
      std::string_view op;
      if (const auto* a = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&cur->Terms)) {
        lhs = &(*a)->Lhs;
        explicitLhs = (*a)->ExplicitLhs;
        op = "and";
      } else if (const auto* o = std::get_if<std::shared_ptr<ast::LogicalOr>>(&cur->Terms)) {
        lhs = &(*o)->Lhs;
        explicitLhs = (*o)->ExplicitLhs;
        op = "or";
      } else {
        break;
      }
      // An operand with its own braces does not put a union at the front, so there is nothing to
      // mark.
      if (explicitLhs || lhs->size() != 1) return;
      const ast::Expr& l = *(*lhs)[0];
      if (!l.With.empty()) return;
      if (isLogicalExpr(l)) {
        // `and` binds tighter than `or`, so an `or` on the left of an `and` is printed in
        // parentheses and hides the union from the brace. An `and` below an `or` prints bare, and
        // the search continues into it.
        const bool needs = std::holds_alternative<std::shared_ptr<ast::LogicalAnd>>(l.Terms) ? false : op == "and";
        if (needs) return;
        cur = &l;
        continue;
      }
      if (exprRendersBraceLead(l)) return;  // parenthesised as an operand
      markUnionLead((*lhs)[0]);
      return;
    }
    return;
  }
  if (isUnionExpr(*e)) {
    parenExpr = e.get();
    return;
  }
  // The union may be just the first operand: `x | y == z`, with the union on the left of the
  // comparison, is marked to print as `(x | y) == z`.
  if (const auto* terms = e->CallTerms()) {
    const ast::TermPtr* first = FirstPrinted(*terms);
    if (first != nullptr && isUnionCall(**first)) parenTerm = first->get();
  }
}

// Terms.

Status Writer::writeTerm(const ast::TermPtr& t, Comments& cs) {
  // With no comments left there is nothing to restore for the verbatim fallback, so the snapshot
  // is skipped.
  if (cs.empty()) return writeTermParens(false, t, cs);
  // Everything the attempt may change is saved first. If a comment turns out not to fit inside the
  // term, the output is cut back to this length and the original text is written in its place.
  const size_t savedLen = buf.size();
  const int savedLevel = level;
  const bool savedInline = inline_;
  const Comments saved = cs;
  Status s = writeTermParens(false, t, cs);
  if (s) return s;
  if (!IsUnexpectedComment(s.error())) {
    // Any other error is final; the pending comments are dropped and the output is not rolled
    // back.
    cs = {};
    return s;
  }
  buf.resize(savedLen);
  level = savedLevel;
  inline_ = savedInline;
  const Location* loc = t->Loc().get();
  // The original text contains any comment lying within the term's rows, so one still held for
  // later would be printed twice. With a term on rows 4 to 6, a held comment from row 5 is dropped
  // and one from row 7 is kept.
  if (beforeEnd != nullptr && loc != nullptr && !loc->Text.empty()) {
    const int e = ast::EndOf(loc->Row, loc->Col, loc->Text.view()).first;
    const int r = Row(beforeEnd->Location.get());
    if (r >= loc->Row && r <= e) beforeEnd = nullptr;
  }
  // The attempt may have used up comments. All of them come back so that writeUnformatted can sort
  // out which ones the original text already contains.
  cs = saved;
  if (!inline_) startLine();
  if (Status u = writeUnformatted(loc, cs); !u) return u;
  // The first error is still returned after a successful fallback. Callers recognise it as an
  // unexpected comment and carry on, and writeRule learns from it that the head was written
  // verbatim.
  return s;
}

Status Writer::writeUnformatted(const Location* loc, Comments& cs) {
  if (loc == nullptr || loc->Text.empty())
    return ostrel::Unexpected(ostrel::Error("original unformatted text is empty"));
  const std::string_view text = loc->Text.view();
  // For text starting on row 3 with two line feeds this is row 5. A comment on row 4 is part of
  // the text and is dropped from the list, and one on row 6 stays. One on row 5 is appended here
  // if the flag allows it and otherwise stays.
  const int last = loc->Row + static_cast<int>(CountLF(text));
  buf.append(text);
  std::vector<ast::CommentPtr> rest;
  bool changed = false;
  for (const auto& c : cs) {
    const int r = Row(c->Location.get());
    if (writeCommentOnFinalLine && r == last) {
      write(" ");
      if (c->Location != nullptr && !c->Location->Text.empty()) {
        write(c->Location->Text.view());
      } else {
        write("#");
        write(c->Text);
      }
      changed = true;
    } else if (r >= last) {
      rest.push_back(c);
    } else {
      changed = true;
    }
  }
  // `cs` is only a view, and `rest` ends with this method, so the shorter list is handed to keep()
  // and the view is replaced only when something was removed.
  if (changed) cs = keep(std::move(rest));
  return OkStatus();
}

Status Writer::writeTermParens(bool parens, const ast::TermPtr& t, Comments& cs) {
  if (t == nullptr) return OkStatus();
  DepthGuard guard(*this);
  OSTREL_RETURN_IF_ERROR(guard.status());
  // The mark is matched by address and cleared at once, so it applies to this term alone. Only
  // calls make use of `parens`.
  if (parenTerm == t.get()) {
    parenTerm = nullptr;
    parens = true;
  }
  OSTREL_RETURN_IF_ERROR(insertComments(cs, t->Loc().get()));
  if (!inline_) startLine();
  const ast::Value* v = t->get();
  const Location* loc = t->Loc().get();
  Status s = OkStatus();
  switch (v->kind()) {
    case ast::ValueKind::kTemplateString:
      s = writeTemplateString(*v->As<ast::TemplateString>(), cs);
      break;
    case ast::ValueKind::kVar: {
      const auto* var = v->As<ast::Var>();
      write(var->IsWildcard() ? std::string_view("_") : var->name());
      break;
    }
    case ast::ValueKind::kArray:
      s = writeArray(*v->As<ast::Array>(), loc, cs);
      break;
    case ast::ValueKind::kRef:
      s = writeRef(*v->As<ast::Ref>(), cs);
      break;
    case ast::ValueKind::kCall:
      s = writeCall(parens, *v->As<ast::Call>(), loc, cs);
      break;
    case ast::ValueKind::kArrayComprehension: {
      const auto* c = v->As<ast::ArrayComprehension>();
      write("[");
      s = writeComprehension('[', ']', c->Term, c->Body, loc, cs);
      write("]");
      break;
    }
    case ast::ValueKind::kSetComprehension: {
      const auto* c = v->As<ast::SetComprehension>();
      write("{");
      s = writeComprehension('{', '}', c->Term, c->Body, loc, cs);
      write("}");
      break;
    }
    case ast::ValueKind::kObjectComprehension: {
      const auto* c = v->As<ast::ObjectComprehension>();
      write("{");
      // The value is written on the key's line.
      if (c->Value != nullptr && c->Value->Loc() != nullptr && loc != nullptr) {
        // The location is copied before its row is changed, so other holders of the same location
        // object are not affected.
        auto vl = ast::NewLocation(*c->Value->Loc());
        vl->Row = loc->Row;
        c->Value->SetLoc(vl);
      }
      // A bare union as the key would make `{a | b: ...` look like a set comprehension.
      const bool keyParens = c->Key != nullptr && isUnionCall(*c->Key);
      if (keyParens) write("(");
      s = writeTerm(c->Key, cs);
      if (keyParens) write(")");
      if (s) {
        write(": ");
        s = writeComprehension('{', '}', c->Value, c->Body, loc, cs);
      }
      write("}");
      break;
    }
    case ast::ValueKind::kString: {
      const std::string_view text = loc == nullptr ? std::string_view() : loc->Text.view();
      // Strings keep the spelling of the source, so raw strings stay raw and escapes are not
      // normalised. In the second case, text before the first matching quote is left out. Without
      // usable source text the value is printed in its standard quoted form.
      if (!text.empty() && text.front() == '`') {
        write(text);
      } else if (!text.empty() && (text.back() == '"' || text.back() == '`')) {
        write(text.substr(text.find(text.back())));
      } else {
        write(v->String());
      }
      break;
    }
    case ast::ValueKind::kObject:
    case ast::ValueKind::kLazyObject:
      s = writeObject(*v->As<ast::Object>(), loc, cs);
      break;
    case ast::ValueKind::kSet:
      s = writeSet(*v->As<ast::Set>(), loc, cs);
      break;
    default:
      write(v->String());
      break;
  }
  if (!s) {
    // Only an unexpected comment leaves the list alone, since writeTerm can still recover from
    // that.
    if (!IsUnexpectedComment(s.error())) cs = {};
    return s;
  }
  if (!inline_) startLine();
  return OkStatus();
}

Status Writer::writeTemplateString(const ast::TemplateString& ts, Comments& cs) {
  write("$");
  write(ts.MultiLine ? "`" : "\"");
  for (size_t i = 0; i < ts.Parts.size(); ++i) {
    const ast::TemplatePart& p = ts.Parts[i];
    if (const auto* e = std::get_if<ast::ExprPtr>(&p); e != nullptr && *e != nullptr) {
      write("{");
      up();
      if (beforeEnd != nullptr) {
        endLine();
        startLine();
      } else {
        Comments above, below;
        const ast::CommentPtr* at = nullptr;
        partitionComments(cs, (*e)->Location.get(), &above, &at, &below);
        if (!above.empty()) {
          write(" ");
          inline_ = true;
          OSTREL_RETURN_IF_ERROR(writeComments(above));
          // Comments are taken off the front, which works because those above the expression come
          // first in the list.
          cs = cs.subspan(above.size());
        }
      }
      OSTREL_RETURN_IF_ERROR(writeExpr(**e, cs));
      // Comments standing before the next part have to go out inside the braces. After `}` the
      // output is literal string content, and a comment there would become part of the string.
      if (i + 1 < ts.Parts.size()) {
        const Location* next = nullptr;
        if (const auto* ne = std::get_if<ast::ExprPtr>(&ts.Parts[i + 1]); ne && *ne) next = (*ne)->Location.get();
        if (const auto* nt = std::get_if<ast::TermPtr>(&ts.Parts[i + 1]); nt && *nt) next = (*nt)->Loc().get();
        Comments above, below;
        const ast::CommentPtr* at = nullptr;
        partitionComments(cs, next, &above, &at, &below);
        if (!above.empty()) {
          endLine();
          OSTREL_RETURN_IF_ERROR(writeComments(above));
          cs = cs.subspan(above.size());
          startLine();
        }
      }
      write("}");
      OSTREL_RETURN_IF_ERROR(down());
    } else if (const auto* t = std::get_if<ast::TermPtr>(&p); t != nullptr && *t != nullptr) {
      if (const auto* s = (*t)->get()->As<ast::StringValue>()) {
        if (ts.MultiLine) {
          write(ast::EscapeTemplateStringStringPart(s->text()));
        } else {
          std::string q = s->String();
          // String() adds quotes and escapes. The quotes are cut off because the template has its
          // own, and then the characters special to templates are escaped.
          write(ast::EscapeTemplateStringStringPart(std::string_view(q).substr(1, q.size() - 2)));
        }
      } else {
        std::string q = (*t)->String();
        std::string_view sv = q;
        if (!sv.empty() && sv.front() == '"') sv.remove_prefix(1);
        if (!sv.empty() && sv.back() == '"') sv.remove_suffix(1);
        write(sv);
      }
    } else {
      write("<invalid>");
    }
  }
  write(ts.MultiLine ? "`" : "\"");
  return OkStatus();
}

Status Writer::writeRef(const ast::Ref& ref, Comments& cs) {
  if (ref.empty()) return OkStatus();
  const ast::TermPtr& head = ref[0];
  // Parentheses around a call at the head of a reference are kept if the source has them.
  const bool headParens = head->get()->As<ast::Call>() != nullptr && TextOf(head).substr(0, 1) == "(";
  OSTREL_RETURN_IF_ERROR(writeTermParens(headParens, head, cs));
  for (size_t i = 1; i < ref.size(); ++i) {
    const ast::TermPtr& seg = ref[i];
    const ast::Value* v = seg->get();
    if (const auto* var = v->As<ast::Var>()) {
      write("[");
      write(var->IsWildcard() ? std::string_view("_") : var->name());
      write("]");
    } else if (const auto* s = v->As<ast::StringValue>()) {
      writeRefStringPath(s->text(), seg->Loc().get());
    } else {
      write("[");
      Status st = writeTerm(seg, cs);
      if (!st) {
        if (!IsUnexpectedComment(st.error())) return st;
        // The original text may end in a comment, which would swallow the bracket if it stayed on
        // that line.
        write("\n");
      }
      write("]");
    }
  }
  return OkStatus();
}

void Writer::writeRefStringPath(std::string_view s, const Location* loc) {
  if (shouldBracketRefTerm(s, loc)) {
    write("[");
    std::string q;
    ast::AppendQuotedString(q, s);
    write(q);
    write("]");
  } else {
    write(".");
    write(s);
  }
}

// Decides between `.name` and `["name"]`. A string such as `b-c` cannot follow a dot and needs
// brackets. Keywords also need them unless the options allow keywords in references, and then the
// source's own spelling decides: a quoted segment stays in brackets.
bool Writer::shouldBracketRefTerm(std::string_view s, const Location* loc) const {
  if (!ast::IsVarCompatibleString(s)) return true;
  if (!opts.isKeyword(s)) return false;
  if (!opts.allowKeywordsInRefs) return true;
  return loc != nullptr && !loc->Text.empty() && loc->Text[0] == '"';
}

// Collections.

Status Writer::writeObject(const ast::Object& o, const Location* loc, Comments& cs) {
  write("{");
  // Elements hold pointers to terms, so the pairs are kept here until writing is done. The vector
  // must be complete before pointers into it are taken, because growing it could move them.
  std::vector<std::pair<ast::TermPtr, ast::TermPtr>> pairs;
  pairs.reserve(o.Len());
  o.Foreach([&](const ast::TermPtr& k, const ast::TermPtr& v) { pairs.emplace_back(k, v); });
  std::vector<Elem> elems;
  elems.reserve(pairs.size());
  for (const auto& p : pairs) elems.push_back(Elem{&p.first, &p.second});
  Status s = writeIterable(elems, loc, closingLoc(0, 0, '{', '}', loc).get(), cs, ElemKind::kObject);
  write("}");
  return s;
}

Status Writer::writeArray(const ast::Array& a, const Location* loc, Comments& cs) {
  write("[");
  std::vector<Elem> elems;
  elems.reserve(a.Len());
  for (const auto& t : a.Elems()) elems.push_back(Elem{&t});
  // Unions among the elements get parentheses in this mode, since `[a | b]` would read as an array
  // comprehension.
  Status s = writeIterable(elems, loc, closingLoc(0, 0, '[', ']', loc).get(), cs, ElemKind::kListUnion);
  write("]");
  return s;
}

Status Writer::writeSet(const ast::Set& set, const Location* loc, Comments& cs) {
  // `{}` is the empty object, so an empty set is spelled out. Comments between its parentheses are
  // still picked up.
  if (set.Len() == 0) {
    write("set()");
    return insertComments(cs, closingLoc(0, 0, '(', ')', loc).get());
  }
  write("{");
  std::vector<Elem> elems;
  elems.reserve(set.Len());
  for (const auto& m : set.Slice()) elems.push_back(Elem{&m.term});
  Status s = writeIterable(elems, loc, closingLoc(0, 0, '{', '}', loc).get(), cs, ElemKind::kListUnion);
  write("}");
  return s;
}

Status Writer::writeElem(const Elem& e, Comments& cs, ElemKind kind) {
  if (e.expr != nullptr) return writeExpr(**e.expr, cs);
  const ast::TermPtr& t = *e.term;
  if (kind == ElemKind::kObject) {
    const bool kp = isUnionCall(*t);
    if (kp) write("(");
    Status s = writeTerm(t, cs);
    if (kp) write(")");
    OSTREL_RETURN_IF_ERROR(s);
    write(": ");
    const bool vp = isUnionCall(**e.value);
    if (vp) write("(");
    s = writeTerm(*e.value, cs);
    if (vp) write(")");
    return s;
  }
  bool p = false;
  // Array and set elements that are unions get parentheses in every case. In argument lists there
  // is no ambiguity, so they appear only if the source has them.
  if (isUnionCall(*t)) p = kind == ElemKind::kListUnion || TextOf(t).substr(0, 1) == "(";
  if (p) write("(");
  Status s = writeTerm(t, cs);
  if (p) write(")");
  return s;
}

// Splits the elements into output lines, one for each source row that holds the start of an
// element. Elements starting on rows 3, 3 and 4 give two lines, with two elements and one.
ostrel::Result<std::vector<Line>> Writer::groupIterable(std::vector<Elem> elems, const Location* /*loc*/) {
  std::vector<Line> lines;
  if (elems.empty()) return lines;
  // A default location or a name starting with `__local` means the rows say nothing about a
  // written layout. One such term or variable anywhere inside an element keeps all elements on one
  // line in the order given.
  if (opts.anyDefaultLoc || opts.anyLocalVar) {
    bool keepOrder = false;
    for (const Elem& e : elems) {
      auto visitTerm = [&](const ast::Term& t) {
        if (keepOrder) return true;
        if (t.Loc() != nullptr && IsDefaultLoc(t.Loc().get())) keepOrder = true;
        return keepOrder;
      };
      auto visitVar = [&](const ast::Var& v) {
        if (keepOrder) return true;
        if (v.name().substr(0, 7) == "__local") keepOrder = true;
        return keepOrder;
      };
      auto walk = [&](ast::NodeRef n) {
        if (opts.anyDefaultLoc) ast::WalkTerms(n, visitTerm);
        if (opts.anyLocalVar) ast::WalkVars(n, visitVar);
      };
      if (e.term != nullptr) walk(ast::NodeRef(**e.term));
      if (e.value != nullptr) walk(ast::NodeRef(**e.value));
      if (e.expr != nullptr) walk(ast::NodeRef(**e.expr));
      if (keepOrder) break;
    }
    if (keepOrder) {
      lines.push_back(std::move(elems));
      return lines;
    }
  }
  bool missing = false;
  // Puts the elements in source order, which the order of iteration over a set or object need not
  // be. The sort is stable, so elements comparing equal keep their order.
  std::stable_sort(elems.begin(), elems.end(), [&](const Elem& a, const Elem& b) {
    const Location* la = a.loc();
    const Location* lb = b.loc();
    if (la == nullptr || lb == nullptr) missing = true;
    return locCmp(la, lb) < 0;
  });
  // Missing locations are recorded once for the whole list, and the grouping still goes ahead.
  if (missing) formatError(ostrel::Errorf("unable to get location for type %s", "term"));
  int prevRow = 0;
  for (size_t i = 0; i < elems.size(); ++i) {
    const int r = Row(elems[i].loc());
    if (i == 0 || r > prevRow) lines.emplace_back();
    lines.back().push_back(elems[i]);
    prevRow = r;
  }
  return lines;
}

Status Writer::writeIterable(const std::vector<Elem>& elems, const Location* loc, const Location* closing, Comments& cs,
                             ElemKind kind) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<Line> lines, groupIterable(elems, loc));
  if (lines.empty()) return OkStatus();
  bool multi = lines.size() > 1;
  if (lines.size() == 1) {
    for (const auto& c : cs) {
      const int r = Row(c->Location.get());
      // All elements are on one line, so a comment on a row strictly between the brackets has no
      // place. The error makes writeTerm fall back to the original text.
      if (r > Row(loc) && r < Row(closing)) {
        auto e = std::make_shared<UnexpectedCommentError>();
        e->newComment = truncatedString(c->Text);
        e->newCommentRow = r;
        return ostrel::Unexpected(ostrel::Error(std::move(e)));
      }
      // Comments come in row order, so none after this one can lie inside.
      if (r >= Row(closing)) break;
    }
    const Elem& first = lines[0][0];
    const Location* fl = first.loc();
    if (loc != nullptr && fl != nullptr && !fl->Text.empty()) {
      const std::string_view text = loc->Text.view();
      // One line of elements may still have been opened up by hand, with a line feed between the
      // bracket and the first element. The text before that element is searched for it, and if
      // found the list keeps its multi-line form.
      const size_t i = text.find(fl->Text.view());
      if (i != std::string_view::npos && i > 0) {
        const size_t nl = text.substr(0, i).find('\n');
        if (nl != std::string_view::npos && nl > 0) multi = true;
      }
    }
  }
  if (multi) {
    delayBeforeEnd();
    startMultilineSeq();
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    OSTREL_RETURN_IF_ERROR(writeIterableLine(lines[i], cs, kind));
    write(",");
    endLine();
    startLine();
  }
  OSTREL_RETURN_IF_ERROR(writeIterableLine(lines.back(), cs, kind));
  if (multi) {
    // The multi-line form ends in a comma. Comments before the closing bracket are inserted at the
    // elements' indentation, so this has to happen before the level goes down.
    write(",");
    endLine();
    OSTREL_RETURN_IF_ERROR(insertComments(cs, closing));
    OSTREL_RETURN_IF_ERROR(down());
    startLine();
  }
  return OkStatus();
}

Status Writer::writeIterableLine(const Line& line, Comments& cs, ElemKind kind) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0) write(", ");
    OSTREL_RETURN_IF_ERROR(writeElem(line[i], cs, kind));
  }
  return OkStatus();
}

// Comprehensions.

Status Writer::writeComprehension(char open, char close, const ast::TermPtr& head, const ast::Body& body,
                                  const Location* loc, Comments& cs) {
  if (head == nullptr) return OkStatus();
  // A head written below the opening bracket stays on a line of its own.
  if (Row(head->Loc().get()) > Row(loc)) {
    endLine();
    startLine();
  }
  bool p = false;
  // A union as head would put two bars in a row, as in `[a | b | ...]`, so it gets parentheses.
  // Other calls keep those they have in the source.
  if (head->get()->As<ast::Call>() != nullptr) p = isUnionCall(*head) || TextOf(head).substr(0, 1) == "(";
  OSTREL_RETURN_IF_ERROR(writeTermParens(p, head, cs));
  write(" |");
  return writeComprehensionBody(open, close, body, head->Loc().get(), loc, cs);
}

Status Writer::writeComprehensionBody(char open, char close, const ast::Body& body, const Location* headLoc,
                                      const Location* enclosing, Comments& cs) {
  std::vector<Elem> elems;
  elems.reserve(body.size());
  for (const auto& e : body) elems.push_back(Elem{nullptr, nullptr, &e});
  // Only the number of lines is used here; the expressions are written from `body` in its own
  // order.
  OSTREL_ASSIGN_OR_RETURN(std::vector<Line> lines, groupIterable(std::move(elems), headLoc));
  // The body goes on separate lines if it starts below the head or covers several rows. Otherwise
  // its expressions are joined, as in `x := 1; y := 2`.
  const bool multi = (!body.empty() && Row(body[0]->Location.get()) > Row(headLoc)) || lines.size() > 1;
  Status s = OkStatus();
  if (multi) {
    endLine();
    up();
    s = writeBody(body, cs);
  } else {
    write(" ");
    for (size_t i = 0; i < body.size() && s; ++i) {
      if (i > 0) write("; ");
      s = writeExpr(*body[i], cs);
    }
  }
  if (s) s = insertComments(cs, closingLoc(0, 0, open, close, enclosing).get());
  // Runs after a failed body too, so the level raised above is taken back. A failure of down() is
  // recorded and not returned, which keeps the first status for the caller.
  if (multi) {
    if (Status d = down(); !d) formatError(ostrel::Error("negative indentation level"));
    startLine();
  }
  return s;
}

}  // namespace pexo::format::internal
