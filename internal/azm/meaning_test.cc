// Checks and searches follow the model's meaning: over generated worlds (wildcards of every type,
// subject sets, recursive arrows, unions, intersections and exclusions, permissions that reach
// themselves, also through an exclusion's exclude side, cyclic data), every check equals an oracle
// that knows only the model's well-founded meaning (what it leaves undefined is denied), settled by
// the checker's walk and over every step it reaches alike, and every subject and object search gives
// exactly what the checks grant.
//
// The number of worlds is 200, or OSTREL_MEANING_WORLDS (e.g. 20000 for a long run);
// OSTREL_MEANING_SEED starts the seeds elsewhere.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/azm/check.h"
#include "internal/azm/manifest.h"
#include "internal/azm/search.h"
#include "internal/azm/search_testutil.h"
#include "internal/azm/worlds.h"

namespace ostrel::azm::graph {
namespace {

using worlds::CoversSubjects;
using worlds::EnvNumber;
using worlds::Id;
using worlds::Join;
using worlds::kIds;
using worlds::kNames;
using worlds::kTypes;
using worlds::Name;
using worlds::Oracle;
using worlds::TypeName;

struct WorldRun {
  const worlds::World& w;
  const Model& m;
  const MemoryRelations& rels;
  const Oracle& oracle;
  mempool::RelationsPool pool;
  // check[t][o][n][st][sid]
  bool granted[kTypes][kIds + 1][kNames][kTypes][kIds + 1] = {};
  // Checks the walk left to be settled over every step, and checks whose answer the meaning leaves
  // undefined.
  int settled = 0, undefined = 0;

  std::string Where(const std::string& what) const { return what + "\n" + w.Describe(); }

  bool Checks() {
    for (int t = 0; t < kTypes; ++t) {
      for (int o = 0; o <= kIds; ++o) {
        for (int n = 0; n < kNames; ++n) {
          for (int st = 0; st < kTypes; ++st) {
            for (int sid = 0; sid <= kIds; ++sid) {
              const CheckRequest req = CheckOf(TypeName(t), Id(o), Name(n), TypeName(st), Id(sid));
              const std::string what =
                  "check " + TypeName(t) + ":" + Id(o) + "#" + Name(n) + "@" + TypeName(st) + ":" + Id(sid);
              const Oracle::Answer want = oracle.Holds(t, o, n, st, sid);
              undefined += want == Oracle::kUndefined;
              for (const bool always : {false, true}) {
                Checker c(m, &req, rels.Reader(), pool);
                c.SetSettleAlways(always);
                auto got = c.Check();
                const std::string how = always ? " (settled over every step)" : "";
                if (!got) {
                  ADD_FAILURE() << Where(what + how + ": " + got.error().message());
                  return false;
                }
                if (!always) {
                  granted[t][o][n][st][sid] = *got;
                  settled += c.Settled();
                }
                if (*got != (want == Oracle::kTrue)) {
                  ADD_FAILURE() << Where(what + how + " answers " + (*got ? "true" : "false"));
                  return false;
                }
              }
            }
          }
        }
      }
    }
    return true;
  }

  bool SubjectSearches() {
    for (int t = 0; t < kTypes; ++t) {
      for (int o = 0; o < kIds; ++o) {
        for (int n = 0; n < kNames; ++n) {
          for (int st = 0; st < kTypes; ++st) {
            const std::string what = "subject search " + TypeName(t) + ":" + Id(o) + "#" + Name(n) + "@" + TypeName(st);
            auto r = RunSubjectSearch(m, rels, pool, TypeName(t), Id(o), Name(n), TypeName(st));
            if (!r) {
              ADD_FAILURE() << Where(what + ": " + r.error().message());
              return false;
            }
            std::set<std::string> found;
            for (const auto& id : r->results()) found.insert(id.object_type() + ":" + id.object_id());
            if (!CoversSubjects(found, st, [&](int sid) { return granted[t][o][n][st][sid]; })) {
              std::set<std::string> want;
              for (int sid = 0; sid <= kIds; ++sid) {
                if (granted[t][o][n][st][sid]) want.insert(TypeName(st) + ":" + Id(sid));
              }
              ADD_FAILURE() << Where(what + " gives " + Join(found) + ", the checks grant " + Join(want));
              return false;
            }
          }
        }
      }
    }
    return true;
  }

  bool ObjectSearches() {
    for (int t = 0; t < kTypes; ++t) {
      for (int n = 0; n < kNames; ++n) {
        for (int st = 0; st < kTypes; ++st) {
          for (int sid = 0; sid <= kIds; ++sid) {
            const std::string what =
                "object search " + TypeName(t) + ":?#" + Name(n) + "@" + TypeName(st) + ":" + Id(sid);
            auto r = RunObjectSearch(m, rels, pool, TypeName(t), Name(n), TypeName(st), Id(sid));
            if (!r) {
              ADD_FAILURE() << Where(what + ": " + r.error().message());
              return false;
            }
            std::set<std::string> found, want;
            for (const auto& id : r->results()) found.insert(id.object_type() + ":" + id.object_id());
            for (int o = 0; o <= kIds; ++o) {
              if (granted[t][o][n][st][sid]) want.insert(TypeName(t) + ":" + Id(o));
            }
            if (found != want) {
              ADD_FAILURE() << Where(what + " gives " + Join(found) + ", the checks grant " + Join(want));
              return false;
            }
          }
        }
      }
    }
    return true;
  }
};

TEST(ModelMeaning, ChecksAndSearchesFollowTheOracle) {
  const uint64_t want = EnvNumber("OSTREL_MEANING_WORLDS", 200);
  const uint64_t first = EnvNumber("OSTREL_MEANING_SEED", 1);
  uint64_t loaded = 0, open = 0, checks = 0;
  int settled = 0, undefined = 0;
  worlds::Shapes shapes;
  for (uint64_t seed = first; loaded < want && seed < first + 20 * want; ++seed) {
    const worlds::World w = worlds::Generate(seed);
    auto lr = Load(w.manifest);
    if (lr.error || !lr.model) continue;  // a generated permission no subject can hold
    ++loaded;
    MemoryRelations rels;
    for (const auto& x : w.tuples) {
      const std::string sid = Id(x.sid), srel = x.srel < 0 ? "" : Name(x.srel);
      ASSERT_TRUE(lr.model->ValidateRelation(TypeName(x.ot), Id(x.oid), Name(x.rel), TypeName(x.st), sid, srel))
          << x.String() << "\n"
          << w.Describe();
      rels.Add(TypeName(x.ot), Id(x.oid), Name(x.rel), TypeName(x.st), sid, srel);
    }
    const Oracle oracle(w);
    open += oracle.open();
    shapes += w.shapes;
    WorldRun run{w, *lr.model, rels, oracle};
    if (!run.Checks() || !run.SubjectSearches() || !run.ObjectSearches()) return;
    settled += run.settled;
    undefined += run.undefined;
    checks += kTypes * (kIds + 1) * kNames * kTypes * (kIds + 1);
  }
  EXPECT_EQ(loaded, want) << "too few generated models load";
  // The generator makes every shape that once went wrong, many times over.
  const int floor = static_cast<int>(want / 20);
  EXPECT_GE(shapes.wildcard_below_exclude_arrow, floor) << shapes.String();
  EXPECT_GE(shapes.wildcard_below_arrow, floor) << shapes.String();
  EXPECT_GE(shapes.set_beside_direct, floor) << shapes.String();
  EXPECT_GE(shapes.tail_names_set_relation, floor) << shapes.String();
  EXPECT_GE(shapes.intersection_cycle, floor) << shapes.String();
  EXPECT_GE(shapes.exclusion_include_cycle, floor) << shapes.String();
  EXPECT_GE(shapes.exclusion_exclude_cycle, floor) << shapes.String();
  EXPECT_GE(shapes.exclusion_exclude_arrow_cycle, floor) << shapes.String();
  EXPECT_GE(shapes.data_cycle, floor) << shapes.String();
  // Cycles through exclude sides are met where checks run, and some leave answers open.
  EXPECT_GE(settled, floor);
  EXPECT_GE(static_cast<int>(open), floor);
  EXPECT_GE(undefined, floor);
  std::printf("%llu worlds, %llu checks (%d settled over every step, %d undefined, %llu worlds with some); %s\n",
              static_cast<unsigned long long>(loaded), static_cast<unsigned long long>(checks), settled, undefined,
              static_cast<unsigned long long>(open), shapes.String().c_str());
}

}  // namespace
}  // namespace ostrel::azm::graph
