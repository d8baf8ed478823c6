/*
 * Pins the JSON text of types, the way back from text to types, and the exact wording of reader
 * errors. One group compares written output byte for byte, and a second sends types through writer
 * and reader and compares them in the order of types. A third feeds hand-written JSON, including
 * odd and broken input, to the reader. The last checks that reading into an existing function
 * replaces its contents only on success. The cases share no state beyond the predefined types.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace pexo::types {
namespace {

using ostrel::ErrorIs;
using ostrel::HasMessage;
using ostrel::IsOkAndHolds;
using util::Native;

// A failure to write is recorded and gives an empty string, so the remaining cases still run.
std::string Json(const TypePtr& t) {
  auto out = t->MarshalJSON();
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.has_value() ? *out : "";
}

TEST(TypeJSON, WriterForms) {
  struct Case {
    TypePtr type;
    std::string json;
  };
  // The texts are compared exactly, so the name order of members and the omission of empty parts
  // are both part of the expectation. Among the special forms are a null static item kept as null,
  // a named function cut down to its kind word, and a recursive type that is a name alone.
  const std::vector<Case> cases = {
      {StringType(), R"({"type":"string"})"},
      {NullType(), R"({"type":"null"})"},
      {NewArray({}, StringType()), R"({"dynamic":{"type":"string"},"type":"array"})"},
      {NewArray({NumberType(), nullptr}, nullptr), R"({"static":[{"type":"number"},null],"type":"array"})"},
      {NewFunction({StringType()}, BooleanType()),
       R"({"args":[{"type":"string"}],"result":{"type":"boolean"},"type":"function"})"},
      {NewVariadicFunction({}, AnyType(), nullptr), R"({"type":"function","variadic":{"type":"any"}})"},
      {Named("x", StringType())->Description("a < b"), R"({"description":"a \u003c b","name":"x","type":"string"})"},
      {Named("f", NewFunction({StringType()}, BooleanType())), R"({"name":"f","type":"function"})"},
      {Named("s", StringSetType()), R"({"name":"s","of":{"type":"string"},"type":"set"})"},
      {NewRecursive("node"), R"({"name":"node"})"},
      {AnyType(), R"({"type":"any"})"},
      {NewAny({StringType(), NullType()}), R"({"of":[{"type":"null"},{"type":"string"}],"type":"any"})"},
      {NewSet(nullptr), R"({"type":"set"})"},
      {NewObject({NewStaticProperty(Native::Number("1.50"), StringType()),
                  NewStaticProperty(Native::String("a"), NullType())},
                 NewDynamicProperty(StringType(), AnyType())),
       R"({"dynamic":{"key":{"type":"string"},"value":{"type":"any"}},"static":[{"key":1.50,"value":{"type":"string"}},)"
       R"({"key":"a","value":{"type":"null"}}],"type":"object"})"},
      {NewFunction({Named("x", NumberType())}, nullptr),
       R"({"args":[{"name":"x","type":"number"}],"type":"function"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.type), c.json);
  EXPECT_THAT(NewStaticProperty(Native::String("k"), NumberType()).MarshalJSON(),
              IsOkAndHolds(R"({"key":"k","value":{"type":"number"}})"));
  // Unlike the optional parts of a type, a dynamic property's value is written even when it is
  // null.
  EXPECT_THAT(NewDynamicProperty(StringType(), nullptr)->MarshalJSON(),
              IsOkAndHolds(R"({"key":{"type":"string"},"value":null})"));
  EXPECT_THAT((FuncArgs{{StringType()}, NumberType()}).MarshalJSON(),
              IsOkAndHolds(R"({"args":[{"type":"string"}],"variadic":{"type":"number"}})"));
  EXPECT_THAT(FuncArgs{}.MarshalJSON(), IsOkAndHolds("{}"));
}

TEST(TypeJSON, ReadsBackEveryWrittenKind) {
  // Recursive types and sets without an element type are absent from this list, because what the
  // writer produces for them is refused by the reader.
  const std::vector<TypePtr> types = {
      NullType(),
      BooleanType(),
      NumberType(),
      StringType(),
      AnyType(),
      NewAny({StringType(), NumberType()}),
      StringSetType(),
      NewArray({StringType(), NumberType()}, BooleanType()),
      NewObject(
          {NewStaticProperty(Native::String("b"), NumberType()), NewStaticProperty(Native::Number("2"), NullType())},
          NewDynamicProperty(StringType(), NewSet(AnyType()))),
      NewFunction({Named("x", StringType()), ArrayOf(AnyType())}, Named("out", BooleanType())),
      NewVariadicFunction({NumberType()}, StringType(), nullptr),
  };
  for (const TypePtr& t : types) {
    auto back = Unmarshal(Json(t));
    // Stops the test here on failure, since the next lines dereference the result.
    ASSERT_TRUE(back.has_value()) << Json(t) << ": " << back.error().message();
    // Compare looks through names, so the function with the argument "x" and the result "out"
    // equals its copy read back without them.
    EXPECT_EQ(Compare(*back, t), 0) << Json(t);
    EXPECT_EQ(Json(*back).find("\"name\""), std::string::npos) << "names are not read back";
  }
}

TEST(TypeJSON, ReaderRules) {
  // Turns success and failure alike into one string, so each rule below fits on a line. The
  // "error: " prefix is added here and is not part of the message.
  auto text = [](std::string_view json) -> std::string {
    auto t = Unmarshal(json);
    return t.has_value() ? TypeString(*t) : "error: " + t.error().message();
  };
  EXPECT_EQ(text(R"({"type":"any"})"), "any");
  EXPECT_EQ(text(R"({"type":"any","of":[{"type":"string"},{"type":"null"}]})"), "any<null, string>");
  // Given as b, a but expected as a, b: the reader builds objects through NewObject, which sorts
  // by key.
  EXPECT_EQ(
      text(R"({"type":"object","static":[{"key":"b","value":{"type":"null"}},{"key":"a","value":{"type":"number"}}]})"),
      "object<a: number, b: null>");
  EXPECT_EQ(text(R"({"TYPE":"string","extra":1})"), "string") << "fields match without regard to case";
  EXPECT_EQ(text(R"({"type":"integer"})"), "error: unsupported type 'integer'");
  // This is what the writer produces for a recursive type, which shows that such a type cannot be
  // read back.
  EXPECT_EQ(text(R"({"name":"node"})"), "error: unsupported type ''");
  EXPECT_EQ(text(R"({"type":"function","result":{"type":"null"},"variadic":{"type":"any"}})"),
            "error: illegal value: non-void variadic functions not supported");
  EXPECT_EQ(text(R"({"type":"array","static":[{"type":"string"},{"type":"nope"}]})"), "error: unsupported type 'nope'");
  // Null is accepted for a list member, as the next case shows, but not where a type is expected.
  EXPECT_EQ(text(R"({"type":"array","dynamic":null})"), "error: unsupported type ''");
  EXPECT_EQ(text(R"({"type":"array","static":null})"), "array");
  // A dynamic key without a value is an error, whereas a value without a key, in the next case, is
  // dropped without one.
  EXPECT_EQ(text(R"({"type":"object","dynamic":{"key":{"type":"string"}}})"), "error: EOF");
  EXPECT_EQ(text(R"({"type":"object","dynamic":{"value":{"type":"string"}}})"), "object");
  EXPECT_EQ(text(R"({"type":"object","static":[{"key":1}]})"), "error: EOF");
  EXPECT_EQ(text(R"({"type":"array","static":5})"),
            "error: json: cannot unmarshal number into field \"static\" of type list");
  EXPECT_EQ(text(R"({"type":5})"), "error: json: cannot unmarshal number into field \"type\" of type string");
  EXPECT_EQ(text("[1]"), "error: json: cannot unmarshal array into a type");
  EXPECT_THAT(Unmarshal(R"({"type":"set"})"), ErrorIs(util::ErrEOF()));
  // The "error: " here belongs to the parser's own message, because this case does not go through
  // the lambda above.
  EXPECT_THAT(Unmarshal(R"({"type":"null"} {})"), HasMessage("error: invalid character '{' after top-level value"));
  EXPECT_THAT(Unmarshal("{"), ErrorIs(util::ErrUnexpectedEOF()));
  // Nesting of 5000 is beyond the parser's limit of 1000, so the input is refused with an error
  // before the recursive type reader sees it.
  EXPECT_THAT(Unmarshal(std::string(5000, '[') + std::string(5000, ']')),
              HasMessage("json: exceeded max depth of 1000"));

  // Exercises the overload that takes a value already parsed.
  Native parsed;
  ASSERT_TRUE(util::UnmarshalJSON(R"({"type":"set","of":{"type":"number"}})", &parsed).has_value());
  EXPECT_THAT(Unmarshal(parsed),
              IsOkAndHolds(::testing::Truly([](const TypePtr& t) { return Compare(t, NumberSetType()) == 0; })));
}

TEST(TypeJSON, FunctionRecordReader) {
  // One object is used throughout, so the last check can show that the two failed reads kept the
  // contents of the first.
  Function f({}, nullptr, nullptr);
  ASSERT_THAT(f.UnmarshalJSON(R"({"type":"function","args":[{"type":"string"}],"result":{"type":"number"}})"),
              ostrel::IsOk());
  EXPECT_EQ(f.String(), "(string) => number");
  // Valid JSON for a valid type of the wrong kind fails in the function's own check; the next
  // input already fails in the general reader.
  EXPECT_THAT(f.UnmarshalJSON(R"({"type":"string"})"), HasMessage("invalid type"));
  EXPECT_THAT(f.UnmarshalJSON(R"({"type":"bad"})"), HasMessage("unsupported type 'bad'"));
  EXPECT_EQ(f.String(), "(string) => number") << "unchanged on error";
}

}  // namespace
}  // namespace pexo::types
