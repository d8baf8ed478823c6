#pragma once
// Constructors of the services that the access, importer and exporter modules of this folder build
// (their files come in through access.cmake). Until those modules are part of the build,
// services_default.cc defines these and each answers nullptr: the host then serves the importer and
// the exporter as not implemented and offers no access service.

#include <chrono>
#include <memory>

#include "brevane/directory/exporter/v3/exporter_server.h"
#include "brevane/directory/importer/v3/importer_server.h"
#include "internal/eds/bdb.h"
#include "internal/grpc/service.h"
#include "logger/logger.h"

namespace ostrel::eds {

namespace v3 {
class Reader;
}  // namespace v3

// The AuthZEN access service as the host serves it: wherever "reader" is configured, its gRPC service
// is registered and the HTTP rules of that service become gateway routes.
class AccessServer {
 public:
  virtual ~AccessServer();
  virtual rpc::ServiceDef ServiceDef() = 0;
};

// The bounds of one import stream. An import holds the directory's one writable transaction from its
// first request to its end, so other writes wait for it: both bounds end a stream that would hold them
// back for long, rolling back all it applied.
struct ImportLimits {
  // The longest the stream may wait for its client's next message (or its first); 0: no limit.
  std::chrono::milliseconds idle_timeout{5000};
  // The longest another write may wait for the stream; past it the stream is refused. 0: no limit.
  std::chrono::milliseconds max_write_delay{5000};
};

std::shared_ptr<directory::ImporterServer> NewImporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store,
                                                       const ImportLimits& limits = {});
std::shared_ptr<directory::ExporterServer> NewExporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store);
std::shared_ptr<AccessServer> NewAccess(const logger::Logger& log, std::shared_ptr<v3::Reader> reader);

}  // namespace ostrel::eds
