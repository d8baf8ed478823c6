#include "pexo/storage/inmem/inmem.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "internal/core/fatal.h"
#include "internal/core/latch.h"
#include "internal/core/mutex.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/storage/merge.h"
#include "pexo/util/json.h"
#include "pexo/util/compare.h"
#include "pexo/util/doc.h"
#include "pexo/util/roundtrip.h"
#include "pexo/util/unmarshal.h"

namespace pexo::storage::inmem {
namespace {

using util::Native;
using util::NativeList;
using util::NativeMap;

ostrel::Error DoesNotExist() { return NewError(kNotFoundErr, "document does not exist"); }

struct DataUpdate {
  Path path;
  bool remove = false;
  Native value;
};

struct PolicyUpdate {
  std::string value;
  bool remove = false;
};

class InmemStore;

// One committed state of the store: its data, its policies and what readers made from that data.
// Never changed once published: a commit builds the next state beside it (copying only the
// containers on the way to each change) and publishes that, while readers of this one keep it.
struct Snapshot {
  Native data;
  std::shared_ptr<const std::map<std::string, std::string>> policies;
  std::shared_ptr<ReadCache> read_cache;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAddresses = true;
#else
constexpr bool kSanitizedAddresses = false;
#endif

// Records of ended transactions kept on the thread that freed them, for the next transaction opened
// there: a read transaction per evaluation then costs no allocation. The list is plain data, valid for
// the thread's whole life; its closer (a thread-local with a destructor, registered on first use)
// frees the records when the thread ends and closes the list, after which records are freed at once.
struct TxnRecordList {
  static constexpr int kMax = 8;
  void* items[kMax];
  int n;
  bool closed;
};
thread_local TxnRecordList txn_records{};
struct TxnRecordCloser {
  ~TxnRecordCloser() {
    for (int i = 0; i < txn_records.n; ++i) ::operator delete(txn_records.items[i]);
    txn_records.n = 0;
    txn_records.closed = true;
  }
};
thread_local TxnRecordCloser txn_record_closer;

class InmemTxn final : public Transaction {
 public:
  InmemTxn(InmemStore* db, SnapshotPtr snap, uint64_t xid, bool write, ContextPtr ctx)
      : db(db), snap(std::move(snap)), context(std::move(ctx)), xid(xid), write(write) {}
  // A transaction dropped before its commit or abort (an exception that unwound its holder, such as an
  // evaluation out of memory) is aborted: otherwise its lock would be held for good, and every later
  // write, the engine's stop among them, would wait for ever.
  ~InmemTxn() override;
  static void* operator new(size_t n) {
    TxnRecordList& l = txn_records;
    if (n == sizeof(InmemTxn) && l.n > 0) return l.items[--l.n];
    return ::operator new(n);
  }
  static void operator delete(void* p, size_t n) {
    TxnRecordList& l = txn_records;
    // Under the address sanitizer every record is freed, so that a use after the end is reported.
    if (n != sizeof(InmemTxn) || l.closed || l.n == TxnRecordList::kMax || kSanitizedAddresses) {
      ::operator delete(p);
      return;
    }
    (void)&txn_record_closer;  // registers the closer on the thread's first kept record
    l.items[l.n++] = p;
  }
  uint64_t ID() const override { return xid; }
  std::string_view TypeName() const override { return "*inmem.transaction"; }

  ostrel::Status Write(PatchOp op, const Path& path, Native value);
  ostrel::Result<Native> Read(const Path& path) const;
  ostrel::Status MakeDir(const Path& path);
  // exists, is object
  ostrel::Result<std::pair<bool, bool>> IsObject(const Path& path) const;
  TriggerEvent Commit(Native& data, std::shared_ptr<const std::map<std::string, std::string>>& policies, bool collect);
  ostrel::Result<std::string> GetPolicy(const std::string& id) const;
  std::vector<std::string> ListPolicies() const;
  ostrel::Status UpsertPolicy(const std::string& id, std::string bytes);
  ostrel::Status DeletePolicy(const std::string& id);

  InmemStore* db;
  // The state this transaction reads: a reader's for its whole life; a writer's is the latest (no
  // other writer can publish while it holds the write latch), and after its commit the one it made.
  SnapshotPtr snap;
  std::list<DataUpdate> updates;  // newest first
  ContextPtr context;
  std::map<std::string, PolicyUpdate> policies;
  uint64_t xid;
  bool write;
  bool stale = false;

 private:
  ostrel::Status WriteRoot(PatchOp op, Native value);
};

class Handle final : public TriggerHandle {
 public:
  explicit Handle(InmemStore* db) : db(db) {}
  void Unregister(const ostrel::Context& ctx, Transaction& txn) override;
  InmemStore* db;
};

class InmemStore final : public Store {
 public:
  explicit InmemStore(const Options& o)
      : current_(std::make_shared<const Snapshot>(Snapshot{Native::EmptyMap(),
                                                           std::make_shared<const std::map<std::string, std::string>>(),
                                                           std::make_shared<ReadCache>()})),
        round_trip_(o.roundTripOnWrite && !o.returnASTValuesOnRead),
        ast_(o.returnASTValuesOnRead) {}

  void Abort(const ostrel::Context& ctx, Transaction& txn) override;
  ostrel::Status Commit(const ostrel::Context& ctx, Transaction& txn) override;
  ostrel::Status DeletePolicy(const ostrel::Context& ctx, Transaction& txn, const std::string& id) override;
  ostrel::Result<std::string> GetPolicy(const ostrel::Context& ctx, Transaction& txn, const std::string& id) override;
  ostrel::Result<std::vector<std::string>> ListPolicies(const ostrel::Context& ctx, Transaction& txn) override;
  ostrel::Result<std::unique_ptr<Transaction>> NewTransaction(const ostrel::Context& ctx,
                                                              std::optional<TransactionParams> params) override;
  ostrel::Result<Document> Read(const ostrel::Context& ctx, Transaction& txn, const Path& path) override;
  ostrel::Result<Document> ReadCompact(const ostrel::Context& ctx, Transaction& txn, const Path& path) override;
  ostrel::Result<std::shared_ptr<TriggerHandle>> Register(const ostrel::Context& ctx, Transaction& txn,
                                                          TriggerConfig config) override;
  ostrel::Status Truncate(const ostrel::Context& ctx, Transaction& txn, const TransactionParams& params,
                          Iterator& it) override;
  ostrel::Status UpsertPolicy(const ostrel::Context& ctx, Transaction& txn, const std::string& id,
                              std::string bytes) override;
  ostrel::Status Write(const ostrel::Context& ctx, Transaction& txn, PatchOp op, const Path& path,
                       Native value) override;
  bool HasMakeDir() const override { return true; }
  ostrel::Status MakeDir(const ostrel::Context& ctx, Transaction& txn, const Path& path) override;
  ReadCache* ReadCacheOf(Transaction& txn) override;

  ostrel::Result<InmemTxn*> underlying(Transaction& txn);

  // A written value in the form the store keeps: in policy-value mode converted as a policy value is
  // (its errors returned) and made compact. Once the store holds compact documents, plain reads convert
  // them.
  ostrel::Result<Native> Stored(Native v);
  bool has_compact() const { return has_compact_.load(std::memory_order_relaxed); }
  bool ast_mode() const { return ast_; }
  // A stored value as a policy value.
  static ast::ValuePtr PolicyValue(const Native& v);
  std::map<const Handle*, TriggerConfig> triggers;

 private:
  // The latest committed state. Held only to take it or to publish the next one with the triggers
  // told of it (so that a transaction begun after a commit sees what its triggers made, such as the
  // compiler), never while a transaction runs: a reader waits for no writer, a writer for no reader.
  ostrel::Mutex publish_mu_;
  SnapshotPtr current_ GUARDED_BY(publish_mu_);
  // Held by a write transaction from its start to its end (across calls, which the lock analysis
  // cannot follow); taken before publish_mu_.
  ostrel::Latch wmu_;
  std::atomic<uint64_t> xid_{0};
  std::atomic<bool> has_compact_{false};
  bool round_trip_;
  bool ast_;
};

ostrel::Result<Native> InmemStore::Stored(Native v) {
  if (ast_ && !v.is_null() && util::AsDocValue(v) == nullptr) {
    // A compact document is already what the conversion would give.
    OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr p, ast::InterfaceToValue(v));
    OSTREL_ASSIGN_OR_RETURN(Native plain, ast::ValueToInterface(*p, ast::IllegalResolver()));
    v = util::Compact(plain);
  }
  if (!has_compact_.load(std::memory_order_relaxed) && util::HoldsCompact(v)) {
    has_compact_.store(true, std::memory_order_relaxed);
  }
  return v;
}

ast::ValuePtr InmemStore::PolicyValue(const Native& v) {
  if (util::IsObject(v)) return ast::LazyObj::New(v, true);
  return ast::MustInterfaceToValue(v);
}

// Following paths.

bool ScalarOrAbsent(const Native& n) {
  switch (n.kind()) {
    case Native::Kind::kNull:
    case Native::Kind::kBool:
    case Native::Kind::kNumber:
    case Native::Kind::kString:
    case Native::Kind::kInt:
    case Native::Kind::kUint:
    case Native::Kind::kFloat64:
    case Native::Kind::kFloat32:
      return true;
    default:
      return false;
  }
}

// The node at path[from:to] below doc, for changing in place. Compact containers on the way become
// changeable ones (see MakeChangeable); the caller has made sure that nothing on the way is shared.
Native* PtrMut(Native* doc, const Path& path, size_t from, size_t to) {
  Native* node = doc;
  for (size_t i = from; i < to; ++i) {
    util::MakeChangeable(node);
    if (node->is_list()) {
      NativeList* l = node->mutable_list();
      ostrel::Result<size_t> idx = ValidateArrayIndex(l, path[i], path);
      if (!idx) return nullptr;
      node = &(*l)[*idx];
    } else {
      node = util::MutableMember(node, path[i]);
      if (node == nullptr) return nullptr;
    }
  }
  return node;
}

// Whether a write of `b` over a pending update holding `a` changes nothing. Number texts count only
// in plain-value mode (in policy-value mode the pending value has been converted, the written not yet).
bool ValuesEqual(const Native& a, const Native& b, bool numbers) {
  if (a.is_null() && b.is_null()) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Native::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Native::Kind::kNumber:
      return numbers && a.text() == b.text();
    case Native::Kind::kString:
      return a.text() == b.text();
    default:
      return false;
  }
}

ostrel::Result<size_t> IndexIn(size_t len, std::string_view seg, const Path& whole) {
  std::optional<int64_t> i = util::Atoi64(seg);
  if (!i) return ostrel::Unexpected(NewError(kNotFoundErr, whole.String() + ": array index must be integer"));
  if (*i < 0 || static_cast<uint64_t>(*i) >= len) {
    return ostrel::Unexpected(NewError(kNotFoundErr, whole.String() + ": array index out of range"));
  }
  return static_cast<size_t>(*i);
}

// The elements of an array in any of its forms, as a new plain list (its elements are shared).
NativeList ElementsOf(const Native& array) {
  if (const NativeList* l = array.list()) return *l;
  NativeList out;
  const size_t n = util::ElementCount(array);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(util::Element(array, i));
  return out;
}

// The change a write at `path` makes, built against `base`, which sits at path[:start].
ostrel::Result<DataUpdate> NewUpdate(const Native& base, PatchOp op, const Path& path, size_t start,
                                     const Native& value) {
  Native node = base;
  size_t n = path.size();
  for (size_t i = start; i < n; ++i) {
    const std::string& seg = path[i];
    bool last = i + 1 == n;
    const util::Shape shape = util::ShapeOf(node);
    if (shape == util::Shape::kObject) {
      std::optional<Native> child = util::Member(node, seg);
      if (!last) {
        if (!child) return ostrel::Unexpected(DoesNotExist());
        node = std::move(*child);
        continue;
      }
      if (op != PatchOp::PatchAdd && !child) return ostrel::Unexpected(DoesNotExist());
      return DataUpdate{path, op == PatchOp::PatchRemove, value};
    }
    if (shape == util::Shape::kArray) {
      const size_t len = util::ElementCount(node);
      if (!last) {
        OSTREL_ASSIGN_OR_RETURN(size_t idx, IndexIn(len, seg, path));
        node = util::Element(node, idx);
        continue;
      }
      NativeList out = ElementsOf(node);
      if (seg == "-" || seg == std::to_string(len)) {
        if (op != PatchOp::PatchAdd) {
          return ostrel::Unexpected(NewError(kInvalidPatchErr, path.String() + ": invalid patch path"));
        }
        out.push_back(value);
      } else {
        OSTREL_ASSIGN_OR_RETURN(size_t idx, IndexIn(len, seg, path));
        auto pos = out.begin() + static_cast<ptrdiff_t>(idx);
        switch (op) {
          case PatchOp::PatchAdd:
            out.insert(pos, value);
            break;
          case PatchOp::PatchRemove:
            out.erase(pos);
            break;
          case PatchOp::PatchReplace:
            *pos = value;
            break;
        }
      }
      return DataUpdate{path.Parent(), false, Native::List(std::move(out))};
    }
    if (ScalarOrAbsent(node)) return ostrel::Unexpected(DoesNotExist());
    return ostrel::Unexpected(NewError(kInternalErr, "invalid data value encountered"));
  }
  // Only reached for a write at `base` itself, which callers route elsewhere.
  return DataUpdate{path, op == PatchOp::PatchRemove, value};
}

// A container whose storage another handle also refers to, copied one level deep (its members stay
// shared); a compact container made changeable (an object as an overlay over it, an array as a list of
// its elements); any other value as it is. A storage held by one handle alone may be changed in place.
Native UnshareOne(Native v) {
  if (v.is_map() && v.map_storage() && v.map_storage().use_count() > 1) return Native::Map(*v.map());
  if (v.is_list() && v.list_storage() && v.list_storage().use_count() > 1) return Native::List(*v.list());
  if (v.kind() == Native::Kind::kRecord) {
    if (util::AsDocValue(v) != nullptr) {
      util::MakeChangeable(&v);
    } else if (v.record_ptr().use_count() > 1) {
      if (std::shared_ptr<util::DocOverlay> o = util::CopyOverlay(v)) return Native::Record(std::move(o));
    }
  }
  return v;
}

// doc (at path[:skip]) with every shared container on the way to the parent of path's last segment
// replaced by a copy, so that applying an update there changes nothing that others can see. Costs one
// shallow copy per shared level instead of a copy of the whole document (and for a compact object
// nothing but an overlay over it).
Native CopyShared(Native doc, const Path& path, size_t skip) {
  Native root = UnshareOne(std::move(doc));
  Native* cur = &root;
  for (size_t i = skip; i + 1 < path.size(); ++i) {
    Native* next = nullptr;
    if (NativeList* l = cur->mutable_list()) {
      std::optional<int64_t> idx = util::Atoi64(path[i]);
      if (idx && *idx >= 0 && static_cast<size_t>(*idx) < l->size()) next = &(*l)[static_cast<size_t>(*idx)];
    } else {
      next = util::MutableMember(cur, path[i]);
    }
    if (next == nullptr) break;
    *next = UnshareOne(std::move(*next));
    cur = next;
  }
  return root;
}

// Applies the update to doc, which sits at u.path[:skip]; returns the resulting document.
Native Apply(Native doc, const DataUpdate& u, size_t skip) {
  size_t n = u.path.size();
  if (n <= skip) return u.value;
  Native* parent = PtrMut(&doc, u.path, skip, n - 1);
  if (parent == nullptr)
    ostrel::Fatal("fatal: update applied to a document it was not built against: " + u.path.String());
  util::MakeChangeable(parent);
  const std::string& last = u.path[n - 1];
  if (util::IsObject(*parent)) {
    if (parent->is_map() && parent->mutable_map() == nullptr) *parent = Native::EmptyMap();
    if (u.remove) {
      util::EraseMember(parent, last);
    } else {
      util::SetMember(parent, last, u.value);
    }
  } else if (parent->is_list() && !u.remove) {
    NativeList* l = parent->mutable_list();
    ostrel::Result<size_t> idx = ValidateArrayIndex(l, last, u.path);
    if (!idx) ostrel::Fatal("fatal: illegal array index " + last);
    (*l)[*idx] = u.value;
  } else {
    ostrel::Fatal("fatal: update applied to a node that is not a collection: " + u.path.String());
  }
  return doc;
}

// Transactions.

ostrel::Status InmemTxn::WriteRoot(PatchOp op, Native value) {
  if (op == PatchOp::PatchRemove) return ostrel::Unexpected(NewError(kInvalidPatchErr, "root cannot be removed"));
  OSTREL_ASSIGN_OR_RETURN(value, db->Stored(std::move(value)));
  if (!util::IsObject(value)) return ostrel::Unexpected(NewError(kInvalidPatchErr, "root must be object"));
  if (value.is_map() && value.map() == nullptr) value = Native::EmptyMap();
  updates.clear();
  updates.push_front(DataUpdate{Path(), false, std::move(value)});
  return ostrel::OkStatus();
}

ostrel::Status InmemTxn::Write(PatchOp op, const Path& path, Native value) {
  if (!write) return ostrel::Unexpected(NewError(kInvalidTransactionErr, "data write during read transaction"));
  if (path.empty()) return WriteRoot(op, std::move(value));
  std::vector<std::list<DataUpdate>::iterator> drop;
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    if (it->path == path) {
      if (it->remove) {
        if (op != PatchOp::PatchAdd) return ostrel::Unexpected(DoesNotExist());
        // An add after a removal puts the value back: it supersedes the removal.
        drop.push_back(it);
        break;
      }
      if (op != PatchOp::PatchRemove && ValuesEqual(it->value, value, !db->ast_mode())) return ostrel::OkStatus();
      if (op == PatchOp::PatchRemove) {
        // The value exists in this transaction's view. When only the log put it there, dropping the
        // pending write removes it; otherwise the removal is built against the committed document.
        if (!Ptr(snap->data, path)) {
          updates.erase(it);
          return ostrel::OkStatus();
        }
      } else if (op == PatchOp::PatchReplace) {
        // The value exists in this view, so a replace is an overwrite of it.
        op = PatchOp::PatchAdd;
      }
      drop.push_back(it);
      break;
    }
    if (it->path.HasPrefix(path)) {
      drop.push_back(it);
      continue;
    }
    if (path.HasPrefix(it->path)) {
      if (it->remove) return ostrel::Unexpected(DoesNotExist());
      OSTREL_ASSIGN_OR_RETURN(value, db->Stored(std::move(value)));
      OSTREL_ASSIGN_OR_RETURN(DataUpdate u, NewUpdate(it->value, op, path, it->path.size(), value));
      // The pending value may share nodes with the committed document or with values handed out:
      // copy the containers on the way to the change that are shared, and change only those.
      it->value = Apply(CopyShared(std::move(it->value), u.path, it->path.size()), u, it->path.size());
      return ostrel::OkStatus();
    }
  }
  OSTREL_ASSIGN_OR_RETURN(value, db->Stored(std::move(value)));
  OSTREL_ASSIGN_OR_RETURN(DataUpdate u, NewUpdate(snap->data, op, path, 0, value));
  for (auto& d : drop) updates.erase(d);
  updates.push_front(std::move(u));
  return ostrel::OkStatus();
}

ostrel::Result<Native> InmemTxn::Read(const Path& path) const {
  if (!write || updates.empty()) return Ptr(snap->data, path);
  std::vector<const DataUpdate*> below;
  for (const DataUpdate& u : updates) {
    if (path.HasPrefix(u.path)) {
      if (u.remove) return ostrel::Unexpected(DoesNotExist());
      return Ptr(u.value, path, u.path.size());
    }
    if (u.path.HasPrefix(path)) below.push_back(&u);
  }
  OSTREL_ASSIGN_OR_RETURN(Native v, Ptr(snap->data, path));
  if (below.empty()) return v;
  // A copy of the committed value with the updates applied, which later commits do not change
  // (compact documents never change: they are shared).
  Native copy = util::CopyKeepingCompact(v);
  for (const DataUpdate* u : below) copy = Apply(std::move(copy), *u, path.size());
  return copy;
}

ostrel::Result<std::pair<bool, bool>> InmemTxn::IsObject(const Path& path) const {
  auto test = [&](const Native& doc, size_t from) -> ostrel::Result<std::pair<bool, bool>> {
    ostrel::Result<Native> v = Ptr(doc, path, from);
    if (!v) {
      if (IsNotFound(v.error())) return std::make_pair(false, false);
      return ostrel::Unexpected(v.error());
    }
    return std::make_pair(true, util::IsObject(*v));
  };
  if (write) {
    for (const DataUpdate& u : updates) {
      if (path.HasPrefix(u.path)) {
        if (u.remove) return std::make_pair(false, false);
        return test(u.value, u.path.size());
      }
      if (u.path.HasPrefix(path)) return std::make_pair(true, true);
    }
  }
  return test(snap->data, 0);
}

ostrel::Status InmemTxn::MakeDir(const Path& path) {
  if (path.empty()) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(auto eo, IsObject(path));
  if (!eo.first) {
    OSTREL_RETURN_IF_ERROR(MakeDir(path.Parent()));
    return Write(PatchOp::PatchAdd, path, Native::EmptyMap());
  }
  if (!eo.second) return ostrel::Unexpected(NewError(kWriteConflictErr, path.String()));
  return ostrel::OkStatus();
}

// Applies the transaction's changes to `data` and `pols`, which the published state shares: only
// what is shared on the way to each change is copied, and the policies only when some change.
TriggerEvent InmemTxn::Commit(Native& data, std::shared_ptr<const std::map<std::string, std::string>>& pols,
                              bool collect) {
  TriggerEvent ev;
  ev.Context = context;
  for (const DataUpdate& u : updates) {
    data = Apply(CopyShared(std::move(data), u.path, 0), u, 0);
    if (collect) ev.Data.push_back(DataEvent{u.path, u.value, nullptr, u.remove});
  }
  if (!policies.empty()) {
    auto next = std::make_shared<std::map<std::string, std::string>>(*pols);
    for (auto& [id, p] : policies) {
      if (p.remove) {
        next->erase(id);
      } else {
        (*next)[id] = p.value;
      }
      if (collect) ev.Policy.push_back(PolicyEvent{id, p.remove ? std::string() : p.value, p.remove});
    }
    pols = std::move(next);
  }
  return ev;
}

ostrel::Error PolicyNotFound(const std::string& id) {
  return NewError(kNotFoundErr, ostrel::Format("policy id %q", id));
}

ostrel::Result<std::string> InmemTxn::GetPolicy(const std::string& id) const {
  auto it = policies.find(id);
  if (it != policies.end()) {
    if (it->second.remove) return ostrel::Unexpected(PolicyNotFound(id));
    return it->second.value;
  }
  auto c = snap->policies->find(id);
  if (c == snap->policies->end()) return ostrel::Unexpected(PolicyNotFound(id));
  return c->second;
}

std::vector<std::string> InmemTxn::ListPolicies() const {
  std::vector<std::string> ids;
  for (const auto& [id, _] : *snap->policies) {
    if (policies.find(id) == policies.end()) ids.push_back(id);
  }
  for (const auto& [id, p] : policies) {
    if (!p.remove) ids.push_back(id);
  }
  return ids;
}

ostrel::Status InmemTxn::UpsertPolicy(const std::string& id, std::string bytes) {
  if (!write) return ostrel::Unexpected(NewError(kInvalidTransactionErr, "policy write during read transaction"));
  policies[id] = PolicyUpdate{std::move(bytes), false};
  return ostrel::OkStatus();
}

ostrel::Status InmemTxn::DeletePolicy(const std::string& id) {
  if (!write) return ostrel::Unexpected(NewError(kInvalidTransactionErr, "policy write during read transaction"));
  policies[id] = PolicyUpdate{std::string(), true};
  return ostrel::OkStatus();
}

// The store.

ostrel::Result<InmemTxn*> InmemStore::underlying(Transaction& txn) {
  // The transaction type is final: its exact type is the cheap check.
  auto* t = typeid(txn) == typeid(InmemTxn) ? static_cast<InmemTxn*>(&txn) : nullptr;
  if (t == nullptr) {
    return ostrel::Unexpected(
        NewError(kInvalidTransactionErr, ostrel::Format("unexpected transaction type %s", txn.TypeName())));
  }
  if (t->db != this) return ostrel::Unexpected(NewError(kInvalidTransactionErr, "unknown transaction"));
  if (t->stale) return ostrel::Unexpected(NewError(kInvalidTransactionErr, "stale transaction"));
  return t;
}

ostrel::Result<std::unique_ptr<Transaction>> InmemStore::NewTransaction(const ostrel::Context&,
                                                                        std::optional<TransactionParams> params) {
  bool write = params && params->Write;
  ContextPtr ctx = params ? params->Context : nullptr;
  uint64_t id = ++xid_;
  if (write) wmu_.lock();
  SnapshotPtr snap;
  {
    ostrel::MutexLock l(publish_mu_);
    snap = current_;
  }
  return std::unique_ptr<Transaction>(std::make_unique<InmemTxn>(this, std::move(snap), id, write, std::move(ctx)));
}

InmemTxn::~InmemTxn() {
  if (!stale) db->Abort(ostrel::Context::Background(), *this);
}

void InmemStore::Abort(const ostrel::Context&, Transaction& txn) {
  ostrel::Result<InmemTxn*> t = underlying(txn);
  if (!t) ostrel::Fatal("fatal: " + t.error().message());
  (*t)->stale = true;
  (*t)->updates.clear();
  (*t)->policies.clear();
  (*t)->snap.reset();
  if ((*t)->write) wmu_.unlock();
}

ostrel::Status InmemStore::Commit(const ostrel::Context& ctx, Transaction& txn) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  if (!t->write) {
    t->stale = true;
    t->snap.reset();
    return ostrel::OkStatus();
  }
  // The next state is built beside the published one, which readers go on reading meanwhile.
  auto next = std::make_shared<Snapshot>(*t->snap);
  TriggerEvent ev = t->Commit(next->data, next->policies, !triggers.empty());
  if (!t->updates.empty()) next->read_cache = std::make_shared<ReadCache>();
  // Triggers read through the committing transaction: let them see the committed state.
  t->updates.clear();
  t->policies.clear();
  t->snap = next;
  ostrel::MutexLock published(publish_mu_);
  current_ = std::move(next);
  // In policy-value mode, triggers that skip the data conversion get the values as policy values.
  std::optional<TriggerEvent> policyEv;
  if (ast_ && !ev.Data.empty()) {
    for (auto& [h, cfg] : triggers) {
      if (!cfg.SkipDataConversion || policyEv) continue;
      policyEv = ev;
      for (DataEvent& d : policyEv->Data) d.ASTData = PolicyValue(std::exchange(d.Data, Native()));
    }
  }
  for (auto& [h, cfg] : triggers) {
    if (cfg.OnCommit) cfg.OnCommit(ctx, txn, cfg.SkipDataConversion && policyEv ? *policyEv : ev);
  }
  t->stale = true;
  t->snap.reset();
  wmu_.unlock();
  return ostrel::OkStatus();
}

ostrel::Result<Document> InmemStore::Read(const ostrel::Context&, Transaction& txn, const Path& path) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  OSTREL_ASSIGN_OR_RETURN(Native v, t->Read(path));
  if (ast_) return Document{Native(), PolicyValue(v)};
  if (has_compact()) v = util::Plain(v);
  return Document{std::move(v), nullptr};
}

ostrel::Result<Document> InmemStore::ReadCompact(const ostrel::Context&, Transaction& txn, const Path& path) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  OSTREL_ASSIGN_OR_RETURN(Native v, t->Read(path));
  return Document{std::move(v), nullptr, has_compact()};
}

ostrel::Status InmemStore::Write(const ostrel::Context&, Transaction& txn, PatchOp op, const Path& path, Native value) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  if (round_trip_ && util::NeedsRoundTrip(value)) OSTREL_RETURN_IF_ERROR(util::RoundTripFast(&value));
  return t->Write(op, path, std::move(value));
}

ReadCache* InmemStore::ReadCacheOf(Transaction& txn) {
  ostrel::Result<InmemTxn*> t = underlying(txn);
  if (!t || (*t)->write) return nullptr;
  return (*t)->snap->read_cache.get();
}

ostrel::Status InmemStore::MakeDir(const ostrel::Context&, Transaction& txn, const Path& path) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  return t->MakeDir(path);
}

ostrel::Result<std::shared_ptr<TriggerHandle>> InmemStore::Register(const ostrel::Context&, Transaction& txn,
                                                                    TriggerConfig config) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  if (!t->write) {
    return ostrel::Unexpected(NewError(kInvalidTransactionErr, "triggers must be registered with a write transaction"));
  }
  auto h = std::make_shared<Handle>(this);
  triggers[h.get()] = std::move(config);
  return std::shared_ptr<TriggerHandle>(h);
}

void Handle::Unregister(const ostrel::Context&, Transaction& txn) {
  ostrel::Result<InmemTxn*> t = db->underlying(txn);
  if (!t) ostrel::Fatal("fatal: " + t.error().message());
  if (!(*t)->write)
    ostrel::Fatal("fatal: storage_invalid_txn_error: triggers must be unregistered with a write transaction");
  db->triggers.erase(this);
}

ostrel::Result<std::vector<std::string>> InmemStore::ListPolicies(const ostrel::Context&, Transaction& txn) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  return t->ListPolicies();
}

ostrel::Result<std::string> InmemStore::GetPolicy(const ostrel::Context&, Transaction& txn, const std::string& id) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  return t->GetPolicy(id);
}

ostrel::Status InmemStore::UpsertPolicy(const ostrel::Context&, Transaction& txn, const std::string& id,
                                        std::string bytes) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  return t->UpsertPolicy(id, std::move(bytes));
}

ostrel::Status InmemStore::DeletePolicy(const ostrel::Context&, Transaction& txn, const std::string& id) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  ostrel::Result<std::string> p = t->GetPolicy(id);
  if (!p) return ostrel::Unexpected(p.error());
  return t->DeletePolicy(id);
}

ostrel::Status InmemStore::Truncate(const ostrel::Context&, Transaction& txn, const TransactionParams& params,
                                    Iterator& iter) {
  OSTREL_ASSIGN_OR_RETURN(InmemTxn * t, underlying(txn));
  Native merged = Native::EmptyMap();
  int64_t dataBytes = 0;  // what the data items parsed so far take in memory, with a bound
  while (true) {
    ostrel::Result<Update> u = iter.Next();
    if (!u) {
      if (ostrel::Is(u.error(), util::ErrEOF())) break;
      return ostrel::Unexpected(u.error());
    }
    if (u->IsPolicy) {
      OSTREL_RETURN_IF_ERROR(t->UpsertPolicy(u->path.PolicyID(), std::move(u->Value)));
      continue;
    }
    Native v;
    if (params.MaxDataBytes > 0) {
      // What the items parsed so far leave of the bound is all this one may build: a text far larger
      // in memory than on the wire is given up as it grows, not once it is whole.
      const int64_t left = params.MaxDataBytes - dataBytes;
      ostrel::Status st = left > 0 ? util::UnmarshalBounded(u->Value, &v, static_cast<size_t>(left), true)
                                   : ostrel::Status(ostrel::Unexpected(util::ErrDataTooLarge()));
      if (!st && ostrel::Is(st.error(), util::ErrDataTooLarge())) {
        return ostrel::Unexpected(ostrel::Errorf("data at %s: %w", u->path.String(), util::ErrDataTooLarge()));
      }
      OSTREL_RETURN_IF_ERROR(st);
      const util::DocValue* d = util::AsDocValue(v);
      dataBytes += d != nullptr ? static_cast<int64_t>(d->doc()->bytes()) : static_cast<int64_t>(u->Value.size());
    } else {
      OSTREL_RETURN_IF_ERROR(util::UnmarshalCompact(u->Value, &v));
    }
    if (v.is_null()) continue;
    if (u->path.empty()) {
      if (!util::IsObject(v)) return ostrel::Unexpected(NewError(kInvalidPatchErr, "root must be object"));
    } else {
      for (size_t i = u->path.size(); i-- > 0;) {
        NativeMap m;
        m.Set(u->path[i], std::move(v));
        v = Native::Map(std::move(m));
      }
    }
    // Merging into nothing gives the item itself: a compact document is taken over as it is.
    if (merged.map() != nullptr && merged.map()->empty()) {
      merged = std::move(v);
      continue;
    }
    std::optional<Native> out = merge::InterfaceMaps(merged, v);
    if (!out) {
      std::filesystem::path fp;
      for (const std::string& s : u->path.segments()) fp /= s;
      return ostrel::Unexpected(ostrel::Errorf("failed to insert data file from path %s", fp.string()));
    }
    merged = std::move(*out);
  }
  if (params.RootOverwrite) return t->Write(PatchOp::PatchAdd, Path(), merged);
  for (const std::string& bp : params.BasePaths) {
    std::string text = "/" + bp;
    std::optional<Path> p = ParsePathEscaped(text);
    if (!p) return ostrel::Unexpected(ostrel::Errorf("storage path invalid: %v", text));
    // Look the path up in the merged data; only objects are stepped through.
    std::optional<Native> node = merged;
    for (const std::string& seg : p->segments()) {
      node = util::IsObject(*node) ? util::Member(*node, seg) : std::nullopt;
      if (!node) break;
    }
    if (!node) continue;
    if (!p->empty()) OSTREL_RETURN_IF_ERROR(t->MakeDir(p->Parent()));
    OSTREL_RETURN_IF_ERROR(t->Write(PatchOp::PatchAdd, *p, std::move(*node)));
  }
  return ostrel::OkStatus();
}

}  // namespace

ostrel::Result<size_t> ValidateArrayIndex(const util::NativeList* arr, std::string_view seg, const Path& whole) {
  std::optional<int64_t> i = util::Atoi64(seg);
  if (!i) return ostrel::Unexpected(NewError(kNotFoundErr, whole.String() + ": array index must be integer"));
  size_t len = arr == nullptr ? 0 : arr->size();
  if (*i < 0 || static_cast<uint64_t>(*i) >= len) {
    return ostrel::Unexpected(NewError(kNotFoundErr, whole.String() + ": array index out of range"));
  }
  return static_cast<size_t>(*i);
}

ostrel::Result<util::Native> Ptr(const util::Native& doc, const Path& path, size_t from) {
  // Plain containers are followed in place; below a compact one, by value.
  const util::Native* node = &doc;
  util::Native held;
  for (size_t i = from; i < path.size(); ++i) {
    if (const util::NativeMap* m = node->map()) {
      const util::Native* next = m->Find(path[i]);
      if (next == nullptr) return ostrel::Unexpected(DoesNotExist());
      node = next;
    } else if (node->is_map()) {
      return ostrel::Unexpected(DoesNotExist());
    } else if (node->is_list()) {
      OSTREL_ASSIGN_OR_RETURN(size_t idx, ValidateArrayIndex(node->list(), path[i], path));
      node = &(*node->list())[idx];
    } else if (const util::DocValue* d = util::AsDocValue(*node)) {
      // Below a compact node the rest of the path is followed through the document: only the node
      // reached becomes a value.
      util::DocNode n = d->node();
      for (; i < path.size(); ++i) {
        if (n.is_object()) {
          const int64_t at = n.Find(path[i]);
          if (at < 0) return ostrel::Unexpected(DoesNotExist());
          n = n.value(static_cast<uint32_t>(at));
        } else if (n.is_array()) {
          OSTREL_ASSIGN_OR_RETURN(size_t idx, IndexIn(n.size(), path[i], path));
          n = n.element(static_cast<uint32_t>(idx));
        } else {
          return ostrel::Unexpected(DoesNotExist());
        }
      }
      return util::CompactValue(d->doc(), n);
    } else {
      const util::Shape shape = util::ShapeOf(*node);
      if (shape == util::Shape::kObject) {
        std::optional<util::Native> next = util::Member(*node, path[i]);
        if (!next) return ostrel::Unexpected(DoesNotExist());
        held = std::move(*next);
      } else if (shape == util::Shape::kArray) {
        OSTREL_ASSIGN_OR_RETURN(size_t idx, IndexIn(util::ElementCount(*node), path[i], path));
        held = util::Element(*node, idx);
      } else {
        return ostrel::Unexpected(DoesNotExist());
      }
      node = &held;
    }
  }
  return *node;
}

Opt OptRoundTripOnWrite(bool enabled) {
  return [enabled](Options& o) { o.roundTripOnWrite = enabled; };
}

Opt OptReturnASTValuesOnRead(bool enabled) {
  return [enabled](Options& o) { o.returnASTValuesOnRead = enabled; };
}

std::unique_ptr<Store> New() { return NewWithOpts({}); }

std::unique_ptr<Store> NewWithOpts(const std::vector<Opt>& opts) {
  Options o;
  for (const Opt& f : opts) f(o);
  return std::make_unique<InmemStore>(o);
}

std::unique_ptr<Store> NewFromObjectWithOpts(util::Native data, const std::vector<Opt>& opts) {
  std::unique_ptr<Store> s = NewWithOpts(opts);
  ostrel::Context ctx;
  auto txn = s->NewTransaction(ctx, WriteTransactionParams());
  if (!txn) ostrel::Fatal("fatal: " + txn.error().message());
  ostrel::Status st = s->Write(ctx, **txn, PatchOp::PatchAdd, Path(), std::move(data));
  if (!st) ostrel::Fatal("fatal: " + st.error().message());
  st = s->Commit(ctx, **txn);
  if (!st) ostrel::Fatal("fatal: " + st.error().message());
  return s;
}

}  // namespace pexo::storage::inmem
