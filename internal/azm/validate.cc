// Validation and resolution of a model: four passes (references, relation resolution, arrows,
// permission resolution), each collecting all its failures into one E20015 error.
//
// Resolution works on numbered names: every type and every relation reference gets a number in the
// order of its name, so a sorted list of numbers is a sorted list of names. Relations resolve over
// their strongly connected components (members of one cycle reach the same subjects); permissions
// over theirs too, a component with a cycle iterated until nothing changes. Both are linear in the
// model plus the lists they produce, and both stop at kMaxResolvedEntries and kMaxResolveSteps.

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/model.h"

namespace ostrel::azm {

namespace {

using Ids = std::vector<uint32_t>;  // sorted, without repeats

// What a relation, a permission or one of its terms resolves to. Equality tells when iteration
// over a cycle has settled, and size() is what the limits are charged with. Finished values are
// sorted, which the comparison and Intersect depend on.
struct Value {
  Ids types;  // type numbers
  Ids inter;  // relation reference numbers

  bool operator==(const Value&) const = default;
  size_t size() const { return types.size() + inter.size(); }
};

// The strongly connected components of a graph, each listed once, every component after all the
// components it reaches. Iterative, so that long chains need no stack.
std::vector<Ids> Components(const std::vector<Ids>& succ) {
  const uint32_t n = static_cast<uint32_t>(succ.size());
  constexpr uint32_t kNone = UINT32_MAX;
  // index is the order in which nodes are first met, low the smallest index known to be reachable
  // on the stack. For edges 0 to 1, 1 to 0 and 1 to 2, node 1 gets low 0 from its edge back, node
  // 2 closes first as {2}, and {0, 1} follows.
  std::vector<uint32_t> index(n, kNone), low(n, 0);
  std::vector<bool> on_stack(n, false);
  Ids stack;
  std::vector<std::pair<uint32_t, size_t>> frames;  // node, next edge
  std::vector<Ids> out;
  uint32_t next = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kNone) continue;
    frames.emplace_back(root, 0);
    index[root] = low[root] = next++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      // These are references into frames. The emplace_back below may move its storage, so v and e
      // must not be used after it; the loop then starts again and takes them anew.
      auto& [v, e] = frames.back();
      if (e < succ[v].size()) {
        const uint32_t w = succ[v][e++];
        if (index[w] == kNone) {
          index[w] = low[w] = next++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          // A node that has left the stack belongs to a finished component. Counting it here would
          // merge components that do not reach each other.
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      // Copied because v refers to the frame that is popped next.
      const uint32_t done = v;
      frames.pop_back();
      // Takes the place of the return from a recursive call: the parent learns how far back its
      // child could reach.
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      // Equal values mean that the node reaches nothing older on the stack, so it and what lies
      // above it form one component.
      if (low[done] != index[done]) continue;
      Ids comp;
      uint32_t w = kNone;
      while (w != done) {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        comp.push_back(w);
      }
      // Callers test membership with a binary search, so the order matters.
      std::sort(comp.begin(), comp.end());
      out.push_back(std::move(comp));
    }
  }
  return out;
}

// Gathers numbers into one sorted list without repeats, in time linear in what it is given (plus the
// sort of the result).
class Gatherer {
 public:
  // Numbers passed to Add must lie below universe. Each list is made by Start, then calls of Add,
  // then Done; without a first Start the epoch would equal the initial marks and Add would take
  // each number as already seen.
  explicit Gatherer(size_t universe) : seen_(universe, 0) {}

  void Start() {
    // A new epoch makes the old marks stale without clearing them. When the counter wraps to 0,
    // old marks could match again, so they are wiped and counting restarts at 1.
    if (++epoch_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      epoch_ = 1;
    }
    out_.clear();
  }
  void Add(uint32_t id) {
    if (seen_[id] != epoch_) {
      seen_[id] = epoch_;
      out_.push_back(id);
    }
  }
  void Add(const Ids& ids) {
    for (uint32_t id : ids) Add(id);
  }
  Ids Done() {
    std::sort(out_.begin(), out_.end());
    // Returns a copy, so the buffer keeps its capacity for the next list.
    return out_;
  }

 private:
  std::vector<uint32_t> seen_;
  uint32_t epoch_ = 0;
  Ids out_;
};

// Both lists must be sorted; the result then is too.
Ids Intersect(const Ids& a, const Ids& b) {
  Ids out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The zero byte keeps pairs apart that would otherwise join to the same text, such as ("ab", "c")
// and ("a", "bc").
std::string Key(std::string_view type, std::string_view name) {
  std::string k;
  k.reserve(type.size() + name.size() + 1);
  k.append(type).push_back('\0');
  k.append(name);
  return k;
}

// Where a name of a type leads: a relation (fixed once relations are resolved) or a permission.
struct Target {
  // kNone stands for a name that was not found, and ValueOf gives an empty value for it.
  enum Kind : uint8_t { kNone, kRelation, kPermission } kind = kNone;
  uint32_t index = 0;  // relation reference number, or permission number
};

// Names are looked up once here, because a permission in a cycle may be evaluated many times. An
// arrow over a permission leaves targets empty and looks its names up during evaluation, since the
// types of its base may still grow.
struct TermPlan {
  PermissionTerm* term;
  bool arrow;
  Target base;                  // arrows: the base; else unused
  Target target;                // plain terms
  std::vector<Target> targets;  // arrows over a relation base: one per subject type of the base
};

// A permission's number is its position in perms_. The pointers lead into the model, whose maps
// keep their entries throughout the run, and the results are written back through them.
struct PermNode {
  uint32_t type;
  Permission* perm;
  bool fixed;  // resolved before this run: kept as it is
  std::vector<TermPlan> terms;
};

// Serves a single run. The numbers and relation values made in pass 2 are read again in pass 4,
// and the step and entry counts run on across the passes.
class Validator {
 public:
  Validator(Model& m, ValidationOptions opts) : m_(m), opts_(opts) {}

  Status Run() {
    // The order matters: pass 1 ensures that the names looked up later exist, pass 3 needs the
    // subject types from pass 2, and pass 4 builds on both. A pass with failures ends the run.
    for (auto pass : {&Validator::ValidateReferences, &Validator::ResolveRelations, &Validator::ValidatePermissions,
                      &Validator::ResolvePermissions}) {
      errs_.clear();
      (this->*pass)();
      // Comes before the collected errors, as a pass stopped by a limit has not seen the whole
      // model.
      if (too_large_) return Unexpected(*too_large_);
      if (!errs_.empty()) return Unexpected(directory::derr::ErrInvalidArgument().Err(errs_.Join()));
    }
    return {};
  }

 private:
  void Fail(const errors::CodedError& e) { errs_.Add(e); }

  // Counts work; false (and the model refused) once resolution took too long.
  bool Step(size_t n = 1) {
    steps_ += n;
    if (steps_ <= kMaxResolveSteps) return true;
    TooLarge("resolving it takes more than %d steps", kMaxResolveSteps);
    return false;
  }
  // Called before results are written, so a model over the limit is refused without storing them.
  bool Store(size_t n) {
    entries_ += n;
    if (entries_ <= kMaxResolvedEntries) return true;
    TooLarge("its relations and permissions resolve to more than %d subject types and intermediates",
             kMaxResolvedEntries);
    return false;
  }
  // Keeps the first reason. The text must contain one %d for the limit.
  void TooLarge(const char* what, size_t limit) {
    if (too_large_) return;
    too_large_ = directory::derr::ErrInvalidArgument()
                     .Msgf(std::string("model too large: ") + what, static_cast<int64_t>(limit))
                     .error();
  }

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
            // Just the base can be checked here. The name after the arrow belongs to the types the
            // base leads to, which are known after pass 2.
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

  // Numbers every type and relation reference the model names, in the order of their names.
  void Number() {
    // The sets view strings of the model, which stay unchanged while the numbers are given out.
    std::set<std::string_view> types;
    std::set<std::pair<std::string_view, std::string_view>> refs;
    auto note_refs = [&](const RelationRefs& rs) {
      for (const auto& r : rs) refs.emplace(r.object, r.relation);
    };
    auto note_types = [&](const std::vector<ObjectName>& ts) { types.insert(ts.begin(), ts.end()); };
    for (const auto& [t, obj] : m_.objects) {
      types.insert(t);
      for (const auto& [r, rel] : obj.relations) {
        refs.emplace(t, r);
        for (const auto& ref : rel.union_) {
          types.insert(ref.object);
          if (ref.IsSubject()) refs.emplace(ref.object, ref.relation);
        }
        // Types and references stored by an earlier resolution need numbers too, because Stored
        // looks them up with at(), which throws for an unknown name.
        note_types(rel.subject_types);
        note_refs(rel.intermediates);
      }
      for (const auto& [p, perm] : obj.permissions) {
        note_types(perm.subject_types);
        note_refs(perm.intermediates);
        for (const auto* term : perm.Terms()) {
          if (term == nullptr) continue;
          note_types(term->subject_types);
          note_refs(term->intermediates);
        }
      }
    }
    // The map's keys view the names kept here, which never move after this.
    type_names_.assign(types.begin(), types.end());
    for (size_t i = 0; i < type_names_.size(); ++i) type_id_.emplace(type_names_[i], static_cast<uint32_t>(i));
    for (const auto& [o, r] : refs) {
      // The size before the push is the position the name gets, so number and index agree.
      ref_id_.emplace(Key(o, r), static_cast<uint32_t>(ref_names_.size()));
      ref_names_.push_back(RelationRef{std::string(o), std::string(r)});
    }
    // A reference whose relation the model does not declare keeps a null pointer here and an empty
    // value.
    rel_of_ref_.assign(ref_names_.size(), nullptr);
    rel_value_.assign(ref_names_.size(), Value{});
    for (auto& [t, obj] : m_.objects) {
      for (auto& [r, rel] : obj.relations) rel_of_ref_[RefId(t, r)] = &rel;
    }
  }

  // This and RefId require that Number has seen the name.
  uint32_t TypeId(std::string_view t) const { return type_id_.at(t); }
  uint32_t RefId(std::string_view o, std::string_view r) const { return ref_id_.at(Key(o, r)); }
  Ids TypeIds(const std::vector<ObjectName>& ts) const {
    Ids out;
    for (const auto& t : ts) out.push_back(TypeId(t));
    // Stored lists may come in any order, so sorting and removing repeats restores what Ids
    // promises.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  Ids RefIds(const RelationRefs& rs) const {
    Ids out;
    for (const auto& r : rs) out.push_back(RefId(r.object, r.relation));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  Value Stored(const std::vector<ObjectName>& ts, const RelationRefs& rs) const { return {TypeIds(ts), RefIds(rs)}; }
  std::vector<ObjectName> TypeNames(const Ids& ids) const {
    std::vector<ObjectName> out;
    out.reserve(ids.size());
    for (uint32_t id : ids) out.push_back(type_names_[id]);
    return out;
  }
  RelationRefs RefNames(const Ids& ids) const {
    RelationRefs out;
    out.reserve(ids.size());
    for (uint32_t id : ids) out.push_back(ref_names_[id]);
    return out;
  }

  // Pass 2: a relation's subject types are the direct types of every relation it reaches through
  // subject references, its intermediates every subject reference on the way.
  void ResolveRelations() {
    Number();
    const size_t n = ref_names_.size();
    std::vector<Ids> succ(n);
    std::vector<Value> own(n);
    std::vector<bool> fixed(n, false);
    for (uint32_t v = 0; v < n; ++v) {
      const Relation* rel = rel_of_ref_[v];
      if (rel == nullptr) continue;
      if (!rel->subject_types.empty()) {
        // A relation that already has subject types keeps them. It gets no edges, so it forms a
        // component of its own while others can still read its value.
        fixed[v] = true;
        own[v] = Stored(rel->subject_types, rel->intermediates);
        continue;
      }
      for (const auto& ref : rel->union_) {
        if (ref.IsSubject()) {
          const uint32_t w = RefId(ref.object, ref.relation);
          own[v].inter.push_back(w);
          succ[v].push_back(w);
        } else {
          own[v].types.push_back(TypeId(ref.object));
        }
      }
    }
    Gatherer types(type_names_.size()), inter(n);
    for (const Ids& comp : Components(succ)) {
      types.Start();
      inter.Start();
      for (uint32_t v : comp) {
        // The extra 1 charges for relations without content, so that large numbers of them count
        // as work as well.
        if (!Step(own[v].size() + 1)) return;
        types.Add(own[v].types);
        inter.Add(own[v].inter);
        for (uint32_t w : succ[v]) {
          // Members of the same component have no value yet. Nothing is lost by skipping them, as
          // the outer loop gathers what each one names itself. Example: with member: user |
          // group#member, the edge leads back to member, and the result is type user with
          // intermediate group#member.
          if (std::binary_search(comp.begin(), comp.end(), w)) continue;
          // Components come after those they reach, so the value of w is final here.
          if (!Step(rel_value_[w].size())) return;
          types.Add(rel_value_[w].types);
          inter.Add(rel_value_[w].inter);
        }
      }
      Value val{types.Done(), inter.Done()};
      // Each member of the component gets its own copy, hence the product: 3 relations that share
      // 5 entries count as 15.
      if (!val.types.empty() && !Store(comp.size() * val.size())) return;
      for (uint32_t v : comp) rel_value_[v] = fixed[v] ? own[v] : val;
    }
    for (auto& [t, obj] : m_.objects) {
      for (auto& [r, rel] : obj.relations) {
        const Value& val = rel_value_[RefId(t, r)];
        // Relations that refer just to each other gather intermediates but no type, and end up
        // here.
        if (val.types.empty()) {
          Fail(directory::derr::ErrInvalidRelationType().Msgf(
              "relation '%s:%s' is circular and does not resolve to any object types", t, r));
          continue;
        }
        // Written after the components are done, so a limit hit in this pass leaves the relations
        // in the model as they were.
        rel.subject_types = TypeNames(val.types);
        rel.intermediates = RefNames(val.inter);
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
          // The types of a permission are not known before pass 4, so when the option allows it as
          // a base, nothing more is checked here.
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
          if (!Step(base->union_.size() + base->subject_types.size())) return;
          // An arrow goes on from the objects its base names, and a wildcard names no particular
          // object.
          for (const auto& ref : base->union_) {
            if (ref.IsWildcard()) {
              Fail(perm_err.Msgf(
                  "wildcard relation '%s:%s' not allowed in the base of an arrow operator '%s%s%s' in permission "
                  "'%s:%s'",
                  t, b, b, "->", n, t, p));
            }
          }
          // One type without the name is enough to fail. If parent can lead to doc and folder,
          // parent->can_view needs can_view on both.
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

  // Relations come first, then permissions. perm_id_ is filled at the start of pass 4, so before
  // that no permission is found.
  Target Find(std::string_view type, std::string_view name) const {
    if (auto it = ref_id_.find(Key(type, name)); it != ref_id_.end() && rel_of_ref_[it->second] != nullptr) {
      return {Target::kRelation, it->second};
    }
    if (auto it = perm_id_.find(Key(type, name)); it != perm_id_.end()) return {Target::kPermission, it->second};
    return {};
  }

  const Value& ValueOf(const Target& t) const {
    // Static, because the function returns a reference that must outlive the call.
    static const Value kEmpty;
    switch (t.kind) {
      case Target::kRelation:
        return rel_value_[t.index];
      case Target::kPermission:
        return perm_value_[t.index];
      default:
        return kEmpty;
    }
  }

  // Pass 4: the least values that satisfy every permission's definition, starting from nothing.
  void ResolvePermissions() {
    for (auto& [t, obj] : m_.objects) {
      for (auto& [p, perm] : obj.permissions) {
        perm_id_.emplace(Key(t, p), static_cast<uint32_t>(perms_.size()));
        // Subject types that are already present mark the permission as resolved, in the same way
        // as for relations.
        perms_.push_back(PermNode{TypeId(t), &perm, !perm.subject_types.empty(), {}});
        by_name_[p].push_back(static_cast<uint32_t>(perms_.size() - 1));
      }
    }
    const size_t n = perms_.size();
    perm_value_.assign(n, Value{});
    term_value_.assign(n, {});
    std::vector<Ids> succ(n);
    for (uint32_t v = 0; v < n; ++v) {
      PermNode& node = perms_[v];
      const std::string& t = type_names_[node.type];
      if (node.fixed) {
        perm_value_[v] = Stored(node.perm->subject_types, node.perm->intermediates);
        continue;
      }
      for (auto* term : node.perm->Terms()) {
        if (term == nullptr) continue;
        TermPlan plan{term, term->IsArrow(), {}, {}, {}};
        if (!plan.arrow) {
          plan.target = Find(t, term->rel_or_perm);
          // An edge means that a value must be computed first. Relations need none, as their
          // values are final by now.
          if (plan.target.kind == Target::kPermission) succ[v].push_back(plan.target.index);
        } else {
          plan.base = Find(t, term->base);
          if (plan.base.kind == Target::kRelation) {
            const Ids& base_types = rel_value_[plan.base.index].types;
            if (!Step(base_types.size())) return;
            for (uint32_t s : base_types) {
              const Target x = Find(type_names_[s], term->rel_or_perm);
              // Kept even when nothing was found; such a target adds an empty value.
              plan.targets.push_back(x);
              if (x.kind == Target::kPermission) succ[v].push_back(x.index);
            }
          } else if (plan.base.kind == Target::kPermission) {
            // The base's types are only known as it resolves: depend on every permission of that name.
            succ[v].push_back(plan.base.index);
            // The extra edges can put unrelated permissions into one component. That costs more
            // evaluations, while a missing edge could let a permission be read before it is
            // resolved.
            auto it = by_name_.find(term->rel_or_perm);
            if (it != by_name_.end()) {
              if (!Step(it->second.size())) return;
              succ[v].insert(succ[v].end(), it->second.begin(), it->second.end());
            }
          }
        }
        node.terms.push_back(std::move(plan));
      }
      // The value at position k belongs to the term at position k of the node, in evaluation and
      // when writing back.
      term_value_[v].resize(node.terms.size());
    }
    // The reversed edges tell which permissions read a given one and must be evaluated again when
    // it changes.
    std::vector<Ids> pred(n);
    for (uint32_t v = 0; v < n; ++v) {
      for (uint32_t w : succ[v]) pred[w].push_back(v);
    }
    types_.emplace(type_names_.size());
    inter_.emplace(ref_names_.size());
    std::vector<bool> queued(n, false);
    for (const Ids& comp : Components(succ)) {
      // A component of one node is still cyclic if the permission refers to itself. Otherwise what
      // it reads is final, and one evaluation is enough.
      const bool cyclic =
          comp.size() > 1 || std::find(succ[comp[0]].begin(), succ[comp[0]].end(), comp[0]) != succ[comp[0]].end();
      if (!cyclic) {
        if (!perms_[comp[0]].fixed && !Evaluate(comp[0])) return;
        continue;
      }
      // Round after round in name order, each permission again only when something it reads changed.
      std::deque<uint32_t> work(comp.begin(), comp.end());
      for (uint32_t v : comp) queued[v] = true;
      while (!work.empty()) {
        const uint32_t v = work.front();
        work.pop_front();
        queued[v] = false;
        if (perms_[v].fixed) continue;
        const Value before = perm_value_[v];
        // Terms are compared as well as the result. Take tree_view: viewer | parent->tree_view
        // with viewer {user} and parent: doc. The first evaluation gives {user} with an empty
        // arrow term, the second leaves the result but fills the arrow term with user, and the
        // third changes nothing and ends the loop. Each evaluation is charged as steps, so
        // kMaxResolveSteps bounds the loop too.
        const auto terms_before = term_value_[v];
        if (!Evaluate(v)) return;
        if (perm_value_[v] == before && term_value_[v] == terms_before) continue;
        for (uint32_t d : pred[v]) {
          // Permissions outside the component come later in the order and read the final value
          // then. The queued flag keeps one from waiting twice.
          if (!queued[d] && std::binary_search(comp.begin(), comp.end(), d)) {
            queued[d] = true;
            work.push_back(d);
          }
        }
      }
    }
    size_t total = 0;
    for (uint32_t v = 0; v < n; ++v) {
      if (perms_[v].fixed) continue;
      total += perm_value_[v].size();
      for (const Value& tv : term_value_[v]) total += tv.size();
    }
    // The lists exist as numbers up to here. The check comes before they are turned into names and
    // written to the model.
    if (!Store(total)) return;
    for (uint32_t v = 0; v < n; ++v) {
      PermNode& node = perms_[v];
      if (node.fixed) continue;
      for (size_t k = 0; k < node.terms.size(); ++k) {
        node.terms[k].term->subject_types = TypeNames(term_value_[v][k].types);
        node.terms[k].term->intermediates = RefNames(term_value_[v][k].inter);
      }
      node.perm->subject_types = TypeNames(perm_value_[v].types);
      node.perm->intermediates = RefNames(perm_value_[v].inter);
    }
    for (const auto& [t, obj] : m_.objects) {
      for (const auto& [p, perm] : obj.permissions) {
        // Happens for instance when an intersection has terms without a common type, such as
        // {user} and {group}.
        if (perm.subject_types.empty()) {
          Fail(
              directory::derr::ErrInvalidPermission().Msgf("permission '%s:%s' cannot be satisfied by any type", t, p));
        }
      }
    }
  }

  // One term from the current values: what its target holds, or for an arrow what the targets named
  // through the base's subject types hold, with the base's intermediates.
  bool EvaluateTerm(const TermPlan& plan, Value& out) {
    // These two are shared with Evaluate, so a term must be finished before Evaluate starts lists
    // of its own.
    Gatherer& types = *types_;
    Gatherer& inter = *inter_;
    if (!plan.arrow) {
      const Value& v = ValueOf(plan.target);
      if (!Step(v.size() + 1)) return false;
      out = v;
      return true;
    }
    types.Start();
    inter.Start();
    const Value& base = ValueOf(plan.base);
    // The base's intermediates belong to the result even if no target adds a type.
    inter.Add(base.inter);
    if (!Step(base.size() + 1)) return false;
    auto add = [&](const Target& x) {
      const Value& v = ValueOf(x);
      if (!Step(v.size())) return false;
      types.Add(v.types);
      inter.Add(v.inter);
      return true;
    };
    if (plan.base.kind == Target::kRelation) {
      for (const Target& x : plan.targets) {
        if (!add(x)) return false;
      }
    } else {
      // Looked up at each evaluation, because in a cycle the base may have gained types since the
      // last one.
      for (uint32_t s : base.types) {
        if (!add(Find(type_names_[s], plan.term->rel_or_perm))) return false;
      }
    }
    out = Value{types.Done(), inter.Done()};
    return true;
  }

  // A permission from its terms: a union of those that resolve to some type, their intersection, or
  // the included term of an exclusion.
  bool Evaluate(uint32_t v) {
    PermNode& node = perms_[v];
    std::vector<Value>& tv = term_value_[v];
    // All terms come first, also for an exclusion: the excluded term does not shape the result,
    // but its own types are still written to the model.
    for (size_t k = 0; k < node.terms.size(); ++k) {
      if (!EvaluateTerm(node.terms[k], tv[k])) return false;
    }
    const Permission& perm = *node.perm;
    Value out;
    if (perm.IsUnion()) {
      Gatherer& types = *types_;
      Gatherer& inter = *inter_;
      types.Start();
      inter.Start();
      for (const Value& x : tv) {
        // Leaves out the term's intermediates too, since they led to no type.
        if (x.types.empty()) continue;
        if (!Step(x.size())) return false;
        types.Add(x.types);
        inter.Add(x.inter);
      }
      out = Value{types.Done(), inter.Done()};
    } else if (perm.IsIntersection()) {
      bool first = true;
      for (const Value& x : tv) {
        // An empty term is passed over instead of emptying the result: {user} with an empty term
        // stays {user}. In a cycle, a term that fills up later can therefore make the result
        // smaller.
        if (x.types.empty()) continue;
        if (!Step(x.size())) return false;
        if (first) {
          out = x;
          first = false;
        } else {
          // Types and intermediates are narrowed separately: {group, user} with {user} gives
          // {user}.
          out = Value{Intersect(out.types, x.types), Intersect(out.inter, x.inter)};
        }
      }
    } else if (perm.IsExclusion() && perm.exclusion->include) {
      // The include term is the first of an exclusion's terms whenever it is present.
      out = tv.empty() ? Value{} : tv[0];
    }
    perm_value_[v] = std::move(out);
    return true;
  }

  Model& m_;
  ValidationOptions opts_;
  ErrorList errs_;
  std::optional<Error> too_large_;
  size_t steps_ = 0;
  size_t entries_ = 0;

  std::vector<std::string> type_names_;
  std::unordered_map<std::string_view, uint32_t> type_id_;
  RelationRefs ref_names_;
  std::unordered_map<std::string, uint32_t> ref_id_;
  // Indexed by relation reference number, like rel_value_.
  std::vector<const Relation*> rel_of_ref_;
  std::vector<Value> rel_value_;

  std::vector<PermNode> perms_;
  std::unordered_map<std::string, uint32_t> perm_id_;
  // Permission numbers by bare name across the object types, for arrows whose base is a
  // permission.
  std::unordered_map<std::string, Ids> by_name_;
  std::vector<Value> perm_value_;
  std::vector<std::vector<Value>> term_value_;
  // Optional because their sizes are known only once the names have been numbered.
  std::optional<Gatherer> types_, inter_;
};

}  // namespace

// Options apply in the order given. Relations resolved in pass 2 stay in the model even if a later
// pass fails, and a further call takes subject types that are present as settled instead of
// computing them again.
Status Model::Validate(std::initializer_list<ValidationOption> opts) {
  ValidationOptions o;
  for (auto opt : opts) opt(o);
  return Validator(*this, o).Run();
}

}  // namespace ostrel::azm
