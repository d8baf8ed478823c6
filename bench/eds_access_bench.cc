// Bulk import of relations into an empty directory database:
//   BM_ImportStream   the importer's Import over an in-memory stream of encoded requests (format and
//                     model checks, etags, stamping, both relation keys, one commit)
//   BM_RawPut         the same keys and the same value sizes put straight into the engine's buckets in
//                     one writable transaction (the reference with the importer's transaction shape)
//   BM_RawPutBatched  the same puts in transactions of 1000 relations each, every one committed (the
//                     engine's batched load)
// Each iteration loads EDS_BENCH_RELATIONS relations (default 200000) into a fresh file; opening the
// file and encoding the requests lie outside the timed part. Items per second is relations per second.
// Run with --benchmark_repetitions=3 and compare the medians of the two in the same run.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/azm/manifest.h"
#include "internal/eds/bdb.h"
#include "internal/eds/ds.h"
#include "internal/eds/importer.h"

namespace {

using namespace ostrel;
using namespace ostrel::eds;

const int kRelations = [] {
  const char* n = std::getenv("EDS_BENCH_RELATIONS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 200000;
}();

constexpr const char* kManifest = R"(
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
      viewer: user | group#member
    permissions:
      can_view: viewer | owner
)";

std::string BenchDir() {
  const char* d = std::getenv("EDS_BENCH_DIR");
  return d != nullptr ? d : "build/bench-data";
}

bdb::Relation Rel(int i) {
  bdb::Relation r;
  r.set_object_type("doc");
  r.set_object_id("doc-" + std::to_string(i / 4));
  r.set_relation(i % 4 == 0 ? "owner" : "viewer");
  r.set_subject_type("user");
  r.set_subject_id("user-" + std::to_string((i * 7919) % 100003));
  return r;
}

const std::vector<std::string>& Requests() {
  static const std::vector<std::string> reqs = [] {
    std::vector<std::string> v;
    v.reserve(kRelations);
    for (int i = 0; i < kRelations; ++i) {
      directory::ImportRequest req;
      req.set_op_code(brevane::directory::importer::v3::OPCODE_SET);
      *req.mutable_relation() = Rel(i);
      v.push_back(req.SerializeAsString());
    }
    return v;
  }();
  return reqs;
}

class VectorStream final : public rpc::ServerStream {
 public:
  explicit VectorStream(const std::vector<std::string>& in) : in_(in) {}
  bool Read(std::string* m) override {
    if (next_ == in_.size()) return false;
    *m = in_[next_++];
    return true;
  }
  Status Write(std::string_view) override { return OkStatus(); }

 private:
  const std::vector<std::string>& in_;
  size_t next_ = 0;
};

std::shared_ptr<bdb::VornDB> FreshStore(const std::string& path) {
  std::filesystem::remove(path);
  bdb::RegisterErrors();
  auto store = *bdb::VornDB::New(bdb::Config{path, {}}, logger::Logger());
  if (!store->Open()) std::abort();
  (void)store->Update([](vornkv::Tx& tx) -> Status {
    for (const auto* p : {&bdb::ObjectsPath(), &bdb::RelationsObjPath(), &bdb::RelationsSubPath()}) {
      OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, *p));
    }
    return OkStatus();
  });
  auto m = azm::Load(kManifest);
  (void)store->MC()->UpdateModel(std::make_shared<const azm::Model>(std::move(*m.model)));
  return store;
}

void BM_ImportStream(benchmark::State& state) {
  const auto& reqs = Requests();
  std::filesystem::create_directories(BenchDir());
  const std::string path = BenchDir() + "/eds_import.db";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = FreshStore(path);
    Importer importer(logger::Logger(), store);
    VectorStream raw(reqs);
    directory::wire::Stream<directory::ImportRequest, directory::ImportResponse> stream(raw);
    state.ResumeTiming();
    if (!importer.Import(Context(), stream)) state.SkipWithError("import failed");
    state.PauseTiming();
    store->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRelations);
}

using KVs = std::vector<std::pair<std::string, std::string>>;

// The keys and stored values the importer writes.
void PreparedPuts(KVs& obj, KVs& sub) {
  for (int i = 0; i < kRelations; ++i) {
    bdb::Relation r = Rel(i);
    r.mutable_created_at()->set_seconds(1700000000);
    r.mutable_updated_at()->set_seconds(1700000000);
    r.set_etag("12345678901234567890");
    const auto k = ds::RelationKey::FromRelation(&r);
    obj.emplace_back(k.ObjKey(), r.SerializeAsString());
    sub.emplace_back(k.SubKey(), r.SerializeAsString());
  }
}

// Puts relations [from, to) in one writable transaction.
Status PutRange(bdb::VornDB& store, const KVs& obj, const KVs& sub, size_t from, size_t to) {
  return store.Update([&](vornkv::Tx& tx) -> Status {
    auto* o = tx.Bucket("relations_obj");
    auto* s = tx.Bucket("relations_sub");
    for (size_t i = from; i < to; ++i) {
      OSTREL_RETURN_IF_ERROR(o->Put(obj[i].first, obj[i].second));
      OSTREL_RETURN_IF_ERROR(s->Put(sub[i].first, sub[i].second));
    }
    return OkStatus();
  });
}

void RawPut(benchmark::State& state, size_t batch) {
  KVs obj, sub;
  PreparedPuts(obj, sub);
  std::filesystem::create_directories(BenchDir());
  const std::string path = BenchDir() + "/eds_raw.db";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = FreshStore(path);
    state.ResumeTiming();
    for (size_t at = 0; at < obj.size(); at += batch) {
      if (!PutRange(*store, obj, sub, at, std::min(obj.size(), at + batch))) state.SkipWithError("put failed");
    }
    state.PauseTiming();
    store->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRelations);
}

BENCHMARK(BM_ImportStream)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RawPut(benchmark::State& state) { RawPut(state, static_cast<size_t>(kRelations)); }
void BM_RawPutBatched(benchmark::State& state) { RawPut(state, 1000); }

BENCHMARK(BM_RawPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawPutBatched)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
