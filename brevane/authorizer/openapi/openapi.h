#pragma once
// The authorizer's OpenAPI document, served by the host at GET "/authorizer/openapi.json". The
// embedded document holds two substitutions, both in the server URL "{{.Scheme}}://{{.Host}}",
// rendered per request: the scheme from "X-Forwarded-Proto" when present and not empty, else "https"
// over TLS, else "http"; the host as the client gave it. Both values are written JSON-escaped, so a
// crafted Host header cannot break out of the string it lands in.

#include <string>
#include <string_view>

#include "internal/host/http.h"

namespace ostrel::authorizer::openapi {

// The document as embedded, placeholders included.
std::string_view Template();

// The document rendered for one scheme and host.
std::string Render(std::string_view scheme, std::string_view host);

// The scheme a request was made with, as the document names it.
std::string RequestScheme(const host::HttpRequest& req);

// Serves the rendered document with Content-Type "application/json".
void OpenAPIHandler(host::HttpRequest& req, host::HttpResponse& resp);

}  // namespace ostrel::authorizer::openapi
