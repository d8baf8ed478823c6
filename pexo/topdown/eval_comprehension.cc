// The evaluation of array, set and object comprehensions, and the cache of indexed comprehensions.
#include "pexo/ast/query_compiler.h"
#include "pexo/topdown/eval_internal.h"

namespace pexo::topdown {
namespace {

using ast::TermPtr;
using detail::IsStop;
using detail::Stop;
using detail::StopErr;
using ostrel::Status;

}  // namespace

// Asks IndexedComprehension for a ready group first. A null answer is not a failure: the body then
// runs in the caller's bindings `b`, so variables already bound there restrict its solutions. The
// continuation `k` gets the whole collection after the body has finished, not one element at a
// time.
Status Evaluator::EvalComprehension(const TermPtr& t, Bindings* b, ValCont k) {
  if (EnterTooDeep()) {
    // The guard that gives the depth back is created below, so this early return has to undo the
    // increment itself.
    --depth_;
    return ostrel::Unexpected(DepthError(t->Loc()));
  }
  DepthRelease guard{depth_};
  const ast::Value* v = t->get();
  {
    OSTREL_ASSIGN_OR_RETURN(TermPtr cached, IndexedComprehension(t, b));
    if (cached) return k(cached);
    CounterIncr("eval_op_comprehension_cache_miss");
  }
  if (const auto* ac = v->As<ast::ArrayComprehension>()) {
    std::vector<TermPtr> out;
    OSTREL_RETURN_IF_ERROR(EvalBody(ac->Body, 0, b, [&]() -> Status {
      return EvalTerm(ac->Term, b, [&](const TermPtr& x) -> Status {
        // Plugged here, while this solution's bindings are still in force, because the element is
        // kept after the body moves on to its next solution.
        TermPtr e = Plug(x, b);
        OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *e->get()));
        out.push_back(std::move(e));
        return ostrel::OkStatus();
      });
    }));
    return k(ast::NewTerm(ast::NewArray(std::move(out)))->SetLocation(t->Loc()));
  }
  if (const auto* sc = v->As<ast::SetComprehension>()) {
    ast::Rc<ast::Set> out = ast::NewSet();
    OSTREL_RETURN_IF_ERROR(EvalBody(sc->Body, 0, b, [&]() -> Status {
      return EvalTerm(sc->Term, b, [&](const TermPtr& x) -> Status {
        TermPtr e = Plug(x, b);
        // Charged before the set can drop a duplicate, so solutions yielding 1, 1, 2 are charged
        // three times for a set of two elements.
        OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *e->get()));
        out->Add(std::move(e));
        return ostrel::OkStatus();
      });
    }));
    return k(ast::NewTerm(out)->SetLocation(t->Loc()));
  }
  if (const auto* oc = v->As<ast::ObjectComprehension>()) {
    ast::Rc<ast::StrictObject> out = ast::NewObject();
    OSTREL_RETURN_IF_ERROR(EvalBody(oc->Body, 0, b, [&]() -> Status {
      return EvalTerm(oc->Key, b, [&](const TermPtr& key) {
        return EvalTerm(oc->Value, b, [&](const TermPtr& val) -> Status {
          TermPtr pk = Plug(key, b);
          TermPtr pv = Plug(val, b);
          OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *pk->get()));
          OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *pv->get(), 0));
          // A repeated key is accepted when its value is equal: "a": 1 twice leaves one entry,
          // while "a": 1 followed by "a": 2 is a conflict.
          TermPtr existing = out->Get(*pk);
          if (existing && !ast::ValueEqual(*existing->get(), *pv->get())) {
            return ostrel::Unexpected(topdown::NewError(ConflictErr, oc->Key->Loc(), "object keys must be unique"));
          }
          out->Insert(pk, pv);
          return ostrel::OkStatus();
        });
      });
    }));
    return k(ast::NewTerm(out)->SetLocation(t->Loc()));
  }
  return ostrel::Unexpected(topdown::NewError(InternalErr, t->Loc(), "illegal comprehension type"));
}

// Returns the group matching the current key values, or null when the caller must evaluate the
// comprehension in full. Errors are kept for a failed build and for conflicting object keys in the
// requested group.
ostrel::Result<TermPtr> Evaluator::IndexedComprehension(const TermPtr& t, Bindings* b) {
  const ast::ComprehensionIndex* idx = nullptr;
  if (q_.queryCompiler_ != nullptr) {
    idx = q_.queryCompiler_->ComprehensionIndex(t.get());
  } else if (compiler_ != nullptr) {
    idx = compiler_->ComprehensionIndex(t.get());
  }
  if (idx == nullptr || idx->Keys.empty()) {
    CounterIncr("eval_op_comprehension_cache_skip");
    return TermPtr();
  }
  std::vector<TermPtr> keys;
  keys.reserve(idx->Keys.size());
  for (const TermPtr& kt : idx->Keys) {
    TermPtr kv = Plug(kt, b);
    // A key still unbound in the caller cannot select a group, so this leaves before a tree is
    // built.
    if (!kv->IsGround()) return TermPtr();
    keys.push_back(std::move(kv));
  }
  // Looked up by the term's address, not its content, so two comprehensions written alike have
  // separate trees.
  auto it = ccache_.find(t.get());
  if (it == ccache_.end()) {
    // One evaluation of the body in a binding list of its own: the keys take their values from the
    // body, and every solution lands in the group of its key values.
    CompTree tree;
    const ast::Value* v = t->get();
    const ast::Body* body = nullptr;
    if (const auto* ac = v->As<ast::ArrayComprehension>()) body = &ac->Body;
    if (const auto* sc = v->As<ast::SetComprehension>()) body = &sc->Body;
    const auto* oc = v->As<ast::ObjectComprehension>();
    if (oc != nullptr) body = &oc->Body;
    if (body == nullptr) return TermPtr();
    Bindings cb(nextID_++);
    std::unordered_map<std::vector<TermPtr>, std::vector<TermPtr>, KeyHash, KeyEq> arrays;
    // Two solutions with key 1 and elements 10 and 30, and one with key 2 and element 20, become
    // the groups 1: [10, 30] and 2: [20].
    Status st = EvalBody(*body, 0, &cb, [&]() -> Status {
      std::vector<TermPtr> kv;
      kv.reserve(idx->Keys.size());
      for (const TermPtr& kt : idx->Keys) {
        TermPtr x = Plug(kt, &cb);
        if (!x->IsGround()) {
          tree.usable = false;
          return Stop();
        }
        kv.push_back(std::move(x));
      }
      OSTREL_RETURN_IF_ERROR(TakeValue(t->Loc()));
      auto element = [&](const TermPtr& e) -> ostrel::Result<TermPtr> {
        TermPtr x = Plug(e, &cb);
        if (!x->IsGround() || NeedsEval(*x->get())) {
          // The element depends on something the body does not bind: only full evaluation is exact.
          tree.usable = false;
          return ostrel::Unexpected(StopErr());
        }
        OSTREL_RETURN_IF_ERROR(TakeHeld(t->Loc(), *x->get(), 0));
        return x;
      };
      if (const auto* ac = v->As<ast::ArrayComprehension>()) {
        OSTREL_ASSIGN_OR_RETURN(TermPtr x, element(ac->Term));
        arrays[kv].push_back(std::move(x));
      } else if (const auto* sc = v->As<ast::SetComprehension>()) {
        OSTREL_ASSIGN_OR_RETURN(TermPtr x, element(sc->Term));
        CompGroup& g = tree.groups[kv];
        if (!g.value) g.value = ast::NewTerm(ast::NewSet());
        g.value->get()->As<ast::Set>()->Add(x);
      } else {
        OSTREL_ASSIGN_OR_RETURN(TermPtr key, element(oc->Key));
        OSTREL_ASSIGN_OR_RETURN(TermPtr val, element(oc->Value));
        // A conflict is noted on its group instead of ending the build, so calls that ask for
        // other keys still get their answer.
        AddToGroupObject(tree.groups[kv], key, val);
      }
      return ostrel::OkStatus();
    });
    // A stop means the tree was found unusable and is handled below; a real error leaves before
    // anything is cached.
    if (!st && !IsStop(st.error())) return ostrel::Unexpected(st.error());
    if (!tree.usable) {
      tree.groups.clear();
    } else {
      for (auto& [kv, elems] : arrays) tree.groups[kv].value = ast::NewTerm(ast::NewArray(std::move(elems)));
    }
    // An unusable tree is stored too, emptied of its groups, so later calls go straight to full
    // evaluation without repeating the attempt.
    it = ccache_.emplace(t.get(), std::move(tree)).first;
    CounterIncr("eval_op_comprehension_cache_build");
  } else {
    CounterIncr("eval_op_comprehension_cache_hit");
  }
  const CompTree& tree = it->second;
  if (!tree.usable) return TermPtr();
  auto g = tree.groups.find(keys);
  // No solution had these key values. Null makes the caller run the body itself rather than
  // receive an empty collection from here.
  if (g == tree.groups.end()) return TermPtr();
  if (g->second.conflict) {
    const auto* oc = t->get()->As<ast::ObjectComprehension>();
    return ostrel::Unexpected(
        topdown::NewError(ConflictErr, oc != nullptr ? oc->Key->Loc() : t->Loc(), "object keys must be unique"));
  }
  // A shared collection: nothing downstream changes a value it did not make.
  return ast::NewTerm(g->second.value->value())->SetLocation(t->Loc());
}

}  // namespace pexo::topdown
