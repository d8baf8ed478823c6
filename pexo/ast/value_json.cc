// JSON text to values. simdjson's first stage finds the structural characters (its library picks the
// fastest kernel the processor runs at run time and validates UTF-8 on the way); the second stage here
// walks them, checks the grammar and builds the values, keeping every number's exact text.
//
// Each array or object is built when it closes, in one slab holding the composite record, the terms of
// its members and their scalar values. Short strings (object keys and values alike) are shared within a
// document: the first occurrence is built in its composite's slab and later ones reuse its term, as do
// the interned values (small integers, booleans, null, common texts). Terms read from JSON are never
// changed afterwards, so sharing them is safe.
#include "pexo/ast/value_json.h"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/slab_internal.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using detail::Placement;
using detail::Slab;
using ostrel::Error;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

// Inputs up to this size keep their buffers between calls on one thread; larger ones free them after
// the call, so that a thread that once read a huge document does not keep its memory.
constexpr size_t kRetainBytes = size_t{4} << 20;
// Strings up to this length are shared within a document.
constexpr uint32_t kShareMaxLen = 32;
// The table of shared strings: slots (a power of two), at most half of them used.
constexpr uint32_t kCacheMinSlots = 256;
constexpr uint32_t kCacheMaxSlots = 8192;
// Composites are built into chunks, each holding the records of several small composites; a composite
// that needs more than a quarter of a chunk gets a slab of its own. Chunks grow with the document (one
// per 256 bytes of text) between these bounds: small documents waste little, large ones make few
// allocations. A chunk lives while any record in it does.
constexpr size_t kMinChunkBytes = 8192;
constexpr size_t kMaxChunkBytes = 65536;
// Members per composite whose terms predict the next composite's at the same depth.
constexpr size_t kShapeMembers = 64;
// Members pending in open containers kept between calls on one thread.
constexpr size_t kRetainMembers = 65536;
// The most members reserved before reading; a container holds at most one member per two structural
// characters, so reserving that many up front spares regrowing the pending list while it is long.
constexpr size_t kReserveMembers = size_t{1} << 22;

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

  // Gives back what a large input made grow.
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

// A hash of a short text (at most kShareMaxLen bytes). The input is padded, so reading up to seven
// bytes past the text stays inside the buffer; those bytes are masked off.
inline uint64_t ShortHash(const char* p, uint32_t n) {
  uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h = (h << 31) | (h >> 33);
    p += 8;
    n -= 8;
  }
  if (n != 0) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h ^= w & ((uint64_t{1} << (8 * n)) - 1);
  }
  // A full mix, so texts that differ in any byte land on unrelated slots.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h | 1;
}

// The short strings of one document, by text: the term built for the first occurrence (absent until
// the composite holding it is built). Entries never move, so a pending slot keeps its entry's number
// while the table grows.
class StringCache {
 public:
  // The number of the text's entry, added when absent and there is room; -1 when it cannot be kept.
  int32_t Find(const char* text, uint32_t len) {
    if (slots_.empty()) slots_.assign(kCacheMinSlots, 0);
    const uint64_t h = ShortHash(text, len);
    for (;;) {
      const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
      for (uint32_t s = static_cast<uint32_t>(h >> 32) & mask;; s = (s + 1) & mask) {
        const uint32_t slot = slots_[s];
        if (slot == 0) {
          if ((entries_.size() + 1) * 2 > slots_.size()) break;
          entries_.push_back(Entry{h, text, len, nullptr});
          slots_[s] = static_cast<uint32_t>(entries_.size());
          return static_cast<int32_t>(entries_.size() - 1);
        }
        const Entry& e = entries_[slot - 1];
        if (e.hash == h && e.len == len && std::memcmp(e.text, text, len) == 0) return static_cast<int32_t>(slot - 1);
      }
      if (slots_.size() >= kCacheMaxSlots) return -1;
      Grow();
    }
  }
  // The term of an entry (nullptr while pending). Terms built during a read stay alive until it ends,
  // held by the composites being built, so the cache holds them without counting.
  const Term*& term(int32_t i) { return entries_[static_cast<size_t>(i)].term; }
  void Clear() {
    if (entries_.empty()) return;
    entries_.clear();
    slots_.assign(std::min<size_t>(slots_.size(), kCacheMinSlots), 0);
  }

 private:
  struct Entry {
    uint64_t hash;
    const char* text;
    uint32_t len;
    const Term* term;
  };
  void Grow() {
    slots_.assign(slots_.size() * 2, 0);
    const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
    for (size_t i = 0; i < entries_.size(); ++i) {
      uint32_t s = static_cast<uint32_t>(entries_[i].hash >> 32) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<uint32_t> slots_;  // entry number + 1; 0 marks a free slot
  std::vector<Entry> entries_;
};

// A member value (or key) read but not yet built; a string may fill a shared-string entry once its
// term exists.
struct Slot : detail::PendingTerm {
  int32_t cache = -1;
};

struct Member {
  // A user-provided constructor, so that emplace_back() runs only the members' initialisers instead of
  // first clearing the whole record.
  Member() {}  // NOLINT(modernize-use-equals-default)
  Slot key;    // objects only
  Slot value;
};

struct Frame {
  bool object;
  uint32_t first;  // index of its first member in the member stack
};

class Reader {
 public:
  Result<ValuePtr> Read(std::string_view text) {
    OSTREL_RETURN_IF_ERROR(indexer_.Index(text));
    input_size_ = text.size();
    buf_ = indexer_.buf();
    idx_ = indexer_.structurals();
    n_ = indexer_.count();
    chunk_bytes_ = std::clamp<size_t>(text.size() / 256, kMinChunkBytes, kMaxChunkBytes);
    members_.reserve(std::min<size_t>(n_ / 2 + 1, kReserveMembers));
    top_ = Slot();
    auto out = Parse();
    if (chunk_ != nullptr) {
      chunk_->Done();
      chunk_ = nullptr;
      chunk_room_ = 0;
    }
    top_ = Slot();
    members_.clear();
    frames_.clear();
    unescaped_.clear();
    cache_.Clear();
    for (auto& row : shape_) std::fill(row.begin(), row.end(), nullptr);
    if (text.size() > kRetainBytes) {
      indexer_.Shrink();
      std::string().swap(unescaped_);
    }
    if (members_.capacity() > kRetainMembers) std::vector<Member>().swap(members_);
    return out;
  }

 private:
  // The token starting at structural k ends before the next structural, trailing white space aside.
  uint32_t TokenEnd(uint32_t k) const {
    uint32_t e = idx_[k + 1];
    while (e > idx_[k] && IsSpace(buf_[e - 1])) --e;
    return e;
  }

  Error SyntaxError(uint32_t k, std::string_view what) const {
    if (k >= n_) return Error("json: unexpected end of JSON input");
    const uint32_t at = idx_[k];
    return ostrel::Errorf("json: invalid character %q %s at offset %d", std::string(1, buf_[at]), what, at);
  }

  // Where the value being read goes: the last member of the open container, or the top.
  Slot& Dest() { return frames_.empty() ? top_ : members_.back().value; }

  Result<ValuePtr> Parse() {
    uint32_t k = 0;
    for (;;) {
      // A value starts at structural k.
      if (k >= n_) return Unexpected(Error("json: unexpected end of JSON input"));
      const char c = buf_[idx_[k]];
      if (c == '{' || c == '[') {
        if (frames_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
          return Unexpected(ostrel::Errorf("json: exceeded max depth of %d", kMaxJSONDepth));
        }
        frames_.push_back(Frame{c == '{', static_cast<uint32_t>(members_.size())});
        ++k;
        if (k < n_ && buf_[idx_[k]] == (c == '{' ? '}' : ']')) {
          ++k;
          OSTREL_RETURN_IF_ERROR(Close());
        } else {
          members_.emplace_back();
          if (c == '{') OSTREL_RETURN_IF_ERROR(ReadKey(k, members_.back().key));
          continue;
        }
      } else {
        OSTREL_RETURN_IF_ERROR(ReadScalar(k, Dest()));
        ++k;
      }
      // A value is complete.
      for (;;) {
        if (frames_.empty()) {
          if (k != n_) return Unexpected(Error("json: invalid character after top-level value"));
          return Finish();
        }
        const bool object = frames_.back().object;
        const char sep = k < n_ ? buf_[idx_[k]] : '\0';
        if (sep == ',') {
          ++k;
          members_.emplace_back();
          if (object) OSTREL_RETURN_IF_ERROR(ReadKey(k, members_.back().key));
          break;
        }
        if (sep == (object ? '}' : ']')) {
          ++k;
          OSTREL_RETURN_IF_ERROR(Close());
          continue;
        }
        return Unexpected(SyntaxError(k, object ? "after object value" : "after array element"));
      }
    }
  }

  // Reads `"key" :` at structural k and leaves k at the value.
  Status ReadKey(uint32_t& k, Slot& key) {
    if (k >= n_ || buf_[idx_[k]] != '"') return Unexpected(SyntaxError(k, "looking for beginning of object key"));
    OSTREL_RETURN_IF_ERROR(ReadString(k, key, Predicted(true)));
    ++k;
    if (k >= n_ || buf_[idx_[k]] != ':') return Unexpected(SyntaxError(k, "after object key"));
    ++k;
    return ostrel::OkStatus();
  }

  Status ReadScalar(uint32_t k, Slot& out) {
    const uint32_t at = idx_[k];
    const char c = buf_[at];
    if (c == '"') return ReadString(k, out, Predicted(false));
    if (c == '-' || IsDigit(c)) return ReadNumber(k, out);
    const uint32_t end = TokenEnd(k);
    const std::string_view tok(buf_ + at, end - at);
    out.kind = Slot::kTerm;
    if (tok == "true") {
      out.term = InternedTerm(true);
    } else if (tok == "false") {
      out.term = InternedTerm(false);
    } else if (tok == "null") {
      out.term = InternedNullTerm();
    } else if (c == 't' || c == 'f' || c == 'n') {
      return Unexpected(ostrel::Errorf("json: invalid literal %q at offset %d", tok.substr(0, 64), at));
    } else {
      return Unexpected(SyntaxError(k, "looking for beginning of value"));
    }
    return ostrel::OkStatus();
  }

  Status ReadNumber(uint32_t k, Slot& out) {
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
    out.is_int = false;
    if (plain && ndigits <= 18) {
      // The interned integers need no record: -1 and 0 to 512.
      if (neg ? v == 1 : v <= 512) {
        out.kind = Slot::kTerm;
        out.term = neg ? InternedIntNumberTermFromString(text) : InternedTerm(static_cast<int64_t>(v));
        return ostrel::OkStatus();
      }
      out.is_int = true;
      out.int_value = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }
    out.kind = Slot::kNumber;
    out.text = text;
    return ostrel::OkStatus();
  }

  // The term at the place of the member being read in the last object or array at this depth (its key
  // or its value), or nullptr. Documents repeat shapes, so comparing with it usually finds the term.
  const Term* Predicted(bool key) const {
    if (frames_.empty()) return nullptr;
    const size_t d = frames_.size() - 1;
    if (d >= shape_.size()) return nullptr;
    const size_t i = 2 * (members_.size() - 1 - frames_.back().first) + (key ? 0 : 1);
    const std::vector<const Term*>& row = shape_[d];
    return i < row.size() ? row[i] : nullptr;
  }

  // A string at structural k: the predicted term when it has the same text, else a shared one when the
  // text was seen before or is interned, else one built with its composite.
  Status ReadString(uint32_t k, Slot& out, const Term* predicted) {
    const uint32_t at = idx_[k];
    const uint32_t end = TokenEnd(k);  // just past the closing quote
    if (end <= at + 1 || buf_[end - 1] != '"') return Unexpected(SyntaxError(k, "in string literal"));
    const uint32_t from = at + 1;
    const uint32_t len = end - 1 - from;
    const char* text = buf_ + from;
    if (std::memchr(text, '\\', len) != nullptr) return Unescape(from, len, out);
    out.cache = -1;
    if (predicted != nullptr) {
      if (const StringValue* p = predicted->get()->As<StringValue>()) {
        const std::string_view t = p->text();
        if (t.size() == len && std::memcmp(t.data(), text, len) == 0) {
          out.kind = Slot::kTerm;
          out.term = predicted->Share();
          return ostrel::OkStatus();
        }
      }
    }
    if (len <= kShareMaxLen) {
      const int32_t e = cache_.Find(text, len);
      if (e >= 0) {
        const Term*& shared = cache_.term(e);
        if (shared == nullptr && len <= max_interned_) {
          TermPtr interned = LookupInternedStringTerm(std::string_view(text, len));
          shared = interned.get();  // immortal
        }
        if (shared != nullptr) {
          out.kind = Slot::kTerm;
          out.term = shared->Share();
          return ostrel::OkStatus();
        }
        out.cache = e;
      }
    }
    out.kind = Slot::kString;
    out.text = std::string_view(text, len);
    return ostrel::OkStatus();
  }

  void AppendRune(uint32_t r) {
    char b[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(b, n, r);
    unescaped_.append(b, static_cast<size_t>(n));
  }

  // The text of a string with escapes, into the unescaped texts. A lone surrogate becomes U+FFFD.
  Status Unescape(uint32_t from, uint32_t len, Slot& out) {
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
    out.kind = Slot::kString;
    out.text = std::string_view(unescaped_.data() + start, unescaped_.size() - start);
    out.cache = -1;
    return ostrel::OkStatus();
  }
  Error BadEscape(const char* p) const {
    return ostrel::Errorf("json: invalid escape in string literal at offset %d", static_cast<int64_t>(p - buf_));
  }

  // The term of a slot, built in `slab` (or on its own without one), and its value's hash.
  TermPtr Build(Slab* slab, Slot& s, int64_t* hash) {
    TermPtr t = s.PendingTerm::Build(slab, hash);
    if (s.cache >= 0) {
      const Term*& shared = cache_.term(s.cache);
      if (shared == nullptr) shared = t.get();
    }
    return t;
  }

  // The term of a key slot (always a string) and its hash.
  TermPtr BuildKey(Slab* slab, Slot& s, int64_t* hash) {
    if (s.kind == Slot::kTerm) {
      *hash = static_cast<const StringValue*>(s.term->get())->Hash();
      return std::move(s.term);
    }
    return Build(slab, s, hash);
  }

  // The slab a composite of `bytes` bytes is built in: the current chunk when it has room, a new chunk,
  // or for large composites a slab of their own (*own set; the caller releases it). nullptr for sizes
  // no slab takes.
  Slab* SlabFor(size_t bytes, bool* own) {
    *own = false;
    if (bytes <= chunk_room_) {
      chunk_room_ -= bytes;
      return chunk_;
    }
    if (bytes > chunk_bytes_ / 4) {
      if (bytes > Slab::kMaxBytes) return nullptr;
      *own = true;
      return Slab::New(bytes);
    }
    if (chunk_ != nullptr) chunk_->Done();
    chunk_ = Slab::New(chunk_bytes_);
    chunk_room_ = chunk_bytes_ - bytes;
    return chunk_;
  }

  // The text of a key slot, for the duplicate check.
  static std::string_view KeyText(const Slot& s) {
    if (s.kind == Slot::kTerm) return s.term->get()->As<StringValue>()->text();
    return s.text;
  }

  // Fails when two of the n keys are equal. Only for small objects; larger ones check through the
  // object's index while it is filled.
  static Status CheckKeys(const Member* m, size_t n) {
    for (size_t i = 1; i < n; ++i) {
      const std::string_view a = KeyText(m[i].key);
      for (size_t j = 0; j < i; ++j) {
        // Shared keys are one term per text.
        if (m[i].key.kind == Slot::kTerm && m[j].key.kind == Slot::kTerm) {
          if (m[i].key.term == m[j].key.term) return Duplicate(a);
          continue;
        }
        const std::string_view b = KeyText(m[j].key);
        if (a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return Duplicate(a);
      }
    }
    return ostrel::OkStatus();
  }
  static Status Duplicate(std::string_view key) {
    return Unexpected(ostrel::Errorf("json: duplicate key %q in object", std::string(key)));
  }

  // Builds the innermost open container from its members, closes it and stores it where it goes.
  Status Close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const size_t depth = frames_.size();
    const size_t n = members_.size() - f.first;
    if (shape_.size() <= depth) shape_.resize(depth + 1);
    std::vector<const Term*>& row = shape_[depth];
    const size_t remembered = std::min(n, kShapeMembers);
    if (row.size() < 2 * remembered) row.resize(2 * remembered);
    Member* m = members_.data() + f.first;
    size_t bytes = f.object ? Placement::ObjectSize(n) : Placement::ArraySize() + Placement::TermBufferSize(n);
    for (size_t i = 0; i < n; ++i) bytes += m[i].value.Bytes() + (f.object ? m[i].key.Bytes() : 0);
    const bool small = n <= detail::HashedList<ObjectEntry, ObjectEntryTraits>::kLinearMax;
    if (f.object && small) OSTREL_RETURN_IF_ERROR(CheckKeys(m, n));
    bool own = false;
    Slab* slab = SlabFor(bytes, &own);
    struct Release {
      Slab* s;
      ~Release() {
        if (s != nullptr) s->Done();
      }
    } release{own ? slab : nullptr};
    ValuePtr out;
    if (f.object) {
      Rc<StrictObject> o = slab ? Rc<StrictObject>::Adopt(Placement::NewObject(*slab, static_cast<uint32_t>(n)))
                                : NewObjectWithCapacity(n);
      for (size_t i = 0; i < n; ++i) {
        int64_t kh = 0;
        int64_t vh = 0;
        TermPtr k = BuildKey(slab, m[i].key, &kh);
        TermPtr v = Build(slab, m[i].value, &vh);
        if (i < remembered) {
          row[2 * i] = k.get();
          row[2 * i + 1] = v.get();
        }
        if (small) {
          Placement::AppendGroundEntry(*o, std::move(k), std::move(v), kh, vh);
        } else if (!Placement::InsertNewKey(*o, k, std::move(v))) {
          return Duplicate(k->get()->As<StringValue>()->text());
        }
      }
      out = std::move(o);
    } else {
      out = ValuePtr::Adopt(Placement::BuildArray(slab, static_cast<uint32_t>(n), [&](uint32_t i, int64_t* hash) {
        TermPtr t = Build(slab, m[i].value, hash);
        if (i < remembered) row[2 * i + 1] = t.get();
        return t;
      }));
    }
    members_.resize(f.first);
    Slot& dest = Dest();
    dest.kind = Slot::kValue;
    dest.value = std::move(out);
    return ostrel::OkStatus();
  }

  // The top-level value.
  Result<ValuePtr> Finish() {
    switch (top_.kind) {
      case Slot::kTerm:
        return top_.term->value();
      case Slot::kValue:
        return std::move(top_.value);
      default: {
        int64_t h = 0;
        return Build(nullptr, top_, &h)->value();
      }
    }
  }

  Indexer indexer_;
  const char* buf_ = nullptr;
  size_t input_size_ = 0;
  const uint32_t* idx_ = nullptr;
  uint32_t n_ = 0;
  const size_t max_interned_ = MaxInternedStringLength();
  Slot top_;
  std::vector<Member> members_;
  std::vector<Frame> frames_;
  std::string unescaped_;
  StringCache cache_;
  // Per depth, the key and value terms of the last composite closed there, by member (see Predicted);
  // like the cache, held without counting.
  std::vector<std::vector<const Term*>> shape_;
  Slab* chunk_ = nullptr;
  size_t chunk_room_ = 0;
  size_t chunk_bytes_ = kMinChunkBytes;
};

}  // namespace

Result<ValuePtr> ValueFromJSON(std::string_view text) {
  thread_local Reader reader;
  return reader.Read(text);
}

}  // namespace pexo::ast
