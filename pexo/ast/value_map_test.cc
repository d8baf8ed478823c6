// Value maps, object builders and the pools of builders and variable visitors.
#include "pexo/ast/value_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/core/testing.h"
#include "pexo/ast/object_builder.h"
#include "pexo/ast/term.h"
#include "pexo/ast/var_visitor_pool.h"

namespace pexo::ast {
namespace {

using ostrel::IsOkAndHolds;

ValuePtr Num(std::string_view s) { return Number::New(s); }
ValuePtr Str(std::string_view s) { return StringValue::New(s); }

TEST(ValueMap, AbsentMapIsEmpty) {
  ValueMap absent;
  EXPECT_TRUE(absent.IsAbsent());
  EXPECT_EQ(absent.Len(), 0);
  EXPECT_FALSE(absent.Get(Num("1")));
  EXPECT_EQ(absent.Hash(), 0);
  // The callback would stop at its first entry and make Iter return true, so false shows that it
  // never ran.
  EXPECT_FALSE(absent.Iter([](const ValuePtr&, const ValuePtr&) { return true; }));
  EXPECT_EQ(absent.String(), "{}");
  absent.Delete(Num("1"));
  EXPECT_TRUE(absent.Equal(NewValueMap()));
  EXPECT_TRUE(NewValueMap().Equal(absent));
  EXPECT_THAT(absent.MarshalJSON(), IsOkAndHolds(std::string("[]")));
}

TEST(ValueMap, KeysByValueEquality) {
  ValueMap m = NewValueMap();
  m.Put(Num("1"), Str("one"));
  ASSERT_TRUE(m.Get(Num("1.0")));
  EXPECT_EQ(m.Get(Num("1.0"))->String(), "\"one\"");
  m.Put(Num("1.0"), Str("uno"));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.String(), "{1: \"uno\"}") << "the stored key stays";
  m.Put(ArrayTerm({IntNumberTerm(1)})->value(), Str("<&>"));
  EXPECT_EQ(m.Len(), 2);
  // The sum is taken in unsigned arithmetic, where overflow wraps, and is turned back to signed at
  // the end. Num("1") stands for the key whichever text was stored, since 1 and 1.0 hash alike.
  EXPECT_EQ(m.Hash(), static_cast<int64_t>(static_cast<uint64_t>(Num("1")->Hash()) + Str("uno")->Hash() +
                                           ArrayTerm({IntNumberTerm(1)})->Hash() + Str("<&>")->Hash()));
  int calls = 0;
  // The map holds two entries, but true on the first call ends the walk, so calls stays at 1.
  EXPECT_TRUE(m.Iter([&](const ValuePtr&, const ValuePtr&) { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);

  ValueMap other = NewValueMap();
  // The same two entries, put in the opposite order and with 1.0 inside the array key: neither may
  // matter to Equal.
  other.Put(ArrayTerm({NumberTerm("1.0")})->value(), Str("<&>"));
  other.Put(Num("1"), Str("uno"));
  EXPECT_TRUE(m.Equal(other));
  // Only the value changes, so both sizes are still 2 and the difference has to be found by
  // comparing values.
  other.Put(Num("1"), Str("one"));
  EXPECT_FALSE(m.Equal(other));
  // Deleting 1.0 through the alias removes the entry stored under 1, and m shrinks with it.
  ValueMap alias = m;  // a handle: the same map
  alias.Delete(Num("1.0"));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_THAT(m.MarshalJSON(),
              IsOkAndHolds(std::string(R"([{"name":"[1]","type":"string","value":"\u003c\u0026\u003e"}])")));
}

TEST(ObjectBuilder, MappersAndDroppedValues) {
  ObjectBuilder b;
  EXPECT_GE(b.capacity(), 32u);
  // Item "b" holds 0, which the value mapper turns into nullptr, so the whole entry is left out
  // rather than stored as null.
  b.WithKeyMapper([](std::string_view k) { return "k_" + std::string(k); })
      .WithValueMapper([](const TermPtr& t) -> TermPtr { return t->String() == "0" ? nullptr : t; })
      .Item("a", IntNumberTerm(1))
      .Item("b", IntNumberTerm(0))
      .Item("c", IntNumberTerm(3));
  EXPECT_EQ(b.AsObject()->String(), R"({"k_a": 1, "k_c": 3})");
  // A second build from the same builder gives the same text: AsObject does not use up the items.
  EXPECT_EQ(b.AsTerm()->String(), R"({"k_a": 1, "k_c": 3})");

  // A key mapper that maps two keys alike leaves one entry: the later value.
  b.Reset().WithKeyMapper([](std::string_view) { return std::string("same"); });
  b.Item("x", IntNumberTerm(1)).Item("y", IntNumberTerm(2));
  auto o = b.AsObject();
  EXPECT_EQ(o->Len(), 1u);
  EXPECT_EQ(o->String(), R"({"same": 2})");

  b.Reset();
  EXPECT_EQ(b.size(), 0u);
  b.Grow(100);
  EXPECT_GE(b.capacity(), 100u);
  // The key comes out as "value" and not "same", so Reset has also removed the key mapper set
  // above.
  EXPECT_EQ(b.Item("value", IntNumberTerm(1)).AsObject()->Keys()[0], InternedTerm("value")) << "interned key";
}

TEST(MapToObject, UsesPooledBuilders) {
  std::map<std::string, std::string> m = {{"b", "2"}, {"a", "1"}};
  // A null key mapper leaves keys as they are. The value mapper returns interned terms, and the
  // object must hand back that very term, as the pointer comparison below checks.
  auto o = MapToObject(m, nullptr, [](const std::string& v) { return InternedTerm(std::string_view(v)); });
  EXPECT_EQ(o->String(), R"({"a": "1", "b": "2"})");
  EXPECT_EQ(o->Get(*StringTerm("a")), InternedTerm("1"));
  auto upper = MapToObject(
      m, [](std::string_view k) { return std::string(k) + "!"; }, [](const std::string& v) { return StringTerm(v); });
  EXPECT_EQ(upper->String(), R"({"a!": "1", "b!": "2"})");
  EXPECT_EQ(MapToObject(std::map<std::string, int>(), nullptr, [](int) { return NullTerm(); })->Len(), 0u);

  // A builder that comes back from the pool starts empty and without mappers.
  auto b = GetObjectBuilder();
  EXPECT_EQ(b->size(), 0u);
  EXPECT_GE(b->capacity(), 32u);
  // Leaves an item in the builder before it goes back, so that the empty size after the next Get
  // means something.
  b->Item("k", IntNumberTerm(1));
  EXPECT_EQ(b->AsObject()->String(), R"({"k": 1})");
  PutObjectBuilder(std::move(b));
  auto again = GetObjectBuilder();
  EXPECT_EQ(again->size(), 0u);
  PutObjectBuilder(std::move(again));
}

TEST(VarVisitorPool, VisitorsComeBackReset) {
  auto v = GetVarVisitor();
  // With the head skipped, data[x] yields x alone. The flag is set so that its return to false
  // after pooling can be seen.
  v->params().SkipRefHead = true;
  v->Walk(*RefTerm({VarTerm("data"), VarTerm("x")}));
  EXPECT_EQ(v->Vars().String(), "[x]");
  // This set stays tied to the visitor's own: it is empty once the visitor is put back. Whoever
  // needs the names later has to take them out before that.
  VarSet held = v->Vars();
  PutVarVisitor(std::move(v));
  EXPECT_TRUE(held.empty()) << "the set is emptied in place";
  auto w = GetVarVisitor();
  EXPECT_FALSE(w->params().SkipRefHead);
  EXPECT_TRUE(w->Vars().empty());
  // The same reference now gives data as well, since the fresh visitor no longer skips the head.
  w->Walk(*RefTerm({VarTerm("data"), VarTerm("x")}));
  EXPECT_EQ(w->Vars().String(), "[data x]");
  PutVarVisitor(std::move(w));
  // Putting back a null visitor is accepted.
  PutVarVisitor(nullptr);
}

}  // namespace
}  // namespace pexo::ast
