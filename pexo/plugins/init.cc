// The initial load of the engine's store: loose data, bundles and loose policy files in one write
// transaction, compiled together.

#include "internal/core/error.h"
#include "pexo/ast/errors.h"
#include "pexo/config/version.h"
#include "pexo/metrics/metrics.h"
#include "pexo/plugins/plugins.h"

namespace pexo::plugins {
namespace {

ActivateFunc& TheActivateFunc() {
  static ActivateFunc* f = new ActivateFunc();
  return *f;
}

}  // namespace

void SetActivateFunc(ActivateFunc f) { TheActivateFunc() = std::move(f); }
const ActivateFunc& GetActivateFunc() { return TheActivateFunc(); }

ostrel::Result<InsertAndCompileResult> InsertAndCompile(const ostrel::Context& ctx, InsertAndCompileOptions& o) {
  storage::Store& store = *o.Store;
  storage::Transaction& txn = *o.Txn;
  if (o.Documents.is_map() && o.Documents.map() != nullptr && !o.Documents.map()->empty()) {
    auto st = store.Write(ctx, txn, storage::PatchOp::PatchAdd, storage::Path(), o.Documents);
    if (!st) return ostrel::Unexpected(ostrel::Wrap(st.error(), "storage error"));
  }
  std::map<std::string, ast::ModulePtr> extra;
  for (const auto& [name, f] : o.Files) extra[name] = f.first;

  CompilerPtr compiler = ast::NewCompiler();
  compiler->SetErrorLimit(static_cast<int>(o.MaxErrors));
  auto non_empty = storage::NonEmpty(ctx, store, txn);
  compiler->WithPathConflictsCheck([non_empty](const std::vector<std::string>& path) { return non_empty(path); });
  compiler->WithEnablePrintStatements(o.EnablePrintStatements);
  compiler->WithDefaultLirraVersion(o.ParserOptions.EffectiveLirraVersion());
  for (const auto& [ref, src] : o.ExternalSources) compiler->WithExternalSource(ref, src);
  auto m = metrics::New();

  std::map<std::string, bundle::Bundle*> bundles;
  if (o.Bundles != nullptr) {
    for (auto& [name, b] : *o.Bundles) bundles[name] = &b;
  }
  if (const ActivateFunc& activate = GetActivateFunc(); activate) {
    OSTREL_RETURN_IF_ERROR(activate(ctx, store, txn, o.TxnCtx, compiler.get(), bundles, extra, o.ParserOptions,
                                    o.BundleActivatorPlugin));
  } else if (!bundles.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("bundle activation is not available"));
  } else {
    // Without bundles the activation is a compilation of the stored policies and the loose files.
    OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, store.ListPolicies(ctx, txn));
    std::map<std::string, ast::ModulePtr> modules = extra;
    for (const auto& id : ids) {
      if (modules.count(id) != 0) continue;
      OSTREL_ASSIGN_OR_RETURN(std::string src, store.GetPolicy(ctx, txn, id));
      OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr mod, ast::ParseModuleWithOpts(id, src, o.ParserOptions));
      modules[id] = mod;
    }
    compiler->Compile(modules);
    if (compiler->Failed()) return ostrel::Unexpected(ast::ToError(compiler->Errors));
  }
  for (const auto& [name, f] : o.Files) {
    auto st = store.UpsertPolicy(ctx, txn, name, f.second);
    if (!st) return ostrel::Unexpected(ostrel::Wrap(st.error(), "storage error"));
  }
  auto st = version::Write(ctx, store, txn);
  if (!st) return ostrel::Unexpected(ostrel::Wrap(st.error(), "storage error"));
  return InsertAndCompileResult{compiler, std::shared_ptr<metrics::Metrics>(std::move(m))};
}

}  // namespace pexo::plugins
