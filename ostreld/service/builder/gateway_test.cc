/*
 * Exercises the HTTP/JSON gateway end to end: an echo gRPC service reports back in its reply what
 * reached it, so the tests can read the gateway's translation of path, query, body and headers off
 * the HTTP answer. The fixture starts a gRPC server, puts a router on its in-process channel and
 * serves that router over a loopback HTTP server, which has to be closed and joined before the
 * gRPC server is shut down. A middleware adds the metadata that picks the HTTP status, which is
 * why successful Get calls answer 202 where Say answers 200. The last tests leave the fixture
 * aside: they check JSON indenting as a plain function, body caps by route lookup alone, and the
 * cap's enforcement through a service built by the factory.
 */
#include "ostreld/service/builder/gateway.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "internal/grpc/request_id.h"
#include "internal/grpc/server.h"
#include "ostrel/testing/v1/echo.pb.h"
#include "ostreld/service/builder/http.h"
#include "ostreld/service/builder/service.h"
#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"

namespace ostrel::builder {
namespace {

namespace tv1 = ::ostrel::testing::v1;
using ::testing::HasSubstr;
using testutil::Http;

// Builds a fresh definition on each call, since a server takes its services by value. The handlers
// fold their inputs into few reply fields, so one string or number in the answer proves where
// several request parts ended up.
rpc::ServiceDef EchoService() {
  rpc::ServiceDef svc("ostrel.testing.v1.Echo");
  rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [](const Context& ctx, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
        resp->set_user_id(req.user_id());
        resp->set_echoed_text(req.message_text());
        // Counts bytes, not characters: "héllo" gives 6 because é takes two bytes in UTF-8.
        resp->set_char_count(static_cast<int64_t>(req.message_text().size()));
        resp->set_request_id(std::string(rpc::RequestIDFrom(ctx)));
        const rpc::CallInfo* info = rpc::CallInfoFrom(ctx);
        // Joins two metadata values with a bar so that one field shows both: "basic k1|2" means
        // authorization was "basic k1" and depth was "2".
        resp->set_authorization(std::string(rpc::FirstMetadata(info->metadata, "authorization")) + "|" +
                                std::string(rpc::FirstMetadata(info->metadata, "depth")));
        return OkStatus();
      });
  rpc::AddUnaryMethod<tv1::GetRequest, tv1::SayReply>(
      svc, "Get", [](const Context&, const tv1::GetRequest& req, tv1::SayReply* resp) -> Status {
        resp->set_echoed_text(req.name());
        // Packs two inputs into one number: page 2 with paging size 5 gives 205, and page 1 with
        // size 3 gives 103. The sizes used stay below 100, so the two parts cannot be confused.
        resp->set_char_count(req.page() * 100 + req.paging().size());
        for (const auto& t : req.tags()) resp->add_tags(t);
        // The prefix tells mask paths from ordinary tags, which come first in the same list.
        for (const auto& p : req.fields().mask().paths()) resp->add_tags("mask:" + p);
        return OkStatus();
      });
  rpc::AddServerStreamMethod<tv1::CountRequest, tv1::CountReply>(
      svc, "Count", [](const Context&, const tv1::CountRequest& req, auto& stream) -> Status {
        // Counts from 1, so up_to is also the number of messages; zero or less ends the stream
        // successfully with none written.
        for (int i = 1; i <= req.up_to(); ++i) {
          tv1::CountReply r;
          r.set_current_value(i);
          OSTREL_RETURN_IF_ERROR(stream.Write(r));
        }
        return OkStatus();
      });
  return svc;
}

// Sets "x-http-code" for the Get method: the caller's "want-code" metadata, else 202.
struct HttpCodeMiddleware final : rpc::Middleware {
  // Runs around every unary call but acts on Get alone, so Say keeps the plain 200.
  rpc::Interceptor Unary() override {
    return [](const Context& ctx, rpc::ServerCall& call, const rpc::Handler& next) -> Status {
      if (call.Info().full_method == "/ostrel.testing.v1.Echo/Get") {
        std::string_view want = rpc::FirstMetadata(call.Info().metadata, "want-code");
        // Set before the handler runs; if setting it fails, the call ends with that error and the
        // handler is not reached.
        OSTREL_RETURN_IF_ERROR(call.SetHeader("x-http-code", want.empty() ? "202" : want));
      }
      return next(ctx);
    };
  }
  // Gives no interceptor for streams, so the status override touches unary calls only.
  rpc::Interceptor Stream() override { return nullptr; }
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::ServerConfig cfg;
    // Port 0 lets the system pick a free port, so tests can run side by side.
    cfg.listen_address = "127.0.0.1:0";
    cfg.options =
        rpc::AsGRPCOptions({std::make_shared<rpc::RequestIDMiddleware>(), std::make_shared<HttpCodeMiddleware>()});
    cfg.services.push_back(EchoService());
    auto s = rpc::Server::New(std::move(cfg));
    ASSERT_THAT(s, IsOk());
    grpc_ = std::move(*s);
    grpc_->Start();
    GatewayRouterOptions opts;
    // Depth travels under its own name because it is listed here; other request headers reach the
    // metadata by rules of their own, such as the Grpc-Metadata- prefix used for want-code.
    opts.allowed_headers = {"Depth"};
    // No local_server is set in the options, so unary calls in these tests cross the in-process
    // channel instead of running on the gateway's thread.
    router_ = NewGatewayRouter(opts, grpc_->InProcessChannel());
    ASSERT_THAT(router_->RegisterService("ostrel.testing.v1.Echo"), IsOk());
    HttpServerConfig hc;
    hc.address = "127.0.0.1:0";
    hc.handler = FieldMaskHandler(router_->AsHandler());  // every route here is under "/api/"
    auto h = HttpServer::New(hc);
    ASSERT_THAT(h, IsOk());
    http_ = std::move(*h);
    // Serve holds its thread until the server is closed, so it gets one of its own; its result is
    // of no interest here.
    serve_ = std::thread([this] { (void)http_->Serve(); });
    base_ = "http://127.0.0.1:" + std::to_string(http_->port());
  }
  void TearDown() override {
    // Close makes Serve return, so it must come before the join, which would otherwise wait
    // forever. The gRPC server goes last, once no HTTP request can still be forwarded to it.
    http_->Close();
    serve_.join();
    grpc_->Shutdown(std::chrono::seconds(5));
  }
  // Members are destroyed in reverse order, so the HTTP server goes before the router its handler
  // came from, and the router before the gRPC server behind its channel.
  std::unique_ptr<rpc::Server> grpc_;
  std::unique_ptr<GatewayRouter> router_;
  std::unique_ptr<HttpServer> http_;
  std::thread serve_;
  std::string base_;
};

TEST_F(GatewayTest, PostWithBodyAndPathParameter) {
  // The unknown field not_a_field must be ignored, not rejected, and user_id comes from the path
  // alone.
  auto r = Http("POST", base_ + "/api/v1/users/u7:say", R"({"message_text":"héllo","not_a_field":1})",
                {"Authorization: basic k1", "Depth: 2", "Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The count is quoted because protobuf's JSON form writes 64-bit integers as strings, and flag
  // appears although it was never set, because the default form includes zero values.
  EXPECT_NE(
      r.body.find(
          "{\n  \"user_id\": \"u7\",\n  \"echoed_text\": \"héllo\",\n  \"char_count\": \"6\",\n  \"flag\": false,"),
      std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"authorization\": \"basic k1|2\""), std::string::npos) << r.body;
  // The request id travels back as header metadata.
  EXPECT_TRUE(rpc::IsValidUUID(r.headers["grpc-metadata-brevane-request-id"]))
      << r.headers["grpc-metadata-brevane-request-id"];
}

TEST_F(GatewayTest, TemplatesQueryAndBodyField) {
  struct Case {
    std::string method, path, body, want_text;
    int want_status;
    std::string want_count;
  };
  const Case cases[] = {
      {"GET", "/api/v1/items/abc%2Fdef?page=2&tags=a&tags=b&paging.size=5", "", "items/abc%2Fdef", 202, "205"},
      {"GET", "/api/v1/alt/x%20y?unknown=1", "", "x y", 202, "0"},
      // A parameter that names no field is ignored, inside a known message too.
      {"GET", "/api/v1/items/a?paging.unknown=1&paging.size=7", "", "items/a", 202, "7"},
      {"PUT", "/api/v1/put/n?page=1", R"({"size":3})", "n", 202, "103"},
      {"GET", "/api/v1/items/a?page=notanumber", "", "", 400, ""},
      // Literal segments match once unescaped; a path with more or fewer segments matches nothing.
      {"GET", "/api/v1/%61lt/z", "", "z", 202, "0"},
      {"GET", "/api/v1/alt/x/y", "", "", 404, ""},
      {"GET", "/api/v1/alt", "", "", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Http(c.method, base_ + c.path, c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    // Error answers carry no echo fields, so for them the status is the whole check.
    if (c.want_status != 202) continue;
    EXPECT_NE(r.body.find("\"echoed_text\": \"" + c.want_text + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"char_count\": \"" + c.want_count + "\""), std::string::npos) << r.body;
    // The metadata that chose the status is consumed by the gateway and must not show up under its
    // prefixed header name.
    EXPECT_EQ(r.headers.count("grpc-metadata-x-http-code"), 0u);
  }
  // One parameter with a comma fills two mask paths; the closing quotes in the check prove that
  // b.c became an entry of its own, not part of "a,b.c".
  auto r = Http("GET", base_ + "/api/v1/items/a?tags=t&fields.mask=a,b.c");
  EXPECT_NE(r.body.find("\"mask:b.c\""), std::string::npos) << r.body;
}

TEST_F(GatewayTest, MaskedMarshalerLeavesOutZeroValues) {
  auto plain = Http("GET", base_ + "/api/v1/alt/x");
  auto masked = Http("GET", base_ + "/api/v1/alt/x", "", {"Accept: application/json+masked"});
  EXPECT_NE(plain.body.find("\"flag\": false"), std::string::npos) << plain.body;
  // Char count 0, flag false and the empty tags are all dropped, leaving the one field that was
  // set.
  EXPECT_EQ(masked.body, "{\n  \"echoed_text\": \"x\"\n}");
  // A non-empty "fields.mask" chooses the masked form; an empty one does not.
  auto by_query = Http("GET", base_ + "/api/v1/alt/x?fields.mask=echoed_text");
  // The parameter also fills the request's own mask field, hence the tag. Tags appear although the
  // mask names only echoed_text: the mask picks the form of the answer and does not filter its
  // fields.
  EXPECT_EQ(by_query.body, "{\n  \"echoed_text\": \"x\",\n  \"tags\": [\n    \"mask:echoed_text\"\n  ]\n}");
  EXPECT_NE(Http("GET", base_ + "/api/v1/alt/x?fields.mask=").body.find("\"flag\": false"), std::string::npos);
}

// "x-http-code" sets the status (a 304 answer ends with its header, so the connection stays usable)
// and never shows as a header; a value that is no number fails the answer.
TEST_F(GatewayTest, HttpCodeFromMetadata) {
  auto not_modified = Http("GET", base_ + "/api/v1/alt/x", "", {"Grpc-Metadata-Want-Code: 304"});
  EXPECT_EQ(not_modified.status, 304) << not_modified.error;
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(not_modified.headers.count("grpc-metadata-x-http-code"), 0u);
  testutil::RawConn c(http_->port());
  // Both requests go out in one write on one connection, so any stray byte after the 304's header
  // would land in front of the second answer.
  ASSERT_TRUE(
      c.Send("GET /api/v1/alt/x HTTP/1.1\r\nHost: x\r\nGrpc-Metadata-Want-Code: 304\r\n\r\n"
             "GET /api/v1/alt/y HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string both = c.ReadUntil("\"echoed_text\": \"y\"", std::chrono::seconds(30));
  // A search from the end limited to position 0 is a starts-with test.
  EXPECT_EQ(both.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << both;
  // The second status line must follow the first answer's blank line directly; it is 202 because
  // the second request asks for no code.
  EXPECT_NE(both.find("\r\n\r\nHTTP/1.1 202 Accepted\r\n"), std::string::npos) << both;
  EXPECT_EQ(both.find("Content-Length: 0\r\n\r\nHTTP"), std::string::npos) << both;  // no length, no body for 304

  auto bad = Http("GET", base_ + "/api/v1/alt/x", "", {"Grpc-Metadata-Want-Code: soon"});
  EXPECT_EQ(bad.status, 500) << bad.body;
  EXPECT_NE(bad.body.find("invalid x-http-code"), std::string::npos) << bad.body;
}

TEST_F(GatewayTest, ServerStreamWritesOneResultPerLine) {
  auto r = Http("GET", base_ + "/api/v1/count/2");
  ASSERT_EQ(r.status, 200);
  // Each message is wrapped in a result object and ended by a newline, while the message inside
  // keeps its indentation.
  EXPECT_EQ(r.body, "{\"result\":{\n  \"current_value\": 1\n}}\n{\"result\":{\n  \"current_value\": 2\n}}\n");
}

TEST_F(GatewayTest, RoutingErrors) {
  auto nf = Http("GET", base_ + "/api/v1/nothing/here");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\n  \"code\": 5,\n  \"message\": \"Not Found\",\n  \"details\": []\n}");
  // The path exists under another method, so the answer is 405 and not 404.
  auto na = Http("DELETE", base_ + "/api/v1/alt/x");
  EXPECT_EQ(na.status, 405);
  auto bad = Http("POST", base_ + "/api/v1/users/u:say", "{not json");
  EXPECT_EQ(bad.status, 400);
}

// A method's own body reader: what it reads is the request (path parameters still apply), what it
// hands over lives until the call has ended, and a body it declines reaches the gateway's decoder on
// a clean message.
TEST_F(GatewayTest, RequestReaderReadsOrLeavesTheBody) {
  // A weak pointer watches the handed-over object without keeping it alive, so it expires exactly
  // when the last owner lets go.
  std::weak_ptr<void> handed;
  bool decline = false;
  ASSERT_THAT(SetRequestReader(*router_, "ostrel.testing.v1.Echo.Say",
                               [&](std::string_view body, google::protobuf::Message* m) {
                                 // The cast holds because the reader is registered for Say, whose
                                 // request type is SayRequest.
                                 auto* req = static_cast<tv1::SayRequest*>(m);
                                 // The prefix marks text that came through this reader; the
                                 // gateway's decoder would never produce it.
                                 req->set_message_text(decline ? "half-read" : "read:" + std::string(body));
                                 // The path's u7 must replace this value, which shows that path
                                 // parameters are applied after the reader has run.
                                 req->set_user_id("from-body");
                                 ReadBody out;
                                 out.read = !decline;
                                 if (out.read) out.held = std::make_shared<int>(1);
                                 // When the reader declines, held is empty, so this also clears
                                 // the watcher.
                                 handed = out.held;
                                 return out;
                               }),
              IsOk());
  auto r = Http("POST", base_ + "/api/v1/users/u7:say", R"({"message_text":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("echoed_text": "read:{\"message_text\":\"x\"}")"));
  EXPECT_THAT(r.body, HasSubstr(R"("user_id": "u7")"));
  EXPECT_TRUE(handed.expired());
  decline = true;
  r = Http("POST", base_ + "/api/v1/users/u7:say", R"({"message_text":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("echoed_text": "x")"));
  // Nothing the reader wrote before it declined stays.
  r = Http("POST", base_ + "/api/v1/users/u7:say", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("echoed_text": "")"));
  // Only a route that takes the whole body has a reader.
  EXPECT_FALSE(SetRequestReader(*router_, "ostrel.testing.v1.Echo.Get", nullptr).has_value());
}

TEST(IndentJSON, Shapes) {
  // Covers the awkward shapes: braces, commas and colons inside a string must not break lines, and
  // empty objects and arrays stay on one line.
  EXPECT_EQ(IndentJSON(R"({"a":[1,{"b":"x,y:{"}],"e":{},"f":[]})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:{\"\n    }\n  ],\n  \"e\": {},\n  \"f\": []\n}");
}

// The body cap of each route: its message's cap for a route that takes a body, the small cap for
// one that takes none and for paths no route serves, a custom route's own cap.
TEST(GatewayRouter, BodyLimitPerRoute) {
  GatewayRouterOptions opts;
  opts.max_body_bytes = 1000;
  // A null channel is enough here, since the test only looks routes up and forwards no call.
  auto router = NewGatewayRouter(opts, nullptr);
  ASSERT_THAT(router->RegisterService("ostrel.testing.v1.Echo"), IsOk());
  ASSERT_THAT(router->Handle(
                  "POST", "/api/v3/upload", [](HttpRequest&, HttpResponse&) {}, 5000),
              IsOk());
  ASSERT_THAT(router->Handle("POST", "/api/v3/plain", [](HttpRequest&, HttpResponse&) {}), IsOk());
  // A second router with other caps for the same paths.
  GatewayRouterOptions other_opts;
  other_opts.max_body_bytes = 10;
  auto other = NewGatewayRouter(other_opts, nullptr);
  ASSERT_THAT(other->Handle("POST", "/api/v3/upload", [](HttpRequest&, HttpResponse&) {}), IsOk());
  struct Case {
    std::string method, path;
    size_t want, other_wants;
    std::string route;
  };
  // Each case on a request of its own, then all on one request whose method and path change (and
  // which both routers look up): a lookup never answers for what the request was before.
  HttpRequest reused;
  for (bool reuse : {false, true}) {
    // The other router knows only the upload path, so it answers kNoBodyLimit elsewhere. GET on
    // the upload path still names the route, although only POST is served there, but gets no body
    // allowance.
    for (const Case& c : {Case{"POST", "/api/v1/users/u7:say", 1000, kNoBodyLimit, "/api/v1/users/{user_id}:say"},
                          Case{"PUT", "/api/v1/put/x", 1000, kNoBodyLimit, "/api/v1/put/{name}"},
                          Case{"GET", "/api/v1/items/x", kNoBodyLimit, kNoBodyLimit, "/api/v1/{name=items/*}"},
                          Case{"GET", "/api/v1/count/3", kNoBodyLimit, kNoBodyLimit, "/api/v1/count/{up_to}"},
                          Case{"POST", "/api/v3/upload", 5000, 10, "/api/v3/upload"},
                          Case{"GET", "/api/v3/upload", kNoBodyLimit, kNoBodyLimit, "/api/v3/upload"},
                          Case{"POST", "/api/v3/plain", 1000, kNoBodyLimit, "/api/v3/plain"},
                          Case{"POST", "/nowhere", kNoBodyLimit, kNoBodyLimit, ""}}) {
      SCOPED_TRACE(c.method + " " + c.path + (reuse ? " (one request)" : ""));
      HttpRequest fresh;
      HttpRequest& head = reuse ? reused : fresh;
      head.method = c.method;
      head.raw_path = head.path = c.path;
      // Asks twice, with the other router's lookup in between, so an answer kept on the request
      // for one router must not be returned by the other.
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(router->BodyLimit(head), c.want);
        EXPECT_EQ(router->RouteOf(head), c.route);
        EXPECT_EQ(other->BodyLimit(head), c.other_wants);
      }
    }
  }
}

// Through the factory's gateway: a body above the route's cap is refused with 413, one that fits is
// forwarded.
TEST(ServiceFactory, GatewayRefusesBodiesAboveTheRouteCap) {
  ServiceFactory f;
  config::API api;
  api.GRPC.ListenAddress = "127.0.0.1:0";
  api.Gateway.ListenAddress = "127.0.0.1:0";
  // The cap sits between the two bodies sent below: the first has 21 bytes and passes, the second
  // has 319 and is refused.
  api.Gateway.MaxRequestBodyBytes = 200;
  GRPCOptions grpc;
  grpc.Registrations = [](std::vector<rpc::ServiceDef>& server) { server.push_back(EchoService()); };
  GatewayOptions gw;
  gw.Registrations = [](const Context&, GatewayRouter& router, const std::string&) {
    return router.RegisterService("ostrel.testing.v1.Echo");
  };
  auto svc = f.CreateService(api, std::move(grpc), &gw, {});
  ASSERT_THAT(svc, IsOk());
  (*svc)->Server->Start();
  HttpServer& http = *(*svc)->Gateway->Server;
  std::thread serve([&] { (void)http.Serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/api/v1/users/u7:say";
  auto ok = Http("POST", url, R"({"message_text":"hi"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Http("POST", url, R"({"message_text":")" + std::string(300, 'x') + R"("})").status, 413);
  http.Close();
  serve.join();
  (*svc)->Server->Shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace ostrel::builder
