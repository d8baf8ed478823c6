#include "vornkv/writer.h"

#include <algorithm>

#include "internal/core/mutex.h"
#include "vornkv/file.h"
#include "vornkv/node.h"

namespace vornkv::detail {

using ostrel::OkStatus;
using ostrel::Status;
using ostrel::Unexpected;

namespace {

constexpr size_t kMaxWriteChunk = 2147483646;

}  // namespace

Status WritePageBufs(File* file, uint64_t page_size, std::vector<std::pair<Pgid, PageBuf*>>& bufs, int64_t* writes,
                     uint64_t* failed_offset) {
  auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(bufs.begin(), bufs.end(), by_id)) std::sort(bufs.begin(), bufs.end(), by_id);
  const uint64_t P = page_size;
  // A buffer larger than one write may carry is written in chunks. Each buffer (or chunk) counts as
  // one write.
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
    if (auto st = file->WriteAtv(run.data(), run.size(), offset); !st) {
      *failed_offset = offset;
      return st;
    }
    *writes += static_cast<int64_t>(run.size());
  }
  return OkStatus();
}

void StartWriteback(File* file, uint64_t page_size, const std::vector<std::pair<Pgid, PageBuf*>>& bufs) {
  if (bufs.empty()) return;
  const uint64_t begin = bufs.front().first * page_size;
  const uint64_t end = bufs.back().first * page_size + bufs.back().second->size;
  file->StartWriteback(begin, end - begin);
}

PageWriter::PageWriter(File* file, uint64_t page_size) : file_(file), pageSize_(page_size) {
  thread_ = std::thread([this] { Run(); });
}

PageWriter::~PageWriter() {
  {
    ostrel::MutexLock l(mu_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void PageWriter::Post(std::vector<std::pair<Pgid, PageBuf*>> bufs, bool writeback) {
  {
    ostrel::MutexLock l(mu_);
    queue_.push_back({std::move(bufs), writeback});
  }
  work_.notify_one();
}

Status PageWriter::Wait(int64_t* writes, uint64_t* failed_offset) {
  ostrel::UniqueLock l(mu_);
  // The pages still queued are written by two threads instead of one: the commit has nothing else
  // to do until they are.
  while (!queue_.empty()) RunNext();
  idle_.wait(l, [&]() REQUIRES(mu_) { return queue_.empty() && busy_ == 0; });
  *writes += writes_;
  writes_ = 0;
  Status st = std::move(err_);
  err_ = OkStatus();
  *failed_offset = errOffset_;
  return st;
}

void PageWriter::RunNext() {
  Job job = std::move(queue_.front());
  queue_.pop_front();
  if (err_) {
    // After a failure the commit fails: the rest is dropped.
    ++busy_;
    int64_t writes = 0;
    uint64_t at = 0;
    Status st = OkStatus();
    {
      // The job is this caller's alone now; busy_ keeps Wait from returning before it is written.
      ostrel::MutexUnlock unlocked(mu_);
      st = WritePageBufs(file_, pageSize_, job.bufs, &writes, &at);
      // The disk starts on these pages while the commit builds the next ones, instead of at its sync.
      if (st && job.writeback) StartWriteback(file_, pageSize_, job.bufs);
    }
    --busy_;
    writes_ += writes;
    if (!st && err_) {
      err_ = std::move(st);
      errOffset_ = at;
    }
  }
  if (queue_.empty() && busy_ == 0) idle_.notify_all();
}

void PageWriter::Run() {
  ostrel::UniqueLock l(mu_);
  for (;;) {
    work_.wait(l, [&]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    RunNext();
  }
}

}  // namespace vornkv::detail
