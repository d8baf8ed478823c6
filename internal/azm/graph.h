#pragma once
// What the checker and the graph searches share: the step record, the relation reader through which
// they read stored relations, and an in-memory relation set that serves as a reader.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/azm/mempool.h"
#include "internal/core/error.h"
#include "internal/core/result.h"

namespace ostrel::azm::graph {

using mempool::RelationIdentifier;

// One step of a check or search.
struct Step {
  std::string ot, oid, rel, st, sid, srel, tail;

  // ot:oid#rel@st:sid[#srel], with "?" for an empty id; the tail never appears.
  std::string String() const;
  RelationIdentifier AsProto() const;
  static Step FromProto(const RelationIdentifier* id);
  bool operator==(const Step&) const = default;
};

struct StepHash {
  size_t operator()(const Step& s) const;
};

// A wildcard subject reached below an arrow stands for every object of its type: the arrow's right
// side is evaluated on each stored object of that type (only those can hold anything). A type with
// more stored objects than this ends the check or search with an error.
inline constexpr size_t kMaxWildcardObjects = size_t{1} << 16;

// "cycle detected": a search step already in progress further up. Compared by identity.
const Error& ErrSearchCycle();

// Whether err is a bound that a check or search keeps and ended at (E20024 graph depth exceeded): its
// nested steps, its trace's size, the stack, the objects a wildcard below an arrow stands for. Such an
// error says nothing about the subject: it is no answer.
bool IsBound(const Error& err);

// Appends one message (taken from the pool) per stored relation matching the filter: empty filter
// fields match anything, others must be equal; a subject id "*" matches only wildcard subjects.
using RelationReader =
    std::function<Status(const RelationIdentifier& filter, mempool::MessagePool& pool, mempool::RelationList* out)>;

// One stored relation as a RelationScanner gives it: the subject's type, id and relation, and the
// relation's own name.
struct FoundRelation {
  std::string_view st, sid, srel, rel;
};

// The fields of a reader's filter, as views. plain: only relations whose subject is an object itself,
// not a subject set (an empty srel alone places no condition on the subject relation).
struct RelationFilter {
  std::string_view ot, oid, rel, st, sid, srel;
  bool plain = false;
};

// The store's fast path beside the RelationReader, for checks: the same matching rules and key order,
// but the entries are read in place instead of decoded into pooled messages, their views stay valid
// while the store's transaction is open, and a scan can stop after the first few matches. Scan appends
// at most `limit` matches (0: all) to out. One scanner serves one thread.
class RelationScanner {
 public:
  virtual ~RelationScanner() = default;
  [[nodiscard]] virtual Status Scan(const RelationFilter& f, size_t limit, std::vector<FoundRelation>* out) = 0;
  // A hint that a scan of f follows soon: the store may start loading what it will read.
  virtual void Prefetch(const RelationFilter&) {}
  // Appends the ids of the objects of type ot that are the object of some stored relation, each once,
  // at most limit of them (0: all). The views stay valid while the scanner lives.
  [[nodiscard]] virtual Status Objects(std::string_view ot, size_t limit, std::vector<std::string_view>* out) = 0;
};

// Relations held in memory, indexed by object and relation; a reader over them for tests and benchmarks.
class MemoryRelations {
 public:
  void Add(std::string ot, std::string oid, std::string rel, std::string st, std::string sid, std::string srel = "");
  size_t size() const { return count_; }
  RelationReader Reader() const;
  Status Read(const RelationIdentifier& filter, mempool::MessagePool& pool, mempool::RelationList* out) const;

 private:
  struct Stored {
    std::string st, sid, srel;
  };
  struct Full {
    std::string ot, oid, rel;
    Stored s;
  };
  std::unordered_map<std::string, std::vector<Stored>> by_object_;   // "ot:oid#rel"
  std::unordered_map<std::string, std::vector<size_t>> by_subject_;  // "st:sid" -> index into all_
  std::vector<Full> all_;
  size_t count_ = 0;
};

}  // namespace ostrel::azm::graph
