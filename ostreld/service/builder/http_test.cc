#include "ostreld/service/builder/http.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"

namespace ostrel::builder {
namespace {

using testutil::Http;

TEST(Mux, LongestPatternAndSubtreeRedirect) {
  Mux mux;
  auto tag = [](std::string t) { return [t](HttpRequest&, HttpResponse& r) { r.body = t; }; };
  mux.Handle("/", tag("root"));
  mux.Handle("/api/", tag("api"));
  mux.Handle("/api/v2/config", tag("config"));
  mux.Handle("/ui/", tag("ui"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {{"/x", 200, "root"}, {"/api/v3/x", 200, "api"}, {"/api/v2/config", 200, "config"},
                        {"/api/v2/config/x", 200, "api"}, {"/ui", 301, ""}, {"/ui/a/b", 200, "ui"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.path = c.path;
    HttpResponse resp;
    mux.ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST(HttpServer, BindFailsAtCreation) {
  HttpServerConfig a;
  a.address = "127.0.0.1:0";
  a.handler = [](HttpRequest&, HttpResponse&) {};
  auto first = HttpServer::New(a);
  ASSERT_THAT(first, IsOk());
  HttpServerConfig b = a;
  b.address = "127.0.0.1:" + std::to_string((*first)->port());
  EXPECT_THAT(HttpServer::New(b), HasMessage(::testing::StartsWith("listen tcp " + b.address + ": bind: ")));
}

// Proves that Shutdown lets a request that is running finish and answers it before Serve returns.
TEST(HttpServer, GracefulShutdownFinishesRunningRequest) {
  std::latch entered(1), release(1);
  HttpServerConfig cfg;
  cfg.address = "127.0.0.1:0";
  cfg.handler = [&](HttpRequest& req, HttpResponse& resp) {
    if (req.path == "/slow") {
      entered.count_down();
      release.wait();
    }
    resp.body = "done " + req.method;
  };
  auto s = HttpServer::New(cfg);
  ASSERT_THAT(s, IsOk());
  auto& server = **s;
  std::thread serve([&] { EXPECT_THAT(server.Serve(), ErrorIs(ErrServerClosed())); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(Http("POST", base + "/fast", "x").body, "done POST");
  testutil::HttpResult slow;
  std::thread client([&] { slow = Http("GET", base + "/slow"); });
  entered.wait();
  std::thread stopper([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_THAT(server.Shutdown(ctx), IsOk());
    cancel();
  });
  release.count_down();
  client.join();
  stopper.join();
  serve.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "done GET");
}

// The per-connection timeouts: a client that sends its request head or body slower than the timeouts
// allow (one byte at a time keeps no connection alive) and a kept-alive connection left idle are
// closed, while a prompt client is served several requests on one connection.
TEST(HttpServer, SlowAndIdleConnectionsAreClosed) {
  HttpServerConfig cfg;
  cfg.address = "127.0.0.1:0";
  cfg.handler = [](HttpRequest& req, HttpResponse& resp) { resp.body = "ok " + req.body; };
  cfg.read_header_timeout = std::chrono::milliseconds(200);
  cfg.read_timeout = std::chrono::milliseconds(400);
  cfg.idle_timeout = std::chrono::milliseconds(200);
  auto s = HttpServer::New(cfg);
  ASSERT_THAT(s, IsOk());
  auto& server = **s;
  std::thread serve([&] { EXPECT_THAT(server.Serve(), ErrorIs(ErrServerClosed())); });
  const int port = server.port();

  // Sends `head` and then one more byte of `trickle` every 50 ms; true when the server closed the
  // connection before 10 s of trickling.
  auto closed_while_trickling = [port](const std::string& head, const std::string& trickle) {
    testutil::RawConn c(port);
    EXPECT_TRUE(c.ok());
    c.Send(head);
    for (size_t i = 0; i < 200; ++i) {
      if (c.WaitClosed(std::chrono::milliseconds(50))) return true;
      if (!c.Send(trickle.substr(i % trickle.size(), 1))) return true;
    }
    return false;
  };
  EXPECT_TRUE(closed_while_trickling("GET / HTTP/1.1\r\n", "X-Slow: abcdefgh\r\n")) << "slow request head";
  EXPECT_TRUE(closed_while_trickling("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "abcdefgh"))
      << "slow request body";

  testutil::RawConn kept(port);
  ASSERT_TRUE(kept.ok());
  for (const char* body : {"one", "two"}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(kept.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n") + body));
    EXPECT_THAT(kept.ReadUntil(std::string("ok ") + body, std::chrono::seconds(30)), ::testing::HasSubstr(std::string("ok ") + body));
  }
  EXPECT_TRUE(kept.WaitClosed(std::chrono::seconds(30))) << "idle kept-alive connection";

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_THAT(server.Shutdown(ctx), IsOk());
  cancel();
  serve.join();
}

TEST(Headers, CanonicalAndCaseInsensitive) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-FOO-bar", "b");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.entries()[1].first, "X-Foo-Bar");
  h.Set("x-foo-bar", "c");
  EXPECT_EQ(h.Values("X-Foo-Bar"), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace ostrel::builder
