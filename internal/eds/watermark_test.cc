/*
 * Checks the sync record in two layers. The plain tests cover filter sizing, time text, time
 * comparison, JSON and file naming without touching a disk. The WatermarkFile tests run
 * SetWatermark and GetWatermark against a real database in a temporary directory and compare the
 * file's bytes or the values read back.
 */
#include "internal/eds/watermark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/file.h"
#include "internal/core/testing.h"
#include "vornkv/vornkv.h"

namespace ostrel::eds::datasync {
namespace {

TEST(Watermark, FilterCapacity) {
  // The cases sit around the floor of 100000: 49999 doubles to 99998 and is lifted to it, while
  // 50000 doubles to exactly 100000 and moves on to 101000. 50001 doubles to 100002, is cut to
  // 100000 and also ends at 101000.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 100000},     {1, 100000},      {49999, 100000}, {50000, 101000},
                                                 {50001, 101000}, {123456, 247000}, {500, 100000}};
  for (const auto& [count, want] : cases) {
    Watermark w;
    w.count = count;
    EXPECT_EQ(w.GetFilterSize(), want) << count;
  }
}

TEST(Watermark, TimestampText) {
  // Nanos count forward from the second even before the epoch, so -1 s plus 500000000 ns is half a
  // second before 1970.
  const std::pair<Timestamp, const char*> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1700000000, 120000000}, "2023-11-14T22:13:20.12Z"},
      {{1700000000, 1}, "2023-11-14T22:13:20.000000001Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(FormatRFC3339(ts), want);
}

TEST(Watermark, MaxTSPrefersLaterAndCandidateOnTie) {
  EXPECT_EQ(MaxTS({5, 10}, {5, 9}), (Timestamp{5, 10}));
  EXPECT_EQ(MaxTS({5, 10}, {5, 11}), (Timestamp{5, 11}));
  EXPECT_EQ(MaxTS({5, 10}, {4, 99}), (Timestamp{5, 10}));
  EXPECT_EQ(MaxTS({5, 10}, {6, 0}), (Timestamp{6, 0}));
}

TEST(Watermark, JSONFormAndReading) {
  // With all counts zero, just the text and an empty "ts" object remain.
  Watermark empty;
  empty.last_updated = FormatRFC3339({});
  EXPECT_EQ(empty.ToJSON(), R"({"last_updated":"1970-01-01T00:00:00Z","ts":{}})");

  Watermark w;
  w.ts = {1700000000, 5};
  w.last_updated = FormatRFC3339(w.ts);
  w.obj_count = 30;
  w.rel_count = 20;
  w.count = 50;
  const std::string text = w.ToJSON();
  EXPECT_EQ(text, R"({"last_updated":"2023-11-14T22:13:20.000000005Z","ts":{"seconds":1700000000,"nanos":5},)"
                  R"("count":50,"obj_count":30,"rel_count":20})");
  Watermark back;
  // The line break is added because the file holds one after the JSON; the parser must accept it.
  ASSERT_TRUE(Watermark::FromJSON(text + "\n", &back));
  EXPECT_EQ(back.ts, w.ts);
  EXPECT_EQ(back.count, 50u);
  EXPECT_EQ(back.last_updated, w.last_updated);

  // Absent members keep their defaults, unknown ones are ignored; a wrong type or text that is not
  // one JSON object fails as a whole.
  ASSERT_TRUE(Watermark::FromJSON(R"({"count":7,"other":[1,2]})", &back));
  // `back` still held 50 and the 2023 time from the previous read, so these values show that a
  // read replaces the whole watermark and does not merge into it.
  EXPECT_EQ(back.count, 7u);
  EXPECT_EQ(back.ts, Timestamp{});
  // The 99 set beforehand shows that a refused text leaves the output alone, even when the fault
  // lies inside a member.
  for (const char* bad : {"not json", "[1]", R"({"count":"7"})", R"({"ts":{"seconds":1.5}})", R"({"count":-1})"}) {
    Watermark keep;
    keep.count = 99;
    EXPECT_FALSE(Watermark::FromJSON(bad, &keep)) << bad;
    EXPECT_EQ(keep.count, 99u) << bad;
  }
}

TEST(Watermark, FileName) {
  EXPECT_EQ(SyncFilename("/var/lib/ostrel/directory.db"), "/var/lib/ostrel/directory.db.sync");
  EXPECT_EQ(SyncFilename("directory.db"), "directory.db.sync");
  // The path is cleaned as text alone, so neither "x" nor "data" has to exist.
  EXPECT_EQ(SyncFilename("./data//x/../directory.db"), "data/directory.db.sync");
}

// Gives each test its own database file, in a directory named after the process and the test so
// that parallel runs do not meet.
class WatermarkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("watermark_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; old keys would distort the
    // counts.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_path_ = (dir_ / "directory.db").string();
    auto db = vornkv::Open(db_path_, 0600, nullptr);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    file_ = SyncFilename(db_path_);
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp failed, in which case no database may be open.
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Ids start at 0 on each call, so a second call overwrites the earlier keys and adds just the
  // surplus: Fill(30, 20) then Fill(35, 20) leaves 35 objects and 20 relations. Relations also go
  // to "relations_sub", which the watermark must not count, or 20 would read as 40.
  void Fill(int objects, int relations) {
    ASSERT_THAT(db_->Update([&](vornkv::Tx& tx) -> Status {
      OSTREL_ASSIGN_OR_RETURN(auto* o, tx.CreateBucketIfNotExists("objects"));
      OSTREL_ASSIGN_OR_RETURN(auto* r, tx.CreateBucketIfNotExists("relations_obj"));
      OSTREL_ASSIGN_OR_RETURN(auto* s, tx.CreateBucketIfNotExists("relations_sub"));
      for (int i = 0; i < objects; ++i) OSTREL_RETURN_IF_ERROR(o->Put("user:" + std::to_string(i), "x"));
      for (int i = 0; i < relations; ++i) {
        OSTREL_RETURN_IF_ERROR(r->Put("doc:" + std::to_string(i) + "|viewer|user:1", "x"));
        OSTREL_RETURN_IF_ERROR(s->Put("user:1|viewer|doc:" + std::to_string(i), "x"));
      }
      return OkStatus();
    }),
                IsOk());
  }
  std::string Contents() {
    auto r = ReadFile(file_);
    return r ? *r : "<missing>";
  }

  std::filesystem::path dir_;
  std::string db_path_, file_;
  std::unique_ptr<vornkv::DB> db_;
};

TEST_F(WatermarkFile, FirstRunOnEmptyDirectory) {
  EXPECT_EQ(GetWatermark(file_).ts, Timestamp{});
  // The new database has no buckets yet, so both counts come back as 0 and are left out of the
  // line.
  ASSERT_THAT(SetWatermark(file_, {}, *db_), IsOk());
  EXPECT_EQ(Contents(), "{\"last_updated\":\"1970-01-01T00:00:00Z\",\"ts\":{}}\n");
}

TEST_F(WatermarkFile, CountsAndNeverMovesBack) {
  Fill(30, 20);
  ASSERT_THAT(SetWatermark(file_, {2000, 7}, *db_), IsOk());
  Watermark w = GetWatermark(file_);
  EXPECT_EQ(w.obj_count, 30u);
  EXPECT_EQ(w.rel_count, 20u);
  EXPECT_EQ(w.count, 50u);
  EXPECT_EQ(w.GetFilterSize(), 100000u);
  EXPECT_EQ(w.ts, (Timestamp{2000, 7}));

  // The clock went back: the stored time stays, the counts follow the store.
  Fill(35, 20);
  ASSERT_THAT(SetWatermark(file_, {1000, 0}, *db_), IsOk());
  w = GetWatermark(file_);
  EXPECT_EQ(w.ts, (Timestamp{2000, 7}));
  // The text follows the time that was kept, not the earlier one passed in.
  EXPECT_EQ(w.last_updated, FormatRFC3339({2000, 7}));
  EXPECT_EQ(w.obj_count, 35u);
}

TEST_F(WatermarkFile, MalformedFileReadsAsDefaultAndIsReplaced) {
  { std::ofstream(file_) << "garbage that is not JSON, and rather long so truncation matters ..............."; }
  EXPECT_EQ(GetWatermark(file_).count, 0u);
  Fill(1, 0);
  ASSERT_THAT(SetWatermark(file_, {5, 0}, *db_), IsOk());
  // Comparing the whole content proves that no tail of the longer garbage survives behind the new
  // line.
  EXPECT_EQ(Contents(),
            "{\"last_updated\":\"1970-01-01T00:00:05Z\",\"ts\":{\"seconds\":5},\"count\":1,\"obj_count\":1}\n");
}

TEST_F(WatermarkFile, UnwritableFileFailsTheWrite) {
  // A directory cannot be opened for writing, so the open fails whatever rights the test runs
  // with.
  const std::string dir_as_file = (dir_ / "sub").string();
  std::filesystem::create_directories(dir_as_file);
  EXPECT_FALSE(SetWatermark(dir_as_file, {1, 0}, *db_));
}

}  // namespace
}  // namespace ostrel::eds::datasync
