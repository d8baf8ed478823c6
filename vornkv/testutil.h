#pragma once
// Test helpers for the engine: temporary directories, a fault-injecting File and small readers of
// database contents. Linked into test executables only.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

  // Restores every byte written since the last successful Sync, as a power loss would.
  void DropUnsynced();

  std::mutex mu;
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

// Opens path with 4096-byte pages (unless o says otherwise); fails the test when it cannot.
std::unique_ptr<DB> MustOpen(const std::string& path, Options o = {});

// Every key and value of a top-level bucket, or of the root bucket's names when bucket is empty.
std::map<std::string, std::string> Dump(DB& db, const std::string& bucket);
// The messages of Tx::Check in a read transaction.
std::vector<std::string> CheckMessages(DB& db);

// The path of a file in testdata/ beside the tests.
std::string TestData(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace vornkv::testutil
