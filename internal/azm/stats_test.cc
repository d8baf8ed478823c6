/*
 * Checks the counts, their JSON, and the rule that a model update may not drop what stored
 * relations still use. M builds models that differ in the viewer relation and the folder type, and
 * S gives matching statistics with doc as the one type in use. The tests combine the two to see
 * which changes are refused and with what message.
 */
#include "internal/azm/stats.h"

#include <gtest/gtest.h>

#include "internal/azm/manifest.h"

namespace ostrel::azm {
namespace {

// The viewer text goes into the manifest unchanged, so a case can state its union just as a
// manifest would.
Model M(const std::string& viewer, bool with_folder = true) {
  std::string doc = "types:\n  user: {}\n  group:\n    relations:\n      member: user\n";
  if (with_folder) doc += "  folder: {}\n";
  doc += "  doc:\n    relations:\n      owner: user\n      viewer: " + viewer + "\n";
  auto r = Load(doc);
  EXPECT_FALSE(r.error) << r.error->message();
  return std::move(*r.model);
}

// The counts agree with each other: 2 single users, 1 wildcard and 1 group#member make the 4
// viewer relations, which are also the 4 relations of doc.
stats::Stats S() {
  stats::Stats s;
  auto& viewer = s.object_types["doc"].relations["viewer"];
  viewer.count = 4;
  viewer.subject_types["user"].count = 2;
  viewer.subject_types["user:*"].count = 1;
  auto& g = viewer.subject_types["group"];
  g.count = 1;
  g.subject_relations["member"].count = 1;
  s.object_types["doc"].count = 4;
  s.object_types["doc"].obj_count = 2;
  return s;
}

// doc counts 6, from 2 objects and 4 relations. The group has one relation, and it carries member,
// so asking for group without subject relation gives 1 - 1 = 0.
TEST(Stats, Queries) {
  auto s = S();
  EXPECT_EQ(s.ObjectRefCount("doc"), 6);
  EXPECT_EQ(s.ObjectRefCount("nope"), 0);
  EXPECT_EQ(s.RelationRefCount("doc", "viewer"), 4);
  EXPECT_EQ(s.RelationRefCount("doc", "owner"), 0);
  EXPECT_EQ(s.RelationSubjectCount("doc", "viewer", "group", "member"), 1);
  EXPECT_EQ(s.RelationSubjectCount("doc", "viewer", "group", ""), 0);
  EXPECT_EQ(s.RelationSubjectCount("doc", "viewer", "user", ""), 2);
  EXPECT_EQ(s.RelationSubjectCount("doc", "viewer", "team", ""), 0);
  EXPECT_EQ(stats::Stats{}.JSON(), "{}");
  stats::Stats one;
  one.object_types["user"].obj_count = 3;
  EXPECT_EQ(one.JSON(), R"({"object_types":{"user":{"_obj_count":3}}})");
  EXPECT_EQ(S().JSON(),
            R"({"object_types":{"doc":{"_obj_count":2,"_count":4,"relations":{"viewer":{"_count":4,"subject_types":)"
            R"({"group":{"_count":1,"subject_relations":{"member":{"_count":1}}},"user":{"_count":2},)"
            R"("user:*":{"_count":1}}}}}}})");
}

TEST(CanUpdateModel, Table) {
  // Each case replaces this model, whose three viewer assignments all have stored relations in S.
  const Model cur = M("user | user:* | group#member");
  struct Case {
    std::string name;
    std::optional<Model> next;
    stats::Stats s;
    std::string want;  // empty: allowed
  } cases[] = {
      {"same", M("user | user:* | group#member"), S(), ""},
      {"reordered and added", M("group#member | user:* | user | group"), S(), ""},
      {"wildcard dropped, in use", M("user | group#member"), S(), "E20034 relation type in use: doc#viewer@user:*"},
      {"wildcard dropped, unused", M("user | group#member"), stats::Stats{}, ""},
      {"subject set dropped", M("user | user:*"), S(), "E20034 relation type in use: doc#viewer@group#member"},
      {"empty folder type dropped", M("user | user:* | group#member", false), S(), ""},
  };
  for (const auto& c : cases) {
    auto st = diff::CanUpdateModel(&cur, c.next ? &*c.next : nullptr, c.s);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      // Compares the whole message, so a second failure beside the wanted one would be noticed
      // too.
      EXPECT_EQ(st.error().message(), "E20005 in use: 1 error occurred:\n\t* " + c.want + "\n\n") << c.name;
    }
  }
  // No current model never blocks; no new model removes every type.
  EXPECT_TRUE(diff::CanUpdateModel(nullptr, &cur, S()).has_value());
  // user, group and folder go as well, but S holds no counts for them as object types, so doc is
  // the one failure. The use of its viewer relation adds no second line.
  auto st = diff::CanUpdateModel(&cur, nullptr, S());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "E20005 in use: 1 error occurred:\n\t* E20028 object type in use: doc\n\n");
  // Removing the direct user assignment counts only single users without subject relation.
  stats::Stats wild_only = S();
  // viewer.count stays at 4 here. The update must still pass, because a dropped assignment is
  // judged by its own subject type and not by the total of the relation.
  wild_only.object_types["doc"].relations["viewer"].subject_types.erase("user");
  Model keep = M("user:* | group#member");
  EXPECT_TRUE(diff::CanUpdateModel(&cur, &keep, wild_only).has_value());
  EXPECT_FALSE(diff::CanUpdateModel(&cur, &keep, S()).has_value());
}

// The 3 lies at a different address in each vector and must still count as shared.
TEST(DifferencePtr, ByValue) {
  std::vector<int> a{1, 2, 3}, b{3, 4};
  std::vector<const int*> pa{&a[0], &a[1], &a[2]}, pb{&b[0], &b[1]};
  auto [only_a, only_b] = lox::DifferencePtr(pa, pb);
  ASSERT_EQ(only_a.size(), 2u);
  EXPECT_EQ(*only_a[0], 1);
  EXPECT_EQ(*only_a[1], 2);
  ASSERT_EQ(only_b.size(), 1u);
  EXPECT_EQ(*only_b[0], 4);
}

}  // namespace
}  // namespace ostrel::azm
