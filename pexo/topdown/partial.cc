// Partial evaluation: the query object's entry, the partial-evaluation state (what is unknown, what was
// saved on the current path, the support modules, what must not be inlined), the test whether an
// expression must be saved, the save operations, and negation of unknown expressions: the complement of
// the negated query's residuals written inline, or a call of a generated support rule.
#include <algorithm>
#include <unordered_set>

#include "pexo/ast/expressions.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/template_string.h"
#include "pexo/ast/type_env.h"
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/copypropagation/copypropagation.h"
#include "pexo/topdown/partial_internal.h"
#include "pexo/types/types.h"

namespace pexo::topdown {

using ast::TermPtr;
using partial_detail::EqExpr;
using partial_detail::ShareTerm;

namespace {

// The operator sits at index 0, so for an equality the two sides are at indexes 1 and 2; the code
// below relies on that layout.
bool IsEqOperator(const std::vector<TermPtr>& call) { return partial_detail::IsEqCall(call); }

// Visits t and every term inside it, parents first; a visit answering true skips the children and
// ends the walk with true.
bool AnyTerm(const ast::Term& t, ast::FnRef<bool(const ast::Term&)> f) {
  bool found = false;
  // Returning true makes the visitor skip the children, and once found is set every later visit
  // returns at once, so the walk ends early.
  ast::GenericVisitor([&](ast::NodeRef n) -> bool {
    if (found) return true;
    if (const ast::Term* x = n.term()) {
      if (f(*x)) found = true;
    }
    return found;
  }).Walk(ast::NodeRef(t));
  return found;
}

// Whether two references may name overlapping documents: unequal ground keys at one position keep
// them apart; keys that are not ground may match anything.
bool RefsMayOverlap(const ast::Ref& a, const ast::Ref& c) {
  // Compares position by position up to the shorter length, so a prefix overlaps everything below
  // it. For example data.a[x] and data.a.b overlap because x is not ground, while data.a.c and
  // data.a.b differ at a ground key and do not.
  if (a.empty() || c.empty()) return true;
  if (!a[0]->Equal(*c[0])) return false;
  size_t n = std::min(a.size(), c.size());
  for (size_t i = 1; i < n; ++i) {
    if (!a[i]->Equal(*c[i]) && a[i]->IsGround() && c[i]->IsGround()) return false;
  }
  return true;
}

// A variable is identified by its name together with the bindings it lives in: the same name under
// other bindings is a different variable, so the bindings are compared first.
bool ContainsVar(const PartialEvaluator::SaveSetElem& e, const TermPtr& t, Bindings* b) {
  if (e.b != b) return false;
  for (const TermPtr& v : e.vars) {
    if (v.get() == t.get() || v->Equal(*t)) return true;
  }
  return false;
}

bool ElemContains(const PartialEvaluator::SaveSetElem& e, const TermPtr& t, Bindings* b) {
  if (const auto* r = t->get()->As<ast::Ref>()) {
    for (const auto& s : e.refs) {
      if (s->HasPrefix(*r) || r->HasPrefix(*s)) return true;
    }
    return !r->empty() && ContainsVar(e, (*r)[0], b);
  }
  if (t->get()->As<ast::Var>() != nullptr) return ContainsVar(e, t, b);
  return false;
}

// Whether the term is, or holds, a reference or a call anywhere.
bool HasRefOrCall(const ast::Term& t) {
  return AnyTerm(
      t, [](const ast::Term& x) { return x.get()->As<ast::Ref>() != nullptr || x.get()->As<ast::Call>() != nullptr; });
}

// For a reference the term itself does not count, just what its keys hold: input.a passes as
// plain, while input.a[input.b] counts as nested. For other terms a reference or call at any depth
// counts.
bool ContainsNestedRefOrCallInTerm(const TermPtr& t) {
  if (const auto* r = t->get()->As<ast::Ref>()) {
    for (size_t i = 1; i < r->size(); ++i) {
      if (HasRefOrCall(*(*r)[i])) return true;
    }
    return false;
  }
  return HasRefOrCall(*t);
}

// Answers true when flipping the expression would not be enough. An equality may have plain
// references as its sides, so input.x = 1 can be negated inline, but for other calls a single
// reference operand, as in f(input.x), rules it out.
bool CannotBeTriviallyNegated(const ast::Expr& e) {
  if (const auto* call = e.CallTerms()) {
    if (IsEqOperator(*call)) {
      return ContainsNestedRefOrCallInTerm((*call)[1]) || ContainsNestedRefOrCallInTerm((*call)[2]);
    }
    for (size_t i = 1; i < call->size(); ++i) {
      if (HasRefOrCall(*(*call)[i])) return true;
    }
    return false;
  }
  // The compound forms are as hard to negate as their hardest member, so one failing expression in
  // an inner body decides.
  auto anyOf = [](const ast::Body& body) {
    return std::any_of(body.begin(), body.end(), [](const ast::ExprPtr& x) { return CannotBeTriviallyNegated(*x); });
  };
  if (const auto* n = std::get_if<ast::Rc<ast::Not>>(&e.Terms)) return anyOf((*n)->Body);
  if (const TermPtr* t = e.SingleTerm()) return ContainsNestedRefOrCallInTerm(*t);
  if (const auto* land = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e.Terms)) {
    return anyOf((*land)->Lhs) || anyOf((*land)->Rhs);
  }
  if (const auto* lor = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e.Terms)) {
    return anyOf((*lor)->Lhs) || anyOf((*lor)->Rhs);
  }
  return true;  // every, and anything else
}

// Whether the negation of the residual bodies can be written inline as a disjunction of conjunctions:
// at most 16 combinations, every expression trivially negatable and free of variables other than the
// saved ones, data and input.
bool CanInlineNegation(const ast::VarSet& saved, const std::vector<ast::Body>& bodies) {
  // The product of the body sizes is the number of conjunctions the negation expands to: bodies of
  // 3 and 4 expressions give 12 and are accepted, and a further body of 2 gives 24 and is refused.
  // Testing after each factor also keeps the product small.
  size_t product = 1;
  for (const ast::Body& body : bodies) {
    product *= body.size();
    if (product > 16) return false;
    for (const ast::ExprPtr& e : body) {
      if (CannotBeTriviallyNegated(*e)) return false;
      // An expression that is already negated skips the variable test below and is accepted as it
      // stands.
      if (e->Negated || ast::IsNot(*e)) continue;
      ast::VarVisitorParams params;
      params.SkipRefCallHead = true;
      params.SkipClosures = true;
      ast::VarVisitor vis(params);
      vis.Walk(ast::NodeRef(*e));
      // Whatever remains after taking away the saved variables is local to the negated query.
      // Flipping an expression that holds such a variable would change how it is quantified, so
      // the caller falls back to a support rule.
      for (const auto& v : vis.Vars().Diff(saved).Sorted()) {
        if (v->name() != "data" && v->name() != "input") return false;
      }
    }
  }
  return true;
}

using ComplementFn = ast::FnRef<std::vector<ast::ExprPtr>(const ast::ExprPtr&)>;

// For residual bodies B1 ... Bn, calls f once for every choice of one expression from each body
// (lexicographic order) with the complements of the chosen expressions in body order.
Status ComplementedCartesianProduct(const std::vector<ast::Body>& bodies, size_t i, std::vector<ast::ExprPtr>& trail,
                                    ComplementFn complement, ast::FnRef<Status(const std::vector<ast::ExprPtr>&)> f) {
  // One expression has been chosen from every body. With no bodies at all, f is called once with
  // an empty list; a body without expressions leads to no call.
  if (i == bodies.size()) return f(trail);
  for (const ast::ExprPtr& y : bodies[i]) {
    // The trail is shared by the whole recursion, and one complement may add several expressions,
    // so it is cut back to the mark rather than popped once. For bodies {a; b} and {c}, f receives
    // the complements of a and c, then those of b and c.
    size_t mark = trail.size();
    for (auto& c : complement(y)) trail.push_back(c);
    Status st = ComplementedCartesianProduct(bodies, i + 1, trail, complement, f);
    trail.resize(mark);
    if (!st) return st;
  }
  return ostrel::OkStatus();
}

// The complement of one residual expression under plain negation: a not-block splits into its
// expressions, anything else has its negation flipped.
const auto PlainComplement = [](const ast::ExprPtr& y) -> std::vector<ast::ExprPtr> {
  // The expression is copied before it is complemented, so the residual body keeps its own
  // expression for the other combinations that use it.
  if (ast::IsNot(*y)) return ast::Complement(y->Copy());
  return {y->Complement()};
};
// Complement for not-blocks: all residual expressions go through ast::Complement, without the
// special case that PlainComplement makes. The result may hold several expressions.
const auto BlockComplement = [](const ast::ExprPtr& y) -> std::vector<ast::ExprPtr> {
  return ast::Complement(y->Copy());
};
// Used for plain negation, where the support call goes into the residual expression unwrapped;
// NotBlockTerms is its counterpart for not-blocks.
const auto SameTerms = [](ast::ExprTerms t) -> ast::ExprTerms { return t; };
// The terms of a residual not-block expression: a new not-block of one expression holding the terms.
const auto NotBlockTerms = [](ast::ExprTerms t) -> ast::ExprTerms {
  auto inner = std::make_shared<ast::Expr>();
  inner->Terms = std::move(t);
  return ast::Not::New(ast::Body{inner});
};

// Sets the index of each expression to its position in the body. An expression whose index differs
// is copied first, because the same object may still be held by a save group or another body.
ast::Body Renumbered(ast::Body body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i]->Index != static_cast<int64_t>(i)) {
      body[i] = std::make_shared<ast::Expr>(*body[i]);
      body[i]->Index = static_cast<int32_t>(i);
    }
  }
  return body;
}

}  // namespace

// The partial-evaluation state.

void PartialEvaluator::Configure(std::vector<TermPtr> unknowns, std::string ns) {
  // The unknowns form the first element of the save set and are tied to the root bindings. Later
  // elements are pushed and popped above it by the save operations, so this must run before
  // evaluation starts.
  PushSaveSet(unknowns, &root_);
  saveNamespace_ = ast::StringTerm(ns);
  skipSaveNamespace_ = q_.skipSaveNamespace_;
  shallow_ = q_.shallowInlining_;
  nondeterministicBuiltins_ = q_.nondeterministicBuiltins_;
  // The references the query must not inline go into one frame of the disable stack; entries that
  // are not references are skipped.
  if (!q_.disableInlining_.empty()) {
    DisableFrame f;
    for (const TermPtr& r : q_.disableInlining_) {
      if (const auto* ref = r->get()->As<ast::Ref>())
        f.refs.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(ref)));
    }
    disable_.push_back(std::move(f));
  }
}

// Sorts the terms into references and variables under one set of bindings. Terms of other kinds
// are dropped, and an element is pushed even when nothing is left.
void PartialEvaluator::PushSaveSet(const std::vector<TermPtr>& terms, Bindings* b) {
  SaveSetElem e;
  e.b = b;
  for (const TermPtr& t : terms) {
    if (const auto* r = t->get()->As<ast::Ref>()) {
      e.refs.push_back(ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(r)));
    } else if (t->get()->As<ast::Var>() != nullptr) {
      e.vars.push_back(t);
    }
  }
  saveSet_.push_back(std::move(e));
}

// Looks at the term as written, without following its bindings; ContainsRecursive is the variant
// that does. The newest elements are searched first and the search stops at the first match.
bool PartialEvaluator::Contains(const TermPtr& t, Bindings* b) {
  StartTimer("partial_op_save_set_contains");
  bool found = false;
  for (size_t i = saveSet_.size(); i-- > 0 && !found;) found = ElemContains(saveSet_[i], t, b);
  StopTimer("partial_op_save_set_contains");
  return found;
}

bool PartialEvaluator::ContainsRecursive(const TermPtr& t, Bindings* b) {
  StartTimer("partial_op_save_set_contains_rec");
  bool found = ContainsRecursiveInner(t, b, 0);
  StopTimer("partial_op_save_set_contains_rec");
  return found;
}

// Follows the variables inside t through their bindings until it reaches a saved one. If x is
// bound to [y] and y is saved, the array is searched in its own bindings, y is found there, and x
// counts as unknown.
bool PartialEvaluator::ContainsRecursiveInner(const TermPtr& t, Bindings* b, int depth) {
  if (depth > kMaxEvalDepth) return false;
  return AnyTerm(*t, [&](const ast::Term& x) -> bool {
    if (x.get()->As<ast::Var>() == nullptr) return false;
    TermPtr xt = ShareTerm(x);
    auto [rt, rb] = Bindings::Apply(xt, b);
    // A result other than the term and bindings passed in means that the variable is bound, so the
    // search goes on in the value, under the bindings that belong to it. An unbound variable is
    // tested directly below.
    if (rt != &xt || rb != b) return ContainsRecursiveInner(*rt, rb, depth + 1);
    for (size_t i = saveSet_.size(); i-- > 0;) {
      if (ElemContains(saveSet_[i], xt, b)) return true;
    }
    return false;
  });
}

// Wider than Contains for references: a key that is not ground may match a saved key. With
// input.a.b saved, input[x].b is caught here, while the prefix test alone would not see it. Terms
// that are not references go to Contains.
bool PartialEvaluator::ContainsOverlapping(const TermPtr& t, Bindings* b) {
  const auto* r = t->get()->As<ast::Ref>();
  if (r == nullptr) return Contains(t, b);
  StartTimer("partial_op_save_set_contains");
  bool found = false;
  for (size_t i = saveSet_.size(); i-- > 0 && !found;) {
    for (const auto& s : saveSet_[i].refs) {
      if (RefsMayOverlap(*s, *r)) {
        found = true;
        break;
      }
    }
    // A reference can also be unknown through its head, as when x in x.foo is a saved variable.
    if (!found && !r->empty()) found = ContainsVar(saveSet_[i], (*r)[0], b);
  }
  StopTimer("partial_op_save_set_contains");
  return found;
}

// One direction only: a saved reference must be a prefix of ref. With input.a saved, input.a.b is
// covered and input is not, since other parts of input may still be known.
bool PartialEvaluator::Covers(const ast::Ref& ref) const {
  for (const SaveSetElem& e : saveSet_) {
    for (const auto& s : e.refs) {
      if (ref.HasPrefix(*s)) return true;
    }
  }
  return false;
}

// Collects the ground keys that saved references have directly below ref. With data.a.b and
// data.a.c.d saved, data.a yields "c" and "b", in the order given by the newest element first and
// without duplicates.
std::vector<TermPtr> PartialEvaluator::Keys(const ast::Ref& ref) const {
  std::vector<TermPtr> out;
  for (size_t i = saveSet_.size(); i-- > 0;) {
    for (const auto& s : saveSet_[i].refs) {
      // A saved reference that is no longer than ref has no key at the next position, so indexing
      // it below would run past its end.
      if (s->size() <= ref.size() || !s->HasPrefix(ref)) continue;
      const TermPtr& k = (*s)[ref.size()];
      if (!k->IsGround()) continue;
      if (std::none_of(out.begin(), out.end(), [&](const TermPtr& x) { return x->Equal(*k); })) out.push_back(k);
    }
  }
  return out;
}

// Gives the saved variables under the names they have as seen from caller. A saved variable that
// has since been bound to something other than a variable drops out of the set.
ast::VarSet PartialEvaluator::SavedVars(Bindings* caller) {
  ast::VarSet out;
  for (const SaveSetElem& e : saveSet_) {
    for (const TermPtr& v : e.vars) {
      TermPtr p = PlugNS(v, e.b, caller);
      if (const auto* pv = p->get()->As<ast::Var>()) out.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(pv)));
    }
  }
  return out;
}

// Matching goes both ways: disabling data.a.b also stops data.a, which contains it, and
// data.a.b.c, which lies inside it. With ignoreInternal set, frames marked internal have no say.
bool PartialEvaluator::DisabledRef(const ast::Ref& r, bool ignoreInternal) const {
  for (const DisableFrame& f : disable_) {
    if (f.internal && ignoreInternal) continue;
    for (const auto& d : f.refs) {
      if (d->HasPrefix(r) || r.HasPrefix(*d)) return true;
    }
  }
  return false;
}

bool PartialEvaluator::DisabledVar(std::string_view v, bool ignoreInternal) const {
  for (const DisableFrame& f : disable_) {
    if (f.internal && ignoreInternal) continue;
    // A frame may carry references alone and leave its variable empty; the first test keeps such a
    // frame from matching an empty name.
    if (!f.var.empty() && f.var == v) return true;
  }
  return false;
}

bool PartialEvaluator::Disabled(const ast::Value& v, bool ignoreInternal) const {
  if (const auto* var = v.As<ast::Var>()) return DisabledVar(var->name(), ignoreInternal);
  if (const auto* r = v.As<ast::Ref>()) return DisabledRef(*r, ignoreInternal);
  return false;
}

// Support modules.

PartialEvaluator::Split PartialEvaluator::SplitPackageAndRule(const ast::Ref& path) {
  // The terms are copied because the first rule term is rewritten below, and the caller's path
  // must stay as it is.
  std::vector<TermPtr> terms;
  terms.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) terms.push_back(path[i]->Copy());
  // Counts the leading constant string keys. The head at index 0 is taken as it is, and the first
  // key that is not a string ends the run.
  size_t run = 1;
  while (run < terms.size() && terms[run]->get()->As<ast::StringValue>() != nullptr) ++run;
  // The package takes at least the first two terms and then string keys usable as names, but
  // leaves the last key of the run for the rule. So data.partial.foo.bar splits into
  // data.partial.foo and bar, and data.partial.foo["a-b"] into data.partial and foo["a-b"].
  size_t s = 2;
  for (size_t i = 2; i < run; ++i) {
    if (!ast::IsVarCompatibleString(terms[i]->get()->As<ast::StringValue>()->text())) break;
    s = i;
  }
  Split out;
  ast::TermList pkg;
  for (size_t i = 0; i < s && i < terms.size(); ++i) pkg.push_back(terms[i]);
  out.pkg = ast::RefTerm(std::move(pkg));
  for (size_t i = s; i < terms.size(); ++i) out.rule.push_back(terms[i]);
  // In a rule head the first term is a variable rather than a string key, so it is converted here
  // and keeps its location.
  if (!out.rule.empty()) {
    if (const auto* str = out.rule[0]->get()->As<ast::StringValue>()) {
      out.rule[0] = ast::VarTerm(str->text())->SetLocation(out.rule[0]->Loc());
    }
  }
  return out;
}

// Finds the module by the text of its package and compares rule heads there. A path with no rule
// part counts as absent.
bool PartialEvaluator::SupportExists(const ast::Ref& path) const {
  Split sp = SplitPackageAndRule(path);
  auto it = support_.find(sp.pkg->String());
  if (it == support_.end() || sp.rule.empty()) return false;
  for (const ast::RulePtr& r : it->second->Rules) {
    // A path of a single name is compared with the head's name, while a longer one must be a
    // prefix of the full head reference, as p.q is of p.q[x].
    if (sp.rule.size() == 1) {
      const auto* v = sp.rule[0]->get()->As<ast::Var>();
      if (v != nullptr && r->Head->Name == v->name()) return true;
      continue;
    }
    std::vector<TermPtr> href = ast::HeadRef(*r->Head);
    if (href.size() < sp.rule.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < sp.rule.size() && prefix; ++i) prefix = href[i]->Equal(*sp.rule[i]);
    if (prefix) return true;
  }
  return false;
}

// The first rule for a package creates its module; later ones join it, so there is one module for
// each package text.
void PartialEvaluator::InsertSupportByPkg(const TermPtr& pkg, ast::RulePtr rule) {
  ast::ModulePtr& m = support_[pkg->String()];
  if (!m) {
    m = std::make_shared<ast::Module>();
    m->Package = std::make_shared<ast::Package>();
    m->Package->Path = pkg;
  }
  // The rule points back to a module that support_ owns, so the link must be set after the module
  // exists.
  rule->Module = m.get();
  m->Rules.push_back(std::move(rule));
}

// Takes just the package from path. The rule's head is not derived from it, so the caller must
// have named the head to match.
void PartialEvaluator::InsertSupport(const ast::Ref& path, ast::RulePtr rule) {
  InsertSupportByPkg(SplitPackageAndRule(path).pkg, std::move(rule));
}

// Puts the namespace behind the head: with namespace partial, data.a.b becomes data.partial.a.b.
// The reference must not be empty, as its first term is read without a check.
ast::Rc<ast::Ref> PartialEvaluator::NamespaceRef(const ast::Ref& r) const {
  if (skipSaveNamespace_) return r.CopyNonGround();
  ast::TermList terms;
  terms.push_back(r[0]);
  terms.push_back(saveNamespace_);
  for (size_t i = 1; i < r.size(); ++i) terms.push_back(r[i]);
  return ast::NewRef(std::move(terms));
}

// The unknown test.

bool PartialEvaluator::IgnoreExprDuringPartial(const ast::Expr& e) const {
  // True for calls of known builtins that are marked nondeterministic or listed below. Expressions
  // that are not calls, and calls of names that are not builtins, answer false.
  const auto* call = e.CallTerms();
  if (call == nullptr || call->empty()) return false;
  const auto* op = (*call)[0]->get()->As<ast::Ref>();
  if (op == nullptr) return false;
  static const std::unordered_set<std::string> kIgnored = {
      "rand.intn",   "uuid.rfc4122", "io.jwt.decode_verify", "io.jwt.encode_sign_raw", "io.jwt.encode_sign",
      "time.now_ns", "http.send",    "pexo.runtime",         "net.lookup_ip_addr"};
  std::string name = op->String();
  const ast::Builtin* b = ast::LookupBuiltin(name);
  if (b == nullptr) return false;
  return kIgnored.count(name) != 0 || b->Nondeterministic;
}

bool PartialEvaluator::Unknown(ast::NodeRef node, Bindings* b) { return SaveRequired(node, b, false); }

// One unknown expression is enough to make the whole body unknown.
bool PartialEvaluator::UnknownBody(const ast::Body& body, Bindings* b) {
  for (const ast::ExprPtr& e : body) {
    if (Unknown(ast::NodeRef(*e), b)) return true;
  }
  return false;
}

// Rules are tested with rec set, because their variables have nothing to do with the caller's
// bindings b and must not be looked up there.
bool PartialEvaluator::RulesNeedSaving(const ast::TreeNode* node, Bindings* b) {
  for (const ast::RulePtr& r : node->Values) {
    if (SaveRequired(ast::NodeRef(*r), b, true)) return true;
  }
  return false;
}

// Searches the subtree below node. A hidden node can have its own rules tested, but its children
// are not entered.
bool PartialEvaluator::AnyRuleDescendant(const ast::TreeNode* node, bool checkSelf, Bindings* b) {
  if (checkSelf && RulesNeedSaving(node, b)) return true;
  if (node->Hide) return false;
  for (const auto& child : node->children()) {
    if (AnyRuleDescendant(child.get(), true, b)) return true;
  }
  return false;
}

bool PartialEvaluator::AnyRuleFromTree(const ast::TreeNode* node, const ast::Ref& ref, size_t pos, Bindings* b) {
  // The whole reference is consumed, so it names everything below this node. The node's own rules
  // were tested by the step that led here, except when the reference is empty and no step was
  // taken.
  if (pos == ref.size()) return AnyRuleDescendant(node, pos == 0, b);
  const ast::Value* key = ref[pos]->get();
  // A constant key selects one child, and the head is looked up the same way even though it is a
  // variable. Any other key may stand for every child, so all visible ones are tried.
  if (pos == 0 || ast::IsConstant(*key)) {
    const ast::TreeNode* child = node->Child(*key);
    if (child == nullptr) return false;
    // Rules on the way count as well: for data.a.b a rule defined at data.a can supply the value,
    // even if the tree has nothing further down.
    if (RulesNeedSaving(child, b)) return true;
    return AnyRuleFromTree(child, ref, pos + 1, b);
  }
  for (const auto& child : node->children()) {
    if (child->Hide) continue;
    if (RulesNeedSaving(child.get(), b) || AnyRuleFromTree(child.get(), ref, pos + 1, b)) return true;
  }
  return false;
}

// Decides whether node depends on something unknown, by walking its terms and, for references, the
// rules they can reach. The recursion runs through RulesNeedSaving back into this method, so
// depth_ must be restored on the way out for later calls.
bool PartialEvaluator::SaveRequired(ast::NodeRef node, Bindings* b, bool rec) {
  if (depth_ + 1 > kMaxEvalDepth) return false;
  ++depth_;
  bool found = false;
  ast::GenericVisitor([&](ast::NodeRef n) -> bool {
    if (found) return true;
    if (const ast::Expr* x = n.expr()) {
      // An expression with modifiers is saved whatever it contains. The builtin test follows,
      // unless the query allows nondeterministic builtins to run now.
      found = !x->With.empty();
      if (!found && !nondeterministicBuiltins_) found = IgnoreExprDuringPartial(*x);
      return found;
    }
    const ast::Term* t = n.term();
    if (t == nullptr) return false;
    const ast::Value* v = t->get();
    if (v->As<ast::Var>() != nullptr) {
      if (!rec) found = ContainsRecursive(ShareTerm(*t), b);
      return found;
    }
    const auto* r = v->As<ast::Ref>();
    if (r == nullptr || r->empty()) return false;
    // Found directly: the reference may overlap an unknown document, or the constant part of it
    // must not be inlined. Frames marked internal are ignored for this test.
    if (ContainsOverlapping(ShareTerm(*t), b) || DisabledRef(*r->ConstantPrefix(), true)) {
      found = true;
      return true;
    }
    if (compiler_ == nullptr || !compiler_->RuleTree) return false;
    // Elements bound to scalars narrow the rule search.
    ast::Rc<ast::Ref> lookup;
    // If x is bound to "admin", data.roles[x] is looked up as data.roles.admin, so rules under the
    // other roles do not cause a needless save. Inside a rule b does not apply, and the reference
    // is used as written.
    if (!rec && b != nullptr) {
      ast::TermList terms;
      bool changed = false;
      for (size_t i = 0; i < r->size(); ++i) {
        TermPtr x = (*r)[i];
        if (i > 0 && x->get()->As<ast::Var>() != nullptr) {
          TermPtr p = PlugNS(x, b, nullptr);
          // Just scalars are put in: a composite value could still hold variables, and the head at
          // index 0 is kept in any case.
          if (ast::IsScalarValue(*p->get())) {
            x = p;
            changed = true;
          }
        }
        terms.push_back(std::move(x));
      }
      if (changed) lookup = ast::NewRef(std::move(terms));
    }
    found = AnyRuleFromTree(compiler_->RuleTree.get(), lookup ? *lookup : *r, 0, b);
    return found;
  }).Walk(node);
  --depth_;
  return found;
}

// Saving.

std::vector<ast::WithPtr> PartialEvaluator::UpdateSavedMocks(const std::vector<ast::WithPtr>& withs) const {
  // Keeps the modifiers that replace input or data, as copies. Those whose target is a function
  // are left out of the residual expression.
  std::vector<ast::WithPtr> out;
  out.reserve(withs.size());
  for (const ast::WithPtr& w : withs) {
    const ast::Value* tv = w->Target->get();
    std::string_view head;
    if (const auto* v = tv->As<ast::Var>()) head = v->name();
    if (const auto* r = tv->As<ast::Ref>(); r != nullptr && !r->empty()) {
      if (const auto* hv = (*r)[0]->get()->As<ast::Var>()) head = hv->name();
    }
    if ((head != "data" && head != "input") || IsFunction(*tv)) continue;
    out.push_back(w->Copy());
  }
  return out;
}

// Finds the variables that t still depends on, each with the bindings it lives in. If x is bound
// to [y, 1] and y is unbound, the pairs for {"k": x} hold y rather than x.
void PartialEvaluator::SavePairsFromTerm(const TermPtr& t, Bindings* b, std::vector<std::pair<TermPtr, Bindings*>>& out,
                                         int depth) {
  if (t->get()->As<ast::Var>() != nullptr) {
    // A variable passed in directly is recorded without following its binding; the loop below
    // applies bindings before it recurses.
    out.emplace_back(t, b);
    return;
  }
  if (depth > kMaxEvalDepth) return;
  ast::VarVisitorParams params;
  // Heads of references are skipped so that names such as input and data are not marked as
  // variables, and closures are skipped because their variables are their own.
  params.SkipRefHead = true;
  params.SkipClosures = true;
  ast::VarVisitor vis(params);
  vis.Walk(ast::NodeRef(*t));
  // Sorted order makes the resulting pairs the same from run to run.
  for (const auto& v : vis.Vars().Sorted()) {
    TermPtr vt = ast::NewTerm(v);
    auto [rt, rb] = Bindings::Apply(vt, b);
    SavePairsFromTerm(rt == &vt ? vt : *rt, rb, out, depth + 1);
  }
}

void PartialEvaluator::SavePairsFromExpr(int n, const ast::Expr& e, Bindings* b,
                                         std::vector<std::pair<TermPtr, Bindings*>>& out) {
  // Picks the terms that become unknown once the expression is saved: both sides of an equality,
  // the output of a call, or the whole of a single term.
  if (const auto* call = e.CallTerms()) {
    if (IsEqOperator(*call)) {
      SavePairsFromTerm((*call)[1], b, out);
      SavePairsFromTerm((*call)[2], b, out);
    } else if (n >= 0 && call->size() == static_cast<size_t>(n) + 2) {
      // A call has its operator, n operands and possibly an output, so n = 2 with 4 terms means
      // that the last one is the output. With 3 terms there is none and nothing is marked.
      SavePairsFromTerm(call->back(), b, out);
    }
  } else if (const TermPtr* t = e.SingleTerm()) {
    SavePairsFromTerm(*t, b, out);
  }
}

// Puts the expression on the current save group and marks each pair as unknown until the matching
// SavePop. Each pair becomes a save set element of its own, so the pop count must equal the number
// of pairs.
void PartialEvaluator::SavePush(PCtx& c, const ast::ExprPtr& expr, Bindings* b1, Bindings* b2, const SavePairs& pairs) {
  // The copy takes the modifiers and the location of the current query expression, and the
  // caller's expression stays unchanged.
  ast::ExprPtr x = std::make_shared<ast::Expr>(*expr);
  if (const ast::Expr* q = c.cur()) {
    x->With = UpdateSavedMocks(q->With);
    x->Location = q->Location;
  }
  for (const auto& [t, tb] : pairs) {
    SaveSetElem e;
    e.vars.push_back(t);
    e.b = tb;
    saveSet_.push_back(std::move(e));
  }
  saveStack_.back().push_back({x, b1, b2});
  if (trace_) Trace(c, SaveOp, x.get(), {}, nullptr, x);
}

// Undoes one SavePush. Calls must nest strictly, because both stacks are simply cut from the end.
void PartialEvaluator::SavePop(size_t npairs) {
  saveStack_.back().pop_back();
  saveSet_.resize(saveSet_.size() - npairs);
}

// Marks no terms as unknown, so it suits expressions that bind nothing the rest of the query
// reads. The expression stays on the group while k runs and is removed even when k fails.
Status PartialEvaluator::SaveExpr(PCtx& c, const ast::ExprPtr& expr, Bindings* b, UIter k) {
  SavePush(c, expr, b, b, {});
  Status st = k();
  SavePop(0);
  return st;
}

// Like SaveExpr, but variables the expression would have bound become unknown while k runs, so
// later expressions that use them are saved too.
Status PartialEvaluator::SaveExprMarkUnknowns(PCtx& c, const ast::ExprPtr& expr, Bindings* b, UIter k) {
  ostrel::Result<int> n = DeclArgsLen(*expr);
  // Nothing has been pushed at this point, so an error can return without a pop.
  if (!n) return ostrel::Unexpected(n.error());
  SavePairs pairs;
  SavePairsFromExpr(*n, *expr, b, pairs);
  SavePush(c, expr, b, b, pairs);
  Status st = k();
  SavePop(pairs.size());
  return st;
}

// Saves a = b when the two sides cannot be unified yet. Each side keeps its own bindings, which
// PlugElem needs later to plug them separately.
Status PartialEvaluator::SaveUnify(PCtx& c, const TermPtr& a, const TermPtr& b, Bindings* ba, Bindings* bb, UIter k) {
  StartTimer("partial_op_save_unify");
  ast::ExprPtr expr = EqExpr(a, b);
  SavePairs pairs;
  SavePairsFromTerm(a, ba, pairs);
  SavePairsFromTerm(b, bb, pairs);
  SavePush(c, expr, ba, bb, pairs);
  // Stopped before the continuation, so the time measured covers the save and not the rest of the
  // query.
  StopTimer("partial_op_save_unify");
  Status st = k();
  SavePop(pairs.size());
  return st;
}

Status PartialEvaluator::SaveCall(PCtx& c, int declArgs, const std::vector<TermPtr>& terms, UIter k) {
  auto expr = std::make_shared<ast::Expr>();
  expr->Terms = terms;
  SavePairs pairs;
  // The condition holds when the call has one term more than operator and operands, and that last
  // term is its output. A negative declArgs means the arity is not known, and nothing is marked.
  if (declArgs >= 0 && terms.size() == static_cast<size_t>(declArgs) + 2) SavePairsFromTerm(terms.back(), c.b, pairs);
  SavePush(c, expr, c.b, nullptr, pairs);
  Status st = k();
  SavePop(pairs.size());
  return st;
}

// Saves expressions that are already written in terms of the root bindings. They are pushed with
// null bindings, which tells PlugElem to return them unchanged.
Status PartialEvaluator::SaveInlinedNegatedExprs(PCtx& c, const std::vector<ast::ExprPtr>& exprs, UIter k) {
  std::vector<ast::WithPtr> withs;
  if (const ast::Expr* q = c.cur()) {
    for (const ast::WithPtr& w : q->With) {
      ast::WithPtr cw = w->Copy();
      // The values of the modifiers still belong to the bindings of c, and since PlugElem will not
      // touch these expressions, they must be plugged now.
      cw->Value = PlugNS(cw->Value, c.b, &root_);
      withs.push_back(std::move(cw));
    }
  }
  for (const ast::ExprPtr& x : exprs) {
    ast::ExprPtr y = std::make_shared<ast::Expr>(*x);
    y->With = UpdateSavedMocks(withs);
    saveStack_.back().push_back({y, nullptr, nullptr});
    if (trace_) Trace(c, SaveOp, y.get(), {}, nullptr, y);
  }
  Status st = k();
  // All expressions were pushed as one conjunction, so the same number comes off again whether or
  // not k succeeded.
  for (size_t i = 0; i < exprs.size(); ++i) saveStack_.back().pop_back();
  return st;
}

// Number of declared operands without the output, or -1 when it cannot be told: no call, no
// operator reference, no rule tree, or no rules found. Builtins are asked first, then the rules of
// that name.
ostrel::Result<int> PartialEvaluator::DeclArgsLen(const ast::Expr& e) {
  const auto* call = e.CallTerms();
  if (call == nullptr || call->empty()) return -1;
  const auto* op = (*call)[0]->get()->As<ast::Ref>();
  if (op == nullptr) return -1;
  std::string name = op->String();
  if (const ast::Builtin* decl = LookupBuiltin(name).decl) return BuiltinArity(*decl);
  if (compiler_ == nullptr || !compiler_->RuleTree) return -1;
  const ast::TreeNode* node = compiler_->RuleTree->Find(*op);
  if (node == nullptr) return -1;
  PCtx& c = rootCtx_;
  OSTREL_ASSIGN_OR_RETURN(std::optional<ast::IndexResult> ir, GetRules(c, node, *op, false));
  if (!ir || ir->Empty()) return -1;
  // With a default rule alone, its arguments tell the operands from the output.
  const ast::Rule* first = !ir->Rules.empty() ? ir->Rules[0] : ir->Default;
  return static_cast<int>(first->Head->Args.size());
}

// Plugging saved expressions.

ast::ExprPtr PartialEvaluator::PlugElem(const SaveElem& el, Bindings* caller) {
  // The sign of an expression plugged beforehand, as SaveInlinedNegatedExprs pushes them; it is
  // shared rather than copied.
  if (el.b1 == nullptr && el.b2 == nullptr) return el.expr;
  ast::ExprPtr x = std::make_shared<ast::Expr>(*el.expr);
  if (const auto* call = x->CallTerms()) {
    std::vector<TermPtr> terms = *call;
    bool eq = IsEqOperator(terms);
    // An equality from SaveUnify can have sides from different bindings, so its second side at
    // index 2 is plugged with b2. Everything else uses b1, and the operator at index 0 is left
    // alone.
    for (size_t i = 1; i < terms.size(); ++i) terms[i] = PlugNS(terms[i], eq && i == 2 ? el.b2 : el.b1, caller);
    x->Terms = std::move(terms);
  } else if (const TermPtr* t = x->SingleTerm()) {
    x->Terms = PlugNS(*t, el.b1, caller);
  }
  std::vector<ast::WithPtr> withs;
  withs.reserve(x->With.size());
  // Each modifier is copied before its value is plugged, because the saved expression is plugged
  // again if another solution is found on the same path.
  for (const ast::WithPtr& w : x->With) {
    auto cw = std::make_shared<ast::With>(*w);
    cw->Value = PlugNS(cw->Value, el.b1, caller);
    withs.push_back(std::move(cw));
  }
  x->With = std::move(withs);
  return x;
}

ast::Body PartialEvaluator::PlugGroup(const SaveGroup& group, Bindings* caller) {
  ast::Body out;
  // An empty group means that the query succeeded with nothing unknown. The body becomes the
  // single expression true, so that callers do not have to deal with an empty body.
  if (group.empty()) {
    out.push_back(ast::NewExpr(ast::BooleanTerm(true)));
    return out;
  }
  out.reserve(group.size());
  for (const SaveElem& el : group) out.push_back(PlugElem(el, caller));
  return Renumbered(std::move(out));
}

// Without a compiler there are no types to check against, and the body is accepted.
bool PartialEvaluator::PassesTypeCheck(const ast::Body& body) const {
  return compiler_ == nullptr || compiler_->PassesTypeCheck(body);
}

ast::Body PartialEvaluator::ApplyCopyPropagation(copypropagation::CopyPropagator& cp, const ast::Body& body) {
  StartTimer("partial_op_copy_propagation");
  ast::Body out = cp.Apply(body);
  StopTimer("partial_op_copy_propagation");
  return out;
}

// Plugs a whole body against the root bindings without evaluating it, for expressions that are
// saved as a unit. Nested bodies go through the same method, and the originals are left unchanged.
ostrel::Result<ast::Body> PartialEvaluator::PlugBody(PCtx& c, const ast::Body& body) {
  ast::Body out;
  out.reserve(body.size());
  for (const ast::ExprPtr& e : body) {
    ast::ExprPtr x = std::make_shared<ast::Expr>(*e);
    if (const auto* land = std::get_if<std::shared_ptr<ast::LogicalAnd>>(&e->Terms)) {
      auto n = std::make_shared<ast::LogicalAnd>(**land);
      OSTREL_ASSIGN_OR_RETURN(n->Lhs, PlugBody(c, n->Lhs));
      OSTREL_ASSIGN_OR_RETURN(n->Rhs, PlugBody(c, n->Rhs));
      x->Terms = n;
    } else if (const auto* lor = std::get_if<std::shared_ptr<ast::LogicalOr>>(&e->Terms)) {
      auto n = std::make_shared<ast::LogicalOr>(**lor);
      OSTREL_ASSIGN_OR_RETURN(n->Lhs, PlugBody(c, n->Lhs));
      OSTREL_ASSIGN_OR_RETURN(n->Rhs, PlugBody(c, n->Rhs));
      x->Terms = n;
    } else if (const auto* call = e->CallTerms()) {
      std::vector<TermPtr> terms = *call;
      // Starts at 1, since the term at index 0 is the operator.
      for (size_t i = 1; i < terms.size(); ++i) {
        OSTREL_ASSIGN_OR_RETURN(terms[i], PlugTerm(c, terms[i]));
      }
      x->Terms = std::move(terms);
    } else if (std::holds_alternative<std::shared_ptr<ast::Every>>(e->Terms)) {
      OSTREL_ASSIGN_OR_RETURN(x, PlugEvery(c, *e));
    } else if (const TermPtr* t = e->SingleTerm()) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr p, PlugTerm(c, *t));
      x->Terms = std::move(p);
    } else if (const auto* n = std::get_if<ast::Rc<ast::Not>>(&e->Terms)) {
      OSTREL_ASSIGN_OR_RETURN(ast::Body nb, PlugBody(c, (*n)->Body));
      x->Terms = ast::Not::New(std::move(nb), (*n)->ExplicitBody, (*n)->Location);
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Comprehensions have bodies of their own and go through AmendComprehension, which can fail; other
// terms are simply plugged.
ostrel::Result<TermPtr> PartialEvaluator::PlugTerm(PCtx& c, const TermPtr& t) {
  switch (t->get()->kind()) {
    case ast::ValueKind::kArrayComprehension:
    case ast::ValueKind::kSetComprehension:
    case ast::ValueKind::kObjectComprehension:
      return AmendComprehension(c, t, c.b);
    default:
      return PlugNS(t, c.b, &root_);
  }
}

// Negation.

Status PartialEvaluator::EvalNotPartial(PCtx& c, const ast::Expr& x, const ast::Body& query, ComplementFn complement,
                                        TermsFn terms, UIter k) {
  OSTREL_RETURN_IF_ERROR(EnterDepth(x.Location));
  PCtx child = Closure(c, &query);
  // Taken before the negated query runs, so it holds what was unknown outside it. Variables that
  // become unknown inside are local to the query and must not count as saved.
  ast::VarSet saved = SavedVars(&root_);
  std::optional<copypropagation::CopyPropagator> cp;
  // Copy propagation is left out for shallow inlining. Otherwise it is told which variables to
  // keep and to leave at least one expression, since an empty residual body would have nothing to
  // complement.
  if (!shallow_) {
    cp.emplace(copypropagation::CopyPropagator::New(saved));
    cp->WithEnsureNonEmptyBody(true).WithCompiler(compiler_);
  }
  std::vector<ast::Body> bodies;
  // Expressions saved inside the negated query must not reach the caller's group, so they are
  // collected in one of their own.
  saveStack_.emplace_back();
  // Runs once per solution of the negated query, and each solution adds one residual body.
  // Returning success lets the search go on, as the negation has to rule out every body.
  Status st = EvalExpr(child, [&](PCtx&) -> Status {
    ast::Body body = PlugGroup(saveStack_.back(), &root_);
    // A body that fails the type check is dropped, as if this solution had not been found.
    if (!PassesTypeCheck(body)) return ostrel::OkStatus();
    if (cp) body = ApplyCopyPropagation(*cp, body);
    bodies.push_back(std::move(body));
    return ostrel::OkStatus();
  });
  // The group and the depth are taken back before any continuation runs, so that what the rest of
  // the query saves lands in the caller's group.
  saveStack_.pop_back();
  LeaveDepth();
  // An error inside the negated query is the negation's error: taking the bodies found so far would
  // make the negation hold where the query might have succeeded.
  if (!st) return st;
  // The negated query has no solution at all, so the negation holds and nothing needs to be saved.
  if (bodies.empty()) return k();
  if (CanInlineNegation(saved, bodies)) {
    std::vector<ast::ExprPtr> trail;
    // Not (B1 or B2) means that one expression fails in each body. Each choice is saved and k is
    // run for it, so bodies of 2 and 3 expressions run the rest of the query 6 times.
    return ComplementedCartesianProduct(bodies, 0, trail, complement, [&](const std::vector<ast::ExprPtr>& list) {
      return SaveInlinedNegatedExprs(c, list, k);
    });
  }
  return EvalNotPartialSupport(c, child.id, x, terms, saved, bodies, k);
}

Status PartialEvaluator::EvalNotPartialSupport(PCtx& c, uint64_t childID, const ast::Expr& x, TermsFn terms,
                                               const ast::VarSet& saved, const std::vector<ast::Body>& bodies,
                                               UIter k) {
  // The ids of the two queries and the index of the expression make up the name: query 3,
  // expression 1 and child 7 give __not3_1_7__.
  std::string name =
      "__not" + std::to_string(c.id) + "_" + std::to_string(c.index) + "_" + std::to_string(childID) + "__";
  ast::Rc<ast::Ref> path = ast::NewRef({ast::VarTerm("data"), saveNamespace_, ast::StringTerm(name)});
  ast::VarSet used;
  for (const ast::Body& body : bodies) {
    ast::VarVisitor vis;
    vis.Walk(ast::NodeRef(body));
    used.Update(vis.Vars());
  }
  std::vector<TermPtr> args;
  // Variables shared with the outside become the arguments of the support rule; the others stay
  // local to its body. Sorting fixes their order, which has to be the same in the head and in the
  // call.
  for (const auto& v : used.Intersect(saved).Sorted()) args.push_back(ast::NewTerm(v));
  ast::HeadPtr head = ast::NewHead(name, nullptr, ast::BooleanTerm(true));
  head->Args = args;
  // One rule per residual body, all with the same head, so the support rule holds when any of the
  // bodies does.
  for (const ast::Body& body : bodies) {
    auto rule = std::make_shared<ast::Rule>();
    rule->Head = head;
    rule->Body = body;
    InsertSupport(*path, std::move(rule));
  }
  ast::ExprPtr residual = ast::CopyWithoutTerms(x);
  TermPtr pathTerm = ast::NewTerm(path);
  // With nothing to pass on, the rule is referred to by its path, as in data.partial.__not3_1_7__,
  // and otherwise it is called with the variables as operands.
  if (args.empty()) {
    residual->Terms = terms(pathTerm);
  } else {
    std::vector<TermPtr> call{pathTerm};
    call.insert(call.end(), args.begin(), args.end());
    residual->Terms = terms(std::move(call));
  }
  // The rest of the query goes on through the given continuation, as for the inlined outcome, so
  // that the expression's own modifiers are not in force for it.
  return SaveInlinedNegatedExprs(c, {residual}, k);
}

// Evaluates the expression with its negation removed and its modifiers left out;
// SaveInlinedNegatedExprs puts the modifiers back on whatever is saved.
Status PartialEvaluator::SetupAndEvalNotPartial(PCtx& c, PIter k) {
  const ast::Expr& x = *c.cur();
  ast::Body query{ast::ComplementNoWith(x)};
  return EvalNotPartial(c, x, query, PlainComplement, SameTerms, [&]() { return k(c); });
}

// Holds when the body has no solution. A body that touches something unknown takes the partial
// path, and the rest is evaluated here to a plain yes or no.
Status PartialEvaluator::EvalNotBlock(PCtx& c, const ast::Expr& e, const ast::Not& n, UIter k) {
  if (UnknownBody(n.Body, c.b)) return EvalNotBlockPartial(c, e, n, k);
  OSTREL_RETURN_IF_ERROR(EnterDepth(e.Location));
  PCtx child = Closure(c, &n.Body);
  if (trace_) Trace(child, EnterOp, &n.Body);
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    if (trace_) {
      Trace(ch, ExitOp, &n.Body, ch.findOne ? "early" : "");
      Trace(ch, RedoOp, &n.Body);
    }
    ch.defined = true;
    return ostrel::OkStatus();
  });
  LeaveDepth();
  if (!st) return st;
  // The body succeeded, so the negation fails. Returning success without calling k ends this path
  // and is not an error.
  if (child.defined) return ostrel::OkStatus();
  return k();
}

Status PartialEvaluator::EvalNotBlockPartial(PCtx& c, const ast::Expr& e, const ast::Not& n, UIter k) {
  // A block without an explicit body, or shallow inlining, goes the same way as plain negation,
  // with complements and terms suited to not-blocks.
  if (!n.ExplicitBody || shallow_) return EvalNotPartial(c, e, n.Body, BlockComplement, NotBlockTerms, k);
  OSTREL_RETURN_IF_ERROR(EnterDepth(e.Location));
  PCtx child = Closure(c, &n.Body);
  std::vector<ast::Body> bodies;
  // As in EvalNotPartial, the body gets its own group and the depth is released before k runs.
  // Here the residual bodies are kept whole instead of being complemented.
  saveStack_.emplace_back();
  Status st = EvalExpr(child, [&](PCtx&) -> Status {
    ast::Body body = PlugGroup(saveStack_.back(), &root_);
    if (PassesTypeCheck(body)) bodies.push_back(std::move(body));
    return ostrel::OkStatus();
  });
  saveStack_.pop_back();
  LeaveDepth();
  if (!st) return st;
  if (bodies.empty()) return k();
  std::vector<ast::ExprPtr> exprs;
  // Each residual body becomes a not-block, and all of them are saved together: the block holds
  // when every one of the bodies fails. Two bodies give not {B1} and not {B2} on one path.
  for (const ast::Body& body : bodies) {
    auto x = std::make_shared<ast::Expr>();
    x->Terms = ast::Not::New(body.Copy(), true);
    exprs.push_back(std::move(x));
  }
  return SaveInlinedNegatedExprs(c, exprs, k);
}

// Tells whether the operand has a solution. Bindings made inside it are not handed on, since the
// result is a bare boolean.
ostrel::Result<bool> PartialEvaluator::EvalLogicalOperand(PCtx& c, const ast::Body& body) {
  OSTREL_RETURN_IF_ERROR(EnterDepth(c.cur() ? c.cur()->Location : nullptr));
  PCtx child = Closure(c, &body);
  // One solution answers the question, so the search need not look for more.
  child.findOne = true;
  if (trace_) Trace(child, EnterOp, &body);
  Status st = EvalExpr(child, [&](PCtx& ch) -> Status {
    if (trace_) {
      Trace(ch, ExitOp, &body, "early");
      Trace(ch, RedoOp, &body);
    }
    ch.defined = true;
    return ostrel::OkStatus();
  });
  LeaveDepth();
  if (!st) return ostrel::Unexpected(st.error());
  return child.defined;
}

Status PartialEvaluator::EvalLogical(PCtx& c, const ast::Expr& e, const ast::Body& lhs, const ast::Body& rhs,
                                     bool isAnd, UIter k) {
  // If either side is unknown, the whole expression is saved, including a side that could have
  // been decided now. Both sides are plugged first, because they refer to bindings that end with
  // this evaluation.
  if (UnknownBody(lhs, c.b) || UnknownBody(rhs, c.b)) {
    ast::ExprPtr x = std::make_shared<ast::Expr>(e);
    OSTREL_ASSIGN_OR_RETURN(ast::Body l, PlugBody(c, lhs));
    OSTREL_ASSIGN_OR_RETURN(ast::Body r, PlugBody(c, rhs));
    if (isAnd) {
      auto n = std::make_shared<ast::LogicalAnd>(*std::get<std::shared_ptr<ast::LogicalAnd>>(e.Terms));
      n->Lhs = std::move(l);
      n->Rhs = std::move(r);
      x->Terms = n;
    } else {
      auto n = std::make_shared<ast::LogicalOr>(*std::get<std::shared_ptr<ast::LogicalOr>>(e.Terms));
      n->Lhs = std::move(l);
      n->Rhs = std::move(r);
      x->Terms = n;
    }
    return SaveExpr(c, x, c.b, k);
  }
  OSTREL_ASSIGN_OR_RETURN(bool l, EvalLogicalOperand(c, lhs));
  // The right side is evaluated only when the left one leaves the result open: a false left side
  // ends a conjunction, and a true one settles a disjunction. Whichever side decides, k runs at
  // most once.
  if (isAnd) {
    if (!l) return ostrel::OkStatus();
    OSTREL_ASSIGN_OR_RETURN(bool r, EvalLogicalOperand(c, rhs));
    return r ? k() : ostrel::OkStatus();
  }
  if (l) return k();
  OSTREL_ASSIGN_OR_RETURN(bool r, EvalLogicalOperand(c, rhs));
  return r ? k() : ostrel::OkStatus();
}

// The query object's partial run.

ostrel::Result<Query::PartialResult> Query::PartialRun(const ostrel::Context& ctx) {
  if (partialNamespace_.empty()) partialNamespace_ = "partial";
  // Checked before any evaluation, because PushSaveSet would silently drop an unknown of another
  // kind and the query would then be treated as fully known.
  for (const TermPtr& u : unknowns_) {
    if (u == nullptr || (u->get()->As<ast::Var>() == nullptr && u->get()->As<ast::Ref>() == nullptr)) {
      return ostrel::Unexpected(topdown::NewError(
          InternalErr, nullptr,
          ostrel::Format("unknown must be a variable or a reference: %s", u ? u->String().c_str() : "<none>")));
    }
  }
  SetUpDefaults();
  std::shared_ptr<metrics::Timer> timer;
  if (metrics_ != nullptr) {
    timer = metrics_->Timer("lirra_partial_eval");
    timer->Start();
  }
  PartialResult out;
  std::vector<ostrel::Error> recorded;
  int64_t charged = 0;
  Status st = RunOnEvalStack([&]() -> Status {
    Evaluator ev(*this, ctx);
    PartialEvaluator pe(*this, ev, ctx);
    pe.Configure(unknowns_, partialNamespace_);
    // The variables of interest keep their values through copy propagation: the unknown variables,
    // the heads of unknown references and the query's own variables.
    ast::VarSet live;
    for (const TermPtr& u : unknowns_) {
      if (const auto* v = u->get()->As<ast::Var>()) live.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(v)));
      if (const auto* r = u->get()->As<ast::Ref>(); r != nullptr && !r->empty()) {
        if (const auto* v = (*r)[0]->get()->As<ast::Var>())
          live.Add(ast::Rc<ast::Var>::Share(const_cast<ast::Var*>(v)));
      }
    }
    // The query's own variables are live too, apart from those whose names start with __local.
    for (const auto& v : ast::Vars(*query_).Sorted()) {
      if (v->name().rfind("__local", 0) != 0) live.Add(v);
    }
    auto cp = copypropagation::CopyPropagator::New(live);
    cp.WithCompiler(compiler_);
    Bindings& root = pe.root();
    // Called once per solution. Saved expressions come first, then an equality for each variable
    // bound at the root, so a query x = 1 with nothing unknown still reports the value of x.
    Status s = pe.Run([&](PCtx&) -> Status {
      const PartialEvaluator::SaveGroup& group = pe.saveStack().back();
      ast::Body body;
      body.reserve(group.size() + root.size());
      for (const auto& el : group) body.push_back(pe.PlugElem(el, &root));
      std::vector<ast::ExprPtr> eqs;
      root.ForEach([&](const TermPtr& var, const BoundValue& bv) {
        eqs.push_back(EqExpr(var, PartialEvaluator::PlugNS(bv.term, bv.b, &root)));
      });
      // The equalities are sorted so that the body does not depend on the order in which the
      // bindings are visited.
      std::sort(eqs.begin(), eqs.end(),
                [](const ast::ExprPtr& a, const ast::ExprPtr& c) { return ast::Compare(a.get(), c.get()) < 0; });
      for (auto& x : eqs) body.push_back(std::move(x));
      body = Renumbered(std::move(body));
      if (!pe.PassesTypeCheck(body)) return ostrel::OkStatus();
      if (!shallowInlining_) body = pe.ApplyCopyPropagation(cp, body);
      out.Queries.push_back(std::move(body));
      return ostrel::OkStatus();
    });
    // Errors, byte count and support modules are taken out here because both evaluators are
    // destroyed when this function returns. This happens on failure too, so the code after it can
    // rely on them.
    recorded = std::move(ev.builtinErrors());
    charged = ev.BytesCharged();
    for (auto& [_, m] : pe.support()) {
      // Rules were added in the order evaluation reached them; sorting gives the module a fixed
      // order, and rules that compare equal keep theirs.
      std::stable_sort(m->Rules.begin(), m->Rules.end(),
                       [](const ast::RulePtr& a, const ast::RulePtr& c) { return ast::Compare(a.get(), c.get()) < 0; });
      if (compiler_ != nullptr && compiler_->DefaultLirraVersion() != ast::LirraVersion::kUndefined) {
        m->lirraVersion = ast::LirraVersionSpan::FromVersion(compiler_->DefaultLirraVersion());
      }
      out.Support.push_back(m);
    }
    return s;
  });
  ReleaseFreedMemory(charged);
  if (timer) timer->Stop();
  if (!recorded.empty()) {
    // In strict mode the first recorded builtin error is returned, even ahead of an evaluation
    // error in st. Otherwise the errors are handed to the caller's list, if there is one, and do
    // not fail the query.
    if (strictBuiltinErrors_) return ostrel::Unexpected(recorded.front());
    if (builtinErrorList_ != nullptr) {
      for (auto& e : recorded) builtinErrorList_->push_back(e);
    }
  }
  if (!st) return ostrel::Unexpected(st.error());
  return out;
}

}  // namespace pexo::topdown
