/*
 * Appends log records to one file and moves it aside once the next record would not fit. Write
 * holds the mutex throughout and drives the rest: it opens the file on first use, rotates when
 * needed, then writes and flushes. Rotation closes, renames, optionally compresses, reopens and
 * finally prunes old backups. The methods ending in Locked rely on the caller holding the mutex,
 * and a null file handle means closed, which the next Write repairs by opening again.
 */
#include "ostreld/authorizer/rolling_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/mutex.h"

namespace ostrel::authorizer {

namespace fs = std::filesystem;

namespace {

// "2006-01-02T15-04-05.000" of a point in time.
std::string BackupTime(std::chrono::system_clock::time_point t, bool local) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Only the part below a second: 1234 ms gives 234. It is padded to three digits below (7 becomes
  // "007"), which keeps names of equal length so that CleanupLocked can sort them as text.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return Format("%s.%03d", buf, static_cast<int64_t>(ms));
}

// Replaces a file by its compressed copy. The source is removed only once the copy is complete; on
// a failed write the partial copy goes and the source stays.
Status Gzip(const fs::path& from, const fs::path& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return Unexpected(Errorf("open %s: %s", from.string(), std::strerror(errno)));
  gzFile out = gzopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return Unexpected(Errorf("create %s", to.string()));
  }
  char buf[1 << 16];
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  std::fclose(in);
  // zlib still holds buffered data here, so closing can fail like a write and its result counts.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    std::error_code ec;
    fs::remove(to, ec);
    return Unexpected(Errorf("compress %s", from.string()));
  }
  std::error_code ec;
  fs::remove(from, ec);
  return OkStatus();
}

}  // namespace

RollingFile::RollingFile(RollingFileConfig cfg) : cfg_(std::move(cfg)) {
  filename_ = cfg_.Filename.empty() ? (fs::temp_directory_path() / "ostreld-decisions.log").string() : cfg_.Filename;
}

RollingFile::~RollingFile() { Close(); }

uint64_t RollingFile::MaxBytes() const {
  // Zero and negative settings both mean 100, that is 104857600 bytes.
  const int64_t mb = cfg_.MaxSizeMB > 0 ? cfg_.MaxSizeMB : 100;
  return static_cast<uint64_t>(mb) * 1024 * 1024;
}

Status RollingFile::OpenLocked() {
  const fs::path p(filename_);
  std::error_code ec;
  // An error is not reported here, since the open below then fails with its own message.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // Append mode keeps what an earlier run wrote, and the size read below counts it towards the
  // limit.
  std::FILE* f = std::fopen(filename_.c_str(), "ab");
  if (f == nullptr) return Unexpected(Errorf("open %s: %s", filename_, std::strerror(errno)));
  file_ = f;
  auto sz = fs::file_size(p, ec);
  size_ = ec ? 0 : sz;
  return OkStatus();
}

// On a failed rename or compression the file stays closed and the caller's bytes are not written.
// The next Write opens the configured name again.
Status RollingFile::RotateLocked() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  const fs::path p(filename_);
  // For example "d.log" becomes "d-2006-01-02T15-04-05.000.log" in the same directory, so the
  // rename never crosses file systems.
  const std::string backup =
      (p.parent_path() / (p.stem().string() + "-" + BackupTime(std::chrono::system_clock::now(), cfg_.LocalTime) +
                          p.extension().string()))
          .string();
  std::error_code ec;
  fs::rename(p, backup, ec);
  if (ec) return Unexpected(Errorf("rename %s: %s", filename_, ec.message()));
  if (cfg_.Compress) {
    if (auto st = Gzip(backup, backup + ".gz"); !st) return st;
  }
  OSTREL_RETURN_IF_ERROR(OpenLocked());
  CleanupLocked();
  return OkStatus();
}

void RollingFile::CleanupLocked() {
  if (cfg_.MaxBackups <= 0 && cfg_.MaxAgeDays <= 0) return;
  const fs::path p(filename_);
  const std::string prefix = p.stem().string() + "-";
  const std::string ext = p.extension().string();
  std::vector<fs::directory_entry> backups;
  std::error_code ec;
  // A bare file name has no parent path, and an empty path could not be listed.
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name == p.filename().string() || name.rfind(prefix, 0) != 0) continue;
    const bool plain = name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
    const bool gz =
        name.size() >= ext.size() + 3 && name.compare(name.size() - ext.size() - 3, ext.size() + 3, ext + ".gz") == 0;
    if (plain || gz) backups.push_back(e);
  }
  // The time in the name sorts as text; newest first.
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.path().filename() > b.path().filename(); });
  const auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < backups.size(); ++i) {
    // With a maximum of 3, indexes 0 to 2 stay and 3 onwards go.
    bool drop = cfg_.MaxBackups > 0 && i >= static_cast<size_t>(cfg_.MaxBackups);
    if (!drop && cfg_.MaxAgeDays > 0) {
      auto t = fs::last_write_time(backups[i].path(), ec);
      // A file whose time cannot be read is kept.
      if (!ec && now - t > std::chrono::hours(24 * cfg_.MaxAgeDays)) drop = true;
    }
    if (drop) fs::remove(backups[i].path(), ec);
  }
}

Status RollingFile::Write(std::string_view bytes) {
  ostrel::MutexLock lock(mu_);
  // Checked before anything is opened or rotated: such a write would not fit even into an empty
  // file.
  if (bytes.size() > MaxBytes()) {
    return Unexpected(Errorf("write length %d exceeds maximum file size %d", static_cast<int64_t>(bytes.size()),
                             static_cast<int64_t>(MaxBytes())));
  }
  if (file_ == nullptr) OSTREL_RETURN_IF_ERROR(OpenLocked());
  // Filling the file exactly to the maximum is allowed. The size is known only after the open
  // above.
  if (size_ + bytes.size() > MaxBytes()) OSTREL_RETURN_IF_ERROR(RotateLocked());
  if (bytes.empty()) return OkStatus();
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0) {
    return Unexpected(Errorf("write %s: %s", filename_, std::strerror(errno)));
  }
  size_ += bytes.size();
  return OkStatus();
}

// May be called repeatedly, and the destructor does so too.
void RollingFile::Close() {
  ostrel::MutexLock lock(mu_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace ostrel::authorizer
