/*
 * Checks the choice of scheme, the handler's complete response and the escaping of a hostile host
 * value, comparing against the embedded document itself.
 */
#include "brevane/authorizer/openapi/openapi.h"

#include <gtest/gtest.h>

namespace ostrel::authorizer::openapi {
namespace {

TEST(OpenAPI, SchemeComesFromTheForwardedHeaderThenTheTransport) {
  struct Case {
    // Null leaves the header unset, while "" sets it empty; both must fall back to the transport.
    const char* forwarded;
    bool tls;
    const char* want;
  } cases[] = {{"https", false, "https"},
               {nullptr, false, "http"},
               {nullptr, true, "https"},
               {"", true, "https"},
               {"http", true, "http"}};
  for (const auto& c : cases) {
    host::HttpRequest req;
    req.tls = c.tls;
    if (c.forwarded != nullptr) req.headers.Set("X-Forwarded-Proto", c.forwarded);
    EXPECT_EQ(RequestScheme(req), c.want) << (c.forwarded ? c.forwarded : "-") << " tls=" << c.tls;
  }
}

TEST(OpenAPI, HandlerRendersTheServerURLAsJSON) {
  host::HttpRequest req;
  req.host = "localhost:8383";
  req.headers.Set("X-Forwarded-Proto", "https");
  host::HttpResponse resp;
  OpenAPIHandler(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  EXPECT_NE(resp.body.find(R"("url": "https://localhost:8383")"), std::string::npos);
  // No opening braces may remain, so a placeholder that Render does not know would fail here.
  EXPECT_EQ(resp.body.find("{{"), std::string::npos);
  EXPECT_NE(Template().find("{{.Scheme}}://{{.Host}}"), std::string::npos);
}

TEST(OpenAPI, CraftedHostCannotLeaveItsString) {
  std::string doc = Render("http", "evil\",\"x\":\"<y>");
  EXPECT_NE(doc.find(R"("url": "http://evil\",\"x\":\"\u003cy\u003e")"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::authorizer::openapi
