#include "internal/eds/sync.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "brevane/directory/exporter/v3/exporter.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/pkg/derr/derr.h"
#include "errors/grpc_status.h"
#include "internal/core/mutex.h"
#include "internal/eds/ds.h"
#include "internal/eds/importer.h"
#include "internal/eds/sync_filter.h"
#include "internal/eds/sync_queue.h"
#include "internal/eds/v3.h"

namespace ostrel::eds::datasync {

namespace exporter_pb = brevane::directory::exporter::v3;
namespace model_pb = brevane::directory::model::v3;
namespace derr = ostrel::directory::derr;
using importer::ModelErrors;

namespace {

constexpr std::pair<Mode, const char*> kNames[] = {
    {kManifest, "MANIFEST"}, {kFull, "FULL"}, {kDiff, "DIFF"}, {kWatermark, "WATERMARK"}};

std::string Names(Mode m, bool with_manifest) {
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((m & bit) == 0 || (!with_manifest && bit == kManifest)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

std::string DurationText(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0) + "ms";
}

Timestamp FromProto(const google::protobuf::Timestamp& t) { return Timestamp{t.seconds(), t.nanos()}; }

Error FromStatus(const grpc::Status& st) {
  if (auto e = errors::StatusToError(st)) return *e;
  return Error("rpc failed");
}

// A client context that follows the request context: its deadline, and cancellation when it ends.
// The context's cancellation callback may still run when the call has ended and dropped its
// registration, so the callback owns the client context too.
class CallContext {
 public:
  explicit CallContext(const Context& ctx) : cctx_(std::make_shared<grpc::ClientContext>()) {
    if (auto d = ctx.Deadline()) {
      cctx_->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Clock::now()));
    }
    done_ = ctx.OnDone([cctx = cctx_] { cctx->TryCancel(); });
  }
  grpc::ClientContext* get() { return cctx_.get(); }
  void Cancel() { cctx_->TryCancel(); }

 private:
  std::shared_ptr<grpc::ClientContext> cctx_;
  DoneRegistration done_;
};

}  // namespace

std::string String(Mode m) { return Names(m, true); }
std::string RunMode(Mode m) { return Names(m, false); }

Option WithMode(Mode m) {
  return [m](Options& o) { o.mode = Set(o.mode, m); };
}

std::string ObjectFilterKey(const bdb::Object& o) { return o.type() + ":" + o.id(); }

std::string RelationFilterKey(const bdb::Relation& r) {
  std::string k =
      r.object_type() + ":" + r.object_id() + "#" + r.relation() + "@" + r.subject_type() + ":" + r.subject_id();
  if (!r.subject_relation().empty()) k += "#" + r.subject_relation();
  return k;
}

SyncClient::~SyncClient() = default;

namespace {

// The state of one run. Everything the run changes (the remote manifest, the copied records and the
// deletions) goes into one writable transaction, committed only when the export ended well and every
// step succeeded: a run that fails, is cancelled or loses its stream leaves the previous copy whole,
// and readers see either it or the new one, never a mixture.
class Run {
 public:
  Run(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store, Options options)
      : logger_(log), store_(std::move(store)), options_(options), export_(10000), errors_(1) {}

  Status Exec(const Context& ctx, const std::shared_ptr<grpc::Channel>& conn) {
    logger_.Info().Str("mode", String(options_.mode)).Msg("sync-run");
    if ((options_.mode & kDiff) && (options_.mode & kWatermark)) {
      // A filter built from a partial export would delete every record the remote did not resend.
      return Unexpected(derr::ErrInvalidArgument().Msg("DIFF and WATERMARK cannot be combined"));
    }
    std::optional<v3::LoadedManifest> next;
    if (options_.mode & kManifest) {
      OSTREL_ASSIGN_OR_RETURN(next, RemoteManifest(ctx, conn));
    }
    if (!next && (options_.mode & kDirectoryCopy) == 0) return OkStatus();
    return Apply(ctx, conn, next ? &*next : nullptr);
  }

 private:
  // The remote manifest when its etag differs from the local one's, loaded; nothing when they agree.
  Result<std::optional<v3::LoadedManifest>> RemoteManifest(const Context& ctx,
                                                           const std::shared_ptr<grpc::Channel>& conn) {
    logger_.Info().Str("status", "started").Str("mode", "MANIFEST").Msg("manifest");
    model_pb::Metadata remote;
    std::string body;
    {
      CallContext cctx(ctx);
      auto stub = model_pb::Model::NewStub(conn);
      auto reader = stub->GetManifest(cctx.get(), model_pb::GetManifestRequest());
      model_pb::GetManifestResponse msg;
      while (reader->Read(&msg)) {
        if (msg.has_metadata()) remote = msg.metadata();
        if (msg.has_body()) body += msg.body().data();
      }
      if (grpc::Status st = reader->Finish(); !st.ok()) return Unexpected(FromStatus(st));
    }
    model_pb::Metadata local;
    OSTREL_RETURN_IF_ERROR(store_->View([&](vornkv::Tx& tx) -> Status {
      auto m = ds::Manifest::Get(ctx, tx);
      if (m) {
        local = m->metadata;
      } else if (!bdb::IsNotFound(m.error())) {
        return Unexpected(Error("failed to get manifest"));
      }
      return OkStatus();
    }));
    const bool identical = local.etag() == remote.etag();
    logger_.Debug()
        .Str("local.etag", local.etag())
        .Str("remote.etag", remote.etag())
        .Bool("identical", identical)
        .Msg("manifest");
    if (identical) return std::optional<v3::LoadedManifest>();
    OSTREL_ASSIGN_OR_RETURN(v3::LoadedManifest loaded, v3::LoadManifest(std::move(body)));
    return std::optional<v3::LoadedManifest>(std::move(loaded));
  }

  // The run's one transaction: the new manifest (when there is one), the directory copy and the
  // deletions, then the commit, the held model and the watermark.
  Status Apply(const Context& ctx, const std::shared_ptr<grpc::Channel>& conn, const v3::LoadedManifest* next) {
    const auto start = Clock::now();
    // The order of the Model service (the manifest lock, then the writer), so that the two never wait
    // for each other: the held model stays the one last committed.
    ostrel::MutexLock model_lock(store_->ModelWriteMutex());
    OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<vornkv::Tx> tx, store_->BeginWrite());
    Mode mode = options_.mode;
    // Received records are checked against the model they will be served with.
    std::unique_ptr<azm::Cache> next_model;
    const azm::Cache* mc = store_->MC();
    if (next != nullptr) {
      if ((mode & kDiff) == 0) {
        if (auto st = v3::TestManifest(ctx, *tx, *store_->MC(), *next); !st) {
          // The local copy holds records of what the remote manifest removes; the remote no longer has
          // them, or it would not have accepted its manifest. They go in this very run: the whole
          // directory is copied and what the remote lacks is deleted, all in this transaction.
          logger_.Warn()
              .Err(st.error())
              .Msg(
                  "manifest: the local copy holds records the remote manifest removes; copying the whole "
                  "directory with deletions in this run");
          mode = (mode & ~(kFull | kWatermark)) | kDiff;
        }
      }
      OSTREL_RETURN_IF_ERROR(v3::StoreManifest(ctx, *tx, *next));
      next_model = std::make_unique<azm::Cache>(next->model);
      mc = next_model.get();
    }
    if (mode & kDirectoryCopy) OSTREL_RETURN_IF_ERROR(CopyDirectory(ctx, conn, *tx, mc, mode));
    if (next != nullptr) {
      // The copy must leave nothing the new model cannot describe; otherwise nothing of the run stays.
      if (auto st = v3::TestManifest(ctx, *tx, *store_->MC(), *next); !st) {
        logger_.Error().Err(st.error()).Str("stage", "manifest").Msg("sync-run");
        return Unexpected(Wrap(st.error(), "the remote manifest does not fit the copied records"));
      }
    }
    if (ctx.Done()) return Unexpected(Error("synchronisation cancelled"));
    OSTREL_RETURN_IF_ERROR(tx->Commit());
    if (next != nullptr) {
      OSTREL_RETURN_IF_ERROR(store_->MC()->UpdateModel(next->model));
      logger_.Info()
          .Str("status", "finished")
          .Str("mode", "MANIFEST")
          .Str("duration", DurationText(Clock::now() - start))
          .Msg("manifest");
    }
    if (mode & kDirectoryCopy) {
      OSTREL_RETURN_IF_ERROR(SetWatermark(SyncFilename(store_->DB()->Path()), ts_, *store_->DB()));
      logger_.Info().Str("status", "finished").Str("duration", DurationText(Clock::now() - start)).Msg("sync-run");
    }
    return OkStatus();
  }

  // Directory copy into `tx`: the export's records, then (DIFF) the deletion of what it lacked.
  Status CopyDirectory(const Context& ctx, const std::shared_ptr<grpc::Channel>& conn, vornkv::Tx& tx,
                       const azm::Cache* mc, Mode mode) {
    logger_.Info().Str("status", "started").Str("mode", RunMode(mode)).Msg("sync-run");
    std::thread error_log([this] {
      while (auto e = errors_.Pop()) logger_.Error().Err(*e).Msg("sync-run");
    });
    struct CloseErrors {
      Run* run;
      std::thread* t;
      ~CloseErrors() {
        run->errors_.Close();
        t->join();
      }
    } close_errors{this, &error_log};

    ostrel::Mutex mu;
    std::optional<Error> first;
    auto record = [&](const Status& st, const char* stage) {
      if (st) return;
      logger_.Error().Err(st.error()).Str("stage", stage).Msg("sync-run");
      ostrel::MutexLock lock(mu);
      if (!first) first = st.error();
    };
    std::thread producer([&] { record(Producer(ctx, conn, mode), "producer"); });
    record(Subscriber(ctx, tx, mc), "subscriber");
    // Whatever ended the subscriber, a producer waiting on a full queue or on the remote is released.
    export_.Cancel();
    CancelExport();
    producer.join();
    if (first) {
      logger_.Error().Err(*first).Msg("sync-run");
      return Unexpected(*first);
    }
    if (mode & kDiff) {
      if (auto st = Diff(ctx, tx); !st) {
        logger_.Error().Err(st.error()).Str("stage", "diff").Msg("sync-run");
        return st;
      }
    }
    return OkStatus();
  }

  void CancelExport() {
    ostrel::MutexLock lock(call_mu_);
    if (call_ != nullptr) call_->Cancel();
    export_cancelled_ = true;
  }

  Status Producer(const Context& ctx, const std::shared_ptr<grpc::Channel>& conn, Mode mode) {
    logger_.Info().Str("status", "started").Msg("producer");
    struct CloseQueue {
      Run* run;
      ~CloseQueue() {
        run->logger_.Debug().Msg("producer closed export channel");
        run->export_.Close();
      }
    } close_queue{this};

    const Watermark wm = GetWatermark(SyncFilename(store_->DB()->Path()));
    exporter_pb::ExportRequest req;
    req.set_options(24);
    if (mode & kWatermark) {
      req.mutable_start_from()->set_seconds(wm.ts.seconds);
      req.mutable_start_from()->set_nanos(wm.ts.nanos);
    } else {
      req.mutable_start_from();
    }
    if (mode & kDiff) filter_ = std::make_unique<KeyFilter>(wm.GetFilterSize());
    logger_.Debug().Str("start_from", req.start_from().ShortDebugString()).Msg("producer");

    CallContext cctx(ctx);
    {
      ostrel::MutexLock lock(call_mu_);
      if (export_cancelled_) return Unexpected(Error("sync subscriber stopped"));
      call_ = &cctx;
    }
    struct ForgetCall {
      Run* run;
      ~ForgetCall() {
        ostrel::MutexLock lock(run->call_mu_);
        run->call_ = nullptr;
      }
    } forget{this};

    auto stub = exporter_pb::Exporter::NewStub(conn);
    auto reader = stub->Export(cctx.get(), req);
    uint64_t received = 0, objects = 0, relations = 0;
    exporter_pb::ExportResponse msg;
    while (reader->Read(&msg)) {
      ++received;
      if (msg.has_object()) {
        ++objects;
        if (filter_) filter_->Insert(ObjectFilterKey(msg.object()));
      } else if (msg.has_relation()) {
        ++relations;
        if (filter_) filter_->Insert(RelationFilterKey(msg.relation()));
      } else {
        logger_.Debug().Msg("producer unknown message type");
        continue;
      }
      if (!export_.Push(std::move(msg))) {
        cctx.Cancel();
        (void)reader->Finish();
        return Unexpected(Error("sync subscriber stopped"));
      }
      msg = exporter_pb::ExportResponse();
    }
    if (grpc::Status st = reader->Finish(); !st.ok()) return Unexpected(FromStatus(st));
    if (ctx.Done()) return Unexpected(Error("synchronisation cancelled"));
    logger_.Info()
        .Str("status", "finished")
        .Uint("received", received)
        .Uint("objects", objects)
        .Uint("relations", relations)
        .Msg("producer");
    return OkStatus();
  }

  // Writes every received record into the run's transaction; single failures are logged and counted
  // and the run goes on.
  Status Subscriber(const Context& ctx, vornkv::Tx& tx, const azm::Cache* mc) {
    logger_.Info().Str("status", "started").Msg("subscriber");
    uint64_t received = 0, objects = 0, relations = 0, errors = 0;
    Timestamp ts;
    while (auto msg = export_.Pop()) {
      ++received;
      if (msg->has_relation()) {
        bdb::Relation* rel = msg->mutable_relation();
        // The remote's own time of the change, before the local stamping replaces it: the next
        // WATERMARK run asks for what changed after it.
        const Timestamp remote = FromProto(rel->updated_at());
        if (auto st = importer::RelationSet(ctx, tx, logger_, mc, rel, ModelErrors::kUnchanged); !st) {
          logger_.Error().Err(st.error()).RawJSON("relation", "\"" + RelationFilterKey(*rel) + "\"").Msg("sync-run");
          ++errors;
          errors_.Push(st.error());
        } else {
          ++relations;
          ts = MaxTS(ts, remote);
        }
      } else if (msg->has_object()) {
        bdb::Object* obj = msg->mutable_object();
        const Timestamp remote = FromProto(obj->updated_at());
        if (auto st = importer::ObjectSet(ctx, tx, logger_, mc, obj, ModelErrors::kUnchanged); !st) {
          logger_.Error().Err(st.error()).Msgf("failed to set object %s", obj->ShortDebugString());
          ++errors;
          errors_.Push(st.error());
        } else {
          ++objects;
          ts = MaxTS(ts, remote);
        }
      } else {
        logger_.Debug().Msg("unknown message type");
      }
      // A transaction that failed (a write of its changes to the file) takes nothing more.
      if (tx.Err()) return Unexpected(*tx.Err());
    }
    logger_.Debug().Msg("export channel closed");
    ts_ = ts;
    logger_.Info()
        .Str("status", "finished")
        .Uint("received", received)
        .Uint("objects", objects)
        .Uint("relations", relations)
        .Uint("errors", errors)
        .Msg("subscriber");
    return OkStatus();
  }

  // Deletes the local records whose keys were not received. A record goes by its key, whatever the
  // model says of it: the remote no longer has it, and a record of a type or relation the new model
  // removes is exactly what must go with the manifest that removes it.
  Status Diff(const Context& ctx, vornkv::Tx& tx) {
    logger_.Info().Str("status", "started").Msg("difference");
    if (!filter_) return Unexpected(Error("filter not initialized"));
    if (filter_->Filters() > 1) {
      logger_.Info().Uint("keys", filter_->Count()).Uint("filters", filter_->Filters()).Msg("difference filter grew");
    }
    uint64_t deleted_objects = 0, deleted_relations = 0, errors = 0;
    // Collected before deleting, so that the walks pass over none of them.
    std::vector<std::string> gone_objects;
    {
      OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<bdb::Object>::New(ctx, tx, bdb::ObjectsPath()));
      while (it->Next()) {
        auto o = it->Value();
        if (!o) {
          ++errors;
          errors_.Push(o.error());
          continue;
        }
        if (!filter_->Lookup(ObjectFilterKey(*o))) gone_objects.push_back(it->Key());
      }
    }
    std::vector<std::pair<std::string, std::string>> gone_relations;  // object-first and subject-first keys
    {
      OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<bdb::Relation>::New(ctx, tx, bdb::RelationsObjPath()));
      while (it->Next()) {
        auto r = it->Value();
        if (!r) {
          ++errors;
          errors_.Push(r.error());
          continue;
        }
        if (!filter_->Lookup(RelationFilterKey(*r))) {
          gone_relations.emplace_back(it->Key(), ds::RelationKey::FromRelation(&*r).SubKey());
        }
      }
    }
    for (const auto& key : gone_objects) {
      logger_.Trace().Str("key", key).Msg("delete");
      if (auto st = bdb::DeleteKey(tx, bdb::ObjectsPath(), key); !st) {
        logger_.Error().Err(st.error()).Msgf("failed to delete object %s", key);
        ++errors;
        errors_.Push(st.error());
      } else {
        ++deleted_objects;
      }
    }
    for (const auto& [obj_key, sub_key] : gone_relations) {
      logger_.Trace().Str("key", obj_key).Msg("delete");
      Status st = bdb::DeleteKey(tx, bdb::RelationsObjPath(), obj_key);
      if (st) st = bdb::DeleteKey(tx, bdb::RelationsSubPath(), sub_key);
      if (!st) {
        logger_.Error().Err(st.error()).Msgf("failed to delete relation %s", obj_key);
        ++errors;
        errors_.Push(st.error());
      } else {
        ++deleted_relations;
      }
    }
    if (tx.Err()) return Unexpected(*tx.Err());
    logger_.Info()
        .Str("status", "finished")
        .Uint("delete_objects", deleted_objects)
        .Uint("deleted_relations", deleted_relations)
        .Uint("errors", errors)
        .Msg("difference");
    return OkStatus();
  }

  logger::Logger logger_;
  std::shared_ptr<bdb::VornDB> store_;
  Options options_;
  SyncQueue<exporter_pb::ExportResponse> export_;
  SyncQueue<Error> errors_;
  Timestamp ts_;
  std::unique_ptr<KeyFilter> filter_;
  ostrel::Mutex call_mu_;
  CallContext* call_ GUARDED_BY(call_mu_) = nullptr;
  bool export_cancelled_ GUARDED_BY(call_mu_) = false;
};

}  // namespace

Client::Client(logger::Logger logger, std::shared_ptr<bdb::VornDB> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

Status Client::Sync(const Context& ctx, std::shared_ptr<grpc::Channel> conn, const std::vector<Option>& options) {
  Options o;
  for (const auto& opt : options) opt(o);
  logger_.Debug().Str("mode", String(o.mode)).Msg("sync");
  if (store_->DB() == nullptr) return Unexpected(Error("store closed"));
  Run run(logger_, store_, o);
  return run.Exec(ctx, conn);
}

std::shared_ptr<SyncClient> New(const logger::Logger& logger, std::shared_ptr<bdb::VornDB> store) {
  return std::make_shared<Client>(logger, std::move(store));
}

}  // namespace ostrel::eds::datasync
