#pragma once
// The discovery plug-in: the engine takes its configuration from a policy bundle (the discovery
// bundle) downloaded from a configured service. The bundle's policy computes an engine configuration;
// the boot configuration is laid over it (the boot configuration wins for every key it sets), the
// manager is reconfigured with the result, and the bundle, decision-log, status and custom plug-ins it
// names are created, started or reconfigured. Without a `discovery` section the plug-in only builds the
// plug-in set of the boot configuration.
//
// Threads: the download callback runs on the downloader's task (its loop or a Trigger task); the
// status record, the entity tag and the overridden keys are touched only there and by Start before the
// downloader starts. Listeners are called under listenersMtx_, so a listener must not register or
// unregister listeners.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/download/download.h"
#include "pexo/plugins/bundle/config.h"
#include "pexo/plugins/plugins.h"
#include "pexo/plugins/pluginset/pluginset.h"

namespace pexo::plugins::discovery {

inline constexpr std::string_view kName = "discovery";

// The `discovery` section.
struct Config {
  download::Config Config;  // "trigger" and "polling"
  std::optional<std::string> Name;
  std::optional<std::string> Prefix;
  std::optional<std::string> Decision;
  std::string Service;
  std::optional<std::string> Resource;
  std::shared_ptr<::pexo::bundle::VerificationConfig> Signing;
  bool Persist = false;

  // Set by validation.
  std::string service;
  std::string path;
  std::string query;
  // Signing was made from the configured keys because the section has no "signing" block.
  bool optionalSignature = false;
};

class ConfigBuilder {
 public:
  ConfigBuilder& WithBytes(std::string raw) {
    raw_ = std::move(raw);
    return *this;
  }
  ConfigBuilder& WithServices(std::vector<std::string> s) {
    services_ = std::move(s);
    return *this;
  }
  ConfigBuilder& WithKeyConfigs(config::KeysMap k) {
    keys_ = std::move(k);
    return *this;
  }
  // Nothing when the section is absent.
  [[nodiscard]] ostrel::Result<std::optional<Config>> Parse() const;

 private:
  std::string raw_;
  std::vector<std::string> services_;
  config::KeysMap keys_;
};

using StatusListener = std::function<void(const bundle::Status&)>;

class Discovery;
using Option = std::function<void(Discovery&)>;
Option Factories(const std::map<std::string, FactoryPtr>& f);
Option Hooks(hooks::Hooks h);
Option BootConfig(util::Native boot);

// The boot configuration laid over `dst` (both generic objects): every member of `src` wins, at any
// depth; the dotted paths of the members of `dst` that `src` changed, in visiting order. `dst` is
// changed in place and returned.
std::pair<util::Native, std::vector<std::string>> MergeValuesAndListOverrides(util::Native dst, const util::Native& src,
                                                                              const std::string& prefix);

// Evaluates the discovery bundle's query with its own compiler and store and parses the value as an
// engine configuration; references to environment variables inside its texts are replaced first.
[[nodiscard]] ostrel::Result<config::Config> EvaluateBundle(const ostrel::Context& ctx, const std::string& id,
                                                            ast::TermPtr info, const ::pexo::bundle::Bundle& b,
                                                            const std::string& query);

// Replaces every "${NAME}" inside the strings (member names included) of a decoded value by the
// variable's value; the text of the value's JSON encoding is never edited, so a substituted value
// cannot add members or break the document.
util::Native SubEnvVarsInValue(const util::Native& v);

class Discovery final : public plugins::Plugin {
 public:
  // The manager must outlive the plug-in.
  [[nodiscard]] static ostrel::Result<std::shared_ptr<Discovery>> New(Manager& m, const std::vector<Option>& opts);
  ~Discovery() override;

  ostrel::Status Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context& ctx) override;
  void Reconfigure(const ostrel::Context&, const std::any&) override {}

  std::optional<TriggerMode> GetTriggerMode() const;
  // One download now; the processing error of that download is returned too.
  [[nodiscard]] ostrel::Status Trigger(const ostrel::Context& ctx);
  void RegisterListener(const std::string& name, StatusListener l);
  void Unregister(const std::string& name);

  const std::optional<Config>& GetConfigForTesting() const { return config_; }
  bundle::Status StatusForTesting();
  std::shared_ptr<download::Loader> DownloaderForTesting() const { return downloader_; }

  // The steps of processing a discovery bundle; also used for the bundle persisted on disk.
  [[nodiscard]] ostrel::Result<pluginset::Set> processBundle(const ostrel::Context& ctx,
                                                             const ::pexo::bundle::Bundle& b);
  [[nodiscard]] ostrel::Result<std::pair<config::Config, std::vector<std::string>>> applyLocalPluginConfigOverride(
      const config::Config& c);

 private:
  friend Option Factories(const std::map<std::string, FactoryPtr>&);
  friend Option Hooks(hooks::Hooks);
  friend Option BootConfig(util::Native);
  explicit Discovery(Manager& m) : manager_(m) {}

  ostrel::Status oneShot(const ostrel::Context& ctx, const download::Update& u);
  ostrel::Status processUpdate(const ostrel::Context& ctx, const download::Update& u);
  [[nodiscard]] ostrel::Status reconfigure(const ostrel::Context& ctx, const download::Update& u);
  [[nodiscard]] ostrel::Status saveBundleToDisk(const std::optional<std::string>& raw);
  void loadAndActivateBundleFromDisk(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Status startPlugins(const ostrel::Context& ctx, pluginset::Set& s);
  std::string bundleDir() const;
  void reportOK();
  void report(std::string_view state);

  Manager& manager_;
  std::optional<Config> config_;
  std::map<std::string, FactoryPtr> factories_;
  std::shared_ptr<download::Loader> downloader_;
  std::optional<bundle::Status> status_ GUARDED_BY(statusMu_);
  ostrel::Mutex listenersMtx_;
  std::map<std::string, StatusListener> listeners_ GUARDED_BY(listenersMtx_);
  std::string etag_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::once_flag readyOnce_;
  logging::LoggerPtr logger_;
  std::string bundlePersistPath_;
  hooks::Hooks hooks_;
  util::Native bootConfig_;
  std::vector<std::string> overriddenConfigKeys_;
  // Guards status_ for readers outside the download task (tests, the status hand-over).
  mutable ostrel::Mutex statusMu_;
};

}  // namespace pexo::plugins::discovery
