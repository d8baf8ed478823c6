#pragma once
// The records a query evaluation hands back: one Result per solution with the value of every query
// expression and the query's variable bindings as native values, their JSON form, and the error lists
// of the query interface.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/term.h"
#include "pexo/util/native.h"

namespace pexo::lirra {

struct Location {
  int Row = 0;  // "row"
  int Col = 0;  // "col"
};

// The value of one query expression in one solution.
struct ExpressionValue {
  util::Native Value;                       // "value"
  std::string Text;                         // "text": the expression's source text
  std::optional<lirra::Location> Location;  // "location", null when absent
  // The value in the default text form of native values.
  std::string String() const { return Value.String(); }
};

// Variable name to native value, in name order.
using Vars = std::map<std::string, util::Native>;
// The variables whose names do not begin with "$" or "__local".
Vars WithoutWildcards(const Vars& v);

struct Result {
  std::vector<ExpressionValue> Expressions;  // "expressions"
  Vars Bindings;                             // "bindings", left out when empty
};

// One Result per solution, in the order the evaluator found them; empty for an undefined query.
class ResultSet : public std::vector<Result> {
 public:
  using std::vector<Result>::vector;
  // Exactly one result without bindings whose single expression has the boolean value true.
  bool Allowed() const;
  // The single expression value under the conditions of Allowed, when it is a boolean; else false.
  bool BoolValue() const;
  // [{"expressions":[{"value":…,"text":…,"location":{"row":…,"col":…}}],"bindings":{…}}, …]
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};

[[nodiscard]] ostrel::Status AppendJSON(std::string& out, const Result& r);

// A solution as the evaluator's own values: what Result holds, without its conversion to native data
// (the terms are shared with the evaluation, so a large value is not copied; a caller that writes an
// answer from them writes each value once). The values are plain data, as in Result.
struct TermExpression {
  ast::TermPtr Value;  // boolean true for an expression that captures no value
  std::string Text;
  std::optional<lirra::Location> Location;
};
struct TermResult {
  std::vector<TermExpression> Expressions;
  std::map<std::string, ast::TermPtr> Bindings;
};
using TermResultSet = std::vector<TermResult>;

// A list of errors as one error: "no error", "1 error occurred: <e>", or "<n> errors occurred" followed
// by one line per error.
class Errors final : public ostrel::ErrorRep {
 public:
  explicit Errors(std::vector<ostrel::Error> errs);
  std::string Message() const override;
  const std::vector<ostrel::Error>& errors() const { return errs_; }

 private:
  std::vector<ostrel::Error> errs_;
};
ostrel::Error NewErrors(std::vector<ostrel::Error> errs);
const Errors* AsErrors(const ostrel::Error& err);

// The error with which a custom built-in ends the whole evaluation; its text is the wrapped error's.
class HaltError final : public ostrel::ErrorRep {
 public:
  explicit HaltError(ostrel::Error err);
  std::string Message() const override { return err_.message(); }
  const ostrel::Error& Err() const { return err_; }

 private:
  ostrel::Error err_;
};
ostrel::Error NewHaltError(ostrel::Error err);

}  // namespace pexo::lirra
