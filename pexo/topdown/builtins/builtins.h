#pragma once
// The support library of built-in functions: the per-query cache, the record of non-deterministic
// results, the operand errors with their fixed texts, operand accessors and number conversions.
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

 private:
  std::map<std::string, ast::Rc<ast::StrictObject>> m_;
};

// An operand error: its whole content is its text; the evaluator reports it as a type error.
class ErrOperand final : public ostrel::ErrorRep {
 public:
  explicit ErrOperand(std::string text) : ostrel::ErrorRep(std::move(text)) {}
};
ostrel::Error NewOperandErr(int pos, std::string text);
ostrel::Error NewOperandTypeErr(int pos, const ast::Value& got, std::vector<std::string_view> expected);
ostrel::Error NewOperandElementErr(int pos, const ast::Value& composite, const ast::Value& element,
                                   std::vector<std::string_view> expected);
ostrel::Error NewOperandEnumErr(int pos, std::vector<std::string_view> allowed);
const ErrOperand* AsOperandErr(const ostrel::Error& err);

// The kind name of a value ("null", "boolean", "number", ...).
std::string_view ValueName(const ast::Value& v);

[[nodiscard]] ostrel::Result<std::string_view> StringOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Number*> NumberOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Object*> ObjectOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Array*> ArrayOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<const ast::Set*> SetOperand(const ast::Value& v, int pos);
[[nodiscard]] ostrel::Result<int64_t> IntOperand(const ast::Value& v, int pos);

// The integer of an integral number text (42, 42.0, 4.2e1); "illegal value" otherwise.
[[nodiscard]] ostrel::Result<int64_t> NumberToInt(const ast::Number& n);
// The number of an integer.
ast::TermPtr IntToNumber(int64_t i);

}  // namespace pexo::topdown::builtins
