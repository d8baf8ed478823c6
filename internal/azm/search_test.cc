/*
 * Runs subject searches (who holds a relation on one object) and object searches (which objects
 * one subject holds a relation on) over small relation sets held in memory. Each fixture loads a
 * model from a manifest, a test adds relations to it, and Run builds the request, makes the search
 * with New and returns its answer, so errors from either step reach the test through the same
 * Result. Results are compared as sets of "type:id" strings, and by size where repeats matter.
 * Long chains, loops and wide groups check that a search ends with the full answer or with the
 * depth error.
 */
#include "internal/azm/search.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/azm/manifest.h"

namespace ostrel::azm::graph {
namespace {

// One permission per operator: can_view is a union, can_edit an intersection, can_x an exclusion,
// and tree_view a union whose arrow leads back to itself on the parent. group#member also refers
// to itself, so loops can arise through groups as well as through parents.
constexpr const char* kManifest = R"(
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      viewer: user | group#member | user:*
      owner: user
      banned: user | user:*
      parent: doc
    permissions:
      can_view: owner | viewer
      can_edit: owner & viewer
      can_x: viewer - banned
      tree_view: viewer | parent->tree_view
)";

struct Fixture {
  Model m = std::move(*Load(kManifest).model);
  MemoryRelations rels;
  mempool::RelationsPool pool;
  // Counts the calls of the reader, so a test can show that an answer came from the model alone.
  int reads = 0;

  // Handed to the search by Run after New, so a test can lower the limit before it calls Run.
  int max_depth = kMaxSearchDepth;

  // The search gets the address of the local request and a reader that captures this fixture, so
  // it is both made and run before this call returns. The subject id stays empty unless a test
  // passes one, as the subjects are what is searched for.
  Result<GetGraphResponse> Run(std::string ot, std::string oid, std::string rel, std::string st, bool explain = false,
                               bool trace = false, std::string sid = "") {
    GetGraphRequest req;
    req.set_object_type(ot);
    req.set_object_id(oid);
    req.set_relation(rel);
    req.set_subject_type(st);
    req.set_subject_id(sid);
    req.set_explain(explain);
    req.set_trace(trace);
    auto s = SubjectSearch::New(
        m, &req,
        [this](const RelationIdentifier& f, mempool::MessagePool& p, mempool::RelationList* out) {
          ++reads;
          return rels.Read(f, p, out);
        },
        pool);
    if (!s) return Unexpected(s.error());
    s->SetMaxDepth(max_depth);
    return s->Search();
  }
};

// Object searches use this too, since their results carry the same type and id. The set drops
// order and repeats, so a test that cares about an object listed twice has to check results_size()
// as well.
std::set<std::string> Subjects(const GetGraphResponse& r) {
  std::set<std::string> out;
  for (const auto& id : r.results()) out.insert(id.object_type() + ":" + id.object_id());
  return out;
}

// The path to alice must list the stored relations from the object down to the subject: first the
// viewer relation that names the group, then the membership.
TEST(SubjectSearch, ExplainsPaths) {
  Fixture fx;
  fx.rels.Add("doc", "1", "viewer", "group", "eng", "member");
  fx.rels.Add("group", "eng", "member", "user", "alice");
  auto r = fx.Run("doc", "1", "viewer", "user", true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Subjects(*r), std::set<std::string>{"user:alice"});
  // The explanation maps each found subject to a list of paths, and each path is in turn a list of
  // relation strings. The asserted sizes guard the values(0) calls that follow.
  const auto& f = r->explanation().fields();
  ASSERT_EQ(f.count("user:alice"), 1u);
  const auto& paths = f.at("user:alice").list_value();
  ASSERT_EQ(paths.values_size(), 1);
  const auto& p = paths.values(0).list_value();
  ASSERT_EQ(p.values_size(), 2);
  EXPECT_EQ(p.values(0).string_value(), "doc:1#viewer@group:eng#member");
  EXPECT_EQ(p.values(1).string_value(), "group:eng#member@user:alice");

  // The same search without explain and trace has to leave both parts of the response unset.
  auto plain = fx.Run("doc", "1", "viewer", "user");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_explanation());
  EXPECT_TRUE(plain->trace().empty());
}

// One set of relations serves all the cases. On d1, owner gives {cid, ann} and viewer gives {ann,
// bob}: the union holds three users, the intersection just ann, and with nobody banned can_x
// equals viewer. d4 has no viewer of its own; it gets ann and bob through its parent d1, whose own
// parent leads back to d4, so the search must stop at the loop without losing them.
TEST(SubjectSearch, Semantics) {
  Fixture fx;
  fx.rels.Add("group", "g1", "member", "user", "ann");
  fx.rels.Add("group", "g1", "member", "group", "g2", "member");
  fx.rels.Add("group", "g2", "member", "user", "bob");
  fx.rels.Add("group", "g2", "member", "group", "g1", "member");  // a loop
  fx.rels.Add("doc", "d1", "viewer", "group", "g1", "member");
  fx.rels.Add("doc", "d1", "viewer", "user", "ann");  // also directly
  fx.rels.Add("doc", "d1", "owner", "user", "cid");
  fx.rels.Add("doc", "d1", "owner", "user", "ann");
  fx.rels.Add("doc", "d2", "viewer", "user", "*");
  fx.rels.Add("doc", "d2", "banned", "user", "bob");
  fx.rels.Add("doc", "d3", "viewer", "user", "ann");
  fx.rels.Add("doc", "d3", "banned", "user", "*");
  fx.rels.Add("doc", "d4", "parent", "doc", "d1");
  fx.rels.Add("doc", "d1", "parent", "doc", "d4");  // a parent loop
  struct Case {
    std::string oid, rel;
    std::set<std::string> want;
  } cases[] = {
      {"d1", "viewer", {"user:ann", "user:bob"}},
      {"d1", "can_view", {"user:ann", "user:bob", "user:cid"}},
      {"d1", "can_edit", {"user:ann"}},
      {"d1", "can_x", {"user:ann", "user:bob"}},
      {"d2", "viewer", {"user:*"}},
      {"d2", "can_x", {"user:*"}},  // an included wildcard survives a single excluded user
      {"d3", "can_x", {}},          // an excluded wildcard removes every user
      {"d2", "can_edit", {}},       // one empty term empties the intersection
      {"d4", "tree_view", {"user:ann", "user:bob"}},
  };
  // The cases share the fixture and its pool, so they also show that one search leaves nothing
  // behind that changes the next.
  for (const auto& c : cases) {
    auto r = fx.Run("doc", c.oid, c.rel, "user");
    ASSERT_TRUE(r.has_value()) << c.oid << c.rel << ": " << r.error().message();
    EXPECT_EQ(Subjects(*r), c.want) << c.oid << " " << c.rel;
  }
  // Reached directly and through a group: once in the results; the direct reference, followed last,
  // keeps its own path.
  auto r = fx.Run("doc", "d1", "viewer", "user", true);
  ASSERT_TRUE(r.has_value());
  // Checks the size instead of the set, because Subjects would hide ann being listed twice.
  EXPECT_EQ(r->results_size(), 2);
  const auto& ann = r->explanation().fields().at("user:ann").list_value();
  ASSERT_EQ(ann.values_size(), 1);
  EXPECT_EQ(ann.values(0).list_value().values(0).string_value(), "doc:d1#viewer@user:ann");
  // Three steps lead to bob: d1 to group g1, g1 to group g2, and g2 to bob. The membership of g1
  // in g2 closes the loop and must not lengthen the path.
  EXPECT_EQ(r->explanation().fields().at("user:bob").list_value().values(0).list_value().values_size(), 3);
}

// A node writes a line ending in "= ?" when it is entered and one ending in "= done" when it is
// left, indented by two spaces per level. The subject id shows as "?" because it is what the
// search looks for. viewer is still walked after owner has found ann: a union needs the subjects
// of both terms.
TEST(SubjectSearch, TraceIndentsByNesting) {
  Fixture fx;
  fx.rels.Add("doc", "d1", "owner", "user", "ann");
  auto r = fx.Run("doc", "d1", "can_view", "user", false, true);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> want = {"doc:d1#can_view@user:? = ?",    "  doc:d1#owner@user:? = ?",
                                   "  doc:d1#owner@user:? = done",  "  doc:d1#viewer@user:? = ?",
                                   "  doc:d1#viewer@user:? = done", "doc:d1#can_view@user:? = done"};
  EXPECT_EQ(std::vector<std::string>(r->trace().begin(), r->trace().end()), want);
}

// Unknown names are errors, checked for the object type, the subject type and the relation in
// turn. A known subject type that the relation cannot lead to is no error but an empty result.
TEST(SubjectSearch, Errors) {
  Fixture fx;
  struct Case {
    std::string ot, rel, st, want;
  } cases[] = {
      {"nope", "viewer", "user", "E20026 object type not found: nope"},
      {"doc", "viewer", "nope", "E20026 object type not found: nope"},
      {"doc", "nope", "user", "E20036 relation type not found: nope"},
  };
  for (const auto& c : cases) {
    auto r = fx.Run(c.ot, "d1", c.rel, c.st);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The count starts again here so that it covers just the next search. can_view leads to users,
  // and to groups only in the form group#member, so a search for plain groups is answered without
  // reading one relation.
  fx.reads = 0;
  auto r = fx.Run("doc", "d1", "can_view", "group");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->results_size(), 0);
  EXPECT_EQ(fx.reads, 0);
}

// The chain of 10000 groups is ten times as long as the limit set here. The search must report the
// depth error and not return an empty result, which would look like a group without users.
TEST(SubjectSearch, DepthIsBounded) {
  Fixture fx;
  for (int i = 0; i < 10000; ++i) {
    fx.rels.Add("group", "g" + std::to_string(i), "member", "group", "g" + std::to_string(i + 1), "member");
  }
  fx.max_depth = 1000;
  auto r = fx.Run("group", "g0", "member", "user");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("E20024"), std::string::npos);
}

// No depth limit short of the bound: a chain far deeper than a thread's stack holds frames is walked
// to its end, through nested groups and through a parent arrow.
TEST(SubjectSearch, DeepChainsAreWalkedToTheEnd) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's frames leave no room for this depth on the stack; the default and "
                  "address-sanitizer builds run it";
#endif
  // g0 leads through g1 and so on to g20000, whose sole member is ann; the docs form a chain of
  // the same length through parent, with bob as viewer of the last. Each user can be found just by
  // walking all 20000 links, under the fixture's default depth limit.
  const int n = 20000;
  Fixture fx;
  for (int i = 0; i < n; ++i) {
    const std::string a = std::to_string(i), b = std::to_string(i + 1);
    fx.rels.Add("group", "g" + a, "member", "group", "g" + b, "member");
    fx.rels.Add("doc", "d" + a, "parent", "doc", "d" + b);
  }
  fx.rels.Add("group", "g" + std::to_string(n), "member", "user", "ann");
  fx.rels.Add("doc", "d" + std::to_string(n), "viewer", "user", "bob");
  auto members = fx.Run("group", "g0", "member", "user");
  ASSERT_TRUE(members.has_value()) << members.error().message();
  EXPECT_EQ(Subjects(*members), std::set<std::string>{"user:ann"});
  auto viewers = fx.Run("doc", "d0", "tree_view", "user");
  ASSERT_TRUE(viewers.has_value()) << viewers.error().message();
  EXPECT_EQ(Subjects(*viewers), std::set<std::string>{"user:bob"});
}

// The width counterpart of the long chains: 10000 users in one group, reached through a
// permission. The size check fails on a lost user and on a repeated one.
TEST(SubjectSearch, FanOut) {
  Fixture fx;
  for (int i = 0; i < 10000; ++i) fx.rels.Add("group", "big", "member", "user", "u" + std::to_string(i));
  fx.rels.Add("doc", "d1", "viewer", "group", "big", "member");
  auto r = fx.Run("doc", "d1", "can_view", "user");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->results_size(), 10000);
}

}  // namespace
}  // namespace ostrel::azm::graph

namespace ostrel::azm::graph {
namespace {

// The object search counterpart of Fixture, with a model that has one union permission and no
// arrow.
struct ObjFixture {
  Model m = std::move(*Load(R"(
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      viewer: user | group#member | user:*
      owner: user
    permissions:
      can_view: owner | viewer
)")
                           .model);
  MemoryRelations rels;
  mempool::RelationsPool pool;

  // The object type is always doc and no object id is set, as the ids are the answer. With srel
  // given, the subject is a set such as group:eng#member instead of a single object.
  Result<GetGraphResponse> Run(std::string rel, std::string st, std::string sid, std::string srel = "",
                               bool explain = false) {
    GetGraphRequest req;
    req.set_object_type("doc");
    req.set_relation(rel);
    req.set_subject_type(st);
    req.set_subject_id(sid);
    req.set_subject_relation(srel);
    req.set_explain(explain);
    auto s = ObjectSearch::New(m, &req, rels.Reader(), pool);
    if (!s) return Unexpected(s.error());
    return s->Search();
  }
};

TEST(ObjectSearch, FindsObjectsOfASubject) {
  ObjFixture fx;
  fx.rels.Add("doc", "1", "viewer", "group", "eng", "member");
  fx.rels.Add("group", "eng", "member", "user", "alice");
  fx.rels.Add("doc", "2", "owner", "user", "alice");
  fx.rels.Add("doc", "3", "viewer", "user", "bob");
  fx.rels.Add("doc", "7", "viewer", "user", "*");
  // alice gets doc:1 through eng, doc:2 as owner and doc:7 through the wildcard. zed appears in no
  // stored relation and still gets doc:7. The subject set group:eng#member gets doc:1 but not
  // doc:7, because user:* covers users and not groups.
  struct Case {
    std::string rel, st, sid, srel;
    std::set<std::string> want;
  } cases[] = {
      {"viewer", "user", "alice", "", {"doc:1", "doc:7"}},
      {"can_view", "user", "alice", "", {"doc:1", "doc:2", "doc:7"}},
      {"can_view", "user", "bob", "", {"doc:3", "doc:7"}},
      {"viewer", "user", "zed", "", {"doc:7"}},
      {"viewer", "group", "eng", "member", {"doc:1"}},
  };
  for (const auto& c : cases) {
    auto r = fx.Run(c.rel, c.st, c.sid, c.srel);
    ASSERT_TRUE(r.has_value()) << c.rel << " " << c.sid << ": " << r.error().message();
    EXPECT_EQ(Subjects(*r), c.want) << c.rel << " " << c.sid;
  }
  auto r = fx.Run("viewer", "user", "alice", "", true);
  ASSERT_TRUE(r.has_value());
  const auto& p = r->explanation().fields().at("doc:1").list_value().values(0).list_value();
  // The permission arrow through the group adds no step of its own; the stored relation shows in its
  // stored direction without subject relation.
  ASSERT_EQ(p.values_size(), 1);
  EXPECT_EQ(p.values(0).string_value(), "doc:1#viewer@group:eng");
}

// A recursive arrow is followed to every level: each node whose chain of parents reaches the owner's
// node, however long the chain, as the check of each node answers.
TEST(ObjectSearch, RecursiveArrowReachesEveryLevel) {
  // The short chain keeps a failure easy to follow, the long one shows that depth does not cut the
  // answer short.
  for (int n : {4, 20000}) {
    Model m = std::move(*Load(R"(
types:
  user: {}
  node:
    relations:
      parent: node
      owner: user
    permissions:
      can: owner | parent->can
)")
                             .model);
    MemoryRelations rels;
    mempool::RelationsPool pool;
    // Stops one node early, since the last has no parent: for n = 4 the links are s0 to s1, s1 to
    // s2 and s2 to s3, and u owns s3. can then holds on all four nodes.
    for (int i = 0; i + 1 < n; ++i)
      rels.Add("node", "s" + std::to_string(i), "parent", "node", "s" + std::to_string(i + 1));
    rels.Add("node", "s" + std::to_string(n - 1), "owner", "user", "u");
    GetGraphRequest req;
    req.set_object_type("node");
    req.set_relation("can");
    req.set_subject_type("user");
    req.set_subject_id("u");
    auto s = ObjectSearch::New(m, &req, rels.Reader(), pool);
    ASSERT_TRUE(s.has_value());
    auto r = s->Search();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->results_size(), n);
    std::set<std::string> want;
    for (int i = 0; i < n; ++i) want.insert("node:s" + std::to_string(i));
    EXPECT_EQ(Subjects(*r), want);
  }
}

TEST(ObjectSearch, ErrorsAndTheSharedInverseModel) {
  ObjFixture fx;
  auto r = fx.Run("nope", "user", "alice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "E20036 relation type not found: nope");
  // The inverse model is resolved once; later searches reuse it unchanged.
  ASSERT_TRUE(fx.Run("viewer", "user", "alice").has_value());
  // Both the pointer and the JSON are compared after another search: the pointer shows that no
  // second inverse was built, the JSON that the shared one was not altered.
  const Model* first = *fx.m.ResolvedInverse();
  const std::string json = first->JSON();
  ASSERT_TRUE(fx.Run("can_view", "user", "alice").has_value());
  EXPECT_EQ(*fx.m.ResolvedInverse(), first);
  EXPECT_EQ(first->JSON(), json);
  // The inverse model names a relation by its original type and relation, as in doc^viewer.
  // Turning a step back must restore the original direction, drop the leading $, and give a
  // trailing #member back to the subject. The object id prints as "?".
  EXPECT_EQ(UninvertRelation(*first, Step{"user", "alice", "$doc^viewer", "doc", "", "", ""}).String(),
            "doc:?#viewer@user:alice");
  EXPECT_EQ(UninvertRelation(*first, Step{"group", "eng", "doc^viewer#member", "doc", "", "", ""}).String(),
            "doc:?#viewer@group:eng#member");
}

}  // namespace
}  // namespace ostrel::azm::graph
