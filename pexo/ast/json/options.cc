/*
 * Keeps one process-wide options record behind a reader-writer lock. Readers receive a copy made
 * under the shared lock, so a later replacement leaves records already handed out unchanged.
 */
#include "pexo/ast/json/options.h"

#include "internal/core/mutex.h"

namespace pexo::ast::json {
namespace {

struct Shared {
  ostrel::SharedMutex mu;
  JsonNodeOptions opts GUARDED_BY(mu);
};

Shared& Get() {
  static Shared* s = new Shared();
  return *s;
}

}  // namespace

JsonNodeOptions GetOptions() {
  Shared& s = Get();
  ostrel::SharedLock lock(s.mu);
  return s.opts;
}

void SetOptionsForTesting(const JsonNodeOptions& opts) {
  Shared& s = Get();
  ostrel::MutexLock lock(s.mu);
  s.opts = opts;
}

}  // namespace pexo::ast::json
