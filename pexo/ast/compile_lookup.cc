// Lookups on the compiled policy: arities, the rules of a reference, rule indices, virtual documents,
// exports, language versions and the queries the type checker asks.
#include <unordered_set>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/graph.h"

namespace pexo::ast {

namespace {

// Rules in the order they are found, each once.
class RuleCollector {
 public:
  // Identity is the rule's address, so two equal rules held in different objects are both kept.
  void Add(const RulePtr& r) {
    if (seen_.insert(r.get()).second) out_.push_back(r);
  }
  void AddAll(const std::vector<RulePtr>& rs) {
    for (const auto& r : rs) Add(r);
  }
  // Moves the list out but leaves seen_ filled, so a collector is good for one use.
  std::vector<RulePtr> Take() { return std::move(out_); }

 private:
  std::vector<RulePtr> out_;
  std::unordered_set<const Rule*> seen_;
};

// True when the rule's full reference may denote the same document as `ref` from position `s` on.
bool RuleMayIntersect(const Rule& rule, const Ref& ref, size_t s) {
  std::vector<TermPtr> rr = detail::FullRefTerms(rule);
  // Only positions that both sides have are compared; surplus terms on either side rule nothing
  // out. With rule data.a.b[x].c, ref data.a.b.foo.d and s = 3, x against foo passes because x is
  // no constant, then c against d differs and the answer is false.
  for (size_t j = s; j < rr.size() && j < ref.size(); ++j) {
    const Term& a = *rr[j];
    const Term& b = *ref[j];
    if (IsConstantTerm(a) && IsConstantTerm(b) && Compare(a.get(), b.get()) != 0) return false;
  }
  return true;
}

// The node's rules are added before Hide is tested, so a hidden node still gives its own rules and
// only what lies under it is passed over.
void CollectBelow(TreeNode* node, bool include_hidden, RuleCollector& out) {
  node->DepthFirst([&](TreeNode* n) {
    out.AddAll(n->Values);
    return !include_hidden && n->Hide;
  });
}

}  // namespace

// Returns -1 when nothing is known under the name, while a rule without arguments gives 0.
// Built-ins are tried before rules. For rules the first one at the node decides, so rules at one
// path are taken to agree on their argument count.
int Compiler::GetArity(const Ref& ref) const {
  if (ref.empty()) return -1;
  if (ref[0]->get()->kind() == ValueKind::kVar && !builtins_.empty()) {
    auto it = builtins_.find(ref.String());
    if (it != builtins_.end()) return detail::BuiltinArity(*it->second);
  }
  if (!RuleTree) return -1;
  TreeNode* node = RuleTree->Find(ref);
  if (node == nullptr || node->Values.empty()) return -1;
  return static_cast<int>(node->Values[0]->Head->Args.size());
}

std::vector<RulePtr> Compiler::GetRulesExact(const Ref& ref) const {
  if (!RuleTree) return {};
  TreeNode* node = RuleTree->Find(ref);
  return node ? node->Values : std::vector<RulePtr>{};
}

// Stops at the first node on the path that holds rules, because the rest of the ref then selects
// inside their value: data.a.p[1].x gives the rules of data.a.p.
std::vector<RulePtr> Compiler::GetRulesForVirtualDocument(const Ref& ref) const {
  if (!RuleTree) return {};
  TreeNode* node = RuleTree.get();
  for (const auto& t : ref.terms()) {
    node = node->Child(*t->get());
    if (node == nullptr) return {};
    if (!node->Values.empty()) return node->Values;
  }
  return node->Values;
}

std::vector<RulePtr> Compiler::GetRulesWithPrefix(const Ref& ref) const {
  if (!RuleTree) return {};
  TreeNode* node = RuleTree->Find(ref);
  if (node == nullptr) return {};
  RuleCollector out;
  node->DepthFirst([&](TreeNode* n) {
    // A hidden node below is dropped with its own rules. The starting node is exempt, so asking
    // for a hidden path by name still answers.
    if (n != node && n->Hide) return true;
    out.AddAll(n->Values);
    return false;
  });
  return out.Take();
}

// Rules at or above the ref, then those at or below it. A ref that names a rule exactly gets it
// from both lookups, and the collector keeps one.
std::vector<RulePtr> Compiler::GetRules(const Ref& ref) const {
  RuleCollector out;
  out.AddAll(GetRulesForVirtualDocument(ref));
  out.AddAll(GetRulesWithPrefix(ref));
  return out.Take();
}

std::vector<RulePtr> Compiler::GetRulesDynamic(const Ref& ref) const { return GetRulesDynamicWithOpts(ref, {}); }

std::vector<RulePtr> Compiler::GetRulesDynamicWithOpts(const Ref& ref, RulesOptions opts) const {
  RuleCollector out;
  if (!RuleTree) return {};
  const bool hidden = opts.IncludeHiddenModules;
  // Each entry pairs a node with the number of ref terms already used to reach it.
  std::vector<std::pair<TreeNode*, size_t>> stack{{RuleTree.get(), 0}};
  while (!stack.empty()) {
    TreeNode* node = stack.back().first;
    const size_t i = stack.back().second;
    stack.pop_back();
    // The ref is used up, so whatever lies at or below this node is part of the document it names.
    if (i >= ref.size()) {
      CollectBelow(node, hidden, out);
      continue;
    }
    const Term& t = *ref[i];
    auto visit_child = [&](TreeNode* child) {
      for (const auto& r : child->Values) {
        if (RuleMayIntersect(*r, ref, i + 1)) out.Add(r);
      }
      stack.emplace_back(child, i + 1);
    };
    // The head at position 0 is a variable such as data, yet it names one child of the root and is
    // looked up like a constant. Any later term that is not constant fans out to the children
    // instead.
    if (i == 0 || IsConstantTerm(t)) {
      if (TreeNode* child = node->Child(*t.get())) visit_child(child);
      continue;
    }
    const auto& kids = node->children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if ((*it)->Hide && !hidden) continue;
      visit_child(it->get());
    }
  }
  return out.Take();
}

const RuleIndex* Compiler::RuleIndexOf(const Ref& ref) const {
  if (!RuleTree) return nullptr;
  TreeNode* node = RuleTree->Find(ref);
  return node ? node->Index.get() : nullptr;
}

// Keyed by the term's address, so a copy of an indexed term is not found. The pointer refers into
// the map and holds only while the entry does.
const ast::ComprehensionIndex* Compiler::ComprehensionIndex(const Term* term) const {
  auto it = comprehensionIndices_.find(term);
  return it == comprehensionIndices_.end() ? nullptr : &it->second;
}

// Follows the ref down to a rule or an external node. A missing child means no rule can define it.
// Stopping at a non-ground term, or ending on an inner node, counts as virtual because rules may
// lie below.
bool Compiler::isVirtual(const Ref& ref) const {
  if (injectedVirtual_ && injectedVirtual_(ref)) return true;
  if (!RuleTree) return false;
  const TreeNode* node = RuleTree.get();
  for (size_t i = 0; i < ref.size(); ++i) {
    const Term& t = *ref[i];
    if (i > 0 && !t.IsGround()) break;
    node = node->Child(*t.get());
    if (node == nullptr) return false;
    if (!node->Values.empty() || node->External) return true;
  }
  return true;
}

// Gives one ref per rule, so a name defined by three rules appears three times. A head p[x].q is
// cut to its ground prefix p.
std::vector<Rc<Ref>> Compiler::getExport(const Ref& pkg_path) const {
  std::vector<Rc<Ref>> out;
  for (const auto& name : sorted_) {
    auto it = Modules.find(name);
    if (it == Modules.end()) continue;
    const Module& m = *it->second;
    if (!m.Package || !m.Package->Path) continue;
    const auto* p = m.Package->Path->get()->As<Ref>();
    if (p == nullptr || !RefEqual(*p, pkg_path)) continue;
    for (const auto& r : m.Rules) {
      std::vector<TermPtr> hr = HeadRef(*r->Head);
      out.push_back(NewRef(TermList(detail::GroundPrefix(TermSpan(hr)))));
    }
  }
  return out;
}

const Builtin* Compiler::builtinLoc(const Ref& ref) const {
  std::string name = ref.String();
  auto it = builtins_.find(name);
  if (it != builtins_.end()) return it->second.get();
  auto ct = customBuiltins_.find(name);
  return ct == customBuiltins_.end() ? nullptr : ct->second.get();
}

// True when the ref is sure to have a value. Functions are excluded, a default rule always yields
// something, and a key without a value makes a partial set, which is at least empty. Otherwise a
// lone rule must be constant, and several rules need a default among them.
bool Compiler::isRefToKnownDefinedRule(const Ref& ref) const {
  if (ref.size() < 2) return false;
  const auto* head = ref[0]->get()->As<Var>();
  if (head == nullptr || head->name() != "data") return false;
  if (!RuleTree) return false;
  TreeNode* node = RuleTree->Find(ref);
  if (node == nullptr || node->Values.empty()) return false;
  const Rule& first = *node->Values[0];
  if (!first.Head->Args.empty()) return false;
  if (first.Default) return true;
  if (first.Head->Key && !first.Head->Value) return true;
  if (node->Values.size() == 1) return detail::isConstantRule(first);
  for (const auto& r : node->Values) {
    if (r->Default) return true;
  }
  return false;
}

std::pair<LirraVersion, LirraVersion> Compiler::moduleLirraVersion(const Module& mod) {
  if (!mod.lirraVersion.IsUndefined()) return {mod.lirraVersion.Min(), mod.lirraVersion.Max()};
  // The error is recorded but the function goes on, so the caller then receives kUndefined for
  // both bounds.
  if (defaultLirraVersion_ == LirraVersion::kUndefined) {
    recordErr(false, detail::NewPlainError(kCompileErr, mod.Package ? mod.Package->Location : nullptr,
                                           "cannot determine lirra version for module"));
  }
  if (defaultLirraVersion_ == LirraVersion::kV0V1) return {LirraVersion::kV0, LirraVersion::kV1};
  return {defaultLirraVersion_, defaultLirraVersion_};
}

// Judged by the upper bound, so a module under the kV0V1 default, with bounds kV0 and kV1, is
// compatible.
bool Compiler::moduleIsLirraV1Compatible(const Module& mod) {
  LirraVersion hi = moduleLirraVersion(mod).second;
  return hi == LirraVersion::kV1 || hi == LirraVersion::kV2;
}

bool Compiler::supportsTemplateStrings(LirraVersion v) const {
  if (!capabilities_) return false;
  if (!capabilities_->ContainsFeatureAt(kFeatureTemplateStrings, v)) return false;
  return capabilities_->ContainsBuiltin("internal.template_string");
}

// Collects the rules that a `with` on a data ref may replace. The lookup is dynamic and includes
// hidden modules, so a target such as data.a also brings in the rules below it.
std::vector<const Rule*> Compiler::replacedRules() const {
  std::vector<const Rule*> out;
  std::unordered_set<const Rule*> seen;
  for (const auto& name : sorted_) {
    auto it = Modules.find(name);
    if (it == Modules.end()) continue;
    detail::WalkWiths(detail::Node::Of(it->second.get()), [&](With& w) {
      if (!w.Target || !w.Target->get()) return false;
      const auto* r = w.Target->get()->As<Ref>();
      if (r == nullptr || r->empty()) return false;
      const auto* head = (*r)[0]->get()->As<Var>();
      if (head == nullptr || head->name() != "data") return false;
      for (const auto& rule : GetRulesDynamicWithOpts(*r, RulesOptions{true})) {
        if (seen.insert(rule.get()).second) out.push_back(rule.get());
      }
      return false;
    });
  }
  return out;
}

std::vector<Rc<Ref>> Compiler::dependentRuleRefs(const Ref& ref) const {
  std::vector<Rc<Ref>> out;
  if (!Graph) return out;
  std::vector<RulePtr> found = GetRulesDynamicWithOpts(ref, RulesOptions{true});
  std::unordered_set<const Rule*> visited;
  std::vector<const Rule*> stack;
  for (auto it = found.rbegin(); it != found.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const Rule* r = stack.back();
    stack.pop_back();
    // Marked when popped, not when pushed: a rule reached from two dependencies is listed once,
    // and a cycle ends here.
    if (!visited.insert(r).second) continue;
    std::vector<TermPtr> full = detail::FullRefTerms(*r);
    out.push_back(NewRef(TermList(detail::GroundPrefix(TermSpan(full)))));
    const auto& deps = Graph->Dependents(r);
    for (auto it = deps.rbegin(); it != deps.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

}  // namespace pexo::ast
