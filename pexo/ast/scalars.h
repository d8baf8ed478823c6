#pragma once
// The scalar value kinds: null, booleans, numbers, strings and variables. Small immutable records;
// null and the booleans exist once (interning.h). A number keeps its decimal text exactly as written
// and is never converted to binary on creation; 1 and 1.0 are two texts of one number.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pexo/ast/value.h"

namespace pexo::ast {

class Null final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kNull; }
  Null() : Value(ValueKind::kNull) {}

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return 0; }
  bool IsGround() const override { return true; }
  int64_t StringLength() const override { return 4; }
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;
};

class Boolean final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kBoolean; }
  explicit Boolean(bool b) : Value(ValueKind::kBoolean), value_(b) {}
  bool value() const { return value_; }

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return value_ ? 1 : 0; }
  bool IsGround() const override { return true; }
  int64_t StringLength() const override { return value_ ? 4 : 5; }
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  const bool value_;
};

// A number: its decimal text, kept exactly. An integer whose text is short keeps the text in the
// record's header, so that the record is no larger than its fixed part.
class Number final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kNumber; }
  // A new number with the text as given (no validation; see ValidateNumber).
  static Rc<Number> New(std::string_view text);
  // A new number of the integer, with its decimal text (read from the value, not from the text).
  static Rc<Number> NewInt(int64_t i);
  // The bytes of the record of a number whose text has `len` bytes; `is_int`: the text reads as an
  // integer.
  static size_t RecordSize(size_t len, bool is_int) {
    return InHeader(len, is_int) ? sizeof(Number) : sizeof(Number) + len;
  }

  std::string_view text() const {
    if (flags_ & kShortText) return {ShortText(), static_cast<size_t>(flags_ >> kShortLenShift)};
    return {reinterpret_cast<const char*>(this + 1), aux32_};
  }
  // The integer value when the text reads as one (an optional sign, digits, optionally a fraction of
  // zeros only, within the signed 64-bit range); nullopt otherwise.
  std::optional<int64_t> Int64() const {
    if (flags_ & kIsInt) return int_;
    return std::nullopt;
  }
  std::optional<int64_t> Int() const { return Int64(); }
  // The text read as a 64-bit binary float; nullopt when it does not read or lies outside that range.
  std::optional<double> Float64() const;

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override { return true; }
  int64_t StringLength() const override { return static_cast<int64_t>(text().size()); }
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  friend struct detail::Placement;
  // int_ holds the integer the text reads as.
  static constexpr uint8_t kIsInt = 1;
  // int_ holds the text's value as a packed decimal of at most 15 significant digits (number.cc), so
  // that hashing and comparing it need no second reading of the text.
  static constexpr uint8_t kIsDecimal = 2;
  // With kIsInt, for a text of at most kShortMax bytes: the text fills the header's two small fields
  // (aux16_ and aux32_, side by side) and its length the flag bits from kShortLenShift up. Otherwise
  // aux32_ holds the text's length and the text follows the record.
  static constexpr uint8_t kShortText = 4;
  static constexpr int kShortLenShift = 3;
  static constexpr size_t kShortMax = sizeof(aux16_) + sizeof(aux32_);
  // Whether the text goes in the header: the one rule for the record's size and its constructor.
  static bool InHeader(size_t len, bool is_int) { return is_int && len <= kShortMax; }
  // The header's bytes from aux16_ on, addressed from the record's start.
  const char* ShortText() const {
    return reinterpret_cast<const char*>(this) +
           (reinterpret_cast<const char*>(&aux16_) - reinterpret_cast<const char*>(this));
  }
  explicit Number(std::string_view text);
  // The value as a packed decimal (number.cc) when it has one.
  bool Packed(uint64_t* out) const;
  int CompareTexts(const Number& o) const;
  // With the integer reading of the text already known (nullopt: not an integer).
  Number(std::string_view text, std::optional<int64_t> int_value);
  int64_t int_ = 0;  // see kIsInt and kIsDecimal
};

// A string value (the policy language's string kind).
class StringValue final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kString; }
  static Rc<StringValue> New(std::string_view text);

  std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), aux32_}; }

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  // Worked out on first use: most strings read from data are never hashed.
  int64_t Hash() const override {
    if (std::atomic_ref<uint8_t>(const_cast<uint8_t&>(flags_)).load(std::memory_order_acquire) & kHashKnown) {
      return std::atomic_ref<int64_t>(const_cast<int64_t&>(hash_)).load(std::memory_order_relaxed);
    }
    return HashSlow();
  }
  bool IsGround() const override { return true; }
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;
  // Appends the quoted form without its enclosing double quotes.
  void AppendNoQuote(std::string& buf) const;

 private:
  friend struct detail::Placement;
  // Set in flags_ once hash_ holds the hash. Readers that race each store the same hash.
  static constexpr uint8_t kHashKnown = 1;
  explicit StringValue(std::string_view text);
  int64_t HashSlow() const;
  int64_t hash_ = 0;
};

// A variable. A name that begins with "$" is a wildcard (an anonymous "_" of the source, numbered by
// the parser); one that begins with "__local" was generated by the compiler.
class Var final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kVar; }
  static Rc<Var> New(std::string_view name);

  std::string_view name() const { return {reinterpret_cast<const char*>(this + 1), aux32_}; }
  bool IsWildcard() const { return !name().empty() && name()[0] == '$'; }
  bool IsGenerated() const { return name().size() >= 7 && name().substr(0, 7) == "__local"; }

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override { return hash_; }
  bool IsGround() const override { return false; }
  int64_t StringLength() const override { return IsWildcard() ? 1 : aux32_; }
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  explicit Var(std::string_view name);
  int64_t hash_;
};

// The number check of number literals: parses the text as a binary float with a 64-bit mantissa and
// fails with "invalid float" when it does not parse, "number too big" when its binary exponent lies
// outside -100000 ... 100000 or it is infinite.
[[nodiscard]] ostrel::Status ValidateNumber(std::string_view text);
// The exponent check of numbers read from data: `k` is the index of the exponent letter in `text`.
// Small exponents (k + |exponent| <= 25000) pass without parsing; otherwise ValidateNumber, whose
// failure is wrapped as "invalid number: %w".
[[nodiscard]] ostrel::Status CheckExponent(std::string_view text, size_t k);

// Numbers with the base-10 text of an integer.
Rc<Number> NewIntNumberValue(int64_t i);
Rc<Number> NewInt64NumberValue(int64_t i);
Rc<Number> NewUint64NumberValue(uint64_t u);
// A number whose text is the shortest decimal form that reads back as the same double, in the general
// format ("1e+06", "123456", "1e-05", "-0"). Fails for NaN and the infinities, which are no numbers.
[[nodiscard]] ostrel::Result<Rc<Number>> NewFloat64NumberValue(double f);

}  // namespace pexo::ast
