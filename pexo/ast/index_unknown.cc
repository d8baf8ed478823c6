/*
 * Keeps one shared error for values not yet known and recognises that kind by the record's dynamic
 * type.
 */
#include "pexo/ast/index_unknown.h"

#include <memory>

namespace pexo::ast {

const ostrel::Error& UnknownValueErr() {
  static const ostrel::Error* const err = new ostrel::Error(std::make_shared<UnknownValueError>());
  return *err;
}

bool IsUnknownValueErr(const ostrel::Error& err) {
  return dynamic_cast<const UnknownValueError*>(&err.rep()) != nullptr;
}

}  // namespace pexo::ast
