#pragma once
// StatusError: an Error that carries a gRPC status (code, message and the serialized
// google.rpc.Status with its details). The server's dispatch layer answers a call with the first
// StatusError in the handler's error chain; clients and the gateway receive failed calls as one.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace ostrel::rpc {

// gRPC status codes. Their numbers travel on the wire and never change.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The code's name as gRPC writes it ("NotFound"); "Code(n)" for numbers outside the table.
std::string CodeName(int code);

class StatusError final : public ErrorRep {
 public:
  // `details` is a serialized google.rpc.Status (code, message, details), or empty.
  StatusError(int code, std::string message, std::string details);
  // "rpc error: code = NotFound desc = <message>"
  std::string Message() const override;

  int status_code() const { return code_num_; }
  const std::string& status_message() const { return message_; }
  const std::string& details() const { return details_; }

 private:
  int code_num_;
  std::string message_;
  std::string details_;
};

[[nodiscard]] Error NewStatusError(Code code, std::string message, std::string details = "");
[[nodiscard]] Error NewStatusError(int code, std::string message, std::string details = "");

// The first StatusError in err's chain, or nullptr.
const StatusError* AsStatus(const Error& err);

// The status code a raw handler error stands for: a StatusError's own code, kUnknown otherwise.
// Coded errors are mapped by whoever knows them (see SetCodeMapper).
int StatusCodeOf(const Error& err);

// Lets the coded-error library teach this package how its errors turn into statuses: the mapper fills
// the parts and returns true for errors it knows. Set once at start-up, before any call.
using StatusMapper = bool (*)(const Error& err, int* code, std::string* message, std::string* details);
void SetStatusMapper(StatusMapper mapper);

// Converts any error into its status parts: a StatusError as it stands, an error the mapper knows as
// the mapper says, otherwise kUnknown with the error's text.
void ToStatusParts(const Error& err, int* code, std::string* message, std::string* details);

}  // namespace ostrel::rpc
