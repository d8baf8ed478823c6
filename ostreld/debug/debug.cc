#include "ostreld/debug/debug.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/memory.h"
#include "ostreld/debug/profile.h"

namespace ostrel::debug {

namespace {
// The text of a file of the process's own (under /proc), or nothing.
std::string ReadProcFile(const std::string& path) { return ReadFile(path).value_or(std::string()); }

void Text(builder::HttpResponse& resp, std::string body) {
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

// What this program offers: CPU profiles sampled by its own profiler, symbol look-up, and the figures
// the operating system and the allocator keep. Execution traces, allocation sites, blocking and lock
// contention would need instrumentation this program does not carry.
constexpr const char* kUnavailable[] = {"trace", "allocs", "block", "mutex"};

// The unavailable profiles as the index lists them: "trace, allocs, ...".
std::string UnavailableList() {
  std::string out;
  for (const char* u : kUnavailable) {
    if (!out.empty()) out += ", ";
    out += u;
  }
  return out;
}

// A query parameter as a non-negative integer; `fallback` when absent.
std::optional<int64_t> IntParam(const builder::HttpRequest& req, std::string_view name, int64_t fallback) {
  auto values = req.Query(name);
  if (values.empty() || values.front().empty()) return fallback;
  int64_t v = 0;
  const std::string& s = values.front();
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "seconds" (default 30) of CPU samples: the compressed profile, or its text form with "debug" > 0.
void CPUProfileHandler(builder::HttpRequest& req, builder::HttpResponse& resp) {
  const auto seconds = IntParam(req, "seconds", 30);
  const auto debug = IntParam(req, "debug", 0);
  if (!seconds || !debug || *seconds == 0 || *seconds > 3600) {
    return builder::WriteTextError(resp, 400, "Bad Request: seconds must be a whole number from 1 to 3600");
  }
  auto profile = CollectCPUProfile(std::chrono::seconds(*seconds));
  if (!profile) {
    return builder::WriteTextError(resp, 500, "Could not enable CPU profiling: " + profile.error().message());
  }
  if (*debug > 0) return Text(resp, ProfileText(*profile));
  auto encoded = EncodeProfile(*profile);
  if (!encoded)
    return builder::WriteTextError(resp, 500, "Could not encode the CPU profile: " + encoded.error().message());
  resp.headers.Set("Content-Type", "application/octet-stream");
  resp.headers.Set("Content-Disposition", "attachment; filename=\"profile\"");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(*encoded);
}

// Names of program addresses: the addresses ("0x…", joined by "+") come in the body of a POST or the
// query of a GET; each known one answers a line "<address> <name>". Without addresses the answer
// says that symbols are available.
void SymbolHandler(builder::HttpRequest& req, builder::HttpResponse& resp) {
  const std::string_view input = req.method == "POST" ? std::string_view(req.body) : std::string_view(req.raw_query);
  std::string out;
  size_t start = 0;
  bool any = false;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && input[i] != '+') continue;
    std::string_view word = input.substr(start, i - start);
    start = i + 1;
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
    uint64_t pc = 0;
    auto r = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    if (word.empty() || r.ec != std::errc() || r.ptr != word.data() + word.size()) continue;
    any = true;
    const std::string name = Symbolize(static_cast<uintptr_t>(pc));
    if (!name.empty()) out += Format("0x%x %s\n", pc, name);
  }
  Text(resp, any ? out : "num_symbols: 1\n");
}

std::string Threads() {
  std::string out;
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string tid = it->path().filename().string();
    std::string comm = ReadProcFile(it->path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = ReadProcFile(it->path().string() + "/stat");
    std::string state = "?";
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size())
      state = stat.substr(close + 2, 1);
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
           "  profile       CPU profile over ?seconds=N (default 30); ?debug=1 for text\n"
           "  symbol        names of program addresses\n"
           "  threadcreate  the threads of the process\n"
           "  threads       the live threads with their states\n\n"
           "Not available in this program: " +
               UnavailableList() + "\n");
      return;
    }
    if (name == "heap") {
      Text(resp, "heap profile: " + ostrel::HeapSummary() + "\n\n" + ReadProcFile("/proc/self/status"));
      return;
    }
    if (name == "threadcreate" || name == "threads") {
      Text(resp, Threads());
      return;
    }
    for (const char* u : kUnavailable) {
      if (name == u)
        return builder::WriteTextError(resp, 501, Format("profile %q is not available in this program", name));
    }
    builder::WriteTextError(resp, 404, "Unknown profile");
  });
  mux.Handle("/debug/pprof/profile", CPUProfileHandler);
  mux.Handle("/debug/pprof/symbol", SymbolHandler);
  mux.Handle("/debug/pprof/cmdline", [](builder::HttpRequest&, builder::HttpResponse& resp) {
    std::string cmd = ReadProcFile("/proc/self/cmdline");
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
  // Lock contention is not sampled by this program's profiler: the rate in force is 0.
  s->logger_.Info().Int("fraction", 0).Msg("mutex profiler");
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
  // One operator's tools; the symbol look-up takes a list of addresses as its body.
  hc.max_connections = 64;
  hc.max_body_bytes = 1 << 20;
  hc.max_body_bytes_in_flight = 8 << 20;
  hc.log = logger_;
  auto s = builder::HttpServer::New(hc);
  if (!s) {
    logger_.Error().Err(s.error()).Msg("debug-service");
    return;
  }
  server_ = std::move(*s);
  logger_.Info().Msgf("HTTP on http://%s serves profiling at /debug/pprof/", cfg_.ListenAddress);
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
