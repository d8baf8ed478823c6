// The status loop: one task per manager owns the plug-in statuses and listeners; callers hand it
// messages in person (an offer waits until the loop takes the message or has ended).

#include "pexo/plugins/manager_internal.h"

namespace pexo::plugins {

bool Manager::Offer(StatusMsg& m, bool wait_done) {
  ostrel::UniqueLock l(loopMu_);
  if (loopDone_) return false;
  loopQueue_.push_back(&m);
  loopCv_.notify_all();
  loopCv_.wait(l, [&]() REQUIRES(loopMu_) { return m.taken || loopDone_; });
  if (!m.taken) {
    std::erase(loopQueue_, &m);
    return false;
  }
  if (wait_done) loopCv_.wait(l, [&]() REQUIRES(loopMu_) { return m.done || loopDone_; });
  return m.done || !wait_done;
}

void Manager::StatusLoop() {
  StatusMap statuses;
  std::map<std::string, StatusListener> listeners;
  while (true) {
    StatusMsg* m = nullptr;
    {
      ostrel::UniqueLock l(loopMu_);
      loopCv_.wait(l, [&]() REQUIRES(loopMu_) { return loopStopRequested_ || !loopQueue_.empty(); });
      if (loopStopRequested_) break;
      m = loopQueue_.front();
      loopQueue_.pop_front();
      m->taken = true;
      loopCv_.notify_all();
    }
    switch (m->kind) {
      case StatusMsgKind::kInit:
        if (statuses.find(m->name) == statuses.end()) {
          statuses[m->name] = std::make_shared<Status>(Status{std::string(kStateNotReady), ""});
        }
        break;
      case StatusMsgKind::kUpdate:
        statuses[m->name] = m->status;
        if (!listeners.empty()) {
          StatusMap copy = CopyPluginStatus(statuses);
          for (const auto& [_, fn] : listeners) fn(copy);
        }
        break;
      case StatusMsgKind::kRegister:
        listeners[m->name] = m->listener;
        break;
      case StatusMsgKind::kUnregister:
        listeners.erase(m->name);
        break;
      case StatusMsgKind::kQuery:
        m->reply = CopyPluginStatus(statuses);
        break;
    }
    {
      ostrel::MutexLock l(loopMu_);
      m->done = true;
      loopCv_.notify_all();
    }
  }
  ostrel::MutexLock l(loopMu_);
  finalPluginStatus_ = CopyPluginStatus(statuses);
  loopDone_ = true;
  loopCv_.notify_all();
}

void Manager::StopStatusLoop() {
  if (!loop_.joinable()) return;
  {
    ostrel::MutexLock l(loopMu_);
    loopStopRequested_ = true;
    loopCv_.notify_all();
  }
  // Joined here, by the stop, not when the manager goes: an owner may keep a stopped manager until
  // the process ends (built-ins registered process-wide hold the server's runtime), and the loop's
  // thread must not outlive the stop. A listener that stops its own manager from the loop cannot
  // wait for it; that loop ends once the listener returns and is joined by the destructor.
  if (loop_.get_id() == std::this_thread::get_id()) return;
  loop_.join();
}

void Manager::UpdatePluginStatus(const std::string& name, StatusPtr status) {
  StatusMsg m;
  m.kind = StatusMsgKind::kUpdate;
  m.name = name;
  m.status = std::move(status);
  Offer(m, true);
}

StatusMap Manager::PluginStatus() {
  StatusMsg m;
  m.kind = StatusMsgKind::kQuery;
  if (Offer(m, true)) return m.reply;
  ostrel::MutexLock l(loopMu_);
  return CopyPluginStatus(finalPluginStatus_);
}

void Manager::RegisterPluginStatusListener(const std::string& name, StatusListener fn) {
  StatusMsg m;
  m.kind = StatusMsgKind::kRegister;
  m.name = name;
  m.listener = std::move(fn);
  Offer(m, true);
}

void Manager::UnregisterPluginStatusListener(const std::string& name) {
  StatusMsg m;
  m.kind = StatusMsgKind::kUnregister;
  m.name = name;
  Offer(m, true);
}

}  // namespace pexo::plugins
