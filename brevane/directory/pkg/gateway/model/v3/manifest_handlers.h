#pragma once
// The manifest's REST face on "/api/v3/directory/manifest": DELETE is the Model service's own HTTP
// rule; HEAD, GET and POST are written here because GetManifest answers with a stream and
// SetManifest takes one.
//
// GET answers the stored manifest as YAML ("application/yaml"), or the model built from it as JSON
// when "Brevane-Manifest-Request" asks for "model-only", with "ETag" and "Brevane-Updated-At"; HEAD
// answers the headers alone. A conditional request ("If-None-Match") without content answers 304
// only when one of its tags matches the manifest's. The answer is assembled from the whole stream,
// so a stream that fails part way answers the call's error, never a truncated manifest. POST
// streams the body to SetManifest in pieces of at most 65536 bytes; a failed upload is cancelled,
// not committed.

#include <string>
#include <string_view>

#include "internal/core/result.h"
#include "internal/host/gateway.h"

namespace ostrel::directory::gateway {

inline constexpr std::string_view kManifestPath = "/api/v3/directory/manifest";
inline constexpr size_t kManifestChunkSize = 65536;

// Adds the DELETE route (the service's HTTP rule), then HEAD, GET and POST, in that order.
[[nodiscard]] Status RegisterModelHandlers(host::GatewayRouter& router);

// "Thu, 01 Jan 1970 00:00:00 GMT" for the seconds since the epoch.
std::string HTTPDate(int64_t seconds);
// Whether an "If-None-Match" value (a list of tags, quoted or not, weak or strong, or "*") names
// `etag`.
bool IfNoneMatchHas(std::string_view header, std::string_view etag);

}  // namespace ostrel::directory::gateway
