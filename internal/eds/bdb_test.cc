#include "internal/eds/bdb.h"

#include <gtest/gtest.h>

namespace ostrel::eds::bdb {
namespace {

TEST(PathString, ListsBucketNames) { EXPECT_EQ(PathString(ManifestPath()), "[_manifest default]"); }

}  // namespace
}  // namespace ostrel::eds::bdb
