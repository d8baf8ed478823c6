// Expression planning: dispatch, negation, logical and/or, terms as conditions, every, and with.
#include "pexo/planner/planner_internal.h"

namespace pexo::planner::detail {

namespace {

// The root variable's name of a with target ("input", "data", or another).
std::string_view RootName(const ast::Ref& ref) {
  // An empty reference, or one that starts with something other than a variable, gives an empty
  // name, which matches neither document.
  const auto* v = ref.empty() ? nullptr : ref[0]->get()->As<ast::Var>();
  return v != nullptr ? v->name() : std::string_view();
}

}  // namespace

// The order of the tests matters. `with` comes first so that its replacements cover a negation
// too: `not p with input as x` becomes a with around the not. planWithRec and planNot then come
// back here with that layer removed.
Status Impl::planExpr(const ast::ExprPtr& e, PlanIter iter) {
  OSTREL_RETURN_IF_ERROR(checkStack());
  if (!e->With.empty()) return planWith(e, iter);
  if (e->Negated || std::holds_alternative<ast::Rc<ast::Not>>(e->Terms)) return planNot(e, iter);
  if (const auto* a = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e->Terms); a != nullptr && *a) {
    return planExprLogicalAnd(**a, iter);
  }
  if (const auto* o = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e->Terms); o != nullptr && *o) {
    return planExprLogicalOr(**o, iter);
  }
  if (e->IsCall()) return planExprCall(*e, iter);
  if (const auto* ev = std::get_if<std::shared_ptr<ast::Every>>(&e->Terms); ev != nullptr && *ev) {
    return planExprEvery(**ev, iter);
  }
  if (const TermPtr* t = e->SingleTerm(); t != nullptr && *t) return planExprTerm(*t, iter);
  return ostrel::Unexpected(ostrel::Errorf("illegal expression: %s", e->String()));
}

// Both forms plan the negated part into a block of its own, which NotStmt turns round, and plan
// `iter` after it, outside the block. Nothing bound under the negation is thus handed on to the
// rest of the query.
Status Impl::planNot(const ast::ExprPtr& e, PlanIter iter) {
  if (const auto* n = std::get_if<ast::Rc<ast::Not>>(&e->Terms)) {
    if (!*n) return ostrel::Unexpected(ostrel::Error("illegal expression: empty negation"));
    ir::Local r = newLocal();
    // The block is still detached from the plan, so the reset appended below runs before it
    // although it is made later.
    OSTREL_ASSIGN_OR_RETURN(ir::BlockPtr block, planBodyAsScope((*n)->Body, r));
    // Ends the block as undefined unless the body set r, so that NotStmt judges the body by r
    // alone.
    block->Stmts.push_back(MakeIsDefined(r));
    // The body's end sets r only where the body held; a value left by an earlier pass over this
    // statement (an enclosing scan, a sibling block reusing the local) must not count.
    appendStmt(MakeReset(r));
    auto s = Make<ir::NotStmt>();
    s->Block = std::move(block);
    appendStmt(std::move(s));
    return iter();
  }
  auto s = Make<ir::NotStmt>();
  s->Block = std::make_unique<ir::Block>();
  ir::Block* saved = curr;
  curr = s->Block.get();
  // The empty continuation ends the block right after the complement: all that counts is whether
  // that point is reached.
  OSTREL_RETURN_IF_ERROR(planExpr(e->Complement(), []() -> Status { return ostrel::OkStatus(); }));
  curr = saved;
  appendStmt(std::move(s));
  return iter();
}

// One local serves both sides because each operand resets it before use and tests it before the
// next begins.
Status Impl::planExprLogicalAnd(const ast::LogicalAnd& e, PlanIter iter) {
  ir::Local c = newLocal();
  OSTREL_RETURN_IF_ERROR(planLogicalOperand(e.Lhs, c));
  OSTREL_RETURN_IF_ERROR(planLogicalOperand(e.Rhs, c));
  return iter();
}

// The body gets its own block so that a failure leaves only that block, and the test of `cond`
// after it decides. A body that holds for several bindings therefore still lets the query go on
// once.
Status Impl::planLogicalOperand(const ast::Body& body, ir::Local cond) {
  appendStmt(MakeReset(cond));
  OSTREL_ASSIGN_OR_RETURN(ir::BlockPtr block, planBodyAsScope(body, cond));
  std::vector<ir::BlockPtr> blocks;
  blocks.push_back(std::move(block));
  appendStmt(MakeBlockStmt(std::move(blocks)));
  appendStmt(MakeIsDefined(cond));
  return ostrel::OkStatus();
}

Status Impl::planExprLogicalOr(const ast::LogicalOr& e, PlanIter iter) {
  ir::Local c = newLocal();
  appendStmt(MakeReset(c));
  OSTREL_ASSIGN_OR_RETURN(ir::BlockPtr lhs, planBodyAsScope(e.Lhs, c));
  std::vector<ir::BlockPtr> left;
  left.push_back(std::move(lhs));
  appendStmt(MakeBlockStmt(std::move(left)));
  OSTREL_ASSIGN_OR_RETURN(ir::BlockPtr rhs, planBodyAsScope(e.Rhs, c));
  // When the left side held, the break ends both blocks and the right side is skipped.
  std::vector<ir::BlockPtr> test;
  // Break(1) leaves this block and the outer one around it. When c is undefined, IsDefined ends
  // just this inner block and control moves on to the right side, with c still unset.
  test.push_back(BlockOf(MakeIsDefined(c), MakeBreak(1)));
  std::vector<ir::BlockPtr> right;
  right.push_back(std::move(rhs));
  std::vector<ir::BlockPtr> outer;
  outer.push_back(BlockOf(MakeBlockStmt(std::move(test)), MakeBlockStmt(std::move(right))));
  curr->Stmts.push_back(MakeBlockStmt(std::move(outer)));
  // c is undefined here only if neither side held, and the whole expression then fails.
  appendStmt(MakeIsDefined(c));
  return iter();
}

// Returns a block not yet attached to the plan; the caller places it. Variables bound in the body
// go out of scope with it. `result` is set to true when the body holds but is never cleared here,
// so callers must reset it before the block runs.
ostrel::Result<ir::BlockPtr> Impl::planBodyAsScope(const ast::Body& body, ir::Local result) {
  ir::Block* saved = curr;
  auto block = std::make_unique<ir::Block>();
  curr = block.get();
  vars.Push();
  Status st = planQuery(body, 0, [&]() -> Status {
    appendStmt(MakeAssignVar(ir::Bool(true), result));
    return ostrel::OkStatus();
  });
  vars.Pop();
  curr = saved;
  if (!st) return ostrel::Unexpected(st.error());
  return block;
}

Status Impl::planExprTerm(const TermPtr& t, PlanIter iter) {
  const ast::Value* v = t->get();
  // A literal false breaks out of the current block. The continuation is still planned, but its
  // statements come after the break and are not reached.
  if (const auto* b = v->As<ast::Boolean>(); b != nullptr && !b->value()) {
    appendStmt(MakeBreak(0));
    return iter();
  }
  if (v->kind() == ast::ValueKind::kVar || v->kind() == ast::ValueKind::kRef) {
    return planTerm(t, [&]() -> Status {
      appendStmt(MakeNotEqual(ltarget, ir::Bool(false)));
      return iter();
    });
  }
  // A call term is the compiler's to take apart (its value is the call's result, and under a negation
  // the call is made before the negation); one that reaches the planner fails instead of always holding.
  if (v->kind() == ast::ValueKind::kCall) return planTerm(t, iter);
  // Other terms hold as they stand and add no statement: 7, "a" or null as a condition is simply
  // passed over.
  return iter();
}

// Planned as "no element fails": y marks that the body held for the current element, x that some
// element failed. For [1, 2] and the body `v < 2`, 1 sets y and leaves x alone, 2 leaves y unset
// and so sets x, and the every is undefined. Over an empty collection x is never set and the every
// holds.
Status Impl::planExprEvery(const ast::Every& e, PlanIter iter) {
  if (!e.Key || !e.Value || !e.Domain)
    return ostrel::Unexpected(ostrel::Error("illegal every: missing key, value or domain"));
  ir::Local x = newLocal();
  ir::Local y = newLocal();
  appendStmt(MakeReset(x));
  OSTREL_RETURN_IF_ERROR(planTerm(e.Domain, [&]() -> Status {
    ir::Operand d = ltarget;
    // A collection leaves through the break of its type block; anything else reaches the last break.
    std::vector<ir::BlockPtr> tests;
    tests.push_back(BlockOf(Make<ir::IsArrayStmt>(), MakeBreak(1)));
    tests.push_back(BlockOf(Make<ir::IsObjectStmt>(), MakeBreak(1)));
    tests.push_back(BlockOf(Make<ir::IsSetStmt>(), MakeBreak(1)));
    tests[0]->Stmts[0]->As<ir::IsArrayStmt>()->Source = d;
    tests[1]->Stmts[0]->As<ir::IsObjectStmt>()->Source = d;
    tests[2]->Stmts[0]->As<ir::IsSetStmt>()->Source = d;
    std::vector<ir::BlockPtr> outer;
    // For the number 5 all three tests fail, and this Break(1) leaves the enclosing block as well,
    // making the every undefined. For a set, the third test's Break(1) skips this one.
    outer.push_back(BlockOf(MakeBlockStmt(std::move(tests)), MakeBreak(1)));
    appendStmt(MakeBlockStmt(std::move(outer)));
    // A constant domain is no collection: the test above already makes the every undefined.
    if (d.AsLocal() == nullptr) return ostrel::OkStatus();
    return planScan(e.Key, [&](ir::Local) -> Status {
      // Without a reset on each pass, a true left by an earlier element would hide a later
      // failure.
      appendStmt(MakeReset(y));
      ir::Block* saved = curr;
      auto block = std::make_unique<ir::Block>();
      curr = block.get();
      // The value is matched inside the same block as the body, so an element that does not unify
      // with e.Value counts as a failure.
      OSTREL_RETURN_IF_ERROR(planUnifyLocal(ltarget, e.Value, [&]() -> Status {
        return planQuery(e.Body, 0, [&]() -> Status {
          appendStmt(MakeAssignVar(ir::Bool(true), y));
          return ostrel::OkStatus();
        });
      }));
      curr = saved;
      std::vector<ir::BlockPtr> blocks;
      blocks.push_back(std::move(block));
      appendStmt(MakeBlockStmt(std::move(blocks)));
      // Ends the pass for an element whose body held; only a failing one gets as far as setting x.
      appendStmt(MakeIsUndefined(y));
      appendStmt(MakeAssignVar(ir::Bool(true), x));
      return ostrel::OkStatus();
    });
  }));
  appendStmt(MakeIsUndefined(x));
  return iter();
}

// Sorts the modifiers into function replacements, which change how calls are planned, and document
// targets, which become WithStmts at run time. Both must cover the expression but not what follows
// it, although the rest of the query is planned inside the same nested blocks.
Status Impl::planWith(const ast::ExprPtr& e, PlanIter iter) {
  MocksStack::Frame replacements;
  std::vector<std::string> replacementVars;
  std::vector<TermPtr> targets;
  std::vector<TermPtr> values;
  for (const ast::WithPtr& w : e->With) {
    const ast::Ref* ref = w && w->Target ? w->Target->get()->As<ast::Ref>() : nullptr;
    if (ref == nullptr || ref->empty() || !w->Value) return ostrel::Unexpected(ostrel::Error("invalid with target"));
    // Asked before the root is looked at, so a function under data is replaced as a function and
    // not patched into the document.
    if (isFunctionOrBuiltin(*ref)) {
      if (const ast::Var* v = VarOf(w->Value)) replacementVars.emplace_back(v->name());
      // Keyed by the reference's text, the form in which planExprCall looks up its operator.
      replacements[ref->String()] = w->Value;
    } else if (RootName(*ref) == "data" || RootName(*ref) == "input") {
      targets.push_back(w->Target);
      values.push_back(w->Value);
    } else {
      replacements[ref->String()] = w->Value;
    }
  }

  // The values are planned before any replacement is pushed, so a value that calls a replaced
  // function still gets the original.
  return planTermSlice(values, [&](const std::vector<ir::Operand>& operands) -> Status {
    mocks.PushFrame(replacements);
    std::vector<std::vector<int64_t>> paths;
    std::set<std::string> roots;
    std::vector<const ast::Ref*> dataTargets;
    for (const TermPtr& t : targets) {
      const ast::Ref& ref = *t->get()->As<ast::Ref>();
      std::vector<int64_t> path;
      // The root is left out of the path, as WithStmt names it by its local: `input.a.b` gives the
      // constants for "a" and "b", plain `input` an empty path.
      for (size_t i = 1; i < ref.size(); ++i) {
        const auto* s = ref[i]->get()->As<ast::StringValue>();
        if (s == nullptr) return ostrel::Unexpected(ostrel::Error("invalid with target"));
        path.push_back(getStringConst(s->text()));
      }
      paths.push_back(std::move(path));
      roots.emplace(RootName(ref));
      if (RootName(ref) == "data") dataTargets.push_back(&ref);
    }
    std::vector<std::pair<ir::Local, ir::Local>> saved;
    // Copies each root once, however many targets it has, before the first WithStmt changes it;
    // planWithUndoRec restores from these copies.
    for (const std::string& root : roots) {
      ir::Local l = vars.GetOrEmpty(root);
      ir::Local s = newLocal();
      appendStmt(MakeAssignVar(l, s));
      saved.emplace_back(l, s);
    }
    // With only input targets, or data targets where no rules lie, there is nothing to hide and
    // the pushes are skipped.
    bool shadowing = !replacements.empty();
    for (const ast::Ref* dt : dataTargets) shadowing = shadowing || rules.Lookup(dt->span()) != nullptr;
    auto push = [&] {
      if (!shadowing) return;
      funcs.Push(replacementVars);
      for (const ast::Ref* dt : dataTargets) rules.Push(dt->span());
    };
    auto pop = [&] {
      if (!shadowing) return;
      funcs.Pop();
      // Popped in reverse, since targets such as data.a and data.a.b may nest.
      for (auto it = dataTargets.rbegin(); it != dataTargets.rend(); ++it) rules.Pop((*it)->span());
    };
    push();

    Status st = planWithRec(e, paths, operands, targets, 0, [&]() -> Status {
      // The rest of the query runs without the replacements, shadows and function scope.
      mocks.PopFrame();
      pop();
      return planWithUndoRec(saved, 0, [&]() -> Status {
        // The status is held back until the frames are pushed again, so that the pops after
        // planWithRec find them in place whether `iter` succeeded or not.
        Status rest = iter();
        mocks.PushFrame(replacements);
        push();
        return rest;
      });
    });
    mocks.PopFrame();
    pop();
    return st;
  });
}

// Nests one WithStmt per target, the first outermost, so later targets apply on top of earlier
// ones. Two targets give with(0) { with(1) { expression, then the rest } }.
Status Impl::planWithRec(const ast::ExprPtr& e, const std::vector<std::vector<int64_t>>& paths,
                         const std::vector<ir::Operand>& values, const std::vector<TermPtr>& targets, size_t index,
                         PlanIter iter) {
  if (index >= targets.size()) {
    // The expression is shared, so the modifiers are cleared on a copy; left in place, they would
    // send planExpr back to planWith without end.
    auto plain = std::make_shared<ast::Expr>(*e);
    plain->With.clear();
    return planExpr(plain, iter);
  }
  ir::Block* saved = curr;
  auto block = std::make_unique<ir::Block>();
  curr = block.get();
  OSTREL_RETURN_IF_ERROR(planWithRec(e, paths, values, targets, index + 1, iter));
  curr = saved;
  auto w = Make<ir::WithStmt>();
  w->Local = vars.GetOrEmpty(RootName(*targets[index]->get()->As<ast::Ref>()));
  w->Path = paths[index];
  w->Value = values[index];
  w->Block = std::move(block);
  appendStmt(std::move(w));
  return ostrel::OkStatus();
}

// The rest of the query sits inside the with blocks, where the roots are still changed, so each
// root is replaced once more by its saved copy. Targets under both input and data give two nested
// statements around `iter`.
Status Impl::planWithUndoRec(const std::vector<std::pair<ir::Local, ir::Local>>& saved, size_t index, PlanIter iter) {
  if (index >= saved.size()) return iter();
  ir::Block* prev = curr;
  auto block = std::make_unique<ir::Block>();
  curr = block.get();
  OSTREL_RETURN_IF_ERROR(planWithUndoRec(saved, index + 1, iter));
  curr = prev;
  auto w = Make<ir::WithStmt>();
  w->Local = saved[index].first;
  // No path is set, so the saved copy replaces the whole document, not a part of it.
  w->Value = saved[index].second;
  w->Block = std::move(block);
  appendStmt(std::move(w));
  return ostrel::OkStatus();
}

}  // namespace pexo::planner::detail
