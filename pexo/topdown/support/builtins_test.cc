/*
 * Pins the exact wording of operand errors, the integer conversions, and the recording, JSON round
 * trip and replacement of an NDBCache.
 */
#include "pexo/topdown/support/builtins.h"

#include <gtest/gtest.h>

namespace pexo::topdown::builtins {
namespace {

TEST(OperandErrTest, Texts) {
  auto three = ast::IntNumberTerm(3);
  EXPECT_EQ(NewOperandTypeErr(1, *three->get(), {"string"}).message(), "operand 1 must be string but got number");
  EXPECT_EQ(NewOperandTypeErr(1, *three->get(), {"array", "set"}).message(),
            "operand 1 must be one of {array, set} but got number");
  auto arr = ast::ArrayTerm({three});
  // The expected kind is passed in the singular, and the plural "strings" comes from the message
  // format.
  EXPECT_EQ(NewOperandElementErr(2, *arr->get(), *three->get(), {"string"}).message(),
            "operand 2 must be array of strings but got array containing number");
  EXPECT_EQ(NewOperandEnumErr(1, {"a", "b"}).message(), "operand 1 must be one of {a, b}");
  // Whether a number is an integer depends on its value, not its spelling: 1.5 fails, while 3.0
  // and 4.2e1 are accepted.
  EXPECT_EQ(IntOperand(*ast::NumberTerm("1.5")->get(), 1).error().message(),
            "operand 1 must be integer number but got floating-point number");
  EXPECT_EQ(*IntOperand(*ast::NumberTerm("3.0")->get(), 1), 3);
  EXPECT_EQ(*NumberToInt(*ast::NumberTerm("4.2e1")->get()->As<ast::Number>()), 42);
}

TEST(NDBCacheTest, PutGet) {
  NDBCache c;
  EXPECT_EQ(c.AsValue()->String(), "{}");
  auto ops = ast::ArrayTerm({});
  c.Put("time.now_ns", ops, ast::IntNumberTerm(1));
  // Same name and operands as the line before, so this result must replace the first one and leave
  // a single entry.
  c.Put("time.now_ns", ops, ast::IntNumberTerm(1000));
  EXPECT_EQ(c.Get("time.now_ns", *ops)->String(), "1000");
  EXPECT_EQ(c.AsValue()->String(), R"({"time.now_ns": {[]: 1000}})");
}

// A recorded cache read back from its JSON form answers the same calls; a bad form changes nothing.
TEST(NDBCacheTest, JSONRoundTrip) {
  NDBCache c;
  c.Put("time.now_ns", ast::ArrayTerm({}), ast::IntNumberTerm(1000));
  c.Put("rand.intn", ast::ArrayTerm({ast::StringTerm("k"), ast::IntNumberTerm(10)}), ast::IntNumberTerm(7));
  auto text = c.MarshalJSON();
  ASSERT_TRUE(text.has_value());
  // Names come out in sorted order, not in the order of the Put calls, and the quotes inside an
  // operand text are escaped.
  EXPECT_EQ(*text, R"({"rand.intn":{"[\"k\",10]":7},"time.now_ns":{"[]":1000}})");
  NDBCache back;
  ASSERT_TRUE(back.UnmarshalJSON(*text).has_value());
  EXPECT_EQ(back.AsValue()->String(), c.AsValue()->String());
  // The operand array is built anew here, so a hit shows that lookup goes by value and that the
  // key was read back as an array.
  ASSERT_NE(back.Get("rand.intn", *ast::ArrayTerm({ast::StringTerm("k"), ast::IntNumberTerm(10)})), nullptr);
  EXPECT_EQ(back.Get("time.now_ns", *ast::ArrayTerm({}))->String(), "1000");

  // The outer object is valid but its entry is not, so this fails after parsing; the "{" below
  // fails in the parser itself.
  auto bad = back.UnmarshalJSON(R"({"time.now_ns": 1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "expected Object, got other Value type in conversion");
  EXPECT_FALSE(back.UnmarshalJSON("{").has_value());
  // Checked after both failures: neither may have touched the entries read earlier.
  EXPECT_EQ(back.AsValue()->String(), c.AsValue()->String());
  // Valid JSON that is not an object is no error, but it does clear the cache.
  ASSERT_TRUE(back.UnmarshalJSON("[1]").has_value());
  EXPECT_EQ(back.AsValue()->String(), "{}");
}

}  // namespace
}  // namespace pexo::topdown::builtins
