/*
 * Compares rendered texts with exact expected strings, one table for the verbs and one for default
 * floats. The cases cover ordinary output as well as the markers for wrong, missing and extra
 * operands, which are part of the promised behaviour.
 */
#include "internal/core/format.h"

#include <gtest/gtest.h>

#include "internal/core/error.h"

namespace ostrel {
namespace {

// Exercises the custom operand path: String() supplies the text, itself built with Format, and the
// free function below supplies the name for %T.
struct Point {
  int x, y;
  std::string String() const { return Format("(%d,%d)", x, y); }
};
// Has to live in the same namespace as Point, or argument-dependent lookup would not find it and
// %T would print "?".
std::string_view FormatTypeName(const Point&) { return "geo.Point"; }

TEST(Format, Verbs) {
  const Point p{1, 2};
  struct Case {
    std::string got;
    std::string_view want;
  };
  // Each text is rendered while the table is being built; the loop below just compares.
  const Case cases[] = {
      {Format("plain"), "plain"},
      {Format("%s and %v", "text", 42), "text and 42"},
      {Format("%d%%", -7), "-7%"},
      {Format("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {Format("%q", "line\nnext\ttab\x01\x7f"), R"("line\nnext\ttab\x01\x7f")"},
      {Format("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {Format("%q", "\xff"), R"("\xff")"},
      {Format("%q", "nb\xc2\xa0sp"), R"("nb\u00a0sp")"},
      {Format("%+q", "caf\xc3\xa9"), R"("caf\u00e9")"},
      // Unassigned, private-use and format code points are escaped; symbols outside the BMP are not.
      {Format("%q", "\xcd\xb8|\xee\x80\x80|\xe2\x80\x8b|\xc2\xad|\xf4\x8f\xbf\xbf"),
       R"("\u0378|\ue000|\u200b|\u00ad|\U0010ffff")"},
      {Format("%q", "\xf0\x9f\x98\x80 \xe4\xb8\xad"), "\"\xf0\x9f\x98\x80 \xe4\xb8\xad\""},
      {Format("%q", 'x'), "'x'"},
      {Format("%T %T %T %T", 1, "s", 1.5, p), "int string float64 geo.Point"},
      {Format("%v", p), "(1,2)"},
      {Format("%v %v", true, false), "true false"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%.2f %x %X %#x", 3.14159, 255, 255, 255), "3.14 ff FF 0xff"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%d", "str"), "%!d(string=str)"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%v", static_cast<const Point*>(nullptr)), "<nil>"},
      {Format("%s|%s", static_cast<const char*>(nullptr), static_cast<const char*>("c")), "<nil>|c"},
      {Format("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Format, ComposedTextIsNotAFormat) {
  // User data rendered through %s keeps its percent signs literally.
  EXPECT_EQ(Format("file %s", "100%d.rego"), "file 100%d.rego");
}

TEST(FormatFloat, ShortestLikeDefaultValueForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Holds values on both sides of each switch to exponent form: 1e20 against 1e21, and 0.0001
  // against 1.5e-5.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {123456789.125, "123456789.125"},
      {1e100, "1e+100"},
      {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its expected text.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

}  // namespace
}  // namespace ostrel
