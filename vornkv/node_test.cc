#include "vornkv/node.h"

#include <fmt/core.h>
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
        n.inodes.push_back(Inode{0, 0, keys.back(), values.back()});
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

}  // namespace
}  // namespace vornkv::detail
