// The tinytodo workload through the server: ostreld runs with bundle-<N> as its local bundle, and each
// iteration sends the next request of inputs-<N>.json as POST /api/v2/authz/is over one keep-alive
// connection, one call at a time, in file order. Every answer is checked against the expected
// decision. One warm-up pass over all requests precedes the timing. Counters: nearest-rank median,
// p90 and p99 and the mean of the call latency in microseconds.
//
// The "floor" variant asks the empty policy path tinytodo_floor: the cost of the route itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/testing_os.h"
#include "pexo/util/json.h"

namespace {

namespace fs = std::filesystem;
namespace util = pexo::util;

// The environment setting wins without a check that the folder exists. Otherwise the two
// candidates beside the source tree are tried in order, and one counts only if it holds
// inputs-10.json. An empty result tells Run to skip the benchmark.
std::string DataDir() {
  if (const char* d = std::getenv("OSTREL_TINYTODO_DIR"); d != nullptr && *d != '\0') return d;
  for (const char* rel : {"/../shared/bench/tinytodo", "/../../shared/bench/tinytodo"}) {
    fs::path p = fs::path(std::string(OSTREL_SOURCE_DIR) + rel);
    if (fs::exists(p / "inputs-10.json")) return fs::weakly_canonical(p).string();
  }
  return "";
}

// Binding to port 0 makes the kernel pick an unused loopback port, which getsockname then reads
// back. The socket is closed before returning so that ostreld can bind the number itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One keep-alive HTTP/1.1 connection.
class Conn {
 public:
  // A failed connect leaves fd_ at -1, which ok() reports; Server's start-up loop relies on this
  // to poll the port with short-lived connections.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Turns off Nagle's algorithm, so that a small request leaves at once and no batching delay
    // enters the measured latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends the request and reads one whole answer; the body, or empty on failure.
  bool RoundTrip(const std::string& request, std::string* body) {
    // send may take only part of the request, so the loop resumes at the first unsent byte.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the benchmark.
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    // The buffer is examined before each recv, since one read may bring part of an answer, and the
    // header and body can arrive separately.
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = buf_.substr(0, end);
        // Header names are case-insensitive in HTTP, so the search runs on a lower-cased copy of
        // the head; the body in buf_ keeps its case.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = head.find("content-length:");
        // The body's end is known only from Content-Length, so an answer without it, such as a
        // chunked one, counts as a failure.
        if (cl == std::string::npos) return false;
        length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        // The 4 is the blank line's CRLF CRLF. With end at 120 and a length of 30, the answer is
        // complete once 154 bytes are buffered.
        if (buf_.size() >= end + 4 + length) {
          body->assign(buf_, end + 4, length);
          // Removes just this answer, so that the next call starts at the following one.
          buf_.erase(0, end + 4 + length);
          return true;
        }
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// The two vectors run in parallel: expected[i] is the decision for requests[i], so they must grow
// together.
struct Workload {
  std::vector<std::string> requests;  // whole HTTP requests
  std::vector<bool> expected;
};

// A file that is absent or does not parse gives an empty workload, which Run reports as "no
// requests". A non-empty path_override replaces the policy asked about in every request.
Workload Load(int size, const std::string& path_override) {
  Workload w;
  std::ifstream in(DataDir() + "/inputs-" + std::to_string(size) + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  util::Native doc;
  if (!util::UnmarshalJSON(ss.str(), &doc) || doc.map() == nullptr) return w;
  const util::Native* rows = doc.map()->Find("requests");
  if (rows == nullptr || rows->list() == nullptr) return w;
  for (const auto& row : *rows->list()) {
    const util::Native* input = row.map() ? row.map()->Find("input") : nullptr;
    const util::Native* expected = row.map() ? row.map()->Find("expected") : nullptr;
    // An incomplete row is dropped before either vector grows, which keeps their indexes aligned.
    if (input == nullptr || input->map() == nullptr || expected == nullptr) continue;
    util::NativeMap call;
    auto copy = [&](const char* from, const char* to) {
      if (const util::Native* v = input->map()->Find(from)) call.Set(to, *v);
    };
    copy("identity", "identity_context");
    copy("policy", "policy_context");
    copy("resource", "resource_context");
    // Runs after the copies, so that the override is the last policy_context set.
    if (!path_override.empty()) {
      util::NativeMap pc;
      pc.Set("path", util::Native::String(path_override));
      util::NativeList ds;
      ds.push_back(util::Native::String("allowed"));
      pc.Set("decisions", util::Native::List(std::move(ds)));
      call.Set("policy_context", util::Native::Map(std::move(pc)));
    }
    std::string body = util::MustMarshalJSON(util::Native::Map(std::move(call)));
    w.requests.push_back(
        "POST /api/v2/authz/is HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    w.expected.push_back(expected->text() == "allow");
  }
  return w;
}

// ostreld with one bundle, for the life of a benchmark run.
class Server {
 public:
  explicit Server(int size) {
    // The process id and size in the name keep concurrent runs and different sizes in separate
    // folders.
    dir_ = fs::temp_directory_path() / ("ostrel-tinytodo-" + std::to_string(::getpid()) + "-" + std::to_string(size));
    fs::create_directories(dir_);
    port_ = FreePort();
    const int grpc = FreePort();
    const std::string cfg = (dir_ / "c.yaml").string();
    std::ofstream(cfg) << "version: 2\nlogging:\n  log_level: error\npexo:\n  instance_id: bench\n  local_bundles:\n"
                       << "    paths: [\"" << DataDir() << "/bundle-" << size << "\"]\napi:\n  services:\n"
                       << "    authorizer:\n      grpc:\n        listen_address: 127.0.0.1:" << grpc << "\n"
                       << "      gateway:\n        listen_address: 127.0.0.1:" << port_ << "\n        http: true\n";
    // OSTREL_TINYTODO_SERVER names another server binary (an earlier build, for a before/after run).
    const char* other = std::getenv("OSTREL_TINYTODO_SERVER");
    std::string bin = other != nullptr && *other != '\0' ? other : OSTRELD_BINARY;
    pid_ = ostrel::testutil::SpawnWithOutput({bin, "run", "-c", cfg}, (dir_ / "out.log").string());
    // Polls until the gateway port accepts a connection, sleeping 100 ms between tries, about 30
    // seconds in total. The constructor returns even if that never happens, so the caller must
    // check its own connection.
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      Conn c(port_);
      if (c.ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Server() {
    // Waiting for the child to exit reaps it and ensures it no longer uses the config and log when
    // their folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A text search for either spacing of the field avoids a JSON parse per call; any other body reads
// as not allowed.
bool Allowed(const std::string& body) {
  return body.find("\"is\": true") != std::string::npos || body.find("\"is\":true") != std::string::npos;
}

void Run(benchmark::State& state, bool floor) {
  const int size = static_cast<int>(state.range(0));
  if (DataDir().empty()) {
    state.SkipWithError("tinytodo workload not found (set OSTREL_TINYTODO_DIR)");
    return;
  }
  Workload w = Load(size, floor ? "tinytodo_floor" : "");
  if (w.requests.empty()) {
    state.SkipWithError("no requests");
    return;
  }
  // Declared before conn, so that on every return the connection closes first and the server stops
  // afterwards.
  Server server(size);
  Conn conn(server.port());
  if (server.pid() <= 0 || !conn.ok()) {
    state.SkipWithError("ostreld did not start");
    return;
  }
  std::string body;
  // Warm-up: one full pass, every answer checked.
  for (size_t i = 0; i < w.requests.size(); ++i) {
    // The floor variant expects a refusal for every request, whatever the row's own decision says.
    if (!conn.RoundTrip(w.requests[i], &body) || Allowed(body) != (floor ? false : w.expected[i])) {
      state.SkipWithError(("wrong answer for request " + std::to_string(i) + ": " + body).c_str());
      return;
    }
  }
  std::vector<double> lat;
  lat.reserve(w.requests.size());
  size_t i = 0;
  size_t wrong = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = conn.RoundTrip(w.requests[i], &body);
    const auto t1 = std::chrono::steady_clock::now();
    // The clock is read before the answer is checked, so the recorded latency covers the round
    // trip alone.
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // A wrong answer is counted rather than ending the loop; the total is reported as an error
    // afterwards.
    if (!ok || Allowed(body) != (floor ? false : w.expected[i])) ++wrong;
    i = (i + 1) % w.requests.size();
  }
  if (wrong > 0) state.SkipWithError(("wrong answers: " + std::to_string(wrong)).c_str());
  std::sort(lat.begin(), lat.end());
  // Needs lat sorted. With 10000 samples, 0.5 picks index 5000 and 0.9 index 9000; the min keeps
  // the index within the vector.
  auto rank = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))]; };
  double sum = 0;
  for (double v : lat) sum += v;
  state.counters["median_us"] = rank(0.5);
  state.counters["p90_us"] = rank(0.9);
  state.counters["p99_us"] = rank(0.99);
  state.counters["mean_us"] = sum / static_cast<double>(lat.size());
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
}

void BM_TinytodoIs(benchmark::State& state) { Run(state, false); }
void BM_TinytodoFloorIs(benchmark::State& state) { Run(state, true); }

// One pass over the 10 000 requests per run.
BENCHMARK(BM_TinytodoIs)->Arg(10)->Arg(100)->Arg(1000)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Uses the same sizes and iteration count as BM_TinytodoIs, so that the two can be compared size
// by size.
BENCHMARK(BM_TinytodoFloorIs)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
