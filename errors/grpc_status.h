#pragma once
// Coded errors on the wire: a coded error becomes a gRPC status whose details hold one
// google.rpc.ErrorInfo (domain = the code, metadata = the data plus "brevane-http-statuscode"), and a
// received status becomes the declared coded error again through the registry. Also the choice of the
// HTTP status with which a gateway answers a failed call.

#include <cstdint>
#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "google/rpc/error_details.pb.h"
#include "errors/errors.h"
#include "internal/core/context.h"

namespace ostrel::errors {

// The ErrorInfo of `err`: reason `reason`, domain the code, metadata every data entry plus
// "brevane-http-statuscode" = HTTPCode in decimal.
google::rpc::ErrorInfo ErrorInfo(const BrevaneError& err, std::string_view reason);

// The status of `err`: its gRPC code, the fixed description as the message and its ErrorInfo (empty
// reason) as the one detail. When the detail cannot be attached: code 13, "internal failure setting
// up error details, please contact the administrator".
grpc::Status GRPCStatus(const BrevaneError& err);

// Builds a status with `code`, `message` and `details` attached (as a serialised google.rpc.Status).
// Fails only when the details cannot be serialised.
[[nodiscard]] Result<grpc::Status> StatusWithDetails(grpc::StatusCode code, std::string_view message,
                                                     const google::rpc::ErrorInfo& details);

// The declared error a status names: with details, the registered record of the first ErrorInfo's
// domain with the ErrorInfo's metadata as data (none when there is no ErrorInfo or the code is not
// registered); without details, "E00000" refined with the status message.
std::optional<CodedError> FromGRPCStatus(const grpc::Status& status);

// A failed status as an Error (a StatusError that UnwrapBrevaneError can read); OK gives none.
std::optional<Error> StatusToError(const grpc::Status& status);

// The error handler of the HTTP/JSON gateways, without the gateway's own types: given the failed
// call's status, returns the HTTP status to answer with, or none for the gateway's standard mapping of
// the gRPC code. It takes the first ErrorInfo detail whose "brevane-http-statuscode" is a decimal
// number from 100 to 599; a value that is not is logged at error level through ctx's logger ("Failed
// to detect http status code associated with this BrevaneError") and skipped. The gateway then writes
// the status record (code, message, details) as the body with its marshaler.
std::optional<int> CustomErrorHandler(const Context& ctx, const grpc::Status& status);

}  // namespace ostrel::errors
