#pragma once
// A log file that rolls over by size: a write that would make the file larger than the maximum first
// renames it to a backup named "<base>-<time><ext>" (time as 2006-01-02T15-04-05.000, UTC unless local
// time is asked for) and opens a new file. Backups beyond the newest max_backups (0: all kept) and
// older than max_age days (0: no age limit) are removed; with compress, backups are gzip-compressed and
// get ".gz". Missing directories are created. Writes are serialised; each write lands whole in one file.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/core/mutex.h"
#include "internal/core/result.h"

namespace ostrel::authorizer {

struct RollingFileConfig {
  std::string Filename;    // empty: "<temp dir>/ostreld-decisions.log"
  int64_t MaxSizeMB = 0;   // 0: 100
  int64_t MaxAgeDays = 0;  // 0: no limit
  int64_t MaxBackups = 0;  // 0: all kept
  bool LocalTime = false;
  bool Compress = false;
};

class RollingFile {
 public:
  explicit RollingFile(RollingFileConfig cfg);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Writes the bytes (zero bytes open or create the file). A write larger than the maximum size fails.
  [[nodiscard]] Status Write(std::string_view bytes);
  void Close();
  const std::string& Filename() const { return filename_; }

 private:
  [[nodiscard]] Status OpenLocked() REQUIRES(mu_);
  [[nodiscard]] Status RotateLocked() REQUIRES(mu_);
  void CleanupLocked() REQUIRES(mu_);
  uint64_t MaxBytes() const;

  RollingFileConfig cfg_;
  std::string filename_;
  ostrel::Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::authorizer
