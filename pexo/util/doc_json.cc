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
  // White space is at most ' ': one test passes over the common case of none.
  void SkipSpace(const char*& p) const {
    while (p < end_ && static_cast<unsigned char>(*p) <= ' ' && IsSpace(*p)) ++p;
  }

  bool Parse(DocBuilder& b, const char* p) {
    size_t depth = 0;  // open containers; objects_[i] tells whether the i-th is an object
    for (;;) {
      // A value starts at p.
      if (p >= end_) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        if (depth >= static_cast<size_t>(kMaxNestingDepth)) return false;
        const bool object = c == '{';
        ++p;
        SkipSpace(p);
        if (p < end_ && *p == (object ? '}' : ']')) {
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
            if (!ReadKey(b, p)) return false;
          } else {
            b.BeginArray();
          }
          continue;
        }
      } else if (!ReadScalar(b, p)) {
        return false;
      }
      // A value is complete: close the containers it completes.
      for (;;) {
        SkipSpace(p);
        if (depth == 0) return p == end_;
        if (p >= end_) return false;
        const bool object = objects_[depth - 1];
        const char sep = *p++;
        if (sep == ',') {
          SkipSpace(p);
          if (object && !ReadKey(b, p)) return false;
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
  bool ReadKey(DocBuilder& b, const char*& p) {
    if (p >= end_ || *p != '"') return false;
    std::string_view key;
    bool padded = false;
    if (!ReadString(p, &key, &padded)) return false;
    if (padded) {
      b.PaddedKey(key);
    } else {
      b.Key(key);
    }
    SkipSpace(p);
    if (p >= end_ || *p != ':') return false;
    ++p;
    SkipSpace(p);
    return true;
  }

  bool ReadScalar(DocBuilder& b, const char*& p) {
    const char c = *p;
    if (c == '"') {
      std::string_view s;
      bool padded = false;
      if (!ReadString(p, &s, &padded)) return false;
      if (padded) {
        b.PaddedString(s);
      } else {
        b.String(s);
      }
      return true;
    }
    if (c == '-' || IsDigit(c)) {
      // Integers of up to 18 digits without a leading zero, in one pass: their text is their
      // shortest form.
      const char* d = p + (c == '-' ? 1 : 0);
      if (d < end_ && *d >= '1' && *d <= '9') {
        const char* q = d;
        uint64_t v = 0;
        while (q < end_ && IsDigit(*q) && q - d < 18) v = v * 10 + static_cast<uint64_t>(*q++ - '0');
        if (q < end_ && (*q == ',' || *q == '}' || *q == ']' || IsSpace(*q))) {
          b.Int(c == '-' ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
          p = q;
          return true;
        }
      }
      const char* q = p + 1;
      while (q < end_ && (IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E' || *q == '+' || *q == '-')) ++q;
      const std::string_view tok(p, static_cast<size_t>(q - p));
      if (!NumberOK(tok, exponents_)) return false;
      b.Number(tok);
      p = q;
      return true;
    }
    const size_t left = static_cast<size_t>(end_ - p);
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

  // The number grammar, and for long numbers or ones with an exponent the magnitude bound.
  static bool NumberOK(std::string_view t, bool exponents) {
    const char* p = t.data();
    const char* e = p + t.size();
    if (p < e && *p == '-') ++p;
    if (p == e || !IsDigit(*p)) return false;
    if (*p == '0') {
      ++p;
    } else {
      while (p < e && IsDigit(*p)) ++p;
    }
    if (p < e && *p == '.') {
      ++p;
      if (p == e || !IsDigit(*p)) return false;
      while (p < e && IsDigit(*p)) ++p;
    }
    bool exponent = false;
    if (p < e && (*p == 'e' || *p == 'E')) {
      exponent = true;
      ++p;
      if (p < e && (*p == '+' || *p == '-')) ++p;
      if (p == e || !IsDigit(*p)) return false;
      while (p < e && IsDigit(*p)) ++p;
    }
    if (p != e) return false;
    if (exponent || t.size() > 300) return exponents && ValidateJSONNumber(t).has_value();
    return true;
  }

  // The string at p (its opening quote); p ends past its closing quote. Its text is in the input
  // (*padded set: readable bytes follow it) or, when it has escapes, unescaped into scratch_.
  bool ReadString(const char*& p, std::string_view* out, bool* padded) {
    const char* text = p + 1;
    size_t len = 0;
    bool ascii = true;
    if (PlainString(text, end_, &len, &ascii)) [[likely]] {
      if (!ascii && !simdjson::validate_utf8(text, len)) return false;
      *out = std::string_view(text, len);
      *padded = true;
      p = text + len + 1;
      return true;
    }
    return EscapedString(p, out);
  }

  [[gnu::noinline]] bool EscapedString(const char*& at, std::string_view* out) {
    const char* text = at + 1;
    const char* q = text;
    while (q < end_ && *q != '"') q += *q == '\\' ? 2 : 1;
    if (q >= end_) return false;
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
