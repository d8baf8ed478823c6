// Null, booleans, strings and variables.
#include "pexo/ast/scalars.h"

#include <xxhash.h>

#include <cstring>
#include <new>

#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

// A scalar has nothing inside it: the empty path finds the value itself and a longer one fails
// with the not-found error.
ostrel::Result<ValuePtr> FindScalar(const Value& v, TermSpan path) {
  if (path.empty()) return v.Share();
  return ostrel::Unexpected(ErrFindNotFound());
}

// Narrows the result to -1, 0 or 1, since string_view::compare promises only a sign. Bytes compare
// as unsigned, so 0x80 and above sort after ASCII.
int CompareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// For two different kinds only: with equal sort orders it would answer 1 both ways round, so
// callers test the kind first.
int ByKind(const Value& a, const Value& b) { return SortOrder(a) < SortOrder(b) ? -1 : 1; }

}  // namespace

// Null sorts before every other kind, so no lookup of the sort order is needed.
int Null::Compare(const Value& other) const { return other.kind() == ValueKind::kNull ? 0 : -1; }
ostrel::Result<ValuePtr> Null::Find(TermSpan path) const { return FindScalar(*this, path); }
ostrel::Status Null::AppendText(std::string& buf) const {
  buf += "null";
  return ostrel::OkStatus();
}

int Boolean::Compare(const Value& other) const {
  if (other.kind() != ValueKind::kBoolean) return ByKind(*this, other);
  const bool o = static_cast<const Boolean&>(other).value_;
  return value_ == o ? 0 : (value_ ? 1 : -1);
}
ostrel::Result<ValuePtr> Boolean::Find(TermSpan path) const { return FindScalar(*this, path); }
ostrel::Status Boolean::AppendText(std::string& buf) const {
  buf += value_ ? "true" : "false";
  return ostrel::OkStatus();
}

// The text is copied right behind the fixed part, so the record must come from New, which
// allocates the extra bytes. No terminator is stored.
StringValue::StringValue(std::string_view text) : Value(ValueKind::kString) {
  aux32_ = static_cast<uint32_t>(text.size());
  std::memcpy(reinterpret_cast<char*>(this + 1), text.data(), text.size());
}

// The hash is stored before the flag is set with release order. A reader in Hash() that sees the
// flag through its acquire load therefore also sees the hash.
int64_t StringValue::HashSlow() const {
  const std::string_view t = text();
  const auto h = static_cast<int64_t>(XXH64(t.data(), t.size(), 0));
  std::atomic_ref<int64_t>(const_cast<int64_t&>(hash_)).store(h, std::memory_order_relaxed);
  std::atomic_ref<uint8_t>(const_cast<uint8_t&>(flags_)).fetch_or(kHashKnown, std::memory_order_release);
  return h;
}

Rc<StringValue> StringValue::New(std::string_view text) {
  void* mem = ::operator new(sizeof(StringValue) + text.size());
  return Rc<StringValue>::Adopt(new (mem) StringValue(text));
}

int StringValue::Compare(const Value& other) const {
  if (other.kind() != ValueKind::kString) return ByKind(*this, other);
  return CompareBytes(text(), static_cast<const StringValue&>(other).text());
}
ostrel::Result<ValuePtr> StringValue::Find(TermSpan path) const { return FindScalar(*this, path); }
int64_t StringValue::StringLength() const { return QuotedStringLength(text()); }
ostrel::Status StringValue::AppendText(std::string& buf) const {
  AppendQuotedString(buf, text());
  return ostrel::OkStatus();
}
void StringValue::AppendNoQuote(std::string& buf) const { AppendQuotedStringNoQuote(buf, text()); }

// Unlike a string, a variable is hashed at once: Hash() returns hash_ without checking a flag.
Var::Var(std::string_view name) : Value(ValueKind::kVar) {
  aux32_ = static_cast<uint32_t>(name.size());
  std::memcpy(reinterpret_cast<char*>(this + 1), name.data(), name.size());
  hash_ = static_cast<int64_t>(XXH64(name.data(), name.size(), 0));
}

Rc<Var> Var::New(std::string_view name) {
  void* mem = ::operator new(sizeof(Var) + name.size());
  return Rc<Var>::Adopt(new (mem) Var(name));
}

int Var::Compare(const Value& other) const {
  if (other.kind() != ValueKind::kVar) return ByKind(*this, other);
  return CompareBytes(name(), static_cast<const Var&>(other).name());
}
ostrel::Result<ValuePtr> Var::Find(TermSpan path) const { return FindScalar(*this, path); }
// Wildcards all print as "_", so "$1" and "$2" look alike in text although Compare tells them
// apart. StringLength counts the same single byte.
ostrel::Status Var::AppendText(std::string& buf) const {
  if (IsWildcard()) {
    buf += '_';
  } else {
    buf.append(name());
  }
  return ostrel::OkStatus();
}

int VarCompare(std::string_view a, std::string_view b) { return CompareBytes(a, b); }

}  // namespace pexo::ast
