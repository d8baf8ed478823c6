/*
 * Validates a hook set by probing each hook for the known interfaces and stopping at the first
 * that is null or matches none.
 */
#include "pexo/plugins/hooks.h"

#include "internal/core/error.h"

namespace pexo::hooks {

ostrel::Status Hooks::Validate() const {
  for (const auto& h : m_) {
    if (h == nullptr) return ostrel::Unexpected(ostrel::Errorf("unknown hook type %s", "<nil>"));
    Hook* p = h.get();
    // These interfaces do not derive from Hook, so only a dynamic cross-cast can find them.
    if (dynamic_cast<ConfigHook*>(p) == nullptr && dynamic_cast<ConfigDiscoveryHook*>(p) == nullptr &&
        dynamic_cast<BundlePreActivateHook*>(p) == nullptr && dynamic_cast<InterQueryCacheHook*>(p) == nullptr &&
        dynamic_cast<InterQueryValueCacheHook*>(p) == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("unknown hook type %s", p->TypeName()));
    }
  }
  return ostrel::OkStatus();
}

}  // namespace pexo::hooks
