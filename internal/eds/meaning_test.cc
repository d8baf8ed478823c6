// The directory's checks and searches follow the model's meaning over the store: generated worlds
// (the generator and oracle of internal/azm/worlds.h) are written to a fresh directory, and every
// batch check, AuthZEN evaluation and AuthZEN subject, resource and action search is compared with
// the oracle. A check also needs its subject and its object to occur in stored relations (a subject
// that only a wildcard names counts when the wildcard of its type is stored); one that does not is
// refused.
//
// Each world needs a store of its own, so this runs 25 of the worlds the model's own property test
// runs (internal/azm/meaning_test.cc, 200), or OSTREL_MEANING_WORLDS; OSTREL_MEANING_SEED starts the
// seeds elsewhere.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/azm/manifest.h"
#include "internal/azm/worlds.h"
#include "internal/eds/access.h"
#include "internal/eds/bdb.h"
#include "internal/eds/testutil.h"
#include "internal/eds/v3.h"

namespace ostrel::eds {
namespace {

using azm::worlds::CoversSubjects;
using azm::worlds::EnvNumber;
using azm::worlds::Id;
using azm::worlds::Join;
using azm::worlds::kIds;
using azm::worlds::kNames;
using azm::worlds::kRelations;
using azm::worlds::kTypes;
using azm::worlds::Name;
using azm::worlds::Oracle;
using azm::worlds::TypeName;

struct StoreRun {
  const azm::worlds::World& w;
  const Oracle& oracle;
  testing::DirectoryFixture& fx;
  Access& access;

  std::string Where(const std::string& what) const { return what + "\n" + w.Describe(); }

  bool Granted(int t, int o, int n, int st, int sid) const { return oracle.Holds(t, o, n, st, sid) == Oracle::kTrue; }
  // What the check's existence test admits.
  bool Known(int t, int o, int st, int sid) const {
    bool object = false, subject = false;
    for (const auto& x : w.tuples) {
      object = object || (x.ot == t && x.oid == o);
      subject = subject || (x.st == st && (x.sid == sid || x.sid < 0));
    }
    return object && subject;
  }

  // Every check of the world in one batch, and through AuthZEN evaluations.
  bool Checks() {
    ostrel::directory::ChecksRequest batch;
    authzen::EvaluationsRequest evals;
    struct Want {
      std::string what;
      bool granted;
    };
    std::vector<Want> wants;
    for (int t = 0; t < kTypes; ++t) {
      for (int o = 0; o <= kIds; ++o) {
        for (int n = 0; n < kNames; ++n) {
          for (int st = 0; st < kTypes; ++st) {
            for (int sid = 0; sid <= kIds; ++sid) {
              auto* c = batch.add_checks();
              c->set_object_type(TypeName(t));
              c->set_object_id(Id(o));
              c->set_relation(Name(n));
              c->set_subject_type(TypeName(st));
              c->set_subject_id(Id(sid));
              auto* e = evals.add_evaluations();
              e->mutable_subject()->set_type(TypeName(st));
              e->mutable_subject()->set_id(Id(sid));
              e->mutable_action()->set_name(Name(n));
              e->mutable_resource()->set_type(TypeName(t));
              e->mutable_resource()->set_id(Id(o));
              wants.push_back(Want{TypeName(t) + ":" + Id(o) + "#" + Name(n) + "@" + TypeName(st) + ":" + Id(sid),
                                   Known(t, o, st, sid) && Granted(t, o, n, st, sid)});
            }
          }
        }
      }
    }
    ostrel::directory::ChecksResponse checks;
    authzen::EvaluationsResponse decisions;
    if (auto st = fx.reader().Checks(Context(), batch, &checks); !st) {
      ADD_FAILURE() << Where("checks: " + st.error().message());
      return false;
    }
    if (auto st = access.Evaluations(Context(), evals, &decisions); !st) {
      ADD_FAILURE() << Where("evaluations: " + st.error().message());
      return false;
    }
    for (size_t i = 0; i < wants.size(); ++i) {
      const auto& c = checks.checks(static_cast<int>(i));
      if (c.check() != wants[i].granted) {
        const auto reason = c.context().fields().find("reason");
        ADD_FAILURE() << Where(
            "check " + wants[i].what + " answers " + (c.check() ? "true" : "false") +
            (reason != c.context().fields().end() ? " (" + reason->second.string_value() + ")" : ""));
        return false;
      }
      if (decisions.evaluations(static_cast<int>(i)).decision() != wants[i].granted) {
        ADD_FAILURE() << Where("evaluation " + wants[i].what + " disagrees");
        return false;
      }
    }
    return true;
  }

  bool SubjectSearches() {
    for (int t = 0; t < kTypes; ++t) {
      for (int o = 0; o < kIds; ++o) {
        for (int n = 0; n < kNames; ++n) {
          for (int st = 0; st < kTypes; ++st) {
            authzen::SubjectSearchRequest req;
            req.mutable_subject()->set_type(TypeName(st));
            req.mutable_action()->set_name(Name(n));
            req.mutable_resource()->set_type(TypeName(t));
            req.mutable_resource()->set_id(Id(o));
            authzen::SubjectSearchResponse resp;
            const std::string what = "subject search " + TypeName(t) + ":" + Id(o) + "#" + Name(n) + "@" + TypeName(st);
            if (auto s = access.SubjectSearch(Context(), req, &resp); !s) {
              ADD_FAILURE() << Where(what + ": " + s.error().message());
              return false;
            }
            std::set<std::string> found;
            for (const auto& r : resp.results()) found.insert(r.type() + ":" + r.id());
            if (!CoversSubjects(found, st, [&](int sid) { return Granted(t, o, n, st, sid); })) {
              ADD_FAILURE() << Where(what + " gives " + Join(found));
              return false;
            }
          }
        }
      }
    }
    return true;
  }

  bool ResourceSearches() {
    for (int t = 0; t < kTypes; ++t) {
      for (int n = 0; n < kNames; ++n) {
        for (int st = 0; st < kTypes; ++st) {
          for (int sid = 0; sid <= kIds; ++sid) {
            authzen::ResourceSearchRequest req;
            req.mutable_subject()->set_type(TypeName(st));
            req.mutable_subject()->set_id(Id(sid));
            req.mutable_action()->set_name(Name(n));
            req.mutable_resource()->set_type(TypeName(t));
            authzen::ResourceSearchResponse resp;
            const std::string what =
                "resource search " + TypeName(t) + ":?#" + Name(n) + "@" + TypeName(st) + ":" + Id(sid);
            if (auto s = access.ResourceSearch(Context(), req, &resp); !s) {
              ADD_FAILURE() << Where(what + ": " + s.error().message());
              return false;
            }
            std::set<std::string> found, want;
            for (const auto& r : resp.results()) found.insert(r.type() + ":" + r.id());
            for (int o = 0; o < kIds; ++o) {
              if (Granted(t, o, n, st, sid)) want.insert(TypeName(t) + ":" + Id(o));
            }
            if (found != want) {
              ADD_FAILURE() << Where(what + " gives " + Join(found) + ", want " + Join(want));
              return false;
            }
          }
        }
      }
    }
    return true;
  }

  bool ActionSearches() {
    for (int t = 0; t < kTypes; ++t) {
      for (int o = 0; o < kIds; ++o) {
        for (int st = 0; st < kTypes; ++st) {
          // A stored subject and one no relation names (each search is a batch of checks).
          for (int sid : {0, kIds}) {
            authzen::ActionSearchRequest req;
            req.mutable_subject()->set_type(TypeName(st));
            req.mutable_subject()->set_id(Id(sid));
            req.mutable_resource()->set_type(TypeName(t));
            req.mutable_resource()->set_id(Id(o));
            authzen::ActionSearchResponse resp;
            const std::string what = "action search " + TypeName(t) + ":" + Id(o) + "@" + TypeName(st) + ":" + Id(sid);
            if (auto s = access.ActionSearch(Context(), req, &resp); !s) {
              ADD_FAILURE() << Where(what + ": " + s.error().message());
              return false;
            }
            std::set<std::string> found, want;
            for (const auto& r : resp.results()) found.insert(r.name());
            for (int n = kRelations; n < kNames; ++n) {
              if (Known(t, o, st, sid) && Granted(t, o, n, st, sid)) want.insert(Name(n));
            }
            if (found != want) {
              ADD_FAILURE() << Where(what + " gives " + Join(found) + ", want " + Join(want));
              return false;
            }
          }
        }
      }
    }
    return true;
  }
};

TEST(DirectoryMeaning, ChecksAndAccessSearchesFollowTheOracle) {
  const uint64_t want = EnvNumber("OSTREL_MEANING_WORLDS", 25);
  const uint64_t first = EnvNumber("OSTREL_MEANING_SEED", 1);
  uint64_t loaded = 0;
  for (uint64_t seed = first; loaded < want && seed < first + 20 * want; ++seed) {
    const azm::worlds::World w = azm::worlds::Generate(seed);
    if (auto lr = azm::Load(w.manifest); lr.error || !lr.model) continue;
    ++loaded;
    testing::DirectoryFixture fx(w.manifest.c_str());
    // Durability is not what this test is about: commits are not waited for on the disk.
    fx.dir().Store()->DB()->NoSync = true;
    fx.dir().Store()->DB()->NoGrowSync = true;
    for (const auto& x : w.tuples) {
      fx.Rel(TypeName(x.ot), Id(x.oid), Name(x.rel), TypeName(x.st), Id(x.sid), x.srel < 0 ? "" : Name(x.srel));
    }
    const Oracle oracle(w);
    ASSERT_FALSE(oracle.open()) << w.Describe();
    auto access = NewAccessService(logger::Logger(), fx.dir().Reader3());
    StoreRun run{w, oracle, fx, *access};
    if (!run.Checks() || !run.SubjectSearches() || !run.ResourceSearches() || !run.ActionSearches()) return;
  }
  EXPECT_EQ(loaded, want) << "too few generated models load";
}

}  // namespace
}  // namespace ostrel::eds
