/*
 * Drives the writer service over a real directory with the test manifest and then reads the
 * buckets directly, so the tests see what was stored and not just what was answered. Failures are
 * compared by error code through CodeOf. The cases cover etags and If-Match, the reach of a
 * delete, the two keys of a relation, and writers and readers running side by side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/eds/ds.h"
#include "internal/eds/testutil.h"

namespace ostrel::eds::v3 {
namespace {

using namespace ostrel::directory;  // NOLINT
using eds::testing::DirectoryFixture;
using eds::testing::RecordingCall;
using eds::testing::WithMetadata;

// Falls back to the message when the error carries no code, so a failed comparison still shows
// what went wrong.
std::string CodeOf(const Status& st) {
  if (st) return "ok";
  auto c = errors::UnwrapBrevaneError(st.error());
  return c ? (*c)->Code() : st.error().message();
}

// googletest builds a new fixture for each test, so each one starts with an empty store.
class EdsWriter : public ::testing::Test {
 protected:
  Status SetObject(const Context& ctx, const bdb::Object& o, SetObjectResponse* resp) {
    SetObjectRequest req;
    *req.mutable_object() = o;
    return fx_.writer().SetObject(ctx, req, resp);
  }
  static bdb::Object Obj(const std::string& type, const std::string& id) {
    bdb::Object o;
    o.set_type(type);
    o.set_id(id);
    return o;
  }
  // Bypasses the services. A failed read becomes an empty optional and not a test failure, because
  // several tests expect the object to be gone.
  std::optional<bdb::Object> Stored(const std::string& type, const std::string& id) {
    std::optional<bdb::Object> out;
    EXPECT_TRUE(fx_.dir().Store()->View([&](vornkv::Tx& tx) -> Status {
      auto o = bdb::Get<bdb::Object>(Context(), tx, bdb::ObjectsPath(), ds::ObjectKey(type, id));
      if (o) out = std::move(*o);
      return OkStatus();
    }));
    return out;
  }
  // Keys of both relation buckets.
  std::vector<std::string> RelationKeys() {
    std::vector<std::string> keys;
    EXPECT_TRUE(fx_.dir().Store()->View([&](vornkv::Tx& tx) -> Status {
      // Keys by object come first and keys by subject second, an order that
      // RelationsLiveUnderBothKeys relies on. One relation yields two entries.
      for (const bdb::Path* p : {&bdb::RelationsObjPath(), &bdb::RelationsSubPath()}) {
        OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<bdb::Relation>::New(Context(), tx, *p));
        while (it->Next()) keys.push_back(it->Key());
      }
      return OkStatus();
    }));
    return keys;
  }
  DirectoryFixture fx_;
};

TEST_F(EdsWriter, SetObjectEtagsAndIfMatch) {
  SetObjectResponse first;
  RecordingCall c1;
  // A new object is written whatever If-Match says.
  ASSERT_TRUE(SetObject(WithMetadata(&c1, {{"if-match", "123"}}), Obj("user", "ann"), &first));
  // Kept as the baseline: the later steps compare etag and times with this first version.
  const auto stored = Stored("user", "ann");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->etag().empty());
  EXPECT_EQ(first.result().etag(), stored->etag());

  // Unchanged: nothing written, the result carries the stored etag and creation time.
  SetObjectResponse same;
  ASSERT_TRUE(SetObject(Context(), Obj("user", "ann"), &same));
  EXPECT_EQ(same.result().etag(), stored->etag());
  EXPECT_EQ(same.result().created_at().SerializeAsString(), stored->created_at().SerializeAsString());
  // An unchanged update time is the proof that the second call wrote nothing; the etag alone would
  // be the same after a rewrite. The times are compared in serialised form because protobuf
  // messages have no equality operator.
  EXPECT_EQ(Stored("user", "ann")->updated_at().SerializeAsString(), stored->updated_at().SerializeAsString());

  // A different If-Match fails and changes nothing; the stored one passes.
  auto changed = Obj("user", "ann");
  changed.set_display_name("Ann");
  RecordingCall c2;
  SetObjectResponse refused;
  auto st = SetObject(WithMetadata(&c2, {{"if-match", "1"}}), changed, &refused);
  EXPECT_EQ(CodeOf(st), "E20013");
  EXPECT_NE(st.error().message().find("for object with type [user] and id [ann]"), std::string::npos);
  // The name is still empty, so the refused call left the store alone.
  EXPECT_EQ(Stored("user", "ann")->display_name(), "");
  RecordingCall c3;
  SetObjectResponse accepted;
  ASSERT_TRUE(SetObject(WithMetadata(&c3, {{"if-match", stored->etag()}}), changed, &accepted));
  EXPECT_EQ(Stored("user", "ann")->display_name(), "Ann");
  // New content gives a new etag, while the creation time checked next survives the update.
  EXPECT_NE(Stored("user", "ann")->etag(), stored->etag());
  EXPECT_EQ(Stored("user", "ann")->created_at().SerializeAsString(), stored->created_at().SerializeAsString());

  // Refused before any store access: no object, an id that could never be read, a type not in the model.
  SetObjectRequest empty;
  SetObjectResponse r;
  EXPECT_FALSE(fx_.writer().SetObject(Context(), empty, &r));
  EXPECT_EQ(CodeOf(SetObject(Context(), Obj("user", ""), &r)), "E20046");
  EXPECT_EQ(CodeOf(SetObject(Context(), Obj("robot", "r1"), &r)), "E20026");
}

// Writes four values in turn to one property of the same object. If an equal etag were enough to
// skip the write, a value that hashes like the one before it would never reach the store; this
// guards the content comparison in SetObject.
TEST_F(EdsWriter, PropertyChangesThatHashAlikeAreStillWritten) {
  auto withValue = [](const std::function<void(google::protobuf::Value&)>& set) {
    auto o = Obj("user", "ann");
    set((*o.mutable_properties()->mutable_fields())["a"]);
    return o;
  };
  // The explicit length of 1 in the last entry keeps the zero byte; built from a plain C string,
  // it would be empty.
  const std::vector<std::function<void(google::protobuf::Value&)>> sequence = {
      [](google::protobuf::Value& v) { v.set_number_value(0); },
      [](google::protobuf::Value& v) { v.set_null_value(google::protobuf::NULL_VALUE); },
      [](google::protobuf::Value& v) { v.set_bool_value(false); },
      [](google::protobuf::Value& v) { v.set_string_value(std::string("\0", 1)); },
  };
  for (size_t i = 0; i < sequence.size(); ++i) {
    const auto o = withValue(sequence[i]);
    SetObjectResponse resp;
    ASSERT_TRUE(SetObject(Context(), o, &resp));
    const auto stored = Stored("user", "ann");
    ASSERT_TRUE(stored);
    // After a skipped write the store would still hold the kind of the previous step, for example
    // a number where null is expected.
    EXPECT_EQ(stored->properties().fields().at("a").kind_case(), o.properties().fields().at("a").kind_case()) << i;
  }
}

TEST_F(EdsWriter, DeleteObjectWithRelationsReachesOnlyThatObject) {
  // The ids are chosen to catch a loose prefix match: "a|x" contains the key separator and "ab"
  // merely begins with "a".
  fx_.Object("doc", "a");
  fx_.Object("doc", "a|x");
  fx_.Rel("doc", "a", "viewer", "user", "ann");
  fx_.Rel("doc", "a|x", "viewer", "user", "ann");
  // Here doc:a is the subject, so this relation can only be found through the keys that start with
  // the subject. It goes although doc:ab itself is not deleted.
  fx_.Rel("doc", "ab", "parent", "doc", "a");
  fx_.Rel("doc", "d9", "parent", "doc", "a|x");
  DeleteObjectRequest req;
  req.set_object_type("doc");
  req.set_object_id("a");
  req.set_with_relations(true);
  DeleteObjectResponse resp;
  ASSERT_TRUE(fx_.writer().DeleteObject(Context(), req, &resp));
  EXPECT_FALSE(Stored("doc", "a"));
  EXPECT_TRUE(Stored("doc", "a|x"));
  const auto keys = RelationKeys();
  // Both relations of doc:"a|x" remain, under both of their keys; none of doc:a does.
  EXPECT_EQ(keys.size(), 4u);
  // The separator inside an id is escaped in the key, which is what keeps doc:"a|x" apart from a
  // key that starts with doc:a and a real separator.
  for (const auto& k : keys) EXPECT_NE(k.find("a\\|x"), std::string::npos) << k;

  // Deleting a missing object: fine without If-Match, refused with one.
  req.set_object_id("nothing");
  EXPECT_TRUE(fx_.writer().DeleteObject(Context(), req, &resp));
  RecordingCall call;
  // A missing object has no etag, so no If-Match value can agree with it.
  EXPECT_EQ(CodeOf(fx_.writer().DeleteObject(WithMetadata(&call, {{"if-match", "1"}}), req, &resp)), "E20013");
}

TEST_F(EdsWriter, RelationsLiveUnderBothKeys) {
  fx_.Rel("doc", "d1", "viewer", "group", "g1", "member");
  // The first key runs object, relation, subject; the second swaps object and subject. The subject
  // relation stands last in both.
  EXPECT_EQ(RelationKeys(),
            (std::vector<std::string>{"doc:d1|viewer|group:g1|member", "group:g1|viewer|doc:d1|member"}));
  // Setting it again writes nothing and keeps the etag.
  SetRelationRequest again;
  auto* r = again.mutable_relation();
  r->set_object_type("doc");
  r->set_object_id("d1");
  r->set_relation("viewer");
  r->set_subject_type("group");
  r->set_subject_id("g1");
  r->set_subject_relation("member");
  SetRelationResponse resp;
  ASSERT_TRUE(fx_.writer().SetRelation(Context(), again, &resp));
  EXPECT_FALSE(resp.result().etag().empty());
  RecordingCall call;
  SetRelationResponse refused;
  // The relation is identical to the stored one, yet the call fails: If-Match is tested before the
  // writer notices that nothing would change.
  auto st = fx_.writer().SetRelation(WithMetadata(&call, {{"if-match", "42"}}), again, &refused);
  EXPECT_EQ(CodeOf(st), "E20013");
  EXPECT_NE(st.error().message().find("objectType [doc], objectId [d1], relation [viewer], subjectType [group], "
                                      "SubjectId [g1]"),
            std::string::npos);

  DeleteRelationRequest del;
  del.set_object_type("doc");
  del.set_object_id("d1");
  del.set_relation("viewer");
  // The model lets a user be a viewer, so user:g1 passes validation; its key just differs from
  // that of the stored group:g1.
  del.set_subject_type("user");
  del.set_subject_id("g1");
  DeleteRelationResponse dresp;
  // A relation that is not stored: deleting it succeeds and changes nothing.
  ASSERT_TRUE(fx_.writer().DeleteRelation(Context(), del, &dresp));
  EXPECT_EQ(RelationKeys().size(), 2u);
  // Without its subject relation the group is no subject the model allows.
  del.set_subject_type("group");
  // Refused by validation, before any key is deleted, so the relation is still there for the next
  // call.
  EXPECT_EQ(CodeOf(fx_.writer().DeleteRelation(Context(), del, &dresp)), "E20010");
  del.set_subject_relation("member");
  ASSERT_TRUE(fx_.writer().DeleteRelation(Context(), del, &dresp));
  EXPECT_TRUE(RelationKeys().empty());

  // Relations the model does not allow are refused.
  SetRelationRequest bad = again;
  bad.mutable_relation()->set_relation("nosuch");
  EXPECT_EQ(CodeOf(fx_.writer().SetRelation(Context(), bad, &resp)), "E20036");
  bad.mutable_relation()->set_relation(" ");
  EXPECT_FALSE(fx_.writer().SetRelation(Context(), bad, &resp));
}

// Four writers each fill their own document, d0 to d3, with 25 users while two readers query the
// same store.
TEST_F(EdsWriter, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 4, kPerWriter = 25;
  std::atomic<bool> done{false};
  // Threads only count their failures; the one assertion on the total runs after they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is copied because the loop changes it while the thread runs. The other captures are
    // references to locals that outlive the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        SetRelationRequest req;
        auto* r = req.mutable_relation();
        r->set_object_type("doc");
        r->set_object_id("d" + std::to_string(w));
        r->set_relation("viewer");
        r->set_subject_type("user");
        r->set_subject_id("u" + std::to_string(i));
        SetRelationResponse resp;
        if (!fx_.writer().SetRelation(Context(), req, &resp)) failures.fetch_add(1);
      }
    });
  }
  for (int rd = 0; rd < 2; ++rd) {
    threads.emplace_back([&] {
      while (!done.load()) {
        CheckRequest req;
        req.set_object_type("doc");
        req.set_object_id("d0");
        req.set_relation("can_view");
        req.set_subject_type("user");
        req.set_subject_id("u0");
        CheckResponse resp;
        // Only the status matters here: the answer depends on whether u0 has been written to d0
        // yet.
        if (!fx_.reader().Check(Context(), req, &resp)) failures.fetch_add(1);
        GetRelationsRequest all;
        all.set_object_type("doc");
        all.set_object_id("d1");
        GetRelationsResponse rels;
        if (!fx_.reader().GetRelations(Context(), all, &rels)) failures.fetch_add(1);
      }
    });
  }
  // The first four threads are the writers. They are joined before `done` is set, so the readers
  // overlap with every write; joining the readers first would hang, as they loop until `done`.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  // 2 keys for each of 4 * 25 relations is 200; a lost or half-written relation would lower the
  // number.
  EXPECT_EQ(RelationKeys().size(), size_t{2 * kWriters * kPerWriter});
  CheckRequest req;
  // The last relation of the last writer, d3 with u24. The stored relation is "viewer", so a
  // positive "can_view" also shows that the permission is worked out from it.
  req.set_object_type("doc");
  req.set_object_id("d3");
  req.set_relation("can_view");
  req.set_subject_type("user");
  req.set_subject_id("u24");
  CheckResponse resp;
  ASSERT_TRUE(fx_.reader().Check(Context(), req, &resp));
  EXPECT_TRUE(resp.check());
}

}  // namespace
}  // namespace ostrel::eds::v3
