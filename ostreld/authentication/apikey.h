#pragma once
// API-key authentication: the per-path rules of the "auth" section, the "basic <key>" credential, the
// gRPC interceptors that head every server's chain when keys are configured, a plain HTTP wrapper,
// and the wrapper of the console's configuration routes, which tells the handler whether the caller
// proved a key.
//
// A path whose options enable neither API keys nor anonymous access is closed: its calls are rejected.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "internal/grpc/call.h"
#include "logger/logger.h"
#include "ostreld/service/builder/http.h"
#include "pkg/config/config.h"

namespace ostrel::authentication {

// "E30007" authentication failed (Unauthenticated, HTTP 401): every rejected call gets it.
const errors::CodedError& ErrAuthenticationFailed();

// Splits "<scheme> <credential>" at the first blank; the scheme matches without regard to case.
// Errors: E30007 refined "Bad authorization string" (no blank) or "Request unauthenticated with
// expected scheme, expected: <scheme>".
[[nodiscard]] Result<std::string> ParseAuthHeader(std::string_view value, std::string_view scheme);

// Request-context values seen by the console's configuration handlers.
bool AuthEnabled(const Context& ctx);        // API keys apply to this request's path
bool AuthenticatedUser(const Context& ctx);  // the caller presented a configured key

class APIKeyAuthMiddleware final : public rpc::Middleware {
 public:
  // Keeps cfg (validated, read-only) for the middleware's life.
  APIKeyAuthMiddleware(std::shared_ptr<const config::AuthnConfig> cfg, logger::Logger log);

  // OK when the call may proceed; E30007 otherwise.
  [[nodiscard]] Status Authenticate(const Context& ctx, std::string_view path, std::string_view header) const;

  rpc::Interceptor Stream() override;
  rpc::Interceptor Unary() override;

  // Answers 401 with the quoted error text when Authenticate rejects the request.
  builder::HttpHandler Handler(builder::HttpHandler next) const;
  // The configuration routes' wrapper (see the file comment); decides with its own copy of `cfg`.
  builder::HttpHandler ConfigAuth(builder::HttpHandler next, config::AuthnConfig cfg) const;

 private:
  const std::shared_ptr<const config::AuthnConfig> cfg_;
  const logger::Logger logger_;
};

}  // namespace ostrel::authentication
