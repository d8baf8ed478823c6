/*
 * Exercises the engine through its public handle on real files in temporary directories, and
 * checks what opening, committing and closing leave behind. The damage tests share one path: let
 * the handle go so that the file is complete and unlocked, change bytes of its image or its metas,
 * then open it again. Contents are read back with Dump, and an empty CheckMessages list means the
 * consistency check had no complaint. Two tests also compare whole files with pinned images, so a
 * change to the bytes written shows up there first.
 */
#include "vornkv/db.h"

#include <sys/stat.h>

#include <random>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "vornkv/db_impl.h"
#include "vornkv/testutil.h"
#include "vornkv/vornkv.h"

namespace vornkv {

// Lets the size ladder test reach mmapSize, which belongs to DBImpl and not to the public DB. Impl
// is an unchecked static_cast, so the DB passed in must really be a DBImpl.
struct detail::DBInternal {
  static ostrel::Result<int64_t> MmapSize(DB& db, int64_t s) { return Impl(db).mmapSize(s); }
};

namespace {

using ostrel::ErrorIs;
using ostrel::HasMessage;
using ostrel::IsOk;
using ostrel::OkStatus;
using ostrel::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::TempDir;

using testutil::MustOpen;

TEST(Open, NewFileHasTheFourPageLayout) {
  TempDir dir;
  Options o;
  // Fixed because the pinned image consists of 4096-byte pages; a file with another page size
  // could not match it.
  o.PageSize = 4096;
  auto db = MustOpen(dir.File("x.db"), o);
  ASSERT_NE(db, nullptr);
  ASSERT_THAT(db->Close(), IsOk());
  struct stat st;
  ASSERT_EQ(::stat(dir.File("x.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The golden image pins the format of a fresh file byte for byte.
  std::string got = testutil::ReadFile(dir.File("x.db"));
  std::string want = testutil::ReadFile(testutil::TestData("fresh4096.db"));
  ASSERT_EQ(got.size(), 4u * 4096);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not 16 KiB of
  // binary data twice.
  EXPECT_TRUE(got == want) << "fresh file differs from testdata/fresh4096.db";

  // Reopened without naming a page size. A fresh file reads as txid 1, so the first commit in the
  // tests below is txid 2 and the second is txid 3.
  db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.ID(), 1);
    EXPECT_EQ(tx.Size(), 4 * 4096);
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

TEST(Open, MissingFileReadOnlyFailsAndCreatesNothing) {
  TempDir dir;
  Options o;
  o.ReadOnly = true;
  auto db = Open(dir.File("none.db"), 0600, &o);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), ::testing::HasSubstr("No such file or directory"));
  struct stat st;
  // The stat must fail: a read-only open that created the file before giving up would be caught
  // here.
  EXPECT_NE(::stat(dir.File("none.db").c_str(), &st), 0);
}

TEST(Open, EmptyFileReadOnlyIsRefused) {
  TempDir dir;
  testutil::WriteFile(dir.File("e.db"), "");
  Options o;
  o.ReadOnly = true;
  EXPECT_THAT(Open(dir.File("e.db"), 0600, &o), ErrorIs(ErrInvalid()));
  // Still zero bytes: the refused read-only open must not have laid out initial pages in the file.
  EXPECT_EQ(testutil::ReadFile(dir.File("e.db")).size(), 0u);
}

TEST(Open, NotADatabase) {
  TempDir dir;
  // 8192 bytes have room for two 4096-byte pages, so this refusal is about content. The 3-byte
  // file below cannot even hold one 16-byte page header.
  testutil::WriteFile(dir.File("junk"), std::string(8192, 'x'));
  EXPECT_THAT(Open(dir.File("junk"), 0600, nullptr), ErrorIs(ErrInvalid()));
  testutil::WriteFile(dir.File("short"), "abc");
  EXPECT_THAT(Open(dir.File("short"), 0600, nullptr), ErrorIs(ErrInvalid()));
}

TEST(Open, LockTimeoutAndSharedReaders) {
  TempDir dir;
  auto writer = MustOpen(dir.File("x.db"));
  Options o;
  o.Timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(Open(dir.File("x.db"), 0600, &o), ErrorIs(ErrTimeout()));
  auto took = std::chrono::steady_clock::now() - start;
  // The bound is 50 ms below the 200 ms timeout to tolerate timer differences; it still proves
  // that Open kept waiting and did not fail at the first attempt.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  // A shared lock conflicts with the writer's exclusive one as well, so a read-only open times out
  // too until the writer closes.
  o.ReadOnly = true;
  EXPECT_THAT(Open(dir.File("x.db"), 0600, &o), ErrorIs(ErrTimeout()));
  ASSERT_THAT(writer->Close(), IsOk());
  auto r1 = MustOpen(dir.File("x.db"), o);
  auto r2 = MustOpen(dir.File("x.db"), o);
  ASSERT_NE(r2, nullptr);
  EXPECT_TRUE(r2->IsReadOnly());
  Options w;
  w.Timeout = std::chrono::milliseconds(100);
  // r1 and r2 are still open here, and their shared locks keep a writer out. The conflict holds
  // between handles of one process, not just between processes.
  EXPECT_THAT(Open(dir.File("x.db"), 0600, &w), ErrorIs(ErrTimeout()));
}

class Lines final : public Logger {
 public:
  // Copies the text, since the view need not outlive the call. The level is dropped and there is
  // no locking, so calls must not overlap.
  void Log(Level, std::string_view m) override { lines.emplace_back(m); }
  std::vector<std::string> lines;
};

TEST(Open, LogsTheOpenAndWhyItFailed) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  Lines log;
  Options o;
  o.Logger = &log;
  // 1500 ms is chosen to show how a fractional duration is printed: the options text below must
  // say 1.5s.
  o.Timeout = std::chrono::milliseconds(1500);
  {
    auto db = MustOpen(path, o);
    ASSERT_NE(db, nullptr);
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_THAT(log.lines.front(), ::testing::StartsWith("Opening db file (" + path +
                                                         ") with mode -rw------- and with options: "
                                                         "{Timeout: 1.5s, NoGrowSync: false,"));
    EXPECT_EQ(log.lines.back(), "Opening vornkv db (" + path + ") successfully");
    // Clears the lines of the successful open, so that the checks after the block see just the
    // second one. db still holds the lock, which is what makes that open time out.
    log.lines.clear();
    o.Timeout = std::chrono::milliseconds(60);
    EXPECT_THAT(Open(path, 0600, &o), ErrorIs(ErrTimeout()));
  }
  EXPECT_THAT(log.lines, ::testing::Contains("failed to lock db file (" + path + "), readonly: false, error: timeout"));
  // Checked after db is gone, so its destruction must not log anything behind the failure line.
  EXPECT_EQ(log.lines.back(), "Opening vornkv db (" + path + ") failed: timeout");
}

TEST(Open, MmapSizeLadder) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  // A request that equals a step keeps it, and one byte more moves to the next: 32768 stays, 32769
  // becomes 65536, and 1 GiB + 1 becomes 2 GiB. Zero still gets the smallest step, 32768.
  struct Case {
    int64_t in, want;
  } cases[] = {{0, 32768},
               {32768, 32768},
               {32769, 65536},
               {int64_t{1} << 30, int64_t{1} << 30},
               {(int64_t{1} << 30) + 1, int64_t{2} << 30}};
  for (const Case& c : cases) {
    EXPECT_THAT(detail::DBInternal::MmapSize(*db, c.in), ostrel::IsOkAndHolds(c.want)) << c.in;
  }
  // 2^48 bytes, or 256 TiB, must come back as an error and not as a rounded size.
  EXPECT_THAT(detail::DBInternal::MmapSize(*db, 0x1000000000000), HasMessage("mmap too large"));
}

TEST(Open, DamagedNewestMetaFallsBackToPrevious) {
  // A torn or corrupted write of the newest meta page: the previous commit is what opens.
  enum Damage { kFlipBit, kZeroed, kTornHalf };
  for (Damage damage : {kFlipBit, kZeroed, kTornHalf}) {
    SCOPED_TRACE(damage);
    TempDir dir;
    Options o;
    o.PageSize = 4096;
    {
      auto db = MustOpen(dir.File("x.db"), o);
      ASSERT_THAT(db->Update([](Tx& tx) -> Status {
        OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
        return b->Put("k", "old");
      }),
                  IsOk());
      ASSERT_THAT(db->Update([](Tx& tx) -> Status { return tx.Bucket("b")->Put("k", "new"); }), IsOk());
    }
    // The last commit was txid 3, whose meta is page 1.
    std::string img = testutil::ReadFile(dir.File("x.db"));
    char* meta1 = img.data() + 4096;
    switch (damage) {
      case kFlipBit:
        // 16 skips the page header. The flipped bit lies ahead of the checksum at meta offset 56,
        // so the stored sum no longer fits the content.
        meta1[16 + 40] ^= 0x01;
        break;
      case kZeroed:
        std::memset(meta1, 0, 4096);
        break;
      case kTornHalf:
        // Clears from byte 48 to the end of the page. The header and the first 32 bytes of the
        // meta survive, as if only the start of the write had arrived, while the checksum is lost.
        std::memset(meta1 + 16 + 32, 0, 4096 - 48);
        break;
    }
    testutil::WriteFile(dir.File("x.db"), img);
    auto db = MustOpen(dir.File("x.db"), o);
    ASSERT_NE(db, nullptr);
    // Page 0 still holds the meta of txid 2, whose commit wrote "old"; the "new" of txid 3 is lost
    // with its meta.
    EXPECT_EQ(testutil::Dump(*db, "b"), (std::map<std::string, std::string>{{"k", "old"}}));
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    // The recovered state must also accept a commit, which shows that falling back leaves a usable
    // database and not just a readable one.
    ASSERT_THAT(db->Update([](Tx& tx) -> Status { return tx.Bucket("b")->Put("k", "again"); }), IsOk());
    EXPECT_EQ(testutil::Dump(*db, "b"), (std::map<std::string, std::string>{{"k", "again"}}));
  }
}

TEST(Open, BothMetasBadReportsFirstMetasError) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  { auto db = MustOpen(dir.File("x.db"), o); }
  std::string img = testutil::ReadFile(dir.File("x.db"));
  // The two metas get different faults, so the error that Open returns tells which of them it came
  // from.
  img[16 + 4] = 1;           // meta 0: version 1
  img[4096 + 16 + 56] ^= 1;  // meta 1: checksum
  testutil::WriteFile(dir.File("x.db"), img);
  EXPECT_THAT(Open(dir.File("x.db"), 0600, &o), ErrorIs(ErrVersionMismatch()));
}

TEST(Open, DamagedPageZeroFindsPageSizeFromPageOne) {
  TempDir dir;
  Options o;
  // Differs from the usual 4096, so a page size that was merely assumed would fail the Info check
  // below.
  o.PageSize = 8192;
  {
    auto db = MustOpen(dir.File("x.db"), o);
    // transform drops the bucket pointer, turning the Result into the Status that Update expects.
    ASSERT_THAT(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").transform([](auto) {}); }), IsOk());
    // This second commit, txid 3, puts its meta on page 1. Without it the newest meta would be the
    // one on page 0 that is wiped below, and the key would be lost.
    ASSERT_THAT(db->Update([](Tx& tx) -> Status { return tx.Bucket("b")->Put("a", "1"); }), IsOk());
  }
  std::string img = testutil::ReadFile(dir.File("x.db"));
  std::memset(img.data(), 0, 64);  // page 0's header and meta gone
  testutil::WriteFile(dir.File("x.db"), img);
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Info().PageSize, 8192);
  EXPECT_EQ(testutil::Dump(*db, "b"), (std::map<std::string, std::string>{{"a", "1"}}));
}

// A meta whose high-water mark lies far past any file the engine can map: a commit that needs a new
// page fails with an error instead of computing a size that overflows.
TEST(Open, HighWaterMarkPastTheLargestMappingFailsTheCommit) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  { MustOpen(path); }
  // With 4096-byte pages, 2^56 pages come to 2^68 bytes, more than 64 bits can hold.
  testutil::EditMetas(path, [](detail::Meta& m) { m.pgid = uint64_t{1} << 56; });
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(db->Update([](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    return b->Put("k", std::string(3000, 'v'));
  }),
              ostrel::HasMessage(::testing::HasSubstr("mmap too large")));
}

TEST(Open, MaxSizeEndsOnlyTheCommitThatHitsIt) {
  TempDir dir;
  Options o;
  o.MaxSize = 1 << 20;
  auto db = MustOpen(dir.File("x.db"), o);
  // One value of 600 KiB fits under the 1 MiB limit, but two need 1200 KiB, so the transaction as
  // a whole must fail.
  std::string big(600 * 1024, 'v');
  Status st = db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    OSTREL_RETURN_IF_ERROR(b->Put("a", big));
    return b->Put("b", big);
  });
  EXPECT_THAT(st, ErrorIs(ErrMaxSizeReached()));
  // The failed transaction must leave nothing that blocks the next one: a small commit on the same
  // handle still fits.
  EXPECT_THAT(db->Update([](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("small"));
    return b->Put("a", "1");
  }),
              IsOk());
  EXPECT_EQ(testutil::Dump(*db, "small").size(), 1u);
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

TEST(Close, TwiceAndThenBeginFails) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  EXPECT_THAT(db->Close(), IsOk());
  EXPECT_THAT(db->Close(), IsOk());
  EXPECT_THAT(db->Begin(false), ErrorIs(ErrDatabaseNotOpen()));
  EXPECT_THAT(db->Begin(true), ErrorIs(ErrDatabaseNotOpen()));
  EXPECT_THAT(db->Batch([](Tx&) { return OkStatus(); }), ErrorIs(ErrDatabaseNotOpen()));
}

TEST(Close, WaitsForOpenReader) {
  // Proves that Close takes the map lock exclusively: it returns only after the reader ended.
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  auto tx = db->Begin(false);
  ASSERT_THAT(tx, IsOk());
  std::atomic<bool> closed{false};
  std::thread t([&] {
    std::ignore = db->Close();
    closed = true;
  });
  // Gives the thread time to reach Close. If it starts late, the check below passes without
  // proving much, but a correct Close can never fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  // Must come before the join: the thread stays inside Close until this reader ends, so joining
  // first would hang.
  ASSERT_THAT((*tx)->Rollback(), IsOk());
  t.join();
  EXPECT_TRUE(closed.load());
}

TEST(Options, FreelistTypeSelectsKindAndBothWork) {
  for (const char* kind : {"array", "hashmap", "HashMap", ""}) {
    TempDir dir;
    Options o;
    o.FreelistType = kind;
    auto db = MustOpen(dir.File("x.db"), o);
    for (int round = 0; round < 20; ++round) {
      ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
        OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
        // 7 has no common factor with 500, so the 200 keys of a round are distinct, and each round
        // shifts them by one. Later rounds therefore overwrite and delete earlier keys, which
        // gives the free list pages to take back and hand out.
        for (int i = 0; i < 200; ++i)
          OSTREL_RETURN_IF_ERROR(
              b->Put(fmt::format("k{:05}", (i * 7 + round) % 500), std::string(100, 'a' + round % 26)));
        // Some of these keys do not exist, and Delete must still succeed: round 0 deletes k00013,
        // which its puts never wrote.
        for (int i = 0; i < 50; ++i) OSTREL_RETURN_IF_ERROR(b->Delete(fmt::format("k{:05}", (i * 13 + round) % 500)));
        return OkStatus();
      }),
                  IsOk());
    }
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty()) << kind;
  }
}

TEST(Stats, CountsAndNoStatistics) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->View([](Tx&) { return OkStatus(); }), IsOk());
  Stats s = db->Stats();
  EXPECT_GE(s.TxN, 1);
  EXPECT_EQ(s.OpenTxN, 0);
  // Without an earlier snapshot to subtract, the counts stay as they are.
  Stats d = s.Sub(nullptr);
  EXPECT_EQ(d.TxN, s.TxN);
  EXPECT_EQ(s.Sub(&s).OpenTxN, 0);
  Options o;
  o.NoStatistics = true;
  auto db2 = MustOpen(dir.File("y.db"), o);
  ASSERT_THAT(db2->View([](Tx&) { return OkStatus(); }), IsOk());
  EXPECT_EQ(db2->Stats().TxN, 0);
}

TEST(DB, StringQuotesPath) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  EXPECT_EQ(db->String(), "DB<\"" + dir.File("x.db") + "\">");
}

}  // namespace
}  // namespace vornkv

namespace vornkv {
namespace {

// Builds the same small database every time: an inline bucket, a page-owning bucket with a branch
// level, and a nested bucket with a sequence.
void BuildGolden(const std::string& path) {
  Options o;
  o.PageSize = 4096;
  auto db = testutil::MustOpen(path, o);
  ASSERT_THAT(db->Update([](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* small, tx.CreateBucket("small"));
    OSTREL_RETURN_IF_ERROR(small->Put("a", "1"));
    OSTREL_RETURN_IF_ERROR(small->Put("b", "22"));
    OSTREL_ASSIGN_OR_RETURN(auto* big, tx.CreateBucket("big"));
    // The entries alone need 120 * (16 + 6 + 40) = 7440 bytes for element, key and value, more
    // than one 4096-byte page, so the bucket must split into leaves under a branch.
    for (int i = 0; i < 120; ++i)
      OSTREL_RETURN_IF_ERROR(big->Put(fmt::format("key{:03}", i), std::string(40, 'a' + i % 26)));
    OSTREL_ASSIGN_OR_RETURN(auto* nested, big->CreateBucket("nested"));
    OSTREL_RETURN_IF_ERROR(nested->SetSequence(7));
    return nested->Put("x", "y");
  }),
              IsOk());
  // Makes a second commit, txid 3, so that the newest meta lies on page 1, where the decoding
  // below looks for it.
  ASSERT_THAT(db->Update([](Tx& tx) -> Status { return tx.Bucket("big")->Delete("key005"); }), IsOk());
  ASSERT_THAT(db->Close(), IsOk());
}

TEST(Format, GoldenDatabaseReadsAndRebuildsIdentically) {
  TempDir dir;
  BuildGolden(dir.File("g.db"));
  const std::string built = testutil::ReadFile(dir.File("g.db"));
  // With the variable set, the pinned file is replaced by this run's output first, so the
  // comparison below then passes by construction.
  if (getenv("VORNKV_UPDATE_GOLDEN") != nullptr) testutil::WriteFile(testutil::TestData("small4096.db"), built);
  const std::string golden = testutil::ReadFile(testutil::TestData("small4096.db"));
  EXPECT_TRUE(built == golden) << "the writer's output differs from testdata/small4096.db";

  // The pinned file reads back as what was written.
  Options o;
  // Read-only, so that reading the pinned file cannot change it.
  o.ReadOnly = true;
  auto db = testutil::MustOpen(testutil::TestData("small4096.db"), o);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(testutil::Dump(*db, "small"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "22"}}));
  auto big = testutil::Dump(*db, "big");
  // 120 puts, less the deleted key005, plus the entry of the nested bucket.
  EXPECT_EQ(big.size(), 120u);
  EXPECT_EQ(big.count("key005"), 0u);
  EXPECT_EQ(big.at("nested"), "<bucket>");
  ASSERT_THAT(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.ID(), 3);
    // Root 0 marks a bucket stored inline in its parent's value; "big" has a page of its own.
    EXPECT_EQ(tx.Bucket("small")->Root(), 0u);
    EXPECT_NE(tx.Bucket("big")->Root(), 0u);
    EXPECT_EQ(tx.Bucket("big")->Nested("nested")->Sequence(), 7u);
    EXPECT_EQ(tx.Bucket("big")->Stats().BranchPageN, 1);
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());

  // Decode the root bucket's leaf by hand: "big" (page-owning) then "small" (inline: header root 0,
  // then a leaf page image with two elements).
  const char* base = golden.data();
  uint64_t root_page;
  std::memcpy(&root_page, base + 4096 + 16 + 16, 8);  // meta page 1 holds txid 3
  const char* leaf = base + root_page * 4096;
  uint16_t flags, count;
  // In the page header, the flags are at byte 8 and the count at byte 10. memcpy avoids unaligned
  // reads from the string's buffer.
  std::memcpy(&flags, leaf + 8, 2);
  std::memcpy(&count, leaf + 10, 2);
  EXPECT_EQ(flags, 0x02);
  ASSERT_EQ(count, 2);
  uint32_t e[4];
  std::memcpy(e, leaf + 16 + 16, 16);  // element 1: flags, pos, ksize, vsize
  EXPECT_EQ(e[0], 1u);
  // pos counts from the start of the element itself, and element 1 starts at byte 32: the 16-byte
  // header plus element 0.
  EXPECT_EQ(std::string(leaf + 32 + e[1], e[2]), "small");
  const char* value = leaf + 32 + e[1] + e[2];
  // 69 bytes: bucket header 16, page header 16, two elements of 16, keys "a" and "b" 2, values "1"
  // and "22" 3.
  EXPECT_EQ(e[3], 16u + 16 + 2 * 16 + 2 + 3);
  uint64_t inline_root;
  std::memcpy(&inline_root, value, 8);
  EXPECT_EQ(inline_root, 0u);
  std::memcpy(&count, value + 16 + 10, 2);
  EXPECT_EQ(count, 2);
}

// The debugging text of a database and the lines of the default logger, with and without the date.
TEST(Open, GoStringAndDefaultLoggerLines) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  EXPECT_EQ(db->GoString(), "vorn.DB{path:\"" + dir.File("x.db") + "\"}");

  DefaultLogger plain;
  ::testing::internal::CaptureStderr();
  plain.Log(Logger::Level::kDebug, "hidden");  // debug lines only once debug is on
  plain.Log(Logger::Level::kWarning, "careful");
  // Applies to later lines only: "hidden" was dropped when it was logged, and must not appear now.
  plain.EnableDebug();
  plain.Log(Logger::Level::kDebug, "shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARN: careful\nDEBUG: shown\n");

  DefaultLogger stamped;
  stamped.EnableTimestamps();
  ::testing::internal::CaptureStderr();
  stamped.Log(Logger::Level::kError, "broken");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR: broken\n"));
}

}  // namespace
}  // namespace vornkv
