/*
 * Recycles messages through a mutex-guarded free list, last returned first taken. Messages are
 * cleared on return, so taking one needs no further work.
 */
#include "brevane/directory/common/v3/pool.h"

#include <memory>
#include <vector>

#include "internal/core/mutex.h"

namespace ostrel::directory {

namespace {
// Returned messages beyond this many are freed.
constexpr size_t kMaxPooled = 4096;

struct Pool {
  ostrel::Mutex mu;
  std::vector<std::unique_ptr<RelationIdentifier>> free GUARDED_BY(mu);
};

Pool& ThePool() {
  // Never destroyed, so threads still running at exit can use it.
  static auto* p = new Pool();
  return *p;
}
}  // namespace

RelationIdentifier* RelationIdentifierFromVTPool() {
  Pool& p = ThePool();
  {
    ostrel::MutexLock lock(p.mu);
    if (!p.free.empty()) {
      RelationIdentifier* m = p.free.back().release();
      p.free.pop_back();
      return m;
    }
  }
  return new RelationIdentifier();
}

void ReturnToVTPool(RelationIdentifier* msg) {
  if (msg == nullptr) return;
  msg->Clear();  // drops the unknown fields too
  // Declared before the lock and so destroyed after it: when the list is full, the message is
  // freed with the mutex already released.
  std::unique_ptr<RelationIdentifier> owned(msg);
  Pool& p = ThePool();
  ostrel::MutexLock lock(p.mu);
  if (p.free.size() < kMaxPooled) p.free.push_back(std::move(owned));
}

RelationIdentifier* CloneFromVTPool(const RelationIdentifier* msg) {
  if (msg == nullptr) return nullptr;
  RelationIdentifier* copy = RelationIdentifierFromVTPool();
  copy->CopyFrom(*msg);
  return copy;
}

}  // namespace ostrel::directory
