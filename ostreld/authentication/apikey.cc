/*
 * Decides from a path's options and the key in the authorization header whether a request may go
 * on. Decide holds the rule, Authenticate turns its verdict into a Status, and the gRPC
 * interceptors and the HTTP Handler both go through Authenticate. ConfigAuth walks the options by
 * itself, since it also lets some callers through unproved and reports what they proved. It does
 * so in two request-context values, which AuthEnabled and AuthenticatedUser read back.
 */
#include "ostreld/authentication/apikey.h"

#include <cctype>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "internal/headers/headers.h"

namespace ostrel::authentication {

namespace {
const ContextKey<bool> kAuthEnabled{"AuthEnabled"};
const ContextKey<bool> kAuthenticatedUser{"AuthenticatedUser"};
constexpr std::string_view kScheme = "basic";

void Unauthorized(builder::HttpResponse& resp, std::string_view message) {
  resp.status = 401;
  resp.body = std::string(message);
}

enum class Verdict { kAccept, kReject };

// The decision shared by the gRPC interceptors and the HTTP wrapper.
Verdict Decide(const config::AuthnConfig& cfg, std::string_view path, std::string_view header,
               const logger::Logger& log) {
  const config::Options& opts = cfg.Options.ForPath(path);
  // Anonymous access is tested first, so on such a path a malformed or unknown key is accepted
  // like no key at all.
  if (opts.EnableAnonymous) return Verdict::kAccept;
  if (!cfg.APIKeys.empty() && opts.EnableAPIKey) {
    auto key = ParseAuthHeader(header, kScheme);
    if (!key) {
      // The cause goes to the trace log alone: Authenticate answers with the plain E30007
      // whichever way the key failed.
      log.Trace().Err(key.error()).Msg("failed to parse basic auth header");
      return Verdict::kReject;
    }
    return cfg.APIKeys.count(*key) > 0 ? Verdict::kAccept : Verdict::kReject;
  }
  // Neither keys nor anonymous access enabled for this path: it is closed.
  if (!opts.EnableAPIKey) return Verdict::kReject;
  return Verdict::kAccept;
}
}  // namespace

const errors::CodedError& ErrAuthenticationFailed() {
  // Allocated once and never deleted, so the returned reference stays valid even during static
  // destruction.
  static const auto* e = new errors::CodedError(errors::NewBrevaneError("E30007", 16, 401, "authentication failed"));
  return *e;
}

Result<std::string> ParseAuthHeader(std::string_view value, std::string_view scheme) {
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return Unexpected(ErrAuthenticationFailed().Msg("Bad authorization string"));
  if (!EqualsIgnoreASCIICase(value.substr(0, blank), scheme)) {
    return Unexpected(
        ErrAuthenticationFailed().Msgf("Request unauthenticated with expected scheme, expected: %s", scheme));
  }
  // Everything after the first blank is the credential, further blanks included: "basic " gives an
  // empty string, not an error.
  return std::string(value.substr(blank + 1));
}

bool AuthEnabled(const Context& ctx) {
  const bool* v = ctx.Value(kAuthEnabled);
  return v != nullptr && *v;
}

bool AuthenticatedUser(const Context& ctx) {
  const bool* v = ctx.Value(kAuthenticatedUser);
  return v != nullptr && *v;
}

APIKeyAuthMiddleware::APIKeyAuthMiddleware(std::shared_ptr<const config::AuthnConfig> cfg, logger::Logger log)
    : cfg_(std::move(cfg)), logger_(std::move(log)) {}

Status APIKeyAuthMiddleware::Authenticate(const Context&, std::string_view path, std::string_view header) const {
  if (Decide(*cfg_, path, header, logger_) == Verdict::kReject) return Unexpected(ErrAuthenticationFailed());
  return OkStatus();
}

rpc::Interceptor APIKeyAuthMiddleware::Unary() {
  // The lambda holds a bare this, as Handler's does, so the middleware must outlive every chain
  // that holds the interceptor.
  return [this](const Context& ctx, rpc::ServerCall& call, const rpc::Handler& next) -> Status {
    const rpc::CallInfo& info = call.Info();
    OSTREL_RETURN_IF_ERROR(
        Authenticate(ctx, info.full_method, rpc::FirstMetadata(info.metadata, headers::kAuthorizationMetadata)));
    return next(ctx);
  };
}

// The check needs just the method name and the metadata, both read before next runs, so a stream
// is settled once, at its start.
rpc::Interceptor APIKeyAuthMiddleware::Stream() { return Unary(); }

builder::HttpHandler APIKeyAuthMiddleware::Handler(builder::HttpHandler next) const {
  return [this, next = std::move(next)](builder::HttpRequest& req, builder::HttpResponse& resp) {
    if (auto st = Authenticate(req.ctx, req.path, req.headers.Get(headers::kAuthorization)); !st) {
      Unauthorized(resp, Quote(st.error().message()) + "\n");
      return;
    }
    next(req, resp);
  };
}

builder::HttpHandler APIKeyAuthMiddleware::ConfigAuth(builder::HttpHandler next, config::AuthnConfig cfg) const {
  // Captures no this: options and keys come from the captured cfg, so the returned handler does
  // not depend on the middleware's life.
  return [next = std::move(next), cfg = std::move(cfg)](builder::HttpRequest& req, builder::HttpResponse& resp) {
    const config::Options& opts = cfg.Options.ForPath(req.path);
    const std::string_view header = req.headers.Get(headers::kAuthorization);
    // Only a caller who presented a configured key counts as authenticated: stored credentials are
    // never handed to anonymous callers, even where anonymous access is allowed.
    auto proved_key = [&] {
      if (cfg.APIKeys.empty() || header.empty()) return false;
      auto key = ParseAuthHeader(header, kScheme);
      return key.has_value() && cfg.APIKeys.count(*key) > 0;
    };
    bool enabled = false;
    bool authenticated = false;
    if (opts.EnableAnonymous) {
      // enabled stays false here even when a key is proved, and a wrong key is not refused: it
      // leaves the caller anonymous.
      authenticated = proved_key();
    } else if (!cfg.APIKeys.empty() && opts.EnableAPIKey) {
      enabled = true;
      // Unlike in Decide, a missing header is no refusal: the handler runs with enabled true and
      // authenticated false. A header that is present must hold a configured key.
      if (!header.empty()) {
        auto key = ParseAuthHeader(header, kScheme);
        if (!key) return Unauthorized(resp, "Invalid authorization header. expected 'basic' scheme.");
        if (cfg.APIKeys.count(*key) == 0) return Unauthorized(resp, "The API key is invalid.");
        authenticated = true;
      }
    } else if (!opts.EnableAPIKey) {
      return Unauthorized(resp, "The API key is invalid.");
    }
    req.ctx = WithValue(WithValue(req.ctx, kAuthEnabled, enabled), kAuthenticatedUser, authenticated);
    next(req, resp);
  };
}

}  // namespace ostrel::authentication
