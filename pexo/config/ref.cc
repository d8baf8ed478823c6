/*
 * Adds a missing leading slash, has the store's path reader parse the text and heads the result
 * with the variable data; empty text becomes "/".
 */
#include "pexo/config/ref.h"

#include <string>

#include "internal/core/error.h"
#include "pexo/storage/storage.h"

namespace pexo::ref {

ostrel::Result<ast::TermPtr> ParseDataPath(std::string_view path) {
  std::string text(path);
  if (text.empty() || text[0] != '/') text.insert(text.begin(), '/');
  auto p = storage::ParsePath(text);
  if (!p) return ostrel::Unexpected(ostrel::Errorf("invalid path"));
  return p->Ref(ast::VarTerm("data"));
}

}  // namespace pexo::ref
