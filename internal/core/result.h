/*
 * Hands a value or an Error back through a return value. A function returns a plain value or
 * Unexpected(error), and either converts implicitly to its Result; the second conversion also lets
 * the macros return from a function whose Result has another value type. Reading a value is
 * checked and ends in BadResultAccess when there is none, while error() is unchecked, so test
 * has_value() first.
 */
#pragma once
// Result<T>: a value or an Error, with the interface of std::expected<T, Error> so that it can be swapped
// for the standard one later. Status is Result<void>. Propagate with OSTREL_RETURN_IF_ERROR and
// OSTREL_ASSIGN_OR_RETURN; both macros work in functions returning any Result.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/core/error.h"

namespace ostrel {

// The error side of a Result, as std::unexpected is for std::expected.
class UnexpectedError {
 public:
  explicit UnexpectedError(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

inline UnexpectedError Unexpected(Error e) { return UnexpectedError(std::move(e)); }

namespace detail {
// Does not return, so the value accessors need no path for a missing value. `err` can be null: a
// variant left valueless by a throwing assignment counts as having no value and holds no error
// either.
[[noreturn]] void BadResultAccess(const Error* err);
}  // namespace detail

template <class T>
class Result;

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  Result(const UnexpectedError& u) : err_(u.error()) {}        // NOLINT
  Result(UnexpectedError&& u) : err_(std::move(u).error()) {}  // NOLINT

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (err_) detail::BadResultAccess(&*err_);
  }
  void operator*() const { value(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

  // f must itself return a Result; on an error it is not called, and the error is copied into that
  // Result type.
  template <class F>
  auto and_then(F&& f) const {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (has_value()) return std::forward<F>(f)();
    return R(Unexpected(error()));
  }
  template <class F>
  auto transform(F&& f) const {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (!has_value()) return Result<U>(Unexpected(error()));
    // A void result cannot be passed to a constructor, so f runs as a statement of its own.
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)();
      return Result<void>();
    } else {
      return Result<U>(std::forward<F>(f)());
    }
  }
  template <class F>
  Result transform_error(F&& f) const {
    if (has_value()) return *this;
    return Unexpected(std::forward<F>(f)(error()));
  }
  template <class F>
  Result or_else(F&& f) const {
    if (has_value()) return *this;
    return std::forward<F>(f)(error());
  }

 private:
  // Empty means success, which is why a default-constructed Status is OK.
  std::optional<Error> err_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = Error;

  // Holds a value-initialized T, not an error: Result<int>() holds 0.
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Without the exclusions this template would win over the copy constructor for a non-const
  // Result, and could take an error or std::in_place for a value. It is implicit even where T's
  // own constructor is explicit.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, UnexpectedError> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit like expected
  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  Result(const UnexpectedError& u) : v_(std::in_place_index<1>, u.error()) {}        // NOLINT
  Result(UnexpectedError&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    Check();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    Check();
    return *std::get_if<0>(&v_);
  }
  // Returns a reference into this Result, which still counts as holding a value after the move.
  // Bound to a reference, it dangles once a temporary Result is gone.
  T&& value() && {
    Check();
    return std::move(*std::get_if<0>(&v_));
  }
  // Goes through value() and so is checked, where std::expected leaves dereferencing an error
  // undefined.
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // get_if gives null on a success, so call this only when has_value() is false.
  const Error& error() const& { return *std::get_if<1>(&v_); }
  Error&& error() && { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the held value, so T must be copyable; the fallback argument is evaluated by the
    // caller either way.
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U>
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (has_value()) return std::forward<F>(f)(**this);
    return R(Unexpected(error()));
  }
  // Chosen on a temporary or moved Result: the value moves into f, so a chain works for a
  // move-only T.
  template <class F>
  auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (has_value()) return std::forward<F>(f)(std::move(*this).value());
    return R(Unexpected(std::move(*this).error()));
  }
  // f(T) -> U
  template <class F>
  auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (!has_value()) return Result<U>(Unexpected(error()));
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(**this);
      return Result<void>();
    } else {
      return Result<U>(std::forward<F>(f)(**this));
    }
  }
  // f(Error) -> Result<T>
  template <class F>
  Result or_else(F&& f) const& {
    // Returning *this copies the Result, so this and transform_error do not compile for a
    // move-only T.
    if (has_value()) return *this;
    return std::forward<F>(f)(error());
  }
  // f(Error) -> Error
  template <class F>
  Result transform_error(F&& f) const& {
    if (has_value()) return *this;
    return Unexpected(std::forward<F>(f)(error()));
  }

 private:
  void Check() const {
    if (!has_value()) detail::BadResultAccess(std::get_if<1>(&v_));
  }
  // Index 0 is the value, 1 the error. Access goes by index, not type, so that Result<Error> can
  // tell the two apart.
  std::variant<T, Error> v_;
};

using Status = Result<void>;

// The success Status.
inline Status OkStatus() { return Status(); }

namespace detail {
template <class R>
decltype(auto) ResultError(R&& r) {
  return std::forward<R>(r).error();
}
}  // namespace detail

}  // namespace ostrel

#define OSTREL_CONCAT_INNER_(a, b) a##b
#define OSTREL_CONCAT_(a, b) OSTREL_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define OSTREL_RETURN_IF_ERROR(expr)                                  \
  do {                                                                \
    auto&& ostrel_status_ = (expr);                                   \
    if (!ostrel_status_.has_value()) {                                \
      return ::ostrel::Unexpected(std::move(ostrel_status_).error()); \
    }                                                                 \
  } while (false)

// Declares `decl` from the value of `expr`, or returns its error. Expands to several statements: brace
// any `if` around it.
#define OSTREL_ASSIGN_OR_RETURN(decl, expr) \
  OSTREL_ASSIGN_OR_RETURN_IMPL_(OSTREL_CONCAT_(ostrel_result_, __LINE__), decl, expr)
// tmp lives on in the enclosing scope, so a `decl` of reference type stays valid until that scope
// ends. It is a Result of its own: an lvalue `expr` is copied, not moved from.
#define OSTREL_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)   \
  auto tmp = (expr);                                     \
  if (!tmp.has_value()) {                                \
    return ::ostrel::Unexpected(std::move(tmp).error()); \
  }                                                      \
  decl = std::move(tmp).value()
