#pragma once
// Front-end errors: the one shape in which the parser, the annotation checks, the version checks and
// the compiler report failures. An Error is created once and not changed afterwards; lists of them are
// returned as one ostrel::Error whose text counts the entries (take the list back with AsErrors).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "pexo/ast/location/location.h"

namespace pexo::ast {

// Error codes.
inline constexpr std::string_view kParseErr = "lirra_parse_error";
inline constexpr std::string_view kCompileErr = "lirra_compile_error";
inline constexpr std::string_view kTypeErr = "lirra_type_error";
inline constexpr std::string_view kUnsafeVarErr = "lirra_unsafe_var_error";
inline constexpr std::string_view kRecursionErr = "lirra_recursion_error";
inline constexpr std::string_view kFormatErr = "lirra_format_error";

// Further lines that explain an error (the offending source line, type-check details, ...).
class ErrorDetails {
 public:
  virtual ~ErrorDetails() = default;
  virtual std::vector<std::string> Lines() const = 0;
  // Appends the JSON form of the detail's own record.
  virtual void MarshalJSONTo(std::string& out) const = 0;
};

struct Error {
  std::string Code;
  std::string Message;
  LocationPtr Location;  // shared with the node it came from; may be absent
  std::shared_ptr<const ErrorDetails> Details;

  // "file:row: code: message", "row:col: code: message" or "code: message", then the detail lines.
  std::string ErrorText() const;
  // {"code":…,"message":…[,"location":…][,"details":…]}
  void MarshalJSONTo(std::string& out) const;
};
using ErrorPtr = std::shared_ptr<const Error>;

template <class... Args>
ErrorPtr NewError(std::string_view code, LocationPtr loc, std::string_view fmt, const Args&... args) {
  auto e = std::make_shared<Error>();
  e->Code = std::string(code);
  e->Location = std::move(loc);
  e->Message = ostrel::Format(fmt, args...);
  return e;
}

// Same record, or equal code, message, location (offset and tabs ignored) and detail lines.
bool Equal(const Error* a, const Error* b);

class Errors : public std::vector<ErrorPtr> {
 public:
  using std::vector<ErrorPtr>::vector;
  explicit Errors(std::vector<ErrorPtr> v) : std::vector<ErrorPtr>(std::move(v)) {}

  // "no error(s)", "1 error occurred: <e>" or "<n> errors occurred:\n<e1>\n<e2>...".
  std::string ErrorText() const;
  // Located errors first, by file, row, column, then by text.
  void Sort();
};

// The list as an error value (code of the first entry).
ostrel::Error ToError(Errors errs);
// One front-end error as an error value.
ostrel::Error ToError(ErrorPtr err);
// The list inside an error made by ToError (a single error gives a list of one), or nullptr.
const Errors* AsErrors(const ostrel::Error& err);

}  // namespace pexo::ast
