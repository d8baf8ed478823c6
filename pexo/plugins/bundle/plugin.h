#pragma once
// The bundle plug-in: one bundle source (loader) per configured bundle; every new bundle a loader
// delivers is activated in one write transaction, recorded in that bundle's status, persisted on disk
// when the source asks for it, and reported to listeners. Start activates the persisted bundles first.
//
// Locks: mtx_ is held for the whole processing of an update (activation, persistence, listener calls),
// so updates are processed one at a time; loaders are stopped and triggered without it. cfgMu_ guards
// the settings and may be taken for reading while mtx_ is held, never the other way round.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/download/download.h"
#include "pexo/plugins/bundle/config.h"
#include "pexo/plugins/plugins.h"

namespace pexo::plugins::bundle {

using StatusListener = std::function<void(const Status&)>;
using BulkStatusListener = std::function<void(const std::map<std::string, Status>&)>;

class Plugin final : public plugins::Plugin {
 public:
  // Keeps the manager; it must outlive the plug-in.
  Plugin(Config c, Manager* m);
  ~Plugin() override;

  // Implements plugins::Plugin; Reconfigure takes a Config.
  ostrel::Status Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context& ctx) override;
  void Reconfigure(const ostrel::Context& ctx, const std::any& config) override;

  // One attempt of every loader; the failures of manual-mode bundles as an Errors value.
  [[nodiscard]] ostrel::Status Trigger(const ostrel::Context& ctx);
  std::map<std::string, std::shared_ptr<download::Loader>> Loaders();
  void Register(const std::string& key, StatusListener l);
  void Unregister(const std::string& key);
  void RegisterBulkListener(const std::string& key, BulkStatusListener l);
  void UnregisterBulkListener(const std::string& key);
  // Bundles with compile errors or never activated, ascending.
  std::vector<std::string> NotActivated();
  bundle::Config GetConfig();
  std::map<std::string, Status> StatusesForTesting();
  // How many activation transactions ran.
  int64_t ActivationsForTesting() const { return activations_.load(); }

 private:
  [[nodiscard]] ostrel::Status loadAndActivateBundlesFromDisk(const ostrel::Context& ctx) REQUIRES(mtx_);
  [[nodiscard]] ostrel::Status initDownloaders(const ostrel::Context& ctx, const std::map<std::string, Source>& sources)
      REQUIRES(mtx_);
  [[nodiscard]] ostrel::Status createLoader(const ostrel::Context& ctx, const std::string& name, const Source& src,
                                            const std::map<std::string, Source>& all) REQUIRES(mtx_);
  ostrel::Status oneShot(const ostrel::Context& ctx, const std::string& name, const download::Update& u) EXCLUDES(mtx_);
  ostrel::Status process(const ostrel::Context& ctx, const std::string& name, const download::Update& u) REQUIRES(mtx_);
  [[nodiscard]] ostrel::Status activate(const ostrel::Context& ctx, const std::string& name, ::pexo::bundle::Bundle& b,
                                        bool multi) REQUIRES(mtx_);
  [[nodiscard]] ostrel::Status saveBundleToDisk(const std::string& name, const std::optional<std::string>& raw)
      REQUIRES(mtx_);
  [[nodiscard]] ostrel::Result<std::string> readEtag(const ostrel::Context& ctx, const std::string& name);
  void checkPluginReadiness() REQUIRES(mtx_);
  std::map<std::string, Source> sources();
  logging::LoggerPtr log(const std::string& name) const;

  Manager* const manager_;
  logging::LoggerPtr logger_;

  ostrel::SharedMutex cfgMu_ ACQUIRED_AFTER(mtx_);
  bundle::Config config_ GUARDED_BY(cfgMu_);

  ostrel::Mutex mtx_;
  std::map<std::string, Status> status_ GUARDED_BY(mtx_);
  std::map<std::string, std::string> etags_ GUARDED_BY(mtx_);
  std::map<std::string, StatusListener> listeners_ GUARDED_BY(mtx_);
  std::map<std::string, BulkStatusListener> bulkListeners_ GUARDED_BY(mtx_);
  std::map<std::string, std::shared_ptr<download::Loader>> downloaders_ GUARDED_BY(mtx_);
  bool ready_ GUARDED_BY(mtx_) = false;
  bool stopped_ GUARDED_BY(mtx_) = false;
  std::string bundlePersistPath_ GUARDED_BY(mtx_);
  std::atomic<int64_t> activations_{0};
};

// A source that reads a local bundle file (gzip tar) or directory.
class FileLoader final : public download::Loader {
 public:
  FileLoader(std::string name, std::string path, std::shared_ptr<const ::pexo::bundle::VerificationConfig> bvc,
             int64_t size_limit, download::Callback f, ast::ParserOptions opts);
  ~FileLoader() override;
  void ClearCache() override {}
  void SetCache(const std::string&) override {}
  void Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context&) override {}
  ostrel::Status Trigger(const ostrel::Context& ctx) override;

 private:
  ostrel::Status load(const ostrel::Context& ctx);
  const std::string name_;
  const std::string path_;
  const std::shared_ptr<const ::pexo::bundle::VerificationConfig> bvc_;
  const int64_t sizeLimitBytes_;
  const download::Callback f_;
  const ast::ParserOptions opts_;
  ostrel::Mutex mu_;
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);
};

}  // namespace pexo::plugins::bundle
