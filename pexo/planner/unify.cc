// Unification planning: binding variables, comparing what is known, and taking arrays and objects
// apart element by element.
#include "pexo/planner/planner_internal.h"

namespace pexo::planner::detail {

namespace {

// The kinds that are planned as a term and then compared.
bool PlannedAsTerm(ast::ValueKind k) {
  // Variables, arrays and objects stay out, since the unifier binds them or takes them apart
  // without building them first.
  switch (k) {
    case ast::ValueKind::kNull:
    case ast::ValueKind::kBoolean:
    case ast::ValueKind::kNumber:
    case ast::ValueKind::kString:
    case ast::ValueKind::kRef:
    case ast::ValueKind::kSet:
    case ast::ValueKind::kSetComprehension:
    case ast::ValueKind::kArrayComprehension:
    case ast::ValueKind::kObjectComprehension:
      return true;
    default:
      return false;
  }
}

ostrel::Error NotImplemented(const TermPtr& a, const TermPtr& b) {
  return ostrel::Errorf("not implemented: unify(%s, %s)", a->String(), b->String());
}

}  // namespace

// Emits the statements that make a and b equal, then calls iter to plan what depends on the
// bindings. The left side chooses the case: for 7 = x, 7 is planned first and x is then matched
// with its local, while for [x, 7] = input.p the reference is planned first and then taken apart
// by index.
Status Impl::planUnify(const TermPtr& a, const TermPtr& b, PlanIter iter) {
  OSTREL_RETURN_IF_ERROR(checkStack());
  const ast::Value* av = a->get();
  const ast::Value* bv = b->get();
  if (PlannedAsTerm(av->kind())) {
    return planTerm(a, [&]() -> Status { return planUnifyLocal(ltarget, b, iter); });
  }
  if (const auto* v = av->As<ast::Var>()) return planUnifyVar(*v, b, iter);
  if (const auto* arr = av->As<ast::Array>()) {
    if (const auto* v = bv->As<ast::Var>()) return planUnifyVar(*v, a, iter);
    if (bv->kind() == ast::ValueKind::kRef || bv->kind() == ast::ValueKind::kArrayComprehension) {
      return planTerm(b, [&]() -> Status { return planUnifyLocalArray(ltarget, *arr, iter); });
    }
    if (const auto* barr = bv->As<ast::Array>()) {
      // Returning without calling iter leaves out everything that would follow this unification,
      // as for [x, 1] = [2].
      if (arr->Len() != barr->Len()) return ostrel::OkStatus();  // can never hold
      return planUnifyArraysRec(*arr, *barr, 0, iter);
    }
    return ostrel::Unexpected(NotImplemented(a, b));
  }
  if (const auto* obj = av->As<ast::Object>()) {
    if (const auto* v = bv->As<ast::Var>()) return planUnifyVar(*v, a, iter);
    if (bv->kind() == ast::ValueKind::kRef) {
      return planTerm(b, [&]() -> Status { return planUnifyLocalObject(ltarget, *obj, iter); });
    }
    if (bv->As<ast::Object>() != nullptr) return planUnifyObjects(a, b, iter);
  }
  return ostrel::Unexpected(NotImplemented(a, b));
}

// A known variable is compared through its local. An unknown one gets its local only after b is
// planned, and the second lookup is needed because planning b may itself bind the same name; the
// two are then compared instead of binding the name twice.
Status Impl::planUnifyVar(const ast::Var& v, const TermPtr& b, PlanIter iter) {
  if (auto l = vars.Get(v.name())) return planUnifyLocal(*l, b, iter);
  const std::string name(v.name());
  return planTerm(b, [&]() -> Status {
    if (auto l = vars.Get(name)) {
      appendStmt(MakeEqual(*l, ltarget));
    } else {
      ir::Local nl = newLocal();
      vars.Put(name, nl);
      appendStmt(MakeAssignVar(ltarget, nl));
    }
    return iter();
  });
}

// Matches a value the plan already holds with a term. When both are string or boolean constants
// the answer is known now: nothing is emitted if they agree, and a break out of the current block
// if they differ. In both cases iter is called, so the rest is still planned after the break.
Status Impl::planUnifyLocal(ir::Operand a, const TermPtr& b, PlanIter iter) {
  OSTREL_RETURN_IF_ERROR(checkStack());
  const ast::Value* bv = b->get();
  if (const auto* si = std::get_if<ir::StringIndex>(&a.Value)) {
    if (const auto* s = bv->As<ast::StringValue>()) {
      if (getStringConst(s->text()) != si->V) appendStmt(MakeBreak(0));
      return iter();
    }
  }
  if (const auto* ab = std::get_if<ir::Bool>(&a.Value)) {
    if (const auto* bb = bv->As<ast::Boolean>()) {
      if (bb->value() != ab->V) appendStmt(MakeBreak(0));
      return iter();
    }
  }
  if (PlannedAsTerm(bv->kind())) {
    return planTerm(b, [&]() -> Status {
      appendStmt(MakeEqual(a, ltarget));
      return iter();
    });
  }
  if (const auto* v = bv->As<ast::Var>()) {
    if (auto l = vars.Get(v->name())) {
      appendStmt(MakeEqual(a, *l));
      return iter();
    }
    // The new variable gets a local of its own because a may be the value local that array and
    // object matching overwrite with the next element.
    ir::Local l = newLocal();
    vars.Put(v->name(), l);
    appendStmt(MakeAssignVar(a, l));
    return iter();
  }
  if (const auto* arr = bv->As<ast::Array>()) return planUnifyLocalArray(a, *arr, iter);
  if (const auto* obj = bv->As<ast::Object>()) return planUnifyLocalObject(a, *obj, iter);
  return ostrel::Unexpected(
      ostrel::Errorf("not implemented: unifyLocal(%s, %s)", "{" + ir::String(a.Value) + "}", b->String()));
}

Status Impl::planUnifyLocalArray(ir::Operand a, const ast::Array& b, PlanIter iter) {
  // The type test goes before the length test, as an object or a set can be as long as the
  // pattern. For the pattern [x, 7], m receives the length of a and n is 2, and they must be
  // equal; then a[0] is assigned to a still unbound x and a[1] is compared with 7.
  auto isArray = Make<ir::IsArrayStmt>();
  isArray->Source = a;
  appendStmt(std::move(isArray));
  ir::Local n = newLocal();
  ir::Local m = newLocal();
  auto len = Make<ir::LenStmt>();
  len->Source = a;
  len->Target = m;
  appendStmt(std::move(len));
  auto size = Make<ir::MakeNumberIntStmt>();
  size->Value = static_cast<int64_t>(b.Len());
  size->Target = n;
  appendStmt(std::move(size));
  appendStmt(MakeEqual(m, n));
  ir::Local k = newLocal();
  auto zero = Make<ir::MakeNumberIntStmt>();
  zero->Value = 0;
  zero->Target = k;
  appendStmt(std::move(zero));
  ir::Local v = newLocal();
  return planUnifyLocalArrayRec(a, 0, b, k, v, iter);
}

Status Impl::planUnifyLocalArrayRec(ir::Operand a, size_t index, const ast::Array& b, ir::Local key, ir::Local value,
                                    PlanIter iter) {
  if (index >= b.Len()) return iter();
  auto set = Make<ir::AssignIntStmt>();
  set->Value = static_cast<int64_t>(index);
  set->Target = key;
  appendStmt(std::move(set));
  appendStmt(MakeDot(a, key, value));
  return planUnifyLocal(value, b.Elem(index),
                        [&]() -> Status { return planUnifyLocalArrayRec(a, index + 1, b, key, value, iter); });
}

Status Impl::planUnifyLocalObject(ir::Operand a, const ast::Object& b, PlanIter iter) {
  auto isObject = Make<ir::IsObjectStmt>();
  isObject->Source = a;
  appendStmt(std::move(isObject));
  ir::Local n = newLocal();
  ir::Local m = newLocal();
  auto len = Make<ir::LenStmt>();
  len->Source = a;
  len->Target = m;
  appendStmt(std::move(len));
  auto size = Make<ir::MakeNumberIntStmt>();
  size->Value = static_cast<int64_t>(b.Len());
  size->Target = n;
  appendStmt(std::move(size));
  // Without this an object with extra keys would match: the pattern {"a": x} must fail against
  // {"a": 1, "b": 2}, where m is 2 and n is 1.
  appendStmt(MakeEqual(m, n));
  ir::Local v = newLocal();
  return planUnifyLocalObjectRec(a, 0, b.Keys(), b, v, iter);
}

Status Impl::planUnifyLocalObjectRec(ir::Operand a, size_t index, const std::vector<TermPtr>& keys,
                                     const ast::Object& b, ir::Local value, PlanIter iter) {
  if (index >= keys.size()) return iter();
  return planTerm(keys[index], [&]() -> Status {
    // The lookup must be emitted before the value is matched, as planning the value may overwrite
    // ltarget, which holds the key here.
    appendStmt(MakeDot(a, ltarget, value));
    return planUnifyLocal(value, b.Get(*keys[index]),
                          [&]() -> Status { return planUnifyLocalObjectRec(a, index + 1, keys, b, value, iter); });
  });
}

Status Impl::planUnifyArraysRec(const ast::Array& a, const ast::Array& b, size_t index, PlanIter iter) {
  if (index >= a.Len()) return iter();
  return planUnify(a.Elem(index), b.Elem(index), [&]() -> Status { return planUnifyArraysRec(a, b, index + 1, iter); });
}

Status Impl::planUnifyObjects(const TermPtr& a, const TermPtr& b, PlanIter iter) {
  const ast::Object& ao = *a->get()->As<ast::Object>();
  const ast::Object& bo = *b->get()->As<ast::Object>();
  if (ao.Len() != bo.Len()) return ostrel::OkStatus();  // can never hold
  std::vector<TermPtr> common;
  std::vector<TermPtr> remaining;
  // Keys are looked up as terms, not as run-time values. For {"a": x, x: 2} = {"a": "b", "b": 2},
  // "a" is common and x remains: unifying the common pair first binds x to "b", after which both
  // objects can be built and compared at key "b", where 2 equals 2.
  for (const TermPtr& k : ao.Keys()) (bo.Get(*k) ? common : remaining).push_back(k);
  return planUnifyObjectsRec(a, b, common, 0, remaining, iter);
}

Status Impl::planUnifyObjectsRec(const TermPtr& a, const TermPtr& b, const std::vector<TermPtr>& keys, size_t index,
                                 const std::vector<TermPtr>& remaining, PlanIter iter) {
  const ast::Object& ao = *a->get()->As<ast::Object>();
  const ast::Object& bo = *b->get()->As<ast::Object>();
  if (index < keys.size()) {
    TermPtr av = ao.Get(*keys[index]);
    TermPtr bv = bo.Get(*keys[index]);
    if (!av || !bv) return ostrel::OkStatus();
    return planUnify(av, bv, [&]() -> Status { return planUnifyObjectsRec(a, b, keys, index + 1, remaining, iter); });
  }
  if (remaining.empty()) return iter();
  return planObject(ao, [&]() -> Status {
    // ltarget is shared by the planning calls, so it is copied before the second object is
    // planned, which would overwrite it.
    ir::Operand la = ltarget;
    return planObject(bo, [&]() -> Status {
      ir::Operand lb = ltarget;
      ir::Local x = newLocal();
      ir::Local y = newLocal();
      return planUnifyObjectLocals(la, lb, remaining, 0, x, y, iter);
    });
  });
}

Status Impl::planUnifyObjectLocals(ir::Operand la, ir::Operand lb, const std::vector<TermPtr>& keys, size_t index,
                                   ir::Local x, ir::Local y, PlanIter iter) {
  if (index >= keys.size()) return iter();
  // One planned key serves both lookups; x and y are reused from key to key and hold just the pair
  // being compared.
  return planTerm(keys[index], [&]() -> Status {
    appendStmt(MakeDot(la, ltarget, x));
    appendStmt(MakeDot(lb, ltarget, y));
    appendStmt(MakeEqual(x, y));
    return planUnifyObjectLocals(la, lb, keys, index + 1, x, y, iter);
  });
}

}  // namespace pexo::planner::detail
