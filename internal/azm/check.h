#pragma once
// The checker: does a subject hold a relation or permission on an object, given the model and the
// stored relations? Memoised per step, with cycle detection and an optional trace. Chains of any depth the
// data holds are followed: when the calling thread's stack runs short the walk goes on on a thread with a
// larger one, up to a bound on nested steps far beyond any real hierarchy.
//
//   graph::Checker c(model, request, reader, pool);          // or with the store's scanner as well
//   auto ok = c.Check();      // Result<bool>
//   c.Trace(); c.Reason();

#include <memory>
#include <string>
#include <string_view>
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
  // scanner: the store's in-place reading of relations, used instead of the reader when given.
  Checker(const Model& m, const CheckRequest* req, RelationReader reader, mempool::RelationsPool& pool,
          RelationScanner* scanner = nullptr);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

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
  // One step of this check. Every step of a check asks about the request's subject and has no subject
  // relation, so a step is its object, its relation or permission and its tail. The views point at
  // the request, the model, the store's entries or the texts_ arena, all of which outlive the checker's
  // use of them.
  struct Ref {
    std::string_view ot, oid, rel, tail;
    bool operator==(const Ref&) const = default;
  };
  struct Outcome {
    CheckStatus status = CheckStatus::kFalse;
    std::optional<Error> err;
  };
  // A relation or permission of the model, looked up once per check.
  struct Names;
  class Memo;
  class Texts;
  class NamesIndex;

  // By value: a step may come from refs_, which nested steps grow.
  Outcome CheckStep(Ref r);
  Outcome Evaluate(const Ref& r);
  Outcome CheckRelation(const Ref& r, Names& n);
  Outcome CheckPermission(const Ref& r, Names& n);
  // Any and all over the lists ranges_[first, first + n); each list is the range [first, second) of
  // refs_.
  using Range = std::pair<size_t, size_t>;
  Outcome Any(size_t first, size_t n);
  Outcome All(size_t first, size_t n);
  Outcome AnyOf(Range list);
  std::optional<Error> Expand(const Ref& r, const PermissionTerm& t);
  // Appends the stored relations the filter matches to found_ (at most limit of them; 0: all).
  std::optional<Error> Read(const RelationFilter& f, size_t limit);
  Names& Lookup(std::string_view ot, std::string_view rel);
  const std::vector<const RelationRef*>& Steps(Names& n, bool all);
  Step Full(const Ref& r) const;
  void Record(const Ref& r, CheckStatus s);

  const Model& m_;
  Step params_;
  Ref root_;
  RelationReader reader_;
  mempool::RelationsPool& pool_;
  RelationScanner* scanner_;
  std::unique_ptr<Memo> memo_;
  std::unique_ptr<Texts> texts_;
  std::vector<std::unique_ptr<Names>> names_;
  std::unique_ptr<NamesIndex> names_index_;
  Names* last_ = nullptr;
  // The lists of the steps in progress, each a stretch at the end that is cut back when its step ends.
  std::vector<FoundRelation> found_;
  std::vector<Ref> refs_;
  std::vector<Range> ranges_;
  bool tracing_ = false;
  std::vector<std::pair<Step, CheckStatus>> history_;
  std::vector<Step> cycles_;
  int depth_ = 0;
  int max_depth_ = kMaxCheckDepth;
};

}  // namespace ostrel::azm::graph
