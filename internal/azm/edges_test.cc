// Answers at the edges of the model's meaning, each a small world that once answered wrong: a
// wildcard reached below an arrow, a stored subject set met by a direct step, an arrow whose base set
// names the relation the arrow applies, and permissions that reach themselves. Check, subject search
// and object search must give the same reading of each.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/azm/cache.h"
#include "internal/azm/check.h"
#include "internal/azm/worlds.h"
#include "internal/azm/manifest.h"
#include "internal/azm/search.h"
#include "internal/azm/search_testutil.h"

namespace ostrel::azm::graph {
namespace {

// "ot:oid#rel@st:sid" or "ot:oid#rel@st:sid#srel".
struct Text {
  std::string ot, oid, rel, st, sid, srel;
};

Text Parse(const std::string& s) {
  Text t;
  const size_t colon = s.find(':'), hash = s.find('#'), at = s.find('@');
  t.ot = s.substr(0, colon);
  t.oid = s.substr(colon + 1, hash - colon - 1);
  t.rel = s.substr(hash + 1, at - hash - 1);
  const std::string sub = s.substr(at + 1);
  const size_t c2 = sub.find(':'), h2 = sub.find('#');
  t.st = sub.substr(0, c2);
  t.sid = sub.substr(c2 + 1, h2 == std::string::npos ? std::string::npos : h2 - c2 - 1);
  if (h2 != std::string::npos) t.srel = sub.substr(h2 + 1);
  return t;
}

struct World {
  Model m;
  MemoryRelations rels;
  mempool::RelationsPool pool;

  World(const char* manifest, const std::vector<std::string>& relations) {
    auto r = Load(manifest);
    EXPECT_FALSE(r.error) << r.error->message();
    m = std::move(*r.model);
    for (const auto& s : relations) {
      const Text t = Parse(s);
      EXPECT_TRUE(m.ValidateRelation(t.ot, t.oid, t.rel, t.st, t.sid, t.srel).has_value()) << s;
      rels.Add(t.ot, t.oid, t.rel, t.st, t.sid, t.srel);
    }
  }

  Result<bool> Check(const std::string& s) {
    const Text t = Parse(s);
    return RunCheck(m, rels, pool, t.ot, t.oid, t.rel, t.st, t.sid);
  }

  static std::set<std::string> Ids(const Result<GetGraphResponse>& r) {
    std::set<std::string> out;
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (r) {
      for (const auto& id : r->results()) out.insert(id.object_id());
    }
    return out;
  }
  // The subjects of type st of ot:oid#rel.
  std::set<std::string> Subjects(const std::string& ot, const std::string& oid, const std::string& rel,
                                 const std::string& st) {
    return Ids(RunSubjectSearch(m, rels, pool, ot, oid, rel, st));
  }
  // The objects of type ot on which st:sid holds rel.
  std::set<std::string> Objects(const std::string& ot, const std::string& rel, const std::string& st,
                                const std::string& sid) {
    return Ids(RunObjectSearch(m, rels, pool, ot, rel, st, sid));
  }
};

using Ids = std::set<std::string>;

void ExpectChecks(World& w, const std::vector<std::pair<std::string, bool>>& checks) {
  for (const auto& [text, want] : checks) {
    auto got = w.Check(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

constexpr const char* kWildFolders = R"(
types:
  folder:
    relations:
      owner: folder:*
      parent: folder
  group:
    relations:
      viewer: folder#owner
    permissions:
      view: viewer - viewer->owner
)";

// Every folder owns f1 (a wildcard), so every folder is a viewer of g1, and every viewer of g1 is an
// owner of some viewer of g1: the exclusion's exclude side holds for everyone.
TEST(WildcardBelowArrow, ExcludesEveryObjectOfItsType) {
  World w(kWildFolders, {"folder:f1#owner@folder:*", "group:g1#viewer@folder:f1#owner", "folder:f9#parent@folder:f0"});
  ExpectChecks(w, {{"group:g1#viewer@folder:f0", true},
                   {"group:g1#view@folder:f0", false},
                   {"group:g1#view@folder:f9", false},
                   {"group:g1#view@folder:f1", false}});
  EXPECT_EQ(w.Subjects("group", "g1", "view", "folder"), Ids{});
  EXPECT_EQ(w.Subjects("group", "g1", "viewer", "folder"), Ids{"*"});
  EXPECT_EQ(w.Objects("group", "view", "folder", "f0"), Ids{});
  EXPECT_EQ(w.Objects("group", "viewer", "folder", "f0"), Ids{"g1"});
}

constexpr const char* kWildDocs = R"(
types:
  user: {}
  doc:
    relations:
      owner: user | doc
      parent: doc
    permissions:
      view: owner
  team:
    relations:
      member: doc:*
      viewer: team#member
    permissions:
      view: viewer->view
)";

// Every doc is a member of t2, so d5 is a viewer of t1; d1 owns d5, so d1 views d5 and t1.
TEST(WildcardBelowArrow, StandsForEveryStoredObjectOfItsType) {
  World w(kWildDocs, {"team:t2#member@doc:*", "team:t1#viewer@team:t2#member", "doc:d5#owner@doc:d1"});
  ExpectChecks(w, {{"doc:d5#view@doc:d1", true},
                   {"team:t1#view@doc:d1", true},
                   {"team:t1#view@doc:d5", false},
                   {"team:t2#view@doc:d1", false}});
  EXPECT_EQ(w.Subjects("team", "t1", "view", "doc"), Ids{"d1"});
  EXPECT_EQ(w.Objects("team", "view", "doc", "d1"), Ids{"t1"});
  EXPECT_EQ(w.Objects("team", "view", "doc", "d5"), Ids{});
}

// A wildcard below an arrow over more stored objects than the bound ends the check with an error,
// never with an answer; on many threads at once too.
TEST(WildcardBelowArrow, FanOutIsBounded) {
  World w(kWildDocs, {"team:t2#member@doc:*", "team:t1#viewer@team:t2#member"});
  const int n = static_cast<int>(kMaxWildcardObjects) + 1;
  for (int i = 0; i < n; ++i) w.rels.Add("doc", "d" + std::to_string(i), "parent", "doc", "d0");
  const CheckRequest req = CheckOf("team", "t1", "view", "doc", "d0");
  Cache holder(std::make_shared<const Model>(w.m));
  std::vector<CheckResponse> got(20);
  std::vector<std::thread> callers;
  for (auto& resp : got) {
    callers.emplace_back([&] { resp = *holder.Check(req, w.rels.Reader(), nullptr); });
  }
  for (auto& t : callers) t.join();
  for (const auto& resp : got) {
    EXPECT_FALSE(resp.check());
    const std::string reason = resp.context().fields().at("reason").string_value();
    EXPECT_NE(reason.find("E20024"), std::string::npos) << reason;
    EXPECT_NE(reason.find("doc:*"), std::string::npos) << reason;
  }
  const GetGraphRequest sreq = SubjectSearchOf("team", "t1", "view", "doc");
  auto s = SubjectSearch::New(w.m, &sreq, w.rels.Reader(), w.pool);
  ASSERT_TRUE(s.has_value());
  auto r = s->Search();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("E20024"), std::string::npos) << r.error().message();
  // Within the bound the fan-out answers.
  Checker c(w.m, &req, w.rels.Reader(), w.pool);
  c.SetMaxWildcardObjects(static_cast<size_t>(n));
  auto ok = c.Check();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_FALSE(*ok);
}

// A stored subject set t2#banned names the members of t2's banned, not t2 itself.
TEST(DirectStep, StoredSubjectSetIsNotItsObject) {
  World w(R"(
types:
  team:
    relations:
      banned: team | team#banned
)",
          {"team:t4#banned@team:t2#banned", "team:t2#banned@team:t7"});
  ExpectChecks(w, {{"team:t4#banned@team:t2", false}, {"team:t4#banned@team:t7", true}});
  EXPECT_EQ(w.Subjects("team", "t4", "banned", "team"), Ids{"t7"});
  EXPECT_EQ(w.Objects("team", "banned", "team", "t2"), Ids{});
  EXPECT_EQ(w.Objects("team", "banned", "team", "t7"), (Ids{"t2", "t4"}));
}

// editor of d1 is every parent of g2, that is g4; view is the parents of the editors: t5.
TEST(ArrowThroughSubjectSet, TailNamingTheSetsRelationReachesEveryMember) {
  World w(R"(
types:
  team:
    relations:
      parent: team
  group:
    relations:
      parent: group | team
  doc:
    relations:
      editor: group#parent
    permissions:
      view: editor->parent
)",
          {"doc:d1#editor@group:g2#parent", "group:g2#parent@group:g4", "group:g4#parent@team:t5"});
  ExpectChecks(w, {{"doc:d1#view@team:t5", true}, {"doc:d1#view@group:g4", false}, {"doc:d1#editor@group:g4", true}});
  EXPECT_EQ(w.Subjects("doc", "d1", "view", "team"), Ids{"t5"});
  EXPECT_EQ(w.Objects("doc", "view", "team", "t5"), Ids{"d1"});
}

// A cycle is no evidence: an intersection with a member that only reaches itself, and an exclusion
// whose include side does, grant nothing.
TEST(PermissionCycles, GrantNothingByThemselves) {
  World inter(R"(
types:
  user: {}
  doc:
    relations:
      owner: user
    permissions:
      view: owner & view
)",
              {"doc:d1#owner@user:u1"});
  ExpectChecks(inter, {{"doc:d1#view@user:u1", false}});
  EXPECT_EQ(inter.Subjects("doc", "d1", "view", "user"), Ids{});
  EXPECT_EQ(inter.Objects("doc", "view", "user", "u1"), Ids{});

  World excl(R"(
types:
  user: {}
  doc:
    relations:
      viewer: user
      banned: user
    permissions:
      view: can_read | viewer
      can_read: view - banned
)",
             {"doc:d1#viewer@user:u1", "doc:d1#banned@user:u2", "doc:d2#viewer@user:u3"});
  ExpectChecks(excl, {{"doc:d1#view@user:u1", true},
                      {"doc:d1#can_read@user:u1", true},
                      {"doc:d1#view@user:u2", false},
                      {"doc:d1#can_read@user:u2", false},
                      {"doc:d1#view@user:u3", false},
                      {"doc:d1#can_read@user:u3", false}});
  EXPECT_EQ(excl.Subjects("doc", "d1", "view", "user"), Ids{"u1"});
  EXPECT_EQ(excl.Subjects("doc", "d1", "can_read", "user"), Ids{"u1"});
  EXPECT_EQ(excl.Objects("doc", "can_read", "user", "u1"), Ids{"d1"});
  EXPECT_EQ(excl.Objects("doc", "view", "user", "u3"), Ids{"d2"});
}

// A step answered while a step further up was still in progress leant on that step being pending; once
// that one proves true, the answer is not kept: reach of d2 holds through its parent d1.
TEST(PermissionCycles, AnswersLearntDuringACycleAreNotKeptWhenItProvesTrue) {
  World w(R"(
types:
  user: {}
  doc:
    relations:
      viewer: user
      parent: doc
      peer: doc
    permissions:
      reach: parent->reach | viewer
      both: reach & peer->reach
)",
          {"doc:d1#parent@doc:d2", "doc:d2#parent@doc:d1", "doc:d1#viewer@user:ann", "doc:d1#peer@doc:d2"});
  ExpectChecks(w, {{"doc:d1#both@user:ann", true}, {"doc:d2#reach@user:ann", true}, {"doc:d1#reach@user:ann", true}});
  EXPECT_EQ(w.Objects("doc", "both", "user", "ann"), Ids{"d1"});
  EXPECT_EQ(w.Subjects("doc", "d1", "both", "user"), Ids{"ann"});
}

// A cycle through an exclusion's exclude side: what the relations settle holds (the well-founded
// meaning), and what they leave open ("p unless p") is denied. Each check's answer is also the
// answer of both searches, and of the checker settling over every step it reaches.
TEST(PermissionCycles, ThroughAnExcludeSideGrantWhatTheRelationsSettle) {
  for (const worlds::FixedCase& c : worlds::ExclusionCycleCases()) {
    SCOPED_TRACE(c.name);
    World w(c.manifest, c.relations);
    ExpectChecks(w, c.checks);
    for (const auto& [text, want] : c.checks) {
      const Text t = Parse(text);
      const CheckRequest req = CheckOf(t.ot, t.oid, t.rel, t.st, t.sid);
      Checker settle(w.m, &req, w.rels.Reader(), w.pool);
      settle.SetSettleAlways(true);
      auto got = settle.Check();
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, want) << text << " settled over every step";
      EXPECT_EQ(w.Subjects(t.ot, t.oid, t.rel, t.st).count(t.sid), want ? 1u : 0u) << text;
      EXPECT_EQ(w.Objects(t.ot, t.rel, t.st, t.sid).count(t.oid), want ? 1u : 0u) << text;
    }
  }
}

// A check that meets a cycle through an exclude side is settled over every step it reaches, here a
// chain of 20 000 parents along which win alternates (win holds where the parent's does not): each
// answer stands on the one above it, all of them settled in passes over the chain, without recursion.
TEST(PermissionCycles, SettlingFollowsLongChains) {
  constexpr int kChain = 20000;
  std::vector<std::string> rels;
  for (int i = 0; i <= kChain; ++i) {
    rels.push_back("doc:x" + std::to_string(i) + "#member@user:u1");
    if (i > 0) rels.push_back("doc:x" + std::to_string(i) + "#parent@doc:x" + std::to_string(i - 1));
  }
  World w(R"(
types:
  user: {}
  doc:
    relations:
      member: user
      parent: doc
    permissions:
      view: member - can_admin
      can_admin: view - member
      win: member - parent->win
      both: view & win
)",
          rels);
  for (int i : {kChain, kChain - 1}) {
    const std::string text = "doc:x" + std::to_string(i) + "#both@user:u1";
    const Text t = Parse(text);
    const CheckRequest req = CheckOf(t.ot, t.oid, t.rel, t.st, t.sid);
    Checker c(w.m, &req, w.rels.Reader(), w.pool);
    auto got = c.Check();
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_TRUE(c.Settled()) << text;
    EXPECT_EQ(*got, i % 2 == 0) << text;
  }
}

}  // namespace
}  // namespace ostrel::azm::graph
