// Lazy objects: answers from the native map, conversion on demand, copies that never alias.
#include "pexo/ast/lazy_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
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

}  // namespace
}  // namespace pexo::ast
