// JSON text into compact documents. simdjson's first stage finds the structural characters (and
// validates UTF-8 on the way); the second stage here walks them, checks the grammar and writes the
// document. Whatever this reader does not take as it stands (an error of any kind, a top-level
// scalar, a duplicate key, too deep nesting, control characters in strings) goes to the engine's
// JSON reader instead, so that acceptance and error texts are exactly that reader's.
#include <simdjson.h>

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

// Inputs up to this size keep their buffers between calls on one thread; larger ones free them after
// the call, so that a thread that once read a huge document does not keep its memory.
constexpr size_t kRetainBytes = size_t{4} << 20;

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// simdjson's first stage over a padded copy of the input.
class Indexer {
 public:
  bool Index(std::string_view text) {
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > buf_size_) {
      buf_.reset(new char[need]);
      buf_size_ = need;
    }
    std::memcpy(buf_.get(), text.data(), text.size());
    std::memset(buf_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    if (!impl_) {
      if (simdjson::get_active_implementation()->create_dom_parser_implementation(
              std::max<size_t>(text.size(), 64), kMaxNestingDepth + 1, impl_) != simdjson::SUCCESS) {
        return false;
      }
    } else if (impl_->capacity() < text.size()) {
      if (impl_->set_capacity(text.size()) != simdjson::SUCCESS) return false;
    }
    return impl_->stage1(reinterpret_cast<const uint8_t*>(buf_.get()), text.size(), simdjson::stage1_mode::regular) ==
           simdjson::SUCCESS;
  }

  const char* buf() const { return buf_.get(); }
  // The structural positions, followed by the input length (twice).
  const uint32_t* structurals() const { return impl_->structural_indexes.get(); }
  uint32_t count() const { return impl_->n_structural_indexes; }

  void Shrink() {
    if (buf_size_ > kRetainBytes + simdjson::SIMDJSON_PADDING) {
      buf_.reset();
      buf_size_ = 0;
    }
    if (impl_ && impl_->capacity() > kRetainBytes) impl_.reset();
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t buf_size_ = 0;
  std::unique_ptr<simdjson::internal::dom_parser_implementation> impl_;
};

// Whether any of the n bytes at p is a control character or a backslash (the bytes that need a look
// at the string byte by byte).
inline bool NeedsCare(const char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;                                // bytes below 0x20
    const uint64_t bs = ((w ^ (kOnes * 0x5C)) - kOnes) & ~(w ^ (kOnes * 0x5C)) & kHigh;  // backslashes
    if ((low | bs) != 0) return true;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '\\') return true;
  }
  return false;
}

class Reader {
 public:
  // True when the text was read; false when the engine's reader must read it.
  bool Read(std::string_view text, Native* out) {
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first])) ++first;
    if (first == text.size() || (text[first] != '{' && text[first] != '[')) return false;
    if (text.size() > 0xFFFFFFF0u) return false;
    if (!indexer_.Index(text)) {
      Done(text.size());
      return false;
    }
    buf_ = indexer_.buf();
    idx_ = indexer_.structurals();
    n_ = indexer_.count();
    DocBuilder b(text.size() + 64);
    const bool ok = Parse(b) && !b.overflowed();
    Done(text.size());
    if (!ok) return false;
    std::shared_ptr<const Doc> doc = b.Finish();
    *out = Native::Record(std::make_shared<DocValue>(doc, doc->root().offset()));
    return true;
  }

 private:
  void Done(size_t size) {
    if (size > kRetainBytes) {
      indexer_.Shrink();
      std::string().swap(scratch_);
    }
  }

  // The token starting at structural k ends before the next structural, trailing white space aside.
  uint32_t TokenEnd(uint32_t k) const {
    uint32_t e = idx_[k + 1];
    while (e > idx_[k] && IsSpace(buf_[e - 1])) --e;
    return e;
  }

  bool Parse(DocBuilder& b) {
    objects_.clear();
    uint32_t k = 0;
    for (;;) {
      // A value starts at structural k.
      if (k >= n_) return false;
      const char c = buf_[idx_[k]];
      if (c == '{' || c == '[') {
        if (objects_.size() >= static_cast<size_t>(kMaxNestingDepth)) return false;
        const bool object = c == '{';
        ++k;
        if (k < n_ && buf_[idx_[k]] == (object ? '}' : ']')) {
          ++k;
          if (object) {
            b.BeginObject();
            b.EndObject();
          } else {
            b.BeginArray();
            b.EndArray();
          }
        } else {
          objects_.push_back(object);
          if (object) {
            b.BeginObject();
            if (!ReadKey(b, k)) return false;
          } else {
            b.BeginArray();
          }
          continue;
        }
      } else {
        if (!ReadScalar(b, k)) return false;
        ++k;
      }
      // A value is complete: close the containers it completes.
      for (;;) {
        if (objects_.empty()) return k == n_;
        const bool object = objects_.back();
        const char sep = k < n_ ? buf_[idx_[k]] : '\0';
        if (sep == ',') {
          ++k;
          if (object && !ReadKey(b, k)) return false;
          break;
        }
        if (sep != (object ? '}' : ']')) return false;
        ++k;
        objects_.pop_back();
        if (object) {
          if (!b.EndObject()) return false;
        } else {
          b.EndArray();
        }
      }
    }
  }

  bool ReadKey(DocBuilder& b, uint32_t& k) {
    if (k >= n_ || buf_[idx_[k]] != '"') return false;
    std::string_view key;
    if (!StringAt(k, &key)) return false;
    b.Key(key);
    ++k;
    if (k >= n_ || buf_[idx_[k]] != ':') return false;
    ++k;
    return true;
  }

  bool ReadScalar(DocBuilder& b, uint32_t k) {
    const uint32_t at = idx_[k];
    const char c = buf_[at];
    if (c == '"') {
      std::string_view s;
      if (!StringAt(k, &s)) return false;
      b.String(s);
      return true;
    }
    const uint32_t end = TokenEnd(k);
    const std::string_view tok(buf_ + at, end - at);
    if (c == '-' || IsDigit(c)) {
      if (!NumberOK(tok)) return false;
      b.Number(tok);
      return true;
    }
    if (tok == "true") {
      b.Bool(true);
    } else if (tok == "false") {
      b.Bool(false);
    } else if (tok == "null") {
      b.Null();
    } else {
      return false;
    }
    return true;
  }

  // The number grammar, and for long numbers or ones with an exponent the magnitude bound.
  static bool NumberOK(std::string_view t) {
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
    if (exponent || t.size() > 300) return ValidateJSONNumber(t).has_value();
    return true;
  }

  // The text of the string at structural k (unescaped into scratch_ when it has escapes).
  bool StringAt(uint32_t k, std::string_view* out) {
    const uint32_t at = idx_[k];
    const uint32_t end = TokenEnd(k);  // just past the closing quote
    if (end <= at + 1 || buf_[end - 1] != '"') return false;
    const char* text = buf_ + at + 1;
    const size_t len = end - 1 - (at + 1);
    if (!NeedsCare(text, len)) {
      *out = std::string_view(text, len);
      return true;
    }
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
      switch (*p) {
        case '"':
          scratch_ += '"';
          break;
        case '\\':
          scratch_ += '\\';
          break;
        case '/':
          scratch_ += '/';
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'u': {
          if (e - p < 5) return false;
          int32_t r = ostrel::ParseHex4(std::string_view(p + 1, 4));
          if (r < 0) return false;
          p += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with a low one right after it; alone it is U+FFFD.
            if (e - p >= 7 && p[1] == '\\' && p[2] == 'u') {
              const int32_t lo = ostrel::ParseHex4(std::string_view(p + 3, 4));
              if (lo >= 0xDC00 && lo < 0xE000) {
                ostrel::AppendRune(scratch_, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) +
                                                 (static_cast<uint32_t>(lo) - 0xDC00));
                p += 7;
                continue;
              }
            }
            r = 0xFFFD;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          ostrel::AppendRune(scratch_, static_cast<uint32_t>(r));
          break;
        }
        default:
          return false;
      }
      ++p;
    }
    *out = scratch_;
    return true;
  }

  Indexer indexer_;
  const char* buf_ = nullptr;
  const uint32_t* idx_ = nullptr;
  uint32_t n_ = 0;
  std::string scratch_;
  std::vector<bool> objects_;
};

}  // namespace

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
