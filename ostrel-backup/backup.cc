#include "ostrel-backup/backup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "vornkv/vornkv.h"

namespace ostrel::backup {

namespace {

// The mode of the copy: it holds all of the database, so it is as private as the database itself.
constexpr mode_t kBackupMode = 0600;

Error SysError(const char* call, const std::string& path, int err) {
  return Errorf("%s %s: %s", call, path, strerror(err));
}

// A sink over a file descriptor that stops writing once told to, so that a cancelled copy ends at
// its next write instead of writing on after the run returned.
class FdWriter final : public vornkv::Writer {
 public:
  FdWriter(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}
  Status Write(const char* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (stop_->load()) return Unexpected(ErrCanceled());
      ssize_t w = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(off_ + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Errorf("write: %s", strerror(errno)));
      }
      done += static_cast<size_t>(w);
    }
    off_ += n;
    return OkStatus();
  }

 private:
  int fd_;
  const std::atomic<bool>* stop_;
  uint64_t off_ = 0;
};

// Opens the database read-only, waiting for the lock without limit but giving up when ctx ends. A
// wait longer than the plugin's notice delay is announced once, so that a user whose server still
// runs sees why nothing happens.
Result<std::unique_ptr<vornkv::DB>> OpenWaiting(const Context& ctx, const Plugin& p) {
  vornkv::Options o;
  o.ReadOnly = true;
  o.Timeout = std::chrono::milliseconds(100);  // each try takes the lock or waits in 50 ms steps
  const auto notice_at = std::chrono::steady_clock::now() + p.LockNoticeAfter;
  bool noticed = false;
  for (;;) {
    auto db = vornkv::Open(p.DBFile, 0400, &o);
    if (db || !Is(db.error(), vornkv::ErrTimeout())) return db;
    if (ctx.Done()) return Unexpected(ErrCanceled());
    if (!noticed && std::chrono::steady_clock::now() >= notice_at) {
      noticed = true;
      const std::string text = LockedNotice(p.DBFile);
      if (p.Notice) {
        p.Notice(text);
      } else {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
      }
    }
  }
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(SysError("fsync", dir, err));
  return OkStatus();
}

}  // namespace

std::string LockedNotice(const std::string& db_file) {
  return Format(
      "database %s is locked by another process (such as a running ostreld); waiting for it to be released "
      "(interrupt to stop)",
      db_file);
}

std::string ExpandPath(const std::string& path) {
  if (path.rfind("~/", 0) == 0) {
    const char* home = getenv("HOME");
    if (home == nullptr) return path;
    return (std::filesystem::path(home) / path.substr(2)).lexically_normal().string();
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

std::string backupFileName(const Plugin& p, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm lt;
  localtime_r(&t, &lt);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &lt);
  std::string base = p.DBFile;
  if (size_t slash = base.find_last_of("/\\"); slash != std::string::npos) base = base.substr(slash + 1);
  std::string ext;
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    ext = base.substr(dot);
    base = base.substr(0, dot);
  }
  return (std::filesystem::path(p.BackupDir) / (base + "-" + stamp + ext)).lexically_normal().string();
}

Status backupDB(const Context& ctx, vornkv::DB& db, int fd) {
  // The one-slot queue the copy task puts its result into; shared so that it outlives either side.
  struct Slot {
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    std::optional<Status> result GUARDED_BY(mu);
    bool canceled GUARDED_BY(mu) = false;
    std::atomic<bool> stop{false};
  };
  auto slot = std::make_shared<Slot>();
  std::thread copier([slot, &db, fd] {
    FdWriter w(fd, &slot->stop);
    Status st = db.View([&](vornkv::Tx& tx) -> Status {
      auto n = tx.WriteTo(w);
      if (!n) return Unexpected(Errorf("backup failed: %v", n.error()));
      return OkStatus();
    });
    ostrel::MutexLock l(slot->mu);
    slot->result = std::move(st);
    slot->cv.notify_all();
  });
  DoneRegistration reg = ctx.OnDone([slot] {
    ostrel::MutexLock l(slot->mu);
    slot->canceled = true;
    slot->cv.notify_all();
  });
  Status out = OkStatus();
  {
    ostrel::UniqueLock l(slot->mu);
    slot->cv.wait(l, [&]() REQUIRES(slot->mu) { return slot->result.has_value() || slot->canceled; });
    if (slot->result.has_value()) {
      out = *slot->result;
    } else {
      Status err = ctx.Err();
      out = err ? Status(Unexpected(ErrCanceled())) : err;
    }
  }
  // A cancelled copy stops at its next write; wait for it so that nothing touches db or fd afterwards.
  slot->stop = true;
  reg.Reset();
  copier.join();
  return out;
}

Status Plugin::Run(const Context& ctx) const {
  const std::string path = backupFileName(*this, std::chrono::system_clock::now());
  auto db = OpenWaiting(ctx, *this);
  if (!db) {
    if (Is(db.error(), ErrCanceled())) return Unexpected(db.error());
    return Unexpected(Errorf("failed to open database file (%s): %v", DBFile, db.error()));
  }
  // Written under a temporary name beside the target and renamed once complete: an existing backup of
  // the same name is replaced only by a whole one, and a failed run leaves no partial file behind.
  std::string tmp = path + ".partial-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    Error e = Errorf("failed to create backup file (%s): %v", path, Error(strerror(errno)));
    std::ignore = (*db)->Close();
    return Unexpected(e);
  }
  auto fail = [&](const Error& e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    std::ignore = (*db)->Close();
    return Unexpected(e);
  };
  // mkstemp already makes the file private; the mode is set again so that it never depends on that.
  if (::fchmod(fd, kBackupMode) != 0) {
    return fail(Errorf("failed to create backup file (%s): %v", path, Error(strerror(errno))));
  }
  if (auto st = backupDB(ctx, **db, fd); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(Errorf("failed to sync backup file: %v", Error(strerror(errno))));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Errorf("failed to create backup file (%s): %v", path, Error(strerror(errno))));
  }
  std::ignore = SyncDir(std::filesystem::path(path).parent_path().string());
  std::printf("\n%s\n", path.c_str());
  std::fflush(stdout);
  ::close(fd);
  std::ignore = (*db)->Close();
  return OkStatus();
}

}  // namespace ostrel::backup
