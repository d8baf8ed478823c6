/*
 * Exercises buckets against a database file: creation and lookup errors, size limits, nesting,
 * inline storage, statistics, moves, deletion and sorted runs of writes. The fixture opens a new
 * database for each test, and the tests drive it through Update and View. The usual pattern is to
 * change data in one Update and read it back in a later View, because roots and statistics are
 * reported as last committed. Several tests end with CheckMessages, which has to come back empty,
 * so a damaged tree fails the test even when the lookups before it succeed.
 */
#include "vornkv/bucket.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "internal/core/testing.h"
#include "vornkv/testutil.h"
#include "vornkv/vornkv.h"

namespace vornkv {
namespace {

using ostrel::ErrorIs;
using ostrel::HasMessage;
using ostrel::IsOk;
using ostrel::IsOkAndHolds;
using ostrel::OkStatus;
using ostrel::Status;
using ::testing::IsEmpty;
using testutil::TempDir;

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::MustOpen(dir_.File("x.db"));
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use db_
    // without checking it again.
    ASSERT_NE(db_, nullptr);
  }
  // The returned Status covers the function's own result as well as the commit. The functions
  // passed in return a Status, which rules out ASSERT macros inside them (those return void); they
  // use EXPECT for checks and the OSTREL macros to leave early.
  Status Update(const DB::TxFunc& fn) { return db_->Update(fn); }
  Status View(const DB::TxFunc& fn) { return db_->View(fn); }

  // Declared before db_ so that it outlives it: members are destroyed in reverse order, and the
  // database has to go before the directory that holds its file.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(BucketTest, CreateAndLookupErrors) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                EXPECT_THAT(tx.CreateBucket("b"), ErrorIs(ErrBucketExists()));
                // The matcher compares pointers, so an existing bucket has to come back as the
                // very handle that CreateBucket returned, not as a second one for the same bucket.
                EXPECT_THAT(tx.CreateBucketIfNotExists("b"), IsOkAndHolds(b));
                EXPECT_THAT(tx.CreateBucket(""), ErrorIs(ErrBucketNameRequired()));
                OSTREL_RETURN_IF_ERROR(b->Put("plain", "v"));
                EXPECT_THAT(b->CreateBucket("plain"), ErrorIs(ErrIncompatibleValue()));
                EXPECT_THAT(b->CreateBucketIfNotExists("plain"), ErrorIs(ErrIncompatibleValue()));
                EXPECT_EQ(b->Nested("plain"), nullptr);
                EXPECT_EQ(tx.Bucket("missing"), nullptr);
                EXPECT_THAT(tx.DeleteBucket("missing"), ErrorIs(ErrBucketNotFound()));
                EXPECT_THAT(b->DeleteBucket("plain"), ErrorIs(ErrIncompatibleValue()));
                EXPECT_THAT(tx.DeleteBucket(""), ErrorIs(ErrBucketNotFound()));
                OSTREL_ASSIGN_OR_RETURN(auto* empty, tx.CreateBucket("empty"));
                // The error for an empty name depends on the content: the root, which holds keys
                // here, reports it as not found, while a bucket without keys reports an
                // incompatible value. Code that handles these errors has to expect both.
                EXPECT_THAT(empty->DeleteBucket(""), ErrorIs(ErrIncompatibleValue()));
                return OkStatus();
              }),
              IsOk());
  ASSERT_THAT(View([](Tx& tx) -> Status {
                Bucket* b = tx.Bucket("b");
                EXPECT_NE(b, nullptr);
                EXPECT_THAT(b->Put("k", "v"), ErrorIs(ErrTxNotWritable()));
                EXPECT_THAT(tx.CreateBucket("c"), ErrorIs(ErrTxNotWritable()));
                EXPECT_THAT(b->Delete("plain"), ErrorIs(ErrTxNotWritable()));
                return OkStatus();
              }),
              IsOk());
}

TEST_F(BucketTest, PutLimits) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                // The limit is inclusive: a key of 32768 bytes is stored and one of 32769 is
                // refused.
                EXPECT_THAT(b->Put(std::string(kMaxKeySize, 'k'), "v"), IsOk());
                EXPECT_THAT(b->Put(std::string(kMaxKeySize + 1, 'k'), "v"), ErrorIs(ErrKeyTooLarge()));
                EXPECT_THAT(b->Put("", "v"), ErrorIs(ErrKeyRequired()));
                // The format holds one element's key and value in 31 bits: a value that would push the sum past
                // that is refused rather than wrapping the page offsets. (A view over unowned memory of the length
                // is enough: the check comes before any copy.)
                std::string_view huge(reinterpret_cast<const char*>(&tx), kMaxValueSize);
                // The value alone is within its limit; only the sum is too large. 4 + (2^31 - 2)
                // gives 2^31 + 2, above the 2^31 - 1 that 31 bits can hold. A one-byte key would
                // just fit, which is why the key here is longer.
                EXPECT_THAT(b->Put(std::string(4, 'k'), huge), ErrorIs(ErrValueTooLarge()));
                std::string_view too_long(reinterpret_cast<const char*>(&tx), kMaxValueSize + 1);
                EXPECT_THAT(b->Put("k", too_long), ErrorIs(ErrValueTooLarge()));
                EXPECT_THAT(b->Put("empty", ""), IsOk());
                return OkStatus();
              }),
              IsOk());
  ASSERT_THAT(View([](Tx& tx) -> Status {
                auto v = tx.Bucket("b")->Get("empty");
                // An empty value is still a value: Get returns an engaged optional of size 0 for
                // it, and an empty optional only for the key that was not stored.
                EXPECT_TRUE(v.has_value());
                EXPECT_EQ(v->size(), 0u);
                EXPECT_FALSE(tx.Bucket("b")->Get("nope").has_value());
                return OkStatus();
              }),
              IsOk());
}

TEST_F(BucketTest, NestedBucketEntryIsNotAValue) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                // The transform drops the handle, turning the Result into one without a value,
                // which the macro and functions returning Status accept.
                OSTREL_RETURN_IF_ERROR(b->CreateBucket("sub").transform([](auto) {}));
                EXPECT_THAT(b->Put("sub", "v"), ErrorIs(ErrIncompatibleValue()));
                // Get does not tell a nested bucket from a missing key. Delete does: it refuses
                // the bucket but treats the missing key as success.
                EXPECT_FALSE(b->Get("sub").has_value());
                EXPECT_THAT(b->Delete("sub"), ErrorIs(ErrIncompatibleValue()));
                EXPECT_THAT(b->Delete("missing"), IsOk());
                return OkStatus();
              }),
              IsOk());
}

TEST_F(BucketTest, InlineUntilAQuarterPageThenPageOwningAndBack) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                return b->Put("a", "1");
              }),
              IsOk());
  // Starts at a nonzero value so that the check for 0 below passes only if the View really ran and
  // assigned it.
  Pgid root = 1;
  ASSERT_THAT(View([&](Tx& tx) -> Status {
                root = tx.Bucket("b")->Root();
                BucketStats s = tx.Bucket("b")->Stats();
                EXPECT_EQ(s.BucketN, 1);
                EXPECT_EQ(s.InlineBucketN, 1);
                EXPECT_EQ(s.LeafPageN, 0);
                // The 2 at the end matches the data stored: one byte for key "a" and one for value
                // "1".
                EXPECT_EQ(s.InlineBucketInuse, 16 + 16 + 2);
                return OkStatus();
              }),
              IsOk());
  // Root 0 marks an inline bucket: its content sits in the parent's value and it has no page of
  // its own.
  EXPECT_EQ(root, 0u);
  // 1100 bytes are more than a quarter of a 4096-byte page (1024), so this value alone pushes the
  // bucket out of its parent. The root is read in a separate View because the header gets the new
  // root only at commit.
  ASSERT_THAT(Update([](Tx& tx) -> Status { return tx.Bucket("b")->Put("big", std::string(1100, 'x')); }), IsOk());
  ASSERT_THAT(View([&](Tx& tx) -> Status {
                root = tx.Bucket("b")->Root();
                return OkStatus();
              }),
              IsOk());
  EXPECT_NE(root, 0u);
  // Removing the large value leaves only "a", so the commit has to fold the bucket back into its
  // parent, keeping the remaining key and giving up the page.
  ASSERT_THAT(Update([](Tx& tx) -> Status { return tx.Bucket("b")->Delete("big"); }), IsOk());
  ASSERT_THAT(View([&](Tx& tx) -> Status {
                root = tx.Bucket("b")->Root();
                EXPECT_EQ(tx.Bucket("b")->Get("a"), std::optional<std::string_view>("1"));
                return OkStatus();
              }),
              IsOk());
  EXPECT_EQ(root, 0u);
  // A nested bucket makes the parent page-owning as well.
  ASSERT_THAT(Update([](Tx& tx) -> Status { return tx.Bucket("b")->CreateBucket("c").transform([](auto) {}); }),
              IsOk());
  ASSERT_THAT(View([&](Tx& tx) -> Status {
                EXPECT_NE(tx.Bucket("b")->Root(), 0u);
                // The new bucket is empty and has no nested buckets, so it is itself stored
                // inline, in a page of b.
                EXPECT_EQ(tx.Bucket("b")->Nested("c")->Root(), 0u);
                return OkStatus();
              }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db_), IsEmpty());
}

TEST_F(BucketTest, DeleteBucketReleasesEveryNestedPage) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* a, tx.CreateBucket("a"));
                for (int i = 0; i < 5; ++i) {
                  OSTREL_ASSIGN_OR_RETURN(auto* c, a->CreateBucket(fmt::format("c{}", i)));
                  OSTREL_ASSIGN_OR_RETURN(auto* d, c->CreateBucket("deep"));
                  for (int k = 0; k < 300; ++k)
                    OSTREL_RETURN_IF_ERROR(d->Put(fmt::format("k{:04}", k), std::string(50, 'v')));
                }
                return OkStatus();
              }),
              IsOk());
  // Touch the nested buckets in the same transaction as the delete: their leaves are nodes by then.
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                Bucket* a = tx.Bucket("a");
                // Only the c buckets are opened and changed here; "deep" below them is not. The
                // delete therefore has to release nodes in memory as well as pages that this
                // transaction has not opened.
                for (int i = 0; i < 5; ++i) OSTREL_RETURN_IF_ERROR(a->Nested(fmt::format("c{}", i))->Put("x", "y"));
                return tx.DeleteBucket("a");
              }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db_), IsEmpty());
  EXPECT_TRUE(testutil::Dump(*db_, "").empty());
  // Everything but the metas, the root leaf and the free list is free again.
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                auto s = tx.DB()->Stats();
                // Each "deep" bucket holds 300 keys of 5 bytes with values of 50, or 16500 bytes;
                // five of them make 82500, which takes more than 20 pages of 4096 bytes even
                // without overhead. Pending pages are added because a page freed by a commit may
                // not be reusable yet.
                EXPECT_GT(s.FreePageN + s.PendingPageN, 20);
                return OkStatus();
              }),
              IsOk());
}

TEST_F(BucketTest, SequenceSurvivesCommitWithoutKeyChanges) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                EXPECT_THAT(b->NextSequence(), IsOkAndHolds(1u));
                EXPECT_THAT(b->NextSequence(), IsOkAndHolds(2u));
                return OkStatus();
              }),
              IsOk());
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                EXPECT_EQ(tx.Bucket("b")->Sequence(), 2u);
                // Changes the sequence and no key. The sequence lives in the header stored in the
                // parent, so the commit has to rewrite that header even though the bucket's own
                // tree is untouched. The next transaction proves it by getting 42 from 41.
                return tx.Bucket("b")->SetSequence(41);
              }),
              IsOk());
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                EXPECT_THAT(tx.Bucket("b")->NextSequence(), IsOkAndHolds(42u));
                return OkStatus();
              }),
              IsOk());
  ASSERT_THAT(View([](Tx& tx) -> Status {
                EXPECT_EQ(tx.Bucket("b")->Sequence(), 42u);
                EXPECT_THAT(tx.Bucket("b")->NextSequence(), ErrorIs(ErrTxNotWritable()));
                return OkStatus();
              }),
              IsOk());
}

TEST_F(BucketTest, StatsAndInspect) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                for (int i = 0; i < 1000; ++i)
                  OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("{:06}", i), std::string(40, 'v')));
                OSTREL_RETURN_IF_ERROR(b->CreateBucket("n").transform([](auto) {}));
                // Not yet committed: not counted.
                EXPECT_EQ(b->Stats().KeyN, 0);
                return OkStatus();
              }),
              IsOk());
  ASSERT_THAT(
      View([](Tx& tx) -> Status {
        BucketStats s = tx.Bucket("b")->Stats();
        // The 1000 values plus the entry of the nested bucket "n"; that bucket is empty and adds
        // no keys itself.
        EXPECT_EQ(s.KeyN, 1001);
        EXPECT_EQ(s.BucketN, 2);
        EXPECT_EQ(s.InlineBucketN, 1);
        EXPECT_EQ(s.Depth, 3);  // two levels of b plus the nested bucket's one
        // 1000 entries of 6 + 40 bytes are 46000 bytes, which need at least 12 pages of 4096
        // bytes.
        EXPECT_GT(s.LeafPageN, 10);
        EXPECT_EQ(s.BranchPageN, 1);
        EXPECT_EQ(s.LeafAlloc, (s.LeafPageN + s.LeafOverflowN) * 4096);
        BucketStructure st = tx.Inspect();
        // Unlike KeyN in the statistics, keyN here leaves nested buckets out: b shows 1000 rather
        // than 1001, and the root shows 0 although it holds b. The "buckets" member is absent for
        // n, which has none.
        EXPECT_EQ(st.ToJSON(),
                  R"({"name":"root","keyN":0,"buckets":[{"name":"b","keyN":1000,"buckets":[{"name":"n","keyN":0}]}]})");
        // The bucket Inspect is called on is reported as "root" whatever its own name; only the
        // children carry their names.
        EXPECT_EQ(tx.Bucket("b")->Inspect().Name, "root");
        return OkStatus();
      }),
      IsOk());
}

TEST_F(BucketTest, MoveBucket) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* src, tx.CreateBucket("src"));
                OSTREL_ASSIGN_OR_RETURN(auto* dst, tx.CreateBucket("dst"));
                OSTREL_ASSIGN_OR_RETURN(auto* m, src->CreateBucket("m"));
                OSTREL_RETURN_IF_ERROR(m->Put("k", "v"));
                OSTREL_RETURN_IF_ERROR(dst->CreateBucket("taken").transform([](auto) {}));
                OSTREL_RETURN_IF_ERROR(src->CreateBucket("taken").transform([](auto) {}));
                // The refused moves run before the successful one in the same transaction, so the
                // commit also shows that they changed nothing: "taken" is still in src afterwards.
                EXPECT_THAT(tx.MoveBucket("taken", src, dst), ErrorIs(ErrBucketExists()));
                EXPECT_THAT(tx.MoveBucket("m", src, src), ErrorIs(ErrSameBuckets()));
                EXPECT_THAT(tx.MoveBucket("nope", src, dst), ErrorIs(ErrBucketNotFound()));
                return tx.MoveBucket("m", src, dst);
              }),
              IsOk());
  EXPECT_EQ(testutil::Dump(*db_, "src"), (std::map<std::string, std::string>{{"taken", "<bucket>"}}));
  ASSERT_THAT(View([](Tx& tx) -> Status {
                EXPECT_EQ(tx.Bucket("dst")->Nested("m")->Get("k"), std::optional<std::string_view>("v"));
                return OkStatus();
              }),
              IsOk());
  // Moving a top-level bucket under another and back.
  ASSERT_THAT(Update([](Tx& tx) -> Status { return tx.MoveBucket("src", nullptr, tx.Bucket("dst")); }), IsOk());
  ASSERT_THAT(Update([](Tx& tx) -> Status { return tx.MoveBucket("src", tx.Bucket("dst"), nullptr); }), IsOk());
  // Only src and dst remain at the top level; m stayed inside dst throughout.
  EXPECT_EQ(testutil::Dump(*db_, "").size(), 2u);
  EXPECT_THAT(testutil::CheckMessages(*db_), IsEmpty());
}

TEST_F(BucketTest, NestingDepthIsBounded) {
  Status st = Update([](Tx& tx) -> Status {
    Bucket* b = nullptr;
    OSTREL_ASSIGN_OR_RETURN(b, tx.CreateBucket("0"));
    // The root has depth 0 and "0" has depth 1, so the 255 rounds reach depth 256, the deepest
    // allowed. One more level has to fail, and the failure must not keep the transaction from
    // committing.
    for (int i = 1; i < kMaxBucketDepth; ++i) {
      OSTREL_ASSIGN_OR_RETURN(b, b->CreateBucket("n"));
    }
    EXPECT_THAT(b->CreateBucket("n"), ErrorIs(ErrBucketTooDeep()));
    return OkStatus();
  });
  ASSERT_THAT(st, IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db_), IsEmpty());
}

// A bulk import writes each batch in key order. Sorted runs of puts, deletes and gets within one
// writable transaction, over a tree that pages hold and that grows and splits while the transaction
// runs, must read and leave what a map does.
TEST_F(BucketTest, SortedRunsOfWritesWithinATransactionMatchAMap) {
  // A fixed seed makes the sequence of keys and operations the same in each run, so a failure can
  // be repeated.
  std::mt19937 rng(11);
  // Zero padding makes byte order equal numeric order. With 40000 possible keys, draws repeat, so
  // puts also overwrite and deletes hit both present and missing keys.
  auto key = [&] { return fmt::format("k{:06}", rng() % 40000); };
  std::map<std::string, std::string> model;
  ASSERT_THAT(Update([&](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                for (int i = 0; i < 5000; ++i) {
                  const std::string k = key();
                  model[k] = "first " + k;
                  OSTREL_RETURN_IF_ERROR(b->Put(k, model[k]));
                }
                return OkStatus();
              }),
              IsOk());
  // A second transaction, so that the run starts on a tree read from committed pages rather than
  // on the nodes that built it.
  ASSERT_THAT(Update([&](Tx& tx) -> Status {
                Bucket* b = tx.Bucket("b");
                for (int run = 0; run < 20; ++run) {
                  std::vector<std::string> keys(2000);
                  for (auto& k : keys) k = key();
                  // Sorting makes each lookup land at or just after the previous one, the case in
                  // which a reused cursor could start from a stale position. Duplicates stay in,
                  // so one key can be deleted and then read or put again in adjacent steps.
                  std::sort(keys.begin(), keys.end());
                  for (size_t i = 0; i < keys.size(); ++i) {
                    const std::string& k = keys[i];
                    const unsigned op = rng() % 100;
                    // Out of 100, 70 are puts, 15 deletes and 15 gets, so the tree grows while
                    // gaps keep opening in it.
                    if (op < 70) {
                      model[k] = fmt::format("{} {}", run, i);
                      OSTREL_RETURN_IF_ERROR(b->Put(k, model[k]));
                    } else if (op < 85) {
                      model.erase(k);
                      OSTREL_RETURN_IF_ERROR(b->Delete(k));
                    } else {
                      auto it = model.find(k);
                      const auto got = b->Get(k);
                      EXPECT_EQ(got.has_value(), it != model.end()) << k;
                      if (got && it != model.end()) {
                        // Compared before the next write, since the view Get returns may not
                        // outlast it in a writable transaction.
                        EXPECT_EQ(*got, it->second) << k;
                      }
                    }
                  }
                }
                std::map<std::string, std::string> walked;
                auto c = b->Cursor();
                // Walks the tree before the commit, so it checks the uncommitted state; the Dump
                // below repeats the comparison on what was committed.
                for (auto kv = c.First(); kv; kv = c.Next()) walked.emplace(kv.key, kv.value.value_or(""));
                EXPECT_EQ(walked, model);
                return OkStatus();
              }),
              IsOk());
  EXPECT_EQ(testutil::Dump(*db_, "b"), model);
  EXPECT_THAT(testutil::CheckMessages(*db_), IsEmpty());
}

TEST_F(BucketTest, ForEachStopsAtFirstError) {
  ASSERT_THAT(Update([](Tx& tx) -> Status {
                OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
                for (const char* k : {"a", "b", "c"}) OSTREL_RETURN_IF_ERROR(b->Put(k, k));
                int seen = 0;
                Status st = b->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Status {
                  // Counted before the check, so the failing call is included: "a" and "b" give 2,
                  // and a third call for "c" would show that the error did not stop the walk.
                  ++seen;
                  if (k == "b") return ostrel::Unexpected(ostrel::Error("stop"));
                  return OkStatus();
                });
                EXPECT_THAT(st, HasMessage("stop"));
                EXPECT_EQ(seen, 2);
                return OkStatus();
              }),
              IsOk());
}

}  // namespace
}  // namespace vornkv
