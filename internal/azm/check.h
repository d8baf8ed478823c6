#pragma once
// The checker: does a subject hold a relation or permission on an object, given the model and the
// stored relations? Memoised per step, with cycle detection and an optional trace. Chains of any depth the
// data holds are followed: when the calling thread's stack runs short the walk goes on on a thread with a
// larger one, up to a bound on nested steps far beyond any real hierarchy.
//
// The answer is the model's well-founded meaning: a cycle grants nothing by itself, and where a cycle
// passes through an exclusion's exclude side ("p unless p"), what the relations settle is granted and
// what they leave open is denied. The walk answers most checks on its own; a check whose walk meets a
// cycle through an exclude side is settled over the steps it reaches instead (see Solve).
//
//   graph::Checker c(model, request, reader, pool);          // or with the store's scanner as well
//   auto ok = c.Check();      // Result<bool>
//   c.Trace(); c.Reason();

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/directory/reader/v3/reader.pb.h"
#include "internal/azm/graph.h"
#include "internal/azm/model.h"
#include "internal/core/membudget.h"

namespace ostrel::azm::graph {

using CheckRequest = brevane::directory::reader::v3::CheckRequest;

enum class CheckStatus : int { kNew = 0, kPending = 1, kTrue = 2, kFalse = 3 };
std::string CheckStatusName(CheckStatus s);

// Nested steps a check follows before it gives up with an error instead of exhausting memory.
inline constexpr int kMaxCheckDepth = 1 << 20;
// The most bytes the trace of one check may take (as much as a client takes in one message by
// default): its lines indent by depth, so a chain of n nested steps makes a trace of about n * n bytes.
// A check whose trace grows past it ends with an error.
inline constexpr size_t kMaxTraceBytes = size_t{4} << 20;

// The memory a check may hold (its memo, the relations it read, its lists) before it draws on the
// process's memory budget: past it, the check charges what it holds and, when the budget cannot give,
// ends with E20057 server busy (RESOURCE_EXHAUSTED, HTTP 503). The walk of a large group tree or of
// an object with many subject sets reaches hundreds of megabytes; most checks hold a few kilobytes
// and never touch the budget.
inline constexpr int64_t kUnchargedCheckBytes = int64_t{1} << 20;

// Asked by a check now and then whether it may go on: its call may have ended (its deadline passed,
// its caller gone) or be refused a processor. An error ends the check with that error.
using Interrupt = std::function<Status()>;
// The steps a check takes between two questions: a few hundred microseconds of walking.
inline constexpr int kInterruptSteps = 256;

// What checks need of a model for one type and one relation or permission name: the relation or
// permission, the permission's terms and the relation's references in step order (wildcards, subject
// sets, direct references, each kind by its text), each with the subject types a subject set leads
// to. A model holder keeps a plan of its model, built with it, so that checks look nothing up in the
// model; a checker without one fills a plan of its own as it goes.
class CheckPlan {
 public:
  struct Step {
    const RelationRef* ref;
    RelationAssignment kind;
    // For a subject set: the subject types of the relation it names (null when the model lacks it).
    const std::vector<ObjectName>* leads_to;
  };
  struct Entry {
    const Relation* relation = nullptr;
    const Permission* permission = nullptr;
    std::vector<const PermissionTerm*> terms;
    std::vector<Step> steps;
  };

  CheckPlan();
  ~CheckPlan();
  CheckPlan(CheckPlan&&) noexcept;
  CheckPlan& operator=(CheckPlan&&) noexcept;
  // Every relation and permission of m, which must outlive the plan.
  explicit CheckPlan(const Model& m);
  // The entry of (ot, rel); for a name the model lacks, an entry with neither. A plan built from a
  // model answers from what it holds; an empty plan adds the entries asked for, with views of the
  // names that must stay valid as long as the plan.
  const Entry& Find(const Model& m, std::string_view ot, std::string_view rel) const;
  const Entry& Add(const Model& m, std::string_view ot, std::string_view rel);
  bool complete() const { return complete_; }

 private:
  class Index;
  std::unique_ptr<Index> index_;
  std::vector<std::unique_ptr<Entry>> entries_;
  bool complete_ = false;
};

class Checker {
 public:
  // scanner: the store's in-place reading of relations, used instead of the reader when given. plan:
  // a plan of m (or null).
  Checker(const Model& m, const CheckRequest* req, RelationReader reader, mempool::RelationsPool& pool,
          RelationScanner* scanner = nullptr, const CheckPlan* plan = nullptr);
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
  // Lowers the bound on the objects a wildcard below an arrow stands for (tests).
  void SetMaxWildcardObjects(size_t n) { max_wildcard_ = n; }
  // Settles every check over the steps it reaches, as a check whose walk meets a cycle through an
  // exclusion's exclude side is settled (tests: both ways must answer alike).
  void SetSettleAlways(bool on) { settle_always_ = on; }
  // Whether the last check was settled over the steps it reaches.
  bool Settled() const { return settled_; }
  // Asks `poll` every kInterruptSteps steps whether the check may go on (borrowed: it must outlive
  // the checker's checks); the error it gives ends the check, and every later one, with that error.
  void SetInterrupt(const Interrupt* poll) { interrupt_ = poll; }
  // The error of the interrupt that ended a check, if one did.
  const std::optional<Error>& Interrupted() const { return interrupted_; }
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
  // What the memo holds of a step. A step in progress reads as pending to the steps below it that
  // reach it again (a cycle). A step whose answer leant on such a reading of a step still in progress
  // further up is provisional: it is settled with the component of steps that reach one another, when
  // the first of them completes (see Settle).
  enum class State : uint8_t { kActive, kProvisional, kFinal, kRedo };
  struct Slot {
    CheckStatus status = CheckStatus::kPending;
    State state = State::kActive;
    bool read_active = false;  // read as pending while in progress
    uint32_t index = 0;        // the order in which the steps began
  };
  using Names = CheckPlan::Entry;
  class Memo;
  class Texts;
  class Solver;

  static uint64_t Hash(const Ref& r);
  // By value: a step may come from refs_, which nested steps grow.
  Outcome CheckStep(Ref r);
  // Evaluates the step in the memo's entry at (new, or to be done again).
  Outcome Begin(const Ref& r, size_t at);
  Outcome EvaluateBounded(const Ref& r);
  // The interrupt's error when it is its turn to be asked (or it ended the check already).
  std::optional<Error> Poll();
  // What the check holds, and its charge brought up to it (an error when the budget cannot give).
  int64_t HeldBytes() const;
  std::optional<Error> ChargeHeld();
  // The tail on every stored object of a wildcard's type.
  std::optional<Outcome> EveryObject(const Ref& r, std::string_view type);
  // The ids of the stored objects of a type, read once per checker.
  Result<const std::vector<std::string_view>*> ObjectsOf(std::string_view type);
  Outcome Evaluate(const Ref& r);
  Outcome CheckRelation(const Ref& r, const Names& n);
  Outcome CheckPermission(const Ref& r, const Names& n);
  // Any and all over the lists ranges_[first, first + n); each list is the range [first, second) of
  // refs_.
  using Range = std::pair<size_t, size_t>;
  Outcome Any(size_t first, size_t n);
  Outcome All(size_t first, size_t n);
  Outcome AnyOf(Range list);
  std::optional<Error> Expand(const Ref& r, const PermissionTerm& t);
  // Appends the stored relations the filter matches to found_ (at most limit of them; 0: all).
  std::optional<Error> Read(const RelationFilter& f, size_t limit);
  // Lets the store start loading the relations of an object that a step will read soon.
  void Ahead(std::string_view ot, std::string_view oid);
  const Names& Lookup(std::string_view ot, std::string_view rel);
  // Whether a relation's step can lead to the request's subject from r.
  bool Leads(const Ref& r, const CheckPlan::Step& s) const;
  // The stored relations a relation's step of r reads, and how many of them decide it (0: all).
  RelationFilter StepFilter(const Ref& r, const RelationRef& s, RelationAssignment kind, size_t* limit) const;
  // One step of a relation (of the plan's kind); an outcome when the step decides the relation.
  std::optional<Outcome> RelationStep(const Ref& r, const RelationRef& s, RelationAssignment kind);
  Step Full(const Ref& r) const;
  void Record(const Ref& r, CheckStatus s);
  // The answer of the check from every step it reaches, computed as the model's well-founded meaning.
  Result<bool> Solve();

  const Model& m_;
  Step params_;
  Ref root_;
  RelationReader reader_;
  mempool::RelationsPool& pool_;
  RelationScanner* scanner_;
  // The memo and the lists of the steps in progress, whose memory a thread's checks reuse one after
  // another.
  struct Scratch;
  struct TypeObjects;
  struct GiveBack {
    void operator()(Scratch* s) const;
  };
  static Scratch* TakeScratch();
  static std::unique_ptr<Scratch>& Spare();
  std::unique_ptr<Scratch, GiveBack> scratch_;
  Memo& memo_;
  // Each list in progress is a stretch at the end that is cut back when its step ends.
  std::vector<FoundRelation>& found_;
  std::vector<Ref>& refs_;
  std::vector<Range>& ranges_;
  // The memo positions of the steps begun and not yet settled, in the order they began.
  std::vector<size_t>& open_;
  // The earliest step still in progress (its index) that the evaluation under way read.
  uint32_t low_ = kNoLow;
  static constexpr uint32_t kNoLow = ~uint32_t{0};
  uint32_t next_index_ = 0;
  // The first index of the steps begun on the innermost exclude side in progress (0: none). A step
  // begun before it and not final, read there, closes a cycle through the exclude side: the walk's
  // answers would then depend on the order of its steps, so the check is settled by Solve.
  uint32_t exclude_from_ = 0;
  // The steps left in progress when a walk gave way to Solve, innermost first (for the trace).
  std::vector<Ref> unwound_;
  bool settle_always_ = false;
  bool settled_ = false;
  // An error ended a check part way, or its walk gave way to Solve: what the memo holds of the steps
  // it left is not kept.
  bool broken_ = false;
  std::vector<std::unique_ptr<TypeObjects>> objects_;
  size_t object_bytes_ = 0;  // of objects_' lists
  MemoryCharge charge_{&ProcessMemoryBudget()};
  size_t max_wildcard_ = kMaxWildcardObjects;
  Texts& texts();
  std::unique_ptr<Texts> texts_;
  const CheckPlan* plan_;
  std::unique_ptr<CheckPlan> own_plan_;
  CheckPlan& OwnPlan();
  // The entry of the last lookup, and its names.
  const Names* last_ = nullptr;
  std::string_view last_ot_, last_rel_;
  bool tracing_ = false;
  std::vector<std::pair<Step, CheckStatus>> history_;
  std::vector<Step> cycles_;
  int depth_ = 0;
  int max_depth_ = kMaxCheckDepth;
  size_t trace_bytes_ = 0;
  const Interrupt* interrupt_ = nullptr;
  int until_poll_ = kInterruptSteps;
  std::optional<Error> interrupted_;
};

}  // namespace ostrel::azm::graph
