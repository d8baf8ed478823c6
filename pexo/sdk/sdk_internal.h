#pragma once
// The facade's prepared-query cache, shared by its two source files.

#include <map>
#include <string>

#include "internal/core/mutex.h"
#include "pexo/lirra/lirra.h"
#include "pexo/sdk/sdk.h"

namespace pexo::sdk {

// Prepared decision queries by query text and preparation settings. The lock is held while a missing
// entry is prepared, so one query is never prepared twice at once.
class PEXO::QueryCache {
 public:
  template <class Prepare>
  ostrel::Result<lirra::PreparedEvalQuery> Get(const std::string& key, Prepare&& prepare) {
    ostrel::MutexLock l(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    OSTREL_ASSIGN_OR_RETURN(lirra::PreparedEvalQuery pq, prepare());
    cache_.emplace(key, pq);
    return pq;
  }
  void Clear() {
    ostrel::MutexLock l(mu_);
    cache_.clear();
  }
  size_t Size() {
    ostrel::MutexLock l(mu_);
    return cache_.size();
  }

 private:
  ostrel::Mutex mu_;
  std::map<std::string, lirra::PreparedEvalQuery> cache_ GUARDED_BY(mu_);
};

}  // namespace pexo::sdk
