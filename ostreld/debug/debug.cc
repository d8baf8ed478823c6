#include "ostreld/debug/debug.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <malloc.h>

#include "internal/core/format.h"

namespace ostrel::debug {

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Text(builder::HttpResponse& resp, std::string body) {
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

// What this program offers: the figures the operating system and the allocator keep. Sampling
// profiles (CPU, execution trace, allocation sites, blocking, lock contention) need a profiler in
// the process, which this program does not carry.
constexpr const char* kUnavailable[] = {"profile", "trace", "symbol", "allocs", "block", "mutex"};

std::string Threads() {
  std::string out;
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string tid = it->path().filename().string();
    std::string comm = ReadFile(it->path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = ReadFile(it->path().string() + "/stat");
    std::string state = "?";
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) state = stat.substr(close + 2, 1);
    out += Format("thread %s [%s] state %s\n", tid, comm, state);
    ++n;
  }
  return Format("threads: total %d\n", static_cast<int>(n)) + out;
}
}  // namespace

void AddRoutes(builder::Mux& mux) {
  mux.Handle("/debug/pprof/", [](builder::HttpRequest& req, builder::HttpResponse& resp) {
    std::string name = req.path.substr(std::string("/debug/pprof/").size());
    if (name.empty()) {
      Text(resp,
           "/debug/pprof/\n\nProfiles:\n"
           "  cmdline       the command line of the process\n"
           "  heap          memory of the process and its allocator\n"
           "  threadcreate  the threads of the process\n"
           "  threads       the live threads with their states\n\n"
           "Not available in this program: profile, trace, symbol, allocs, block, mutex\n");
      return;
    }
    if (name == "heap") {
      struct mallinfo2 mi = mallinfo2();
      std::string status = ReadFile("/proc/self/status");
      Text(resp, Format("heap profile: allocator arena %d bytes, in use %d bytes, free %d bytes, mmapped %d bytes\n\n",
                        static_cast<int64_t>(mi.arena), static_cast<int64_t>(mi.uordblks), static_cast<int64_t>(mi.fordblks),
                        static_cast<int64_t>(mi.hblkhd)) +
                     status);
      return;
    }
    if (name == "threadcreate" || name == "threads" || name == "goroutine") {
      Text(resp, Threads());
      return;
    }
    for (const char* u : kUnavailable) {
      if (name == u) return builder::WriteTextError(resp, 501, Format("profile %q is not available in this program", name));
    }
    builder::WriteTextError(resp, 404, "Unknown profile");
  });
  mux.Handle("/debug/pprof/cmdline", [](builder::HttpRequest&, builder::HttpResponse& resp) {
    std::string cmd = ReadFile("/proc/self/cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    Text(resp, cmd);
  });
}

Server::Server(config::DebugServiceConfig cfg, logger::Logger log) : cfg_(std::move(cfg)), logger_(std::move(log)) {}

std::unique_ptr<Server> Server::NewServer(const config::DebugServiceConfig& cfg, const logger::Logger& log) {
  if (!cfg.Enabled) return nullptr;
  std::unique_ptr<Server> s(new Server(cfg, log.With().Str("component", "debug").Logger()));
  AddRoutes(s->mux_);
  return s;
}

Server::~Server() { Stop(this); }

void Server::Start() {
  if (!cfg_.Enabled) return;
  logger_.Warn().Str("listen_address", cfg_.ListenAddress).Msg("debug-service");
  builder::HttpServerConfig hc;
  hc.address = cfg_.ListenAddress;
  hc.handler = mux_.AsHandler();
  hc.read_timeout = std::chrono::seconds(5);
  hc.read_header_timeout = std::chrono::seconds(5);
  hc.write_timeout = std::chrono::seconds(30);
  hc.idle_timeout = std::chrono::seconds(30);
  hc.threads = 2;
  auto s = builder::HttpServer::New(hc);
  if (!s) {
    logger_.Error().Err(s.error()).Msg("debug-service");
    return;
  }
  server_ = std::move(*s);
  serve_ = std::thread([this] {
    Status st = server_->Serve();
    if (!st.has_value()) logger_.Error().Err(st.error()).Msg("debug-service");
  });
}

void Server::Stop(Server* s) {
  if (s == nullptr || s->server_ == nullptr) return;
  Context ctx = Context::Background();
  std::function<void()> cancel = [] {};
  if (s->cfg_.ShutdownTimeout > 0) {
    auto [c, cn] = WithTimeout(Context::Background(), std::chrono::seconds(s->cfg_.ShutdownTimeout));
    ctx = c;
    cancel = cn;
  }
  if (auto st = s->server_->Shutdown(ctx); !st) {
    s->logger_.Info().Err(st.error()).Str("state", "shutdown").Msg("debug-service");
    s->server_->Close();  // the limit ran out; the serving task must end before the server goes away
  }
  cancel();
  if (s->serve_.joinable()) s->serve_.join();
  s->server_.reset();
}

int Server::port() const { return server_ ? server_->port() : 0; }

}  // namespace ostrel::debug
