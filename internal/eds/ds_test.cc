/*
 * Checks the key layout, the prefix and value filters and the store operations of the directory
 * layer. The key and filter tests need no store: they build identifiers, view them through
 * RelationKey and compare the resulting text, bucket or predicate answer. The store tests share a
 * fixture that owns a directory, and run stamping, counting and manifest deletion inside its
 * transactions. Expected keys are spelled out literally, so a change to the separators, the
 * escaping or the order of parts shows up here.
 */
#include "internal/eds/ds.h"

#include <gtest/gtest.h>

#include "internal/eds/testutil.h"

namespace ostrel::eds::ds {
namespace {

// Takes the object side first, then the relation, then the subject side. An omitted subject
// relation is stored as an empty string, which FromIdentifier treats as not asked for.
RelationIdentifier Id(std::string ot, std::string oid, std::string rel, std::string st, std::string sid,
                      std::string srel = "") {
  RelationIdentifier r;
  r.set_object_type(ot);
  r.set_object_id(oid);
  r.set_relation(rel);
  r.set_subject_type(st);
  r.set_subject_id(sid);
  r.set_subject_relation(srel);
  return r;
}

TEST(EdsKeys, LayoutOfObjectAndRelationKeys) {
  struct Case {
    RelationIdentifier id;
    std::string obj, sub;
  };
  const std::vector<Case> cases = {
      {Id("doc", "d1", "viewer", "user", "beth"), "doc:d1|viewer|user:beth", "user:beth|viewer|doc:d1"},
      {Id("doc", "d1", "viewer", "group", "g1", "member"), "doc:d1|viewer|group:g1|member",
       "group:g1|viewer|doc:d1|member"},
      // Separators inside ids are escaped, so that the two relations below keep apart.
      {Id("doc", "d1", "viewer", "group", "g1|member"), "doc:d1|viewer|group:g1\\|member",
       "group:g1\\|member|viewer|doc:d1"},
      {Id("doc", "a:b\\", "viewer", "user", "x"), "doc:a\\:b\\\\|viewer|user:x", "user:x|viewer|doc:a\\:b\\\\"},
  };
  for (const auto& c : cases) {
    // The key only points at c.id, so the identifier has to outlive it; here the cases vector
    // holds it for the whole loop.
    const auto k = RelationKey::FromIdentifier(&c.id);
    EXPECT_EQ(k.ObjKey(), c.obj);
    EXPECT_EQ(k.SubKey(), c.sub);
  }
  EXPECT_EQ(ObjectKey("user", "bob"), "user:bob");
  EXPECT_EQ(ObjectIdentifierKey("user", ""), "user:");
  EXPECT_EQ(ObjectKey("user", ""), "user:");
  // The closing bar ends the prefix at the whole id: without it, doc:a would also take in the
  // relations of an object doc:ab.
  EXPECT_EQ(ObjectRelationPrefix("doc", "a"), "doc:a|");
  // An id with a separator never extends the prefix of another object.
  EXPECT_NE(ObjectRelationPrefix("doc", "a|x").rfind(ObjectRelationPrefix("doc", "a"), 0), 0u);
}

// Unescaped, both identifiers of the first pair would give doc:d1|viewer|group:g1|member. With
// escapes the bar inside the id reads \| while the bar before a real subject relation stays bare.
// The backslash has to be escaped too, or an id ending in one would make the separator after it
// look like part of the id.
TEST(EdsKeys, EscapedKeysNeverCollide) {
  // Pairs of distinct identifiers whose unescaped keys would be the same.
  const std::vector<std::pair<RelationIdentifier, RelationIdentifier>> pairs = {
      {Id("doc", "d1", "viewer", "group", "g1|member"), Id("doc", "d1", "viewer", "group", "g1", "member")},
      {Id("doc", "a|viewer", "x", "user", "u"), Id("doc", "a", "viewer|x", "user", "u")},
      {Id("doc", "a\\", "r", "user", "u"), Id("doc", "a\\|r", "", "user", "u")},
  };
  for (const auto& [a, b] : pairs) {
    const auto ka = RelationKey::FromIdentifier(&a);
    const auto kb = RelationKey::FromIdentifier(&b);
    EXPECT_NE(ka.ObjKey(), kb.ObjKey());
    EXPECT_NE(ka.SubKey(), kb.SubKey());
  }
}

// A prefix can hold only leading parts without a gap. With the relation missing, the second case
// stops at doc:d1| although the subject is known, leaving the subject to the value test. The
// object side is chosen when it is complete, even if the subject is complete as well; a type
// without an id does not count, so the last case scans by subject.
TEST(EdsFilters, PrefixesEndAfterTheLastKnownPart) {
  struct Case {
    RelationIdentifier id;
    std::string prefix;
    const bdb::Path* path;
  };
  const std::vector<Case> cases = {
      {Id("doc", "d1", "viewer", "", ""), "doc:d1|viewer|", &bdb::RelationsObjPath()},
      {Id("doc", "d1", "", "user", "bob"), "doc:d1|", &bdb::RelationsObjPath()},
      {Id("doc", "d1", "viewer", "user", "bob"), "doc:d1|viewer|user:bob", &bdb::RelationsObjPath()},
      {Id("doc", "d1", "viewer", "user", ""), "doc:d1|viewer|user:", &bdb::RelationsObjPath()},
      {Id("", "", "viewer", "user", "bob"), "user:bob|viewer|", &bdb::RelationsSubPath()},
      {Id("doc", "", "", "user", "bob"), "user:bob|", &bdb::RelationsSubPath()},
  };
  for (const auto& c : cases) {
    std::string buf;
    auto p = RelationKey::FromIdentifier(&c.id).PathAndFilter(buf);
    ASSERT_TRUE(p);
    EXPECT_EQ(buf, c.prefix);
    // Compares the paths themselves, not their addresses.
    EXPECT_EQ(*p, *c.path);
  }
  // Only a relation name: every relation is a candidate for Filter, an error for PathAndFilter.
  const auto only = Id("", "", "viewer", "", "");
  std::string buf;
  auto p = RelationKey::FromIdentifier(&only).PathAndFilter(buf);
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::UnwrapBrevaneError(p.error())->SameAs(ErrNoCompleteObjectIdentifier()));
  EXPECT_TRUE(buf.empty());
  bdb::ValueFilter pred;
  EXPECT_EQ(RelationKey::FromIdentifier(&only).Filter(buf, &pred), bdb::RelationsObjPath());
  EXPECT_TRUE(buf.empty());
  // A blank id is complete for Filter, not for PathAndFilter.
  const auto blank = Id("doc", " ", "", "", "");
  // The single space is trimmed away before the completeness test here, whereas Filter takes the
  // id as it stands and writes the space into the prefix.
  buf.clear();
  EXPECT_FALSE(RelationKey::FromIdentifier(&blank).PathAndFilter(buf));
  // The filters append to the buffer, so text left from an earlier call would end up in front of
  // the next prefix.
  buf.clear();
  (void)RelationKey::FromIdentifier(&blank).Filter(buf, &pred);
  EXPECT_EQ(buf, "doc: |");
}

// A key prefix alone is too wide: doc:d1|viewer|user:bob is also the start of the key for bobby,
// so the predicate has to compare whole fields. The subject relation is compared only when the
// flag is set, and then an empty one matches only relations without a subject relation.
TEST(EdsFilters, PredicatesMatchExactly) {
  const auto bobby = Id("doc", "d1", "viewer", "user", "bobby");
  const auto member = Id("doc", "d1", "viewer", "group", "g1", "member");
  const auto plain = Id("doc", "d1", "viewer", "group", "g1");
  struct Case {
    RelationKey query;
    const RelationIdentifier* candidate;
    bool want;
  };
  // The keys in the table point at these named queries, which therefore must stay alive until the
  // loop is done.
  const auto qBob = Id("doc", "d1", "viewer", "user", "bob");
  const auto qGroup = Id("doc", "d1", "viewer", "group", "g1");
  const auto qMember = Id("doc", "d1", "viewer", "group", "g1", "member");
  const std::vector<Case> cases = {
      {RelationKey::FromIdentifier(&qBob), &bobby, false},
      {RelationKey::FromIdentifier(&qGroup), &member, true},  // subject relation not asked for
      {RelationKey(&qGroup, true), &member, false},           // asked for none
      {RelationKey(&qGroup, true), &plain, true},
      {RelationKey::FromIdentifier(&qMember), &member, true},
      {RelationKey::FromIdentifier(&qMember), &plain, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    bdb::ValueFilter pred;
    std::string buf;
    (void)cases[i].query.Filter(buf, &pred);
    EXPECT_EQ(pred(*cases[i].candidate), cases[i].want) << i;
  }
}

// GoogleTest constructs a new fixture object for each test, so fx_ is set up again every time.
class EdsOperations : public ::testing::Test {
 protected:
  eds::testing::DirectoryFixture fx_;
  bdb::VornDB& store() { return *fx_.dir().Store(); }
};

TEST_F(EdsOperations, StampingKeepsCreationTimeAndStoredEtag) {
  Object o;
  o.set_type("user");
  o.set_id("ann");
  // The etag and creation time given here are a caller's values, which stamping must replace
  // because no stored record backs them.
  o.set_etag("123");
  o.mutable_created_at()->set_seconds(5);
  ASSERT_TRUE(store().Update([&](vornkv::Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(UpdateMetadataObject(Context(), tx, bdb::ObjectsPath(), "user:ann", &o));
    EXPECT_EQ(o.etag(), "");
    // Equal serialized bytes mean equal seconds and nanos, so a new record must get the very same
    // instant in both fields.
    EXPECT_EQ(o.created_at().SerializeAsString(), o.updated_at().SerializeAsString());
    // Set after stamping and before the write, so that 777 is the etag the next stamping finds in
    // the store.
    o.set_etag("777");
    return bdb::Set(Context(), tx, bdb::ObjectsPath(), "user:ann", o);
  }));
  const auto created = o.created_at().SerializeAsString();
  Object again;
  again.set_type("user");
  again.set_id("ann");
  again.set_etag("1");
  // Stamps without writing: the results checked below come from the record stored by the first
  // transaction.
  ASSERT_TRUE(store().Update([&](vornkv::Tx& tx) -> Status {
    return UpdateMetadataObject(Context(), tx, bdb::ObjectsPath(), "user:ann", &again);
  }));
  EXPECT_EQ(again.created_at().SerializeAsString(), created);
  EXPECT_EQ(again.etag(), "777");
  // A stored record without etag: the caller's etag is not taken over.
  ASSERT_TRUE(store().Update([&](vornkv::Tx& tx) -> Status {
    Object bare;
    bare.set_type("user");
    bare.set_id("old");
    // Written before the etag is set on the local copy, so the stored record has none; the
    // stamping below reads it back within the same transaction.
    OSTREL_RETURN_IF_ERROR(bdb::Set(Context(), tx, bdb::ObjectsPath(), "user:old", bare));
    bare.set_etag("555");
    OSTREL_RETURN_IF_ERROR(UpdateMetadataObject(Context(), tx, bdb::ObjectsPath(), "user:old", &bare));
    EXPECT_EQ(bare.etag(), "");
    return OkStatus();
  }));
}

// The four doc relations split into three viewers and one owner. No doc object is stored, so
// obj_count stays 0 although relations name d1 and d2. The wildcard subject is counted under its
// own key user:*, which leaves the plain user entry at 1 for ann.
TEST_F(EdsOperations, StatisticsCountByTypeRelationAndSubject) {
  fx_.Object("user", "ann");
  fx_.Object("user", "bob");
  fx_.Rel("doc", "d1", "viewer", "user", "ann");
  fx_.Rel("doc", "d1", "viewer", "user", "*");
  fx_.Rel("doc", "d1", "viewer", "group", "g1", "member");
  fx_.Rel("doc", "d2", "owner", "user", "ann");
  ASSERT_TRUE(store().View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto s, CalculateStats(Context(), tx));
    EXPECT_EQ(s.object_types["user"].obj_count, 2);
    auto& viewer = s.object_types["doc"].relations["viewer"];
    EXPECT_EQ(s.object_types["doc"].count, 4);
    EXPECT_EQ(s.object_types["doc"].obj_count, 0);
    EXPECT_EQ(viewer.count, 3);
    EXPECT_EQ(s.object_types["doc"].relations["owner"].count, 1);
    EXPECT_EQ(viewer.subject_types["user"].count, 1);
    EXPECT_EQ(viewer.subject_types["user:*"].count, 1);
    EXPECT_EQ(viewer.subject_types["group"].count, 1);
    EXPECT_EQ(viewer.subject_types["group"].subject_relations["member"].count, 1);
    return OkStatus();
  }));
}

// An object and a relation are stored first so that the deletion has records to remove. All steps
// share one write transaction, so the later reads see the deletion before it is committed.
TEST_F(EdsOperations, ManifestDeleteEmptiesEveryBucket) {
  fx_.Object("user", "ann");
  fx_.Rel("doc", "d1", "viewer", "user", "ann");
  ASSERT_TRUE(store().Update([&](vornkv::Tx& tx) -> Status {
    auto m = Manifest::Get(Context(), tx);
    EXPECT_TRUE(m);
    // Shows that a manifest with content was there beforehand; otherwise finding none after the
    // deletion would prove nothing.
    EXPECT_NE(m->body.data().find("can_view"), std::string::npos);
    OSTREL_RETURN_IF_ERROR(Manifest::Delete(Context(), tx));
    for (const bdb::Path* p :
         {&bdb::ManifestPath(), &bdb::ObjectsPath(), &bdb::RelationsObjPath(), &bdb::RelationsSubPath()}) {
      OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, bdb::SetBucket(tx, *p));
      // First fails on a bucket without keys, which is how emptiness is tested; the path in the
      // message tells which bucket still holds something.
      EXPECT_FALSE(b->Cursor().First().ok()) << bdb::PathString(*p);
    }
    auto gone = Manifest::Get(Context(), tx);
    EXPECT_TRUE(!gone && bdb::IsNotFound(gone.error()));
    // A manifest without metadata stores a model with an empty etag and the epoch.
    Manifest bare;
    // The etag and update time come from the manifest object it is called on, not from the store
    // or the model passed in, so default metadata gives an empty etag and zero seconds.
    OSTREL_RETURN_IF_ERROR(bare.SetModel(Context(), tx, azm::Model()));
    OSTREL_ASSIGN_OR_RETURN(auto model, Manifest::GetModel(Context(), tx));
    EXPECT_TRUE(model.metadata.has_value());
    EXPECT_EQ(model.metadata->etag, "");
    EXPECT_EQ(model.metadata->updated_at.seconds, 0);
    return OkStatus();
  }));
}

}  // namespace
}  // namespace ostrel::eds::ds
