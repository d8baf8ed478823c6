// JSON text into compact documents, in one pass over the text: a strict reader of the grammar that
// writes the document as it goes, scanning strings 16 bytes at a time and validating the UTF-8 of
// those that are not ASCII (with simdjson's validator). Whatever it does not take as it stands (an
// error of any kind, a top-level scalar, a duplicate key, too deep nesting, invalid UTF-8) goes to the
// engine's JSON reader instead, so that acceptance and error texts are exactly that reader's.
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "internal/core/text.h"
#include "internal/core/utf8.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::util {
namespace {

// The reads of strings may go up to this many bytes beyond the text's end.
constexpr size_t kPadding = 16;
// A padded copy of a text up to this size is kept between calls on one thread.
constexpr size_t kRetainBytes = size_t{4} << 20;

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
// up to 15 bytes beyond the text's end; never depends on the bytes beyond it.
inline bool PlainString(const char* p, const char* end, size_t* len, bool* ascii) {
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
      if (q + at >= end || q[at] != '"') return false;
      *len = static_cast<size_t>(q - p) + static_cast<size_t>(at);
      *ascii = (high | (h & ((1 << at) - 1))) == 0;
      return true;
    }
    if (q + 16 >= end) return false;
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

class Reader {
 public:
  // True when the text was read; false when the engine's reader must read it.
  bool Read(std::string_view text, Native* out) {
    std::shared_ptr<const Doc> doc = ReadDoc(text, builder_, true);
    if (doc == nullptr) return false;
    *out = Native::Record(std::make_shared<DocValue>(doc, doc->root().offset()));
    return true;
  }

  // The document, or nullptr when the text is left to another reader (see ReadCompactDocument).
  std::shared_ptr<const Doc> ReadDoc(std::string_view text, DocBuilder& b, bool exponents) {
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first])) ++first;
    if (first == text.size() || (text[first] != '{' && text[first] != '[')) return nullptr;
    if (text.size() > 0xFFFFFFF0u) return nullptr;
    exponents_ = exponents;
    const char* base = text.data();
    if (!PaddingReadable(text)) {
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
    const bool ok = Parse(b, base + first) && !b.overflowed();
    std::shared_ptr<const Doc> doc = ok ? b.Finish() : nullptr;
    if (text.size() > kRetainBytes) {
      b.ReleaseScratch();
      std::string().swap(scratch_);
      if (copy_size_ > kRetainBytes) {
        copy_.reset();
        copy_size_ = 0;
      }
    }
    return doc;
  }

 private:
  // The parse keeps its place and the text's end in locals (the helpers below are inlined into it),
  // so that the bytes the builder writes, which may alias any memory, do not force them to be
  // reloaded after every write.

  // White space is at most ' ': one test passes over the common case of none. The byte at the end
  // may be read (the text is padded), so that test comes before the bound's.
  [[gnu::always_inline]] static void SkipSpace(const char*& p, const char* end) {
    while (static_cast<unsigned char>(*p) <= ' ' && p < end && IsSpace(*p)) ++p;
  }

  bool Parse(DocBuilder& b, const char* p) {
    const char* const end = end_;
    size_t depth = 0;  // open containers; objects_[i] tells whether the i-th is an object
    for (;;) {
      // A value starts at p.
      if (p >= end) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        if (depth >= static_cast<size_t>(kMaxNestingDepth)) return false;
        const bool object = c == '{';
        ++p;
        SkipSpace(p, end);
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          if (object) {
            b.BeginObject();
            b.EndObject();
          } else {
            b.BeginArray();
            b.EndArray();
          }
        } else {
          objects_[depth++] = object;
          if (object) {
            b.BeginObject();
            if (!ReadKey(b, p, end)) return false;
          } else {
            b.BeginArray();
          }
          continue;
        }
      } else if (!ReadScalar(b, p, end)) {
        return false;
      }
      // A value is complete: close the containers it completes.
      for (;;) {
        SkipSpace(p, end);
        if (depth == 0) return p == end;
        if (p >= end) return false;
        const bool object = objects_[depth - 1];
        const char sep = *p++;
        if (sep == ',') {
          SkipSpace(p, end);
          if (object && !ReadKey(b, p, end)) return false;
          break;
        }
        if (sep != (object ? '}' : ']')) return false;
        --depth;
        if (object) {
          if (!b.EndObject()) return false;
        } else {
          b.EndArray();
        }
      }
    }
  }

  // A key and its colon, and the space up to the value.
  [[gnu::always_inline]] bool ReadKey(DocBuilder& b, const char*& p, const char* end) {
    if (p >= end || *p != '"') return false;
    std::string_view key;
    if (ReadPlainString(p, end, &key)) [[likely]] {
      b.PaddedKey(key);
    } else {
      if (!EscapedString(p, end, &key)) return false;
      b.Key(key);
    }
    SkipSpace(p, end);
    if (p >= end || *p != ':') return false;
    ++p;
    SkipSpace(p, end);
    return true;
  }

  [[gnu::always_inline]] bool ReadScalar(DocBuilder& b, const char*& p, const char* end) {
    const char c = *p;
    if (c == '"') {
      std::string_view s;
      if (ReadPlainString(p, end, &s)) [[likely]] {
        b.PaddedString(s);
      } else {
        if (!EscapedString(p, end, &s)) return false;
        b.String(s);
      }
      return true;
    }
    if (c == '-' || IsDigit(c)) return ReadNumber(b, p, end);
    const size_t left = static_cast<size_t>(end - p);
    if (left >= 4 && std::memcmp(p, "true", 4) == 0) {
      b.Bool(true);
      p += 4;
    } else if (left >= 5 && std::memcmp(p, "false", 5) == 0) {
      b.Bool(false);
      p += 5;
    } else if (left >= 4 && std::memcmp(p, "null", 4) == 0) {
      b.Null();
      p += 4;
    } else {
      return false;
    }
    return true;
  }

  // A number in one pass over its text: the grammar, and the value of an integer of up to 18 digits
  // (whose text is then its shortest form, kept in binary). It must be followed by what may follow a
  // value. Long numbers and ones with an exponent are also checked for their magnitude.
  [[gnu::always_inline]] bool ReadNumber(DocBuilder& b, const char*& p, const char* end) {
    const char* q = p;
    const bool neg = *q == '-';
    if (neg) ++q;
    if (q >= end || !IsDigit(*q)) return false;
    const char* digits = q;
    uint64_t v = 0;
    if (*q == '0') {
      ++q;
    } else {
      while (q < end && IsDigit(*q)) v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    }
    const size_t ndigits = static_cast<size_t>(q - digits);
    bool plain = true;
    if (q < end && *q == '.') {
      plain = false;
      ++q;
      if (q >= end || !IsDigit(*q)) return false;
      while (q < end && IsDigit(*q)) ++q;
    }
    bool exponent = false;
    if (q < end && (*q == 'e' || *q == 'E')) {
      plain = false;
      exponent = true;
      ++q;
      if (q < end && (*q == '+' || *q == '-')) ++q;
      if (q >= end || !IsDigit(*q)) return false;
      while (q < end && IsDigit(*q)) ++q;
    }
    if (q < end && *q != ',' && *q != '}' && *q != ']' && !IsSpace(*q)) return false;
    const std::string_view tok(p, static_cast<size_t>(q - p));
    p = q;
    // "-0" is kept as its text: its integer's own text is "0".
    if (plain && ndigits <= 18 && !(neg && v == 0)) {
      b.Int(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
      return true;
    }
    if (exponent || tok.size() > 300) {
      if (!exponents_ || !ValidateJSONNumber(tok).has_value()) return false;
    }
    if (plain) {
      b.Number(tok);  // 19 digits and more: the builder keeps those that fit in binary
    } else {
      b.NumberText(tok);
    }
    return true;
  }

  // The string at p (its opening quote) when it has no escape: its text, in the input, with readable
  // bytes after it; p ends past its closing quote. False, with p unchanged, for anything else.
  [[gnu::always_inline]] static bool ReadPlainString(const char*& p, const char* end, std::string_view* out) {
    const char* text = p + 1;
    size_t len = 0;
    bool ascii = true;
    if (!PlainString(text, end, &len, &ascii)) return false;
    if (!ascii && !simdjson::validate_utf8(text, len)) return false;
    *out = std::string_view(text, len);
    p = text + len + 1;
    return true;
  }

  // The string at p when it has escapes or is not plain: its text unescaped into scratch_. False for
  // any error (including ones that ReadPlainString left alone).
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
  bool objects_[kMaxNestingDepth];
};

}  // namespace

std::shared_ptr<const Doc> ReadCompactDocument(std::string_view text, DocBuilder& builder,
                                               bool numbers_with_exponents) {
  thread_local Reader reader;
  return reader.ReadDoc(text, builder, numbers_with_exponents);
}

ostrel::Status UnmarshalJSONCompact(std::string_view data, Native* out) {
  thread_local Reader reader;
  if (reader.Read(data, out)) return ostrel::OkStatus();
  Native plain;
  OSTREL_RETURN_IF_ERROR(UnmarshalJSON(data, &plain));
  *out = Compact(plain);
  return ostrel::OkStatus();
}

ostrel::Status UnmarshalCompact(std::string_view data, Native* out) {
  std::string_view text = data;
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  thread_local Reader reader;
  if (reader.Read(text, out)) return ostrel::OkStatus();
  Native plain;
  OSTREL_RETURN_IF_ERROR(Unmarshal(data, &plain));
  *out = Compact(plain);
  return ostrel::OkStatus();
}

}  // namespace pexo::util
