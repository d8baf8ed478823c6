#include "internal/core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/core/error.h"
#include "internal/core/text.h"

namespace ostrel {
namespace {

// Fills `n` bytes at `out` from the kernel's source.
Status ReadSystem(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (!(r < 0 && errno == EINTR)) {
      return Unexpected(Errorf("reading random bytes: %s", r < 0 ? std::strerror(errno) : "no bytes returned"));
    }
  }
  return OkStatus();
}

// The kernel's source is read directly: a library generator sets itself up anew on every thread,
// and the servers start and end handler threads all the time.
class RandomPool {
 public:
  static constexpr size_t kSize = 1024;

  // Requires: out.size() <= kSize.
  Status Fill(std::span<uint8_t> out) {
    if (left_ < out.size()) {
      left_ = 0;
      OSTREL_RETURN_IF_ERROR(ReadSystem(buf_, sizeof buf_));
      left_ = sizeof buf_;
    }
    uint8_t* from = buf_ + sizeof buf_ - left_;
    std::memcpy(out.data(), from, out.size());
    std::memset(from, 0, out.size());
    left_ -= out.size();
    return OkStatus();
  }

 private:
  uint8_t buf_[kSize];
  size_t left_ = 0;
};

}  // namespace

Status SystemRandomBytes(std::span<uint8_t> out) {
  if (out.size() > RandomPool::kSize) return ReadSystem(out.data(), out.size());
  thread_local RandomPool pool;
  return pool.Fill(out);
}

Result<std::string> NewUUID() { return NewUUID(SystemRandomBytes); }

Result<std::string> NewUUID(const RandomSource& source) {
  uint8_t b[16];
  OSTREL_RETURN_IF_ERROR(source(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHexByte(out, b[i]);
  }
  return out;
}

}  // namespace ostrel
