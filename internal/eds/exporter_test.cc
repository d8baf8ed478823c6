/*
 * Runs the exporter against a real store in a temporary directory and compares the messages it
 * streams with expected texts, or with expected bytes. The fixture opens the store, seeds its
 * buckets and wraps one export call, so a test picks option bits and looks at the responses and
 * the final status. The byte-level test replaces the seeded records with hand-encoded ones and
 * takes a plain decode and encode as its reference. The last test breaks the client stream, a
 * stored value and a bucket in turn, each step working on the store the one before it left.
 */
#include "internal/eds/exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/eds/ds.h"
#include "internal/eds/importer_testutil.h"

namespace ostrel::eds {
namespace {

using ::testing::ElementsAre;
using namespace ostrel::eds::access_testing;  // NOLINT
using directory::ExportRequest;
using directory::ExportResponse;

class ExporterTest : public ::testing::Test {
 protected:
  // The keys are written out of order on purpose of the checks below: bob goes in before ann and
  // viewer before owner, while the expected lists are in key order. The object-first bucket gets
  // both relations and the subject-first bucket only ann's, so an export that walked the latter
  // would come out one short.
  void SetUp() override {
    dir_ = TempDir("exporter");
    store_ = OpenStore((dir_ / "directory.db").string());
    exporter_ = std::make_unique<Exporter>(logger::Logger(), store_);
    bdb::Object named = Obj("user", "bob");
    (*named.mutable_properties()->mutable_fields())["display_name"].set_string_value("Bob B.");
    Put(bdb::ObjectsPath(), "user:bob", named);
    Put(bdb::ObjectsPath(), "user:ann", Obj("user", "ann"));
    Put(bdb::ObjectsPath(), "doc:d1", Obj("doc", "d1"));
    Put(bdb::RelationsObjPath(), "doc:d1|viewer|user:bob", Rel("doc", "d1", "viewer", "user", "bob"));
    Put(bdb::RelationsObjPath(), "doc:d1|owner|user:ann", Rel("doc", "d1", "owner", "user", "ann"));
    Put(bdb::RelationsSubPath(), "user:ann|owner|doc:d1", Rel("doc", "d1", "owner", "user", "ann"));
  }
  void TearDown() override {
    // The database is closed before its directory is removed, as its file lies in there.
    store_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Stores the bytes under the key exactly as given, with no check that the key matches the
  // message. A failed assertion leaves only this helper, not the test that called it.
  void Put(const bdb::Path& p, const std::string& key, const google::protobuf::Message& m) {
    ASSERT_THAT(store_->Update([&](vornkv::Tx& tx) { return bdb::SetKey(tx, p, key, m.SerializeAsString()); }), IsOk());
  }
  // Without `result` the export is expected to succeed; with it the caller judges the status.
  // Passing `raw` lets a test set up write failures beforehand and read the undecoded messages
  // afterwards.
  std::vector<ExportResponse> Export(uint32_t options, Status* result = nullptr, FakeStream* raw = nullptr) {
    FakeStream own;
    FakeStream& s = raw != nullptr ? *raw : own;
    ExportRequest req;
    req.set_options(options);
    req.mutable_start_from()->set_seconds(4102444800);  // 2100: never consulted
    directory::wire::Stream<ExportRequest, ExportResponse> stream(s);
    Status st = exporter_->Export(Context(), req, stream);
    if (result != nullptr) {
      *result = st;
    } else {
      // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
      // returns a value.
      EXPECT_THAT(st, IsOk());
    }
    return s.Sent<ExportResponse>();
  }
  // "o:<type>:<id>", "r:<object-first text>" or "s:<stats JSON>" per message.
  static std::vector<std::string> Texts(const std::vector<ExportResponse>& msgs) {
    // A message of none of the three kinds adds no text, so the result can be shorter than the
    // input.
    std::vector<std::string> out;
    for (const auto& m : msgs) {
      if (m.has_object()) {
        out.push_back("o:" + m.object().type() + ":" + m.object().id());
      } else if (m.has_relation()) {
        const auto& r = m.relation();
        out.push_back("r:" + r.object_type() + ":" + r.object_id() + "#" + r.relation() + "@" + r.subject_type() + ":" +
                      r.subject_id());
      } else if (m.has_stats()) {
        out.push_back("s:" + m.stats().ShortDebugString());
      }
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<bdb::VornDB> store_;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(ExporterTest, OptionBitsChooseWhatIsSent) {
  const std::vector<std::string> objects = {"o:doc:d1", "o:user:ann", "o:user:bob"};
  const std::vector<std::string> relations = {"r:doc:d1#owner@user:ann", "r:doc:d1#viewer@user:bob"};
  std::vector<std::string> all = objects;
  all.insert(all.end(), relations.begin(), relations.end());
  // 24 is 8 | 16: both kinds go out, the objects before the relations.
  EXPECT_EQ(Texts(Export(24)), all);
  EXPECT_EQ(Texts(Export(8)), objects);
  EXPECT_EQ(Texts(Export(16)), relations);
  EXPECT_TRUE(Export(0).empty());
  EXPECT_TRUE(Export(1 | 2 | 4 | 32).empty());

  // The statistics bit alone still yields one message, with no fields in it.
  auto stats = Export(64);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats[0].has_stats());
  EXPECT_TRUE(stats[0].stats().fields().empty());
  // 88 is 64 | 24. The data bits now choose what is counted and no records are sent: two user
  // objects, and two relations on doc:d1.
  auto full = Export(88);
  ASSERT_EQ(full.size(), 1u);
  const auto& types = full[0].stats().fields().at("object_types").struct_value().fields();
  EXPECT_EQ(types.at("user").struct_value().fields().at("_obj_count").number_value(), 2);
  EXPECT_EQ(types.at("doc").struct_value().fields().at("_count").number_value(), 2);
  auto objects_only = Export(64 | 8);
  EXPECT_FALSE(objects_only[0]
                   .stats()
                   .fields()
                   .at("object_types")
                   .struct_value()
                   .fields()
                   .at("doc")
                   .struct_value()
                   .fields()
                   .count("_count"));
}

TEST_F(ExporterTest, DisplayNameFromProperties) {
  auto out = Export(8);
  // In key order user:bob comes last, after doc:d1 and user:ann, hence index 2 below.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].object().display_name(), "Bob B.");
}

// Wire-format pieces for hand-made stored values.
std::string Varint(uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 gives ac 02.
  // A negative number cast to 64 bits takes ten bytes.
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
// The tag is the field number shifted by three plus wire type 2 (length-delimited), so Field(1,
// "doc") is 0a 03 and then the text.
std::string Field(int field, const std::string& bytes) { return Varint(field << 3 | 2) + Varint(bytes.size()) + bytes; }

// What the exporter sends for one stored value when it decodes it, patches objects and encodes it
// again; empty when the value does not decode.
template <class M>
std::string Reencoded(const std::string& stored) {
  M m;
  if (!bdb::Unmarshal(stored, &m)) return "";
  ExportResponse msg;
  if constexpr (std::is_same_v<M, bdb::Object>) {
    ds::PatchObjectRead(&m);
    *msg.mutable_object() = m;
  } else {
    *msg.mutable_relation() = m;
  }
  return msg.SerializeAsString();
}

TEST_F(ExporterTest, RecordsGoOutAsDecodingAndEncodingThemWouldGive) {
  bdb::Relation full = Rel("doc", "d1", "viewer", "group", "g1");
  full.set_subject_relation("member");
  full.mutable_created_at()->set_seconds(1700000000);
  full.mutable_created_at()->set_nanos(5);
  full.mutable_updated_at()->set_seconds(1700000001);
  full.set_etag("e1");
  // A complete relation to which cases append further fields. For a singular string the last
  // occurrence wins, so a second field 1 replaces "doc" with "folder".
  const std::string base = Rel("doc", "d2", "owner", "user", "ann").SerializeAsString();
  const std::string stamp = Field(21, "\x08\x01");
  struct Case {
    const char* name;
    std::string stored;
  };
  // Valid encodings that a serializer would not write this way, so copying the stored bytes
  // through could differ from the reference. For example 82 00 is the length 2 spread over two
  // bytes, and -1 appears both as ten bytes and as five. Literals holding a zero byte are given an
  // explicit length, or the string would stop there.
  const std::vector<Case> relations = {
      {"as encoded", full.SerializeAsString()},
      {"unknown field", base + Field(7, "x")},
      {"unknown varint field", base + std::string("\x38\x01", 2)},
      {"explicit empty string", base + Field(6, "")},
      {"fields out of order",
       Field(2, "d3") + Field(1, "doc") + Field(3, "owner") + Field(4, "user") + Field(5, "ann")},
      {"field twice", base + Field(1, "folder")},
      {"long length varint", Field(1, "doc") + std::string("\x12\x82\x00", 3) + "d4" + Field(3, "owner") +
                                 Field(4, "user") + Field(5, "ann")},
      {"empty timestamp", base + Field(20, "")},
      {"zero seconds written", base + Field(20, std::string("\x08\x00", 2))},
      {"nanos negative, sign-extended", base + Field(20, "\x10" + Varint(static_cast<uint64_t>(int64_t{-1})))},
      {"nanos negative, 32 bits", base + Field(20, "\x10\xff\xff\xff\xff\x0f")},
      {"nanos before seconds", base + Field(20, "\x10\x01\x08\x01")},
      {"timestamp unknown field", base + Field(20, "\x18\x01")},
      {"etag after stamps", base + stamp + Field(23, "e")},
  };
  const std::vector<Case> objects = {
      {"as encoded",
       [] {
         bdb::Object o = Obj("user", "carl");
         o.set_display_name("Carl");
         o.mutable_updated_at()->set_seconds(9);
         o.set_etag("e");
         return o.SerializeAsString();
       }()},
      {"display name from properties",
       [] {
         bdb::Object o = Obj("user", "dora");
         (*o.mutable_properties()->mutable_fields())["display_name"].set_string_value("Dora D.");
         return o.SerializeAsString();
       }()},
      {"properties without a display name",
       [] {
         bdb::Object o = Obj("user", "eve");
         o.set_display_name("Eve");
         (*o.mutable_properties()->mutable_fields())["team"].set_number_value(3);
         return o.SerializeAsString();
       }()},
      {"empty properties",
       [] {
         bdb::Object o = Obj("user", "gil");
         o.set_display_name("Gil");
         // Calling the mutable accessor is enough to make the field present, though it holds
         // nothing.
         o.mutable_properties();
         return o.SerializeAsString();
       }()},
      {"relation fields in an object", Obj("user", "fay").SerializeAsString() + Field(5, "x")},
  };
  // Swaps the whole bucket for the cases in one transaction, exports it and compares byte for
  // byte. `path` and `bucket` must name the same bucket, since the old keys are listed through one
  // and deleted through the other.
  auto check = [&](const bdb::Path& path, const std::string& bucket, const std::vector<Case>& cases, uint32_t options,
                   auto reencode) {
    const std::vector<std::string> before = Keys(*store_, bucket);
    ASSERT_THAT(store_->Update([&](vornkv::Tx& tx) -> Status {
      for (const auto& k : before) OSTREL_RETURN_IF_ERROR(bdb::DeleteKey(tx, path, k));
      for (size_t i = 0; i < cases.size(); ++i) {
        // Counting from 100 keeps the keys three digits wide, so key order is case order and
        // raw.out[i] belongs to cases[i]; "k10" would sort before "k2".
        OSTREL_RETURN_IF_ERROR(bdb::SetKey(tx, path, "k" + std::to_string(100 + i), cases[i].stored));
      }
      return OkStatus();
    }),
                IsOk());
    FakeStream raw;
    Export(options, nullptr, &raw);
    ASSERT_EQ(raw.out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      // An empty reference means the case itself does not decode, which would make the comparison
      // meaningless.
      const std::string want = reencode(cases[i].stored);
      ASSERT_FALSE(want.empty()) << cases[i].name;
      EXPECT_EQ(raw.out[i], want) << cases[i].name;
    }
  };
  check(bdb::RelationsObjPath(), "relations_obj", relations, kOptionDataRelations, Reencoded<bdb::Relation>);
  check(bdb::ObjectsPath(), "objects", objects, kOptionDataObjects, Reencoded<bdb::Object>);

  // Text that is not UTF-8 does not decode, and ends the export as before.
  ASSERT_THAT(store_->Update([&](vornkv::Tx& tx) {
    // The byte ff occurs in no UTF-8 text. "k000" sorts before the cases left from above, and the
    // error must name it.
    return bdb::SetKey(tx, bdb::RelationsObjPath(), "k000", Field(1, "do\xff") + Field(2, "d"));
  }),
              IsOk());
  Status bad;
  Export(kOptionDataRelations, &bad);
  EXPECT_THAT(bad, HasMessage(::testing::HasSubstr("k000")));
}

TEST_F(ExporterTest, FailuresEndTheExport) {
  // A client gone after the first message: the send error ends the call.
  FakeStream s;
  // Writes count from zero: the first succeeds and the second fails, which leaves one message
  // sent.
  s.fail_writes_from = 1;
  Status st;
  auto out = Export(24, &st, &s);
  EXPECT_THAT(st, HasMessage("stream broken"));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(Keys(*store_, "objects").size(), 3u);

  // A stored value that does not decode is an error, never a blank record.
  ASSERT_THAT(store_->Update([&](vornkv::Tx& tx) { return bdb::SetKey(tx, bdb::ObjectsPath(), "user:zed", "\x0c"); }),
              IsOk());
  Status bad;
  // The byte 0c is an end-group tag with no group open, so the value cannot be parsed. "user:zed"
  // sorts last, so the three good objects have gone out before the export fails.
  auto partial = Export(8, &bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(partial.size(), 3u);
  for (const auto& m : partial) EXPECT_FALSE(m.object().id().empty());

  // A missing bucket is the store's error.
  ASSERT_THAT(store_->Update([&](vornkv::Tx& tx) { return bdb::DeleteBucket(tx, bdb::RelationsObjPath()); }), IsOk());
  Status missing;
  Export(16, &missing);
  EXPECT_THAT(missing, HasMessage(::testing::HasSubstr("path not found")));
}

}  // namespace
}  // namespace ostrel::eds
