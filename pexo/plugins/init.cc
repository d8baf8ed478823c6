// The initial load of the engine's store: loose data, bundles and loose policy files in one write
// transaction, compiled together.

#include "internal/core/error.h"
#include "pexo/ast/errors.h"
#include "pexo/bundle/activate.h"
#include "pexo/config/version.h"
#include "pexo/metrics/metrics.h"
#include "pexo/plugins/plugins.h"

namespace pexo::plugins {
// Fills the store and compiles within the caller's open write transaction and never commits it, so
// o.Store and o.Txn must be non-null and the caller decides the outcome. The first error returns
// at once.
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
  // The check reads through this transaction, so it can see the documents added above before they
  // are committed.
  auto non_empty = storage::NonEmpty(ctx, store, txn);
  compiler->WithPathConflictsCheck([non_empty](const std::vector<std::string>& path) { return non_empty(path); });
  compiler->WithEnablePrintStatements(o.EnablePrintStatements);
  compiler->WithDefaultLirraVersion(o.ParserOptions.EffectiveLirraVersion());
  for (const auto& [ref, src] : o.ExternalSources) compiler->WithExternalSource(ref, src);
  auto m = metrics::New();

  std::map<std::string, ::pexo::bundle::Bundle*> bundles;
  if (o.Bundles != nullptr) {
    // Only pointers are collected: activation works on the caller's own bundles, which must stay
    // in place until Activate returns.
    for (auto& [name, b] : *o.Bundles) bundles[name] = &b;
  }
  ::pexo::bundle::ActivateOpts a{ctx, store, txn};
  a.TxnCtx = o.TxnCtx ? o.TxnCtx : storage::Context::NewContext();
  // A raw pointer; the local shared pointer keeps the compiler alive and is what the result hands
  // back.
  a.Compiler = compiler.get();
  a.Metrics = m;
  a.Bundles = bundles;
  a.ExtraModules = extra;
  a.ExternalSources = o.ExternalSources;
  a.ParserOptions = o.ParserOptions;
  a.Plugin = o.BundleActivatorPlugin;
  OSTREL_RETURN_IF_ERROR(::pexo::bundle::Activate(a));
  // Activation received the parsed modules; the store gets the source text, which
  // LoadCompilerFromStore parses again when it has to rebuild.
  for (const auto& [name, f] : o.Files) {
    auto st = store.UpsertPolicy(ctx, txn, name, f.second);
    if (!st) return ostrel::Unexpected(ostrel::Wrap(st.error(), "storage error"));
  }
  auto st = version::Write(ctx, store, txn);
  if (!st) return ostrel::Unexpected(ostrel::Wrap(st.error(), "storage error"));
  return InsertAndCompileResult{compiler, std::shared_ptr<metrics::Metrics>(std::move(m))};
}

}  // namespace pexo::plugins
