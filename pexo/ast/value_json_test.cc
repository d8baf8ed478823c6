// JSON text to values: exact numbers, interning and bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_json.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;

TEST(ValueFromJSON, Documents) {
  struct Case {
    std::string_view json, text;
  };
  static constexpr Case kCases[] = {
      {R"({"b": [1, 2.50, "x"], "a": {"c": null, "d": true}})", R"({"a": {"c": null, "d": true}, "b": [1, 2.50, "x"]})"},
      {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
      {"1e400", "1e400"},
      {"-0", "-0"},
      {R"("\u00e9\n")", R"("é\n")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {" 7 ", "7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto v = ValueFromJSON(c.json);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ((*v)->String(), c.text);
  }
  auto seven = ValueFromJSON("[7, \"value\"]");
  const auto* arr = (*seven)->As<Array>();
  EXPECT_EQ(arr->Elem(0)->value(), internedIntNumberValue(7));
  EXPECT_EQ(arr->Elem(1)->value(), InternedTerm("value")->value());
}

TEST(ValueFromJSON, BadInputFailsClearly) {
  struct Case {
    std::string json;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "json: duplicate key \"a\" in object"},
      {"1e40000", "invalid number: number too big"},
      {"[1, 2", ""},
      {"{\"a\": \"\xff\"}", ""},
      {"[1] [2]", "json: invalid character after top-level value"},
      {"7 8", "json: invalid character after top-level value"},
      {"\"a\" x", "json: invalid character after top-level value"},
      {"[01]", ""},
      {std::string(100000, '[') + std::string(100000, ']'), ""},
      {std::string(1001, '[') + std::string(1001, ']'), "json: exceeded max depth of 1000"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    auto v = ValueFromJSON(c.json);
    ASSERT_FALSE(v.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message(), c.message);
    } else {
      EXPECT_THAT(v.error().message(), testing::StartsWith("json: "));
    }
  }
  EXPECT_THAT(ValueFromJSON(std::string(1000, '[') + std::string(1000, ']')), IsOk());
}

}  // namespace
}  // namespace pexo::ast
