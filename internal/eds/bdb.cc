/*
 * Holds the local directory's key-value store: its error codes, the bucket paths, the handle that
 * opens the file and runs transactions, and helpers that read and write bytes, protobuf messages
 * and the model. A handle is created closed; Open must succeed before View, Update or BeginWrite
 * do anything but answer "store closed". LoadModel then moves the stored model into the handle's
 * in-memory cache. The helpers work inside a transaction the caller already has and find their
 * bucket by walking a path from the root. Writers are counted while they wait, so that others can
 * see how many there are and for how long.
 */
#include "internal/eds/bdb.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/manifest.h"
#include "internal/eds/ds.h"
#include "internal/eds/migrate.h"
#include "internal/grpc/status.h"

namespace ostrel::eds {

namespace {

// Every code of the local directory, declared in the fixed order on first use; a later declaration
// of a code replaces the earlier one in the registry, the values handed out keep their own texts.
struct Codes {
  errors::CodedError path_not_found, key_not_found, key_exists, multiple_results;
  std::vector<errors::CodedError> ds_registered;
  errors::CodedError no_complete_identifier;
  errors::CodedError version_higher, update_required, unexpected;
};

const Codes& AllCodes() {
  static const Codes* c = [] {
    // These two registrations run first so that codes declared below take precedence in the
    // registry when a code is shared.
    directory::derr::Register();
    azm::RegisterErrors();
    using errors::NewBrevaneError;
    // A braced list is evaluated left to right, so the text order is the declaration order. E20050
    // appears twice: the registry ends with the 412 entry, while ErrPathNotFound() still returns
    // the 404 one with gRPC code 5. Reordering the entries changes which text the registry holds.
    auto* codes = new Codes{
        NewBrevaneError("E20050", 5, 404, "path not found"),
        NewBrevaneError("E20051", 5, 404, "key not found"),
        NewBrevaneError("E20052", 6, 409, "key already exists"),
        NewBrevaneError("E20053", 9, 417, "multiple results for singleton request"),
        {
            NewBrevaneError("E20031", 5, 404, "object not found"),
            NewBrevaneError("E20032", 5, 404, "relation not found"),
            NewBrevaneError("E20033", 5, 404, "permission not found"),
            NewBrevaneError("E20040", 3, 400, "invalid request instance"),
            NewBrevaneError("E20041", 3, 400, "object invalid argument"),
            NewBrevaneError("E20042", 3, 400, "relation invalid argument"),
            NewBrevaneError("E20043", 3, 400, "object identifier invalid argument"),
            NewBrevaneError("E20044", 3, 400, "relation identifier invalid argument"),
            NewBrevaneError("E20045", 3, 400, "object type selector invalid argument"),
        },
        NewBrevaneError("E20050", 9, 412, "relation identifier no complete object identifier"),
        NewBrevaneError("E20054", 9, 417, "directory schema version is higher than supported by engine"),
        NewBrevaneError("E20055", 9, 417, "directory schema update required"),
        NewBrevaneError("E99999", 2, 500, "unexpected error occurred"),
    };
    // Declared after the operations' E20050: the directionality text of the operations' table.
    codes->ds_registered.push_back(NewBrevaneError("E20051", 3, 412, "unable to determine graph directionality"));
    return codes;
  }();
  // The object is never freed, so references handed out by the accessors stay valid until the
  // process ends, even in static destructors.
  return *c;
}

}  // namespace

namespace ds {
const errors::CodedError& ErrNoCompleteObjectIdentifier() { return AllCodes().no_complete_identifier; }
void RegisterErrors() { (void)AllCodes(); }
}  // namespace ds

namespace migrate {
const errors::CodedError& ErrVersionHigher() { return AllCodes().version_higher; }
const errors::CodedError& ErrUpdateRequired() { return AllCodes().update_required; }
const errors::CodedError& ErrUnexpected() { return AllCodes().unexpected; }
}  // namespace migrate

namespace bdb {

// Like the other paths here, built on first use and never destroyed, so it does not depend on the
// initialization order of other units.
const Path& SystemPath() {
  static const Path* p = new Path{"_system"};
  return *p;
}
const Path& ManifestPath() {
  static const Path* p = new Path{"_manifest", "default"};
  return *p;
}
const Path& ObjectsPath() {
  static const Path* p = new Path{"objects"};
  return *p;
}
const Path& RelationsObjPath() {
  static const Path* p = new Path{"relations_obj"};
  return *p;
}
const Path& RelationsSubPath() {
  static const Path* p = new Path{"relations_sub"};
  return *p;
}
const Path& ManifestPathV1() {
  // One level below ManifestPath(), so this bucket is nested inside the one that holds the current
  // model.
  static const Path* p = new Path{"_manifest", "default", "0.0.1"};
  return *p;
}

// Joins the parts with spaces in brackets: {"_manifest", "default"} gives "[_manifest default]"
// and an empty path gives "[]".
std::string PathString(const Path& p) {
  std::string out = "[";
  for (size_t i = 0; i < p.size(); ++i) {
    if (i > 0) out += ' ';
    out += p[i];
  }
  return out + "]";
}

const errors::CodedError& ErrPathNotFound() { return AllCodes().path_not_found; }
const errors::CodedError& ErrKeyNotFound() { return AllCodes().key_not_found; }
const errors::CodedError& ErrKeyExists() { return AllCodes().key_exists; }
const errors::CodedError& ErrMultipleResults() { return AllCodes().multiple_results; }
void RegisterErrors() { (void)AllCodes(); }

// A coded error wins over an rpc status; an error that is neither counts as 2, the gRPC code for
// unknown.
uint32_t GRPCCodeOf(const Error& err) {
  if (auto coded = errors::UnwrapBrevaneError(err)) return (*coded)->GRPCCode();
  if (const auto* st = rpc::AsStatus(err)) return st->GRPCCode();
  return 2;
}

// Decides by gRPC code and not by the E number, which is shared: key not found is E20051 with code
// 5 and matches, while the directionality error is E20051 with code 3 and does not.
bool IsNotFound(const Error& err) { return GRPCCodeOf(err) == 5; }

// The store handle.

VornDB::VornDB(const Config& cfg, const logger::Logger& log)
    : logger_(log.With().Str("component", "kvs").Logger()),
      config_(cfg),
      mc_(std::make_unique<azm::Cache>(std::make_shared<const azm::Model>())) {}

VornDB::~VornDB() { Close(); }

// Registers the codes before the handle can return one of them. The file is not touched until
// Open.
Result<std::shared_ptr<VornDB>> VornDB::New(const Config& cfg, const logger::Logger& log) {
  RegisterErrors();
  return std::shared_ptr<VornDB>(new VornDB(cfg, log));
}

Status VornDB::Open() {
  logger_.Info().Str("db_path", config_.DBPath).Msg("open");
  if (config_.DBPath.empty()) return Unexpected(Error("store path not set"));
  const std::string dir = std::filesystem::path(config_.DBPath).parent_path().string();
  // A bare file name such as "x.db" has no parent path, and nothing needs creating then. The
  // directory is made for the owner only, matching the 0600 of the file.
  if (!dir.empty()) OSTREL_RETURN_IF_ERROR(fs::EnsureDirPath(dir, 0700));
  vornkv::Options opts;
  opts.Timeout = config_.RequestTimeout;
  opts.FreelistType = "array";
  auto db = vornkv::Open(config_.DBPath, 0600, &opts);
  if (!db) return Unexpected(Wrap(db.error(), "failed to open directory '%s'", config_.DBPath));
  db_ = std::move(*db);
  return OkStatus();
}

// May be called repeatedly, and the destructor calls it too: a handle that is already closed
// returns at once, without logging or clearing anything.
void VornDB::Close() {
  if (db_ == nullptr) return;
  logger_.Info().Str("db_path", config_.DBPath).Msg("close");
  (void)db_->Close();
  db_.reset();
  // What checks learnt of this database must not answer for the next one opened.
  if (mc_ != nullptr) mc_->relations().Clear();
}

Status VornDB::View(const vornkv::DB::TxFunc& fn) const {
  if (db_ == nullptr) return Unexpected(Error("store closed"));
  return db_->View(fn);
}

// One writer waiting for the writable transaction, from its construction until Begun (or its end).
class VornDB::Waiting {
 public:
  explicit Waiting(const VornDB& db) : db_(db) {
    ostrel::MutexLock lock(db_.waiting_mu_);
    // Equal times are kept side by side in the multiset, so two writers that start at the same
    // instant still count as two.
    at_ = db_.waiting_.insert(std::chrono::steady_clock::now());
  }
  ~Waiting() { Begun(); }
  // Runs twice in a normal Update, once when the transaction begins and once from the destructor.
  // The flag makes the second call do nothing; erasing the same iterator again would be undefined
  // behavior.
  void Begun() {
    if (done_) return;
    done_ = true;
    ostrel::MutexLock lock(db_.waiting_mu_);
    // Erases by iterator and not by time, so just this writer's entry goes and the iterators of
    // the others stay valid.
    db_.waiting_.erase(at_);
  }

 private:
  const VornDB& db_;
  std::multiset<std::chrono::steady_clock::time_point>::iterator at_;
  bool done_ = false;
};

int VornDB::WaitingWriters() const {
  ostrel::MutexLock lock(waiting_mu_);
  return static_cast<int>(waiting_.size());
}

// The set is sorted, so its first entry is the oldest writer. With entries at 10 s and 12 s and
// the clock at 15 s, the answer is 5 s; with no writer waiting it is zero.
std::chrono::steady_clock::duration VornDB::LongestWriterWait() const {
  ostrel::MutexLock lock(waiting_mu_);
  if (waiting_.empty()) return {};
  return std::chrono::steady_clock::now() - *waiting_.begin();
}

Status VornDB::Update(const vornkv::DB::TxFunc& fn) const {
  if (db_ == nullptr) return Unexpected(Error("store closed"));
  // Counted as waiting until the transaction has begun, which is when fn first runs.
  Waiting waiting(*this);
  // If the transaction never begins, this lambda does not run and the destructor of `waiting`
  // removes the entry instead.
  return db_->Update([&](vornkv::Tx& tx) -> Status {
    waiting.Begun();
    return fn(tx);
  });
}

Result<std::unique_ptr<vornkv::Tx>> VornDB::BeginWrite() const {
  if (db_ == nullptr) return Unexpected(Error("store closed"));
  // Destroyed only after the return value has been computed, so the writer counts as waiting for
  // the whole of Begin, whether it succeeds or fails.
  Waiting waiting(*this);
  return db_->Begin(true);
}

// Keeps the current model when the manifest bucket or the model key is absent, which is the case
// for a store without a manifest. Other errors, such as a model that does not decode, are returned
// and leave the cache as it was.
Status VornDB::LoadModel() {
  Context ctx;
  std::optional<azm::Model> loaded;
  OSTREL_RETURN_IF_ERROR(View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(bool exists, BucketExists(tx, ManifestPath()));
    if (!exists) return OkStatus();
    auto m = GetAny(ctx, tx, ManifestPath(), kModelKey);
    if (!m) {
      if (IsNotFound(m.error())) return OkStatus();
      return Unexpected(m.error());
    }
    loaded = std::move(*m);
    return OkStatus();
  }));
  // Done after the read transaction has ended, so the cache is updated only from a read that
  // succeeded as a whole and without holding the transaction open.
  if (loaded) OSTREL_RETURN_IF_ERROR(mc_->UpdateModel(std::make_shared<const azm::Model>(std::move(*loaded))));
  return OkStatus();
}

// Buckets and keys.

Result<vornkv::Bucket*> SetBucket(vornkv::Tx& tx, const Path& path) {
  if (path.empty()) return Unexpected(ErrPathNotFound());
  vornkv::Bucket* b = tx.Bucket(path[0]);
  for (size_t i = 1; b != nullptr && i < path.size(); ++i) b = b->Nested(path[i]);
  if (b == nullptr) return Unexpected(ErrPathNotFound());
  return b;
}

Result<vornkv::Bucket*> CreateBucket(vornkv::Tx& tx, const Path& path) {
  vornkv::Bucket* b = nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    // Looks before creating, so a path that already exists in full is walked without any create
    // call.
    vornkv::Bucket* next = i == 0 ? tx.Bucket(path[0]) : b->Nested(path[i]);
    if (next == nullptr) {
      auto created = i == 0 ? tx.CreateBucketIfNotExists(path[0]) : b->CreateBucketIfNotExists(path[i]);
      if (!created) return Unexpected(created.error());
      next = *created;
    }
    b = next;
  }
  return b;
}

// Deleting what is not there succeeds, whether the bucket itself or its parent is missing, so
// callers can repeat it. Only an empty path is refused up front.
Status DeleteBucket(vornkv::Tx& tx, const Path& path) {
  if (path.empty()) return Unexpected(ErrPathNotFound());
  Status st;
  if (path.size() == 1) {
    st = tx.DeleteBucket(path[0]);
  } else {
    auto parent = SetBucket(tx, Path(path.begin(), path.end() - 1));
    if (!parent) return OkStatus();
    st = (*parent)->DeleteBucket(path.back());
  }
  if (!st && !Is(st.error(), vornkv::ErrBucketNotFound())) return st;
  return OkStatus();
}

Result<bool> BucketExists(vornkv::Tx& tx, const Path& path) {
  auto b = SetBucket(tx, path);
  if (b) return true;
  // Compares with the one error SetBucket gives for a missing path; another error must not be
  // reported as absence.
  if (b.error().SameAs(ErrPathNotFound())) return false;
  return Unexpected(b.error());
}

Status SetKey(vornkv::Tx& tx, const Path& path, std::string_view key, std::string_view value) {
  OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, SetBucket(tx, path));
  return b->Put(key, value);
}

Status DeleteKey(vornkv::Tx& tx, const Path& path, std::string_view key) {
  OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, SetBucket(tx, path));
  return b->Delete(key);
}

// Tells a missing bucket (E20050) from a missing key (E20051), though both have gRPC code 5. The
// result is a view and not a copy; GetAny decodes it before returning, while the transaction is
// still open.
Result<std::string_view> GetKey(vornkv::Tx& tx, const Path& path, std::string_view key) {
  OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, SetBucket(tx, path));
  auto v = b->Get(key);
  if (!v) return Unexpected(ErrKeyNotFound());
  return *v;
}

Status Unmarshal(std::string_view bytes, google::protobuf::Message* msg) {
  msg->Clear();
  if (!msg->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Unexpected(Errorf("proto: cannot parse invalid wire-format data (%s)", msg->GetTypeName()));
  }
  // Fields unknown to this schema are dropped on reading, so writing the message back with Set
  // does not preserve them.
  msg->DiscardUnknownFields();
  return OkStatus();
}

Status Set(const Context&, vornkv::Tx& tx, const Path& path, std::string_view key,
           const google::protobuf::Message& msg) {
  std::string bytes;
  if (!msg.SerializePartialToString(&bytes)) return Unexpected(Errorf("proto: cannot encode %s", msg.GetTypeName()));
  return SetKey(tx, path, key, bytes);
}

Result<azm::Model> GetAny(const Context&, vornkv::Tx& tx, const Path& path, std::string_view key) {
  // The model is stored as JSON text, unlike the protobuf bytes of Set, so a key written with
  // SetAny must be read with GetAny and not with Unmarshal.
  OSTREL_ASSIGN_OR_RETURN(std::string_view bytes, GetKey(tx, path, key));
  return azm::Model::FromJSON(bytes);
}

Status SetAny(const Context&, vornkv::Tx& tx, const Path& path, std::string_view key, const azm::Model& model) {
  return SetKey(tx, path, key, model.JSON());
}

}  // namespace bdb

namespace fs {

// True for anything that is not a directory, and symbolic links are followed. A path that cannot
// be examined reads as absent.
bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

Status EnsureDirPath(const std::string& path, uint32_t mode) {
  if (DirExists(path)) return OkStatus();
  std::error_code ec;
  std::filesystem::path p(path);
  // Create each missing level with the requested bits (create_directories would use 0777).
  std::filesystem::path cur;
  // For "/a/b" this visits "/", "/a" and "/a/b" in turn, skipping levels that exist; those keep
  // their own mode.
  for (const auto& part : p) {
    cur /= part;
    if (DirExists(cur.string())) continue;
    // Another process may create the level between the check above and this call, so EEXIST is not
    // an error. The process umask still applies to the mode.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Unexpected(Errorf("mkdir %s: %s", cur.string(), std::generic_category().message(errno)));
    }
  }
  return OkStatus();
}

}  // namespace fs

}  // namespace ostrel::eds
