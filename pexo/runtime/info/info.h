#pragma once
// The runtime information term: what policies see of the running engine through the runtime built-in
// (its configuration, the process environment and the engine's version record).

#include <optional>
#include <string_view>

#include "internal/core/result.h"
#include "pexo/ast/term.h"

namespace pexo::runtime::info {

// An object with, in this order: "config" (the configuration text decoded, only when a text is given),
// "env" (every environment variable; an entry without "=" maps its whole text to null), "version",
// "commit", "authorization_enabled" and "skip_known_schema_check". The configuration is carried as it
// stands, credentials included: the built-in that shows the term to policies strips them. A text that
// does not decode fails and no term is built.
[[nodiscard]] ostrel::Result<ast::TermPtr> NewWithOptions(std::optional<std::string_view> config,
                                                          bool authorizationEnabled, bool skipKnownSchemaCheck);

}  // namespace pexo::runtime::info
