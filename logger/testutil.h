#pragma once
// Test helpers for code that logs. Test-only.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/mutex.h"
#include "logger/logger.h"

namespace ostrel::logger {

// A writer that keeps every record it is given, one entry per write, without the final line break.
class CaptureWriter final : public Writer {
 public:
  // `colored`: the writer stands for a terminal that shows colour.
  explicit CaptureWriter(bool colored = false) : colored_(colored) {}
  bool Colored() const override { return colored_; }
  Status Write(std::string_view bytes) override {
    ostrel::MutexLock lock(mu_);
    if (bytes.empty() || bytes.back() != '\n') ++unterminated_;
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    lines_.emplace_back(bytes);
    return OkStatus();
  }
  std::vector<std::string> lines() const {
    ostrel::MutexLock lock(mu_);
    return lines_;
  }
  // Writes that did not end with a line break (every record should).
  int unterminated() const {
    ostrel::MutexLock lock(mu_);
    return unterminated_;
  }
  void Clear() {
    ostrel::MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  const bool colored_;
  mutable ostrel::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  int unterminated_ GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::logger
