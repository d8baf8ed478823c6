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

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// Compares the directory's answers with the oracle's for one generated world, walking small index
// ranges of types, ids and names that TypeName, Id and Name turn into request text. The four walks
// share the references held here, change nothing in the store, and stop at their first mismatch by
// recording a failure and returning false. The property test below writes a world's relations
// first, then builds the oracle and the access service and runs the walks in turn. The second test
// needs no oracle: it takes fixed cases with known answers, parses them with Triple and puts the
// same question to several request types.
struct StoreRun {
  // The members are references, so the world, oracle, fixture and service must outlive the run.
  // They are filled by position in the braces of the property test, so their order matters.
  const azm::worlds::World& w;
  const Oracle& oracle;
  testing::DirectoryFixture& fx;
  Access& access;

  // The world's description goes into the message because a generated world cannot be understood
  // from the failing question alone.
  std::string Where(const std::string& what) const { return what + "\n" + w.Describe(); }

  // An answer other than kTrue, such as one the model leaves open, counts as not granted.
  bool Granted(int t, int o, int n, int st, int sid) const { return oracle.Holds(t, o, n, st, sid) == Oracle::kTrue; }
  // What the check's existence test admits.
  bool Known(int t, int o, int st, int sid) const {
    // The two halves are looked up separately and may come from different tuples. An id seen only
    // as a subject does not make a known object. A negative sid is a stored wildcard and makes
    // known each subject id of its type, also the id kIds that no relation names.
    bool object = false, subject = false;
    for (const auto& x : w.tuples) {
      object = object || (x.ot == t && x.oid == o);
      subject = subject || (x.st == st && (x.sid == sid || x.sid < 0));
    }
    return object && subject;
  }

  // Every check of the world in one batch, and through AuthZEN evaluations.
  bool Checks() {
    // The two requests and wants are filled in step, one entry in each per innermost pass, so
    // index i means the same question in all three.
    ostrel::directory::ChecksRequest batch;
    authzen::EvaluationsRequest evals;
    struct Want {
      std::string what;
      bool granted;
    };
    std::vector<Want> wants;
    for (int t = 0; t < kTypes; ++t) {
      // The range runs one past the ids in use: Id(kIds) occurs in no stored relation, so with it
      // as the object the expected answer is a refusal whatever the model says.
      for (int o = 0; o <= kIds; ++o) {
        for (int n = 0; n < kNames; ++n) {
          for (int st = 0; st < kTypes; ++st) {
            // Here too the last id is one that no relation names. As a subject it can still be
            // granted, through a stored wildcard of its type.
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
    // An unknown subject or object is expected to give a false answer within the batch. An error
    // of the whole call is a failure of the test.
    if (auto st = fx.reader().Checks(Context(), batch, &checks); !st) {
      ADD_FAILURE() << Where("checks: " + st.error().message());
      return false;
    }
    if (auto st = access.Evaluations(Context(), evals, &decisions); !st) {
      ADD_FAILURE() << Where("evaluations: " + st.error().message());
      return false;
    }
    // Answers are paired with questions by position, so this relies on both responses keeping the
    // order of their requests.
    for (size_t i = 0; i < wants.size(); ++i) {
      const auto& c = checks.checks(static_cast<int>(i));
      if (c.check() != wants[i].granted) {
        // The reason is optional in the answer's context, and is added to the message only when
        // present.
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
      // Searches start from ids in use only; unlike the checks, this loop stops before kIds.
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
            // A plain comparison of sets, as the other searches use, is not made here.
            // CoversSubjects gets the results and asks the oracle about a subject id through the
            // lambda. Known plays no part in the expected answer.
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
          // The subject range includes the id that no relation names, so objects reached only
          // through a wildcard are asked for as well.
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
            // The expected set is built by asking the oracle about the objects one by one. Since
            // the two sets must be equal, a missing object fails the test and so does a surplus
            // one.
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
            // Names from kRelations up are the ones expected in the answer. The lower indexes are
            // relations, and one of those in the results would make the sets differ.
            for (int n = kRelations; n < kNames; ++n) {
              // Known is needed here, unlike in the other two searches, because the actions are
              // found by checks, and a check refuses a subject or object that no relation names.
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
  uint64_t loaded = 0, open = 0;
  azm::worlds::Shapes shapes;
  // Some seeds give a manifest that does not load, so more seeds are allowed than worlds wanted.
  // With the defaults, seeds 1 to 500 may be tried to find 25 worlds; the bound keeps the loop
  // from running on when few load.
  for (uint64_t seed = first; loaded < want && seed < first + 20 * want; ++seed) {
    const azm::worlds::World w = azm::worlds::Generate(seed);
    // A skipped world is not counted in loaded, so it cannot stand in for a tested one.
    if (auto lr = azm::Load(w.manifest); lr.error || !lr.model) continue;
    ++loaded;
    testing::DirectoryFixture fx(w.manifest.c_str());
    // Durability is not what this test is about: commits are not waited for on the disk.
    fx.dir().Store()->DB()->NoSync = true;
    fx.dir().Store()->DB()->NoGrowSync = true;
    for (const auto& x : w.tuples) {
      // A negative srel means that the subject is named directly, and is passed on as an empty
      // subject relation.
      fx.Rel(TypeName(x.ot), Id(x.oid), Name(x.rel), TypeName(x.st), Id(x.sid), x.srel < 0 ? "" : Name(x.srel));
    }
    const Oracle oracle(w);
    open += oracle.open();
    shapes += w.shapes;
    // The service reads through the fixture's own directory, so it sees the relations just
    // written. It is local to this pass and is destroyed before the fixture declared above it.
    auto access = NewAccessService(logger::Logger(), fx.dir().Reader3());
    StoreRun run{w, oracle, fx, *access};
    // The failing walk has already recorded its failure. Returning here avoids further failures
    // from the totals below, which would be short only because the loop stopped early.
    if (!run.Checks() || !run.SubjectSearches() || !run.ResourceSearches() || !run.ActionSearches()) return;
  }
  EXPECT_EQ(loaded, want) << "too few generated models load";
  // Cycles through exclude sides, with and without arrows, and answers they leave open.
  const int floor = static_cast<int>(want / 20);
  // The floor is a twentieth of the worlds wanted, rounded down: 1 for 25 worlds and 10 for 200.
  // Below 20 worlds it is 0 and these three expectations always hold, so a short run does not fail
  // for lack of rare shapes.
  EXPECT_GE(shapes.exclusion_exclude_cycle, floor) << shapes.String();
  EXPECT_GE(shapes.exclusion_exclude_arrow_cycle, floor) << shapes.String();
  EXPECT_GE(static_cast<int>(open), floor);
  // The casts are needed because %llu expects unsigned long long, and uint64_t is a different type
  // on some platforms.
  std::printf("%llu worlds (%llu with answers left open); %s\n", static_cast<unsigned long long>(loaded),
              static_cast<unsigned long long>(open), shapes.String().c_str());
}

// "ot:oid#rel@st:sid" as its parts.
struct Triple {
  std::string ot, oid, rel, st, sid;
  // The separators must all be present, as nothing here checks for them. In doc:d1#view@user:u1
  // they stand at 3, 6, 11 and 16. The second colon is searched for from the @ onwards, since a
  // search from the start would find the first one again.
  explicit Triple(const std::string& s) {
    const size_t colon = s.find(':'), hash = s.find('#'), at = s.find('@'), c2 = s.find(':', at);
    ot = s.substr(0, colon);
    // The length leaves out both separators: with the colon at 3 and the hash at 6 it is 6 - 3 - 1
    // = 2, which gives d1.
    oid = s.substr(colon + 1, hash - colon - 1);
    rel = s.substr(hash + 1, at - hash - 1);
    st = s.substr(at + 1, c2 - at - 1);
    // The rest of the text is the subject id; a subject relation is not split off.
    sid = s.substr(c2 + 1);
  }
};

// Cycles through an exclusion's exclude side, over the store: a single check, a batch of checks,
// AuthZEN evaluations, both graph searches, the AuthZEN subject and resource searches and the action
// search all give the model's well-founded answer.
TEST(DirectoryMeaning, CyclesThroughAnExcludeSideAnswerAlikeOnEveryRoute) {
  // The permissions the action search lists, for the cases that ask it: "ot:oid@st:sid".
  const std::map<std::string, std::vector<std::pair<std::string, std::set<std::string>>>> actions = {
      {"one object", {{"doc:d1@user:u1", {"blocker", "view"}}}},
      {"through arrows",
       {{"folder:a@user:u1", {"can_admin"}},
        {"folder:c@user:u1", {"can_read"}},
        {"folder:d@user:u1", {}},
        {"folder:e@user:u1", {}}}},
  };
  for (const azm::worlds::FixedCase& c : azm::worlds::ExclusionCycleCases()) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the relations of one case out of the answers of the next.
    testing::DirectoryFixture fx(c.manifest);
    for (const auto& r : c.relations) {
      const Triple t(r);
      fx.Rel(t.ot, t.oid, t.rel, t.st, t.sid);
    }
    auto access = NewAccessService(logger::Logger(), fx.dir().Reader3());
    // These collect the questions that the loop below also asks singly, in the order of c.checks,
    // so that the batch answers can be compared by index afterwards.
    ostrel::directory::ChecksRequest batch;
    authzen::EvaluationsRequest evals;
    for (const auto& [text, want] : c.checks) {
      SCOPED_TRACE(text);
      const Triple t(text);
      ostrel::directory::CheckRequest req;
      req.set_object_type(t.ot);
      req.set_object_id(t.oid);
      req.set_relation(t.rel);
      req.set_subject_type(t.st);
      req.set_subject_id(t.sid);
      *batch.add_checks() = req;
      ostrel::directory::CheckResponse one;
      // A call that fails ends the test, as its response would mean nothing. A wrong answer is
      // only recorded, so the remaining routes still show whether they agree.
      ASSERT_TRUE(fx.reader().Check(Context(), req, &one));
      EXPECT_EQ(one.check(), want) << "check";
      authzen::EvaluationRequest e;
      e.mutable_subject()->set_type(t.st);
      e.mutable_subject()->set_id(t.sid);
      e.mutable_action()->set_name(t.rel);
      e.mutable_resource()->set_type(t.ot);
      e.mutable_resource()->set_id(t.oid);
      *evals.add_evaluations() = e;
      authzen::EvaluationResponse decision;
      ASSERT_TRUE(access->Evaluation(Context(), e, &decision));
      EXPECT_EQ(decision.decision(), want) << "evaluation";

      // Both graph searches and the AuthZEN searches list the subject and the object exactly when the
      // check grants.
      ostrel::directory::GetGraphRequest subjects;
      // The first request leaves the subject id unset and the second the object id. The side left
      // open is the one the search lists.
      subjects.set_object_type(t.ot);
      subjects.set_object_id(t.oid);
      subjects.set_relation(t.rel);
      subjects.set_subject_type(t.st);
      ostrel::directory::GetGraphRequest objects;
      objects.set_object_type(t.ot);
      objects.set_relation(t.rel);
      objects.set_subject_type(t.st);
      objects.set_subject_id(t.sid);
      for (auto* g : {&subjects, &objects}) {
        ostrel::directory::GetGraphResponse found;
        ASSERT_TRUE(fx.reader().GetGraph(Context(), *g, &found));
        // The address of the request tells which search is running, and so which id to look for:
        // the subject's when subjects are listed, the object's otherwise.
        const std::string& id = g == &subjects ? t.sid : t.oid;
        // Both directions return the id they found in the object_id field, so one lambda serves
        // them. Only the presence of the asked id is tested; other results are ignored here.
        const bool listed = std::any_of(found.results().begin(), found.results().end(),
                                        [&](const auto& r) { return r.object_id() == id; });
        EXPECT_EQ(listed, want) << (g == &subjects ? "subject graph" : "object graph");
      }
      authzen::SubjectSearchRequest ss;
      ss.mutable_subject()->set_type(t.st);
      ss.mutable_action()->set_name(t.rel);
      ss.mutable_resource()->set_type(t.ot);
      ss.mutable_resource()->set_id(t.oid);
      authzen::SubjectSearchResponse ssr;
      ASSERT_TRUE(access->SubjectSearch(Context(), ss, &ssr));
      // For a question whose expected answer is false, the id must be absent from the results, so
      // a search that lists too much fails here as well.
      EXPECT_EQ(std::any_of(ssr.results().begin(), ssr.results().end(), [&](const auto& r) { return r.id() == t.sid; }),
                want)
          << "subject search";
      authzen::ResourceSearchRequest rs;
      rs.mutable_subject()->set_type(t.st);
      rs.mutable_subject()->set_id(t.sid);
      rs.mutable_action()->set_name(t.rel);
      rs.mutable_resource()->set_type(t.ot);
      authzen::ResourceSearchResponse rsr;
      ASSERT_TRUE(access->ResourceSearch(Context(), rs, &rsr));
      EXPECT_EQ(std::any_of(rsr.results().begin(), rsr.results().end(), [&](const auto& r) { return r.id() == t.oid; }),
                want)
          << "resource search";
    }
    ostrel::directory::ChecksResponse checks;
    authzen::EvaluationsResponse decisions;
    ASSERT_TRUE(fx.reader().Checks(Context(), batch, &checks));
    ASSERT_TRUE(access->Evaluations(Context(), evals, &decisions));
    // The sizes are asserted before the loop reads by index, because reading a repeated field past
    // its end is an error in protobuf and not an empty answer.
    ASSERT_EQ(checks.checks_size(), static_cast<int>(c.checks.size()));
    ASSERT_EQ(decisions.evaluations_size(), static_cast<int>(c.checks.size()));
    for (size_t i = 0; i < c.checks.size(); ++i) {
      EXPECT_EQ(checks.checks(static_cast<int>(i)).check(), c.checks[i].second) << c.checks[i].first << " in a batch";
      EXPECT_EQ(decisions.evaluations(static_cast<int>(i)).decision(), c.checks[i].second)
          << c.checks[i].first << " in evaluations";
    }
    // Cases without an entry in actions end here; the action search is asked only for the ones
    // listed there.
    const auto asked = actions.find(c.name);
    if (asked == actions.end()) continue;
    for (const auto& [text, want] : asked->second) {
      // Triple does not fit this text, which has no # part. In folder:a@user:u1 the separators
      // stand at 6, 8 and 13, giving folder, a, user and u1.
      const size_t colon = text.find(':'), at = text.find('@'), c2 = text.find(':', at);
      authzen::ActionSearchRequest req;
      req.mutable_resource()->set_type(text.substr(0, colon));
      req.mutable_resource()->set_id(text.substr(colon + 1, at - colon - 1));
      req.mutable_subject()->set_type(text.substr(at + 1, c2 - at - 1));
      req.mutable_subject()->set_id(text.substr(c2 + 1));
      authzen::ActionSearchResponse resp;
      ASSERT_TRUE(access->ActionSearch(Context(), req, &resp));
      std::set<std::string> found;
      for (const auto& a : resp.results()) found.insert(a.name());
      // The whole set is compared, so an empty expected set, as for folder:d, fails as soon as one
      // action is listed.
      EXPECT_EQ(found, want) << "action search " << text;
    }
  }
}

}  // namespace
}  // namespace ostrel::eds
