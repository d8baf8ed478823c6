/*
 * Turns SIGINT and SIGTERM into the end of one process-wide context, by blocking them and letting
 * a detached thread collect them with sigwait.
 */
#include "ostreld/signals/signals.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace ostrel::signals {

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // A container's entry process receives SIGTERM when the container is stopped.
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Context SetupSignalHandler() {
  static std::once_flag once;
  static Context* ctx = nullptr;
  std::call_once(once, [] {
    // Must precede the thread's start: the thread inherits the mask, and sigwait needs its signals
    // blocked.
    BlockTerminationSignals();
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = new Context(c);
    std::thread([cancel = std::move(cancel)] {
      sigset_t set = TerminationSet();
      int sig = 0;
      sigwait(&set, &sig);
      cancel();
      sigwait(&set, &sig);
      // Skips destructors and exit handlers, so a stuck shutdown cannot hold the process.
      std::_Exit(1);
    }).detach();
  });
  return *ctx;
}

}  // namespace ostrel::signals
