#include "vornkv/node.h"

#include <fmt/core.h>

#include <map>
#include <random>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "vornkv/testutil.h"
#include "vornkv/vornkv.h"

namespace vornkv::detail {
namespace {

using ostrel::IsOk;
using ostrel::OkStatus;
using ostrel::Status;

// Element sizes in a page are 16 + key + value; the page header adds 16.
struct SplitCase {
  const char* name;
  std::vector<size_t> values;  // value length of each element (keys are 1 byte)
  double fill;
  std::vector<size_t> want;  // element counts of the resulting nodes
};

TEST(Node, SplitFollowsTheFillPercentAndTheMinimumKeys) {
  const SplitCase cases[] = {
      // Four elements are never split, however large.
      {"four large", {5000, 5000, 5000, 5000}, 0.5, {4}},
      // Five that stay below the page are not split; reaching it exactly is enough to split.
      {"five small", {100, 100, 100, 100, 100}, 0.5, {5}},
      {"five exactly a page", {799, 799, 799, 799, 799}, 0.5, {2, 3}},
      // The walk ends at count - 3 when the first three fit in the threshold.
      {"walk ends without stopping", {799, 799, 799, 799, 799}, 1.0, {2, 3}},
      // A tenth of a page still keeps two elements; a full page keeps what fits in it.
      {"fill 0.1", std::vector<size_t>(14, 300), 0.1, {2, 12}},
      {"fill 1.0", std::vector<size_t>(40, 100), 1.0, {34, 6}},
      // Below 0.1 splits as 0.1.
      {"fill 0", std::vector<size_t>(14, 300), 0.0, {2, 12}},
  };
  testutil::TempDir dir;
  auto db = testutil::MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    for (const SplitCase& c : cases) {
      SCOPED_TRACE(c.name);
      b->FillPercent = c.fill;
      Node n(b, true);
      std::vector<std::string> keys, values;
      keys.reserve(c.values.size());
      values.reserve(c.values.size());
      for (size_t i = 0; i < c.values.size(); ++i) {
        keys.push_back(std::string(1, static_cast<char>('a' + i)));
        values.push_back(std::string(c.values[i], 'v'));
        n.inodes.insert(n.inodes.size(), Inode{0, 0, keys.back(), values.back()});
      }
      std::vector<size_t> got;
      for (Node* part : n.split(4096)) got.push_back(part->inodes.size());
      EXPECT_EQ(got, c.want);
    }
    return OkStatus();
  }),
              IsOk());
}

TEST(Node, RootBranchWithOneChildCollapses) {
  // Deleting all but one key leaves a root branch with one child, which collapses into a leaf root.
  testutil::TempDir dir;
  auto db = testutil::MustOpen(dir.File("x.db"));
  ASSERT_THAT(db->Update([](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    for (int i = 0; i < 2000; ++i) OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("k{:05}", i), std::string(50, 'v')));
    return OkStatus();
  }),
              IsOk());
  int64_t depth = 0;
  ASSERT_THAT(db->View([&](Tx& tx) -> Status {
    depth = tx.Bucket("b")->Stats().Depth;
    return OkStatus();
  }),
              IsOk());
  EXPECT_GE(depth, 2);
  ASSERT_THAT(db->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    for (int i = 1; i < 2000; ++i) OSTREL_RETURN_IF_ERROR(b->Delete(fmt::format("k{:05}", i)));
    return OkStatus();
  }),
              IsOk());
  ASSERT_THAT(db->View([&](Tx& tx) -> Status {
    BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.Depth, 1);
    EXPECT_EQ(s.BranchPageN, 0);
    EXPECT_EQ(s.KeyN, 1);
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), ::testing::IsEmpty());
}

// The element list against a sorted vector: inserts at the lower bound of random keys and erases at
// random indexes, so that runs split and empty out; every index, lower bound and walk agrees.
TEST(InodeList, MatchesASortedVector) {
  std::mt19937 rng(7);
  std::vector<std::string> pool;  // keys live here; the lists hold views
  pool.reserve(20000);
  InodeList list;
  std::vector<Inode> model;
  auto check = [&] {
    ASSERT_EQ(list.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(list[i].key, model[i].key) << i;
    size_t i = 0;
    for (const Inode& in : list) ASSERT_EQ(in.key, model[i++].key);
    ASSERT_EQ(i, model.size());
  };
  for (int step = 0; step < 20000; ++step) {
    if (model.empty() || rng() % 4 != 0) {
      pool.push_back(fmt::format("k{:08}", rng() % 100000000));
      const std::string_view key = pool.back();
      const size_t at = LowerBound(list, key);
      const size_t want =
          static_cast<size_t>(std::lower_bound(model.begin(), model.end(), key,
                                               [](const Inode& a, std::string_view k) { return a.key < k; }) -
                              model.begin());
      ASSERT_EQ(at, want) << key;
      list.insert(at, Inode{0, 0, key, {}});
      model.insert(model.begin() + static_cast<ptrdiff_t>(at), Inode{0, 0, key, {}});
    } else {
      const size_t at = rng() % model.size();
      list.erase(at);
      model.erase(model.begin() + static_cast<ptrdiff_t>(at));
    }
    if (step % 2500 == 0) check();
  }
  check();
  EXPECT_GT(list.runCount(), 1u);
  // Erasing from the front empties whole runs, the first one included.
  const size_t runs_before = list.runCount();
  for (size_t n = list.run(0).size() + list.run(1).size(); n > 0; --n) {
    list.erase(0);
    model.erase(model.begin());
  }
  check();
  EXPECT_EQ(list.runCount(), runs_before - 2);
  // Probes below, between and above the keys.
  for (const char* probe : {"a", "k", "k5", "k99999999", "z"}) {
    const size_t want =
        static_cast<size_t>(std::lower_bound(model.begin(), model.end(), std::string_view(probe),
                                             [](const Inode& a, std::string_view k) { return a.key < k; }) -
                            model.begin());
    EXPECT_EQ(LowerBound(list, probe), want) << probe;
  }
  // Appending a list whose keys follow, then taking the runs.
  InodeList tail;
  pool.push_back("zz1");
  pool.push_back("zz2");
  tail.insert(0, Inode{0, 0, pool[pool.size() - 2], {}});
  tail.insert(1, Inode{0, 0, pool.back(), {}});
  list.append(tail);
  model.push_back(tail[0]);
  model.push_back(tail[1]);
  check();
  const size_t runs = list.runCount();
  std::vector<std::vector<Inode>> taken = list.takeRuns();
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(taken.size(), runs);
  size_t n = 0;
  for (const std::vector<Inode>& r : taken) n += r.size();
  EXPECT_EQ(n, model.size());
  EXPECT_EQ(taken.back().back().key, "zz2");
}

// One transaction puts many keys in random order into a young tree, so that one node takes most of
// them: lookups and walks inside the transaction and after the commit see exactly the model.
TEST(Node, LongTransactionOfRandomPuts) {
  testutil::TempDir dir;
  auto db = testutil::MustOpen(dir.File("x.db"));
  std::map<std::string, std::string> model;
  std::mt19937 rng(11);
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    for (int i = 0; i < 30000; ++i) {
      std::string k = fmt::format("key{:09}", rng() % 1000000000), v = fmt::format("v{}", i);
      OSTREL_RETURN_IF_ERROR(b->Put(k, v));
      model[k] = v;
      if (i % 7 == 0) {
        // Delete a key put earlier.
        auto it = model.lower_bound(fmt::format("key{:09}", rng() % 1000000000));
        if (it != model.end()) {
          OSTREL_RETURN_IF_ERROR(b->Delete(it->first));
          model.erase(it);
        }
      }
    }
    size_t n = 0;
    auto it = model.begin();
    for (KeyValue kv = b->Cursor().First(); kv; kv = b->Cursor().Seek(std::string(kv.key) + "\x01"), ++it, ++n) {
      if (it == model.end() || kv.key != it->first || *kv.value != it->second) {
        return ostrel::Unexpected(ostrel::Error(fmt::format("walk differs at {}", n)));
      }
    }
    EXPECT_EQ(n, model.size());
    for (const auto& [k, v] : model) {
      if (b->Get(k) != std::optional<std::string_view>(v)) return ostrel::Unexpected(ostrel::Error("get " + k));
    }
    return OkStatus();
  }),
              IsOk());
  ASSERT_THAT(db->View([&](Tx& tx) -> Status {
    Cursor c = tx.Bucket("b")->Cursor();
    auto it = model.begin();
    for (KeyValue kv = c.First(); kv; kv = c.Next(), ++it) {
      EXPECT_TRUE(it != model.end() && kv.key == it->first && *kv.value == it->second);
      if (it == model.end()) break;
    }
    EXPECT_TRUE(it == model.end());
    return OkStatus();
  }),
              IsOk());
  EXPECT_THAT(testutil::CheckMessages(*db), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vornkv::detail
