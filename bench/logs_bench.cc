// Decision logging: what one decision costs its caller, with and without a receiver that answers, and
// how fast events are packed into gzip chunks.

#include <benchmark/benchmark.h>

#include <atomic>

#include "internal/core/mutex.h"
#include "pexo/plugins/logs/plugin.h"
#include "pexo/plugins/rest/testserver.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/json.h"

namespace pexo::plugins::logs {
namespace {

util::Native JSON(std::string_view text) {
  util::Native v;
  if (!util::UnmarshalJSON(text, &v)) std::abort();
  return v;
}

constexpr const char* kPolicy = R"(package app.log

mask := ["/input/password", {"op": "upsert", "path": "/input/user/ssn", "value": "***"}]
)";

constexpr const char* kInput =
    R"({"user": {"name": "alice", "ssn": "123-45-6789", "roles": ["admin", "dev"]}, "password": "hunter2",)"
    R"( "resource": {"type": "document", "id": "plan", "owner": "bob"}, "action": "read"})";

// A receiver that answers at once, or never (until the benchmark ends).
class Receiver {
 public:
  explicit Receiver(bool stall)
      : stall_(stall), srv_([this](const rest::testing::TestRequest&) {
          ostrel::UniqueLock lock(mu_);
          cv_.wait(lock, [&]() REQUIRES(mu_) { return !stall_ || done_; });
          return rest::testing::TestResponse{200, {}, ""};
        }) {}
  ~Receiver() {
    {
      ostrel::MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  std::string URL() const { return srv_.URL(); }

 private:
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  bool stall_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  rest::testing::TestServer srv_;
};

struct Fixture {
  explicit Fixture(bool stall, const std::string& reporting) : rx(stall) {
    store = storage::inmem::New();
    auto mm = Manager::New(R"({"services": [{"name": "s1", "url": ")" + rx.URL() + R"("}]})", "i1", store.get(),
                           {plugins::Logger(logging::NewNoOpLogger())});
    if (!mm) std::abort();
    m = std::move(*mm);
    ostrel::Context ctx;
    if (!m->Start(ctx)) std::abort();
    storage::TransactionParams p;
    p.Write = true;
    p.Context = storage::Context::NewContext();
    if (!storage::Txn(ctx, *store, p,
                      [&](storage::Transaction& t) { return store->UpsertPolicy(ctx, t, "log.lirra", kPolicy); })) {
      std::abort();
    }
    auto c = NewConfigBuilder()
                 .WithBytes(R"({"service": "s1", "mask_decision": "/app/log/mask", "drop_decision": "/app/log/drop",
                                "reporting": )" +
                            reporting + "}")
                 .WithServices(m->Services())
                 .Parse();
    if (!c || !c->has_value()) std::abort();
    plugin = Plugin::New(**c, m.get());
    m->Register("decision_logs", plugin);
    if (!plugin->Start(ctx)) std::abort();
  }
  ~Fixture() {
    auto [ctx, cancel] = ostrel::WithTimeout(ostrel::Context(), std::chrono::milliseconds(200));
    plugin->Stop(ctx);
    cancel();
    m->Stop(ostrel::Context());
  }

  Receiver rx;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<Manager> m;
  std::shared_ptr<Plugin> plugin;
};

// The input of decision i: the same shape each time, with the user and the document varying.
util::Native Input(int64_t i) {
  util::Native in = JSON(kInput);
  in.mutable_map()->Find("user")->mutable_map()->Set("name", util::Native::String("user" + std::to_string(i % 997)));
  in.mutable_map()->Find("resource")->mutable_map()->Set("id", util::Native::String("doc" + std::to_string(i)));
  return in;
}

Info Decision(int64_t i) {
  Info d;
  d.DecisionID = "d" + std::to_string(i);
  d.Path = "app/allow";
  d.Input = Input(i);
  d.Results = util::Native::Bool(true);
  d.Timestamp = Time::FromSystem(std::chrono::system_clock::now());
  return d;
}

void RunLog(benchmark::State& state, Fixture& fx) {
  ostrel::Context ctx;
  int64_t i = 0;
  for (auto _ : state) {
    if (!fx.plugin->Log(ctx, Decision(i++))) state.SkipWithError("Log failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Log of one decision with two mask rules into a size buffer (uploads only when triggered).
void BM_LogTwoMaskRules(benchmark::State& state) {
  Fixture fx(false, R"({"trigger": "manual"})");
  RunLog(state, fx);
}
BENCHMARK(BM_LogTwoMaskRules);

// The same while the receiver never answers: uploads start at once in the background and hang.
void BM_LogStalledReceiver(benchmark::State& state) {
  Fixture fx(true, R"({"trigger": "immediate", "upload_size_limit_bytes": 4096})");
  RunLog(state, fx);
}
BENCHMARK(BM_LogStalledReceiver);

// Reference for the two above: building the same event and its JSON form, no decisions, no buffer.
void BM_EventJSONOnly(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    Info d = Decision(i++);
    EventV1 e;
    e.DecisionID = d.DecisionID;
    e.Path = d.Path;
    e.Input = d.Input;
    e.Result = d.Results;
    e.Timestamp = d.Timestamp;
    auto j = e.MarshalJSON();
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventJSONOnly);

std::vector<std::pair<std::string, EventV1>> Events(int n) {
  std::vector<std::pair<std::string, EventV1>> out;
  for (int i = 0; i < n; ++i) {
    EventV1 e;
    e.DecisionID = "d" + std::to_string(i);
    e.Path = "app/allow";
    e.Input = Input(i);
    e.Result = util::Native::Bool(i % 2 == 0);
    e.Timestamp = Time::FromSystem(std::chrono::system_clock::now());
    auto j = e.MarshalJSON();
    out.emplace_back(*j, std::move(e));
  }
  return out;
}

// Events packed into gzip chunks under the default upload limit.
void BM_ChunkEncode(benchmark::State& state) {
  auto events = Events(1000);
  chunkEncoder enc(32768);
  size_t chunks = 0;
  for (auto _ : state) {
    for (const auto& [bytes, e] : events) {
      auto c = enc.Encode(bytes, e);
      if (!c) state.SkipWithError("encode failed");
      chunks += c->size();
    }
  }
  auto rest = enc.Flush();
  benchmark::DoNotOptimize(rest);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkEncode);

// Reference: the same events joined into plain JSON arrays of the same uncompressed size, no gzip.
void BM_PlainJSONArrays(benchmark::State& state) {
  auto events = Events(1000);
  std::string buf;
  for (auto _ : state) {
    for (const auto& [bytes, e] : events) {
      if (buf.size() + bytes.size() + 1 >= 32768) {
        buf += ']';
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      }
      buf += buf.empty() ? '[' : ',';
      buf += bytes;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_PlainJSONArrays);

}  // namespace
}  // namespace pexo::plugins::logs
