#include "pexo/util/close.h"

#include <tuple>

namespace pexo::util {

void Close(ReadCloser* body) {
  if (body == nullptr) return;
  char buf[4096];
  for (;;) {
    auto n = body->Read(buf);
    if (!n.has_value() || *n == 0) break;  // a drain error still ends in Close below
  }
  std::ignore = body->Close();  // nothing useful can be done with a failed close here
}

}  // namespace pexo::util
