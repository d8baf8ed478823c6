#pragma once
// The registry of WebAssembly evaluation engines by name. This build registers none, so every lookup
// gives the engine-not-found error, whose detail lines tell the reader that WebAssembly evaluation is
// not available here.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::lirra {

// Options of one evaluation in an engine instance.
struct EvalOpts {
  const util::Native* Input = nullptr;
  int32_t Entrypoint = 0;
  std::chrono::system_clock::time_point Time{};
};

// The outcome of an engine evaluation: JSON text.
struct EngineResult {
  std::string Result;
};

class EvalEngine {
 public:
  virtual ~EvalEngine() = default;
  virtual void Close() = 0;
  [[nodiscard]] virtual ostrel::Result<std::map<std::string, int32_t>> Entrypoints(const ostrel::Context& ctx) = 0;
  [[nodiscard]] virtual ostrel::Result<EngineResult> Eval(const ostrel::Context& ctx, const EvalOpts& opts) = 0;
  [[nodiscard]] virtual ostrel::Status Init() = 0;
  [[nodiscard]] virtual ostrel::Status RemoveDataPath(const ostrel::Context& ctx,
                                                      const std::vector<std::string>& path) = 0;
  [[nodiscard]] virtual ostrel::Status SetData(const ostrel::Context& ctx, const util::Native& data) = 0;
  [[nodiscard]] virtual ostrel::Status SetDataPath(const ostrel::Context& ctx, const std::vector<std::string>& path,
                                                   const util::Native& value) = 0;
  virtual EvalEngine& WithDataJSON(const util::Native& data) = 0;
  virtual EvalEngine& WithPolicyBytes(std::string bytes) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::unique_ptr<EvalEngine> New() = 0;
};

// The lookup error: "engine not found", with six detail lines.
class EngineNotFoundError final : public ostrel::ErrorRep {
 public:
  EngineNotFoundError() : ostrel::ErrorRep("engine not found") {}
  std::vector<std::string> Lines() const;
};
bool IsEngineNotFound(const ostrel::Error& err);

// Registers an engine; only before the first lookup.
void RegisterEngine(std::string name, std::shared_ptr<Engine> e);
// The engine of that name, or EngineNotFoundError.
[[nodiscard]] ostrel::Result<std::shared_ptr<Engine>> LookupEngine(std::string_view name);

}  // namespace pexo::lirra
