// The key-value engine beside LMDB on the same workloads and data: 1M keys of 16 bytes, values of
// 100 bytes. Each workload is one body run on both stores through a type parameter:
//   BM_FillSeq          sequential bulk load in one transaction (full_pages:1 sets FillPercent 1.0)
//   BM_FillRandomOneTx  random-order load in one transaction; the vornkv runs with spill_KiB > 0
//                       bound the memory the transaction's changes may hold to that many KiB, so
//                       that it writes them out before its commit (as a large import does; 16 MiB
//                       for 1M keys writes out about as often relative to the tree as a 10M-relation
//                       import does at its bound; VORNKV_BENCH_SPILL_KIB sets another); reports
//                       the file size (file_MB) and the pages of the tree (branch_pages, leaf_pages)
//   BM_FillRandomBatch  random-order load in batches of 1000 keys, each batch a durable commit;
//                       reports the file size afterwards (file_MB), the bytes the load handed to
//                       the system's write calls (written_MB) and the pages of the tree it built
//                       (branch_pages, leaf_pages)
//   BM_ReadRandom       random point reads, 1 and 8 threads, 100 reads per read transaction
//   BM_ScanAll          full cursor scan
// Data lives under $VORNKV_BENCH_DIR (default build/bench-data), on a real disk so that syncs count.
//
// Every workload runs three repetitions (VORNKV_BENCH_REPS sets another count). Compare the stores
// in one run with the repetitions interleaved in time, so that a busy moment of the machine falls on
// both:
//   vornkv_bench --benchmark_enable_random_interleaving=true
// and read the medians (the _median rows) and the spread of the three. Opening, creating and closing
// a store lie outside the timed part of the loads.

#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vornkv/db_impl.h"
#include "vornkv/vornkv.h"

namespace {

// 1M keys; VORNKV_BENCH_KEYS sets another count (a small one shows costs apart from cache misses).
const int kNumKeys = [] {
  const char* n = std::getenv("VORNKV_BENCH_KEYS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1000000;
}();
// Three repetitions; VORNKV_BENCH_REPS sets another count (more of them narrow the spread of a
// workload that waits on a disk that drifts).
const int kReps = [] {
  const char* n = std::getenv("VORNKV_BENCH_REPS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 3;
}();
// The memory bound of the one-transaction fill that writes out: 16 MiB; VORNKV_BENCH_SPILL_KIB sets
// another (a smaller key count wants a smaller one).
const int kSpillKiB = [] {
  const char* n = std::getenv("VORNKV_BENCH_SPILL_KIB");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 16 << 10;
}();
constexpr int kKeySize = 16;
constexpr int kValueSize = 100;
constexpr int kBatch = 1000;
constexpr int kReadsPerTx = 100;

std::string BenchDir() {
  const char* d = std::getenv("VORNKV_BENCH_DIR");
  return d != nullptr ? d : "build/bench-data";
}

// The key of index i: its 16 decimal digits, zero-padded, so that key order is index order.
void Key(uint64_t i, char* out) {
  for (int d = kKeySize - 1; d >= 0; --d, i /= 10) out[d] = static_cast<char>('0' + i % 10);
  out[kKeySize] = '\0';
}

const std::string& Value() {
  static const std::string v = [] {
    std::string s(kValueSize, 'v');
    for (int i = 0; i < kValueSize; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
  }();
  return v;
}

const std::vector<uint64_t>& RandomOrder() {
  static const std::vector<uint64_t> order = [] {
    std::vector<uint64_t> v(kNumKeys);
    std::iota(v.begin(), v.end(), 0);
    std::mt19937_64 rng(42);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  }();
  return order;
}

// Bytes this process has handed to write calls so far (Linux: wchar of /proc/self/io), or -1.
int64_t WrittenBytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  char line[128];
  long long n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "wchar: %lld", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

struct TreePages {
  int64_t branch = 0, leaf = 0;
};

int64_t FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

class VornkvStore {
 public:
  explicit VornkvStore(const std::string& dir) : path_(dir + "/vornkv.db") { std::filesystem::create_directories(dir); }
  ~VornkvStore() {
    if (db_) std::ignore = db_->Close();
  }
  std::string Open(bool fresh) {
    if (fresh) std::filesystem::remove(path_);
    auto db = vornkv::Open(path_, 0600, nullptr);
    if (!db) return db.error().message();
    db_ = std::move(*db);
    return {};
  }
  // Puts keys[begin, end) of `order` (or the identity) in one durable transaction.
  std::string Load(const std::vector<uint64_t>* order, int begin, int end) {
    ostrel::Status st = db_->Update([&](vornkv::Tx& tx) -> ostrel::Status {
      OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("b"));
      b->FillPercent = fill_percent;
      char key[kKeySize + 1];
      for (int i = begin; i < end; ++i) {
        Key(order != nullptr ? (*order)[i] : static_cast<uint64_t>(i), key);
        OSTREL_RETURN_IF_ERROR(b->Put(std::string_view(key, kKeySize), Value()));
      }
      return ostrel::OkStatus();
    });
    return st ? std::string() : st.error().message();
  }
  // Looks up n random keys in one read transaction; returns the number found.
  int Reads(std::mt19937_64& rng, int n) {
    auto tx = db_->Begin(false);
    if (!tx) return -1;
    vornkv::Bucket* b = (*tx)->Bucket("b");
    int found = 0;
    char key[kKeySize + 1];
    for (int i = 0; i < n; ++i) {
      Key(rng() % kNumKeys, key);
      auto v = b->Get(std::string_view(key, kKeySize));
      if (v && v->size() == kValueSize) ++found;
    }
    std::ignore = (*tx)->Rollback();
    return found;
  }
  int64_t Scan() {
    auto tx = db_->Begin(false);
    if (!tx) return -1;
    vornkv::Cursor c = (*tx)->Bucket("b")->Cursor();
    int64_t n = 0;
    for (vornkv::KeyValue kv = c.First(); kv; kv = c.Next()) {
      n += static_cast<int64_t>(kv.value->size() > 0);
      benchmark::DoNotOptimize(kv.key.data());
    }
    std::ignore = (*tx)->Rollback();
    return n;
  }
  int64_t FileSize() const { return FileBytes(path_); }
  // The memory a writing transaction's changes may hold before they are written out.
  void SetSpillBytes(size_t n) { vornkv::detail::Impl(*db_).spillBytes_ = n; }
  TreePages Pages() {
    TreePages t;
    std::ignore = db_->View([&](vornkv::Tx& tx) -> ostrel::Status {
      vornkv::BucketStats s = tx.Bucket("b")->Stats();
      t = {s.BranchPageN + s.BranchOverflowN, s.LeafPageN + s.LeafOverflowN};
      return ostrel::OkStatus();
    });
    return t;
  }

  // How full a split leaves the first page: 0.5 by default; a load in key order may choose 1.0.
  double fill_percent = vornkv::kDefaultFillPercent;

 private:
  std::string path_;
  std::unique_ptr<vornkv::DB> db_;
};

class LmdbStore {
 public:
  explicit LmdbStore(const std::string& dir) : dir_(dir + "/lmdb") {}
  ~LmdbStore() { CloseEnv(); }
  std::string Open(bool fresh) {
    if (fresh) std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (int rc = mdb_env_create(&env_); rc != 0) return mdb_strerror(rc);
    mdb_env_set_mapsize(env_, size_t{8} << 30);
    mdb_env_set_maxreaders(env_, 126);
    if (int rc = mdb_env_open(env_, dir_.c_str(), MDB_NORDAHEAD, 0600); rc != 0) return mdb_strerror(rc);
    MDB_txn* txn;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return mdb_strerror(rc);
    if (int rc = mdb_dbi_open(txn, nullptr, 0, &dbi_); rc != 0) return mdb_strerror(rc);
    if (int rc = mdb_txn_commit(txn); rc != 0) return mdb_strerror(rc);
    return {};
  }
  std::string Load(const std::vector<uint64_t>* order, int begin, int end) {
    MDB_txn* txn;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return mdb_strerror(rc);
    char key[kKeySize + 1];
    for (int i = begin; i < end; ++i) {
      Key(order != nullptr ? (*order)[i] : static_cast<uint64_t>(i), key);
      MDB_val k{kKeySize, key};
      MDB_val v{kValueSize, const_cast<char*>(Value().data())};
      if (int rc = mdb_put(txn, dbi_, &k, &v, 0); rc != 0) {
        mdb_txn_abort(txn);
        return mdb_strerror(rc);
      }
    }
    if (int rc = mdb_txn_commit(txn); rc != 0) return mdb_strerror(rc);
    return {};
  }
  int Reads(std::mt19937_64& rng, int n) {
    MDB_txn* txn;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return -1;
    int found = 0;
    char key[kKeySize + 1];
    for (int i = 0; i < n; ++i) {
      Key(rng() % kNumKeys, key);
      MDB_val k{kKeySize, key}, v;
      if (mdb_get(txn, dbi_, &k, &v) == 0 && v.mv_size == kValueSize) ++found;
    }
    mdb_txn_abort(txn);
    return found;
  }
  int64_t Scan() {
    MDB_txn* txn;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return -1;
    MDB_cursor* c;
    mdb_cursor_open(txn, dbi_, &c);
    MDB_val k, v;
    int64_t n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      n += static_cast<int64_t>(v.mv_size > 0);
      benchmark::DoNotOptimize(k.mv_data);
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return n;
  }
  int64_t FileSize() const { return FileBytes(dir_ + "/data.mdb"); }
  TreePages Pages() {
    TreePages t;
    MDB_txn* txn;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return t;
    MDB_stat st;
    if (mdb_stat(txn, dbi_, &st) == 0) {
      t = {static_cast<int64_t>(st.ms_branch_pages), static_cast<int64_t>(st.ms_leaf_pages + st.ms_overflow_pages)};
    }
    mdb_txn_abort(txn);
    return t;
  }
  double fill_percent = 0;  // no such setting

 private:
  void CloseEnv() {
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

template <class Store>
void BM_FillSeq(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(BenchDir() + "/fillseq");
    if (state.range(0) != 0) store->fill_percent = 1.0;
    if (auto e = store->Open(true); !e.empty()) return state.SkipWithError(e.c_str());
    state.ResumeTiming();
    if (auto e = store->Load(nullptr, 0, kNumKeys); !e.empty()) return state.SkipWithError(e.c_str());
    state.PauseTiming();
    state.counters["file_MB"] = static_cast<double>(store->FileSize()) / (1 << 20);
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
  state.SetBytesProcessed(state.iterations() * kNumKeys * (kKeySize + kValueSize));
}

template <class Store>
void BM_FillRandomBatch(benchmark::State& state) {
  const auto& order = RandomOrder();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(BenchDir() + "/fillrandom");
    if (auto e = store->Open(true); !e.empty()) return state.SkipWithError(e.c_str());
    const int64_t written = WrittenBytes();
    state.ResumeTiming();
    for (int b = 0; b < kNumKeys; b += kBatch) {
      if (auto e = store->Load(&order, b, std::min(b + kBatch, kNumKeys)); !e.empty())
        return state.SkipWithError(e.c_str());
    }
    state.PauseTiming();
    state.counters["file_MB"] = static_cast<double>(store->FileSize()) / (1 << 20);
    state.counters["written_MB"] = static_cast<double>(WrittenBytes() - written) / (1 << 20);
    const TreePages pages = store->Pages();
    state.counters["branch_pages"] = static_cast<double>(pages.branch);
    state.counters["leaf_pages"] = static_cast<double>(pages.leaf);
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}

// One transaction puts every key in random order into a fresh store, as one large import does.
template <class Store>
void BM_FillRandomOneTx(benchmark::State& state) {
  const auto& order = RandomOrder();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(BenchDir() + "/fillrandom1");
    if (auto e = store->Open(true); !e.empty()) return state.SkipWithError(e.c_str());
    // Full pages, as the importer's buckets split.
    store->fill_percent = 1.0;
    if constexpr (requires { store->SetSpillBytes(size_t{0}); }) {
      if (state.range(0) > 0) store->SetSpillBytes(static_cast<size_t>(state.range(0)) << 10);
    }
    state.ResumeTiming();
    if (auto e = store->Load(&order, 0, kNumKeys); !e.empty()) return state.SkipWithError(e.c_str());
    state.PauseTiming();
    state.counters["file_MB"] = static_cast<double>(store->FileSize()) / (1 << 20);
    const TreePages pages = store->Pages();
    state.counters["branch_pages"] = static_cast<double>(pages.branch);
    state.counters["leaf_pages"] = static_cast<double>(pages.leaf);
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}

// The read workloads share one store per kind, loaded in key order on first use.
template <class Store>
Store& ReadStore() {
  static Store* store = [] {
    auto* s = new Store(BenchDir() + "/read");
    s->fill_percent = 1.0;  // loaded in key order: full pages, as the reference store packs them
    if (!s->Open(true).empty()) return s;
    for (int b = 0; b < kNumKeys; b += 100000) std::ignore = s->Load(nullptr, b, std::min(b + 100000, kNumKeys));
    return s;
  }();
  return *store;
}

template <class Store>
void BM_ReadRandom(benchmark::State& state) {
  Store& store = ReadStore<Store>();
  std::mt19937_64 rng(1234 + static_cast<uint64_t>(state.thread_index()));
  int64_t found = 0;
  for (auto _ : state) {
    int n = store.Reads(rng, kReadsPerTx);
    if (n < 0) return state.SkipWithError("read transaction failed");
    found += n;
  }
  if (found != state.iterations() * kReadsPerTx) state.SkipWithError("a key was missing");
  state.SetItemsProcessed(state.iterations() * kReadsPerTx);
}

template <class Store>
void BM_ScanAll(benchmark::State& state) {
  Store& store = ReadStore<Store>();
  for (auto _ : state) {
    if (store.Scan() != kNumKeys) return state.SkipWithError("scan count differs");
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}

// Loads wait for the disk: their rates are taken over wall time. One load per repetition.
BENCHMARK_TEMPLATE(BM_FillSeq, VornkvStore)
    ->ArgName("full_pages")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillSeq, LmdbStore)
    ->ArgName("full_pages")
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillRandomBatch, VornkvStore)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillRandomBatch, LmdbStore)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillRandomOneTx, VornkvStore)
    ->ArgName("spill_KiB")
    ->Arg(0)
    ->Arg(kSpillKiB)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillRandomOneTx, LmdbStore)
    ->ArgName("spill_KiB")
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ReadRandom, VornkvStore)->Threads(1)->Threads(8)->Repetitions(kReps)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadRandom, LmdbStore)->Threads(1)->Threads(8)->Repetitions(kReps)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ScanAll, VornkvStore)->Repetitions(kReps)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ScanAll, LmdbStore)->Repetitions(kReps)->Unit(benchmark::kMillisecond);

// Recorded with the results (benchmark_main runs the benchmarks).
const bool kContext = [] {
  benchmark::AddCustomContext("data", "1M keys of 16 bytes, values of 100 bytes");
  benchmark::AddCustomContext("dir", BenchDir());
  return true;
}();

}  // namespace
