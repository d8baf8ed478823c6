#pragma once
// The local directory: the database file brought to the current schema, opened, its stored model
// loaded, and the services built over it. Built at most once per process.
//
//   auto d = eds::New(ctx, cfg, log);       // the "directory" section of the server configuration
//   d->Reader3(); ...; d->Close();          // Close at shutdown, after the servers stopped

#include <chrono>
#include <memory>
#include <string>

#include "brevane/directory/exporter/v3/exporter_server.h"
#include "brevane/directory/importer/v3/importer_server.h"
#include "internal/core/mutex.h"
#include "internal/eds/bdb.h"
#include "internal/eds/replica.h"
#include "internal/eds/services.h"
#include "internal/eds/v3.h"
#include "logger/logger.h"

namespace ostrel::eds {

namespace directory {

// The schema version this program reads and writes.
inline constexpr const char* kSchemaVersion = "0.0.9";

// The "directory" section of the server configuration.
struct Config {
  std::string DBPath;                                  // "db_path"
  std::chrono::nanoseconds RequestTimeout{0};          // "request_timeout": the wait for the file lock
  bool Seed = false;                                   // "seed_metadata" (carried, not acted on)
  bool EnableV2 = false;                               // "enable_v2" (carried, not acted on)
  ImportLimits Import;                                 // "import_idle_timeout", "import_max_write_delay"
  std::chrono::milliseconds ExportIdleTimeout{10000};  // "export_idle_timeout" (0: no limit)
};

class Directory {
 public:
  const std::shared_ptr<ostrel::directory::ExporterServer>& Exporter3() const { return exporter3_; }
  const std::shared_ptr<ostrel::directory::ImporterServer>& Importer3() const { return importer3_; }
  const std::shared_ptr<v3::Model>& Model3() const { return model3_; }
  const std::shared_ptr<v3::Reader>& Reader3() const { return reader3_; }
  const std::shared_ptr<v3::Writer>& Writer3() const { return writer3_; }
  const std::shared_ptr<AccessServer>& Access1() const { return access1_; }
  const logger::Logger& Logger() const { return logger_; }
  Config GetConfig() const { return config_; }
  // Whether the directory follows a remote one; the served services ask it (replica.h).
  const std::shared_ptr<replica::State>& Replica() const { return replica_; }
  // The open store (empty after Close): what a synchronisation client works on.
  std::shared_ptr<bdb::VornDB> Store() const;
  // Closes the store; a second call does nothing.
  void Close();

  // Builds a directory without the process-wide guard (tests, tools).
  static Result<std::shared_ptr<Directory>> Build(const Config& cfg, const logger::Logger& log);

 private:
  Config config_;
  logger::Logger logger_;
  std::shared_ptr<replica::State> replica_ = std::make_shared<replica::State>();
  mutable ostrel::Mutex mu_;
  std::shared_ptr<bdb::VornDB> store_ GUARDED_BY(mu_);
  std::shared_ptr<ostrel::directory::ExporterServer> exporter3_ GUARDED_BY(mu_);
  std::shared_ptr<ostrel::directory::ImporterServer> importer3_ GUARDED_BY(mu_);
  std::shared_ptr<v3::Model> model3_ GUARDED_BY(mu_);
  std::shared_ptr<v3::Reader> reader3_ GUARDED_BY(mu_);
  std::shared_ptr<v3::Writer> writer3_ GUARDED_BY(mu_);
  std::shared_ptr<AccessServer> access1_ GUARDED_BY(mu_);
};

// The process-wide directory: the first call builds it, later calls return what it built.
Result<std::shared_ptr<Directory>> New(const Context& ctx, const Config& cfg, const logger::Logger& log);
// The built directory, or the status error Internal "directory not initialized".
Result<std::shared_ptr<Directory>> Get();

}  // namespace directory

// The server's entry: tags the logger with "component" = "edge-ds" and builds the directory.
Result<std::shared_ptr<directory::Directory>> New(const Context& ctx, const directory::Config& cfg,
                                                  const logger::Logger& log);

}  // namespace ostrel::eds
