/*
 * Wraps the engine's files so that tests can inject failed writes and syncs or a power failure,
 * and adds helpers that open databases, dump their content and patch their meta pages. Both
 * wrappers forward to a real OS file and log writes not yet synced in a control object shared by
 * the files, under its mutex. A power-cut test opens the database through PowerCut::Open, calls
 * Arm, works until operations fail, closes the database and then calls Settle, which rewrites the
 * file and resets the object.
 */
#include "vornkv/testutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/core/format.h"
#include "internal/core/mutex.h"

namespace vornkv::testutil {

using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vornkv-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it gets the string's own writable buffer; path_
  // ends up empty when no directory could be made.
  char* p = ::mkdtemp(tmpl.data());
  path_ = p != nullptr ? std::string(p) : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports file system errors without throwing, which a destructor must
  // not do.
  std::filesystem::remove_all(path_, ec);
}

namespace {

class FaultyFile final : public File {
 public:
  FaultyFile(std::unique_ptr<File> inner, Faults* faults) : inner_(std::move(inner)), faults_(faults) {
    ostrel::MutexLock l(faults_->mu);
    faults_->files.push_back(inner_.get());
  }
  ~FaultyFile() override {
    ostrel::MutexLock l(faults_->mu);
    std::erase(faults_->files, inner_.get());
  }

  const std::string& Name() const override { return inner_->Name(); }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override { return inner_->ReadAt(buf, n, off); }

  Status WriteAt(const void* buf, size_t n, uint64_t off) override {
    // Counts attempts, so a write that is made to fail below is included.
    faults_->writes++;
    // Remember what the bytes were, so that a simulated power loss can put them back.
    {
      std::string pre(n, '\0');
      auto got = inner_->ReadAt(pre.data(), n, off);
      // A read at the end of the file comes back short, and the image shrinks with it: a write
      // starting exactly at the end leaves an empty image, so undoing it puts back no bytes and
      // does not shorten the file.
      if (got) pre.resize(*got);
      ostrel::MutexLock l(faults_->mu);
      // Logged before the write is tried, so that the leading part left by an injected short write
      // can be undone too.
      faults_->unsynced.push_back({inner_.get(), off, std::move(pre)});
    }
    // A countdown: with 3, two writes pass, the third fails and leaves the counter at 0, after
    // which writes pass again.
    int left = faults_->fail_write_in.load();
    if (left > 0) {
      if (--faults_->fail_write_in == 0) {
        size_t part = std::min(n, faults_->short_write_bytes.load());
        if (part > 0) std::ignore = inner_->WriteAt(buf, part, off);
        return Unexpected(ostrel::Errorf("write %s: injected failure", Name()));
      }
    }
    return inner_->WriteAt(buf, n, off);
  }

  Result<uint64_t> Size() override { return inner_->Size(); }
  Status Truncate(uint64_t size) override { return inner_->Truncate(size); }
  void StartWriteback(uint64_t off, uint64_t n) override {
    faults_->writebacks++;
    inner_->StartWriteback(off, n);
  }

  Status Sync() override {
    int left = faults_->fail_sync_in.load();
    // The injected failure returns before the real sync and keeps the log, so DropUnsynced can
    // still undo the writes this sync would have covered.
    if (left > 0 && --faults_->fail_sync_in == 0) {
      return Unexpected(ostrel::Errorf("fdatasync %s: injected failure", Name()));
    }
    OSTREL_RETURN_IF_ERROR(inner_->Sync());
    ostrel::MutexLock l(faults_->mu);
    // Only this file's images go; writes to other files under the same Faults stay unsynced.
    std::erase_if(faults_->unsynced, [&](const Faults::PreImage& p) { return p.file == inner_.get(); });
    return OkStatus();
  }

  Status TryLock(bool exclusive) override { return inner_->TryLock(exclusive); }
  Status Unlock() override { return inner_->Unlock(); }
  Result<const char*> Map(size_t size) override { return inner_->Map(size); }
  Status Unmap(const char* data, size_t size) override { return inner_->Unmap(data, size); }
  Result<FileId> Identity() override { return inner_->Identity(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<File> inner_;
  Faults* faults_;
};

}  // namespace

// The images point at the wrapped files without owning them, so this must run while those files
// are still open. Writing to them directly also keeps the restoring writes out of the counters and
// the log.
void Faults::DropUnsynced() {
  ostrel::MutexLock l(mu);
  // Newest first, so that the oldest image of a byte wins.
  for (auto it = unsynced.rbegin(); it != unsynced.rend(); ++it) {
    std::ignore = it->file->WriteAt(it->bytes.data(), it->bytes.size(), it->off);
  }
  unsynced.clear();
}

OpenFileFunc FaultyOpen(Faults* faults) {
  return [faults](const std::string& path, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    OSTREL_ASSIGN_OR_RETURN(auto f, OpenOSFile(path, flags, mode));
    return std::unique_ptr<File>(new FaultyFile(std::move(f), faults));
  };
}

namespace {

// A file whose writes, length changes and syncs go through a PowerCut.
class PowerCutFile final : public File {
 public:
  PowerCutFile(std::unique_ptr<File> inner, PowerCut* pc) : inner_(std::move(inner)), pc_(pc) {}

  const std::string& Name() const override { return inner_->Name(); }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override { return inner_->ReadAt(buf, n, off); }
  Status WriteAt(const void* buf, size_t n, uint64_t off) override { return pc_->Record(inner_.get(), buf, n, off); }
  // Each slice is a write of its own: the disk may keep some of them and not others.
  Status WriteAtv(const WriteSlice* slices, size_t n, uint64_t off) override {
    // Slices lie back to back, and each one counts as an operation. With Arm(2) and three slices,
    // the first two reach the file, the second returns the error and the third is not tried.
    for (size_t i = 0; i < n; ++i) {
      OSTREL_RETURN_IF_ERROR(pc_->Record(inner_.get(), slices[i].data, slices[i].size, off));
      off += slices[i].size;
    }
    return OkStatus();
  }
  Result<uint64_t> Size() override { return inner_->Size(); }
  Status Truncate(uint64_t size) override { return pc_->RecordTruncate(inner_.get(), size); }
  Status Sync() override { return pc_->RecordSync(inner_.get()); }
  Status TryLock(bool exclusive) override { return inner_->TryLock(exclusive); }
  Status Unlock() override { return inner_->Unlock(); }
  Result<const char*> Map(size_t size) override { return inner_->Map(size); }
  Status Unmap(const char* data, size_t size) override { return inner_->Unmap(data, size); }
  Result<FileId> Identity() override { return inner_->Identity(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<File> inner_;
  PowerCut* pc_;
};

ostrel::Error PowerOff(const File* f) { return ostrel::Errorf("write %s: power failure", f->Name()); }

}  // namespace

OpenFileFunc PowerCut::Open() {
  return [this](const std::string& path, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    OSTREL_ASSIGN_OR_RETURN(auto f, OpenOSFile(path, flags, mode));
    return std::unique_ptr<File>(new PowerCutFile(std::move(f), this));
  };
}

// Restarting ops_ makes n count from this call. cut_ is left alone: once power has gone, only
// Settle brings it back.
void PowerCut::Arm(uint64_t n) {
  ostrel::MutexLock l(mu_);
  arm_ = n;
  ops_ = 0;
}

bool PowerCut::cut() const {
  ostrel::MutexLock l(mu_);
  return cut_;
}

uint64_t PowerCut::ops() const {
  ostrel::MutexLock l(mu_);
  return ops_;
}

// Counts one operation; the caller holds mu_. It returns true only when power was already off, and
// reports the operation that loses power through is_cut, so that Record can still let that write
// through. After Arm(3), calls 1 and 2 pass, call 3 sets is_cut, and call 4 returns true without
// being counted.
bool PowerCut::Step(bool* is_cut) {
  *is_cut = false;
  if (cut_) return true;
  ++ops_;
  if (arm_ != 0 && ops_ == arm_) {
    cut_ = true;
    *is_cut = true;
  }
  return false;
}

Status PowerCut::Record(File* inner, const void* data, size_t n, uint64_t off) {
  ostrel::MutexLock l(mu_);
  bool is_cut;
  if (Step(&is_cut)) return Unexpected(PowerOff(inner));
  // Taken before the first change after a completed sync, so it is the durable length; later
  // changes must not overwrite it.
  if (!base_size_) {
    OSTREL_ASSIGN_OR_RETURN(uint64_t size, inner->Size());
    base_size_ = size;
  }
  Write w;
  w.off = off;
  w.before.resize(n);
  OSTREL_ASSIGN_OR_RETURN(size_t got, inner->ReadAt(w.before.data(), n, off));
  w.before.resize(got);
  w.after.assign(static_cast<const char*>(data), n);
  // The write that the power failure interrupts may still have reached the disk, whole or in part.
  OSTREL_RETURN_IF_ERROR(inner->WriteAt(data, n, off));
  // The interrupted write is logged as well, although its caller gets an error, because Settle has
  // to decide its fate like that of the others.
  unsynced_.push_back(std::move(w));
  if (is_cut) return Unexpected(PowerOff(inner));
  return OkStatus();
}

Status PowerCut::RecordTruncate(File* inner, uint64_t size) {
  ostrel::MutexLock l(mu_);
  bool is_cut;
  // A length change at the cut is not applied, unlike a write. Earlier ones leave no log entry;
  // Settle notices them by comparing the file's length with base_size_.
  if (Step(&is_cut) || is_cut) return Unexpected(PowerOff(inner));
  if (!base_size_) {
    OSTREL_ASSIGN_OR_RETURN(uint64_t before, inner->Size());
    base_size_ = before;
  }
  return inner->Truncate(size);
}

Status PowerCut::RecordSync(File* inner) {
  ostrel::MutexLock l(mu_);
  bool is_cut;
  // A sync that meets the cut leaves the log as it was, so all writes since the previous sync
  // remain undecided.
  if (Step(&is_cut) || is_cut) return Unexpected(PowerOff(inner));
  // The disk is simulated: what a completed sync makes durable is what Settle keeps.
  unsynced_.clear();
  base_size_.reset();
  return OkStatus();
}

// The log does not say which file a write went to, so the unsynced writes must all belong to path.
// The same seed and log give the same outcome, which makes a failing case repeatable.
std::string PowerCut::Settle(const std::string& path, uint64_t seed) {
  ostrel::MutexLock l(mu_);
  std::mt19937_64 rng(seed);
  int kept = 0, dropped = 0, torn = 0;
  bool length_lost = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Without a base size nothing changed since the last completed sync, and the file stays as it
  // is.
  if (fd >= 0 && base_size_) {
    struct stat st;
    const uint64_t final_size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : *base_size_;
    // Back to the state of the last completed sync: newest write first, so that the oldest image of
    // each byte is the one left.
    for (auto it = unsynced_.rbegin(); it != unsynced_.rend(); ++it) {
      std::ignore = ::pwrite(fd, it->before.data(), it->before.size(), static_cast<off_t>(it->off));
    }
    // Cuts off what the writes added past the durable end, which the images taken before them do
    // not cover.
    std::ignore = ::ftruncate(fd, static_cast<off_t>(*base_size_));
    // A longer file may or may not have been recorded; without it, what lay past the old end is gone.
    uint64_t size = *base_size_;
    if (final_size != size && rng() % 2 == 0) {
      size = final_size;
      std::ignore = ::ftruncate(fd, static_cast<off_t>(size));
    } else if (final_size != size) {
      length_lost = true;
    }
    for (const Write& w : unsynced_) {
      size_t n = w.after.size();
      // Out of ten draws three drop the write, three tear it and four keep it whole.
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          ++dropped;
          continue;
        case 3:
        case 4:
        case 5:
          ++torn;
          // The remainder is at most n - 1, so a torn write is never complete; an empty write is
          // excluded to avoid a modulo by zero.
          n = n == 0 ? 0 : static_cast<size_t>(rng() % n);
          break;
        default:
          ++kept;
          break;
      }
      // Writes must not grow the file past the length chosen above. With size 8192, a write at
      // 8192 is skipped and 4096 bytes at 6144 are cut to 2048; the counts still tell what was
      // drawn.
      if (w.off >= size) continue;
      n = static_cast<size_t>(std::min<uint64_t>(n, size - w.off));
      std::ignore = ::pwrite(fd, w.after.data(), n, static_cast<off_t>(w.off));
    }
  }
  if (fd >= 0) ::close(fd);
  const size_t total = unsynced_.size();
  unsynced_.clear();
  base_size_.reset();
  cut_ = false;
  arm_ = 0;
  ops_ = 0;
  return ostrel::Format("%d unsynced writes: %d kept, %d dropped, %d torn%s", total, kept, dropped, torn,
                        length_lost ? "; file length lost" : "");
}

std::unique_ptr<DB> MustOpen(const std::string& path, Options o) {
  if (o.PageSize == 0) o.PageSize = 4096;
  auto db = Open(path, 0600, &o);
  // EXPECT_TRUE records the failure but lets the test go on, so the caller can receive a null
  // pointer.
  EXPECT_TRUE(db.has_value()) << path << ": " << (db ? std::string() : db.error().message());
  return db ? std::move(*db) : nullptr;
}

// A missing bucket gives an empty map. A key without a value is a nested bucket and shows as
// <bucket>, and a failed view adds an <error> entry, so that comparing maps reveals it.
std::map<std::string, std::string> Dump(DB& db, const std::string& bucket) {
  std::map<std::string, std::string> out;
  Status st = db.View([&](Tx& tx) -> Status {
    if (bucket.empty()) {
      return tx.ForEach([&](std::string_view name, Bucket*) -> Status {
        out[std::string(name)] = "";
        return OkStatus();
      });
    }
    Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) return OkStatus();
    return b->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
      out[std::string(k)] = v ? std::string(*v) : std::string("<bucket>");
      return OkStatus();
    });
  });
  if (!st) out["<error>"] = st.error().message();
  return out;
}

std::vector<std::string> CheckMessages(DB& db) {
  std::vector<std::string> out;
  Status st = db.View([&](Tx& tx) -> Status {
    for (const auto& e : tx.Check()) out.push_back(e.message());
    return OkStatus();
  });
  if (!st) out.push_back("view: " + st.error().message());
  return out;
}

// Reads the whole file, patches it in memory and writes it back, so the database must be closed
// meanwhile. With 4096-byte pages the two records start one page header past offsets 0 and 4096.
void EditMetas(const std::string& path, const std::function<void(detail::Meta&)>& edit, size_t page_size) {
  std::string img = ReadFile(path);
  for (size_t page = 0; page < 2; ++page) {
    const size_t off = page * page_size + detail::kPageHeaderSize;
    if (img.size() < off + sizeof(detail::Meta)) break;
    detail::Meta m;
    // Copied out and back, since the bytes in the string need not be aligned for a Meta.
    std::memcpy(&m, img.data() + off, sizeof m);
    edit(m);
    // Must follow the edit, because the sum covers the edited fields.
    m.checksum = m.Sum64();
    std::memcpy(img.data() + off, &m, sizeof m);
  }
  WriteFile(path, img);
}

std::string TestData(const std::string& name) {
  const char* dir = getenv("OSTREL_TEST_SRCDIR");
  return std::string(dir != nullptr ? dir : ".") + "/testdata/" + name;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace vornkv::testutil
