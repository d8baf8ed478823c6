#include "pexo/ast/json/options.h"

#include <mutex>
#include <shared_mutex>

namespace pexo::ast::json {
namespace {

struct Shared {
  std::shared_mutex mu;
  JsonNodeOptions opts;
};

Shared& Get() {
  static Shared* s = new Shared();
  return *s;
}

}  // namespace

JsonNodeOptions GetOptions() {
  Shared& s = Get();
  std::shared_lock lock(s.mu);
  return s.opts;
}

void SetOptionsForTesting(const JsonNodeOptions& opts) {
  Shared& s = Get();
  std::unique_lock lock(s.mu);
  s.opts = opts;
}

}  // namespace pexo::ast::json
