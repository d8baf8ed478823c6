// Fuzz target: an arbitrary byte string as a database file. Opening, reading every bucket, checking,
// copying and writing must end with results or errors, never a crash or a hang.
//
// A mutated meta page almost always fails its checksum, and the engine then never reads past the metas.
// For three inputs in four the harness therefore gives both meta records a valid checksum again (the
// page size for the second meta taken from the first), so that mutations of page counts, root and
// free-list ids and of the pages themselves reach the tree, free-list, check and copy paths.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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
  std::ignore = b->Get("k");
  std::ignore = c.Seek("m");
}

class Discard final : public vornkv::Writer {
 public:
  ostrel::Status Write(const char*, size_t) override { return ostrel::OkStatus(); }
};

// Gives the meta record at off a valid checksum; returns its page size (0 when there is no record).
uint32_t FixMeta(std::string& img, size_t off) {
  using vornkv::detail::Meta;
  if (img.size() < off + sizeof(Meta)) return 0;
  Meta m;
  std::memcpy(&m, img.data() + off, sizeof m);
  m.checksum = m.Sum64();
  std::memcpy(img.data() + off, &m, sizeof m);
  return m.pageSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string img(reinterpret_cast<const char*>(data), size);
  if (vornkv::detail::Fnv1a64(data, size) % 4 != 0) {
    const uint32_t ps = FixMeta(img, vornkv::detail::kPageHeaderSize);
    const size_t second = ps >= 1024 && ps <= (1u << 16) && (ps & (ps - 1)) == 0 ? ps : 4096;
    FixMeta(img, second + vornkv::detail::kPageHeaderSize);
  }
  char path[] = "/tmp/vornkv-fuzz-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  if (::write(fd, img.data(), img.size()) != static_cast<ssize_t>(img.size())) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  vornkv::Options o;
  o.PageSize = 4096;
  o.Timeout = std::chrono::milliseconds(100);
  // Durability is not under test here; syncing every commit would only slow the runs down.
  o.NoSync = true;
  o.NoGrowSync = true;
  if (auto db = vornkv::Open(path, 0600, &o)) {
    std::ignore = (*db)->View([](vornkv::Tx& tx) -> ostrel::Status {
      Walk(tx.Bucket("b"), 0);
      vornkv::Cursor c = tx.Cursor();
      for (vornkv::KeyValue kv = c.First(); kv; kv = c.Next()) Walk(tx.Bucket(kv.key), 0);
      std::ignore = tx.Check();
      Discard sink;
      std::ignore = tx.WriteTo(sink);
      return ostrel::OkStatus();
    });
    std::ignore = (*db)->Update([](vornkv::Tx& tx) -> ostrel::Status {
      OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
      OSTREL_RETURN_IF_ERROR(b->Put("k", "v"));
      OSTREL_RETURN_IF_ERROR(b->Delete("a"));
      return tx.DeleteBucket("b");
    });
    std::ignore = (*db)->Update([](vornkv::Tx& tx) -> ostrel::Status {
      vornkv::Cursor c = tx.Cursor();
      for (vornkv::KeyValue kv = c.First(); kv; kv = c.Next()) {
        if (vornkv::Bucket* b = tx.Bucket(kv.key)) {
          OSTREL_RETURN_IF_ERROR(b->Put("z", std::string(5000, 'z')));
        }
      }
      return ostrel::OkStatus();
    });
    std::ignore = (*db)->Close();
  }
  ::unlink(path);
  return 0;
}
