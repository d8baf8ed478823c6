#include "pexo/plugins/discovery/discovery.h"

#include <gtest/gtest.h>

namespace pexo::plugins::discovery {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace pexo::plugins::discovery
