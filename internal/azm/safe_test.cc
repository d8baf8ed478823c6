/*
 * Exercises the validators, the batch expansion and the etags against a small model built from an
 * inline manifest. Errors are compared as full message text, so the tests fix the code, the
 * wording and also which rule is reported first. Passing a null holder singles out the presence
 * rules, while a Cache over the loaded model brings in the lookups.
 */
#include "internal/azm/safe.h"

#include <gtest/gtest.h>

#include "internal/azm/manifest.h"

// The display name is deprecated in the API but still part of the object etag.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel::azm::safe {
namespace {

// The model has what the tests need: viewer is a relation on doc that takes users or group
// members, and can_view is a permission, so a name can exist on doc without being a relation.
std::shared_ptr<const Model> Loaded() {
  auto r = Load(R"(
types:
  user: {}
  group:
    relations:
      member: user
  doc:
    relations:
      viewer: user | group#member
    permissions:
      can_view: viewer
)");
  return std::make_shared<const Model>(std::move(*r.model));
}

// Success becomes the empty string, so one kind of comparison covers both passing and failing
// cases.
std::string Msg(const Status& st) { return st.has_value() ? "" : st.error().message(); }

ObjectIdentifier Id(std::string t, std::string i) {
  ObjectIdentifier o;
  o.set_object_type(t);
  o.set_object_id(i);
  return o;
}

TEST(Safe, ObjectIdentifiersAndSelectors) {
  Cache holder(Loaded());
  auto blank = Id("   ", "x");
  EXPECT_EQ(Msg(ValidateObjectIdentifier(&blank, nullptr)), "E20046 invalid argument object identifier: type");
  // A tab counts as blank, just as the spaces above do.
  auto tab = Id("user", "\t");
  EXPECT_EQ(Msg(ValidateObjectIdentifier(&tab, nullptr)), "E20046 invalid argument object identifier: id");
  EXPECT_EQ(Msg(ValidateObjectIdentifier(nullptr, nullptr)),
            "E20046 invalid argument object identifier: not set (nil)");
  auto unknown = Id("team", "t1");
  EXPECT_EQ(Msg(ValidateObjectIdentifier(&unknown, &holder)), "E20026 object type not found: team");
  // A wholly blank selector passes even with a model, because the type lookup is skipped when no
  // type is set.
  auto none = Id("", "");
  EXPECT_EQ(Msg(ValidateObjectSelector(&none, &holder)), "");
  auto id_only = Id("", "x");
  EXPECT_EQ(Msg(ValidateObjectSelector(&id_only, &holder)), "E20047 invalid argument object selector: type");
}

TEST(Safe, ChecksAndGraphs) {
  Cache holder(Loaded());
  graph::CheckRequest c;
  c.set_object_type("doc");
  c.set_object_id("1");
  c.set_relation("can_view");
  c.set_subject_type("user");
  c.set_subject_id("ann");
  // Passes through the permission, since doc has no relation called can_view.
  EXPECT_EQ(Msg(ValidateCheck(&c, &holder)), "");
  c.set_relation("nope");
  EXPECT_EQ(Msg(ValidateCheck(&c, &holder)), "E20036 relation type not found: relation: doc#nope");
  // The relation is still "nope", yet the id error is the one reported: the object is tested
  // before the relation.
  c.set_object_id(" ");
  EXPECT_EQ(Msg(ValidateCheck(&c, &holder)), "E20046 invalid argument object identifier: id: object_type");
  EXPECT_EQ(Msg(ValidateCheck(nullptr, &holder)), "E20040 invalid request instance: check");

  // Types and relation are all valid here, so the failure comes from the last rule, that one side
  // must have an id.
  graph::GetGraphRequest g;
  g.set_object_type("doc");
  g.set_relation("viewer");
  g.set_subject_type("user");
  EXPECT_EQ(Msg(ValidateGetGraph(&g, &holder)), "E20015 invalid argument: object_id or subject_id must be specified");
  g.set_subject_id("ann");
  EXPECT_EQ(Msg(ValidateGetGraph(&g, &holder)), "");
}

TEST(Safe, RelationsAndObjects) {
  Cache holder(Loaded());
  mempool::RelationIdentifier r;
  r.set_object_type("doc");
  r.set_object_id("1");
  r.set_relation("can_view");
  r.set_subject_type("user");
  r.set_subject_id("ann");
  // The same name passes in a check, but a stored relation can't use a permission.
  EXPECT_EQ(Msg(ValidateRelation(&r, &holder)), "E20036 relation type not found: doc:can_view");
  r.set_relation("viewer");
  EXPECT_EQ(Msg(ValidateRelation(&r, &holder)), "");
  r.set_subject_type("group");
  // The subject relation is looked up on group, the subject type, and not on doc.
  r.set_subject_relation("owner");
  EXPECT_EQ(Msg(ValidateRelation(&r, &holder)), "E20036 relation type not found: group:owner");
  // Now the subject is group#member, which the manifest lists for viewer.
  r.set_subject_relation("member");
  EXPECT_EQ(Msg(ValidateRelation(&r, &holder)), "");

  mempool::RelationIdentifier q;
  // A name without its type is refused before any model lookup.
  q.set_subject_relation("member");
  EXPECT_EQ(Msg(ValidateRelations(&q, &holder)), "E20010 invalid relation: subject type not set");
  q.clear_subject_relation();
  q.set_relation("viewer");
  EXPECT_EQ(Msg(ValidateRelations(&q, &holder)), "E20010 invalid relation: object type not set");

  ObjectMsg o;
  o.set_type("team");
  EXPECT_EQ(Msg(ValidateObject(&o, &holder)), "E20026 object type not found: team");
  // The properties are filled in even though validation failed on the unknown type.
  EXPECT_TRUE(o.has_properties());
}

TEST(Safe, CheckRequestsAndFlags) {
  ChecksRequest req;
  req.mutable_default_()->set_object_type("doc");
  req.mutable_default_()->set_relation("can_view");
  auto* a = req.add_checks();
  a->set_object_id("1");
  a->set_subject_type("user");
  a->set_subject_id("ann");
  // Set here to show that the expanded check does not carry it over.
  a->set_trace(true);
  auto* b = req.add_checks();
  // Overrides the default type; the relation is left empty and so comes from the default.
  b->set_object_type("folder");
  b->set_object_id("2");
  auto out = CheckRequests(req);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].object_type(), "doc");
  EXPECT_EQ(out[0].relation(), "can_view");
  EXPECT_FALSE(out[0].trace());
  EXPECT_EQ(out[1].object_type(), "folder");

  // Made on demand: the consumer stops after the first.
  int seen = 0;
  SafeChecks(&req).CheckRequests([&](graph::CheckRequest&& r) {
    EXPECT_EQ(r.object_id(), "1");
    ++seen;
    // Returning false after the first check must keep the second from being made, so seen stays at
    // 1.
    return false;
  });
  EXPECT_EQ(seen, 1);
  ChecksRequest bare;
  bare.add_checks()->set_object_id("x");
  // Wrapping alone changes the caller's message, before any method is called.
  SafeChecks wrapped(&bare);
  EXPECT_TRUE(bare.has_default_());

  GetRelationsRequest g;
  EXPECT_FALSE(HasSubjectRelation(g));
  EXPECT_FALSE(GetRelations(g).HasSubjectRelation());
  // The subject relation is still empty; the flag by itself brings it into the filter.
  g.set_with_empty_subject_relation(true);
  EXPECT_TRUE(HasSubjectRelation(g));
  EXPECT_TRUE(GetRelations(g).HasSubjectRelation());
  EXPECT_TRUE(GetRelation(brevane::directory::reader::v3::GetRelationRequest{}).HasSubjectRelation());
}

TEST(Safe, Etags) {
  // With all fields empty no byte is hashed, so the result is the FNV start value in decimal.
  EXPECT_EQ(RelationHash(mempool::RelationIdentifier{}), "14695981039346656037");
  // Both objects get the same fields, but their properties are inserted in opposite order, which
  // must not affect the etag.
  ObjectMsg a, b;
  for (auto* o : {&a, &b}) {
    o->set_type("user");
    o->set_id("ann");
    o->set_display_name("Ann");
  }
  (*a.mutable_properties()->mutable_fields())["x"].set_number_value(1);
  (*a.mutable_properties()->mutable_fields())["y"].set_string_value("s");
  (*b.mutable_properties()->mutable_fields())["y"].set_string_value("s");
  (*b.mutable_properties()->mutable_fields())["x"].set_number_value(1);
  EXPECT_EQ(ObjectHash(a), ObjectHash(b));
  // One letter more in the display name is enough to change the etag.
  b.set_display_name("Anne");
  EXPECT_NE(ObjectHash(a), ObjectHash(b));
  // Both relations feed the bytes "ab" to the hash: r1 from its id alone, r2 as id "a" followed by
  // type "b".
  mempool::RelationIdentifier r1, r2;
  r1.set_object_id("ab");
  r2.set_object_id("a");
  r2.set_object_type("b");
  EXPECT_EQ(RelationHash(r1), RelationHash(r2));  // no separators, as the stored etags expect
}

}  // namespace
}  // namespace ostrel::azm::safe
