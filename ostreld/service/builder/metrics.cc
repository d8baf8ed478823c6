/*
 * Defines what the servers report about themselves: figures of the process, counts and times of
 * gRPC calls and HTTP requests, and the handler that writes a registry out as text. The recorders
 * get their families from the registry once, when they are built, and keep pointers to them, so
 * the registry must outlive the handlers and interceptors made here. For each call the gRPC side
 * finds its series through an index read without a lock, while the HTTP side looks them up by
 * their label texts. The process figures are not stored but computed anew whenever the collector
 * runs.
 */
#include "ostreld/service/builder/metrics.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <sys/resource.h>
#include <unistd.h>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "internal/grpc/status.h"
#include "ostreld/version/version.h"

namespace ostrel::builder {

namespace {
std::string Num(double v) { return metrics::FormatValue(v); }
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  return metrics::FormatLabels(names, values);
}
}  // namespace

Registry& ProcessRegistry() {
  // Created on first use, even when several threads ask at once, and never deleted, so code that
  // still runs while the process exits can go on using it.
  static Registry* r = new Registry();
  return *r;
}

void RegisterProcessCollectors(Registry& r) {
  // Set once, at the first call, so that every registry reports the same start time.
  static const double start = static_cast<double>(std::time(nullptr));
  r.AddCollector([](std::string& out) {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Adds user and system time, whole seconds and microseconds apart: 1 s + 2 s and 300000 +
    // 200000 microseconds give 3.5.
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    long pages_total = 0, pages_res = 0;
    // The first two fields of statm are the total and the resident size in pages, hence the
    // multiplication by the page size below: 2560 pages of 4096 bytes are 10485760 bytes. If the
    // file cannot be opened, both stay 0.
    if (std::ifstream statm("/proc/self/statm"); statm) statm >> pages_total >> pages_res;
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    size_t fds = 0;
    std::error_code ec;
    // The error_code forms keep a failure from throwing: an unreadable directory gives 0, and an
    // error on the way ends the count early. The descriptor that the iteration itself holds open
    // is counted too.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++fds;
    }
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    auto gauge = [&](const char* name, const char* help, const char* type, double v) {
      out += Format("# HELP %s %s\n# TYPE %s %s\n%s %s\n", name, help, name, type, name, Num(v));
    };
    gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", cpu);
    gauge("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
          static_cast<double>(pages_res) * page);
    gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
          static_cast<double>(pages_total) * page);
    gauge("process_open_fds", "Number of open file descriptors.", "gauge", static_cast<double>(fds));
    gauge("process_max_fds", "Maximum number of open file descriptors.", "gauge", static_cast<double>(rl.rlim_cur));
    gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge", start);
    const version::Info info = version::GetInfo();
    out += "# HELP ostrel_build_info Build information of the running program.\n# TYPE ostrel_build_info gauge\n";
    // The value is a constant 1, as the information is in the labels. Names and values are paired
    // by position, so both lists must keep the same order.
    out += "ostrel_build_info" + Labels({"commit", "date", "version"}, {info.Commit, info.Date, info.Version}) + " 1\n";
  });
}

namespace {

// The series one gRPC method records into, looked up once per method and call kind rather than once
// per call: the label texts and the family look-ups would otherwise be most of the interceptor's cost.
struct MethodSeries {
  static constexpr int kCodes = 17;  // the gRPC status codes
  std::string method;                // "/package.Service/Method"
  std::vector<std::string> labels;   // grpc_type, grpc_service, grpc_method
  Family::Series* started = nullptr;
  Family::Series* received = nullptr;
  Family::Series* sent = nullptr;
  Family::Series* seconds = nullptr;
  // Filled one code at a time, when a method first ends with that code; null means that the series
  // has not been looked up yet.
  std::atomic<Family::Series*> handled[kCodes] = {};
};

struct GRPCFamilies {
  Family* started;
  Family* handled;
  Family* received;
  Family* sent;
  Family* seconds;

  // Methods are those of the registered services (grpc++ answers unknown ones itself), so the
  // cache stays as small as the services. Calls find their method without a lock, in an index that
  // is replaced whole when a method is added: the replaced indexes stay until the families go, since
  // a call may still be reading one.
  using Index = std::unordered_map<std::string_view, MethodSeries*>;
  std::atomic<const Index*> index{nullptr};
  ostrel::Mutex mu;
  std::vector<std::unique_ptr<MethodSeries>> series GUARDED_BY(mu);
  std::vector<std::unique_ptr<const Index>> indexes GUARDED_BY(mu);

  // A null index counts as an empty one, which covers the time before the first method is added.
  static MethodSeries* Find(const Index* idx, std::string_view method) {
    if (idx == nullptr) return nullptr;
    auto it = idx->find(method);
    return it == idx->end() ? nullptr : it->second;
  }

  // A method's series; its labels include its call shape, which is the same for every call.
  MethodSeries& For(const rpc::CallInfo& info) {
    const std::string_view method = info.full_method;
    // The acquire pairs with the release store below: a call that sees the new index also sees its
    // entries and the finished MethodSeries behind them.
    if (MethodSeries* m = Find(index.load(std::memory_order_acquire), method)) return *m;
    ostrel::MutexLock lock(mu);
    // Relaxed is enough here, because the index is only replaced under the lock held now.
    const Index* current = index.load(std::memory_order_relaxed);
    // Looks again under the lock, since another call may have added the method after the first
    // look. Without this the method would be added twice.
    if (MethodSeries* m = Find(current, method)) return *m;
    auto m = std::make_unique<MethodSeries>();
    m->method = std::string(method);
    // The search starts at 1 to skip the leading slash. "/pkg.Echo/Say" has its second slash at 9,
    // so the service is the 8 characters "pkg.Echo" and the method is "Say". Without a second
    // slash the service is empty and the whole text is the method.
    size_t slash = method.find('/', 1);
    m->labels = {std::string(info.grpc_type),
                 std::string(slash == std::string_view::npos ? std::string_view() : method.substr(1, slash - 1)),
                 std::string(slash == std::string_view::npos ? method : method.substr(slash + 1))};
    m->started = &started->Get(m->labels);
    m->received = &received->Get(m->labels);
    m->sent = &sent->Get(m->labels);
    m->seconds = &seconds->Get(m->labels);
    auto next = current == nullptr ? std::make_unique<Index>() : std::make_unique<Index>(*current);
    // The key is a view into m->method, not into the caller's text, which may be gone after the
    // call. The MethodSeries does not change its address when its pointer is moved into the list,
    // so the view stays valid.
    next->emplace(m->method, m.get());
    // Published only when the copy is complete; from here on other calls may read it, so it must
    // not be changed any more.
    index.store(next.get(), std::memory_order_release);
    indexes.push_back(std::move(next));
    series.push_back(std::move(m));
    return *series.back();
  }

  // Codes 0 to 16 are looked up once per method and then read from the array. A code outside that
  // range has no slot there, so its series is looked up each time.
  Family::Series& Handled(MethodSeries& m, int code) {
    if (code < 0 || code >= MethodSeries::kCodes) {
      std::vector<std::string> labels = m.labels;
      labels.push_back(errors::GRPCCodeName(static_cast<uint32_t>(code)));
      return handled->Get(labels);
    }
    Family::Series* s = m.handled[code].load(std::memory_order_acquire);
    if (s == nullptr) {
      std::vector<std::string> labels = m.labels;
      labels.push_back(errors::GRPCCodeName(static_cast<uint32_t>(code)));
      s = &handled->Get(labels);  // the same series whichever thread gets here first
      m.handled[code].store(s, std::memory_order_release);
    }
    return *s;
  }
};

}  // namespace

rpc::ServerOptions GRPCMetricsOptions(Registry& r) {
  const std::vector<std::string> base = {"grpc_type", "grpc_service", "grpc_method"};
  std::vector<std::string> handled_labels = base;
  handled_labels.push_back("grpc_code");
  // Shared by the unary and the stream interceptor, so both use one index and the same families;
  // the calls are told apart by the grpc_type label.
  auto f = std::make_shared<GRPCFamilies>();
  f->started = &r.Counter("grpc_server_started_total", "Total number of RPCs started on the server.", base);
  f->handled =
      &r.Counter("grpc_server_handled_total",
                 "Total number of RPCs completed on the server, regardless of success or failure.", handled_labels);
  f->received =
      &r.Counter("grpc_server_msg_received_total", "Total number of RPC stream messages received on the server.", base);
  f->sent = &r.Counter("grpc_server_msg_sent_total", "Total number of gRPC stream messages sent by the server.", base);
  f->seconds = &r.Histogram(
      "grpc_server_handling_seconds",
      "Histogram of response latency (seconds) of gRPC that had been application-level handled by the server.", base,
      DefaultBuckets());
  auto make = [f](bool stream) {
    return [f, stream](const Context& ctx, rpc::ServerCall& call, const rpc::Handler& next) -> Status {
      MethodSeries& m = f->For(call.Info());
      Family::Add(*m.started, 1);
      // A unary call has exactly one request, counted before the handler runs. Its reply is
      // counted only on success, so a failed call adds 1 to started, received and handled but
      // nothing to sent.
      if (!stream) Family::Add(*m.received, 1);
      auto t0 = std::chrono::steady_clock::now();
      Status st = next(ctx);
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const int code = st.has_value() ? 0 : rpc::StatusCodeOf(st.error());
      if (!stream && code == 0) Family::Add(*m.sent, 1);
      if (stream) {
        // A stream's messages, as its stream counted them.
        Family::Add(*m.received, static_cast<double>(call.StreamMessagesReceived()));
        Family::Add(*m.sent, static_cast<double>(call.StreamMessagesSent()));
      }
      f->seconds->Observe(*m.seconds, elapsed);
      Family::Add(f->Handled(m, code), 1);
      return st;
    };
  };
  return {rpc::ServerOption{rpc::ServerOption::Kind::kUnaryChain, {make(false)}, {f}},
          rpc::ServerOption{rpc::ServerOption::Kind::kStreamChain, {make(true)}, {f}}};
}

HttpHandler InstrumentHandler(Registry& r, RouteFunc route, HttpHandler next) {
  std::vector<double> sizes;
  // Gives the bucket limits 100, 1000 and so on up to 1e9, eight in all.
  for (double s = 100; s <= 1e9; s *= 10) sizes.push_back(s);
  Family* duration = &r.Histogram("http_request_duration_seconds", "The HTTP request latencies in seconds.",
                                  {"service", "handler", "method", "code"}, DefaultBuckets());
  Family* size = &r.Histogram("http_response_size_bytes", "The size of the HTTP responses.",
                              {"service", "handler", "method", "code"}, sizes);
  Family* inflight =
      &r.Gauge("http_requests_inflight", "The number of inflight requests being handled at the same time.",
               {"service", "handler"});
  return [=, route = std::move(route), next = std::move(next)](HttpRequest& req, HttpResponse& resp) {
    // The route is asked for before the handler runs, because the in-flight gauge needs the label
    // by then. With no route function, every request is counted as unmatched.
    std::string handler = route ? route(req) : std::string();
    if (handler.empty()) handler = kUnmatchedRoute;
    const std::vector<std::string> key = {"", handler};
    inflight->Add(key, 1);
    auto t0 = std::chrono::steady_clock::now();
    next(req, resp);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Must use the same key as the increment above, or the gauge would never return to 0.
    inflight->Add(key, -1);
    // Built after the handler has run, since the status is known only then.
    const std::vector<std::string> labels = {"", handler, req.method, std::to_string(resp.status)};
    duration->Observe(labels, elapsed);
    size->Observe(labels, static_cast<double>(resp.body.size()));
  };
}

HttpHandler MetricsHandler(Registry& r) {
  Family* errors = &r.Counter("promhttp_metric_handler_errors_total",
                              "Total number of internal errors encountered by the promhttp metric handler.", {"cause"});
  // Adding 0 creates the series, so both causes appear with the value 0 from the first scrape on
  // instead of being absent until an error occurs.
  errors->Add({"encoding"}, 0);
  errors->Add({"gathering"}, 0);
  // Holds the registry by reference and gathers anew for each request, so the registry has to live
  // as long as the handler.
  return [&r](HttpRequest&, HttpResponse& resp) {
    resp.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    resp.body = r.Gather();
  };
}

}  // namespace ostrel::builder
