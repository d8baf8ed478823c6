/*
 * Checks the type algebra end to end: text forms, ordering, union, containment, selection,
 * undefined parts, object merging and the typing of plain JSON values, then the release of very
 * deep types. Expected types are mostly written as String() text, which shows nesting and member
 * order at once. EXPECT_EQ on two TypePtr values compares addresses, so those checks also require
 * the existing shared object to come back; equality by structure goes through Compare. The tests
 * share nothing but the predefined types, so they can run in any order.
 */
#include "pexo/types/types.h"

#include <pthread.h>

#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/util/json.h"

namespace pexo::types {
namespace {

using util::Native;

// A parse failure is reported with the offending text but does not stop the test, because
// EXPECT_TRUE is not fatal; the caller then goes on with whatever v holds.
Native J(std::string_view text) {
  Native v;
  EXPECT_TRUE(util::UnmarshalJSON(text, &v).has_value()) << text;
  return v;
}
// The number is built from its text, so "1" and "1.0" stay distinguishable; the array selection
// checks depend on that.
Native N(std::string text) { return Native::Number(std::move(text)); }
Native S(std::string text) { return Native::String(std::move(text)); }

TEST(Types, TextForms) {
  struct Case {
    TypePtr type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {NullType(), "null"},
      {NewArray({StringType()}, AnyType()), "array<string>[any]"},
      {ArrayOf(NumberType()), "array[number]"},
      {NewArray({StringType(), NumberType()}, nullptr), "array<string, number>"},
      {NewArray({}, nullptr), "array"},
      {NewObject({NewStaticProperty(S("a"), StringType())}, NewDynamicProperty(StringType(), AnyType())),
       "object<a: string>[string: any]"},
      {NewObject({NewStaticProperty(N("1"), NullType()), NewStaticProperty(S("b"), nullptr)}, nullptr),
       "object<1: null, b: ?\?\?>"},
      {NewSet(nullptr), "set"},
      {StringSetType(), "set[string]"},
      {AnyType(), "any"},
      {Or(StringType(), NumberType()), "any<number, string>"},
      {NewFunction({StringType(), NumberType()}, BooleanType()), "(string, number) => boolean"},
      {NewVariadicFunction({}, AnyType(), nullptr), "(any...) => ?\?\?"},
      {NewVariadicFunction({StringType()}, NumberType(), nullptr), "(string, number...) => ?\?\?"},
      {NewFunction({Named("x", StringType())}, Named("out", BooleanType())), "(string) => boolean"},
      {Named("x", StringType()), "x: string"},
      {NewRecursive("node"), "recursive(node)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type->String(), c.text);
  EXPECT_EQ(TypeString(nullptr), "?\?\?");
  EXPECT_EQ(NewDynamicProperty(StringType(), NumberType())->String(), "string: number");
  FuncArgs args{{NumberType()}, StringType()};
  EXPECT_EQ(args.String(), "(number, string...)");
  EXPECT_EQ(args.Arg(0), NumberType());
  EXPECT_EQ(args.Arg(7), StringType());
}

TEST(Types, CompareOrdersKindsThenContent) {
  // Neighbours show which part decides first. An array with a dynamic type follows those without
  // one, even [string, null]. Object properties compare key before value, so a: string precedes b:
  // null. Unions compare member by member rather than by size, so any<null, string> precedes
  // any<string>. For functions the argument count outweighs the result, which is why (null) with
  // no result comes last.
  const std::vector<TypePtr> ascending = {
      nullptr,
      NullType(),
      BooleanType(),
      NumberType(),
      StringType(),
      NewArray({}, nullptr),
      NewArray({NumberType()}, nullptr),
      NewArray({StringType()}, nullptr),
      NewArray({StringType(), NullType()}, nullptr),
      NewArray({}, NullType()),
      NewObject({}, nullptr),
      NewObject({NewStaticProperty(S("a"), NullType())}, nullptr),
      NewObject({NewStaticProperty(S("a"), StringType())}, nullptr),
      NewObject({NewStaticProperty(S("b"), NullType())}, nullptr),
      NewObject({}, NewDynamicProperty(StringType(), AnyType())),
      NewSet(nullptr),
      NewSet(NullType()),
      AnyType(),
      NewAny({NullType()}),
      NewAny({NullType(), StringType()}),
      NewAny({StringType()}),
      NewFunction({}, nullptr),
      NewVariadicFunction({}, NullType(), nullptr),
      NewFunction({}, NullType()),
      NewFunction({NullType()}, nullptr),
  };
  // Each pair is compared in both directions, 300 pairs for the 25 entries, so a new entry must be
  // inserted at its exact rank and must not equal another.
  for (size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_EQ(Compare(ascending[i], ascending[i]), 0) << i;
    for (size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_EQ(Compare(ascending[i], ascending[j]), -1)
          << TypeString(ascending[i]) << " < " << TypeString(ascending[j]);
      EXPECT_EQ(Compare(ascending[j], ascending[i]), 1);
    }
  }
  EXPECT_EQ(Compare(Named("x", StringType()), StringType()), 0) << "names are transparent";
  auto r = NewRecursive("r");
  r->SetType(NumberType());
  EXPECT_EQ(Compare(r, NumberType()), 0);
  // Looking through a Recursive whose target is unset gives no type, which ranks equal to a null
  // pointer.
  EXPECT_EQ(Compare(NewRecursive("unset"), nullptr), 0);
}

TEST(Types, CompareOfSelfReferentialTypesEnds) {
  auto r1 = NewRecursive("a");
  auto r2 = NewRecursive("b");
  // The object holds r1 and r1 holds the object. Comparing r1 with r2 therefore reaches the same
  // pair again under "next", and that repeated pair has to count as equal for the walk to end with
  // 0.
  r1->SetType(NewObject({NewStaticProperty(S("next"), r1)}, nullptr));
  r2->SetType(NewObject({NewStaticProperty(S("next"), r2)}, nullptr));
  EXPECT_EQ(Compare(r1, r2), 0);
  auto r3 = NewRecursive("c");
  r3->SetType(NewObject({NewStaticProperty(S("next"), r3), NewStaticProperty(S("x"), NumberType())}, nullptr));
  // The "next" properties tie through the cycle, so the extra property x decides and the smaller
  // object sorts first.
  EXPECT_EQ(Compare(r1, r3), -1);
  EXPECT_EQ(Compare(r3, r1), 1);
  EXPECT_FALSE(Nil(r1)) << "the walk ends at the visited object";
  // Each cycle keeps its own reference counts above zero, so it would leak without this. The
  // vector copies the pointers, not the records, so clearing the target here reaches the
  // originals.
  for (auto& r : std::vector<std::shared_ptr<Recursive>>{r1, r2, r3}) r->SetType(nullptr);  // release the cycles
}

TEST(Types, OrUnionContains) {
  EXPECT_EQ(Or(StringType(), StringType()), StringType());
  const TypePtr fn = NewFunction({StringType()}, BooleanType());
  // Function types are left out of this list because the empty union does not admit them; the
  // checks after the loop cover that.
  for (const TypePtr& t :
       std::vector<TypePtr>{NullType(), StringType(), ArrayOf(NumberType()), StringSetType(), AnyType()}) {
    EXPECT_EQ(Compare(Or(AnyType(), t), AnyType()), 0) << TypeString(t);
    EXPECT_TRUE(Contains(AnyType(), t)) << TypeString(t);
  }
  EXPECT_FALSE(Contains(AnyType(), fn));
  EXPECT_EQ(Or(fn, AnyType()), nullptr);
  EXPECT_EQ(Or(NumberType(), fn), nullptr);
  EXPECT_EQ(Or(fn, NewFunction({StringType(), NumberType()}, BooleanType())), nullptr) << "different arity";
  EXPECT_EQ(Or(fn, NewVariadicFunction({StringType()}, AnyType(), nullptr)), nullptr) << "variadic on one side";
  EXPECT_EQ(Or(nullptr, StringType()), StringType());
  EXPECT_EQ(Or(Named("x", StringType()), nullptr), StringType()) << "names are dropped";

  // Both functions take one argument and neither is variadic, so they can be joined position by
  // position: string with number, boolean with null. Each union comes out sorted, and the name "a"
  // is gone.
  const TypePtr merged = Or(fn, NewFunction({Named("a", NumberType())}, NullType()));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->String(), "(any<number, string>) => any<null, boolean>");

  const auto a = NewAny({StringType(), NumberType()});
  const auto b = NewAny({NullType(), StringType()});
  // String occurs in both unions but once in the result, unlike NewAny, which keeps duplicates.
  EXPECT_EQ(Any::Union(a, b)->String(), "any<null, number, string>");
  EXPECT_EQ(Any::Union(a, std::static_pointer_cast<const Any>(AnyType())), AnyType());
  EXPECT_TRUE(Contains(a, StringType()));
  EXPECT_FALSE(Contains(a, NullType()));
  EXPECT_TRUE(Contains(Named("n", a), Named("s", NumberType())));
  EXPECT_EQ(Any::Merge(a, StringType()), a) << "already contained: the same union";
  EXPECT_EQ(Any::Merge(a, BooleanType())->String(), "any<boolean, number, string>");
  // Two unions are flattened into one list of members; neither becomes a member of the other.
  EXPECT_EQ(Or(b, a)->String(), "any<null, number, string>");
  EXPECT_EQ(NewAny({StringType(), StringType()})->Members().size(), 2u) << "NewAny keeps duplicates";
}

TEST(Types, SelectKeysValues) {
  const TypePtr arr = NewArray({StringType(), NumberType()}, BooleanType());
  EXPECT_EQ(Select(arr, N("0")), StringType());
  EXPECT_EQ(Select(arr, N("5")), BooleanType());
  // An index must be written as a non-negative integer. "1.0" finds nothing although it equals 1,
  // and the string "1" is not an index at all.
  EXPECT_EQ(Select(arr, N("-1")), nullptr);
  EXPECT_EQ(Select(arr, N("1.5")), nullptr);
  EXPECT_EQ(Select(arr, N("1.0")), nullptr);
  EXPECT_EQ(Select(arr, S("1")), nullptr);
  EXPECT_EQ(Select(NewArray({StringType()}, nullptr), N("3")), nullptr);

  // The properties are passed as b, a on purpose: lookup expects sorted keys, and NewObject does
  // the sorting.
  const TypePtr obj = NewObject({NewStaticProperty(S("b"), NumberType()), NewStaticProperty(S("a"), StringType())},
                                NewDynamicProperty(NumberType(), NullType()));
  EXPECT_EQ(Select(obj, S("a")), StringType());
  EXPECT_EQ(Select(obj, N("7")), NullType()) << "dynamic key type contains number";
  // No static key matches, and the dynamic key type number does not admit a string, so the dynamic
  // value type is not used.
  EXPECT_EQ(Select(obj, S("z")), nullptr);
  // The static keys contribute string and the dynamic property contributes number.
  EXPECT_EQ(Keys(obj)->String(), "any<number, string>");
  EXPECT_EQ(Values(obj)->String(), "any<null, number, string>");

  EXPECT_EQ(Select(StringSetType(), S("x")), StringType());
  EXPECT_EQ(Select(StringSetType(), N("1")), nullptr);
  // Selecting from a set of a union yields the member that fits the key, not the whole union.
  EXPECT_EQ(Select(NewSet(NewAny({StringType(), NumberType()})), N("1")), NumberType());
  EXPECT_EQ(Select(AnyType(), S("x")), AnyType());
  // Each member is asked in turn: the array gives string for index 0, the string set gives nothing
  // for a number, and the union of the two answers is plain string.
  EXPECT_EQ(Select(NewAny({arr, StringSetType()}), N("0"))->String(), "string");
  EXPECT_EQ(Select(NumberType(), S("x")), nullptr);

  EXPECT_EQ(Keys(arr), NumberType());
  EXPECT_EQ(Keys(AnyType()), AnyType());
  EXPECT_EQ(Values(AnyType()), AnyType());
  EXPECT_EQ(Values(NumberType()), nullptr);
  EXPECT_EQ(Values(arr)->String(), "any<boolean, number, string>");
  EXPECT_EQ(Keys(StringSetType()), StringType());
  EXPECT_EQ(Keys(NewObject({}, nullptr)), nullptr);
}

TEST(Types, Nil) {
  EXPECT_TRUE(Nil(nullptr));
  EXPECT_FALSE(Nil(StringType()));
  EXPECT_TRUE(Nil(NewFunction({StringType(), nullptr}, BooleanType())));
  EXPECT_FALSE(Nil(NewFunction({StringType()}, BooleanType())));
  // A missing result counts as undefined, whereas a missing variadic type does not, as the
  // function before it shows.
  EXPECT_TRUE(Nil(NewVariadicFunction({}, StringType(), nullptr))) << "no result is undefined";
  EXPECT_TRUE(Nil(NewSet(nullptr)));
  EXPECT_TRUE(Nil(NewArray({NullType(), nullptr}, nullptr)));
  // An absent dynamic type just means there are no further elements; a null among the static types
  // is an undefined part.
  EXPECT_FALSE(Nil(NewArray({}, nullptr)));
  EXPECT_TRUE(Nil(NewObject({}, NewDynamicProperty(nullptr, StringType()))));
  EXPECT_TRUE(Nil(NewRecursive("unset")));
}

TEST(Types, MergeObjects) {
  const auto o =
      NewObject({NewStaticProperty(S("a"), NewObject({NewStaticProperty(S("x"), StringType())}, nullptr))}, nullptr);
  const auto p = NewObject({NewStaticProperty(S("a"), NewObject({NewStaticProperty(S("y"), NumberType())}, nullptr)),
                            NewStaticProperty(S("b"), NullType())},
                           NewDynamicProperty(StringType(), AnyType()));
  // Key a is present on both sides, so its two objects are merged in turn. Property b and the
  // dynamic part come from p alone.
  EXPECT_EQ(o->Merge(p)->String(), "object<a: object<x: string, y: number>, b: null>[string: any]");
  const auto q = NewObject({NewStaticProperty(S("k"), NullType())}, nullptr);
  // An array merges as a dynamic property from number to its element type; a type without keys, as
  // in the next check, leaves the object as it was.
  EXPECT_EQ(q->Merge(NewArray({StringType()}, nullptr))->String(), "object<k: null>[number: string]");
  EXPECT_EQ(q->Merge(NumberType())->String(), "object<k: null>");
  const auto d = NewObject({}, NewDynamicProperty(StringType(), NumberType()));
  // The set acts as a dynamic property string: string. The key types coincide, and the values
  // number and string are joined.
  EXPECT_EQ(d->Merge(StringSetType())->String(), "object[string: any<number, string>]");
}

TEST(Types, TypeOfPlainValues) {
  // An array value gets one static type per element and no dynamic type, so its length and element
  // order are part of the type.
  EXPECT_EQ(TypeOf(J(R"({"b": 1, "a": ["x", null, true, {}]})"))->String(),
            "object<a: array<string, null, boolean, object>, b: number>");
  EXPECT_EQ(TypeOf(J("[]"))->String(), "array");
  const TypePtr t = TypeOf(J(R"({"z": 1, "y": 2})"));
  EXPECT_EQ(static_cast<const Object*>(t.get())->Keys()[0].text(), "y");
}

TEST(Types, Accessors) {
  const auto f = NewFunction({Named("x", StringType())->Description("the x"), NumberType()}, Named("r", BooleanType()));
  EXPECT_EQ(f->Arity(), 2u);
  EXPECT_EQ(f->Args()[0], StringType());
  EXPECT_EQ(f->Result(), BooleanType());
  EXPECT_EQ(f->NamedResult()->kind(), TypeKind::kNamed);
  EXPECT_EQ(f->NamedFuncArgs().Args[0]->kind(), TypeKind::kNamed);
  EXPECT_EQ(f->FuncArgs().Args[0], StringType());
  const auto named = Named("n", NumberType());
  // Description changes the record in place and returns it through shared_from_this, so the record
  // must already be owned by a shared_ptr, as Named arranges.
  EXPECT_EQ(named->Description("d"), named);
  EXPECT_EQ(named->Descr, "d");
  const auto arr = NewArray({StringType()}, NullType());
  EXPECT_EQ(arr->Select(0), StringType());
  EXPECT_EQ(arr->Select(3), NullType());
  EXPECT_EQ(arr->Select(-1), nullptr);
  EXPECT_EQ(AnySetType()->String(), "set[any]");
  EXPECT_EQ(NumberSetType()->String(), "set[number]");
}

// Dropping a deeply nested type takes a bounded stack: each kind with parts, nested far deeper than
// any small thread's stack holds frames for, is released on a 128 KiB thread.
TEST(Types, DeepTypesReleaseOnASmallStack) {
  // 128 KiB over 200000 levels is less than one byte per level, so even a tiny frame per level
  // would overflow and crash the process.
  constexpr int kLevels = 200000;
  const std::vector<std::pair<const char*, std::function<TypePtr(TypePtr)>>> kinds = {
      {"array", [](TypePtr t) { return NewArray({std::move(t)}, nullptr); }},
      {"array of", [](TypePtr t) { return ArrayOf(std::move(t)); }},
      {"object", [](TypePtr t) { return NewObject({NewStaticProperty(S("a"), std::move(t))}, nullptr); }},
      {"object dynamic", [](TypePtr t) { return NewObject({}, NewDynamicProperty(StringType(), std::move(t))); }},
      {"set", [](TypePtr t) { return NewSet(std::move(t)); }},
      {"any",
       [](TypePtr t) {
         return NewAny({NumberType(), std::move(t)});
       }},
      {"function", [](TypePtr t) { return NewFunction({std::move(t)}, nullptr); }},
      {"named", [](TypePtr t) { return Named("n", std::move(t)); }},
      {"recursive",
       [](TypePtr t) {
         // Unlike the cyclic types above, this record points only inward, so dropping the
         // outermost reference is enough to release the chain.
         auto r = NewRecursive("r");
         r->SetType(std::move(t));
         return TypePtr(r);
       }},
  };
  for (const auto& [name, wrap] : kinds) {
    SCOPED_TRACE(name);
    TypePtr deep = StringType();
    // Moving keeps each level owned by its wrapper alone; a leftover copy of an inner type would
    // stop the release at that level.
    for (int i = 0; i < kLevels; ++i) deep = wrap(std::move(deep));
    struct Arg {
      TypePtr t;
    } arg{std::move(deep)};
    // Raw pthreads are used because std::thread offers no way to choose the stack size.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{128} << 10), 0);
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void* p) -> void* {
                    // This drops the last reference, so the whole chain is destroyed on the small
                    // stack; building it took place on the test's own thread.
                    static_cast<Arg*>(p)->t = nullptr;
                    return nullptr;
                  },
                  &arg),
              0);
    // The thread writes to arg, a local of this loop pass, so it must finish before arg is read or
    // goes out of scope.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(arg.t, nullptr);
  }
}

}  // namespace
}  // namespace pexo::types
