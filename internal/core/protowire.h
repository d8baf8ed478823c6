#pragma once
// Reading the protocol-buffer wire format by hand, where the generated parser is too slow (the
// directory's scan of stored records) or cannot say what is wrong with the bytes (the error texts of
// refused requests). The one reader of varints, keys and length-delimited fields of the tree; it keeps
// no state beyond its position and never reads outside its bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::protowire {

// The wire types of a field key.
inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kBytes = 2;
inline constexpr int kStartGroup = 3;
inline constexpr int kEndGroup = 4;
inline constexpr int kFixed32 = 5;

// Why a read failed. The position is unspecified after a failure.
enum class Fault : uint8_t {
  kNone,
  kTruncated,       // the bytes end inside the item
  kOverflow,        // a varint longer than ten bytes
  kNegativeLength,  // a length of 2^63 or more
};

class Reader {
 public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), begin_(p_), end_(p_ + data.size()) {}

  bool done() const { return p_ >= end_; }
  // The offset of the next byte.
  size_t pos() const { return static_cast<size_t>(p_ - begin_); }

  // A varint of up to ten bytes; bits past the 64th are dropped.
  Fault Varint(uint64_t* v) {
    // Keys and the lengths of short fields take one byte.
    if (p_ < end_ && *p_ < 0x80) {
      *v = *p_++;
      return Fault::kNone;
    }
    return LongVarint(v);
  }

  // A length-delimited field's length and the bytes it covers.
  Fault Bytes(std::string_view* out) {
    uint64_t len = 0;
    if (Fault f = Varint(&len); f != Fault::kNone) return f;
    if (len > static_cast<uint64_t>(end_ - p_)) {
      return static_cast<int64_t>(len) < 0 ? Fault::kNegativeLength : Fault::kTruncated;
    }
    *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return Fault::kNone;
  }

  // Passes over `n` bytes.
  Fault Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return Fault::kTruncated;
    p_ += n;
    return Fault::kNone;
  }

  // Passes over the value of a field of wire type 0, 1, 2 or 5 whose key was read; false for another
  // wire type (groups are the caller's).
  bool SkipScalar(int wire_type, Fault* fault) {
    switch (wire_type) {
      case kVarint: {
        uint64_t v;
        *fault = Varint(&v);
        return true;
      }
      case kFixed64:
        *fault = Skip(8);
        return true;
      case kFixed32:
        *fault = Skip(4);
        return true;
      case kBytes: {
        std::string_view b;
        *fault = Bytes(&b);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  Fault LongVarint(uint64_t* v) {
    uint64_t x = 0;
    // Ten bytes at the most, the tenth giving bit 63 only.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return Fault::kTruncated;
      const uint8_t b = *p_++;
      x |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        *v = x;
        return Fault::kNone;
      }
    }
    return Fault::kOverflow;
  }

  const uint8_t* p_;
  const uint8_t* begin_;
  const uint8_t* end_;
};

}  // namespace ostrel::protowire
