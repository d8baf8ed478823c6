// Availability soak: ostreld with the shipped configuration (config/ostrel.yaml on fresh loopback
// ports, no API keys), one attack at a time (or all of them at once) beside a stream of normal calls,
// each bounded in count and time and sent to loopback only:
//
//   none    no attack: the normal calls alone
//   slow    16 REST queries that each run ~10 s inside the value budget, re-sent as they end
//   bodies  16 connections per REST target (authorizer Is, directory Check, AuthZEN evaluation) that
//           declare a 4 MiB body and send 1 001 bytes, re-sent every 4.5 s
//   largebodies  four addresses each keeping four real 4 MiB bodies on their way to the authorizer's Is
//           (an address's whole body share, all of them the whole budget): all but their last byte
//           sent at once, re-sent as the server ends them
//   conns   1 030 idle connections to the authorizer's gateway, re-opened as the server closes them
//   import  an Importer/Import stream that sends one relation and then nothing, re-opened as it ends
//   bundle  a policy bundle of 1.1 MB whose data is a 250 MiB array of zeros, served to the
//           authorizer's bundle download (the server is started with that download configured in
//           place of the shipped local bundle, and first gets the shipped policy from it)
//   all     every attack above at once
//   memory  OSTREL_SOAK_MEMORY_QUERIES (24) queries at once that would each build far more than any
//           bound lets them (a string of a 4 000-character input a million times), re-sent as they
//           end, over OSTREL_SOAK_TRANSPORT (rest, grpc or mixed: every other one; default mixed);
//           counters memory_answered, memory_busy (503 / RESOURCE_EXHAUSTED), memory_bound (the
//           query's own bound: 400 / INVALID_ARGUMENT) and memory_other (anything else)
//   processors  70 REST queries at once that each take ~4 s of one processor alone, each re-sent
//           as it ends; counters slow_finished (answered within the deadline), slow_busy (503),
//           slow_late (504 or no answer) and slow_finished_min_10s (the fewest finished in any 10 s)
//
// Attacks whose every call is legal and small but whose work or answer is large, each by
// OSTREL_SOAK_ATTACKERS callers at once (default 16), each caller re-sending as its call ends, every
// other one over REST where the call has a REST route:
//   answers     Query x := [input.s | some i in numbers.range(1, 200000)] with a 4 000-character
//           input.s: an 803 MB answer from a 4.1 KB request
//   bundledata  Query x := data.bigdata.items on a bundle whose data file holds 211 MB of items (the
//           server loads that bundle in place of the shipped one, beside its policy)
//   graph   Reader/GetGraph(document:big, can_read, user, explain) and the AuthZEN subject search
//           of the same, on one group of 200 000 users that views document:big
//   checks  Reader/Check of folder:f0 on a chain of 500 000 folders with one cycle, through an
//           exclusion (view: member - parent->view) and without it (browse: member | parent->browse)
//   manifest  Model/SetManifest of 4 096 pieces of 64 KiB (the shipped model padded with comments)
//   batch   Reader/Checks of 2 000 checks of 0.1 s each (document:wide over 100 000 groups) with a
//           5 s deadline
//   issues  all six at once
// Counters per attack: <attack>_ok, _busy (503 / RESOURCE_EXHAUSTED), _refused (4xx /
// INVALID_ARGUMENT), _deadline (504 / DEADLINE_EXCEEDED), _other (anything else: a closed
// connection, an unavailable server). Every mode also reports rss_start_mb (before the attack),
// rss_after_mb (10 s after it ended) and cpu_after_s (the server's processor time in those 10 s).
//
// The normal calls, each every 20 ms on its own thread: REST Is (authorizer gateway, every other call
// on one kept-alive connection, the others each on a new one), gRPC Is, REST Check (directory gateway), gRPC
// SetRelation. Counters: per stream <stream>_p99_ms, <stream>_max_ms and <stream>_errors (a call that fails, answers
// another status or takes over 5 s), and the server's peak resident memory rss_mb (the server is killed past 4 GiB, and
// rss_killed says so). Attackers speak from 127.0.0.2 and up, the normal calls from 127.0.0.1, as
// other hosts would.
//
// OSTREL_SOAK_CGROUP names a memory group (a cgroup directory) the server is started in, and
// server_alive says whether it still ran at the end.
//
// Environment: OSTREL_SOAK_SECONDS (each mode's length, default 20, at most 120), OSTREL_SOAK_OSTRELD
// (another server program, e.g. another build), OSTREL_SOAK_CONFIG (its configuration file, default
// config/ostrel.yaml of this tree), OSTREL_SOAK_ALL (the attacks of "all", comma-separated, default
// slow,bodies,largebodies,conns,import,bundle). Run: availability_soak --benchmark_filter=BM_Soak/slow
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "brevane/authorizer/v2/authorizer.grpc.pb.h"
#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/reader/v3/reader.grpc.pb.h"
#include "brevane/directory/writer/v3/writer.grpc.pb.h"
#include "internal/core/mutex.h"
#include "internal/core/testing_os.h"

// After the project headers: the benchmark library and abseil define lock-annotation macros of the
// same names only when they are not defined yet.
#include <benchmark/benchmark.h>

extern char** environ;

namespace {

namespace az = brevane::authorizer::v2;
namespace apiv2 = brevane::authorizer::v2::api;
namespace importer = brevane::directory::importer::v3;
namespace model = brevane::directory::model::v3;
namespace writer = brevane::directory::writer::v3;
namespace reader = brevane::directory::reader::v3;
using Clock = std::chrono::steady_clock;

enum class Mode {
  kNone,
  kSlow,
  kBodies,
  kLargeBodies,
  kConns,
  kImport,
  kBundle,
  kAll,
  kMemory,
  kProcessors,
  kAnswers,
  kBundleData,
  kGraph,
  kChecks,
  kManifest,
  kBatch,
  kIssues
};

constexpr auto kPace = std::chrono::milliseconds(20);
constexpr auto kCallLimit = std::chrono::seconds(5);
// Past this the soak kills the server (OSTREL_SOAK_RSS_LIMIT_MB, default 4096).
long RssKillKb();

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

int Seconds() { return std::clamp(std::atoi(Env("OSTREL_SOAK_SECONDS", "20").c_str()), 1, 120); }

long RssKillKb() { return std::atol(Env("OSTREL_SOAK_RSS_LIMIT_MB", "4096").c_str()) * 1024; }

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

// A TCP connection to 127.0.0.1:port from a loopback source address; -1 when it fails. Blocking
// unless `nonblocking` (then the connect may still be in progress).
int Connect(int port, const char* source, bool nonblocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits up to `limit` for the fd to be readable; false on timeout.
bool WaitReadable(int fd, Clock::duration limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) > 0;
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One kept-alive HTTP/1.1 connection from 127.0.0.1; every call within kCallLimit or it fails.
class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {}
  ~HttpClient() { Reset(); }
  // The answer's status (0 when the call failed) and body.
  int Call(const std::string& request, std::string* body) {
    const auto end = Clock::now() + kCallLimit;
    if (fd_ < 0) fd_ = Connect(port_, "127.0.0.1");
    if (fd_ < 0 || !SendAll(fd_, request)) return Fail();
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(end)) return Fail();
    }
    const int status = std::atoi(in_.c_str() + 9);
    size_t length = 0;
    const std::string head = in_.substr(0, head_end);
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    while (in_.size() < head_end + 4 + length) {
      if (!Fill(end)) return Fail();
    }
    body->assign(in_, head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    if (head.find("onnection: close") != std::string::npos) Reset();
    return status;
  }

 private:
  bool Fill(Clock::time_point end) {
    if (!WaitReadable(fd_, end - Clock::now())) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int Fail() {
    Reset();
    return 0;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
  }
  int port_;
  int fd_ = -1;
  std::string in_;
};

// --- the server ---------------------------------------------------------------------------------

struct Server {
  pid_t pid = -1;
  int az_grpc = 0, az_http = 0, ds_grpc = 0, ds_http = 0, bundle_port = 0;
  std::filesystem::path dir;
  std::filesystem::path local_bundle;  // loaded in place of the shipped bundle, when set
};

// The shipped configuration on fresh ports, its database in `dir`; with `bundle_port`, the
// authorizer also downloads a bundle from that loopback port.
std::string SoakConfig(const std::filesystem::path& dir, Server& s) {
  std::ifstream in(Env("OSTREL_SOAK_CONFIG", std::string(OSTREL_SOURCE_DIR) + "/config/ostrel.yaml"));
  std::stringstream text;
  text << in.rdbuf();
  std::string cfg = text.str();
  std::map<std::string, int> ports;
  std::string out;
  std::regex addr(R"(127\.0\.0\.1:(\d+))");
  auto it = std::sregex_iterator(cfg.begin(), cfg.end(), addr);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const std::string old = (*it)[1];
    if (!ports.count(old)) ports[old] = FreePort();
    out += cfg.substr(last, static_cast<size_t>(it->position()) - last) + "127.0.0.1:" + std::to_string(ports[old]);
    last = static_cast<size_t>(it->position() + it->length());
  }
  out += cfg.substr(last);
  out = std::regex_replace(out, std::regex(R"(\.ostrel/db/directory\.db)"), (dir / "directory.db").string());
  s.az_grpc = ports["8282"];
  s.az_http = ports["8383"];
  s.ds_grpc = ports["9292"];
  s.ds_http = ports["9393"];
  if (!s.local_bundle.empty()) {
    out = std::regex_replace(out, std::regex("      - config/policies\n"), "      - " + s.local_bundle.string() + "\n");
  }
  if (s.bundle_port != 0) {
    const std::string download =
        "  config:\n    services:\n      soak:\n        url: \"http://127.0.0.1:" + std::to_string(s.bundle_port) +
        "\"\n    bundles:\n      soak:\n        service: soak\n        resource: "
        "/bundle.tar.gz\n        polling: {min_delay_seconds: 1, max_delay_seconds: 2}\n";
    out = std::regex_replace(out, std::regex("\npexo:\n"), "\npexo:\n" + download);
    out = std::regex_replace(out, std::regex("    paths:\n      - config/policies\n"), "");
  }
  return out;
}

// The shipped model's types, and folders for the checks attack.
constexpr const char* kFolders = R"(
  folder:
    relations:
      parent: folder
      member: user
    permissions:
      view: member - parent->view
      browse: member | parent->browse
)";

void WriteManifestAndData(const Server& s) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(s.ds_grpc), grpc::InsecureChannelCredentials());
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/config/directory/manifest.yaml");
  std::stringstream manifest;
  manifest << in.rdbuf() << kFolders;
  grpc::ClientContext ctx;
  model::SetManifestResponse resp;
  auto w = model::Model::NewStub(channel)->SetManifest(&ctx, &resp);
  model::SetManifestRequest req;
  req.mutable_body()->set_data(manifest.str());
  w->Write(req);
  w->WritesDone();
  (void)w->Finish();
}

// Starts the server; with bundle_port, its bundle download comes from that port (served already);
// with local_bundle, that bundle directory is loaded in place of the shipped one.
Server StartServer(int bundle_port, const std::filesystem::path& local_bundle = {}) {
  Server s;
  s.local_bundle = local_bundle;
  s.dir = std::filesystem::temp_directory_path() / ("availability-soak-" + std::to_string(getpid()));
  std::filesystem::remove_all(s.dir);
  std::filesystem::create_directories(s.dir);
  s.bundle_port = bundle_port;
  const std::string cfg = (s.dir / "ostrel.yaml").string();
  std::ofstream(cfg) << SoakConfig(s.dir, s);
  std::string bin = Env("OSTREL_SOAK_OSTRELD", OSTRELD_BINARY);
  std::vector<std::string> args = {bin, "run", "-c", cfg};
  // In the memory group from its first instruction, so that it reads the group's limit at start.
  if (const std::string group = Env("OSTREL_SOAK_CGROUP", ""); !group.empty()) {
    args = {"/bin/sh", "-c", "echo $$ > \"$0\"/cgroup.procs && exec \"$@\"", group, bin, "run", "-c", cfg};
    bin = "/bin/sh";
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (s.dir / "ostreld.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, OSTREL_SOURCE_DIR);
  if (posix_spawn(&s.pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  HttpClient probe(s.az_http);
  std::string body;
  for (int i = 0; i < 1800 && s.pid > 0; ++i) {
    if (probe.Call("GET /api/v2/info HTTP/1.1\r\nHost: x\r\n\r\n", &body) == 200) {
      WriteManifestAndData(s);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  s.az_http = 0;
  return s;
}

void StopServer(Server& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    for (int i = 0; i < 300 && waitpid(s.pid, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(s.dir, ignored);
}

long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// --- the normal calls ---------------------------------------------------------------------------

struct Stream {
  std::string name;
  std::vector<double> ms;
  int errors = 0;
};

// Runs `call` every kPace until `stop`; a call is an error when it returns false or takes longer
// than kCallLimit.
void RunStream(Stream& st, const std::atomic<bool>& stop, const std::function<bool()>& call) {
  auto next = Clock::now();
  while (!stop.load()) {
    const auto t0 = Clock::now();
    const bool ok = call();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    st.ms.push_back(ms);
    if (!ok || ms > 5000) ++st.errors;
    next += kPace;
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
}

// --- the attacks --------------------------------------------------------------------------------

using Attack = std::function<void(const Server&, const std::atomic<bool>& stop)>;

// Sleeps up to d, waking early at the stop.
void Nap(const std::atomic<bool>& stop, Clock::duration d) {
  const auto end = Clock::now() + d;
  while (!stop.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void SlowQueries(const Server& s, const std::atomic<bool>& stop) {
  const std::string body =
      R"q({"query":"x := count([1 | some i in numbers.range(1, 3000); some j in numbers.range(1, 1600)])",)q"
      R"q("identity_context":{"type":"IDENTITY_TYPE_NONE"}})q";
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        int fd = Connect(s.az_http, "127.0.0.2");
        if (fd < 0 || !SendAll(fd, Post("/api/v2/authz/query", body))) {
          if (fd >= 0) close(fd);
          Nap(stop, std::chrono::milliseconds(100));
          continue;
        }
        while (!stop.load() && !WaitReadable(fd, std::chrono::milliseconds(100))) {
        }
        char buf[4096];
        while (!stop.load() && WaitReadable(fd, std::chrono::milliseconds(100)) && recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
}

void HalfSentBodies(const Server& s, const std::atomic<bool>& stop) {
  const std::vector<std::pair<int, std::string>> targets = {
      {s.az_http, "/api/v2/authz/is"}, {s.ds_http, "/api/v3/directory/check"}, {s.ds_http, "/access/v1/evaluation"}};
  while (!stop.load()) {
    std::vector<int> fds;
    for (const auto& [port, path] : targets) {
      for (int i = 0; i < 16; ++i) {
        int fd = Connect(port, "127.0.0.3");
        if (fd < 0) continue;
        SendAll(fd, "POST " + path +
                        " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n\r\n" +
                        std::string(1001, ' '));
        fds.push_back(fd);
      }
    }
    Nap(stop, std::chrono::milliseconds(4500));
    for (int fd : fds) close(fd);
  }
}

void SlowLargeBodies(const Server& s, const std::atomic<bool>& stop) {
  constexpr size_t kBody = 4 << 20;
  // Exactly 4 MiB, the largest body a request may have: four of them are an address's whole share.
  const std::string head = R"({"identity_context":{"type":"IDENTITY_TYPE_NONE"},)"
                           R"("policy_context":{"path":"hello","decisions":["allowed"]},"resource_context":{"pad":")";
  const std::string request = Post("/api/v2/authz/is", head + std::string(kBody - head.size() - 3, 'x') + "\"}}");
  std::vector<std::thread> threads;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, source] {
        while (!stop.load()) {
          int fd = Connect(s.az_http, source);
          if (fd < 0 || !SendAll(fd, std::string_view(request).substr(0, request.size() - 1))) {
            if (fd >= 0) close(fd);
            Nap(stop, std::chrono::milliseconds(100));
            continue;
          }
          // The last byte never comes: held until the server ends the request.
          while (!stop.load() && !WaitReadable(fd, std::chrono::milliseconds(100))) {
          }
          close(fd);
        }
      });
    }
  }
  for (auto& t : threads) t.join();
}

void IdleConnections(const Server& s, const std::atomic<bool>& stop) {
  constexpr int kConns = 1030;
  std::vector<pollfd> fds(kConns);
  for (auto& p : fds) p = {Connect(s.az_http, "127.0.0.4", true), POLLRDHUP | POLLIN, 0};
  while (!stop.load()) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) == 0) continue;
      if (p.fd >= 0) close(p.fd);
      p.fd = Connect(s.az_http, "127.0.0.4", true);
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
}

void IdleImport(const Server& s, const std::atomic<bool>& stop) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(s.ds_grpc), grpc::InsecureChannelCredentials());
  auto stub = importer::Importer::NewStub(channel);
  while (!stop.load()) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(Seconds() + 10));
    auto stream = stub->Import(&ctx);
    importer::ImportRequest req;
    req.set_op_code(importer::OPCODE_SET);
    auto* r = req.mutable_relation();
    r->set_object_type("document");
    r->set_object_id("imported");
    r->set_relation("viewer");
    r->set_subject_type("user");
    r->set_subject_id("bob");
    stream->Write(req);
    // Nothing more: the stream stays open until the server ends it or the soak does.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      importer::ImportResponse resp;
      while (stream->Read(&resp)) {
      }
      ended = true;
    });
    while (!stop.load() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.TryCancel();
    reader.join();
    (void)stream->Finish();
  }
}

// Serves GET /bundle.tar.gz on the server's bundle port: a one-rule bundle until the attack starts,
// then the hostile one.
class BundleServer {
 public:
  explicit BundleServer(int port) {
    dir_ = std::filesystem::temp_directory_path() / ("availability-soak-bundles-" + std::to_string(getpid()));
    // Both hold the shipped policy (the download takes the place of the shipped bundle).
    for (const char* name : {"small", "big"}) {
      std::filesystem::create_directories(dir_ / name / "hello");
      std::filesystem::copy_file(std::string(OSTREL_SOURCE_DIR) + "/config/policies/hello/policy.lirra",
                                 dir_ / name / "hello" / "policy.lirra");
      std::ofstream(dir_ / name / ".manifest") << R"({"roots": ["hello", "zeros"], "lirra_version": 1})";
    }
    {
      std::ofstream data(dir_ / "big" / "data.json");
      data << "{\"zeros\":[0";
      std::string block;
      for (int i = 0; i < (1 << 16); ++i) block += ",0";
      for (size_t written = 0; written < (size_t{250} << 20); written += block.size()) data << block;
      data << "]}";
    }
    for (const char* name : {"small", "big"}) {
      const std::string cmd =
          "tar czf " + (dir_ / (std::string(name) + ".tar.gz")).string() + " -C " + (dir_ / name).string() + " .";
      if (std::system(cmd.c_str()) != 0) ok_ = false;
      std::ifstream f(dir_ / (std::string(name) + ".tar.gz"), std::ios::binary);
      std::stringstream b;
      b << f.rdbuf();
      (std::string(name) == "small" ? small_ : big_) = b.str();
    }
    listen_ = ostrel::testutil::ListenOnLoopback(port);
    ok_ = ok_ && listen_ >= 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~BundleServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void ServeBig() { big_on_ = true; }

 private:
  void Serve() {
    while (!stop_.load()) {
      if (!WaitReadable(listen_, std::chrono::milliseconds(100))) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      char buf[4096];
      (void)recv(fd, buf, sizeof buf, 0);
      const std::string& b = big_on_.load() ? big_ : small_;
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " + std::to_string(b.size()) +
                      "\r\nConnection: close\r\n\r\n" + b);
      close(fd);
    }
  }
  std::filesystem::path dir_;
  std::string small_, big_;
  int listen_ = -1;
  bool ok_ = true;
  std::atomic<bool> stop_{false}, big_on_{false};
  std::thread thread_;
};

// What the memory and processors attacks saw, by answer.
struct Outcomes {
  std::atomic<int> answered{0}, busy{0}, bound{0}, other{0}, late{0};
  ostrel::Mutex mu;
  std::vector<double> finished_at GUARDED_BY(mu);  // seconds from the attack's start
};
Outcomes g_outcomes;

// One REST query from 127.0.0.2 on a new connection: its status (0 when the call failed) within limit.
int RestQuery(const Server& s, const std::string& body, const std::atomic<bool>& stop, Clock::duration limit) {
  int fd = Connect(s.az_http, "127.0.0.2");
  if (fd < 0 || !SendAll(fd, Post("/api/v2/authz/query", body))) {
    if (fd >= 0) close(fd);
    return 0;
  }
  std::string in;
  const auto end = Clock::now() + limit;
  char buf[16384];
  while (!stop.load() && Clock::now() < end) {
    if (!WaitReadable(fd, std::chrono::milliseconds(100))) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.find("\r\n\r\n") != std::string::npos) break;
  }
  close(fd);
  return in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
}

void MemoryQueries(const Server& s, const std::atomic<bool>& stop) {
  const char* query =
      R"q(x := count([y | some i in numbers.range(1, 1000000); y := concat("", [input.s, format_int(i, 10)])]))q";
  const std::string input = "{\"s\":\"" + std::string(4000, 'a') + "\"}";
  std::string escaped;
  for (char c : std::string(query)) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  std::string input_escaped;
  for (char c : input) input_escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string body = "{\"query\":\"" + escaped + "\",\"input\":\"" + input_escaped +
                           "\",\"identity_context\":{\"type\":\"IDENTITY_TYPE_NONE\"}}";
  const int n = std::clamp(std::atoi(Env("OSTREL_SOAK_MEMORY_QUERIES", "24").c_str()), 1, 256);
  const std::string transport = Env("OSTREL_SOAK_TRANSPORT", "mixed");
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    const bool grpc_call = transport == "grpc" || (transport == "mixed" && i % 2 == 1);
    threads.emplace_back([&, grpc_call] {
      auto stub = az::Authorizer::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(s.az_grpc), grpc::InsecureChannelCredentials()));
      while (!stop.load()) {
        if (grpc_call) {
          az::QueryRequest req;
          req.set_query(query);
          req.set_input(input);
          req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
          grpc::ClientContext cc;
          cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(40));
          az::QueryResponse resp;
          const grpc::Status st = stub->Query(&cc, req, &resp);
          if (st.ok()) {
            ++g_outcomes.answered;
          } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
            ++g_outcomes.busy;
          } else if (st.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
            ++g_outcomes.bound;
          } else if (!stop.load()) {
            ++g_outcomes.other;
          }
        } else {
          const int status = RestQuery(s, body, stop, std::chrono::seconds(40));
          if (status == 200) {
            ++g_outcomes.answered;
          } else if (status == 503) {
            ++g_outcomes.busy;
          } else if (status == 400) {
            ++g_outcomes.bound;
          } else if (!stop.load()) {
            ++g_outcomes.other;
          }
        }
        // A refused caller waits the second its answer asked for.
        Nap(stop, std::chrono::milliseconds(200));
      }
    });
  }
  for (auto& t : threads) t.join();
}

void ProcessorQueries(const Server& s, const std::atomic<bool>& stop) {
  const std::string body =
      R"q({"query":"a := numbers.range(1, 4000); x := count([1 | some i in a; some j in a; i == j])",)q"
      R"q("identity_context":{"type":"IDENTITY_TYPE_NONE"}})q";
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 70; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const int status = RestQuery(s, body, stop, std::chrono::seconds(35));
        if (stop.load()) break;
        if (status == 200) {
          ++g_outcomes.answered;
          ostrel::MutexLock l(g_outcomes.mu);
          g_outcomes.finished_at.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        } else if (status == 503) {
          ++g_outcomes.busy;
          Nap(stop, std::chrono::seconds(1));
        } else {
          ++g_outcomes.late;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// --- attacks of legal calls with large work or answers ---------------------------------------------

// The outcome counters of the attacks, by name.
class Tally {
 public:
  void Count(const std::string& name) {
    ostrel::MutexLock l(mu_);
    ++counts_[name];
  }
  std::map<std::string, int> Counts() {
    ostrel::MutexLock l(mu_);
    return counts_;
  }

 private:
  ostrel::Mutex mu_;
  std::map<std::string, int> counts_ GUARDED_BY(mu_);
};
Tally g_tally;

int Attackers() { return std::clamp(std::atoi(Env("OSTREL_SOAK_ATTACKERS", "16").c_str()), 1, 256); }

void CountStatus(const std::string& attack, int http_status) {
  const char* kind = http_status == 200                         ? "ok"
                     : http_status == 503 || http_status == 429 ? "busy"
                     : http_status == 504                       ? "deadline"
                     : http_status >= 400 && http_status < 500  ? "refused"
                                                                : "other";
  g_tally.Count(attack + "_" + kind);
}

void CountGrpc(const std::string& attack, const grpc::Status& st) {
  const char* kind = st.ok()                                                   ? "ok"
                     : st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? "busy"
                     : st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED  ? "deadline"
                     : st.error_code() == grpc::StatusCode::INVALID_ARGUMENT ||
                             st.error_code() == grpc::StatusCode::FAILED_PRECONDITION
                         ? "refused"
                         : "other";
  g_tally.Count(attack + "_" + kind);
}

// One REST call from 127.0.0.2 on a new connection whose whole answer is read and dropped: its
// status, or 0 when the connection ended before the answer did (or `limit` passed).
int RestDrain(int port, const std::string& request, const std::atomic<bool>& stop, Clock::duration limit) {
  int fd = Connect(port, "127.0.0.2");
  if (fd < 0 || !SendAll(fd, request)) {
    if (fd >= 0) close(fd);
    return 0;
  }
  const auto end = Clock::now() + limit;
  std::string head;
  size_t body = 0, length = SIZE_MAX;
  int status = 0;
  static thread_local std::vector<char> buf(1 << 20);
  while (!stop.load() && Clock::now() < end) {
    if (!WaitReadable(fd, std::chrono::milliseconds(100))) continue;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (length == SIZE_MAX) {
      head.append(buf.data(), static_cast<size_t>(n));
      const size_t at = head.find("\r\n\r\n");
      if (at == std::string::npos) continue;
      status = head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
      length = 0;
      for (size_t i = 0; (i = head.find("\r\n", i)) != std::string::npos && i < at;) {
        i += 2;
        if (strncasecmp(head.c_str() + i, "content-length:", 15) == 0)
          length = std::strtoull(head.c_str() + i + 15, nullptr, 10);
      }
      body = head.size() - at - 4;
    } else {
      body += static_cast<size_t>(n);
    }
    if (body >= length) break;
  }
  close(fd);
  return length != SIZE_MAX && body >= length ? status : 0;
}

std::shared_ptr<grpc::Channel> BigChannel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own per caller
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// n callers of a query over REST (even ones) and gRPC (odd ones), each re-sent as it ends.
void QueryAttack(const Server& s, const std::atomic<bool>& stop, const std::string& name, const std::string& query,
                 const std::string& input) {
  const std::string body = "{\"query\":" + JsonText(query) + (input.empty() ? "" : ",\"input\":" + JsonText(input)) +
                           ",\"identity_context\":{\"type\":\"IDENTITY_TYPE_NONE\"}}";
  std::vector<std::thread> threads;
  for (int i = 0; i < Attackers(); ++i) {
    threads.emplace_back([&, i] {
      auto stub = az::Authorizer::NewStub(BigChannel(s.az_grpc));
      while (!stop.load()) {
        if (i % 2 == 1) {
          az::QueryRequest req;
          req.set_query(query);
          req.set_input(input);
          req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_NONE);
          grpc::ClientContext cc;
          cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
          az::QueryResponse resp;
          const grpc::Status st = stub->Query(&cc, req, &resp);
          if (!stop.load()) CountGrpc(name, st);
        } else {
          const int status = RestDrain(s.az_http, Post("/api/v2/authz/query", body), stop, std::chrono::seconds(60));
          if (!stop.load()) CountStatus(name, status);
        }
        Nap(stop, std::chrono::milliseconds(200));
      }
    });
  }
  for (auto& t : threads) t.join();
}

void AnswerQueries(const Server& s, const std::atomic<bool>& stop) {
  QueryAttack(s, stop, "answers", "x := [input.s | some i in numbers.range(1, 200000)]",
              "{\"s\":\"" + std::string(4000, 'a') + "\"}");
}

void BundleDataQueries(const Server& s, const std::atomic<bool>& stop) {
  QueryAttack(s, stop, "bundledata", "x := data.bigdata.items", "");
}

// A copy of the shipped bundle with a data file of about 211 MB under bigdata.
std::filesystem::path BigDataBundle() {
  const auto dir = std::filesystem::temp_directory_path() / ("availability-soak-bigdata-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "hello");
  std::filesystem::create_directories(dir / "bigdata");
  std::filesystem::copy_file(std::string(OSTREL_SOURCE_DIR) + "/config/policies/hello/policy.lirra",
                             dir / "hello" / "policy.lirra", std::filesystem::copy_options::overwrite_existing);
  std::ofstream data(dir / "bigdata" / "data.json");
  data << "{\"items\":[";
  std::string item;
  for (int i = 0; i < 1'000'000; ++i) {
    item = (i > 0 ? "," : "") + std::string("{\"id\":\"item-") + std::to_string(i) + "\",\"owner\":\"user-" +
           std::to_string(i % 5000) + "\",\"size\":" + std::to_string(i * 7 % 100000) +
           ",\"tags\":[\"red\",\"green\",\"blue\"],\"note\":\"" + std::string(120, 'n') + "\"}";
    data << item;
  }
  data << "]}";
  return dir;
}

// Imports the relations that `make` writes, i from 0 to n-1, in one stream.
void Import(const Server& s, size_t n, const std::function<void(size_t, importer::ImportRequest*)>& make) {
  auto stub = importer::Importer::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(s.ds_grpc), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(600));
  auto stream = stub->Import(&ctx);
  std::thread drain([&] {
    importer::ImportResponse resp;
    while (stream->Read(&resp)) {
    }
  });
  importer::ImportRequest req;
  req.set_op_code(importer::OPCODE_SET);
  for (size_t i = 0; i < n; ++i) {
    make(i, &req);
    if (!stream->Write(req)) break;
  }
  stream->WritesDone();
  drain.join();
  const grpc::Status st = stream->Finish();
  if (!st.ok()) std::cerr << "import: " << st.error_message() << "\n";
}

void SetRel(importer::ImportRequest* req, const std::string& ot, const std::string& oid, const std::string& rel,
            const std::string& st, const std::string& sid, const std::string& srel = "") {
  auto* r = req->mutable_relation();
  r->set_object_type(ot);
  r->set_object_id(oid);
  r->set_relation(rel);
  r->set_subject_type(st);
  r->set_subject_id(sid);
  r->set_subject_relation(srel);
}

void GraphData(const Server& s) {
  Import(s, 200'001, [](size_t i, importer::ImportRequest* req) {
    if (i == 200'000) return SetRel(req, "document", "big", "viewer", "group", "g0", "member");
    SetRel(req, "group", "g0", "member", "user", "u" + std::to_string(i));
  });
}

void ChecksData(const Server& s) {
  constexpr size_t kFolders = 500'000;
  Import(s, 2 * kFolders, [](size_t i, importer::ImportRequest* req) {
    const size_t f = i / 2;
    if (i % 2 == 0) {
      // f0 -> f1 -> ... -> f499999 -> f0: one cycle through every folder.
      return SetRel(req, "folder", "f" + std::to_string(f), "parent", "folder",
                    "f" + std::to_string((f + 1) % kFolders));
    }
    SetRel(req, "folder", "f" + std::to_string(f), "member", "user", "fu" + std::to_string(f));
  });
}

void BatchData(const Server& s) {
  Import(s, 200'000, [](size_t i, importer::ImportRequest* req) {
    const std::string w = "w" + std::to_string(i / 2);
    if (i % 2 == 0) return SetRel(req, "group", w, "member", "user", "wu" + std::to_string(i / 2));
    SetRel(req, "document", "wide", "viewer", "group", w, "member");
  });
}

void GraphSearches(const Server& s, const std::atomic<bool>& stop) {
  const std::string search =
      Post("/access/v1/search/subject",
           R"({"subject":{"type":"user"},"action":{"name":"can_read"},"resource":{"type":"document","id":"big"}})");
  std::vector<std::thread> threads;
  for (int i = 0; i < Attackers(); ++i) {
    threads.emplace_back([&, i] {
      auto stub = reader::Reader::NewStub(BigChannel(s.ds_grpc));
      while (!stop.load()) {
        if (i % 2 == 1) {
          reader::GetGraphRequest req;
          req.set_object_type("document");
          req.set_object_id("big");
          req.set_relation("can_read");
          req.set_subject_type("user");
          req.set_explain(true);
          grpc::ClientContext cc;
          cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
          reader::GetGraphResponse resp;
          const grpc::Status st = stub->GetGraph(&cc, req, &resp);
          if (!stop.load()) CountGrpc("graph", st);
        } else {
          const int status = RestDrain(s.ds_http, search, stop, std::chrono::seconds(60));
          if (!stop.load()) CountStatus("graph", status);
        }
        Nap(stop, std::chrono::milliseconds(200));
      }
    });
  }
  for (auto& t : threads) t.join();
}

void LargeChecks(const Server& s, const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (int i = 0; i < Attackers(); ++i) {
    threads.emplace_back([&, i] {
      auto stub = reader::Reader::NewStub(BigChannel(s.ds_grpc));
      while (!stop.load()) {
        reader::CheckRequest req;
        req.set_object_type("folder");
        req.set_object_id("f0");
        req.set_relation(i % 2 == 0 ? "view" : "browse");
        req.set_subject_type("user");
        req.set_subject_id("nobody");
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        reader::CheckResponse resp;
        grpc::Status st = stub->Check(&cc, req, &resp);
        // A check that failed answers false with its reason.
        if (st.ok()) {
          auto it = resp.context().fields().find("reason");
          if (it != resp.context().fields().end() && it->second.has_string_value()) {
            const std::string& reason = it->second.string_value();
            st = grpc::Status(reason.find("busy") != std::string::npos || reason.find("E20057") != std::string::npos
                                  ? grpc::StatusCode::RESOURCE_EXHAUSTED
                                  : grpc::StatusCode::UNKNOWN,
                              reason);
          }
        }
        if (!stop.load()) CountGrpc("checks", st);
        Nap(stop, std::chrono::milliseconds(200));
      }
    });
  }
  for (auto& t : threads) t.join();
}

void LargeManifests(const Server& s, const std::atomic<bool>& stop) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/config/directory/manifest.yaml");
  std::stringstream text;
  text << in.rdbuf() << kFolders;
  std::string padding = "\n";
  while (padding.size() < (size_t{64} << 10) - 80) padding += "# " + std::string(76, 'p') + "\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < Attackers(); ++i) {
    threads.emplace_back([&] {
      auto stub = model::Model::NewStub(BigChannel(s.ds_grpc));
      while (!stop.load()) {
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        model::SetManifestResponse resp;
        auto w = stub->SetManifest(&cc, &resp);
        model::SetManifestRequest req;
        req.mutable_body()->set_data(text.str());
        bool sent = w->Write(req);
        req.mutable_body()->set_data(padding);
        for (int piece = 1; sent && piece < 4096 && !stop.load(); ++piece) sent = w->Write(req);
        w->WritesDone();
        const grpc::Status st = w->Finish();
        if (!stop.load()) CountGrpc("manifest", st);
        Nap(stop, std::chrono::milliseconds(200));
      }
    });
  }
  for (auto& t : threads) t.join();
}

void SlowBatches(const Server& s, const std::atomic<bool>& stop) {
  reader::ChecksRequest req;
  for (int i = 0; i < 2000; ++i) {
    auto* c = req.add_checks();
    c->set_object_type("document");
    c->set_object_id("wide");
    c->set_relation("can_read");
    c->set_subject_type("user");
    c->set_subject_id("nobody" + std::to_string(i));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < Attackers(); ++i) {
    threads.emplace_back([&] {
      auto stub = reader::Reader::NewStub(BigChannel(s.ds_grpc));
      while (!stop.load()) {
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        reader::ChecksResponse resp;
        const grpc::Status st = stub->Checks(&cc, req, &resp);
        if (!stop.load()) CountGrpc("batch", st);
        Nap(stop, std::chrono::milliseconds(200));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// The processor time a process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// --- the soak -----------------------------------------------------------------------------------

void Report(benchmark::State& state, std::vector<Stream>& streams, long rss_kb, bool killed) {
  for (Stream& st : streams) {
    std::sort(st.ms.begin(), st.ms.end());
    const double p99 = st.ms.empty() ? 0 : st.ms[std::min(st.ms.size() - 1, st.ms.size() * 99 / 100)];
    state.counters[st.name + "_p99_ms"] = p99;
    state.counters[st.name + "_max_ms"] = st.ms.empty() ? 0 : st.ms.back();
    state.counters[st.name + "_errors"] = st.errors;
    state.counters[st.name + "_calls"] = static_cast<double>(st.ms.size());
  }
  state.counters["rss_mb"] = static_cast<double>(rss_kb) / 1024.0;
  state.counters["rss_killed"] = killed ? 1 : 0;
}

void ReportOutcomes(benchmark::State& state, Mode mode, int seconds) {
  if (mode == Mode::kMemory) {
    state.counters["memory_answered"] = g_outcomes.answered.load();
    state.counters["memory_busy"] = g_outcomes.busy.load();
    state.counters["memory_bound"] = g_outcomes.bound.load();
    state.counters["memory_other"] = g_outcomes.other.load();
  }
  if (mode == Mode::kProcessors) {
    state.counters["slow_finished"] = g_outcomes.answered.load();
    state.counters["slow_busy"] = g_outcomes.busy.load();
    state.counters["slow_late"] = g_outcomes.late.load();
    ostrel::MutexLock l(g_outcomes.mu);
    int fewest = INT32_MAX;
    for (int w = 0; (w + 1) * 10 <= seconds; ++w) {
      fewest = std::min<int>(
          fewest, static_cast<int>(std::count_if(g_outcomes.finished_at.begin(), g_outcomes.finished_at.end(),
                                                 [w](double t) { return t >= w * 10 && t < (w + 1) * 10; })));
    }
    state.counters["slow_finished_min_10s"] = fewest == INT32_MAX ? 0 : fewest;
  }
}

void BM_Soak(benchmark::State& state, Mode mode) {
  // Room for the idle connections on both sides.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = std::max<rlim_t>(nofile.rlim_cur, std::min<rlim_t>(nofile.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &nofile);
  const std::string all = "," + Env("OSTREL_SOAK_ALL", "slow,bodies,largebodies,conns,import,bundle") + ",";
  auto in = [&](Mode m, const char* name) {
    return mode == m || (mode == Mode::kAll && all.find("," + std::string(name) + ",") != std::string::npos);
  };
  // The attacks of large work and answers, alone or all at once.
  auto issue = [&](Mode m) { return mode == m || mode == Mode::kIssues; };
  const bool bundle = in(Mode::kBundle, "bundle");
  for (auto _ : state) {
    // The bundle is served before the server starts, which waits for its first download.
    std::unique_ptr<BundleServer> bundles;
    const int bundle_port = bundle ? FreePort() : 0;
    if (bundle) bundles = std::make_unique<BundleServer>(bundle_port);
    const std::filesystem::path big_data = issue(Mode::kBundleData) ? BigDataBundle() : std::filesystem::path();
    Server s = StartServer(bundle_port, big_data);
    if (s.az_http == 0) {
      std::ifstream log(s.dir / "ostreld.log");
      std::cerr << "ostreld did not start; its output:\n" << log.rdbuf() << "\n";
      StopServer(s);
      state.SkipWithError("ostreld did not start");
      return;
    }
    if (issue(Mode::kGraph)) GraphData(s);
    if (issue(Mode::kChecks)) ChecksData(s);
    if (issue(Mode::kBatch)) BatchData(s);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss_start_kb = RssKb(s.pid);
    std::atomic<bool> stop{false}, stop_attacks{false};
    long rss_kb = 0;
    bool killed = false;
    std::thread rss([&] {
      while (!stop.load()) {
        rss_kb = std::max(rss_kb, RssKb(s.pid));
        if (rss_kb > RssKillKb() && !killed) {
          killed = true;
          kill(s.pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::vector<Attack> attacks;
    if (in(Mode::kSlow, "slow")) attacks.push_back(SlowQueries);
    if (in(Mode::kBodies, "bodies")) attacks.push_back(HalfSentBodies);
    if (in(Mode::kLargeBodies, "largebodies")) attacks.push_back(SlowLargeBodies);
    if (in(Mode::kConns, "conns")) attacks.push_back(IdleConnections);
    if (in(Mode::kImport, "import")) attacks.push_back(IdleImport);
    if (mode == Mode::kMemory) attacks.push_back(MemoryQueries);
    if (mode == Mode::kProcessors) attacks.push_back(ProcessorQueries);
    if (issue(Mode::kAnswers)) attacks.push_back(AnswerQueries);
    if (issue(Mode::kBundleData)) attacks.push_back(BundleDataQueries);
    if (issue(Mode::kGraph)) attacks.push_back(GraphSearches);
    if (issue(Mode::kChecks)) attacks.push_back(LargeChecks);
    if (issue(Mode::kManifest)) attacks.push_back(LargeManifests);
    if (issue(Mode::kBatch)) attacks.push_back(SlowBatches);
    std::vector<std::thread> attackers;
    for (const Attack& a : attacks) attackers.emplace_back([&, a] { a(s, stop_attacks); });
    if (bundles != nullptr) bundles->ServeBig();
    // The attacks settle (the slow queries start, the connections fill) before the normal calls.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<Stream> streams = {
        {"rest_is", {}, 0}, {"grpc_is", {}, 0}, {"rest_check", {}, 0}, {"set_relation", {}, 0}};
    std::atomic<bool> stop_normal{false};
    const std::string is_body =
        R"({"identity_context":{"type":"IDENTITY_TYPE_MANUAL","identity":"alice"},"policy_context":{"path":"hello",)"
        R"("decisions":["allowed"]},"resource_context":{"owner":"alice"}})";
    std::vector<std::thread> normal;
    normal.emplace_back([&] {
      // Every other call on a new connection, as a newcomer's would be; the rest on one kept alive.
      HttpClient kept(s.az_http);
      const std::string req = Post("/api/v2/authz/is", is_body);
      std::string body;
      int n = 0;
      RunStream(streams[0], stop_normal, [&] {
        HttpClient fresh(s.az_http);
        HttpClient& c = n++ % 2 == 0 ? kept : fresh;
        return c.Call(req, &body) == 200 && body.find("\"is\": true") != std::string::npos;
      });
    });
    normal.emplace_back([&] {
      auto stub = az::Authorizer::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(s.az_grpc), grpc::InsecureChannelCredentials()));
      az::IsRequest req;
      req.mutable_identity_context()->set_type(apiv2::IDENTITY_TYPE_MANUAL);
      req.mutable_identity_context()->set_identity("alice");
      req.mutable_policy_context()->set_path("hello");
      req.mutable_policy_context()->add_decisions("allowed");
      (*req.mutable_resource_context()->mutable_fields())["owner"].set_string_value("alice");
      RunStream(streams[1], stop_normal, [&] {
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + kCallLimit);
        az::IsResponse resp;
        return stub->Is(&cc, req, &resp).ok() && resp.decisions_size() == 1 && resp.decisions(0).is();
      });
    });
    normal.emplace_back([&] {
      HttpClient c(s.ds_http);
      const std::string req =
          Post("/api/v3/directory/check", R"({"object_type":"document","object_id":"doc1","relation":"can_read",)"
                                          R"("subject_type":"user","subject_id":"alice"})");
      std::string body;
      RunStream(streams[2], stop_normal, [&] { return c.Call(req, &body) == 200; });
    });
    normal.emplace_back([&] {
      auto stub = writer::Writer::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(s.ds_grpc), grpc::InsecureChannelCredentials()));
      int n = 0;
      RunStream(streams[3], stop_normal, [&] {
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + kCallLimit);
        writer::SetRelationRequest req;
        auto* r = req.mutable_relation();
        r->set_object_type("document");
        r->set_object_id("doc" + std::to_string(n++ % 50));
        r->set_relation("viewer");
        r->set_subject_type("user");
        r->set_subject_id("alice");
        writer::SetRelationResponse resp;
        return stub->SetRelation(&cc, req, &resp).ok();
      });
    });
    std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
    stop_normal = true;
    for (auto& t : normal) t.join();
    stop_attacks = true;
    for (auto& t : attackers) t.join();
    // Where the server's memory and processors are 10 s after the attack.
    const double cpu_at_end = CpuSeconds(s.pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["cpu_after_s"] = CpuSeconds(s.pid) - cpu_at_end;
    state.counters["rss_start_mb"] = static_cast<double>(rss_start_kb) / 1024.0;
    state.counters["rss_after_mb"] = static_cast<double>(RssKb(s.pid)) / 1024.0;
    stop = true;
    rss.join();
    bundles.reset();
    state.counters["server_alive"] = waitpid(s.pid, nullptr, WNOHANG) == 0 ? 1 : 0;
    StopServer(s);
    if (!big_data.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(big_data, ignored);
    }
    for (const auto& [name, n] : g_tally.Counts()) state.counters[name] = n;
    Report(state, streams, rss_kb, killed);
    ReportOutcomes(state, mode, Seconds());
  }
}

BENCHMARK_CAPTURE(BM_Soak, none, Mode::kNone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, slow, Mode::kSlow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, bodies, Mode::kBodies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, largebodies, Mode::kLargeBodies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, conns, Mode::kConns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, import, Mode::kImport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, bundle, Mode::kBundle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, all, Mode::kAll)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, memory, Mode::kMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, processors, Mode::kProcessors)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, answers, Mode::kAnswers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, bundledata, Mode::kBundleData)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, graph, Mode::kGraph)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, checks, Mode::kChecks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, manifest, Mode::kManifest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, batch, Mode::kBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Soak, issues, Mode::kIssues)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
