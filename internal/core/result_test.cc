/*
 * Exercises Result through small helpers that halve even numbers and fail with one shared error on
 * odd ones, covering the macros, the chained calls, move-only values and the abort on a missing
 * value.
 */
#include "internal/core/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace ostrel {
namespace {

// Allocated once and not destroyed, so the reference stays valid until the process ends.
const Error& ErrOdd() {
  static const Error* e = new Error("odd");
  return *e;
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Unexpected(ErrOdd());
  return v / 2;
}

// 8 gives h = 4 and then 2; 6 gives h = 3, and the second Half fails.
Result<int> Quarter(int v) {
  OSTREL_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

Status CheckEven(int v) {
  OSTREL_RETURN_IF_ERROR(Half(v));
  return OkStatus();
}

TEST(Result, ValueAndError) {
  EXPECT_THAT(Half(8), IsOkAndHolds(4));
  EXPECT_THAT(Half(3), ErrorIs(ErrOdd()));
  EXPECT_THAT(Quarter(8), IsOkAndHolds(2));
  EXPECT_THAT(Quarter(6), HasMessage("odd"));
  EXPECT_THAT(CheckEven(2), IsOk());
  EXPECT_THAT(CheckEven(1), ErrorIs(ErrOdd()));
}

TEST(Result, MonadicOperations) {
  EXPECT_THAT(Half(8).and_then(Half), IsOkAndHolds(2));
  EXPECT_THAT(Half(8).transform([](int v) { return std::to_string(v); }), IsOkAndHolds("4"));
  EXPECT_THAT(Half(1).transform([](int v) { return v + 1; }), ErrorIs(ErrOdd()));
  EXPECT_EQ(Half(1).value_or(-1), -1);
  EXPECT_THAT(Half(1).or_else([](const Error&) -> Result<int> { return 0; }), IsOkAndHolds(0));
  EXPECT_THAT(Half(1).transform_error([](const Error& e) { return Wrap(e, "ctx"); }), HasMessage("ctx: odd"));
}

TEST(Result, MoveOnlyValues) {
  auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
  Result<std::unique_ptr<int>> r = make();
  ASSERT_TRUE(r);
  // std::move picks the && overload of value(); the lvalue one would need a copy, which unique_ptr
  // does not allow.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  EXPECT_DEATH({ std::ignore = *Half(1); }, "odd");
}

}  // namespace
}  // namespace ostrel
