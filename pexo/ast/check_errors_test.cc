/*
 * Pins the exact text that type errors produce: the lines and JSON of the detail objects, the
 * messages built from them, and the shortened type strings inside them. The small builders below
 * make types and references, each test passes them to a detail class or a function in detail, and
 * the result is compared as a literal string. Spacing, punctuation and order are therefore part of
 * what is tested. The tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/check.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/types/types.h"

namespace pexo::ast {
namespace {

using ::testing::ElementsAre;
using types::TypePtr;

TypePtr N() { return types::NumberType(); }
TypePtr S() { return types::StringType(); }
// Without dk the object gets no dynamic part, and dv is then ignored.
TypePtr Obj(std::vector<std::pair<std::string, TypePtr>> props, TypePtr dk = nullptr, TypePtr dv = nullptr) {
  std::vector<types::StaticProperty> sp;
  for (auto& [k, v] : props) sp.push_back(types::NewStaticProperty(util::Native::String(k), v));
  return types::NewObject(std::move(sp), dk ? types::NewDynamicProperty(dk, dv) : nullptr);
}
// The text must parse to a term holding a reference: EXPECT_THAT records a failure but does not
// return, and the cast to Ref is static.
Rc<Ref> R(std::string_view text) {
  auto t = ParseRef(text);
  EXPECT_THAT(t, ostrel::IsOk());
  return StaticRcCast<Ref>((*t)->value());
}
std::string JSONOf(const ErrorDetails& d) {
  std::string out;
  d.MarshalJSONTo(out);
  return out;
}

TEST(ErrorDetails, ArgumentLines) {
  // The first brace of FuncArgs holds the fixed arguments and the second value is the variadic
  // type, which prints with a trailing "..." in the next case.
  EXPECT_THAT(ArgErrDetail({N()}, types::FuncArgs{{types::Named("x", S())}, nullptr}).Lines(),
              ElementsAre("have: (number)", "want: (x: string)"));
  EXPECT_THAT(ArgErrDetail({}, types::FuncArgs{{}, S()}).Lines(), ElementsAre("have: ()", "want: (string...)"));
  // Too wide: every type elided, and a position whose types do not unify shows only what differs.
  TypePtr wide = Obj({{"alpha", S()}, {"beta", S()}, {"gamma", S()}, {"delta", N()}});
  // Differs from wide in delta alone, so alpha, beta and gamma collapse into "..." while the short
  // number position stays as it is.
  TypePtr wide2 = Obj({{"alpha", S()}, {"beta", S()}, {"gamma", S()}, {"delta", S()}});
  EXPECT_THAT(
      ArgErrDetail({wide, N()}, types::FuncArgs{{types::Named("o", wide2), types::Named("n", N())}, nullptr}).Lines(),
      ElementsAre("have: (object<delta: number, ...>, number)", "want: (o: object<delta: string, ...>, n: number)"));
  // A position whose two types unify shows both elided.
  EXPECT_THAT(ArgErrDetail({wide, wide}, types::FuncArgs{{wide, wide}, nullptr}).Lines(),
              ElementsAre("have: (object<...>, object<...>)", "want: (object<...>, object<...>)"));
}

TEST(ErrorDetails, UnificationLines) {
  EXPECT_THAT(UnificationErrDetail(N(), S()).Lines(), ElementsAre("left  : number", "right : string"));
  // A null type prints as three question marks; the backslashes keep the compiler from seeing a
  // trigraph in the literal.
  EXPECT_THAT(UnificationErrDetail(nullptr, S()).Lines(), ElementsAre("left  : ?\?\?", "right : string"));
  std::vector<std::string> lines = UnificationErrDetail(Obj({{"a", N()}}), Obj({{"b", N()}})).Lines();
  // ASSERT ends the test when the hint is absent, because lines[2] would then be out of range.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], ::testing::StartsWith("hint  : both sides are objects but their types differ"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("/docs/errors/lirra-type-error/match-error)"));
}

TEST(ErrorDetails, ReferenceLines) {
  // Position 3 is the element 1, counting data as 0, so the caret sits at column 9, under that
  // digit, and the lines after it share the indent. With no have type, the element itself is
  // shown.
  EXPECT_THAT(RefErrInvalidDetail(R("data.a.b[1]"), 3, nullptr, S(), {}).Lines(),
              ElementsAre("data.a.b[1]", "         ^", "         have: 1", "         want (type): string"));
  EXPECT_THAT(RefErrInvalidDetail(R("data.a.b[1]"), 0, N(), nullptr, {}).Lines(),
              ElementsAre("data.a.b[1]", " ^", " have (type): number", " want (one of): []"));
  // The underline runs from the start of the reference through the given position: 2 covers the 8
  // characters of data.a.b, while 1 covers the 6 of data.a.
  EXPECT_THAT(RefErrUnsupportedDetail(R("data.a.b"), 2, N()).Lines(),
              ElementsAre("data.a.b", "^^^^^^^^", "have: number"));
  EXPECT_THAT(RefErrUnsupportedDetail(R("data.a.b"), 1, nullptr).Lines(),
              ElementsAre("data.a.b", "^^^^^^", "have: <nil>"));
}

TEST(ErrorDetails, JSONForms) {
  // A null have type is left out of this object, whereas the argument and unification forms below
  // write null in its place.
  EXPECT_EQ(JSONOf(RefErrInvalidDetail(R("data.a"), 1, nullptr, S(), {StringTerm("x")->value()})),
            R"({"ref":[{"type":"var","value":"data"},{"type":"string","value":"a"}],"pos":1,)"
            R"("want":{"type":"string"},"oneOf":["x"]})");
  EXPECT_EQ(JSONOf(ArgErrDetail({N(), nullptr}, types::FuncArgs{{S()}, nullptr})),
            R"({"have":[{"type":"number"},null],"want":{"args":[{"type":"string"}]}})");
  EXPECT_EQ(JSONOf(UnificationErrDetail(N(), nullptr)), R"({"a":{"type":"number"},"b":null})");
}

TEST(ErrorDetails, NilTypes) {
  EXPECT_TRUE(ArgErrDetail({nullptr}, {}).nilType());
  // A null nested inside a set counts as nil, but an array without a dynamic element type does
  // not.
  EXPECT_TRUE(ArgErrDetail({types::NewSet(nullptr)}, {}).nilType());
  EXPECT_FALSE(ArgErrDetail({types::NewArray({}, nullptr), Obj({}), N()}, {}).nilType());
  EXPECT_TRUE(UnificationErrDetail(N(), nullptr).nilType());
}

TEST(ErrorDetails, FunctionUsedAsReference) {
  // For a function type the message names the path without the trailing variable, so positions 3
  // and 2 give the same text. For another type the whole reference is printed.
  ErrorPtr e = detail::newRefErrUnsupported(nullptr, R("data.t.f[__local3__]"), 3, types::NewFunction({}, N()));
  EXPECT_EQ(e->Message, "function data.t.f used as reference, not called");
  e = detail::newRefErrUnsupported(nullptr, R("data.t.f"), 2, types::NewFunction({}, N()));
  EXPECT_EQ(e->Message, "function data.t.f used as reference, not called");
  e = detail::newRefErrUnsupported(nullptr, R("data.t.n.x"), 2, N());
  EXPECT_EQ(e->Message, "undefined ref: data.t.n.x");
  EXPECT_EQ(e->Code, "lirra_type_error");
}

TEST(Elision, ShortAndLongTypes) {
  // 32 characters is the longest text kept whole; one more letter in the first key makes 33 and
  // elides the body.
  TypePtr exactly32 = Obj({{"aaaaa", S()}, {"b", N()}});  // object<aaaaa: string, b: number>
  ASSERT_EQ(exactly32->String().size(), 32u);
  EXPECT_EQ(detail::elideType(exactly32), exactly32->String());
  TypePtr longer = Obj({{"aaaaaa", S()}, {"b", N()}});
  EXPECT_EQ(detail::elideType(longer), "object<...>");
  // Each é takes two bytes in UTF-8, so this is 37 bytes long but still within the limit, which
  // counts code points.
  TypePtr unicode = Obj({{"ééééé", S()}, {"b", N()}});  // 32 code points, more bytes
  EXPECT_EQ(detail::elideType(unicode), unicode->String());
  EXPECT_EQ(detail::elideType(nullptr), "?\?\?");
  EXPECT_EQ(detail::elideType(types::Named("thing", longer)), "thing: object<...>");
  EXPECT_EQ(detail::sprintElided(types::NewArray({}, nullptr), 0), "array");
  // At depth 0 the parts of a type become "..."; at depth 1, as in the object case below, they are
  // spelled out. An array with no parts has nothing to elide and prints bare.
  EXPECT_EQ(detail::sprintElided(types::NewArray({}, N()), 0), "array[...]");
  EXPECT_EQ(detail::sprintElided(types::NewFunction({}, nullptr), 0), "() => ?\?\?");
  EXPECT_EQ(detail::sprintElided(Obj({{"a", S()}, {"b", N()}}, S(), types::AnyType()), 1),
            "object<a: string, b: number>[string: any]");
  EXPECT_EQ(detail::sprintElided(Obj({{"a", S()}, {"b", N()}}, S(), types::AnyType()), 0), "object<...>[...]");
}

TEST(Elision, Diffs) {
  std::vector<std::pair<std::string, TypePtr>> props, props2;
  // Keys run from k100 to k119 and only index 7 differs, so k107 is the one property that the diff
  // may show.
  for (int i = 0; i < 20; ++i) {
    std::string k = "k" + std::to_string(100 + i);
    props.emplace_back(k, S());
    props2.emplace_back(k, i == 7 ? N() : S());
  }
  EXPECT_EQ(detail::diffTypes(Obj(props), Obj(props2), 0),
            std::make_pair(std::string("object<k107: string, ...>"), std::string("object<k107: number, ...>")));
  // The static parts match and are elided; the dynamic parts differ in their value type and are
  // spelled out.
  EXPECT_EQ(detail::diffTypes(Obj({{"a", S()}}, S(), N()), Obj({{"a", S()}}, S(), S()), 0),
            std::make_pair(std::string("object<...>[string: number]"), std::string("object<...>[string: string]")));
  // Arrays of different length are printed with their elements instead of being compared position
  // by position.
  EXPECT_EQ(detail::diffTypes(types::NewArray({N()}, nullptr), types::NewArray({N(), S()}, nullptr), 0),
            std::make_pair(std::string("array<number>"), std::string("array<number, string>")));
  // The shared number member is elided, and each side shows the member that the other lacks.
  EXPECT_EQ(detail::diffTypes(types::NewAny({N(), S()}), types::NewAny({N(), types::BooleanType()}), 0),
            std::make_pair(std::string("any<string, ...>"), std::string("any<boolean, ...>")));
  // Structure is followed at most 8 levels deep.
  TypePtr a = Obj({{"a_rather_long_property_name_here", N()}});
  TypePtr b = Obj({{"a_rather_long_property_name_here", S()}});
  // Ten sets around the object exceed the limit, so the differing property is not reached and both
  // sides print the same text.
  for (int i = 0; i < 10; ++i) {
    a = types::NewSet(a);
    b = types::NewSet(b);
  }
  auto [l, r] = detail::diffTypes(a, b, 0);
  EXPECT_EQ(l, "set[set[set[set[set[set[set[set[set[...]]]]]]]]]");
  EXPECT_EQ(r, "set[set[set[set[set[set[set[set[set[...]]]]]]]]]");
}

TEST(Elision, KeyLists) {
  // Keys are merged over the members of the union: "a" occurs in both objects but is listed once,
  // and the result is sorted.
  std::vector<ValuePtr> keys =
      detail::getOneOfForType(types::NewAny({Obj({{"a", N()}, {"c", N()}}), Obj({{"a", S()}, {"b", N()}})}));
  std::vector<std::string> texts;
  for (const ValuePtr& v : keys) texts.push_back(v->String());
  EXPECT_THAT(texts, ElementsAre("\"a\"", "\"b\"", "\"c\""));
}

}  // namespace
}  // namespace pexo::ast
