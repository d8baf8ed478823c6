#pragma once
// Routes the gRPC runtime's diagnostic log into the structured logger. Records carry "log-source"
// "grpc" and pass only at or above the chosen gRPC level (and the process-wide minimum). The runtime's
// debug, info and error lines become debug, info and error records.

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/format.h"
#include "logger/logger.h"

namespace ostrel::logger {

namespace detail {
// Operands in their default text form, concatenated, with a blank between two adjacent operands when
// neither is a text.
std::string SprintList(const FormatArg* args, size_t n);
template <class... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string();
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return SprintList(list, sizeof...(Args));
  }
}
}  // namespace detail

// The gRPC runtime's logger contract over a child logger. Immutable; safe to share across threads.
class GRPCLogAdapter {
 public:
  // `log` is the child logger: it has the gRPC level as its own level and "log-source" "grpc".
  GRPCLogAdapter(Logger log, Level level) : log_(std::move(log)), level_(level) {}

  template <class... A>
  void Info(const A&... a) const {
    Write(Level::kInfo, detail::Sprint(a...));
  }
  template <class... A>
  void Infoln(const A&... a) const {
    Write(Level::kInfo, detail::Sprint(a...));
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Write(Level::kInfo, Format(f, a...));
  }
  template <class... A>
  void Warning(const A&... a) const {
    Write(Level::kWarn, detail::Sprint(a...));
  }
  template <class... A>
  void Warningln(const A&... a) const {
    Write(Level::kWarn, detail::Sprint(a...));
  }
  template <class... A>
  void Warningf(std::string_view f, const A&... a) const {
    Write(Level::kWarn, Format(f, a...));
  }
  template <class... A>
  void Error(const A&... a) const {
    Write(Level::kError, detail::Sprint(a...));
  }
  template <class... A>
  void Errorln(const A&... a) const {
    Write(Level::kError, detail::Sprint(a...));
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Write(Level::kError, Format(f, a...));
  }
  // Writes a fatal record (even when it is filtered out the process still ends) and exits with code 1.
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    Die(detail::Sprint(a...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Die(detail::Sprint(a...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Die(Format(f, a...));
  }
  template <class... A>
  void Print(const A&... a) const {
    Write(Level::kDebug, detail::Sprint(a...));
  }
  template <class... A>
  void Println(const A&... a) const {
    Write(Level::kDebug, detail::Sprint(a...));
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    Write(Level::kDebug, Format(f, a...));
  }
  // Verbosity checks always pass: filtering is left to the levels.
  bool V(int /*level*/) const { return true; }

  // One record of `level` with `message` through the child logger.
  void Write(Level level, std::string_view message) const;
  Level level() const { return level_; }
  const Logger& logger() const { return log_; }

 private:
  [[noreturn]] void Die(std::string_view message) const;

  const Logger log_;
  const Level level_;
};

// Writes the debug record "GRPC log level is: <name>" through `log`, then builds the adapter over a
// child of `log` with `level` as its own level and "log-source" "grpc".
std::shared_ptr<GRPCLogAdapter> NewGRPCLogAdapter(const Logger& log, Level level);

// Installs NewGRPCLogAdapter(log, level) as the gRPC runtime's logger.
void SetGRPCLogger(const Logger& log, Level level);

// The installed adapter, or nullptr.
std::shared_ptr<const GRPCLogAdapter> CurrentGRPCLogAdapter();

}  // namespace ostrel::logger
