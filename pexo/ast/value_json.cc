// JSON text to values. simdjson's first stage finds the structural characters (its library picks the
// fastest kernel the processor runs at run time and validates UTF-8 on the way); the second stage here
// walks them, checks the grammar and writes the document in compact form (util/doc.h), keeping every
// number's exact text. The values are the document's (doc_value_internal.h): its arrays and objects
// make their members only when first asked for, so reading costs about what the text does, and a
// caller pays for the parts it reads.
#include "pexo/ast/value_json.h"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/ast/doc_value_internal.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/term.h"
#include "pexo/util/doc.h"

namespace pexo::ast {
namespace {

using ostrel::Error;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

// Inputs up to this size keep their buffers between calls on one thread; larger ones free them after
// the call, so that a thread that once read a huge document does not keep its memory.
constexpr size_t kRetainBytes = size_t{4} << 20;

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error SimdError(simdjson::error_code e) { return ostrel::Errorf("json: %s", simdjson::error_message(e)); }

// simdjson's first stage over a padded copy of the input.
class Indexer {
 public:
  Status Index(std::string_view text) {
    if (text.size() > 0xFFFFFFF0u) return Unexpected(Error("json: document too large"));
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > buf_size_) {
      buf_.reset(new char[need]);
      buf_size_ = need;
    }
    std::memcpy(buf_.get(), text.data(), text.size());
    std::memset(buf_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    if (!impl_) {
      if (auto e = simdjson::get_active_implementation()->create_dom_parser_implementation(
              std::max<size_t>(text.size(), 64), kMaxJSONDepth + 1, impl_)) {
        return Unexpected(SimdError(e));
      }
    } else if (impl_->capacity() < text.size()) {
      if (auto e = impl_->set_capacity(text.size())) return Unexpected(SimdError(e));
    }
    if (auto e =
            impl_->stage1(reinterpret_cast<const uint8_t*>(buf_.get()), text.size(), simdjson::stage1_mode::regular)) {
      return Unexpected(SimdError(e));
    }
    return ostrel::OkStatus();
  }

  const char* buf() const { return buf_.get(); }
  // The structural positions, followed by the input length (twice).
  const uint32_t* structurals() const { return impl_->structural_indexes.get(); }
  uint32_t count() const { return impl_->n_structural_indexes; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t buf_size_ = 0;
  std::unique_ptr<simdjson::internal::dom_parser_implementation> impl_;
};

// The buffers of inputs larger than kRetainBytes (up to kMaxLargeBytes): one set for the whole
// process, handed to whichever thread reads a large input next, so that no thread keeps large buffers
// of its own and repeated large reads do not each start from fresh memory.
constexpr size_t kMaxLargeBytes = size_t{16} << 20;

class LargeIndexer {
 public:
  static std::unique_ptr<Indexer> Take() {
    ostrel::MutexLock lock(mu_);
    if (slot_ == nullptr) return std::make_unique<Indexer>();
    return std::move(slot_);
  }
  static void Give(std::unique_ptr<Indexer> indexer, size_t input_size) {
    if (input_size > kMaxLargeBytes) return;
    ostrel::MutexLock lock(mu_);
    slot_ = std::move(indexer);
  }

 private:
  static inline ostrel::Mutex mu_;
  static inline std::unique_ptr<Indexer> slot_;
};

class Reader {
 public:
  Result<ValuePtr> Read(std::string_view text) {
    const bool large = text.size() > kRetainBytes;
    std::unique_ptr<Indexer> taken = large ? LargeIndexer::Take() : nullptr;
    Indexer& indexer = large ? *taken : indexer_;
    auto out = Read(text, indexer);
    frames_.clear();
    unescaped_.clear();
    if (large) {
      LargeIndexer::Give(std::move(taken), text.size());
      std::string().swap(unescaped_);
      builder_.reset();
    }
    return out;
  }

 private:
  // The token starting at structural k ends before the next structural, trailing white space aside.
  uint32_t TokenEnd(uint32_t k) const {
    uint32_t e = idx_[k + 1];
    while (e > idx_[k] && IsSpace(buf_[e - 1])) --e;
    return e;
  }

  Result<ValuePtr> Read(std::string_view text, Indexer& indexer) {
    OSTREL_RETURN_IF_ERROR(indexer.Index(text));
    input_size_ = text.size();
    buf_ = indexer.buf();
    idx_ = indexer.structurals();
    n_ = indexer.count();
    return Parse();
  }

  Error SyntaxError(uint32_t k, std::string_view what) const {
    if (k >= n_) return Error("json: unexpected end of JSON input");
    const uint32_t at = idx_[k];
    return ostrel::Errorf("json: invalid character %q %s at offset %d", std::string(1, buf_[at]), what, at);
  }

  Result<ValuePtr> Parse() {
    if (n_ == 0) return Unexpected(Error("json: unexpected end of JSON input"));
    const char first = buf_[idx_[0]];
    if (first != '{' && first != '[') {
      OSTREL_ASSIGN_OR_RETURN(ValuePtr v, TopScalar());
      if (n_ != 1) return Unexpected(Error("json: invalid character after top-level value"));
      return v;
    }
    if (builder_ == nullptr) builder_ = std::make_unique<util::DocBuilder>(64);
    util::DocBuilder& b = *builder_;
    // Documents come out a little larger than their text when it has little white space: room for
    // that is reserved (pages never written cost nothing) so that the buffer is not copied while it
    // grows.
    b.Reset(input_size_ + input_size_ / 4 + 64);
    uint32_t k = 0;
    for (;;) {
      // A value starts at structural k.
      if (k >= n_) return Unexpected(Error("json: unexpected end of JSON input"));
      const char c = buf_[idx_[k]];
      if (c == '{' || c == '[') {
        if (frames_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
          return Unexpected(ostrel::Errorf("json: exceeded max depth of %d", kMaxJSONDepth));
        }
        const bool object = c == '{';
        ++k;
        if (object) {
          b.BeginObject();
        } else {
          b.BeginArray();
        }
        if (k < n_ && buf_[idx_[k]] == (object ? '}' : ']')) {
          ++k;
          if (object) {
            b.EndObject();
          } else {
            b.EndArray();
          }
        } else {
          frames_.push_back(object);
          if (object) OSTREL_RETURN_IF_ERROR(ReadKey(k));
          continue;
        }
      } else {
        OSTREL_RETURN_IF_ERROR(ReadScalar(k));
        ++k;
      }
      // A value is complete.
      for (;;) {
        if (frames_.empty()) {
          if (k != n_) return Unexpected(Error("json: invalid character after top-level value"));
          if (b.overflowed()) return Unexpected(Error("json: document too large"));
          return DocRootValue(b.Finish());
        }
        const bool object = frames_.back();
        const char sep = k < n_ ? buf_[idx_[k]] : '\0';
        if (sep == ',') {
          ++k;
          if (object) OSTREL_RETURN_IF_ERROR(ReadKey(k));
          break;
        }
        if (sep == (object ? '}' : ']')) {
          ++k;
          frames_.pop_back();
          if (!object) {
            b.EndArray();
          } else if (std::string dup; !b.EndObject(&dup)) {
            return Unexpected(Duplicate(dup));
          }
          if (b.overflowed()) return Unexpected(Error("json: document too large"));
          continue;
        }
        return Unexpected(SyntaxError(k, object ? "after object value" : "after array element"));
      }
    }
  }

  // Reads `"key" :` at structural k and leaves k at the value.
  Status ReadKey(uint32_t& k) {
    if (k >= n_ || buf_[idx_[k]] != '"') return Unexpected(SyntaxError(k, "looking for beginning of object key"));
    std::string_view text;
    bool padded = false;
    OSTREL_RETURN_IF_ERROR(ReadString(k, &text, &padded));
    if (padded) {
      builder_->PaddedKey(text);
    } else {
      builder_->Key(text);
    }
    ++k;
    if (k >= n_ || buf_[idx_[k]] != ':') return Unexpected(SyntaxError(k, "after object key"));
    ++k;
    return ostrel::OkStatus();
  }

  // What a scalar token is.
  struct Scalar {
    enum Kind : uint8_t { kNull, kFalse, kTrue, kInt, kNumber, kString } kind = kNull;
    int64_t int_value = 0;  // kInt
    std::string_view text;  // kNumber, kString; kInt: the text as written
    bool padded = false;    // kString: readable bytes follow the text
  };

  Status ReadScalar(uint32_t k) {
    Scalar s;
    OSTREL_RETURN_IF_ERROR(ScanScalar(k, &s));
    util::DocBuilder& b = *builder_;
    switch (s.kind) {
      case Scalar::kNull:
        b.Null();
        break;
      case Scalar::kFalse:
        b.Bool(false);
        break;
      case Scalar::kTrue:
        b.Bool(true);
        break;
      case Scalar::kInt:
        b.Int(s.int_value);
        break;
      case Scalar::kNumber:
        b.Number(s.text);
        break;
      case Scalar::kString:
        if (s.padded) {
          b.PaddedString(s.text);
        } else {
          b.String(s.text);
        }
        break;
    }
    return ostrel::OkStatus();
  }

  // The top-level value when it is a scalar: the shared value where there is one.
  Result<ValuePtr> TopScalar() {
    Scalar s;
    OSTREL_RETURN_IF_ERROR(ScanScalar(0, &s));
    switch (s.kind) {
      case Scalar::kNull:
        return ValuePtr(InternedNullValue());
      case Scalar::kFalse:
        return ValuePtr(internedBooleanValue(false));
      case Scalar::kTrue:
        return ValuePtr(internedBooleanValue(true));
      case Scalar::kInt:
        if (TermPtr t = InternedIntNumberTermFromString(s.text)) return t->value();
        return ValuePtr(Number::New(s.text));
      case Scalar::kNumber:
        return ValuePtr(Number::New(s.text));
      case Scalar::kString:
        return ValuePtr(internedStringValue(s.text));
    }
    return ValuePtr(InternedNullValue());
  }

  Status ScanScalar(uint32_t k, Scalar* out) {
    const uint32_t at = idx_[k];
    const char c = buf_[at];
    if (c == '"') {
      out->kind = Scalar::kString;
      return ReadString(k, &out->text, &out->padded);
    }
    if (c == '-' || IsDigit(c)) return ReadNumber(k, out);
    const uint32_t end = TokenEnd(k);
    const std::string_view tok(buf_ + at, end - at);
    if (tok == "true") {
      out->kind = Scalar::kTrue;
    } else if (tok == "false") {
      out->kind = Scalar::kFalse;
    } else if (tok == "null") {
      out->kind = Scalar::kNull;
    } else if (c == 't' || c == 'f' || c == 'n') {
      return Unexpected(ostrel::Errorf("json: invalid literal %q at offset %d", tok.substr(0, 64), at));
    } else {
      return Unexpected(SyntaxError(k, "looking for beginning of value"));
    }
    return ostrel::OkStatus();
  }

  Status ReadNumber(uint32_t k, Scalar* out) {
    const uint32_t at = idx_[k];
    const uint32_t end = TokenEnd(k);
    const char* p = buf_ + at;
    const char* e = buf_ + end;
    const char* q = p;
    const bool neg = *q == '-';
    if (neg) ++q;
    const char* digits = q;
    uint64_t v = 0;
    bool plain = true;  // digits only, no fraction or exponent
    if (q < e && *q == '0') {
      ++q;
    } else if (q < e && IsDigit(*q)) {
      while (q < e && IsDigit(*q)) v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    } else {
      q = nullptr;
    }
    const size_t ndigits = q == nullptr ? 0 : static_cast<size_t>(q - digits);
    if (q != nullptr && q < e && *q == '.') {
      plain = false;
      ++q;
      if (q < e && IsDigit(*q)) {
        while (q < e && IsDigit(*q)) ++q;
      } else {
        q = nullptr;
      }
    }
    size_t exp_at = std::string_view::npos;
    if (q != nullptr && q < e && (*q == 'e' || *q == 'E')) {
      plain = false;
      exp_at = static_cast<size_t>(q - p);
      ++q;
      if (q < e && (*q == '+' || *q == '-')) ++q;
      if (q < e && IsDigit(*q)) {
        while (q < e && IsDigit(*q)) ++q;
      } else {
        q = nullptr;
      }
    }
    const std::string_view text(p, end - at);
    if (q != e) return Unexpected(ostrel::Errorf("json: invalid number literal %q", text.substr(0, 64)));
    if (exp_at != std::string_view::npos) OSTREL_RETURN_IF_ERROR(CheckExponent(text, exp_at));
    out->text = text;
    // "-0" is kept as its text: its integer's own text is "0".
    if (plain && ndigits <= 18 && !(neg && v == 0)) {
      out->kind = Scalar::kInt;
      out->int_value = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    } else {
      out->kind = Scalar::kNumber;
    }
    return ostrel::OkStatus();
  }

  // A string at structural k: its text in the input (*padded: readable bytes follow it) or, with
  // escapes, in the unescaped texts.
  Status ReadString(uint32_t k, std::string_view* out, bool* padded) {
    const uint32_t at = idx_[k];
    const uint32_t end = TokenEnd(k);  // just past the closing quote
    if (end <= at + 1 || buf_[end - 1] != '"') return Unexpected(SyntaxError(k, "in string literal"));
    const uint32_t from = at + 1;
    const uint32_t len = end - 1 - from;
    const char* text = buf_ + from;
    if (std::memchr(text, '\\', len) != nullptr) {
      *padded = false;
      return Unescape(from, len, out);
    }
    *padded = true;
    *out = std::string_view(text, len);
    return ostrel::OkStatus();
  }

  void AppendRune(uint32_t r) {
    char b[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(b, n, r);
    unescaped_.append(b, static_cast<size_t>(n));
  }

  // The text of a string with escapes, into the unescaped texts. A lone surrogate becomes U+FFFD.
  Status Unescape(uint32_t from, uint32_t len, std::string_view* out) {
    // Unescaped texts are never longer than the input: room for all of it keeps earlier texts in place.
    if (unescaped_.capacity() < input_size_) unescaped_.reserve(input_size_);
    const size_t start = unescaped_.size();
    const char* p = buf_ + from;
    const char* e = p + len;
    while (p < e) {
      const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(e - p)));
      if (bs == nullptr) {
        unescaped_.append(p, static_cast<size_t>(e - p));
        break;
      }
      unescaped_.append(p, static_cast<size_t>(bs - p));
      p = bs + 1;
      if (p >= e) return Unexpected(BadEscape(p));
      if (*p == 'u') {
        // A lone surrogate half is U+FFFD.
        const ostrel::UEscape u = ostrel::ReadUEscape(std::string_view(p + 1, static_cast<size_t>(e - p - 1)));
        if (u.rune < 0) return Unexpected(BadEscape(p));
        AppendRune(u.lone_surrogate ? 0xFFFD : static_cast<uint32_t>(u.rune));
        p += 1 + u.len;
        continue;
      }
      const int c = ostrel::UnescapeJSONChar(*p);
      if (c < 0) return Unexpected(BadEscape(p));
      unescaped_ += static_cast<char>(c);
      ++p;
    }
    *out = std::string_view(unescaped_.data() + start, unescaped_.size() - start);
    return ostrel::OkStatus();
  }
  Error BadEscape(const char* p) const {
    return ostrel::Errorf("json: invalid escape in string literal at offset %d", static_cast<int64_t>(p - buf_));
  }

  static Error Duplicate(std::string_view key) {
    return ostrel::Errorf("json: duplicate key %q in object", std::string(key));
  }

  Indexer indexer_;
  const char* buf_ = nullptr;
  size_t input_size_ = 0;
  const uint32_t* idx_ = nullptr;
  uint32_t n_ = 0;
  std::vector<bool> frames_;  // the open containers: true for an object
  std::string unescaped_;
  std::unique_ptr<util::DocBuilder> builder_;
};

}  // namespace

Result<ValuePtr> ValueFromJSON(std::string_view text) {
  // The one-pass compact reader takes most documents as they stand. What it leaves (errors, scalar
  // roots, duplicate keys, numbers with exponents, whose bounds differ between the two readers) goes
  // to the reader above, which gives this reader's exact errors and values.
  thread_local util::DocBuilder builder;
  if (std::shared_ptr<const util::Doc> doc = util::ReadCompactDocument(text, builder, false)) {
    return DocRootValue(std::move(doc));
  }
  thread_local Reader reader;
  return reader.Read(text);
}

}  // namespace pexo::ast
