/*
 * Exercises Cache on a small model of users, groups and documents: name lookups, checks, graph
 * searches and model swaps under load. Relations reach the cache through the Reader passed with a
 * call, so a test fills a MemoryRelations first. Unknown names surface in two ways: the listing
 * calls return an error, while Check returns a response that denies and gives its reason in the
 * context.
 */
#include "internal/azm/cache.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/azm/manifest.h"

namespace ostrel::azm {
namespace {

// Viewer takes users, the user wildcard and group members, but owner takes users only; the
// expected lists below rest on that difference. Each call parses a separate model object.
std::shared_ptr<const Model> Loaded() {
  auto r = Load(R"(
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      viewer: user | user:* | group#member
      owner: user
    permissions:
      can_view: viewer | owner
      can_own: owner
)");
  EXPECT_FALSE(r.error);
  return std::make_shared<const Model>(std::move(*r.model));
}

// Drops order and duplicates, so comparisons do not depend on how the cache orders its lists.
std::set<std::string> Set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(Cache, FreshHolder) {
  Cache c(nullptr);
  EXPECT_FALSE(c.ObjectExists("doc"));
  EXPECT_FALSE(c.GetMetadata());
  graph::CheckRequest req;
  req.set_object_type("doc");
  graph::MemoryRelations rels;
  auto resp = *c.Check(req, rels.Reader());
  EXPECT_FALSE(resp.check());
  // With position 0, rfind can match only at the start, so this tests the prefix.
  EXPECT_EQ(resp.context().fields().at("reason").string_value().rfind("E20026", 0), 0u);
}

TEST(Cache, Queries) {
  Cache c(Loaded());
  EXPECT_TRUE(c.ObjectExists("doc"));
  EXPECT_TRUE(c.RelationExists("doc", "viewer"));
  EXPECT_FALSE(c.RelationExists("doc", "can_view"));
  EXPECT_TRUE(c.PermissionExists("doc", "can_view"));
  EXPECT_EQ(Set(*c.AssignableRelations("doc", "user")), (std::set<std::string>{"owner", "viewer"}));
  EXPECT_EQ(Set(*c.AssignableRelations("doc", "group", {"member"})), std::set<std::string>{"viewer"});
  // A bare group fits no relation of doc, only group#member does; that gives an empty list, not an
  // error.
  EXPECT_TRUE(c.AssignableRelations("doc", "group")->empty());
  EXPECT_EQ(Set(*c.AvailablePermissions("doc", "user")), (std::set<std::string>{"can_own", "can_view"}));
  // Members of a group can be viewers but not owners, so can_own is missing here.
  EXPECT_EQ(Set(*c.AvailablePermissions("doc", "group", {"member"})), std::set<std::string>{"can_view"});
  auto bad = c.AvailablePermissions("doc", "user", {"member", "owner"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "E20036 relation type not found: user#[member owner]");
  EXPECT_EQ(c.AssignableRelations("nope", "user").error().message(), "E20026 object type not found: nope");
  EXPECT_EQ(c.AssignableRelations("doc", "nope").error().message(), "E20026 object type not found: nope");

  mempool::RelationIdentifier id;
  id.set_object_type("doc");
  id.set_object_id("1");
  id.set_relation("viewer");
  id.set_subject_type("user");
  id.set_subject_id("*");
  EXPECT_TRUE(c.ValidateRelation(&id).has_value());
  EXPECT_FALSE(c.ValidateRelation(nullptr).has_value());
}

TEST(Cache, CheckAndGetGraph) {
  Cache c(Loaded());
  graph::MemoryRelations rels;
  // Alice reaches doc 1 only through the group: can_view, viewer, group eng's member, alice.
  rels.Add("doc", "1", "viewer", "group", "eng", "member");
  rels.Add("group", "eng", "member", "user", "alice");
  graph::CheckRequest req;
  req.set_object_type("doc");
  req.set_object_id("1");
  req.set_relation("nope");
  req.set_subject_type("user");
  req.set_subject_id("alice");
  auto resp = *c.Check(req, rels.Reader());
  EXPECT_FALSE(resp.check());
  EXPECT_EQ(resp.context().fields().at("reason").string_value(), "E20036 relation type not found: nope");
  req.set_relation("can_view");
  resp = *c.Check(req, rels.Reader());
  EXPECT_TRUE(resp.check());
  EXPECT_EQ(resp.context().fields().count("reason"), 0u);

  graph::GetGraphRequest g;
  g.set_object_type("doc");
  g.set_object_id("1");
  g.set_relation("can_view");
  g.set_subject_type("user");
  auto subjects = c.GetGraph(g, rels.Reader());
  ASSERT_TRUE(subjects.has_value());
  ASSERT_EQ(subjects->results_size(), 1);
  EXPECT_EQ(subjects->results(0).object_id(), "alice");
  // Clearing the object id and naming the subject turns the search round, from subjects to
  // objects.
  g.clear_object_id();
  g.set_subject_id("alice");
  auto objects = c.GetGraph(g, rels.Reader());
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  ASSERT_EQ(objects->results_size(), 1);
  EXPECT_EQ(objects->results(0).object_type(), "doc");
}

// Object searches from many threads share one inverse model that is resolved once.
TEST(Cache, ConcurrentObjectSearchesAndSwaps) {
  Cache c(Loaded());
  graph::MemoryRelations rels;
  rels.Add("doc", "1", "viewer", "user", "alice");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        graph::GetGraphRequest g;
        g.set_object_type("doc");
        g.set_relation("can_view");
        g.set_subject_type("user");
        g.set_subject_id("alice");
        auto r = c.GetGraph(g, rels.Reader());
        // Swapped-in models have the same content, so a search must find exactly doc 1 whichever
        // model it meets.
        if (r.has_value() && r->results_size() == 1) ++ok;
      }
    });
  }
  ts.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.UpdateModel(Loaded()).has_value());
  });
  for (auto& t : ts) t.join();
  // 8 threads times 50 searches; the joins above make the count final.
  EXPECT_EQ(ok.load(), 400);
}

}  // namespace
}  // namespace ostrel::azm
