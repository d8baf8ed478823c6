// Partial evaluation, the rules half: the virtual-document cache, partial rules (sets and objects),
// complete rules and user functions, each either inlined into the residual queries or emitted as
// support rules.
#include <algorithm>

#include "pexo/ast/expressions.h"
#include "pexo/topdown/partial_internal.h"

namespace pexo::topdown {

using ast::TermPtr;
using partial_detail::IsFalse;
using partial_detail::PathTerm;

namespace {

// A head without a value makes the rule add members to a set, with the member held in the key. A
// head with a value makes one document at the rule's reference.
bool IsMulti(const ast::Rule& r) { return !r.Head->Value; }

// The rule's full reference: the package path extended by the head reference.
ast::Rc<ast::Ref> FullRef(const ast::Rule& r) {
  ostrel::Result<TermPtr> t = ast::RuleRef(r);
  // A failed lookup becomes an empty reference, so callers compare its size with their start
  // position, or clamp with std::min, before taking a subspan.
  if (!t) return ast::NewRef(ast::TermList());
  // Share takes a non-const pointer, hence the cast. The reference still belongs to the rule, so
  // callers must treat the result as read-only.
  return ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>((*t)->get()->As<ast::Ref>()));
}

// Falls back to the last term of the reference when the head has no separate key, and is null when
// there is neither.
TermPtr HeadKey(const ast::Rule& r) {
  if (r.Head->Key) return r.Head->Key;
  return r.Head->Reference.empty() ? nullptr : r.Head->Reference.back();
}

// The longest rule reference among the candidates, counting one more term for a set member and
// capped at n. With a single-value rule of 3 terms and a set rule of 4, n = 6 gives 5 and n = 5
// returns 5 early. No rules gives 0.
size_t MaxRefLength(const std::vector<const ast::Rule*>& rules, size_t n) {
  size_t out = 0;
  for (const ast::Rule* r : rules) {
    size_t l = FullRef(*r)->size() + (IsMulti(*r) ? 1 : 0);
    if (l >= n) return n;
    out = std::max(out, l);
  }
  return out;
}

// Builds from the inside out: t with path [a, b] becomes {a: {b: t}}. This lets a single rule's
// value be walked with the same reference terms as the whole document.
TermPtr WrapInObjects(const TermPtr& t, std::span<const TermPtr> path) {
  if (path.empty()) return t;
  return ast::ObjectTerm({ast::Item(path[0], WrapInObjects(t, path.subspan(1)))});
}

ostrel::Error KeyConflict(const ast::Rule& r) {
  return topdown::NewError(ConflictErr, r.Head->Location, "object keys must be unique");
}

std::string RulePathText(const ast::Rule& r) {
  ostrel::Result<TermPtr> p = ast::RulePath(r);
  return p ? (*p)->String() : r.Head->Name;
}

// The variables of a head: its arguments, key, value and the reference after its first term.
ast::VarSet HeadVars(const ast::Head& h) {
  ast::VarVisitor vis;
  for (const TermPtr& a : h.Args) vis.Walk(ast::NodeRef(*a));
  if (h.Key) vis.Walk(ast::NodeRef(*h.Key));
  if (h.Value) vis.Walk(ast::NodeRef(*h.Value));
  // Starts at 1 because the first term is the variable that names the rule. Counting it would
  // treat the name as a variable of the body.
  for (size_t i = 1; i < h.Reference.size(); ++i) vis.Walk(ast::NodeRef(*h.Reference[i]));
  return vis.Vars();
}

// A support rule head over a rule reference (a variable followed by keys).
ast::HeadPtr SupportHead(const std::vector<TermPtr>& ruleRef) {
  auto h = std::make_shared<ast::Head>();
  h->Reference = ruleRef;
  h->HasReference = true;
  return h;
}

// Each rule in turn, then its else rules until one gives a value; prev is the last value given.
Status EachRuleOrElse(const ast::IndexResult& ir, TermPtr& prev,
                      ast::FnRef<ostrel::Result<TermPtr>(const ast::Rule&)> one) {
  for (const ast::Rule* rule : ir.Rules) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr value, one(*rule));
    // A null value means the rule gave no result, so its else rules are tried in order up to the
    // first that does. Later entries of ir.Rules still run after a value was found, which is how
    // the callbacks get to compare values and detect conflicts.
    if (!value) {
      if (auto it = ir.Else.find(rule); it != ir.Else.end()) {
        for (const ast::Rule* e : it->second) {
          OSTREL_ASSIGN_OR_RETURN(value, one(*e));
          if (value) break;
        }
      }
    }
    if (value) prev = value;
  }
  return ostrel::OkStatus();
}

}  // namespace

// The virtual-document cache.

size_t VirtualCache::KeyHash::operator()(const Key& k) const {
  if (!k.isScope()) return static_cast<size_t>(k.term->Hash());
  // Every variable adds the same 1, so scopes that differ just in variable names hash alike, as
  // KeyEq requires. The sum ignores order: ["a", "b"] and ["b", "a"] collide here and are told
  // apart by KeyEq.
  int64_t h = 0;
  for (const TermPtr& t : k.scope) {
    h += t->get()->As<ast::Var>() != nullptr ? 1 : t->get()->Hash();
  }
  return static_cast<size_t>(h);
}

bool VirtualCache::KeyEq::operator()(const Key& a, const Key& c) const {
  if (a.isScope() != c.isScope()) return false;
  if (!a.isScope()) return a.term->Equal(*c.term);
  if (a.scope.size() != c.scope.size()) return false;
  for (size_t i = 0; i < a.scope.size(); ++i) {
    bool av = a.scope[i]->get()->As<ast::Var>() != nullptr;
    bool cv = c.scope[i]->get()->As<ast::Var>() != nullptr;
    // Two variables match whatever their names. This covers terms that are themselves variables; a
    // variable nested inside an array or object goes through ast::Compare below.
    if (av && cv) continue;
    if (ast::Compare(a.scope[i]->get(), c.scope[i]->get()) != 0) return false;
  }
  return true;
}

void VirtualCache::push() { scopes_.push_back(std::make_unique<Node>()); }

VirtualCache::Hit VirtualCache::get(const Path& key) const {
  // Lookups and stores use the innermost scope alone, so after a push the entries of outer scopes
  // are not seen. At least one scope must exist.
  const Node* node = scopes_.back().get();
  for (const Key& k : key) {
    if (!node->children) return {};
    auto it = node->children->find(k);
    if (it == node->children->end()) return {};
    node = it->second.get();
  }
  // Three outcomes are kept apart: known to be undefined, a stored value, and a miss. A node that
  // exists merely as a step towards a deeper key has neither mark nor value and reads as a miss.
  if (node->undefined) return {nullptr, true};
  return {node->value, false};
}

void VirtualCache::put(const Path& key, TermPtr value) {
  Node* node = scopes_.back().get();
  for (const Key& k : key) {
    if (!node->children)
      node->children = std::make_unique<std::unordered_map<Key, std::unique_ptr<Node>, KeyHash, KeyEq>>();
    auto& child = (*node->children)[k];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  // A null value is a result in its own right: it records that the document is undefined, so the
  // rules need not run again to find that out.
  if (value) {
    node->value = std::move(value);
  } else {
    node->undefined = true;
  }
}

std::string VirtualCache::ScopeString(const std::vector<TermPtr>& scope) {
  std::string out = "<";
  for (const TermPtr& t : scope) {
    out += t->get()->As<ast::Var>() != nullptr ? "_" : t->String();
    out += ',';
  }
  // Overwrites the trailing comma: a scope of a variable and 1 is written "<_,1>".
  out.back() = '>';
  return out;
}

// The hand-over record of a reference that reached a rule node.

Status PartialEvaluator::EvalVirtual(PCtx& c, Virtual v, UIter k) {
  ast::Rc<ast::Ref> path = ast::NewRef(ast::TermList(v.nodePath()));
  OSTREL_ASSIGN_OR_RETURN(std::optional<ast::IndexResult> ir, GetRules(c, v.node, *path, true));
  // No index result means there is nothing to evaluate; the reference is undefined and k does not
  // run.
  if (!ir) return ostrel::OkStatus();
  v.ir = std::move(*ir);
  // Whether an else rule applies depends on the earlier rules failing, which can't be decided
  // while parts of the reference are unknown. The whole reference is therefore saved into the
  // residual query.
  if (!v.ir.Else.empty() && UnknownTerm(ast::NewTerm(v.ref->Share()), v.b)) {
    return SaveUnify(c, ast::NewTerm(v.ref->Share()), v.rterm, v.b, v.rb, k);
  }
  // Complete rules need both a single value and references without variables. Rules such as p[x] =
  // y have single values too, but build an object and take the partial path with a fresh empty
  // document.
  if (v.ir.Kind == ast::RuleKind::SingleValueRules && v.ir.OnlyGroundRefs) return EvalComplete(c, v, k);
  v.empty = v.freshEmpty();
  return EvalVirtualPartial(c, v, k);
}

Status PartialEvaluator::EvalVirtualPartial(PCtx& c, const Virtual& v, UIter k) {
  TermPtr nodePart = v.nodePart();
  bool unknown = UnknownTerm(nodePart, v.b);
  // The reference ends at the rule node, so the whole collection is wanted. It can be built now if
  // the node is known; otherwise it must be described by support rules.
  if (v.ref->size() == v.next()) return unknown ? PartialRulesSupport(c, v, k) : EvalAllRules(c, v, k);
  if (unknown && shallow_) return PartialRulesSupport(c, v, k);
  if (DisabledRef(*nodePart->get()->As<ast::Ref>(), false)) return PartialRulesSupport(c, v, k);
  return EvalEachRule(c, v, unknown, k);
}

Status PartialEvaluator::EvalAllRules(PCtx& c, const Virtual& v, UIter k) {
  VirtualCache::Path key = v.nodeKey();
  VirtualCache::Hit hit = vcache_.get(key);
  // Tests the value alone, as this path stores a document even when no rule succeeds: the empty
  // collection.
  if (hit.value) {
    CounterIncr("eval_op_virtual_cache_hit");
    return Unify(c, hit.value, v.rterm, v.b, v.rb, k);
  }
  CounterIncr("eval_op_virtual_cache_miss");
  OSTREL_ASSIGN_OR_RETURN(TermPtr doc, EvalAllRulesNoCache(c, v));
  vcache_.put(key, doc);
  return Unify(c, doc, v.rterm, v.b, v.rb, k);
}

ostrel::Result<TermPtr> PartialEvaluator::EvalAllRulesNoCache(PCtx& c, const Virtual& v) {
  // Reduce changes the document in place, so this must start from the empty document made for this
  // evaluation. visited spans all the rules, since paths from different rules can collide as well
  // as those from one rule.
  TermPtr doc = v.empty;
  std::vector<ast::Rc<ast::Ref>> visited;
  for (const ast::Rule* rule : v.ir.Rules) {
    OSTREL_RETURN_IF_ERROR(EachRuleSuccess(c, *rule, [&](PCtx& ch) -> Status {
      bool present = false;
      OSTREL_ASSIGN_OR_RETURN(doc, Reduce(v, *rule, ch.b, doc, visited, present));
      return ostrel::OkStatus();
    }));
  }
  return doc;
}

namespace {

// Reports a path that runs through one already produced. After [a] has been given a value, [a, b]
// collides, while a second [a] does not: equal paths are left to Reduce, which compares their
// values. Paths without a collision are remembered for the next call.
bool HasCollisions(std::span<const TermPtr> path, std::vector<ast::Rc<ast::Ref>>& visited, Bindings* b) {
  TermPtr plugged = PartialEvaluator::PlugNS(PathTerm(path), b, nullptr);
  const ast::Ref& pr = *plugged->get()->As<ast::Ref>();
  for (const auto& v : visited) {
    if (pr.HasPrefix(*v) && !ast::RefEqual(pr, *v)) return true;
  }
  visited.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(&pr)));
  return false;
}

}  // namespace

// Merges one success of a rule body into the document and returns it. present tells the caller
// that the result was already there; a different value at the same place is a conflict error.
ostrel::Result<TermPtr> PartialEvaluator::Reduce(const Virtual& v, const ast::Rule& rule, Bindings* cb, TermPtr doc,
                                                 std::vector<ast::Rc<ast::Ref>>& visited, bool& present) {
  present = false;
  ast::Value* dv = doc->get();
  if (auto* set = dv->As<ast::Set>()) {
    TermPtr key = PlugNS(rule.Head->Key, cb, nullptr);
    present = set->Contains(*key);
    if (!present) {
      // Runs before the member goes in, so an error here leaves the set unchanged. Duplicates skip
      // it, as they add nothing.
      OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(rule.Location, *key->get()));
      set->Add(key);
    }
    return doc;
  }
  auto* root = dv->As<ast::Object>();
  if (root == nullptr) return doc;
  ast::Rc<ast::Ref> full = FullRef(rule);
  size_t next = v.next();
  if (full->size() < next) return doc;
  // The part of the rule's reference below the node. With a node of 3 terms and a rule reference
  // data.p.q[x].y of 5, the suffix is [x, y].
  std::span<const TermPtr> suffix = full->span().subspan(next);
  if (HasCollisions(suffix, visited, cb)) return ostrel::Unexpected(KeyConflict(rule));
  if (suffix.empty()) return doc;
  // The nested objects along the path; an object this build did not make is copied before it changes.
  ast::Object* cur = root;
  for (size_t i = 0; i + 1 < suffix.size(); ++i) {
    TermPtr key = PlugNS(suffix[i], cb, nullptr);
    TermPtr entry = cur->Get(*key);
    if (!entry) {
      ast::Rc<ast::StrictObject> o = ast::NewObject();
      // Recording the new object lets later successes extend it in place. Entries missing from
      // built may be shared with a rule's value or with other terms.
      v.built.insert(o.get());
      // The object is linked in while still empty. Later inserts through cur show up in the
      // document because the term refers to the same object.
      cur->Insert(key, ast::NewTerm(o));
      cur = o.get();
      continue;
    }
    auto* eo = entry->get()->As<ast::Object>();
    // An earlier result put a value that is not an object where this path has to descend, so both
    // can't hold.
    if (eo == nullptr) return ostrel::Unexpected(KeyConflict(rule));
    if (v.built.count(eo) == 0) {
      ast::Rc<ast::Object> copy = eo->Copy();
      v.built.insert(copy.get());
      cur->Insert(key, ast::NewTerm(copy));
      eo = copy.get();
    }
    cur = eo;
  }
  TermPtr leafKey = PlugNS(suffix.back(), cb, nullptr);
  TermPtr existing = cur->Get(*leafKey);
  // A second success with an equal value is a duplicate, and a different value is an error: {a: 1}
  // followed by a = 1 sets present, followed by a = 2 it fails. The pointer test saves a deep
  // comparison when both are the same term.
  if (!IsMulti(rule)) {
    TermPtr value = PlugNS(rule.Head->Value, cb, nullptr);
    if (!existing) {
      OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(rule.Location, *value->get()));
      cur->Insert(leafKey, value);
    } else if (existing.get() == value.get() || ast::ValueEqual(*existing->get(), *value->get())) {
      present = true;
    } else {
      return ostrel::Unexpected(KeyConflict(rule));
    }
    return doc;
  }
  TermPtr key = PlugNS(rule.Head->Key, cb, nullptr);
  OSTREL_RETURN_IF_ERROR(ev_.TakeHeld(rule.Location, *key->get()));
  if (!existing) {
    cur->Insert(leafKey, ast::SetTerm({key}));
    return doc;
  }
  const auto* es = existing->get()->As<ast::Set>();
  if (es == nullptr) return ostrel::Unexpected(KeyConflict(rule));
  present = es->Contains(*key);
  if (!present) {
    // Adds to a copy and replaces the entry, so a holder of the earlier set does not see it grow.
    ast::Rc<ast::Set> copy = es->Copy();
    copy->Add(key);
    cur->Insert(leafKey, ast::NewTerm(copy));
  }
  return doc;
}

Status PartialEvaluator::EvalEachRule(PCtx& c, const Virtual& v, bool unknown, UIter k) {
  if (v.ir.Rules.empty() && v.ir.Default == nullptr) return ostrel::OkStatus();
  size_t next = v.next();
  size_t m = MaxRefLength(v.ir.Rules, v.ref->size());
  // An empty range (no candidate rules, only a default) is not unknown.
  if (m > next && UnknownTerm(PathTerm(v.ref->span().subspan(next, m - next)), v.b)) {
    for (const ast::Rule* rule : v.ir.Rules) OSTREL_RETURN_IF_ERROR(EvalOneRulePostUnify(c, v, *rule, k));
    return ostrel::OkStatus();
  }
  OSTREL_ASSIGN_OR_RETURN(Hint hint, EvalCache(c, v, k));
  // On a hit EvalCache has already run k with the cached document, so running it again would give
  // each result twice.
  if (hint.hit) return ostrel::OkStatus();
  // The first term below the node is an unbound variable, so all entries are needed. Building the
  // whole document once lets later lookups under any key reuse it.
  if (hint.full) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr doc, EvalAllRulesNoCache(c, v));
    vcache_.put(hint.key, doc);
    return VirtualTerm(c, v, next, doc, v.b, k);
  }
  TermPtr doc = v.empty;
  std::vector<ast::Rc<ast::Ref>> visited;
  for (const ast::Rule* rule : v.ir.Rules) {
    OSTREL_ASSIGN_OR_RETURN(doc, EvalOneRulePreUnify(c, v, *rule, doc, unknown, visited, k));
  }
  if (!hint.key.empty()) {
    std::vector<TermPtr> path;
    for (size_t i = next; i < hint.key.size(); ++i) {
      // A scope is a cache marker and not a real key in the document, so the path to the computed
      // part stops there.
      if (hint.key[i].isScope()) break;
      path.push_back(hint.key[i].term);
    }
    ostrel::Result<ast::ValuePtr> found = doc->get()->Find(path);
    // Stores the part under the key alone, because the rules ran with the reference's terms bound
    // and doc may lack other entries. If the key was not produced, nothing is cached.
    if (found) vcache_.put(hint.key, ast::NewTerm(*found));
  }
  // With an unknown node each rule has already passed its own results to k. Otherwise the rules
  // merely added to doc, and k runs here over the merged document.
  if (!unknown) return VirtualTerm(c, v, next, doc, v.b, k);
  return ostrel::OkStatus();
}

// Answers from the cache if it can, and otherwise tells the caller what to compute and where to
// store it. An empty key in the hint means the result must not be cached. The reference must
// extend past the node, since the term at next is read.
ostrel::Result<PartialEvaluator::Hint> PartialEvaluator::EvalCache(PCtx& c, const Virtual& v, UIter k) {
  Hint hint;
  if (UnknownTerm(v.nodePart(), v.b)) return hint;
  size_t next = v.next();
  VirtualCache::Path nodeKey = v.nodeKey();
  VirtualCache::Hit h = vcache_.get(nodeKey);
  // The whole document is cached, so any term below the node can be looked up in it.
  if (h.value) {
    CounterIncr("eval_op_virtual_cache_hit");
    OSTREL_RETURN_IF_ERROR(VirtualTerm(c, v, next, h.value, v.b, k));
    hint.hit = true;
    return hint;
  }
  TermPtr t = PlugNS((*v.ref)[next], v.b, nullptr);
  if (t->get()->As<ast::Var>() != nullptr) {
    CounterIncr("eval_op_virtual_cache_miss");
    hint.key = std::move(nodeKey);
    hint.full = true;
    return hint;
  }
  size_t m = MaxRefLength(v.ir.Rules, v.ref->size());
  VirtualCache::Path key;
  bool scoping = false;
  size_t lastGround = 0;
  // Known terms extend the key one by one. The first term that is not ground opens a scope, and
  // later terms join it even if they are ground, because scoping stays set. With x unbound,
  // p["a"][x]["b"] gives the node key, "a" and the scope <_,"b">.
  for (size_t i = next; i < m; ++i) {
    t = PlugNS((*v.ref)[i], v.b, nullptr);
    if (t->IsGround() && !scoping) {
      if (key.empty()) key = nodeKey;
      key.push_back({t, {}});
      lastGround = i;
    } else {
      scoping = true;
      // The first term is neither ground nor a plain variable, such as an array with an unbound
      // variable inside. There is no known prefix to cache under, so the key stays empty.
      if (key.empty()) break;
      if (key.back().isScope()) {
        key.back().scope.push_back(t);
      } else {
        key.push_back({nullptr, {t}});
      }
    }
    // Checked after each step, so a document stored for a shorter prefix also answers. Evaluation
    // then goes on just after the last ground term, not after the scope.
    VirtualCache::Hit kh = vcache_.get(key);
    if (kh.value) {
      CounterIncr("eval_op_virtual_cache_hit");
      OSTREL_RETURN_IF_ERROR(VirtualTerm(c, v, lastGround + 1, kh.value, v.b, k));
      hint.hit = true;
      return hint;
    }
  }
  if (!key.empty() && key.back().isScope()) {
    // The scope keeps its terms up to the last one that is not a variable.
    std::vector<TermPtr>& scope = key.back().scope;
    std::vector<TermPtr> reduced;
    for (size_t i = 0; i < scope.size(); ++i)
      reduced.push_back(i == 0 || scope[i]->IsGround() ? scope[i] : scope[i]->Copy());
    while (!reduced.empty() && reduced.back()->get()->As<ast::Var>() != nullptr) reduced.pop_back();
    // Trailing variables restrict nothing. The scope [x, "b", y] shrinks to [x, "b"], while [x]
    // disappears and the entry is stored under the ground prefix itself.
    if (reduced.empty()) {
      key.pop_back();
    } else {
      scope = std::move(reduced);
    }
  }
  CounterIncr("eval_op_virtual_cache_miss");
  hint.key = std::move(key);
  return hint;
}

// Matches two references term by term until the shorter one ends, then passes on the position
// reached. The rest is matched inside the continuation, so k runs with the bindings of all earlier
// positions in place.
Status PartialEvaluator::UnifyDynamicRef(PCtx& c, size_t p, const ast::Ref& a, const ast::Ref& b, Bindings* ba,
                                         Bindings* bb, ast::FnRef<Status(size_t)> k) {
  if (p >= a.size() || p >= b.size()) return k(p);
  return Unify(c, a[p], b[p], ba, bb, [&]() { return UnifyDynamicRef(c, p + 1, a, b, ba, bb, k); });
}

Status PartialEvaluator::UnifyRuleHead(PCtx& c, size_t pos, const ast::Ref& ref, const ast::Rule& rule, Bindings* refB,
                                       Bindings* ruleB, ast::FnRef<Status(size_t)> k) {
  ast::Rc<ast::Ref> full = FullRef(rule);
  return UnifyDynamicRef(c, pos, ref, *full, refB, ruleB, [&](size_t p) -> Status {
    // The member of a set rule is not part of its full reference, so a remaining query term is
    // matched with the key separately. For data.p.q[x] and a set rule at data.p.q, matching starts
    // and stops at 3, x meets the key, and k gets 4.
    if (IsMulti(rule) && p < ref.size() && full->size() <= ref.size()) {
      return Unify(c, ref[p], HeadKey(rule), refB, ruleB, [&]() { return k(p + 1); });
    }
    return k(p);
  });
}

// Matches the head before running the body, so terms bound in the query narrow the body's search.
// The result is the document with this rule's successes merged in.
ostrel::Result<TermPtr> PartialEvaluator::EvalOneRulePreUnify(PCtx& c, const Virtual& v, const ast::Rule& rule,
                                                              TermPtr doc, bool unknown,
                                                              std::vector<ast::Rc<ast::Ref>>& visited, UIter k) {
  OSTREL_RETURN_IF_ERROR(EnterDepth(rule.Location));
  Bindings cb(nextID_);
  PCtx child = Full(c, &rule.Body, &cb);
  if (trace_) Trace(child, EnterOp, &rule);
  size_t next = v.next();
  ast::Rc<ast::Ref> full = FullRef(rule);
  Status st = UnifyRuleHead(child, next, *v.ref, rule, v.b, &cb, [&](size_t) -> Status {
    child.defined = true;
    return EvalExpr(child, [&](PCtx& ch) -> Status {
      if (trace_) Trace(ch, ExitOp, &rule, ch.findOne ? "early" : "");
      Status s;
      // An unknown node can't be merged into one document, since each success may rest on
      // different saved conditions. Each success goes to k at once, wrapped so that the walk can
      // start at next.
      if (unknown) {
        TermPtr term = rule.Head->Value ? rule.Head->Value : HeadKey(rule);
        auto [tp, tb] = Bindings::Apply(term, ch.b);
        TermPtr t = *tp;
        if (IsMulti(rule)) t = ast::SetTerm({t});
        // The clamp keeps subspan in range when the rule's reference is shorter than the node
        // path, as with the empty reference FullRef returns on failure.
        t = WrapInObjects(t, full->span().subspan(std::min(next, full->size())));
        s = VirtualTerm(c, v, next, t, tb, k);
      } else {
        bool present = false;
        ostrel::Result<TermPtr> r = Reduce(v, rule, ch.b, doc, visited, present);
        if (!r) return ostrel::Unexpected(r.error());
        doc = *r;
        if (present && trace_) Trace(ch, DuplicateOp, &rule);
      }
      if (s && trace_) Trace(ch, RedoOp, &rule);
      return s;
    });
  });
  // Runs before the status is looked at, so the depth count stays balanced on errors too.
  LeaveDepth();
  if (!st) return ostrel::Unexpected(st.error());
  if (!child.defined && trace_) Trace(child, FailOp, &rule);
  return doc;
}

// The reverse order of EvalOneRulePreUnify: the body runs first and the head is matched after it.
// The head's variables then have whatever values the body gave them before they meet unknown query
// terms.
Status PartialEvaluator::EvalOneRulePostUnify(PCtx& c, const Virtual& v, const ast::Rule& rule, UIter k) {
  OSTREL_RETURN_IF_ERROR(EnterDepth(rule.Location));
  Bindings cb(nextID_);
  PCtx child = Full(c, &rule.Body, &cb);
  if (trace_) Trace(child, EnterOp, &rule);
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    ch.defined = true;
    return UnifyRuleHead(c, v.next(), *v.ref, rule, v.b, ch.b,
                         [&](size_t) { return EvalOneRuleContinue(c, ch, v, rule, k); });
  });
  LeaveDepth();
  if (trace_ && !child.defined) Trace(child, FailOp, &rule);
  return st;
}

Status PartialEvaluator::EvalOneRuleContinue(PCtx& c, PCtx& child, const Virtual& v, const ast::Rule& rule, UIter k) {
  if (trace_) Trace(child, ExitOp, &rule, child.findOne ? "early" : "");
  TermPtr term = rule.Head->Value ? rule.Head->Value : rule.Head->Key;
  auto [tp, tb] = Bindings::Apply(term, child.b);
  TermPtr t = *tp;
  if (IsMulti(rule)) t = ast::SetTerm({t});
  ast::Rc<ast::Ref> full = FullRef(rule);
  t = WrapInObjects(t, full->span().subspan(std::min(v.next(), full->size())));
  Status st = VirtualTerm(c, v, v.next(), t, tb, k);
  if (st && trace_) Trace(child, RedoOp, &rule);
  return st;
}

Status PartialEvaluator::PartialRulesSupport(PCtx& c, const Virtual& v, UIter k) {
  ast::Rc<ast::Ref> path = NamespaceRef(*ast::NewRef(ast::TermList(v.nodePath())));
  TermPtr term = ast::NewTerm(NamespaceRef(*v.ref));
  // Support rules are written once per namespaced path. Later references to the same node skip the
  // rules and just save a reference to what is there.
  bool defined = SupportExists(*path);
  if (!defined) {
    for (const ast::Rule* rule : v.ir.Rules) {
      OSTREL_ASSIGN_OR_RETURN(bool d, PartialRulesSupportRule(c, v, *rule));
      // The rule has already run when the flags are combined, so an earlier defined rule does not
      // stop later ones from being emitted.
      defined = defined || d;
    }
  }
  if (!defined) {
    // With no rule defined, a reference into the collection is undefined and yields nothing. A
    // reference to the collection itself still has a value, the empty one.
    if (v.ref->size() > v.next()) return ostrel::OkStatus();
    term = v.empty;
  }
  return SaveUnify(c, term, v.rterm, v.b, v.rb, k);
}

ostrel::Result<bool> PartialEvaluator::PartialRulesSupportRule(PCtx& c, const Virtual&, const ast::Rule& rule) {
  return SupportRules(c, rule, false, [&](PCtx& ch, ast::Body body) {
    bool multi = IsMulti(rule);
    ast::Rc<ast::Ref> ns = NamespaceRef(*FullRef(rule));
    ast::TermList terms;
    // The first term names the root document and is kept as it is; plugging it would treat it as
    // an ordinary variable. The other terms are resolved from the rule's bindings into the root's.
    for (size_t i = 0; i < ns->size(); ++i) terms.push_back(i == 0 ? (*ns)[0] : PlugNS((*ns)[i], ch.b, &root_));
    Split sp = SplitPackageAndRule(*ast::NewRef(std::move(terms)));
    ast::HeadPtr head = SupportHead(sp.rule);
    if (!multi) head->Value = PlugNS(rule.Head->Value, ch.b, &root_);
    if (multi) {
      head->Key = PlugNS(rule.Head->Key, ch.b, &root_);
    } else if (sp.rule.size() == 2) {
      head->Key = sp.rule[1];
    }
    if (sp.rule.size() == 1 || (sp.rule.size() == 2 && !multi)) {
      head->Name = std::string(sp.rule[0]->get()->As<ast::Var>()->name());
    }
    InsertSupportByPkg(sp.pkg, NewSupportRule(head, PropagateForHead(*head, std::move(body)), rule.Default));
  });
}

// Complete rules.

Status PartialEvaluator::EvalComplete(PCtx& c, const Virtual& v, UIter k) {
  const ast::IndexResult& ir = v.ir;
  if (ir.Rules.empty() && ir.Default == nullptr) return ostrel::OkStatus();
  // Functions have arguments and no document value, so a plain reference to one yields nothing.
  if ((!ir.Rules.empty() && !ir.Rules[0]->Head->Args.empty()) ||
      (ir.Default != nullptr && !ir.Default->Head->Args.empty())) {
    return ostrel::OkStatus();
  }
  if (!UnknownTerm(ast::NewTerm(v.ref->Share()), v.b)) return CompleteValue(c, v, k);
  bool needed = false;
  if (ir.Default != nullptr) {
    const TermPtr& dv = ir.Default->Head->Value;
    if (IsFalse(*dv->get()) && Disabled(*v.rterm->get(), false)) {
      needed = false;
    } else {
      TermPtr p = PlugNS(v.rterm, v.rb, &root_);
      // Inlining would lose the default, so support is needed if the output could equal it. With a
      // default of false, an output of true can't come from the default and the rules may be
      // inlined; false or an unbound variable needs support.
      needed = !ast::IsConstant(*p->get()) || ast::ValueEqual(*p->get(), *dv->get());
    }
  }
  if (needed || shallow_ || DisabledRef(*ast::NewRef(ast::TermList(v.nodePath())), false)) {
    return CompleteSupport(c, v, k);
  }
  return CompleteInline(c, v, k);
}

Status PartialEvaluator::CompleteValue(PCtx& c, const Virtual& v, UIter k) {
  VirtualCache::Path key = v.nodeKey();
  VirtualCache::Hit hit = vcache_.get(key);
  // A stored undefined is a full answer: the reference fails without running the rules again.
  if (hit.undefined) {
    CounterIncr("eval_op_virtual_cache_hit");
    return ostrel::OkStatus();
  }
  if (hit.value) {
    CounterIncr("eval_op_virtual_cache_hit");
    return VirtualTerm(c, v, v.next(), hit.value, v.b, k);
  }
  CounterIncr("eval_op_virtual_cache_miss");
  TermPtr prev;
  OSTREL_RETURN_IF_ERROR(
      EachRuleOrElse(v.ir, prev, [&](const ast::Rule& rule) { return CompleteValueRule(c, v, rule, prev, k); }));
  if (v.ir.Default != nullptr) {
    // The default counts only if no rule gave a value. It gets its own empty prev, so
    // CompleteValueRule treats its value as the first, caches it and runs k.
    if (prev) return ostrel::OkStatus();
    TermPtr none;
    OSTREL_ASSIGN_OR_RETURN(TermPtr value, CompleteValueRule(c, v, *v.ir.Default, none, k));
    (void)value;
    return ostrel::OkStatus();
  }
  // Reached when there is no default, so the lack of a value is final and can be cached.
  if (!prev) vcache_.put(key, nullptr);
  return ostrel::OkStatus();
}

ostrel::Result<TermPtr> PartialEvaluator::CompleteValueRule(PCtx& c, const Virtual& v, const ast::Rule& rule,
                                                            TermPtr& prev, UIter k) {
  OSTREL_RETURN_IF_ERROR(EnterDepth(rule.Location));
  Bindings cb(nextID_);
  PCtx child = Full(c, &rule.Body, &cb);
  child.findOne = v.ir.EarlyExit;
  if (trace_) Trace(child, EnterOp, &rule);
  TermPtr result;
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    if (trace_) Trace(ch, ExitOp, &rule, ch.findOne ? "early" : "");
    if (q_.evaluated_ != nullptr) q_.evaluated_->Record(rule);
    result = PlugNS(rule.Head->Value, ch.b, nullptr);
    // The first value across all rules is cached and passed to k. It is stored before k runs, so a
    // further reference to this document inside k finds it in the cache.
    if (!prev) {
      prev = result;
      vcache_.put(v.nodeKey(), result);
      auto [tp, tb] = Bindings::Apply(rule.Head->Value, ch.b);
      TermPtr t = *tp;
      OSTREL_RETURN_IF_ERROR(VirtualTerm(c, v, v.next(), t, tb, k));
    } else if (prev.get() != result.get() && !ast::ValueEqual(*prev->get(), *result->get())) {
      return ostrel::Unexpected(
          topdown::NewError(ConflictErr, rule.Location, "rule " + RulePathText(rule) + " produced conflicting values"));
    }
    if (trace_) Trace(ch, RedoOp, &rule);
    return ostrel::OkStatus();
  });
  LeaveDepth();
  if (!st) return ostrel::Unexpected(st.error());
  return result;
}

// Keeps the first ground value and reports a later ground value that differs. Values still holding
// variables are skipped, as they can't be compared yet: 1, x, 1 gives no conflict, and a following
// 2 does.
bool PartialEvaluator::FirmConflict(TermPtr* firm, const TermPtr& value) {
  if (!value->get()->IsGround()) return false;
  if (!*firm) {
    *firm = value;
    return false;
  }
  return firm->get() != value.get() && !ast::ValueEqual(*(*firm)->get(), *value->get());
}

Status PartialEvaluator::CompleteInline(PCtx& c, const Virtual& v, UIter k) {
  TermPtr firm;
  // Taken before any rule runs, so that Unconditional can set each success against the state at
  // the start.
  const size_t mark = saveStack_.back().size();
  for (const ast::Rule* rule : v.ir.Rules) {
    OSTREL_RETURN_IF_ERROR(EachRuleSuccess(c, *rule, [&](PCtx& ch) -> Status {
      // Successes that rest on saved conditions may exclude one another once the unknowns are
      // given, so they are not compared. firm is shared by all the rules, so conflicts between
      // rules are found too.
      if (Unconditional(mark) && FirmConflict(&firm, PlugNS(rule->Head->Value, ch.b, nullptr))) {
        return ostrel::Unexpected(topdown::NewError(ConflictErr, rule->Location,
                                                    "rule " + RulePathText(*rule) + " produced conflicting values"));
      }
      auto [tp, tb] = Bindings::Apply(rule->Head->Value, ch.b);
      TermPtr t = *tp;
      // k runs for each success, unlike in CompleteValue. Each one may carry different saved
      // conditions and so needs its own residual query.
      return VirtualTerm(c, v, v.next(), t, tb, k);
    }));
  }
  return ostrel::OkStatus();
}

Status PartialEvaluator::CompleteSupport(PCtx& c, const Virtual& v, UIter k) {
  std::span<const TermPtr> nodePath = v.nodePath();
  ast::Rc<ast::Ref> path = NamespaceRef(*ast::NewRef(ast::TermList(nodePath)));
  if (!SupportExists(*path)) {
    std::vector<const ast::Rule*> rules = v.ir.Rules;
    // The default is emitted as a support rule as well, so the residual policy can choose between
    // it and the others when the unknowns are known.
    if (v.ir.Default != nullptr) rules.push_back(v.ir.Default);
    bool defined = false;
    for (const ast::Rule* rule : rules) {
      size_t n = 1;
      if (rule->Module != nullptr && rule->Module->Package) {
        n = rule->Module->Package->Path->get()->As<ast::Ref>()->size();
      }
      std::vector<TermPtr> ruleRef;
      // The rule's own reference is what follows the package path. For a package of 3 terms,
      // data.a.b, and the node data.a.b.p, it is [p]. The terms are copied, so the node path keeps
      // its own.
      for (size_t i = n; i < nodePath.size(); ++i) ruleRef.push_back(nodePath[i]->Copy());
      if (!ruleRef.empty()) {
        if (const auto* s = ruleRef[0]->get()->As<ast::StringValue>()) {
          // In a node path the rule name is a string, but a rule head must start with a variable.
          ruleRef[0] = ast::VarTerm(s->text())->SetLocation(ruleRef[0]->Loc());
        }
      }
      ast::TermList pkgTerms;
      // The package of the support rule is the namespaced path without the rule's terms: a path of
      // 5 with a rule reference of 1 leaves the first 4.
      for (size_t i = 0; i + ruleRef.size() < path->size(); ++i) pkgTerms.push_back((*path)[i]);
      TermPtr pkg = ast::RefTerm(std::move(pkgTerms));
      OSTREL_ASSIGN_OR_RETURN(bool d, CompleteSupportRule(c, *rule, pkg, ruleRef));
      defined = defined || d;
    }
    if (!defined) return ostrel::OkStatus();
  }
  return SaveUnify(c, ast::NewTerm(NamespaceRef(*v.ref)), v.rterm, v.b, v.rb, k);
}

ostrel::Result<bool> PartialEvaluator::CompleteSupportRule(PCtx& c, const ast::Rule& rule, const TermPtr& pkg,
                                                           const std::vector<TermPtr>& ruleRef) {
  return SupportRules(c, rule, false, [&](PCtx& ch, ast::Body body) {
    ast::HeadPtr head = SupportHead(ruleRef);
    if (ruleRef.size() == 1) head->Name = std::string(ruleRef[0]->get()->As<ast::Var>()->name());
    head->Value = PlugNS(rule.Head->Value, ch.b, &root_);
    InsertSupportByPkg(pkg, NewSupportRule(head, PropagateForHead(*head, std::move(body)), rule.Default));
  });
}

// User functions.

Status PartialEvaluator::EvalFunc(PCtx& c, Call& f, UIter k) {
  // The argument count is read from the first rule, or from the default if no rule was selected.
  // With neither, the call is undefined and k does not run.
  if (!f.ir.Rules.empty()) {
    f.nargs = f.ir.Rules[0]->Head->Args.size();
  } else if (f.ir.Default != nullptr) {
    f.nargs = f.ir.Default->Head->Args.size();
  } else {
    return ostrel::OkStatus();
  }
  // An else rule can't be chosen while the call has unknown parts, so the call itself is saved.
  if (!f.ir.Else.empty() && Unknown(ast::NodeRef(*c.cur()), c.b)) {
    return SaveCall(c, static_cast<int>(f.nargs), f.terms, k);
  }
  const ast::Ref& op = *f.terms[0]->get()->As<ast::Ref>();
  bool support = false;
  // A false default can be dropped when the call is a bare condition, because false and undefined
  // both make it fail. If the output is captured or the default is another value, it must survive
  // in a support rule.
  if (f.ir.Default != nullptr) support = f.hasOutput() || !IsFalse(*f.ir.Default->Head->Value->get());
  if (shallow_ || DisabledRef(op, false)) support = true;
  if (support) {
    bool unknown = UnknownTerm(f.terms[0], c.b);
    // Checks the operator and its arguments, but not an output operand that may follow them. If
    // all are known, the function is evaluated even where support was asked for.
    for (size_t i = 1; !unknown && i <= f.nargs && i < f.terms.size(); ++i) unknown = UnknownTerm(f.terms[i], c.b);
    if (unknown) return FuncSupport(c, f, k);
  }
  return FuncValue(c, f, k);
}

Status PartialEvaluator::FuncValue(PCtx& c, Call& f, UIter k) {
  // Must be set before the first rule, since FuncOneRule uses it to tell firm results from those
  // resting on conditions saved during this call.
  f.saveMark = saveStack_.back().size();
  TermPtr prev;
  OSTREL_RETURN_IF_ERROR(
      EachRuleOrElse(f.ir, prev, [&](const ast::Rule& rule) { return FuncOneRule(c, f, rule, prev, k); }));
  if (f.ir.Default != nullptr && !prev) {
    TermPtr none;
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, FuncOneRule(c, f, *f.ir.Default, none, k));
    (void)r;
  }
  return ostrel::OkStatus();
}

ostrel::Result<TermPtr> PartialEvaluator::FuncOneRule(PCtx& c, Call& f, const ast::Rule& rule, TermPtr& prev, UIter k) {
  std::vector<TermPtr> args = rule.Head->Args;
  // The head value is matched with the output operand as one more argument, so the body runs with
  // the two already tied together.
  if (f.hasOutput()) args.push_back(rule.Head->Value);
  OSTREL_RETURN_IF_ERROR(EnterDepth(rule.Location));
  Bindings cb(nextID_);
  PCtx child = Full(c, &rule.Body, &cb);
  child.findOne = f.ir.EarlyExit;
  if (trace_) Trace(child, EnterOp, &rule);
  TermPtr result;
  auto bodyDone = [&](PCtx& ch) -> Status {
    if (trace_) Trace(ch, ExitOp, &rule, ch.findOne ? "early" : "");
    if (q_.evaluated_ != nullptr) q_.evaluated_->Record(rule);
    // The call is a bare condition whose value still depends on unknowns, so the value becomes the
    // saved condition. result stays null on this path, and no conflict check is made.
    if (!f.hasOutput() && Contains(rule.Head->Value, ch.b)) {
      ast::ExprPtr x = ast::NewExpr(rule.Head->Value);
      x->Index = 0;
      Status st = SaveExpr(c, x, ch.b, k);
      if (trace_) Trace(ch, RedoOp, &rule);
      return st;
    }
    result = PlugNS(rule.Head->Value, ch.b, nullptr);
    auto conflict = [&] {
      return ostrel::Unexpected(
          topdown::NewError(ConflictErr, rule.Location,
                            "function " + RulePathText(rule) + " produced conflicting values for the same inputs"));
    };
    if (Unconditional(f.saveMark) && FirmConflict(&f.firm, result)) return conflict();
    // False as a condition fails, so k is not run. prev still takes the value, which keeps
    // FuncValue from falling back to the default.
    if (!f.hasOutput() && IsFalse(*result->get())) {
      if (prev && !IsFalse(*prev->get())) return conflict();
      prev = result;
      return ostrel::OkStatus();
    }
    prev = result;
    OSTREL_RETURN_IF_ERROR(k());
    if (trace_) Trace(ch, RedoOp, &rule);
    return ostrel::OkStatus();
  };
  std::span<const TermPtr> operands = std::span<const TermPtr>(f.terms).subspan(1);
  // The body runs inside the argument match, so it sees the caller's operands and is skipped if
  // they don't fit the head.
  Status st = UnifyTerms(c, operands, args, c.b, &cb, 0, [&]() { return EvalExpr(child, bodyDone); });
  LeaveDepth();
  if (!st) return ostrel::Unexpected(st.error());
  return result;
}

Status PartialEvaluator::UnifyTerms(PCtx& c, std::span<const TermPtr> a, std::span<const TermPtr> b, Bindings* b1,
                                    Bindings* b2, size_t p, UIter k) {
  // A differing number of terms counts as no match and not as an error.
  if (a.size() != b.size()) return ostrel::OkStatus();
  if (p == a.size()) return k();
  return Unify(c, a[p], b[p], b1, b2, [&]() { return UnifyTerms(c, a, b, b1, b2, p + 1, k); });
}

Status PartialEvaluator::FuncSupport(PCtx& c, Call& f, UIter k) {
  ast::Rc<ast::Ref> path = NamespaceRef(*f.terms[0]->get()->As<ast::Ref>());
  if (!SupportExists(*path)) {
    for (const ast::Rule* rule : f.ir.Rules) OSTREL_RETURN_IF_ERROR(FuncSupportRule(c, *rule, *path));
    if (f.ir.Default != nullptr) OSTREL_RETURN_IF_ERROR(FuncSupportRule(c, *f.ir.Default, *path));
  }
  // Asked again because FuncSupportRule does not report whether a rule was added. If none was, the
  // function is undefined and the call yields nothing.
  if (!SupportExists(*path)) return ostrel::OkStatus();
  std::vector<TermPtr> terms = f.terms;
  // Renames the operator in a copy of the terms, so the caller's call keeps its original operator.
  terms[0] = ast::NewTerm(path);
  return SaveCall(c, static_cast<int>(f.nargs), terms, k);
}

Status PartialEvaluator::FuncSupportRule(PCtx& c, const ast::Rule& rule, const ast::Ref& path) {
  // The arguments are unknown inside the body: its residual is written for every argument value.
  auto r = SupportRules(c, rule, true, [&](PCtx& ch, ast::Body body) {
    auto head = std::make_shared<ast::Head>(*rule.Head);
    // The copied head starts with the rule's own arguments. They are replaced by their resolved
    // forms, in which variables belong to the root bindings like those in the body.
    head->Args.clear();
    for (const TermPtr& a : rule.Head->Args) head->Args.push_back(PlugNS(a, ch.b, &root_));
    head->HasArgs = true;
    head->Value = PlugNS(rule.Head->Value, ch.b, &root_);
    head->Key = nullptr;
    head->Location = nullptr;
    InsertSupport(path, NewSupportRule(head, std::move(body), rule.Default));
  });
  if (!r) return ostrel::Unexpected(r.error());
  return ostrel::OkStatus();
}

// Runs a rule body in bindings of its own and calls f for each success. An error from f ends the
// search and is returned once the depth count is restored.
Status PartialEvaluator::EachRuleSuccess(PCtx& c, const ast::Rule& rule, ast::FnRef<Status(PCtx&)> f) {
  OSTREL_RETURN_IF_ERROR(EnterDepth(rule.Location));
  Bindings cb(nextID_);
  PCtx child = Full(c, &rule.Body, &cb);
  if (trace_) Trace(child, EnterOp, &rule);
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    if (trace_) Trace(ch, ExitOp, &rule, ch.findOne ? "early" : "");
    if (q_.evaluated_ != nullptr) q_.evaluated_->Record(rule);
    Status s = f(ch);
    if (s && trace_) Trace(ch, RedoOp, &rule);
    return s;
  });
  LeaveDepth();
  return st;
}

// Support rules: the rule's body evaluated in a context of its own, one rule per success.

ostrel::Result<bool> PartialEvaluator::SupportRules(PCtx& c, const ast::Rule& rule, bool unknownArgs,
                                                    ast::FnRef<void(PCtx&, ast::Body)> add) {
  OSTREL_RETURN_IF_ERROR(EnterDepth(rule.Location));
  Bindings cb(nextID_);
  PCtx child = Full(c, &rule.Body, &cb);
  if (trace_) Trace(child, EnterOp, &rule);
  // A group of its own keeps the conditions saved by this body out of the caller's residual query.
  // It must be popped on every path below, errors included.
  saveStack_.emplace_back();
  if (unknownArgs) {
    ast::VarVisitor vis;
    for (const TermPtr& a : rule.Head->Args) vis.Walk(ast::NodeRef(*a));
    std::vector<TermPtr> vars;
    for (const auto& v : vis.Vars().Sorted()) vars.push_back(ast::NewTerm(v));
    // The variables are marked unknown in the rule's own bindings. The matching pop comes after
    // the body has been evaluated.
    PushSaveSet(vars, &cb);
  }
  bool defined = false;
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    if (trace_) Trace(ch, ExitOp, &rule, ch.findOne ? "early" : "");
    defined = true;
    // The group is taken off the stack while the rule is built and put back afterwards, because
    // the search goes on from this state and may succeed again with other conditions.
    SaveGroup current = std::move(saveStack_.back());
    saveStack_.pop_back();
    ast::Body body = PlugGroup(current, &root_);
    // A body that fails the type check adds no rule, but defined remains true, as the body did
    // succeed.
    if (PassesTypeCheck(body)) {
      if (q_.evaluated_ != nullptr) q_.evaluated_->Record(rule);
      add(ch, std::move(body));
    }
    if (trace_) Trace(ch, RedoOp, &rule);
    saveStack_.push_back(std::move(current));
    return ostrel::OkStatus();
  });
  if (unknownArgs) saveSet_.pop_back();
  saveStack_.pop_back();
  LeaveDepth();
  if (!st) return ostrel::Unexpected(st.error());
  return defined;
}

ast::Body PartialEvaluator::PropagateForHead(const ast::Head& head, ast::Body body) {
  if (shallow_) return body;
  // Head variables are handed to the propagator because the head needs them bound by the body.
  // Removing their bindings would leave the support rule with unbound head variables.
  auto cp = copypropagation::CopyPropagator::New(HeadVars(head));
  // Propagation can remove every expression, and a rule still needs a body, hence the non-empty
  // option.
  cp.WithEnsureNonEmptyBody(true).WithCompiler(compiler_);
  return ApplyCopyPropagation(cp, body);
}

ast::RulePtr PartialEvaluator::NewSupportRule(ast::HeadPtr head, ast::Body body, bool isDefault) {
  auto r = std::make_shared<ast::Rule>();
  r->Head = std::move(head);
  r->Body = std::move(body);
  r->Default = isDefault;
  return r;
}

}  // namespace pexo::topdown
