// JSON text into compact documents, in one pass over the text: a strict reader of the grammar that
// writes the document as it goes, scanning strings 16 bytes at a time and validating the UTF-8 of
// those that are not ASCII (with simdjson's validator). Whatever it does not take as it stands (an
// error of any kind, a top-level scalar, a duplicate key, too deep nesting, invalid UTF-8) goes to the
// engine's JSON reader instead, so that acceptance and error texts are exactly that reader's.

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/memory.h"
#include "internal/core/text.h"
#include "internal/core/utf8.h"
#include "pexo/util/doc.h"
#include "pexo/util/doc_internal.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::util {
namespace {

// The reads of strings may go up to this many bytes beyond the text's end.
constexpr size_t kPadding = 16;
// A padded copy of a text up to this size is kept between calls on one thread.
constexpr size_t kRetainBytes = size_t{4} << 20;
// From this size on, a text's scratch is handed back to the system once the document is built.
constexpr size_t kTrimBytes = size_t{32} << 20;

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

#if defined(__SANITIZE_ADDRESS__)
#define PEXO_DOC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEXO_DOC_ASAN 1
#endif
#endif

// Whether the kPadding bytes after the text may be read in place: those in the page of its last byte
// (pages are at least 4 KiB) can be, whatever they hold; the reader never depends on them. Not under
// the address sanitizer, which sees reads beyond the text's allocation. Small texts are always copied
// (into a buffer kept for the next call).
bool PaddingReadable(std::string_view text) {
#if defined(PEXO_DOC_ASAN)
  static_cast<void>(text);
  return false;
#else
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kInPlaceFrom = size_t{1} << 20;
  const uintptr_t end = reinterpret_cast<uintptr_t>(text.data()) + text.size();
  return text.size() >= kInPlaceFrom && (end - 1) / kPage == (end + kPadding - 1) / kPage;
#endif
}

// The string whose text starts at p (after its opening quote), when it is plain: no escape, no control
// character, a closing quote before `end`. *len is its length and *ascii tells whether all its bytes
// are ASCII. False for anything else, which the careful reading sorts out. Reads 16 bytes at a time,
// up to 15 bytes beyond the text's end; never depends on the bytes beyond it when kBounded, and
// otherwise stops at the zero byte that follows the text.
template <bool kBounded>
[[gnu::always_inline]] inline bool PlainString(const char* p, const char* end, size_t* len, bool* ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  int high = 0;
  for (const char* q = p;; q += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));
    const int m = _mm_movemask_epi8(hit);
    const int h = _mm_movemask_epi8(x);
    if (m != 0) {
      const int at = __builtin_ctz(m);
      if ((kBounded && q + at >= end) || q[at] != '"') return false;
      *len = static_cast<size_t>(q - p) + static_cast<size_t>(at);
      *ascii = (high | (h & ((1 << at) - 1))) == 0;
      return true;
    }
    if (kBounded && q + 16 >= end) return false;
    high |= h;
  }
#else
  bool high = false;
  for (const char* q = p; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      *len = static_cast<size_t>(q - p);
      *ascii = !high;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
    high |= c >= 0x80;
  }
  return false;
#endif
}

// The string whose text starts at p (after its opening quote), when it is plain ASCII: no escape, no
// control character, no byte above 0x7F and a closing quote before `end`; *len is its length. False
// for anything else. Reads as PlainString does.
template <bool kBounded>
[[gnu::always_inline]] inline bool AsciiString(const char* p, const char* end, size_t* len) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  for (const char* q = p;; q += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed bytes below ' ': control characters and the bytes above 0x7F.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    const int m = _mm_movemask_epi8(hit);
    if (m != 0) {
      const int at = __builtin_ctz(m);
      if ((kBounded && q + at >= end) || q[at] != '"') return false;
      *len = static_cast<size_t>(q - p) + static_cast<size_t>(at);
      return true;
    }
    if (kBounded && q + 16 >= end) return false;
  }
#else
  bool ascii = true;
  return PlainString<kBounded>(p, end, len, &ascii) && ascii;
#endif
}

// A key's length and first 8 bytes (those past the key masked off), for telling keys apart at a
// glance. `k` must have 8 readable bytes.
[[gnu::always_inline]] inline uint64_t KeyPrint(const void* k, size_t len) {
  static constexpr uint64_t kLowBytes[9] = {
      0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFull, 0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFull, ~uint64_t{0}};
  uint64_t w;
  std::memcpy(&w, k, 8);
  return (w & kLowBytes[len < 8 ? len : 8]) ^ (static_cast<uint64_t>(len) << 56);
}

// One of 64 bits for a key print.
[[gnu::always_inline]] inline uint64_t PrintBit(uint64_t print) {
  return uint64_t{1} << ((print * 0x9E3779B97F4A7C15ull) >> 58);
}

// Whether no key among the entries [from, to) (keys at the even places) of the document at `base` is
// `key`.
[[gnu::noinline]] bool KeyIsNew(const uint8_t* base, const uint32_t* from, const uint32_t* to, std::string_view key) {
  for (const uint32_t* e = from; e < to; e += 2) {
    if (doc_detail::ReadText(base + *e) == key) return false;
  }
  return true;
}

// The value of a literal's 4 bytes.
constexpr uint32_t Word4(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

[[gnu::always_inline]] inline uint32_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

}  // namespace

// Reads JSON text into a DocBuilder, writing into the builder's buffers directly.
class DocTextReader {
 public:
  // True when the text was read; false when the engine's reader must read it, or (limited()) when the
  // document would take more than `max_bytes`.
  bool Read(std::string_view text, Native* out, size_t max_bytes = SIZE_MAX) {
    builder_.SetMaxBytes(max_bytes);
    std::shared_ptr<const Doc> doc = ReadDoc(text, builder_, true);
    builder_.SetMaxBytes(SIZE_MAX);
    if (doc == nullptr) return false;
    *out = Native::Record(std::make_shared<DocValue>(doc, doc->root().offset()));
    return true;
  }
  bool limited() const { return builder_.limited(); }

  // The document, or nullptr when the text is left to another reader (see ReadCompactDocument).
  std::shared_ptr<const Doc> ReadDoc(std::string_view text, DocBuilder& b, bool exponents) {
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first])) ++first;
    if (first == text.size() || (text[first] != '{' && text[first] != '[')) return nullptr;
    if (text.size() > 0xFFFFFFF0u) return nullptr;
    exponents_ = exponents;
    const char* base = text.data();
    const bool in_place = PaddingReadable(text);
    if (!in_place) {
      // The copy ends in zero bytes, which no rule of the grammar takes: the parse then needs no test
      // of the text's end.
      if (text.size() + kPadding > copy_size_) {
        copy_.reset(new char[text.size() + kPadding]);
        copy_size_ = text.size() + kPadding;
      }
      std::memcpy(copy_.get(), text.data(), text.size());
      std::memset(copy_.get() + text.size(), 0, kPadding);
      base = copy_.get();
    }
    // Documents come out about the size of their text, a little larger when it has little white
    // space: room for that is reserved (pages never written cost nothing) so that the buffer is mostly
    // not copied while it grows.
    b.Reset(text.size() + text.size() / 16 + 64);
    end_ = base + text.size();
    const bool ok = (in_place ? Parse<true>(b, base + first) : Parse<false>(b, base + first)) && !b.overflowed();
    std::shared_ptr<const Doc> doc = ok ? b.Finish() : nullptr;
    if (text.size() > kRetainBytes) {
      b.ReleaseScratch();
      std::string().swap(scratch_);
      std::vector<Frame>().swap(frames_);
      if (copy_size_ > kRetainBytes) {
        copy_.reset();
        copy_size_ = 0;
      }
      // The scratch of a text this large grew through blocks that were freed into the heap (below the
      // C library's rising bound for blocks of their own; into tcmalloc's page heap), where they stay
      // unless handed back: a fifth of the text kept after the document is built.
      if (text.size() >= kTrimBytes) ostrel::ReleaseFreeMemoryNow();
    }
    return doc;
  }

 private:
  // An open container, with what to restore in the one around it when it closes.
  struct Frame {
    uint32_t start;       // where its first member begins in the document
    uint32_t first;       // its first entry in the builder's members
    uint64_t outer_seen;  // the print bits of the keys of the object around it
    char outer_closer;    // what closes the container around it
  };

  // The most that one member (a key of up to 32 bytes and a value other than a longer string, number
  // text or container) writes, block copies included.
  static constexpr size_t kMemberRoom = 80;

  // The parse keeps its place in the text, the text's end, and its places in the builder's buffers
  // in locals: the bytes it writes may alias any memory, so places kept in the builder itself would
  // be reloaded after every write. Containers are closed here too, but for objects that carry an
  // index, which go out to the builder (CloseObject) with the places stored back, as do long number
  // texts and the growing of buffers. With kBounded the text's end is tested before every byte read;
  // otherwise the text is followed by zero bytes (see ReadDoc), which end every rule.
  template <bool kBounded>
  bool Parse(DocBuilder& b, const char* p) {
    const char* const end = end_;
    uint8_t* base;  // the document
    size_t at;      // where the next byte goes
    size_t limit;   // the end of the room for bytes
    uint32_t* ms;   // the members
    size_t mi;      // where the next entry goes
    size_t mroom;   // the end of the room for entries
    const auto load = [&]() __attribute__((always_inline)) {
      base = b.data_;
      at = b.size_;
      limit = b.cap_ - DocBuilder::kSlack;
      ms = b.members_;
      mi = b.nmembers_;
      mroom = b.members_room_;
    };
    const auto store = [&]() __attribute__((always_inline)) {
      b.size_ = at;
      b.nmembers_ = mi;
    };
    // Room for `bytes` more bytes and `entries` more entries.
    // False when the builder's bound would be passed: the parse then gives the document up.
    const auto room = [&](size_t bytes, size_t entries) __attribute__((always_inline)) {
      if (at + bytes > limit || mi + entries > mroom) [[unlikely]] {
        store();
        const bool made = b.MakeRoom(bytes, entries);
        load();
        return made;
      }
      return true;
    };
    const auto skip_space = [&]() __attribute__((always_inline)) {
      if constexpr (kBounded) {
        while (static_cast<unsigned char>(*p) <= ' ' && p < end && IsSpace(*p)) ++p;
      } else {
        while (static_cast<unsigned char>(*p) <= ' ' && IsSpace(*p)) ++p;
      }
    };
    // A string's text (p at its opening quote); p goes past its closing quote. False for any error.
    const auto string_text = [&](std::string_view & out, bool& padded) __attribute__((always_inline)) {
      const char* text = p + 1;
      size_t len;
      if (AsciiString<kBounded>(text, end, &len)) [[likely]] {
        p = text + len + 1;
        out = std::string_view(text, len);
        padded = true;
        return true;
      }
      const Text t = OtherString<kBounded>(p, end);
      p = t.next;
      out = std::string_view(t.data, t.size);
      padded = t.padded;
      return t.ok;
    };

    load();
    Frame* frames = frames_.data();
    size_t nframes = frames_.size();
    size_t depth = 0;
    uint64_t seen = 0;  // the print bits of the keys of the innermost object
    char closer = 0;    // what closes the innermost container

  value:
    // A value starts at p, with room for it and its entry. Strings, the most common, are told first.
    if (kBounded && p >= end) return false;
    if (*p == '"') goto string_value;
    switch (*p) {
      case '"':
      string_value : {
        std::string_view s;
        bool padded;
        if (!string_text(s, padded)) return false;
        if (padded && s.size() <= 32) [[likely]] {
          ms[mi++] = static_cast<uint32_t>(at);
          base[at] = DocBuilder::kStringTagByte;
          base[at + 1] = static_cast<uint8_t>(s.size());
          std::memcpy(base + at + 2, s.data(), 16);
          if (s.size() > 16) std::memcpy(base + at + 18, s.data() + 16, 16);
          at += 2 + s.size();
        } else {
          if (!room(s.size() + 16, 0)) return false;
          ms[mi++] = static_cast<uint32_t>(at);
          base[at] = DocBuilder::kStringTagByte;
          at = PutVarint(base, at + 1, s.size());
          std::memcpy(base + at, s.data(), s.size());
          at += s.size();
        }
        goto after_value;
      }
      case '{':
      case '[': {
        if (depth == nframes) [[unlikely]] {
          if (depth >= static_cast<size_t>(kMaxNestingDepth)) return false;
          frames_.resize(std::min<size_t>(std::max<size_t>(2 * nframes, 64), kMaxNestingDepth));
          frames = frames_.data();
          nframes = frames_.size();
        }
        frames[depth++] = Frame{static_cast<uint32_t>(at), static_cast<uint32_t>(mi), seen, closer};
        closer = *p == '{' ? '}' : ']';
        ++p;
        skip_space();
        if (kBounded && p >= end) return false;
        if (*p == closer) {
          ++p;
          goto close;
        }
        if (closer == '}') {
          seen = 0;
          if (!room(kMemberRoom, 2)) return false;
          goto key;
        }
        if (!room(kMemberRoom, 1)) return false;
        goto value;
      }
      case 't':
        if ((kBounded && end - p < 4) || Load4(p) != Word4("true")) return false;
        ms[mi++] = static_cast<uint32_t>(at);
        base[at++] = DocBuilder::kTrueTagByte;
        p += 4;
        goto after_value;
      case 'f':
        if ((kBounded && end - p < 5) || Load4(p + 1) != Word4("alse")) return false;
        ms[mi++] = static_cast<uint32_t>(at);
        base[at++] = DocBuilder::kFalseTagByte;
        p += 5;
        goto after_value;
      case 'n':
        if ((kBounded && end - p < 4) || Load4(p) != Word4("null")) return false;
        ms[mi++] = static_cast<uint32_t>(at);
        base[at++] = DocBuilder::kNullTagByte;
        p += 4;
        goto after_value;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // A number in one pass over its text: the grammar, and the value of an integer of up to 18
        // digits (whose text is then its shortest form, kept in binary). What may follow it is
        // checked after the value. Long numbers and ones with an exponent are also checked for their
        // magnitude.
        const char* q = p;
        const bool neg = *q == '-';
        if (neg) ++q;
        const auto digit = [&]() __attribute__((always_inline)) { return (!kBounded || q < end) && IsDigit(*q); };
        if (!digit()) return false;
        const char* digits = q;
        uint64_t v = 0;
        if (*q == '0') {
          ++q;
        } else {
          while (digit()) v = v * 10 + static_cast<uint64_t>(*q++ - '0');
        }
        const size_t ndigits = static_cast<size_t>(q - digits);
        bool plain = true;
        if ((!kBounded || q < end) && *q == '.') {
          plain = false;
          ++q;
          if (!digit()) return false;
          while (digit()) ++q;
        }
        bool exponent = false;
        if ((!kBounded || q < end) && (*q == 'e' || *q == 'E')) {
          plain = false;
          exponent = true;
          ++q;
          if ((!kBounded || q < end) && (*q == '+' || *q == '-')) ++q;
          if (!digit()) return false;
          while (digit()) ++q;
        }
        const std::string_view tok(p, static_cast<size_t>(q - p));
        p = q;
        // "-0" is kept as its text: its integer's own text is "0".
        if (plain && ndigits <= 18 && !(neg && v == 0)) [[likely]] {
          ms[mi++] = static_cast<uint32_t>(at);
          at = PutInt(base, at, neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
          goto after_value;
        }
        if (exponent || tok.size() > 300) {
          if (!exponents_ || !ValidateJSONNumber(tok).has_value()) return false;
        }
        store();
        if (plain) {
          b.Number(tok);  // 19 digits and more: the builder keeps those that fit in binary
        } else {
          b.NumberText(tok);
        }
        load();
        goto after_value;
      }
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        skip_space();
        goto value;
      default:
        return false;
    }

  key:
    // A key starts at p (after white space), with room for the member.
    {
      if (kBounded && p >= end) return false;
      if (*p != '"') [[unlikely]] {
        if (!IsSpace(*p)) return false;
        skip_space();
        if ((kBounded && p >= end) || *p != '"') return false;
      }
      std::string_view k;
      bool padded;
      if (!string_text(k, padded)) return false;
      const void* bytes;
      if (padded && k.size() <= 32) [[likely]] {
        ms[mi++] = static_cast<uint32_t>(at);
        base[at] = static_cast<uint8_t>(k.size());
        std::memcpy(base + at + 1, k.data(), 16);
        if (k.size() > 16) std::memcpy(base + at + 17, k.data() + 16, 16);
        at += 1 + k.size();
        bytes = k.data();
      } else {
        if (!room(k.size() + kMemberRoom, 0)) return false;
        ms[mi++] = static_cast<uint32_t>(at);
        at = PutVarint(base, at, k.size());
        std::memcpy(base + at, k.data(), k.size());
        bytes = base + at;  // the document has room after the key
        at += k.size();
      }
      // Keys are told apart as they come (objects of kIndexFrom members or more are checked by
      // their index when they close): a print bit met before means a closer look at the earlier
      // keys.
      const uint64_t bit = PrintBit(KeyPrint(bytes, k.size()));
      if (seen & bit) [[unlikely]] {
        const size_t from = frames[depth - 1].first;
        if (mi - 1 - from < 2 * doc_detail::kIndexFrom && !KeyIsNew(base, ms + from, ms + mi - 1, k)) return false;
      }
      seen |= bit;
      if ((kBounded && p >= end) || *p != ':') [[unlikely]] {
        skip_space();
        if ((kBounded && p >= end) || *p != ':') return false;
      }
      ++p;
      goto value;
    }

  after_value:
    // A value ended before p, inside a container.
    {
      if (kBounded && p >= end) return false;
      char c = *p;
      if (static_cast<unsigned char>(c) <= ' ') {
        skip_space();
        if (kBounded && p >= end) return false;
        c = *p;
      }
      ++p;
      if (c == ',') {
        if (closer == '}') {
          if (!room(kMemberRoom, 2)) return false;
          goto key;
        }
        if (!room(kMemberRoom, 1)) return false;
        goto value;
      }
      if (c != closer) return false;
    }

  close:
    // The innermost container ends before p: its header and table are written here, but for objects
    // that have an index.
    {
      const Frame f = frames[--depth];
      const auto header = static_cast<uint32_t>(at);
      const size_t n = mi - f.first;  // entries
      const bool object = closer == '}';
      if (object && n >= 2 * doc_detail::kIndexFrom) [[unlikely]] {
        store();
        if (b.CloseObject(f.start, f.first, true, nullptr) == DocBuilder::kDuplicateKey) return false;
        load();
      } else {
        const uint32_t span = header - f.start;
        const int w = span <= 0xFF ? 0 : span <= 0xFFFF ? 1 : 2;
        const size_t width = size_t{1} << w;
        if (!room(11 + n * width + doc_detail::kTableOverrun, 0)) return false;
        base[at] = static_cast<uint8_t>((object ? doc_detail::kFirstObjectTag : doc_detail::kFirstArrayTag) + w);
        at = PutVarint(base, at + 1, object ? n / 2 : n);
        doc_detail::WriteTable(base + at, header, ms + f.first, n, width);
        at += n * width;
        mi = f.first;
      }
      seen = f.outer_seen;
      closer = f.outer_closer;
      if (depth == 0) {
        store();
        b.root_ = header;
        skip_space();
        return p == end;
      }
      ms[mi++] = header;
      goto after_value;
    }
  }

  // A string's text: in the input and followed by readable bytes (padded), or unescaped into
  // scratch_; `next` is past its closing quote. Not ok for any error.
  struct Text {
    const char* data;
    size_t size;
    bool padded;
    bool ok;
    const char* next = nullptr;
  };

  // A string that AsciiString did not take (p at its opening quote): plain with other than ASCII
  // bytes (validated as UTF-8), or with escapes. Out of line, so that the parse's place stays in a
  // register.
  template <bool kBounded>
  [[gnu::noinline]] Text OtherString(const char* p, const char* end) {
    const char* text = p + 1;
    size_t len = 0;
    bool ascii = true;
    if (PlainString<kBounded>(text, end, &len, &ascii)) {
      if (!ascii && !simdjson::validate_utf8(text, len)) return Text{nullptr, 0, false, false};
      return Text{text, len, true, true, text + len + 1};
    }
    std::string_view out;
    const bool ok = EscapedString(p, end, &out);
    return Text{out.data(), out.size(), false, ok, p};
  }

  // A length (LEB128) at base + at; the place after it.
  [[gnu::always_inline]] static size_t PutVarint(uint8_t* base, size_t at, uint64_t v) {
    while (v >= 0x80) {
      base[at++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    base[at++] = static_cast<uint8_t>(v);
    return at;
  }

  // An integer node at base + at, in the fewest bytes; the place after it.
  [[gnu::always_inline]] static size_t PutInt(uint8_t* base, size_t at, int64_t v) {
    uint8_t* w = base + at;
    if (v >= INT8_MIN && v <= INT8_MAX) [[likely]] {
      w[0] = DocBuilder::kInt8TagByte;
      w[1] = static_cast<uint8_t>(static_cast<int8_t>(v));
      return at + 2;
    }
    if (v >= INT16_MIN && v <= INT16_MAX) {
      w[0] = DocBuilder::kInt16TagByte;
      const auto x = static_cast<int16_t>(v);
      std::memcpy(w + 1, &x, 2);
      return at + 3;
    }
    if (v >= INT32_MIN && v <= INT32_MAX) {
      w[0] = DocBuilder::kInt32TagByte;
      const auto x = static_cast<int32_t>(v);
      std::memcpy(w + 1, &x, 4);
      return at + 5;
    }
    w[0] = DocBuilder::kInt64TagByte;
    std::memcpy(w + 1, &v, 8);
    return at + 9;
  }

  // The string at p when it has escapes or is not plain: its text unescaped into scratch_. False for
  // any error (including ones that the plain reading left alone).
  [[gnu::noinline]] bool EscapedString(const char*& at, const char* end, std::string_view* out) {
    const char* text = at + 1;
    const char* q = text;
    while (q < end && *q != '"') q += *q == '\\' ? 2 : 1;
    if (q >= end) return false;
    const size_t len = static_cast<size_t>(q - text);
    if (!simdjson::validate_utf8(text, len)) return false;
    at = q + 1;
    scratch_.clear();
    const char* p = text;
    const char* e = text + len;
    while (p < e) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20) return false;
      if (c != '\\') {
        scratch_ += *p++;
        continue;
      }
      ++p;
      if (p >= e) return false;
      if (*p == 'u') {
        // A lone surrogate half is U+FFFD.
        const ostrel::UEscape u = ostrel::ReadUEscape(std::string_view(p + 1, static_cast<size_t>(e - p - 1)));
        if (u.rune < 0) return false;
        ostrel::AppendRune(scratch_, u.lone_surrogate ? 0xFFFD : static_cast<uint32_t>(u.rune));
        p += 1 + u.len;
        continue;
      }
      const int b = ostrel::UnescapeJSONChar(*p);
      if (b < 0) return false;
      scratch_ += static_cast<char>(b);
      ++p;
    }
    *out = scratch_;
    return true;
  }

  const char* end_ = nullptr;
  bool exponents_ = true;
  DocBuilder builder_;
  std::unique_ptr<char[]> copy_;
  size_t copy_size_ = 0;
  std::string scratch_;
  std::vector<Frame> frames_;
};

namespace {

DocTextReader& ThreadReader() {
  thread_local DocTextReader reader;
  return reader;
}

}  // namespace

std::shared_ptr<const Doc> ReadCompactDocument(std::string_view text, DocBuilder& builder,
                                               bool numbers_with_exponents) {
  return ThreadReader().ReadDoc(text, builder, numbers_with_exponents);
}

ostrel::Status UnmarshalJSONCompact(std::string_view data, Native* out) {
  if (ThreadReader().Read(data, out)) return ostrel::OkStatus();
  Native plain;
  OSTREL_RETURN_IF_ERROR(UnmarshalJSON(data, &plain));
  *out = Compact(plain);
  return ostrel::OkStatus();
}

ostrel::Status UnmarshalCompact(std::string_view data, Native* out) {
  std::string_view text = data;
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  if (ThreadReader().Read(text, out)) return ostrel::OkStatus();
  Native plain;
  OSTREL_RETURN_IF_ERROR(Unmarshal(data, &plain));
  *out = Compact(plain);
  return ostrel::OkStatus();
}

const ostrel::Error& ErrDataTooLarge() {
  static const auto* e = new ostrel::Error("data takes more memory than its bound");
  return *e;
}

ostrel::Status UnmarshalBounded(std::string_view data, Native* out, size_t max_bytes, bool yaml) {
  std::string_view text = data;
  if (yaml && text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  DocTextReader& reader = ThreadReader();
  if (reader.Read(text, out, max_bytes)) return ostrel::OkStatus();
  if (reader.limited()) return ostrel::Unexpected(ErrDataTooLarge());
  // The engine's readers build plain values first, several times the text in memory.
  if (data.size() > max_bytes / (yaml ? kPlainBytesPerYAMLByte : kPlainBytesPerTextByte)) {
    return ostrel::Unexpected(ErrDataTooLarge());
  }
  Native plain;
  OSTREL_RETURN_IF_ERROR(yaml ? Unmarshal(data, &plain) : UnmarshalJSON(data, &plain));
  *out = Compact(plain);
  return ostrel::OkStatus();
}

}  // namespace pexo::util
