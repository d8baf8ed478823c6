// Scalars, numbers, references and arrays: order, hash, text and the number checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/core/testing.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/same_text.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"
#include "pexo/ast/varset.h"

namespace pexo::ast {
namespace {

using ostrel::ErrorIs;
using ostrel::HasMessage;
using ostrel::IsOk;

// The text is kept as written, so Num("1") and Num("1.0") differ in text while comparing equal.
TermPtr Num(std::string_view s) { return NumberTerm(s); }
TermPtr Str(std::string_view s) { return StringTerm(s); }
TermPtr V(std::string_view s) { return VarTerm(s); }

// Sound on purpose: a number hashes by its value, not its text, so 1, 1.0 and 1e0 meet in one set slot.
// Every length around the word boundaries, with one differing byte at each position: the word
// compares (including the overlapping last word) must see it wherever it is.
TEST(SameText, AgreesWithByteComparisonAtEveryLengthAndPosition) {
  // At length 0 the inner loops do not run, and the test still asks that two empty texts are the
  // same and that an empty text differs from "y".
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    // The letters run from a to z and start again, so the '#' put in below differs from the byte
    // it replaces at every position.
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    std::string b = a;
    EXPECT_TRUE(SameText(a, b)) << n;
    EXPECT_TRUE(SameText(a, a)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string c = a;
      c[i] = '#';
      EXPECT_FALSE(SameText(a, c)) << n << " " << i;
    }
    // The first text is a full prefix of the second, so only the length tells them apart.
    EXPECT_FALSE(SameText(a, a + "y")) << n;
  }
  std::string_view whole = "abcdefgh";
  // These views lie inside a longer text with no terminator after them. For the first one, the
  // "efgh" that follows "abcd" must not be taken into the comparison.
  EXPECT_TRUE(SameText(whole.substr(0, 4), std::string("abcd")));
  EXPECT_FALSE(SameText(whole.substr(0, 4), whole.substr(4, 4)));
}

// The hash is the integer part, cut towards zero: 1.5 gives 1 and -1.5 gives -1. Past the int64
// range, 1e19 and 1e300 both give INT64_MIN. Unequal numbers may therefore share a hash; equal
// numbers must.
TEST(Number, EqualValuesHashAlikeWhateverTheText) {
  struct Case {
    std::string_view text;
    int64_t hash;
  };
  static constexpr Case kCases[] = {
      {"1", 1},   {"1.0", 1}, {"1.00", 1},  {"1e0", 1},          {"100e-2", 1},
      {"-1", -1}, {"1.5", 1}, {"-1.5", -1}, {"1e19", INT64_MIN}, {"1e300", INT64_MIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Num(c.text)->Hash(), c.hash);
  }
  // Beyond the double range equal numbers still hash alike.
  EXPECT_EQ(Num("1e400")->Hash(), Num("10e399")->Hash());
  EXPECT_EQ(Num("1e400")->Hash(), Num("0.1e401")->Hash());
  // Numbers too large for a double do not all fall into one hash: these two differ, unlike 1e19
  // and 1e300 above.
  EXPECT_NE(Num("1e400")->Hash(), Num("2e400")->Hash());
  // This is 2^53 + 1, which a double cannot hold. It rounds to 9007199254740992, and the hash
  // follows the rounded value although comparison keeps the two integers apart.
  EXPECT_EQ(Num("9007199254740993")->Hash(), 9007199254740992);
  // Short decimals hash by their integer part exactly as the truncated double would.
  for (std::string_view s : {"105.5", "-105.5", "0.999", "99999999999999.9", "1.05e3", "-0.5", "12.5e-1"}) {
    SCOPED_TRACE(s);
    // The expected hash is worked out through the double: 1.05e3 is 1050 and hashes as 1050, while
    // 12.5e-1 is 1.25 and hashes as 1.
    EXPECT_EQ(Num(s)->Hash(), static_cast<int64_t>(*Num(s)->get()->As<Number>()->Float64()));
  }
}

// Each pair goes through the text comparison both ways round, then through the kept values and
// ValueEqual, so the separate routes to an answer cannot drift apart. Pairs that compare equal
// must hash alike too, which includes -0 with 0 and 0e99999999999 with 0.
TEST(Number, CompareIsExact) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  static constexpr Case kCases[] = {
      {"1", "1.0", 0},
      {"1", "1.000", 0},
      {"100", "1e2", 0},
      {"100", "1E+2", 0},
      {"-0", "0", 0},
      {"0", "0.0e5", 0},
      {"0e99999999999", "0", 0},
      {"0.1", "0.10000000000000001", -1},
      {"-2", "-1.5", -1},
      {"1e400", "1e401", -1},
      {"-1e400", "1e-400", -1},
      {"12345678901234567890", "12345678901234567891", -1},
      // Distinct values beyond double precision are not equal, so the order stays transitive.
      {"1.00000000000000000010", "1.00000000000000000020", -1},
      {"1.00000000000000000010", "1.0000000000000000001", 0},
      {"2", "10", -1},
      {"9223372036854775807", "9223372036854775808", -1},
      {"1e999999999", "2e999999999", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(NumberCompare(c.a, c.b), c.want);
    EXPECT_EQ(NumberCompare(c.b, c.a), -c.want);
    EXPECT_EQ(Num(c.a)->get()->Compare(*Num(c.b)->get()), c.want);
    EXPECT_EQ(ValueEqual(*Num(c.a)->get(), *Num(c.b)->get()), c.want == 0);
    if (c.want == 0) {
      EXPECT_EQ(Num(c.a)->Hash(), Num(c.b)->Hash());
    }
  }
  // Texts that are no numbers sort after every number instead of stopping the process.
  EXPECT_EQ(NumberCompare("NaN", "1e400"), 1);
  EXPECT_EQ(NumberCompare("1", "abc"), -1);
}

// Over texts of every form (integers, zero fractions, exponents, beyond the double range, more digits
// than a double holds) the order is transitive, numbers order as their texts do, and equal numbers
// hash alike, so sets and objects that sort and deduplicate by it stay consistent.
// Sound on purpose: long numbers compare exactly, never through a rounded double.
TEST(Number, OrderIsTransitiveAndEqualNumbersHashAlike) {
  static constexpr std::string_view kTexts[] = {
      "0", "-0", "0.0", "0e99", "1", "1.0", "1e0", "10e-1", "0.1e1", "100", "1e2", "1E+2", "-2", "-1.5", "1e400",
      "10e399", "1e-400", "-1e-400", "9007199254740993", "9007199254740992", "9.007199254740993e15",
      "123456789012345678901234567890", "1.23456789012345678901234567890e29", "1.00000000000000000010",
      "1.0000000000000000001", "1.00000000000000000020", "12345.6789012345", "12345.67890123450",
      // Next to the bounds of the 15-digit decimals: digit count and adjusted exponent.
      "999999999999999", "999999999999999.5", "999999999999999.0", "1e15", "0.000000000000001", "1e-15", "1e300",
      "1e301", "10e300", "1e-300", "1e-301", "0.1e-300", "-123.45", "-12345e-2", "-0.5", "-5e-1", "5e-1",
      "123450000000000000000", "1.2345e20", "-9223372036854775808", "-9.223372036854775808e18"};
  for (std::string_view a : kTexts) {
    for (std::string_view b : kTexts) {
      const int ab = NumberCompare(a, b);
      // Where a and b are the same text this forces the result to be 0, since no other integer
      // equals its own negative.
      EXPECT_EQ(ab, -NumberCompare(b, a)) << a << " " << b;
      // Numbers compare by the decimal they keep; it must agree with the order of the texts.
      EXPECT_EQ(Num(a)->get()->Compare(*Num(b)->get()), ab) << a << " " << b;
      if (ab == 0) {
        EXPECT_EQ(Num(a)->Hash(), Num(b)->Hash()) << a << " " << b;
      }
      for (std::string_view c : kTexts) {
        // The chain to protect, by example: 9007199254740993 equals 9.007199254740993e15. If the
        // second form were rounded to a double it would also equal 9007199254740992, and a number
        // would then be both equal to and greater than its neighbour.
        if (ab <= 0 && NumberCompare(b, c) <= 0) {
          EXPECT_LE(NumberCompare(a, c), 0) << a << " " << b << " " << c;
        }
      }
    }
  }
}

TEST(Number, IntAndFloat) {
  // A fraction of zeros still counts as an integer. The exponent form 1e3 below does not, although
  // its value is whole, so callers of Int64 get nothing for it.
  EXPECT_EQ(Num("1.000")->get()->As<Number>()->Int64(), 1);
  EXPECT_EQ(Num("-9223372036854775808")->get()->As<Number>()->Int64(), INT64_MIN);
  // One more than the largest int64: no value comes back, rather than a wrapped one.
  EXPECT_EQ(Num("9223372036854775808")->get()->As<Number>()->Int64(), std::nullopt);
  EXPECT_EQ(Num("1.5")->get()->As<Number>()->Int64(), std::nullopt);
  EXPECT_EQ(Num("1e3")->get()->As<Number>()->Int64(), std::nullopt);
  EXPECT_EQ(Num("2.5")->get()->As<Number>()->Float64(), 2.5);
  EXPECT_EQ(Num("1e400")->get()->As<Number>()->Float64(), std::nullopt);
  // The two ends of the double range differ: 1e400 has no double at all, while 1e-400 is so small
  // that it becomes 0.0.
  EXPECT_EQ(Num("1e-400")->get()->As<Number>()->Float64(), 0.0);
}

// Integers with a short text keep it in the record's header, longer ones after the record: on both
// sides of that line, and for negative values, the text, the value, the hash and the order stay exact.
TEST(Number, IntegersEitherSideOfTheShortFormAgree) {
  struct Case {
    std::string_view text;
    int64_t value;
  };
  static constexpr Case kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"-1", -1},
      {"7", 7},
      {"1.0000", 1},
      {"1.00000", 1},
      {"123456", 123456},
      {"1234567", 1234567},
      {"-12345", -12345},
      {"-123456", -123456},
      {"12345678", 12345678},
      {"99999999", 99999999},
      {"100000000", 100000000},
      {"-1234567", -1234567},
      {"-9999999", -9999999},
      {"-10000000", -10000000},
      {"2147483647", 2147483647},
      {"2147483648", 2147483648},
      {"-2147483648", -2147483648},
      {"-2147483649", -2147483649},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const TermPtr t = Num(c.text);
    const auto* n = t->get()->As<Number>();
    ASSERT_NE(n, nullptr);
    // The text survives even where the value has a shorter one: "-0" stays "-0" with value 0, and
    // "1.0000" stays as it is with value 1.
    EXPECT_EQ(n->text(), c.text);
    EXPECT_EQ(n->String(), c.text);
    EXPECT_EQ(n->StringLength(), static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(n->Int64(), c.value);
    EXPECT_EQ(n->Float64(), static_cast<double>(c.value));
    // Compares with another text of the same value, such as 7 against "7.0", so the hash cannot
    // depend on how the number is stored.
    EXPECT_EQ(n->Hash(), Num(std::to_string(c.value) + ".0")->Hash());
    // Every pair is compared, so short and long forms meet each other. "1.0000" and "1.00000"
    // carry the same value and must give 0.
    for (const Case& d : kCases) {
      const int want = c.value < d.value ? -1 : (c.value > d.value ? 1 : 0);
      EXPECT_EQ(n->Compare(*Num(d.text)->get()), want) << d.text;
    }
  }
}

// Two checks with different messages: CheckExponent puts "invalid number: " in front,
// ValidateNumber gives the bare reason. Very small numbers are refused as "too big" as well,
// because the size of the exponent counts in both directions.
TEST(Number, Checks) {
  EXPECT_THAT(CheckExponent("1e24999", 1), IsOk());
  EXPECT_THAT(CheckExponent("1e25000", 1), IsOk());
  EXPECT_THAT(CheckExponent("1e40000", 1), HasMessage("invalid number: number too big"));
  EXPECT_THAT(CheckExponent("1e-40000", 1), HasMessage("invalid number: number too big"));
  EXPECT_THAT(CheckExponent("1e", 1), HasMessage("invalid number: invalid float"));
  EXPECT_THAT(ValidateNumber("0"), IsOk());
  EXPECT_THAT(ValidateNumber("Inf"), HasMessage("number too big"));
  EXPECT_THAT(ValidateNumber("abc"), HasMessage("invalid float"));
  // Zero stays zero under any exponent, so this huge one is accepted.
  EXPECT_THAT(ValidateNumber("0e999999999999"), IsOk());
  // Next to the bound the binary exponent decides: 2^100000 (about 9.99002e30102) has exponent
  // 100001, anything just below it 100000.
  EXPECT_THAT(ValidateNumber("9.9901e30102"), HasMessage("number too big"));
  EXPECT_THAT(ValidateNumber("9.99e30102"), IsOk());
  // The small end of the bound: 1e-30103 lies just under 2^-100000 (about 1.001e-30103) and so has
  // binary exponent -100000. 1e-30104 comes to -100003 and is refused.
  EXPECT_THAT(ValidateNumber("1e-30103"), IsOk());
  EXPECT_THAT(ValidateNumber("1e-30104"), HasMessage("number too big"));
}

TEST(Number, FloatText) {
  struct Case {
    double f;
    std::string_view text;
  };
  // Plain digits change to an exponent between 123456 and 1000000 at the large end, and between
  // 0.0001 and 0.00001 at the small end. The exponent has a sign and at least two digits, and
  // negative zero keeps its sign.
  static constexpr Case kCases[] = {
      {1000000, "1e+06"}, {123456, "123456"}, {0.0001, "0.0001"},    {0.00001, "1e-05"},
      {-0.0, "-0"},       {0.5, "0.5"},       {1.5e300, "1.5e+300"}, {100, "100"},
  };
  for (const Case& c : kCases) {
    auto n = NewFloat64NumberValue(c.f);
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ((*n)->text(), c.text);
  }
  // NaN has no number text, so it comes back as an error instead of a value.
  EXPECT_THAT(NewFloat64NumberValue(std::nan("")), HasMessage(testing::HasSubstr("is not a number")));
}

TEST(Value, KindOrder) {
  // Listed in strictly rising order, so a position gives the expected result. The kind decides
  // first, then the content: strings go by bytes, with "B" before "a", and "é" after "z" because
  // its first UTF-8 byte is 0xC3. A new kind has to be entered at its place in the order.
  std::vector<TermPtr> ordered = {
      NullTerm(),
      BooleanTerm(false),
      BooleanTerm(true),
      Num("-5"),
      Num("2"),
      Str(""),
      Str("B"),
      Str("a"),
      Str("ab"),
      Str("abc"),
      Str("z"),
      Str("é"),
      V("x"),
      RefTerm({V("data")}),
      ArrayTerm({}),
      ObjectTerm({}),
      SetTerm({}),
      ArrayComprehensionTerm(V("x"), {}),
      ObjectComprehensionTerm(V("x"), V("y"), {}),
      SetComprehensionTerm(V("x"), {}),
      CallTerm({RefTerm({V("f")})}),
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      SCOPED_TRACE(ordered[i]->String() + " vs " + ordered[j]->String());
      // Equal positions compare a term with itself and must give 0; the other pairs are checked in
      // both directions.
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(ordered[i].get(), ordered[j].get()), want);
    }
  }
  // The cast gives the call a pointer type to choose the overload by. A null pointer sorts before
  // the null term, as the next check shows.
  EXPECT_EQ(Compare(static_cast<const Term*>(nullptr), nullptr), 0);
  EXPECT_EQ(Compare(nullptr, NullTerm().get()), -1);
}

TEST(Value, StringsAndVars) {
  EXPECT_FALSE(ValueEqual(*Str("1")->get(), *Num("1")->get()));
  EXPECT_EQ(Str("a\nb")->String(), "\"a\\nb\"");
  EXPECT_EQ(Str("a\nb")->StringLength(), 6);
  EXPECT_EQ(Str("\a")->String(), "\"\\a\"");
  // The written form takes 4 characters, quotes included, but 8 are counted: 6 for the control
  // character and 2 for the quotes. The length is an upper estimate here, so it must not be used
  // as the exact size.
  EXPECT_EQ(Str("\a")->StringLength(), 8);
  EXPECT_EQ(Str("\x01\x7f\xff")->String(), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(Str("é\u00a0\U0001F600\u200b")->String(), "\"é\\u00a0\U0001F600\\u200b\"");
  EXPECT_EQ(V("$12")->String(), "_");
  EXPECT_EQ(V("$12")->StringLength(), 1);
  EXPECT_TRUE(V("$0")->get()->As<Var>()->IsWildcard());
  // An empty name has no first character to look at, and must simply count as no wildcard.
  EXPECT_FALSE(V("")->get()->As<Var>()->IsWildcard());
  EXPECT_TRUE(V("__local")->get()->As<Var>()->IsGenerated());
  // One character short of "__local", so the whole prefix is needed.
  EXPECT_FALSE(V("__loca")->get()->As<Var>()->IsGenerated());
  // An empty path ends at the value itself and succeeds even on a number. Any further step into a
  // number is not found.
  EXPECT_THAT(Num("5")->get()->Find({}), IsOk());
  TermList path{Str("a")};
  EXPECT_THAT(Num("5")->get()->Find(path), ErrorIs(ErrFindNotFound()));
}

// The text of every value kind, and StringLength equal to its length wherever the length is exact.
TEST(Value, TextOfEveryKind) {
  // The items go in as b, a and come out as a, b: the expected text has the keys in sorted order.
  auto ba = NewObject({Item(Str("b"), IntNumberTerm(2)), Item(Str("a"), IntNumberTerm(1))});
  struct Case {
    TermPtr term;
    std::string_view text;
    bool exact_length;
  };
  const Case cases[] = {
      {NullTerm(), "null", true},
      {BooleanTerm(true), "true", true},
      {BooleanTerm(false), "false", true},
      {Num("-2.5e3"), "-2.5e3", true},
      {Str("q\"b\\"), R"("q\"b\\")", true},
      {Str("\b\t\n\f\r"), R"("\b\t\n\f\r")", true},
      {Str("\xc3\xa9"), "\"\xc3\xa9\"", true},
      {Str("\x1f"), R"("\x1f")", false},  // counted 6, written in 4
      {V("x"), "x", true},
      {V("$3"), "_", true},
      {ArrayTerm({}), "[]", true},
      {ArrayTerm({IntNumberTerm(1), Str("a")}), R"([1, "a"])", true},
      {ObjectTerm({}), "{}", true},
      {NewTerm(ba), R"({"a": 1, "b": 2})", true},
      {SetTerm({}), "set()", true},
      {SetTerm({IntNumberTerm(2), IntNumberTerm(1)}), "{1, 2}", true},
      {ArrayTerm({ObjectTerm({Item(Str("a"), ArrayTerm({IntNumberTerm(1)}))}), SetTerm({IntNumberTerm(1)})}),
       R"([{"a": [1]}, {1}])", true},
      {ArrayComprehensionTerm(V("x"), Body{NewExpr(V("x"))}), "[x | x]", true},
      {SetComprehensionTerm(V("x"), Body{NewExpr(V("x"))}), "{x | x}", true},
      {ObjectComprehensionTerm(V("k"), V("v"), Body{NewExpr(V("x")), NewExpr(V("y"))}), "{k: v | x; y}", true},
      {NewTerm(TemplateString::New({TemplatePart(Str("a")), TemplatePart(NewExpr(V("x")))}, false)), R"($"a{x}")",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.term->String(), c.text);
    // A row with exact_length false has its text checked but not its length. For "\x1f" the two
    // disagree, so comparing them would fail.
    if (c.exact_length) {
      EXPECT_EQ(c.term->StringLength(), static_cast<int64_t>(c.text.size()));
    }
  }
}

TEST(Ref, TextForms) {
  struct Case {
    TermPtr ref;
    std::string_view text;
  };
  // After the head, a string part that reads as a name is written with a dot; others go in
  // brackets with quotes. "in" needs the brackets although it looks like a name, while "and" does
  // not. A string at the head is written bare, and an empty reference or call gives an empty text.
  const Case cases[] = {
      {RefTerm({V("input"), Str("x"), Str("y")}), "input.x.y"},
      {RefTerm({V("input"), Str("in")}), "input[\"in\"]"},
      {RefTerm({V("input"), Str("and")}), "input.and"},
      {RefTerm({V("input"), V("$1")}), "input[_]"},
      {RefTerm({V("input"), Str("a b")}), "input[\"a b\"]"},
      {RefTerm({V("input"), Str("a\"b")}), "input[\"a\\\"b\"]"},
      {RefTerm({V("input"), Num("1")}), "input[1]"},
      {RefTerm({Str("plain")}), "plain"},
      {RefTerm({V("count")}), "count"},
      {RefTerm({}), ""},
      {CallTerm({RefTerm({V("count")}), V("x")}), "count(x)"},
      {CallTerm({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ref->String(), c.text);
    EXPECT_EQ(c.ref->StringLength(), static_cast<int64_t>(c.text.size()));
  }
}

TEST(Ref, PrefixesAndPaths) {
  auto r = NewRef({V("data"), Str("a"), V("x"), Str("b")});
  // The position of the first part that is not constant: data is 0, "a" is 1, x is 2. A variable
  // at the head does not count, so a reference with only strings after it gives -1, but a call at
  // the head gives 0.
  EXPECT_EQ(r->Dynamic(), 2);
  EXPECT_EQ(r->ConstantPrefix()->String(), "data.a");
  EXPECT_EQ(r->DynamicSuffix()->String(), "x.b");
  EXPECT_EQ(NewRef({V("data"), Str("a"), Str("b")})->Dynamic(), -1);
  EXPECT_EQ(NewRef({CallTerm({RefTerm({V("f")})}), Str("a")})->Dynamic(), 0);
  // The head belongs to the ground prefix even when it is a variable, so x.a is returned whole,
  // while data[x].a stops before x.
  EXPECT_EQ(NewRef({V("x"), Str("a")})->GroundPrefix()->String(), "x.a");
  EXPECT_EQ(NewRef({V("data"), V("x"), Str("a")})->GroundPrefix()->String(), "data");
  EXPECT_TRUE(r->HasPrefix(*NewRef({V("data"), Str("a")})));
  EXPECT_FALSE(r->HasPrefix(*NewRef({V("data"), Str("b")})));
  // Position 4 is the length of r, so this adds at the end. Inserting at 0 pushes data out of the
  // head, where it is written as [data] like any other variable.
  EXPECT_EQ(r->Insert(Str("z"), 4)->String(), "data.a[x].b.z");
  EXPECT_EQ(r->Insert(V("q"), 0)->String(), "q[data].a[x].b");
  auto ext = NewRef({V("data"), Str("a")})->Extend(*NewRef({V("b"), Str("c")}));
  EXPECT_EQ(ext->String(), "data.a.b.c");
  // Extend turns the head variable of the second reference into a string. Left as a variable, b
  // would be written data.a[b].c and could stand for any key.
  EXPECT_EQ((*ext)[2]->get()->kind(), ValueKind::kString);

  // The head is left out of the path, and a slash or space inside a part is escaped, so "a b/c"
  // remains one part: a%20b%2Fc.
  EXPECT_EQ(*NewRef({V("data"), Str("a"), Str("b")})->Ptr(), "a/b");
  EXPECT_EQ(*NewRef({V("data")})->Ptr(), "");
  EXPECT_EQ(*NewRef({V("data"), Str("a b/c")})->Ptr(), "a%20b%2Fc");
  // r contains the variable x, which has no text to stand for it in a path.
  EXPECT_THAT(r->Ptr(), HasMessage("invalid path value type"));

  struct PathCase {
    std::string_view path;
    std::string_view text;
  };
  // One slash at either end is dropped, but an empty part in the middle is kept as "". Escapes are
  // decoded within a part, so %2F does not split it, and a plus sign stays a plus sign.
  static constexpr PathCase kPaths[] = {
      {"/", "data"},
      {"/a/b/", "data.a.b"},
      {"a%2Fb", "data[\"a/b\"]"},
      {"a+b", "data[\"a+b\"]"},
      {"a//b", "data.a[\"\"].b"},
  };
  for (const PathCase& c : kPaths) {
    SCOPED_TRACE(c.path);
    auto got = PtrRef(V("data"), c.path);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ((*got)->String(), c.text);
  }
  EXPECT_THAT(PtrRef(V("data"), "a%zz"), HasMessage("invalid URL escape \"%zz\""));
  // There and back again: the escaped slash is still inside its part, and the raw space comes out
  // as %20.
  auto round = PtrRef(V("data"), "a%2Fb/c d");
  EXPECT_EQ(*(*round)->Ptr(), "a%2Fb/c%20d");
}

TEST(Ref, OutputVars) {
  auto r = NewRef({V("x"), V("y"), RefTerm({V("z"), V("w")})});
  // Heads are not outputs, neither x nor the z of the nested reference, which leaves y and w. Vars
  // in the next check does include the head.
  EXPECT_EQ(r->OutputVars().String(), "[w y]");
  EXPECT_EQ(RefTerm({V("x"), V("y")})->Vars().String(), "[x y]");
}

// Freeing a deeply nested value must not use a stack frame per level.
TEST(Value, DeeplyNestedValuesAreFreedWithoutDeepRecursion) {
  // One round for each container kind, as arrays, sets and objects hold their members differently.
  // Each is nested 200000 levels deep.
  for (int shape = 0; shape < 3; ++shape) {
    SCOPED_TRACE(shape);
    TermPtr t = Num("1");
    for (int i = 0; i < 200000; ++i) {
      switch (shape) {
        case 0:
          t = ArrayTerm({t});
          break;
        case 1:
          t = SetTerm({t, Num("2")});
          break;
        default:
          t = ObjectTerm({{Str("k"), t}});
          break;
      }
    }
    TermPtr kept = t;  // a second holder: the first release frees nothing
    t = nullptr;
    EXPECT_TRUE(kept->IsGround());
    // This drops the last reference and sets off the freeing of the whole chain, which is the step
    // under test.
    kept = nullptr;
  }
}

TEST(Array, HashGroundAndSharing) {
  auto a = NewArray({Num("10"), ArrayTerm({Num("20"), Num("30")})});
  TermList p1{Num("1")};
  // Each path step is a number used as an index: 1 leads to the inner array, and 1 then 0 to 20.
  // The string "1" is no index, so that path is not found.
  EXPECT_EQ((*a->Find(p1))->String(), "[20, 30]");
  TermList p10{Num("1"), Num("0")};
  EXPECT_EQ((*a->Find(p10))->String(), "20");
  TermList p2{Num("2")};
  EXPECT_THAT(a->Find(p2), ErrorIs(ErrFindNotFound()));
  TermList ps{Str("1")};
  EXPECT_THAT(a->Find(ps), ErrorIs(ErrFindNotFound()));
  // Any number with a whole value works as an index, so 1.0 finds element 1. Fractions and
  // negative numbers find nothing.
  EXPECT_EQ(a->Get(*Num("1.0")), a->Elem(1));
  EXPECT_EQ(a->Get(*Num("1.5")), nullptr);
  EXPECT_EQ(a->Get(*Num("-1")), nullptr);

  auto b = NewArray({Num("1"), V("x")});
  EXPECT_FALSE(b->IsGround());
  b->Set(1, Num("2"));
  EXPECT_FALSE(b->IsGround());  // Set only ever clears the flag
  // Although the ground flag stays false, the hash has followed the replaced element and equals
  // that of an array built with 2 from the start.
  EXPECT_EQ(b->Hash(), NewArray({Num("1"), Num("2")})->Hash());

  auto abc = NewArray({Str("a"), Str("b"), Str("c")});
  // An end of -1 means up to the last element. The slice needs a hash of its own, equal to that of
  // a separately built ["b", "c"].
  auto bc = abc->Slice(1, -1);
  EXPECT_EQ(bc->String(), "[\"b\", \"c\"]");
  EXPECT_EQ(bc->Hash(), NewArray({Str("b"), Str("c")})->Hash());
  EXPECT_EQ(abc->Slice(0, 0)->Hash(), 0);
  EXPECT_EQ(abc->Slice(0, 0)->String(), "[]");

  // Two appends to one array never see each other's element; appending to a slice leaves the array.
  auto x = abc->Append(V("x"));
  auto y = abc->Append(V("y"));
  EXPECT_EQ(x->String(), "[\"a\", \"b\", \"c\", x]");
  EXPECT_EQ(y->String(), "[\"a\", \"b\", \"c\", y]");
  // The slice ends where "b" stands in abc, so an append that wrote in place would replace it. The
  // check on abc below would show that.
  auto s = abc->Slice(0, 1)->Append(Str("q"));
  EXPECT_EQ(s->String(), "[\"a\", \"q\"]");
  EXPECT_EQ(abc->String(), "[\"a\", \"b\", \"c\"]");
  auto chain = InternedEmptyArray();
  for (int i = 0; i < 100; ++i) chain = chain->Append(IntNumberTerm(i));
  EXPECT_EQ(chain->Len(), 100u);
  // The array hash is the sum of the element hashes, and small integers hash to themselves: 0 + 1
  // + ... + 99 = 4950.
  EXPECT_EQ(chain->Hash(), 4950);
  EXPECT_EQ(InternedEmptyArray()->Len(), 0u);

  // Where one array is the start of the other, the shorter sorts first. In the next check the
  // first elements differ, 2 against 1, and that decides before length is looked at.
  EXPECT_EQ(NewArray({Num("1"), Num("2")})->Compare(*NewArray({Num("1"), Num("2"), Num("3")})), -1);
  EXPECT_EQ(NewArray({Num("2")})->Compare(*NewArray({Num("1"), Num("3")})), 1);
  auto sorted = NewArray({Num("3"), Str("a"), Num("1")})->Sorted();
  EXPECT_EQ(sorted->String(), "[1, 3, \"a\"]");
}

TEST(Term, CopyAndGet) {
  auto loc = NewLocation();
  TermPtr t = ArrayTerm({Num("1"), ArrayTerm({Num("2"), Num("3")})});
  t->SetLoc(loc);
  TermPtr c = t->Copy();
  // The copy keeps the location of the original but holds a new value object, equal to the old
  // one.
  EXPECT_EQ(c->Loc(), loc);
  EXPECT_NE(c->get(), t->get());
  EXPECT_TRUE(c->Equal(*t));
  TermPtr member = Num("2");
  TermPtr set = SetTerm({Num("1"), Num("2")});
  // Looking into a set takes the member itself as the key, not a position; a term that is no
  // member gives nullptr.
  EXPECT_EQ(set->Get(member), member);
  EXPECT_EQ(set->Get(Num("5")), nullptr);
}

}  // namespace
}  // namespace pexo::ast
