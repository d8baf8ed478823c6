#include "ostreld/app/handlers/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevane/authorizer/openapi/openapi.h"
#include "ostreld/app/handlers/openapi_doc.h"
#include "ostreld/authentication/apikey.h"
#include "ostreld/testutil/http_client.h"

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
  ConsoleFiles files;
  files.files = {{"index.html", {"<html>"}}, {"assets/app.js", {"js"}}, {"assets/img/logo.svg", {"<svg/>"}}};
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

// The console's files over a real server: the encoding the request accepts, the caching rules of
// hashed names and of the index page, the validators and what they answer (304, 412), and byte ranges
// (206, multipart, 416).
TEST(ConsoleFileHandler, EncodingsValidatorsAndRangesOverHTTP) {
  ConsoleFiles files;
  files.modified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  files.files = {{"index.html", {"<html>index</html>", "GZ-INDEX", "", false}},
                 {"assets/app-AbCd1234.js", {"0123456789", "GZ-APP", "BR-APP", true}},
                 {"assets/logo-XyZ_0987.png", {"PNG", "", "", true}}};
  builder::Mux mux;
  mux.Handle("/ui/", ConsoleFileHandler(files));
  mux.Handle("/assets/", ConsoleFileHandler(files));
  builder::HttpServerConfig cfg;
  cfg.address = "127.0.0.1:0";
  cfg.handler = mux.AsHandler();
  auto server = builder::HttpServer::New(cfg);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::thread serve([&] { (void)(*server)->Serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  auto get = [&](const std::string& path, std::vector<std::string> headers = {}, const std::string& method = "GET") {
    return testutil::Http(method, base + path, "", headers);
  };
  const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";

  // Plain bytes without Accept-Encoding; the validators and caching rules on every answer.
  auto plain = get("/assets/app-AbCd1234.js");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "0123456789");
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_EQ(plain.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(plain.headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(plain.headers["last-modified"], kDate);
  EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
  EXPECT_EQ(plain.headers["accept-ranges"], "bytes");
  const std::string etag = plain.headers["etag"];
  ASSERT_THAT(etag, ::testing::MatchesRegex("\"[0-9a-f]{16}\""));
  const std::string tag = etag.substr(1, etag.size() - 2);
  auto index = get("/ui/directory", {"Accept-Encoding: gzip"});
  EXPECT_EQ(index.body, "GZ-INDEX");
  EXPECT_EQ(index.headers["cache-control"], "no-cache");
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  // A file without compressed forms varies with nothing.
  auto png = get("/assets/logo-XyZ_0987.png", {"Accept-Encoding: gzip, br"});
  EXPECT_EQ(png.body, "PNG");
  EXPECT_EQ(png.headers.count("vary"), 0u);

  struct Case {
    std::vector<std::string> headers;
    std::string method;
    int status;
    std::string body;
    std::map<std::string, std::string> want;  // header values; "-" for absent
  };
  const std::string gz_tag = "\"" + tag + "-gz\"", br_tag = "\"" + tag + "-br\"";
  const Case cases[] = {
      // Content codings by preference, brotli first on a tie.
      {{"Accept-Encoding: gzip, deflate, br"}, "GET", 200, "BR-APP", {{"content-encoding", "br"}, {"etag", br_tag}}},
      {{"Accept-Encoding: gzip"}, "GET", 200, "GZ-APP", {{"content-encoding", "gzip"}, {"etag", gz_tag}}},
      {{"Accept-Encoding: br;q=0.5, gzip"}, "GET", 200, "GZ-APP", {{"content-encoding", "gzip"}}},
      {{"Accept-Encoding: br;q=0, *"}, "GET", 200, "GZ-APP", {{"content-encoding", "gzip"}}},
      {{"Accept-Encoding: br;q=0.999, gzip;q=1.0"}, "GET", 200, "GZ-APP", {}},
      // A weight that is not one leaves its element out.
      {{"Accept-Encoding: br;q=nan, gzip"}, "GET", 200, "GZ-APP", {}},
      {{"Accept-Encoding: br;q=1.5, gzip;q=0.0001"}, "GET", 200, "0123456789", {}},
      {{"Accept-Encoding: identity"}, "GET", 200, "0123456789", {{"content-encoding", "-"}, {"etag", etag}}},
      {{"Accept-Encoding: gzip;q=0.5, identity"}, "GET", 200, "0123456789", {{"content-encoding", "-"}}},
      // Validators: the tag of any form of the file, weak or strong, answers 304 with that tag.
      {{"If-None-Match: " + etag},
       "GET",
       304,
       "",
       {{"etag", etag}, {"cache-control", "public, max-age=31536000, immutable"}}},
      {{"Accept-Encoding: br", "If-None-Match: \"other\", " + gz_tag}, "GET", 304, "", {{"etag", gz_tag}}},
      {{"If-None-Match: W/" + etag}, "GET", 304, "", {}},
      {{"If-None-Match: *"}, "HEAD", 304, "", {}},
      {{"If-None-Match: \"other\""}, "GET", 200, "0123456789", {}},
      {{"If-Modified-Since: " + kDate}, "GET", 304, "", {{"last-modified", kDate}}},
      {{"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT"}, "GET", 304, "", {}},
      {{"If-Modified-Since: Tue Nov 14 22:13:20 2023"}, "GET", 304, "", {}},
      {{"If-Modified-Since: " + kEarlier}, "GET", 200, "0123456789", {}},
      {{"If-Modified-Since: yesterday"}, "GET", 200, "0123456789", {}},
      // If-None-Match decides alone when both are sent.
      {{"If-None-Match: \"other\"", "If-Modified-Since: " + kDate}, "GET", 200, "0123456789", {}},
      {{"If-None-Match: " + etag}, "POST", 412, "412 precondition failed\n", {}},
      {{"If-Match: \"other\""}, "GET", 412, "412 precondition failed\n", {}},
      {{"If-Match: W/" + etag}, "GET", 412, "412 precondition failed\n", {}},
      {{"If-Match: " + etag}, "GET", 200, "0123456789", {}},
      {{"If-Unmodified-Since: " + kEarlier}, "GET", 412, "412 precondition failed\n", {}},
      {{"If-Unmodified-Since: " + kDate}, "GET", 200, "0123456789", {}},
      // Ranges are of the plain bytes, whatever the request accepts.
      {{"Range: bytes=0-3", "Accept-Encoding: gzip, br"},
       "GET",
       206,
       "0123",
       {{"content-range", "bytes 0-3/10"}, {"content-encoding", "-"}, {"etag", etag}}},
      {{"Range: bytes=-3"}, "GET", 206, "789", {{"content-range", "bytes 7-9/10"}}},
      {{"Range: bytes=8-"}, "GET", 206, "89", {{"content-range", "bytes 8-9/10"}}},
      {{"Range: bytes=8-100"}, "GET", 206, "89", {{"content-range", "bytes 8-9/10"}}},
      {{"Range: bytes=20-30, 9-"}, "GET", 206, "9", {{"content-range", "bytes 9-9/10"}}},
      {{"Range: bytes=0-0,8-9"},
       "GET",
       206,
       "--ostrel-" + tag + "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: bytes 0-0/10\r\n\r\n0" +
           "\r\n--ostrel-" + tag +
           "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89" +
           "\r\n--ostrel-" + tag + "--\r\n",
       {{"content-type", "multipart/byteranges; boundary=ostrel-" + tag}}},
      {{"Range: bytes=10-"}, "GET", 416, "416 requested range not satisfiable\n", {{"content-range", "bytes */10"}}},
      {{"Range: bytes=-0"}, "GET", 416, "416 requested range not satisfiable\n", {}},
      {{"Range: bytes=3-1"}, "GET", 416, "416 requested range not satisfiable\n", {}},
      {{"Range: bytes=x-1"}, "GET", 416, "416 requested range not satisfiable\n", {}},
      {{"Range: bytes="}, "GET", 416, "416 requested range not satisfiable\n", {}},
      // Asking for more than the file, or for too many pieces of it, is refused.
      {{"Range: bytes=0-9,0-9"}, "GET", 416, "416 requested range not satisfiable\n", {}},
      {{"Range: bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,0-0,1-1,2-2,3-3,4-4,5-5,6-6"},
       "GET",
       416,
       "416 requested range not satisfiable\n",
       {}},
      {{"Range: items=0-1"}, "GET", 200, "0123456789", {}},
      {{"Range: bytes=0-1"}, "POST", 200, "0123456789", {}},
      // If-Range: the plain form's tag or the file's date lets the range through; anything else
      // sends the whole file in the accepted encoding.
      {{"Range: bytes=0-1", "If-Range: " + etag}, "GET", 206, "01", {}},
      {{"Range: bytes=0-1", "If-Range: " + kDate}, "GET", 206, "01", {}},
      {{"Range: bytes=0-1", "If-Range: " + gz_tag, "Accept-Encoding: gzip"}, "GET", 200, "GZ-APP", {}},
      {{"Range: bytes=0-1", "If-Range: " + kEarlier}, "GET", 200, "0123456789", {}},
      {{"Range: bytes=0-1", "If-Range: W/" + etag}, "GET", 200, "0123456789", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + ::testing::PrintToString(c.headers));
    auto r = get("/assets/app-AbCd1234.js", c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    for (const auto& [k, v] : c.want) {
      if (v == "-") {
        EXPECT_EQ(r.headers.count(k), 0u) << k;
      } else {
        EXPECT_EQ(r.headers[k], v) << k;
      }
    }
  }
  // Sixteen pieces may be asked for at once, not more.
  std::string ranges = "Range: bytes=0-0";
  for (int i = 1; i < 16; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(get("/ui/x", {ranges}).status, 206);
  EXPECT_EQ(get("/ui/x", {ranges + ",16-16"}).status, 416);
  // The same answers to many callers at once: one handler serves them all.
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        const bool refused = (i + k) % 3 == 0;
        auto r = get("/ui/x", {refused ? ranges + ",16-16" : ranges, "Accept-Encoding: gzip"});
        auto z = get("/assets/app-AbCd1234.js", {"Accept-Encoding: gzip", "If-None-Match: " + (i % 2 ? etag : gz_tag)});
        if (r.status != (refused ? 416 : 206) || z.status != 304) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // HEAD: the length of what GET would send, no body.
  auto head = get("/assets/app-AbCd1234.js", {"Accept-Encoding: gzip"}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "6");
  EXPECT_EQ(head.headers["content-encoding"], "gzip");
  EXPECT_EQ(head.body, "");
  (*server)->Close();
  serve.join();
}

// What the build embedded: every compressed form inflates to the file's bytes, and only the index
// page keeps its name (and so is revalidated) from build to build.
TEST(EmbeddedConsole, CompressedFormsHoldTheFilesAndHashedNamesAreImmutable) {
  const ConsoleFiles& files = EmbeddedConsole();
  if (files.empty()) GTEST_SKIP() << "this build has no console (no Node.js)";
  EXPECT_GT(files.modified, 0);
  size_t gzipped = 0;
  for (const auto& [name, f] : files.files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.immutable, name != "index.html");
    if (f.gzip.empty()) continue;
    ++gzipped;
    std::string out(f.data.size(), '\0');
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.gzip.data()));
    z.avail_in = static_cast<uInt>(f.gzip.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.total_out, f.data.size());
    inflateEnd(&z);
    EXPECT_TRUE(out == f.data) << "the gzip form differs from the file";
    EXPECT_LT(f.gzip.size(), f.data.size());
    EXPECT_FALSE(f.brotli.empty());
  }
  EXPECT_GT(gzipped, 0u);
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

// Generators of typed clients read an object schema that names no members and allows no others as an
// object that is always empty: every object schema of the three documents says what it may hold, the
// free-form messages (Struct, Value) take anything, and the one that is always empty (Empty) says so.
TEST(OpenAPIDocuments, FreeFormFieldsTakeAnyMembers) {
  using Json = nlohmann::json;
  const Json authorizer = Json::parse(authorizer::openapi::Template());
  const Json directory = Json::parse(DirectoryOpenAPI());
  const Json access = Json::parse(AccessOpenAPI());
  for (const auto* doc : {&authorizer, &directory, &access}) {
    SCOPED_TRACE(doc->at("info").at("title").get<std::string>());
    size_t objects = 0;
    std::function<void(const Json&, const std::string&)> walk = [&](const Json& j, const std::string& at) {
      if (j.is_object()) {
        if (auto t = j.find("type"); t != j.end() && *t == "object") {
          ++objects;
          EXPECT_TRUE(j.contains("properties") || j.contains("additionalProperties")) << at;
        }
        for (const auto& [k, v] : j.items()) walk(v, at + "/" + k);
      } else if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i) walk(j[i], at + "/" + std::to_string(i));
      }
    };
    walk(*doc, "");
    EXPECT_GT(objects, 10u);
  }
  const Json& az = authorizer["components"]["schemas"];
  auto is_free_form = [&](const Json& j) {
    return j.value("type", "") == "object" && j.value("additionalProperties", false) && !j.contains("properties");
  };
  for (const char* route :
       {"/api/v2/authz/is", "/api/v2/authz/query", "/api/v2/authz/compile", "/api/v2/authz/decisiontree"}) {
    EXPECT_TRUE(is_free_form(authorizer["paths"][route]["post"]["requestBody"]["content"]["application/json"]["schema"]
                                       ["properties"]["resource_context"]))
        << route;
  }
  EXPECT_TRUE(is_free_form(az["brevane.authorizer.v2.QueryResponse"]["properties"]["response"]));
  EXPECT_TRUE(is_free_form(az["brevane.authorizer.v2.QueryResponse"]["properties"]["trace"]["items"]));
  EXPECT_TRUE(is_free_form(az["brevane.authorizer.v2.CompileResponse"]["properties"]["result"]));
  EXPECT_TRUE(is_free_form(az["brevane.authorizer.v2.DecisionTreeResponse"]["properties"]["path"]));
  EXPECT_FALSE(az["brevane.authorizer.v2.api.Module"]["properties"]["ast"].contains("type"));  // any value
  const Json& dir = directory["components"]["schemas"];
  EXPECT_TRUE(is_free_form(dir["brevane.directory.common.v3.Object"]["properties"]["properties"]));
  EXPECT_TRUE(is_free_form(dir["brevane.directory.reader.v3.CheckResponse"]["properties"]["context"]));
  EXPECT_EQ(dir["brevane.directory.writer.v3.DeleteObjectResponse"]["properties"]["result"],
            Json({{"type", "object"}, {"additionalProperties", false}, {"readOnly", true}}));
}

// The document names a decision's outcome as every response writes it, "is", so that a client
// generated from it reads the outcome; the protocol-buffer JSON name "ise" is named only as a
// request's other spelling.
TEST(OpenAPIDocuments, AuthorizerNamesTheOutcomeAsResponsesWriteIt) {
  const auto doc = nlohmann::json::parse(authorizer::openapi::Template());
  const auto& props = doc["components"]["schemas"]["brevane.authorizer.v2.Decision"]["properties"];
  EXPECT_TRUE(props.contains("is"));
  EXPECT_FALSE(props.contains("ise"));
  EXPECT_THAT(doc["info"]["description"].get<std::string>(),
              ::testing::HasSubstr(R"(The outcome of a decision (brevane.authorizer.v2.Decision) is "is")"));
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
