// POSIX implementation of File: pread/pwrite, fdatasync, flock and a read-only shared mapping.
//
// The lock is flock(2) on the whole file: it belongs to the open file description, so two opens of the
// same file conflict even inside one process, and closing the descriptor releases it.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "vornkv/errors.h"
#include "vornkv/file.h"

namespace vornkv {

using ostrel::Errorf;
using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

File::~File() = default;

// Does nothing by default: early writeback is only a hint, so an implementation that has no such
// call can leave it out.
void File::StartWriteback(uint64_t, uint64_t) {}

// Fallback that sends each slice through WriteAt, at the offset where the one before it ended:
// slices of 10 and 20 bytes at offset 100 go to 100 and 110. The first failure ends the loop, so
// earlier slices may already be in the file.
Status File::WriteAtv(const WriteSlice* slices, size_t n, uint64_t off) {
  for (size_t i = 0; i < n; ++i) {
    OSTREL_RETURN_IF_ERROR(WriteAt(slices[i].data, slices[i].size, off));
    off += slices[i].size;
  }
  return OkStatus();
}

namespace {

// "call: system error text", as failed system calls are reported.
ostrel::Error SysError(const char* call, int err) { return Errorf("%s: %s", call, strerror(err)); }

class PosixFile final : public File {
 public:
  PosixFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  // Close leaves fd_ at -1, so a file closed explicitly is not closed again here, when its number
  // could already belong to another open file. An error from this close is dropped; a caller that
  // needs it must call Close.
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }

  // Repeats pread until n bytes are in or the file ends, as one call may return fewer. A count
  // below n is therefore end of file and not an error: 100 bytes asked at offset 4000 of a
  // 4050-byte file give 50.
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        // A signal interrupted the call before any byte moved; done is unchanged, so the same
        // range is asked for again.
        if (errno == EINTR) continue;
        return Unexpected(SysError("read", errno));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  // On an error, part of the buffer may already be in the file, and the returned status does not
  // say how much.
  Status WriteAt(const void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Unexpected(SysError("write", errno));
      }
      done += static_cast<size_t>(r);
    }
    return OkStatus();
  }

  Status WriteAtv(const WriteSlice* slices, size_t n, uint64_t off) override {
    // pwritev takes at most IOV_MAX buffers and may write fewer bytes than asked: go on from where
    // each call ended. Most writes carry a few slices, which need no allocation.
    iovec few[16];
    std::vector<iovec> many;
    iovec* iov = few;
    if (n > std::size(few)) {
      many.resize(n);
      iov = many.data();
    }
    // iovec has one non-const pointer type for reading and writing; pwritev only reads the
    // buffers, so the caller's data stays unchanged.
    for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<void*>(slices[i].data), slices[i].size};
    size_t first = 0;
    while (first < n) {
      const int cnt = static_cast<int>(std::min<size_t>(n - first, IOV_MAX));
      ssize_t r = ::pwritev(fd_, iov + first, cnt, static_cast<off_t>(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Unexpected(SysError("write", errno));
      }
      off += static_cast<uint64_t>(r);
      size_t done = static_cast<size_t>(r);
      // Skips the slices written in full, then trims the one cut short. With slices of 100, 50 and
      // 200 bytes and r = 120, slice 0 is passed, done drops to 20, and slice 1 goes on 20 bytes
      // in with 30 left. The >= also passes empty slices, which would otherwise never be finished.
      while (first < n && done >= iov[first].iov_len) {
        done -= iov[first].iov_len;
        ++first;
      }
      if (done > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
    return OkStatus();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Unexpected(SysError("stat", errno));
    return static_cast<uint64_t>(st.st_size);
  }

  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Unexpected(SysError("truncate", errno));
    return OkStatus();
  }

  Status Sync() override {
    if (::fdatasync(fd_) != 0) return Unexpected(SysError("fdatasync", errno));
    return OkStatus();
  }

  void StartWriteback(uint64_t off, uint64_t n) override {
    // Failure only means the data waits for the next Sync.
    std::ignore = ::sync_file_range(fd_, static_cast<off_t>(off), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }

  // Never waits for another holder: LOCK_NB turns a conflict into EWOULDBLOCK, which gets its own
  // error so that callers can tell a held lock from a failed call.
  Status TryLock(bool exclusive) override {
    for (;;) {
      if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return OkStatus();
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return Unexpected(ErrLockHeld());
      return Unexpected(SysError("flock", errno));
    }
  }

  Status Unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return Unexpected(SysError("flock", errno));
    return OkStatus();
  }

  // The mapping starts at offset 0 and outlives Close; only Unmap with the same pointer and size
  // ends it. mmap refuses a size of 0, which comes back as an error.
  Result<const char*> Map(size_t size) override {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return Unexpected(SysError("mmap", errno));
    // Page reads are random: read-ahead would only waste the page cache.
    ::madvise(p, size, MADV_RANDOM);
    return static_cast<const char*>(p);
  }

  Status Unmap(const char* data, size_t size) override {
    if (::munmap(const_cast<char*>(data), size) != 0) return Unexpected(SysError("munmap", errno));
    return OkStatus();
  }

  // Device and inode together name the file itself, so two paths to one file, such as hard links,
  // give equal ids.
  Result<FileId> Identity() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Unexpected(SysError("stat", errno));
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  Status Close() override {
    if (fd_ < 0) return Unexpected(SysError("close", EBADF));
    int fd = fd_;
    // Cleared before the call, so that even after a failed close neither the destructor nor a
    // second Close touches the number again.
    fd_ = -1;
    if (::close(fd) != 0) return Unexpected(SysError("close", errno));
    return OkStatus();
  }

 private:
  const std::string name_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<File>> OpenOSFile(const std::string& path, int flags, uint32_t mode) {
  // Keeps the descriptor, and with it the flock, from passing to a program started by exec.
  int oflags = O_CLOEXEC;
  oflags |= (flags & kOpenReadWrite) ? O_RDWR : O_RDONLY;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), oflags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path, strerror(errno)));
  return std::unique_ptr<File>(new PosixFile(path, fd));
}

int OSPageSize() {
  static const int size = static_cast<int>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace vornkv
