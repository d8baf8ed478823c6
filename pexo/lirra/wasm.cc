/*
 * Keeps one process-wide map from name to shared engine. Registration writes it, lookup hands out
 * a further shared owner, and a miss becomes an error recognised by its dynamic type, not its
 * text.
 */
#include "pexo/lirra/wasm.h"

namespace pexo::lirra {

namespace {

// Allocated once and never deleted, so it outlives static destructors; std::less<> lets find take
// a string_view without building a string.
std::map<std::string, std::shared_ptr<Engine>, std::less<>>& Engines() {
  static auto* m = new std::map<std::string, std::shared_ptr<Engine>, std::less<>>();
  return *m;
}

}  // namespace

std::vector<std::string> EngineNotFoundError::Lines() const {
  const std::string dashes(82, '-');
  return {
      "WebAssembly runtime not supported in this build.",
      dashes,
      "Please download an PEXO binary with Wasm enabled from",
      "https://ostrel.dev/docs/engine/#running-the-engine",
      "or build it yourself (with Wasm enabled).",
      dashes,
  };
}

bool IsEngineNotFound(const ostrel::Error& err) {
  return dynamic_cast<const EngineNotFoundError*>(&err.rep()) != nullptr;
}

// A second registration under the same name replaces the first.
void RegisterEngine(std::string name, std::shared_ptr<Engine> e) { Engines()[std::move(name)] = std::move(e); }

ostrel::Result<std::shared_ptr<Engine>> LookupEngine(std::string_view name) {
  auto& m = Engines();
  auto it = m.find(name);
  if (it == m.end()) return ostrel::Unexpected(ostrel::Error(std::make_shared<EngineNotFoundError>()));
  return it->second;
}

}  // namespace pexo::lirra
