#include "ostreld/app/handlers/handlers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brevane/authorizer/openapi/openapi.h"
#include "ostreld/app/handlers/openapi_doc.h"
#include "ostreld/authentication/apikey.h"

namespace ostrel::handlers {
namespace {

config::Config Sample() {
  config::Config cfg;
  cfg.DirectoryResolver.Address = "0.0.0.0:9292";
  cfg.DirectoryResolver.APIKey = "dirkey";
  auto& s = cfg.APIConfig.Services;
  s["console"].GRPC.ListenAddress = "0.0.0.0:8081";
  s["console"].Gateway.ListenAddress = "0.0.0.0:8080";
  s["authorizer"].GRPC.ListenAddress = "0.0.0.0:8282";
  s["authorizer"].Gateway.ListenAddress = "0.0.0.0:8383";
  s["authorizer"].Gateway.Certs = {"c.pem", "k.pem", ""};
  cfg.Auth.APIKeys = {{"azkey", ""}};
  return cfg;
}

TEST(PrepareConfig, Addresses) {
  config::Config cfg = Sample();
  OstrelCfg c = PrepareConfig(cfg);
  EXPECT_EQ(c.AuthorizerServiceURL, "https://localhost:8383");
  EXPECT_FALSE(cfg.APIConfig.Services["authorizer"].Gateway.HTTP);
  EXPECT_EQ(c.ConsoleURL, "http://localhost:8080");
  EXPECT_EQ(c.DirectoryServiceURL, "https://localhost");
  EXPECT_EQ(c.AuthorizerAPIKey, "azkey");
  EXPECT_EQ(c.DirectoryAPIKey, "dirkey");
  cfg.APIConfig.Services["console"].Gateway.FQDN = "console.example:443";
  EXPECT_EQ(PrepareConfig(cfg).ConsoleURL, "console.example:443");
  // A reader on the directory's own address is the directory the console uses.
  cfg.APIConfig.Services["reader"].GRPC.ListenAddress = "0.0.0.0:9292";
  cfg.APIConfig.Services["reader"].Gateway.ListenAddress = "0.0.0.0:9393";
  c = PrepareConfig(cfg);
  EXPECT_EQ(c.DirectoryReaderServiceURL, "http://localhost:9393");
  EXPECT_EQ(c.DirectoryServiceURL, "http://localhost:9393");
}

TEST(ConfigHandlerV2, KeysOnlyForCallersWithAKey) {
  config::Config cfg = Sample();
  OstrelCfg c = PrepareConfig(cfg);
  authentication::APIKeyAuthMiddleware auth(std::make_shared<config::AuthnConfig>(cfg.Auth), logger::Logger());
  config::AuthnConfig a = cfg.Auth;
  a.Options.Default = {true, false};
  auto h = auth.ConfigAuth(ConfigHandlerV2(c), a);
  builder::HttpRequest anon;
  anon.path = "/api/v2/config";
  builder::HttpResponse r1;
  h(anon, r1);
  EXPECT_EQ(
      r1.body,
      R"({"readOnly":true,"authenticationType":"apiKey","configs":[{"authorizerServiceUrl":"https://localhost:8383",)"
      R"("authorizerApiKey":"","directoryServiceUrl":"https://localhost","directoryApiKey":"","configType":"auto",)"
      R"("name":"Ostrel Config","address":"http://localhost:8080/api/v2/config"}]})");
  EXPECT_EQ(r1.headers.Get("Content-Type"), "application/json");
  builder::HttpRequest keyed = anon;
  keyed.headers.Set("Authorization", "basic azkey");
  builder::HttpResponse r2;
  h(keyed, r2);
  EXPECT_NE(r2.body.find(R"("authorizerApiKey":"azkey")"), std::string::npos);
  EXPECT_NE(r2.body.find(R"("directoryApiKey":"dirkey")"), std::string::npos);
  // The authorizers list: the URL for everyone, the key only for a caller who proved one.
  auto list = auth.ConfigAuth(AuthorizersHandler(c), a);
  builder::HttpResponse r5, r6;
  list(anon, r5);
  EXPECT_EQ(r5.body, R"({"results":[{"name":"authorizer","url":"https://localhost:8383","apiKey":""}]})");
  list(keyed, r6);
  EXPECT_EQ(r6.body, R"({"results":[{"name":"authorizer","url":"https://localhost:8383","apiKey":"azkey"}]})");
  // With no keys configured, nobody proves a key, so the stored directory credential is never served.
  config::AuthnConfig none;
  none.Options.Default = {false, true};
  auto open = auth.ConfigAuth(ConfigHandlerV2(c), none);
  builder::HttpResponse r3;
  open(anon, r3);
  EXPECT_NE(r3.body.find(R"("authenticationType":"anonymous")"), std::string::npos);
  EXPECT_NE(r3.body.find(R"("directoryApiKey":"")"), std::string::npos);
}

TEST(WellKnownAndOpenAPI, UseRequestSchemeAndHostSafely) {
  builder::HttpRequest req;
  req.host = "pdp.example:8383";
  req.headers.Set("X-Forwarded-Proto", "https");
  builder::HttpResponse resp;
  WellKnownConfigHandler()(req, resp);
  EXPECT_EQ(resp.body.rfind(R"({"policy_decision_point":"https://pdp.example:8383",)", 0), 0u) << resp.body;
  EXPECT_NE(resp.body.find(R"("search_action_endpoint":"https://pdp.example:8383/access/v1/search/action"})"),
            std::string::npos);
  EXPECT_EQ(resp.body.back(), '\n');

  auto doc = std::make_shared<const std::string>(R"({"servers":[{"url":"{{.Scheme}}://{{.Host}}"}]})");
  builder::HttpRequest evil;
  evil.host = R"(x"},{"url":"https://attacker)";
  builder::HttpResponse r2;
  OpenAPIHandler(doc)(evil, r2);
  EXPECT_EQ(r2.body, R"({"servers":[{"url":"http://x\"},{\"url\":\"https://attacker"}]})");
  builder::HttpResponse r3;
  OpenAPIHandler(nullptr)(evil, r3);
  EXPECT_EQ(r3.status, 404);
  // A template action the handler cannot fill: the document is not served half-filled.
  builder::HttpResponse r4;
  OpenAPIHandler(std::make_shared<const std::string>(R"({"url":"{{.Scheme}}://{{.Host}}","v":"{{.Version}}"})"))(req,
                                                                                                                 r4);
  EXPECT_EQ(r4.status, 500);
  EXPECT_EQ(r4.body, "Internal Server Error\n");
}

TEST(ConsoleFileHandler, IndexForUiPagesAssetsByName) {
  ConsoleFiles files = {{"index.html", "<html>"}, {"assets/app.js", "js"}, {"assets/img/logo.svg", "<svg/>"}};
  auto h = ConsoleFileHandler(files);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c :
       {Case{"/ui/directory/model", 200, "<html>"}, Case{"/assets/app.js", 200, "js"},
        Case{"/assets/missing.js", 404, ""}, Case{"/ui/", 404, ""}, Case{"/assets/../../etc/passwd", 404, ""},
        Case{"/assets/", 200, "<pre>\n<a href=\"app.js\">app.js</a>\n<a href=\"img/\">img/</a>\n</pre>\n"},
        Case{"/assets/img", 301, ""}}) {
    SCOPED_TRACE(c.path);
    builder::HttpRequest req;
    req.path = c.path;
    builder::HttpResponse resp;
    h(req, resp);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(resp.body, c.body);
    }
  }
}

// The directory document's component schemas: its messages under their full names and the status
// record, each of them referenced from somewhere in the document.
TEST(OpenAPIDocuments, DirectorySchemasAreItsMessages) {
  const std::string& doc = DirectoryOpenAPI();
  const size_t at = doc.find("\n    \"schemas\": {\n");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> names;
  std::istringstream lines(doc.substr(at + 1));
  std::string line;
  std::getline(lines, line);  // "schemas": {
  while (std::getline(lines, line) && line.rfind("    }", 0) != 0) {
    if (line.rfind("      \"", 0) == 0) names.push_back(line.substr(7, line.find('"', 7) - 7));
  }
  EXPECT_EQ(names.size(), 20u) << ::testing::PrintToString(names);
  for (const std::string& n : names) {
    EXPECT_TRUE(n.rfind("brevane.directory.", 0) == 0 || n == "google.rpc.Status") << n;
    EXPECT_NE(doc.find("\"#/components/schemas/" + n + "\""), std::string::npos) << n << " is never referenced";
  }
}

// The three documents the server serves, checked by the OpenAPI validator of tools/openapi (installed
// by scripts/setup). Without it the test is skipped on a developer's machine and fails in CI.
TEST(OpenAPIDocuments, AreValidOpenAPI31) {
  namespace fs = std::filesystem;
  const char* src = std::getenv("OSTREL_TEST_SRCDIR");
  ASSERT_NE(src, nullptr);
  const fs::path tools = fs::path(src) / ".." / "tools" / "openapi";
  if (!fs::exists(tools / "node_modules" / "@apidevtools" / "swagger-parser")) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "the OpenAPI validator is not installed: run scripts/setup";
    GTEST_SKIP() << "the OpenAPI validator is not installed: run scripts/setup";
  }
  ASSERT_FALSE(DirectoryOpenAPI().empty());
  ASSERT_FALSE(AccessOpenAPI().empty());
  const fs::path dir = fs::temp_directory_path() / ("ostrel-openapi-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string files;
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"authorizer.json", std::string(authorizer::openapi::Template())},
        {"directory.json", DirectoryOpenAPI()},
        {"access.json", AccessOpenAPI()}}) {
    std::ofstream(dir / name) << text;
    files += " '" + (dir / name).string() + "'";
  }
  const std::string cmd = "node '" + (tools / "validate.js").string() + "'" + files + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
}

}  // namespace
}  // namespace ostrel::handlers
