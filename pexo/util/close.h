#pragma once
// Releasing streamed bodies (HTTP responses) so that their connection or handle can be reused.

#include <cstddef>
#include <span>

#include "internal/core/result.h"

namespace pexo::util {

// A readable body that must be closed.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body.
  [[nodiscard]] virtual ostrel::Result<size_t> Read(std::span<char> buf) = 0;
  [[nodiscard]] virtual ostrel::Status Close() = 0;
};

// Reads the body to its end, discarding the bytes, then closes it; the body is closed even when
// draining fails, so that no handle leaks. An absent body does nothing.
void Close(ReadCloser* body);

}  // namespace pexo::util
