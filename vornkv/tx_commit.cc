// Commit of a writing transaction: rebalance and spill the buckets, write the free list and the dirty
// pages in file order, sync, then write the meta page that makes the commit visible. Any failure rolls
// back and reloads the free list from the last committed state.

#include <algorithm>
#include <chrono>

#include "internal/core/format.h"
#include "vornkv/db.h"
#include "vornkv/errors.h"
#include "vornkv/freelist.h"
#include "vornkv/node.h"
#include "vornkv/tx.h"
#include "vornkv/tx_internal.h"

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

constexpr size_t kMaxWriteChunk = 2147483646;

}  // namespace

Status Tx::Commit() {
  if (managed_) {
    Error e("assertion failed: managed tx commit not allowed");
    Poison(e);
    return Unexpected(e);
  }
  if (db_ == nullptr) return Unexpected(ErrTxClosed());
  if (!writable_) return Unexpected(ErrTxNotWritable());
  class DB* db = db_;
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
  class DB* db = db_;
  using L = vornkv::Logger::Level;

  auto start = SteadyClock::now();
  root_->rebalance();
  if (stats_.Rebalance.load() > 0) stats_.RebalanceTime.fetch_add(Since(start));

  const Pgid opgid = meta_.pgid;
  start = SteadyClock::now();
  if (auto st = root_->spill(); !st) {
    db->Logf(L::kError, Format("spilling data onto dirty pages failed: %v", st.error()));
    rollback();
    return st;
  }
  stats_.SpillTime.fetch_add(Since(start));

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

ostrel::Result<PageBuf*> Tx::allocate(int count) {
  // A large commit writes its finished pages as it goes, so that its buffers stay within a few slabs
  // that are reused while they are still in cache. Every buffer allocated so far is finished: its
  // caller filled it before asking for the next one.
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(pageSize_);
  if (dirty_ != nullptr && !dirty_->bufs.empty() && dirty_->bytes + bytes > detail::DirtyPages::kFlushBytes) {
    OSTREL_RETURN_IF_ERROR(flushDirty(!db_->NoSync));
  }
  auto buf = db_->allocate(meta_.txid, count);
  if (!buf) {
    db_->Logf(vornkv::Logger::Level::kError,
              Format("allocating failed, txid: %d, count: %d, error: %v", meta_.txid, count, buf.error()));
    return Unexpected(buf.error());
  }
  // SlabPages made dirty_ for the buffer's memory.
  PageBuf* raw = &dirty_->bufs.emplace_back(std::move(*buf));
  dirty_->byId[raw->page()->hdr.id] = raw;
  dirty_->bytes += bytes;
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

Status Tx::flushDirty(bool start_writeback) {
  if (dirty_ == nullptr) return OkStatus();
  // By first page id, in allocation order already unless the free list had gaps; the ids and
  // lengths come from the index and the buffer records, so that grouping reads no page content.
  std::vector<std::pair<Pgid, PageBuf*>> bufs;
  bufs.reserve(dirty_->bufs.size());
  for (PageBuf& b : dirty_->bufs) bufs.emplace_back(b.page()->hdr.id, &b);
  auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(bufs.begin(), bufs.end(), by_id)) std::sort(bufs.begin(), bufs.end(), by_id);
  const uint64_t P = static_cast<uint64_t>(pageSize_);
  // Buffers of consecutive pages go to the file in one vectored write; a buffer larger than one write
  // may carry is written in chunks. Each buffer (or chunk) counts as one write.
  std::vector<WriteSlice> run;
  for (size_t i = 0; i < bufs.size();) {
    const uint64_t offset = bufs[i].first * P;
    bufs[i].second->ZeroTail();
    const char* data = reinterpret_cast<const char*>(bufs[i].second->mem);
    size_t bytes = bufs[i].second->size;
    run.clear();
    if (bytes > kMaxWriteChunk) {
      for (size_t done = 0; done < bytes; done += kMaxWriteChunk) {
        run.push_back({data + done, std::min(bytes - done, kMaxWriteChunk)});
      }
      ++i;
    } else {
      run.push_back({data, bytes});
      Pgid next = bufs[i].first + bytes / P;
      for (++i; i < bufs.size(); ++i) {
        const size_t qbytes = bufs[i].second->size;
        if (bufs[i].first != next || bytes + qbytes > kMaxWriteChunk) break;
        bufs[i].second->ZeroTail();
        run.push_back({reinterpret_cast<const char*>(bufs[i].second->mem), qbytes});
        bytes += qbytes;
        next += qbytes / P;
      }
    }
    if (auto st = db_->file_->WriteAtv(run.data(), run.size(), offset); !st) {
      Error e = ostrel::Errorf("writeAt failed, offset: %d: %w", offset, st.error());
      db_->Logf(vornkv::Logger::Level::kError, e.message());
      return Unexpected(st.error());
    }
    stats_.Write.fetch_add(static_cast<int64_t>(run.size()));
  }
  // The disk writes these pages while the commit builds the next ones, instead of all of them after
  // its last page.
  if (start_writeback && !bufs.empty()) {
    const uint64_t begin = bufs.front().first * P;
    const uint64_t end = (bufs.back().first * P) + bufs.back().second->size;
    db_->file_->StartWriteback(begin, end - begin);
  }
  dirty_->Recycle();
  return OkStatus();
}

Status Tx::writeMeta() {
  PageBuf buf(static_cast<size_t>(pageSize_));
  char* p = reinterpret_cast<char*>(buf.mem);
  meta_.Write(p);
  {
    std::lock_guard<std::mutex> l(db_->metalock_);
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
