#pragma once
// The support library of built-in functions: the per-query cache, the record of non-deterministic
// results, the operand errors with their fixed texts, operand accessors and number conversions. The
// conversions to and from integers of any size are in bigint.h.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/term.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {

// Per-query cache that built-ins share for the length of one evaluation.
class Cache {
 public:
  // nullptr for an absent key.
  std::shared_ptr<void> Get(const std::string& key) const;
  void Put(std::string key, std::shared_ptr<void> value) { m_[std::move(key)] = std::move(value); }

 private:
  std::map<std::string, std::shared_ptr<void>> m_;
};

// The results of non-deterministic built-ins, by built-in name and operand array.
class NDBCache {
 public:
  void Put(const std::string& name, const ast::TermPtr& operands, const ast::TermPtr& result);
  ast::TermPtr Get(const std::string& name, const ast::Term& operands) const;
  // {name: {operands: result}}
  ast::ValuePtr AsValue() const;
  // The JSON form of AsValue: each operand array is written as its JSON text.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  // Replaces the cache with one read from MarshalJSON's form; the operand arrays are read back from
  // their JSON texts, so a recorded cache answers the same calls again. A text that holds no object
  // gives an empty cache. On an error the cache is unchanged.
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view data);

 private:
  std::map<std::string, ast::Rc<ast::StrictObject>> m_;
};

// An operand error: its whole content is its text; the evaluator reports it as a type error.
class ErrOperand final : public ostrel::ErrorRep {
 public:
  explicit ErrOperand(std::string text) : ostrel::ErrorRep(std::move(text)) {}
};
ostrel::Error NewOperandErr(int pos, std::string text);
// An operand error whose text names no operand position.
ostrel::Error NewOperandErrText(std::string text);
ostrel::Error NewOperandTypeErr(int pos, const ast::Value& got, std::vector<std::string_view> expected);
ostrel::Error NewOperandElementErr(int pos, const ast::Value& composite, const ast::Value& element,
                                   std::vector<std::string_view> expected);
ostrel::Error NewOperandEnumErr(int pos, std::vector<std::string_view> allowed);
const ErrOperand* AsOperandErr(const ostrel::Error& err);

// A bound on one call's work that the built-in keeps (a range's length, a shift's size, a count of
// paths, a nesting depth): the evaluator ends the whole evaluation with it as an eval_budget_error in
// every mode, so that a call stopped short never answers or turns undefined. Its text is the bound's.
// It is the engine's limit error, so the depth bounds of the JSON and YAML readers and of the value
// conversions count as bounds wherever a built-in passes their error on.
using ErrBound = util::LimitError;
ostrel::Error NewBoundErr(std::string text);
const ErrBound* AsBoundErr(const ostrel::Error& err);

// The kind name of a value ("null", "boolean", "number", ...).
std::string_view ValueName(const ast::Value& v);

[[nodiscard]] ostrel::Result<std::string_view> StringOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Number*> NumberOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Object*> ObjectOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Array*> ArrayOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Set*> SetOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<int64_t> IntOperand(const ast::Value& v, int pos);

// The strings of an array (in order) or of a set (ascending).
[[nodiscard]] ostrel::Result<std::vector<std::string_view>> StringSliceOperand(const ast::Value& v, int pos);
// The characters of an array of one-character strings (each as its UTF-8 text).
[[nodiscard]] ostrel::Result<std::vector<std::string_view>> RuneSliceOperand(const ast::Value& v, int pos);

// Binary floating values with a 64-bit mantissa, rounding to nearest with ties to even: the
// platform's extended long double. NumberToFloat reads a number text into one; a value beyond the
// extended exponent range fails with "number too big".
using Float64m = long double;
[[nodiscard]] ostrel::Result<Float64m> NumberToFloat(const ast::Number& n);
// The number text of a floating value: integral values as plain digits (the fewest significant
// digits that read back, then zeros), others as the shortest decimal that reads back, positional
// for decimal exponents -4 to 5, else d.ddde+XX. `bits53` reads back at 53 bits instead of 64.
std::string FloatToNumberText(Float64m f, bool bits53 = false);
// A new number term with FloatToNumberText; "number too big" for an infinite or NaN value.
[[nodiscard]] ostrel::Result<ast::TermPtr> FloatToNumber(Float64m f, bool bits53 = false);
// The exact base-10 text of an integral floating value.
std::string IntegralFloatText(Float64m f);

// The integer of an integral number text (42, 42.0, 4.2e1); "illegal value" otherwise.
[[nodiscard]] ostrel::Result<int64_t> NumberToInt(const ast::Number& n);
// The number of an integer.
ast::TermPtr IntToNumber(int64_t i);

}  // namespace pexo::topdown::builtins
