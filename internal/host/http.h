#pragma once
// The HTTP records of the host without any HTTP library in sight: request and response records with
// their header fields, the handler type, the body caps, and the helpers that read paths and queries.
// The API definitions write their handlers against them; the server program's HTTP server, router
// and gateway (ostreld/service/builder) serve them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"

namespace ostrel::host {

// "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// Header fields: names compare without regard to case and are kept in canonical form.
class Headers {
 public:
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Decodes %XX escapes (and, for queries, "+" as a blank). Fails on a malformed escape.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// Query parameters in order of appearance; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
// The same, failing on the first malformed pair with its unescaping error ("invalid URL escape %q").
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ParseQueryStrict(std::string_view raw_query);

struct HttpRequest {
  std::string method;     // "GET"
  std::string raw_path;   // the path as received, escapes kept
  std::string path;       // unescaped
  std::string raw_query;  // after "?", without it
  Headers headers;
  std::string body;
  std::string host;  // the "Host" header as received
  bool tls = false;
  std::string remote_addr;
  Context ctx;  // request-scoped values (set by wrappers)
  // When the server began to read the request: the deadlines of its handling count from here, so a
  // request that waited is not served as if it had just come.
  Clock::time_point arrival{};

  // What a router found for this request, kept by it for its other lookups of the same request (its
  // body limit, its route's name for the metrics, its handler), so that they match its routes once.
  // A router reads it only back for the same method and path.
  struct RouteMemo {
    const void* router = nullptr;
    size_t routes = 0;  // how many routes the router had
    std::string method, raw_path;
    size_t route = 0;  // the router's own index of what it found
    std::vector<std::pair<std::string, std::string>> params;
  };
  mutable RouteMemo route_memo;

  // The values of a query parameter.
  std::vector<std::string> Query(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // What the body's memory is charged to, when a handler charged it (a large answer): kept until the
  // answer has been written, or dropped.
  std::shared_ptr<void> held;
};

using HttpHandler = std::function<void(HttpRequest& req, HttpResponse& resp)>;

// The largest body a request may carry, decided from its head (method, path, headers; the body is
// still empty) before the body is read.
using BodyLimitFunc = std::function<size_t(const HttpRequest& head)>;
// The body cap of routes that take no body: a small stray body is read and ignored, a larger one
// refused.
inline constexpr size_t kNoBodyLimit = 64 << 10;

// The route pattern that would serve a request, decided from its head ("/api/v3/directory/object/
// {object_type}/{object_id}", "/ui/"); empty when no route matches. Metrics label requests by it, so
// that the number of label values stays that of the routes, whatever paths clients send.
using RouteFunc = std::function<std::string(const HttpRequest& head)>;

// Writes a plain-text error answer, as a standard library would ("404 page not found").
void WriteTextError(HttpResponse& resp, int status, std::string_view text);

}  // namespace ostrel::host
