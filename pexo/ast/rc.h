#pragma once
// The counted records of the policy engine use the engine's one reference count (util/rc.h).
#include "pexo/util/rc.h"

namespace pexo::ast {

using util::MakeRc;
using util::Rc;
using util::RefCount;
using util::StaticRcCast;

}  // namespace pexo::ast
