// REST Is on loopback against a fixed answer of the same HTTP server stack and against the floor of
// the client and the kernel, in one run, with the tinytodo workload (../shared/bench/tinytodo, or
// OSTREL_TINYTODO_DIR): one keep-alive connection, one call at a time, the rows in file order.
//
//   route:0  a fixed answer: the server program's HTTP server behind the gateway's own layers (CORS,
//            HTTP metrics) answering an Is answer's bytes to the same requests
//   route:1  POST /api/v2/authz/is on the empty-policy path (tinytodo_floor): the route's own cost
//   route:2  POST /api/v2/authz/is on tinytodo: the whole decision, every outcome checked
//   route:3  the floor: a blocking thread per connection that reads each request by its length and
//            writes the same answer's bytes back, with no HTTP library (the loopback round trip and
//            this client, the reference the routes are measured against)
//
// The servers run in processes of their own: the fixed answer and the floor in children of this
// program, ostreld itself ("run" with the size's bundle, the shipped configuration's health and
// metrics servers and evaluation bounds) for each size. Run with --benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true, pinned (e.g. taskset) as the reference is. Counters per
// call: median_us, p90_us, p99_us, mean_us (latency), server_cpu_us (CPU time of the server),
// server_switches (context switches of its threads), server_syscalls (its system calls, counted by
// `perf stat` when perf is on the PATH and may trace the server) and, for the servers forked from
// this program (routes 0 and 3), server_allocs (its operator new calls). The in-process routes count
// allocs_per_call on the calling thread and the server's threads alike.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/grpc_load_common.h"
#include "bench/host_http_client.h"
#include "internal/metrics/metrics.h"
#include "ostreld/app/app.h"
#include "ostreld/authorizer/host.h"
#include "ostreld/service/builder/http.h"
#include "ostreld/service/builder/metrics.h"
#include "ostreld/service/builder/service.h"

// After the project headers: the benchmark library and abseil define lock-annotation macros of the
// same names only when they are not defined yet.
#include <benchmark/benchmark.h>

extern char** environ;

namespace {

// The allocations (operator new calls) of this process and of the servers it forked, in a page the
// children share: slot 0 counts in this process, slot 1 in a forked server.
struct AllocCounts {
  std::atomic<uint64_t> slot[2];
};
AllocCounts* SharedCounts() {
  static AllocCounts* counts = [] {
    void* p = mmap(nullptr, sizeof(AllocCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) AllocCounts{};
  }();
  return counts;
}
// The slot this process counts in: set to 1 in a forked server.
int alloc_slot = 0;
// Whether the calls count: false until the page is made (operator new runs before main).
std::atomic<bool> counting{false};

void CountAlloc() {
  if (counting.load(std::memory_order_relaxed))
    SharedCounts()->slot[alloc_slot].fetch_add(1, std::memory_order_relaxed);
}

uint64_t Allocs(int slot) {
  return SharedCounts() == nullptr ? 0 : SharedCounts()->slot[slot].load(std::memory_order_relaxed);
}

[[maybe_unused]] const bool counts_ready = [] {
  counting.store(SharedCounts() != nullptr);
  return true;
}();

}  // namespace

// Every allocation of the program's C++ code goes through these (the library's deletes free what
// malloc gave).
void* operator new(size_t n) {
  CountAlloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  CountAlloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

namespace {

using namespace ostrel;  // NOLINT: benchmark file

// Calls per round and size: the first rows of the size's requests.
constexpr size_t kCallsPerRound = 2000;

// The workload's folder: OSTREL_TINYTODO_DIR, else shared/bench/tinytodo beside the source tree or
// one of the folders above it.
std::string TinytodoDir() {
  if (const char* d = std::getenv("OSTREL_TINYTODO_DIR")) return d;
  std::filesystem::path p = OSTREL_SOURCE_DIR;
  for (int up = 0; up < 4 && !p.empty(); ++up, p = p.parent_path()) {
    const auto dir = p.parent_path() / "shared" / "bench" / "tinytodo";
    if (std::filesystem::exists(dir / "inputs-10.json")) return dir.string();
    if (p == p.parent_path()) break;
  }
  return "shared/bench/tinytodo";
}

// The answer of an Is call that allows, as the gateway writes it.
constexpr const char* kFixedAnswer =
    "{\n  \"decisions\": [\n    {\n      \"decision\": \"allowed\",\n"
    "      \"is\": true\n    }\n  ]\n}";

using bench::Client;
using bench::Post;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  close(fd);
  return ntohs(a.sin_port);
}

struct Row {
  std::string is;     // the request of the real decision
  std::string floor;  // the same on the empty-policy path
  bool allow = false;
};

// The first rows of a size's requests, as the bodies of their Is calls.
std::vector<Row> Rows(int size) {
  std::ifstream f(TinytodoDir() + "/inputs-" + std::to_string(size) + ".json");
  nlohmann::json doc = nlohmann::json::parse(f, nullptr, /*allow_exceptions=*/false);
  std::vector<Row> rows;
  if (!doc.is_object() || !doc["requests"].is_array()) return rows;
  for (const auto& r : doc["requests"]) {
    if (rows.size() == kCallsPerRound) break;
    const auto& in = r["input"];
    nlohmann::json body = {
        {"identity_context", in["identity"]}, {"policy_context", in["policy"]}, {"resource_context", in["resource"]}};
    Row row;
    row.allow = r["expected"] == "allow";
    row.is = Post("/api/v2/authz/is", body.dump());
    body["policy_context"]["path"] = "tinytodo_floor";
    row.floor = Post("/api/v2/authz/is", body.dump());
    rows.push_back(std::move(row));
  }
  return rows;
}

// The fixed answer behind the layers the gateway puts in front of its router.
[[noreturn]] void ServeFixed(int port_fd, int gone_fd) {
  config::GatewayConfig gw;
  builder::ApplyCORSDefaults(gw);
  builder::HttpHandler fixed = [](builder::HttpRequest&, builder::HttpResponse& resp) {
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = kFixedAnswer;
  };
  builder::HttpServerConfig hc;
  hc.address = "127.0.0.1:0";
  hc.handler = builder::CORS({gw.AllowedOrigins, gw.AllowedMethods, gw.AllowedHeaders},
                             builder::InstrumentHandler(
                                 builder::ProcessRegistry(),
                                 [](const builder::HttpRequest&) { return std::string("/api/v2/authz/is"); }, fixed));
  hc.read_timeout = std::chrono::seconds(5);
  hc.read_header_timeout = std::chrono::seconds(5);
  hc.write_timeout = std::chrono::seconds(30);
  hc.idle_timeout = std::chrono::seconds(30);
  auto server = builder::HttpServer::New(std::move(hc));
  int port = server ? (*server)->port() : 0;
  (void)!write(port_fd, &port, sizeof port);
  close(port_fd);
  if (!server) _exit(1);
  std::thread serve([&] { (void)(*server)->Serve(); });
  char c;
  while (read(gone_fd, &c, 1) > 0) {
  }
  _exit(0);
}

// The floor: a blocking thread per connection reads each request (its head, then Content-Length
// bytes) and writes the fixed answer as the gateway frames it, without any HTTP library.
[[noreturn]] void ServeFloor(int port_fd, int gone_fd) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(ls, 16) == 0 &&
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  (void)!write(port_fd, &port, sizeof port);
  close(port_fd);
  if (port == 0) _exit(1);
  const std::string body = kFixedAnswer;
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::thread([ls, answer] {
    for (;;) {
      const int fd = accept(ls, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([fd, answer] {
        std::string in;
        char buf[16384];
        for (;;) {
          size_t head_end;
          while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
              close(fd);
              return;
            }
            in.append(buf, static_cast<size_t>(n));
          }
          size_t length = 0;
          const size_t cl = in.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
          while (in.size() < head_end + 4 + length) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
              close(fd);
              return;
            }
            in.append(buf, static_cast<size_t>(n));
          }
          in.erase(0, head_end + 4 + length);
          if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
            close(fd);
            return;
          }
        }
      }).detach();
    }
  }).detach();
  char c;
  while (read(gone_fd, &c, 1) > 0) {
  }
  _exit(0);
}

// The system calls of a process while it lives, counted by `perf stat` attached to it; nothing
// (a negative count) where perf is missing or may not trace it.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid) {
    char tmpl[] = "/tmp/authorizer-rest-bench-perf-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return;
    close(fd);
    out_ = tmpl;
    std::vector<std::string> args = {
        "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", out_, "-p", std::to_string(pid)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&perf_, "perf", &fa, nullptr, argv.data(), environ) != 0) perf_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // perf counts from once it has attached, a moment after it starts.
    if (perf_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~SyscallCount() {
    if (perf_ > 0) {
      kill(perf_, SIGKILL);
      waitpid(perf_, nullptr, 0);
    }
    if (!out_.empty()) unlink(out_.c_str());
  }
  // Stops counting: the count since the start, or -1.
  double Stop() {
    if (perf_ <= 0) return -1;
    kill(perf_, SIGINT);
    int status = 0;
    waitpid(perf_, &status, 0);
    perf_ = -1;
    std::ifstream f(out_);
    std::string line;
    while (std::getline(f, line)) {
      if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
      const size_t comma = line.find(',');
      if (comma == 0 || comma == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) return -1;
      return std::stod(line.substr(0, comma));
    }
    return -1;
  }

 private:
  pid_t perf_ = -1;
  std::string out_;
};

class DiscardWriter final : public logger::Writer {
 public:
  Status Write(std::string_view) override { return OkStatus(); }
};

struct Ostreld {
  pid_t pid = -1;
  int port = 0;
};

// ostreld serving the size's bundle, started once per size and stopped when this program ends.
const Ostreld& ServerFor(int size) {
  static std::map<int, Ostreld>* servers = new std::map<int, Ostreld>();
  auto it = servers->find(size);
  if (it != servers->end()) return it->second;
  Ostreld& s = (*servers)[size];
  const auto dir = std::filesystem::temp_directory_path() / ("authorizer-rest-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cfg = (dir / ("ostreld-" + std::to_string(size) + ".yaml")).string();
  s.port = FreePort();
  std::ofstream(cfg) << "version: 2\nlogging:\n  prod: true\n  log_level: info\n"
                     << "pexo:\n  instance_id: bench\n  evaluation_timeout: 30s\n  max_evaluation_values: 10000000\n"
                     << "api:\n  health:\n    listen_address: 127.0.0.1:" << FreePort()
                     << "\n  metrics:\n    listen_address: 127.0.0.1:" << FreePort()
                     << "\n  services:\n    authorizer:\n      grpc:\n        listen_address: 127.0.0.1:" << FreePort()
                     << "\n      gateway:\n        listen_address: 127.0.0.1:" << s.port
                     << "\n        read_timeout: 5s\n        read_header_timeout: 5s\n        write_timeout: 30s\n"
                     << "        idle_timeout: 30s\n";
  // OSTREL_REST_BENCH_OSTRELD names another server program to time (another build beside this one).
  const char* other = std::getenv("OSTREL_REST_BENCH_OSTRELD");
  const std::string bin = other != nullptr ? other : OSTRELD_BINARY;
  std::vector<std::string> args = {bin, "run", "-c", cfg, "-b", TinytodoDir() + "/bundle-" + std::to_string(size)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / ("ostreld-" + std::to_string(size) + ".log")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&s.pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  static const bool stop_at_exit = [] {
    std::atexit([] {
      for (const auto& [size, srv] : *servers) {
        if (srv.pid > 0) {
          kill(srv.pid, SIGTERM);
          waitpid(srv.pid, nullptr, 0);
        }
      }
      // The servers' configurations and logs go with them.
      std::error_code ignored;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("authorizer-rest-bench-" + std::to_string(getpid())), ignored);
    });
    return true;
  }();
  (void)stop_at_exit;
  // Ready once the route answers (the bundle is loaded before the servers start).
  const std::string probe = Post("/api/v2/authz/is", "{}");
  for (int i = 0; i < 600 && s.pid > 0; ++i) {
    Client c(s.port);
    int status = 0;
    std::string body;
    if (c.ok() && c.Call(probe, &status, &body) && status != 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  s.port = 0;
  return s;
}

void Report(benchmark::State& state, std::vector<double>& lat, double server_cpu, double calls) {
  std::sort(lat.begin(), lat.end());
  auto rank = [&](double q) {
    return lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
  };
  double sum = 0;
  for (double l : lat) sum += l;
  state.counters["median_us"] = rank(0.5);
  state.counters["p90_us"] = rank(0.9);
  state.counters["p99_us"] = rank(0.99);
  state.counters["mean_us"] = lat.empty() ? 0 : sum / static_cast<double>(lat.size());
  state.counters["server_cpu_us"] = server_cpu * 1e6 / calls;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}

std::vector<bench::Child>& Children() {
  return bench::Children(2, [](int kind, int port_fd, int gone_fd) {
    alloc_slot = 1;
    SharedCounts()->slot[1].store(0);
    if (kind == 0) ServeFixed(port_fd, gone_fd);
    ServeFloor(port_fd, gone_fd);
  });
}

void BM_RestIs(benchmark::State& state) {
  const int route = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  const bench::Child fixed = Children()[route == 3 ? 1 : 0];
  static std::map<int, std::vector<Row>>* rows_by_size = new std::map<int, std::vector<Row>>();
  auto& rows = (*rows_by_size)[size];
  if (rows.empty()) rows = Rows(size);
  if (rows.empty()) {
    state.SkipWithError("no tinytodo inputs (set OSTREL_TINYTODO_DIR)");
    return;
  }
  pid_t pid = fixed.pid;
  int port = fixed.port;
  if (route == 1 || route == 2) {
    const Ostreld& s = ServerFor(size);
    pid = s.pid;
    port = s.port;
  }
  if (port == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  Client client(port);
  int status = 0;
  std::string body;
  // One pass to warm the connection, the caches and the prepared queries.
  for (const Row& r : rows) {
    if (!client.Call(route == 1 ? r.floor : r.is, &status, &body) || status != 200) {
      state.SkipWithError(("call failed: " + body).c_str());
      return;
    }
  }
  std::vector<double> lat;
  double cpu = 0, switches = 0, syscalls = 0, allocs = 0;
  size_t wrong = 0;
  for (auto _ : state) {
    SyscallCount sys(pid);
    const double cpu0 = bench::ProcessCPU(pid), switches0 = bench::ProcessSwitches(pid);
    const uint64_t allocs0 = Allocs(1);
    for (const Row& r : rows) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = client.Call(route == 1 ? r.floor : r.is, &status, &body);
      lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!ok || status != 200) {
        state.SkipWithError("call failed");
        return;
      }
      if (route == 1 || route == 2) {
        const bool is = body.find("\"is\": true") != std::string::npos;
        wrong += is != (route == 2 && r.allow);
      }
    }
    allocs += static_cast<double>(Allocs(1) - allocs0);
    cpu += bench::ProcessCPU(pid) - cpu0;
    switches += bench::ProcessSwitches(pid) - switches0;
    const double n = sys.Stop();
    syscalls = n < 0 || syscalls < 0 ? -1 : syscalls + n;
  }
  if (wrong != 0) state.SkipWithError("a decision differs from the expected one");
  const double calls = static_cast<double>(rows.size()) * static_cast<double>(state.iterations());
  Report(state, lat, cpu, calls);
  state.counters["server_switches"] = switches / calls;
  if (syscalls >= 0) state.counters["server_syscalls"] = syscalls / calls;
  if (route == 0 || route == 3) state.counters["server_allocs"] = allocs / calls;
}

// The same three routes without the network: the requests go straight to the gateway's handler chain
// (CORS, HTTP metrics, the top-level router, the gateway router) of the server program's assembly of
// the authorizer (its gRPC server with the interceptor chain and metrics, the runtime with the size's
// bundle and the configured bounds), on this thread; route:0 is a fixed answer on the same router.
struct InProcess {
  std::shared_ptr<authorizer::AuthorizerServices> az;
  std::unique_ptr<builder::Service> svc;
  builder::HttpHandler chain;
  builder::BodyLimitFunc body_limit;

  explicit InProcess(int size) {
    config::Config cfg;
    cfg.PEXO.LocalBundles.Paths = {TinytodoDir() + "/bundle-" + std::to_string(size)};
    logger::Config lc;
    lc.Prod = true;
    lc.LogLevelParsed = logger::Level::kInfo;
    auto sink = std::make_shared<DiscardWriter>();
    const logger::Logger log = logger::NewLogger(sink, sink, lc);
    az = std::make_shared<authorizer::AuthorizerServices>(log, nullptr, authorizer::EvalBounds::From(cfg.PEXO));
    if (!az->StartRuntime(Context::Background(), log, cfg, nullptr)) return;
    config::API api;
    api.GRPC.ListenAddress = "127.0.0.1:0";
    api.Gateway.ListenAddress = "127.0.0.1:0";
    rpc::ServerOptions opts = app::GetMiddlewaresForService(Context::Background(), cfg, log);
    for (auto& o : builder::GRPCMetricsOptions(builder::ProcessRegistry())) opts.push_back(o);
    builder::HandlerRegistrations routes = az->GetGatewayRegistration("0", {"authorizer"});
    builder::GatewayOptions gw{
        [routes](const Context& ctx, builder::GatewayRouter& router, const std::string& ep) -> Status {
          OSTREL_RETURN_IF_ERROR(routes(ctx, router, ep));
          return router.Handle("POST", "/bench/fixed", Fixed);
        },
        builder::CodedErrorHandler(), log};
    builder::ServiceFactory factory;
    auto made = factory.CreateService(api, {std::move(opts), az->GetGRPCRegistrations({"authorizer"})}, &gw, {});
    if (!made) return;
    svc = std::move(*made);
    svc->Server->Start();
    // The gateway's handler chain as the factory builds it for the HTTP server.
    std::shared_ptr<builder::Mux> mux = svc->Gateway->Mux;
    config::GatewayConfig& g = api.Gateway;
    chain = builder::CORS(
        {g.AllowedOrigins, g.AllowedMethods, g.AllowedHeaders},
        builder::InstrumentHandler(
            builder::ProcessRegistry(), [mux](const builder::HttpRequest& h) { return mux->RouteOf(h); },
            [mux](builder::HttpRequest& req, builder::HttpResponse& resp) { mux->ServeHTTP(req, resp); }));
    body_limit = [mux](const builder::HttpRequest& head) { return mux->BodyLimit(head); };
  }
  ~InProcess() {
    if (svc) svc->Server->Shutdown(std::chrono::seconds(1));
    if (az) az->StopRuntime();
  }
  static void Fixed(builder::HttpRequest&, builder::HttpResponse& resp) {
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = kFixedAnswer;
  }
};

// The parts of one prepared HTTP request: path and body.
std::pair<std::string, std::string> PathAndBody(const std::string& request) {
  const size_t sp = request.find(' ');
  const size_t sp2 = request.find(' ', sp + 1);
  return {request.substr(sp + 1, sp2 - sp - 1), request.substr(request.find("\r\n\r\n") + 4)};
}

// One request through the chain, as the HTTP server hands it over. Apart and not inlined, so that a
// profile can count exactly the calls (valgrind --tool=callgrind --toggle-collect='*OneCall*').
[[gnu::noinline]] void OneCall(const InProcess& gw, const std::string& path, const std::string& body,
                               builder::HttpResponse& resp) {
  builder::HttpRequest req;
  req.method = "POST";
  req.raw_path = path;
  req.path = path;
  req.host = "127.0.0.1";
  req.remote_addr = "127.0.0.1:50000";
  req.headers.Add("Host", "127.0.0.1");
  req.headers.Add("Content-Type", "application/json");
  (void)gw.body_limit(req);
  req.body = body;
  gw.chain(req, resp);
}

void BM_RestIsInProcess(benchmark::State& state) {
  const int route = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  static std::map<int, std::unique_ptr<InProcess>>* gateways = new std::map<int, std::unique_ptr<InProcess>>();
  auto& gw = (*gateways)[size];
  if (gw == nullptr) gw = std::make_unique<InProcess>(size);
  std::vector<Row> rows = Rows(size);
  if (rows.empty() || gw->svc == nullptr) {
    state.SkipWithError("no tinytodo workload or no server");
    return;
  }
  struct Prepared {
    std::string path, body;
    bool allow;
  };
  std::vector<Prepared> calls;
  for (const Row& r : rows) {
    auto [path, body] = PathAndBody(route == 1 ? r.floor : r.is);
    calls.push_back({route == 0 ? "/bench/fixed" : path, body, route == 2 && r.allow});
  }
  size_t i = 0, wrong = 0;
  const uint64_t allocs0 = Allocs(0);
  for (auto _ : state) {
    const Prepared& c = calls[i++ % calls.size()];
    builder::HttpResponse resp;
    OneCall(*gw, c.path, c.body, resp);
    if (resp.status != 200) state.SkipWithError(("call failed: " + resp.body).c_str());
    if (route != 0) wrong += (resp.body.find("\"is\": true") != std::string::npos) != c.allow;
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(Allocs(0) - allocs0), benchmark::Counter::kAvgIterations);
  if (wrong != 0) state.SkipWithError("a decision differs from the expected one");
}

}  // namespace

// OSTREL_REST_BENCH_CALLS=N runs the in-process routes for exactly N calls each (for instruction and
// allocation counts under a profiler, taken from the difference of two lengths).
BENCHMARK(BM_RestIsInProcess)
    ->ArgNames({"route", "size"})
    ->ArgsProduct({{0, 1, 2}, {10, 1000}})
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (const char* n = std::getenv("OSTREL_REST_BENCH_CALLS")) b->Iterations(std::atoll(n));
    });

BENCHMARK(BM_RestIs)
    ->ArgNames({"route", "size"})
    ->ArgsProduct({{0, 1, 2, 3}, {10, 100, 1000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
