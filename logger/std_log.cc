/*
 * Stamps plain text lines and writes them to a replaceable output, standard error when none is
 * set, while StdLogWriter turns each write into a logger record under a lock of its own.
 */
#include "logger/std_log.h"

#include <time.h>

#include "internal/core/mutex.h"
#include "internal/core/timetext.h"

namespace ostrel::logger {

namespace {

// Never freed, so logging during static destruction still finds it.
ostrel::Mutex& PlainMutex() {
  static auto* mu = new ostrel::Mutex;
  return *mu;
}

std::shared_ptr<Writer>& PlainOutput() {
  static auto* out = new std::shared_ptr<Writer>;
  return *out;
}

ostrel::Mutex& StdLogWriterMutex() {
  static auto* mu = new ostrel::Mutex;
  return *mu;
}

}  // namespace

void SetPlainLogOutput(std::shared_ptr<Writer> out) {
  ostrel::MutexLock lock(PlainMutex());
  PlainOutput() = std::move(out);
}

void PlainLog(std::string_view line) {
  std::shared_ptr<Writer> out;
  {
    ostrel::MutexLock lock(PlainMutex());
    // The copy keeps the writer alive if another thread replaces it before the write.
    out = PlainOutput();
  }
  if (out == nullptr) out = Stderr();
  std::string text = timetext::FormatLogStamp(::time(nullptr));
  text += ' ';
  text += line;
  // The stamp makes back() valid even for an empty line.
  if (text.back() != '\n') text += '\n';
  std::ignore = out->Write(text);
}

Status StdLogWriter::Write(std::string_view bytes) {
  ostrel::MutexLock lock(StdLogWriterMutex());
  Level level = Level::kInfo;
  switch (level_) {
    case Level::kTrace:
    case Level::kDebug:
    case Level::kWarn:
    case Level::kError:
      level = level_;
      break;
    default:
      break;
  }
  logger_.NewEvent(level).Msg(bytes);
  return OkStatus();
}

}  // namespace ostrel::logger
