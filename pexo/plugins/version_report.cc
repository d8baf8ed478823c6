/*
 * Runs one background thread that sleeps on a condition variable between rounds and queries the
 * release checker when a flag was raised since the previous round. Start, Notify and Stop meet the
 * thread only through state guarded by mu_. Stopping is final: Start does nothing afterwards.
 */
#include "pexo/plugins/version_report.h"

#include <random>

#include "internal/core/mutex.h"

namespace pexo::plugins {

VersionReportLoop::VersionReportLoop(std::shared_ptr<versioncheck::Checker> checker, logging::LoggerPtr logger,
                                     std::chrono::milliseconds interval, std::chrono::milliseconds jitter)
    : checker_(std::move(checker)), logger_(std::move(logger)), interval_(interval), jitter_(jitter) {}

VersionReportLoop::~VersionReportLoop() { Stop(); }

void VersionReportLoop::Start(const ostrel::Context& ctx) {
  ostrel::MutexLock l(mu_);
  if (thread_.joinable() || stop_) return;
  auto [loop_ctx, cancel] = ostrel::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, c = loop_ctx] { Run(c); });
}

void VersionReportLoop::Notify() {
  ostrel::MutexLock l(mu_);
  notified_ = true;
}

void VersionReportLoop::Stop() {
  std::thread t;
  {
    ostrel::MutexLock l(mu_);
    stop_ = true;
    if (cancel_) cancel_();
    // The handle is moved out so that the join happens without mu_; Run needs that mutex to wake
    // and see stop_, so joining under it would deadlock.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void VersionReportLoop::Run(ostrel::Context ctx) {
  std::mt19937_64 rng(std::random_device{}());
  auto wait = interval_;
  while (true) {
    ostrel::UniqueLock l(mu_);
    if (cv_.wait_for(l, wait, [this]() REQUIRES(mu_) { return stop_; })) return;
    const bool changed = notified_;
    // Cleared before the check, so a notice that arrives during the check counts for the next
    // round.
    notified_ = false;
    l.unlock();
    if (changed) {
      auto r = checker_->LatestVersion(ctx);
      if (!r)
        logger_->WithFields({{"err", util::Native::String(r.error().message())}})
            ->Debug("Unable to check PEXO version.");
    }
    // A jitter of 5 gives 0 to 4 ms extra; zero skips the modulo, which would divide by zero.
    const int64_t jitter_ms =
        jitter_.count() > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(jitter_.count())) : 0;
    wait = interval_ + std::chrono::milliseconds(jitter_ms);
  }
}

}  // namespace pexo::plugins
