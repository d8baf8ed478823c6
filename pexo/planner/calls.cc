// Call planning: equality as unification, replaced operators, functions defined by rules, and built-ins
// (plain or relations).
#include "pexo/ast/builtins.h"
#include "pexo/planner/planner_internal.h"
#include "pexo/types/types.h"

namespace pexo::planner::detail {

namespace {

// A built-in without a declaration counts as taking no operands and, below, as void.
int BuiltinArity(const ast::Builtin& b) { return b.Decl ? static_cast<int>(b.Decl->Arity()) : 0; }
bool BuiltinVoid(const ast::Builtin& b) { return !b.Decl || b.Decl->Result() == nullptr; }

ostrel::Error WrongOperands(size_t n, int arity) {
  return ostrel::Errorf("illegal call: wrong number of operands: got %d, want %d)", n, arity);
}

bool UnderRoot(const ast::Ref& r, std::string_view root) {
  const auto* v = r.empty() ? nullptr : r[0]->get()->As<ast::Var>();
  return v != nullptr && v->name() == root;
}

}  // namespace

// The checks run in a fixed order: equality first, so a replacement never applies to it, then the
// replacements in force, then rules, then built-ins. An operator that is no reference has an empty
// name.
Status Impl::planExprCall(const ast::Expr& e, PlanIter iter) {
  const std::vector<TermPtr>& terms = *e.CallTerms();
  if (terms.empty() || !terms[0]) return ostrel::Unexpected(ostrel::Errorf("illegal call: unknown operator %q", ""));
  const ast::Ref* op = terms[0]->get()->As<ast::Ref>();
  const std::string name = op != nullptr ? op->String() : std::string();
  ast::TermSpan operands = ast::TermSpan(terms).subspan(1);

  if (name == ast::Equality().Name) {
    if (operands.size() != 2) return ostrel::Unexpected(WrongOperands(operands.size(), 2));
    return planUnify(operands[0], operands[1], iter);
  }

  if (TermPtr r = mocks.Lookup(name)) {
    const ast::Value* rv = r->get();
    const RuleTrie* opNode = op != nullptr ? rules.Lookup(op->span()) : nullptr;
    auto decl = decls.find(name);
    // A variable has no arity of its own, so the operand count is judged by the operator it
    // replaces: its rules if there are any, else the built-in's declaration.
    if (rv->kind() == ast::ValueKind::kVar) {
      int arity = 0;
      if (opNode != nullptr) {
        arity = opNode->Arity();
      } else if (decl != decls.end() && decl->second) {
        arity = BuiltinArity(*decl->second);
      }
      return planExprCallValue(r, arity, operands, iter);
    }
    if (const auto* rref = rv->As<ast::Ref>()) {
      if (!UnderRoot(*rref, "data") && !UnderRoot(*rref, "input")) {
        // A reference outside the documents names a built-in.
        const std::string rname = rref->String();
        auto rdecl = decls.find(rname);
        if (rdecl == decls.end() || !rdecl->second) {
          return ostrel::Unexpected(ostrel::Errorf("illegal replacement of operator %q by %s", name, r->String()));
        }
        externs[rname] = rdecl->second;
        // A void replacement is called for its effect only: its result is never set, so it is not tested.
        return planExprCallFunc(rname, BuiltinArity(*rdecl->second), BuiltinVoid(*rdecl->second), operands, iter, {});
      }
      // Only a rule with parameters is called here. One of arity 0 falls through and is planned as
      // a plain value.
      const RuleTrie* node = rules.Lookup(rref->span());
      if (node != nullptr && node->Arity() > 0) {
        mocks.Push();  // no replacement is in force inside the replacement function
        auto f = planRules(node->Rules());
        mocks.Pop();
        // The error is looked at after the pop, so the replacement stack is balanced on failure
        // too.
        if (!f) return ostrel::Unexpected(f.error());
        // Functions made from rules take the default operands ahead of the call's own; built-ins
        // start from an empty list.
        return planExprCallFunc(*f, node->Arity(), false, operands, iter, defaultOperands());
      }
    }
    if (decl != decls.end() && decl->second) return planExprCallValue(r, BuiltinArity(*decl->second), operands, iter);
    if (opNode != nullptr) return planExprCallValue(r, opNode->Arity(), operands, iter);
    return ostrel::Unexpected(ostrel::Errorf("illegal replacement of operator %q by %s", name, r->String()));
  }

  std::string f;
  int arity = 0;
  bool relation = false;
  bool isVoid = false;
  std::vector<ir::Operand> args;
  const RuleTrie* node = op != nullptr ? rules.Lookup(op->span()) : nullptr;
  // Rules win over a built-in of the same name; a node that holds no rules leaves the name to the
  // built-ins.
  if (node != nullptr && !node->Rules().empty()) {
    OSTREL_ASSIGN_OR_RETURN(f, planRules(node->Rules()));
    arity = node->Arity();
    args = defaultOperands();
  } else {
    auto decl = decls.find(name);
    if (decl == decls.end() || !decl->second) {
      return ostrel::Unexpected(ostrel::Errorf("illegal call: unknown operator %q", name));
    }
    relation = decl->second->Relation;
    arity = BuiltinArity(*decl->second);
    isVoid = BuiltinVoid(*decl->second);
    externs[name] = decl->second;
    f = name;
  }
  const size_t n = operands.size();
  // One operand beyond the arity is allowed and receives the output. With arity 2, calls with 2 or
  // 3 operands pass, and 1 or 4 are errors.
  if (n < static_cast<size_t>(arity) || n > static_cast<size_t>(arity) + 1) {
    return ostrel::Unexpected(WrongOperands(n, arity));
  }
  if (relation) return planExprCallRelation(f, arity, operands, iter, std::move(args));
  return planExprCallFunc(f, arity, isVoid, operands, iter, std::move(args));
}

// Plans the operands from left to right, each inside the continuation of the one before, then
// hands `next` the whole list. Entries already in `args` stay in front: defaults [a, b] and
// operands x, y give [a, b, x, y].
Status Impl::planCallArgs(ast::TermSpan terms, size_t index, std::vector<ir::Operand>& args, TermSliceIter next) {
  if (index >= terms.size()) return next(args);
  return planTerm(terms[index], [&]() -> Status {
    // ltarget is copied at once, since planning the next operand overwrites it. The pop afterwards
    // leaves the shared list as this level found it.
    args.push_back(ltarget);
    Status st = planCallArgs(terms, index + 1, args, next);
    args.pop_back();
    return st;
  });
}

// With exactly `arity` operands the call is a condition and a false result ends it. With one more,
// the result is unified with the last operand instead and not tested, so `f(x, y)` can bind y to
// false.
Status Impl::planExprCallFunc(const std::string& name, int arity, bool isVoid, ast::TermSpan operands, PlanIter iter,
                              std::vector<ir::Operand> args) {
  const size_t n = operands.size();
  if (n == static_cast<size_t>(arity)) {
    return planCallArgs(operands, 0, args, [&](const std::vector<ir::Operand>& list) -> Status {
      ir::Local res = newLocal();
      ltarget = res;
      appendStmt(MakeCall(name, list, res));
      if (!isVoid) appendStmt(MakeNotEqual(res, ir::Bool(false)));
      return iter();
    });
  }
  if (n == static_cast<size_t>(arity) + 1) {
    return planCallArgs(operands.first(n - 1), 0, args, [&](const std::vector<ir::Operand>& list) -> Status {
      ir::Local res = newLocal();
      appendStmt(MakeCall(name, list, res));
      return planUnifyLocal(res, operands[n - 1], iter);
    });
  }
  // Direct calls have had their operand count checked, but a replacement brings its own arity: 2
  // operands for a replacement that takes 3 end here.
  return ostrel::Unexpected(ostrel::Error("impossible replacement, arity mismatch"));
}

// A relation returns a collection. Without an output operand the call holds if the collection has
// any element; with one, the rest of the query is planned inside a scan of its values.
Status Impl::planExprCallRelation(const std::string& name, int arity, ast::TermSpan operands, PlanIter iter,
                                  std::vector<ir::Operand> args) {
  const size_t n = operands.size();
  if (n == static_cast<size_t>(arity)) {
    return planCallArgs(operands, 0, args, [&](const std::vector<ir::Operand>& list) -> Status {
      ir::Local res = newLocal();
      ltarget = res;
      appendStmt(MakeCall(name, list, res));
      ir::Local l = newLocal();
      auto len = Make<ir::LenStmt>();
      len->Source = res;
      len->Target = l;
      appendStmt(std::move(len));
      ir::Local z = newLocal();
      auto zero = Make<ir::MakeNumberIntStmt>();
      zero->Value = 0;
      zero->Target = z;
      appendStmt(std::move(zero));
      // A length of 0 stops the query here; a length of 3 lets it go on once, not three times.
      appendStmt(MakeNotEqual(l, z));
      return iter();
    });
  }
  // planExprCall has already limited the count, so the only case left is arity + 1. The scan is
  // passed just the output operand, so the collection has to be in ltarget.
  return planCallArgs(operands.first(n - 1), 0, args, [&](const std::vector<ir::Operand>& list) -> Status {
    ir::Local res = newLocal();
    ltarget = res;
    appendStmt(MakeCall(name, list, res));
    return planScanValues(operands[n - 1], [&](ir::Local) -> Status { return iter(); });
  });
}

// Stands in for a call whose operator is replaced by a value. The operands are still planned,
// ahead of the value, but their results are not passed to anything; the value is then tested
// against false or unified with the output operand.
Status Impl::planExprCallValue(const TermPtr& value, int arity, ast::TermSpan operands, PlanIter iter) {
  const size_t n = operands.size();
  std::vector<ir::Operand> args;
  if (n == static_cast<size_t>(arity)) {
    return planCallArgs(operands, 0, args, [&](const std::vector<ir::Operand>&) -> Status {
      return planTerm(value, [&]() -> Status {
        appendStmt(MakeNotEqual(ltarget, ir::Bool(false)));
        return iter();
      });
    });
  }
  if (n == static_cast<size_t>(arity) + 1) {
    return planCallArgs(operands.first(n - 1), 0, args, [&](const std::vector<ir::Operand>&) -> Status {
      return planTerm(value, [&]() -> Status { return planUnifyLocal(ltarget, operands[n - 1], iter); });
    });
  }
  return ostrel::Unexpected(ostrel::Error("impossible replacement, arity mismatch"));
}

}  // namespace pexo::planner::detail
