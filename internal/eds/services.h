#pragma once
// Constructors of the services that the access, importer and exporter modules of this folder build
// (their files come in through access.cmake). Until those modules are part of the build,
// services_default.cc defines these and each answers nullptr: the host then serves the importer and
// the exporter as not implemented and offers no access service.

#include <chrono>
#include <memory>

#include "brevane/directory/exporter/v3/exporter_server.h"
#include "brevane/directory/importer/v3/importer_server.h"
#include "brevane/directory/reader/v3/reader_server.h"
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

// The bounds of one import stream. An import keeps its requests in memory, checked, up to
// `stage_bytes` of them, and takes the directory's one writable transaction only to apply them at its
// end, so a slow or silent client holds no other write back. A larger stream takes the transaction
// once its requests pass the bound and holds it to its end, so other writes wait for it: the two time
// bounds end a stream that would hold them back for long, rolling back all it applied.
struct ImportLimits {
  // The longest the stream may wait for its client's next message (or its first); 0: no limit.
  std::chrono::milliseconds idle_timeout{5000};
  // The longest another write may wait for the stream; past it the stream is refused. 0: no limit.
  std::chrono::milliseconds max_write_delay{5000};
  // About the most memory the requests kept before the transaction is taken may use; 0: none are kept.
  size_t stage_bytes = size_t{192} << 20;
};

std::shared_ptr<directory::ImporterServer> NewImporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store,
                                                       const ImportLimits& limits = {});
// idle_timeout: the longest an export waits for its client to take what it sent (0: no limit).
std::shared_ptr<directory::ExporterServer> NewExporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store,
                                                       std::chrono::milliseconds idle_timeout = {});
// The access service calls `reader` (the reader as served) and describes the model of `holder`.
std::shared_ptr<AccessServer> NewAccess(const logger::Logger& log, std::shared_ptr<directory::ReaderServer> reader,
                                        const azm::Cache* holder);

}  // namespace ostrel::eds
