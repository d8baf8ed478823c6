#pragma once
// Directory synchronisation: keeps the local directory in step with a remote directory (another
// server offering the Model and Exporter services) over a client connection the caller opens. One
// call of Sync is one run: depending on its mode it copies the remote manifest when its etag differs,
// copies the remote objects and relations into the local store, deletes local records the remote no
// longer has (DIFF), and writes the watermark file beside the database file.
//
// A run is all or nothing: the manifest, the copied records and the deletions are written in one
// transaction of the store's one writer, held from the start of the export to its end and committed
// only when the export ended well; a failed, cancelled or broken run keeps the previous copy whole, and
// readers keep reading it meanwhile. A remote manifest that the local records refuse (they use a type
// or relation it removes) makes the run copy the whole directory and delete what the remote lacks in
// that same transaction, whatever its mode; the run fails, and keeps nothing, if the manifest still
// does not fit the copy.
//
//   datasync::Client c(log, store);
//   OSTREL_RETURN_IF_ERROR(c.Sync(ctx, channel, {datasync::WithMode(datasync::kManifest),
//                                                datasync::WithMode(datasync::kDiff)}));

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/eds/bdb.h"
#include "internal/eds/watermark.h"
#include "logger/logger.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace ostrel::eds::datasync {

using Mode = int32_t;
inline constexpr Mode kManifest = 2;
inline constexpr Mode kFull = 4;
inline constexpr Mode kDiff = 8;
inline constexpr Mode kWatermark = 16;
// Any of these starts the directory copy.
inline constexpr Mode kDirectoryCopy = kFull | kDiff | kWatermark;

// The bitwise or of two modes.
inline Mode Set(Mode a, Mode b) { return a | b; }
// The names of the set bits joined with "|"; RunMode leaves MANIFEST out. For log records.
std::string String(Mode m);
std::string RunMode(Mode m);

struct Options {
  Mode mode = 0;
};
using Option = std::function<void(Options&)>;
Option WithMode(Mode m);

class SyncClient {
 public:
  virtual ~SyncClient();
  [[nodiscard]] virtual Status Sync(const Context& ctx, std::shared_ptr<grpc::Channel> conn,
                                    const std::vector<Option>& options) = 0;
};

class Client final : public SyncClient {
 public:
  Client(logger::Logger logger, std::shared_ptr<bdb::VornDB> store);
  // One run. DIFF and WATERMARK together are refused: the deletion pass needs the complete export.
  [[nodiscard]] Status Sync(const Context& ctx, std::shared_ptr<grpc::Channel> conn,
                            const std::vector<Option>& options) override;

 private:
  logger::Logger logger_;
  std::shared_ptr<bdb::VornDB> store_;
};

std::shared_ptr<SyncClient> New(const logger::Logger& logger, std::shared_ptr<bdb::VornDB> store);

// The key under which a received record enters the DIFF filter.
std::string ObjectFilterKey(const bdb::Object& o);
std::string RelationFilterKey(const bdb::Relation& r);

}  // namespace ostrel::eds::datasync
