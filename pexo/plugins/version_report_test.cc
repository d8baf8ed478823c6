/*
 * Runs the real loop with millisecond waits against a checker that counts its calls and fails each
 * one, then compares the count before a notice, after two notices and after Stop.
 */
#include "pexo/plugins/version_report.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pexo::plugins {
namespace {

class CountingChecker final : public versioncheck::Checker {
 public:
  ostrel::Result<versioncheck::DataResponse> LatestVersion(const ostrel::Context&) override {
    ++calls;
    // The failure makes the loop write the debug line that the test looks for in the recording
    // logger.
    return ostrel::Unexpected(ostrel::Errorf("offline"));
  }
  void RegisterGatherer(const std::string&, versioncheck::Gatherer) override {}
  std::atomic<int> calls{0};
};

TEST(VersionReportLoop, ChecksOnlyAfterPolicyChangesAndStops) {
  auto checker = std::make_shared<CountingChecker>();
  auto log = std::make_shared<logging::RecordingLogger>(logging::Level::kDebug);
  VersionReportLoop loop(checker, log, std::chrono::milliseconds(20), std::chrono::milliseconds(5));
  loop.Start(ostrel::Context());
  // Rounds without a notice ask nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(checker->calls.load(), 0);
  // Several notices before one round give one check.
  loop.Notify();
  loop.Notify();
  // Polls for up to about one second, so a slow machine delays the test instead of failing it.
  for (int i = 0; i < 200 && checker->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Rounds last 20 to 24 ms here, so this pause leaves time for further rounds in which a wrongly
  // kept flag would cause a second call.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(checker->calls.load(), 1);
  EXPECT_NE(log->Dump().find("Unable to check PEXO version."), std::string::npos);
  loop.Stop();
  loop.Notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(checker->calls.load(), 1);
  loop.Stop();  // a second Stop returns at once
}

}  // namespace
}  // namespace pexo::plugins
