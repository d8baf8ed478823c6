#pragma once
// The checker: does a subject hold a relation or permission on an object, given the model and the
// stored relations? Memoised per step, with cycle detection and an optional trace. Chains of any depth the
// data holds are followed: when the calling thread's stack runs short the walk goes on on a thread with a
// larger one, up to a bound on nested steps far beyond any real hierarchy.
//
//   graph::Checker c(model, request, reader, pool);
//   auto ok = c.Check();      // Result<bool>
//   c.Trace(); c.Reason();

#include <string>
#include <unordered_map>
#include <vector>

#include "brevane/directory/reader/v3/reader.pb.h"
#include "internal/azm/graph.h"
#include "internal/azm/model.h"

namespace ostrel::azm::graph {

using CheckRequest = brevane::directory::reader::v3::CheckRequest;

enum class CheckStatus : int { kNew = 0, kPending = 1, kTrue = 2, kFalse = 3 };
std::string CheckStatusName(CheckStatus s);

// Nested steps a check follows before it gives up with an error instead of exhausting memory.
inline constexpr int kMaxCheckDepth = 1 << 20;

class Checker {
 public:
  Checker(const Model& m, const CheckRequest* req, RelationReader reader, mempool::RelationsPool& pool);

  Result<bool> Check();
  // The same check on another object of the same type, for the same subject. What the earlier checks
  // learnt is kept when they met no cycle: each step's answer is then its own, whatever the check that
  // reached it, so a search confirming many objects walks a shared chain once.
  Result<bool> CheckObject(const std::string& oid);
  // Lowers the bound on nested steps (tests).
  void SetMaxDepth(int depth) { max_depth_ = depth; }
  std::vector<std::string> Trace() const;
  // "" without cycles, else "cycles detected: [a b ...]".
  std::string Reason() const;

 private:
  struct Outcome {
    CheckStatus status = CheckStatus::kFalse;
    std::optional<Error> err;
  };
  using Lists = std::vector<std::vector<Step>>;

  Outcome CheckStep(const Step& r);
  Outcome Evaluate(const Step& r);
  Outcome CheckRelation(const Step& r, const Relation& rel);
  Outcome CheckPermission(const Step& r);
  Outcome Any(const Lists& lists);
  Outcome All(const Lists& lists);
  Outcome AnyOf(const std::vector<Step>& list);
  std::optional<Error> Expand(const Step& r, const PermissionTerm& t, std::vector<Step>& out);
  void Record(const Step& r, CheckStatus s);

  const Model& m_;
  Step params_;
  RelationReader reader_;
  mempool::RelationsPool& pool_;
  std::unordered_map<Step, CheckStatus, StepHash> memo_;
  bool tracing_ = false;
  std::vector<std::pair<Step, CheckStatus>> history_;
  std::vector<Step> cycles_;
  int depth_ = 0;
  int max_depth_ = kMaxCheckDepth;
};

}  // namespace ostrel::azm::graph
