// Fuzz target: an arbitrary byte string as a database file. Opening, reading every bucket, checking and
// writing must end with results or errors, never a crash or a hang.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vornkv/vornkv.h"

namespace {

void Walk(vornkv::Bucket* b, int depth) {
  if (b == nullptr || depth > 8) return;
  vornkv::Cursor c = b->Cursor();
  for (vornkv::KeyValue kv = c.First(); kv; kv = c.Next()) {
    if (!kv.value) Walk(b->Nested(kv.key), depth + 1);
  }
  for (vornkv::KeyValue kv = c.Last(); kv; kv = c.Prev()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/vornkv-fuzz-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  vornkv::Options o;
  o.PageSize = 4096;
  o.Timeout = std::chrono::milliseconds(100);
  if (auto db = vornkv::Open(path, 0600, &o)) {
    std::ignore = (*db)->View([](vornkv::Tx& tx) -> ostrel::Status {
      Walk(tx.Bucket("b"), 0);
      vornkv::Cursor c = tx.Cursor();
      for (vornkv::KeyValue kv = c.First(); kv; kv = c.Next()) Walk(tx.Bucket(kv.key), 0);
      std::ignore = tx.Check();
      return ostrel::OkStatus();
    });
    std::ignore = (*db)->Update([](vornkv::Tx& tx) -> ostrel::Status {
      OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
      OSTREL_RETURN_IF_ERROR(b->Put("k", "v"));
      return tx.DeleteBucket("b");
    });
  }
  ::unlink(path);
  return 0;
}
