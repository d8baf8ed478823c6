/*
 * Stores and removes variable bindings and rewrites terms through them. Get, Bind and Unbind test
 * map_ first, because the entries live either in the inline array or in the map, never in both.
 * ApplyVar calls Get repeatedly, moving to the bindings stored with each value, and Plug starts
 * from the end of that walk before it rebuilds a composite from its plugged parts.
 */
#include "pexo/topdown/bindings.h"

#include "pexo/ast/same_text.h"

#include <vector>

namespace pexo::topdown {

// The result points into the entry itself, so it must not be kept across a Bind or Unbind: growing
// into the map moves the inline entries, and an unbinding can shift them.
const BoundValue* Bindings::Get(const ast::Var& v) const {
  if (map_) {
    auto it = map_->find(v.name());
    return it == map_->end() ? nullptr : &it->second.v;
  }
  int64_t h = v.Hash();
  // A set bit proves nothing, since hashes 3 and 67 share bit 3; the scan below decides.
  if ((filter_ & FilterBit(h)) == 0) return nullptr;
  std::string_view name = v.name();
  const Entry* a = arr();
  for (size_t i = n_; i-- > 0;) {
    if (a[i].hash == h && ast::SameText(a[i].name, name)) return &a[i].v;
  }
  return nullptr;
}

// var must hold a variable, as the cast is not checked. vb is stored as a plain pointer and not
// owned, so it has to outlive the binding's use.
void Bindings::Bind(const ast::TermPtr& var, ast::TermPtr value, Bindings* vb) {
  const auto* v = var->get()->As<ast::Var>();
  if (!map_ && n_ < kInline) {
    new (&arr()[n_]) Entry{var, v->name(), v->Hash(), BoundValue{std::move(value), vb}};
    ++n_;
    filter_ |= FilterBit(v->Hash());
    return;
  }
  if (!map_) {
    map_ = std::make_unique<std::unordered_map<std::string_view, Entry>>(kInline + 1);
    Entry* a = arr();
    for (size_t i = 0; i < n_; ++i) {
      map_->emplace(a[i].name, std::move(a[i]));
      a[i].~Entry();
    }
    // The inline entries were destroyed in the loop, so the count must drop to zero or the
    // destructor would destroy them again.
    n_ = 0;
  }
  Entry e{var, v->name(), v->Hash(), BoundValue{std::move(value), vb}};
  (*map_)[e.name] = std::move(e);
}

void Bindings::Unbind(const ast::Var& v) {
  if (map_) {
    map_->erase(v.name());
    return;
  }
  // Bindings are undone in reverse order, so the newest entry is nearly always the one, most often
  // bound through the very variable it is undone for.
  Entry* a = arr();
  if (n_ > 0 && a[n_ - 1].var->get() == &v) {
    a[--n_].~Entry();
    // A single bit cannot be cleared earlier, because a remaining entry may share it.
    if (n_ == 0) filter_ = 0;
    return;
  }
  const int64_t h = v.Hash();
  for (size_t i = n_; i-- > 0;) {
    if (a[i].hash == h && ast::SameText(a[i].name, v.name())) {
      // Closing the gap keeps the entries in binding order: with four entries and i = 1, slots 2
      // and 3 move to 1 and 2, and slot 3 is destroyed.
      for (size_t j = i; j + 1 < n_; ++j) a[j] = std::move(a[j + 1]);
      a[--n_].~Entry();
      if (n_ == 0) filter_ = 0;
      return;
    }
  }
}

// If x is bound to y under b2, and y in b2 to 3 without bindings, the walk from x returns 3 and
// nullptr. The returned pointer refers to t or to a stored entry, so both must stay in place while
// it is used.
std::pair<const ast::TermPtr*, Bindings*> Bindings::ApplyVar(const ast::TermPtr& t, Bindings* b) {
  const ast::TermPtr* cur = &t;
  // The step limit ends the walk even when variables are bound in a cycle.
  for (int guard = 0; b != nullptr && guard < 100000; ++guard) {
    const auto* v = (*cur)->get()->As<ast::Var>();
    if (v == nullptr) break;
    const BoundValue* bv = b->Get(*v);
    if (bv == nullptr) break;
    cur = &bv->term;
    b = bv->b;
  }
  return {cur, b};
}

ast::TermPtr Bindings::Plug(const ast::TermPtr& t, Bindings* b) {
  const auto applied = Apply(t, b);
  const auto& tp = applied.first;
  Bindings* const tb = applied.second;
  const ast::TermPtr& term = *tp;
  const ast::Value* v = term->get();
  if (IsGroundValue(*v)) return term;
  if (tb == nullptr && v->kind() != ast::ValueKind::kVar) {
    // Without bindings nothing can be substituted.
    return term;
  }
  switch (v->kind()) {
    case ast::ValueKind::kVar:
      return term;
    case ast::ValueKind::kArray: {
      const auto* a = v->As<ast::Array>();
      std::vector<ast::TermPtr> elems;
      elems.reserve(a->Len());
      // Elements are read under tb, where the walk ended, not under b, which may bind the same
      // names differently.
      for (size_t i = 0; i < a->Len(); ++i) elems.push_back(Plug(a->Elem(i), tb));
      return ast::NewTerm(ast::NewArray(std::move(elems)))->SetLocation(term->Loc());
    }
    case ast::ValueKind::kObject:
    case ast::ValueKind::kLazyObject: {
      const auto* o = v->As<ast::Object>();
      ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(o->Len());
      o->Foreach([&](const ast::TermPtr& k, const ast::TermPtr& val) { out->Insert(Plug(k, tb), Plug(val, tb)); });
      return ast::NewTerm(out)->SetLocation(term->Loc());
    }
    case ast::ValueKind::kSet: {
      const auto* s = v->As<ast::Set>();
      ast::Rc<ast::Set> out = ast::NewSetWithCapacity(s->Len());
      s->Foreach([&](const ast::TermPtr& e) { out->Add(Plug(e, tb)); });
      return ast::NewTerm(out)->SetLocation(term->Loc());
    }
    case ast::ValueKind::kRef: {
      const auto* r = v->As<ast::Ref>();
      std::vector<ast::TermPtr> terms;
      terms.reserve(r->size());
      // The head of a reference names a document; it is plugged only when bound.
      for (size_t i = 0; i < r->size(); ++i) terms.push_back(Plug((*r)[i], tb));
      return ast::NewTerm(ast::NewRef(ast::TermList(std::move(terms))))->SetLocation(term->Loc());
    }
    case ast::ValueKind::kCall: {
      const auto* c = v->As<ast::Call>();
      std::vector<ast::TermPtr> terms;
      terms.reserve(c->size());
      for (size_t i = 0; i < c->size(); ++i) terms.push_back(Plug(c->terms()[i], tb));
      return ast::NewTerm(ast::Call::New(ast::TermList(std::move(terms))))->SetLocation(term->Loc());
    }
    // Other kinds come back as they are, with the variables inside them left in place.
    default:
      return term;
  }
}

}  // namespace pexo::topdown
