// Transactions: begin, rollback, page lookup and the page walk. Commit lives in tx_commit.cc.

#include "vornkv/tx.h"

#include <sys/mman.h>

#include <algorithm>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/freelist.h"
#include "vornkv/node.h"
#include "vornkv/tx_internal.h"

namespace vornkv {

using detail::DBImpl;

using detail::Guarded;
using ostrel::Error;
using ostrel::Format;
using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

void detail::PoisonAccess::Poison(Tx* tx, const Error& e) { tx->Poison(e); }

void TxStats::add(const TxStats& o) {
  PageCount += o.PageCount;
  PageAlloc += o.PageAlloc;
  CursorCount += o.CursorCount;
  NodeCount += o.NodeCount;
  NodeDeref += o.NodeDeref;
  Rebalance += o.Rebalance;
  RebalanceTime += o.RebalanceTime;
  Split += o.Split;
  Spill += o.Spill;
  SpillTime += o.SpillTime;
  Write += o.Write;
  WriteTime += o.WriteTime;
}

// The growth between two snapshots: call it on the later one with the earlier one as o.
TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d;
  d.PageCount = PageCount - o.PageCount;
  d.PageAlloc = PageAlloc - o.PageAlloc;
  d.CursorCount = CursorCount - o.CursorCount;
  d.NodeCount = NodeCount - o.NodeCount;
  d.NodeDeref = NodeDeref - o.NodeDeref;
  d.Rebalance = Rebalance - o.Rebalance;
  d.RebalanceTime = RebalanceTime - o.RebalanceTime;
  d.Split = Split - o.Split;
  d.Spill = Spill - o.Spill;
  d.SpillTime = SpillTime - o.SpillTime;
  d.Write = Write - o.Write;
  d.WriteTime = WriteTime - o.WriteTime;
  return d;
}

Writer::~Writer() = default;
KVStringer::~KVStringer() = default;

// Copies the current meta record, so later commits do not move this transaction's root or high
// water mark. A writer takes the next id: with 7 committed, readers run as 7 and the writer as 8.
// The begin functions catch a Fatal thrown in here.
Tx::Tx(DBImpl* db, bool writable) : writable_(writable), db_(db) {
  meta_ = db->meta();
  pageSize_ = db->pageSize_;
  root_.reset(new class Bucket(this, 0));
  root_->header_ = meta_.root;
  beginPgid_ = meta_.pgid;
  if (writable_) meta_.txid += 1;
}

// A transaction still open is ended here, because it holds a lock of the database: rwlock_ for a
// writer, a share of mmaplock_ for a reader. A null db_ means it was closed before.
Tx::~Tx() {
  if (db_ != nullptr) {
    managed_ = false;
    if (writable_) {
      nonPhysicalRollback();
    } else {
      close();
    }
  }
}

Result<std::unique_ptr<Tx>> DBImpl::Begin(bool writable) {
  using L = vornkv::Logger::Level;
  if (logger_ != nullptr) Logf(L::kDebug, Format("Starting a new transaction [writable: %t]", writable));
  auto tx = writable ? beginRWTx() : beginTx();
  if (logger_ != nullptr) {
    if (!tx) {
      Logf(L::kError, Format("Starting a new transaction [writable: %t] failed: %v", writable, tx.error()));
    } else {
      Logf(L::kDebug, Format("Starting a new transaction [writable: %t] successfully", writable));
    }
  }
  return tx;
}

// The share of mmaplock_ taken here is kept for the transaction's whole life and given back in
// removeTx, so every early return has to release it by hand.
Result<std::unique_ptr<Tx>> DBImpl::beginTx() {
  ostrel::MutexLock meta(metalock_);
  mmaplock_.lock_shared();
  if (!opened_) {
    mmaplock_.unlock_shared();
    return Unexpected(ErrDatabaseNotOpen());
  }
  if (data_ == nullptr) {
    mmaplock_.unlock_shared();
    return Unexpected(ErrInvalidMapping());
  }
  std::unique_ptr<Tx> tx;
  try {
    tx.reset(new Tx(this, false));
  } catch (const detail::Fatal& f) {
    mmaplock_.unlock_shared();
    return Unexpected(f.error);
  }
  // metalock_ is still held from reading the meta record. beginRWTx releases pending pages under
  // the same lock, so it cannot run between the choice of this snapshot and its registration, when
  // the free list does not yet know of the reader.
  if (freelistLoaded_) freelist_->AddReadonlyTXID(tx->meta_.txid);
  meta.unlock();
  if (keepStats_) {
    ostrel::MutexLock l(statlock_);
    stats_.TxN++;
    stats_.OpenTxN++;
  }
  return tx;
}

Result<std::unique_ptr<Tx>> DBImpl::beginRWTx() {
  if (readOnly_) return Unexpected(ErrDatabaseReadOnly());
  // Held until Tx::close, which allows one writer at a time. It is taken before metalock_, so a
  // waiting writer does not stop readers from starting.
  rwlock_.lock();
  ostrel::MutexLock meta(metalock_);
  if (!opened_) {
    rwlock_.unlock();
    return Unexpected(ErrDatabaseNotOpen());
  }
  if (data_ == nullptr) {
    rwlock_.unlock();
    return Unexpected(ErrInvalidMapping());
  }
  std::unique_ptr<Tx> tx;
  try {
    tx.reset(new Tx(this, true));
    rwtx_ = tx.get();
    freelist_->ReleasePendingPages();
  } catch (const detail::Fatal& f) {
    rwtx_ = nullptr;
    // Detached so that its destructor does not roll back and unlock rwlock_, which is unlocked
    // once just below.
    if (tx) tx->db_ = nullptr;
    rwlock_.unlock();
    return Unexpected(f.error);
  }
  return tx;
}

// Ends a read transaction; Tx::close has already cleared its db_, so only its id and counters are
// used here. mmaplock_ is released before metalock_ is taken because beginTx acquires them in the
// opposite order, and holding one while waiting for the other could deadlock.
void DBImpl::removeTx(Tx* tx) {
  mmaplock_.unlock_shared();
  {
    ostrel::MutexLock l(metalock_);
    if (freelistLoaded_ && freelist_ != nullptr) freelist_->RemoveReadonlyTXID(tx->meta_.txid);
  }
  if (keepStats_) {
    ostrel::MutexLock l(statlock_);
    stats_.OpenTxN--;
    stats_.TxStats.add(tx->Stats());
  }
}

class DB* Tx::DB() const {
  return db_;
}

int64_t Tx::ID() const {
  if (db_ == nullptr) return -1;
  return static_cast<int64_t>(meta_.txid);
}

// Counted from the high water mark, not the file's length: 10 pages of 4096 bytes give 40960,
// including pages a writer has allocated but not yet written.
int64_t Tx::Size() const { return static_cast<int64_t>(meta_.pgid) * pageSize_; }

// Each counter is loaded on its own, so with other threads at work the result need not be a single
// moment's state.
TxStats Tx::Stats() const {
  TxStats s;
  s.PageCount = stats_.PageCount.load();
  s.PageAlloc = stats_.PageAlloc.load();
  s.CursorCount = stats_.CursorCount.load();
  s.NodeCount = stats_.NodeCount.load();
  s.NodeDeref = stats_.NodeDeref.load();
  s.Rebalance = stats_.Rebalance.load();
  s.RebalanceTime = stats_.RebalanceTime.load();
  s.Split = stats_.Split.load();
  s.Spill = stats_.Spill.load();
  s.SpillTime = stats_.SpillTime.load();
  s.Write = stats_.Write.load();
  s.WriteTime = stats_.WriteTime.load();
  return s;
}

class Cursor Tx::Cursor() {
  return root_->Cursor();
}
BucketStructure Tx::Inspect() { return root_->Inspect(); }
class Bucket* Tx::Bucket(std::string_view name) {
  return root_->Nested(name);
}
Result<class Bucket*> Tx::CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
Result<class Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
Status Tx::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
Status Tx::MoveBucket(std::string_view name, class Bucket* src, class Bucket* dst) {
  // A null bucket on either side stands for the root bucket.
  if (src == nullptr) src = root_.get();
  if (dst == nullptr) dst = root_.get();
  return src->MoveBucket(name, dst);
}

Status Tx::ForEach(const std::function<Status(std::string_view, class Bucket*)>& fn) {
  return root_->ForEach(
      [&](std::string_view k, std::optional<std::string_view>) -> Status { return fn(k, root_->Nested(k)); });
}

void Tx::OnCommit(std::function<void()> fn) { commitHandlers_.push_back(std::move(fn)); }

Status Tx::Rollback() {
  if (managed_) return Unexpected(Error("assertion failed: managed tx rollback not allowed"));
  if (db_ == nullptr) return Unexpected(ErrTxClosed());
  nonPhysicalRollback();
  return OkStatus();
}

// Ends the transaction by the cheapest way that is still correct: a reader just closes, a writer
// normally undoes its free list changes in memory, and one that wrote pages early or failed has
// the free list reloaded. All paths end in close, so db_ is null afterwards.
void Tx::nonPhysicalRollback() {
  if (db_ == nullptr) return;
  if (spills_ > 0 || (writable_ && failed())) {
    // Pages written before the commit (or by a write-out that failed) came from the free list, which
    // forgets them: it is read again from the file, where they are free as before.
    rollback();
    return;
  }
  if (writable_) {
    try {
      db_->freelist_->Rollback(meta_.txid);
    } catch (const detail::Fatal&) {
      // The free list contradicts itself; rebuild it from the file as a failed commit does.
      rollback();
      return;
    }
  }
  close();
}

// Undoes the free list in memory and then replaces it from the committed state. The first step may
// fail, since the reload does not depend on its result; without a mapping there is nothing to
// reload from.
void Tx::rollback() {
  if (db_ == nullptr) return;
  if (writable_) {
    try {
      db_->freelist_->Rollback(meta_.txid);
    } catch (const detail::Fatal&) {
      // Reloaded below from the committed state.
    }
    if (db_->data_ != nullptr) {
      try {
        detail::Meta m = db_->meta();
        // A free list that was not stored in the file is built from the pages freepages() finds;
        // otherwise it is read from its own page.
        if (!m.IsFreelistPersisted()) {
          db_->freelist_->NoSyncReload(db_->freepages());
        } else {
          db_->freelist_->Reload(db_->freelistPage(m));
        }
      } catch (const detail::Fatal& f) {
        // The error is recorded and not thrown, so that close still runs and releases rwlock_.
        Poison(f.error);
      }
    }
  }
  close();
}

// For a writer the order matters: the free list, spare buffers and rwtx_ belong to whoever holds
// rwlock_, so everything touching them comes before the unlock. The statistics come after it, from
// numbers taken earlier, and have their own lock.
void Tx::close() {
  if (db_ == nullptr) return;
  DBImpl* db = db_;
  if (writable_) {
    const int freeN = db->freelist_->FreeCount();
    const int pendingN = db->freelist_->PendingCount();
    // Free and pending pages in bytes: 3 free and 2 pending pages of 4096 bytes make 20480.
    const int freeAlloc = (freeN + pendingN) * db->pageSize_;
    const int inuse = db->freelist_->EstimatedWritePageSize();
    releaseDirty();
    // The nodes' inode vectors are handed to the database for TakeRun before the arena that holds
    // the nodes is destroyed.
    if (nodes_ != nullptr) nodes_->ReleaseRuns(&db->spareRuns_);
    nodes_.reset();
    // The byte limit on spare page images, turned into a number of images; those beyond it are
    // freed.
    const size_t keep = DBImpl::kMaxSpareImageBytes / static_cast<size_t>(pageSize_);
    for (auto& block : images_) {
      if (db->spareImages_.size() >= keep) break;
      db->spareImages_.push_back(std::move(block));
    }
    images_.clear();
    // A transaction that wrote its changes out may have left more.
    if (db->spareImages_.size() > keep) db->spareImages_.resize(keep);
    // Cleared before the unlock; afterwards it could wipe out the pointer of the next writer.
    db->rwtx_ = nullptr;
    db_ = nullptr;
    db->rwlock_.unlock();
    if (db->keepStats_) {
      ostrel::MutexLock l(db->statlock_);
      db->stats_.FreePageN = freeN;
      db->stats_.PendingPageN = pendingN;
      db->stats_.FreeAlloc = freeAlloc;
      db->stats_.FreelistInuse = inuse;
      db->stats_.TxStats.add(Stats());
    }
  } else {
    db_ = nullptr;
    db->removeTx(this);
  }
  nodes_.reset();
  // Frees the memory behind CopyBytes and AllocZeroed, so views and pointers obtained from them
  // end with the transaction.
  arena_.clear();
  arena_left_ = 0;
  arena_ptr_ = nullptr;
  dropCopies();
  ownPages_ = {};
}

void Tx::releaseDirty() {
  if (dirty_ == nullptr) return;
  // The page writer may still read these buffers (a commit that failed before its flush).
  if (dirty_->posted > 0) std::ignore = waitWriter();
  // Ordinary slabs return to the database for the next writer, while the oversized ones in runs
  // are freed with dirty_.
  for (auto& slab : dirty_->slabs) db_->ReturnSlab(std::move(slab));
  dirty_.reset();
}

// Finds a page and sets span to its length in bytes with overflow pages. A writer's own buffer
// comes first, because the mapping does not show its changes; any other page must lie below both
// the high water mark and the readable part of the mapping. A bad id or header raises Fatal.
const detail::Page* Tx::page(Pgid id, uint64_t* span) const {
  const uint64_t P = static_cast<uint64_t>(db_->pageSize_);
  if (writable_ && dirty_ != nullptr) {
    if (detail::PageBuf* const* buf = dirty_->byId.find(id)) {
      const detail::Page* p = (*buf)->page();
      p->FastCheck(id);
      *span = (*buf)->size;
      return p;
    }
  }
  const uint64_t readable = db_->readable_.load(std::memory_order_relaxed);
  // An id from a damaged page may be so large that id * P wraps: compare page counts instead (the page
  // size is a power of two, so the count is a shift, not a division, on every lookup).
  if (id >= meta_.pgid || id >= (readable >> __builtin_ctzll(P))) {
    detail::ThrowFatal(Format("page %d: beyond the end of the database (high water mark %d)", id, meta_.pgid));
  }
  const detail::Page* p = db_->page(id);
  p->FastCheck(id);
  // A page with overflow 2 and 4096-byte pages spans 12288 bytes. Widening before the addition
  // keeps the largest overflow from wrapping to 0.
  const uint64_t s = (uint64_t{p->hdr.overflow} + 1) * P;
  if (id * P + s > readable) detail::ThrowFatal(Format("page %d: overflow runs past the end of the file", id));
  *span = s;
  return p;
}

// Walks the tree below id, parents before children. fn receives the page, its depth starting at 0,
// and the path of ids from the start page down to it; that path is one shared vector, so fn must
// copy it to keep it.
void Tx::forEachPage(Pgid id, const std::function<void(const detail::Page*, int, const std::vector<Pgid>&)>& fn) {
  std::vector<Pgid> stack;
  stack.reserve(10);
  stack.push_back(id);
  forEachPageInternal(stack, fn);
}

void Tx::forEachPageInternal(std::vector<Pgid>& stack,
                             const std::function<void(const detail::Page*, int, const std::vector<Pgid>&)>& fn) {
  // The limit also ends the walk when a damaged branch page points back to one of its ancestors.
  if (stack.size() > static_cast<size_t>(detail::kMaxTreeDepth)) {
    detail::ThrowFatal(Format("page %d: tree deeper than %d levels", stack.back(), detail::kMaxTreeDepth));
  }
  uint64_t span = 0;
  const detail::Page* p = page(stack.back(), &span);
  fn(p, static_cast<int>(stack.size()) - 1, stack);
  if (p->IsBranchPage()) {
    // The element count is checked against the span before any element is read, since a damaged
    // count could lead past the page.
    p->CheckCount(span);
    for (uint16_t i = 0; i < p->hdr.count; ++i) {
      stack.push_back(p->BranchElement(i)->pgid);
      forEachPageInternal(stack, fn);
      stack.pop_back();
    }
  }
}

// An id past the high water mark or the readable mapping gives an empty optional, not an error.
// The header comes from the mapping, not from this transaction's own buffers.
Result<std::optional<PageInfo>> Tx::Page(Pgid id) {
  if (db_ == nullptr) return Unexpected(ErrTxClosed());
  if (id >= meta_.pgid) return std::optional<PageInfo>();
  if (!db_->freelistLoaded_) return Unexpected(ErrFreePagesNotLoaded());
  const uint64_t P = static_cast<uint64_t>(db_->pageSize_);
  if (id >= db_->readable_.load() / P) return std::optional<PageInfo>();
  const detail::Page* p = db_->page(id);
  PageInfo info;
  info.ID = id;
  info.Count = p->hdr.count;
  info.OverflowCount = static_cast<int>(p->hdr.overflow);
  // The free list is asked first, because a freed page may still carry the type from its former
  // use.
  info.Type = db_->freelist_->Freed(id) ? "free" : p->Typ();
  return std::optional<PageInfo>(info);
}

char* Tx::bump(size_t n, bool align8) {
  // Blocks are 8-byte aligned; an aligned allocation rounds the bump pointer up first.
  const size_t pad = align8 ? (8 - (reinterpret_cast<uintptr_t>(arena_ptr_) & 7)) & 7 : 0;
  if (arena_ptr_ == nullptr || n + pad > arena_left_) {
    // A request above 64 KiB gets a block of its own size. What was left of the previous block is
    // given up, and the new block starts aligned, so it needs no padding.
    const size_t block = std::max<size_t>(n, 64 * 1024);
    arena_.emplace_back(new uint64_t[(block + 7) / 8]);
    arena_ptr_ = reinterpret_cast<char*>(arena_.back().get());
    arena_left_ = block;
  } else {
    arena_ptr_ += pad;
    arena_left_ -= pad;
  }
  char* out = arena_ptr_;
  arena_ptr_ += n;
  arena_left_ -= n;
  return out;
}

// A read-only transaction copies only while opening buckets, which threads sharing it may do at once;
// a writable one has a single thread and takes no lock.
char* Tx::AllocZeroed(size_t n) {
  auto alloc = [&] {
    char* out = bump(n, true);
    std::memset(out, 0, n);
    return out;
  };
  if (writable_) return alloc();
  ostrel::MutexLock lock(shared_mu_);
  return alloc();
}

std::string_view Tx::CopyBytes(std::string_view b, bool align8) {
  if (b.empty()) return {};
  auto copy = [&] {
    char* out = bump(b.size(), align8);
    std::memcpy(out, b.data(), b.size());
    return std::string_view(out, b.size());
  };
  if (writable_) return copy();
  ostrel::MutexLock lock(shared_mu_);
  return copy();
}

// Keys and values go to separate arenas, which keeps the keys close together. There is no lock, so
// the caller must have the transaction to itself.
std::pair<std::string_view, std::string_view> Tx::CopyKeyValue(std::string_view key, std::string_view value) {
  char* k = keyCopies_.Take(key.size(), &held_);
  std::memcpy(k, key.data(), key.size());
  char* v = heldCopies_.Take(value.size(), &held_);
  if (!value.empty()) std::memcpy(v, value.data(), value.size());
  return {{k, key.size()}, {v, value.size()}};
}

// Like bump but without alignment, and held grows by whole blocks: the first copy of 10 bytes adds
// 65536, and later ones add nothing until that block is full.
char* Tx::CopyArena::Take(size_t n, size_t* held) {
  if (ptr == nullptr || n > left) {
    const size_t block = std::max<size_t>(n, 64 * 1024);
    blocks.emplace_back(new uint64_t[(block + 7) / 8]);
    ptr = reinterpret_cast<char*>(blocks.back().get());
    left = block;
    *held += block;
  }
  char* out = ptr;
  ptr += n;
  left -= n;
  return out;
}

std::string_view Tx::CopyHeld(std::string_view b) {
  if (b.empty()) return {};
  // Threads may share a read-only transaction, so its copies take the locked path; only a writer's
  // are counted in held_.
  if (!writable_) return CopyBytes(b);
  char* out = heldCopies_.Take(b.size(), &held_);
  std::memcpy(out, b.data(), b.size());
  return {out, b.size()};
}

std::string_view Tx::CopyIfMapped(std::string_view b) {
  // Only bytes inside the mapping need a copy; keys and values already held in the transaction's own
  // memory stay where they are.
  const char* lo = db_->data_;
  if (b.empty() || b.data() < lo || b.data() >= lo + db_->datasz_) return b;
  return CopyHeld(b);
}

std::vector<detail::Inode> Tx::TakeRun() {
  detail::SpareRuns& spare = db_->spareRuns_;
  if (spare.runs.empty()) return {};
  std::vector<detail::Inode> v = std::move(spare.runs.back());
  spare.runs.pop_back();
  // elems is the sum of the spare vectors' capacities; moving a vector keeps its capacity, so it
  // can be subtracted after the move.
  spare.elems -= v.capacity();
  return v;
}

// Returns room for one page, reused from an earlier writer when possible. The bytes are not
// cleared, so the caller must not rely on their content. images_ owns the block until close offers
// it back as a spare.
char* Tx::NewImage() {
  std::vector<std::unique_ptr<uint64_t[]>>& spare = db_->spareImages_;
  if (!spare.empty()) {
    images_.push_back(std::move(spare.back()));
    spare.pop_back();
  } else {
    images_.emplace_back(new uint64_t[(static_cast<size_t>(pageSize_) + 7) / 8]);
  }
  held_ += static_cast<size_t>(pageSize_);
  return reinterpret_cast<char*>(images_.back().get());
}

detail::Node* Tx::NewNode(class Bucket* b, bool leaf) {
  if (nodes_ == nullptr) nodes_ = std::make_unique<detail::NodeArena>();
  held_ += sizeof(detail::Node);
  return nodes_->New(b, leaf);
}

class Bucket* Tx::NewBucket(int depth) {
  std::unique_ptr<class Bucket> b(new class Bucket(this, depth));
  // Only the registration needs the lock. Each bucket is its own heap object, so the returned
  // pointer stays valid as buckets_ grows.
  ostrel::MutexLock lock(shared_mu_);
  return buckets_.emplace_back(std::move(b)).get();
}

void Tx::Poison(const Error& e) {
  ostrel::MutexLock lock(shared_mu_);
  // The first error is kept, since later ones are often its consequences.
  if (err_) return;
  err_ = e;
  // Stored after err_ with release order, so a thread that loads the flag with acquire and sees it
  // set also sees the error.
  failed_.store(true, std::memory_order_release);
}

void detail::TxInternal::Dereference(Tx* tx) {
  // Nodes made since the last pass hold copies already, unless one was read from a page.
  if (!tx->mappedNodes_) return;
  tx->root_->dereference();
  tx->mappedNodes_ = false;
}

uint64_t* detail::TxInternal::SlabPages(Tx* tx, size_t bytes) { return tx->slabPages(bytes); }

uint64_t* Tx::slabPages(size_t bytes) {
  // Pages are carved from slabs, so that a commit costs no allocation per page; a run of a slab's
  // size or more gets a slab of its own, and the current slab stays in use.
  using detail::Slab;
  if (dirty_ == nullptr) dirty_ = std::make_unique<detail::DirtyPages>();
  detail::DirtyPages& d = *dirty_;
  // Rounds up to whole 8-byte words, for example 4097 to 4104, so that slabPtr stays aligned.
  bytes = (bytes + 7) & ~size_t{7};
  if (bytes > d.slabLeft) {
    if (bytes >= Slab::kBytes) return d.runs.emplace_back(std::make_unique<Slab>(bytes))->mem();
    // next counts the slabs already started. Those beyond it in the list are used before another
    // is taken from the database, and the rest of the current slab is left unused.
    if (d.next == d.slabs.size()) d.slabs.push_back(db_->TakeSlab());
    const Slab& s = *d.slabs[d.next++];
    d.slabPtr = s.mem();
    d.slabLeft = s.bytes();
  }
  uint64_t* out = d.slabPtr;
  // slabPtr steps in 8-byte words, slabLeft in bytes.
  d.slabPtr += bytes / 8;
  d.slabLeft -= bytes;
  return out;
}

// Maps whole OS pages: with 4096-byte pages a request for 5000 bytes becomes 8192. Anonymous
// memory starts out zeroed and page-aligned, and bytes_ keeps the rounded length that munmap
// needs.
detail::Slab::Slab(size_t bytes) {
  const size_t os = static_cast<size_t>(OSPageSize());
  bytes_ = (bytes + os - 1) / os * os;
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mem_ = static_cast<uint64_t*>(p);
}

detail::Slab::~Slab() { ::munmap(mem_, bytes_); }

}  // namespace vornkv
