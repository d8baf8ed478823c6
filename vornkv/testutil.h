#pragma once
// Test helpers for the engine: temporary directories, a fault-injecting File and small readers of
// database contents. Linked into test executables only.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "vornkv/vornkv.h"

namespace vornkv::testutil {

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Shared control of the files a FaultyOpen hands out.
struct Faults {
  // The Nth WriteAt from now fails (1 = the next); 0 never.
  std::atomic<int> fail_write_in{0};
  // When the failing write happens, first write this many bytes of it.
  std::atomic<size_t> short_write_bytes{0};
  std::atomic<int> fail_sync_in{0};
  std::atomic<int> writes{0};
  // Requests to start writing bytes to storage, passed on.
  std::atomic<int> writebacks{0};

  // Restores every byte written since the last successful Sync, as a power loss would.
  void DropUnsynced();

  ostrel::Mutex mu;
  struct PreImage {
    File* file;
    uint64_t off;
    std::string bytes;
  };
  std::vector<PreImage> unsynced;  // guarded by mu
  std::vector<File*> files;        // guarded by mu
};

// An OpenFileFunc whose files obey `faults`, which must outlive them.
OpenFileFunc FaultyOpen(Faults* faults);

// A power failure at a chosen moment. Files opened through Open() pass every call through until the
// cut: the n-th write, vectored-write slice, length change or sync from Arm(n) on is where power goes.
// That write still reaches the file (the disk may have taken it), that sync does not complete, and every
// later write, length change or sync fails without touching the file, as for a machine that is off.
// Settle() then decides, as a disk losing power may, what became of each write made since the last
// completed sync: kept whole, dropped, or torn (only a leading part kept, cut at a random byte), each
// write on its own, so that they may also land out of order; an unsynced length change may be lost
// too. The file then holds exactly what such a disk could hold when the machine starts again.
class PowerCut {
 public:
  // Files opened through the result obey this object, which must outlive them.
  OpenFileFunc Open();
  // Power goes at the n-th operation from now (1 = the next one); 0 disarms.
  void Arm(uint64_t n);
  // Whether the power went.
  bool cut() const;
  // Operations seen since Arm.
  uint64_t ops() const;
  // Rewrites the file at path (closed by its database) as the power loss leaves it, and forgets the
  // unsynced writes. Returns a line saying how many writes were kept, dropped and torn.
  std::string Settle(const std::string& path, uint64_t seed);

  struct Write {
    uint64_t off;
    std::string before;  // the bytes there before the write (shorter at the end of the file)
    std::string after;
  };
  // Called by the files.
  ostrel::Status Record(File* inner, const void* data, size_t n, uint64_t off);
  ostrel::Status RecordTruncate(File* inner, uint64_t size);
  ostrel::Status RecordSync(File* inner);

 private:
  // True when this operation is the cut or comes after it; marks the cut.
  bool Step(bool* is_cut);

  mutable ostrel::Mutex mu_;
  uint64_t arm_ = 0;
  uint64_t ops_ = 0;
  bool cut_ = false;
  std::vector<Write> unsynced_ GUARDED_BY(mu_);
  // The file's length at the last completed sync, once something changed after it.
  std::optional<uint64_t> base_size_;
};

// Opens path with 4096-byte pages (unless o says otherwise); fails the test when it cannot.
std::unique_ptr<DB> MustOpen(const std::string& path, Options o = {});

// Every key and value of a top-level bucket, or of the root bucket's names when bucket is empty.
std::map<std::string, std::string> Dump(DB& db, const std::string& bucket);
// The messages of Tx::Check in a read transaction.
std::vector<std::string> CheckMessages(DB& db);

// Edits both meta records of the database file at path (pages of page_size bytes) and gives each a
// valid checksum again, so that the edit reaches past the meta validation.
void EditMetas(const std::string& path, const std::function<void(detail::Meta&)>& edit, size_t page_size = 4096);

// The path of a file in testdata/ beside the tests.
std::string TestData(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace vornkv::testutil
