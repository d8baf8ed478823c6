#pragma once
// The server's metrics: the process-wide registry, the process's own figures, and the interceptors
// and HTTP layer that record the gRPC servers' and gateways' traffic. Every type here is safe for concurrent use.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/thread_annotations.h"
#include "internal/grpc/call.h"
#include "internal/metrics/metrics.h"
#include "ostreld/service/builder/http.h"

namespace ostrel::builder {

// The registry and its families live in internal/metrics, where the engine's collectors use them too.
using Family = metrics::Family;
using Registry = metrics::Registry;
using metrics::DefaultBuckets;

// The process-wide registry shared by every server. Never destroyed.
Registry& ProcessRegistry();

// Registers the process figures (CPU time, memory, open files, start time) and the build information.
void RegisterProcessCollectors(Registry& r);

// The interceptors that count started and handled calls and time them ("grpc_server_*").
rpc::ServerOptions GRPCMetricsOptions(Registry& r);

// The HTTP metrics layer of the gateways: "http_request_duration_seconds", "http_response_size_bytes"
// and "http_requests_inflight", labelled ("handler") by the pattern of the route that serves the
// request, never by its path: every path that no route matches counts under kUnmatchedRoute.
HttpHandler InstrumentHandler(Registry& r, RouteFunc route, HttpHandler next);
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// "/metrics": the registry's exposition text.
HttpHandler MetricsHandler(Registry& r);

}  // namespace ostrel::builder
