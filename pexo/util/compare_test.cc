/*
 * Pins down the order Compare gives to parsed JSON values and hand-built machine numbers, and
 * which texts Atoi64 reads or refuses. Table rows go through J and run in both operand orders;
 * pairs that need a machine kind or break that symmetry have their own test.
 */
#include "pexo/util/compare.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/util/json.h"

namespace pexo::util {
namespace {

Native J(std::string_view text) {
  Native v;
  EXPECT_TRUE(UnmarshalJSON(text, &v).has_value()) << text;
  return v;
}

TEST(Compare, PlainJSONOrder) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Near 1, floats with a 64-bit mantissa lie 2^-63 apart, about 1.08e-19. Adding 1e-20 is under
  // half a step and rounds back to 1; adding 1e-19 is over half and rounds to the next float.
  const std::vector<Case> cases = {
      {"null", "false", -1},
      {"false", "true", -1},
      {"true", "0", -1},
      {"1.0", "1", 0},
      {"1e2", "100", 0},
      {"2", "10", -1},
      {"-3", "2", -1},
      {"0.1", "0.10000000000000001", -1},  // equal as doubles, apart at 64 bits
      {"1", "1.00000000000000000001", 0},  // rounds to one 64-bit-mantissa float
      {"1", "1.0000000000000000001", -1},  // 1 + 1e-19 is apart at 64 bits
      {"9223372036854775807", "9223372036854775806", 1},
      {"1e400", "1e399", 1},
      {"-1e400", "1e-400", -1},
      {"0", "-0.0", 0},
      {"\"2\"", "\"10\"", 1},
      {"\"a\"", "\"ab\"", -1},
      {"[1, 2]", "[1]", 1},
      {"[]", "[null]", -1},
      {"{\"a\": 2}", "{\"b\": 1}", -1},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": 0}", -1},
      {"{\"a\": 1, \"b\": 2}", "{\"b\": 2, \"a\": 1}", 0},
      {"{\"a\": 2}", "{\"a\": 1}", 1},
      {"\"z\"", "[]", -1},
      {"[]", "{}", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(J(c.a), J(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign. A not-a-number pair cannot be a row here, as it
    // gives 1 both ways.
    EXPECT_EQ(Compare(J(c.b), J(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Compare, MachineNumbersAndOddTexts) {
  EXPECT_EQ(Compare(Native::Int(2), Native::Int(10)), -1);
  EXPECT_EQ(Compare(Native::Float64(1.5), Native::Float64(1.5)), 0);
  EXPECT_EQ(Compare(Native::Float64(std::nan("")), Native::Float64(1)), 1);
  EXPECT_EQ(Compare(Native::Float64(1), Native::Float64(std::nan(""))), 1) << "not-a-number is never less";
  EXPECT_EQ(Compare(Native::Int(3), Native::Number("3.0")), 0);
  EXPECT_EQ(Compare(Native::Float64(0.5), Native::Number("1")), -1);
  // Different kinds are compared as decimal texts. Twenty digits are too long for Atoi, so the
  // signs decide and the large value never wraps to -1.
  EXPECT_EQ(Compare(Native::Uint(18446744073709551615ULL), Native::Int(-1)), 1);
  EXPECT_EQ(Compare(Native::Number("abc"), Native::Number("1e999999")), 1) << "unreadable texts sort last";
  EXPECT_EQ(Compare(Native::Number("abc"), Native::Number("abd")), -1);
  EXPECT_EQ(Compare(Native::NullList(), Native::List()), 0);
}

TEST(Atoi64, Readings) {
  // The sign is dropped before the 19-character limit applies. 2^63 negated in unsigned arithmetic
  // is still 2^63, which casts to INT64_MIN; without the minus the same digits cast to a negative
  // value and are refused.
  EXPECT_EQ(Atoi64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(Atoi64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(Atoi64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(Atoi64("1.000"), 1);
  EXPECT_EQ(Atoi64("1.5"), std::nullopt);
  EXPECT_EQ(Atoi64("+7"), 7);
  EXPECT_EQ(Atoi64("00000000000000000001"), std::nullopt) << "20 characters";
  EXPECT_EQ(Atoi64("0000000000000000001"), 1);
  EXPECT_EQ(Atoi64("1e3"), std::nullopt);
  EXPECT_EQ(Atoi64(""), std::nullopt);
  EXPECT_EQ(Atoi64("-"), std::nullopt);
  EXPECT_EQ(Atoi64("1.0.0"), std::nullopt);
  EXPECT_EQ(Atoi64("99999999999999999999"), std::nullopt);
  EXPECT_EQ(Atoi("-12"), -12);
}

}  // namespace
}  // namespace pexo::util
