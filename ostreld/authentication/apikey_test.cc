/*
 * Runs the API-key rules on the configuration WithKeys builds: header parsing alone, then
 * Authenticate's verdict by path and header, then the two HTTP wrappers. The wrapped handlers
 * leave a trace when they run, so a refused request can be seen to have stopped before them.
 */
#include "ostreld/authentication/apikey.h"

#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace ostrel::authentication {
namespace {

config::AuthnConfig WithKeys() {
  config::AuthnConfig a;
  a.APIKeys = {{"k1", ""}, {"AbC", ""}};
  // The pair is {API key, anonymous}: by default a key is needed, and an override replaces the
  // pair for the paths under its prefix.
  a.Options.Default = {true, false};
  // "/closed.v1" covers "/closed.v1.Svc/M", while "/closed.v1x.Svc/M" falls back to the default.
  // The reflection path is in lower case here, yet must match the mixed-case method name in the
  // cases below.
  a.Options.Overrides = {
      {{"/grpc.reflection.v1alpha.serverreflection/serverreflectioninfo"}, {false, true}},
      {{"/closed.v1"}, {false, false}},
      {{"/open.v1"}, {true, true}},
  };
  return a;
}

TEST(ParseAuthHeader, Forms) {
  EXPECT_THAT(ParseAuthHeader("BaSiC k1", "basic"), IsOkAndHolds(std::string("k1")));
  EXPECT_THAT(ParseAuthHeader("basic  k1", "basic"), IsOkAndHolds(std::string(" k1")));
  EXPECT_THAT(ParseAuthHeader("basic", "basic"), HasMessage("E30007 authentication failed: Bad authorization string"));
  EXPECT_THAT(
      ParseAuthHeader("bearer tok", "basic"),
      HasMessage("E30007 authentication failed: Request unauthenticated with expected scheme, expected: basic"));
}

TEST(Authenticate, Decisions) {
  APIKeyAuthMiddleware m(std::make_shared<config::AuthnConfig>(WithKeys()), logger::Logger());
  struct Case {
    std::string path, header;
    bool ok;
  };
  const Case cases[] = {
      {"/pkg.Svc/M", "basic k1", true},
      {"/pkg.Svc/M", "Basic AbC", true},
      {"/pkg.Svc/M", "basic abc", false},  // keys keep their case
      {"/pkg.Svc/M", "", false},
      {"/pkg.Svc/M", "bearer k1", false},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "", true},
      {"/closed.v1.Svc/M", "basic k1", false},  // neither keys nor anonymous: closed
      {"/closed.v1x.Svc/M", "basic k1", true},  // not on a segment boundary
      {"/open.v1.Svc/M", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.header);
    Status st = m.Authenticate(Context::Background(), c.path, c.header);
    if (c.ok) {
      EXPECT_THAT(st, IsOk());
    } else {
      // The exact text matters: a refusal does not tell whether the key, the scheme or the path
      // was at fault.
      EXPECT_THAT(st, HasMessage("E30007 authentication failed"));
    }
  }
}

TEST(ConfigAuth, TellsTheHandlerWhetherTheCallerProvedAKey) {
  APIKeyAuthMiddleware m(std::make_shared<config::AuthnConfig>(WithKeys()), logger::Logger());
  std::string seen;
  auto h = m.ConfigAuth(
      [&](builder::HttpRequest& req, builder::HttpResponse&) {
        seen = std::string(AuthEnabled(req.ctx) ? "enabled" : "off") + "/" +
               (AuthenticatedUser(req.ctx) ? "user" : "anon");
      },
      WithKeys());
  struct Case {
    std::string path, header;
    int status;
    std::string seen, body;
  };
  // An empty seen means the handler was not reached. "basic nope" parses and fails the lookup,
  // while "k1" has no blank and fails the parse, hence the two bodies.
  const Case cases[] = {
      {"/api/v2/config", "", 200, "enabled/anon", ""},
      {"/api/v2/config", "basic k1", 200, "enabled/user", ""},
      {"/api/v2/config", "basic nope", 401, "", "The API key is invalid."},
      {"/api/v2/config", "k1", 401, "", "Invalid authorization header. expected 'basic' scheme."},
      {"/open.v1/x", "", 200, "off/anon", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The cases share seen, so without this a refused one would show the value left by the case
    // before.
    seen.clear();
    builder::HttpRequest req;
    req.path = c.path;
    if (!c.header.empty()) req.headers.Set("Authorization", c.header);
    builder::HttpResponse resp;
    h(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST(Handler, RejectsWithQuotedError) {
  APIKeyAuthMiddleware m(std::make_shared<config::AuthnConfig>(WithKeys()), logger::Logger());
  auto h = m.Handler([](builder::HttpRequest&, builder::HttpResponse& r) { r.body = "ok"; });
  builder::HttpRequest req;
  req.path = "/x";
  builder::HttpResponse resp;
  // "/x" has no override and the request no header, so the default asks for a key; a body of "ok"
  // would mean the wrapped handler had run.
  h(req, resp);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, "\"E30007 authentication failed\"\n");
}

}  // namespace
}  // namespace ostrel::authentication
