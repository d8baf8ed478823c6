#pragma once
// The store contract of the policy engine: base documents and policy source files kept in a
// transactional tree. Every reader and writer goes through Store; the in-memory store (inmem/) is the
// implementation. Paths, store errors, commit triggers and a few helpers that work on any Store live
// here.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/ast/term.h"
#include "pexo/util/native.h"

namespace pexo::metrics {
class Metrics;
}

namespace pexo::storage {

// Error codes of the store.
inline constexpr std::string_view kNotFoundErr = "storage_not_found_error";
inline constexpr std::string_view kWriteConflictErr = "storage_write_conflict_error";
inline constexpr std::string_view kInvalidPatchErr = "storage_invalid_patch_error";
inline constexpr std::string_view kInvalidTransactionErr = "storage_invalid_txn_error";
inline constexpr std::string_view kInternalErr = "storage_internal_error";

// The store error record: its text is the code alone for an empty message, else "code: message".
class StoreError final : public ostrel::ErrorRep {
 public:
  StoreError(std::string code, std::string message);
  const std::string& Code() const { return code_; }
  const std::string& Msg() const { return message_; }
  std::string Message() const override;

 private:
  std::string message_;
};

ostrel::Error NewError(std::string_view code, std::string message);
// True when the error itself (not a wrapped cause) is a store error with the not-found code.
bool IsNotFound(const ostrel::Error& err);
// The store error of `err` itself, or nullptr.
const StoreError* AsStoreError(const ostrel::Error& err);

// An ordered list of segments addressing a node from the root; the root path has none.
class Path {
 public:
  Path() = default;
  explicit Path(std::vector<std::string> segs) : segs_(std::move(segs)) {}
  Path(std::initializer_list<std::string> segs) : segs_(segs) {}

  const std::vector<std::string>& segments() const { return segs_; }
  // Gives the segments up (the path is left empty), for a caller that reuses their room.
  std::vector<std::string> TakeSegments() && { return std::move(segs_); }
  size_t size() const { return segs_.size(); }
  bool empty() const { return segs_.empty(); }
  const std::string& operator[](size_t i) const { return segs_[i]; }

  int Compare(const Path& other) const;
  bool Equal(const Path& other) const { return segs_ == other.segs_; }
  bool HasPrefix(const Path& other) const;
  // The reference of `head` followed by one term per segment (integer segments become numbers).
  ast::TermPtr Ref(const ast::TermPtr& head) const;
  // "/" for the root; otherwise "/seg" per segment, percent-encoded as URL path segments.
  std::string String() const;
  // The segments joined by "/", unescaped, without a leading slash.
  std::string PolicyID() const;
  // The path without its last segment (the root stays the root).
  Path Parent() const;
  Path Sub(size_t from, size_t to) const;
  Path Append(std::string seg) const;

  friend bool operator==(const Path& a, const Path& b) { return a.segs_ == b.segs_; }

 private:
  std::vector<std::string> segs_;
};

// "/" is the root; the text must start with "/".
std::optional<Path> ParsePath(std::string_view text);
// ParsePath, then each segment unescaped as a URL path segment.
std::optional<Path> ParsePathEscaped(std::string_view text);
// ParsePath for fixed paths written in the code; a bad text stops the process.
Path MustParsePath(std::string_view text);
// The store path of a data reference (the head is skipped).
[[nodiscard]] ostrel::Result<Path> NewPathForRef(const ast::Ref& ref);

// URL path-segment escaping.
std::string EscapeSegment(std::string_view s);
std::optional<std::string> UnescapeSegment(std::string_view s);

enum class PatchOp : int { PatchAdd = 0, PatchRemove = 1, PatchReplace = 2 };

// A bag of values carried from the opener of a transaction to its commit triggers.
class Context {
 public:
  static std::shared_ptr<Context> NewContext() { return std::make_shared<Context>(); }
  // Nullptr for an absent key.
  const std::any* Get(const std::string& key) const;
  void Put(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  Context& WithMetrics(std::shared_ptr<metrics::Metrics> m);
  std::shared_ptr<metrics::Metrics> Metrics() const;

 private:
  std::map<std::string, std::any> values_;
};
using ContextPtr = std::shared_ptr<Context>;

struct TransactionParams {
  std::vector<std::string> BasePaths;
  bool RootOverwrite = false;
  bool Write = false;
  ContextPtr Context;
  // Truncate: about the most memory the data items may take together once parsed (0: no bound); past
  // it Truncate fails with util::ErrDataTooLarge() before the next item is parsed whole.
  int64_t MaxDataBytes = 0;
};
// The parameters of a plain write transaction.
const TransactionParams& WriteTransactionParams();

// An open transaction; stale after Commit or Abort.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual uint64_t ID() const = 0;
  // The name %T gives for the handle's type.
  virtual std::string_view TypeName() const = 0;
};

struct DataEvent {
  Path path;
  util::Native Data;
  ast::ValuePtr ASTData;  // set instead of Data in policy-value stores' unconverted events
  bool Removed = false;
};
struct PolicyEvent {
  std::string ID;
  std::string Data;
  bool Removed = false;
};
struct TriggerEvent {
  std::vector<PolicyEvent> Policy;
  std::vector<DataEvent> Data;
  ContextPtr Context;
  bool IsZero() const { return Policy.empty() && Data.empty(); }
  bool PolicyChanged() const { return !Policy.empty(); }
  bool DataChanged() const { return !Data.empty(); }
};

struct TriggerConfig {
  bool SkipDataConversion = false;
  std::function<void(const ostrel::Context&, Transaction&, const TriggerEvent&)> OnCommit;
};

class TriggerHandle {
 public:
  virtual ~TriggerHandle() = default;
  virtual void Unregister(const ostrel::Context& ctx, Transaction& txn) = 0;
};

// One item for Truncate.
struct Update {
  Path path;
  std::string Value;
  bool IsPolicy = false;
};
// The items of Truncate; Next fails with util::ErrEOF() after the last one.
class Iterator {
 public:
  virtual ~Iterator() = default;
  [[nodiscard]] virtual ostrel::Result<Update> Next() = 0;
};

// A value read from the store: a plain value, or a policy value in policy-value stores.
struct Document {
  util::Native native;
  ast::ValuePtr ast;  // set in policy-value mode
  // From ReadCompact: `native` may be or hold compact arrays and objects (see util/doc.h).
  bool compact = false;
};

// Values made from one state of a store's committed data, kept for every reader of that state: what
// one reader makes from a document (its policy value, with the members converted so far) the next
// readers take as it is. The store starts a new cache with each state a write commits; readers of an
// older state keep its cache. Lookups take no lock; adding takes one. At most kMax values are kept.
class ReadCache {
 public:
  static constexpr size_t kMax = 32;

  ReadCache() = default;
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // The value kept under `key`, or nullptr.
  const ast::TermPtr* Find(std::string_view key) const {
    const size_t n = n_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
      if (entries_[i].key == key) return &entries_[i].value;
    }
    return nullptr;
  }
  // Keeps `value` under `key` unless a value is kept there already (which is given instead) or the
  // cache is full.
  ast::TermPtr Add(std::string_view key, ast::TermPtr value);

 private:
  struct Entry {
    std::string key;
    ast::TermPtr value;
  };
  ostrel::Mutex mu_;
  // Entries below n_ are complete and never change; n_ is published after the entry is written.
  std::atomic<size_t> n_{0};
  Entry entries_[kMax];
};

class Store {
 public:
  virtual ~Store() = default;
  virtual void Abort(const ostrel::Context& ctx, Transaction& txn) = 0;
  [[nodiscard]] virtual ostrel::Status Commit(const ostrel::Context& ctx, Transaction& txn) = 0;
  [[nodiscard]] virtual ostrel::Status DeletePolicy(const ostrel::Context& ctx, Transaction& txn,
                                                    const std::string& id) = 0;
  [[nodiscard]] virtual ostrel::Result<std::string> GetPolicy(const ostrel::Context& ctx, Transaction& txn,
                                                              const std::string& id) = 0;
  [[nodiscard]] virtual ostrel::Result<std::vector<std::string>> ListPolicies(const ostrel::Context& ctx,
                                                                              Transaction& txn) = 0;
  [[nodiscard]] virtual ostrel::Result<std::unique_ptr<Transaction>> NewTransaction(
      const ostrel::Context& ctx, std::optional<TransactionParams> params = std::nullopt) = 0;
  [[nodiscard]] virtual ostrel::Result<Document> Read(const ostrel::Context& ctx, Transaction& txn,
                                                      const Path& path) = 0;
  [[nodiscard]] virtual ostrel::Result<std::shared_ptr<TriggerHandle>> Register(const ostrel::Context& ctx,
                                                                                Transaction& txn,
                                                                                TriggerConfig config) = 0;
  [[nodiscard]] virtual ostrel::Status Truncate(const ostrel::Context& ctx, Transaction& txn,
                                                const TransactionParams& params, Iterator& it) = 0;
  [[nodiscard]] virtual ostrel::Status UpsertPolicy(const ostrel::Context& ctx, Transaction& txn, const std::string& id,
                                                    std::string bytes) = 0;
  [[nodiscard]] virtual ostrel::Status Write(const ostrel::Context& ctx, Transaction& txn, PatchOp op, const Path& path,
                                             util::Native value) = 0;
  // Read for callers that take values in the form the store keeps them: compact arrays and objects
  // (records, see util/doc.h) are handed out as they are instead of converted to plain values, and
  // policy-value stores give the stored form too. The evaluator reads base documents this way and
  // wraps them in lazy objects. The default is Read.
  [[nodiscard]] virtual ostrel::Result<Document> ReadCompact(const ostrel::Context& ctx, Transaction& txn,
                                                             const Path& path) {
    return Read(ctx, txn, path);
  }
  // The cache of values made from the data that `txn` reads, valid until `txn` ends; nullptr when the
  // store keeps none or `txn` may see changes of its own (a write transaction).
  virtual ReadCache* ReadCacheOf(Transaction& /*txn*/) { return nullptr; }
  // Optional: a store that creates parent objects itself (MakeDirer).
  virtual bool HasMakeDir() const { return false; }
  [[nodiscard]] virtual ostrel::Status MakeDir(const ostrel::Context& /*ctx*/, Transaction& /*txn*/,
                                               const Path& /*path*/) {
    return ostrel::OkStatus();
  }
};

// Ensures an object exists at every prefix of the path.
[[nodiscard]] ostrel::Status MakeDir(const ostrel::Context& ctx, Store& store, Transaction& txn, const Path& path);
// Opens a transaction, runs fn, aborts on its failure, else commits.
[[nodiscard]] ostrel::Status Txn(const ostrel::Context& ctx, Store& store, const TransactionParams& params,
                                 const std::function<ostrel::Status(Transaction&)>& fn);
// A test whether writing at the segments would overwrite or break existing data.
std::function<ostrel::Result<bool>(const std::vector<std::string>&)> NonEmpty(const ostrel::Context& ctx, Store& store,
                                                                              Transaction& txn);

}  // namespace pexo::storage
