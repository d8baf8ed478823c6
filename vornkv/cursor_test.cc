#include "vornkv/cursor.h"

#include <algorithm>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "vornkv/testutil.h"
#include "vornkv/vornkv.h"

namespace vornkv {
namespace {

using ostrel::ErrorIs;
using ostrel::IsOk;
using ostrel::OkStatus;
using ostrel::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::TempDir;

std::string K(int i) { return fmt::format("key{:05}", i); }

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::MustOpen(dir_.File("x.db"));
    ASSERT_NE(db_, nullptr);
  }
  // n keys with values big enough for several leaves.
  void Fill(int n) {
    ASSERT_THAT(db_->Update([&](Tx& tx) -> Status {
      OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
      for (int i = 0; i < n; ++i) OSTREL_RETURN_IF_ERROR(b->Put(K(i), std::string(60, 'v')));
      return OkStatus();
    }),
                IsOk());
  }
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(CursorTest, EmptyBucket) {
  ASSERT_THAT(db_->Update([](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    Cursor c = b->Cursor();
    EXPECT_FALSE(c.Next());
    EXPECT_FALSE(c.First());
    EXPECT_FALSE(c.Last());
    EXPECT_FALSE(c.Seek("a"));
    EXPECT_FALSE(c.Prev());
    return OkStatus();
  }),
              IsOk());
}

TEST_F(CursorTest, WalkBothWaysAndSeek) {
  Fill(500);
  ASSERT_THAT(db_->View([](Tx& tx) -> Status {
    Cursor c = tx.Bucket("b")->Cursor();
    int i = 0;
    for (KeyValue kv = c.First(); kv; kv = c.Next()) EXPECT_EQ(kv.key, K(i++));
    EXPECT_EQ(i, 500);
    EXPECT_FALSE(c.Next());  // stays on the last element
    EXPECT_EQ(c.Prev().key, K(498));
    i = 499;
    for (KeyValue kv = c.Last(); kv; kv = c.Prev()) EXPECT_EQ(kv.key, K(i--));
    EXPECT_EQ(i, -1);
    EXPECT_EQ(c.Next().key, K(1));  // stays on the first element
    EXPECT_EQ(c.Seek(K(250)).key, K(250));
    EXPECT_EQ(c.Seek(K(250) + "x").key, K(251));
    EXPECT_EQ(c.Seek("").key, K(0));
    EXPECT_FALSE(c.Seek("zzz"));
    // Seeking past the end of every leaf but the last lands on the next leaf's first key.
    for (int k = 0; k < 499; ++k) {
      KeyValue kv = c.Seek(K(k) + "~");
      EXPECT_EQ(kv.key, K(k + 1));
    }
    return OkStatus();
  }),
              IsOk());
}

TEST_F(CursorTest, SeekWhereSizesChangeWithinAPage) {
  // A search finds keys by position on pages whose first elements have one size; every tenth key and
  // value here is longer, so that on most pages that guess goes wrong past some element.
  const auto key = [](int i) { return i % 10 == 9 ? K(i) + "x" : K(i); };
  const auto value = [](int i) { return std::string(i % 10 == 9 ? 90 : 60, 'v'); };
  ASSERT_THAT(db_->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    for (int i = 0; i < 2000; ++i) OSTREL_RETURN_IF_ERROR(b->Put(key(i), value(i)));
    return OkStatus();
  }),
              IsOk());
  ASSERT_THAT(db_->View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    Cursor c = b->Cursor();
    for (int i = 0; i < 2000; ++i) {
      EXPECT_EQ(b->Get(key(i)), value(i)) << i;
      EXPECT_EQ(c.Seek(K(i)).key, key(i)) << i;
      if (i + 1 < 2000) {
        EXPECT_EQ(c.Seek(K(i) + "~").key, key(i + 1)) << i;
      }
    }
    return OkStatus();
  }),
              IsOk());
}

TEST_F(CursorTest, SeeksFromWhereTheCursorStandsFindWhatAFreshCursorFinds) {
  // A read-only cursor resumes a seek from its own path (and a prefetch leaves that path as it is):
  // targets before, at and after its element, in its leaf, in neighbouring leaves and far away, on a
  // tree of three levels with keys of several sizes (the spaced keys leave gaps to seek into).
  const auto key = [](int i) { return K(3 * i) + std::string(static_cast<size_t>(i % 7), 'k'); };
  ASSERT_THAT(db_->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    for (int i = 0; i < 20000; ++i)
      OSTREL_RETURN_IF_ERROR(b->Put(key(i), std::string(static_cast<size_t>(i % 40), 'v')));
    return OkStatus();
  }),
              IsOk());
  ASSERT_THAT(db_->View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    EXPECT_GE(b->Stats().Depth, 3);
    Cursor c = b->Cursor();
    uint64_t x = 12345;
    auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull; };
    int at = 0;
    for (int n = 0; n < 20000; ++n) {
      const uint64_t r = next() >> 33;
      const int jump = (r % 4 == 0) ? static_cast<int>(r % 60000) - 30000 : static_cast<int>(r % 9) - 4;
      at = std::clamp(at + jump, -1, 60001);
      std::string target = at < 0 ? std::string("a") : at > 60000 ? std::string("zzz") : K(at);
      if (r % 3 == 0) target += "~";
      if (r % 5 == 0 && at >= 0) target = key(at / 3);
      Cursor fresh = b->Cursor();
      const KeyValue want = fresh.Seek(target);
      // A prefetch of some other key moves nothing.
      if (r % 7 == 0) c.Prefetch(K(static_cast<int>(r % 60000)));
      const KeyValue got = c.Seek(target);
      EXPECT_EQ(got.key, want.key) << target;
      EXPECT_EQ(got.value, want.value) << target;
      if (r % 11 == 0) {
        // The walk goes on from the resumed position as from a fresh one.
        EXPECT_EQ(c.Next().key, fresh.Next().key) << target;
      }
    }
    return OkStatus();
  }),
              IsOk());
}

TEST_F(CursorTest, NestedBucketHasNoValue) {
  ASSERT_THAT(db_->Update([](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    OSTREL_RETURN_IF_ERROR(b->Put("a", "1"));
    OSTREL_RETURN_IF_ERROR(b->CreateBucket("n").transform([](auto) {}));
    Cursor c = b->Cursor();
    KeyValue kv = c.Seek("n");
    EXPECT_EQ(kv.key, "n");
    EXPECT_FALSE(kv.value.has_value());
    EXPECT_THAT(c.Delete(), ErrorIs(ErrIncompatibleValue()));
    kv = tx.Cursor().First();
    EXPECT_EQ(kv.key, "b");
    EXPECT_FALSE(kv.value.has_value());
    return OkStatus();
  }),
              IsOk());
  ASSERT_THAT(db_->View([](Tx& tx) -> Status {
    Cursor c = tx.Bucket("b")->Cursor();
    c.First();
    EXPECT_THAT(c.Delete(), ErrorIs(ErrTxNotWritable()));
    return OkStatus();
  }),
              IsOk());
}

TEST_F(CursorTest, LastSkipsLeavesEmptiedInThisTransaction) {
  Fill(500);
  ASSERT_THAT(db_->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    for (int i = 400; i < 500; ++i) OSTREL_RETURN_IF_ERROR(b->Delete(K(i)));
    EXPECT_EQ(b->Cursor().Last().key, K(399));
    return OkStatus();
  }),
              IsOk());
}

// Leaves emptied by deletions in this transaction stay in the tree until commit: walks in both
// directions pass over them, and a bucket whose every leaf is empty reads as empty.
TEST_F(CursorTest, WalksPassOverLeavesEmptiedInThisTransaction) {
  Fill(500);
  ASSERT_THAT(db_->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    for (int i = 100; i < 400; ++i) OSTREL_RETURN_IF_ERROR(b->Delete(K(i)));
    Cursor c = b->Cursor();
    EXPECT_EQ(c.Seek(K(400)).key, K(400));
    EXPECT_EQ(c.Prev().key, K(99));
    EXPECT_EQ(c.Next().key, K(400));
    int n = 0;
    for (KeyValue kv = c.Last(); kv; kv = c.Prev()) ++n;
    EXPECT_EQ(n, 200);
    for (int i = 0; i < 500; ++i) OSTREL_RETURN_IF_ERROR(b->Delete(K(i)));
    EXPECT_FALSE(c.Last());
    EXPECT_FALSE(c.First());
    EXPECT_FALSE(c.Seek(K(250)));
    return OkStatus();
  }),
              IsOk());
}

// Deleting the element under the cursor, then Next, visits every element, both when the leaf was read
// from its page and when this transaction had already changed it (so the cursor sees its node).
TEST_F(CursorTest, DeleteWhileIteratingRemovesEveryElement) {
  for (bool touch_first : {false, true}) {
    SCOPED_TRACE(touch_first);
    Fill(600);
    ASSERT_THAT(db_->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      if (touch_first) {
        // Change every leaf of the range first, so that each one is a node when the loop runs.
        for (int i = 100; i < 500; i += 5) OSTREL_RETURN_IF_ERROR(b->Put(K(i), "changed"));
      }
      Cursor c = b->Cursor();
      for (KeyValue kv = c.Seek(K(100)); kv && kv.key < K(500); kv = c.Next()) {
        OSTREL_RETURN_IF_ERROR(c.Delete());
      }
      // The same transaction sees the result at once.
      int left = 0;
      for (KeyValue kv = b->Cursor().First(); kv; kv = b->Cursor().Seek(std::string(kv.key) + "\x01")) ++left;
      EXPECT_EQ(left, 200);
      return OkStatus();
    }),
                IsOk());
    auto d = testutil::Dump(*db_, "b");
    EXPECT_EQ(d.size(), 200u);
    EXPECT_EQ(d.count(K(99)), 1u);
    EXPECT_EQ(d.count(K(100)), 0u);
    EXPECT_EQ(d.count(K(499)), 0u);
    EXPECT_EQ(d.count(K(500)), 1u);
    EXPECT_THAT(testutil::CheckMessages(*db_), IsEmpty());
    ASSERT_THAT(db_->Update([](Tx& tx) -> Status { return tx.DeleteBucket("b"); }), IsOk());
  }
}

TEST(CursorClosed, MovementsAfterTheTransactionReturnNothing) {
  TempDir dir;
  auto db = Open(dir.File("x.db"), 0600, nullptr);
  ASSERT_THAT(db, IsOk());
  auto tx = (*db)->Begin(true);
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT((*tx)->CreateBucket("b"), IsOk());
  Cursor c = (*tx)->Cursor();
  ASSERT_THAT((*tx)->Commit(), IsOk());
  EXPECT_FALSE(c.First());
  EXPECT_THAT(c.Delete(), ErrorIs(ErrTxClosed()));
  EXPECT_THAT((*tx)->Rollback(), ErrorIs(ErrTxClosed()));
  EXPECT_EQ((*tx)->ID(), -1);
}

}  // namespace
}  // namespace vornkv
