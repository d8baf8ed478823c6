/*
 * Makes small random permission models with stored relations from a seed, and works out the right
 * answers for them independently, as a reference to compare an evaluator with. Generate draws the
 * types and then the tuples from one random stream, renders the manifest text and counts which
 * difficult shapes the world contains. Oracle then computes, for each stored object and name, the
 * set of subjects as bits in one word, by repeated fixpoints that can also leave an answer
 * undefined. Fixed cases and a larger fixed data set stand beside the random worlds.
 */
#include "internal/azm/worlds.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>

namespace ostrel::azm::worlds {

std::string TypeName(int t) { return "ty" + std::to_string(t); }

// Relations and permissions share one number range, relations first, so number kRelations + 1 is
// "pm1".
std::string Name(int n) { return IsRelation(n) ? "re" + std::to_string(n) : "pm" + std::to_string(n - kRelations); }

// A negative id is the wildcard. kIds is one past the ids that Data draws, so "zz" names an object
// that no generated tuple mentions.
std::string Id(int id) {
  if (id < 0) return "*";
  if (id == kIds) return "zz";
  return "o" + std::to_string(id);
}

// Gives for example "ty0:o1#re2@ty1:o0#re0"; the last part appears only for a subject set, since
// srel is negative otherwise.
std::string Tuple::String() const {
  std::string s = TypeName(ot) + ":" + Id(oid) + "#" + Name(rel) + "@" + TypeName(st) + ":" + Id(sid);
  if (srel >= 0) s += "#" + Name(srel);
  return s;
}

// Adds up the counts of several worlds. A new counter has to be added here, in String and in
// Detect, or it silently stays out of the totals. data_cycle is at most 1 per world, so its sum
// counts worlds, while the others count terms, permissions or tuples.
Shapes& Shapes::operator+=(const Shapes& o) {
  wildcard_below_exclude_arrow += o.wildcard_below_exclude_arrow;
  wildcard_below_arrow += o.wildcard_below_arrow;
  set_beside_direct += o.set_beside_direct;
  tail_names_set_relation += o.tail_names_set_relation;
  intersection_cycle += o.intersection_cycle;
  exclusion_include_cycle += o.exclusion_include_cycle;
  exclusion_exclude_cycle += o.exclusion_exclude_cycle;
  exclusion_exclude_arrow_cycle += o.exclusion_exclude_arrow_cycle;
  data_cycle += o.data_cycle;
  return *this;
}

std::string Shapes::String() const {
  return "wildcard below an exclude arrow " + std::to_string(wildcard_below_exclude_arrow) +
         ", wildcard below an arrow " + std::to_string(wildcard_below_arrow) + ", set beside direct " +
         std::to_string(set_beside_direct) + ", tail names the set's relation " +
         std::to_string(tail_names_set_relation) + ", intersection cycle " + std::to_string(intersection_cycle) +
         ", exclusion include cycle " + std::to_string(exclusion_include_cycle) + ", exclusion exclude cycle " +
         std::to_string(exclusion_exclude_cycle) + ", exclusion exclude arrow cycle " +
         std::to_string(exclusion_exclude_arrow_cycle) + ", data cycle " + std::to_string(data_cycle);
}

std::string World::Describe() const {
  std::string s = "seed " + std::to_string(seed) + "\n" + manifest + "relations:\n";
  for (const auto& t : tuples) s += "  " + t.String() + "\n";
  return s;
}

namespace {

std::string RefText(const Ref& r) {
  switch (r.kind) {
    case Ref::kDirect:
      return TypeName(r.type);
    case Ref::kWildcard:
      return TypeName(r.type) + ":*";
    case Ref::kSet:
      return TypeName(r.type) + "#" + Name(r.rel);
  }
  return "";
}

std::string TermText(const Term& t) { return t.base < 0 ? Name(t.name) : Name(t.base) + "->" + Name(t.name); }

// The terms of a permission are joined by its single operator, so no parentheses are needed. A
// relation must have at least one ref, which Gen::Relation sees to, or its line would have no
// definition.
std::string Manifest(const std::vector<Type>& types) {
  std::string y = "types:\n";
  for (int t = 0; t < kTypes; ++t) {
    y += "  " + TypeName(t) + ":\n    relations:\n";
    for (int r = 0; r < kRelations; ++r) {
      std::string refs;
      for (const auto& ref : types[t].relations[r]) refs += (refs.empty() ? "" : " | ") + RefText(ref);
      y += "      " + Name(r) + ": " + refs + "\n";
    }
    y += "    permissions:\n";
    for (int p = 0; p < kPermissions; ++p) {
      const Permission& perm = types[t].permissions[p];
      const char* op = perm.op == Permission::kUnion ? " | " : perm.op == Permission::kIntersection ? " & " : " - ";
      std::string expr;
      for (const auto& term : perm.terms) expr += (expr.empty() ? "" : op) + TermText(term);
      y += "      " + Name(kRelations + p) + ": " + expr + "\n";
    }
  }
  return y;
}

// The order and number of draws decide what a seed yields: one more call to Pick anywhere changes
// everything drawn after it. mt19937_64 gives the same sequence on every standard library, and
// Pick uses a plain modulo because the results of the standard distributions may differ between
// libraries.
class Gen {
 public:
  // The product wraps modulo 2^64. As the multiplier is odd, different seeds still give different
  // start values; seed 0 starts from 1.
  explicit Gen(uint64_t seed) : rng_(static_cast<std::mt19937_64::result_type>(seed * 0x9E3779B97F4A7C15ull + 1)) {}
  // Gives 0 to n - 1, so n must be positive.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Returns one to four distinct refs, never an empty list: the first draw is always kept, and
  // Data relies on having something to pick from.
  std::vector<Ref> Relation(int r) {
    std::vector<Ref> refs;
    const int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) {
      Ref ref;
      ref.type = Pick(kTypes);
      // For re0 and re1 the ten outcomes split into three wildcards, four subject sets and three
      // that keep the default kind. For later relations the first three fall through to the next
      // test, so seven make a subject set.
      const int k = Pick(10);
      // Arrow bases (re2, re3) take no wildcard.
      if (k < 3 && r < 2) {
        ref.kind = Ref::kWildcard;
      } else if (k < 7) {
        ref.kind = Ref::kSet;
        ref.rel = Pick(kRelations);
      }
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
    }
    // A relation of subject sets only may resolve to no type at all.
    if (std::all_of(refs.begin(), refs.end(), [](const Ref& x) { return x.kind == Ref::kSet; })) {
      // This cannot repeat an entry, as the list holds nothing but subject sets at this point.
      refs.push_back(Ref{Ref::kDirect, Pick(kTypes), 0});
    }
    return refs;
  }

  // Three in ten are a relation on the same object, two in ten a permission on the same object,
  // and half are arrows. self is the number of the permission being built.
  Term Atom(int self) {
    const int k = Pick(10);
    if (k < 3) return Term{-1, Pick(kRelations)};
    if (k < 5) {
      // Another permission of the type or the permission itself: cycles through plain terms.
      return Term{-1, Chance(40) ? self : kRelations + Pick(kPermissions)};
    }
    // The base is re2 or re3, the relations that take no wildcard; Relation and this line must
    // agree on that. Braces evaluate the two draws from left to right, which keeps a seed
    // repeatable.
    return Term{2 + Pick(2), Pick(kNames)};
  }

  // Gives two or three distinct terms, but exactly two for an exclusion: Detect and Oracle read
  // terms[0] as its include side and terms[1] as its exclude side without checking the size.
  Permission Perm(int self) {
    Permission p;
    const int k = Pick(10);
    p.op = k < 4 ? Permission::kUnion : k < 7 ? Permission::kIntersection : Permission::kExclusion;
    const int n = p.op == Permission::kExclusion ? 2 : 2 + Pick(2);
    if (p.op == Permission::kExclusion) {
      // An exclusion's include side is often another permission, which may lead back to this one; so
      // is its exclude side, on this object or through an arrow (cycles through an exclude side).
      p.terms.push_back(Chance(50) ? Term{-1, kRelations + Pick(kPermissions)} : Atom(self));
      Term ex = Chance(60) ? Term{Chance(50) ? -1 : 2 + Pick(2), kRelations + Pick(kPermissions)} : Atom(self);
      // If the exclude side equals the include side it is dropped, and the loop below draws until
      // it finds a different one.
      if (ex != p.terms[0]) p.terms.push_back(ex);
    }
    while (static_cast<int>(p.terms.size()) < n) {
      Term t = Atom(self);
      if (std::find(p.terms.begin(), p.terms.end(), t) == p.terms.end()) p.terms.push_back(t);
    }
    return p;
  }

  // Draws up to two tuples for each relation of each object, following a ref that the relation
  // allows, so the data always fits the model. Repeated tuples are dropped.
  std::vector<Tuple> Data(const std::vector<Type>& types) {
    std::vector<Tuple> out;
    for (int t = 0; t < kTypes; ++t) {
      for (int o = 0; o < kIds; ++o) {
        for (int r = 0; r < kRelations; ++r) {
          const auto& refs = types[t].relations[r];
          const int n = Pick(3);
          for (int i = 0; i < n; ++i) {
            const Ref& ref = refs[Pick(static_cast<int>(refs.size()))];
            // The subject id is drawn for a wildcard too and then overwritten, so each tuple uses
            // the same number of draws. A subject set keeps its id, which is why sid can serve as
            // an index whenever srel is set.
            Tuple x{t, o, r, ref.type, Pick(kIds), -1};
            if (ref.kind == Ref::kWildcard) x.sid = -1;
            if (ref.kind == Ref::kSet) x.srel = ref.rel;
            if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
          }
        }
      }
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// Nodes (type, name) of the model and what each reads: the relations a subject set names, the names a
// permission's terms name (on its own type, or on the types an arrow's base leads to).
bool Reaches(const std::vector<Type>& types, int from_t, int from_n, int to_t, int to_n) {
  // The start counts as reached if it is the target itself. For "pm0: pm0 & re1", the walk from
  // the term pm0 to pm0 succeeds at once, which is the shortest cycle.
  std::set<std::pair<int, int>> seen;
  std::vector<std::pair<int, int>> work{{from_t, from_n}};
  while (!work.empty()) {
    auto [t, n] = work.back();
    work.pop_back();
    // Nodes already visited are skipped; without this a cyclic model would keep the loop going
    // forever.
    if (!seen.insert({t, n}).second) continue;
    if (t == to_t && n == to_n) return true;
    if (IsRelation(n)) {
      for (const auto& ref : types[t].relations[n]) {
        if (ref.kind == Ref::kSet) work.push_back({ref.type, ref.rel});
      }
      continue;
    }
    for (const auto& term : types[t].permissions[n - kRelations].terms) {
      if (term.base < 0) {
        work.push_back({t, term.name});
        continue;
      }
      // The name is followed on every type, whatever types the base allows, so the search may
      // report a cycle that the base could not really lead to.
      for (int x = 0; x < kTypes; ++x) work.push_back({x, term.name});
    }
  }
  return false;
}

// Tells how often a world contains the shapes that are hard to evaluate, so that a run can show it
// met them. It reads the finished types and tuples and draws nothing.
Shapes Detect(const std::vector<Type>& types, const std::vector<Tuple>& tuples) {
  Shapes s;
  auto has = [&](const std::function<bool(const Tuple&)>& f) { return std::any_of(tuples.begin(), tuples.end(), f); };
  for (int t = 0; t < kTypes; ++t) {
    for (int p = 0; p < kPermissions; ++p) {
      const Permission& perm = types[t].permissions[p];
      for (size_t i = 0; i < perm.terms.size(); ++i) {
        const Term& term = perm.terms[i];
        // The two checks on stored data below concern arrows only.
        if (term.base < 0) continue;
        // A stored subject set on the base whose set holds a stored wildcard.
        const bool wild = has([&](const Tuple& a) {
          return a.ot == t && a.rel == term.base && a.srel >= 0 &&
                 has([&](const Tuple& b) { return b.ot == a.st && b.oid == a.sid && b.rel == a.srel && b.sid < 0; });
        });
        // Term 1 of an exclusion is its exclude side; the conditional picks the counter to raise.
        if (wild) {
          (perm.op == Permission::kExclusion && i == 1 ? s.wildcard_below_exclude_arrow : s.wildcard_below_arrow)++;
        }
        // Looks for an arrow whose name is also the relation of a subject set stored on its base.
        // For re2->re0 that is ty0:o1#re2@ty1:o0#re0, together with a plain subject stored in
        // ty1:o0#re0. An evaluator that confuses the set's relation with the arrow's name would go
        // wrong here.
        if (IsRelation(term.name) && has([&](const Tuple& a) {
              return a.ot == t && a.rel == term.base && a.srel == term.name && has([&](const Tuple& b) {
                       return b.ot == a.st && b.oid == a.sid && b.rel == a.srel && b.srel < 0 && b.sid >= 0;
                     });
            })) {
          s.tail_names_set_relation++;
        }
      }
      const int self = kRelations + p;
      if (perm.op == Permission::kIntersection) {
        for (const auto& term : perm.terms) {
          if (term.base < 0 && Reaches(types, t, term.name, t, self)) {
            s.intersection_cycle++;
            // One cyclic term is enough: the counter is per permission, not per term.
            break;
          }
        }
      }
      if (perm.op == Permission::kExclusion && perm.terms[0].base < 0 &&
          Reaches(types, t, perm.terms[0].name, t, self)) {
        s.exclusion_include_cycle++;
      }
      if (perm.op == Permission::kExclusion) {
        const Term& ex = perm.terms[1];
        if (ex.base < 0 && Reaches(types, t, ex.name, t, self)) s.exclusion_exclude_cycle++;
        if (ex.base >= 0) {
          // The base may lead to any type, so each is tried, and the permission is counted once.
          for (int x = 0; x < kTypes; ++x) {
            if (Reaches(types, x, ex.name, t, self)) {
              s.exclusion_exclude_arrow_cycle++;
              break;
            }
          }
        }
      }
    }
  }
  // Counts stored subject sets whose relation also allows the same type directly, as in "ty1 |
  // ty1#re0" with a tuple on ty1:o0#re0.
  for (const auto& a : tuples) {
    if (a.srel < 0) continue;
    const auto& refs = types[a.ot].relations[a.rel];
    if (std::any_of(refs.begin(), refs.end(), [&](const Ref& r) { return r.kind == Ref::kDirect && r.type == a.st; })) {
      s.set_beside_direct++;
    }
  }
  // A cycle among the stored objects: a walk from an object back to itself.
  std::function<bool(int, int, std::set<std::pair<int, int>>&)> back = [&](int t, int o,
                                                                           std::set<std::pair<int, int>>& path) {
    // A failed insert means the object is already on the current path, so the walk has closed a
    // cycle.
    if (!path.insert({t, o}).second) return true;
    for (const auto& a : tuples) {
      // Relation names are ignored, and wildcards are skipped because they name no single object.
      if (a.ot == t && a.oid == o && a.sid >= 0 && back(a.st, a.sid, path)) return true;
    }
    // Taking the object off again keeps this a path rather than a visited set: two separate routes
    // to one object are no cycle.
    path.erase({t, o});
    return false;
  };
  // The break below leaves just the inner loop; the test on data_cycle ends the outer one.
  for (int t = 0; t < kTypes && s.data_cycle == 0; ++t) {
    for (int o = 0; o < kIds; ++o) {
      std::set<std::pair<int, int>> path;
      if (back(t, o, path)) {
        s.data_cycle = 1;
        break;
      }
    }
  }
  return s;
}

}  // namespace

// Both kinds of definition must be complete before Data runs, because it picks subjects from the
// relations' refs. Manifest and Detect take no draws, so they do not affect what a seed yields.
World Generate(uint64_t seed) {
  Gen g(seed);
  World w;
  w.seed = seed;
  w.types.resize(kTypes);
  for (int t = 0; t < kTypes; ++t) {
    for (int r = 0; r < kRelations; ++r) w.types[t].relations.push_back(g.Relation(r));
    for (int p = 0; p < kPermissions; ++p) w.types[t].permissions.push_back(g.Perm(kRelations + p));
  }
  w.manifest = Manifest(w.types);
  w.tuples = g.Data(w.types);
  w.shapes = Detect(w.types, w.tuples);
  return w;
}

// The oracle.

namespace {
// One slot more than the stored ids, for id kIds: it stands for an object that no tuple names and
// that only a wildcard can grant.
constexpr int kSpan = kIds + 1;
int Bit(int t, int id) { return t * kSpan + (id < 0 ? 0 : id); }
// The run of kSpan bits belonging to type t. If kSpan were 4, type 1 would own bits 4 to 7, mask
// 0xF0.
uint64_t TypeMask(int t) { return ((uint64_t{1} << kSpan) - 1) << (t * kSpan); }
static_assert(kTypes * kSpan <= 64, "the universe fits one word");
}  // namespace

bool Oracle::Values::operator==(const Values& o) const {
  return std::equal(&v[0][0][0], &v[0][0][0] + kTypes * kNames * kSpan, &o.v[0][0][0]);
}

// Tuples are grouped by object and relation in one flat vector; RelationValue must use the same
// index formula.
Oracle::Oracle(const World& w) : w_(w), by_object_(kTypes * kIds * kRelations) {
  for (const auto& x : w.tuples) by_object_[(x.ot * kIds + x.oid) * kRelations + x.rel].push_back(x);
  // The well-founded answer by alternating fixpoints: what an exclusion excludes is read from the last
  // estimate, from below and from above in turn, until the estimate from below stays.
  Values sure;
  // Excluding by an estimate that is too small gives one that is too large, and the other way
  // round, so sure grows towards the answer and the loop ends. Take "view: member - view" with u1
  // as a member: nothing excluded makes u1 possible, excluding that makes view empty again, and u1
  // stays possible but never sure.
  for (;;) {
    Values possible = Least(sure);
    Values next = Least(possible);
    if (next == sure) {
      possible_ = possible;
      break;
    }
    sure = next;
  }
  sure_ = sure;
  // Set when the two estimates differ somewhere, that is, when at least one answer is undefined.
  open_ = !(sure_ == possible_);
}

Oracle::Bits Oracle::RelationValue(const Values& v, int t, int o, int rel) const {
  Bits bits = 0;
  for (const auto& x : by_object_[(t * kIds + o) * kRelations + rel]) {
    if (x.srel >= 0) {
      // A subject set contributes whatever v holds for it so far; Least repeats until such values
      // have settled.
      bits |= v.v[x.st][x.srel][x.sid];
    } else if (x.sid < 0) {
      bits |= TypeMask(x.st);  // every object of the type, those no relation names too
    } else {
      bits |= uint64_t{1} << Bit(x.st, x.sid);
    }
  }
  return bits;
}

Oracle::Bits Oracle::TermValue(const Values& v, int t, int o, const Term& term) const {
  if (term.base < 0) return v.v[t][term.name][o];
  // The name on every member of the base.
  const Bits members = v.v[t][term.base][o];
  Bits out = 0;
  for (int b = 0; b < kTypes * kSpan; ++b) {
    // Bit b stands for id b % kSpan of type b / kSpan. The members come from the base's value, in
    // which subject sets are already expanded, so the arrow continues from the members of a set
    // and not from the object that carries it. The extra slot adds nothing, since Least never
    // fills it.
    if ((members >> b & 1) != 0) out |= v.v[b / kSpan][term.name][b % kSpan];
  }
  return out;
}

// Grows all values from nothing until a full round changes none. negated stays fixed throughout,
// which is what makes each step monotone and lets values be updated in place.
Oracle::Values Oracle::Least(const Values& negated) const {
  Values v;
  for (bool changed = true; changed;) {
    changed = false;
    for (int t = 0; t < kTypes; ++t) {
      // Objects no relation names hold nothing: only the stored ids are evaluated.
      for (int o = 0; o < kIds; ++o) {
        for (int n = 0; n < kNames; ++n) {
          Bits bits = 0;
          if (IsRelation(n)) {
            bits = RelationValue(v, t, o, n);
          } else {
            const Permission& p = w_.types[t].permissions[n - kRelations];
            switch (p.op) {
              case Permission::kUnion:
                for (const auto& term : p.terms) bits |= TermValue(v, t, o, term);
                break;
              case Permission::kIntersection:
                // Starts from all ones and narrows; the terms also clear the bits outside the
                // universe.
                bits = ~Bits{0};
                for (const auto& term : p.terms) bits &= TermValue(v, t, o, term);
                break;
              case Permission::kExclusion:
                // The exclude side reads negated, not v: with v, a subject could be added early
                // and lose its ground later in the same run.
                bits = TermValue(v, t, o, p.terms[0]) & ~TermValue(negated, t, o, p.terms[1]);
                break;
            }
          }
          // Every step is monotone in v: the values only grow.
          bits |= v.v[t][n][o];
          if (bits != v.v[t][n][o]) {
            v.v[t][n][o] = bits;
            changed = true;
          }
        }
      }
    }
  }
  return v;
}

// Everything sure is also possible, so the order of the tests gives three answers: sure, not even
// possible, and undefined in between. An object outside the stored ids holds nothing.
Oracle::Answer Oracle::Holds(int ot, int oid, int name, int st, int sid) const {
  if (oid < 0 || oid >= kIds) return kFalse;
  const uint64_t bit = uint64_t{1} << Bit(st, sid);
  if ((sure_.v[ot][name][oid] & bit) != 0) return kTrue;
  if ((possible_.v[ot][name][oid] & bit) == 0) return kFalse;
  return kUndefined;
}

// An unset or empty variable gives the fallback, but text that does not start with a number is
// read as 0.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string Join(const std::set<std::string>& s) {
  std::string out = "[";
  for (const auto& x : s) out += (out.size() > 1 ? " " : "") + x;
  return out + "]";
}

// Checks a list of found subjects against the expected grants for type st. An id that is granted
// but not listed is accepted if the wildcard is listed, and a listed id must be granted even then.
// An id that the wildcard covers but granted refuses is tolerated as long as it is not listed.
bool CoversSubjects(const std::set<std::string>& found, int st, const std::function<bool(int sid)>& granted) {
  const std::string prefix = TypeName(st) + ":";
  const bool wild = found.count(prefix + "*") != 0;
  // kIds is the id that no tuple names, so it is granted exactly when the wildcard itself should
  // be found.
  if (wild != granted(kIds)) return false;
  for (int sid = 0; sid < kIds; ++sid) {
    const bool listed = found.count(prefix + Id(sid)) != 0;
    if (listed && !granted(sid)) return false;
    if (!listed && granted(sid) && !wild) return false;
  }
  for (const auto& f : found) {
    // The prefix includes the colon, so "ty1:" does not match a subject of ty10.
    if (f.rfind(prefix, 0) != 0) return false;
  }
  return true;
}

// Cycles through exclusions with answers worked out by hand. In "through arrows", u1 is a member
// of b, so b#can_read is false and a#can_admin true; that makes c#can_read true, which in turn
// takes can_admin on d away. In "left open", view excludes itself, so u1 has no settled answer
// there, and the expected value for such a check is false.
const std::vector<FixedCase>& ExclusionCycleCases() {
  // Built on first use and never destroyed, so the returned reference stays valid until the
  // program ends.
  static const auto* cases = new std::vector<FixedCase>{
      {"one object",
       R"(
types:
  user: {}
  doc:
    relations:
      member: user
    permissions:
      view: member - can_admin
      can_admin: view - member
      blocker: can_admin | view
      grant: member - blocker
)",
       {"doc:d1#member@user:u1"},
       {{"doc:d1#view@user:u1", true},
        {"doc:d1#can_admin@user:u1", false},
        {"doc:d1#blocker@user:u1", true},
        {"doc:d1#grant@user:u1", false}}},
      {"through arrows",
       R"(
types:
  user: {}
  folder:
    relations:
      member: user
      parent: folder
    permissions:
      can_read: parent->can_admin - member
      can_admin: parent->member - parent->can_read
)",
       {"folder:b#member@user:u1", "folder:a#parent@folder:b", "folder:b#parent@folder:a", "folder:c#parent@folder:a",
        "folder:d#parent@folder:b", "folder:d#parent@folder:c", "folder:e#parent@folder:d"},
       {{"folder:a#can_admin@user:u1", true},
        {"folder:d#can_admin@user:u1", false},
        {"folder:b#can_admin@user:u1", false},
        {"folder:c#can_read@user:u1", true},
        {"folder:e#can_read@user:u1", false},
        {"folder:b#can_read@user:u1", false}}},
      {"left open",
       R"(
types:
  user: {}
  doc:
    relations:
      member: user
      owner: user
    permissions:
      view: member - view
      edit: owner - view
      read: member | edit
)",
       {"doc:d1#member@user:u1", "doc:d1#owner@user:u1", "doc:d1#owner@user:u2"},
       {{"doc:d1#view@user:u1", false},
        {"doc:d1#edit@user:u1", false},
        {"doc:d1#read@user:u1", true},
        {"doc:d1#edit@user:u2", true},
        {"doc:d1#view@user:u2", false}}},
  };
  return *cases;
}

// blocked reaches view through an arrow whose base is a subject set, and that set holds a wildcard
// on doc.
const char* const kBoundsManifest = R"(model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      owner: user
      parent: doc
    permissions:
      view: owner
  team:
    relations:
      member: doc:*
      viewer: team#member
      banned: user
    permissions:
      blocked: banned | viewer->view
)";

// Each row is object type, id and relation, then subject type, id and relation, the last empty for
// a plain subject. The groups form a chain of kBoundsChain links with a user in the last one
// alone, so membership in g0 is found only by following it to the end.
std::vector<std::array<std::string, 6>> BoundsRelations(size_t docs) {
  std::vector<std::array<std::string, 6>> rels;
  // The exact count: kBoundsChain rows for the groups, three single rows, and one for each extra
  // doc.
  rels.reserve(kBoundsChain + 3 + docs);
  for (int i = 0; i + 1 < kBoundsChain; ++i) {
    rels.push_back({"group", "g" + std::to_string(i), "member", "group", "g" + std::to_string(i + 1), "member"});
  }
  rels.push_back({"group", "g" + std::to_string(kBoundsChain - 1), "member", "user", "ann", ""});
  rels.push_back({"team", "t2", "member", "doc", "*", ""});
  rels.push_back({"team", "t1", "viewer", "team", "t2", "member"});
  rels.push_back({"doc", "d1", "owner", "user", "bob", ""});
  // These rows add bulk only: no permission in the manifest reads parent.
  for (size_t i = 0; i < docs; ++i) rels.push_back({"doc", "f" + std::to_string(i), "parent", "doc", "d1", ""});
  return rels;
}

}  // namespace ostrel::azm::worlds
