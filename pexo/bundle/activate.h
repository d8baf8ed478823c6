#pragma once
// Activation makes a set of read bundles the live data and policies of the engine, inside one write
// transaction the caller opened. It never commits or aborts: on an error the caller aborts (so the
// store stays as it was); on success the caller commits. The compiler passed in is compiled in place
// with the resulting policy set.
//
//   bundle::ActivateOpts o{ctx, store, txn};
//   o.Compiler = compiler.get();
//   o.Bundles = {{"authz", &b}};
//   if (auto st = bundle::Activate(o); !st) store.Abort(ctx, txn); else (void)store.Commit(ctx, txn);
//
// A bundle whose manifest has the empty root owns the whole data tree, but the engine's own documents
// under /system (the version record, say) are kept: its data replaces everything else.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/rule_tree.h"
#include "pexo/bundle/bundle.h"
#include "pexo/metrics/metrics.h"
#include "pexo/storage/storage.h"

namespace pexo::bundle {

struct ActivateOpts {
  const ostrel::Context& Ctx;
  storage::Store& Store;
  storage::Transaction& Txn;
  storage::ContextPtr TxnCtx;
  ast::Compiler* Compiler = nullptr;
  std::shared_ptr<metrics::Metrics> Metrics;
  std::map<std::string, Bundle*> Bundles;
  std::map<std::string, ast::ModulePtr> ExtraModules;
  std::vector<std::pair<ast::Rc<ast::Ref>, std::shared_ptr<ast::ExternalRuleSource>>> ExternalSources;
  // When set (and not empty), the rules it names are type-checked against the authorization input schema.
  ast::Rc<ast::Ref> AuthorizationDecisionRef;
  ast::ParserOptions ParserOptions;
  std::string Plugin;
  bool legacy = false;
};

class Activator {
 public:
  virtual ~Activator() = default;
  [[nodiscard]] virtual ostrel::Status Activate(ActivateOpts& opts) const = 0;
};

[[nodiscard]] ostrel::Result<const Activator*> GetActivator(std::string_view name);
[[nodiscard]] ostrel::Status Activate(ActivateOpts& opts);
[[nodiscard]] ostrel::Status ActivateLegacy(ActivateOpts& opts);

struct DeactivateOpts {
  const ostrel::Context& Ctx;
  storage::Store& Store;
  storage::Transaction& Txn;
  std::set<std::string> Names;
  ast::ParserOptions ParserOptions;
};
[[nodiscard]] ostrel::Status Deactivate(DeactivateOpts& opts);

// The rules that define `decision`, with their dependencies inside the same package tree, type-checked
// against the authorization input schema. The compiler is only read.
[[nodiscard]] ostrel::Status VerifyAuthorizationPolicySchema(ast::Compiler& compiler, const ast::Ref& decision);

}  // namespace pexo::bundle
