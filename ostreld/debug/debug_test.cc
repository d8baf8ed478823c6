/*
 * Runs the profiling server end to end: each test that starts one binds it to a loopback port
 * picked by the kernel, sends real requests through the test helpers and then stops it. Port 0 in
 * the address asks for a free port, so port() is read only after Start. The tests cover header
 * size limits, the enabled switch with the plain routes, and CPU profiles with symbol look-up. The
 * last one shares an atomic flag with a helper thread that burns processor time while the profiles
 * are taken.
 */
#include "ostreld/debug/debug.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/core/format.h"

#include "ostreld/testutil/http_client.h"
#include "ostreld/testutil/raw_conn.h"

namespace ostrel::debug {
namespace {

// The profiling server survives header fields and trailers of every size: small ones are served,
// large ones answered 431 (or 400), and the server answers the next request.
TEST(DebugServer, OversizedHeadersAreRefused) {
  config::DebugServiceConfig cfg;
  cfg.ListenAddress = "127.0.0.1:0";
  cfg.Enabled = true;
  auto s = Server::NewServer(cfg, logger::Logger());
  ASSERT_NE(s, nullptr);
  s->Start();
  // Start only logs a failed bind and leaves port() at 0, so this check is what turns such a
  // failure into a test failure.
  ASSERT_NE(s->port(), 0);
  for (const auto& c : testutil::HeaderSizeCases("/debug/pprof/")) {
    SCOPED_TRACE(c.name);
    const int status = testutil::RawStatus(s->port(), c.request);
    // The boundary is 8192 bytes inclusive.
    if (c.size <= (8u << 10)) {
      EXPECT_EQ(status, 200);
    } else {
      EXPECT_THAT(status, ::testing::AnyOf(431, 400));
    }
    // A fresh request after each case shows that the previous one neither ended nor blocked the
    // server.
    EXPECT_EQ(testutil::Http("GET", "http://127.0.0.1:" + std::to_string(s->port()) + "/debug/pprof/").status, 200);
  }
  Server::Stop(s.get());
}

TEST(DebugServer, OnlyWhenEnabled) {
  config::DebugServiceConfig cfg;
  cfg.ListenAddress = "127.0.0.1:0";
  EXPECT_EQ(Server::NewServer(cfg, logger::Logger()), nullptr);
  Server::Stop(nullptr);  // an absent server is fine
  cfg.Enabled = true;
  // A value above 0 sends Stop through its branch with a deadline.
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
  // "mutex" is a known profile that is not offered (501), "nope" is unknown (404), and "soon"
  // fails the number parsing, so that request returns at once without sampling.
  for (const Case& c :
       {Case{"", 200, "Profiles:"}, Case{"heap", 200, "heap profile:"}, Case{"threadcreate", 200, "threads: total"},
        Case{"cmdline", 200, "ostreld_test"}, Case{"mutex", 501, "not available"}, Case{"nope", 404, "Unknown profile"},
        Case{"profile?seconds=soon", 400, "Bad Request"}, Case{"symbol", 200, "num_symbols: 1"}}) {
    SCOPED_TRACE(c.path);
    auto r = testutil::Http("GET", base + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body;
  }
  Server::Stop(s.get());
  EXPECT_EQ(testutil::Http("GET", base).status, 0);
}

std::atomic<bool> g_stop_spinning{false};

// Kept out of line so that it has its own frame and symbol, which the profile and the symbol route
// are expected to name.
__attribute__((noinline)) uint64_t SpinForTheProfiler() {
  volatile uint64_t x = 0;
  while (!g_stop_spinning.load(std::memory_order_relaxed)) x = x + 1;
  return x;
}

// A CPU profile taken while one thread spins names the spinning function, in the text form and in
// the compressed form; the symbol route names a program address.
TEST(DebugServer, CPUProfileAndSymbols) {
  config::DebugServiceConfig cfg;
  cfg.ListenAddress = "127.0.0.1:0";
  cfg.Enabled = true;
  auto s = Server::NewServer(cfg, logger::Logger());
  ASSERT_NE(s, nullptr);
  s->Start();
  ASSERT_NE(s->port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(s->port()) + "/debug/pprof/";
  // Cleared before the thread starts, so a repeated run in the same process spins again.
  g_stop_spinning = false;
  std::thread spinner([] { (void)SpinForTheProfiler(); });
  // The requests go one after the other because only one profile can run at a time; the spinner
  // has to outlast both.
  auto text = testutil::Http("GET", base + "profile?seconds=1&debug=1");
  auto packed = testutil::Http("GET", base + "profile?seconds=1");
  g_stop_spinning = true;
  spinner.join();

  EXPECT_EQ(text.status, 200);
  EXPECT_THAT(text.body, ::testing::StartsWith("cpu profile: "));
  EXPECT_THAT(text.body, ::testing::HasSubstr("SpinForTheProfiler"));

  ASSERT_EQ(packed.status, 200);
  ASSERT_GT(packed.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed.body[0]), 0x1f);  // gzip
  EXPECT_EQ(static_cast<unsigned char>(packed.body[1]), 0x8b);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One inflate call with Z_FINISH reports the stream's end only if the whole message fits into
  // this 1 MiB.
  std::string raw(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(packed.body.data());
  zs.avail_in = static_cast<uInt>(packed.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = static_cast<uInt>(raw.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  raw.resize(zs.total_out);
  inflateEnd(&zs);
  for (const char* str : {"samples", "count", "cpu", "nanoseconds", "SpinForTheProfiler"}) {
    EXPECT_THAT(raw, ::testing::HasSubstr(str)) << str;
  }

  const auto pc = reinterpret_cast<uintptr_t>(&SpinForTheProfiler);
  // The second address, 0x0, parses but has no name, so exactly one line is expected back.
  auto sym = testutil::Http("POST", base + "symbol", Format("0x%x+0x0", static_cast<uint64_t>(pc)));
  EXPECT_EQ(sym.status, 200);
  EXPECT_EQ(sym.body,
            Format("0x%x ostrel::debug::(anonymous namespace)::SpinForTheProfiler()\n", static_cast<uint64_t>(pc)));
  Server::Stop(s.get());
}

}  // namespace
}  // namespace ostrel::debug
