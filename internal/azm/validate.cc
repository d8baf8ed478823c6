// Validation and resolution of a model: four passes (references, relation resolution, arrows,
// permission resolution), each collecting all its failures into one E20015 error.

#include <set>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/model.h"

namespace ostrel::azm {

namespace {

using ObjSet = std::set<ObjectName>;
using RelSet = std::set<RelationRef>;

template <class T>
std::vector<T> ToList(const std::set<T>& s) {
  return {s.begin(), s.end()};
}

struct TermRef {
  RelationRef perm;
  PermissionTerm* term;
};

class Validator {
 public:
  Validator(Model& m, ValidationOptions opts) : m_(m), opts_(opts) {}

  Status Run() {
    for (auto pass : {&Validator::ValidateReferences, &Validator::ResolveRelations, &Validator::ValidatePermissions,
                      &Validator::ResolvePermissions}) {
      errs_.clear();
      (this->*pass)();
      if (!errs_.empty()) return Unexpected(directory::derr::ErrInvalidArgument().Err(JoinErrors(errs_)));
    }
    return {};
  }

 private:
  void Fail(const errors::CodedError& e) { errs_.push_back(e); }

  // Pass 1.
  void ValidateReferences() {
    const auto& rel_err = directory::derr::ErrInvalidRelationType();
    const auto& perm_err = directory::derr::ErrInvalidPermission();
    for (const auto& [t, obj] : m_.objects) {
      for (const auto& [r, rel] : obj.relations) {
        for (const auto& ref : rel.union_) {
          const Object* target = m_.FindObject(ref.object);
          if (target == nullptr) {
            Fail(rel_err.Msgf("relation '%s:%s' references undefined object type '%s'", t, r, ref.object));
          } else if (ref.IsSubject() && !target->HasRelation(ref.relation)) {
            Fail(rel_err.Msgf("relation '%s:%s' references undefined relation type '%s#%s'", t, r, ref.object,
                              ref.relation));
          }
        }
      }
      for (const auto& [p, perm] : obj.permissions) {
        const auto terms = perm.Terms();
        if (terms.empty()) {
          Fail(perm_err.Msgf("permission '%s:%s' has no definition", t, p));
          continue;
        }
        for (const auto* term : terms) {
          if (term == nullptr) {
            Fail(perm_err.Msgf("permission '%s:%s' has an empty term", t, p));
          } else if (term->IsArrow()) {
            if (!obj.HasRelOrPerm(term->base)) {
              Fail(perm_err.Msgf("permission '%s:%s' references undefined relation type '%s:%s'", t, p, t, term->base));
            }
          } else if (!obj.HasRelOrPerm(term->rel_or_perm)) {
            Fail(perm_err.Msgf("permission '%s:%s' references undefined relation or permission '%s:%s'", t, p, t,
                               term->rel_or_perm));
          }
        }
      }
    }
  }

  // Pass 2.
  void ResolveRelations() {
    for (auto& [t, obj] : m_.objects) {
      for (auto& [r, rel] : obj.relations) {
        RelSet visited{RelationRef{t, r}};
        ObjSet types;
        RelSet inter;
        ResolveRelation(rel, visited, types, inter);
        if (!types.empty()) {
          rel.subject_types = ToList(types);
          rel.intermediates = ToList(inter);
        } else {
          Fail(directory::derr::ErrInvalidRelationType().Msgf(
              "relation '%s:%s' is circular and does not resolve to any object types", t, r));
        }
      }
    }
  }

  void ResolveRelation(const Relation& rel, RelSet& visited, ObjSet& types, RelSet& inter) {
    if (!rel.subject_types.empty()) {
      types.insert(rel.subject_types.begin(), rel.subject_types.end());
      inter.insert(rel.intermediates.begin(), rel.intermediates.end());
      return;
    }
    for (const auto& ref : rel.union_) {
      if (ref.IsSubject()) {
        inter.insert(ref);
        if (visited.count(ref) != 0) continue;
        visited.insert(ref);
        const Object* o = m_.FindObject(ref.object);
        const Relation* sub = o == nullptr ? nullptr : o->FindRelation(ref.relation);
        if (sub != nullptr) ResolveRelation(*sub, visited, types, inter);
      } else {
        types.insert(ref.object);
      }
    }
  }

  // Pass 3.
  void ValidatePermissions() {
    const auto& perm_err = directory::derr::ErrInvalidPermission();
    for (const auto& [t, obj] : m_.objects) {
      for (const auto& [p, perm] : obj.permissions) {
        for (const auto* term : perm.Terms()) {
          if (term == nullptr || !term->IsArrow()) continue;
          const auto& b = term->base;
          const auto& n = term->rel_or_perm;
          if (obj.HasPermission(b)) {
            if (!opts_.allow_permission_in_arrow_base) {
              Fail(
                  perm_err.Msgf("permission '%s:%s' references permission '%s', which is not allowed in arrow "
                                "base. only relations can be used.",
                                t, p, b));
            }
            continue;
          }
          const Relation* base = obj.FindRelation(b);
          if (base == nullptr) continue;
          for (const auto& ref : base->union_) {
            if (ref.IsWildcard()) {
              Fail(perm_err.Msgf(
                  "wildcard relation '%s:%s' not allowed in the base of an arrow operator '%s%s%s' in permission "
                  "'%s:%s'",
                  t, b, b, "->", n, t, p));
            }
          }
          for (const auto& s : base->subject_types) {
            const Object* so = m_.FindObject(s);
            if (so == nullptr || !so->HasRelOrPerm(n)) {
              Fail(perm_err.Msgf(
                  "permission '%s:%s' references '%s', which can resolve to undefined relation or permission "
                  "'%s:%s' ",
                  t, p, b + "->" + n, s, n));
            }
          }
        }
      }
    }
  }

  // Pass 4.
  void ResolvePermissions() {
    RelSet visited;
    for (auto& [t, obj] : m_.objects) {
      for (auto& [p, perm] : obj.permissions) {
        ObjSet types;
        RelSet inter;
        ResolvePermission(RelationRef{t, p}, visited, types, inter);
      }
    }
    ResolveCyclicTerms();
    // Permissions that reach one another in a cycle keep whatever they had when the cycle closed, which
    // depends on the visiting order; recompute terms and permissions from the stored results until
    // nothing changes so that the outcome is the same in any order.
    while (Recompute()) {
    }
    for (const auto& [t, obj] : m_.objects) {
      for (const auto& [p, perm] : obj.permissions) {
        if (perm.subject_types.empty()) {
          Fail(
              directory::derr::ErrInvalidPermission().Msgf("permission '%s:%s' cannot be satisfied by any type", t, p));
        }
      }
    }
  }

  Permission* FindPerm(const RelationRef& ref) {
    Object* o = m_.FindObject(ref.object);
    if (o == nullptr) return nullptr;
    auto it = o->permissions.find(ref.relation);
    return it == o->permissions.end() ? nullptr : &it->second;
  }

  const Relation* FindRel(const ObjectName& t, const RelationName& r) {
    const Object* o = m_.FindObject(t);
    return o == nullptr ? nullptr : o->FindRelation(r);
  }

  static void Combine(Permission& perm, ObjSet& types, RelSet& inter) {
    std::vector<const PermissionTerm*> kept;
    for (const auto* term : perm.Terms()) {
      if (term != nullptr && !term->subject_types.empty()) kept.push_back(term);
    }
    types.clear();
    inter.clear();
    if (perm.IsUnion()) {
      for (const auto* k : kept) {
        types.insert(k->subject_types.begin(), k->subject_types.end());
        inter.insert(k->intermediates.begin(), k->intermediates.end());
      }
    } else if (perm.IsIntersection()) {
      for (size_t i = 0; i < kept.size(); ++i) {
        ObjSet kt(kept[i]->subject_types.begin(), kept[i]->subject_types.end());
        RelSet ki(kept[i]->intermediates.begin(), kept[i]->intermediates.end());
        if (i == 0) {
          types = std::move(kt);
          inter = std::move(ki);
          continue;
        }
        ObjSet nt;
        for (const auto& x : types) {
          if (kt.count(x) != 0) nt.insert(x);
        }
        RelSet ni;
        for (const auto& x : inter) {
          if (ki.count(x) != 0) ni.insert(x);
        }
        types = std::move(nt);
        inter = std::move(ni);
      }
    } else if (perm.IsExclusion() && perm.exclusion->include) {
      const auto& in = *perm.exclusion->include;
      types.insert(in.subject_types.begin(), in.subject_types.end());
      inter.insert(in.intermediates.begin(), in.intermediates.end());
    }
  }

  void ResolvePermission(const RelationRef& ref, RelSet& visited, ObjSet& types, RelSet& inter) {
    types.clear();
    inter.clear();
    Permission* perm = FindPerm(ref);
    if (perm == nullptr) return;
    if (!perm->subject_types.empty()) {
      types.insert(perm->subject_types.begin(), perm->subject_types.end());
      inter.insert(perm->intermediates.begin(), perm->intermediates.end());
      return;
    }
    if (visited.count(ref) != 0) return;
    visited.insert(ref);
    for (auto* term : perm->Terms()) {
      if (term == nullptr) continue;
      ResolvePermissionTerm(ref, *term, visited);
    }
    Combine(*perm, types, inter);
    perm->subject_types = ToList(types);
    perm->intermediates = ToList(inter);
  }

  void ResolvePermissionTerm(const RelationRef& owner, PermissionTerm& term, RelSet& visited) {
    RelSet inter;
    RelSet targets;
    const ObjectName& t = owner.object;
    if (term.IsArrow()) {
      ObjSet base_types;
      if (const Relation* b = FindRel(t, term.base)) {
        base_types.insert(b->subject_types.begin(), b->subject_types.end());
        inter.insert(b->intermediates.begin(), b->intermediates.end());
      } else {
        RelSet bi;
        ResolvePermission(RelationRef{t, term.base}, visited, base_types, bi);
        inter.insert(bi.begin(), bi.end());
      }
      for (const auto& s : base_types) targets.insert(RelationRef{s, term.rel_or_perm});
    } else {
      targets.insert(RelationRef{t, term.rel_or_perm});
    }
    ObjSet types;
    bool cyclic = false;
    for (const auto& target : targets) {
      if (const Relation* r = FindRel(target.object, target.relation)) {
        types.insert(r->subject_types.begin(), r->subject_types.end());
        inter.insert(r->intermediates.begin(), r->intermediates.end());
        continue;
      }
      ObjSet pt;
      RelSet pi;
      ResolvePermission(target, visited, pt, pi);
      if (pt.empty() && !cyclic) {
        cyclic_.push_back(TermRef{owner, &term});
        cyclic = true;
      }
      inter.insert(pi.begin(), pi.end());
      types.insert(pt.begin(), pt.end());
    }
    term.subject_types = ToList(types);
    term.intermediates = ToList(inter);
  }

  // Recomputes one term from the stored results, without further resolution; true when it changed.
  bool RecomputeTerm(const ObjectName& t, PermissionTerm& term) {
    RelSet inter;
    RelSet targets;
    if (term.IsArrow()) {
      std::vector<ObjectName> base_types;
      if (const Relation* b = FindRel(t, term.base)) {
        base_types = b->subject_types;
        inter.insert(b->intermediates.begin(), b->intermediates.end());
      } else if (const Permission* bp = FindPerm(RelationRef{t, term.base})) {
        base_types = bp->subject_types;
        inter.insert(bp->intermediates.begin(), bp->intermediates.end());
      }
      for (const auto& s : base_types) targets.insert(RelationRef{s, term.rel_or_perm});
    } else {
      targets.insert(RelationRef{t, term.rel_or_perm});
    }
    ObjSet types;
    for (const auto& target : targets) {
      if (const Relation* r = FindRel(target.object, target.relation)) {
        types.insert(r->subject_types.begin(), r->subject_types.end());
        inter.insert(r->intermediates.begin(), r->intermediates.end());
      } else if (const Permission* p = FindPerm(target)) {
        types.insert(p->subject_types.begin(), p->subject_types.end());
        inter.insert(p->intermediates.begin(), p->intermediates.end());
      }
    }
    auto nt = ToList(types);
    auto ni = ToList(inter);
    const bool changed = ObjSet(term.subject_types.begin(), term.subject_types.end()) != types ||
                         RelSet(term.intermediates.begin(), term.intermediates.end()) != inter;
    term.subject_types = std::move(nt);
    term.intermediates = std::move(ni);
    return changed;
  }

  void ResolveCyclicTerms() {
    for (auto& c : cyclic_) RecomputeTerm(c.perm.object, *c.term);
  }

  bool Recompute() {
    if (cyclic_.empty()) return false;
    bool changed = false;
    for (auto& [t, obj] : m_.objects) {
      for (auto& [p, perm] : obj.permissions) {
        for (auto* term : perm.Terms()) {
          if (term != nullptr && RecomputeTerm(t, *term)) changed = true;
        }
        ObjSet types;
        RelSet inter;
        Combine(perm, types, inter);
        if (ObjSet(perm.subject_types.begin(), perm.subject_types.end()) != types ||
            RelSet(perm.intermediates.begin(), perm.intermediates.end()) != inter) {
          perm.subject_types = ToList(types);
          perm.intermediates = ToList(inter);
          changed = true;
        }
      }
    }
    return changed;
  }

  Model& m_;
  ValidationOptions opts_;
  std::vector<Error> errs_;
  std::vector<TermRef> cyclic_;
};

}  // namespace

Status Model::Validate(std::initializer_list<ValidationOption> opts) {
  ValidationOptions o;
  for (auto opt : opts) opt(o);
  return Validator(*this, o).Run();
}

}  // namespace ostrel::azm
