#include "internal/eds/exporter.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "internal/eds/ds.h"
#include "internal/eds/services.h"

namespace ostrel::eds {

namespace {

using ExportStream = directory::wire::Stream<directory::ExportRequest, directory::ExportResponse>;

std::string RequestJSON(const directory::ExportRequest& req) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(req, &out, o).ok()) return "{}";
  return out;
}

// A stored value that does not decode ends the export with its error: a blank record in its place
// would reach backups and peers as if it were data.
template <class M, class Fill>
Status ExportBucket(const Context& ctx, vornkv::Tx& tx, const bdb::Path& path, ExportStream& stream, Fill fill) {
  OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<M>::New(ctx, tx, path));
  directory::ExportResponse msg;
  while (it->Next()) {
    auto v = it->Value();
    if (!v) return Unexpected(Wrap(v.error(), "key %q", it->Key()));
    fill(std::move(*v), &msg);
    OSTREL_RETURN_IF_ERROR(stream.Send(msg));
  }
  return OkStatus();
}

Status ExportObjects(const Context& ctx, vornkv::Tx& tx, ExportStream& stream) {
  return ExportBucket<bdb::Object>(ctx, tx, bdb::ObjectsPath(), stream,
                                   [](bdb::Object o, directory::ExportResponse* msg) {
                                     ds::PatchObjectRead(&o);
                                     *msg->mutable_object() = std::move(o);
                                   });
}

Status ExportRelations(const Context& ctx, vornkv::Tx& tx, ExportStream& stream) {
  return ExportBucket<bdb::Relation>(
      ctx, tx, bdb::RelationsObjPath(), stream,
      [](bdb::Relation r, directory::ExportResponse* msg) { *msg->mutable_relation() = std::move(r); });
}

Status ExportStats(const Context& ctx, vornkv::Tx& tx, ExportStream& stream, uint32_t options) {
  ds::Stats s;
  if (options & kOptionDataObjects) OSTREL_RETURN_IF_ERROR(s.CountObjects(ctx, tx));
  if (options & kOptionDataRelations) OSTREL_RETURN_IF_ERROR(s.CountRelations(ctx, tx));
  directory::ExportResponse msg;
  const std::string json = s.record().JSON();
  auto st = google::protobuf::util::JsonStringToMessage(json, msg.mutable_stats());
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return stream.Send(msg);
}

}  // namespace

Exporter::Exporter(logger::Logger logger, std::shared_ptr<bdb::VornDB> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

Status Exporter::Export(const Context& ctx, const directory::ExportRequest& req, ExportStream& stream) {
  const logger::Logger log = logger_.With().Str("method", "Export").RawJSON("req", RequestJSON(req)).Logger();
  const uint32_t options = req.options();
  return store_->View([&](vornkv::Tx& tx) -> Status {
    if (options & kOptionStats) {
      if (auto st = ExportStats(ctx, tx, stream, options); !st) {
        log.Error().Err(st.error()).Msg("export_stats");
        return st;
      }
      return OkStatus();
    }
    if (options & kOptionDataObjects) {
      if (auto st = ExportObjects(ctx, tx, stream); !st) {
        log.Error().Err(st.error()).Msg("export_objects");
        return st;
      }
    }
    if (options & kOptionDataRelations) {
      if (auto st = ExportRelations(ctx, tx, stream); !st) {
        log.Error().Err(st.error()).Msg("export_relations");
        return st;
      }
    }
    return OkStatus();
  });
}

std::shared_ptr<directory::ExporterServer> NewExporter(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store) {
  return std::make_shared<Exporter>(log, std::move(store));
}

}  // namespace ostrel::eds
