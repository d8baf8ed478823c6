// Reference planning. A reference into the data document is served key by key either by rules (plan
// functions) or by the base document read through the data local; ground keys wait in a BasePtr path
// until a base document is really read. A variable key enumerates the rule trie's keys at plan time and
// then scans the base keys no rule defines.
#include "pexo/planner/planner_internal.h"

namespace pexo::planner::detail {

namespace {

// The local an operand holds; a step that scans or builds a base pointer needs one.
ostrel::Result<ir::Local> LocalOf(const ir::Operand& op, std::string_view what) {
  if (const auto* l = std::get_if<ir::Local>(&op.Value)) return *l;
  return ostrel::Unexpected(ostrel::Errorf("illegal ref: %s of %s is not a local", what, ir::String(op.Value)));
}

std::vector<ir::BlockPtr> Blocks(ir::BlockPtr a) {
  std::vector<ir::BlockPtr> out;
  out.push_back(std::move(a));
  return out;
}

std::vector<ir::BlockPtr> Blocks(ir::BlockPtr a, ir::BlockPtr b) {
  std::vector<ir::BlockPtr> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

}  // namespace

// Routes on the head variable. `data` goes to planRefData, which can mix rules and base document,
// while any other head must already have a local and is walked from there by planRefRec. An empty
// reference or a head that is not a variable is an error.
Status Impl::planRef(const ast::Ref& ref, PlanIter iter) {
  OSTREL_RETURN_IF_ERROR(checkStack());
  const ast::Var* head = ref.empty() ? nullptr : VarOf(ref[0]);
  if (head == nullptr) return ostrel::Unexpected(ostrel::Error("illegal ref: non-var head"));
  if (head->name() == "data") {
    // The trie child for `data` may be null when nothing was inserted under it; planRefData then
    // reads the base document alone.
    BasePtr base{vars.GetOrEmpty("data"), {}};
    return planRefData(rules.Get(ref[0]->get()), base, ref.span(), 1, iter);
  }
  // A bare `input` has no later dot or scan that could fail, so its presence is tested explicitly
  // here.
  if (ref.size() == 1 && head->name() == "input") appendStmt(MakeIsDefined(vars.GetOrEmpty("input")));
  std::optional<ir::Local> l = vars.Get(head->name());
  if (!l) return ostrel::Unexpected(ostrel::Error("illegal ref: unsafe head"));
  ltarget = *l;
  return planRefRec(ref.span(), 1, iter);
}

// Walks the reference with `ltarget` as the value reached so far: each step replaces it and plans
// the next step inside its continuation. Thus `iter` is planned at the innermost point, with
// `ltarget` holding the final value.
Status Impl::planRefRec(ast::TermSpan ref, size_t index, PlanIter iter) {
  if (index >= ref.size()) return iter();
  OSTREL_RETURN_IF_ERROR(checkStack());
  // A term with variables not yet bound has to enumerate keys; one whose variables are all bound
  // is a single lookup, even if it is not ground.
  if (unseenVars(ref[index])) {
    return planScan(ref[index], [&](ir::Local) -> Status { return planRefRec(ref, index + 1, iter); });
  }
  return planDot(ref[index], [&]() -> Status { return planRefRec(ref, index + 1, iter); });
}

Status Impl::planDot(const TermPtr& key, PlanIter iter) {
  // Planning the key overwrites `ltarget`, so the value being indexed is saved first.
  ir::Operand source = ltarget;
  return planValue(*key->get(), key->Loc(), [&]() -> Status {
    ir::Local t = newLocal();
    appendStmt(MakeDot(source, ltarget, t));
    ltarget = t;
    return iter();
  });
}

// Plans `iter` inside the scan's block, so whatever follows the reference runs once per matching
// entry. Unifying the key local with `key` either binds its variables or filters the entries.
Status Impl::planScan(const TermPtr& key, LocalIter iter) {
  OSTREL_ASSIGN_OR_RETURN(ir::Local source, LocalOf(ltarget, "scan source"));
  ir::Local k = newLocal();
  ir::Local v = newLocal();
  auto scan = Make<ir::ScanStmt>();
  scan->Source = source;
  scan->Key = k;
  scan->Value = v;
  scan->Block = std::make_unique<ir::Block>();
  ir::Block* saved = curr;
  curr = scan->Block.get();
  OSTREL_RETURN_IF_ERROR(planUnifyLocal(k, key, [&]() -> Status {
    // Unification may have moved `ltarget`; callers, among them planRefData, expect the entry's
    // value there when `iter` starts.
    ltarget = v;
    return iter(k);
  }));
  // The scan is appended to the block that was current on entry, so `curr` must go back before
  // appendStmt or the scan would land inside its own body.
  curr = saved;
  appendStmt(std::move(scan));
  return ostrel::OkStatus();
}

// Same shape as planScan, but the pattern is unified with the entry's value instead of its key,
// and `iter` receives the value local.
Status Impl::planScanValues(const TermPtr& value, LocalIter iter) {
  OSTREL_ASSIGN_OR_RETURN(ir::Local source, LocalOf(ltarget, "scan source"));
  ir::Local k = newLocal();
  ir::Local v = newLocal();
  auto scan = Make<ir::ScanStmt>();
  scan->Source = source;
  scan->Key = k;
  scan->Value = v;
  scan->Block = std::make_unique<ir::Block>();
  ir::Block* saved = curr;
  curr = scan->Block.get();
  OSTREL_RETURN_IF_ERROR(planUnifyLocal(v, value, [&]() -> Status {
    ltarget = v;
    return iter(v);
  }));
  curr = saved;
  appendStmt(std::move(scan));
  return ostrel::OkStatus();
}

// The operand vector lives in this frame and is filled by reference through nested continuations,
// so `iter` must use or copy it before returning.
Status Impl::planTermSlice(const std::vector<TermPtr>& terms, TermSliceIter iter) {
  std::vector<ir::Operand> operands(terms.size());
  return planTermSliceRec(terms, operands, 0, iter);
}

Status Impl::planTermSliceRec(const std::vector<TermPtr>& terms, std::vector<ir::Operand>& operands, size_t index,
                              TermSliceIter iter) {
  if (index >= terms.size()) return iter(operands);
  return planValue(*terms[index]->get(), terms[index]->Loc(), [&]() -> Status {
    // Stored before recursing, because planning the next term overwrites `ltarget`.
    operands[index] = ltarget;
    return planTermSliceRec(terms, operands, index + 1, iter);
  });
}

// Consumes `ref` from `index` on, moving down the trie and the base pointer together. `node` is
// null once no rule lies below the current position. `iter` can be planned several times: with two
// rule keys under a variable key it is emitted twice for them and once more for the base scan.
Status Impl::planRefData(const RuleTrie* node, const BasePtr& base, ast::TermSpan ref, size_t index, PlanIter iter) {
  OSTREL_RETURN_IF_ERROR(checkStack());
  if (index >= ref.size()) return planRefDataExtent(node, &base, iter);

  // Tried only before a key has been consumed, since planRefDynamic handles the reference from its
  // start.
  if (index == 1 && node != nullptr) {
    const ast::Rc<ast::Ref> whole = ast::Ref::New(ast::TermList(ref));
    LookupPlan lp = optimizeLookup(node, *whole);
    if (lp.applies) return planRefDynamic(lp, base, ref, iter);
  }

  const TermPtr& key = ref[index];
  if (key->IsGround()) {
    const RuleTrie* child = node != nullptr ? node->Get(key->get()) : nullptr;
    std::vector<ast::RulePtr> rs = child != nullptr ? child->Rules() : std::vector<ast::RulePtr>{};
    // Once rules own this key, the base document below it is not consulted. The call yields the
    // complete value and the remaining terms are applied to it as ordinary dots and scans.
    if (!rs.empty()) {
      ir::Local x = newLocal();
      ltarget = x;
      OSTREL_ASSIGN_OR_RETURN(std::string name, planRules(std::move(rs)));
      appendStmt(MakeCall(std::move(name), defaultOperands(), x));
      ltarget = x;
      return planRefRec(ref, index + 1, iter);
    }
    // No rule here yet, so the key is only queued and no statement is emitted. For `data.a.b`
    // without rules the path grows to [a, b] before planRefDataExtent reads it.
    BasePtr next{base.local, base.path};
    next.path.push_back(key);
    return planRefData(child, next, ref, index + 1, iter);
  }

  // A key with variables: the rules' keys first, one block each in key order, then the base keys.
  // Functions are left out, as from the extent: they are no part of the data document.
  std::vector<TermPtr> virtualKeys;
  if (node != nullptr) {
    std::vector<ir::BlockPtr> blocks;
    for (const ast::ValuePtr& k : node->Children()) {
      if (node->Get(k.get())->Arity() > 0) continue;
      TermPtr kt = ast::NewTerm(k);
      virtualKeys.push_back(kt);
      auto block = std::make_unique<ir::Block>();
      ir::Block* saved = curr;
      curr = block.get();
      // Bindings made while unifying with one rule key must not be visible when the next key's
      // block is planned, or the variable would count as already bound.
      vars.Push();
      std::vector<TermPtr> replaced(ref.begin(), ref.end());
      // With the variable replaced by the concrete key, the recursion at the same index takes the
      // ground branch above, which calls the rule or descends the trie.
      replaced[index] = kt;
      OSTREL_RETURN_IF_ERROR(planValue(*k, nullptr, [&]() -> Status {
        return planUnifyLocal(ltarget, key, [&]() -> Status { return planRefData(node, base, replaced, index, iter); });
      }));
      vars.Pop();
      curr = saved;
      blocks.push_back(std::move(block));
    }
    appendStmt(MakeBlockStmt(std::move(blocks)));
  }

  // No rule key competes with the base keys, so the queued path and this key are read in one walk
  // from the base local. Planning goes on with a null node and a fresh pointer.
  if (virtualKeys.empty()) {
    ltarget = base.local;
    std::vector<TermPtr> path = base.path;
    path.push_back(key);
    return planRefRec(path, 0, [&]() -> Status {
      OSTREL_ASSIGN_OR_RETURN(ir::Local l, LocalOf(ltarget, "base document"));
      return planRefData(nullptr, BasePtr{l, {}}, ref, index + 1, iter);
    });
  }

  // The rule keys are built into a set once, ahead of the scan, so that the test inside the loop
  // is one lookup per base key.
  std::optional<ir::Local> keySet;
  {
    ast::Rc<ast::Set> s = ast::NewSet(virtualKeys);
    OSTREL_RETURN_IF_ERROR(planSet(*s, [&]() -> Status {
      keySet = std::get<ir::Local>(ltarget.Value);
      return ostrel::OkStatus();
    }));
  }
  ltarget = base.local;
  return planRefRec(base.path, 0, [&]() -> Status {
    return planScan(key, [&](ir::Local k) -> Status {
      ir::Local value = std::get<ir::Local>(ltarget.Value);
      // The dot succeeds when `k` is in the set, which makes the negation fail and skips the
      // entry. If rules define `data.a.p` and the base holds `p` and `q` under `a`, then
      // `data.a[x]` takes `p` from the rule block and only `q` from this scan.
      auto skip = Make<ir::NotStmt>();
      skip->Block = blockWithStmt(MakeDot(*keySet, k, newLocal()));
      appendStmt(std::move(skip));
      return planRefData(nullptr, BasePtr{value, {}}, ref, index + 1, iter);
    });
  });
}

Status Impl::planRefDynamic(const LookupPlan& lp, const BasePtr& base, ast::TermSpan ref, PlanIter iter) {
  // Passing a null node keeps planRefData from trying the lookup optimization again, so this
  // cannot loop.
  if (lp.ruleSets.empty()) return planRefData(nullptr, base, ref, 1, iter);
  // The call target is picked at run time, so the functions for all candidate sets must be planned
  // now; their names are not needed here.
  for (const std::vector<ast::RulePtr>& rs : lp.ruleSets) OSTREL_RETURN_IF_ERROR(planRules(rs));

  // Call the function the path selects (A); without one, read the base document at that path (B2);
  // when neither gives a value the reference is undefined. The rest of the reference applies to X.
  ir::Local x = newLocal();
  ltarget = x;
  ir::Block* outer = curr;

  auto call = Make<ir::CallDynamicStmt>();
  call->Args = {vars.GetOrEmpty("input"), vars.GetOrEmpty("data")};
  call->Path = lp.path;
  call->Result = x;
  ir::BlockPtr a = blockWithStmt(std::move(call));
  // A break counts outwards from its own block, starting at 0. Break(1) leaves `a` and the
  // enclosing `c0`, skipping both the base read and the Break(2) that follows it.
  appendStmtToBlock(MakeBreak(1), a.get());

  auto b2 = std::make_unique<ir::Block>();
  curr = b2.get();
  ltarget = vars.GetOrEmpty("data");
  // Terms up to and including this index are covered by the dynamic path. With index 3 and
  // `data.a.b[x].c`, the first four terms are read here and `c` is applied to `x` afterwards.
  const size_t covered = lp.index;
  // The continuation moves `a` and `b2` into the final structure, so it may run only once.
  return planRefRec(ref.first(covered + 1), 1, [&]() -> Status {
    appendStmt(MakeAssignVar(ltarget, x));
    appendStmt(MakeBreak(1));
    ltarget = x;
    auto c0 = std::make_unique<ir::Block>();
    appendStmtToBlock(MakeBlockStmt(Blocks(std::move(a), std::move(b2))), c0.get());
    // Reached when neither `a` nor `b2` broke out. It leaves `c0`, `c` and the block holding them,
    // which makes the whole reference undefined.
    appendStmtToBlock(MakeBreak(2), c0.get());
    auto c = std::make_unique<ir::Block>();
    appendStmtToBlock(MakeBlockStmt(Blocks(std::move(c0))), c.get());
    curr = c.get();
    OSTREL_RETURN_IF_ERROR(planRefRec(ref, covered + 1, iter));
    curr = outer;
    appendStmt(MakeBlockStmt(Blocks(std::move(c))));
    return ostrel::OkStatus();
  });
}

// Builds the full value at a data position. With a node it makes an object from the rules below;
// with a base pointer it also reads the base document. A null base means that the caller wants the
// virtual part alone, and at least one of the two must be given.
Status Impl::planRefDataExtent(const RuleTrie* node, const BasePtr* base, PlanIter iter) {
  OSTREL_RETURN_IF_ERROR(checkStack());
  ir::Local x = newLocal();
  if (node != nullptr) {
    appendStmt(MakeObjectStmt(x));
    const std::vector<ast::ValuePtr> keys = node->Children();
    bool ground = true;
    for (const ast::ValuePtr& k : keys) ground = ground && k->IsGround();
    if (ground) {
      for (const ast::ValuePtr& k : keys) {
        const RuleTrie* child = node->Get(k.get());
        if (child->Arity() > 0) continue;  // functions are not part of the data document
        std::vector<ast::RulePtr> rs = child->Rules();
        OSTREL_RETURN_IF_ERROR(planValue(*k, nullptr, [&]() -> Status {
          ir::Operand keyOp = ltarget;
          if (!rs.empty()) {
            ir::Local l = newLocal();
            OSTREL_ASSIGN_OR_RETURN(std::string name, planRules(rs));
            // The call gets its own block so that an undefined rule merely leaves its key out
            // instead of ending the whole object.
            ir::BlockPtr b = blockWithStmt(MakeCall(std::move(name), defaultOperands(), l));
            appendStmtToBlock(MakeObjectInsert(keyOp, l, x), b.get());
            appendStmt(MakeBlockStmt(Blocks(std::move(b))));
            return ostrel::OkStatus();
          }
          // Nested levels pass a null base: the base document is read once, at the level where the
          // extent was requested, and merged there.
          return planRefDataExtent(child, nullptr, [&]() -> Status {
            appendStmt(MakeObjectInsert(keyOp, ltarget, x));
            return ostrel::OkStatus();
          });
        }));
      }
    } else {
      // With a key that is not ground, entries cannot be inserted one by one under known keys. The
      // children's rules are planned together as one function whose result replaces `x`.
      std::vector<ast::RulePtr> rs;
      for (const ast::ValuePtr& k : keys) {
        std::vector<ast::RulePtr> more = node->Get(k.get())->Rules();
        rs.insert(rs.end(), more.begin(), more.end());
      }
      OSTREL_ASSIGN_OR_RETURN(std::string name, planRules(std::move(rs)));
      appendStmt(MakeBlockStmt(Blocks(blockWithStmt(MakeCall(std::move(name), defaultOperands(), x)))));
    }
    if (base == nullptr) {
      ltarget = x;
      return iter();
    }
  }
  if (base == nullptr) return ostrel::Unexpected(ostrel::Error("illegal ref: no data position to read"));

  // The base document at the pointer: merged with the virtual object when rules define part of it,
  // else the value itself. A missing base path leaves the virtual object, or makes the reference
  // undefined when no rule defines anything here.
  ir::Block* outer = curr;
  auto bb = std::make_unique<ir::Block>();
  curr = bb.get();
  ltarget = base->local;
  ir::Local y = newLocal();
  ir::Local result = y;
  // The queued keys are ground, so this walk is a chain of dots and its continuation has run,
  // setting `result`, before the code below uses it.
  OSTREL_RETURN_IF_ERROR(planRefRec(base->path, 0, [&]() -> Status {
    OSTREL_ASSIGN_OR_RETURN(ir::Local found, LocalOf(ltarget, "base document"));
    if (node != nullptr) {
      auto merge = Make<ir::ObjectMergeStmt>();
      merge->A = found;
      merge->B = x;
      merge->Target = y;
      appendStmt(std::move(merge));
    } else {
      result = found;
    }
    // Leaves `bb` and `bc`, so the fallback statement after the inner block runs only when the
    // base path is missing.
    appendStmt(MakeBreak(1));
    return ostrel::OkStatus();
  }));
  auto bc = std::make_unique<ir::Block>();
  curr = bc.get();
  appendStmt(MakeBlockStmt(Blocks(std::move(bb))));
  // Fallback for a missing base path: the virtual object is copied to `y`, so later code reads one
  // local either way. Without a node, the break leaves the outer block too.
  appendStmt(node != nullptr ? MakeAssignVar(x, y) : MakeBreak(1));
  curr = outer;
  appendStmt(MakeBlockStmt(Blocks(std::move(bc))));
  ltarget = result;
  return iter();
}

}  // namespace pexo::planner::detail
