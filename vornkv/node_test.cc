#include "vornkv/node.h"

#include <fmt/core.h>

#include <deque>
#include <functional>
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
// random indexes, so that runs split and empty out; every index, lower bound and walk agrees. The
// searches compare a few bytes past the prefix the keys share before the keys: the kinds of keys
// give them ties (a long shared prefix, ids of different lengths), zero bytes beside the zeros that
// pad a short key, bytes above 0x7F, and prefixes that shrink as keys come and as the first and last
// elements are replaced by keys that share less (as a branch renames a child).
TEST(InodeList, MatchesASortedVector) {
  struct KeyKind {
    const char* name;
    std::function<std::string(std::mt19937&, int step)> make;
  };
  const KeyKind kinds[] = {
      {"digits", [](std::mt19937& rng, int) { return fmt::format("k{:08}", rng() % 100000000); }},
      {"shared prefix, ids of several lengths",
       [](std::mt19937& rng, int) {
         return fmt::format("user:u{}|{}|doc:d{}", rng() % (1u << (rng() % 20)), rng() % 2 ? "viewer" : "v",
                            rng() % 1000);
       }},
      {"short binary keys",
       [](std::mt19937& rng, int) {
         static const char alphabet[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
         std::string k(1 + rng() % 7, '\0');
         for (char& c : k) c = alphabet[rng() % sizeof alphabet];
         return k;
       }},
      {"narrow range, then wider",
       [](std::mt19937& rng, int step) {
         const size_t shared = step < 6000 ? 12 : step < 12000 ? 6 : 0;
         return std::string("common/prefix").substr(0, shared) + fmt::format("{}", rng() % 100000);
       }},
  };
  for (const KeyKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::mt19937 rng(7);
    std::deque<std::string> pool;  // keys live here; the lists hold views
    InodeList list;
    std::vector<Inode> model;
    auto lowerBound = [&](std::string_view key) {
      return static_cast<size_t>(std::lower_bound(model.begin(), model.end(), key,
                                                  [](const Inode& a, std::string_view k) { return a.key < k; }) -
                                 model.begin());
    };
    auto check = [&] {
      ASSERT_EQ(list.size(), model.size());
      for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(list[i].key, model[i].key) << i;
      size_t i = 0;
      for (const Inode& in : list) ASSERT_EQ(in.key, model[i++].key);
      ASSERT_EQ(i, model.size());
    };
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = rng() % 16;
      if (model.empty() || op < 11) {
        const std::string_view key = pool.emplace_back(kind.make(rng, step));
        const size_t at = LowerBound(list, key);
        ASSERT_EQ(at, lowerBound(key)) << step;
        list.insert(at, Inode{0, 0, key, {}});
        model.insert(model.begin() + static_cast<ptrdiff_t>(at), Inode{0, 0, key, {}});
      } else if (op == 11) {
        // The same key from another place, as a node's rename or a copy out of the mapping gives it.
        const size_t at = rng() % model.size();
        pool.push_back(std::string(model[at].key));
        list.set(at, Inode{0, 1, pool.back(), {}});
        model[at].key = pool.back();
      } else if (op == 12) {
        // The first element renamed to a shorter key (not above it), the last to a longer one.
        const bool first = rng() % 2 == 0;
        const size_t at = first ? 0 : model.size() - 1;
        const std::string_view old = model[at].key;
        const std::string_view key =
            pool.emplace_back(first ? std::string(old.substr(0, 1 + rng() % old.size())) : std::string(old) + "\xff");
        list.set(at, Inode{0, 0, key, {}});
        model[at].key = key;
      } else {
        const size_t at = rng() % model.size();
        list.erase(at);
        model.erase(model.begin() + static_cast<ptrdiff_t>(at));
      }
      if (step % 2500 == 0) check();
      if (step % 16 == 0) {
        const std::string probe = kind.make(rng, step).substr(0, 1 + rng() % 12);
        ASSERT_EQ(LowerBound(list, probe), lowerBound(probe)) << step;
      }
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
    // Every key moved elsewhere, then probes below, between and above the keys.
    std::deque<std::string> moved;
    list.update([&](Inode& in) { in.key = moved.emplace_back(in.key); });
    for (size_t i = 0; i < model.size(); ++i) model[i].key = list[i].key;
    pool.clear();
    for (const std::string_view probe :
         {std::string_view("a"), std::string_view("k"), std::string_view("k5"), std::string_view("k99999999"),
          std::string_view("z"), std::string_view("user:u1|"), std::string_view("\0", 1),
          std::string_view("\xff\xff")}) {
      EXPECT_EQ(LowerBound(list, probe), lowerBound(probe)) << probe;
    }
    // Appending a list whose keys follow, then taking the runs.
    InodeList tail;
    const std::string last(model.back().key);
    pool.push_back(last + "1");
    pool.push_back(last + "2");
    tail.insert(0, Inode{0, 0, pool[pool.size() - 2], {}});
    tail.insert(1, Inode{0, 0, pool.back(), {}});
    list.append(tail);
    model.push_back(tail[0]);
    model.push_back(tail[1]);
    check();
    for (const Inode& in : model) ASSERT_EQ(LowerBound(list, in.key), lowerBound(in.key)) << in.key;
    const size_t runs = list.runCount();
    const std::string prefix(list.prefix());
    std::vector<std::vector<Inode>> taken = list.takeRuns();
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(taken.size(), runs);
    size_t n = 0;
    for (const std::vector<Inode>& r : taken) n += r.size();
    EXPECT_EQ(n, model.size());
    EXPECT_EQ(taken.back().back().key, last + "2");
    // Parts of the runs as the nodes of a split (both halves, and a narrow slice whose keys share
    // more), which keep the words they have, then take the longer prefix their keys share.
    std::vector<Inode> all;
    for (const std::vector<Inode>& r : taken) all.insert(all.end(), r.begin(), r.end());
    const auto slice = [&](size_t from, size_t to) {
      return std::vector<Inode>(all.begin() + static_cast<ptrdiff_t>(from), all.begin() + static_cast<ptrdiff_t>(to));
    };
    ASSERT_GT(n, 40u);
    for (const std::vector<Inode>& half : {slice(0, n / 2), slice(n / 2, n), slice(n / 2 - 20, n / 2 + 20)}) {
      InodeList part;
      part.assign(half, prefix);
      model = half;
      for (const bool sharpened : {false, true}) {
        if (sharpened) part.sharpen();
        ASSERT_EQ(part.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(part[i].key, model[i].key) << i;
        for (const Inode& in : half) {
          ASSERT_EQ(LowerBound(part, in.key), lowerBound(in.key)) << in.key;
          const std::string above = std::string(in.key) + "\x01";
          ASSERT_EQ(LowerBound(part, above), lowerBound(above)) << above;
        }
      }
    }
  }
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

// Nodes that grow past kGrowSplitElements split while their transaction runs. The work of each case
// runs in transactions of many thousand changes and is compared with a model inside the transaction
// (lookups and a walk see the split tree), after the commit, after reopening, and by the consistency
// check (no page lost or reachable twice).
struct GrowCase {
  const char* name;
  int puts;             // per transaction
  int deletes_per_100;  // of the keys put so far, in the same transaction
  int transactions;
  bool start_inline;   // the bucket holds a few keys (inline) before the first large transaction
  bool nested;         // some keys are nested buckets that grow as well
  bool rollback_last;  // the last transaction is abandoned
  bool delete_bucket;  // the last transaction deletes the whole bucket after its work
};

TEST(Node, GrowSplitsWithinATransaction) {
  const GrowCase cases[] = {
      {"fresh bucket, puts only", 30000, 0, 1, false, false, false, false},
      {"puts and deletes, over three transactions", 20000, 30, 3, false, false, false, false},
      {"an inline bucket that grows", 12000, 10, 2, true, false, false, false},
      {"nested buckets that grow", 9000, 5, 2, false, true, false, false},
      {"abandoned after splits", 20000, 10, 2, false, false, true, false},
      {"deleted in the transaction that split it", 15000, 0, 2, false, true, false, true},
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto db = testutil::MustOpen(dir.File("x.db"));
    using Model = std::map<std::string, std::string>;
    Model model;                          // bucket "b"
    std::map<std::string, Model> nested;  // nested buckets of "b"
    std::mt19937 rng(7);
    // Keys over the whole range; transactions after the first also put keys into a narrow range of
    // their own, so that one leaf of the committed tree (and then its parent) grows past the limit.
    int t = 0;
    auto key = [&] {
      // The third transaction's range lies below every key so far, in the first leaf.
      if (t > 0 && rng() % 2 == 0) return fmt::format("{}{:08}", t == 2 ? "a" : "k4444", rng() % 100000000);
      return fmt::format("k{:08}", rng() % 100000000);
    };
    if (c.start_inline) {
      ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
        OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
        for (int i = 0; i < 3; ++i) {
          const std::string k = key();
          OSTREL_RETURN_IF_ERROR(b->Put(k, "x"));
          model[k] = "x";
        }
        return OkStatus();
      }),
                  IsOk());
    }
    for (t = 0; t < c.transactions; ++t) {
      const bool last = t + 1 == c.transactions;
      Model next = model;
      auto next_nested = nested;
      Status st = db->Update([&](Tx& tx) -> Status {
        OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
        for (int i = 0; i < c.puts; ++i) {
          const std::string k = key();
          if (c.nested && i % 1000 == 0 && next.count(k) == 0) {
            OSTREL_ASSIGN_OR_RETURN(auto* nb, b->CreateBucketIfNotExists("n" + k));
            next_nested["n" + k];
            for (int j = 0; j < 5000; ++j) {
              const std::string nk = key();
              OSTREL_RETURN_IF_ERROR(nb->Put(nk, k));
              next_nested["n" + k][nk] = k;
            }
            continue;
          }
          const std::string v(rng() % 90, static_cast<char>('a' + i % 26));
          OSTREL_RETURN_IF_ERROR(b->Put(k, v));
          next[k] = v;
          if (c.deletes_per_100 > 0 && static_cast<int>(rng() % 100) < c.deletes_per_100) {
            auto it = next.lower_bound(key());
            if (it != next.end()) {
              OSTREL_RETURN_IF_ERROR(b->Delete(it->first));
              if (b->Get(it->first)) return ostrel::Unexpected(ostrel::Error("deleted, yet found: " + it->first));
              next.erase(it);
            }
          }
        }
        // The transaction sees its own split tree.
        Model seen;
        Cursor cur = b->Cursor();
        for (KeyValue kv = cur.First(); kv; kv = cur.Next()) {
          if (kv.value) seen[std::string(kv.key)] = std::string(*kv.value);
        }
        if (seen != next) {
          return ostrel::Unexpected(ostrel::Error(
              fmt::format("the walk inside transaction {} finds {} keys, not {}", t, seen.size(), next.size())));
        }
        // Nodes split while it ran.
        EXPECT_GT(tx.Stats().Split, 0);
        for (const auto& [k, v] : next) {
          if (b->Get(k) != std::optional<std::string_view>(v)) return ostrel::Unexpected(ostrel::Error("get " + k));
        }
        for (const auto& [name, m] : next_nested) {
          Bucket* nb = b->Nested(name);
          if (nb == nullptr) return ostrel::Unexpected(ostrel::Error("nested " + name));
          size_t n = 0;
          for (KeyValue kv = nb->Cursor().First(); kv; kv = nb->Cursor().Seek(std::string(kv.key) + "\x01")) ++n;
          if (n != m.size()) return ostrel::Unexpected(ostrel::Error("nested walk " + name));
        }
        if (last && c.delete_bucket) {
          OSTREL_RETURN_IF_ERROR(tx.DeleteBucket("b"));
          next.clear();
          next_nested.clear();
        }
        if (last && c.rollback_last) return ostrel::Unexpected(ostrel::Error("abandon"));
        return OkStatus();
      });
      if (last && c.rollback_last) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "abandon");
      } else {
        ASSERT_THAT(st, IsOk());
        model = std::move(next);
        nested = std::move(next_nested);
      }
      EXPECT_THAT(testutil::CheckMessages(*db), ::testing::IsEmpty());
    }
    ASSERT_THAT(db->Close(), IsOk());
    db = testutil::MustOpen(dir.File("x.db"));
    if (c.delete_bucket) {
      ASSERT_THAT(db->View([](Tx& tx) -> Status {
        EXPECT_EQ(tx.Bucket("b"), nullptr);
        return OkStatus();
      }),
                  IsOk());
    } else {
      Model stored = testutil::Dump(*db, "b");
      for (auto it = stored.begin(); it != stored.end();) {
        it = it->first.rfind("n", 0) == 0 && nested.count(it->first) ? stored.erase(it) : std::next(it);
      }
      EXPECT_EQ(stored, model);
    }
    EXPECT_THAT(testutil::CheckMessages(*db), ::testing::IsEmpty());
  }
}

TEST(Node, GrowSplitsStillFillPagesOnABulkLoad) {
  // A bulk load that fills its pages (fill percent 1) keeps doing so although its nodes split while it
  // runs: each node is written to full pages but its last.
  testutil::TempDir dir;
  auto db = testutil::MustOpen(dir.File("x.db"));
  std::mt19937 rng(3);
  ASSERT_THAT(db->Update([&](Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucket("b"));
    b->FillPercent = 1.0;
    for (int i = 0; i < 100000; ++i) {
      OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("key{:09}", rng() % 1000000000), std::string(60, 'v')));
    }
    return OkStatus();
  }),
              IsOk());
  ASSERT_THAT(db->View([](Tx& tx) -> Status {
    const BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_GT(static_cast<double>(s.LeafInuse) / static_cast<double>(s.LeafAlloc), 0.97);
    return OkStatus();
  }),
              IsOk());
}

}  // namespace
}  // namespace vornkv::detail
