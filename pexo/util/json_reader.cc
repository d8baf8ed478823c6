// The JSON reader: a recursive-descent parser over a byte range whose depth is bounded by
// kMaxNestingDepth. Strings are scanned in runs of plain bytes and copied once; numbers are checked
// and kept as their text.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <istream>
#include <memory>
#include <unordered_set>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"
#include "pexo/util/util_internal.h"

namespace pexo::util {

const ostrel::Error& ErrEOF() {
  static const auto* err = new ostrel::Error("EOF");
  return *err;
}

const ostrel::Error& ErrUnexpectedEOF() {
  static const auto* err = new ostrel::Error("unexpected EOF");
  return *err;
}

ostrel::Error NewLimitError(std::string text) { return ostrel::Error(std::make_shared<LimitError>(std::move(text))); }

const LimitError* AsLimitError(const ostrel::Error& err) { return ostrel::As<LimitError>(err); }

namespace {

using ostrel::Error;
using ostrel::OkStatus;
using ostrel::Status;
using ostrel::Unexpected;

// Bytes a string can hold unescaped and that need no UTF-8 check.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The character as the messages show it: 'x', or an escaped form for quotes and unprintable bytes.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = ostrel::Quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

std::string Abbreviate(std::string_view text) {
  if (text.size() <= 40) return std::string(text);
  return std::string(text.substr(0, 40)) + "...";
}

// Checks the magnitude of a number whose grammar is already known to be right.
Status CheckMagnitude(std::string_view text) {
  const detail::DecimalShape shape = detail::ShapeOf(text);
  if (shape.zero) return OkStatus();  // zero, whatever its exponent
  // value = mantissa × 10^adjusted; its binary exponent e is the one of m × 2^e with 0.5 ≤ |m| < 1.
  const double log2v = static_cast<double>(shape.adjusted) * 3.321928094887362 + std::log2(shape.mantissa);
  const double e = std::floor(log2v) + 1;
  if (e > 100000 || e < -100000) {
    return Unexpected(ostrel::Errorf("json: number out of range: %s", Abbreviate(text)));
  }
  return OkStatus();
}

class Parser {
 public:
  Parser(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

  const char* pos() const { return p_; }
  bool hit_end() const { return hit_end_; }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  Status ParseValue(Native* out, int depth) {
    SkipSpace();
    if (p_ == end_) return End();
    switch (*p_) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"': {
        std::string s;
        OSTREL_RETURN_IF_ERROR(ParseString(&s));
        *out = Native::String(std::move(s));
        return OkStatus();
      }
      case 't':
        return ParseLiteral("true", Native::Bool(true), out);
      case 'f':
        return ParseLiteral("false", Native::Bool(false), out);
      case 'n':
        return ParseLiteral("null", Native(), out);
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          std::string_view text;
          OSTREL_RETURN_IF_ERROR(ParseNumber(&text));
          *out = Native::Number(std::string(text));
          return OkStatus();
        }
        return Syntax(p_, "invalid character %s looking for beginning of value");
    }
  }

  // Checks one value as ParseValue reads it, with no depth bound and without building it: the
  // error ParseValue would give if it went arbitrarily deep, or none. Open arrays and objects are
  // kept on stacks of their own, a byte per open level and the keys of each open object (for the
  // duplicate-key check), so a text nested as deep as it is long takes no native stack and no more
  // memory than reading a shallow text of its size.
  Status CheckValue() {
    struct Object {
      size_t firstKey;                                              // its keys are keys[firstKey...]
      std::unique_ptr<std::unordered_set<std::string_view>> index;  // once it has many keys
    };
    std::string open;  // '{' or '[' per open level
    std::vector<Object> objects;
    std::deque<std::string> keys;  // stable references as keys come and go at the end
    auto key = [&](Object& o) -> Status {
      std::string k;
      OSTREL_RETURN_IF_ERROR(ParseKey(&k));
      constexpr size_t kIndexFrom = 16;
      bool dup = false;
      if (o.index != nullptr) {
        dup = o.index->count(k) != 0;
      } else {
        for (size_t i = o.firstKey; i < keys.size() && !dup; ++i) dup = keys[i] == k;
      }
      if (dup) return Unexpected(ostrel::Errorf("json: duplicate key %q in object", k));
      keys.push_back(std::move(k));
      if (o.index != nullptr) {
        o.index->insert(keys.back());
      } else if (keys.size() - o.firstKey > kIndexFrom) {
        o.index = std::make_unique<std::unordered_set<std::string_view>>();
        for (size_t i = o.firstKey; i < keys.size(); ++i) o.index->insert(keys[i]);
      }
      return OkStatus();
    };
    for (;;) {
      SkipSpace();
      if (p_ == end_) return End();
      bool closed = false;  // the value just read is complete
      if (*p_ == '{' || *p_ == '[') {
        const char c = *p_;
        ++p_;
        SkipSpace();
        if (p_ == end_) return End();
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          closed = true;
        } else {
          open.push_back(c);
          if (c == '{') {
            objects.push_back(Object{keys.size(), nullptr});
            OSTREL_RETURN_IF_ERROR(key(objects.back()));
          }
        }
      } else {
        Native ignored;
        OSTREL_RETURN_IF_ERROR(ParseValue(&ignored, 0));
        closed = true;
      }
      // After a complete value: close what it completes, until a member or element follows.
      while (closed) {
        if (open.empty()) return OkStatus();
        SkipSpace();
        if (p_ == end_) return End();
        const bool object = open.back() == '{';
        if (*p_ == ',') {
          ++p_;
          if (object) OSTREL_RETURN_IF_ERROR(key(objects.back()));
          closed = false;
        } else if (*p_ == (object ? '}' : ']')) {
          ++p_;
          open.pop_back();
          if (object) {
            keys.resize(objects.back().firstKey);
            objects.pop_back();
          }
        } else {
          return Syntax(p_, object ? "invalid character %s after object key:value pair"
                                   : "invalid character %s after array element");
        }
      }
    }
  }

  // Reads one token after a complete top-level value and reports it as the trailing-data error (or
  // the token's own error).
  Status TrailingToken() {
    const char* at = p_;
    std::string text;
    switch (*p_) {
      case '{':
      case '[':
        text.assign(1, *p_);
        break;
      case '"':
        OSTREL_RETURN_IF_ERROR(ParseString(&text));
        break;
      case 't':
      case 'f':
      case 'n': {
        Native ignored;
        const char* word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
        OSTREL_RETURN_IF_ERROR(ParseLiteral(word, Native(), &ignored));
        text = word;
        break;
      }
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          std::string_view num;
          OSTREL_RETURN_IF_ERROR(ParseNumber(&num));
          text.assign(num);
          break;
        }
        return Syntax(p_, "invalid character %s looking for beginning of value");
    }
    return SyntaxText(at, ostrel::Format("error: invalid character '%s' after top-level value", text));
  }

  // Scans a number literal at p_ without checking its magnitude.
  Status ScanNumber(std::string_view* text) {
    const char* start = p_;
    scanned_exponent_ = false;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return End();
    }
    if (!IsDigit(*p_)) return Syntax(p_, "invalid character %s in numeric literal");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return End();
      if (!IsDigit(*p_)) return Syntax(p_, "invalid character %s after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      scanned_exponent_ = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return End();
      if (!IsDigit(*p_)) return Syntax(p_, "invalid character %s in exponent of numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    *text = std::string_view(start, static_cast<size_t>(p_ - start));
    return OkStatus();
  }

 private:
  Status End() {
    hit_end_ = true;
    return Unexpected(ErrUnexpectedEOF());
  }

  // `fmt` is one of this file's fixed texts, with a %s for the offending character.
  Status Syntax(const char* at, const char* fmt) { return SyntaxText(at, ostrel::Format(fmt, QuoteChar(*at))); }
  Status SyntaxText(const char* at, std::string text) {
    return Unexpected(Error(std::make_shared<JSONSyntaxError>(std::move(text), static_cast<size_t>(at - begin_))));
  }

  Status TooDeep() {
    return Unexpected(NewLimitError(ostrel::Format("json: exceeded max depth of %d", kMaxNestingDepth)));
  }

  // Reads a member's key and the colon after it; p_ is before the key, white space allowed.
  Status ParseKey(std::string* key) {
    SkipSpace();
    if (p_ == end_) return End();
    if (*p_ != '"') return Syntax(p_, "invalid character %s looking for beginning of object key string");
    OSTREL_RETURN_IF_ERROR(ParseString(key));
    SkipSpace();
    if (p_ == end_) return End();
    if (*p_ != ':') return Syntax(p_, "invalid character %s after object key");
    ++p_;
    return OkStatus();
  }

  Status ParseObject(Native* out, int depth) {
    if (depth >= kMaxNestingDepth) return TooDeep();
    ++p_;
    SkipSpace();
    if (p_ == end_) return End();
    auto map = std::make_shared<NativeMap>();
    if (*p_ == '}') {
      ++p_;
      *out = Native::MapOf(std::move(map));
      return OkStatus();
    }
    for (;;) {
      std::string key;
      OSTREL_RETURN_IF_ERROR(ParseKey(&key));
      Native* slot = map->TryInsert(std::move(key));
      if (slot == nullptr) return Unexpected(ostrel::Errorf("json: duplicate key %q in object", key));
      OSTREL_RETURN_IF_ERROR(ParseValue(slot, depth + 1));
      SkipSpace();
      if (p_ == end_) return End();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return Syntax(p_, "invalid character %s after object key:value pair");
    }
    *out = Native::MapOf(std::move(map));
    return OkStatus();
  }

  Status ParseArray(Native* out, int depth) {
    if (depth >= kMaxNestingDepth) return TooDeep();
    ++p_;
    SkipSpace();
    if (p_ == end_) return End();
    auto list = std::make_shared<NativeList>();
    if (*p_ == ']') {
      ++p_;
      *out = Native::ListOf(std::move(list));
      return OkStatus();
    }
    for (;;) {
      list->emplace_back();
      OSTREL_RETURN_IF_ERROR(ParseValue(&list->back(), depth + 1));
      SkipSpace();
      if (p_ == end_) return End();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return Syntax(p_, "invalid character %s after array element");
    }
    *out = Native::ListOf(std::move(list));
    return OkStatus();
  }

  Status ParseNumber(std::string_view* text) {
    OSTREL_RETURN_IF_ERROR(ScanNumber(text));
    // Short literals cannot leave the bounds; only long ones or those with an exponent are measured.
    if (text->size() > 300 || scanned_exponent_) {
      OSTREL_RETURN_IF_ERROR(CheckMagnitude(*text));
    }
    return OkStatus();
  }

  Status ParseLiteral(std::string_view word, Native value, Native* out) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return End();
      if (*p_ != word[i]) {
        return SyntaxText(p_, ostrel::Format("invalid character %s in literal %s (expecting %s)", QuoteChar(*p_), word,
                                             QuoteChar(word[i])));
      }
    }
    *out = std::move(value);
    return OkStatus();
  }

  // Reads the four hex digits after "\u"; p_ is at the first of them.
  Status ReadHex4(uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return End();
      const int h = ostrel::HexDigitValue(*p_);
      if (h < 0) return Syntax(p_, "invalid character %s in \\u hexadecimal character escape");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    *out = v;
    return OkStatus();
  }

  // Checks the UTF-8 sequence at p_ and steps over it.
  Status StepUTF8() {
    const size_t n = ostrel::ValidUTF8Length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    if (n == 0) {
      return Unexpected(
          ostrel::Errorf("json: invalid UTF-8 in string at offset %d", static_cast<int64_t>(p_ - begin_)));
    }
    p_ += n;
    return OkStatus();
  }

  Status ParseString(std::string* out) {
    ++p_;  // the opening quote
    const char* start = p_;
    for (;;) {
      while (p_ < end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return End();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out->assign(start, static_cast<size_t>(p_ - start));
        ++p_;
        return OkStatus();
      }
      if (c == '\\') break;
      if (c < 0x20) return Syntax(p_, "invalid character %s in string literal");
      OSTREL_RETURN_IF_ERROR(StepUTF8());
    }
    // Escapes: copy what was scanned and continue byte by byte.
    out->assign(start, static_cast<size_t>(p_ - start));
    for (;;) {
      if (p_ == end_) return End();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return OkStatus();
      }
      if (c < 0x20) return Syntax(p_, "invalid character %s in string literal");
      if (c >= 0x80) {
        const char* from = p_;
        OSTREL_RETURN_IF_ERROR(StepUTF8());
        out->append(from, static_cast<size_t>(p_ - from));
        continue;
      }
      if (c != '\\') {
        const char* from = p_;
        while (p_ < end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
        out->append(from, static_cast<size_t>(p_ - from));
        continue;
      }
      ++p_;
      if (p_ == end_) return End();
      if (*p_ == 'u') {
        ++p_;
        // A high surrogate pairs with an immediately following low one; a lone half is U+FFFD.
        const ostrel::UEscape u = ostrel::ReadUEscape(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (u.rune < 0) {
          uint32_t ignored = 0;
          OSTREL_RETURN_IF_ERROR(ReadHex4(&ignored));  // names the digit at fault
        }
        ostrel::AppendRune(*out, u.lone_surrogate ? 0xFFFD : static_cast<uint32_t>(u.rune));
        p_ += u.len;
        continue;
      }
      const int e = ostrel::UnescapeJSONChar(*p_);
      if (e < 0) return Syntax(p_, "invalid character %s in string escape code");
      *out += static_cast<char>(e);
      ++p_;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool hit_end_ = false;
  bool scanned_exponent_ = false;
};

}  // namespace

Status ValidateJSONNumber(std::string_view text) {
  if (text.empty()) return Unexpected(ostrel::Errorf("json: invalid number literal %q", text));
  Parser p(text.data(), text.data() + text.size());
  std::string_view scanned;
  if (!p.ScanNumber(&scanned).has_value() || scanned.size() != text.size()) {
    return Unexpected(ostrel::Errorf("json: invalid number literal %q", Abbreviate(text)));
  }
  return CheckMagnitude(text);
}

Status CheckJSON(std::string_view data) {
  Parser p(data.data(), data.data() + data.size());
  p.SkipSpace();
  if (p.pos() == data.data() + data.size()) return Unexpected(ErrEOF());
  OSTREL_RETURN_IF_ERROR(p.CheckValue());
  p.SkipSpace();
  if (p.pos() == data.data() + data.size()) return OkStatus();
  return p.TrailingToken();
}

Status UnmarshalJSON(std::string_view data, Native* out) {
  Parser p(data.data(), data.data() + data.size());
  p.SkipSpace();
  if (p.pos() == data.data() + data.size()) return Unexpected(ErrEOF());
  if (Status st = p.ParseValue(out, 0); !st) {
    // Past the depth bound the text may still be at fault: its own error wins over the bound.
    if (AsLimitError(st.error()) != nullptr) {
      *out = Native();
      OSTREL_RETURN_IF_ERROR(CheckJSON(data));
    }
    return st;
  }
  p.SkipSpace();
  if (p.pos() == data.data() + data.size()) return OkStatus();
  return p.TrailingToken();
}

// JSONDecoder.

JSONDecoder::JSONDecoder(std::string_view data) : data_(data) {}

JSONDecoder::JSONDecoder(std::istream& in) : in_(&in), at_eof_(false) {}

bool JSONDecoder::Fill() {
  if (at_eof_) return false;
  // Drop what was consumed, then read at least as much again as is buffered, so that re-reading a
  // long value from its start costs amortised linear time.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    dropped_ += pos_;
    pos_ = 0;
  }
  const size_t want = std::max<size_t>(64 * 1024, buf_.size());
  const size_t old = buf_.size();
  buf_.resize(old + want);
  in_->read(buf_.data() + old, static_cast<std::streamsize>(want));
  const auto got = static_cast<size_t>(in_->gcount());
  buf_.resize(old + got);
  if (got < want) at_eof_ = true;
  data_ = buf_;
  return got > 0;
}

void JSONDecoder::SkipSpace() {
  for (;;) {
    while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
    if (pos_ < data_.size() || !Fill()) return;
  }
}

bool JSONDecoder::More() {
  SkipSpace();
  return pos_ < data_.size();
}

Status JSONDecoder::Decode(Native* out) {
  SkipSpace();
  if (pos_ == data_.size()) return Unexpected(ErrEOF());
  for (;;) {
    Parser p(data_.data() + pos_, data_.data() + data_.size());
    Status st = p.ParseValue(out, 0);
    const bool at_end = p.pos() == data_.data() + data_.size();
    // A value cut off by the end of what is buffered, or a number that may continue, needs more input.
    if (!at_eof_ && ((!st.has_value() && p.hit_end()) || (st.has_value() && at_end && out->is_number()))) {
      if (Fill() || !st.has_value()) continue;
    }
    if (!st.has_value()) return st;
    pos_ = static_cast<size_t>(p.pos() - data_.data());
    return OkStatus();
  }
}

}  // namespace pexo::util
