// Test helper: commits transactions in a loop until it is killed, printing the id of each transaction
// after its commit returned success. Transaction i stores "tx<i>" with a value derived from i in bucket
// "log", and churns bucket "scratch" so that pages are freed and reused. With "spill", a transaction
// writes its changes to the file once they hold more than a few KiB, long before its commit.
//
//   vornkv_crash_writer <db path> [spill]

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "vornkv/db_impl.h"
#include "vornkv/vornkv.h"

namespace {

std::string ValueFor(uint64_t i) {
  // Sizes from a few bytes to several pages, so that commits split, merge and use overflow pages.
  size_t n = (i * 2654435761u) % 9000;
  if (i % 17 == 0) n += 12000;
  return std::string(n, static_cast<char>('a' + i % 26));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && (argc != 3 || std::string(argv[2]) != "spill")) {
    std::fprintf(stderr, "usage: vornkv_crash_writer <db path> [spill]\n");
    return 2;
  }
  auto db = vornkv::Open(argv[1], 0600, nullptr);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }
  if (argc == 3) vornkv::detail::Impl(**db).spillBytes_ = 32 << 10;
  uint64_t next = 0;
  auto st = (*db)->View([&](vornkv::Tx& tx) -> ostrel::Status {
    if (vornkv::Bucket* b = tx.Bucket("log")) {
      vornkv::KeyValue kv = b->Cursor().Last();
      if (kv) next = std::stoull(std::string(kv.key.substr(2))) + 1;
    }
    return ostrel::OkStatus();
  });
  if (!st) {
    std::fprintf(stderr, "view: %s\n", st.error().message().c_str());
    return 1;
  }
  std::mt19937_64 rng(next * 7919 + 1);
  for (uint64_t i = next;; ++i) {
    st = (*db)->Update([&](vornkv::Tx& tx) -> ostrel::Status {
      OSTREL_ASSIGN_OR_RETURN(auto* log, tx.CreateBucketIfNotExists("log"));
      OSTREL_RETURN_IF_ERROR(log->Put(fmt::format("tx{:010}", i), ValueFor(i)));
      if (i % 40 == 0) {
        // Now and then a bulk load into one narrow range, so that a node splits while the transaction
        // runs; the range's old keys go first.
        OSTREL_ASSIGN_OR_RETURN(auto* bulk, tx.CreateBucketIfNotExists("bulk"));
        const uint64_t range = (i / 40) % 6;
        vornkv::Cursor c = bulk->Cursor();
        std::vector<std::string> old;
        const std::string prefix = fmt::format("u{}", range);
        for (vornkv::KeyValue kv = c.Seek(prefix); kv && kv.key.substr(0, 2) == prefix; kv = c.Next()) {
          old.emplace_back(kv.key);
        }
        for (const auto& k : old) OSTREL_RETURN_IF_ERROR(bulk->Delete(k));
        for (int k = 0; k < 6000; ++k) {
          OSTREL_RETURN_IF_ERROR(
              bulk->Put(fmt::format("u{}{:06}", range, rng() % 1000000), std::string(rng() % 24, 'b')));
        }
      }
      OSTREL_ASSIGN_OR_RETURN(auto* scratch, tx.CreateBucketIfNotExists("scratch"));
      for (int k = 0; k < 20; ++k) {
        std::string key = fmt::format("s{:04}", rng() % 2000);
        if (rng() % 2 == 0) {
          OSTREL_RETURN_IF_ERROR(scratch->Delete(key));
        } else {
          OSTREL_RETURN_IF_ERROR(scratch->Put(key, std::string(rng() % 700, 'x')));
        }
      }
      return ostrel::OkStatus();
    });
    if (!st) {
      std::fprintf(stderr, "update %llu: %s\n", static_cast<unsigned long long>(i), st.error().message().c_str());
      return 1;
    }
    std::string line = fmt::format("{}\n", i);
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
