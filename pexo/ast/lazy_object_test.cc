// Lazy objects: answers from the native map, conversion on demand, copies that never alias.
#include "pexo/ast/lazy_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/core/testing.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ostrel::ErrorIs;
using ostrel::IsOk;
using util::Native;

TermPtr Str(std::string_view s) { return StringTerm(s); }
TermPtr Int(int64_t i) { return IntNumberTerm(i); }

// The forms a lazy object stands over: a plain map, a compact object, a compact object with changes
// over it (a member removed, the first one set anew in plain form).
enum class Form { kPlain, kCompact, kOverlay };

class LazyObjTest : public ::testing::TestWithParam<Form> {
 protected:
  Rc<LazyObj> Lazy(std::string_view json) {
    Native n;
    EXPECT_THAT(util::UnmarshalJSON(json, &n), IsOk());
    if (GetParam() == Form::kPlain) return LazyObject(n.map_storage());
    Native c;
    const std::string text =
        "{\"removed\": 0" + std::string(n.map()->empty() ? "" : ", ") + std::string(json.substr(1));
    EXPECT_THAT(util::UnmarshalJSONCompact(GetParam() == Form::kCompact ? json : text, &c), IsOk());
    if (GetParam() == Form::kOverlay) {
      c = util::WithoutMember(c, "removed");
      if (!n.map()->empty()) util::SetMember(&c, n.map()->begin()->key, n.map()->begin()->value);
      EXPECT_NE(util::AsDocOverlay(c), nullptr);
    }
    return LazyObject(c, true);
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, LazyObjTest, ::testing::Values(Form::kPlain, Form::kCompact, Form::kOverlay));

std::string Texts(const std::vector<TermPtr>& terms) {
  std::string out;
  for (const TermPtr& t : terms) out += t->String() + " ";
  return out;
}

TEST_P(LazyObjTest, AnswersWithoutConverting) {
  auto o = Lazy(R"({"b": 2, "a": {"b": 1}})");
  EXPECT_EQ(o->Len(), 2u);
  EXPECT_TRUE(o->IsGround());
  EXPECT_EQ(Texts(o->Keys()), R"("a" "b" )");
  TermPtr a = o->Get(*Str("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get()->kind(), ValueKind::kLazyObject);
  EXPECT_NE(o->Get(*Str("a")), a) << "a new term at every call";
  EXPECT_EQ(o->Get(*Str("a"))->value(), a->value()) << "holding the cached value";
  EXPECT_FALSE(o->Get(*Int(1)));
  EXPECT_FALSE(o->Get(*Str("zz")));
  auto found = o->Find(std::vector<TermPtr>{Str("a"), Str("b")});
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ((*found)->String(), "1");
  EXPECT_THAT(o->Find(std::vector<TermPtr>{Str("c")}), ErrorIs(ErrFindNotFound()));
  EXPECT_THAT(o->Find(std::vector<TermPtr>{Int(0)}), ErrorIs(ErrFindNotFound()));
  auto it = o->KeysIterator();
  EXPECT_EQ(it->Next()->String(), "\"a\"");
  EXPECT_EQ(it->Next()->String(), "\"b\"");
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(o->converted());

  EXPECT_EQ(o->Hash(),
            NewObject({Item(Str("b"), Int(2)), Item(Str("a"), ObjectTerm({Item(Str("b"), Int(1))}))})->Hash());
  EXPECT_TRUE(o->converted());
  EXPECT_EQ(o->String(), R"({"a": {"b": 1}, "b": 2})");
}

// An array member of a compact object stays a record over the document: its length, hash and the
// scalars read by index make no element terms, so a long array read for one element costs nothing
// like its size. An element that is an array or object, or a whole-array operation, makes them all.
TEST(LazyObjCompact, ArraysReadByIndexMakeNoElements) {
  std::string text = R"({"z": [)";
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ", ";
  text += R"("a long text that no one has interned", null, true, -5, 1.5, {"k": [1]}]})";
  Native c;
  ASSERT_THAT(util::UnmarshalJSONCompact(text, &c), IsOk());
  Native plain;
  ASSERT_THAT(util::UnmarshalJSON(text, &plain), IsOk());
  auto o = LazyObject(c, true);
  TermPtr z = o->Get(*Str("z"));
  ASSERT_TRUE(z);
  const auto* a = z->get()->As<Array>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Len(), 2006u);
  EXPECT_EQ(a->Hash(), MustInterfaceToValue(*plain.map()->Find("z"))->Hash());
  const struct {
    int64_t index;
    const char* want;  // empty: no element
  } reads[] = {{0, "0"},       {700, "700"},   {1999, "1999"}, {2000, "\"a long text that no one has interned\""},
               {2001, "null"}, {2002, "true"}, {2003, "-5"},   {2004, "1.5"},
               {2006, ""},     {-1, ""}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.index);
    TermPtr e = a->Get(*Int(r.index));
    EXPECT_EQ(e ? e->String() : "", r.want);
    auto found = a->Find(std::vector<TermPtr>{Int(r.index)});
    EXPECT_EQ(found ? (*found)->String() : "", r.want);
  }
  EXPECT_THAT(a->Find(std::vector<TermPtr>{Int(3), Str("k")}), ErrorIs(ErrFindNotFound()));
  EXPECT_FALSE(a->ElementsMadeForTesting());
  // The same array again, read through the data path.
  auto via = o->Find(std::vector<TermPtr>{Str("z"), Int(1500)});
  ASSERT_THAT(via, IsOk());
  EXPECT_EQ((*via)->String(), "1500");
  EXPECT_FALSE(a->ElementsMadeForTesting());

  // An object element is made with all the others.
  auto deep = a->Find(std::vector<TermPtr>{Int(2005), Str("k"), Int(0)});
  ASSERT_THAT(deep, IsOk());
  EXPECT_EQ((*deep)->String(), "1");
  EXPECT_TRUE(a->ElementsMadeForTesting());
  EXPECT_EQ(a->Get(*Int(700))->String(), "700");
  EXPECT_EQ(z->String(), MustInterfaceToValue(*plain.map()->Find("z"))->String());
}

// Members asked for are converted once, however many keys are asked for; absent keys stay absent.
TEST_P(LazyObjTest, ConvertsEachMemberOnce) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": [" + std::to_string(i) + "]";
  auto o = Lazy(text + "}");
  std::vector<ValuePtr> first;
  for (int i = 0; i < 20; ++i) {
    TermPtr t = o->Get(*Str("k" + std::to_string(i)));
    ASSERT_TRUE(t) << i;
    EXPECT_EQ(t->String(), "[" + std::to_string(i) + "]");
    first.push_back(t->value());
    EXPECT_FALSE(o->Get(*Str("x" + std::to_string(i))));
  }
  for (int i = 19; i >= 0; --i) EXPECT_EQ(o->Get(*Str("k" + std::to_string(i)))->value(), first[i]) << i;
  EXPECT_FALSE(o->converted());
}

TEST_P(LazyObjTest, OrdersAndEqualsLikeTheObject) {
  auto o = Lazy(R"({"x": [1, 2.0]})");
  auto strict = NewObject({Item(Str("x"), ArrayTerm({Int(1), NumberTerm("2")}))});
  EXPECT_EQ(o->Compare(*strict), 0);
  EXPECT_EQ(strict->Compare(*o), 0);
  EXPECT_TRUE(ValueEqual(*o, *strict));
  EXPECT_TRUE(ValueEqual(*strict, *o));
  EXPECT_LT(Compare(o.get(), NewSet().get()), 0);
  EXPECT_GT(Compare(o.get(), NewArray({}).get()), 0);
  EXPECT_EQ(ValueName(*o), "object");
}

// Sound on purpose: a copy of a lazy object owns its members; changing one never shows in the other.
TEST_P(LazyObjTest, CopiesNeverAliasTheOriginal) {
  auto o = Lazy(R"({"a": 1})");
  Rc<Object> c = o->Copy();
  c->Insert(Str("b"), Int(2));
  EXPECT_EQ(c->Len(), 2u);
  EXPECT_EQ(o->Len(), 1u);
  EXPECT_FALSE(o->Get(*Str("b")));
  EXPECT_FALSE(o->converted());

  // Once changed, a copy carries the change.
  o->Insert(Str("c"), VarTerm("x"));
  EXPECT_EQ(o->Len(), 2u);
  EXPECT_FALSE(o->IsGround());
  Rc<Object> d = o->Copy();
  EXPECT_EQ(d->String(), R"({"a": 1, "c": x})");
  d->Insert(Str("e"), Int(5));
  EXPECT_EQ(o->Len(), 2u);
}

TEST_P(LazyObjTest, FiltersAndIsFiltered) {
  auto value = Lazy(R"({"a": {"b": 1, "c": 2}, "d": 3})");
  auto filter = Lazy(R"({"a": {"b": null}})");
  auto r = FilterObject(*value, *filter);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->String(), R"({"a": {"b": 1}})");
  auto nested = NewObject({Item(Str("k"), NewTerm(Lazy(R"({"x": 1, "y": 2})")))});
  auto f = NewObject({Item(Str("k"), ObjectTerm({Item(Str("y"), NullTerm())}))});
  auto r2 = nested->Filter(*f);
  ASSERT_THAT(r2, IsOk());
  EXPECT_EQ((*r2)->String(), R"({"k": {"y": 2}})");
}

TEST_P(LazyObjTest, WholeObjectOperations) {
  auto o = Lazy(R"({"a": {"x": 1}, "b": 2})");
  auto merged = o->Merge(*NewObject({Item(Str("a"), ObjectTerm({Item(Str("y"), Int(2))}))}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->String(), R"({"a": {"x": 1, "y": 2}, "b": 2})");
  EXPECT_EQ(o->Diff(*NewObject({Item(Str("a"), Int(0))}))->String(), R"({"b": 2})");
  EXPECT_EQ(o->Intersect(*NewObject({Item(Str("b"), Int(3))})).size(), 1u);
  int n = 0;
  o->Foreach([&](const TermPtr&, const TermPtr&) { ++n; });
  EXPECT_EQ(n, 2);
  auto empty = LazyObject(nullptr);
  EXPECT_EQ(empty->Len(), 0u);
  EXPECT_EQ(empty->String(), "{}");
}

// The walk through ground keys, from `o` along `keys`.
LazyObj::Walked Walk(const LazyObj& o, const std::vector<TermPtr>& keys) {
  return o.WalkKeys(*keys[0]->get()->As<StringValue>(), [&](size_t i) -> const StringValue* {
    return i < keys.size() ? keys[i]->get()->As<StringValue>() : nullptr;
  });
}

// The value at the end of `keys`: the walk, then member by member from where it stopped (at a value
// that is no longer a lazy object), as the evaluator follows a reference.
TermPtr Follow(const LazyObj& o, const std::vector<TermPtr>& keys) {
  LazyObj::Walked w = Walk(o, keys);
  TermPtr t = w.term;
  for (size_t i = w.used; t && i < keys.size(); ++i) t = t->Get(keys[i]);
  return t;
}

// Every level a walk passes and the value where it stops are kept: the same walk again gives the very
// terms of the first and converts nothing.
TEST_P(LazyObjTest, WalksKeepWhatTheyMake) {
  auto o = Lazy(R"({"a": {"b": {"c": "x", "n": 7}}, "d": true})");
  LazyObj::Walked w = Walk(*o, {Str("a"), Str("b"), Str("c")});
  ASSERT_TRUE(w.term);
  EXPECT_EQ(w.used, 3u);
  EXPECT_EQ(w.term->String(), "\"x\"");
  EXPECT_EQ(Walk(*o, {Str("a"), Str("b"), Str("c")}).term, w.term);
  LazyObj::Walked mid = Walk(*o, {Str("a"), Str("b")});
  ASSERT_TRUE(mid.term);
  EXPECT_EQ(mid.used, 2u);
  EXPECT_EQ(mid.term->get()->kind(), ValueKind::kLazyObject);
  EXPECT_EQ(Walk(*o, {Str("a"), Str("b")}).term, mid.term);
  EXPECT_EQ(Walk(*o, {Str("a"), Str("b"), Str("n")}).term->String(), "7");
  // A walk stops at a value that is not an object, with the keys it took.
  LazyObj::Walked scalar = Walk(*o, {Str("d"), Str("e")});
  ASSERT_TRUE(scalar.term);
  EXPECT_EQ(scalar.used, 1u);
  EXPECT_EQ(scalar.term->String(), "true");
  LazyObj::Walked miss = Walk(*o, {Str("a"), Str("zz"), Str("c")});
  EXPECT_FALSE(miss.term);
  EXPECT_EQ(miss.used, 2u);
  EXPECT_FALSE(o->converted());
  // Gets answer from the kept members too. A converted object walks through its record, whose
  // members are records too: the walk stops after one key.
  EXPECT_EQ(o->Get(*Str("a"))->value(), Walk(*o, {Str("a")}).term->value());
  EXPECT_EQ(o->String(), R"({"a": {"b": {"c": "x", "n": 7}}, "d": true})");
  EXPECT_TRUE(o->converted());
  EXPECT_EQ(Walk(*o, {Str("a"), Str("b"), Str("c")}).used, 1u);
  EXPECT_EQ(Follow(*o, {Str("a"), Str("b"), Str("c")})->String(), "\"x\"");
  EXPECT_FALSE(Walk(*o, {Str("zz")}).term);
}

// Many readers at once over one lazy object that none has read before: each member is made once and
// every reader gets that one, whatever order they read in. In the rounds where one reader also
// converts the whole object meanwhile, every answer still holds.
TEST_P(LazyObjTest, ConcurrentFirstReadsAgree) {
  constexpr int kMembers = 48;
  constexpr int kThreads = 8;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) {
    text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": {\"v\": \"s" + std::to_string(i) +
            "\", \"w\": " + std::to_string(i * 1000) + "}";
  }
  text += "}";
  for (int round = 0; round < 16; ++round) {
    const bool convert = round % 2 == 1;
    auto o = Lazy(text);
    std::latch start(kThreads);
    std::vector<std::vector<const Term*>> seen(kThreads, std::vector<const Term*>(kMembers));
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int j = 0; j < kMembers; ++j) {
          const int i = (j * 7 + t * 13) % kMembers;
          const std::string k = "k" + std::to_string(i);
          if (convert && t == 0 && j == kMembers / 2) wrong[t] += o->Len() == kMembers && o->Hash() != 0 ? 0 : 1;
          TermPtr v = Follow(*o, {Str(k), Str("v")});
          if (!v || v->String() != "\"s" + std::to_string(i) + "\"") ++wrong[t];
          auto found = o->Find(std::vector<TermPtr>{Str(k), Str("w")});
          if (!found || (*found)->String() != std::to_string(i * 1000)) ++wrong[t];
          LazyObj::Walked level = Walk(*o, {Str(k)});
          seen[t][i] = level.term.get();
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "round " << round << ", reader " << t;
    if (convert) continue;
    EXPECT_FALSE(o->converted());
    for (int i = 0; i < kMembers; ++i) {
      ASSERT_NE(seen[0][i], nullptr) << i;
      for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << "member " << i << ", reader " << t;
    }
  }
}

}  // namespace
}  // namespace pexo::ast
