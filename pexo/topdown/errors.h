#pragma once
// Evaluation errors: the one record in which every failure of policy evaluation reaches the caller
// (a code, a message, the source location and an optional stack trace), and Halt, with which a
// built-in stops the whole evaluation.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "pexo/ast/location/location.h"

namespace pexo::topdown {

inline constexpr std::string_view ConflictErr = "eval_conflict_error";
inline constexpr std::string_view TypeErr = "eval_type_error";
inline constexpr std::string_view BuiltinErr = "eval_builtin_error";
inline constexpr std::string_view InternalErr = "eval_internal_error";
inline constexpr std::string_view CancelErr = "eval_cancel_error";
inline constexpr std::string_view WithMergeErr = "eval_with_merge_error";
// An evaluation that went past the bounds its caller set (EvalLimits).
inline constexpr std::string_view BudgetErr = "eval_budget_error";

struct StackFrame {
  uint64_t QueryID = 0;
  ast::LocationPtr Location;
  // The expression's source text with the values of its variables written in; empty when none was.
  std::string Text;
  // "<unknown>" without a location; else "file:row" (or "row:col" without a file name) followed by
  // ": " and the frame's text (or the location's source text) on one line.
  std::string String() const;
};

// The text on one line: runs of white space become one blank; past 80 characters it is cut to 80
// followed by "...".
std::string FrameText(std::string_view s);
using StackTrace = std::vector<StackFrame>;

class Error final : public ostrel::ErrorRep {
 public:
  Error(std::string_view code, std::string message, ast::LocationPtr loc);
  std::string Code;
  std::string Msg;
  ast::LocationPtr Location;
  topdown::StackTrace StackTrace;
  // "<location>: <code>: <message>" or "<code>: <message>".
  std::string Message() const override;
  bool IsKind(const ostrel::ErrorRep& target) const override;
  std::string MarshalJSON() const;
  // Sets the wrapped cause (only while the record is being built).
  void Wrap(const ostrel::Error& cause) { causes_.push_back(cause.rep_ptr()); }
};

// A new evaluation error; `cause` (when given) stays reachable through Is and As.
ostrel::Error NewError(std::string_view code, ast::LocationPtr loc, std::string message,
                       const ostrel::Error* cause = nullptr);
// The evaluation error of err itself or of its chain, or nullptr.
const Error* AsError(const ostrel::Error& err);
// True when err is an evaluation error with the code.
bool IsCode(const ostrel::Error& err, std::string_view code);

// A built-in's way of stopping the whole evaluation with err.
class Halt final : public ostrel::ErrorRep {
 public:
  explicit Halt(ostrel::Error err);
  ostrel::Error Err;
};
ostrel::Error NewHalt(ostrel::Error err);
const Halt* AsHalt(const ostrel::Error& err);

}  // namespace pexo::topdown
