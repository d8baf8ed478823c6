#pragma once
// The WebAssembly resolvers that bundles carry: LoadWasmResolversFromStore builds one resolver
// (pexo/topdown/resolver.h) per WebAssembly module of the active bundles that has entry points. A
// resolver runs its module on a WebAssembly engine; this build has none, so the engine lookup fails
// with "engine not found" (the query interface may install its engine registry's lookup with
// wasm::SetEngineFactory).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_map.h"
#include "pexo/bundle/bundle.h"
#include "pexo/metrics/metrics.h"
#include "pexo/storage/storage.h"
#include "pexo/topdown/resolver.h"

namespace pexo::resolver {

namespace wasm {

// What a resolver needs of one engine instance.
class Instance {
 public:
  virtual ~Instance() = default;
  [[nodiscard]] virtual ostrel::Status Init(std::string policy, const util::Native& data) = 0;
  [[nodiscard]] virtual ostrel::Result<std::map<std::string, int32_t>> Entrypoints(const ostrel::Context& ctx) = 0;
  // The evaluation's outcome as text (a policy term).
  [[nodiscard]] virtual ostrel::Result<std::string> Eval(const ostrel::Context& ctx, int32_t entrypoint,
                                                         const std::string* input,
                                                         const std::shared_ptr<metrics::Metrics>& m) = 0;
  [[nodiscard]] virtual ostrel::Status SetData(const ostrel::Context& ctx, const util::Native& data) = 0;
  [[nodiscard]] virtual ostrel::Status SetDataPath(const ostrel::Context& ctx, const std::vector<std::string>& path,
                                                   const util::Native& value) = 0;
  [[nodiscard]] virtual ostrel::Status RemoveDataPath(const ostrel::Context& ctx,
                                                      const std::vector<std::string>& path) = 0;
  virtual void Close() = 0;
};

// Makes a fresh instance of the engine named "wasm", or fails ("engine not found" by default).
using EngineFactory = std::function<ostrel::Result<std::unique_ptr<Instance>>()>;
// Replaces the engine lookup; only at start-up, before the first resolver is made.
void SetEngineFactory(EngineFactory f);

class Resolver final : public resolver::Resolver {
 public:
  const std::vector<ast::TermPtr>& Entrypoints() const { return entrypoints_; }
  ostrel::Result<resolver::Result> Eval(const ostrel::Context& ctx, const Input& in) override;
  [[nodiscard]] ostrel::Status SetData(const ostrel::Context& ctx, const util::Native& data);
  [[nodiscard]] ostrel::Status SetDataPath(const ostrel::Context& ctx, const std::vector<std::string>& path,
                                           const util::Native& value);
  [[nodiscard]] ostrel::Status RemoveDataPath(const ostrel::Context& ctx, const std::vector<std::string>& path);
  void Close();

 private:
  friend ostrel::Result<std::unique_ptr<Resolver>> NewWithContext(const ostrel::Context&, std::vector<ast::TermPtr>,
                                                                  std::string, const util::Native&);
  std::vector<ast::TermPtr> entrypoints_;
  std::map<std::string, int32_t> ids_;  // by the entry point's text form
  std::unique_ptr<Instance> o_;
};

[[nodiscard]] ostrel::Result<std::unique_ptr<Resolver>> NewWithContext(const ostrel::Context& ctx,
                                                                       std::vector<ast::TermPtr> refs,
                                                                       std::string module, const util::Native& data);

}  // namespace wasm
}  // namespace pexo::resolver

namespace pexo::bundle {

// One resolver per WebAssembly module (of the given bundles, else of the store's entries) that has
// entry points; an empty list when there are none.
[[nodiscard]] ostrel::Result<std::vector<std::unique_ptr<resolver::wasm::Resolver>>> LoadWasmResolversFromStore(
    const ostrel::Context& ctx, storage::Store& s, storage::Transaction& txn,
    const std::map<std::string, Bundle*>* bundles);

}  // namespace pexo::bundle
