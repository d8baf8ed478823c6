/*
 * Prints the message by its explicit length, since a view need not end in a null.
 */
#include "internal/core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel {

void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel
