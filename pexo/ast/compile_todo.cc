// Stage bodies not written yet.
#include "pexo/ast/compile_internal.h"

namespace pexo::ast {

void Compiler::rewriteLirraMetadataCalls() {}

namespace detail {
}  // namespace detail


}  // namespace pexo::ast
