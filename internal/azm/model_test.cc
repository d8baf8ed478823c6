/*
 * Checks the model's records, their text forms, the queries over them, the JSON form and the
 * timestamps against expected values written out in full. Two helpers build the input by hand: one
 * wraps a reference list into a relation, the other assembles a small model of users, groups and
 * documents that the object, write validation and step tests share. No test resolves a model, so
 * the resolved lists hold just what a test puts there. Error messages and JSON are compared byte
 * for byte, so a change in wording, key order or spacing fails here.
 */
#include "internal/azm/model.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrel::azm {
namespace {

// Fills the union alone; subject_types and intermediates stay empty, and a test that depends on
// them sets them itself.
Relation Rel(RelationRefs refs) {
  Relation r;
  r.union_ = std::move(refs);
  return r;
}

// doc.viewer = user | group#member | user:*; doc.owner = user; doc.can_view = viewer (a permission);
// group.member = user | group#member.
Model DocModel() {
  Model m;
  // Indexing the map is enough to create the type, here one with no relations or permissions.
  m.objects["user"];
  auto& group = m.objects["group"];
  group.relations["member"] = Rel({{"user", ""}, {"group", "member"}});
  // Stands in for resolution: the members of a group come down to users, reached directly or
  // through another group's members. StepRelation and SubjectTypes are tested against these
  // values.
  group.relations["member"].subject_types = {"user"};
  group.relations["member"].intermediates = {{"group", "member"}};
  auto& doc = m.objects["doc"];
  doc.relations["viewer"] = Rel({{"user", ""}, {"group", "member"}, {"user", "*"}});
  doc.relations["owner"] = Rel({{"user", ""}});
  // Holds group both as a direct subject and as group#member, so the step test can show that a
  // filter treats the two differently.
  doc.relations["grp"] = Rel({{"user", ""}, {"group", ""}, {"group", "member"}});
  Permission p;
  p.union_ = PermissionTerms{PermissionTerm{"", "viewer", {}, {}}};
  doc.permissions["can_view"] = p;
  return m;
}

// The relation "*" makes a wildcard even when the object is empty, hence ":*". With both fields
// empty the kind is unknown and String gives an error instead of text.
TEST(RelationRef, KindsAndText) {
  struct Case {
    RelationRef ref;
    RelationAssignment kind;
    std::string text;
  } cases[] = {
      {{"user", ""}, RelationAssignment::kDirect, "user"},
      {{"group", "member"}, RelationAssignment::kSubject, "group#member"},
      {{"user", "*"}, RelationAssignment::kWildcard, "user:*"},
      {{"", "*"}, RelationAssignment::kWildcard, ":*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ref.Assignment(), c.kind);
    EXPECT_EQ(c.ref.String().value(), c.text);
  }
  RelationRef empty;
  EXPECT_EQ(empty.Assignment(), RelationAssignment::kUnknown);
  EXPECT_FALSE(empty.IsDirect() || empty.IsSubject() || empty.IsWildcard());
  auto s = empty.String();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("unknown relation assignment"), std::string::npos);
}

TEST(PermissionTerm, StringAndEquality) {
  EXPECT_EQ(TermString(nullptr), "<nil>");
  PermissionTerm arrow{"parent", "viewer", {"x"}, {}};
  EXPECT_EQ(TermString(&arrow), "parent->viewer");
  PermissionTerm plain{"", "viewer", {}, {}};
  EXPECT_EQ(TermString(&plain), "viewer");
  EXPECT_TRUE(arrow == (PermissionTerm{"parent", "viewer", {}, {}}));
  // The terms differ in subject_types, {"x"} against {"y"}, yet match, because equality looks at
  // base and rel_or_perm alone.
  EXPECT_TRUE(TermsContain({plain, arrow}, PermissionTerm{"parent", "viewer", {"y"}, {}}));
}

TEST(Permission, TermsAndAddTerm) {
  Permission ex;
  ex.exclusion = ExclusionPermission{};
  ex.exclusion->include = PermissionTerm{"", "owner", {}, {}};
  // An exclusion yields two slots, include then exclude, even when one is unset; the unset one is
  // a null pointer, so callers must test each entry before using it.
  auto terms = ex.Terms();
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0]->rel_or_perm, "owner");
  EXPECT_EQ(terms[1], nullptr);

  Permission e2;
  e2.exclusion = ExclusionPermission{};
  e2.AddTerm({"", "a", {}, {}});
  e2.AddTerm({"", "b", {}, {}});
  // The first term goes to include and the second to exclude; a third replaces exclude, so adding
  // a, b, c leaves a and c.
  e2.AddTerm({"", "c", {}, {}});
  EXPECT_EQ(e2.exclusion->include->rel_or_perm, "a");
  EXPECT_EQ(e2.exclusion->exclude->rel_or_perm, "c");

  Permission u;
  // An engaged but empty list still makes this a union: the kind depends on which optional is set,
  // not on its size.
  u.union_ = PermissionTerms{};
  EXPECT_TRUE(u.IsUnion());
  EXPECT_TRUE(u.Terms().empty());
  u.AddTerm({"", "a", {}, {}});
  // Dropped as a duplicate despite its different subject types.
  u.AddTerm({"", "a", {"t"}, {}});
  EXPECT_EQ(u.union_->size(), 1u);

  Permission none;
  EXPECT_TRUE(none.Terms().empty());
}

TEST(Relation, TypesAndAddRef) {
  Relation r = Rel({{"user", ""}});
  r.AddRef({"user", ""});
  r.AddRef({"group", "member"});
  EXPECT_EQ(r.union_.size(), 2u);
  // Types reads the two resolved lists, not union_, so they must be filled before the checks
  // below.
  r.subject_types = {"user"};
  r.intermediates = {{"group", "member"}};
  EXPECT_EQ(r.Types(), (RelationRefs{{"user", ""}, {"group", "member"}}));
  EXPECT_TRUE(r.TypesContain({"group", "member"}));
  EXPECT_FALSE(r.TypesContain({"group", "owner"}));
  // user:* is accepted on the strength of the subject type user, though neither list holds a
  // wildcard. Plain group is refused, since group occurs solely as group#member.
  EXPECT_TRUE(r.TypesContain({"user", "*"}));
  EXPECT_FALSE(r.TypesContain({"group", ""}));
}

TEST(Object, Queries) {
  Model m = DocModel();
  const Object* doc = m.FindObject("doc");
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->HasRelation("viewer"));
  EXPECT_FALSE(doc->HasRelation("can_view"));
  EXPECT_TRUE(doc->HasPermission("can_view"));
  EXPECT_TRUE(doc->HasRelOrPerm("can_view"));
  EXPECT_FALSE(doc->HasRelOrPerm("nope"));
  EXPECT_EQ(m.FindObject("group")->SubjectTypes("member"), std::vector<ObjectName>{"user"});
  EXPECT_TRUE(doc->SubjectTypes("nope").empty());
}

TEST(RelationText, Forms) {
  EXPECT_EQ((RelationText{"doc", "1", "viewer", "group", "eng", "member"}.String()), "doc:1#viewer@group:eng#member");
  EXPECT_EQ((RelationText{"doc", "1", "viewer", "user", "alice", ""}.String()), "doc:1#viewer@user:alice");
}

// The cases also pin the order of the checks: the first has both an unknown type and a wildcard
// object id, and the id is what gets reported. An id of "**" passes because just the exact text
// "*" is a wildcard.
TEST(ValidateRelation, Table) {
  Model m = DocModel();
  struct Case {
    std::vector<std::string> args;  // on oid rn sn sid srn
    std::string want;               // empty: valid
  } cases[] = {
      {{"nope", "*", "viewer", "user", "a", ""},
       "E20010 invalid relation: [nope:*#viewer@user:a] object id cannot be a wildcard"},
      {{"doc", "**", "viewer", "user", "a", ""}, ""},
      {{"docs", "1", "viewer", "user", "alice", ""},
       "E20010 invalid relation: [docs:1#viewer@user:alice]: E20026 object type not found: docs"},
      {{"doc", "1", "can_view", "user", "alice", ""},
       "E20010 invalid relation: [doc:1#can_view@user:alice]: E20036 relation type not found: doc:can_view"},
      {{"doc", "1", "viewer", "doc", "2", ""},
       "E20010 invalid relation: [doc:1#viewer@doc:2] subject type 'doc' is not valid for relation 'doc:viewer'"},
      {{"doc", "1", "viewer", "group", "*", "member"},
       "E20010 invalid relation: [doc:1#viewer@group:*#member] wildcard assignment cannot include subject "
       "relation"},
      {{"doc", "1", "owner", "user", "*", ""},
       "E20010 invalid relation: [doc:1#owner@user:*] wildcard assignment of 'user' are not allowed on relation "
       "'doc:owner'"},
      {{"doc", "1", "viewer", "user", "*", ""}, ""},
      {{"doc", "1", "viewer", "group", "eng", "member"}, ""},
      {{"doc", "1", "viewer", "group", "eng", "owner"},
       "E20010 invalid relation: [doc:1#viewer@group:eng#owner] invalid assignment"},
      {{"doc", "1", "viewer", "group", "eng", ""},
       "E20010 invalid relation: [doc:1#viewer@group:eng] invalid assignment"},
      {{"doc", "1", "viewer", "user", "alice", ""}, ""},
  };
  for (const auto& c : cases) {
    const auto& a = c.args;
    auto st = m.ValidateRelation(a[0], a[1], a[2], a[3], a[4], a[5]);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.has_value()) << a[0] << a[2] << a[3] << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

std::vector<std::string> Texts(const std::vector<const RelationRef*>& refs) {
  std::vector<std::string> out;
  for (const auto* r : refs) out.push_back(r->String().value());
  return out;
}

TEST(StepRelation, FiltersAndSorts) {
  Model m = DocModel();
  const auto& doc = *m.FindObject("doc");
  const auto& viewer = doc.relations.at("viewer");
  // The union is declared as user, group#member, user:*; the result follows descending kind
  // number, 3, 2, 1.
  EXPECT_EQ(Texts(m.StepRelation(viewer, {"user"})), (std::vector<std::string>{"user:*", "group#member", "user"}));
  EXPECT_EQ(Texts(m.StepRelation(viewer)), (std::vector<std::string>{"user:*", "group#member", "user"}));
  const auto& grp = doc.relations.at("grp");
  // Direct group is dropped because it cannot lead to a user, while group#member stays because its
  // members resolve to user.
  EXPECT_EQ(Texts(m.StepRelation(grp, {"user"})), (std::vector<std::string>{"group#member", "user"}));
  EXPECT_EQ(Texts(m.StepRelation(grp, {"group"})), (std::vector<std::string>{"group#member", "group"}));
  EXPECT_TRUE(m.StepRelation(grp, {"doc"}).empty());
  // The result points into the model.
  EXPECT_EQ(m.StepRelation(viewer, {"user"}).back(), &viewer.union_[0]);
}

TEST(ModelJSON, ByteExactAndRoundTrip) {
  Model m;
  m.objects["user"];
  auto& doc = m.objects["doc"];
  doc.relations["viewer"] = Rel({{"user", ""}, {"group", "member"}});
  doc.relations["viewer"].subject_types = {"user"};
  doc.relations["viewer"].intermediates = {{"group", "member"}};
  Permission p;
  p.union_ = PermissionTerms{PermissionTerm{"parent", "viewer", {"user"}, {}}};
  doc.permissions["can"] = p;
  Permission ex;
  ex.exclusion = ExclusionPermission{PermissionTerm{"", "viewer", {}, {}}, std::nullopt};
  doc.permissions["ex"] = ex;
  // Empty strings, empty lists and the absent exclude are left out, whereas a type without content
  // is written as {} and missing metadata as null. Types come in map order, doc before user.
  const std::string want =
      R"({"version":5,"types":{"doc":{"relations":{"viewer":{"union":[{"object":"user"},{"object":"group",)"
      R"("relation":"member"}],"subject_types":["user"],"intermediates":[{"object":"group","relation":"member"}]}},)"
      R"("permissions":{"can":{"union":[{"base":"parent","rel_or_perm":"viewer","subject_types":["user"]}]},)"
      R"("ex":{"exclusion":{"include":{"rel_or_perm":"viewer"}}}}},"user":{}},"metadata":null})"
      "\n";
  EXPECT_EQ(m.JSON(), want);
  std::ostringstream os;
  ASSERT_TRUE(m.Write(os).has_value());
  EXPECT_EQ(os.str(), want);

  auto back = Model::FromJSON(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the JSON again covers the whole model, which has no equality operator of its own.
  EXPECT_EQ(back->JSON(), want);
  EXPECT_EQ(back->FindObject("doc")->relations.at("viewer").intermediates, (RelationRefs{{"group", "member"}}));
}

TEST(ModelJSON, Metadata) {
  Model m;
  m.metadata = Metadata{};
  m.metadata->etag = "123";
  auto ts = ParseRFC3339("2024-02-29T10:11:12.5+02:00");
  ASSERT_TRUE(ts.has_value());
  m.metadata->updated_at = *ts;
  EXPECT_EQ(m.JSON(), R"({"version":5,"types":{},"metadata":{"updated_at":"2024-02-29T10:11:12.5+02:00","etag":"123"}})"
                      "\n");
  auto back = Model::FromJSON(m.JSON());
  ASSERT_TRUE(back.has_value());
  // Equality includes the offset, so the +02:00 must survive the round trip and not be normalized
  // to UTC.
  EXPECT_EQ(back->metadata, m.metadata);
  EXPECT_FALSE(Model::FromJSON("{").has_value());
}

// Trailing zeros of the fraction are trimmed, .120 to .12. One second before the epoch checks
// negative seconds, and -01:30 checks that the local time and offset are printed back although the
// stored seconds are UTC.
TEST(RFC3339, FormatsAndParses) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2023-05-01T12:00:00.123456789Z", "2023-05-01T12:00:00.123456789Z"},
      {"2023-05-01T12:00:00.120Z", "2023-05-01T12:00:00.12Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2023-05-01T00:30:00-01:30", "2023-05-01T00:30:00-01:30"},
  };
  for (const auto& c : cases) {
    auto ts = ParseRFC3339(c.in);
    ASSERT_TRUE(ts.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339(*ts), c.out);
  }
  EXPECT_EQ(ParseRFC3339("2023-05-01T00:00:00Z")->seconds, 1682899200);
  // 02:00 at +02:00 is midnight UTC, hence the same seconds as above; the two Timestamps would
  // still compare unequal, with offsets of 120 and 0 minutes.
  EXPECT_EQ(ParseRFC3339("2023-05-01T02:00:00+02:00")->seconds, 1682899200);
  // In turn: empty text, a date without a time, month 13, no zone, and a stray character after the
  // zone.
  for (const char* bad : {"", "2023-05-01", "2023-13-01T00:00:00Z", "2023-05-01T00:00:00", "2023-05-01T00:00:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ostrel::azm
