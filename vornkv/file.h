#pragma once
// The engine's door to the operating system: one open database file with positioned reads and writes,
// size changes, syncing, an advisory lock and a read-only memory mapping. file_posix.cc implements it;
// tests wrap it to inject faults (failing or short writes, lost unsynced data). A File is used by one
// database; ReadAt and WriteAt may be called from several threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/core/result.h"

namespace vornkv {

// Identity of a file as the file system knows it (device and inode on POSIX).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// One buffer of a vectored write.
struct WriteSlice {
  const void* data;
  size_t size;
};

class File {
 public:
  virtual ~File();

  // The name the file was opened with.
  virtual const std::string& Name() const = 0;
  // Reads up to n bytes at off; returns the count read, short only at the end of the file.
  [[nodiscard]] virtual ostrel::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) = 0;
  // Writes all n bytes at off or fails.
  [[nodiscard]] virtual ostrel::Status WriteAt(const void* buf, size_t n, uint64_t off) = 0;
  // Writes the slices one after another from off, all of them or fails. One large write lets the
  // system cache and flush the pages in large units; the default writes the slices one by one.
  [[nodiscard]] virtual ostrel::Status WriteAtv(const WriteSlice* slices, size_t n, uint64_t off);
  [[nodiscard]] virtual ostrel::Result<uint64_t> Size() = 0;
  [[nodiscard]] virtual ostrel::Status Truncate(uint64_t size) = 0;
  // Flushes written data to stable storage.
  [[nodiscard]] virtual ostrel::Status Sync() = 0;
  // Asks the system to start writing n bytes written at off to storage, so that a later Sync finds
  // less to wait for. A hint only: it makes nothing durable, and the default does nothing.
  virtual void StartWriteback(uint64_t off, uint64_t n);
  // Tries once to take the lock (shared or exclusive); ErrLockHeld when another holder conflicts.
  [[nodiscard]] virtual ostrel::Status TryLock(bool exclusive) = 0;
  [[nodiscard]] virtual ostrel::Status Unlock() = 0;
  // Maps `size` bytes of the file read-only; the mapping may extend past the end of the file.
  [[nodiscard]] virtual ostrel::Result<const char*> Map(size_t size) = 0;
  [[nodiscard]] virtual ostrel::Status Unmap(const char* data, size_t size) = 0;
  [[nodiscard]] virtual ostrel::Result<FileId> Identity() = 0;
  // Closes the file; it releases any lock. Later calls fail.
  [[nodiscard]] virtual ostrel::Status Close() = 0;
};

// Open flags understood by OpenFile functions.
inline constexpr int kOpenReadOnly = 0;
inline constexpr int kOpenReadWrite = 1;
inline constexpr int kOpenCreate = 2;
inline constexpr int kOpenTruncate = 4;

// Opens path with the flags above and the permission mode for a created file.
using OpenFileFunc =
    std::function<ostrel::Result<std::unique_ptr<File>>(const std::string& path, int flags, uint32_t mode)>;

// The operating system's open.
[[nodiscard]] ostrel::Result<std::unique_ptr<File>> OpenOSFile(const std::string& path, int flags, uint32_t mode);

// The operating system's memory page size, read once.
int OSPageSize();

}  // namespace vornkv
