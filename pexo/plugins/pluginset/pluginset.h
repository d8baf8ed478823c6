#pragma once
// The plug-in set: turns the plug-in sections of an engine configuration into plug-ins to start (new
// ones, registered with the manager as soon as the set is built) and plug-ins to reconfigure (ones
// already registered under the same name), and links the bundle plug-in's statuses to the status
// plug-in. The decision-log section is left to whoever registers such a plug-in.

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pexo/plugins/bundle/config.h"
#include "pexo/plugins/plugins.h"
#include "pexo/plugins/status/status.h"

namespace pexo::plugins::pluginset {

struct PluginFactory {
  std::string name;
  FactoryPtr factory;
  std::any config;
};

struct Configs {
  std::optional<bundle::Config> bundle;
  std::optional<status::Config> status;
  std::vector<PluginFactory> custom;
};

struct Reconfig {
  std::any Config;
  PluginPtr Plugin;
};

class Set {
 public:
  std::vector<PluginPtr> Start;
  std::vector<Reconfig> Reconfigure;
  // Starts the new plug-ins in order (the first failure is returned and nothing is reconfigured), then
  // reconfigures the existing ones.
  [[nodiscard]] ostrel::Status Apply(const ostrel::Context& ctx);
};

[[nodiscard]] ostrel::Result<Configs> Parse(const std::map<std::string, FactoryPtr>& factories, Manager& m,
                                            const config::Config& c, logging::LoggerPtr logger,
                                            const std::optional<std::string>& trigger);
Set MakeSet(const Configs& c, Manager& m);
[[nodiscard]] ostrel::Result<Set> New(const std::map<std::string, FactoryPtr>& factories, Manager& m,
                                      const config::Config& c, logging::LoggerPtr logger,
                                      const std::optional<std::string>& trigger);

}  // namespace pexo::plugins::pluginset
