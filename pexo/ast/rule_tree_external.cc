// Rules supplied at evaluation time by an external source, compiled privately into a tree of their own.
#include <map>

#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/index_unknown.h"
#include "pexo/ast/rule_tree.h"
#include "pexo/metrics/metrics.h"

namespace pexo::ast {

namespace {

// Reports every reference as unknown: used when the evaluator supplies no resolver.
class unknownResolver final : public ValueResolver {
 public:
  ostrel::Result<ValuePtr> Resolve(const Ref&) override { return ostrel::Unexpected(UnknownValueErr()); }
};

// Only the input document is resolved; anything else, and an undefined input value, is unknown.
class legacyExternalResolver final : public ValueResolver {
 public:
  explicit legacyExternalResolver(ValueResolver* inner) : inner_(inner) {}
  ostrel::Result<ValuePtr> Resolve(const Ref& ref) override {
    if (ref.size() == 0 || !ValueEqual(*ref[0]->value(), *InputRootTerm()->value())) {
      return ostrel::Unexpected(UnknownValueErr());
    }
    // An error from the inner resolver passes through as it is; only a successful answer holding a
    // null value is turned into unknown.
    auto v = inner_->Resolve(ref);
    if (v && *v == nullptr) return ostrel::Unexpected(UnknownValueErr());
    return v;
  }

 private:
  ValueResolver* inner_;
};

// Whether `ref`, below one of the visible references, names something in the evaluating tree.
bool visibleIn(const TreeNode* root, const std::vector<Rc<Ref>>& visible, const Ref& ref) {
  bool below = false;
  for (const auto& v : visible) {
    if (ref.HasPrefix(*v)) {
      below = true;
      break;
    }
  }
  if (!below || root == nullptr) return false;
  const TreeNode* node = root;
  for (size_t i = 0; i < ref.size(); ++i) {
    node = node->Child(*ref[i]->value());
    if (node == nullptr) return false;
    // Rules or an external index on the way are enough, because the remaining terms reach into
    // what they produce: with rules at data.a.b, the reference data.a.b.c.d is accepted at b.
    if (!node->Values.empty() || node->External) return true;
  }
  // Every term led to a node, though none carried rules: a bare package path such as data.a, with
  // rules only below it, is visible too.
  return true;
}

}  // namespace

ostrel::Result<ExternalIndex::TreeResult> ExternalIndex::Tree(
    const ostrel::Context& ctx, const TreeNode* root, const ast::Ref& ref, std::vector<ValuePtr> params,
    ValueResolver* resolver, metrics::Metrics* m, std::unordered_map<std::string, std::string> request_metadata,
    std::unordered_map<std::string, std::string>* response_metadata) const {
  const ExternalSourceOptions* opts = Index->Opts();
  // Both adapters live in this stack frame and `chosen` may point at either, so the resolver in
  // the options is valid only until this method returns.
  unknownResolver unknown;
  std::optional<legacyExternalResolver> legacy;
  ValueResolver* chosen = resolver;
  if (resolver == nullptr) {
    chosen = &unknown;
  } else if (opts == nullptr || !opts->DistinguishAbsentFromUnknown) {
    // A source without options is treated like one that left DistinguishAbsentFromUnknown false.
    legacy.emplace(resolver);
    chosen = &*legacy;
  }
  LookupOptions lookup;
  lookup.resolver = chosen;
  lookup.metrics = m;
  lookup.requestMetadata = std::move(request_metadata);
  lookup.responseMetadata = response_metadata;
  lookup.params = std::move(params);
  OSTREL_ASSIGN_OR_RETURN(ExternalRuleIndex::LookupResult found, Index->Lookup(ctx, lookup));

  std::shared_ptr<Compiler> c = NewCompiler();
  if (opts != nullptr) {
    if (!opts->SkippedStages.empty()) c->WithSkipStages(opts->SkippedStages);
    if (!opts->VisibleRefs.empty()) {
      // The list is copied, but root is captured as a bare pointer. The result can keep this
      // compiler alive after the call, so the evaluating tree must outlive each use of the
      // callback.
      c->WithVirtual([root, visible = opts->VisibleRefs](const ast::Ref& r) { return visibleIn(root, visible, r); });
    }
  }
  std::map<std::string, ModulePtr> modules;
  for (const auto& rule : found.rules) {
    if (!rule || rule->Module == nullptr || !rule->Module->Package || !rule->Module->Package->Path) {
      return ostrel::Unexpected(ostrel::Errorf("external rule source for ref %v returned a rule without a package",
                                               Ref ? Ref->String() : std::string()));
    }
    const auto& path = rule->Module->Package->Path;
    // Rules are grouped into one module per package path: two rules of data.a and one of data.b
    // give two modules. The module made here carries only the package and the rules, which are
    // shared with the source, not copied.
    ModulePtr& mod = modules[path->String()];
    if (!mod) {
      mod = std::make_shared<Module>();
      mod->Package = std::make_shared<Package>();
      mod->Package->Path = path;
      mod->Package->Location = rule->Module->Package->Location;
    }
    mod->Rules.push_back(rule);
  }

  std::shared_ptr<metrics::Timer> timer;
  if (m != nullptr) {
    timer = m->Timer("external_lookup_compile_module");
    timer->Start();
  }
  c->Compile(modules);
  // Stopped before the failure test, so a failed compilation is timed as well.
  if (timer) timer->Stop();
  if (c->Failed()) return ostrel::Unexpected(ToError(c->Errors));

  TreeResult out;
  out.next = std::move(found.next);
  // A missing node is not an error: node stays null and next is still handed back.
  if (const TreeNode* node = c->RuleTree ? c->RuleTree->Find(ref) : nullptr) {
    // The node lives in the private compiler's tree, which the result keeps alive.
    out.node = std::shared_ptr<const TreeNode>(c, node);
  }
  return out;
}

}  // namespace pexo::ast
