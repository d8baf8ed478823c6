#pragma once
// Error values shared by every folder: a message text, an optional code, optional key/value data and
// wrapped causes. An Error is an immutable value that is cheap to copy (one shared pointer) and safe to
// share across threads. Kinds of error (coded server errors, front-end errors, evaluation errors) derive
// from ErrorRep; callers test them with Is and As, never by their text.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/format.h"

namespace ostrel {

class Error;

// The representation behind an Error. Derive from it to define a kind of error; a kind may override
// Message to compute its text, and IsKind to match sentinels by something other than identity.
class ErrorRep {
 public:
  ErrorRep() = default;
  explicit ErrorRep(std::string text) : text_(std::move(text)) {}
  virtual ~ErrorRep();

  // The whole text, causes included where the kind's format includes them.
  virtual std::string Message() const { return text_; }
  // Returns true when this error counts as `target` for Is (beyond pointer identity).
  virtual bool IsKind(const ErrorRep& /*target*/) const { return false; }

  const std::string& text() const { return text_; }
  const std::string& code() const { return code_; }
  const std::vector<std::pair<std::string, std::string>>& data() const { return data_; }
  const std::vector<std::shared_ptr<const ErrorRep>>& causes() const { return causes_; }

 protected:
  friend class Error;
  std::string text_;
  std::string code_;
  std::vector<std::pair<std::string, std::string>> data_;
  std::vector<std::shared_ptr<const ErrorRep>> causes_;
};

// Copyable value.
class Error {
 public:
  // A plain error whose text is `message`.
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const ErrorRep> rep);

  std::string message() const { return rep_->Message(); }
  const std::string& code() const { return rep_->code(); }
  const std::vector<std::pair<std::string, std::string>>& data() const { return rep_->data(); }
  // The first wrapped cause, or nullptr.
  std::shared_ptr<const ErrorRep> cause() const { return rep_->causes().empty() ? nullptr : rep_->causes().front(); }
  const ErrorRep& rep() const { return *rep_; }
  const std::shared_ptr<const ErrorRep>& rep_ptr() const { return rep_; }

  // Copies with one more attribute. The receiver is unchanged.
  Error WithCode(std::string code) const;
  Error WithData(std::string key, std::string value) const;

  bool HasCause() const { return !rep_->causes().empty(); }

  // Identity: two copies of one Error are the same error.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  std::string String() const { return message(); }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

void AppendFormatValue(std::string& out, const Error& err);
inline std::string_view FormatTypeName(const Error&) { return "Error"; }

// Creates an error from a printf-style format. A %w verb takes an Error: its message is written in place
// and it becomes a cause, so Is and As see through it.
template <class... Args>
[[nodiscard]] Error Errorf(std::string_view fmt, const Args&... args);

// "context: cause": the formatted context, ": " and the cause's message; `cause` stays reachable.
template <class... Args>
[[nodiscard]] Error Wrap(const Error& cause, std::string_view fmt, const Args&... args);

// Combines several failures into one: "1 error occurred:\n\t* a\n\n" or "%d errors occurred:" with one
// "\t* " line each. Every part stays reachable through Is and As.
[[nodiscard]] Error JoinErrors(const std::vector<Error>& errors);

// Is reports whether any error in err's chain is `target` (the same object, or a kind that claims it).
bool Is(const Error& err, const Error& target);

// As returns the first error of kind T in err's chain, or nullptr. The pointer lives as long as err.
template <class T>
const T* As(const Error& err);

// Walks err's chain depth first, calling fn for each representation until it returns true.
template <class Fn>
bool WalkChain(const Error& err, Fn&& fn);

namespace detail {
Error MakeFormattedError(std::string_view fmt, const FormatArg* args, size_t n);
Error MakeWrapped(const Error& cause, std::string context);
}  // namespace detail

// Inline definitions.

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::MakeFormattedError(fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return detail::MakeFormattedError(fmt, list, sizeof...(Args));
  }
}

template <class... Args>
Error Wrap(const Error& cause, std::string_view fmt, const Args&... args) {
  return detail::MakeWrapped(cause, Format(fmt, args...));
}

namespace detail {
template <class Fn>
bool WalkRep(const std::shared_ptr<const ErrorRep>& rep, Fn& fn, int depth) {
  if (rep == nullptr || depth > 10000) return false;
  if (fn(*rep)) return true;
  for (const auto& c : rep->causes()) {
    if (WalkRep(c, fn, depth + 1)) return true;
  }
  return false;
}
}  // namespace detail

template <class Fn>
bool WalkChain(const Error& err, Fn&& fn) {
  return detail::WalkRep(err.rep_ptr(), fn, 0);
}

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  WalkChain(err, [&](const ErrorRep& rep) {
    found = dynamic_cast<const T*>(&rep);
    return found != nullptr;
  });
  return found;
}

}  // namespace ostrel
