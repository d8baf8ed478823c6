#pragma once
// Writing a commit's pages. A commit of many pages hands the pages it has finished to a thread of the
// database's, which writes them to the file while the commit builds the next ones; at its end the
// commit writes the rest, takes what is still queued beside the thread, and syncs once both are done.
// Nothing here makes data durable: only the commit's sync does.

#include <cstdint>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "vornkv/page.h"

namespace vornkv {
class File;
}

namespace vornkv::detail {

struct PageBuf;

// Writes the buffers, each with its first page id, by page order: the bytes past each buffer's
// content are cleared first, and buffers of consecutive pages go in one vectored write. Adds the
// number of writes to *writes; on a failure, the file's error and, in *failed_offset, where the write
// began. Sorts `bufs`.
[[nodiscard]] ostrel::Status WritePageBufs(File* file, uint64_t page_size, std::vector<std::pair<Pgid, PageBuf*>>& bufs,
                                           int64_t* writes, uint64_t* failed_offset);

// Asks the system to start writing the pages of `bufs`, in page order as WritePageBufs leaves them,
// to storage (a commit that will sync).
void StartWriteback(File* file, uint64_t page_size, const std::vector<std::pair<Pgid, PageBuf*>>& bufs);

class PageWriter {
 public:
  PageWriter(File* file, uint64_t page_size);
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  // Queues finished buffers; they must stay as they are, and alive, until Wait returns. writeback:
  // once written, ask the system to start writing them to storage (a commit that will sync).
  void Post(std::vector<std::pair<Pgid, PageBuf*>> bufs, bool writeback);
  // Waits until every buffer posted is written; returns the first failure since the last Wait (the
  // buffers queued after it are not written) with where its write began, and adds the number of
  // writes to *writes. The caller writes queued buffers itself while it waits, beside the thread.
  [[nodiscard]] ostrel::Status Wait(int64_t* writes, uint64_t* failed_offset);

 private:
  struct Job {
    std::vector<std::pair<Pgid, PageBuf*>> bufs;
    bool writeback;
  };
  void Run();
  // Takes the first queued job and writes it with mu_ released (nothing after a failure), then
  // records the outcome.
  // Requires: the queue is not empty.
  void RunNext() REQUIRES(mu_);

  File* const file_;
  const uint64_t pageSize_;
  ostrel::Mutex mu_;
  ostrel::CondVar work_;
  ostrel::CondVar idle_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  int busy_ GUARDED_BY(mu_) = 0;  // jobs being written, by the thread or a waiting caller
  bool stop_ GUARDED_BY(mu_) = false;
  ostrel::Status err_ GUARDED_BY(mu_) = ostrel::OkStatus();
  uint64_t errOffset_ GUARDED_BY(mu_) = 0;
  int64_t writes_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace vornkv::detail
