#include "ostreld/service/builder/http.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "internal/certs/certs.h"
#include "internal/core/testing.h"
#include "logger/logger.h"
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
  const Case cases[] = {{"/x", 200, "root"},
                        {"/api/v3/x", 200, "api"},
                        {"/api/v2/config", 200, "config"},
                        {"/api/v2/config/x", 200, "api"},
                        {"/ui", 301, ""},
                        {"/ui/a/b", 200, "ui"}};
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

// "localhost" listens on both loopback addresses, on one port, so that a client reaches the server
// whichever of them its resolver gives first; a busy port is an error on either.
TEST(HttpServer, LocalhostAnswersOnBothLoopbackAddresses) {
  HttpServerConfig cfg;
  cfg.address = "localhost:0";
  cfg.handler = [](HttpRequest& req, HttpResponse& resp) { resp.body = "hello " + req.remote_addr.substr(0, 4); };
  auto s = HttpServer::New(cfg);
  ASSERT_THAT(s, IsOk());
  auto& server = **s;
  std::thread serve([&] { EXPECT_THAT(server.Serve(), ErrorIs(ErrServerClosed())); });
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(Http("GET", "http://127.0.0.1:" + port + "/").body, "hello 127.");
  EXPECT_EQ(Http("GET", "http://[::1]:" + port + "/").body, "hello ::1:");
  HttpServerConfig again = cfg;
  again.address = "[::1]:" + port;
  EXPECT_THAT(HttpServer::New(again), HasMessage(::testing::HasSubstr(": bind: ")));
  server.Close();
  serve.join();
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
    EXPECT_THAT(kept.ReadUntil(std::string("ok ") + body, std::chrono::seconds(30)),
                ::testing::HasSubstr(std::string("ok ") + body));
  }
  EXPECT_TRUE(kept.WaitClosed(std::chrono::seconds(30))) << "idle kept-alive connection";

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_THAT(server.Shutdown(ctx), IsOk());
  cancel();
  serve.join();
}

// A started server over `cfg` (a handler answering "ok <path> <body size>" unless one is given), stopped
// when the fixture ends.
class Served {
 public:
  explicit Served(HttpServerConfig cfg) {
    cfg.address = "127.0.0.1:0";
    if (!cfg.handler) {
      cfg.handler = [this](HttpRequest& req, HttpResponse& resp) {
        ++handled;
        resp.body = "ok " + req.path + " " + std::to_string(req.body.size());
      };
    }
    auto s = HttpServer::New(std::move(cfg));
    EXPECT_THAT(s, IsOk());
    server = std::move(*s);
    serve = std::thread([this] { (void)server->Serve(); });
  }
  ~Served() {
    server->Close();
    serve.join();
  }
  int port() const { return server->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::atomic<int> handled{0};
  std::unique_ptr<HttpServer> server;
  std::thread serve;
};

// Header names, values and chunked trailers far below and above the head limit: the small ones are
// served, the large ones refused with 431 (or 400), and the server goes on serving; none of them may
// end the process, as a field too large for the HTTP library's own header container once did.
TEST(HttpServer, OversizedHeadersAreRefusedAndServingGoesOn) {
  Served s({});
  for (const auto& c : testutil::HeaderSizeCases("/x")) {
    SCOPED_TRACE(c.name);
    const int status = testutil::RawStatus(s.port(), c.request);
    if (c.size <= (8u << 10)) {
      EXPECT_EQ(status, 200);
    } else {
      EXPECT_THAT(status, ::testing::AnyOf(431, 400));
    }
    EXPECT_EQ(Http("GET", s.url("/next")).status, 200);
  }
}

// An exception thrown by a handler ends that request with 500 and is logged; the server goes on.
TEST(HttpServer, HandlerExceptionEndsOnlyThatRequest) {
  HttpServerConfig cfg;
  cfg.handler = [](HttpRequest& req, HttpResponse& resp) {
    if (req.path == "/throw") throw std::length_error("field value too large");
    resp.body = "fine";
  };
  Served s(std::move(cfg));
  auto r = Http("GET", s.url("/throw"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Http("GET", s.url("/after")).body, "fine");
}

// Body caps are the route's: a declared length above the cap is answered 413 before the body is
// read (and before the handler runs), a chunked body when it grows past the cap; a client that
// waits for leave ("Expect: 100-continue") gets "100 Continue" only for a body that fits.
TEST(HttpServer, BodyCapsPerRouteAndContinue) {
  HttpServerConfig cfg;
  cfg.body_limit = [](const HttpRequest& head) -> size_t { return head.path == "/small" ? 10 : 1 << 20; };
  Served s(std::move(cfg));
  EXPECT_EQ(Http("POST", s.url("/small"), std::string(10, 'x')).body, "ok /small 10");
  EXPECT_EQ(Http("POST", s.url("/small"), std::string(11, 'x')).status, 413);
  EXPECT_EQ(Http("POST", s.url("/big"), std::string(1 << 20, 'x')).body, "ok /big 1048576");
  EXPECT_EQ(Http("POST", s.url("/big"), std::string((1 << 20) + 1, 'x')).status, 413);
  const int before = s.handled.load();
  // Refused on the head alone: the body is never sent.
  EXPECT_EQ(testutil::RawStatus(s.port(), "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"),
            413);
  EXPECT_EQ(testutil::RawStatus(s.port(),
                                "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n"),
            413);
  EXPECT_EQ(s.handled.load(), before);

  testutil::RawConn c(s.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_THAT(c.ReadUntil("\r\n\r\n", std::chrono::seconds(10)),
              ::testing::StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_THAT(c.ReadUntil("ok /small 3", std::chrono::seconds(10)), ::testing::HasSubstr("ok /small 3"));
  EXPECT_EQ(testutil::RawStatus(
                s.port(), "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n"),
            413);
}

// Requests that arrive in one piece on a kept-alive connection, alone or several in one write, are
// read from what has already arrived exactly as requests read from the socket: each is answered in
// order with its own body, and a malformed or oversized one that arrives whole is refused and
// closes the connection.
TEST(HttpServer, RequestsAlreadyReceivedAreReadAlike) {
  HttpServerConfig cfg;
  cfg.body_limit = [](const HttpRequest& head) -> size_t { return head.path == "/small" ? 10 : 1 << 20; };
  Served s(std::move(cfg));
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // each in one write, after a first request has been answered
    std::vector<std::string> answers;
    bool closed;
  } cases[] = {
      {"one whole request", {post}, {"ok /b 5"}, false},
      {"three in one write", {get + post + chunked}, {"ok /a 0", "ok /b 5", "ok /c 5"}, false},
      {"a head, then its body",
       {"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hel", "lo"},
       {"ok /b 5"},
       false},
      {"a request and the start of the next",
       {get + "POST /b HTTP/1.1\r\nHo", "st: x\r\nContent-Length: 5\r\n\r\nhello"},
       {"ok /a 0", "ok /b 5"},
       false},
      {"a malformed request after a good one", {get + "BAD\r\n\r\n"}, {"ok /a 0", "400 Bad Request"}, true},
      {"a declared body over the cap",
       {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nxxxxxxxxxxx"},
       {"413 Request Entity Too Large"},
       true},
      {"a chunked body over the cap",
       {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n"},
       {"413 Request Entity Too Large"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RawConn conn(s.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(get));
    ASSERT_THAT(conn.ReadUntil("ok /a 0", std::chrono::seconds(10)), ::testing::HasSubstr("ok /a 0"));
    for (const std::string& part : c.sends) ASSERT_TRUE(conn.Send(part));
    // Each answer once, in order.
    std::string got;
    size_t at = 0;
    for (const std::string& want : c.answers) {
      while (got.find(want, at) == std::string::npos) {
        std::string more = conn.ReadUntil(want, std::chrono::seconds(10));
        if (more.empty()) break;
        got += more;
      }
      const size_t found = got.find(want, at);
      ASSERT_NE(found, std::string::npos) << want << " in " << got;
      at = found + want.size();
    }
    if (c.closed) {
      EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
    } else {
      ASSERT_TRUE(conn.Send(get));
      EXPECT_THAT(conn.ReadUntil("ok /a 0", std::chrono::seconds(10)), ::testing::HasSubstr("ok /a 0"));
    }
  }
}

// An answer's bytes on the wire, for every shape a handler gives it: the status line with its
// reason, the handler's fields in order, the framing the server adds (Content-Length unless the
// status has none, "Connection: close" when the connection ends), the body unless the request was
// HEAD or the status has none; the handler's own framing fields give way to the server's, values
// are trimmed.
TEST(HttpServer, AnswersAreFramedExactly) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"json",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Vary", "Origin"}, {"Content-Type", "application/json"}},
       "{}",
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"no fields, an empty body",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       404,
       {},
       "",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"a client that went away",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       499,
       {{"X-A", ""}},
       "c",
       "HTTP/1.1 499 Client Closed Request\r\nX-A: \r\nContent-Length: 1\r\n\r\nc"},
      {"a status without a reason",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       289,
       {},
       "c",
       "HTTP/1.1 289 <unknown-status>\r\nContent-Length: 1\r\n\r\nc"},
      {"no body for 204",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       204,
       {{"X-A", "1"}},
       "dropped",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"no body for 304",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       304,
       {},
       "dropped",
       "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"head",
       "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Content-Type", "text/plain"}},
       "abc",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n"},
      {"the client closes",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       200,
       {{"X-A", "1"}},
       "b",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb"},
      {"the handler's own length and connection",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Content-Length", "99"}, {"X-A", "1"}, {"Connection", "close"}},
       "ab",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"values trimmed",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"X-A", " \tv w\t "}, {"X-B", "  "}},
       "",
       "HTTP/1.1 200 OK\r\nX-A: v w\r\nX-B: \r\nContent-Length: 0\r\n\r\n"},
      {"an HTTP/1.0 client",
       "GET /a HTTP/1.0\r\nHost: x\r\n\r\n",
       200,
       {{"X-A", "1"}},
       "b",
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 1\r\n\r\nb"},
      {"an HTTP/1.0 client that stays",
       "GET /a HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
       200,
       {},
       "b",
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nb"},
  };
  std::atomic<const Case*> current{nullptr};
  HttpServerConfig cfg;
  cfg.handler = [&current](HttpRequest&, HttpResponse& resp) {
    const Case& c = *current.load();
    resp.status = c.status;
    for (const auto& [k, v] : c.headers) resp.headers.Add(k, v);
    resp.body = c.body;
  };
  Served s(std::move(cfg));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    testutil::RawConn conn(s.port());
    ASSERT_TRUE(conn.ok());
    // Twice on one connection where it stays open: the second answer is framed as the first.
    const bool stays =
        c.want.find("Connection: close") == std::string::npos &&
        (c.request.find("HTTP/1.1") != std::string::npos || c.want.find("keep-alive") != std::string::npos);
    std::string got;
    for (int i = 0; i < (stays ? 2 : 1); ++i) {
      ASSERT_TRUE(conn.Send(c.request));
      got += conn.ReadUntil(c.want, std::chrono::seconds(10));
      while (got.size() < c.want.size() * (i + 1)) {
        std::string more = conn.ReadUntil(c.want, std::chrono::seconds(2));
        if (more.empty()) break;
        got += more;
      }
    }
    EXPECT_EQ(got, stays ? c.want + c.want : c.want);
    if (!stays) {
      EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
    }
  }
}

// An answer larger than the socket takes at once arrives whole and in order; a client that stops
// reading one is cut off by the write timeout while the server goes on answering others.
TEST(HttpServer, LargeAnswersArriveWholeAndAStalledReaderIsCutOff) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "its time bounds are the server's own, which the thread sanitizer's slowdown passes; the default and "
                  "address-sanitizer builds run it";
#endif
  std::string big(32 << 20, ' ');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HttpServerConfig cfg;
  cfg.write_timeout = std::chrono::seconds(1);
  cfg.handler = [&big](HttpRequest& req, HttpResponse& resp) { resp.body = req.path == "/big" ? big : "small"; };
  Served s(std::move(cfg));
  auto r = Http("GET", s.url("/big"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big) << r.body.size();
  testutil::RawConn stalled(s.port());
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(testutil::RawStatus(s.port(), "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(20)));
}

// Answers of every size around a TLS record (16 KiB) and far past it arrive whole, byte for byte,
// over plain TCP and over TLS: alone on a connection the client closes, as two answers in a row on a
// kept-alive one, to HEAD (no body, and the next answer intact), through the HTTP library's writer
// (the path an answer whose handler sets its own length takes) and to a reader that takes its bytes
// slowly through a small receive buffer, so that the server's write finds the socket full.
TEST(HttpServer, AnswersOfEverySizeArriveWholeOverPlainAndTls) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-http-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  certs::Generator gen{logger::Logger()};
  gen.SetKeyBitsForTesting(2048);
  const std::string crt = (dir / "gw.crt").string(), key = (dir / "gw.key").string();
  ASSERT_THAT(gen.MakeDevCert({"ostrel-gateway", key, crt, (dir / "gw-ca.crt").string(), "", {}}), IsOk());

  std::string all(8 << 20, ' ');
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i * 7 % 251);
  HttpServerConfig base;
  base.write_timeout = std::chrono::seconds(30);
  base.handler = [&all](HttpRequest& req, HttpResponse& resp) {
    const size_t n = std::stoul(req.path.substr(3));  // "/n/<size>"
    resp.headers.Set("Content-Type", "application/octet-stream");
    // A length of the handler's own makes the server hand the answer to the HTTP library's writer.
    if (req.raw_query == "library") resp.headers.Set("Content-Length", std::to_string(n));
    resp.body = all.substr(0, n);
  };
  auto answer = [&all](size_t n, bool close, bool head) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) +
           "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" + (head ? "" : all.substr(0, n));
  };
  auto get = [](const std::string& target, const char* method = "GET", bool close = false) {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
           "\r\n";
  };
  for (const bool tls : {false, true}) {
    HttpServerConfig cfg = base;
    if (tls) {
      cfg.tls_cert_path = crt;
      cfg.tls_key_path = key;
    }
    Served s(std::move(cfg));
    ASSERT_EQ(s.server->tls(), tls);
    for (const size_t n : {size_t{0}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{100000}, size_t{8} << 20}) {
      const std::string t = "/n/" + std::to_string(n);
      struct Shape {
        const char* name;
        std::string requests;
        std::string want;
        bool slow = false;
      } shapes[] = {
          {"alone", get(t, "GET", true), answer(n, true, false)},
          {"two in a row", get(t) + get(t, "GET", true), answer(n, false, false) + answer(n, true, false)},
          {"head, then get", get(t, "HEAD") + get(t, "GET", true), answer(n, false, true) + answer(n, true, false)},
          {"the library's writer", get(t + "?library") + get(t + "?library", "HEAD", true),
           answer(n, false, false) + answer(n, true, true)},
          {"a slow reader", get(t) + get(t, "GET", true), answer(n, false, false) + answer(n, true, false), true},
      };
      for (const Shape& shape : shapes) {
        if (shape.slow && n > 100000) continue;  // a slow reader of megabytes would only take long
        SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + std::to_string(n) + " " + shape.name);
        testutil::RawConn c(s.port(), {.tls = tls, .receive_buffer = shape.slow ? 4096 : 0});
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(shape.requests));
        const std::string got = shape.slow ? c.ReadBytes(shape.want.size() + 1, std::chrono::seconds(30),
                                                         std::chrono::milliseconds(1), 1024)
                                           : c.ReadBytes(shape.want.size() + 1, std::chrono::seconds(30));
        // Whole, and nothing after it: the server closed the connection once the last answer was out.
        EXPECT_EQ(got.size(), shape.want.size());
        EXPECT_TRUE(got == shape.want)
            << "first difference at byte "
            << std::mismatch(got.begin(), got.end(), shape.want.begin(), shape.want.end()).first - got.begin();
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// The bytes of request bodies held at once are bounded per server, counted as they arrive: a
// declared length holds nothing until its bytes come, and a request whose bytes would go over the
// budget is answered 503 while another holds it, and served once it is free again. Connections over
// the cap are answered 503 and closed; a freed place is taken by the next connection.
TEST(HttpServer, BodyBudgetAndConnectionCap) {
  HttpServerConfig cfg;
  cfg.max_body_bytes_in_flight = 1000;
  cfg.max_body_bytes = 1 << 20;  // above the budget: the budget caps one request too
  cfg.max_connections = 3;
  Served s(std::move(cfg));
  EXPECT_EQ(Http("POST", s.url("/"), std::string(1001, 'x')).status, 413);
  {
    testutil::RawConn holder(s.port());
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder.Send("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\nab"));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.server->BusyConnectionsForTesting() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    // Two bytes of the 800 declared have come: that is all the held request takes.
    EXPECT_EQ(Http("POST", s.url("/"), std::string(900, 'x')).body, "ok / 900");
    ASSERT_TRUE(holder.Send(std::string(797, 'x')));
    // The held request's 799 bytes are charged once the server has read them.
    const auto charged_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Http("POST", s.url("/"), std::string(300, 'x')).status != 503 &&
           std::chrono::steady_clock::now() < charged_by) {
    }
    EXPECT_EQ(testutil::RawStatus(s.port(),
                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'x')),
              503);
    EXPECT_EQ(testutil::RawStatus(s.port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" +
                                                std::string(300, 'x') + "\r\n0\r\n\r\n"),
              503);
    // What fits beside the held request is served; the refused chunked request's first bytes count
    // until its connection has been closed, which may take a moment.
    std::string small;
    const auto served_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (small != "ok / 200" && std::chrono::steady_clock::now() < served_by) {
      small = Http("POST", s.url("/"), std::string(200, 'x')).body;
    }
    EXPECT_EQ(small, "ok / 200");
    ASSERT_TRUE(holder.Send("x"));
    EXPECT_THAT(holder.ReadUntil("ok /held 800", std::chrono::seconds(10)), ::testing::HasSubstr("ok /held 800"));
  }
  // The held request's bytes return to the budget once its answer is written, which may be just after
  // the client has read it.
  std::string body;
  const auto freed_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (body != "ok / 1000" && std::chrono::steady_clock::now() < freed_by) {
    body = Http("POST", s.url("/"), std::string(1000, 'x')).body;
  }
  EXPECT_EQ(body, "ok / 1000");

  // Three connections take every place; the fourth is told the server is busy. The connections of
  // the requests above may still be closing on the server's side: wait until none is held.
  const auto closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.server->OpenConnectionsForTesting() != 0 && std::chrono::steady_clock::now() < closed_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s.server->OpenConnectionsForTesting(), 0);
  std::vector<std::unique_ptr<testutil::RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<testutil::RawConn>(s.port()));
    ASSERT_TRUE(held.back()->Send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(held.back()->ReadUntil("ok /kept", std::chrono::seconds(10)), ::testing::HasSubstr("ok /kept"));
  }
  EXPECT_EQ(testutil::RawStatus(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 503);
  held.pop_back();
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status != 200 && std::chrono::steady_clock::now() < limit) {
    status = testutil::RawStatus(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(status, 200);
}

// A request's context ends when its client closes the connection while the request is handled, and
// for every request still handled when the server is closed, so that no handler works for nobody.
TEST(HttpServer, RequestContextEndsWithItsClientAndTheServer) {
  std::atomic<int> entered{0}, ended{0};
  HttpServerConfig cfg;
  cfg.handler = [&](HttpRequest& req, HttpResponse& resp) {
    ++entered;
    // Far longer than the test waits for: only the context's end lets the handler go.
    if (req.ctx.WaitFor(std::chrono::seconds(60))) ++ended;
    resp.body = "late";
  };
  Served s(std::move(cfg));
  auto wait = [](const std::atomic<int>& n, int want) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (n.load() < want && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return n.load() >= want;
  };
  {
    testutil::RawConn c(s.port());
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait(entered, 1));
  }
  EXPECT_TRUE(wait(ended, 1)) << "client left";

  testutil::RawConn c(s.port());
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait(entered, 2));
  s.server->Close();
  EXPECT_TRUE(wait(ended, 2)) << "server closed";
}

// While requests hold the only worker and the one thread it may be lent, the other connections of
// that worker cannot be run: those whose clients close are still released at once (no socket left
// in CLOSE-WAIT, no place taken under the connection cap), and the connection taking a freed place is
// served once the worker is. (The handlers here do not heed their context, which the server ends
// for the second of them, finding itself full.)
TEST(HttpServer, ClosedPeersOfAHeldWorkerAreReleased) {
  std::latch entered(2), release(1);
  HttpServerConfig cfg;
  cfg.threads = 1;
  cfg.max_slow_requests = 1;
  cfg.max_connections = 4;
  cfg.handler = [&](HttpRequest& req, HttpResponse& resp) {
    if (req.path == "/hold") {
      entered.count_down();
      release.wait();
    }
    resp.body = "ok " + req.path;
  };
  Served s(std::move(cfg));
  // The handler is let go however the test ends, so that the server can stop.
  bool released = false;
  auto let_go = [&] {
    if (!std::exchange(released, true)) release.count_down();
  };
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } guard{let_go};
  testutil::RawConn holder(s.port()), second(s.port());
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(second.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();
  {
    testutil::RawConn b(s.port()), c(s.port());
    ASSERT_TRUE(b.ok() && c.ok());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.server->OpenConnectionsForTesting() < 4 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(testutil::RawStatus(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 503);
  }
  // A place is free once a new connection is taken in (it gets no 503, and no answer either while
  // the worker is held).
  std::unique_ptr<testutil::RawConn> next;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    next = std::make_unique<testutil::RawConn>(s.port());
    ASSERT_TRUE(next->Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (next->ReadUntil("503", std::chrono::milliseconds(200)).empty()) break;
    next.reset();
  }
  ASSERT_NE(next, nullptr) << "the closed connections still hold their places";
  EXPECT_EQ(testutil::CloseWaitSockets(s.port()), 0);
  let_go();
  EXPECT_THAT(holder.ReadUntil("ok /hold", std::chrono::seconds(10)), ::testing::HasSubstr("ok /hold"));
  EXPECT_THAT(second.ReadUntil("ok /hold", std::chrono::seconds(10)), ::testing::HasSubstr("ok /hold"));
  EXPECT_THAT(next->ReadUntil("ok /next", std::chrono::seconds(10)), ::testing::HasSubstr("ok /next"));
}

// A worker whose only thread a slow request holds is lent another, which serves its other
// connections (one kept from before the slow request began, and new ones); once no thread is left to
// lend, the server is full and ends the slow request that came last, answered 503 with Retry-After,
// while the one that came first and the fast ones go on being served.
TEST(HttpServer, SlowRequestsAreLentThreadsUntilTheServerIsFull) {
  std::atomic<int> slow_entered{0};
  HttpServerConfig cfg;
  cfg.threads = 1;
  cfg.max_slow_requests = 1;
  cfg.handler = [&](HttpRequest& req, HttpResponse& resp) {
    if (req.path == "/slow") {
      ++slow_entered;
      if (req.ctx.WaitFor(std::chrono::seconds(60))) {
        WriteTextError(resp, 499, "ended");
        return;
      }
    }
    resp.body = "ok " + req.path;
  };
  Served s(std::move(cfg));
  auto wait = [](const std::atomic<int>& n, int want) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (n.load() < want && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return n.load() >= want;
  };
  testutil::RawConn kept(s.port());
  ASSERT_TRUE(kept.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(kept.ReadUntil("ok /fast", std::chrono::seconds(10)), ::testing::HasSubstr("ok /fast"));
  testutil::RawConn first(s.port());
  ASSERT_TRUE(first.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait(slow_entered, 1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(kept.ReadUntil("ok /fast", std::chrono::seconds(10)), ::testing::HasSubstr("ok /fast"));
    EXPECT_EQ(Http("GET", s.url("/new")).body, "ok /new");
  }
  EXPECT_EQ(first.ReadUntil("HTTP/1.1", std::chrono::milliseconds(50)), "");
  // The lent thread takes the second slow request; none is left, and the second is ended.
  testutil::RawConn second(s.port());
  ASSERT_TRUE(second.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string refused = second.ReadUntil("503 Service Unavailable\n", std::chrono::seconds(10));
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(refused, ::testing::HasSubstr("Retry-After: 1"));
  ASSERT_TRUE(kept.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(kept.ReadUntil("ok /fast", std::chrono::seconds(10)), ::testing::HasSubstr("ok /fast"));
  EXPECT_EQ(first.ReadUntil("HTTP/1.1", std::chrono::milliseconds(50)), "");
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
