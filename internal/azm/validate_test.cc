/*
 * Checks how Model::Validate resolves relations and permissions to subject types and
 * intermediates, and which error text it gives for a model it refuses. Build turns a short table
 * of definitions into a Model through the parsers, the tests validate it, and Set and Errs bring
 * results and messages into a form that can be compared. Validate writes its results into the
 * model it is called on, so the tests read that model again afterwards, and a model needed in its
 * unresolved state has to be copied before the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/azm/model.h"
#include "internal/azm/parser.h"

namespace ostrel::azm {
namespace {

// Definitions per type: "name" for a relation, "+name" for a permission.
using Defs = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Naming a type is enough to create it: objects[type] inserts the entry even when its list is
// empty, which is how {"user", {}} defines a type without relations. Just the parsed definitions
// are filled in here; subject_types and intermediates are left for Validate.
Model Build(const Defs& defs) {
  Model m;
  for (const auto& [type, items] : defs) {
    auto& obj = m.objects[type];
    for (const auto& [name, def] : items) {
      if (name[0] == '+') {
        // Dropping the marker stores "+can_view" under can_view. The value() call relies on the
        // definition being one the parser accepts, so syntax errors cannot be tested through
        // Build.
        obj.permissions[name.substr(1)] = ParsePermission(def).value();
      } else {
        obj.relations[name].union_ = ParseRelation(def).value();
      }
    }
  }
  return m;
}

// Comparing as sets ignores the order of the vector, and also hides a name that is listed twice.
std::set<std::string> Set(const std::vector<ObjectName>& v) { return {v.begin(), v.end()}; }
std::set<std::string> Set(const RelationRefs& v) {
  std::set<std::string> s;
  for (const auto& r : v) s.insert(r.String().value());
  return s;
}

// Builds the whole message, so the order of the lines counts. Errs({"a", "b"}) gives "E20015
// invalid argument: 2 errors occurred:\n\t* a\n\t* b\n\n"; a single line takes the singular
// heading.
std::string Errs(std::vector<std::string> lines) {
  std::string s =
      lines.size() == 1 ? "1 error occurred:\n\t* " : std::to_string(lines.size()) + " errors occurred:\n\t* ";
  // The heading already ends in the first bullet, so a separator goes before the second and later
  // lines only.
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n\t* " : "") + lines[i];
  return "E20015 invalid argument: " + s + "\n\n";
}

TEST(Validate, ResolvesRelationsAndPermissions) {
  Model m = Build({{"user", {}},
                   {"group", {{"member", "user | group#member"}}},
                   {"doc",
                    {{"viewer", "user"},
                     {"pub", "user:*"},
                     {"editor", "user | group#member"},
                     {"sub", "group#member"},
                     {"+can_view", "viewer | editor"},
                     {"+can_edit", "viewer & editor"},
                     {"+can_x", "viewer - editor"}}}});
  auto st = m.Validate();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const auto& doc = *m.FindObject("doc");
  EXPECT_EQ(Set(doc.relations.at("viewer").subject_types), std::set<std::string>{"user"});
  EXPECT_TRUE(doc.relations.at("viewer").intermediates.empty());
  EXPECT_EQ(Set(doc.relations.at("pub").subject_types), std::set<std::string>{"user"});
  EXPECT_EQ(Set(m.FindObject("group")->relations.at("member").subject_types), std::set<std::string>{"user"});
  // member names itself beside user. The self-reference adds no subject type, but it is still
  // recorded as an intermediate.
  EXPECT_EQ(Set(m.FindObject("group")->relations.at("member").intermediates), std::set<std::string>{"group#member"});
  EXPECT_EQ(Set(doc.relations.at("sub").subject_types), std::set<std::string>{"user"});
  EXPECT_EQ(Set(doc.relations.at("sub").intermediates), std::set<std::string>{"group#member"});
  // A union gathers from both sides: user from viewer and editor, and group#member from editor
  // alone.
  EXPECT_EQ(Set(doc.permissions.at("can_view").subject_types), std::set<std::string>{"user"});
  EXPECT_EQ(Set(doc.permissions.at("can_view").intermediates), std::set<std::string>{"group#member"});
  EXPECT_EQ(Set(doc.permissions.at("can_edit").subject_types), std::set<std::string>{"user"});
  // An intersection keeps what both sides share. Both resolve to user, but viewer has no
  // intermediates, so group#member drops out.
  EXPECT_TRUE(doc.permissions.at("can_edit").intermediates.empty());
  // The exclusion shows what viewer, its include side, resolves to; group#member from the excluded
  // editor does not appear.
  EXPECT_EQ(Set(doc.permissions.at("can_x").subject_types), std::set<std::string>{"user"});
  EXPECT_TRUE(doc.permissions.at("can_x").intermediates.empty());

  // A second run finds everything resolved and changes nothing.
  const std::string before = m.JSON();
  ASSERT_TRUE(m.Validate().has_value());
  EXPECT_EQ(m.JSON(), before);
}

// Each case must fail with exactly the lines in want, in that order. Some expected lines end in a
// space before the closing quote, and that space is part of the message. One definition can yield
// two lines: a wildcard on user in an arrow base is refused as such, and reported again because
// user has no viewer for the arrow to reach.
TEST(Validate, FailureTable) {
  struct Case {
    std::string name;
    Defs defs;
    std::vector<std::string> want;
  } cases[] = {
      {"undefined type",
       {{"user", {}}, {"doc", {{"owner", "usr"}}}},
       {"E20007 invalid relation type: relation 'doc:owner' references undefined object type 'usr'"}},
      {"subject reference to a permission",
       {{"user", {}}, {"group", {{"member", "user"}, {"+can_read", "member"}}}, {"doc", {{"r1", "group#can_read"}}}},
       {"E20007 invalid relation type: relation 'doc:r1' references undefined relation type 'group#can_read'"}},
      {"undefined permission names",
       {{"user", {}}, {"doc", {{"owner", "user"}, {"+p1", "nope"}, {"+p2", "nope->x1"}}}},
       {"E20008 invalid permission: permission 'doc:p1' references undefined relation or permission 'doc:nope'",
        "E20008 invalid permission: permission 'doc:p2' references undefined relation type 'doc:nope'"}},
      {"circular relation",
       {{"doc", {{"owner", "doc#owner"}}}},
       {"E20007 invalid relation type: relation 'doc:owner' is circular and does not resolve to any object types"}},
      {"disjoint intersection",
       {{"user", {}}, {"group", {}}, {"doc", {{"r1", "user"}, {"r2", "group"}, {"+p1", "r1 & r2"}}}},
       {"E20008 invalid permission: permission 'doc:p1' cannot be satisfied by any type"}},
      {"self intersection",
       {{"user", {}}, {"doc", {{"r1", "user"}, {"+p1", "p1 & p1"}}}},
       {"E20008 invalid permission: permission 'doc:p1' cannot be satisfied by any type"}},
      {"wildcard in arrow base",
       {{"user", {}},
        {"folder", {{"viewer", "user"}}},
        {"doc", {{"parent", "folder | user:*"}, {"+can", "parent->viewer"}}}},
       {"E20008 invalid permission: wildcard relation 'doc:parent' not allowed in the base of an arrow operator "
        "'parent->viewer' in permission 'doc:can'",
        "E20008 invalid permission: permission 'doc:can' references 'parent->viewer', which can resolve to "
        "undefined relation or permission 'user:viewer' "}},
      {"arrow target missing",
       {{"user", {}}, {"folder", {{"owner", "user"}}}, {"doc", {{"parent", "folder"}, {"+can", "parent->viewer"}}}},
       {"E20008 invalid permission: permission 'doc:can' references 'parent->viewer', which can resolve to "
        "undefined relation or permission 'folder:viewer' "}},
      {"permission in arrow base",
       {{"user", {}}, {"doc", {{"viewer", "user"}, {"+owner", "viewer"}, {"+can", "owner->viewer"}}}},
       {"E20008 invalid permission: permission 'doc:can' references permission 'owner', which is not allowed in "
        "arrow base. only relations can be used."}},
  };
  for (const auto& c : cases) {
    Model m = Build(c.defs);
    auto st = m.Validate();
    // ASSERT leaves the whole test at the first model that validates, because error() has no
    // meaning then; a wrong message is only an EXPECT, so the later cases still run.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), Errs(c.want)) << c.name;
  }
}

// These permissions are put into the model directly instead of through ParsePermission: p1 has no
// operator set at all, and p2 is an exclusion whose second term is absent. Both must be reported
// in one run.
TEST(Validate, EmptyAndAbsentTerms) {
  Model m = Build({{"user", {}}, {"doc", {{"r1", "user"}}}});
  m.objects["doc"].permissions["p1"] = Permission{};
  Permission ex;
  ex.exclusion = ExclusionPermission{PermissionTerm{"", "r1", {}, {}}, std::nullopt};
  m.objects["doc"].permissions["p2"] = ex;
  auto st = m.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), Errs({"E20008 invalid permission: permission 'doc:p1' has no definition",
                                        "E20008 invalid permission: permission 'doc:p2' has an empty term"}));
}

// Shows the order of the passes by what a failed run leaves behind. The bad reference in owner
// stops Validate before it resolves any relation, so even the valid viewer keeps an empty
// subject_types.
TEST(Validate, PassesStopAtTheFirstFailingOne) {
  Model m = Build({{"user", {}}, {"doc", {{"owner", "usr"}, {"viewer", "user"}}}});
  ASSERT_FALSE(m.Validate().has_value());
  EXPECT_TRUE(m.objects["doc"].relations["viewer"].subject_types.empty());

  // Here the relations are sound and the fault is a permission used as an arrow base. Relations
  // are resolved by then, so viewer is filled, but no permission is, so owner stays empty.
  Model m3 = Build({{"user", {}}, {"doc", {{"viewer", "user"}, {"+owner", "viewer"}, {"+can", "owner->viewer"}}}});
  ASSERT_FALSE(m3.Validate().has_value());
  EXPECT_FALSE(m3.objects["doc"].relations["viewer"].subject_types.empty());
  EXPECT_TRUE(m3.objects["doc"].permissions["owner"].subject_types.empty());

  Model ok = Build({{"user", {}},
                    {"folder", {{"viewer", "user"}}},
                    {"doc", {{"parent", "folder"}, {"+owner", "parent"}, {"+can", "owner->viewer"}}}});
  // Copied before either call, so that the refused run cannot leave results in the model that is
  // validated with the option.
  Model refused = ok;
  EXPECT_FALSE(refused.Validate().has_value());
  // With the option, can resolves in steps: owner leads to parent, parent to folder, and viewer on
  // folder to user.
  auto st = ok.Validate({AllowPermissionInArrowBase});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Set(ok.objects["doc"].permissions["can"].subject_types), std::set<std::string>{"user"});
}

// Mutually recursive permissions resolve the same way whichever is visited first.
TEST(Validate, CyclicPermissionsIndependentOfOrder) {
  for (const auto& [a, b] : {std::pair{"p1", "p2"}, std::pair{"p2", "p1"}}) {
    // In the first round p1 is "p2" and p2 is "p1 | owner"; the second round swaps the names. The
    // only way out of the cycle is owner, so both must end up with user.
    Model m = Build(
        {{"user", {}},
         {"doc", {{"owner", "user"}, {std::string("+") + a, b}, {std::string("+") + b, std::string(a) + " | owner"}}}});
    auto st = m.Validate();
    ASSERT_TRUE(st.has_value()) << a << ": " << st.error().message();
    EXPECT_EQ(Set(m.objects["doc"].permissions[a].subject_types), std::set<std::string>{"user"});
    EXPECT_EQ(Set(m.objects["doc"].permissions[b].subject_types), std::set<std::string>{"user"});
  }
}

}  // namespace
}  // namespace ostrel::azm
