#pragma once
// Slash paths of the data document as references headed by `data`.

#include <string_view>

#include "internal/core/result.h"
#include "pexo/ast/term.h"

namespace pexo::ref {

// "system/main" and "/system/main" give data.system.main; "" and "/" give data. Segments that read as
// non-negative integers become numbers. Fails with "invalid path" only when the store's path reader
// refuses the text.
[[nodiscard]] ostrel::Result<ast::TermPtr> ParseDataPath(std::string_view path);

}  // namespace pexo::ref
