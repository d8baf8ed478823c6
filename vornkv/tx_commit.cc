// Commit of a writing transaction: rebalance and spill the buckets, write the free list and the dirty
// pages in file order, sync, then write the meta page that makes the commit visible. Any failure rolls
// back and reloads the free list from the last committed state.

#include <algorithm>
#include <chrono>
#include <system_error>

#include "internal/core/format.h"
#include "vornkv/bucket.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/freelist.h"
#include "vornkv/node.h"
#include "vornkv/tx.h"
#include "vornkv/tx_internal.h"
#include "vornkv/writer.h"

namespace vornkv {

using detail::PageBuf;
using ostrel::Error;
using ostrel::Format;
using ostrel::OkStatus;
using ostrel::Status;
using ostrel::Unexpected;

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t Since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t).count();
}

// A commit hands its finished pages to the page writer in batches of this many bytes.
constexpr size_t kPostBytes = size_t{256} << 10;

}  // namespace

Status Tx::Commit() {
  if (managed_) {
    Error e("assertion failed: managed tx commit not allowed");
    Poison(e);
    return Unexpected(e);
  }
  if (db_ == nullptr) return Unexpected(ErrTxClosed());
  if (!writable_) return Unexpected(ErrTxNotWritable());
  detail::DBImpl* db = db_;
  const int64_t id = ID();
  using L = vornkv::Logger::Level;
  if (db->logger_ != nullptr) db->Logf(L::kDebug, Format("Committing transaction %d", id));
  Status st = OkStatus();
  if (err_) {
    // A damaged page was met: nothing of this transaction can be trusted.
    rollback();
    st = Unexpected(*err_);
  } else {
    try {
      st = commitInternal();
    } catch (const detail::Fatal& f) {
      rollback();
      st = Unexpected(f.error);
    }
  }
  if (db->logger_ != nullptr) {
    if (!st) {
      db->Logf(L::kError, Format("Committing transaction failed: %v", st.error()));
    } else {
      db->Logf(L::kDebug, Format("Committing transaction %d successfully", id));
    }
  }
  return st;
}

Status Tx::commitInternal() {
  detail::DBImpl* db = db_;
  using L = vornkv::Logger::Level;

  auto start = SteadyClock::now();
  root_->rebalance();
  if (stats_.Rebalance.load() > 0) stats_.RebalanceTime.fetch_add(Since(start));

  // Pages written out before the commit raised the mark already; the file grows past where it was.
  const Pgid opgid = beginPgid_;
  start = SteadyClock::now();
  if (auto st = root_->spill(); !st) {
    db->Logf(L::kError, Format("spilling data onto dirty pages failed: %v", st.error()));
    rollback();
    return st;
  }
  stats_.SpillTime.fetch_add(Since(start));
  // Pages written out before the commit and replaced by it are free, not pending: no reader saw them.
  db->freelist_->MergeReleased();

  meta_.root.root = root_->header_.root;
  if (meta_.freelist != detail::kPgidNoFreelist) {
    uint64_t span = 0;
    db->freelist_->Free(meta_.txid, page(meta_.freelist, &span));
  }
  if (db->NoFreelistSync) {
    meta_.freelist = detail::kPgidNoFreelist;
  } else if (auto st = commitFreelist(); !st) {
    return st;
  }

  if (meta_.pgid > opgid) {
    const int64_t sz = static_cast<int64_t>(meta_.pgid + 1) * pageSize_;
    if (auto st = db->grow(sz); !st) {
      db->Logf(L::kError,
               Format("growing db size failed, pgid: %d, pagesize: %d, error: %v", meta_.pgid, pageSize_, st.error()));
      rollback();
      return st;
    }
  }

  start = SteadyClock::now();
  if (auto st = write(); !st) {
    db->Logf(L::kError, Format("writing data failed: %v", st.error()));
    rollback();
    return st;
  }

  if (db->StrictMode) {
    std::vector<Error> errs = Check();
    if (!errs.empty()) {
      std::string text = "check fail: ";
      for (size_t i = 0; i < errs.size(); ++i) {
        if (i > 0) text += "\n";
        text += errs[i].message();
      }
      detail::ThrowFatal(text);
    }
  }

  if (auto st = writeMeta(); !st) {
    if (db->logger_ != nullptr) db->Logf(L::kError, Format("writeMeta failed: %v", st.error()));
    rollback();
    return st;
  }
  stats_.WriteTime.fetch_add(Since(start));

  close();
  for (auto& fn : commitHandlers_) fn();
  return OkStatus();
}

Status Tx::spillIfOver() {
  if (failed()) return Unexpected(*err_);
  if (db_ == nullptr || held_ <= db_->spillBytes_) return OkStatus();
  return spillHeld();
}

Status Tx::spillHeld() {
  detail::DBImpl* db = db_;
  auto fail = [&](const Status& st, const char* what) -> Status {
    db->Logf(vornkv::Logger::Level::kError, Format("%s: %v", what, st.error()));
    Poison(st.error());
    return st;
  };
  // The commit's first steps, without the free list and the meta page: the committed state names
  // none of the pages written here, and pages a reader may still see are never among them (the free
  // list hands out only pages no open snapshot reaches).
  auto start = SteadyClock::now();
  const int64_t rebalances = stats_.Rebalance.load();
  root_->rebalance();
  if (stats_.Rebalance.load() > rebalances) stats_.RebalanceTime.fetch_add(Since(start));
  start = SteadyClock::now();
  spilling_ = true;
  Status spilled = root_->spill();
  spilling_ = false;
  if (!spilled) return fail(spilled, "spilling data onto dirty pages failed");
  stats_.SpillTime.fetch_add(Since(start));
  // Every node is in a page buffer now: the pages of this transaction's own that they replaced may
  // be written again.
  db->freelist_->MergeReleased();
  start = SteadyClock::now();
  if (auto st = flushDirty(); !st) return fail(st, "writing data failed");
  releaseDirty();
  stats_.WriteTime.fetch_add(Since(start));
  // The writes extended the file: the pages read back go through the mapping.
  auto size = db->file_->Size();
  if (!size) return fail(Unexpected(size.error()), "getting file size failed");
  db->readable_ = std::min<uint64_t>(*size, static_cast<uint64_t>(db->datasz_));
  dropNodes();
  ++spills_;
  return OkStatus();
}

void Tx::dropNodes() {
  ++changes_;
  ++freedNodes_;
  reopenBuckets(root_.get());
  if (nodes_ != nullptr) nodes_->ReleaseRuns(&db_->spareRuns_);
  nodes_.reset();
  // The page-copy blocks serve the nodes read back after the write-out: there are never more of them
  // than one write-out held. The transaction's end keeps a few for the next one.
  for (auto& block : images_) db_->spareImages_.push_back(std::move(block));
  images_.clear();
  dropCopies();
  held_ = 0;
  mappedNodes_ = false;
}

void Tx::dropCopies() {
  keyCopies_.Clear();
  heldCopies_.Clear();
}

void Tx::reopenBuckets(class Bucket* b) {
  b->nodes_ = {};
  b->rootNode_ = nullptr;
  b->liveRoot_ = 0;
  b->scratch_.reset();
  // A nested bucket's header, and an inline bucket's page, now lie in its parent's written leaf.
  for (auto& [name, child] : b->buckets_) {
    std::string_view value;
    auto [k, flags] = b->seekExact(name, &value);
    if (k != name || (flags & detail::kBucketLeafFlag) == 0) {
      detail::ThrowFatal(Format("bucket %x missing after its changes were written", detail::HexString(name)));
    }
    child->page_ = nullptr;
    child->page_span_ = 0;
    child->openFrom(value);
    reopenBuckets(child);
  }
  b->lastSeekChange_ = ~uint64_t{0};
}

Status Tx::commitFreelist() {
  const int n = db_->freelist_->EstimatedWritePageSize() / pageSize_ + 1;
  auto p = allocate(n);
  if (!p.has_value()) {
    rollback();
    db_->Logf(vornkv::Logger::Level::kError, Format("committing freelist failed: %v", p.error()));
    return Unexpected(p.error());
  }
  (*p)->Use(static_cast<size_t>(db_->freelist_->EstimatedWritePageSize()));
  db_->freelist_->Write((*p)->page());
  meta_.freelist = (*p)->page()->hdr.id;
  return OkStatus();
}

ostrel::Result<PageBuf*> Tx::allocate(int count, uint64_t* mem) { return takeBuffer(0, count, mem); }

ostrel::Result<PageBuf*> Tx::rewrite(Pgid own, int count, uint64_t* mem) {
  if (own == 0 || ownPages_.count(own) == 0) {
    detail::ThrowAssert("a rewrite of a page that is not the transaction's own");
  }
  return takeBuffer(own, count, mem);
}

ostrel::Result<PageBuf*> Tx::takeBuffer(Pgid own, int count, uint64_t* mem) {
  // A large commit writes its finished pages as it goes, so that its buffers stay within a few slabs
  // that are reused while they are still in cache. Every buffer allocated so far is finished: its
  // caller filled it before asking for the next one.
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(pageSize_);
  if (dirty_ != nullptr && !dirty_->bufs.empty() && dirty_->bytes + bytes > detail::DirtyPages::kFlushBytes) {
    OSTREL_RETURN_IF_ERROR(flushDirty(startWriteback()));
  }
  if (mem != nullptr && count != 1) detail::ThrowAssert("a buffer in the caller's memory is one page");
  // Every buffer allocated so far is finished: the writer may have them.
  if (dirty_ != nullptr && dirty_->unposted >= kPostBytes) postFinished();
  auto buf = own != 0 ? db_->bufferAt(own, count, mem) : db_->allocate(meta_.txid, count, mem);
  if (!buf) {
    db_->Logf(vornkv::Logger::Level::kError,
              Format("allocating failed, txid: %d, count: %d, error: %v", meta_.txid, count, buf.error()));
    return Unexpected(buf.error());
  }
  // SlabPages made dirty_ for slab memory; a buffer in the caller's memory may be the first.
  if (dirty_ == nullptr) dirty_ = std::make_unique<detail::DirtyPages>();
  const Pgid id = buf->page()->hdr.id;
  // One buffer per run: a second one for a run rewritten would leave the file to the order of writes.
  if (own != 0 && dirty_->byId.find(id) != nullptr) detail::ThrowAssert("a page rewritten twice before a flush");
  PageBuf* raw = &dirty_->bufs.emplace_back(std::move(*buf));
  dirty_->byId[id] = raw;
  if (spilling_) ownPages_.insert(id);
  dirty_->bytes += bytes;
  dirty_->unposted += bytes;
  stats_.PageCount.fetch_add(count);
  stats_.PageAlloc.fetch_add(int64_t{count} * pageSize_);
  return raw;
}

Status Tx::write() {
  OSTREL_RETURN_IF_ERROR(flushDirty());
  // From here on the file holds the pages; reads of them go through the mapping.
  releaseDirty();
  if (!db_->NoSync) {
    if (auto st = db_->file_->Sync(); !st) {
      db_->Logf(vornkv::Logger::Level::kError, "[linux-amd64] fdatasync failed: " + st.error().message());
      return st;
    }
  }
  return OkStatus();
}

Status Tx::waitWriter() {
  if (db_->writer_ == nullptr) return OkStatus();
  int64_t writes = 0;
  uint64_t at = 0;
  Status st = db_->writer_->Wait(&writes, &at);
  stats_.Write.fetch_add(writes);
  if (!st) db_->Logf(vornkv::Logger::Level::kError, Format("writeAt failed, offset: %d: %v", at, st.error()));
  return st;
}

bool Tx::startWriteback() const { return !db_->NoSync && !spilling_; }

void Tx::postFinished() {
  detail::DirtyPages& d = *dirty_;
  if (db_->writer_ == nullptr) {
    try {
      db_->writer_ = std::make_unique<detail::PageWriter>(db_->file_.get(), static_cast<uint64_t>(pageSize_));
    } catch (const std::system_error&) {
      return;  // no thread to be had: the flush writes these pages
    }
  }
  db_->writer_->Post(d.TakeUnposted(), startWriteback());
}

Status Tx::flushDirty(bool start_writeback) {
  if (dirty_ == nullptr) return OkStatus();
  detail::DirtyPages& d = *dirty_;
  // The pages never handed to the writer are written while it finishes the ones it has; then this
  // thread helps it with the rest.
  std::vector<std::pair<Pgid, PageBuf*>> bufs = d.TakeUnposted();
  int64_t writes = 0;
  uint64_t at = 0;
  Status st = detail::WritePageBufs(db_->file_.get(), static_cast<uint64_t>(pageSize_), bufs, &writes, &at);
  stats_.Write.fetch_add(writes);
  // Whatever happened here, the writer must be done with its buffers before they go.
  Status waited = waitWriter();
  if (!st) {
    db_->Logf(vornkv::Logger::Level::kError, Format("writeAt failed, offset: %d: %v", at, st.error()));
    return st;
  }
  OSTREL_RETURN_IF_ERROR(waited);
  // The disk writes these pages while the commit builds the next ones, instead of all of them after
  // its last page; the writer started it on the pages it had.
  if (start_writeback) detail::StartWriteback(db_->file_.get(), static_cast<uint64_t>(pageSize_), bufs);
  d.Recycle();
  return OkStatus();
}

Status Tx::writeMeta() {
  PageBuf buf(static_cast<size_t>(pageSize_));
  char* p = reinterpret_cast<char*>(buf.mem);
  meta_.Write(p);
  {
    ostrel::MutexLock l(db_->metalock_);
    const Pgid id = reinterpret_cast<detail::Page*>(p)->hdr.id;
    if (auto st = db_->file_->WriteAt(p, static_cast<size_t>(pageSize_), id * static_cast<uint64_t>(pageSize_)); !st) {
      db_->Logf(vornkv::Logger::Level::kError,
                Format("writeAt failed, pgid: %d, pageSize: %d, error: %v", id, pageSize_, st.error()));
      return st;
    }
  }
  if (!db_->NoSync) {
    if (auto st = db_->file_->Sync(); !st) {
      db_->Logf(vornkv::Logger::Level::kError, "[linux-amd64] fdatasync failed: " + st.error().message());
      return st;
    }
  }
  stats_.Write.fetch_add(1);
  return OkStatus();
}

}  // namespace vornkv
