#pragma once
// gRPC statuses as Errors. A failed call carries errors::StatusError (code, message and the serialized
// google.rpc.Status with its details); the dispatch layer answers a call with the first StatusError or
// coded error (errors::BrevaneError, which converts itself) in the handler's error chain.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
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

// `details` is a serialized google.rpc.Status (code, message, details), or empty.
[[nodiscard]] Error NewStatusError(Code code, std::string message, std::string details = "");
[[nodiscard]] Error NewStatusError(int code, std::string message, std::string details = "");

// The first StatusError in err's chain, or nullptr.
const errors::StatusError* AsStatus(const Error& err);

// The status parts an error stands for: the first StatusError or coded error of its chain decides (a
// coded error through its own status: code, fixed description, ErrorInfo detail); anything else is
// kUnknown with the error's text.
void ToStatusParts(const Error& err, int* code, std::string* message, std::string* details);
int StatusCodeOf(const Error& err);

}  // namespace ostrel::rpc
