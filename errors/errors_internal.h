#pragma once
// Conversions that the coded-error files share without exposing protobuf types.

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/errors.h"

namespace ostrel::errors::detail {

// FromGRPCStatus over the parts of a status: its code, message and serialised google.rpc.Status.
std::optional<CodedError> FromStatusParts(uint32_t code, std::string_view message, std::string_view details);

}  // namespace ostrel::errors::detail
