// The schema version check, the migration driver and the migration steps.

#include "internal/eds/migrate.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <tuple>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/manifest.h"
#include "internal/eds/ds.h"
#include "internal/grpc/status.h"

namespace ostrel::eds::migrate {

// Versions.

Result<Version> Version::Parse(std::string_view text) {
  // Accepts an optional leading "v" and then exactly three dot-separated decimal numbers. "v0.0.7"
  // gives {0, 0, 7}, while "0.7" and "0.0.7-rc1" are errors. Leading zeros are allowed, so
  // "0.0.07" equals "0.0.7". Errors quote the full input, which is why the scan consumes a
  // separate view.
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return Unexpected(Errorf("invalid semantic version %q", text));
    uint64_t n = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Checked before each digit so that the multiply and add below cannot wrap. The limit is
      // 1844674407370955160: that prefix followed by a 9 still fits in 64 bits, and any larger
      // prefix is refused.
      if (n > (UINT64_MAX - 9) / 10) return Unexpected(Errorf("invalid semantic version %q", text));
      n = n * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
    }
    *parts[i] = n;
    if (i < 2) {
      if (s.empty() || s[0] != '.') return Unexpected(Errorf("invalid semantic version %q", text));
      s.remove_prefix(1);
    }
  }
  // Text left after the third number makes the input invalid, so pre-release and build suffixes
  // are not accepted.
  if (!s.empty()) return Unexpected(Errorf("invalid semantic version %q", text));
  return v;
}

// Writes no "v" prefix. The result serves as the lookup key into Steps, as the stored schema
// version and as part of backup file names, so changing the format affects all three.
std::string Version::String() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

Error NotExist() { return Error("file does not exist"); }

Result<std::unique_ptr<vornkv::DB>> OpenDB(const std::string& path, const bdb::Config& cfg, bool readOnly) {
  // Only a writable open may create the parent directory. A bare file name has an empty parent
  // path and needs none.
  if (!readOnly) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) OSTREL_RETURN_IF_ERROR(fs::EnsureDirPath(dir, 0700));
  }
  vornkv::Options opts;
  opts.Timeout = cfg.RequestTimeout;
  opts.ReadOnly = readOnly;
  return vornkv::Open(path, 0600, &opts);
}

// Does nothing on a null handle and resets the handle after closing, so callers may close early
// and again in a shared cleanup. A failed close is only logged and does not reach the caller.
void CloseDB(const logger::Logger& log, std::unique_ptr<vornkv::DB>& db, bool ro) {
  if (db == nullptr) return;
  const std::string path = db->Path();
  log.Debug().Str("db_path", path).Msg(ro ? "close-ro" : "close-rw");
  if (auto st = db->Close(); !st) log.Error().Err(st.error()).Msg(ro ? "close roDB" : "close rwDB");
  db.reset();
}

// Lets a database transaction stream its contents to a file descriptor. The descriptor is
// borrowed: WriteCopy opens it and closes it.
class FdWriter final : public vornkv::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(const char* data, size_t n) override {
    // write() may accept fewer bytes than asked, so the loop advances past what was taken until
    // nothing is left. A call interrupted by a signal is repeated with the same data.
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Errorf("write: %s", std::strerror(errno)));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return OkStatus();
  }

 private:
  int fd_;
};

// Writes a consistent copy of db into a new file (never an existing one), synced to disk.
Status WriteCopy(vornkv::DB& db, const std::string& path) {
  // O_EXCL makes the open fail if the name is taken. This early return leaves that file alone; the
  // unlink further down runs only for a file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  FdWriter w(fd);
  // The whole copy is written inside one read transaction, so it shows the database at a single
  // point in time.
  Status st = db.View([&](vornkv::Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(tx.WriteTo(w));
    return OkStatus();
  });
  // A copy counts as good only once fsync succeeds. After any failure the partial file is removed,
  // so it cannot later be taken for a complete backup.
  if (st && ::fsync(fd) != 0) st = Unexpected(Errorf("fsync %s: %s", path, std::strerror(errno)));
  ::close(fd);
  if (!st) ::unlink(path.c_str());
  return st;
}

// Syncs the directory that holds path, because a rename is recorded in the directory and not in
// the file itself. This is best effort: failures are ignored, and a bare file name means the
// current directory.
void SyncDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Bucket lookups of the steps: a missing path is "file does not exist".
vornkv::Bucket* FindBucket(vornkv::Tx& tx, const bdb::Path& path) {
  // Every lookup error is reduced to nullptr, so callers must test the pointer before use. Works
  // for read transactions of the backup and write transactions of the working file alike.
  auto b = bdb::SetBucket(tx, path);
  return b ? *b : nullptr;
}

std::string JoinPath(const bdb::Path& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i > 0) out += '/';
    out += p[i];
  }
  return out;
}

// Building blocks.

Migration CreateBucketStep(bdb::Path path) {
  // The path is captured by value because the returned function is kept in the Steps table, long
  // after this call has returned. The bucket is created in a write transaction of its own, so
  // later actions of the same sequence can look it up.
  return [path](const logger::Logger& log, vornkv::DB*, vornkv::DB* rw) -> Status {
    log.Info().Str("path", JoinPath(path)).Msg("CreateBucket");
    return rw->Update([&](vornkv::Tx& tx) -> Status {
      OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, path));
      return OkStatus();
    });
  };
}

// Paired with CreateBucketStep on the same path, this empties a bucket before it is refilled from
// the backup. The contents must therefore come from ro, since rw no longer has them.
Migration DeleteBucketStep(bdb::Path path) {
  return [path](const logger::Logger& log, vornkv::DB*, vornkv::DB* rw) -> Status {
    log.Info().Str("path", JoinPath(path)).Msg("DeleteBucket");
    return rw->Update([&](vornkv::Tx& tx) { return bdb::DeleteBucket(tx, path); });
  };
}

// Rebuilds the stored model from the manifest body: the body is read from the backup, parsed by
// azm::Load, and the resulting model is written to rw under kModelKey. The manifest bucket must
// already exist in rw, which is why BucketsV1 creates it first. A new database has no backup and
// nothing to convert.
Status MigrateModelV1(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw) {
  if (ro == nullptr) {
    log.Debug().Msg("SKIP MigrateModel");
    return OkStatus();
  }
  Context ctx;
  std::string body;
  OSTREL_RETURN_IF_ERROR(ro->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(bdb::Body b, bdb::Get<bdb::Body>(ctx, tx, bdb::ManifestPathV1(), bdb::kBodyKey));
    // Copied into a string that outlives the read transaction, because parsing happens after that
    // transaction has ended.
    body = b.data();
    return OkStatus();
  }));
  azm::LoadResult loaded = azm::Load(body);
  if (loaded.error) return Unexpected(*loaded.error);
  if (!loaded.model) return Unexpected(Error("manifest has no model"));
  return rw->Update(
      [&](vornkv::Tx& tx) { return bdb::SetAny(ctx, tx, bdb::ManifestPathV1(), bdb::kModelKey, *loaded.model); });
}

Status FromJSON(std::string_view json, google::protobuf::Message* msg) {
  google::protobuf::util::JsonParseOptions o;
  // Fields in the stored JSON that the message type does not know are dropped instead of failing
  // the migration.
  o.ignore_unknown_fields = true;
  msg->Clear();
  auto st = google::protobuf::util::JsonStringToMessage(std::string(json), msg, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return OkStatus();
}

Result<std::string> Binary(const google::protobuf::Message& msg) {
  std::string out;
  // The partial variant does not insist that required fields are set, so an incomplete record is
  // still carried over.
  if (!msg.SerializePartialToString(&out)) return Unexpected(Errorf("proto: cannot encode %s", msg.GetTypeName()));
  return out;
}

// Runs fn with a read transaction of the backup and one write transaction of the live file.
Status Copy(vornkv::DB* ro, vornkv::DB* rw, const std::function<Status(vornkv::Tx& rtx, vornkv::Tx& wtx)>& fn) {
  // The write transaction is nested in the read transaction, so fn can walk a cursor over the
  // backup while it writes to the other file, and its puts do not disturb the iteration. An error
  // from fn is handed back through both calls.
  return ro->View([&](vornkv::Tx& rtx) { return rw->Update([&](vornkv::Tx& wtx) { return fn(rtx, wtx); }); });
}

// Turns the manifest body and metadata from JSON into binary protobuf under the same keys. Reads
// the old values from the backup, because the 0.0.7 sequence has already deleted and recreated
// this bucket in rw.
Status UpdateManifest007(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw) {
  if (ro == nullptr) {
    log.Info().Bool("roDB", true).Msg("updateManifest");
    return OkStatus();
  }
  log.Info().Str("version", "0.0.7").Msg("updateManifest");
  return Copy(ro, rw, [](vornkv::Tx& rtx, vornkv::Tx& wtx) -> Status {
    vornkv::Bucket* src = FindBucket(rtx, bdb::ManifestPathV1());
    vornkv::Bucket* dst = FindBucket(wtx, bdb::ManifestPathV1());
    if (src == nullptr || dst == nullptr) return Unexpected(NotExist());
    bdb::Body body;
    OSTREL_RETURN_IF_ERROR(FromJSON(src->Get(bdb::kBodyKey).value_or(""), &body));
    OSTREL_ASSIGN_OR_RETURN(std::string b, Binary(body));
    OSTREL_RETURN_IF_ERROR(dst->Put(bdb::kBodyKey, b));
    bdb::Metadata md;
    OSTREL_RETURN_IF_ERROR(FromJSON(src->Get(bdb::kMetadataKey).value_or(""), &md));
    OSTREL_ASSIGN_OR_RETURN(std::string m, Binary(md));
    OSTREL_RETURN_IF_ERROR(dst->Put(bdb::kMetadataKey, m));
    // The model is copied byte for byte, with no re-encoding. A backup without one yields an empty
    // value here, unlike UpdateManifest009, which fails on a missing key.
    return dst->Put(bdb::kModelKey, src->Get(bdb::kModelKey).value_or(""));
  });
}

// Re-encodes each object from JSON to binary protobuf and keeps its key. The first value that does
// not parse ends the step with an error.
Status UpdateEncodingObjects007(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw) {
  if (ro == nullptr) {
    log.Info().Bool("roDB", true).Msg("updateObjects");
    return OkStatus();
  }
  log.Info().Str("version", "0.0.7").Msg("updateObjects");
  return Copy(ro, rw, [](vornkv::Tx& rtx, vornkv::Tx& wtx) -> Status {
    vornkv::Bucket* src = FindBucket(rtx, bdb::ObjectsPath());
    vornkv::Bucket* dst = FindBucket(wtx, bdb::ObjectsPath());
    if (src == nullptr || dst == nullptr) return Unexpected(NotExist());
    vornkv::Cursor c = src->Cursor();
    for (auto kv = c.First(); kv.ok(); kv = c.Next()) {
      bdb::Object o;
      OSTREL_RETURN_IF_ERROR(FromJSON(kv.value.value_or(""), &o));
      OSTREL_ASSIGN_OR_RETURN(std::string b, Binary(o));
      OSTREL_RETURN_IF_ERROR(dst->Put(kv.key, b));
    }
    return OkStatus();
  });
}

// Fills both relation buckets from the object-keyed one alone. The subject-keyed bucket of the
// backup is not read, so the two buckets end up holding the same set of relations.
Status UpdateEncodingRelations007(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw) {
  if (ro == nullptr) {
    log.Info().Bool("roDB", true).Msg("updateRelations");
    return OkStatus();
  }
  log.Info().Str("version", "0.0.7").Msg("updateRelations");
  return Copy(ro, rw, [](vornkv::Tx& rtx, vornkv::Tx& wtx) -> Status {
    vornkv::Bucket* src = FindBucket(rtx, bdb::RelationsObjPath());
    vornkv::Bucket* obj = FindBucket(wtx, bdb::RelationsObjPath());
    vornkv::Bucket* sub = FindBucket(wtx, bdb::RelationsSubPath());
    if (src == nullptr || obj == nullptr || sub == nullptr) return Unexpected(NotExist());
    vornkv::Cursor c = src->Cursor();
    for (auto kv = c.First(); kv.ok(); kv = c.Next()) {
      bdb::Relation r;
      OSTREL_RETURN_IF_ERROR(FromJSON(kv.value.value_or(""), &r));
      OSTREL_ASSIGN_OR_RETURN(std::string b, Binary(r));
      // Both keys are computed anew from the decoded relation instead of reusing the key stored in
      // the backup. The same encoded value is then stored twice, once for each lookup direction.
      const auto k = ds::RelationKey::FromRelation(&r);
      OSTREL_RETURN_IF_ERROR(obj->Put(k.ObjKey(), b));
      OSTREL_RETURN_IF_ERROR(sub->Put(k.SubKey(), b));
    }
    return OkStatus();
  });
}

// Moves the manifest from the V1 path to the current path without changing the values. The source
// bucket is found only in the backup, as the 0.0.9 sequence deletes it from rw beforehand.
Status UpdateManifest009(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw) {
  if (ro == nullptr) {
    log.Info().Bool("roDB", true).Msg("updateManifest");
    return OkStatus();
  }
  log.Info().Str("version", "0.0.9").Msg("updateManifest");
  return Copy(ro, rw, [](vornkv::Tx& rtx, vornkv::Tx& wtx) -> Status {
    vornkv::Bucket* src = FindBucket(rtx, bdb::ManifestPathV1());
    vornkv::Bucket* dst = FindBucket(wtx, bdb::ManifestPath());
    if (src == nullptr || dst == nullptr) return Unexpected(NotExist());
    for (std::string_view key : {bdb::kBodyKey, bdb::kModelKey, bdb::kMetadataKey}) {
      auto v = src->Get(key);
      // Body, model and metadata are all required. If one is absent the step stops with a
      // not-found error that names the key.
      if (!v) return Unexpected(rpc::NewStatusError(rpc::Code::kNotFound, Format("%s not found", key)));
      OSTREL_RETURN_IF_ERROR(dst->Put(key, *v));
    }
    return OkStatus();
  });
}

// Moves each object's display name into its properties. The 0.0.10 sequence does not empty the
// objects bucket, so every put replaces the existing value under the same key.
Status UpdateObjects010(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw) {
  if (ro == nullptr) {
    log.Info().Bool("roDB", true).Msg("updateObjects");
    return OkStatus();
  }
  log.Info().Str("version", "0.0.10").Msg("updateObjects");
  return Copy(ro, rw, [](vornkv::Tx& rtx, vornkv::Tx& wtx) -> Status {
    vornkv::Bucket* src = FindBucket(rtx, bdb::ObjectsPath());
    vornkv::Bucket* dst = FindBucket(wtx, bdb::ObjectsPath());
    if (src == nullptr || dst == nullptr) return Unexpected(NotExist());
    vornkv::Cursor c = src->Cursor();
    for (auto kv = c.First(); kv.ok(); kv = c.Next()) {
      bdb::Object o;
      // Values are decoded with bdb::Unmarshal and not FromJSON, since the 0.0.7 step has already
      // rewritten them as binary.
      OSTREL_RETURN_IF_ERROR(bdb::Unmarshal(kv.value.value_or(""), &o));
      // An object with display_name "Ann" ends up with the property display_name = "Ann" and an
      // empty field. A property already stored under that name is overwritten. Objects with no
      // display name keep their properties as they are.
      if (!o.display_name().empty()) {
        (*o.mutable_properties()->mutable_fields())["display_name"].set_string_value(o.display_name());
        o.clear_display_name();
      }
      OSTREL_ASSIGN_OR_RETURN(std::string b, Binary(o));
      OSTREL_RETURN_IF_ERROR(dst->Put(kv.key, b));
    }
    return OkStatus();
  });
}

Migration Sequence(std::string version, std::vector<Migration> actions) {
  return [version = std::move(version), actions = std::move(actions)](const logger::Logger& log, vornkv::DB* ro,
                                                                      vornkv::DB* rw) -> Status {
    log.Info().Str("version", version).Msg("StartMigration");
    // Actions run in list order and the first error ends the sequence. Actions that already ran
    // have committed their own transactions, so there is no rollback here: the callers discard the
    // whole working file instead.
    for (const auto& a : actions) OSTREL_RETURN_IF_ERROR(a(log, ro, rw));
    log.Info().Str("version", version).Msg("FinishedMigration");
    return OkStatus();
  };
}

// Shared by the versions that need only the basic buckets and a model rebuilt from the manifest.
// MigrateModelV1 must come after the manifest bucket is created, because it writes into it.
Migration BucketsV1(std::string version) {
  return Sequence(std::move(version),
                  {CreateBucketStep(bdb::SystemPath()), CreateBucketStep(bdb::ManifestPathV1()), MigrateModelV1,
                   CreateBucketStep(bdb::ObjectsPath()), CreateBucketStep(bdb::RelationsObjPath()),
                   CreateBucketStep(bdb::RelationsSubPath())});
}

}  // namespace

// Maps a version string to the step that brings a database to that version. Keys sort as text,
// with "0.0.10" before "0.0.4", so iteration does not follow version order; look entries up by
// key. A new schema version needs an entry here, or Execute fails.
const std::map<std::string, Migration>& Steps() {
  // Allocated once on first use and never freed, so the table remains valid while other static
  // objects are destroyed at exit.
  static const auto* steps = new std::map<std::string, Migration>{
      {"0.0.4", BucketsV1("0.0.4")},
      {"0.0.5", BucketsV1("0.0.5")},
      {"0.0.6", BucketsV1("0.0.6")},
      {"0.0.7",
       Sequence("0.0.7", {DeleteBucketStep(bdb::SystemPath()), CreateBucketStep(bdb::SystemPath()),
                          DeleteBucketStep(bdb::ManifestPathV1()), CreateBucketStep(bdb::ManifestPathV1()),
                          UpdateManifest007, DeleteBucketStep(bdb::ObjectsPath()), CreateBucketStep(bdb::ObjectsPath()),
                          UpdateEncodingObjects007, DeleteBucketStep(bdb::RelationsObjPath()),
                          CreateBucketStep(bdb::RelationsObjPath()), DeleteBucketStep(bdb::RelationsSubPath()),
                          CreateBucketStep(bdb::RelationsSubPath()), UpdateEncodingRelations007})},
      {"0.0.8", BucketsV1("0.0.8")},
      {"0.0.9", Sequence("0.0.9", {CreateBucketStep(bdb::SystemPath()), DeleteBucketStep(bdb::ManifestPathV1()),
                                   CreateBucketStep(bdb::ManifestPath()), UpdateManifest009,
                                   CreateBucketStep(bdb::ObjectsPath()), CreateBucketStep(bdb::RelationsObjPath()),
                                   CreateBucketStep(bdb::RelationsSubPath())})},
      {"0.0.10",
       Sequence("0.0.10", {CreateBucketStep(bdb::SystemPath()), CreateBucketStep(bdb::ManifestPath()),
                           CreateBucketStep(bdb::ObjectsPath()), UpdateObjects010,
                           CreateBucketStep(bdb::RelationsObjPath()), CreateBucketStep(bdb::RelationsSubPath())})},
  };
  return *steps;
}

namespace common {

Result<Version> GetVersion(vornkv::DB& db) {
  // A file with no "_system" bucket or no version key is taken to be at 0.0.4. Version text that
  // is present but malformed is an error and does not fall back to this default.
  Version v{0, 0, 4};
  OSTREL_RETURN_IF_ERROR(db.View([&](vornkv::Tx& tx) -> Status {
    vornkv::Bucket* b = tx.Bucket("_system");
    if (b == nullptr) return OkStatus();
    auto text = b->Get(bdb::kVersionKey);
    if (!text) return OkStatus();
    auto parsed = Version::Parse(*text);
    if (!parsed) return Unexpected(Wrap(parsed.error(), "stored schema version"));
    v = *parsed;
    return OkStatus();
  }));
  return v;
}

Status SetVersion(vornkv::Tx& tx, const Version& v) {
  vornkv::Bucket* b = tx.Bucket("_system");
  // Without the bucket nothing is stored and the result is still OK; GetVersion would then report
  // 0.0.4 for that file.
  if (b == nullptr) return OkStatus();
  return b->Put(bdb::kVersionKey, v.String());
}

namespace {
// The directory, the file name without its extension, and the extension (from the last ".").
std::tuple<std::filesystem::path, std::string, std::string> SplitName(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  // Only the last dot counts: "data.v1.db" splits into "data.v1" and ".db".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {p.parent_path(), name, ""};
  return {p.parent_path(), name.substr(0, dot), name.substr(dot)};
}
}  // namespace

std::string BackupFilename(const std::string& path, const Version& v) {
  const auto [dir, base, ext] = SplitName(path);
  // For example, "/var/db/dir.db" at version 0.0.6 gives "/var/db/dir-0.0.6.db". The backup sits
  // next to the database.
  return (dir / Format("%s-%s%s", base, v.String(), ext)).string();
}

Result<std::string> Backup(vornkv::DB& db, const std::string& dbPath, const Version& v) {
  std::string target = BackupFilename(dbPath, v);
  // An earlier backup of this version may hold the last good state: it stays, and this one gets
  // the first free numbered name.
  const auto [dir, base, ext] = SplitName(dbPath);
  // If "dir-0.0.6.db" exists, the next names tried are "dir-0.0.6-1.db", "dir-0.0.6-2.db" and so
  // on. Should another process take the chosen name after this test, the exclusive create in
  // WriteCopy fails and nothing is overwritten.
  for (int n = 1; std::filesystem::exists(target); ++n) {
    target = (dir / Format("%s-%s-%d%s", base, v.String(), n, ext)).string();
  }
  OSTREL_RETURN_IF_ERROR(WriteCopy(db, target));
  return target;
}

}  // namespace common

namespace {

Result<Version> GetCurrent(const bdb::Config& cfg, const logger::Logger& log) {
  OSTREL_ASSIGN_OR_RETURN(auto store, bdb::VornDB::New(cfg, log));
  OSTREL_RETURN_IF_ERROR(store->Open());
  // The result is kept, error or not, so that the store is closed before returning. Migrate
  // depends on this, as MigrateStep opens the same file for writing straight afterwards.
  auto v = common::GetVersion(*store->DB());
  store->Close();
  return v;
}

// Runs the single step registered for v. A null ro means a new database, for which the
// data-converting actions skip themselves and the bucket actions still run. A version with no
// entry gives "file does not exist".
Status Execute(const logger::Logger& log, vornkv::DB* ro, vornkv::DB* rw, const Version& v) {
  const auto& steps = Steps();
  auto it = steps.find(v.String());
  if (it == steps.end()) return Unexpected(NotExist());
  return it->second(log, ro, rw);
}

// Finishes a file built beside the live one: the version, a sync, the close, then the rename over
// the live path.
Status Finish(const logger::Logger& log, std::unique_ptr<vornkv::DB>& rw, const Version& v, const std::string& from,
              const std::string& to) {
  // The version is written after the step has succeeded, so a working file carries its new version
  // only once its data is in place.
  Status st = rw->Update([&](vornkv::Tx& tx) { return common::SetVersion(tx, v); });
  if (st) st = rw->Sync();
  // Closed before the status is tested, so the handle is released on failure too and the file is
  // no longer open when it is renamed.
  CloseDB(log, rw, false);
  if (!st) return st;
  // rename replaces the live path in one operation, so a reader opening it finds either the old
  // file or the complete new one. It needs both names on one filesystem, which WorkPath ensures by
  // only adding a suffix to the database path.
  if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected(Errorf("rename %s: %s", from, std::strerror(errno)));
  SyncDir(to);
  return OkStatus();
}

std::string WorkPath(const std::string& dbPath, std::string_view what) { return dbPath + "." + std::string(what); }

Status Create(const bdb::Config& cfg, const logger::Logger& log, const Version& required) {
  // Built under a working name and renamed into place, so that an interrupted creation leaves no
  // half-made file where the database belongs.
  const std::string work = WorkPath(cfg.DBPath, "creating");
  // A file left by an interrupted creation would otherwise be opened along with its old contents.
  std::filesystem::remove(work);
  OSTREL_ASSIGN_OR_RETURN(auto rw, OpenDB(work, cfg, false));
  // Only the step for the required version runs, not those leading up to it. Each entry in Steps
  // must therefore be able to build a full set of buckets from an empty file.
  Status st = Execute(log, nullptr, rw.get(), required);
  if (!st) {
    CloseDB(log, rw, false);
    std::filesystem::remove(work);
    return st;
  }
  st = Finish(log, rw, required, work, cfg.DBPath);
  if (!st) std::filesystem::remove(work);
  return st;
}

// Takes the database from current to next using three files: the live one, which is only read, a
// backup that the step reads from, and a working copy that the step changes. Until the rename in
// Finish, any failure leaves the live path with its old contents.
Status MigrateStep(const bdb::Config& cfg, const logger::Logger& log, const Version& current, const Version& next) {
  // The live file stays open (and locked) while the step works on a copy of it.
  OSTREL_ASSIGN_OR_RETURN(auto live, OpenDB(cfg.DBPath, cfg, false));
  std::unique_ptr<vornkv::DB> ro, rw;
  const std::string work = WorkPath(cfg.DBPath, "migrating");
  // Safe to run at any stage, since CloseDB skips handles that were never opened or are already
  // closed. The live file goes last, so its lock covers the rest of the cleanup.
  auto cleanup = [&] {
    CloseDB(log, ro, true);
    CloseDB(log, rw, false);
    CloseDB(log, live, false);
  };
  auto backup = common::Backup(*live, cfg.DBPath, current);
  if (!backup) {
    cleanup();
    return Unexpected(backup.error());
  }
  // WriteCopy refuses an existing name, so a working file left by an interrupted run has to go
  // first. Backups, in contrast, are kept and numbered.
  std::filesystem::remove(work);
  // The step starts from a full copy, so buckets it does not touch carry over unchanged.
  Status st = WriteCopy(*live, work);
  if (st) {
    // The step reads from the backup and not from the live handle, so it still sees the old data
    // after its own actions have deleted buckets in the working copy.
    auto r = OpenDB(*backup, cfg, true);
    if (r) {
      ro = std::move(*r);
    } else {
      st = Unexpected(r.error());
    }
  }
  if (st) {
    auto w = OpenDB(work, cfg, false);
    if (w) {
      rw = std::move(*w);
    } else {
      st = Unexpected(w.error());
    }
  }
  if (st) st = Execute(log, ro.get(), rw.get(), next);
  CloseDB(log, ro, true);
  if (st) st = Finish(log, rw, next, work, cfg.DBPath);
  cleanup();
  // After a successful Finish the working name no longer exists, because it was renamed. On
  // failure the file is dropped, while the backup stays on disk.
  if (!st) std::filesystem::remove(work);
  return st;
}

}  // namespace

// Returns true when the database is at the required version, including one just created. An older
// or newer database gives an error and is not changed here; bringing an older one forward is left
// to Migrate.
Result<bool> CheckSchemaVersion(const bdb::Config& cfg, const logger::Logger& log, const std::string& required) {
  bdb::RegisterErrors();
  // Parsed before the file is looked at, so a malformed version string cannot lead to a database
  // being created.
  OSTREL_ASSIGN_OR_RETURN(Version want, Version::Parse(required));
  if (!fs::FileExists(cfg.DBPath)) {
    OSTREL_RETURN_IF_ERROR(Create(cfg, log, want));
    return true;
  }
  OSTREL_ASSIGN_OR_RETURN(Version current, GetCurrent(cfg, log));
  log.Info().Str("current", current.String()).Msg("schema_version");
  if (current == want) return true;
  if (current < want) return Unexpected(ErrUpdateRequired());
  return Unexpected(ErrVersionHigher().Msg(current.String()));
}

Status Migrate(const bdb::Config& cfg, const logger::Logger& log, const std::string& required) {
  const logger::Logger mlog = log.With().Str("component", "migrate").Logger();
  try {
    OSTREL_ASSIGN_OR_RETURN(Version want, Version::Parse(required));
    OSTREL_ASSIGN_OR_RETURN(Version current, GetCurrent(cfg, mlog));
    if (current == want) return OkStatus();
    mlog.Info().Str("current", current.String()).Str("required", want.String()).Msg("begin schema migration");
    // Steps run one version at a time, each starting from the file the previous one put in place
    // and making its own backup. Every version that Next yields on the way must have an entry in
    // Steps.
    while (current < want) {
      const Version next = current.Next();
      mlog.Info().Str("next", next.String()).Msg("starting");
      if (auto st = MigrateStep(cfg, mlog, current, next); !st) {
        mlog.Error().Err(st.error()).Msg("migrate");
        return st;
      }
      mlog.Info().Str("next", next.String()).Msg("finished");
      // Read back from the file instead of being assumed, so the next round starts from what was
      // really stored. If it differs from next, the loop stops with an error and does not repeat
      // the same step endlessly.
      OSTREL_ASSIGN_OR_RETURN(current, GetCurrent(cfg, mlog));
      mlog.Info().Str("current", current.String()).Msg("updated current version");
      if (current != next)
        return Unexpected(Errorf("schema version %s after the step to %s", current.String(), next.String()));
    }
    mlog.Info().Str("current", current.String()).Str("required", want.String()).Msg("finished schema migration");
  } catch (const std::exception& e) {
    mlog.Error().Msgf("recovered schema migration %s", e.what());
  } catch (...) {
    mlog.Error().Msgf("recovered schema migration %s", "unknown fault");
  }
  return OkStatus();
}

}  // namespace ostrel::eds::migrate
