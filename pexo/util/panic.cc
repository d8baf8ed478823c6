#include "pexo/util/panic.h"

#include <cstdio>
#include <cstdlib>

namespace pexo::util {

void Panic(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace pexo::util
