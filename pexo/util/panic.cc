/*
 * Prefixes the message and ends the process through ostrel::Fatal.
 */
#include "pexo/util/panic.h"

#include <string>

#include "internal/core/fatal.h"

namespace pexo::util {

void Panic(std::string_view message) { ostrel::Fatal("panic: " + std::string(message)); }

}  // namespace pexo::util
