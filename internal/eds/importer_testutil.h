#pragma once
// Test helpers of the importer, exporter and synchronisation tests: a store in a temporary folder
// with the directory's buckets and a model, and an in-memory message stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/azm/manifest.h"
#include "internal/core/testing.h"
#include "internal/eds/bdb.h"
#include "internal/grpc/service.h"

namespace ostrel::eds::access_testing {

inline constexpr const char* kManifest = R"(
model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      owner: user
      viewer: user | group#member | user:*
    permissions:
      can_view: viewer | owner
      can_edit: owner
)";

inline std::filesystem::path TempDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("eds_" + tag + "_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A store with the buckets of the current schema and the model of kManifest (or `manifest`).
inline std::shared_ptr<bdb::VornDB> OpenStore(const std::string& path, const char* manifest = kManifest) {
  bdb::RegisterErrors();
  auto store = bdb::VornDB::New(bdb::Config{path, {}}, logger::Logger());
  EXPECT_TRUE(store);
  EXPECT_THAT((*store)->Open(), IsOk());
  EXPECT_THAT((*store)->Update([](vornkv::Tx& tx) -> Status {
    for (const auto* p : {&bdb::SystemPath(), &bdb::ManifestPath(), &bdb::ObjectsPath(), &bdb::RelationsObjPath(),
                          &bdb::RelationsSubPath()}) {
      OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, *p));
    }
    return OkStatus();
  }),
              IsOk());
  if (manifest != nullptr) {
    auto m = azm::Load(manifest);
    EXPECT_FALSE(m.error) << m.error->message();
    EXPECT_THAT((*store)->MC()->UpdateModel(std::make_shared<const azm::Model>(std::move(*m.model))), IsOk());
  }
  return *store;
}

// Requests are served from `in` in order; responses are kept in `out`. `on_read` runs before each
// read (with the number of reads so far), `on_write` before each write. A read of several requests
// at once serves up to `per_read` of them. With `broken` set, the end of `in` is a broken call's.
class FakeStream : public rpc::ServerStream {
 public:
  bool Read(std::string* msg) override {
    if (on_read) on_read(reads);
    ++reads;
    if (in.empty()) return false;
    *msg = std::move(in.front());
    in.pop_front();
    return true;
  }
  size_t ReadSome(std::vector<std::string>* msgs, size_t max) override {
    if (per_read <= 1) return ServerStream::ReadSome(msgs, max);
    if (on_read) on_read(reads);
    ++reads;
    const size_t n = std::min({max, per_read, in.size()});
    if (msgs->size() < n) msgs->resize(n);
    for (size_t i = 0; i < n; ++i) {
      (*msgs)[i] = std::move(in.front());
      in.pop_front();
    }
    return n;
  }
  // From the read `silent_from` on (-1: never), a read that finds `in` empty is told to wait and
  // reports that nothing came, as a client that keeps the stream open and sends nothing; it waits for
  // real when `silent_sleeps` is set, and calls `on_silent` with the number of such reads so far.
  size_t ReadSomeFor(std::vector<std::string>* msgs, size_t max, std::chrono::milliseconds wait,
                     bool* timed_out) override {
    *timed_out = false;
    if (silent_from < 0 || reads < silent_from || !in.empty()) return ReadSome(msgs, max);
    ++silent_reads;
    if (on_silent) on_silent(silent_reads);
    if (!in.empty()) return ReadSome(msgs, max);
    if (silent_sleeps) std::this_thread::sleep_for(wait);
    *timed_out = true;
    return 0;
  }
  bool Broken() const override { return broken; }
  Status Write(std::string_view msg) override {
    if (on_write) on_write(out.size());
    if (fail_writes_from >= 0 && static_cast<int>(out.size()) >= fail_writes_from) {
      return Unexpected(Error("stream broken"));
    }
    out.emplace_back(msg);
    return OkStatus();
  }
  template <class M>
  void Push(const M& m) {
    in.push_back(m.SerializeAsString());
  }
  template <class M>
  std::vector<M> Sent() const {
    std::vector<M> v;
    for (const auto& s : out) {
      M m;
      EXPECT_TRUE(m.ParseFromString(s));
      v.push_back(std::move(m));
    }
    return v;
  }

  std::deque<std::string> in;
  std::vector<std::string> out;
  int reads = 0;
  size_t per_read = 1;
  int fail_writes_from = -1;
  bool broken = false;  // the requests end as a broken call's do
  int silent_from = -1;
  bool silent_sleeps = false;
  int silent_reads = 0;
  std::function<void(int)> on_silent;
  std::function<void(int)> on_read;
  std::function<void(size_t)> on_write;
};

inline bdb::Object Obj(const std::string& type, const std::string& id) {
  bdb::Object o;
  o.set_type(type);
  o.set_id(id);
  return o;
}

inline bdb::Relation Rel(const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
                         const std::string& sid, const std::string& srel = "") {
  bdb::Relation r;
  r.set_object_type(ot);
  r.set_object_id(oid);
  r.set_relation(rel);
  r.set_subject_type(st);
  r.set_subject_id(sid);
  r.set_subject_relation(srel);
  return r;
}

// Every key of a top-level bucket, in order.
inline std::vector<std::string> Keys(bdb::VornDB& store, const std::string& bucket) {
  std::vector<std::string> keys;
  EXPECT_THAT(store.View([&](vornkv::Tx& tx) -> Status {
    auto* b = tx.Bucket(bucket);
    if (b == nullptr) return OkStatus();
    auto c = b->Cursor();
    for (auto kv = c.First(); kv; kv = c.Next()) keys.emplace_back(kv.key);
    return OkStatus();
  }),
              IsOk());
  return keys;
}

}  // namespace ostrel::eds::access_testing
