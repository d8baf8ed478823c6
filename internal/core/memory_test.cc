#include "internal/core/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// The process's anonymous memory in KiB (its heap, not the pages of files it maps).
long AnonKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Small blocks freed stay in the heap, which the process then holds; asked for, the free memory goes
// back to the system, however many requests came at once.
TEST(ReleaseFreeMemory, HandsTheFreedHeapBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps the heap itself; there is no free memory of ours to hand back";
#endif
  constexpr size_t kBlock = 4096, kBlocks = 16384;  // 64 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  // A block above the others, so that freeing them leaves no free top that the heap trims itself.
  auto above = std::make_unique<char[]>(kBlock);
  std::memset(above.get(), 1, kBlock);
  const long full = AnonKiB();
  blocks.clear();
  blocks.shrink_to_fit();
  ReleaseFreeMemory();
  ReleaseFreeMemory();
  WaitForMemoryReleaseForTesting();
  EXPECT_LT(AnonKiB(), full - 32 * 1024);
  WaitForMemoryReleaseForTesting();  // nothing asked since: returns at once
}

// The hand-back and the heap's summary use the allocator the process runs on: the C library's here,
// tcmalloc where it is loaded first (OSTREL_TEST_TCMALLOC, the test's second run), as in the server;
// a release on the calling thread hands the heap back as well.
TEST(ReleaseFreeMemory, UsesTheProcesssAllocator) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps the heap itself";
#endif
  const bool tcmalloc = std::getenv("OSTREL_TEST_TCMALLOC") != nullptr;
  EXPECT_EQ(RunsOnTcmalloc(), tcmalloc);
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 4096; ++i) {
    blocks.emplace_back(new char[16384]);
    std::memset(blocks.back().get(), 1, 16384);
  }
  auto above = std::make_unique<char[]>(4096);
  const long full = AnonKiB();
  EXPECT_THAT(HeapSummary(), testing::StartsWith(tcmalloc ? "allocator tcmalloc, heap " : "allocator arena "));
  blocks.clear();
  ReleaseFreeMemoryNow();
  EXPECT_LT(AnonKiB(), full - 32 * 1024);
  if (tcmalloc) {
    EXPECT_THAT(HeapSummary(), testing::MatchesRegex(".*, released [1-9][0-9]{7,} bytes"));
  }
}

}  // namespace
}  // namespace ostrel
