#pragma once
// The directory operations between the services and the store layer: the keys of objects and
// relations, the prefixes and value tests of relation lookups, checks and graph searches over the
// store, manifest storage, record stamping and instance statistics.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/directory/reader/v3/reader.pb.h"
#include "internal/azm/cache.h"
#include "internal/azm/stats.h"
#include "internal/core/admission.h"
#include "internal/eds/bdb.h"

namespace ostrel::eds::ds {

using bdb::Object;
using bdb::Relation;
using bdb::RelationIdentifier;
using ObjectIdentifier = brevane::directory::common::v3::ObjectIdentifier;
using CheckRequest = brevane::directory::reader::v3::CheckRequest;
using CheckResponse = brevane::directory::reader::v3::CheckResponse;
using ChecksRequest = brevane::directory::reader::v3::ChecksRequest;
using ChecksResponse = brevane::directory::reader::v3::ChecksResponse;
using GetGraphRequest = brevane::directory::reader::v3::GetGraphRequest;
using GetGraphResponse = brevane::directory::reader::v3::GetGraphResponse;

// Codes of the directory operations (registered after the store layer's).
const errors::CodedError& ErrNoCompleteObjectIdentifier();  // E20050 FailedPrecondition 412
void RegisterErrors();

// Appends one key field: the text itself, with "\" before every ":", "|" and "\" in it.
void AppendKeyField(std::string& buf, std::string_view field);

// Keys.
// type ":" id (both always).
std::string ObjectKey(std::string_view type, std::string_view id);
inline std::string ObjectKey(const Object& o) { return ObjectKey(o.type(), o.id()); }
// type ":" and the id only when it is not empty (then the prefix of all objects of the type).
std::string ObjectIdentifierKey(std::string_view type, std::string_view id);
// The prefix of every relation key that starts with exactly this object: type ":" id "|".
std::string ObjectRelationPrefix(std::string_view type, std::string_view id);

// A relation identifier with the flag that decides whether the subject relation takes part in
// value tests.
class RelationKey {
 public:
  // A copy of the six fields of the relation (empty for nullptr); the subject relation always takes part.
  static RelationKey FromRelation(const Relation* r);
  // A view of the identifier (no copy); the subject relation takes part when it is set.
  static RelationKey FromIdentifier(const RelationIdentifier* id);
  // A view of the identifier with an explicit flag.
  RelationKey(const RelationIdentifier* id, bool hasSubjectRelation);

  const RelationIdentifier& id() const { return *id_; }
  bool HasSubjectRelation() const { return has_srel_; }

  // The key in "relations_obj" and in "relations_sub".
  std::string ObjKey() const;
  std::string SubKey() const;
  // Appends the object-first / subject-first prefix: it ends after the last known part.
  void ObjFilter(std::string& buf) const;
  void SubFilter(std::string& buf) const;
  // The bucket to scan when one side is complete (type and id set after trimming), else E20050.
  Result<bdb::Path> PathAndFilter(std::string& buf) const;
  // The bucket (all of "relations_obj" when neither side is filled) and the exact value test.
  bdb::Path Filter(std::string& buf, bdb::ValueFilter* pred) const;
  // The same test over stored relations.
  bdb::Path RelationValueFilter(std::string& buf, std::function<bool(const Relation&)>* pred) const;
  // Exact test of a candidate's fields against the filled fields of this identifier.
  bool Matches(std::string_view ot, std::string_view oid, std::string_view rel, std::string_view st,
               std::string_view sid, std::string_view srel) const;

 private:
  std::shared_ptr<RelationIdentifier> owned_;
  const RelationIdentifier* id_;
  bool has_srel_;
};

// Pooled byte buffers for key prefixes (capacity 384).
std::string* RelationIdentifierBuffer();
void ReturnRelationIdentifierBuffer(std::string* buf);
class BufferGuard {
 public:
  BufferGuard() : buf_(RelationIdentifierBuffer()) {}
  ~BufferGuard() { ReturnRelationIdentifierBuffer(buf_); }
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;
  std::string& operator*() { return *buf_; }

 private:
  std::string* buf_;
};

// The two relation buckets of one transaction, looked up once: tasks that share a read-only
// transaction scan them side by side (bucket lookups may not be shared between tasks).
struct RelationBuckets {
  vornkv::Bucket* obj = nullptr;        // "relations_obj"
  vornkv::Bucket* sub = nullptr;        // "relations_sub"
  std::optional<Error> objErr, subErr;  // the lookup error of a missing bucket
  // The snapshot the transaction reads, which names what checks may share across transactions: the
  // database and its commit sequence. Only a read-only transaction's relations are shared (a
  // writable one sees what it has not committed).
  const void* store = nullptr;
  uint64_t sequence = 0;
  bool shared = false;
  static RelationBuckets Of(vornkv::Tx& tx);
};

// The relation scanner of checks over the two relation buckets (which must outlive it): a cursor per
// bucket, kept between lookups, so that lookups near the last one (the relations of one object) read
// few pages; keys read in place. One scanner serves one task.
class StoreScanner final : public azm::graph::RelationScanner {
 public:
  explicit StoreScanner(const RelationBuckets& buckets);
  ~StoreScanner() override;
  Status Scan(const azm::graph::RelationFilter& f, size_t limit, std::vector<azm::graph::FoundRelation>* out) override;
  void Prefetch(const azm::graph::RelationFilter& f) override;
  Status Objects(std::string_view ot, size_t limit, std::vector<std::string_view>* out) override;
  // Whether a key of the bucket (the subject-first one when sub) starts with prefix.
  bool PrefixExists(bool sub, std::string_view prefix);

 private:
  vornkv::Cursor& CursorOf(bool sub);
  // The key prefix of f into prefix_.
  void MakePrefix(const azm::graph::RelationFilter& f);

  const RelationBuckets& b_;
  std::optional<vornkv::Cursor> obj_, sub_;
  // The key prefix of the lookup, built in place.
  class Prefix {
   public:
    Prefix() = default;
    Prefix(const Prefix&) = delete;  // it points into itself
    Prefix& operator=(const Prefix&) = delete;
    void clear() {
      n_ = 0;
      plain_ = true;
    }
    // A key field, escaped as keys hold it.
    void Field(std::string_view f);
    void Sep(char c) {
      if (n_ + 1 > cap_) Grow(n_ + 1);
      buf_[n_++] = c;
    }
    size_t size() const { return n_; }
    std::string_view view() const { return {buf_, n_}; }
    bool plain() const { return plain_; }  // no escapes in it

   private:
    // The field with its escapes, out of line (the room for it is there).
    [[gnu::noinline]] void Escaped(std::string_view f);
    void Grow(size_t need);
    // Keys of checks fit in place; a longer one moves to the heap.
    char inline_[256];
    std::unique_ptr<char[]> heap_;
    char* buf_ = inline_;
    size_t cap_ = sizeof(inline_), n_ = 0;
    bool plain_ = true;
  } prefix_;
  bool sub_side_ = false;  // the prefix is a subject-first one
  bool whole_ = false;     // the prefix names the relation
  size_t head_len_ = 0;    // and its first side and relation end here
  // Texts of relations whose keys do not give their fields (read from the stored value instead).
  std::deque<std::string> texts_;
};

// The relation reader of checks and searches, bound to one transaction (or to its looked-up buckets,
// which must outlive the reader).
azm::graph::RelationReader GetRelations(const Context& ctx, vornkv::Tx& tx);
azm::graph::RelationReader GetRelations(const RelationBuckets& buckets);

// A response with check false and context {"reason": text}.
CheckResponse CheckError(const Error& err);
void SetContextWithReason(CheckResponse* resp, const std::string& reason);

// Tests that subject and object both occur in stored relations: the subject as a subject (or a
// wildcard subject of its type is stored), the object as an object; E20025 otherwise.
Status RelationIdentifiersExist(const Context& ctx, vornkv::Tx& tx, const CheckRequest& req);
Status RelationIdentifiersExist(const RelationBuckets& buckets, const CheckRequest& req);
// The gate a call's directory work (a check, each entry of a batch, a search) passes once it has run
// SlowAdmission::kSlowAfter: none for work done on behalf of a caller that holds a place itself.
// Each piece of work also stops when its call ends (its deadline, its caller gone, the server's stop).
struct WorkGate {
  SlowAdmission* gate = nullptr;
  std::string_view caller;  // who asked, for serving callers in turn (lives as long as the call)
};

// Whether err is the end of work that its call's end or the gate stopped (ErrCanceled,
// ErrDeadlineExceeded, ErrSlowAdmission): such work has no answer, not even false.
bool IsStoppedWork(const Error& err);

// One check: the model holder's check over the store, and unless it grants, the existence test. A
// failed existence test is the error (CheckError gives the answer for it: false, with the reason),
// whatever the evaluation gave; so is a check refused for the memory budget (ErrMemoryBudget).
// bound (when given): the error of a check that answered false because it ended at one of its bounds
// (azm::graph::IsBound), else reset. A failed existence test outweighs a bound: no stored relation
// names the subject or the object then, so no way could have granted.
// A check stopped by its call's end or by the gate fails with that error (IsStoppedWork).
[[nodiscard]] Result<CheckResponse> ExecCheck(const Context& ctx, vornkv::Tx& tx, azm::Cache& mc,
                                              const CheckRequest& req, std::optional<Error>* bound = nullptr,
                                              const WorkGate& gate = {});
[[nodiscard]] Result<CheckResponse> ExecCheck(const RelationBuckets& buckets, azm::Cache& mc, const CheckRequest& req,
                                              std::optional<Error>* bound = nullptr,
                                              const azm::graph::Interrupt* interrupt = nullptr);
// A batch of checks on min(n, usable processors) tasks sharing the transaction; answers in entry
// order, a failing entry false with its reason. An entry refused for the memory budget fails the
// batch with that error. Each entry is slow work of its own at the gate, and the batch stops, with
// the error, at its call's end or when an entry is refused a processor: no entry is begun after.
// bound (when given): the bound of the first entry (in entry order) that ended at one, else reset.
Result<ChecksResponse> ExecChecks(const Context& ctx, vornkv::Tx& tx, azm::Cache& mc, const ChecksRequest& req,
                                  std::optional<Error>* bound = nullptr, const WorkGate& gate = {});
// A search; stopped, with the error, at its call's end or when it is refused a processor.
Result<GetGraphResponse> ExecGetGraph(const Context& ctx, vornkv::Tx& tx, azm::Cache& mc, const GetGraphRequest& req,
                                      const WorkGate& gate = {});

// Object display names as the reader returns them: the "display_name" property when present.
void PatchObjectRead(Object* obj);

// Manifest storage ("_manifest"/"default").
struct Manifest {
  bdb::Metadata metadata;
  bdb::Body body;

  // Metadata and body; E20050 when no manifest bucket exists, E20051 for a missing value.
  static Result<Manifest> Get(const Context& ctx, vornkv::Tx& tx);
  static Result<azm::Model> GetModel(const Context& ctx, vornkv::Tx& tx);
  // Stores the metadata and a body holding `data`.
  [[nodiscard]] Status Set(const Context& ctx, vornkv::Tx& tx, std::string_view data);
  // Stores the model with this manifest's etag and update time in its metadata.
  [[nodiscard]] Status SetModel(const Context& ctx, vornkv::Tx& tx, azm::Model model) const;
  // Empties the manifest bucket and the object and relation buckets.
  [[nodiscard]] static Status Delete(const Context& ctx, vornkv::Tx& tx);
};

// Stamps a record before it is written: created_at from the stored copy (now for a new record),
// updated_at now, and the stored etag (empty for a new record or a stored one without etag). Gives
// the stored record, when there is one, through `stored`.
[[nodiscard]] Status UpdateMetadataObject(const Context& ctx, vornkv::Tx& tx, const bdb::Path& path,
                                          std::string_view key, Object* obj, std::optional<Object>* stored = nullptr);
[[nodiscard]] Status UpdateMetadataRelation(const Context& ctx, vornkv::Tx& tx, const bdb::Path& path,
                                            std::string_view key, Relation* rel);

// Instance statistics.
class Stats {
 public:
  [[nodiscard]] Status CountObjects(const Context& ctx, vornkv::Tx& tx);
  [[nodiscard]] Status CountRelations(const Context& ctx, vornkv::Tx& tx);
  void IncRelation(const Relation& r);
  azm::stats::Stats& record() { return s_; }

 private:
  azm::stats::Stats s_;
};
Result<azm::stats::Stats> CalculateStats(const Context& ctx, vornkv::Tx& tx);

}  // namespace ostrel::eds::ds
