// The inverse model: relations and permissions that lead from subjects back to the objects that name
// them, so that an object search can run as a subject search.

#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

#include "brevane/directory/pkg/derr/derr.h"

#include "internal/azm/model.h"
#include "internal/core/mutex.h"

namespace ostrel::azm {

// ValidIdentifier admits no caret, so an inverse name never equals a name from a manifest. An
// empty sr leaves the "#" part off; sr "*" gives "doc^viewer#*".
std::string InverseRelation(std::string_view on, std::string_view rn, std::string_view sr) {
  std::string s = std::string(on) + "^" + std::string(rn);
  if (!sr.empty()) s += "#" + std::string(sr);
  return s;
}

namespace {

// The form of the source permission, handed on to the inverse permissions made from it.
enum class Kind { kUnion, kIntersection, kExclusion };

// One-shot builder: Run moves im_ out, and m_ is a reference, so the source model must outlive it.
// Each relation puts on the subject's type a relation such as "doc^viewer" and a permission
// "$doc^viewer" that also gathers the ways in through subject relations. subst_ maps the first
// name to the second, so that other terms use the wider one.
class Inverter {
 public:
  explicit Inverter(const Model& m) : m_(m) {
    im_.version = m.version;
    im_.metadata = m.metadata;
    // A type that no relation names as a subject still gets its entry.
    for (const auto& [name, _] : m.objects) im_.objects[name];
  }

  // The inverse model; when building it would take more than kMaxResolveSteps, what was built and
  // the error that refuses it.
  Model Run() {
    // Relations go first: InvertPermission reads subst_ and asks im_ which inverse relations
    // exist, and this loop fills both.
    for (const auto& [on, obj] : m_.objects) {
      for (const auto& [rn, rel] : obj.relations) {
        if (!InvertRelation(on, rn, rel)) return std::move(im_);
      }
    }
    // Needs the complete subst_, hence after the loop; the permissions below take their
    // substitutes from IrelSub as their terms are made.
    ApplySubstitutions();
    for (const auto& [on, obj] : m_.objects) {
      for (const auto& [pn, p] : obj.permissions) {
        if (!InvertPermission(on, obj, pn, p)) return std::move(im_);
      }
    }
    for (auto& [_, obj] : im_.objects) {
      for (auto& [__, p] : obj.permissions) {
        // Nothing to subtract for this type: with viewer: user and banned: team, "viewer - banned"
        // leaves user just "$doc^viewer". The include term is copied before reset destroys it.
        if (p.IsExclusion() && !p.exclusion->exclude) {
          PermissionTerms terms;
          if (p.exclusion->include) terms.push_back(*p.exclusion->include);
          p.exclusion.reset();
          p.union_ = std::move(terms);
        }
      }
    }
    return std::move(im_);
  }

  const std::optional<Error>& error() const { return err_; }

 private:
  // Spends n steps of the budget; exactly kMaxResolveSteps still pass. Beyond that the error is
  // recorded once, and false travels up to Run, which stops.
  bool Step(size_t n = 1) {
    steps_ += n;
    if (steps_ <= kMaxResolveSteps) return true;
    if (!err_) {
      err_ = directory::derr::ErrInvalidArgument()
                 .Msgf("model too large: its inverse takes more than %d steps", static_cast<int64_t>(kMaxResolveSteps))
                 .error();
    }
    return false;
  }

  // Adds a term to a union or an intersection unless it is there already, in constant time (a
  // permission of the inverse model may gather a term per subject type); exclusions as AddTerm does.
  void AddTermOnce(const ObjectName& t, const std::string& name, Permission& p, PermissionTerm term) {
    if (!p.IsUnion() && !p.IsIntersection()) {
      p.AddTerm(term);
      return;
    }
    // The NUL before each part keeps base "ab" with relation "c" apart from base "a" with relation
    // "bc".
    std::string key = t;
    const std::string* parts[] = {&name, &term.base, &term.rel_or_perm};
    for (const std::string* part : parts) key.append(1, '\0').append(*part);
    if (!added_.insert(std::move(key)).second) return;
    (p.IsUnion() ? *p.union_ : *p.intersection).push_back(std::move(term));
  }

  // A permission that already has a form keeps it and its terms; one without gets an empty union.
  Permission& EnsureUnion(const ObjectName& t, const std::string& name) {
    auto& p = im_.objects[t].permissions[name];
    if (!p.IsUnion() && !p.IsIntersection() && !p.IsExclusion()) p.union_ = PermissionTerms{};
    return p;
  }

  // The name a term should use: "$doc^viewer" for a relation in subst_, but plain "doc^can_view"
  // for a permission, which has no entry there.
  std::string IrelSub(std::string_view on, std::string_view rn, std::string_view sr) const {
    std::string n = InverseRelation(on, rn, sr);
    auto it = subst_.find(n);
    return it == subst_.end() ? n : it->second;
  }

  // Puts n on t, pointing at on, and wraps it in the permission "$n", whose first own term is n
  // itself. Repeated calls are harmless: the relation is replaced by an equal one and AddTermOnce
  // drops the second term.
  void AddInvertedRelation(const ObjectName& t, const std::string& n, const ObjectName& on) {
    Relation r;
    r.union_ = {RelationRef{on, ""}};
    im_.objects[t].relations[n] = std::move(r);
    auto& p = EnsureUnion(t, "$" + n);
    subst_[n] = "$" + n;
    AddTermOnce(t, "$" + n, p, PermissionTerm{"", n, {}, {}});
  }

  // A subject reference is also followed one level down. For doc.viewer: group#member with
  // group.member: user, group gets "doc^viewer#member", and user gets in "$doc^viewer" the arrow
  // "group^member->doc^viewer#member": from the user to its groups, then to the documents these
  // view.
  bool InvertRelation(const ObjectName& on, const RelationName& rn, const Relation& rel) {
    std::set<ObjectName> noted;
    for (const auto& ref : rel.union_) noted.insert(ref.object);
    for (const auto& ref : rel.union_) {
      const ObjectName& t = ref.object;
      const std::string x = ref.IsDirect() ? "" : ref.relation;
      const std::string n = InverseRelation(on, rn, x);
      AddInvertedRelation(t, n, on);
      if (!ref.IsSubject()) continue;
      const Object* src = m_.FindObject(t);
      const Relation* sub = src == nullptr ? nullptr : src->FindRelation(ref.relation);
      if (sub == nullptr) continue;
      for (const auto& [po, pr] : sub->Types()) {
        if (!Step()) return false;
        const std::string s = InverseRelation(on, rn, pr);
        const std::string d = "$" + s;
        auto& dp = EnsureUnion(po, d);
        subst_[s] = d;
        // The plain term is added just where s exists on po; a type reached solely through the
        // subject relation has no such relation to name.
        if (noted.count(po) != 0 && im_.objects[po].HasRelOrPerm(s))
          AddTermOnce(po, d, dp, PermissionTerm{"", s, {}, {}});
        AddTermOnce(po, d, dp, PermissionTerm{InverseRelation(t, ref.relation, pr), n, {}, {}});
      }
    }
    return Step();
  }

  void ApplySubstitutions() {
    for (auto& [_, obj] : im_.objects) {
      for (auto& [pname, p] : obj.permissions) {
        for (auto* term : p.Terms()) {
          if (term == nullptr) continue;
          // The plain term n inside "$n" must stay, or the permission would refer to itself and
          // lose the stored relation. Arrows are not exempt: on group,
          // "group^member#member->doc^viewer#member" ends in "$doc^viewer#member" again, which is
          // how nested groups are followed.
          if (!term->IsArrow() && "$" + term->rel_or_perm == pname) continue;
          if (auto it = subst_.find(term->base); it != subst_.end()) term->base = it->second;
          if (auto it = subst_.find(term->rel_or_perm); it != subst_.end()) term->rel_or_perm = it->second;
        }
      }
    }
  }

  // kind counts just when the permission is created; later terms join whatever form is there.
  void AddTo(const ObjectName& t, const std::string& name, Kind kind, const PermissionTerm& term) {
    auto& perms = im_.objects[t].permissions;
    auto it = perms.find(name);
    if (it == perms.end()) {
      Permission p;
      if (kind == Kind::kUnion) p.union_ = PermissionTerms{};
      if (kind == Kind::kIntersection) p.intersection = PermissionTerms{};
      if (kind == Kind::kExclusion) p.exclusion = ExclusionPermission{};
      it = perms.emplace(name, std::move(p)).first;
    }
    AddTermOnce(t, name, it->second, term);
  }

  // type_set holds the subjects the whole permission can yield: those of any term for a union,
  // those shared by the terms for an intersection, those of the include side for an exclusion.
  // Relation and permission terms are inverted for these subjects alone.
  bool InvertPermission(const ObjectName& on, const Object& obj, const RelationName& pn, const Permission& p) {
    std::set<RelationRef> type_set;
    Kind kind = Kind::kUnion;
    if (p.IsUnion()) {
      for (const auto& r : p.Types()) type_set.insert(r);
    } else if (p.IsIntersection()) {
      kind = Kind::kIntersection;
      bool first = true;
      for (const auto& t : *p.intersection) {
        const auto types = t.Types();
        if (first) {
          type_set.insert(types.begin(), types.end());
          first = false;
          continue;
        }
        // A later term without types leaves the set as it is rather than emptying it.
        if (types.empty()) continue;
        std::set<RelationRef> next;
        for (const auto& r : types) {
          if (type_set.count(r) != 0) next.insert(r);
        }
        type_set = std::move(next);
      }
    } else if (p.IsExclusion()) {
      kind = Kind::kExclusion;
      if (p.exclusion->include) {
        for (const auto& r : p.exclusion->include->Types()) type_set.insert(r);
      }
    }
    for (const auto* term : p.Terms()) {
      if (term == nullptr) continue;
      if (!Step(type_set.size() + 1)) return false;
      if (term->IsArrow()) {
        if (!InvertArrow(on, obj, pn, kind, *term)) return false;
      } else if (const Relation* r = obj.FindRelation(term->rel_or_perm)) {
        for (const auto& [t, sr] : r->Types()) {
          if (type_set.count(RelationRef{t, sr}) == 0) continue;
          std::string target = IrelSub(on, term->rel_or_perm, sr);
          // With sr empty and viewer naming user solely as user:*, "doc^viewer" is not on user, so
          // "$doc^viewer#*" is tried. If neither exists, no term is added.
          if (!im_.objects[t].HasRelOrPerm(target)) target = IrelSub(on, term->rel_or_perm, "*");
          if (im_.objects[t].HasRelOrPerm(target)) {
            AddTo(t, InverseRelation(on, pn, sr), kind, PermissionTerm{"", target, {}, {}});
          }
        }
      } else if (const Permission* q = obj.FindPermission(term->rel_or_perm)) {
        for (const auto& [t, sr] : q->Types()) {
          if (type_set.count(RelationRef{t, sr}) == 0) continue;
          // No existence check as for relations: the inverse of q may come later in this same
          // pass.
          AddTo(t, InverseRelation(on, pn, sr), kind, PermissionTerm{"", IrelSub(on, term->rel_or_perm, sr), {}, {}});
        }
      }
    }
    return true;
  }

  // Turns the arrow round. For doc.can_view = parent->viewer with parent: folder and
  // folder.viewer: user, user gets "doc^can_view" with "$folder^viewer->$doc^parent": first the
  // folders the user views, then the documents under them.
  bool InvertArrow(const ObjectName& on, const Object& obj, const RelationName& pn, Kind kind,
                   const PermissionTerm& term) {
    const Relation* base = obj.FindRelation(term.base);
    // Not a failure: false is kept for an exhausted budget.
    if (base == nullptr) return true;
    for (const auto& [po, pr] : term.Types()) {
      const std::string name = IrelSub(on, pn, pr);
      if (!Step(base->subject_types.size() + 1)) return false;
      for (const auto& t2 : base->subject_types) {
        const Object* o2 = m_.FindObject(t2);
        if (o2 == nullptr) continue;
        // Of the base's types, just those whose relation or permission can hold this subject give
        // a term.
        bool contains = false;
        if (const Relation* r = o2->FindRelation(term.rel_or_perm)) {
          contains = r->TypesContain(RelationRef{po, pr});
        } else if (const Permission* q = o2->FindPermission(term.rel_or_perm)) {
          contains = q->TypesContain(RelationRef{po, pr});
        }
        if (contains) {
          AddTo(po, name, kind, PermissionTerm{IrelSub(t2, term.rel_or_perm, pr), IrelSub(on, term.base, ""), {}, {}});
        }
      }
    }
    return true;
  }

  const Model& m_;
  Model im_;
  std::map<std::string, std::string> subst_;
  std::unordered_set<std::string> added_;
  size_t steps_ = 0;
  std::optional<Error> err_;
};

}  // namespace

// mu guards the other fields. The model sits on the heap, so the references handed out stay valid
// after the lock is released.
struct InvertedCache {
  ostrel::Mutex mu;
  std::unique_ptr<Model> model;
  bool validated = false;
  std::optional<Error> err;
};

// The cache starts with a null model, so building a Model does not build another one inside it.
Model::Model() : inv_(std::make_unique<InvertedCache>()) {}
// Defined here, where InvertedCache is complete, as destroying inv_ requires.
Model::~Model() = default;
// Copies and moves do not take the cache along; the new model builds its own inverse on first use.
Model::Model(const Model& o)
    : version(o.version), objects(o.objects), metadata(o.metadata), inv_(std::make_unique<InvertedCache>()) {}
Model& Model::operator=(const Model& o) {
  if (this != &o) {
    version = o.version;
    objects = o.objects;
    metadata = o.metadata;
    // Drops the inverse of the old contents; references and pointers from earlier Invert or
    // ResolvedInverse calls dangle from here on.
    inv_ = std::make_unique<InvertedCache>();
  }
  return *this;
}
Model::Model(Model&& o)
    : version(o.version),
      objects(std::move(o.objects)),
      metadata(std::move(o.metadata)),
      inv_(std::make_unique<InvertedCache>()) {}
Model& Model::operator=(Model&& o) {
  if (this != &o) {
    version = o.version;
    objects = std::move(o.objects);
    metadata = std::move(o.metadata);
    inv_ = std::make_unique<InvertedCache>();
  }
  return *this;
}

namespace {
// The caller holds c.mu. The inverse is built once, from the contents at that moment; later
// changes to m.objects do not reach it.
const Model& BuildLocked(const Model& m, InvertedCache& c) {
  if (!c.model) {
    std::fputs("load inverted model\n", stderr);
    Inverter inv(m);
    c.model = std::make_unique<Model>(inv.Run());
    if (inv.error()) {
      c.err = inv.error();
      // A partial inverse is not validated, so ResolvedInverse reports the refusal itself and not
      // its consequences.
      c.validated = true;
    }
  }
  return *c.model;
}
}  // namespace

// Returns even a partial inverse without a sign of it; ResolvedInverse is the call that reports
// the error.
const Model& Model::Invert() const {
  ostrel::MutexLock l(inv_->mu);
  return BuildLocked(*this, *inv_);
}

// The pointer belongs to this model's cache and lives no longer than it.
Result<const Model*> Model::ResolvedInverse() const {
  ostrel::MutexLock l(inv_->mu);
  BuildLocked(*this, *inv_);
  if (!inv_->validated) {
    // Set before the outcome is known, so a failure is kept in err and returned on each later call
    // without validating again. Inverse arrows start from permissions such as "$group^member",
    // hence the option.
    inv_->validated = true;
    if (auto st = inv_->model->Validate({AllowPermissionInArrowBase}); !st) inv_->err = st.error();
  }
  if (inv_->err) return Unexpected(*inv_->err);
  return static_cast<const Model*>(inv_->model.get());
}

}  // namespace ostrel::azm
