#pragma once
// The network allow list of the evaluation (capabilities "allow_net"), shared by the built-ins
// that reach the network: without a capabilities record or without a list every host is allowed; an
// empty list allows none; names compare byte for byte.
#include <string_view>

#include "internal/core/result.h"
#include "pexo/topdown/builtin.h"

namespace pexo::topdown::builtins {

// "disallowed host: %s" when the evaluation may not reach `host`.
[[nodiscard]] ostrel::Status VerifyNetHost(const BuiltinContext& bctx, std::string_view host);

}  // namespace pexo::topdown::builtins
