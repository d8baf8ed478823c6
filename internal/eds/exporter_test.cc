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
    store_->Close();
    std::filesystem::remove_all(dir_);
  }
  void Put(const bdb::Path& p, const std::string& key, const google::protobuf::Message& m) {
    ASSERT_THAT(store_->Update([&](vornkv::Tx& tx) { return bdb::SetKey(tx, p, key, m.SerializeAsString()); }), IsOk());
  }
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
      EXPECT_THAT(st, IsOk());
    }
    return s.Sent<ExportResponse>();
  }
  // "o:<type>:<id>", "r:<object-first text>" or "s:<stats JSON>" per message.
  static std::vector<std::string> Texts(const std::vector<ExportResponse>& msgs) {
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
  EXPECT_EQ(Texts(Export(24)), all);
  EXPECT_EQ(Texts(Export(8)), objects);
  EXPECT_EQ(Texts(Export(16)), relations);
  EXPECT_TRUE(Export(0).empty());
  EXPECT_TRUE(Export(1 | 2 | 4 | 32).empty());

  auto stats = Export(64);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats[0].has_stats());
  EXPECT_TRUE(stats[0].stats().fields().empty());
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
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].object().display_name(), "Bob B.");
}

TEST_F(ExporterTest, FailuresEndTheExport) {
  // A client gone after the first message: the send error ends the call.
  FakeStream s;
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
