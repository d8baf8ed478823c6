#pragma once
// Names of the request headers the server and its clients exchange.

#include <string_view>

namespace ostrel::headers {

// The request id: the HTTP header and context key form, and the gRPC metadata form (metadata keys are
// lower case).
inline constexpr std::string_view kRequestID = "Brevane-Request-Id";
inline constexpr std::string_view kRequestIDMetadata = "brevane-request-id";

// Credentials: the HTTP header and its gRPC metadata form.
inline constexpr std::string_view kAuthorization = "Authorization";
inline constexpr std::string_view kAuthorizationMetadata = "authorization";

// A service sets this header metadata to choose the HTTP status of a gateway answer.
inline constexpr std::string_view kHTTPCodeMetadata = "x-http-code";

}  // namespace ostrel::headers
