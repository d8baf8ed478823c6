#pragma once
// The engine's levelled logger: records with a level, a message and fields. Loggers are shared as
// std::shared_ptr and are safe to use from any thread. WithFields gives a logger that adds fields to
// every record and writes to the same place.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "pexo/util/native.h"

namespace pexo::plugins::logging {

enum class Level : int { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

using Fields = std::map<std::string, util::Native>;

struct Entry {
  Level level;
  std::string message;
  Fields fields;
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Debug(std::string_view fmt, const A&... args) {
    if (Enabled(Level::kDebug)) Emit(Level::kDebug, ostrel::Format(fmt, args...));
  }
  template <class... A>
  void Info(std::string_view fmt, const A&... args) {
    if (Enabled(Level::kInfo)) Emit(Level::kInfo, ostrel::Format(fmt, args...));
  }
  template <class... A>
  void Warn(std::string_view fmt, const A&... args) {
    if (Enabled(Level::kWarn)) Emit(Level::kWarn, ostrel::Format(fmt, args...));
  }
  template <class... A>
  void Error(std::string_view fmt, const A&... args) {
    if (Enabled(Level::kError)) Emit(Level::kError, ostrel::Format(fmt, args...));
  }
  bool Enabled(Level l) const { return static_cast<int>(GetLevel()) >= static_cast<int>(l); }

  // A logger that adds `fields` (over its own) to every record.
  virtual LoggerPtr WithFields(Fields fields) = 0;
  virtual Level GetLevel() const = 0;
  virtual void SetLevel(Level l) = 0;
  // Writes one record whose message is already formatted.
  virtual void Emit(Level l, std::string message) = 0;
};

// Writes text lines ("level=info msg=\"...\" key=value") to standard error.
LoggerPtr NewStandardLogger(Level level = Level::kInfo);
// The process's standard engine logger.
LoggerPtr Get();
// Drops every record; keeps a level.
LoggerPtr NewNoOpLogger(Level level = Level::kInfo);

// Keeps records (up to a maximum) until Flush hands them to a target, which then receives every later
// record too.
class BufferedLogger final : public Logger, public std::enable_shared_from_this<BufferedLogger> {
 public:
  explicit BufferedLogger(size_t max_entries = 1000, Level level = Level::kInfo);
  LoggerPtr WithFields(Fields fields) override;
  Level GetLevel() const override;
  void SetLevel(Level l) override;
  void Emit(Level l, std::string message) override;
  void EmitWith(Level l, std::string message, const Fields& fields);
  // Sets the target and replays the kept records in order.
  void Flush(LoggerPtr target);
  // Drops the kept records.
  void Close();

 private:
  mutable ostrel::Mutex mu_;
  const size_t max_;
  Level level_ GUARDED_BY(mu_);
  LoggerPtr target_ GUARDED_BY(mu_);
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// Keeps every record in memory; for tests and for callers that inspect what was logged.
class RecordingLogger final : public Logger {
 public:
  explicit RecordingLogger(Level level = Level::kDebug);
  LoggerPtr WithFields(Fields fields) override;
  Level GetLevel() const override;
  void SetLevel(Level l) override;
  void Emit(Level l, std::string message) override;
  std::vector<Entry> Entries() const;
  // Every message and field value joined as text, for searching.
  std::string Dump() const;

 private:
  struct Shared {
    ostrel::Mutex mu;
    Level level GUARDED_BY(mu);
    std::vector<Entry> entries GUARDED_BY(mu);
  };
  RecordingLogger(std::shared_ptr<Shared> s, Fields f) : shared_(std::move(s)), fields_(std::move(f)) {}
  std::shared_ptr<Shared> shared_;
  Fields fields_;
};

}  // namespace pexo::plugins::logging
