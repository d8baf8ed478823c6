/*
 * Loads small manifests, inverts them and compares the terms of the resulting permissions as text.
 * The cases cover relations with groups and wildcards, an exclusion that has nothing to exclude
 * for a type, and an arrow. Expected names follow the scheme of InverseRelation, with "$" before
 * the permission that wraps an inverse relation.
 */
#include <gtest/gtest.h>

#include "internal/azm/manifest.h"
#include "internal/azm/model.h"

namespace ostrel::azm {
namespace {

// A load error is a non-fatal failure here, and the model is then moved out regardless, so
// documents must at least get as far as a built model.
Model Loaded(const char* doc) {
  auto r = Load(doc);
  EXPECT_FALSE(r.error) << r.error->message();
  return std::move(*r.model);
}

// Sorted, so the expected lists do not depend on the order in which terms were added.
std::vector<std::string> TermTexts(const Permission& p) {
  std::vector<std::string> out;
  for (const auto* t : p.Terms()) out.push_back(TermString(t));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Invert, RelationsAndUnionPermissions) {
  Model m = Loaded(R"(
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
      can_view: viewer | owner
)");
  EXPECT_EQ(InverseRelation("doc", "viewer"), "doc^viewer");
  EXPECT_EQ(InverseRelation("doc", "viewer", "member"), "doc^viewer#member");
  const Model& im = m.Invert();
  EXPECT_EQ(&im, &m.Invert());  // built once
  const Object& user = im.objects.at("user");
  for (const char* n : {"doc^viewer", "doc^viewer#*"}) {
    ASSERT_TRUE(user.HasRelation(n)) << n;
    EXPECT_EQ(user.relations.at(n).union_, (RelationRefs{{"doc", ""}}));
    EXPECT_TRUE(user.HasPermission(std::string("$") + n)) << n;
  }
  const Object& group = im.objects.at("group");
  EXPECT_TRUE(group.HasRelation("doc^viewer#member"));
  EXPECT_TRUE(group.HasPermission("$doc^viewer#member"));

  // The user reaches a document directly or through a group; the group's own arrow leads back to
  // the same permission, which covers groups within groups.
  EXPECT_EQ(TermTexts(user.permissions.at("$doc^viewer")),
            (std::vector<std::string>{"$group^member->$doc^viewer#member", "doc^viewer"}));
  EXPECT_EQ(TermTexts(group.permissions.at("$doc^viewer#member")),
            (std::vector<std::string>{"$group^member#member->$doc^viewer#member", "doc^viewer#member"}));
  ASSERT_TRUE(user.HasPermission("doc^can_view"));
  EXPECT_TRUE(user.permissions.at("doc^can_view").IsUnion());
  EXPECT_EQ(TermTexts(user.permissions.at("doc^can_view")), (std::vector<std::string>{"$doc^owner", "$doc^viewer"}));

  // The JSON form never carries the inverse model.
  EXPECT_EQ(m.JSON().find('^'), std::string::npos);
  // The inverse model validates with permissions allowed as arrow bases.
  Model copy = im;
  // Run on a copy because the inverse is held by const reference.
  auto st = copy.Validate({AllowPermissionInArrowBase});
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// The banned side reaches team alone, so user has no excluded term. In can_y both terms give the
// same inverse term, yet the intersection form remains.
TEST(Invert, ExclusionWithoutExcludeBecomesUnion) {
  Model m = Loaded(R"(
types:
  user: {}
  team: {}
  doc:
    relations:
      viewer: user
      banned: team
    permissions:
      can_x: viewer - banned
      can_y: viewer & viewer
)");
  const Model& im = m.Invert();
  const Object& user = im.objects.at("user");
  ASSERT_TRUE(user.HasPermission("doc^can_x"));
  const auto& p = user.permissions.at("doc^can_x");
  EXPECT_TRUE(p.IsUnion());
  EXPECT_EQ(TermTexts(p), std::vector<std::string>{"$doc^viewer"});
  EXPECT_TRUE(user.permissions.at("doc^can_y").IsIntersection());
}

// The inverse arrow swaps the two steps: viewer of the folder comes first, parent of the document
// second.
TEST(Invert, ArrowsLeadBackThroughTheBase) {
  Model m = Loaded(R"(
types:
  user: {}
  folder:
    relations:
      viewer: user
  doc:
    relations:
      parent: folder
    permissions:
      can_view: parent->viewer
)");
  const Model& im = m.Invert();
  const Object& user = im.objects.at("user");
  ASSERT_TRUE(user.HasPermission("doc^can_view"));
  EXPECT_EQ(TermTexts(user.permissions.at("doc^can_view")), std::vector<std::string>{"$folder^viewer->$doc^parent"});
}

}  // namespace
}  // namespace ostrel::azm
