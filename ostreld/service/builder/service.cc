/*
 * Builds the gRPC server and the optional HTTP/JSON gateway of one listen address, together with
 * the signal and the handlers used around them. An HTTP request passes CORS first, then the
 * metrics handler, then the mux, where the "/api/" route adds the field-mask handler in front of
 * the gateway router. The gRPC server has to exist before the gateway, because the router is given
 * a plain pointer to it and a channel into it. One mux is shared by the handler chain, the
 * body-limit callback and the Gateway record.
 */
#include "ostreld/service/builder/service.h"

#include <algorithm>

#include "errors/grpc_status.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "ostreld/service/builder/metrics.h"

namespace ostrel::builder {

void Signal::Raise() {
  {
    // The flag changes under the mutex, so a waiter that has just seen it false cannot fall asleep
    // after the notification and miss it.
    ostrel::MutexLock lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::Raised() const {
  ostrel::MutexLock lock(mu_);
  return raised_;
}

bool Signal::Wait(const Context& ctx) const {
  // The context's end wakes the waiter through the same condition variable.
  auto reg = ctx.OnDone([this] {
    // Taking the mutex closes the gap between a waiter's test of ctx.Done() and its going to
    // sleep; a notification sent in that gap would be lost.
    ostrel::MutexLock lock(mu_);
    cv_.notify_all();
  });
  // Locked only after the callback is registered, since the callback takes the same mutex and
  // would deadlock if it ran at once on this thread. Declared after reg, the lock is also released
  // before reg is destroyed.
  ostrel::UniqueLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return raised_ || ctx.Done(); });
  // If the signal was raised and the context has ended too, the signal wins.
  return raised_;
}

namespace {

bool OriginAllowed(const std::vector<std::string>& patterns, std::string_view origin) {
  for (const std::string& p : patterns) {
    if (p == "*") return true;
    size_t star = p.find('*');
    if (star == std::string::npos) {
      if (p == origin) return true;
      continue;
    }
    std::string_view pre = std::string_view(p).substr(0, star), post = std::string_view(p).substr(star + 1);
    // The length test comes first: it keeps the subtraction below from wrapping and stops prefix
    // and suffix from sharing characters, so "ab*ba" does not match "aba".
    if (origin.size() >= pre.size() + post.size() && origin.substr(0, pre.size()) == pre &&
        origin.substr(origin.size() - post.size()) == post) {
      return true;
    }
  }
  return false;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return EqualsIgnoreASCIICase(s, v); });
}

// Trims spaces and drops empty items: "a, ,b" gives "a" and "b".
std::vector<std::string> SplitHeaderList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last item, which no comma follows, is taken too.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      std::string_view item = s.substr(start, i - start);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

HttpHandler CORS(CORSOptions opts, HttpHandler next) {
  return [opts = std::move(opts), next = std::move(next)](HttpRequest& req, HttpResponse& resp) {
    const std::string origin(req.headers.Get("Origin"));
    if (req.method == "OPTIONS" && req.headers.Has("Access-Control-Request-Method")) {
      // Status and Vary are set before the checks, so a refused preflight also answers 204 and
      // differs only in lacking the Access-Control-Allow headers. Vary tells caches that the
      // answer depends on these request headers.
      resp.status = 204;
      resp.headers.Add("Vary", "Origin");
      resp.headers.Add("Vary", "Access-Control-Request-Method");
      resp.headers.Add("Vary", "Access-Control-Request-Headers");
      const std::string method(req.headers.Get("Access-Control-Request-Method"));
      if (origin.empty() || !OriginAllowed(opts.AllowedOrigins, origin) || !Contains(opts.AllowedMethods, method))
        return;
      std::vector<std::string> wanted = SplitHeaderList(req.headers.Get("Access-Control-Request-Headers"));
      for (const auto& h : wanted) {
        // A single header outside the list refuses the whole preflight.
        if (!Contains(opts.AllowedHeaders, h)) return;
      }
      resp.headers.Set("Access-Control-Allow-Origin", origin);
      std::string upper = method;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      resp.headers.Set("Access-Control-Allow-Methods", upper);
      if (!wanted.empty()) {
        std::string joined;
        for (const auto& h : wanted) joined += (joined.empty() ? "" : ", ") + CanonicalHeaderKey(h);
        resp.headers.Set("Access-Control-Allow-Headers", joined);
      }
      return;
    }
    resp.headers.Add("Vary", "Origin");
    // A request that fails this test is still passed on; its answer merely lacks the header that
    // lets a browser script of another origin read it.
    if (!origin.empty() && OriginAllowed(opts.AllowedOrigins, origin) && Contains(opts.AllowedMethods, req.method)) {
      resp.headers.Set("Access-Control-Allow-Origin", origin);
    }
    next(req, resp);
  };
}

HttpHandler FieldMaskHandler(HttpHandler next) {
  return [next = std::move(next)](HttpRequest& req, HttpResponse& resp) {
    auto masks = req.Query("fields.mask");
    // Only the first "fields.mask" value counts. The request's own Content-Type is replaced, which
    // has to happen before next runs.
    if (!masks.empty() && !masks.front().empty()) req.headers.Set("Content-Type", "application/json+masked");
    next(req, resp);
  };
}

ErrorStatusFunc CodedErrorHandler() {
  return [](const Context& ctx, int code, const std::string& details) {
    grpc::Status st(static_cast<grpc::StatusCode>(code), "", details);
    // Yields 0 when the error handler finds no status of its own.
    return errors::CustomErrorHandler(ctx, st).value_or(0);
  };
}

// Each list is filled independently, so configuring one leaves the defaults of the others in
// force.
void ApplyCORSDefaults(config::GatewayConfig& gw) {
  if (gw.AllowedHeaders.empty())
    gw.AllowedHeaders = {"Authorization", "Content-Type", "If-Match", "If-None-Match", "Depth"};
  if (gw.AllowedOrigins.empty()) {
    for (const char* scheme : {"http", "https"}) {
      for (const char* host : {"localhost", "127.0.0.1"}) {
        gw.AllowedOrigins.push_back(std::string(scheme) + "://" + host);
        gw.AllowedOrigins.push_back(std::string(scheme) + "://" + host + ":*");
      }
    }
  }
  if (gw.AllowedMethods.empty()) {
    gw.AllowedMethods = {"GET", "POST", "HEAD", "DELETE", "PUT", "PATCH", "PROPFIND", "MKCOL", "COPY", "MOVE"};
  }
}

ServiceFactory::ServiceFactory() { (void)ProcessRegistry(); }

Result<std::unique_ptr<Service>> ServiceFactory::CreateService(config::API& cfg, GRPCOptions grpc,
                                                               const GatewayOptions* gateway,
                                                               std::vector<std::function<void()>> cleanup) const {
  auto svc = std::make_unique<Service>();
  rpc::ServerConfig sc;
  sc.listen_address = cfg.GRPC.ListenAddress;
  if (cfg.GRPC.Certs.HasCert()) {
    sc.tls_cert_path = cfg.GRPC.Certs.Cert;
    sc.tls_key_path = cfg.GRPC.Certs.Key;
  }
  sc.options = std::move(grpc.ServerOptions);
  // The registrations fill sc.services, so they must run before sc is moved into the server.
  if (grpc.Registrations) grpc.Registrations(sc.services);
  OSTREL_ASSIGN_OR_RETURN(svc->Server, rpc::Server::New(std::move(sc)));

  // Without gateway options or a gateway address, svc->Gateway stays null and only gRPC is served.
  if (gateway != nullptr && !cfg.Gateway.ListenAddress.empty()) {
    config::GatewayConfig& gw = cfg.Gateway;
    ApplyCORSDefaults(gw);
    auto g = std::make_unique<Gateway>();
    GatewayRouterOptions ro;
    ro.allowed_headers = gw.AllowedHeaders;
    // The router gets canonical names; CORS below keeps the configured spelling, as it compares
    // without regard to case.
    for (auto& h : ro.allowed_headers) h = CanonicalHeaderKey(h);
    ro.error_handler = gateway->ErrorHandler;
    // Zero or a negative setting means no limit; the router and the HTTP server get the same
    // value.
    const size_t ro_max_body = gw.MaxRequestBodyBytes > 0 ? static_cast<size_t>(gw.MaxRequestBodyBytes) : SIZE_MAX;
    ro.max_body_bytes = ro_max_body;
    // The gateway reaches its gRPC server in-process: unary calls run on the HTTP thread through the
    // server's interceptor chain, streaming calls cross the in-process channel; the server's transport
    // security (with or without a CA) never stands in the way.
    ro.local_server = svc->Server.get();
    g->Router = NewGatewayRouter(std::move(ro), svc->Server->InProcessChannel());
    if (gateway->Registrations) {
      OSTREL_RETURN_IF_ERROR(
          gateway->Registrations(Context::Background(), *g->Router, "dns:///" + cfg.GRPC.ListenAddress));
    }
    g->Mux = std::make_shared<Mux>();
    GatewayRouter* router = g->Router.get();
    g->Mux->Handle("/", router->AsHandler(), router->AsBodyLimit(), router->AsRouteFunc());
    g->Mux->Handle("/api/", FieldMaskHandler(router->AsHandler()), router->AsBodyLimit(), router->AsRouteFunc());
    std::shared_ptr<Mux> mux = g->Mux;
    // CORS is outermost, so the preflights it answers itself never reach the metrics handler or
    // the mux.
    HttpHandler chain = CORS(CORSOptions{gw.AllowedOrigins, gw.AllowedMethods, gw.AllowedHeaders},
                             InstrumentHandler(
                                 ProcessRegistry(), [mux](const HttpRequest& head) { return mux->RouteOf(head); },
                                 [mux](HttpRequest& req, HttpResponse& resp) { mux->ServeHTTP(req, resp); }));
    HttpServerConfig hc;
    hc.address = gw.ListenAddress;
    hc.handler = std::move(chain);
    hc.read_timeout = gw.ReadTimeout;
    hc.read_header_timeout = gw.ReadHeaderTimeout;
    hc.write_timeout = gw.WriteTimeout;
    hc.idle_timeout = gw.IdleTimeout;
    // The bounds on what the gateway's clients may make it hold (0: no limit).
    hc.max_connections = static_cast<size_t>(std::max<int64_t>(gw.MaxConnections, 0));
    hc.max_body_bytes_in_flight = static_cast<size_t>(std::max<int64_t>(gw.MaxBodyBytesInFlight, 0));
    hc.max_connections_per_client = static_cast<size_t>(std::max<int64_t>(gw.MaxConnectionsPerClient, 0));
    hc.max_body_bytes_per_client = static_cast<size_t>(std::max<int64_t>(gw.MaxBodyBytesPerClient, 0));
    hc.max_slow_requests = static_cast<size_t>(std::max<int64_t>(gw.MaxSlowRequests, 0));
    // As above, the clamp comes before the cast: a setting of -1 would otherwise become a huge
    // unsigned number, here a rate that no client could reach.
    hc.min_body_bytes_per_second = static_cast<size_t>(std::max<int64_t>(gw.MinBodyBytesPerSecond, 0));
    hc.max_body_bytes = ro_max_body;
    hc.body_limit = [mux](const HttpRequest& head) { return mux->BodyLimit(head); };
    hc.log = gateway->Log;
    if (gw.Certs.HasCert()) {
      gw.HTTP = false;
      hc.tls_cert_path = gw.Certs.Cert;
      hc.tls_key_path = gw.Certs.Key;
      g->Certs = gw.Certs;
    } else {
      gw.HTTP = true;
    }
    OSTREL_ASSIGN_OR_RETURN(g->Server, HttpServer::New(std::move(hc)));
    svc->Gateway = std::move(g);
  }
  // Copied only now, so that the stored settings include the CORS defaults and the HTTP flag
  // written above.
  svc->Config = cfg;
  svc->Cleanup = std::move(cleanup);
  return svc;
}

}  // namespace ostrel::builder
