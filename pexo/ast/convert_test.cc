// Native data to values and back: shared values, number texts, key texts, references, errors.
#include "pexo/ast/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "internal/core/testing.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_json.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;
using util::Native;

TermPtr Str(std::string_view s) { return StringTerm(s); }
TermPtr Int(int64_t i) { return IntNumberTerm(i); }

// A parse failure marks the test as failed and names the text, but does not stop it; the caller
// then goes on with whatever n holds.
Native Parse(std::string_view json) {
  Native n;
  EXPECT_THAT(util::UnmarshalJSON(json, &n), IsOk()) << json;
  return n;
}

// Folds success and failure into one string, so a table can list expected errors beside expected
// values.
std::string Text(const ostrel::Result<ValuePtr>& v) { return v ? (*v)->String() : "error: " + v.error().message(); }

// Reports a failed conversion and a failed write in the same form, so a case in the table covers
// both steps.
std::string JSONText(const ostrel::Result<Native>& n) {
  if (!n) return "error: " + n.error().message();
  auto s = util::MarshalJSON(*n);
  return s ? *s : "error: " + s.error().message();
}

// The members are deliberately out of key order: the expected text in the table has count before
// user_id, which shows that the result prints as an object and not as the record's raw JSON.
class Record final : public util::Marshaler {
 public:
  ostrel::Result<std::string> MarshalJSON() const override { return std::string(R"({"user_id":"u7","count":3})"); }
};

// Makes the round trip fail, to check that the writer's message is kept behind the conversion's
// own prefix.
class BadRecord final : public util::Marshaler {
 public:
  ostrel::Result<std::string> MarshalJSON() const override { return ostrel::Unexpected(ostrel::Error("no form")); }
};

TEST(InterfaceToValue, Conversions) {
  struct Case {
    std::string name;
    Native in;
    std::string text;
  };
  // Number cases come in two sorts. Those given by text keep it exactly, so 1e5 stays 1e5; those
  // given as machine numbers get a computed text, so a million becomes 1e+06 but 123456 stays
  // plain. The limits are tried from both sides: 1e400 passes and 1e40000 does not. Null maps and
  // lists come out empty, not as null.
  const Case cases[] = {
      {"null", Native(), "null"},
      {"exact 7.0 keeps its text", Native::Number("7.0"), "7.0"},
      {"1e400 keeps its text", Native::Number("1e400"), "1e400"},
      {"1e5", Native::Number("1e5"), "1e5"},
      {"signed", Native::Int(-1), "-1"},
      {"unsigned 2^63", Native::Uint(uint64_t{1} << 63), "9223372036854775808"},
      {"float million", Native::Float64(1000000), "1e+06"},
      {"float half", Native::Float64(0.5), "0.5"},
      {"float 123456", Native::Float64(123456), "123456"},
      {"float 1e-05", Native::Float64(0.00001), "1e-05"},
      {"negative zero", Native::Float64(-0.0), "-0"},
      {"float32", Native::Float32(0.1f), "0.1"},
      {"empty map", Native::EmptyMap(), "{}"},
      {"null map", Native::NullMap(), "{}"},
      {"empty list", Native::List(), "[]"},
      {"null list", Native::NullList(), "[]"},
      {"document", Parse(R"({"b": [1, "x", true], "a": {"c": null}})"), R"({"a": {"c": null}, "b": [1, "x", true]})"},
      {"record", Native::Record(std::make_shared<Record>()), R"({"count": 3, "user_id": "u7"})"},
      {"exponent out of bounds", Native::Number("1e40000"), "error: invalid number: number too big"},
      {"text that is no number", Native::Number("NaN"), "error: invalid number: invalid float"},
      {"not a number", Native::Float64(std::nan("")), "error: invalid number: NaN is not a number"},
      {"infinity", Native::Float64(std::numeric_limits<double>::infinity()),
       "error: invalid number: +Inf is not a number"},
      {"element fails", Native::List({Native::Int(1), Native::Number("1e99999")}),
       "error: invalid number: number too big"},
      {"record without JSON form", Native::Record(std::make_shared<BadRecord>()),
       "error: ast: interface conversion: json: error calling MarshalJSON for type record: no form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(InterfaceToValue(c.in)), c.text);
  }
}

// The comparisons are of pointers, not contents: a value that is merely equal to the shared one
// would fail them.
TEST(InterfaceToValue, SharedValues) {
  EXPECT_EQ(*InterfaceToValue(Native::Number("7")), internedIntNumberValue(7));
  EXPECT_EQ(*InterfaceToValue(Native::Int(-1)), internedIntNumberValue(-1));
  EXPECT_EQ(*InterfaceToValue(Native::Uint(512)), internedIntNumberValue(512));
  EXPECT_EQ(*InterfaceToValue(Native::Bool(true)), internedBooleanValue(true));
  EXPECT_EQ(*InterfaceToValue(Native()), InternedNullValue());
  EXPECT_EQ(*InterfaceToValue(Native::String("value")), InternedTerm("value")->value());
  auto seven = InterfaceToValue(Native::Number("7.0"));
  // 7.0 is numerically equal to 7 but has a different text, so it must be a separate object;
  // sharing it would lose the spelling.
  EXPECT_NE(*seven, internedIntNumberValue(7));
  EXPECT_TRUE(ValueEqual(**seven, *internedIntNumberValue(7)));
}

TEST(InterfaceToValue, NestingIsBounded) {
  Native deep;
  // Puts 1000 lists around a null. The outermost is converted at depth 0 and the innermost at 999,
  // just inside the bound; the extra list added below pushes the innermost to 1000, where it
  // fails.
  for (int i = 0; i < kMaxConversionDepth; ++i) deep = Native::List({deep});
  EXPECT_THAT(InterfaceToValue(deep), IsOk());
  deep = Native::List({deep});
  EXPECT_THAT(InterfaceToValue(deep), HasMessage(testing::HasSubstr("nested deeper than 1000 levels")));
  // A map that holds itself ends the same way instead of recursing for ever.
  Native loop = Native::EmptyMap();
  // The stored copy refers to the same map storage, so the map now contains itself.
  loop.mutable_map()->Set("self", loop);
  EXPECT_THAT(InterfaceToValue(loop), HasMessage(testing::HasSubstr("nested deeper than 1000 levels")));
  loop.mutable_map()->Erase("self");  // break the cycle so the map is freed

  // Values: as deep as the JSON reader reads, and no deeper.
  auto value = ValueFromJSON(std::string(1000, '[') + "1" + std::string(1000, ']'));
  ASSERT_THAT(value, IsOk());
  EXPECT_THAT(JSON(**value), IsOk());
  // One array around the 1000 already there puts the innermost at depth 1000, which the conversion
  // to native data refuses.
  auto deeper = NewArray({NewTerm(*value)});
  EXPECT_THAT(JSON(*deeper), HasMessage("ast: value nested deeper than 1000 levels"));
}

// Compact documents, alone, inside plain data and with changes over them, convert like their plain
// form, and a lazy object over one gives its plain form back.
TEST(InterfaceToValue, CompactDocumentsConvertLikeTheirPlainForm) {
  // Builds 40 members with keys from k39 down to k0 and values from 0 to 39, so that the
  // document's order differs from the order of the sorted keys.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += (i != 0 ? ", \"k" : "\"k") + std::to_string(39 - i) + "\": " + std::to_string(i);
  wide += "}";
  // The last text nests 999 arrays and not 1000, because the loop below also wraps each document
  // in a list, which brings it exactly to the limit.
  const std::string texts[] = {
      R"({"b": [1, "x", true], "a": {"c": null}})",
      R"([1.50, -0, 1e400, 12345678901234567890, -9223372036854775808, 127, -129, 0.1, []])",
      R"({"k": {"k": {"k": []}}, "e": {}, "": ""})",
      R"(["\u00e9\n\"", "\ud83d\ude00", "<&>"])",
      wide,
      std::string(999, '[') + std::string(999, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Native compact;
    ASSERT_THAT(util::UnmarshalJSONCompact(text, &compact), IsOk());
    ASSERT_TRUE(util::IsCompact(compact));
    // The plain reading of the same text is the yardstick for every comparison in this loop, so
    // the expected texts need not be written out.
    const std::string want = Text(InterfaceToValue(Parse(text)));
    EXPECT_EQ(Text(InterfaceToValue(compact)), want);
    // The node alone gives no document to hold, so its arrays are built in full, while the line
    // above goes through the lazy ones. Both must print the same.
    EXPECT_EQ(Text(CompactToValue(util::AsDocValue(compact)->node())), want);
    EXPECT_EQ(Text(InterfaceToValue(Native::List({compact}))), "[" + want + "]");
    // Removing and setting members makes sense only for objects, so the array texts end here.
    if (!util::IsObject(compact)) continue;
    // Only the third text has a member named "k"; for the others the removal must change nothing.
    // The plain copy below gets the same two edits, so the results can be compared.
    Native changed = util::WithoutMember(compact, "k");
    util::SetMember(&changed, "new", Native::List({compact}));
    Native plain = Parse(text);
    plain.mutable_map()->Erase("k");
    plain.mutable_map()->Set("new", Native::List({Parse(text)}));
    EXPECT_EQ(Text(InterfaceToValue(changed)), Text(InterfaceToValue(plain)));
    for (const Native& n : {compact, changed}) {
      // The lazy object must not leak compact data: its native form has to be plain at every level
      // and must write the same JSON as the plain copy.
      auto back = JSON(*LazyObject(n, true));
      ASSERT_THAT(back, IsOk());
      EXPECT_FALSE(util::HoldsCompact(*back));
      EXPECT_EQ(util::MustMarshalJSON(*back), util::MustMarshalJSON(util::Plain(n)));
    }
  }
}

TEST(ValueFromReader, ReadsOneValue) {
  std::istringstream in(R"({"a": [1, 2.50]})");
  auto v = ValueFromReader(in);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)->String(), R"({"a": [1, 2.50]})");
  // Input that ends inside an array shows that the reader's error arrives unchanged, with no
  // prefix from the conversion.
  std::istringstream bad("[1, ");
  EXPECT_THAT(ValueFromReader(bad), HasMessage("unexpected EOF"));
}

// Answers every reference with the same number, so a test can see where the answer is placed.
class FiveResolver final : public Resolver {
 public:
  ostrel::Result<Native> Resolve(const Ref&) override { return Native::Int(5); }
};

TEST(JSON, NativeForms) {
  struct Case {
    std::string name;
    TermPtr in;
    std::string json;
  };
  // The keys cover the path that turns non-string keys into JSON text. In the composite key, "<"
  // appears as an escape because the key is itself written as JSON, and its quotes and backslash
  // are escaped again when the outer map is written. Number keys sort before string keys, so "1"
  // overwrites 1.
  const Case cases[] = {
      {"scalars", ArrayTerm({NullTerm(), BooleanTerm(false), NumberTerm("1.0"), Str("a\nb")}),
       R"([null,false,1.0,"a\nb"])"},
      {"number keys", ObjectTerm({Item(Int(2), Str("b")), Item(Int(1), Str("a"))}), R"({"1":"a","2":"b"})"},
      {"mixed keys", ObjectTerm({Item(Str("a"), Int(1)), Item(Int(1), Int(2))}), R"({"1":2,"a":1})"},
      {"composite keys", ObjectTerm({Item(ArrayTerm({Int(1), Str("<")}), Int(1)), Item(BooleanTerm(true), Int(2))}),
       R"({"[1,\"\\u003c\"]":1,"true":2})"},
      {"equal key texts: the later key wins", ObjectTerm({Item(Int(1), Str("number")), Item(Str("1"), Str("string"))}),
       R"({"1":"string"})"},
      {"set in value order", SetTerm({Int(2), Int(1)}), "[1,2]"},
      {"reference", RefTerm({VarTerm("input"), Str("x")}), "error: illegal value: input.x"},
      {"variable", VarTerm("x"), "error: var requires evaluation"},
      {"call", CallTerm({RefTerm({VarTerm("f")})}), "error: call requires evaluation"},
      {"nested", ArrayTerm({Int(1), ArrayComprehensionTerm(VarTerm("x"), {})}),
       "error: arraycomprehension requires evaluation"},
      {"variable key", ObjectTerm({Item(VarTerm("k"), Int(1))}), "error: var requires evaluation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONText(JSON(*c.in->get())), c.json);
  }
  FiveResolver five;
  // The reference sits inside an array, so this also checks that the resolver is used for nested
  // values.
  EXPECT_EQ(JSONText(ValueToInterface(*ArrayTerm({RefTerm({VarTerm("data")})})->get(), five)), "[5]");
}

// Compares storage pointers to tell sharing from copying. With the options off the very map of the
// document comes back; with CopyMaps it is a different map with equal contents.
TEST(JSON, LazyObjectsShareTheirMapUnlessCopied) {
  Native doc = Parse(R"({"a": {"b": 1}})");
  auto lazy = LazyObject(doc.map_storage());
  auto shared = JSON(*lazy);
  ASSERT_THAT(shared, IsOk());
  EXPECT_EQ(shared->map_storage(), doc.map_storage());
  auto copied = JSONWithOpt(*lazy, JSONOpt{.SortSets = true, .CopyMaps = true});
  ASSERT_THAT(copied, IsOk());
  EXPECT_NE(copied->map_storage(), doc.map_storage());
  EXPECT_EQ(*copied, doc);
}

TEST(As, GoesThroughTheNativeForm) {
  Native out;
  ASSERT_THAT(As(*ObjectTerm({Item(Str("a"), Int(1))})->get(), &out), IsOk());
  // Stops the test here if the result is no map, as the next line would otherwise dereference
  // null.
  ASSERT_NE(out.map(), nullptr);
  EXPECT_EQ(out.map()->Find("a")->text(), "1");

  // Strings whose text form uses escapes JSON lacks keep their bytes.
  const std::string odd = std::string("\a\v\x01\x7f\xff") + "\xf0\x9f\x98\x80";
  ASSERT_THAT(As(*Str(odd)->get(), &out), IsOk());
  // The bytes include \xff, which is not valid UTF-8, so this would fail if the string were
  // rewritten on its way.
  EXPECT_EQ(out.text(), odd);

  // Sound on purpose: a set converts to the array of its members in value order, never fails.
  ASSERT_THAT(As(*SetTerm({Int(2), Int(1)})->get(), &out), IsOk());
  EXPECT_EQ(util::MustMarshalJSON(out), "[1,2]");
  EXPECT_THAT(As(*RefTerm({VarTerm("input")})->get(), &out), HasMessage("illegal value: input"));

  // The result never aliases a lazy object's map.
  Native doc = Parse(R"({"k": "v"})");
  ASSERT_THAT(As(*LazyObject(doc.map_storage()), &out), IsOk());
  EXPECT_NE(out.map_storage(), doc.map_storage());
  EXPECT_EQ(out, doc);
}

// The error is recognised by its type: a newly made UnknownValueError counts although it is a
// different object, and a plain error with the same message does not.
TEST(UnknownValueErr, IsRecognisedByKind) {
  const ostrel::Error& e = UnknownValueErr();
  EXPECT_EQ(e.message(), "unknown value");
  EXPECT_TRUE(IsUnknownValueErr(e));
  EXPECT_TRUE(IsUnknownValueErr(ostrel::Error(std::make_shared<UnknownValueError>())));
  EXPECT_FALSE(IsUnknownValueErr(ostrel::Error("unknown value")));
}

}  // namespace
}  // namespace pexo::ast
