#pragma once
// The manager's version-report loop: about once an hour, when policies changed since the last round,
// it asks the release checker for the latest engine release and logs a failure at debug level.
// Policy-change notices never block the committing task: a notice only sets a flag.

#include <chrono>
#include <memory>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "pexo/internal/versioncheck/versioncheck.h"
#include "pexo/plugins/logging/logging.h"

namespace pexo::plugins {

class VersionReportLoop {
 public:
  // `interval` is the first wait; later waits add a random part below `jitter`.
  VersionReportLoop(std::shared_ptr<versioncheck::Checker> checker, logging::LoggerPtr logger,
                    std::chrono::milliseconds interval = std::chrono::seconds(3600),
                    std::chrono::milliseconds jitter = std::chrono::seconds(3600));
  ~VersionReportLoop();

  void Start(const ostrel::Context& ctx);
  // Notes that policies changed.
  void Notify();
  // Ends the loop and waits for it; a check in progress is cancelled.
  void Stop();

 private:
  void Run(ostrel::Context ctx);

  std::shared_ptr<versioncheck::Checker> checker_;
  logging::LoggerPtr logger_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds jitter_;
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::function<void()> cancel_;
  std::thread thread_;
};

}  // namespace pexo::plugins
