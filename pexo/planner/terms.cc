// Term planning: scalars, variables, collection literals and comprehensions. Numbers and strings share
// the static-string table; collection literals take their keys and elements in value order.
#include "pexo/ast/text.h"
#include "pexo/planner/planner_internal.h"

namespace pexo::planner::detail {

Status Impl::planTerm(const TermPtr& t, PlanIter iter) { return planValue(*t->get(), t->Loc(), iter); }

// Planning works by continuation: the statements that compute the value go into the current block,
// ltarget is set to the operand that holds it, and iter then plans whatever uses that operand. A
// continuation must take ltarget before it plans another term, because the next one overwrites it.
Status Impl::planValue(const ast::Value& v, const ast::LocationPtr& at, PlanIter iter) {
  // Nested terms recurse through here, and each continuation adds its own frames on top, so the
  // depth is checked before anything is appended.
  OSTREL_RETURN_IF_ERROR(checkStack());
  switch (v.kind()) {
    case ast::ValueKind::kNull: {
      ir::Local l = newLocal();
      auto s = Make<ir::MakeNullStmt>();
      s->Target = l;
      appendStmt(std::move(s));
      ltarget = l;
      return iter();
    }
    // Booleans and strings are operands in themselves and need neither a local nor a statement,
    // while null and numbers have to be built into a fresh local at run time.
    case ast::ValueKind::kBoolean:
      ltarget = ir::Bool(v.As<ast::Boolean>()->value());
      return iter();
    case ast::ValueKind::kNumber: {
      // The number stays as its source text in the table; the statement names the entry from which
      // the value is made when the plan runs.
      int64_t index = getStringConst(v.As<ast::Number>()->text());
      ir::Local l = newLocal();
      auto s = Make<ir::MakeNumberRefStmt>();
      s->Index = index;
      s->Target = l;
      appendStmt(std::move(s));
      ltarget = l;
      return iter();
    }
    case ast::ValueKind::kString:
      ltarget = ir::StringIndex(getStringConst(v.As<ast::StringValue>()->text()));
      return iter();
    case ast::ValueKind::kVar:
      return planVar(*v.As<ast::Var>(), iter);
    case ast::ValueKind::kRef:
      return planRef(*v.As<ast::Ref>(), iter);
    case ast::ValueKind::kArray:
      return planArray(*v.As<ast::Array>(), iter);
    case ast::ValueKind::kSetComprehension: {
      loc = at;
      const auto& c = *v.As<ast::SetComprehension>();
      ir::Local t = newLocal();
      // The empty set is made in the enclosing block, before planComprehension opens one of its
      // own, so the target holds a set even when the body has no solution.
      appendStmt(MakeSetStmt(t));
      return planComprehension(
          c.Body,
          [&]() -> Status {
            return planTerm(c.Term, [&]() -> Status {
              appendStmt(MakeSetAdd(ltarget, t));
              return ostrel::OkStatus();
            });
          },
          t, iter);
    }
    case ast::ValueKind::kArrayComprehension: {
      loc = at;
      const auto& c = *v.As<ast::ArrayComprehension>();
      ir::Local t = newLocal();
      // The capacity is 0 because the number of solutions is known only at run time. Each solution
      // appends one element, so equal elements are kept, unlike in the set case.
      appendStmt(MakeArrayStmt(0, t));
      return planComprehension(
          c.Body,
          [&]() -> Status {
            return planTerm(c.Term, [&]() -> Status {
              auto s = Make<ir::ArrayAppendStmt>();
              s->Value = ltarget;
              s->Array = t;
              appendStmt(std::move(s));
              return ostrel::OkStatus();
            });
          },
          t, iter);
    }
    case ast::ValueKind::kObjectComprehension: {
      loc = at;
      const auto& c = *v.As<ast::ObjectComprehension>();
      ir::Local t = newLocal();
      appendStmt(MakeObjectStmt(t));
      return planComprehension(
          c.Body,
          [&]() -> Status {
            return planTerm(c.Key, [&]() -> Status {
              // Copied, since planning the value below replaces ltarget.
              ir::Operand key = ltarget;
              return planTerm(c.Value, [&]() -> Status {
                // Different solutions may give the same key. The interpreter in testutil.cc shows
                // the effect: "a" with 1 twice goes on, "a" with 1 and then 2 stops with a
                // conflict.
                auto s = Make<ir::ObjectInsertOnceStmt>();
                s->Key = key;
                s->Value = ltarget;
                s->Object = t;
                appendStmt(std::move(s));
                return ostrel::OkStatus();
              });
            });
          },
          t, iter);
    }
    default:
      break;
  }
  // Objects and sets are found by cast instead of by a case label; a value that is neither ends
  // planning with an error.
  if (const auto* o = v.As<ast::Object>()) return planObject(*o, iter);
  if (const auto* s = v.As<ast::Set>()) return planSet(*s, iter);
  return ostrel::Unexpected(ostrel::Errorf("%s term not implemented", ast::ValueName(v)));
}

Status Impl::planVar(const ast::Var& v, PlanIter iter) {
  std::optional<ir::Local> l = vars.Get(v.name());
  // An unknown name gets a new local and is recorded, so later uses in the same scope share it. No
  // statement is emitted here, so the local may still be undefined at run time.
  if (!l) {
    l = newLocal();
    vars.Put(v.name(), *l);
  }
  ltarget = *l;
  return iter();
}

// For [7, x] with x already known, this emits the array with capacity 2, the number 7 into a
// local, its append and then the append of x's local; iter finds the array's local in ltarget.
Status Impl::planArray(const ast::Array& a, PlanIter iter) {
  ir::Local t = newLocal();
  appendStmt(MakeArrayStmt(static_cast<int32_t>(a.Len()), t));
  return planArrayRec(a, 0, t, iter);
}

Status Impl::planArrayRec(const ast::Array& a, size_t index, ir::Local target, PlanIter iter) {
  if (index == a.Len()) {
    ltarget = target;
    return iter();
  }
  const TermPtr& e = a.Elem(index);
  // The remaining elements are planned inside this continuation, so they land in whichever block
  // is current once the element is ready. That also keeps the appends in index order.
  return planValue(*e->get(), e->Loc(), [&]() -> Status {
    auto s = Make<ir::ArrayAppendStmt>();
    s->Value = ltarget;
    s->Array = target;
    appendStmt(std::move(s));
    return planArrayRec(a, index + 1, target, iter);
  });
}

Status Impl::planObject(const ast::Object& o, PlanIter iter) {
  ir::Local t = newLocal();
  appendStmt(MakeObjectStmt(t));
  // This vector must live until the recursion ends, as planObjectRec passes it on by reference.
  const std::vector<TermPtr> keys = o.Keys();
  return planObjectRec(o, 0, keys, t, iter);
}

Status Impl::planObjectRec(const ast::Object& o, size_t index, const std::vector<TermPtr>& keys, ir::Local target,
                           PlanIter iter) {
  if (index == keys.size()) {
    ltarget = target;
    return iter();
  }
  const TermPtr& k = keys[index];
  return planValue(*k->get(), k->Loc(), [&]() -> Status {
    ir::Operand key = ltarget;
    TermPtr value = o.Get(*k);
    return planValue(*value->get(), value->Loc(), [&]() -> Status {
      appendStmt(MakeObjectInsert(key, ltarget, target));
      return planObjectRec(o, index + 1, keys, target, iter);
    });
  });
}

Status Impl::planSet(const ast::Set& s, PlanIter iter) {
  ir::Local t = newLocal();
  appendStmt(MakeSetStmt(t));
  std::vector<TermPtr> elems;
  elems.reserve(s.Len());
  for (const auto& m : s.Slice()) elems.push_back(m.term);
  return planSetRec(elems, 0, t, iter);
}

Status Impl::planSetRec(const std::vector<TermPtr>& elems, size_t index, ir::Local target, PlanIter iter) {
  if (index == elems.size()) {
    ltarget = target;
    return iter();
  }
  const TermPtr& e = elems[index];
  return planValue(*e->get(), e->Loc(), [&]() -> Status {
    appendStmt(MakeSetAdd(ltarget, target));
    return planSetRec(elems, index + 1, target, iter);
  });
}

// Plans the body into a block of its own, with closure adding one solution to target. The new
// variable scope keeps names first seen in the body from reaching the code that follows.
Status Impl::planComprehension(const ast::Body& body, PlanIter closure, ir::Local target, PlanIter iter) {
  vars.Push();
  ir::Block* prev = curr;
  auto block = std::make_unique<ir::Block>();
  curr = block.get();
  ast::LocationPtr prevLoc = loc;
  OSTREL_RETURN_IF_ERROR(planQuery(body, 0, closure));
  // The enclosing block, location and scope come back before the block statement is appended;
  // otherwise the statement would go into the very block it is meant to hold. iter then continues
  // in the enclosing block, where target is complete.
  curr = prev;
  loc = prevLoc;
  vars.Pop();
  std::vector<ir::BlockPtr> blocks;
  blocks.push_back(std::move(block));
  appendStmt(MakeBlockStmt(std::move(blocks)));
  ltarget = target;
  return iter();
}

}  // namespace pexo::planner::detail
