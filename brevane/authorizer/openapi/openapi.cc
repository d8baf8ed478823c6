/*
 * Fills the scheme and host of a request into the embedded document and serves it as JSON. The
 * handler picks the scheme, Render copies the template while replacing the two placeholders, and
 * each value passes through the JSON escaper first.
 */
#include "brevane/authorizer/openapi/openapi.h"
#include "internal/core/text.h"

#include <cstdio>

namespace ostrel::authorizer::openapi {

extern const std::string_view kDocumentTemplate;

namespace {

// The text of a JSON string without its quotes (HTML-safe, bytes kept as they are).
void AppendEscaped(std::string& out, std::string_view s) {
  const std::string quoted = ostrel::JSONString(s, {.html_safe = true, .keep_invalid_utf8 = true});
  // Drops the surrounding quotes, since the template has its own: a quoted text of 5 bytes yields
  // the 3 from index 1.
  out.append(quoted, 1, quoted.size() - 2);
}

constexpr std::string_view kScheme = "{{.Scheme}}";
constexpr std::string_view kHost = "{{.Host}}";

}  // namespace

std::string_view Template() { return kDocumentTemplate; }

std::string Render(std::string_view scheme, std::string_view host) {
  std::string_view t = kDocumentTemplate;
  std::string out;
  out.reserve(t.size() + scheme.size() + host.size());
  size_t pos = 0;
  while (pos < t.size()) {
    size_t open = t.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(t.substr(pos));
      break;
    }
    out.append(t.substr(pos, open - pos));
    std::string_view rest = t.substr(open);
    if (rest.substr(0, kScheme.size()) == kScheme) {
      AppendEscaped(out, scheme);
      // The scan resumes behind the placeholder in the template, so a value that itself contains
      // "{{.Host}}" is not expanded again.
      pos = open + kScheme.size();
    } else if (rest.substr(0, kHost.size()) == kHost) {
      AppendEscaped(out, host);
      pos = open + kHost.size();
    } else {
      // Other braces are copied as they are; stepping over both keeps the loop moving forward.
      out.append("{{");
      pos = open + 2;
    }
  }
  return out;
}

std::string RequestScheme(const host::HttpRequest& req) {
  std::string_view fwd = req.headers.Get("X-Forwarded-Proto");
  if (!fwd.empty()) return std::string(fwd);
  return req.tls ? "https" : "http";
}

void OpenAPIHandler(host::HttpRequest& req, host::HttpResponse& resp) {
  resp.headers.Set("Content-Type", "application/json");
  resp.status = 200;
  resp.body = Render(RequestScheme(req), req.host);
}

}  // namespace ostrel::authorizer::openapi
