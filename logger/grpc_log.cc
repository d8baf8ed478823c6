/*
 * Feeds the gRPC runtime's diagnostic lines into the structured logger. SetGRPCLogger builds an
 * adapter, stores it in a mutex-guarded slot and then registers RuntimeLog, which fetches the
 * adapter for every line and maps the line's severity to a level. While the slot is empty, lines
 * go to standard error.
 */
#include "logger/grpc_log.h"

#include <cstdio>
#include <cstdlib>

#include <grpc/support/log.h>

#include "internal/core/mutex.h"
#include "logger/logger_internal.h"

namespace ostrel::logger {

namespace {

ostrel::Mutex& AdapterMutex() {
  static auto* mu = new ostrel::Mutex;
  return *mu;
}

// Hold AdapterMutex while using the returned reference. Slot and mutex are never deleted, so
// runtime threads can still log during static destruction.
std::shared_ptr<const GRPCLogAdapter>& AdapterSlot() {
  static auto* slot = new std::shared_ptr<const GRPCLogAdapter>;
  return *slot;
}

// Receives every line of the gRPC runtime once an adapter was installed.
void RuntimeLog(gpr_log_func_args* args) {
  // This copy keeps the adapter alive if another thread replaces it, and the mutex is free again
  // before the write.
  auto adapter = CurrentGRPCLogAdapter();
  const char* msg = args->message != nullptr ? args->message : "";
  if (adapter == nullptr) {
    std::fprintf(stderr, "%s:%d %s\n", args->file != nullptr ? args->file : "?", args->line, msg);
    return;
  }
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      adapter->Write(Level::kDebug, msg);
      break;
    case GPR_LOG_SEVERITY_INFO:
      adapter->Write(Level::kInfo, msg);
      break;
    default:
      adapter->Write(Level::kError, msg);
      break;
  }
}

}  // namespace

namespace detail {

std::string SprintList(const FormatArg* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The operands "a", 1, 2 give "a1 2": only the pair 1, 2 has no text in it.
    if (i > 0 && args[i - 1].kind != FormatArg::Kind::kString && args[i].kind != FormatArg::Kind::kString) {
      out += ' ';
    }
    AppendFormatList(out, "%v", &args[i], 1);
  }
  return out;
}

void ClearGRPCLoggerForTesting() {
  ostrel::MutexLock lock(AdapterMutex());
  // RuntimeLog stays registered and falls back to standard error.
  AdapterSlot() = nullptr;
}

}  // namespace detail

void GRPCLogAdapter::Write(Level level, std::string_view message) const { log_.NewEvent(level).Msg(message); }

void GRPCLogAdapter::Die(std::string_view message) const {
  log_.NewEvent(Level::kFatal).Msg(message);
  std::fflush(nullptr);
  // Skips destructors and atexit handlers, hence the explicit flush before it.
  std::_Exit(1);
}

std::shared_ptr<GRPCLogAdapter> NewGRPCLogAdapter(const Logger& log, Level level) {
  // Goes through `log`, not the child, so `level` cannot suppress it.
  log.Debug().Msgf("GRPC log level is: %s", LevelName(level));
  Logger child = log.With().Str("log-source", "grpc").Logger().WithLevel(level);
  return std::make_shared<GRPCLogAdapter>(std::move(child), level);
}

void SetGRPCLogger(const Logger& log, Level level) {
  std::shared_ptr<const GRPCLogAdapter> adapter = NewGRPCLogAdapter(log, level);
  {
    ostrel::MutexLock lock(AdapterMutex());
    AdapterSlot() = std::move(adapter);
  }
  // Ask the runtime only for lines that can pass: it has no warning severity, so warn and above
  // leave just its errors.
  auto l = static_cast<int8_t>(level);
  gpr_set_log_verbosity(l <= static_cast<int8_t>(Level::kDebug)  ? GPR_LOG_SEVERITY_DEBUG
                        : l <= static_cast<int8_t>(Level::kInfo) ? GPR_LOG_SEVERITY_INFO
                                                                 : GPR_LOG_SEVERITY_ERROR);
  // Registered last, so RuntimeLog finds the adapter in place.
  gpr_set_log_function(&RuntimeLog);
}

std::shared_ptr<const GRPCLogAdapter> CurrentGRPCLogAdapter() {
  ostrel::MutexLock lock(AdapterMutex());
  return AdapterSlot();
}

}  // namespace ostrel::logger
