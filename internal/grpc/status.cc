/*
 * Builds status errors and reduces an error chain to the code, message and details that answer a
 * call. Both NewStatusError overloads end in one shared StatusError. ToStatusParts does the
 * searching and converting, and StatusCodeOf runs it and keeps only the code.
 */
#include "internal/grpc/status.h"

#include <memory>

#include "errors/grpc_status.h"

namespace ostrel::rpc {

Error NewStatusError(Code code, std::string message, std::string details) {
  return NewStatusError(static_cast<int>(code), std::move(message), std::move(details));
}

Error NewStatusError(int code, std::string message, std::string details) {
  return Error(
      std::make_shared<errors::StatusError>(static_cast<uint32_t>(code), std::move(message), std::move(details)));
}

const errors::StatusError* AsStatus(const Error& err) { return As<errors::StatusError>(err); }

void ToStatusParts(const Error& err, int* code, std::string* message, std::string* details) {
  const ErrorRep* found = nullptr;
  // One walk tests for both types, so their order in the chain decides; a separate search per type
  // would favour one of them.
  WalkChain(err, [&](const ErrorRep& rep) {
    if (dynamic_cast<const errors::StatusError*>(&rep) != nullptr ||
        dynamic_cast<const errors::BrevaneError*>(&rep) != nullptr) {
      found = &rep;
      return true;
    }
    return false;
  });
  // When nothing was found, both casts of the null pointer give null and the kUnknown fallback
  // applies.
  if (const auto* st = dynamic_cast<const errors::StatusError*>(found)) {
    *code = static_cast<int>(st->GRPCCode());
    *message = st->StatusMessage();
    *details = st->Details();
    return;
  }
  if (const auto* be = dynamic_cast<const errors::BrevaneError*>(found)) {
    grpc::Status gs = errors::GRPCStatus(*be);
    *code = static_cast<int>(gs.error_code());
    *message = gs.error_message();
    *details = gs.error_details();
    return;
  }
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
