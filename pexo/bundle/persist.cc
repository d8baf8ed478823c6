/*
 * Writes a bundle's raw bytes to a fresh temporary file, flushes a directory to disk, and reads a
 * stored archive back through Reader. Saving returns a path beside an error, because a failed copy
 * can still leave a file behind. Failures of system calls are built from errno, which has to be
 * taken before another call can overwrite it.
 */
#include "pexo/bundle/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "pexo/bundle/reader.h"

namespace pexo::bundle {

namespace {

ostrel::Error sysError(const std::string& op, const std::string& path, int e) {
  return ostrel::Errorf("%s %s: %s", op, path, std::string(std::strerror(e)));
}

std::string randomPart() {
  // Each thread has its own generator, so no lock is needed. Two names may still collide; the
  // exclusive open in SaveBundleToDisk settles that.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 10000000000ULL);
}

ostrel::Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the process's mask
  if (ec) return ostrel::Unexpected(ostrel::Errorf("mkdir %s: %s", dir, ec.message()));
  return ostrel::OkStatus();
}

}  // namespace

SaveResult SaveBundleToDisk(const std::string& dir, std::istream* raw) {
  SaveResult out;
  struct stat st;
  // A stat failure other than a missing directory is not reported here; it is left to surface at
  // open.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    auto m = mkdirAll(dir);
    if (!m) {
      out.err = m.error();
      return out;
    }
  }
  if (raw == nullptr) {
    out.err = ostrel::Error("no raw bundle bytes to persist to disk");
    return out;
  }
  int fd = -1;
  std::string path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir + "/.bundle.tar.gz." + randomPart() + ".tmp";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Just a taken name is worth another draw. Another failure ends the loop, with errno intact
    // for the report below.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    out.err = sysError("open", path, errno);
    return out;
  }
  // Set once the file exists, so the earlier returns hand back an empty path and nothing to
  // remove.
  out.path = path;
  char buf[64 * 1024];
  while (true) {
    raw->read(buf, sizeof(buf));
    std::streamsize n = raw->gcount();
    if (n > 0) {
      size_t done = 0;
      // write may take part of the buffer: if 40000 of 65536 bytes go out, the next call starts at
      // offset 40000 with 25536 left.
      while (done < static_cast<size_t>(n)) {
        ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          out.err = sysError("write", path, errno);
          ::close(fd);
          return out;
        }
        done += static_cast<size_t>(w);
      }
    }
    // The last short read sets the fail state yet still delivers bytes, so the state is tested
    // after they are written. Plain end of input is success.
    if (!*raw) {
      if (raw->bad()) {
        out.err = ostrel::Errorf("read %s: stream error", path);
        ::close(fd);
        return out;
      }
      break;
    }
  }
  // The caller renames this file over the persisted archive: its bytes must be on disk first, or a
  // power loss could leave an empty or truncated archive in place of the previous one.
  if (::fsync(fd) != 0) out.err = sysError("sync", path, errno);
  if (::close(fd) != 0 && !out.err) out.err = sysError("close", path, errno);
  return out;
}

ostrel::Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ostrel::Unexpected(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved because close may change errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return ostrel::Unexpected(sysError("sync", dir, e));
  return ostrel::OkStatus();
}

ostrel::Result<std::optional<Bundle>> LoadBundleFromDiskForLirraVersion(ast::LirraVersion v, const std::string& dir,
                                                                        const std::string& name,
                                                                        std::shared_ptr<const VerificationConfig> vc) {
  std::string path = (std::filesystem::path(dir) / name / "bundle.tar.gz").string();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR, a plain file where a directory is expected, also counts as no stored bundle.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Bundle>();
    return ostrel::Unexpected(sysError("stat", path, errno));
  }
  auto f = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!f->is_open()) return ostrel::Unexpected(sysError("open", path, errno));
  Reader r(NewTarballLoaderWithBaseURL(f, ""));
  r.WithLirraVersion(v);
  if (vc) r.WithBundleVerificationConfig(std::move(vc));
  OSTREL_ASSIGN_OR_RETURN(Bundle b, r.Read());
  return std::optional<Bundle>(std::move(b));
}

}  // namespace pexo::bundle
