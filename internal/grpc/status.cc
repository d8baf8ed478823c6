#include "internal/grpc/status.h"

#include <atomic>
#include <memory>

#include "internal/core/format.h"

namespace ostrel::rpc {

std::string CodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",          "Canceled",     "Unknown",       "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange",  "Unimplemented", "Internal",     "Unavailable",     "DataLoss",         "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return std::string(kNames[code]);
  return Format("Code(%d)", code);
}

StatusError::StatusError(int code, std::string message, std::string details)
    : code_num_(code), message_(std::move(message)), details_(std::move(details)) {}

std::string StatusError::Message() const {
  return Format("rpc error: code = %s desc = %s", CodeName(code_num_), message_);
}

Error NewStatusError(Code code, std::string message, std::string details) {
  return NewStatusError(static_cast<int>(code), std::move(message), std::move(details));
}

Error NewStatusError(int code, std::string message, std::string details) {
  return Error(std::make_shared<StatusError>(code, std::move(message), std::move(details)));
}

const StatusError* AsStatus(const Error& err) { return As<StatusError>(err); }

namespace {
std::atomic<StatusMapper> g_mapper{nullptr};
}  // namespace

void SetStatusMapper(StatusMapper mapper) { g_mapper.store(mapper); }

void ToStatusParts(const Error& err, int* code, std::string* message, std::string* details) {
  if (const StatusError* st = AsStatus(err)) {
    *code = st->status_code();
    *message = st->status_message();
    *details = st->details();
    return;
  }
  if (StatusMapper m = g_mapper.load(); m != nullptr && m(err, code, message, details)) return;
  *code = static_cast<int>(Code::kUnknown);
  *message = err.message();
  details->clear();
}

int StatusCodeOf(const Error& err) {
  int code = 0;
  std::string message, details;
  ToStatusParts(err, &code, &message, &details);
  return code;
}

}  // namespace ostrel::rpc
