#pragma once
// The HTTP side of the host, without any HTTP library in sight: a path multiplexer with the usual
// subtree rules, and HttpServer (Boost.Beast inside http_server.cc) with a bounded thread pool,
// per-connection timeouts, TLS and graceful shutdown, over the HTTP records of internal/host/http.h.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/host/http.h"
#include "logger/logger.h"

namespace ostrel::builder {

// The host's HTTP records and handler type, under the names the builder's code and callers use.
using host::BodyLimitFunc;
using host::CanonicalHeaderKey;
using host::Headers;
using host::HttpHandler;
using host::HttpRequest;
using host::HttpResponse;
using host::kNoBodyLimit;
using host::ParseQuery;
using host::PathUnescape;
using host::QueryUnescape;
using host::RouteFunc;
using host::WriteTextError;

// Routes by path: a pattern ending in "/" names a subtree, any other pattern one path; the longest
// matching pattern wins. A request for a subtree's root without the slash is redirected to it (301).
class Mux {
 public:
  // `limit` gives the route's body cap; without one the route takes no body (kNoBodyLimit). `route`
  // names the pattern of a handler that routes further (a gateway router); without one the mux's
  // pattern is the route.
  void Handle(std::string pattern, HttpHandler handler, BodyLimitFunc limit = nullptr, RouteFunc route = nullptr);
  void ServeHTTP(HttpRequest& req, HttpResponse& resp) const;
  // The body cap of the route that would serve the request.
  size_t BodyLimit(const HttpRequest& head) const;
  // The pattern of the route that would serve the request; empty when none (or a redirect) answers.
  std::string RouteOf(const HttpRequest& head) const;
  // As a handler; the mux must outlive it.
  HttpHandler AsHandler() const;
  // As a body limit; the mux must outlive it.
  BodyLimitFunc AsBodyLimit() const;

 private:
  struct Entry {
    HttpHandler handler;
    BodyLimitFunc limit;
    RouteFunc route;
  };
  const Entry* Find(const std::string& path, size_t* len, const std::string** pattern = nullptr) const;
  // The pattern of the subtree whose root is `path` without its slash, or nullptr.
  const std::string* SubtreeOf(const std::string& path) const;
  std::map<std::string, Entry, std::less<>> routes_;
};

struct HttpServerConfig {
  std::string address;  // "host:port"; ":port" means every interface; port 0 picks one
  HttpHandler handler;
  // Zero means no limit. The read timeout covers a whole request, the header timeout its head (falling
  // back to the read timeout), the write timeout the answer, the idle timeout the wait between
  // requests on a kept-alive connection (falling back to the read timeout).
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  // The slowest a request body may arrive: a body that grows by less than this in any second of its
  // arrival (or by less than what is left of it) is cut off and its connection closed, rather than
  // held until the read timeout. 0 means no minimum (the gateways take theirs from the configuration).
  size_t min_body_bytes_per_second = 0;
  // TLS when both are set.
  std::string tls_cert_path;
  std::string tls_key_path;
  // Handler threads; 0 means the number of processors (at least 2).
  int threads = 0;
  // The request line and header fields of a request together, and likewise the trailer of a chunked
  // body: larger ones are answered 431 and the connection is closed.
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
  // The body cap of a request: body_limit when set, else max_body_bytes; never above the in-flight
  // budget. A larger body is answered 413 before it is read (a declared length at once, a chunked
  // body when it grows past the cap).
  BodyLimitFunc body_limit;
  size_t max_body_bytes = 4 << 20;
  // Connections open at once; one more is answered 503 and closed. 0 means no limit.
  size_t max_connections = 1024;
  // Connections one client address may hold open at once; one more is answered 503 and closed. 0
  // means no limit. The last sixteenth of max_connections is kept for addresses that hold fewer than
  // kFewConnections, so that addresses holding many cannot take every place from new clients.
  size_t max_connections_per_client = 128;
  // Bytes of request bodies that all requests being read or handled may hold together, charged as
  // the bytes arrive (not as a length declares them); a request whose body would go over it is
  // answered 503. 0 means no limit.
  size_t max_body_bytes_in_flight = 64 << 20;
  // The same bound for the requests of one client address. 0 means no limit.
  size_t max_body_bytes_per_client = 16 << 20;
  // Requests that have been handled longer than kSlowAfter are slow. A worker whose threads are all
  // held by slow requests is lent a thread of its own, so that its other connections go on being
  // served (a thread held long runs at a lowered priority from then on); at most this many threads
  // are lent at once. When none is left, of a worker whose threads are all held the request that came
  // last is ended and answered 503 with Retry-After: the server is full. 0 means no limit.
  size_t max_slow_requests = 64;
  // Where the failure of one connection is reported (the connection is closed, the server goes on).
  logger::Logger log;

  static constexpr size_t kDefaultMaxHeaderBytes = 64 << 10;
  static constexpr size_t kFewConnections = 4;
  static constexpr std::chrono::milliseconds kSlowAfter{10};
};

// "http: Server closed": what Serve returns after Shutdown or Close.
const Error& ErrServerClosed();

class HttpServer {
 public:
  // Binds the listener now, so a port that cannot be bound fails here ("listen tcp <addr>: ...").
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> New(HttpServerConfig config);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until Shutdown or Close, then returns ErrServerClosed.
  [[nodiscard]] Status Serve();
  // Stops accepting, closes idle connections and waits for running requests until ctx ends; fails with
  // the context's error when it ended first (the server then still runs those requests; call Close).
  [[nodiscard]] Status Shutdown(const Context& ctx);
  // Closes every connection at once and ends the contexts of the requests still being handled.
  void Close();

  int port() const;
  const std::string& address() const;
  bool tls() const;

  // Connections whose request is being read or answered.
  int BusyConnectionsForTesting() const;
  // Connections the server holds open, busy or idle.
  int OpenConnectionsForTesting() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::builder
