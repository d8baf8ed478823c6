// The rule dependency graph: construction with certain and possible edges, compile-time variable
// bindings, variable origins, dynamic causes and the dependency sort.
#include "pexo/ast/graph.h"

#include <algorithm>

#include "internal/core/mutex.h"
#include "pexo/ast/compile_internal.h"

namespace pexo::ast {

namespace detail {

// Before a hash set exists, and again after Seal, this is a linear search of list_; otherwise the
// hash set answers.
bool RuleSet::Contains(const Rule* r) const {
  if (!set_) return std::find(list_.begin(), list_.end(), r) != list_.end();
  return set_->count(r) != 0;
}

// Returns false and changes nothing when r is already present. The 17th distinct node makes the
// list longer than kListed, and the hash set is then built from all 17.
bool RuleSet::Add(const Rule* r) {
  // A sealed set that is added to again has a long list but no hash set; it is rebuilt before the
  // duplicate check so that a run of additions does not search the list each time.
  if (!set_ && list_.size() > kListed)
    set_ = std::make_unique<std::unordered_set<const Rule*>>(list_.begin(), list_.end());
  if (Contains(r)) return false;
  list_.push_back(r);
  if (set_) {
    set_->insert(r);
  } else if (list_.size() > kListed) {
    set_ = std::make_unique<std::unordered_set<const Rule*>>(list_.begin(), list_.end());
  }
  return true;
}

// The nodes and their order stay as they are; only Contains gets slower for a long list.
void RuleSet::Seal() {
  set_.reset();
  list_.shrink_to_fit();
}

}  // namespace detail

namespace {

using detail::dynamicRef;
using detail::NameSet;
using detail::Node;
using detail::originKind;
using detail::varOrigin;

// Limits on compile-time expansion. Passing one is no error: the variable is left unresolved, or
// the operand unexpanded, and the edges are found from the reference as it then stands.
constexpr size_t kMaxBindingValues = 64;
constexpr size_t kMaxExpansions = 64;

const std::vector<const Rule*>& EmptyRules() {
  // Allocated once and never destroyed, so references handed out stay valid until the process
  // ends.
  static const auto* empty = new std::vector<const Rule*>();
  return *empty;
}

// A variable binding known at compile time.
struct varBindingAt {
  // Position of the body expression that makes the binding; it counts only for expressions after
  // that one.
  int64_t index;
  std::string v;
  std::vector<TermPtr> values;
};

using Bindings = std::unordered_map<std::string, std::vector<TermPtr>>;

// Declared ahead because termValues and refValues call each other: a reference starts from the
// values of its head term, and a term may itself be a reference.
bool termValues(const TermPtr& t, const Bindings& b, std::vector<TermPtr>* out);

// The members of a collection value; false for any other value.
bool valueMembers(const Value* v, std::vector<TermPtr>* out) {
  // Members are appended to out. An object gives its values and not its keys, as iterating over it
  // with a reference does.
  if (v == nullptr) return false;
  if (const auto* a = v->As<Array>()) {
    for (const auto& e : a->Elems()) out->push_back(e);
    return true;
  }
  if (const auto* s = v->As<Set>()) {
    for (const auto& m : s->CurrentOrder()) out->push_back(m.term);
    return true;
  }
  if (const auto* o = v->As<Object>()) {
    o->Foreach([&](const TermPtr&, const TermPtr& val) { out->push_back(val); });
    return true;
  }
  return false;
}

// Follows the reference one operand at a time, holding all values reachable so far in cur. With x
// bound to {"a": ["p", "q"]}, x.a[_] goes from the object to the array and then to "p" and "q".
// *out is replaced on success and left alone on failure.
bool refValues(const Ref& ref, const Bindings& b, std::vector<TermPtr>* out) {
  std::vector<TermPtr> cur;
  if (!termValues(ref[0], b, &cur)) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    const TermPtr& t = ref[i];
    std::vector<TermPtr> next;
    // A constant operand selects from each value; values without that key drop out, so the result
    // may be empty and still count as known.
    if (IsConstantTerm(*t)) {
      for (const auto& v : cur) {
        if (TermPtr sel = v->Get(t)) next.push_back(sel);
      }
    } else {
      // A non-constant operand stands for every member, even when its variable has a binding, so
      // the result can hold more values than the rule would reach. A value without members makes
      // the whole reference unknown.
      for (const auto& v : cur) {
        if (!valueMembers(v->get(), &next)) return false;
      }
    }
    // Checked after each operand, so 65 values at an intermediate step give up even if a later
    // operand would have narrowed them.
    if (next.size() > kMaxBindingValues) return false;
    cur = std::move(next);
  }
  *out = std::move(cur);
  return true;
}

// Finds the values a term can have: the binding of a variable, the result of following a
// reference, or the constant itself. A constant is appended while the other two replace *out, so
// callers pass an empty vector.
bool termValues(const TermPtr& t, const Bindings& b, std::vector<TermPtr>* out) {
  if (!t || !t->get()) return false;
  const Value* v = t->get();
  if (const auto* var = v->As<Var>()) {
    auto it = b.find(std::string(var->name()));
    if (it == b.end()) return false;
    *out = it->second;
    return true;
  }
  if (const auto* r = v->As<Ref>()) return refValues(*r, b, out);
  if (IsConstant(*v)) {
    out->push_back(t);
    return true;
  }
  return false;
}

// Goes through the body in order and resolves each equality with the bindings found before it. For
// x = ["a", "b"]; y = x[_] the result is x with the one value ["a", "b"], then y with the two
// values "a" and "b".
std::vector<varBindingAt> orderedVarBindings(const Body& body) {
  std::vector<varBindingAt> out;
  Bindings b;
  for (const auto& e : body) {
    // A negated equality binds nothing outside itself, and one under a with modifier is evaluated
    // against replaced data, so neither gives a usable value.
    if (e->Negated || !e->With.empty() || !detail::IsEqCall(*e)) continue;
    const auto& terms = *e->CallTerms();
    // Term 0 is the operator; the two operands are terms 1 and 2.
    if (terms.size() < 3 || !terms[1] || !terms[2]) continue;
    std::string_view name;
    std::vector<TermPtr> values;
    bool found = false;
    // The left side is tried as the variable first. In x = y with only x known, the right side
    // gives no values, so the second branch binds y to the values of x.
    if (detail::TermVarName(terms[1].get(), &name) && termValues(terms[2], b, &values)) {
      found = true;
    } else if (detail::TermVarName(terms[2].get(), &name)) {
      values.clear();
      found = termValues(terms[1], b, &values);
    }
    if (!found) continue;
    std::string key(name);
    // The first binding of a variable stands; a later equality on it is a test and not a new
    // binding.
    if (b.count(key) != 0) continue;
    b[key] = values;
    out.push_back({e->Index, key, std::move(values)});
  }
  return out;
}

// Replaces operands by their known values, building every combination: two values for x and three
// for y turn data.p[x][y] into six references. The result always holds at least one reference, an
// unchanged copy if nothing could be replaced.
std::vector<Rc<Ref>> expandRefVars(const Ref& ref, const Bindings& b) {
  std::vector<std::vector<TermPtr>> refs{ref.terms().ToVector()};
  for (size_t i = 1; i < ref.size(); ++i) {
    if (IsConstantTerm(*ref[i])) continue;
    std::vector<TermPtr> values;
    // With no values there would be no combinations left and the reference would vanish, so the
    // variable is kept instead.
    if (!termValues(ref[i], b, &values) || values.empty()) continue;
    // Only this operand stays a variable; a later one with fewer values may still fit under the
    // limit.
    if (values.size() * refs.size() > kMaxExpansions) continue;
    std::vector<std::vector<TermPtr>> next;
    next.reserve(values.size() * refs.size());
    for (const auto& r : refs) {
      for (const auto& v : values) {
        std::vector<TermPtr> copy = r;
        // The new term carries the location of the operand it replaces, not the place where the
        // value was written.
        copy[i] = MakeRc<Term>(v->value(), ref[i]->Loc());
        next.push_back(std::move(copy));
      }
    }
    refs = std::move(next);
  }
  std::vector<Rc<Ref>> out;
  out.reserve(refs.size());
  for (auto& r : refs) out.push_back(NewRef(TermList(std::move(r))));
  return out;
}

// Collects the names that count as bound at position at: those of the head, wherever the reference
// stands, and those of the body expressions before it.
std::unordered_set<std::string> varsBefore(Rule& rule, int at) {
  std::unordered_set<std::string> out;
  auto add = [&](Var& v) { out.insert(std::string(v.name())); };
  if (rule.Head) {
    if (!rule.Head->Name.empty()) out.insert(rule.Head->Name);
    detail::WalkVars(Node::Of(rule.Head.get()), add);
  }
  for (const auto& e : rule.Body) {
    if (e->Index >= at) continue;
    detail::WalkVars(Node::Of(e.get()), add);
  }
  return out;
}

}  // namespace

namespace detail {

// Compares sel with the rule's full path, the package path followed by the head reference, over
// the length both have. True means every compared operand is sure to match. False means either a
// mismatch or an operand that depends on a run-time value; only the latter is added to positions,
// and a mismatch ends the scan at once.
bool refSelectsRule(const Ref& sel, const Rule& rule, const std::unordered_set<std::string>& bound,
                    std::vector<size_t>* positions) {
  std::vector<TermPtr> pkg;
  if (rule.Module != nullptr && rule.Module->Package && rule.Module->Package->Path) {
    if (const auto* p = rule.Module->Package->Path->get()->As<Ref>()) pkg = p->terms().ToVector();
  }
  std::vector<TermPtr> head = HeadRef(*rule.Head);
  const size_t P = pkg.size();
  const size_t H = head.size();
  bool ok = true;
  // Operand 0 is the root of the reference and is not compared. With package data.a, P is 2, so
  // operand 1 is compared with "a" and operand 2 with the rule name.
  for (size_t i = 1; i < P + H && i < sel.size(); ++i) {
    const TermPtr& rt = i < P ? pkg[i] : head[i - P];
    // A variable in the rule's own path accepts any operand. The rule name at P is also a variable
    // term, so it is exempted here and compared below.
    if (i != P && !IsConstantTerm(*rt)) continue;
    const Term& st = *sel[i];
    if (const auto* v = st.get()->As<Var>()) {
      // An unbound variable that occurs once in sel ranges over everything and so reaches this
      // rule for certain. If it occurs twice, as in data.p[x][x], the two places must agree, which
      // is not known before run time.
      if (bound.count(std::string(v->name())) == 0) {
        int n = 0;
        for (const auto& t : sel.terms()) {
          const auto* tv = t->get()->As<Var>();
          if (tv != nullptr && tv->name() == v->name()) ++n;
        }
        if (n == 1) continue;
      }
    }
    if (IsConstantTerm(st)) {
      bool match;
      if (i == P) {
        const auto* s = st.get()->As<StringValue>();
        const auto* name = rt->get()->As<Var>();
        // The name is a variable in the head reference but a string in sel, so the texts are
        // compared; ValueEqual would see two different kinds.
        match = s != nullptr && name != nullptr && s->text() == name->name();
      } else {
        match = ValueEqual(*st.get(), *rt->get());
      }
      if (!match) return false;
      continue;
    }
    // Without a list to fill, the first uncertain operand already settles the answer.
    if (positions == nullptr) return false;
    positions->push_back(i);
    ok = false;
  }
  return ok;
}

namespace {

struct OriginResolver {
  // Each variable with the other side of the first equality that mentions it. x = y is stored in
  // both directions, so following entries can run in a circle.
  std::unordered_map<std::string, TermPtr> eq;
  std::unordered_map<std::string, std::string> builtin_out;
  std::unordered_map<std::string, originKind> head;
  // Longest chain of variables origin follows, the body length; this is what ends the circle left
  // by x = y.
  size_t limit = 0;

  // Follows variables through eq until a constant array, set or object is reached. The depth check
  // ends a circular chain; t is then still a variable and fails the kind test below.
  bool collectionValue(TermPtr t, size_t depth, ValuePtr* out) const {
    while (t && t->get() && t->get()->kind() == ValueKind::kVar && depth <= eq.size()) {
      auto it = eq.find(std::string(t->get()->As<Var>()->name()));
      if (it == eq.end()) return false;
      t = it->second;
      ++depth;
    }
    if (!t || !t->get()) return false;
    ValueKind k = t->get()->kind();
    if ((k == ValueKind::kArray || k == ValueKind::kSet || k == ValueKind::kObject) && IsConstant(*t->get())) {
      *out = t->value();
      return true;
    }
    return false;
  }

  // Sources are tried in a fixed order: output of a built-in, then equality, then head. A variable
  // equated with another takes the origin of that other one.
  bool origin(const std::string& v, size_t depth, varOrigin* out) const {
    if (depth > limit) return false;
    if (auto it = builtin_out.find(v); it != builtin_out.end()) {
      out->kind = originKind::originBuiltin;
      out->builtin = it->second;
      return true;
    }
    if (auto it = eq.find(v); it != eq.end()) {
      const TermPtr& t = it->second;
      const Value* tv = t->get();
      if (const auto* var = tv->As<Var>()) return origin(std::string(var->name()), depth + 1, out);
      if (const auto* r = tv->As<Ref>()) {
        const auto* head_var = (*r)[0]->get()->As<Var>();
        if (head_var != nullptr && (head_var->name() == "input" || head_var->name() == "data")) {
          out->kind = head_var->name() == "input" ? originKind::originInput : originKind::originData;
          // For x = input.users[i].name only the part before the first variable, input.users, is
          // kept.
          out->ref = r->ConstantPrefix()->CopyNonGround();
          return true;
        }
        // Only iteration over a collection counts, such as xs[_]; a constant operand like xs[0]
        // picks a single member and is not reported as this origin.
        if (r->size() == 2 && !IsConstantTerm(*(*r)[1])) {
          ValuePtr coll;
          if (collectionValue((*r)[0], depth, &coll)) {
            out->kind = originKind::originCollection;
            out->collection = std::move(coll);
            return true;
          }
        }
      }
    }
    if (auto it = head.find(v); it != head.end()) {
      out->kind = it->second;
      return true;
    }
    return false;
  }
};

}  // namespace

// First gathers what the expressions before at and the head say about each variable, then resolves
// the operands of sel that are plain variables. A variable whose origin cannot be found has no
// entry in the result.
std::map<std::string, varOrigin> varOrigins(Rule& rule, int at, const Ref& sel) {
  OriginResolver res;
  res.limit = rule.Body.size();
  for (const auto& e : rule.Body) {
    if (e->Index >= at) continue;
    if (e->Negated || !e->With.empty()) continue;
    const auto* terms = e->CallTerms();
    if (terms == nullptr) continue;
    if (IsEqCall(*e)) {
      if (terms->size() < 3) continue;
      std::string_view a, b;
      // try_emplace keeps the first equality for a variable; later ones do not replace it.
      if (TermVarName((*terms)[1].get(), &a)) res.eq.try_emplace(std::string(a), (*terms)[2]);
      if (TermVarName((*terms)[2].get(), &b)) res.eq.try_emplace(std::string(b), (*terms)[1]);
      continue;
    }
    const Ref* op = OperatorRef(*e);
    if (op == nullptr) continue;
    const Builtin* bi = LookupBuiltin(op->String());
    if (bi == nullptr) continue;
    // The output operand is optional in a call, so it is present only with one operand more than
    // the arity: count(xs, n) has arity 1 and two operands, which makes n the output.
    if (static_cast<int>(terms->size()) - 1 != BuiltinArity(*bi) + 1) continue;
    std::string_view last;
    if (TermVarName(terms->back().get(), &last)) res.builtin_out[std::string(last)] = bi->Name;
  }
  if (rule.Head) {
    // Reference element 0 is the rule name, hence the start at 1. Arguments are entered last, so a
    // variable that is both key and argument is reported as an argument.
    for (size_t i = 1; i < rule.Head->Reference.size(); ++i) {
      std::string_view n;
      if (TermVarName(rule.Head->Reference[i].get(), &n)) res.head[std::string(n)] = originKind::originRuleKey;
    }
    std::string_view k;
    if (rule.Head->Key && TermVarName(rule.Head->Key.get(), &k)) res.head[std::string(k)] = originKind::originRuleKey;
    for (const auto& a : rule.Head->Args) {
      std::string_view n;
      if (TermVarName(a.get(), &n)) res.head[std::string(n)] = originKind::originFuncArg;
    }
  }
  std::map<std::string, varOrigin> out;
  for (size_t i = 1; i < sel.size(); ++i) {
    std::string_view n;
    if (!TermVarName(sel[i].get(), &n)) continue;
    varOrigin o;
    if (res.origin(std::string(n), 0, &o)) out[std::string(n)] = std::move(o);
  }
  return out;
}

}  // namespace detail

// Rules equal in location and head reference compare as equivalent; the stable sorts in this file
// then leave them in the order in which they were added.
bool GraphNodeLess(const Rule* a, const Rule* b) {
  if (a == b) return false;
  const Location* la = a->Location.get();
  const Location* lb = b->Location.get();
  if (la != lb) {
    int c = Compare(la, lb);
    if (c != 0) return c < 0;
  }
  std::vector<TermPtr> ha = HeadRef(*a->Head);
  std::vector<TermPtr> hb = HeadRef(*b->Head);
  return NewRef(TermList(std::move(ha)))->Compare(*NewRef(TermList(std::move(hb)))) < 0;
}

const std::vector<const Rule*>& Graph::Dependencies(const Rule* node) const {
  auto it = adj_.find(node);
  return it == adj_.end() ? EmptyRules() : it->second.list();
}

const std::vector<const Rule*>& Graph::Dependents(const Rule* node) const {
  auto it = radj_.find(node);
  return it == radj_.end() ? EmptyRules() : it->second.list();
}

// Registers both ends, so a target is a node even before the builder reaches that rule. Both maps
// must be updated together, as Dependencies and Dependents read one each; repeated edges are
// dropped by RuleSet.
void Graph::addDependency(const Rule* from, const Rule* to) {
  nodes_.Add(from);
  nodes_.Add(to);
  adj_[from].Add(to);
  radj_[to].Add(from);
}

// Depth-first search that emits a node once all its dependencies are out: for a -> b -> c the
// result is c, b, a. The explicit stack keeps long dependency chains off the call stack. On a
// cycle *out is left unchanged.
bool Graph::Sort(std::vector<const Rule*>* out) const {
  std::vector<const Rule*> order = nodes_.list();
  // Starting from sorted nodes makes the result depend on the rules themselves, with insertion
  // order deciding only ties.
  std::stable_sort(order.begin(), order.end(), GraphNodeLess);
  std::vector<const Rule*> result;
  result.reserve(order.size());
  // marked holds finished nodes, temp the ones on the current path.
  std::unordered_set<const Rule*> marked;
  std::unordered_set<const Rule*> temp;
  struct Frame {
    const Rule* node;
    // Index of the next dependency to follow when the search returns to this node.
    size_t next;
  };
  for (const Rule* start : order) {
    if (marked.count(start) != 0) continue;
    std::vector<Frame> stack{{start, 0}};
    temp.insert(start);
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& deps = Dependencies(top.node);
      if (top.next < deps.size()) {
        // next is advanced before the push below, which may move the frames and leave top
        // dangling; top is not used after it.
        const Rule* d = deps[top.next++];
        // Meeting a node of the current path again closes a cycle; a rule that refers to itself is
        // caught here too.
        if (temp.count(d) != 0) return false;
        if (marked.count(d) != 0) continue;
        temp.insert(d);
        stack.push_back({d, 0});
        continue;
      }
      marked.insert(top.node);
      temp.erase(top.node);
      result.push_back(top.node);
      stack.pop_back();
    }
  }
  *out = std::move(result);
  return true;
}

// Builds the target map of a rule on the first question about it and keeps it in causes_. dynamic_
// is read without the lock because it no longer changes once the graph is built. nullptr also
// comes back when there is no edge at all.
const detail::dynamicRef* Graph::dynamicCauseOf(const Rule* from, const Rule* to) const {
  auto dit = dynamic_.find(from);
  if (dit == dynamic_.end()) return nullptr;
  ostrel::MutexLock lock(mu_);
  auto cit = causes_.find(from);
  if (cit == causes_.end()) {
    std::unordered_map<const Rule*, const dynamicRef*> m;
    const auto& refs = dit->second;
    // Going backwards lets earlier references overwrite later ones, so the reported cause is the
    // first in the rule that may select the target.
    for (size_t i = refs.size(); i-- > 0;) {
      for (const Rule* r : refs[i]->rules) {
        // The recorded targets are the starts of else chains, while edges lead to every rule of a
        // chain, so each of those gets the same cause.
        for (const Rule* e = r; e != nullptr; e = e->Else.get()) m[e] = refs[i].get();
      }
    }
    cit = causes_.emplace(from, std::move(m)).first;
  }
  auto it = cit->second.find(to);
  return it == cit->second.end() ? nullptr : it->second;
}

// A path of fewer than two nodes has no edge and counts as static. Whether the edges exist is not
// checked.
bool Graph::isStatic(const std::vector<const Rule*>& path) const {
  for (size_t i = 1; i < path.size(); ++i) {
    if (dynamicCauseOf(path[i - 1], path[i]) != nullptr) return false;
  }
  return true;
}

namespace {

// One reference paired with one rule it was found to select. Pairs of the same reference lie next
// to each other and share the same src record, which addDynamic uses to group them.
struct ruleDependency {
  Rc<Ref> src;
  Rc<Ref> sel;
  int at;
  std::unordered_set<std::string> bound;
  const Rule* rule;
  bool is_static;
};

}  // namespace

// Adds one rule at a time to the graph. The lookup is held by reference and must outlive the
// builder.
class GraphBuilder {
 public:
  GraphBuilder(Graph* g, const RuleLookup& lookup) : g_(g), lookup_(lookup) {}

  void AddRule(Rule& r) {
    // Registered before anything else so that a rule without references is still a node.
    g_->nodes_.Add(&r);
    deps_.clear();
    dynamic_ = false;
    // -1 matches no body position, so the per-position caches of the previous rule cannot be taken
    // for this one's.
    bound_at_ = -1;
    bound_.clear();
    bindings_computed_ = false;
    candidates_at_ = -1;
    candidates_.clear();
    rule_ = &r;
    int at = 0;
    for (auto& e : r.Body) {
      at = static_cast<int>(e->Index);
      walk(Node::Of(e.get()), at);
    }
    // The head is walked at the position after the last expression, where all bindings of the body
    // count.
    if (r.Head) walk(Node::Of(r.Head.get()), static_cast<int>(r.Body.size()));
    if (dynamic_) addDynamic(r);
  }

 private:
  void walk(Node n, int at) {
    detail::Walk(n, [&](Node x) {
      Value* v = x.value();
      if (v != nullptr && v->kind() == ValueKind::kRef) refStep(*v->As<Ref>(), at);
      return false;
    });
  }

  // Splits references into three cases: all operands constant, whose edges are certain; variables
  // without known values, looked up as written; and variables with known values, looked up once
  // per expansion.
  void refStep(const Ref& ref, int at) {
    bool all_constant = true;
    for (size_t i = 1; i < ref.size(); ++i) {
      if (!IsConstantTerm(*ref[i])) {
        all_constant = false;
        break;
      }
    }
    Rc<Ref> self = Rc<Ref>::Share(const_cast<Ref*>(&ref));
    if (all_constant) {
      for (const Rule* t : lookup_(ref)) visit(self, self, false, at, t);
      return;
    }
    if (!bindings_computed_) {
      bindings_ = orderedVarBindings(rule_->Body);
      bindings_computed_ = true;
    }
    if (at != candidates_at_) {
      candidates_.clear();
      for (const auto& b : bindings_) {
        // Bindings are in body order, so the first one at or after this expression ends the
        // search. A binding made by the expression itself is not used.
        if (b.index >= at) break;
        candidates_[b.v] = b.values;
      }
      candidates_at_ = at;
    }
    if (candidates_.empty()) {
      for (const Rule* t : lookup_(ref)) visit(self, self, true, at, t);
      return;
    }
    std::vector<Rc<Ref>> refs = expandRefVars(ref, candidates_);
    // With x = "a" alone, data.p[x] is judged as data.p.a and its edge can be certain. With "a"
    // and "b" both are looked up, but certainty is judged on data.p[x], since it is open which of
    // them applies.
    Rc<Ref> sel = refs.size() == 1 ? refs[0] : self;
    for (const auto& r : refs) {
      for (const Rule* t : lookup_(*r)) visit(self, sel, true, at, t);
    }
  }

  void visit(const Rc<Ref>& src, const Rc<Ref>& sel, bool dynamic, int at, const Rule* t) {
    // Any rule of the else chain may be the one evaluated, so each gets an edge; only the start of
    // the chain is recorded in deps_.
    for (const Rule* e = t; e != nullptr; e = e->Else.get()) g_->addDependency(rule_, e);
    bool is_static = true;
    if (dynamic) {
      if (at != bound_at_) {
        bound_ = varsBefore(*rule_, at);
        bound_at_ = at;
      }
      is_static = detail::refSelectsRule(*sel, *t, bound_, nullptr);
      if (!is_static) dynamic_ = true;
    }
    // For a constant reference bound_ may still describe an earlier position. That does no harm,
    // because is_static is true and addDynamic never reads the bound of such an entry.
    deps_.push_back({src, sel, at, bound_, t, is_static});
  }

  // Keeps the uncertain references of a rule. A target that some other reference of the same rule
  // selects for certain is left out, since the edge exists in any case.
  void addDynamic(Rule& r) {
    std::unordered_set<const Rule*> static_targets;
    for (const auto& d : deps_) {
      if (d.is_static) static_targets.insert(d.rule);
    }
    std::vector<std::unique_ptr<dynamicRef>> refs;
    for (const auto& d : deps_) {
      if (static_targets.count(d.rule) != 0) continue;
      // Compares records and not contents: the same reference written twice in the rule gives two
      // entries.
      if (!refs.empty() && refs.back()->ref.get() == d.src.get()) {
        refs.back()->rules.push_back(d.rule);
        continue;
      }
      auto dr = std::make_unique<dynamicRef>();
      dr->ref = d.src;
      dr->sel = d.sel;
      dr->at = d.at;
      dr->bound = d.bound;
      dr->rules.push_back(d.rule);
      refs.push_back(std::move(dr));
    }
    for (auto& dr : refs) {
      dr->origins = detail::varOrigins(r, dr->at, *dr->sel);
      // Whether sel is ref itself must be read before ref is replaced by its copy; afterwards the
      // two share one copy again if they shared a record before.
      bool same = dr->sel.get() == dr->ref.get();
      dr->ref = dr->ref->CopyNonGround();
      dr->sel = same ? dr->ref : dr->sel->CopyNonGround();
    }
    g_->dynamic_[&r] = std::move(refs);
  }

  Graph* g_;
  const RuleLookup& lookup_;
  Rule* rule_ = nullptr;
  std::vector<ruleDependency> deps_;
  bool dynamic_ = false;
  int bound_at_ = -1;
  std::unordered_set<std::string> bound_;
  bool bindings_computed_ = false;
  std::vector<varBindingAt> bindings_;
  int candidates_at_ = -1;
  Bindings candidates_;
};

// Adds all rules in order of module name and only then sorts the edge lists, because edges keep
// arriving at a node until the last rule is done.
std::unique_ptr<Graph> NewGraph(const std::map<std::string, ModulePtr>& modules, const RuleLookup& lookup) {
  auto g = std::make_unique<Graph>();
  GraphBuilder b(g.get(), lookup);
  for (const auto& [name, m] : modules) {
    detail::WalkRules(*m, [&](Rule& r) {
      b.AddRule(r);
      return false;
    });
  }
  // The sets are only read from here on: their hash sets, there to keep additions fast, go.
  for (auto* edges : {&g->adj_, &g->radj_}) {
    for (auto& [node, set] : *edges) {
      // Reordering the list does not disturb the hash set, which does not depend on positions.
      std::stable_sort(set.mutable_list().begin(), set.mutable_list().end(), GraphNodeLess);
      set.Seal();
    }
  }
  g->nodes_.Seal();
  return g;
}

}  // namespace pexo::ast
