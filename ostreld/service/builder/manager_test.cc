/*
 * Runs the service manager, the factory, the CORS handler and the metrics code against real
 * servers on loopback ports and against requests built in memory. The manager tests mostly follow
 * one path: the factory builds an address whose listeners are already bound, the test reads the
 * ports, moves the service into Servers, calls StartServers and waits on Started before it sends
 * traffic. The shutdown tests then hold requests open, time StopServers and search the captured
 * log for forced stops. The CORS and HTTP metrics tests call the handlers directly, without a
 * socket.
 */
#include "ostreld/service/builder/manager.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/core/testing.h"
#include "internal/grpc/testutil.h"
#include "logger/testutil.h"
#include "ostrel/testing/v1/echo.grpc.pb.h"
#include "ostreld/service/builder/gateway.h"
#include "ostreld/service/builder/metrics.h"
#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"

namespace ostrel::builder {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace tv1 = ::ostrel::testing::v1;

// A logger whose records (JSON lines) the test reads back.
logger::Logger CapturingLogger(const std::shared_ptr<logger::CaptureWriter>& w) {
  logger::Config c;
  c.Prod = true;
  // The trace level is set so that the records the tests search for are not filtered out, whatever
  // level they are logged at.
  c.LogLevelParsed = logger::Level::kTrace;
  // Both writer arguments are the same capture, so a record is found whichever of the two the
  // logger writes it to.
  return logger::NewLogger(w, w, c);
}

// Looks for a plain substring in one record at a time; a hit tells that the text was logged, not
// how often or at which level.
bool Logged(const logger::CaptureWriter& w, std::string_view text) {
  for (const auto& line : w.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The oversized-header cases against one server: small ones answered as usual, large ones with 431
// (or 400), and the server answering a plain request after each.
void ExpectHeaderLimits(int port, const std::string& path) {
  for (const auto& c : testutil::HeaderSizeCases(path)) {
    SCOPED_TRACE(c.name);
    const int status = testutil::RawStatus(port, c.request);
    // The boundary is 8 << 10 = 8192 bytes: a case of exactly 8192 must still be answered as
    // usual, and one of 8193 must be refused.
    if (c.size <= (8u << 10)) {
      // The path need not have a route, so a 404 passes here just as a 200 does; 400 and 431 are
      // excluded because they would mean that the header itself was refused.
      EXPECT_TRUE(status >= 200 && status < 500 && status != 431 && status != 400) << status;
    } else {
      EXPECT_THAT(status, ::testing::AnyOf(431, 400));
    }
    EXPECT_NE(testutil::RawStatus(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
  }
}

// Port 0 lets the system pick a free port, so tests do not collide. With no gateway address set,
// the factory builds no gateway, and tests that want one set Gateway.ListenAddress themselves.
config::API GrpcOnly() {
  config::API api;
  api.GRPC.ListenAddress = "127.0.0.1:0";
  return api;
}

TEST(ServiceManager, HealthAndMetricsServe) {
  // StartServers is not called in this test: the health and metrics servers already serve once
  // their set-up returns.
  ServiceManager m{logger::Logger()};
  ASSERT_THAT(m.SetupHealthServer("127.0.0.1:0", {}), IsOk());
  auto opts = m.SetupMetricsServer("127.0.0.1:0", {});
  ASSERT_THAT(opts, IsOk());
  m.Health()->SetServingStatus("authorizer", ServingStatus::kServing);
  m.Health()->SetServingStatus("sync", ServingStatus::kNotServing);

  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(m.HealthPort()), grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(ch);
  // The status numbers are those of the health protocol: 1 is serving, 2 is not serving, and 0 is
  // the default of a reply that was never filled in.
  struct Case {
    std::string service;
    grpc::StatusCode code;
    int status;
  };
  // The empty name asks about the server as a whole and is expected to be serving although the
  // test sets no status for it. A name that was never set must give the error NOT_FOUND rather
  // than some status.
  for (const Case& c : {Case{"", grpc::StatusCode::OK, 1}, Case{"authorizer", grpc::StatusCode::OK, 1},
                        Case{"sync", grpc::StatusCode::OK, 2}, Case{"nope", grpc::StatusCode::NOT_FOUND, 0}}) {
    SCOPED_TRACE(c.service);
    // A ClientContext may be used for one call only, so each case makes its own.
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(c.service);
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(static_cast<int>(resp.status()), c.status);
  }
  // The health server's reflection lists the health service.
  auto names = rpc::testutil::ListServices(ch);
  ASSERT_THAT(names, IsOk());
  EXPECT_THAT(*names, ::testing::IsSupersetOf({"grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"}));
  auto metrics = testutil::Http("GET", "http://127.0.0.1:" + std::to_string(m.MetricsPort()) + "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("# TYPE process_cpu_seconds_total counter"));
  EXPECT_THAT(metrics.body, HasSubstr("ostrel_build_info{"));
  m.StopServers();
}

TEST(ServiceManager, BusyPortsFailSetUp) {
  // This manager stays alive to the end of the test and so keeps both ports taken while the second
  // one tries to bind them.
  ServiceManager a{logger::Logger()};
  ASSERT_THAT(a.SetupHealthServer("127.0.0.1:0", {}), IsOk());
  ASSERT_THAT(a.SetupMetricsServer("127.0.0.1:0", {}), IsOk());
  ServiceManager b{logger::Logger()};
  EXPECT_THAT(b.SetupHealthServer("127.0.0.1:" + std::to_string(a.HealthPort()), {}),
              HasMessage(HasSubstr("failed to listen on")));
  EXPECT_THAT(b.SetupMetricsServer("127.0.0.1:" + std::to_string(a.MetricsPort()), {}), HasMessage(HasSubstr("bind")));
  ServiceManager c{logger::Logger()};
  // Port 0 cannot be busy, so the failure can only come from the key pair, whose files do not
  // exist.
  EXPECT_THAT(c.SetupHealthServer("127.0.0.1:0", {"/nonexistent/cert.pem", "/nonexistent/key.pem", ""}),
              HasMessage(::testing::StartsWith("failed to get TLS credentials: failed to load server key-pair")));
}

// Proves that an address waits for the address it needs: B's Started is raised only after A's.
TEST(ServiceManager, NeedsOrderLaunchesAndCyclesFail) {
  ServiceFactory f;
  ServiceManager m{logger::Logger()};
  for (std::string name : {"a", "b", "c"}) {
    config::API api = GrpcOnly();
    auto svc = f.CreateService(api, {}, nullptr, {});
    ASSERT_THAT(svc, IsOk());
    // The map key is the name by which DependencyMap refers to the address; all three services
    // listen on the same configured text and differ only in this key.
    m.Servers[name] = std::move(*svc);
  }
  // An entry reads "the key needs the values": b and c both wait for a, and a, which has no entry,
  // waits for nothing.
  m.DependencyMap["b"] = {"a"};
  m.DependencyMap["c"] = {"a"};
  ASSERT_THAT(m.StartServers(Context::Background()), IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // Waits for b first and then looks at a without waiting. If a had not been raised by then, b
  // would have been launched ahead of the address it needs.
  EXPECT_TRUE(m.Servers["b"]->Started->Wait(ctx));
  EXPECT_TRUE(m.Servers["a"]->Started->Raised());
  EXPECT_TRUE(m.Servers["c"]->Started->Wait(ctx));
  cancel();
  m.StopServers();

  ServiceManager cyc{logger::Logger()};
  for (std::string name : {"x:1", "y:2"}) {
    config::API api = GrpcOnly();
    auto svc = f.CreateService(api, {}, nullptr, {});
    ASSERT_THAT(svc, IsOk());
    cyc.Servers[name] = std::move(*svc);
  }
  cyc.DependencyMap["x:1"] = {"y:2"};
  cyc.DependencyMap["y:2"] = {"x:1"};
  // The expected text starts and ends with x:1, as the address that closes the circle is named
  // twice. The check compares the whole message, so the order of the names matters too.
  EXPECT_THAT(cyc.StartServers(Context::Background()), HasMessage("cyclic service dependencies: x:1 -> y:2 -> x:1"));
}

// A gRPC call still running when the grace runs out is cut off and the forced stop is logged; the
// address's clean-ups still run.
TEST(ServiceManager, RunningCallIsCutOffAfterTheGrace) {
  auto w = std::make_shared<logger::CaptureWriter>();
  // A grace of 200 ms replaces the default of 30 s. It must stay far below the 60 s that the
  // handler may wait, or the call could end by itself and no forced stop would happen.
  ServiceManager m(CapturingLogger(w), std::chrono::milliseconds(200));
  // Tells the test that the handler is running. A promise can be set only once and a second
  // set_value throws, so the test may make just one call.
  std::promise<void> entered;
  GRPCOptions grpc;
  grpc.Registrations = [&entered](std::vector<rpc::ServiceDef>& server) {
    rpc::ServiceDef svc("ostrel.testing.v1.Echo");
    rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
        svc, "Say", [&entered](const Context& ctx, const tv1::SayRequest&, tv1::SayReply*) -> Status {
          entered.set_value();
          // Holds the call open until its context ends or 60 s pass, which is what makes the
          // graceful stop run out of time.
          ctx.WaitFor(std::chrono::seconds(60));
          return OkStatus();
        });
    server.push_back(std::move(svc));
  };
  ServiceFactory f;
  config::API api = GrpcOnly();
  int cleaned = 0;
  auto svc = f.CreateService(api, std::move(grpc), nullptr, {[&] { ++cleaned; }});
  ASSERT_THAT(svc, IsOk());
  // The port is read before the move below, which leaves the pointer in svc empty.
  const int port = (*svc)->Server->port();
  m.Servers["127.0.0.1:0"] = std::move(*svc);
  ASSERT_THAT(m.StartServers(Context::Background()), IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(m.Servers["127.0.0.1:0"]->Started->Wait(ctx));
  cancel();

  auto stub =
      tv1::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::Status st;
  // The call blocks until the server ends it, so it needs a thread of its own while this one stops
  // the servers.
  std::thread caller([&] {
    grpc::ClientContext cctx;
    tv1::SayReply rep;
    st = stub->Say(&cctx, tv1::SayRequest(), &rep);
  });
  // Stopping has to wait until the handler is running. Otherwise the call might be turned away at
  // the start instead of being cut off, and the grace would not be tested.
  entered.get_future().wait();
  m.StopServers();
  // The join comes before st is read: the other thread writes it, and only the join makes that
  // write visible here.
  caller.join();
  EXPECT_FALSE(st.ok());
  // The record names the address as it was configured, with port 0, and not the port that was
  // really bound.
  EXPECT_TRUE(Logged(*w, "Stopped 127.0.0.1:0 gRPC forcefully"));
  // Exactly one run is expected: a forced stop must neither skip the clean-up nor repeat it.
  EXPECT_EQ(cleaned, 1);
}

// The metrics server and the gateways share one deadline that starts when stopping begins: with a
// connection holding up each of them, stopping takes about one grace period, not one per server,
// and both are then closed by force.
TEST(ServiceManager, MetricsAndGatewaysShareOneDeadline) {
  auto w = std::make_shared<logger::CaptureWriter>();
  const auto grace = std::chrono::milliseconds(1000);
  ServiceManager m(CapturingLogger(w), grace);
  ASSERT_THAT(m.SetupMetricsServer("127.0.0.1:0", {}), IsOk());
  ServiceFactory f;
  config::API api = GrpcOnly();
  api.Gateway.ListenAddress = "127.0.0.1:0";
  // A body that stops coming is not cut off here: the held requests must outlast the grace period.
  api.Gateway.MinBodyBytesPerSecond = 0;
  GatewayOptions gw;
  auto svc = f.CreateService(api, {}, &gw, {});
  ASSERT_THAT(svc, IsOk());
  // Taken before the service is moved into Servers, since svc no longer owns it afterwards.
  const int gateway_port = (*svc)->Gateway->Server->port();
  m.Servers["127.0.0.1:0"] = std::move(*svc);
  ASSERT_THAT(m.StartServers(Context::Background()), IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(m.Servers["127.0.0.1:0"]->Started->Wait(ctx));
  cancel();

  // Each connection sends the head of a request whose body never comes: a running request that a
  // graceful stop waits for. (Nothing else is sent first, so a busy connection can only be this one.)
  auto hold = [](testutil::RawConn& c) {
    // An ASSERT inside a lambda returns from the lambda only, so the test would go on after a
    // failed send. The failure then shows again below, as a server that never reports a busy
    // connection.
    ASSERT_TRUE(c.ok());
    // Promises 100 body bytes and sends two, "ab"; the server keeps waiting for the other 98,
    // which keeps the request running.
    ASSERT_TRUE(c.Send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  };
  testutil::RawConn to_metrics(m.MetricsPort()), to_gateway(gateway_port);
  hold(to_metrics);
  hold(to_gateway);
  // Stopping begins once both servers have read the held request heads.
  for (HttpServer* server : {m.MetricServer(), m.Servers["127.0.0.1:0"]->Gateway->Server.get()}) {
    // The poll gives up after 30 s, so a server that never reads the request fails the assertion
    // below instead of hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->BusyConnectionsForTesting() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    ASSERT_EQ(server->BusyConnectionsForTesting(), 1);
  }
  const auto start = std::chrono::steady_clock::now();
  m.StopServers();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(Logged(*w, "failed to shutdown metric server 127.0.0.1:0"));
  EXPECT_TRUE(Logged(*w, "failed to shutdown gateway for 127.0.0.1:0"));
  // Neither request can finish by itself, so a stop shorter than the grace would mean that a
  // server did not wait for its running request.
  EXPECT_GE(took, grace);
  // The limit is 1000 ms * 19 / 10 = 1900 ms. Two graces one after the other would take at least
  // 2000 ms and fail here, while one shared grace leaves 900 ms for slow machines.
  EXPECT_LT(took, grace * 19 / 10);
  // Checks the forced close from the client's side: the log alone would not show that the held
  // connections were really ended.
  EXPECT_TRUE(to_metrics.WaitClosed(std::chrono::seconds(30)));
  EXPECT_TRUE(to_gateway.WaitClosed(std::chrono::seconds(30)));
}

// The gRPC servers share the deadline too: with a gateway request and a gRPC call both held, the
// whole stop still takes about one grace period, and both are cut off.
TEST(ServiceManager, GatewayAndGrpcCallsShareOneDeadline) {
  auto w = std::make_shared<logger::CaptureWriter>();
  const auto grace = std::chrono::milliseconds(1000);
  ServiceManager m(CapturingLogger(w), grace);
  std::promise<void> entered;
  GRPCOptions grpc;
  grpc.Registrations = [&entered](std::vector<rpc::ServiceDef>& server) {
    rpc::ServiceDef svc("ostrel.testing.v1.Echo");
    rpc::AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
        svc, "Say", [&entered](const Context& ctx, const tv1::SayRequest&, tv1::SayReply*) -> Status {
          // As in the test of the cut-off call, the promise marks the moment at which the handler
          // holds its call, and it allows one call only.
          entered.set_value();
          ctx.WaitFor(std::chrono::seconds(60));
          return OkStatus();
        });
    server.push_back(std::move(svc));
  };
  ServiceFactory f;
  config::API api = GrpcOnly();
  api.Gateway.ListenAddress = "127.0.0.1:0";
  GatewayOptions gw;
  auto svc = f.CreateService(api, std::move(grpc), &gw, {});
  ASSERT_THAT(svc, IsOk());
  const int grpc_port = (*svc)->Server->port();
  // This raw pointer stays valid after the move below: moving the service hands over its ownership
  // and leaves the server object where it is. Servers then keeps it alive for the rest of the
  // test.
  HttpServer* gateway = (*svc)->Gateway->Server.get();
  m.Servers["127.0.0.1:0"] = std::move(*svc);
  ASSERT_THAT(m.StartServers(Context::Background()), IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(m.Servers["127.0.0.1:0"]->Started->Wait(ctx));
  cancel();

  testutil::RawConn held(gateway->port());
  // Two of the 100 promised body bytes are sent, so the gateway has a running request to wait for.
  ASSERT_TRUE(held.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gateway->BusyConnectionsForTesting() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  // Confirms the first hold before the gRPC call is made, as the poll above also ends when its
  // time runs out.
  ASSERT_EQ(gateway->BusyConnectionsForTesting(), 1);
  auto stub = tv1::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()));
  grpc::Status st;
  std::thread caller([&] {
    grpc::ClientContext cctx;
    tv1::SayReply rep;
    st = stub->Say(&cctx, tv1::SayRequest(), &rep);
  });
  entered.get_future().wait();
  // The clock starts only when both holds are in place: the gateway reports its busy connection
  // and the handler has been entered.
  const auto start = std::chrono::steady_clock::now();
  m.StopServers();
  const auto took = std::chrono::steady_clock::now() - start;
  caller.join();
  EXPECT_FALSE(st.ok());
  EXPECT_GE(took, grace);
  // A grace for the gateway followed by another for the gRPC server would take at least 2000 ms,
  // above the limit of 1900 ms.
  EXPECT_LT(took, grace * 19 / 10);
  EXPECT_TRUE(held.WaitClosed(std::chrono::seconds(30)));
}

// The metrics server and a gateway survive header fields and trailers of every size.
TEST(ServiceManager, OversizedHeadersOnMetricsAndGateway) {
  ServiceManager m{logger::Logger()};
  ASSERT_THAT(m.SetupMetricsServer("127.0.0.1:0", {}), IsOk());
  ServiceFactory f;
  config::API api = GrpcOnly();
  api.Gateway.ListenAddress = "127.0.0.1:0";
  GatewayOptions gw;
  auto svc = f.CreateService(api, {}, &gw, {});
  ASSERT_THAT(svc, IsOk());
  const int gateway_port = (*svc)->Gateway->Server->port();
  m.Servers["127.0.0.1:0"] = std::move(*svc);
  ASSERT_THAT(m.StartServers(Context::Background()), IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(m.Servers["127.0.0.1:0"]->Started->Wait(ctx));
  cancel();
  // The same cases go to both servers, as each has its own listener and handler; on either, one
  // failed case does not stop the following ones.
  ExpectHeaderLimits(m.MetricsPort(), "/metrics");
  ExpectHeaderLimits(gateway_port, "/api/v1/x");
  // A normal scrape at the end must still succeed in full with 200, which is stricter than the
  // nonzero status asked for between the cases.
  EXPECT_EQ(testutil::Http("GET", "http://127.0.0.1:" + std::to_string(m.MetricsPort()) + "/metrics").status, 200);
  m.StopServers();
}

TEST(ServiceFactory, GatewayDefaultsAndPlainHttpFlag) {
  ServiceFactory f;
  config::API api = GrpcOnly();
  api.Gateway.ListenAddress = "127.0.0.1:0";
  api.Gateway.Certs.Cert = "/some/cert.pem";  // no key: plain HTTP
  GatewayOptions gw;
  int cleaned = 0;
  auto svc = f.CreateService(api, {}, &gw, {[&] { ++cleaned; }});
  ASSERT_THAT(svc, IsOk());
  // CreateService writes its decisions back into the config it is given, so these checks read api
  // and not the service.
  EXPECT_TRUE(api.Gateway.HTTP);
  // No origins or headers were set above, so the eight origins and the closing "Depth" come from
  // the defaults.
  EXPECT_EQ(api.Gateway.AllowedOrigins.size(), 8u);
  EXPECT_EQ(api.Gateway.AllowedHeaders.back(), "Depth");
  ASSERT_NE((*svc)->Gateway, nullptr);
  // Gateway options alone do not make a gateway: without a listen address the pointer stays null,
  // and callers have to check it.
  config::API no_gw = GrpcOnly();
  auto plain = f.CreateService(no_gw, {}, &gw, {});
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ((*plain)->Gateway, nullptr);
  ServiceManager m{logger::Logger()};
  m.Servers["s"] = std::move(*svc);
  m.StopServers();  // never launched: still stopped, clean-ups run
  EXPECT_EQ(cleaned, 1);
}

TEST(CORS, PreflightAndActualRequests) {
  bool reached = false;
  config::GatewayConfig gw;
  // Fills the lists that were left empty, so the handler below is tested with the default origins,
  // methods and headers.
  ApplyCORSDefaults(gw);
  HttpHandler h = CORS({gw.AllowedOrigins, gw.AllowedMethods, gw.AllowedHeaders},
                       [&](HttpRequest&, HttpResponse&) { reached = true; });
  // OPTIONS together with Origin and Access-Control-Request-Method makes this a preflight. The
  // CORS handler must answer it alone with 204, and the wrapped handler must not run.
  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.headers.Set("Origin", "http://localhost:3000");
  pre.headers.Set("Access-Control-Request-Method", "PUT");
  // Browsers send these names in lower case, so the preflight has to pass however the configured
  // list spells them.
  pre.headers.Set("Access-Control-Request-Headers", "content-type, if-match");
  HttpResponse r1;
  h(pre, r1);
  EXPECT_EQ(r1.status, 204);
  EXPECT_FALSE(reached);
  EXPECT_EQ(r1.headers.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  // The answer names the one method that was asked for, not the whole configured list.
  EXPECT_EQ(r1.headers.Get("Access-Control-Allow-Methods"), "PUT");
  HttpRequest get;
  get.method = "GET";
  // An origin outside the list is not refused: the request still reaches the handler, and only the
  // allow header is left out. It is the browser that then keeps the response from the page.
  get.headers.Set("Origin", "https://evil.example");
  HttpResponse r2;
  h(get, r2);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(r2.headers.Has("Access-Control-Allow-Origin"));
}

TEST(Metrics, SeriesAreBounded) {
  Registry r;
  Family& f = r.Counter("test_total", "help", {"handler"});
  // Uses kMaxSeries + 10 distinct label values, each counted once. The first kMaxSeries get series
  // of their own and the last 10 are added together under "other", which gives the 10 checked
  // below.
  for (size_t i = 0; i < Family::kMaxSeries + 10; ++i) f.Add({"/p/" + std::to_string(i)}, 1);
  EXPECT_EQ(f.ValueForTesting({"other"}), 10);
  EXPECT_THAT(r.Gather(), HasSubstr("test_total{handler=\"/p/1\"} 1\n"));
}

// Requests are labelled by the pattern of the route that serves them: the gateway router's path
// template, the mux's own pattern, and one value for every path that nothing serves. Distinct paths
// under one template and any number of unknown paths add no series.
TEST(Metrics, HandlerLabelIsTheRoutePattern) {
  Registry r;
  GatewayRouterOptions opts;
  auto router = NewGatewayRouter(opts, nullptr);
  auto ok = [](HttpRequest&, HttpResponse& resp) { resp.body = "ok"; };
  ASSERT_THAT(router->Handle("GET", "/api/v3/directory/object/{object_type}/{object_id}", ok), IsOk());
  auto mux = std::make_shared<Mux>();
  // The route function passed last lets the mux report the router's path template; the mux itself
  // knows this route only as "/".
  mux->Handle("/", router->AsHandler(), router->AsBodyLimit(), router->AsRouteFunc());
  mux->Handle("/ui/", ok);
  // Both lambdas hold the mux by shared pointer, so it lives as long as the handler does.
  HttpHandler h = InstrumentHandler(
      r, [mux](const HttpRequest& head) { return mux->RouteOf(head); },
      [mux](HttpRequest& req, HttpResponse& resp) { mux->ServeHTTP(req, resp); });
  auto send = [&](const std::string& method, const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.raw_path = req.path = path;
    HttpResponse resp;
    h(req, resp);
    return resp.status;
  };
  // Each round sends three requests with paths not used before. Counts of exactly 50 below
  // therefore show that 50 different paths fell into one series.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(send("GET", "/api/v3/directory/object/user/u" + std::to_string(i)), 200);
    EXPECT_EQ(send("GET", "/no/such/path/" + std::to_string(i)), 404);
    EXPECT_EQ(send("GET", "/ui/page" + std::to_string(i)), 200);
  }
  // The path fits a template but the method does not; the 405 is still labelled with the template,
  // not as unmatched.
  EXPECT_EQ(send("DELETE", "/api/v3/directory/object/user/u1"), 405);
  // Without the trailing slash the path does not fall under "/ui/"; the mux answers with a
  // redirect, which counts as unmatched.
  EXPECT_EQ(send("GET", "/ui"), 301);
  const std::string text = r.Gather();
  const std::string tpl = "/api/v3/directory/object/{object_type}/{object_id}";
  EXPECT_THAT(text, HasSubstr(R"(http_request_duration_seconds_count{service="",handler=")" + tpl +
                              R"(",method="GET",code="200"} 50)"));
  EXPECT_THAT(text, HasSubstr(R"(http_request_duration_seconds_count{service="",handler=")" + tpl +
                              R"(",method="DELETE",code="405"} 1)"));
  EXPECT_THAT(
      text,
      HasSubstr(R"(http_request_duration_seconds_count{service="",handler="unmatched",method="GET",code="404"} 50)"));
  EXPECT_THAT(
      text,
      HasSubstr(R"(http_request_duration_seconds_count{service="",handler="unmatched",method="GET",code="301"} 1)"));
  EXPECT_THAT(
      text, HasSubstr(R"(http_request_duration_seconds_count{service="",handler="/ui/",method="GET",code="200"} 50)"));
  // Every request that was counted in has to be counted out again, whatever its status was.
  EXPECT_THAT(text, HasSubstr(R"(http_requests_inflight{service="",handler="unmatched"} 0)"));
  EXPECT_THAT(text, Not(HasSubstr("/no/such/path")));
  // The id u17 was requested in the loop, so it would show up here if a raw path had been used as
  // a label.
  EXPECT_THAT(text, Not(HasSubstr("u17")));
}

// Every request counts in the series of its own handler, method, code and size, however many
// outcomes a route sees and whichever threads record them at once: the first outcomes of a route
// and the many after them land alike.
TEST(Metrics, EveryOutcomeCountsInItsOwnSeries) {
  Registry r;
  // Each route sees 12 * 6 = 72 outcomes, and each outcome is recorded 4 * 5 = 20 times. Threads
  // share every series, so a lost update would show as a count below 20.
  constexpr int kMethods = 12, kCodes = 6, kThreads = 4, kRounds = 5;
  // For "/none" the route function returns an empty string, which InstrumentHandler replaces with
  // "unmatched".
  HttpHandler h = InstrumentHandler(
      r, [](const HttpRequest& head) { return head.path == "/none" ? std::string() : std::string("/api/{x}"); },
      [](HttpRequest& req, HttpResponse& resp) {
        // The query carries the wanted status: "203" makes the handler answer 203, so one handler
        // can produce all the codes.
        resp.status = std::stoi(req.raw_query);
        // Bodies of 150 and 50 bytes lie on either side of the first size bucket, whose limit is
        // 100.
        resp.body.assign(resp.status == 200 ? 150 : 50, 'x');
      });
  auto run = [&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int m = 0; m < kMethods; ++m) {
        for (int c = 0; c < kCodes; ++c) {
          for (const char* path : {"/api/a", "/none"}) {
            HttpRequest req;
            req.method = "M" + std::to_string(m);
            req.raw_path = req.path = path;
            req.raw_query = std::to_string(200 + c);
            HttpResponse resp;
            h(req, resp);
          }
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run);
  // All threads have to be done before Gather, or the text could miss some of the counts.
  for (auto& t : threads) t.join();
  const std::string text = r.Gather();
  const std::string n = std::to_string(kThreads * kRounds);
  for (const char* handler : {"/api/{x}", "unmatched"}) {
    for (int m = 0; m < kMethods; ++m) {
      for (int c = 0; c < kCodes; ++c) {
        // The closing brace is left off so that the bucket check can add its le label; the count
        // checks append the brace themselves.
        const std::string labels = std::string("{service=\"\",handler=\"") + handler + "\",method=\"M" +
                                   std::to_string(m) + "\",code=\"" + std::to_string(200 + c) + "\"";
        SCOPED_TRACE(labels);
        EXPECT_THAT(text, HasSubstr("http_request_duration_seconds_count" + labels + "} " + n + "\n"));
        EXPECT_THAT(text, HasSubstr("http_response_size_bytes_count" + labels + "} " + n + "\n"));
        // For c == 0 the code is 200 and the body has 150 bytes, above the limit, so this bucket
        // stays at 0. The 50-byte bodies of the other codes all fall into it, which gives 20.
        EXPECT_THAT(text, HasSubstr("http_response_size_bytes_bucket" + labels + ",le=\"100\"} " +
                                    (c == 0 ? std::string("0") : n) + "\n"));
      }
    }
    EXPECT_THAT(text, HasSubstr(std::string("http_requests_inflight{service=\"\",handler=\"") + handler + "\"} 0\n"));
  }
}

}  // namespace
}  // namespace ostrel::builder
