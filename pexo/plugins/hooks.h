#pragma once
// The engine hook set: values recognised by which hook interfaces they implement. The manager calls
// configuration hooks while it is made; the bundle plug-in calls pre-activation hooks.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/config/config.h"

namespace pexo::bundle {
struct Manifest;
}

namespace pexo::hooks {

// Any hook; TypeName is what "unknown hook type %T" prints.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string TypeName() const { return "hook"; }
};
using HookPtr = std::shared_ptr<Hook>;

class ConfigHook {
 public:
  virtual ~ConfigHook() = default;
  [[nodiscard]] virtual ostrel::Result<config::Config> OnConfig(const ostrel::Context& ctx,
                                                                const config::Config& c) = 0;
};
class ConfigDiscoveryHook {
 public:
  virtual ~ConfigDiscoveryHook() = default;
  [[nodiscard]] virtual ostrel::Result<config::Config> OnConfigDiscovery(const ostrel::Context& ctx,
                                                                         const config::Config& c) = 0;
};
class BundlePreActivateHook {
 public:
  virtual ~BundlePreActivateHook() = default;
  [[nodiscard]] virtual ostrel::Status OnBundlePreActivate(const ostrel::Context& ctx, const std::string& name,
                                                           const ::pexo::bundle::Manifest& manifest) = 0;
};
// The two cache hook kinds take the evaluator's caches; they are recognised but never called here.
class InterQueryCacheHook {
 public:
  virtual ~InterQueryCacheHook() = default;
};
class InterQueryValueCacheHook {
 public:
  virtual ~InterQueryValueCacheHook() = default;
};

// Copyable value; copies share the hooks.
class Hooks {
 public:
  void Append(HookPtr h) { m_.push_back(std::move(h)); }
  template <class F>
  void Each(F&& f) const {
    for (const auto& h : m_) f(h);
  }
  size_t Len() const { return m_.size(); }
  // "unknown hook type %T" for the first hook that implements no hook interface (or is absent).
  [[nodiscard]] ostrel::Status Validate() const;

 private:
  std::vector<HookPtr> m_;
};

}  // namespace pexo::hooks
