#include "vornkv/tx.h"

#include <future>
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
namespace {

using ostrel::ErrorIs;
using ostrel::HasMessage;
using ostrel::IsOk;
using ostrel::OkStatus;
using ostrel::Status;
using ostrel::Unexpected;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::TempDir;

using Model = std::map<std::string, std::string>;

using testutil::MustOpen;

Status PutAll(DB& db, const Model& kv) {
  return db.Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
    for (const auto& [k, v] : kv) OSTREL_RETURN_IF_ERROR(b->Put(k, v));
    return OkStatus();
  });
}

TEST(Tx, ReadersKeepTheirSnapshot) {
  TempDir dir;
  // The reader is held on this thread while it writes, so the mapping must not need to grow.
  Options o;
  o.InitialMmapSize = 8 << 20;
  auto db = MustOpen(dir.File("x.db"), o);
  ASSERT_THAT(PutAll(*db, {{"k", "1"}}), IsOk());
  auto before = db->Begin(false);
  ASSERT_THAT(before, IsOk());
  ASSERT_THAT(PutAll(*db, {{"k", "2"}}), IsOk());
  auto after = db->Begin(false);
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ((*before)->Bucket("b")->Get("k"), std::optional<std::string_view>("1"));
  EXPECT_EQ((*after)->Bucket("b")->Get("k"), std::optional<std::string_view>("2"));
  EXPECT_EQ((*after)->ID(), (*before)->ID() + 1);
  // The old snapshot's pages are not reused while it is open.
  for (int i = 0; i < 20; ++i)
    ASSERT_THAT(PutAll(*db, {{"k", std::to_string(i)}, {fmt::format("x{}", i), "y"}}), IsOk());
  EXPECT_EQ((*before)->Bucket("b")->Get("k"), std::optional<std::string_view>("1"));
  ASSERT_THAT((*before)->Rollback(), IsOk());
  ASSERT_THAT((*after)->Rollback(), IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

TEST(Tx, CommitRollbackAndClosedErrors) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  auto tx = db->Begin(true);
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT((*tx)->CreateBucket("gone"), IsOk());
  ASSERT_THAT((*tx)->Rollback(), IsOk());
  EXPECT_TRUE(testutil::Dump(*db, "").empty());

  auto ro = db->Begin(false);
  ASSERT_THAT(ro, IsOk());
  EXPECT_THAT((*ro)->Commit(), ErrorIs(ErrTxNotWritable()));
  ASSERT_THAT((*ro)->Rollback(), IsOk());

  // A commit without changes still writes a meta page with the next id.
  int64_t id = 0;
  ASSERT_THAT(db->View([&](Tx& t) -> Status {
    id = t.ID();
    return OkStatus();
  }),
              IsOk());
  ASSERT_THAT(db->Update([](Tx&) { return OkStatus(); }), IsOk());
  ASSERT_THAT(db->View([&](Tx& t) -> Status {
    EXPECT_EQ(t.ID(), id + 1);
    return OkStatus();
  }),
              IsOk());

  // Commit handlers run after the commit, in order.
  std::vector<int> ran;
  ASSERT_THAT(db->Update([&](Tx& t) -> Status {
    t.OnCommit([&] { ran.push_back(1); });
    t.OnCommit([&] { ran.push_back(2); });
    return OkStatus();
  }),
              IsOk());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  Options ro_opts;
  ro_opts.ReadOnly = true;
  ASSERT_THAT(db->Close(), IsOk());
  auto rdb = MustOpen(dir.File("x.db"), ro_opts);
  EXPECT_THAT(rdb->Begin(true), ErrorIs(ErrDatabaseReadOnly()));
  EXPECT_THAT(rdb->Update([](Tx&) { return OkStatus(); }), ErrorIs(ErrDatabaseReadOnly()));
}

TEST(Tx, ManagedTransactionRefusesCommitAndRollsBack) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  Status st = db->Update([](Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(tx.CreateBucket("b").transform([](auto) {}));
    EXPECT_THAT(tx.Commit(), HasMessage("assertion failed: managed tx commit not allowed"));
    EXPECT_THAT(tx.Rollback(), HasMessage("assertion failed: managed tx rollback not allowed"));
    return OkStatus();
  });
  EXPECT_THAT(st, HasMessage("assertion failed: managed tx commit not allowed"));
  EXPECT_TRUE(testutil::Dump(*db, "").empty());
  EXPECT_THAT(db->View([](Tx&) -> Status { return Unexpected(ostrel::Error("mine")); }), HasMessage("mine"));
  // A function that throws leaves no transaction open: the next writer gets in.
  EXPECT_THROW(std::ignore = db->Update([](Tx&) -> Status { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THAT(db->Update([](Tx& tx) { return tx.CreateBucket("ok").transform([](auto) {}); }), IsOk());
}

TEST(Tx, WritersTakeTurns) {
  // Proves the writer lock: a second writable Begin waits until the first transaction ends.
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  auto first = db->Begin(true);
  ASSERT_THAT(first, IsOk());
  std::promise<void> begun;
  std::thread t([&] {
    auto second = db->Begin(true);
    begun.set_value();
    ASSERT_THAT(second, IsOk());
    EXPECT_NE((*second)->Bucket("b"), nullptr);
    ASSERT_THAT((*second)->Rollback(), IsOk());
  });
  auto fut = begun.get_future();
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  ASSERT_THAT((*first)->CreateBucket("b"), IsOk());
  ASSERT_THAT((*first)->Commit(), IsOk());
  fut.wait();
  t.join();
}

TEST(Tx, NoFreelistSyncRebuildsByScanning) {
  TempDir dir;
  Options o;
  o.NoFreelistSync = true;
  {
    auto db = MustOpen(dir.File("x.db"), o);
    for (int i = 0; i < 10; ++i) ASSERT_THAT(PutAll(*db, {{fmt::format("k{}", i), std::string(500, 'v')}}), IsOk());
    ASSERT_THAT(db->View([](Tx& tx) -> Status {
      EXPECT_EQ(tx.Size() % 4096, 0);
      return OkStatus();
    }),
                IsOk());
  }
  auto db = MustOpen(dir.File("x.db"), o);
  EXPECT_EQ(testutil::Dump(*db, "b").size(), 10u);
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  // Opened again without the option, the first writer stores a free list again.
  ASSERT_THAT(db->Close(), IsOk());
  db = MustOpen(dir.File("x.db"));
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

TEST(Tx, PageInfo) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->View([](Tx& tx) -> Status {
    auto p0 = tx.Page(0);
    EXPECT_THAT(p0, IsOk());
    EXPECT_EQ((*p0)->Type, "meta");
    auto far = tx.Page(1000);
    EXPECT_THAT(far, IsOk());
    EXPECT_FALSE(far->has_value());
    return OkStatus();
  }),
              IsOk());
}

// Batch

TEST(Batch, FailingFunctionIsRerunAloneAndOthersCommitTogether) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->Update([](Tx& tx) { return tx.CreateBucket("b").transform([](auto) {}); }), IsOk());
  db->MaxBatchDelay = std::chrono::seconds(10);
  db->MaxBatchSize = 3;
  std::atomic<int> second_runs{0};
  auto put = [&](const char* k) {
    return [&db, k] { return db->Batch([k](Tx& tx) { return tx.Bucket("b")->Put(k, "v"); }); };
  };
  auto f1 = std::async(std::launch::async, put("one"));
  auto f2 = std::async(std::launch::async, [&] {
    return db->Batch([&](Tx&) -> Status {
      second_runs++;
      return Unexpected(ostrel::Error("second fails"));
    });
  });
  auto f3 = std::async(std::launch::async, put("three"));
  EXPECT_THAT(f1.get(), IsOk());
  EXPECT_THAT(f2.get(), HasMessage("second fails"));
  EXPECT_THAT(f3.get(), IsOk());
  EXPECT_EQ(second_runs.load(), 2);  // once in the batch, once alone
  EXPECT_EQ(testutil::Dump(*db, "b"), (Model{{"one", "v"}, {"three", "v"}}));
}

TEST(Batch, ThrowingFunctionDoesNotHurtTheOthers) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->Update([](Tx& tx) { return tx.CreateBucket("b").transform([](auto) {}); }), IsOk());
  db->MaxBatchDelay = std::chrono::seconds(10);
  db->MaxBatchSize = 2;
  auto ok =
      std::async(std::launch::async, [&] { return db->Batch([](Tx& tx) { return tx.Bucket("b")->Put("a", "1"); }); });
  auto bad = std::async(std::launch::async,
                        [&] { return db->Batch([](Tx&) -> Status { throw std::runtime_error("bad function"); }); });
  EXPECT_THAT(ok.get(), IsOk());
  EXPECT_THROW(static_cast<void>(bad.get()), std::runtime_error);
  EXPECT_EQ(testutil::Dump(*db, "b"), (Model{{"a", "1"}}));
}

TEST(Batch, ManyConcurrentCallersAllCommit) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->Update([](Tx& tx) { return tx.CreateBucket("b").transform([](auto) {}); }), IsOk());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Status st = db->Batch([&](Tx& tx) { return tx.Bucket("b")->Put(fmt::format("{}-{}", t, i), "v"); });
        if (!st) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(testutil::Dump(*db, "b").size(), 160u);
  // A batch size of zero runs every call at once in a batch of its own.
  db->MaxBatchSize = 0;
  db->MaxBatchDelay = std::chrono::seconds(10);
  EXPECT_THAT(db->Batch([](Tx& tx) { return tx.Bucket("b")->Put("solo", "v"); }), IsOk());
}

// Faults

std::unique_ptr<DB> MustOpenFaulty(const std::string& path, testutil::Faults* faults) {
  Options o;
  o.OpenFile = testutil::FaultyOpen(faults);
  return MustOpen(path, o);
}

TEST(Faults, FailedWriteLeavesLastCommitIntact) {
  // Fail each write of a commit in turn (also as a short write): the commit reports the error, the
  // database still holds the previous commit, and the next commit works.
  for (int nth = 1; nth <= 4; ++nth) {
    for (size_t part : {size_t{0}, size_t{100}}) {
      SCOPED_TRACE(fmt::format("write {} part {}", nth, part));
      TempDir dir;
      testutil::Faults faults;
      auto db = MustOpenFaulty(dir.File("x.db"), &faults);
      ASSERT_THAT(PutAll(*db, {{"a", "1"}}), IsOk());
      faults.short_write_bytes = part;
      faults.fail_write_in = nth;
      Status st = PutAll(*db, {{"a", "2"}, {"b", std::string(5000, 'x')}});
      if (faults.fail_write_in.load() == 0) {
        EXPECT_THAT(st, HasMessage(HasSubstr("injected failure")));
        // Before the meta page the old state stands; a meta page that reached the file in part may
        // already hold the whole new record. Either way the state is one of the two commits.
        Model got = testutil::Dump(*db, "b");
        EXPECT_TRUE(got == (Model{{"a", "1"}}) || got == (Model{{"a", "2"}, {"b", std::string(5000, 'x')}}))
            << got.size();
      }
      faults.fail_write_in = 0;
      EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
      ASSERT_THAT(PutAll(*db, {{"c", "3"}}), IsOk());
      ASSERT_THAT(db->Close(), IsOk());
      db = MustOpen(dir.File("x.db"));
      EXPECT_EQ(testutil::Dump(*db, "b").count("c"), 1u);
      EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    }
  }
}

TEST(Faults, FailedWriteOfALargeCommitLeavesLastCommitIntact) {
  // A commit of some 800 pages hands most of them to the page writer while it builds the rest: a
  // failure there, early or late, fails the commit as one on the committing thread does.
  Model big;
  for (int i = 0; i < 1000; ++i) big[fmt::format("k{:05}", i * 7919 % 100000)] = std::string(1500 + i % 700, 'v');
  for (int nth : {1, 2, 40, 150, 400}) {
    SCOPED_TRACE(fmt::format("write {}", nth));
    TempDir dir;
    testutil::Faults faults;
    auto db = MustOpenFaulty(dir.File("x.db"), &faults);
    ASSERT_THAT(PutAll(*db, {{"a", "1"}}), IsOk());
    faults.fail_write_in = nth;
    Status st = PutAll(*db, big);
    ASSERT_EQ(faults.fail_write_in.load(), 0) << "the commit made fewer writes";
    EXPECT_THAT(st, HasMessage(HasSubstr("injected failure")));
    EXPECT_EQ(testutil::Dump(*db, "b"), (Model{{"a", "1"}}));
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    ASSERT_THAT(PutAll(*db, big), IsOk());
    ASSERT_THAT(db->Close(), IsOk());
    db = MustOpen(dir.File("x.db"));
    Model want = big;
    want["a"] = "1";
    EXPECT_EQ(testutil::Dump(*db, "b"), want);
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  }
}

TEST(Faults, FailedSyncReportsError) {
  TempDir dir;
  testutil::Faults faults;
  Options o;
  o.OpenFile = testutil::FaultyOpen(&faults);
  auto db = MustOpen(dir.File("x.db"), o);
  faults.fail_sync_in = 1;
  EXPECT_THAT(PutAll(*db, {{"a", "1"}}), HasMessage(HasSubstr("fdatasync")));
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

TEST(Faults, LostUnsyncedDataKeepsEveryCommittedTransaction) {
  // A power loss after a commit returned keeps it; one during a commit loses only that commit.
  TempDir dir;
  testutil::Faults faults;
  Options o;
  o.OpenFile = testutil::FaultyOpen(&faults);
  Model model;
  {
    auto db = MustOpen(dir.File("x.db"), o);
    for (int i = 0; i < 30; ++i) {
      Model batch{{fmt::format("k{:03}", i), std::string(300, 'a' + i % 26)}};
      ASSERT_THAT(PutAll(*db, batch), IsOk());
      model.insert(batch.begin(), batch.end());
    }
    // This commit's last sync fails: its meta may be lost.
    faults.fail_sync_in = 2;
    std::ignore = PutAll(*db, {{"lost", "x"}});
    faults.DropUnsynced();
    std::ignore = db->Close();
  }
  auto db = MustOpen(dir.File("x.db"));
  Model got = testutil::Dump(*db, "b");
  got.erase("lost");
  EXPECT_EQ(got, model);
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

// Check

TEST(Check, FreshAndEditedDatabasesAreConsistent) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  // In strict mode every commit checks the pages it wrote before making them visible.
  db->StrictMode = true;
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
      OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists(fmt::format("b{}", round % 3)));
      OSTREL_ASSIGN_OR_RETURN(auto* n, b->CreateBucketIfNotExists("nested"));
      for (int i = 0; i < 100; ++i) {
        std::string k = fmt::format("{:06}", rng() % 2000);
        if (rng() % 3 == 0) {
          OSTREL_RETURN_IF_ERROR(n->Delete(k));
        } else {
          OSTREL_RETURN_IF_ERROR(n->Put(k, std::string(rng() % 200, 'v')));
        }
      }
      return OkStatus();
    }),
                IsOk());
  }
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  ASSERT_THAT(db->View([](Tx& tx) -> Status {
    CheckOptions co;
    co.pageId = 1;
    auto errs = tx.Check(co);
    EXPECT_EQ(errs.size(), 1u);
    if (!errs.empty()) {
      EXPECT_EQ(errs[0].message(), fmt::format("page ID (1) out of range [2, {})", tx.Size() / 4096));
    }
    return OkStatus();
  }),
              IsOk());
}

// Builds a database whose bucket "b" has a root branch page and several leaves, and returns the path.
std::string BuildTree(TempDir& dir) {
  auto db = MustOpen(dir.File("x.db"));
  std::ignore = db->Update([](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    for (int i = 0; i < 200; ++i) OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("k{:04}", i), std::string(100, 'v')));
    return OkStatus();
  });
  return dir.File("x.db");
}

struct Layout {
  Pgid root;
  std::vector<Pgid> leaves;
};

Layout ReadLayout(const std::string& path) {
  Layout l;
  auto db = MustOpen(path);
  std::ignore = db->View([&](Tx& tx) -> Status {
    l.root = tx.Bucket("b")->Root();
    return OkStatus();
  });
  std::string img = testutil::ReadFile(path);
  const char* root = img.data() + l.root * 4096;
  uint16_t count;
  std::memcpy(&count, root + 10, 2);
  for (uint16_t i = 0; i < count; ++i) {
    Pgid child;
    std::memcpy(&child, root + 16 + 16 * i + 8, 8);
    l.leaves.push_back(child);
  }
  return l;
}

TEST(Check, ReportsDamage) {
  TempDir dir;
  std::string path = BuildTree(dir);
  Layout l = ReadLayout(path);
  ASSERT_GE(l.leaves.size(), 3u);
  const std::string clean = testutil::ReadFile(path);
  auto messages = [&](const std::function<void(std::string&)>& damage) {
    std::string img = clean;
    damage(img);
    testutil::WriteFile(path, img);
    std::vector<std::string> out;
    Options o;
    o.ReadOnly = true;
    auto db = Open(path, 0600, &o);
    if (!db) return std::vector<std::string>{"open: " + db.error().message()};
    return testutil::CheckMessages(**db);
  };
  auto child_slot = [&](std::string& img, int i) { return img.data() + l.root * 4096 + 16 + 16 * i + 8; };

  // Two branch elements pointing at the same child.
  auto errs = messages([&](std::string& img) { std::memcpy(child_slot(img, 1), &l.leaves[0], 8); });
  EXPECT_THAT(errs, ::testing::Contains(fmt::format("page {}: multiple references (stack: [{} {}])", l.leaves[0],
                                                    l.root, l.leaves[0])));
  EXPECT_THAT(errs, ::testing::Contains(fmt::format("page {}: unreachable unfreed", l.leaves[1])));

  // A reference at the high-water mark points outside the used file.
  errs = messages([&](std::string& img) {
    Pgid meta_hwm;
    std::memcpy(&meta_hwm, img.data() + 4096 * 0 + 16 + 40, 8);
    Pgid m1;
    std::memcpy(&m1, img.data() + 4096 + 16 + 40, 8);
    Pgid h = std::max(meta_hwm, m1);
    std::memcpy(child_slot(img, 2), &h, 8);
  });
  EXPECT_THAT(errs, ::testing::Contains(HasSubstr("out of bounds")));

  // Overflow pages that run to the high-water mark lie outside the used file as well.
  Pgid mark = 0;
  errs = messages([&](std::string& img) {
    Pgid h0, h1;
    std::memcpy(&h0, img.data() + 16 + 40, 8);
    std::memcpy(&h1, img.data() + 4096 + 16 + 40, 8);
    mark = std::max(h0, h1);
    const uint32_t overflow = static_cast<uint32_t>(mark - l.leaves[2]);
    std::memcpy(img.data() + l.leaves[2] * 4096 + 12, &overflow, 4);
  });
  EXPECT_THAT(errs, ::testing::Contains(
                        fmt::format("page {}: out of bounds: {} (stack: [{} {}])", mark, mark, l.root, l.leaves[2])));

  // A leaf whose keys are out of order.
  errs = messages([&](std::string& img) {
    char* leaf = img.data() + l.leaves[0] * 4096;
    uint32_t pos0, pos1;
    std::memcpy(&pos0, leaf + 16 + 4, 4);
    std::memcpy(&pos1, leaf + 32 + 4, 4);
    std::swap(leaf[16 + pos0 + 4], leaf[32 + pos1 + 4]);  // "k0000" <-> "k0001": last digits swap
  });
  EXPECT_THAT(errs, ::testing::Contains(HasSubstr("needs to be > (found <) than previous element (hex)6b30303031")));

  // A page whose own id is wrong: the check reports it as its last error.
  errs = messages([&](std::string& img) {
    Pgid bogus = 999;
    std::memcpy(img.data() + l.leaves[1] * 4096, &bogus, 8);
  });
  EXPECT_THAT(errs, ::testing::Contains(fmt::format(
                        "assertion failed: Page expected to be: {}, but self identifies as 999", l.leaves[1])));
}

TEST(Check, DamagedPagesGiveErrorsNotCrashes) {
  // Every byte run of a damaged page reaches readers as an error value, never a crash.
  TempDir dir;
  std::string path = BuildTree(dir);
  Layout l = ReadLayout(path);
  const std::string clean = testutil::ReadFile(path);
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    std::string img = clean;
    Pgid victim = trial % 2 == 0 ? l.root : l.leaves[rng() % l.leaves.size()];
    for (int k = 0; k < 8; ++k) img[victim * 4096 + rng() % 4096] = static_cast<char>(rng());
    testutil::WriteFile(path, img);
    auto db = Open(path, 0600, nullptr);
    if (!db) continue;
    Status st = (*db)->View([](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      if (b == nullptr) return OkStatus();
      Cursor c = b->Cursor();
      for (KeyValue kv = c.First(); kv; kv = c.Next()) {
      }
      for (int i = 0; i < 200; ++i) std::ignore = b->Get(fmt::format("k{:04}", i));
      std::ignore = tx.Check();
      return OkStatus();
    });
    (void)st;
    std::ignore = (*db)->Update([](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      if (b == nullptr) return OkStatus();
      for (int i = 0; i < 200; i += 7) OSTREL_RETURN_IF_ERROR(b->Delete(fmt::format("k{:04}", i)));
      return OkStatus();
    });
  }
}

TEST(Check, TruncatedFileGivesErrorsNotCrashes) {
  // A copy cut short (a partial backup, a full disk) reads as errors, never past the end of the file.
  TempDir dir;
  std::string path = BuildTree(dir);
  const std::string clean = testutil::ReadFile(path);
  for (size_t pages : {size_t{3}, size_t{5}, clean.size() / 4096 / 2}) {
    SCOPED_TRACE(pages);
    testutil::WriteFile(path, clean.substr(0, pages * 4096));
    Options o;
    o.ReadOnly = true;
    auto db = Open(path, 0600, &o);
    if (!db) continue;
    EXPECT_EQ(testutil::Dump(**db, "b").count("<error>"), 1u);
    EXPECT_THAT(testutil::CheckMessages(**db), ::testing::Not(IsEmpty()));
  }
}

// A meta that passes its checksum but names more pages than the file holds: the check ends, with one
// message for the missing pages instead of one per page, and any check stops after a fixed number of
// problems.
TEST(Check, WorkIsBoundedByTheFileNotTheMeta) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  { MustOpen(path); }
  testutil::EditMetas(path, [](detail::Meta& m) { m.pgid = uint64_t{1} << 63; });
  Options o;
  o.ReadOnly = true;
  {
    auto db = MustOpen(path, o);
    auto msgs = testutil::CheckMessages(*db);
    EXPECT_THAT(msgs,
                ::testing::Contains(HasSubstr("high water mark 9223372036854775808 lies past the end of the file")));
    EXPECT_LT(msgs.size(), 20u);
  }
  // Thousands of pages that nothing reaches: the report stops at the limit and says so.
  testutil::WriteFile(path, testutil::ReadFile(path) + std::string(1500 * 4096, '\0'));
  testutil::EditMetas(path, [](detail::Meta& m) { m.pgid = 1500; });
  auto db = MustOpen(path, o);
  auto msgs = testutil::CheckMessages(*db);
  ASSERT_EQ(msgs.size(), 1001u);
  EXPECT_EQ(msgs.front(), "page 4: unreachable unfreed");
  EXPECT_EQ(msgs.back(), "check stopped after 1000 errors");
}

// Snapshot copy

class StringWriter final : public Writer {
 public:
  explicit StringWriter(size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  Status Write(const char* data, size_t n) override {
    if (out.size() + n > fail_after_) {
      out.append(data, fail_after_ - out.size());
      return Unexpected(ostrel::Error("sink full"));
    }
    out.append(data, n);
    return OkStatus();
  }
  std::string out;

 private:
  size_t fail_after_;
};

TEST(Copy, SnapshotOpensAsTheSameData) {
  TempDir dir;
  Options o;
  o.InitialMmapSize = 8 << 20;  // the writer below runs on the reader's thread: no remap
  auto db = MustOpen(dir.File("x.db"), o);
  for (int i = 0; i < 5; ++i) ASSERT_THAT(PutAll(*db, {{fmt::format("k{}", i), std::string(3000, 'v')}}), IsOk());
  auto tx = db->Begin(false);
  ASSERT_THAT(tx, IsOk());
  // A writer that commits during the copy does not change it.
  ASSERT_THAT(PutAll(*db, {{"k0", "changed"}}), IsOk());
  StringWriter w;
  auto n = (*tx)->WriteTo(w);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, (*tx)->Size());
  EXPECT_EQ(static_cast<int64_t>(w.out.size()), (*tx)->Size());
  const int64_t id = (*tx)->ID();
  ASSERT_THAT((*tx)->Rollback(), IsOk());
  testutil::WriteFile(dir.File("copy.db"), w.out);
  auto copy = MustOpen(dir.File("copy.db"));
  EXPECT_EQ(testutil::Dump(*copy, "b").at("k0"), std::string(3000, 'v'));
  EXPECT_EQ(testutil::Dump(*copy, "b").size(), 5u);
  ASSERT_THAT(copy->View([&](Tx& t) -> Status {
    EXPECT_EQ(t.ID(), id);  // meta page 0 is current
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*copy), IsEmpty());
}

TEST(Copy, SinkErrorsAndCopyFile) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->View([&](Tx& tx) -> Status {
    StringWriter w(100);
    int64_t written = -1;
    EXPECT_THAT(tx.WriteTo(w, &written), HasMessage("meta 0 copy: sink full"));
    EXPECT_LT(written, 4096);
    StringWriter w1(5000);
    EXPECT_THAT(tx.WriteTo(w1, &written), HasMessage("meta 1 copy: sink full"));
    EXPECT_EQ(written, 4096);
    StringWriter fresh;
    EXPECT_THAT(tx.WriteTo(fresh), ostrel::IsOkAndHolds(4 * 4096));
    // With WriteFlag the file is opened again for the copy; the copy is the same.
    tx.WriteFlag = kOpenCreate;
    StringWriter again;
    EXPECT_THAT(tx.WriteTo(again), ostrel::IsOkAndHolds(4 * 4096));
    EXPECT_TRUE(again.out == fresh.out);
    tx.WriteFlag = 0;
    // CopyFile replaces what was there.
    testutil::WriteFile(dir.File("c.db"), std::string(100000, 'z'));
    EXPECT_THAT(tx.CopyFile(dir.File("c.db"), 0600), IsOk());
    EXPECT_EQ(testutil::ReadFile(dir.File("c.db")), fresh.out);
    return OkStatus();
  }),
              IsOk());
}

// One commit that writes more single pages than the buffer pool holds, besides runs of pages larger
// than one slab and smaller ones in between: every page reads back, also after the next commits reuse
// the pool.
TEST(Commit, PagesBeyondThePoolAndLargeRuns) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  auto value = [](int i) { return std::string(100 + i % 7, static_cast<char>('a' + i % 26)); };
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    b->FillPercent = 1.0;
    for (int i = 0; i < 200000; ++i) OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("k{:07}", i), value(i)));
    OSTREL_RETURN_IF_ERROR(b->Put("big", std::string(3 << 20, 'B')));
    return b->Put("mid", std::string(300000, 'M'));
  }),
              IsOk());
  for (int round = 0; round < 3; ++round) {
    ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      for (int i = round; i < 200000; i += 97) OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("k{:07}", i), value(i + 1)));
      return OkStatus();
    }),
                IsOk());
  }
  ASSERT_THAT(db->Close(), IsOk());
  db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    int bad = 0;
    for (int i = 0; i < 200000; ++i) {
      const bool changed = i % 97 < 3;
      auto v = b->Get(fmt::format("k{:07}", i));
      if (!v || *v != value(changed ? i + 1 : i)) ++bad;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(b->Get("big"), std::optional<std::string_view>(std::string(3 << 20, 'B')));
    EXPECT_EQ(b->Get("mid"), std::optional<std::string_view>(std::string(300000, 'M')));
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

// Page buffers are reused between commits without being cleared: every page of the file still ends in
// zero bytes after its content, also the half-full leaves, branch pages and free-list pages that later
// commits write into memory that held full pages before.
TEST(Commit, PagesEndInZeroBytesWhenBuffersAreReused) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("full"));
    b->FillPercent = 1.0;
    for (int i = 0; i < 3000; ++i) OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("f{:05}", i), std::string(1000, 'x')));
    return OkStatus();
  }),
              IsOk());
  for (int round = 0; round < 3; ++round) {
    ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
      OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("half"));
      for (int i = 0; i < 2000; ++i) OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("h{}{:05}", round, i), "v"));
      return tx.Bucket("full")->Delete(fmt::format("f{:05}", round * 7));
    }),
                IsOk());
  }
  ASSERT_THAT(db->Close(), IsOk());
  const std::string file = testutil::ReadFile(dir.File("x.db"));
  const size_t P = 4096;
  int pages = 0;
  for (size_t id = 2; (id + 1) * P <= file.size();) {
    const auto* p = reinterpret_cast<const detail::Page*>(file.data() + id * P);
    const size_t span = (size_t{p->hdr.overflow} + 1) * P;
    if (p->hdr.id != id || !p->IsValidPage() || id * P + span > file.size()) {
      ++id;
      continue;
    }
    size_t end = detail::kPageHeaderSize;
    if (p->IsFreelistPage()) {
      uint64_t n = 0;
      p->FreelistPageIds(&n);
      end += 8 * (n + (p->hdr.count == 0xFFFF ? 1 : 0));
    }
    for (uint16_t i = 0; (p->IsLeafPage() || p->IsBranchPage()) && i < p->hdr.count; ++i) {
      const std::string_view last = p->IsLeafPage() ? p->LeafValue(i, span) : p->BranchKey(i, span);
      end = std::max(end, static_cast<size_t>(last.data() + last.size() - p->data()));
    }
    const size_t stale = file.find_first_not_of('\0', id * P + end);
    EXPECT_TRUE(stale == std::string::npos || stale >= id * P + span) << "page " << id << " byte " << stale - id * P;
    ++pages;
    id += span / P;
  }
  EXPECT_GT(pages, 800);
}

// A meta whose page count or page ids do not fit the file makes the copy fail instead of writing two
// meta pages that look like a backup.
TEST(Copy, MetaThatDoesNotFitTheFileIsRefused) {
  TempDir dir;
  const std::string clean = dir.File("clean.db");
  { MustOpen(clean); }
  struct Case {
    const char* name;
    std::function<void(detail::Meta&)> edit;
    const char* message;
  } cases[] = {
      {"no pages", [](detail::Meta& m) { m.pgid = 0; }, "high-water mark of 0 pages"},
      {"one page", [](detail::Meta& m) { m.pgid = 1; }, "high-water mark of 1 pages"},
      {"2^63 pages", [](detail::Meta& m) { m.pgid = uint64_t{1} << 63; },
       "high-water mark of 9223372036854775808 pages"},
      {"root at a meta page", [](detail::Meta& m) { m.root.root = 1; }, "root page 1"},
      {"free list past the mark", [](detail::Meta& m) { m.freelist = 4; }, "free-list page 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("x.db");
    testutil::WriteFile(path, testutil::ReadFile(clean));
    testutil::EditMetas(path, c.edit);
    Options o;
    o.ReadOnly = true;
    auto db = Open(path, 0600, &o);
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT((*db)->View([&](Tx& tx) -> Status {
      StringWriter w;
      EXPECT_THAT(tx.WriteTo(w), ErrorIs(ErrInvalid()));
      EXPECT_THAT(tx.WriteTo(w), HasMessage(HasSubstr(c.message)));
      return OkStatus();
    }),
                IsOk());
  }
}

// Concurrency: readers run beside one writer that commits and grows the file. Each reader checks that
// its snapshot is internally consistent (every key of a generation has that generation's value).
TEST(Concurrency, ReadersBesideOneWriter) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(PutAll(*db, {{"gen", "0"}}), IsOk());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Status st = db->View([&](Tx& tx) -> Status {
          Bucket* b = tx.Bucket("b");
          std::string gen(*b->Get("gen"));
          int n = 0;
          for (KeyValue kv = b->Cursor().First(); kv; kv = b->Cursor().Seek(std::string(kv.key) + "\x01")) {
            if (kv.key != "gen" && *kv.value != gen) bad++;
            ++n;
          }
          return OkStatus();
        });
        if (!st) bad++;
      }
    });
  }
  for (int g = 1; g <= 40; ++g) {
    Model m{{"gen", std::to_string(g)}};
    for (int i = 0; i < 50; ++i) m[fmt::format("k{:04}", (g * 37 + i) % 400)] = std::to_string(g);
    ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      // Rewrite every key to this generation so that any mixed snapshot shows.
      for (KeyValue kv = b->Cursor().First(); kv; kv = b->Cursor().Seek(std::string(kv.key) + "\x01")) {
        OSTREL_RETURN_IF_ERROR(b->Put(kv.key, std::to_string(g)));
      }
      for (const auto& [k, v] : m) OSTREL_RETURN_IF_ERROR(b->Put(k, v));
      return OkStatus();
    }),
                IsOk());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

// Several threads share one read-only transaction: each opens the buckets by name and looks keys up
// through them, as batch checks of the directory do. Every lookup sees its own key's value.
TEST(Concurrency, ThreadsShareOneReadTransaction) {
  TempDir dir;
  auto db = MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    for (int t = 0; t < 4; ++t) {
      OSTREL_ASSIGN_OR_RETURN(auto* top, tx.CreateBucket(fmt::format("top{}", t)));
      OSTREL_ASSIGN_OR_RETURN(auto* inner, top->CreateBucket("inner"));
      // Enough keys for a tree of several levels, so that seeks descend through branch pages.
      for (int i = 0; i < 5000; ++i) {
        OSTREL_RETURN_IF_ERROR(inner->Put(fmt::format("k{:05}", i), fmt::format("{}-{}", t, i)));
      }
    }
    return OkStatus();
  }),
              IsOk());
  auto tx = db->Begin(false);
  ASSERT_THAT(tx, IsOk());
  Bucket* shared = (*tx)->Bucket("top0")->Nested("inner");
  ASSERT_NE(shared, nullptr);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 8; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      for (int n = 0; n < 3000; ++n) {
        const int t = static_cast<int>(rng() % 4), i = static_cast<int>(rng() % 5000);
        const std::string key = fmt::format("k{:05}", i);
        Bucket* top = (*tx)->Bucket(fmt::format("top{}", t));
        Bucket* inner = top == nullptr ? nullptr : top->Nested("inner");
        auto v = inner == nullptr ? std::nullopt : inner->Get(key);
        if (!v || *v != fmt::format("{}-{}", t, i)) bad++;
        // The bucket opened once before the threads started serves them all.
        auto s = shared->Get(key);
        if (!s || *s != fmt::format("0-{}", i)) bad++;
        KeyValue kv = shared->Cursor().Seek(key);
        if (kv.key != key) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE((*tx)->Err().has_value());
  EXPECT_THAT((*tx)->Rollback(), IsOk());
}

// Model test: random puts and deletes against std::map, with reopens and a read transaction held across
// writes.
// Writing out before the commit: a transaction whose changes outgrow the memory they may hold (a few
// KiB here) writes them to pages of its own and reads them back as it goes on.

constexpr size_t kSmallSpill = 64 << 10;

void SetSpillBytes(DB& db, size_t n) { detail::Impl(db).spillBytes_ = n; }

std::string SpillValue(std::mt19937_64& rng) {
  const uint64_t r = rng() % 100;
  if (r == 0) return std::string(5000 + rng() % 9000, static_cast<char>('a' + rng() % 26));  // overflow pages
  return std::string(rng() % 120, static_cast<char>('a' + rng() % 26));
}

// Puts, overwrites and deletes in the buckets "a" and "b" and in the nested bucket "b"/"n" (inline
// while it is small), mirrored in the maps; `n` operations.
Status SpillWork(Tx& tx, std::mt19937_64& rng, int n, Model& a, Model& b, Model& nested) {
  OSTREL_ASSIGN_OR_RETURN(Bucket * ba, tx.CreateBucketIfNotExists("a"));
  OSTREL_ASSIGN_OR_RETURN(Bucket * bb, tx.CreateBucketIfNotExists("b"));
  OSTREL_ASSIGN_OR_RETURN(Bucket * bn, bb->CreateBucketIfNotExists("n"));
  for (int i = 0; i < n; ++i) {
    const uint64_t which = rng() % 10;
    Bucket* bk = which < 5 ? ba : which < 9 ? bb : bn;
    Model& m = which < 5 ? a : which < 9 ? b : nested;
    const std::string key = fmt::format("k{:06}", rng() % (which < 9 ? 20000 : 300));
    if (rng() % 5 == 0) {
      OSTREL_RETURN_IF_ERROR(bk->Delete(key));
      m.erase(key);
    } else {
      const std::string v = SpillValue(rng);
      OSTREL_RETURN_IF_ERROR(bk->Put(key, v));
      m[key] = v;
    }
  }
  return OkStatus();
}

// Every element of the bucket at `path` compared with the map, through a cursor and through Get.
void ExpectBucket(Tx& tx, const std::vector<std::string>& path, const Model& want) {
  Bucket* b = tx.Bucket(path[0]);
  for (size_t i = 1; b != nullptr && i < path.size(); ++i) b = b->Nested(path[i]);
  ASSERT_NE(b, nullptr) << path[0];
  Model got;
  ASSERT_THAT(b->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
    if (v) got[std::string(k)] = std::string(*v);
    return OkStatus();
  }),
              IsOk());
  EXPECT_TRUE(got == want) << path.back() << ": " << got.size() << " keys, want " << want.size();
  for (const auto& [k, v] : want) {
    auto g = b->Get(k);
    if (!g || *g != v) {
      ADD_FAILURE() << path.back() << " " << k;
      break;
    }
  }
}

TEST(Spill, LargeTransactionReadsAndCommitsWhatAMapHolds) {
  TempDir dir;
  Model a, b, nested;
  std::mt19937_64 rng(7);
  auto db = MustOpen(dir.File("s.db"));
  ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 2000, a, b, nested); }), IsOk());
  SetSpillBytes(*db, kSmallSpill);
  auto tx = db->Begin(true);
  ASSERT_THAT(tx, IsOk());
  const int64_t size = (*tx)->Size();
  // Rounds of work with reads in between: the reads after a write-out see every change, old and new.
  for (int round = 0; round < 4; ++round) {
    ASSERT_THAT(SpillWork(**tx, rng, 15000, a, b, nested), IsOk());
    ExpectBucket(**tx, {"a"}, a);
    ExpectBucket(**tx, {"b"}, b);
    ExpectBucket(**tx, {"b", "n"}, nested);
  }
  EXPECT_GT((*tx)->Size(), size) << "nothing was written before the commit";
  EXPECT_EQ((*tx)->Err(), std::nullopt);
  ASSERT_THAT((*tx)->Commit(), IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  ASSERT_THAT(db->View([&](Tx& rtx) -> Status {
    ExpectBucket(rtx, {"a"}, a);
    ExpectBucket(rtx, {"b"}, b);
    ExpectBucket(rtx, {"b", "n"}, nested);
    return OkStatus();
  }),
              IsOk());
  // Opened again, the file holds the same.
  ASSERT_THAT(db->Close(), IsOk());
  db = MustOpen(dir.File("s.db"));
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  EXPECT_TRUE(testutil::Dump(*db, "a") == a);
}

// The same work in one transaction held in memory and in one written out as it goes: the same
// content, and a file of about the same size with no page lost (every page is reachable or free).
TEST(Spill, FileGrowsAsMuchAsWithoutWritingOut) {
  TempDir dir;
  int64_t pages[2] = {0, 0};
  for (int spill = 0; spill < 2; ++spill) {
    Model a, b, nested;
    std::mt19937_64 rng(11);
    auto db = MustOpen(dir.File(fmt::format("g{}.db", spill)));
    ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 3000, a, b, nested); }), IsOk());
    if (spill == 1) SetSpillBytes(*db, kSmallSpill);
    ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 40000, a, b, nested); }), IsOk());
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    EXPECT_TRUE(testutil::Dump(*db, "a") == a);
    ASSERT_THAT(db->View([&](Tx& tx) -> Status {
      pages[spill] = tx.Size() / 4096;
      return OkStatus();
    }),
                IsOk());
  }
  // Pages written out and replaced by a later write-out are reused by the next one.
  EXPECT_LE(pages[1], pages[0] + pages[0] / 20) << pages[0] << " pages held in memory, " << pages[1] << " written out";
}

TEST(Spill, RollbackLeavesTheCommittedStateAndFreesThePages) {
  TempDir dir;
  Model a, b, nested;
  std::mt19937_64 rng(3);
  auto db = MustOpen(dir.File("r.db"));
  ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 3000, a, b, nested); }), IsOk());
  SetSpillBytes(*db, kSmallSpill);
  const int free_before = db->Stats().FreePageN + db->Stats().PendingPageN;
  int64_t written = 0;
  // Rolled back by Rollback, and by the end of a function that fails.
  for (int way = 0; way < 2; ++way) {
    Model a2 = a, b2 = b, n2 = nested;
    auto work = [&](Tx& tx) -> Status {
      OSTREL_RETURN_IF_ERROR(SpillWork(tx, rng, 20000, a2, b2, n2));
      written = tx.Size();
      return OkStatus();
    };
    if (way == 0) {
      auto tx = db->Begin(true);
      ASSERT_THAT(tx, IsOk());
      ASSERT_THAT(work(**tx), IsOk());
      ASSERT_THAT((*tx)->Rollback(), IsOk());
    } else {
      EXPECT_THAT(db->Update([&](Tx& tx) -> Status {
        OSTREL_RETURN_IF_ERROR(work(tx));
        return Unexpected(ostrel::Error("changed my mind"));
      }),
                  HasMessage("changed my mind"));
    }
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    EXPECT_TRUE(testutil::Dump(*db, "a") == a);
    EXPECT_TRUE(testutil::Dump(*db, "b").size() == b.size() + 1);  // and "n"
    EXPECT_EQ(db->Stats().FreePageN + db->Stats().PendingPageN, free_before);
  }
  // The pages the rolled-back work wrote are the next transaction's to use: doing the same work
  // again and committing it grows the file no further than the rolled-back work reached.
  ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 20000, a, b, nested); }), IsOk());
  ASSERT_THAT(db->View([&](Tx& tx) -> Status {
    EXPECT_LE(tx.Size(), written + written / 10);
    ExpectBucket(tx, {"b", "n"}, nested);
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

TEST(Spill, ReadersKeepTheirSnapshotWhileAWriterWritesOut) {
  TempDir dir;
  // Readers are held on this thread while it writes, so the mapping must not need to grow.
  Options o;
  o.InitialMmapSize = 64 << 20;
  auto db = MustOpen(dir.File("v.db"), o);
  Model a, b, nested;
  std::mt19937_64 rng(5);
  ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 4000, a, b, nested); }), IsOk());
  auto old = db->Begin(false);
  ASSERT_THAT(old, IsOk());
  const Model a_old = a;
  // A commit that frees pages the open reader still sees: they are pending, and no write-out may
  // take them.
  ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 4000, a, b, nested); }), IsOk());
  auto mid = db->Begin(false);
  ASSERT_THAT(mid, IsOk());
  const Model a_mid = a;
  SetSpillBytes(*db, kSmallSpill);
  auto w = db->Begin(true);
  ASSERT_THAT(w, IsOk());
  for (int round = 0; round < 3; ++round) {
    ASSERT_THAT(SpillWork(**w, rng, 10000, a, b, nested), IsOk());
    ExpectBucket(**old, {"a"}, a_old);
    ExpectBucket(**mid, {"a"}, a_mid);
    // A reader begun while the writer runs sees the last commit.
    auto fresh = db->Begin(false);
    ASSERT_THAT(fresh, IsOk());
    ExpectBucket(**fresh, {"a"}, a_mid);
    ASSERT_THAT((*fresh)->Rollback(), IsOk());
  }
  ASSERT_THAT((*w)->Commit(), IsOk());
  ExpectBucket(**old, {"a"}, a_old);
  ExpectBucket(**mid, {"a"}, a_mid);
  EXPECT_EQ((*old)->Err(), std::nullopt);
  ASSERT_THAT((*old)->Rollback(), IsOk());
  ASSERT_THAT((*mid)->Rollback(), IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  EXPECT_TRUE(testutil::Dump(*db, "a") == a);
}

// Nodes read back from the pages written out are changed again: values grow onto overflow pages and
// shrink, keys go and come back, and a cursor walks and deletes across write-outs.
TEST(Spill, NodesChangedAfterTheyWereWrittenOut) {
  TempDir dir;
  auto db = MustOpen(dir.File("c.db"));
  SetSpillBytes(*db, kSmallSpill);
  Model want;
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(Bucket * bk, tx.CreateBucket("a"));
    for (int i = 0; i < 6000; ++i) {
      const std::string k = fmt::format("k{:05}", i), v(40, 'v');
      OSTREL_RETURN_IF_ERROR(bk->Put(k, v));
      want[k] = v;
    }
    for (int i = 0; i < 6000; i += 7) {
      const std::string k = fmt::format("k{:05}", i), v(i % 3 == 0 ? 6000 : 3, 'w');
      OSTREL_RETURN_IF_ERROR(bk->Put(k, v));
      want[k] = v;
    }
    // Every third key is deleted by a cursor that also writes other keys, so that the changes are
    // written out under it; it goes on from where it stood.
    Cursor c = bk->Cursor();
    int i = 0;
    for (KeyValue kv = c.First(); kv; kv = c.Next(), ++i) {
      const std::string k(kv.key);
      if (want.count(k) == 0) {
        ADD_FAILURE() << "cursor met " << k << ", which is not there";
        break;
      }
      if (i % 3 == 0) {
        OSTREL_RETURN_IF_ERROR(c.Delete());
        want.erase(k);
      }
      const std::string extra = "x" + k;
      OSTREL_RETURN_IF_ERROR(bk->Put(extra, std::string(30, 'x')));
      want[extra] = std::string(30, 'x');
      if (k.rfind("x", 0) == 0) break;  // the keys it wrote follow the walk
    }
    EXPECT_EQ(i, 6000);
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  EXPECT_TRUE(testutil::Dump(*db, "a") == want);
}

// Puts into bucket "w" enough to write the changes out at least once under kSmallSpill.
Status WriteOutThroughAnotherBucket(Tx& tx) {
  OSTREL_ASSIGN_OR_RETURN(Bucket * w, tx.CreateBucketIfNotExists("w"));
  for (int i = 0; i < 1500; ++i) OSTREL_RETURN_IF_ERROR(w->Put(fmt::format("w{:05}", i), std::string(100, 'w')));
  return OkStatus();
}

// Leaves read back from pages the transaction wrote out are written over those pages while they fit
// them, and elsewhere once they grow past them or shrink to fewer: round after round of write-outs the
// content is the latest and no page is lost.
TEST(Spill, NodesWrittenOverInPlaceHoldTheirLatestContent) {
  struct Case {
    const char* name;
    std::function<size_t(int round, int i)> size;
  };
  const std::vector<Case> cases = {
      {"same sizes", [](int, int) { return size_t{40}; }},
      {"sizes change", [](int round, int i) { return static_cast<size_t>((round * 37 + i * 11) % 150); }},
      {"onto overflow pages and back",
       [](int round, int i) { return (round + i) % 4 == 0 ? size_t{6000} : size_t{20}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpen(dir.File("p.db"));
    SetSpillBytes(*db, kSmallSpill);
    Model want;
    auto tx = db->Begin(true);
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT((*tx)->CreateBucket("a"), IsOk());
    int64_t size = 0;
    for (int round = 0; round < 8; ++round) {
      Bucket* a = (*tx)->Bucket("a");
      for (int i = 0; i < 600; ++i) {
        const std::string k = fmt::format("k{:04}", i), v(c.size(round, i), static_cast<char>('a' + round));
        ASSERT_THAT(a->Put(k, v), IsOk());
        want[k] = v;
      }
      ASSERT_THAT(WriteOutThroughAnotherBucket(**tx), IsOk());
      ExpectBucket(**tx, {"a"}, want);
      if (round == 1) size = (*tx)->Size();
    }
    // The same leaves and branches written again take no new pages.
    if (c.name == std::string("same sizes")) {
      EXPECT_EQ((*tx)->Size(), size);
    }
    ASSERT_THAT((*tx)->Commit(), IsOk());
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    ASSERT_THAT(db->Close(), IsOk());
    db = MustOpen(dir.File("p.db"));
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    EXPECT_TRUE(testutil::Dump(*db, "a") == want);
  }
}

// Write-outs large enough that their first pages are on their way to the file while later nodes are
// still written: branches read back from pages of the transaction's own gain elements as their
// children split and are written over those pages, and their parents, written after them, keep
// their keys whole.
TEST(Spill, BranchesWrittenOverInPlaceWhileTheirChildrenSplit) {
  TempDir dir;
  auto db = MustOpen(dir.File("s.db"));
  Model want;
  constexpr int kKeys = 120000;
  auto put = [&](Tx& tx, int i) -> Status {
    OSTREL_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("a"));
    const std::string k = fmt::format("key-{:07}", i), v(24 + i % 50, static_cast<char>('a' + i % 26));
    want[k] = v;
    return b->Put(k, v);
  };
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    for (int i = 0; i < kKeys; i += 4) OSTREL_RETURN_IF_ERROR(put(tx, i));
    return OkStatus();
  }),
              IsOk());
  SetSpillBytes(*db, size_t{2} << 20);
  auto tx = db->Begin(true);
  ASSERT_THAT(tx, IsOk());
  // The keys between, in shuffled order: every leaf splits, most of them several times.
  std::vector<int> order;
  for (int i = 0; i < kKeys; ++i) {
    if (i % 4 != 0) order.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), std::mt19937_64(17));
  const int64_t spilled = (*tx)->Stats().Spill;
  for (int i : order) ASSERT_THAT(put(**tx, i), IsOk());
  EXPECT_GT((*tx)->Stats().Spill, spilled + 1000) << "too few nodes written out";
  ExpectBucket(**tx, {"a"}, want);
  ASSERT_THAT((*tx)->Commit(), IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  ASSERT_THAT(db->Close(), IsOk());
  db = MustOpen(dir.File("s.db"));
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  EXPECT_TRUE(testutil::Dump(*db, "a") == want);
}

// A commit asks the system to start writing its pages to storage while it goes on; a write-out before
// the commit does not (its pages are often replaced by the next one, and the commit's sync covers
// those that stay). The page copies a write-out lets go of serve the nodes read after it, and the
// transaction's end keeps no more of them than the database's cache holds.
TEST(Spill, LargeWriteOutsStartNoWritebackAndKeepNoCopiesPastTheEnd) {
  TempDir dir;
  testutil::Faults faults;
  auto db = MustOpenFaulty(dir.File("w.db"), &faults);
  Model want;
  constexpr int kKeys = 100000;
  auto fill = [&](Tx& tx, char c) -> Status {
    OSTREL_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("a"));
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = fmt::format("k{:06}", (i * 7919) % kKeys), v(100, c);
      OSTREL_RETURN_IF_ERROR(b->Put(k, v));
      want[k] = v;
    }
    return OkStatus();
  };
  ASSERT_THAT(db->Update([&](Tx& tx) { return fill(tx, 'a'); }), IsOk());
  EXPECT_GT(faults.writebacks.load(), 0) << "a commit of some 12 MB asked for no writeback";
  // Write-outs of several MB each, each of more page copies than the cache keeps.
  SetSpillBytes(*db, size_t{12} << 20);
  auto tx = db->Begin(true);
  ASSERT_THAT(tx, IsOk());
  const int64_t size = (*tx)->Size();
  const int writebacks = faults.writebacks.load();
  ASSERT_THAT(fill(**tx, 'b'), IsOk());
  EXPECT_GT((*tx)->Size(), size) << "the transaction wrote nothing out";
  EXPECT_EQ(faults.writebacks.load(), writebacks);
  // Puts up to the next write-out, then the commit: it ends with every page copy of that write-out
  // let go of.
  Bucket* a = (*tx)->Bucket("a");
  const int64_t spilled = (*tx)->Stats().Spill;
  for (int i = 0; i < kKeys && (*tx)->Stats().Spill == spilled; ++i) {
    const std::string k = fmt::format("k{:06}", (i * 7919) % kKeys);
    ASSERT_THAT(a->Put(k, "c"), IsOk());
    want[k] = "c";
  }
  ASSERT_THAT((*tx)->Commit(), IsOk());
  const detail::DBImpl& impl = detail::Impl(*db);
  EXPECT_LE(impl.spareImages_.size(), detail::DBImpl::kMaxSpareImageBytes / static_cast<size_t>(impl.pageSize_));
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  EXPECT_TRUE(testutil::Dump(*db, "a") == want);
}

std::string Shown(const KeyValue& kv) {
  if (!kv) return "-";
  return std::string(kv.key) + "=" + std::string(kv.value.value_or("<bucket>"));
}

// A cursor left at any position, then a write elsewhere that writes the changes out: its next steps
// give what they give when nothing was written out.
TEST(Spill, CursorStepsAfterAWriteOutMatchThoseWithout) {
  struct Case {
    const char* name;
    const char* bucket;
    std::function<Status(Cursor&)> place;
  };
  const std::vector<Case> cases = {
      {"seek past the end", "a",
       [](Cursor& c) {
         EXPECT_FALSE(c.Seek("z"));
         return OkStatus();
       }},
      {"next off the end", "a",
       [](Cursor& c) {
         c.Last();
         c.Next();
         return OkStatus();
       }},
      {"first of an empty bucket", "e",
       [](Cursor& c) {
         c.First();
         return OkStatus();
       }},
      {"last of an empty bucket", "e",
       [](Cursor& c) {
         c.Last();
         return OkStatus();
       }},
      {"first", "a",
       [](Cursor& c) {
         c.First();
         return OkStatus();
       }},
      {"prev before the first", "a",
       [](Cursor& c) {
         c.First();
         c.Prev();
         return OkStatus();
       }},
      {"last", "a",
       [](Cursor& c) {
         c.Last();
         return OkStatus();
       }},
      {"middle", "a",
       [](Cursor& c) {
         c.Seek("k01000");
         return OkStatus();
       }},
      {"deleted last", "a",
       [](Cursor& c) {
         c.Last();
         return c.Delete();
       }},
      {"deleted middle", "a",
       [](Cursor& c) {
         c.Seek("k01000");
         return c.Delete();
       }},
  };
  TempDir dir;
  auto db = MustOpen(dir.File("c.db"));
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(Bucket * a, tx.CreateBucket("a"));
    OSTREL_RETURN_IF_ERROR(tx.CreateBucket("e").transform([](auto) {}));
    for (int i = 0; i < 2000; ++i) OSTREL_RETURN_IF_ERROR(a->Put(fmt::format("k{:05}", i), fmt::format("v{}", i)));
    return OkStatus();
  }),
              IsOk());
  for (const Case& c : cases) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, forward ? "next" : "prev"));
      std::string steps[2];
      for (int spill = 0; spill < 2; ++spill) {
        SetSpillBytes(*db, spill == 1 ? kSmallSpill : detail::DBImpl::kDefaultSpillBytes);
        auto tx = db->Begin(true);
        ASSERT_THAT(tx, IsOk());
        Bucket* a = (*tx)->Bucket("a");
        // The first and last leaves and one between are changed in this transaction (nodes).
        for (const char* k : {"k00000", "k01000", "k01999"}) ASSERT_THAT(a->Put(k, "changed"), IsOk());
        Cursor cur = (*tx)->Bucket(c.bucket)->Cursor();
        ASSERT_THAT(c.place(cur), IsOk());
        const int64_t size = (*tx)->Size();
        ASSERT_THAT(WriteOutThroughAnotherBucket(**tx), IsOk());
        if (spill == 1) {
          ASSERT_GT((*tx)->Size(), size) << "nothing was written out";
        }
        auto step = [&](bool next) { return Shown(next ? cur.Next() : cur.Prev()); };
        for (bool next : {forward, forward, !forward, !forward}) steps[spill] += step(next) + " ";
        ASSERT_THAT((*tx)->Rollback(), IsOk());
      }
      EXPECT_EQ(steps[1], steps[0]);
    }
  }
}

// A write-out that fails leaves the transaction failed: every later write fails with its error,
// cursors and lookups find nothing, and the commit (or a rollback) leaves the committed state.
TEST(Spill, FailedWriteOutRefusesFurtherWrites) {
  for (int nth : {1, 3}) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(fmt::format("write {} {}", nth, commit ? "commit" : "rollback"));
      TempDir dir;
      testutil::Faults faults;
      auto db = MustOpenFaulty(dir.File("f.db"), &faults);
      Model a, b, nested;
      std::mt19937_64 rng(13);
      ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 3000, a, b, nested); }), IsOk());
      SetSpillBytes(*db, kSmallSpill);
      auto tx = db->Begin(true);
      ASSERT_THAT(tx, IsOk());
      Bucket* ba = (*tx)->Bucket("a");
      Cursor c = ba->Cursor();
      ASSERT_TRUE(c.First());
      faults.fail_write_in = nth;
      Status st = OkStatus();
      for (int i = 0; i < 20000 && st; ++i) st = ba->Put(fmt::format("n{:05}", i), std::string(100, 'n'));
      ASSERT_THAT(st, HasMessage(HasSubstr("injected failure")));
      faults.fail_write_in = 0;
      EXPECT_THAT(ba->Put("x", "y"), HasMessage(HasSubstr("injected failure")));
      EXPECT_THAT(ba->Delete("k000001"), HasMessage(HasSubstr("injected failure")));
      EXPECT_THAT((*tx)->CreateBucket("new"), HasMessage(HasSubstr("injected failure")));
      EXPECT_FALSE(ba->Get(a.begin()->first));
      EXPECT_FALSE(c.Next());
      EXPECT_FALSE(c.Prev());
      EXPECT_FALSE(c.Seek("k"));
      EXPECT_THAT(c.Delete(), HasMessage(HasSubstr("injected failure")));
      if (commit) {
        EXPECT_THAT((*tx)->Commit(), HasMessage(HasSubstr("injected failure")));
      } else {
        EXPECT_THAT((*tx)->Rollback(), IsOk());
      }
      EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
      EXPECT_TRUE(testutil::Dump(*db, "a") == a);
      ASSERT_THAT(db->Update([&](Tx& tx) { return SpillWork(tx, rng, 20000, a, b, nested); }), IsOk());
      ASSERT_THAT(db->Close(), IsOk());
      db = MustOpen(dir.File("f.db"));
      EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
      EXPECT_TRUE(testutil::Dump(*db, "a") == a);
    }
  }
}

// The walk over nested buckets goes on from where it stood when its callback's writes wrote the
// changes out, and a handle of a bucket moved away holds nothing the write-out let go of.
TEST(Spill, BucketWalksAndMovedHandlesOutliveAWriteOut) {
  TempDir dir;
  auto db = MustOpen(dir.File("b.db"));
  SetSpillBytes(*db, kSmallSpill);
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(Bucket * p, tx.CreateBucket("p"));
    OSTREL_ASSIGN_OR_RETURN(Bucket * w, tx.CreateBucket("w"));
    std::vector<std::string> want, got;
    for (int i = 0; i < 300; ++i) {
      want.push_back(fmt::format("b{:03}", i));
      OSTREL_ASSIGN_OR_RETURN(Bucket * n, p->CreateBucket(want.back()));
      OSTREL_RETURN_IF_ERROR(n->Put("k", want.back()));
      OSTREL_RETURN_IF_ERROR(p->Put(fmt::format("b{:03}.key", i), "not a bucket"));
    }
    int puts = 0;
    OSTREL_RETURN_IF_ERROR(p->ForEachBucket([&](std::string_view name) -> Status {
      got.emplace_back(name);
      for (int j = 0; j < 20; ++j) OSTREL_RETURN_IF_ERROR(w->Put(fmt::format("w{:06}", puts++), std::string(100, 'w')));
      return OkStatus();
    }));
    EXPECT_EQ(got, want);

    OSTREL_ASSIGN_OR_RETURN(Bucket * dst, tx.CreateBucket("dst"));
    Bucket* moved = p->Nested("b007");
    EXPECT_EQ(moved->Get("k"), std::optional<std::string_view>("b007"));
    OSTREL_RETURN_IF_ERROR(moved->Put("k2", "v2"));  // changed, still inline: it moves with its changes
    OSTREL_RETURN_IF_ERROR(tx.MoveBucket("b007", p, dst));
    OSTREL_RETURN_IF_ERROR(WriteOutThroughAnotherBucket(tx));
    EXPECT_THAT(moved->Put("k3", "v3"), ErrorIs(ErrBucketNotFound()));
    EXPECT_THAT(moved->Delete("k"), ErrorIs(ErrBucketNotFound()));
    EXPECT_EQ(moved->Get("k"), std::nullopt);
    EXPECT_FALSE(moved->Cursor().First());
    EXPECT_EQ(moved->Nested("x"), nullptr);
    Bucket* there = dst->Nested("b007");
    EXPECT_NE(there, nullptr);
    if (there != nullptr) {
      EXPECT_EQ(there->Get("k2"), std::optional<std::string_view>("v2"));
    }
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
  ASSERT_THAT(db->View([&](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("p")->Nested("b007"), nullptr);
    EXPECT_EQ(tx.Bucket("dst")->Nested("b007")->Get("k"), std::optional<std::string_view>("b007"));
    return OkStatus();
  }),
              IsOk());
}

// A put whose key is a value read in the same transaction, and whose write-out lets go of that
// value: its log lines name the key as it was given.
TEST(Spill, PutOfAKeyReadInTheTransactionLogsThatKey) {
  struct Lines final : Logger {
    std::vector<std::string> lines;
    void Log(Level, std::string_view m) override { lines.emplace_back(m); }
  } log;
  TempDir dir;
  Options o;
  o.Logger = &log;
  auto db = MustOpen(dir.File("l.db"), o);
  SetSpillBytes(*db, kSmallSpill);
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("a"));
    for (int i = 0; i < 200; ++i) {
      const std::string name = fmt::format("named-by-a-value-{:04}", i);
      OSTREL_RETURN_IF_ERROR(b->Put("src", name));
      std::optional<std::string_view> v = b->Get("src");
      if (!v) return Unexpected(ostrel::Error("src missing"));
      log.lines.clear();
      OSTREL_RETURN_IF_ERROR(b->Put(*v, std::string(2000, 'x')));
      EXPECT_THAT(log.lines, ::testing::Contains(HasSubstr(name + "\" successfully"))) << i;
    }
    return OkStatus();
  }),
              IsOk());
}

TEST(Model, RandomBatchesMatchModel) {
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(fmt::format("seed={}", seed));
  std::mt19937 rng(static_cast<uint32_t>(seed));
  TempDir dir;
  // A read transaction is held on this thread across writes, so the mapping must not need to grow.
  Options o;
  o.InitialMmapSize = 64 << 20;
  o.NoSync = true;  // durability has tests of its own; this one is about content
  auto db = MustOpen(dir.File("x.db"), o);
  Model model;
  std::unique_ptr<Tx> held;
  Model held_model;
  for (int step = 0; step < 300; ++step) {
    Model next = model;
    Status st = db->Update([&](Tx& tx) -> Status {
      OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
      const int ops = 1 + static_cast<int>(rng() % 60);
      for (int i = 0; i < ops; ++i) {
        std::string k = fmt::format("{:05}", rng() % 3000);
        if (rng() % 4 == 0) {
          OSTREL_RETURN_IF_ERROR(b->Delete(k));
          next.erase(k);
        } else {
          std::string v(rng() % 300, static_cast<char>('a' + rng() % 26));
          OSTREL_RETURN_IF_ERROR(b->Put(k, v));
          next[k] = v;
        }
      }
      if (rng() % 10 == 0) return Unexpected(ostrel::Error("abandon"));
      return OkStatus();
    });
    if (st) model = next;
    if (step % 50 == 10) {
      if (held) {
        Model seen;
        Bucket* b = held->Bucket("b");
        for (KeyValue kv = b->Cursor().First(); kv; kv = b->Cursor().Seek(std::string(kv.key) + "\x01")) {
          seen[std::string(kv.key)] = std::string(*kv.value);
        }
        EXPECT_EQ(seen, held_model);
        ASSERT_THAT(held->Rollback(), IsOk());
        held.reset();
      } else {
        auto tx = db->Begin(false);
        ASSERT_THAT(tx, IsOk());
        held = std::move(*tx);
        held_model = model;
      }
    }
    if (step % 100 == 99 && !held) {
      ASSERT_THAT(db->Close(), IsOk());
      db = MustOpen(dir.File("x.db"), o);
      ASSERT_EQ(testutil::Dump(*db, "b"), model);
    }
  }
  if (held) {
    ASSERT_THAT(held->Rollback(), IsOk());
  }
  EXPECT_EQ(testutil::Dump(*db, "b"), model);
  EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
}

// A put edits the leaf it lands in as a copy of the page, unless a lookup in the same transaction has
// handed out views into that leaf. The same random work is done twice: once with puts alone, and once
// with a lookup of each key right after its put, so that every later put into that leaf goes through
// the element list. The two files must be equal byte for byte, every value a lookup handed out must
// stay as it was while later puts shift the leaf, and both must match the model.
TEST(Model, PageCopyEditsWriteWhatElementListsWrite) {
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(fmt::format("seed={}", seed));
  TempDir dir;
  Options o;
  o.NoSync = true;
  Model models[2];
  for (int variant = 0; variant < 2; ++variant) {
    const bool look = variant == 1;
    std::mt19937 rng(static_cast<uint32_t>(seed));
    auto db = MustOpen(dir.File(fmt::format("{}.db", variant)), o);
    Model& model = models[variant];
    for (int step = 0; step < 150; ++step) {
      Model next = model;
      Status st = db->Update([&](Tx& tx) -> Status {
        OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
        std::vector<std::pair<std::string_view, std::string>> seen;  // views handed out, and their text
        const int ops = 1 + static_cast<int>(rng() % 120);
        for (int i = 0; i < ops; ++i) {
          // Keys of several lengths, so that pages are not all of one stride; values from empty to
          // larger than a quarter page, so that puts grow, shrink and overflow pages.
          const uint32_t r = rng();
          std::string k = fmt::format("{:0{}}", r % 4000, 3 + r % 5);
          const uint32_t op = rng() % 16;
          if (op == 0) {
            OSTREL_RETURN_IF_ERROR(b->Delete(k));
            next.erase(k);
          } else if (op == 1) {
            // A nested bucket among the keys: its value is written into the leaf at commit.
            std::string name = "n" + k;
            if (next.count(name) == 0) {
              OSTREL_ASSIGN_OR_RETURN(auto* nb, b->CreateBucketIfNotExists(name));
              OSTREL_RETURN_IF_ERROR(nb->Put("x", k));
            }
          } else {
            const size_t len = rng() % 8 == 0 ? rng() % 1500 : rng() % 120;
            std::string v(len, static_cast<char>('a' + rng() % 26));
            OSTREL_RETURN_IF_ERROR(b->Put(k, v));
            next[k] = v;
            if (look) {
              std::optional<std::string_view> got = b->Get(k);
              if (!got || *got != v) return Unexpected(ostrel::Error("lookup after put: " + k));
              seen.emplace_back(*got, v);
            }
          }
        }
        for (const auto& [view, text] : seen) {
          if (view != text) return Unexpected(ostrel::Error("a value read in this transaction changed"));
        }
        // A cursor in the same transaction sees the puts.
        size_t n = 0;
        for (KeyValue kv = b->Cursor().First(); kv; kv = b->Cursor().Seek(std::string(kv.key) + "\x01")) {
          if (kv.value) ++n;
        }
        size_t want = 0;
        for (const auto& [key, _] : next) want += key[0] != 'n';
        if (n != want) return Unexpected(ostrel::Error(fmt::format("cursor saw {} values, want {}", n, want)));
        if (rng() % 10 == 0) return Unexpected(ostrel::Error("abandon"));
        return OkStatus();
      });
      if (st) {
        model = next;
      } else {
        ASSERT_EQ(st.error().message(), "abandon");
      }
    }
    Model dumped = testutil::Dump(*db, "b");
    for (auto it = dumped.begin(); it != dumped.end();) it = it->first[0] == 'n' ? dumped.erase(it) : std::next(it);
    EXPECT_EQ(dumped, model);
    EXPECT_THAT(testutil::CheckMessages(*db), IsEmpty());
    ASSERT_THAT(db->Close(), IsOk());
  }
  EXPECT_EQ(models[0], models[1]);
  EXPECT_TRUE(testutil::ReadFile(dir.File("0.db")) == testutil::ReadFile(dir.File("1.db"))) << "the two files differ";
}

}  // namespace
}  // namespace vornkv
