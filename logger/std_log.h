#pragma once
// The process's plain text log: one-line messages from facilities that do not write structured
// records (the HTTP server, TLS and the like). Each line gets a "YYYY/MM/DD HH:MM:SS " prefix and a
// final line break and goes to the standard error stream until the first NewLogger routes it into the
// process logger through a StdLogWriter. Safe to use from any thread.

#include <memory>
#include <string_view>

#include "internal/core/format.h"
#include "logger/logger.h"

namespace ostrel::logger {

// Writes one line to the plain text log. `line` is not a format.
void PlainLog(std::string_view line);
template <class... Args>
void PlainLogf(std::string_view fmt, const Args&... args) {
  PlainLog(Format(fmt, args...));
}

// Sends the plain text log to `out`; nullptr restores the standard error stream.
void SetPlainLogOutput(std::shared_ptr<Writer> out);

// Turns each write into one record of `level` (trace, debug, warn or error as named; any other level
// writes info) whose message is the whole written text, prefix and line break included. Writes of all
// StdLogWriters are serialised by one process-wide lock. Write never fails.
class StdLogWriter final : public Writer {
 public:
  StdLogWriter(Logger logger, Level level) : logger_(std::move(logger)), level_(level) {}
  Status Write(std::string_view bytes) override;

 private:
  const Logger logger_;
  const Level level_;
};

}  // namespace ostrel::logger
