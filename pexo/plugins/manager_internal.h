#pragma once
// The messages of the manager's status loop.

#include "pexo/plugins/plugins.h"

namespace pexo::plugins {

enum class StatusMsgKind { kInit, kUpdate, kRegister, kUnregister, kQuery };

struct Manager::InitBundleSet {
  // Held for a whole Init: managers made from the same options share the set.
  ostrel::Mutex mu;
  std::map<std::string, ::pexo::bundle::Bundle> bundles GUARDED_BY(mu);
};

struct Manager::StatusMsg {
  StatusMsgKind kind = StatusMsgKind::kInit;
  std::string name;
  StatusPtr status;
  StatusListener listener;
  StatusMap reply;
  // Set by the loop under loopMu_: the loop took the message; the loop finished handling it.
  bool taken = false;
  bool done = false;
};

}  // namespace pexo::plugins
