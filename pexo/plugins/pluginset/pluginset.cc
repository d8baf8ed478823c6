/*
 * Builds plug-ins from a configuration in two phases, so that a bad section is reported before
 * this code registers anything. Parse validates the sections into a Configs value; MakeSet then
 * looks each name up in the manager, turning a known name into a reconfiguration and building and
 * registering a new one at once. No plug-in is started until Apply runs on the resulting Set. The
 * manager's registry is the shared state, so a second MakeSet sees what the first registered,
 * started or not.
 */
#include "pexo/plugins/pluginset/pluginset.h"

#include "pexo/plugins/bundle/plugin.h"

namespace pexo::plugins::pluginset {

// Custom plug-ins go first because their names are handed to the status section's builder below.
// The first error ends the parse and the half-filled Configs is dropped.
ostrel::Result<Configs> Parse(const std::map<std::string, FactoryPtr>& factories, Manager& m, const config::Config& c,
                              logging::LoggerPtr logger, const std::optional<std::string>& trigger) {
  Configs out;
  std::vector<std::string> services = m.Services();
  config::KeysMap keys = m.PublicKeys();
  std::vector<std::string> custom_names;
  if (c.Plugins) {
    for (const auto& [name, raw] : *c.Plugins) {
      auto it = factories.find(name);
      if (it == factories.end() || !it->second) {
        return ostrel::Unexpected(ostrel::Errorf("plugin %q not registered", name));
      }
      OSTREL_ASSIGN_OR_RETURN(std::any validated, it->second->Validate(m, raw));
      out.custom.push_back(PluginFactory{name, it->second, std::move(validated)});
      custom_names.push_back(name);
    }
  }
  // A legacy section that yields a configuration wins outright: c.Bundles is then not parsed, so a
  // mistake in it goes unreported, and the trigger argument is not applied to the bundle part.
  OSTREL_ASSIGN_OR_RETURN(auto legacy, bundle::ParseConfig(c.Bundle, services, keys));
  if (legacy) {
    (logger ? logger : m.Logger())
        ->Warn(
            "Deprecated 'bundle' configuration specified. Use 'bundles' instead. See the bundles section of the "
            "engine configuration reference.");
    out.bundle = std::move(legacy);
  } else {
    OSTREL_ASSIGN_OR_RETURN(out.bundle, bundle::ConfigBuilder()
                                            .WithBytes(c.Bundles)
                                            .WithServices(services)
                                            .WithKeyConfigs(keys)
                                            .WithTriggerMode(trigger)
                                            .Parse());
  }
  OSTREL_ASSIGN_OR_RETURN(out.status, status::ConfigBuilder()
                                          .WithBytes(c.Status)
                                          .WithServices(services)
                                          .WithPlugins(custom_names)
                                          .WithTriggerMode(trigger)
                                          .Parse());
  return out;
}

namespace {
// Hands the bundle plug-in's statuses to the status plug-in once both exist.
void RegisterBundleStatusUpdates(Manager& m) {
  // Both casts give null when the name is absent or held by another type, so the call after the
  // first of the two registrations does nothing and the later one makes the link.
  auto b = std::dynamic_pointer_cast<bundle::Plugin>(m.Plugin("bundle"));
  auto s = std::dynamic_pointer_cast<status::Plugin>(m.Plugin(std::string(status::kName)));
  if (b == nullptr || s == nullptr) return;
  // The weak pointer keeps the bundle plug-in's callback from holding the status plug-in alive;
  // once that plug-in is gone, updates are dropped.
  std::weak_ptr<status::Plugin> w = s;
  if (!b->GetConfig().IsMultiBundle()) {
    b->Register("status", [w](const bundle::Status& st) {
      if (auto p = w.lock()) p->UpdateBundleStatus(st);
    });
  } else {
    b->RegisterBulkListener("status", [w](const std::map<std::string, bundle::Status>& st) {
      if (auto p = w.lock()) p->BulkUpdateBundleStatus(st);
    });
  }
}
}  // namespace

Set MakeSet(const Configs& c, Manager& m) {
  Set s;
  if (c.bundle) {
    if (PluginPtr existing = m.Plugin("bundle")) {
      s.Reconfigure.push_back(Reconfig{std::any(*c.bundle), existing});
    } else {
      auto p = std::make_shared<bundle::Plugin>(*c.bundle, &m);
      m.Register("bundle", p);
      RegisterBundleStatusUpdates(m);
      s.Start.push_back(p);
    }
  }
  if (c.status) {
    if (PluginPtr existing = m.Plugin(std::string(status::kName))) {
      s.Reconfigure.push_back(Reconfig{std::any(*c.status), existing});
    } else {
      auto p = std::make_shared<status::Plugin>(*c.status, &m);
      m.Register(std::string(status::kName), p);
      RegisterBundleStatusUpdates(m);
      s.Start.push_back(p);
    }
  }
  for (const auto& f : c.custom) {
    if (PluginPtr existing = m.Plugin(f.name)) {
      s.Reconfigure.push_back(Reconfig{f.config, existing});
    } else {
      // Parse rules out a null factory; a Configs filled by hand must do the same. Any bundle or
      // status plug-in is registered by now, so New can look it up in the manager.
      PluginPtr p = f.factory->New(m, f.config);
      m.Register(f.name, p);
      s.Start.push_back(p);
    }
  }
  return s;
}

ostrel::Result<Set> New(const std::map<std::string, FactoryPtr>& factories, Manager& m, const config::Config& c,
                        logging::LoggerPtr logger, const std::optional<std::string>& trigger) {
  OSTREL_ASSIGN_OR_RETURN(Configs cfgs, Parse(factories, m, c, std::move(logger), trigger));
  return MakeSet(cfgs, m);
}

ostrel::Status Set::Apply(const ostrel::Context& ctx) {
  // Plug-ins started before the failing one are not stopped here.
  for (const auto& p : Start) OSTREL_RETURN_IF_ERROR(p->Start(ctx));
  for (const auto& r : Reconfigure) r.Plugin->Reconfigure(ctx, r.Config);
  return ostrel::OkStatus();
}

}  // namespace pexo::plugins::pluginset
