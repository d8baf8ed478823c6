/*
 * Formats integers with std::to_chars, straight into a string's tail or through a stack buffer
 * that WriteAll sends to a stream, and adds digit-count and prefix helpers.
 */
#include "pexo/util/helpers.h"

#include <charconv>
#include <ostream>

namespace pexo::util {

void AppendInt(std::string& buf, int64_t v) { WriteInt(buf, v); }

int NumDigitsInt64(int64_t v) {
  // The magnitude of the smallest int64 does not fit an int64; take it as unsigned.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return NumDigitsUint(mag);
}

int NumDigitsInt(int v) { return NumDigitsInt64(v); }

std::string WithPrefix(std::string_view s, std::string_view prefix) {
  // An empty prefix matches every text, so s comes back as a plain copy.
  if (s.starts_with(prefix)) return std::string(s);
  std::string out;
  out.reserve(prefix.size() + s.size());
  out.append(prefix);
  out.append(s);
  return out;
}

size_t WriteInt(std::string& buf, int64_t v) {
  const size_t before = buf.size();
  buf.resize(before + 20);  // the longest int64 text
  // Pointers are taken after the resize, which may move the storage.
  auto [end, ec] = std::to_chars(buf.data() + before, buf.data() + buf.size(), v);
  (void)ec;  // 20 bytes always suffice
  // Cuts the unused tail: "ab" with -7 grows to 22 bytes, shrinks to 4, and 2 is returned.
  buf.resize(static_cast<size_t>(end - buf.data()));
  return buf.size() - before;
}

ostrel::Result<size_t> WriteInt(std::ostream& w, int64_t v) {
  char tmp[24];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof(tmp), v);
  (void)ec;
  return detail::WriteAll(w, std::string_view(tmp, static_cast<size_t>(end - tmp)));
}

namespace detail {

ostrel::Result<size_t> WriteAll(std::ostream& w, std::string_view s) {
  w.write(s.data(), static_cast<std::streamsize>(s.size()));
  // Stream failure is sticky, so a stream that had already failed also reports an error here.
  if (!w) return ostrel::Unexpected(ostrel::Error("write failed"));
  return s.size();
}

}  // namespace detail

}  // namespace pexo::util
