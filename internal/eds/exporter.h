#pragma once
// The directory's export service: a server stream of every stored object, every stored relation, or
// one statistics message, all read from one read-only transaction (one consistent state).

#include <chrono>
#include <memory>

#include "brevane/directory/exporter/v3/exporter_server.h"
#include "internal/eds/bdb.h"
#include "logger/logger.h"

namespace ostrel::eds {

class Exporter final : public directory::ExporterServer {
 public:
  // idle_timeout: the longest a send waits for the client to take the responses before it (0: no
  // limit); past it the export ends with DEADLINE_EXCEEDED, and its transaction with it.
  Exporter(logger::Logger logger, std::shared_ptr<bdb::VornDB> store, std::chrono::milliseconds idle_timeout = {});
  Status Export(const Context& ctx, const directory::ExportRequest& req,
                directory::wire::Stream<directory::ExportRequest, directory::ExportResponse>& stream) override;

 private:
  logger::Logger logger_;
  std::shared_ptr<bdb::VornDB> store_;
  std::chrono::milliseconds idle_timeout_;
};

// The export option bits.
inline constexpr uint32_t kOptionDataObjects = 8;
inline constexpr uint32_t kOptionDataRelations = 16;
inline constexpr uint32_t kOptionData = 24;
inline constexpr uint32_t kOptionStats = 64;

}  // namespace ostrel::eds
