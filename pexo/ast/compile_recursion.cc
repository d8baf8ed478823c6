// The recursion check: every rule on a cycle of the dependency graph is reported, as recursive when a
// cycle of certain edges exists, otherwise as possibly recursive with an explanation of the reference
// that may close the cycle.
#include <algorithm>

#include "pexo/ast/compile_internal.h"
#include "pexo/util/graph.h"

namespace pexo::ast {

namespace {

using detail::dynamicRef;
using detail::originKind;

// The strongly connected components of the graph (iterative Tarjan); a rule can lie on a cycle only
// together with the other rules of its component.
std::unordered_map<const Rule*, int> Components(const Graph& g) {
  // index numbers the rules in order of discovery, low holds the smallest index a rule is known to
  // reach through rules still on the stack, and comp gets a rule only once its component is
  // closed. For a -> b -> a, a gets 0 and b gets 1; the edge back to a sets low[b] to 0, so b
  // closes nothing, and a then pops both into component 0.
  std::unordered_map<const Rule*, int> index, low, comp;
  std::vector<const Rule*> stack;
  std::unordered_set<const Rule*> on_stack;
  int next_index = 0, next_comp = 0;
  struct Frame {
    const Rule* node;
    size_t next;
  };
  for (const Rule* start : g.Nodes()) {
    if (index.count(start) != 0) continue;
    std::vector<Frame> frames{{start, 0}};
    index[start] = low[start] = next_index++;
    stack.push_back(start);
    on_stack.insert(start);
    while (!frames.empty()) {
      Frame& f = frames.back();
      const auto& deps = g.Dependencies(f.node);
      if (f.next < deps.size()) {
        // The cursor moves on before the push below, because push_back may reallocate frames and
        // leave f dangling; f isn't read again in this round.
        const Rule* d = deps[f.next++];
        if (index.count(d) == 0) {
          index[d] = low[d] = next_index++;
          stack.push_back(d);
          on_stack.insert(d);
          frames.push_back({d, 0});
        } else if (on_stack.count(d) != 0) {
          // A visited rule that has left the stack belongs to a closed component that can't reach
          // back here, so its index must not lower low.
          low[f.node] = std::min(low[f.node], index[d]);
        }
        continue;
      }
      // The node is copied out first, since pop_back destroys the frame that f refers to.
      const Rule* u = f.node;
      frames.pop_back();
      // Whatever u reaches, the rule that led to u reaches too, so the low value is handed up to
      // it.
      if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[u]);
      // u reached nothing older than itself, so u and all rules above it on the stack form one
      // component.
      if (low[u] == index[u]) {
        for (;;) {
          const Rule* w = stack.back();
          stack.pop_back();
          on_stack.erase(w);
          comp[w] = next_comp;
          if (w == u) break;
        }
        ++next_comp;
      }
    }
  }
  return comp;
}

// Depth-first traversal of the graph, restricted to one component; optionally certain edges only.
class GraphTraversal final : public util::Traversal<const Rule*> {
 public:
  // The graph and the component map are held by reference and must outlive the traversal. visited_
  // is not cleared, so one object serves one search; checkRecursion builds a second one for its
  // static search.
  GraphTraversal(const Graph& g, const std::unordered_map<const Rule*, int>& comp, int c, bool static_only)
      : g_(g), comp_(comp), c_(c), static_only_(static_only) {}

  std::vector<const Rule*> Edges(const Rule* const& node) override {
    std::vector<const Rule*> out;
    for (const Rule* d : g_.Dependencies(node)) {
      auto it = comp_.find(d);
      if (it == comp_.end() || it->second != c_) continue;
      // An edge with a recorded dynamic cause isn't certain, so the static search leaves it out.
      if (static_only_ && g_.dynamicCauseOf(node, d) != nullptr) continue;
      out.push_back(d);
    }
    return out;
  }
  // Tests and marks in one step: the first call for a rule returns false and records it, later
  // calls return true.
  bool Visited(const Rule* const& node) override { return !visited_.insert(node).second; }

 private:
  const Graph& g_;
  const std::unordered_map<const Rule*, int>& comp_;
  const int c_;
  const bool static_only_;
  std::unordered_set<const Rule*> visited_;
};

// An equality that has to hold for the reference to hit the target rule: at index pos, term (as
// shown in the message) must equal value, the target's own term there.
struct causeCondition {
  size_t pos;
  TermPtr term;
  TermPtr value;
};

// Two null handles count as the same, while a null and a non-null one do not.
bool SameOrEqual(const TermPtr& a, const TermPtr& b) {
  return a.get() == b.get() || (a && b && a->get() && b->get() && ValueEqual(*a->get(), *b->get()));
}

// Merges repeated terms and returns false when they contradict each other. For data.a[x][x]
// against data.a.b.c with positions 2 and 3, x would have to be both b and c, so the result is
// false; against data.a.b.b a single condition remains. Positions past the end of either reference
// set no condition.
bool causeConditions(const std::vector<TermPtr>& shown, const std::vector<TermPtr>& rule_ref,
                     const std::vector<size_t>& positions, std::vector<causeCondition>* out) {
  for (size_t p : positions) {
    if (p >= shown.size() || p >= rule_ref.size()) continue;
    causeCondition* existing = nullptr;
    for (auto& c : *out) {
      if (SameOrEqual(c.term, shown[p])) {
        existing = &c;
        break;
      }
    }
    if (existing == nullptr) {
      out->push_back({p, shown[p], rule_ref[p]});
    } else if (!SameOrEqual(existing->value, rule_ref[p])) {
      return false;
    }
  }
  return true;
}

// Reads the variable from d.ref and not from the shown reference, whose variables may have been
// renamed for the message. Null means that the term is no variable or has no recorded origin.
const detail::varOrigin* OriginOf(const dynamicRef& d, size_t pos) {
  if (pos >= d.ref->size()) return nullptr;
  std::string_view name;
  if (!detail::TermVarName((*d.ref)[pos].get(), &name)) return nullptr;
  auto it = d.origins.find(std::string(name));
  return it == d.origins.end() ? nullptr : &it->second;
}

// Returns the first condition that the origin of its variable rules out, or null if there is none.
// If x ranges over the array [1, 2] and the condition is x is 3, that condition is returned.
// Origins other than collections and builtins can't rule anything out here.
const causeCondition* uncheckedCondition(const dynamicRef& d, const std::vector<causeCondition>& conds) {
  for (const auto& c : conds) {
    const detail::varOrigin* o = OriginOf(d, c.pos);
    if (o == nullptr) continue;
    if (o->kind == originKind::originCollection) {
      std::vector<TermPtr> members;
      if (const auto* a = o->collection->As<Array>()) {
        members = a->Elems().ToVector();
      } else if (const auto* s = o->collection->As<Set>()) {
        for (const auto& m : s->CurrentOrder()) members.push_back(m.term);
      } else if (const auto* ob = o->collection->As<Object>()) {
        // An object contributes its values, not its keys.
        ob->Foreach([&](const TermPtr&, const TermPtr& v) { members.push_back(v); });
      }
      bool found = false;
      for (const auto& m : members) {
        if (Compare(m.get(), c.value.get()) == 0) {
          found = true;
          break;
        }
      }
      if (!found) return &c;
    } else if (o->kind == originKind::originBuiltin) {
      if (!detail::builtinMayReturn(o->builtin, c.value ? c.value->get() : nullptr)) return &c;
    }
  }
  return nullptr;
}

size_t CollectionSize(const Value& v) {
  if (const auto* a = v.As<Array>()) return a->Len();
  if (const auto* s = v.As<Set>()) return s->Len();
  if (const auto* o = v.As<Object>()) return o->Len();
  return 0;
}

}  // namespace

namespace detail {

// The name of a rule in messages: its full reference, non-ground parts copied, generated variables
// shown with the names written in the policy.
std::string astNodeToString(const Rule& r, const std::unordered_map<std::string, std::string>& rewritten) {
  Rc<Ref> full = FullRef(r);
  return RewriteVarsInRef(*full->CopyNonGround(), rewritten)->String();
}

// Builds the remark put in brackets after a condition; an empty result tells dynamicCause to leave
// the brackets out.
std::string originNote(const dynamicRef& d, const Rule& source, const causeCondition& c,
                       const std::unordered_map<std::string, std::string>& rewritten) {
  std::string term = c.term ? c.term->String() : "";
  if (const varOrigin* o = OriginOf(d, c.pos)) {
    switch (o->kind) {
      case originKind::originInput:
        return ostrel::Format("%v comes from %v", term,
                              RewriteVarsInRef(*o->ref->CopyNonGround(), rewritten)->String());
      case originKind::originData:
        return ostrel::Format("%v comes from rule %v, whose value isn't known at compile time", term,
                              RewriteVarsInRef(*o->ref->CopyNonGround(), rewritten)->String());
      case originKind::originCollection: {
        size_t n = CollectionSize(*o->collection);
        // Up to five values are printed in full; from six on only their number is given, to keep
        // the message short.
        if (n > 5) return ostrel::Format("%v is one of %d values", term, static_cast<int64_t>(n));
        return ostrel::Format("%v is one of %v", term, o->collection->String());
      }
      case originKind::originBuiltin:
        return ostrel::Format("%v is computed by %v", term, o->builtin);
      case originKind::originRuleKey:
        return ostrel::Format("%v is a key of %v", term, astNodeToString(source, rewritten));
      case originKind::originFuncArg:
        return ostrel::Format("%v is an argument of %v", term, astNodeToString(source, rewritten));
      default:
        break;
    }
  }
  // Without a note from an origin, the term may itself be a reference into data, as in
  // data.a[data.b.c], and that alone explains why the edge is uncertain.
  if (c.pos < d.ref->size()) {
    if (const auto* r = (*d.ref)[c.pos]->get()->As<Ref>()) {
      const auto* head = (*r)[0]->get()->As<Var>();
      if (head != nullptr && head->name() == "data") return "rule values aren't known at compile time";
    }
  }
  return "";
}

// Explains only the first uncertain edge of the path. The result starts with a space and a
// bracket, ready to be appended to the message, and is empty when each edge is certain.
std::string dynamicCause(const Graph& g, const std::vector<const Rule*>& path,
                         const std::unordered_map<std::string, std::string>& rewritten) {
  for (size_t i = 1; i < path.size(); ++i) {
    const dynamicRef* d = g.dynamicCauseOf(path[i - 1], path[i]);
    if (d == nullptr) continue;
    const Rule& target = *path[i];
    const Rule& source = *path[i - 1];
    std::vector<TermPtr> target_ref = FullRefTerms(target);
    size_t n = std::min(d->ref->size(), target_ref.size());
    // Terms beyond the target's own path don't help to select it: data.a[x].b.c against data.a.foo
    // is shown as data.a[x].
    Rc<Ref> cut = NewRef(d->ref->terms().Slice(0, n));
    Rc<Ref> shown = RewriteVarsInRef(*cut->CopyNonGround(), rewritten);
    std::string out = " (" + shown->String();
    // For the first edge the source is the rule that the message already names, so it is left out.
    if (i > 1) out += " in " + astNodeToString(source, rewritten);
    std::vector<size_t> positions;
    // Called for the positions it fills in; these become the conditions.
    refSelectsRule(*d->sel, target, d->bound, &positions);
    std::vector<causeCondition> conds;
    bool consistent = causeConditions(shown->terms().ToVector(), target_ref, positions, &conds);
    // The firm wording needs one or two consistent conditions that no origin rules out, giving for
    // example: data.a[x] refers to data.a.b if x is "b" (x comes from input.k). Otherwise the text
    // says only that it could refer to the target.
    if (consistent && !conds.empty() && conds.size() <= 2 && uncheckedCondition(*d, conds) == nullptr) {
      out += " refers to " + astNodeToString(target, rewritten);
      for (size_t k = 0; k < conds.size(); ++k) {
        out += k == 0 ? " if " : " and ";
        out += ostrel::Format("%v is %v", conds[k].term->String(), conds[k].value->String());
        std::string note = originNote(*d, source, conds[k], rewritten);
        if (!note.empty()) out += " (" + note + ")";
      }
    } else {
      out += " could refer to " + astNodeToString(target, rewritten);
    }
    out += ")";
    return out;
  }
  return "";
}

}  // namespace detail

// Needs the dependency graph and the rule tree from earlier steps, and does nothing without them.
void Compiler::checkRecursion() {
  if (!Graph || !RuleTree) return;
  const ast::Graph& g = *Graph;
  std::unordered_map<const Rule*, int> comp = Components(g);
  // Rules whose component holds more than one rule or that refer to themselves.
  std::unordered_map<int, int> comp_size;
  for (const auto& [r, c] : comp) comp_size[c]++;
  auto on_cycle = [&](const Rule* r) {
    auto it = comp.find(r);
    if (it == comp.end()) return false;
    // A component of several rules always holds a cycle through each of them; a lone rule is on
    // one only if it depends on itself.
    if (comp_size[it->second] > 1) return true;
    const auto& deps = g.Dependencies(r);
    return std::find(deps.begin(), deps.end(), r) != deps.end();
  };
  auto eq = [](const Rule* a, const Rule* b) { return a == b; };
  auto check = [&](const Rule* r) {
    if (!on_cycle(r)) return;
    // on_cycle has found r in comp, so the operator can't insert a new entry here.
    int c = comp[r];
    GraphTraversal t(g, comp, c, false);
    std::vector<const Rule*> path = util::DFSPath<const Rule*>(t, eq, r, r);
    if (path.empty()) return;
    std::string pattern = "rule %v is recursive: %v";
    std::string explanation;
    // The first path found may use an uncertain edge although a fully certain cycle exists too.
    // The second search looks for that one, and it wins because it supports the stronger message.
    if (!g.isStatic(path)) {
      GraphTraversal st(g, comp, c, true);
      std::vector<const Rule*> static_path = util::DFSPath<const Rule*>(st, eq, r, r);
      if (!static_path.empty()) {
        path = std::move(static_path);
      } else {
        pattern = "rule %v may be recursive: %v";
        explanation = detail::dynamicCause(g, path, RewrittenVars);
      }
    }
    std::string names;
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) names += " -> ";
      names += detail::astNodeToString(*path[i], RewrittenVars);
    }
    std::string msg = ostrel::Format(pattern, detail::astNodeToString(*r, RewrittenVars), names);
    // Added after formatting, so that no character of the explanation is read as a format
    // directive.
    msg += explanation;
    // Each rule on a cycle gets its own error, with a path that starts at that rule.
    recordErr(false, detail::NewPlainError(kRecursionErr, r->Location, std::move(msg)));
  };
  RuleTree->DepthFirst([&](TreeNode* node) {
    for (const auto& rule : node->Values) {
      // Else branches are rules of their own and can close a cycle, so the whole chain is checked.
      for (const Rule* r = rule.get(); r != nullptr; r = r->Else.get()) check(r);
    }
    return false;
  });
}

}  // namespace pexo::ast
