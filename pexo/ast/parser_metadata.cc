// METADATA comment blocks.
#include "pexo/ast/parser_internal.h"

namespace pexo::ast {

void ParserImpl::parseAnnotations(std::vector<Statement>* /*stmts*/) {}

}  // namespace pexo::ast
