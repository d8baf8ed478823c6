/*
 * Reads a file in 16 KiB chunks into one string and turns a failed open, a failed read or too much
 * data into an error naming the path.
 */
#include "internal/core/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/core/error.h"

namespace ostrel {

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  std::string data;
  char buf[1 << 14];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    // Tested after appending, so exactly max_size bytes still pass.
    if (data.size() > max_size) {
      std::fclose(f);
      return Unexpected(Errorf("read %s: file too large", path));
    }
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return Unexpected(Errorf("read %s: %s", path, std::strerror(err)));
  return data;
}

}  // namespace ostrel
