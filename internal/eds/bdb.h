#pragma once
// The directory's store: one database file of the key-value engine holding the objects, the relations
// (twice: object first and subject first) and the manifest, and the path-based operations and scans
// through which every directory operation reads and writes it.
//
// Layout of the current schema ("0.0.9"):
//   "_system"                 "version" = the schema version text
//   "_manifest"/"default"     "body", "metadata" (binary messages), "model" (the model as JSON)
//   "objects"                 type ":" id                                      -> binary Object
//   "relations_obj"           otype ":" oid "|" rel "|" stype ":" sid ["|" srel] -> binary Relation
//   "relations_sub"           stype ":" sid "|" rel "|" otype ":" oid ["|" srel] -> the same Relation
// Key fields are stored as they are, except that a ":", "|" or "\" inside a field is preceded by a
// "\" (see ds.h, AppendKeyField): keys of ids without those characters read exactly as above, and two
// distinct identifiers never share a key or reach each other's keys through a prefix.
//
//   auto store = bdb::VornDB::New(cfg, log);
//   OSTREL_RETURN_IF_ERROR((*store)->Open());
//   (*store)->DB()->View([&](vornkv::Tx& tx) { auto o = bdb::Get<Object>(ctx, tx, bdb::ObjectsPath(), key); ... });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/directory/common/v3/common.pb.h"
#include "brevane/directory/model/v3/model.pb.h"
#include "errors/errors.h"
#include "internal/azm/cache.h"
#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "logger/logger.h"
#include "vornkv/vornkv.h"

namespace ostrel::eds::bdb {

using Object = brevane::directory::common::v3::Object;
using Relation = brevane::directory::common::v3::Relation;
using RelationIdentifier = brevane::directory::common::v3::RelationIdentifier;
using Body = brevane::directory::model::v3::Body;
using Metadata = brevane::directory::model::v3::Metadata;

// Bucket names from the root.
using Path = std::vector<std::string>;

const Path& SystemPath();        // "_system"
const Path& ManifestPath();      // "_manifest", "default"
const Path& ObjectsPath();       // "objects"
const Path& RelationsObjPath();  // "relations_obj"
const Path& RelationsSubPath();  // "relations_sub"
const Path& ManifestPathV1();    // "_manifest", "default", "0.0.1" (schemas 0.0.4 to 0.0.8)

inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kBodyKey = "body";
inline constexpr std::string_view kMetadataKey = "metadata";
inline constexpr std::string_view kModelKey = "model";

// "[a b]": the bucket names separated by blanks in square brackets.
std::string PathString(const Path& p);

// Coded errors of the store layer.
const errors::CodedError& ErrPathNotFound();  // E20050 NotFound 404 "path not found"
const errors::CodedError& ErrKeyNotFound();   // E20051 NotFound 404 "key not found"
const errors::CodedError& ErrKeyExists();     // E20052 AlreadyExists 409 "key already exists"
const errors::CodedError&
ErrMultipleResults();  // E20053 FailedPrecondition 417 "multiple results for singleton request"
// Declares every code of the directory in the fixed order: the API table, the model, this layer, the
// directory operations, the migration driver. Once per process; later calls do nothing.
void RegisterErrors();

// Whether err's gRPC status code is NotFound (a coded error's, or a received status's).
bool IsNotFound(const Error& err);
// The gRPC status code of err: its coded error's, else a received status's, else Unknown (2).
uint32_t GRPCCodeOf(const Error& err);

struct Config {
  std::string DBPath;
  std::chrono::nanoseconds RequestTimeout{0};  // how long Open waits for the file lock; 0 waits without limit
};

// The store handle shared by every directory service of the process.
class VornDB {
 public:
  // Never fails: no database is open yet, and the model holder holds the empty model.
  static Result<std::shared_ptr<VornDB>> New(const Config& cfg, const logger::Logger& log);
  ~VornDB();

  // Creates the file's directory (0700) and opens the file (0600). Errors: "store path not set",
  // the directory's creation error, "failed to open directory '<path>': <cause>".
  [[nodiscard]] Status Open();
  // Closes an open database (logging "close"); else nothing.
  void Close();

  // The open database, or nullptr before Open and after Close.
  vornkv::DB* DB() const { return db_.get(); }
  const Config& config() const { return config_; }
  azm::Cache* MC() const { return mc_.get(); }
  const logger::Logger& Logger() const { return logger_; }

  // Loads the stored model into the model holder; a store without one keeps the held model.
  [[nodiscard]] Status LoadModel();

  // Held by whoever replaces the stored manifest, from the update check until the new model is in the
  // holder, so that the held model always is the last one committed.
  ostrel::Mutex& ModelWriteMutex() { return model_mu_; }

  // Runs fn in a read-only or a writable transaction; "store closed" when no database is open.
  [[nodiscard]] Status View(const vornkv::DB::TxFunc& fn) const;
  [[nodiscard]] Status Update(const vornkv::DB::TxFunc& fn) const;
  // Begins a writable transaction, for a writer that keeps it across calls (the importer, the
  // synchronisation); "store closed" when no database is open.
  [[nodiscard]] Result<std::unique_ptr<vornkv::Tx>> BeginWrite() const;
  // The writers waiting for the database's one writable transaction: Update and BeginWrite calls that
  // have not got it yet. A writer that holds the transaction across calls tells by these whether it
  // holds others back, and for how long the one waiting longest has waited in all (behind every
  // holder since it came; zero when none waits).
  int WaitingWriters() const;
  std::chrono::steady_clock::duration LongestWriterWait() const;

 private:
  VornDB(const Config& cfg, const logger::Logger& log);
  logger::Logger logger_;
  Config config_;
  std::unique_ptr<vornkv::DB> db_;
  std::unique_ptr<azm::Cache> mc_;
  ostrel::Mutex model_mu_;
  // Since when each waiting writer waits.
  class Waiting;
  mutable ostrel::Mutex waiting_mu_;
  mutable std::multiset<std::chrono::steady_clock::time_point> waiting_ GUARDED_BY(waiting_mu_);
};

// Bucket and key operations inside the caller's transaction.
// The bucket at the end of the path; E20050 when the path is empty or a bucket on it is missing.
Result<vornkv::Bucket*> SetBucket(vornkv::Tx& tx, const Path& path);
// Creates what is missing along the path; nullptr (and no error) for an empty path.
Result<vornkv::Bucket*> CreateBucket(vornkv::Tx& tx, const Path& path);
// Deletes the last bucket of the path; a missing bucket or parent is no error.
[[nodiscard]] Status DeleteBucket(vornkv::Tx& tx, const Path& path);
Result<bool> BucketExists(vornkv::Tx& tx, const Path& path);
[[nodiscard]] Status SetKey(vornkv::Tx& tx, const Path& path, std::string_view key, std::string_view value);
[[nodiscard]] Status DeleteKey(vornkv::Tx& tx, const Path& path, std::string_view key);
// E20051 when the key is missing or names a bucket. Valid while the transaction is open; in a
// writable transaction, only until its next write (a large transaction may write its changes to the
// file then and let go of the memory the value lay in).
Result<std::string_view> GetKey(vornkv::Tx& tx, const Path& path, std::string_view key);

// Typed values: binary messages (unknown fields dropped) and the model as JSON.
Status Unmarshal(std::string_view bytes, google::protobuf::Message* msg);
template <class M>
Result<M> Get(const Context& /*ctx*/, vornkv::Tx& tx, const Path& path, std::string_view key) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view bytes, GetKey(tx, path, key));
  M msg;
  OSTREL_RETURN_IF_ERROR(Unmarshal(bytes, &msg));
  return msg;
}
[[nodiscard]] Status Set(const Context& ctx, vornkv::Tx& tx, const Path& path, std::string_view key,
                         const google::protobuf::Message& msg);
Result<azm::Model> GetAny(const Context& ctx, vornkv::Tx& tx, const Path& path, std::string_view key);
[[nodiscard]] Status SetAny(const Context& ctx, vornkv::Tx& tx, const Path& path, std::string_view key,
                            const azm::Model& model);

// Scans (scan.cc). Every scan runs inside the caller's transaction and must not outlive it.
struct ScanArgs {
  std::string startToken;  // key to start at; empty: the key filter, else the first key
  std::string keyFilter;   // prefix every entry must have
  int32_t pageSize = 100;  // 0 or less: no limit
};
using ScanOption = std::function<void(ScanArgs&)>;
ScanOption WithPageSize(int32_t size);
ScanOption WithPageToken(std::string token);
ScanOption WithKeyFilter(std::string prefix);

// A lazy walk over the entries of one bucket whose keys start with the key filter.
class RawScanIterator {
 public:
  // E20050 wrapped "path [<path>]" when the bucket is missing.
  static Result<std::unique_ptr<RawScanIterator>> New(const Context& ctx, vornkv::Tx& tx, const Path& path,
                                                      const std::vector<ScanOption>& opts);
  // True while the iterator stands on an entry inside the filter.
  bool Next();
  std::string Key() const { return std::string(key_); }
  // Valid until the next Next; in a writable transaction, only until its next write (Delete included).
  std::string_view RawKey() const { return key_; }
  std::string_view RawValue() const { return value_; }
  // Removes the current entry (writable transactions); nothing without a current entry.
  [[nodiscard]] Status Delete();
  const ScanArgs& args() const { return args_; }

 protected:
  RawScanIterator(vornkv::Tx& tx, vornkv::Cursor c, ScanArgs args);

 private:
  vornkv::Tx* tx_;
  vornkv::Cursor c_;
  ScanArgs args_;
  bool init_ = false;
  std::string_view key_;
  std::string_view value_;
};

template <class M>
class ScanIterator {
 public:
  static Result<std::unique_ptr<ScanIterator>> New(const Context& ctx, vornkv::Tx& tx, const Path& path,
                                                   const std::vector<ScanOption>& opts = {}) {
    OSTREL_ASSIGN_OR_RETURN(auto raw, RawScanIterator::New(ctx, tx, path, opts));
    return std::unique_ptr<ScanIterator>(new ScanIterator(std::move(raw)));
  }
  bool Next() { return raw_->Next(); }
  std::string Key() const { return raw_->Key(); }
  std::string_view RawKey() const { return raw_->RawKey(); }
  std::string_view RawValue() const { return raw_->RawValue(); }
  // The current value, or its decoding error.
  Result<M> Value() const {
    M m;
    OSTREL_RETURN_IF_ERROR(Unmarshal(raw_->RawValue(), &m));
    return m;
  }
  [[nodiscard]] Status Delete() { return raw_->Delete(); }

 private:
  explicit ScanIterator(std::unique_ptr<RawScanIterator> raw) : raw_(std::move(raw)) {}
  std::unique_ptr<RawScanIterator> raw_;
};

// One page of values and the key of the entry after it.
template <class M>
class PageIterator {
 public:
  static Result<std::unique_ptr<PageIterator>> New(const Context& ctx, vornkv::Tx& tx, const Path& path,
                                                   const std::vector<ScanOption>& opts = {}) {
    OSTREL_ASSIGN_OR_RETURN(auto it, ScanIterator<M>::New(ctx, tx, path, opts));
    return std::unique_ptr<PageIterator>(new PageIterator(std::move(it), tx, path, opts));
  }
  // Fills the page; always false (call once). A value that does not decode ends the page with its
  // error in Err().
  bool Next() {
    values_.clear();
    next_token_.clear();
    int32_t size = page_size_;
    while (iter_->Next()) {
      auto v = iter_->Value();
      if (!v) {
        err_ = v.error();
        values_.clear();
        return false;
      }
      values_.push_back(std::move(*v));
      if (size > 0 && static_cast<int32_t>(values_.size()) == size) break;
    }
    if (iter_->Next()) next_token_ = iter_->Key();
    return false;
  }
  const std::string& NextToken() const { return next_token_; }
  std::vector<M>& Value() { return values_; }
  const std::optional<Error>& Err() const { return err_; }

 private:
  PageIterator(std::unique_ptr<ScanIterator<M>> it, vornkv::Tx&, const Path&, const std::vector<ScanOption>& opts)
      : iter_(std::move(it)) {
    ScanArgs a;
    for (const auto& o : opts) o(a);
    page_size_ = a.pageSize;
  }
  std::unique_ptr<ScanIterator<M>> iter_;
  int32_t page_size_ = 100;
  std::string next_token_;
  std::vector<M> values_;
  std::optional<Error> err_;
};

// Every relation whose key starts with the filter, in key order; a value that does not decode fails.
Result<std::vector<Relation>> Scan(const Context& ctx, vornkv::Tx& tx, const Path& path, std::string_view filter);
// Whether a key of the bucket starts with the prefix.
Result<bool> KeyPrefixExists(const Context& ctx, vornkv::Tx& tx, const Path& path, std::string_view prefix);
// The same on a bucket already looked up.
bool KeyPrefixExists(vornkv::Bucket& b, std::string_view prefix);

// Decodes the six identifying fields of a stored relation value into msg (other fields skipped).
Status DecodeRelationIdentifier(std::string_view bytes, RelationIdentifier* msg);

// Appends to out every stored relation under the key filter that the value filter accepts, each in a
// message from the pool; on a decoding error the list is left as it was.
using ValueFilter = std::function<bool(const RelationIdentifier&)>;
[[nodiscard]] Status ScanWithFilter(const Context& ctx, vornkv::Tx& tx, const Path& path, std::string_view keyFilter,
                                    const ValueFilter& valueFilter, azm::mempool::MessagePool& pool,
                                    azm::mempool::RelationList* out);
// The same on a bucket already looked up. Several tasks may scan one bucket of a read-only
// transaction at once; looking buckets up may not be shared that way, so callers that share a
// transaction between tasks look them up first.
[[nodiscard]] Status ScanWithFilter(vornkv::Bucket& b, std::string_view keyFilter, const ValueFilter& valueFilter,
                                    azm::mempool::MessagePool& pool, azm::mempool::RelationList* out);

}  // namespace ostrel::eds::bdb

// File-system checks.
namespace ostrel::eds::fs {
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
// Creates the directory with its missing parents (permission bits `mode`) unless it exists.
[[nodiscard]] Status EnsureDirPath(const std::string& path, uint32_t mode);
}  // namespace ostrel::eds::fs
