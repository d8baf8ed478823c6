#pragma once
// GoogleTest matchers for Result, Status and Error. Test-only: linked into test executables.
//
//   EXPECT_THAT(db->Get("k"), IsOkAndHolds("v"));
//   EXPECT_THAT(Open(path), ErrorIs(vornkv::ErrTimeout()));
//   EXPECT_THAT(st, HasMessage("failed to open database file (x): boom"));

#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/result.h"

namespace ostrel {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(" << e.message() << ")"; }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.has_value()) {
    if constexpr (std::is_void_v<T>) {
      *os << "OK";
    } else {
      *os << "OK(" << ::testing::PrintToString(*r) << ")";
    }
  } else {
    *os << "Error(" << r.error().message() << ")";
  }
}

namespace testing_detail {
template <class R>
const Error* ErrorOf(const R& r) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Error>) {
    return &r;
  } else {
    return r.has_value() ? nullptr : &r.error();
  }
}
}  // namespace testing_detail

MATCHER(IsOk, "is OK") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().message();
  return false;
}

MATCHER_P(IsOkAndHolds, m, "is OK and holds a matching value") {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

// Matches a failed Result/Status, or an Error, whose chain holds `target`.
MATCHER_P(ErrorIs, target, "fails with " + ::testing::PrintToString(target.message())) {
  const Error* e = testing_detail::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "is OK";
    return false;
  }
  *result_listener << "error: " << e->message();
  return Is(*e, target);
}

// Matches a failed Result/Status, or an Error, whose message matches m (a string or a matcher).
MATCHER_P(HasMessage, m, "fails with message " + ::testing::DescribeMatcher<std::string>(m)) {
  const Error* e = testing_detail::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "is OK";
    return false;
  }
  return ::testing::ExplainMatchResult(m, e->message(), result_listener);
}

// Matches a failed Result/Status, or an Error, with the given code.
MATCHER_P(HasCode, code, "fails with code " + ::testing::PrintToString(std::string(code))) {
  const Error* e = testing_detail::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "is OK";
    return false;
  }
  *result_listener << "code: " << e->code() << ", error: " << e->message();
  return e->code() == code;
}

}  // namespace ostrel
