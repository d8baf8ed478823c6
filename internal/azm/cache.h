#pragma once
// The model holder: the current model behind one atomic pointer, and the relation pool shared by every
// check and search. Readers take the pointer once per operation, so each operation sees one model.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/azm/check.h"
#include "internal/azm/relation_cache.h"
#include "internal/azm/search.h"
#include "internal/azm/stats.h"
#include "internal/core/mutex.h"

#if defined(__SANITIZE_THREAD__)
#define OSTREL_AZM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_AZM_THREAD_SANITIZER 1
#endif
#endif

namespace ostrel::azm {

using CheckResponse = brevane::directory::reader::v3::CheckResponse;

class Cache {
 public:
  explicit Cache(std::shared_ptr<const Model> m);

  std::shared_ptr<const Model> Current() const { return Held()->model; }
  Status UpdateModel(std::shared_ptr<const Model> m);
  Status CanUpdate(const Model& next, const stats::Stats& s) const;

  bool ObjectExists(const std::string& ot) const;
  bool RelationExists(const std::string& ot, const std::string& name) const;
  bool PermissionExists(const std::string& ot, const std::string& name) const;
  std::optional<Metadata> GetMetadata() const;
  Status ValidateRelation(const mempool::RelationIdentifier* id) const;

  Result<std::vector<std::string>> AssignableRelations(const std::string& ot, const std::string& st,
                                                       const std::vector<std::string>& srels = {}) const;
  Result<std::vector<std::string>> AvailablePermissions(const std::string& ot, const std::string& st,
                                                        const std::vector<std::string>& srels = {}) const;

  // An evaluation error answers false with its text as the context's "reason", except a spent
  // memory budget: the server being busy is no answer about the subject, and fails the call.
  // scanner: the store's in-place reading of relations, used instead of the reader when given.
  // bound (when given): set to the error when the check ended at one of its bounds (graph::IsBound),
  // else reset; that false is no answer, and a caller that must not take it for one tells it so.
  // interrupt (when given): asked now and then whether the check may go on; its error fails the call.
  Result<CheckResponse> Check(const graph::CheckRequest& req, const graph::RelationReader& reader,
                              graph::RelationScanner* scanner = nullptr, std::optional<Error>* bound = nullptr,
                              const graph::Interrupt* interrupt = nullptr);
  // Lowers the bound on the nested steps of every later check (tests: a chain past the real bound
  // would take millions of relations).
  void SetMaxCheckDepthForTesting(int depth) { max_check_depth_.store(depth, std::memory_order_relaxed); }
  // A subject search when the request names an object id, an object search otherwise.
  Result<graph::GetGraphResponse> GetGraph(const graph::GetGraphRequest& req, const graph::RelationReader& reader);

  mempool::RelationsPool& relations_pool() { return pool_; }
  // The relations of objects that checks of one store snapshot share.
  graph::RelationCache& relations() { return relations_; }

 private:
  Status ValidateTypes(const Model& m, const std::string& ot, const std::string& st,
                       const std::vector<std::string>& srels) const;

  // The model and the plan of its checks, replaced together.
  struct Holding {
    std::shared_ptr<const Model> model;
    graph::CheckPlan plan;
  };
  static std::shared_ptr<const Holding> Hold(std::shared_ptr<const Model> m);

#if defined(OSTREL_AZM_THREAD_SANITIZER)
  // libstdc++'s atomic shared_ptr guards its pointer with a lock bit that a load lets go with relaxed
  // ordering: the thread sanitizer sees nothing that orders the load before the next store, and reports a
  // race inside the library on every swap under readers. Under it the same publication goes through a
  // mutex, which it understands; other builds keep the lock-free form.
  std::shared_ptr<const Holding> Held() const {
    ostrel::MutexLock lock(held_mu_);
    return held_;
  }
  void Publish(std::shared_ptr<const Holding> h) {
    ostrel::MutexLock lock(held_mu_);
    held_.swap(h);
  }
  mutable ostrel::Mutex held_mu_;
  std::shared_ptr<const Holding> held_ GUARDED_BY(held_mu_);
#else
  std::shared_ptr<const Holding> Held() const { return held_.load(); }
  void Publish(std::shared_ptr<const Holding> h) { held_.store(std::move(h)); }
  std::atomic<std::shared_ptr<const Holding>> held_;
#endif
  mempool::RelationsPool pool_;
  graph::RelationCache relations_;
  std::atomic<int> max_check_depth_{graph::kMaxCheckDepth};
};

}  // namespace ostrel::azm
