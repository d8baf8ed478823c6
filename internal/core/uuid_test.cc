#include "internal/core/uuid.h"

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace ostrel {
namespace {

RandomSource Constant(uint8_t byte) {
  return [byte](std::span<uint8_t> out) -> Status {
    for (auto& b : out) b = byte;
    return OkStatus();
  };
}

TEST(NewUUID, VersionAndVariantBitsOverTheSourceBytes) {
  EXPECT_THAT(NewUUID(Constant(0x00)), IsOkAndHolds(std::string("00000000-0000-4000-8000-000000000000")));
  EXPECT_THAT(NewUUID(Constant(0xff)), IsOkAndHolds(std::string("ffffffff-ffff-4fff-bfff-ffffffffffff")));
  uint8_t next = 0;
  auto counting = [&next](std::span<uint8_t> out) -> Status {
    for (auto& b : out) b = next++;
    return OkStatus();
  };
  EXPECT_THAT(NewUUID(counting), IsOkAndHolds(std::string("00010203-0405-4607-8809-0a0b0c0d0e0f")));
}

TEST(NewUUID, FailingSourceFailsTheUUID) {
  const Error broken("reading random bytes: Function not implemented");
  auto failing = [&broken](std::span<uint8_t> out) -> Status {
    out[0] = 1;  // a source may have written part of the bytes before it failed
    return Unexpected(broken);
  };
  EXPECT_THAT(NewUUID(failing), ErrorIs(broken));
}

// The system's UUIDs have the version 4 shape and never repeat, within a thread across refills of
// its pool and between threads, whose pools are their own.
TEST(NewUUID, SystemUUIDsAreDistinctAcrossThreads) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  constexpr int kThreads = 4, kEach = 300;  // about five refills of each pool
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = NewUUID();
        made[t].push_back(id ? *id : "error: " + id.error().message());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      ASSERT_TRUE(std::regex_match(id, shape)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(SystemRandomBytes, RequestsLargerThanThePool) {
  std::vector<uint8_t> a(5000), b(5000);
  ASSERT_THAT(SystemRandomBytes(a), IsOk());
  ASSERT_THAT(SystemRandomBytes(b), IsOk());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(5000, 0));
}

}  // namespace
}  // namespace ostrel
