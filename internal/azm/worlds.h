#pragma once
// Random small directories for property tests: a model (its manifest and its own description of it),
// stored relations, and an oracle that answers every check from the model's meaning alone, without
// any of the checker's or the searches' code.
//
// The meaning: a relation holds for the subjects a stored relation names (a wildcard naming every
// object of its type), and for the members of a stored subject set; a union, an intersection and an
// exclusion combine their terms' subjects; an arrow base->name gives the subjects that hold name on
// some member of base. The answer is the well-founded one: the least one these rules support (a cycle
// grants nothing by itself) where no cycle passes through an exclusion's exclude side, and where one
// does ("p unless p"), what the alternating fixpoint settles, with what it leaves open undefined.
//
//   worlds::World w = worlds::Generate(seed);
//   worlds::Oracle o(w);
//   o.Holds(ot, oid, name, st, sid);   // true, false or undefined

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::azm::worlds {

inline constexpr int kTypes = 3;
inline constexpr int kRelations = 4;  // re0, re1 (may hold wildcards), re2, re3 (arrow bases)
inline constexpr int kPermissions = 3;
inline constexpr int kNames = kRelations + kPermissions;
inline constexpr int kIds = 3;  // o0..o2 are stored; id kIds ("zz") is an object no relation names

std::string TypeName(int t);
// Names 0..kRelations-1 are relations, the rest permissions.
std::string Name(int n);
// kIds: the fresh id; -1: the wildcard "*".
std::string Id(int id);
inline bool IsRelation(int n) { return n < kRelations; }

struct Ref {
  enum Kind { kDirect, kWildcard, kSet } kind = kDirect;
  int type = 0;
  int rel = 0;  // of a subject set
  bool operator==(const Ref&) const = default;
};
struct Term {
  int base = -1;  // a relation of the permission's type, for an arrow
  int name = 0;
  bool operator==(const Term&) const = default;
};
struct Permission {
  enum Op { kUnion, kIntersection, kExclusion } op = kUnion;
  std::vector<Term> terms;  // an exclusion: include, exclude
};
struct Type {
  std::vector<std::vector<Ref>> relations;  // kRelations of them
  std::vector<Permission> permissions;      // kPermissions of them
};
struct Tuple {
  int ot = 0, oid = 0, rel = 0, st = 0;
  int sid = 0;    // -1: the wildcard
  int srel = -1;  // a subject set's relation, or -1
  bool operator==(const Tuple&) const = default;
  // "ot:oid#rel@st:sid[#srel]"
  std::string String() const;
};

// The shapes of world that checks and searches once answered wrong; a world counts each it holds.
struct Shapes {
  int wildcard_below_exclude_arrow = 0;   // a wildcard met below an arrow on an exclusion's exclude side
  int wildcard_below_arrow = 0;           // the same on a side that grants
  int set_beside_direct = 0;              // a stored subject set where the relation also takes its type directly
  int tail_names_set_relation = 0;        // an arrow over a subject set whose relation is the arrow's name
  int intersection_cycle = 0;             // an intersection with a member that reaches the permission back
  int exclusion_include_cycle = 0;        // an exclusion whose include side reaches the permission back
  int exclusion_exclude_cycle = 0;        // an exclusion whose exclude side reaches the permission back
  int exclusion_exclude_arrow_cycle = 0;  // the same through an arrow on the exclude side
  int data_cycle = 0;                     // stored relations that lead back to where they start
  Shapes& operator+=(const Shapes& o);
  std::string String() const;
};

struct World {
  uint64_t seed = 0;
  std::vector<Type> types;
  std::vector<Tuple> tuples;
  std::string manifest;
  Shapes shapes;
  // The seed, the manifest and the relations, for a failure's report.
  std::string Describe() const;
};

// A world of the seed. Its manifest may fail to load (a generated permission may be one no subject
// can hold); callers skip those.
World Generate(uint64_t seed);

class Oracle {
 public:
  enum Answer { kFalse, kTrue, kUndefined };
  explicit Oracle(const World& w);
  // Does st:sid hold name on ot:oid? Ids as for Id().
  Answer Holds(int ot, int oid, int name, int st, int sid) const;
  // Whether some answer of the world is undefined.
  bool open() const { return open_; }

 private:
  using Bits = uint64_t;  // over the universe: kTypes * (kIds + 1) objects
  struct Values {
    Bits v[kTypes][kNames][kIds + 1] = {};
    bool operator==(const Values& o) const;
  };
  Values Least(const Values& negated) const;
  Bits TermValue(const Values& v, int t, int o, const Term& term) const;
  Bits RelationValue(const Values& v, int t, int o, int rel) const;

  const World& w_;
  std::vector<std::vector<Tuple>> by_object_;  // [t * kIds * kRelations + o * kRelations + rel]
  Values sure_, possible_;
  bool open_ = false;
};

// What the property tests over worlds share: a number from the environment (the fallback where the
// variable is unset or empty), a set as "[a b c]", and the rule a subject search's answer follows.
uint64_t EnvNumber(const char* name, uint64_t fallback);
std::string Join(const std::set<std::string>& s);
// A subject search's answer ("type:id" each) for subjects of type st against what the checks grant
// (granted(sid), sid kIds standing for a subject no relation names): each listed subject is granted,
// the wildcard is listed exactly when a subject no relation names is granted, every granted subject
// is listed unless the wildcard stands for it, and nothing of another type is listed.
bool CoversSubjects(const std::set<std::string>& found, int st, const std::function<bool(int sid)>& granted);

// Directories written by hand where a cycle passes through an exclusion's exclude side, with the
// well-founded answer of each check ("ot:oid#rel@st:sid"): what the relations settle holds, what they
// leave open ("p unless p") is denied.
struct FixedCase {
  const char* name;
  const char* manifest;
  std::vector<std::string> relations;  // "ot:oid#rel@st:sid"
  std::vector<std::pair<std::string, bool>> checks;
};
const std::vector<FixedCase>& ExclusionCycleCases();

// A directory at the checker's bounds: a chain of kBoundsChain nested groups g0 ... that ends at ann
// (the trace of ann's membership in g0 outgrows a trace's bound); team t1 whose viewers are every doc,
// a wildcard below an arrow, over `docs` docs f0 ... (one more than that fan-out may stand for reaches
// its bound); bob owns d1 only. Relations as {ot, oid, rel, st, sid, srel}.
inline constexpr int kBoundsChain = 3000;
extern const char* const kBoundsManifest;
std::vector<std::array<std::string, 6>> BoundsRelations(size_t docs);

}  // namespace ostrel::azm::worlds
