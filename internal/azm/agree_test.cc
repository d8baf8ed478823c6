// Searches and checks of one model agree: over generated models (recursive relations, arrows, subject
// sets, wildcards, unions, intersections and exclusions) and generated relations, every subject search
// and every object search is compared with the checks of each pair it covers.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/azm/check.h"
#include "internal/azm/manifest.h"
#include "internal/azm/search.h"
#include "internal/azm/search_testutil.h"

namespace ostrel::azm::graph {
namespace {

constexpr int kTypes = 3;
constexpr int kObjects = 5;
constexpr int kUsers = 4;
const char* const kFresh = "nobody";  // a user no relation names
const std::vector<std::string> kRelations = {"own", "mem", "par", "grp"};
const std::vector<std::string> kPermissions = {"pm0", "pm1", "pm2"};

std::string TypeName(int i) { return "ty" + std::to_string(i); }

// A manifest whose types all carry the same names, so that any arrow finds its target, with random
// assignments and random permission expressions. Plain permission terms name only earlier permissions,
// so permissions never define themselves; recursion comes through arrows and subject sets.
std::string GenManifest(std::mt19937& rng, bool unions_only) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string y = "types:\n  user: {}\n";
  for (int t = 0; t < kTypes; ++t) {
    const std::string me = TypeName(t);
    y += "  " + me + ":\n    relations:\n";
    y += "      own: user" + std::string(pick(3) == 0 ? " | user:*" : "") + "\n";
    y += "      mem: user | " + me + "#mem" + (pick(4) == 0 ? " | user:*" : "") + "\n";
    std::string par = TypeName(pick(kTypes));
    if (pick(2) == 0) {
      const std::string other = TypeName(pick(kTypes));
      if (other != par) par += " | " + other;
    }
    y += "      par: " + par + "\n";
    y += "      grp: " + TypeName(pick(kTypes)) + "#mem" + (pick(3) == 0 ? " | user" : "") + "\n";
    y += "    permissions:\n";
    for (size_t p = 0; p < kPermissions.size(); ++p) {
      std::vector<std::string> atoms = {"own", "mem", "grp", "par->own", "par->mem", "grp->own"};
      for (const auto& q : kPermissions) atoms.push_back("par->" + q);
      for (size_t q = 0; q < p; ++q) atoms.push_back(kPermissions[q]);
      const int kind = unions_only ? 0 : pick(4);  // 0, 1: union, 2: intersection, 3: exclusion
      const char* op = kind == 2 ? " & " : kind == 3 ? " - " : " | ";
      const int n = kind == 3 ? 2 : 2 + pick(2);
      std::string expr;
      std::set<std::string> used;
      for (int i = 0; i < n; ++i) {
        std::string a = atoms[pick(static_cast<int>(atoms.size()))];
        if (!used.insert(a).second) continue;
        expr += (expr.empty() ? "" : op) + a;
      }
      y += "      " + kPermissions[p] + ": " + expr + "\n";
    }
  }
  return y;
}

// Relations that only point forward in one global order of the objects, so the data holds no cycle
// (unless cycles are asked for), with subjects of every kind the model admits.
void GenRelations(std::mt19937& rng, const Model& m, bool cycles, MemoryRelations& rels) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto ord = [](int t, int o) { return t * kObjects + o; };
  for (int t = 0; t < kTypes; ++t) {
    const Object& obj = m.objects.at(TypeName(t));
    for (int o = 0; o < kObjects; ++o) {
      const std::string oid = "o" + std::to_string(o);
      for (const auto& rn : kRelations) {
        const Relation& rel = *obj.FindRelation(rn);
        const int count = pick(3);
        for (int k = 0; k < count; ++k) {
          const RelationRef& ref = rel.union_[pick(static_cast<int>(rel.union_.size()))];
          if (ref.IsWildcard()) {
            if (pick(2) == 0) rels.Add(TypeName(t), oid, rn, ref.object, "*");
            continue;
          }
          if (ref.object == "user") {
            rels.Add(TypeName(t), oid, rn, "user", "u" + std::to_string(pick(kUsers)));
            continue;
          }
          const int st = ref.object[2] - '0';
          const int so = pick(kObjects);
          if (!cycles && ord(st, so) <= ord(t, o)) continue;
          rels.Add(TypeName(t), oid, rn, ref.object, "o" + std::to_string(so), ref.relation);
        }
      }
    }
  }
}

struct Agreement {
  const Model& m;
  const MemoryRelations& rels;
  mempool::RelationsPool pool;
  std::string context;

  bool Check(const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
             const std::string& sid) {
    auto r = RunCheck(m, rels, pool, ot, oid, rel, st, sid);
    EXPECT_TRUE(r.has_value()) << context << r.error().message();
    return r.value_or(false);
  }

  std::vector<std::string> SubjectIds(const std::string& st) {
    std::vector<std::string> ids;
    if (st == "user") {
      for (int u = 0; u < kUsers; ++u) ids.push_back("u" + std::to_string(u));
    } else {
      for (int o = 0; o < kObjects; ++o) ids.push_back("o" + std::to_string(o));
    }
    ids.push_back(kFresh);
    return ids;
  }

  // The subjects of one object's relation or permission: exactly those the checks grant, a wildcard
  // subject standing for every subject of its type that no relation names.
  void SubjectSearchAgrees(const std::string& ot, const std::string& oid, const std::string& rel,
                           const std::string& st) {
    auto r = RunSubjectSearch(m, rels, pool, ot, oid, rel, st);
    ASSERT_TRUE(r.has_value()) << context << r.error().message();
    std::set<std::string> found;
    for (const auto& id : r->results()) {
      EXPECT_EQ(id.object_type(), st) << context;
      found.insert(id.object_id());
    }
    const std::string what = ot + ":" + oid + "#" + rel + "@" + st;
    const bool wild = found.count("*") != 0;
    for (const auto& sid : SubjectIds(st)) {
      const bool granted = Check(ot, oid, rel, st, sid);
      if (sid == kFresh) {
        EXPECT_EQ(wild, granted) << context << "subject search " << what << ": wildcard";
        continue;
      }
      if (found.count(sid) != 0) {
        EXPECT_TRUE(granted) << context << "subject search " << what << " lists " << sid;
      } else {
        EXPECT_TRUE(!granted || wild) << context << "subject search " << what << " misses " << sid;
      }
    }
  }

  // The objects on which one subject holds a relation or permission: exactly those the checks grant.
  void ObjectSearchAgrees(const std::string& ot, const std::string& rel, const std::string& st,
                          const std::string& sid) {
    auto r = RunObjectSearch(m, rels, pool, ot, rel, st, sid);
    ASSERT_TRUE(r.has_value()) << context << r.error().message();
    std::set<std::string> found, want;
    for (const auto& id : r->results()) found.insert(id.object_id());
    for (int o = 0; o < kObjects; ++o) {
      const std::string oid = "o" + std::to_string(o);
      if (Check(ot, oid, rel, st, sid)) want.insert(oid);
    }
    EXPECT_EQ(found, want) << context << "object search " << ot << "#" << rel << "@" << st << ":" << sid;
  }

  void All() {
    std::vector<std::string> names = kRelations;
    names.insert(names.end(), kPermissions.begin(), kPermissions.end());
    std::vector<std::string> subject_types = {"user"};
    for (int t = 0; t < kTypes; ++t) subject_types.push_back(TypeName(t));
    for (int t = 0; t < kTypes; ++t) {
      for (const auto& rel : names) {
        for (const auto& st : subject_types) {
          for (int o = 0; o < kObjects; ++o) SubjectSearchAgrees(TypeName(t), "o" + std::to_string(o), rel, st);
          for (const auto& sid : SubjectIds(st)) ObjectSearchAgrees(TypeName(t), rel, st, sid);
        }
      }
    }
  }
};

void RunGenerated(bool unions_only, bool cycles, int models) {
  int tried = 0, loaded = 0;
  for (uint32_t seed = 1; loaded < models && tried < 20 * models; ++seed, ++tried) {
    std::mt19937 rng(seed * 7919u + (unions_only ? 1 : 0) + (cycles ? 2 : 0));
    const std::string manifest = GenManifest(rng, unions_only);
    auto lr = Load(manifest);
    if (lr.error || !lr.model) continue;  // the generator may write a model that cannot be satisfied
    ++loaded;
    MemoryRelations rels;
    GenRelations(rng, *lr.model, cycles, rels);
    Agreement a{*lr.model, rels, {}, "seed " + std::to_string(seed) + ":\n" + manifest + "\n"};
    a.All();
    if (::testing::Test::HasFailure()) return;  // one model's report is enough to go on
  }
  EXPECT_EQ(loaded, models) << "too few generated models load";
}

TEST(SearchAgreesWithCheck, AcyclicData) { RunGenerated(false, false, 150); }

// With cycles in the data only unions: there a grant is a path to a stored subject, which every walk
// finds whatever order it takes; what intersections and exclusions over a cycle mean is the checker's
// own choice (a cycle is no evidence) and is tested with it.
TEST(SearchAgreesWithCheck, CyclicDataUnionsOnly) { RunGenerated(true, true, 100); }

}  // namespace
}  // namespace ostrel::azm::graph
