#include "ostreld/debug/debug.h"

#include <gtest/gtest.h>

#include "ostreld/testutil/http_client.h"

namespace ostrel::debug {
namespace {

TEST(DebugServer, OnlyWhenEnabled) {
  config::DebugServiceConfig cfg;
  cfg.ListenAddress = "127.0.0.1:0";
  EXPECT_EQ(Server::NewServer(cfg, logger::Logger()), nullptr);
  Server::Stop(nullptr);  // an absent server is fine
  cfg.Enabled = true;
  cfg.ShutdownTimeout = 5;
  auto s = Server::NewServer(cfg, logger::Logger());
  ASSERT_NE(s, nullptr);
  s->Start();
  ASSERT_NE(s->port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(s->port()) + "/debug/pprof/";
  struct Case {
    std::string path;
    int status;
    std::string has;
  };
  for (const Case& c : {Case{"", 200, "Profiles:"}, Case{"heap", 200, "heap profile:"}, Case{"threadcreate", 200, "threads: total"},
                        Case{"cmdline", 200, "ostreld_test"}, Case{"profile", 501, "not available"}, Case{"nope", 404, "Unknown profile"}}) {
    SCOPED_TRACE(c.path);
    auto r = testutil::Http("GET", base + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body;
  }
  Server::Stop(s.get());
  EXPECT_EQ(testutil::Http("GET", base).status, 0);
}

}  // namespace
}  // namespace ostrel::debug
