// Sets, objects, comprehensions, calls, template strings and negated bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <thread>
#include <tuple>

#include "internal/core/testing.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/term.h"
#include "pexo/ast/term_json.h"
#include "pexo/ast/text.h"

namespace pexo::ast {
namespace {

using ostrel::ErrorIs;
using ostrel::HasMessage;
using ostrel::IsOk;

// Num takes a number's text, so a test can write one value as 1 and as 1.0 and check that a
// collection treats them as the same key. Int takes the integer itself.
TermPtr Num(std::string_view s) { return NumberTerm(s); }
TermPtr Str(std::string_view s) { return StringTerm(s); }
TermPtr V(std::string_view s) { return VarTerm(s); }
TermPtr Int(int64_t i) { return IntNumberTerm(i); }
Rc<Set> S(std::initializer_list<TermPtr> t) { return NewSet(t); }

// Len, Contains and the printed text have to agree on one notion of sameness: 1 and 1.0 are a
// single member, and either spelling finds it.
TEST(Set, MembersAreDistinctByKeyEquality) {
  auto s = S({Num("1"), Num("1.0")});
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_EQ(s->String(), "{1}");
  EXPECT_TRUE(s->Contains(*Num("1.0")));

  auto empty = S({});
  EXPECT_EQ(empty->Len(), 0u);
  // The hash is a plain sum over the members, which the random model test below recomputes, so a
  // set without members hashes to 0.
  EXPECT_EQ(empty->Hash(), 0);
  EXPECT_TRUE(empty->IsGround());
  // With no members the callback is never called. Until therefore reports false although the
  // predicate returns true, and Iter succeeds although its callback would return an error.
  EXPECT_FALSE(empty->Until([](const TermPtr&) { return true; }));
  EXPECT_THAT(empty->Iter([](const TermPtr&) { return ostrel::Status(ostrel::Unexpected(ostrel::Error("x"))); }),
              IsOk());
  EXPECT_EQ(empty->Compare(*S({})), 0);
  EXPECT_EQ(empty->String(), "set()");
  EXPECT_EQ(empty->StringLength(), 5);

  // The same four members arrive in two orders. Hash, comparison and text must not depend on
  // insertion order, and the text lists numbers before strings because SortOrder ranks numbers 2
  // and strings 3.
  auto a = S({Int(3), Str("x"), Int(1), Int(2)});
  auto b = S({Int(2), Int(1), Str("x"), Int(3)});
  EXPECT_EQ(a->Hash(), b->Hash());
  EXPECT_EQ(a->Compare(*b), 0);
  EXPECT_EQ(a->String(), b->String());
  EXPECT_EQ(a->String(), "{1, 2, 3, \"x\"}");
  EXPECT_EQ(a->StringLength(), static_cast<int64_t>(a->String().size()));

  // Composite members whose hashes coincide all stay and are found.
  auto c = S({ArrayTerm({Int(1), Int(2)}), ArrayTerm({Int(2), Int(1)}), ArrayTerm({Int(3), Int(0)})});
  // With equal hashes only the equality check keeps the three arrays apart. A set that trusted the
  // hash alone would end with one member, or would find [0, 3] below.
  EXPECT_EQ(c->Len(), 3u);
  EXPECT_TRUE(c->Contains(*ArrayTerm({Int(2), Int(1)})));
  EXPECT_FALSE(c->Contains(*ArrayTerm({Int(0), Int(3)})));

  // One variable makes the whole set non-ground, and adding the ground member 1 afterwards must
  // not turn the flag back.
  auto v = S({V("x")});
  v->Add(Int(1));
  EXPECT_FALSE(v->IsGround());
}

TEST(Set, ManyMembersAndOrderAfterAdd) {
  auto s = NewSetWithCapacity(0);
  // Adding from 2000 down to 1 makes insertion order the exact reverse of value order, so the
  // ordered reads below pass only if the set really sorts.
  for (int i = 2000; i > 0; --i) s->Add(Int(i));
  // Adds the same 2000 values again in another spelling; the size has to stay at 2000.
  for (int i = 1; i <= 2000; ++i) s->Add(NumberTerm(std::to_string(i) + ".0"));
  EXPECT_EQ(s->Len(), 2000u);
  std::vector<TermPtr> seen;
  s->Foreach([&](const TermPtr& t) { seen.push_back(t); });
  EXPECT_EQ(seen.front()->String(), "1");
  EXPECT_EQ(seen.back()->String(), "2000");
  // The Foreach above has already read the set in order. A smaller member added now must show up
  // first, so an order kept from that read may not be served again unchanged.
  s->Add(Int(0));
  std::string first;
  std::ignore = s->Iter([&](const TermPtr& t) {
    if (first.empty()) first = t->String();
    return ostrel::OkStatus();
  });
  EXPECT_EQ(first, "0");
}

TEST(Set, Algebra) {
  EXPECT_EQ(S({Int(1), Int(2)})->Diff(*S({Int(2), Int(1)}))->Len(), 0u);
  EXPECT_EQ(S({Int(1), Int(2), Int(3)})->Diff(*S({Int(2)}))->String(), "{1, 3}");
  TermPtr one = Int(1);
  // Intersection is run in both directions because the operands differ in size and in how they
  // spell 1. Both results must print as {1}.
  auto i1 = S({one})->Intersect(*S({Num("1.0"), Int(2)}));
  EXPECT_EQ(i1->String(), "{1}");
  auto i2 = S({Num("1.0"), Int(2)})->Intersect(*S({one}));
  EXPECT_EQ(i2->String(), "{1}");
  EXPECT_EQ(S({one})->Union(*S({Num("1.0")}))->String(), "{1}");

  // Both members map to 7, so the result goes through the same duplicate check as any other set
  // and shrinks to one member.
  auto m = S({Int(1), Int(2)})->Map([](const TermPtr&) -> ostrel::Result<TermPtr> { return Int(7); });
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ((*m)->String(), "{7}");
  int calls = 0;
  // The callback fails on its second call. Map has to hand back that error instead of a set
  // holding only the first mapped member.
  auto bad = S({Int(1), Int(2)})->Map([&](const TermPtr& t) -> ostrel::Result<TermPtr> {
    if (++calls == 2) return ostrel::Unexpected(ostrel::Error("boom"));
    return t;
  });
  EXPECT_THAT(bad, HasMessage("boom"));

  // Adds the integer values of two terms. Both dereferences rely on the terms holding integers,
  // which is true for the sets used here: 0 + 1 + 2 + 3 gives 6.
  auto add = [](const TermPtr& acc, const TermPtr& t) -> ostrel::Result<TermPtr> {
    return Int(*acc->get()->As<Number>()->Int() + *t->get()->As<Number>()->Int());
  };
  auto r = S({Int(1), Int(2), Int(3)})->Reduce(Int(0), add);
  EXPECT_THAT(r.status, IsOk());
  EXPECT_EQ(r.acc->String(), "6");
  calls = 0;
  // Reduce returns a status next to the accumulator, so a callback error on the second member is
  // read from status.
  auto fail =
      S({Int(1), Int(2), Int(3)})->Reduce(Int(0), [&](const TermPtr& acc, const TermPtr&) -> ostrel::Result<TermPtr> {
        if (++calls == 2) return ostrel::Unexpected(ostrel::Error("stop"));
        return acc;
      });
  EXPECT_THAT(fail.status, HasMessage("stop"));

  // Members are compared pairwise in sorted order before sizes count: {1, 3} is greater than {1,
  // 2, 3} because 3 beats 2 at the second place. When one set is a prefix of the other, as in the
  // next two checks, the shorter one comes first.
  EXPECT_EQ(S({Int(1), Int(3)})->Compare(*S({Int(1), Int(2), Int(3)})), 1);
  EXPECT_EQ(S({Int(1), Int(2)})->Compare(*S({Int(1), Int(2), Int(3)})), -1);
  EXPECT_EQ(S({Int(1), Int(2), Int(3)})->Compare(*S({Int(1), Int(2)})), 1);

  auto s = S({Int(1), ObjectTerm({Item(Str("a"), Int(5))})});
  EXPECT_THAT(s->Find({}), IsOk());
  // For a set the first path element is the member itself and the rest of the path continues
  // inside it: the object {"a": 5} is found as a member, then "a" leads to 5.
  TermList p{ObjectTerm({Item(Str("a"), Int(5))}), Str("a")};
  EXPECT_EQ((*s->Find(p))->String(), "5");
  TermList miss{Int(9)};
  EXPECT_THAT(s->Find(miss), ErrorIs(ErrFindNotFound()));
  auto copy = s->Copy();
  EXPECT_EQ(copy->Compare(*s), 0);
  EXPECT_EQ(copy->Hash(), s->Hash());
}

TEST(Object, EntriesLookupAndOrder) {
  auto empty = NewObject({});
  EXPECT_EQ(empty->Len(), 0u);
  EXPECT_EQ(empty->Hash(), 0);
  EXPECT_TRUE(empty->IsGround());
  EXPECT_TRUE(empty->Keys().empty());
  // An iterator signals its end with a null pointer, so on an empty object the very first Next is
  // already null.
  EXPECT_EQ(empty->KeysIterator()->Next(), nullptr);
  EXPECT_EQ(empty->String(), "{}");

  auto o = NewObject({Item(Int(1), Str("one"))});
  // Lookup uses key equality, not text: the entry stored under 1 is found with 1.0.
  EXPECT_EQ(o->Get(*Num("1.0"))->String(), "\"one\"");

  auto a = NewObject({Item(Str("b"), Int(2)), Item(Str("a"), Int(1))});
  auto b = NewObject({Item(Str("a"), Int(1)), Item(Str("b"), Int(2))});
  EXPECT_EQ(a->Hash(), b->Hash());
  EXPECT_EQ(a->Compare(*b), 0);
  EXPECT_EQ(a->String(), "{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(a->String(), b->String());
  EXPECT_EQ(a->StringLength(), static_cast<int64_t>(a->String().size()));

  // Replacing a value keeps the key's place; the hash is that of the new content.
  a->Insert(Str("a"), V("x"));
  EXPECT_EQ(a->Len(), 2u);
  EXPECT_FALSE(a->IsGround());
  EXPECT_EQ(a->Hash(), NewObject({Item(Str("a"), V("x")), Item(Str("b"), Int(2))})->Hash());
  // Putting a ground value back makes the object ground again. Unlike a set that only gains
  // members, an object can lose its last variable through a replacement, so the flag cannot simply
  // stay false once it was cleared.
  a->Insert(Str("a"), Int(1));
  EXPECT_TRUE(a->IsGround());
  // The object was printed before this insert, and "0" sorts before "a" and "b", so the new key
  // must take the front place in Keys.
  a->Insert(Str("0"), Int(0));
  EXPECT_EQ(a->Keys().front()->String(), "\"0\"");

  // Keys whose hashes coincide.
  auto c = NewObject({Item(ArrayTerm({Int(1), Int(2)}), Str("x")), Item(ArrayTerm({Int(2), Int(1)}), Str("y"))});
  EXPECT_EQ(c->Get(*ArrayTerm({Int(1), Int(2)}))->String(), "\"x\"");
  // Replaces the value under one of two keys with the same hash; the entry of the other key must
  // stay as it was.
  c->Insert(ArrayTerm({Int(2), Int(1)}), Str("z"));
  EXPECT_EQ(c->Get(*ArrayTerm({Int(1), Int(2)}))->String(), "\"x\"");
  EXPECT_EQ(c->Get(*ArrayTerm({Int(2), Int(1)}))->String(), "\"z\"");

  // Pairs with equal keys make one entry, the last value winning.
  auto dup =
      NewObject({Item(Str("k"), Int(1)), Item(Str("k"), Int(2)), Item(Num("1"), Int(3)), Item(Num("1.0"), Int(4))});
  // Four pairs collapse to two entries: "k" ends with 2, and 1 and 1.0 are one key that ends with
  // 4. The hash must equal that of an object built from just these two entries, so the overwritten
  // values 1 and 3 may leave no trace in it.
  EXPECT_EQ(dup->Len(), 2u);
  EXPECT_EQ(dup->String(), "{1: 4, \"k\": 2}");
  EXPECT_EQ(dup->Hash(), NewObject({Item(Str("k"), Int(2)), Item(Num("1"), Int(4))})->Hash());
}

TEST(Object, Operations) {
  auto ab = NewObject({Item(Str("a"), Int(1)), Item(Str("b"), Int(2))});
  // When the shorter object's entries match the start of the longer one, the result is the
  // difference in length: 1 - 2 gives -1 here and 1 - 3 gives -2 below. Callers must therefore
  // test the sign and not compare against -1.
  EXPECT_EQ(NewObject({Item(Str("a"), Int(1))})->Compare(*ab), -1);
  EXPECT_EQ(NewObject({Item(Str("a"), Int(1))})
                ->Compare(*NewObject({Item(Str("a"), Int(1)), Item(Str("b"), Int(2)), Item(Str("c"), Int(3))})),
            -2);
  // Keys are compared before lengths: "b" against "a" decides at the first place, although the
  // left object has fewer entries.
  EXPECT_GT(NewObject({Item(Str("b"), Int(0))})->Compare(*NewObject({Item(Str("a"), Int(9)), Item(Str("c"), Int(0))})),
            0);

  // Diff looks at keys only. The other object holds 99 under "b" where this one holds 2, and the
  // entry is still removed.
  EXPECT_EQ(ab->Diff(*NewObject({Item(Str("b"), Int(99))}))->String(), "{\"a\": 1}");
  // Intersect returns triples rather than an object: the shared key, this object's value and the
  // other object's value, here "b", 2 and 3.
  auto in = ab->Intersect(*NewObject({Item(Str("b"), Int(3))}));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].key->String(), "\"b\"");
  EXPECT_EQ(in[0].value->String(), "2");
  EXPECT_EQ(in[0].other->String(), "3");

  auto x = NewObject({Item(Str("a"), ObjectTerm({Item(Str("x"), Int(1))}))});
  auto y = NewObject({Item(Str("a"), ObjectTerm({Item(Str("y"), Int(2))})), Item(Str("b"), Int(3))});
  // Objects under the same key are merged recursively, so "a" ends up with both "x" and "y". Two
  // different scalars under one key cannot be merged, and the check below expects a null result
  // for 1 against 2.
  auto merged = x->Merge(*y);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->String(), "{\"a\": {\"x\": 1, \"y\": 2}, \"b\": 3}");
  EXPECT_FALSE(NewObject({Item(Str("a"), Int(1))})->Merge(*NewObject({Item(Str("a"), Int(2))})));

  // Both entries map to the key "k". The pair produced later wins, which leaves the value 2 from
  // "b".
  auto mapped = ab->Map([](const TermPtr&, const TermPtr& v) -> ostrel::Result<TermPair> {
    return TermPair{Str("k"), v};
  });
  ASSERT_THAT(mapped, IsOk());
  EXPECT_EQ((*mapped)->String(), "{\"k\": 2}");

  TermList path{Str("a"), Str("x")};
  EXPECT_EQ((*x->Find(path))->String(), "1");
  TermList miss{Str("q")};
  EXPECT_THAT(x->Find(miss), ErrorIs(ErrFindNotFound()));

  auto it = ab->KeysIterator();
  EXPECT_EQ(it->Next()->String(), "\"a\"");
  EXPECT_EQ(it->Next()->String(), "\"b\"");
  EXPECT_EQ(it->Next(), nullptr);

  auto copy = x->Copy();
  EXPECT_EQ(copy->Compare(*x), 0);
  // The copy is deep: the nested object under "a" compares equal but is a different value in
  // memory, so changing one cannot show through the other.
  EXPECT_NE(copy->Get(*Str("a"))->get(), x->Get(*Str("a"))->get());
}

TEST(Object, Filter) {
  auto doc =
      NewObject({Item(Str("a"), ObjectTerm({Item(Str("b"), Int(1)), Item(Str("c"), Int(2))})), Item(Str("d"), Int(3))});
  // The filter's keys choose what stays. A null under a key keeps that whole value, a nested
  // object filters further down, and keys the filter lacks, here "c" and "d", are dropped.
  auto f = NewObject({Item(Str("a"), ObjectTerm({Item(Str("b"), NullTerm())}))});
  auto got = doc->Filter(*f);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)->String(), "{\"a\": {\"b\": 1}}");

  auto arr = NewArray({Int(10), Int(20), Int(30)});
  // Array positions are named by strings in the filter. The elements kept close up, so positions 0
  // and 2 of three give [10, 30] with no gap.
  auto fa = FilterObject(*arr, *NewObject({Item(Str("0"), NullTerm()), Item(Str("2"), NullTerm())}));
  EXPECT_EQ((*fa)->String(), "[10, 30]");
  // For a set the filter's keys are the members to keep.
  auto fs = FilterObject(*S({Int(1), Int(2)}), *NewObject({Item(Int(1), NullTerm())}));
  EXPECT_EQ((*fs)->String(), "{1}");
  // Two distinct failures: first the filter is not an object, then the value to be filtered is a
  // variable, which has nothing to select from.
  EXPECT_THAT(FilterObject(*doc, *Int(5)->get()), HasMessage("invalid filter value \"5\", expected an object"));
  EXPECT_THAT(FilterObject(*V("x")->get(), *NewObject({})), HasMessage("invalid object value type \"x\""));
}

// Proves that the first ordered read of a set or object shared by several threads is safe: every
// thread sees the same sorted view while another builds it (run under tsan).
// Sizes around the points where a collection outgrows the room it was made with, gets an index and
// keeps its order view out of line.
TEST(Object, AnySizeLooksUpAndOrders) {
  for (size_t room : {size_t{0}, size_t{3}, size_t{40}}) {
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 100}) {
      SCOPED_TRACE(testing::Message() << "room " << room << " n " << n);
      auto o = NewObjectWithCapacity(room);
      std::vector<int> order(static_cast<size_t>(n));
      // Stepping by 37 modulo n visits each index once in shuffled order, since 37 is prime and
      // divides none of these sizes. For n = 8 the order is 0, 5, 2, 7, 4, 1, 6, 3.
      for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = (i * 37) % n;
      // Adding 1000 gives the numbers four digits at these sizes, so sorting the keys as text
      // matches sorting them as numbers.
      for (int i : order) o->Insert(Str("k" + std::to_string(1000 + i)), Int(i));
      ASSERT_EQ(o->Len(), static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) ASSERT_EQ(o->Get(*Str("k" + std::to_string(1000 + i)))->String(), std::to_string(i));
      // No inserted key is below k1000, so this lookup must miss at each size, including the empty
      // object.
      EXPECT_FALSE(o->Get(*Str("k999")));
      std::vector<TermPtr> keys = o->Keys();
      for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1]->String(), keys[i]->String());
      // Replacing keeps the order; a new key after an ordered read takes its sorted place.
      if (n > 0) o->Insert(Str("k1000"), Int(-1));
      EXPECT_EQ(o->Len(), static_cast<size_t>(n));
      // "a" sorts before the keys that start with "k". The keys were just read in order, so this
      // also checks that the order is brought up to date after an insert.
      o->Insert(Str("a"), Int(7));
      EXPECT_EQ(o->Keys().front()->String(), "\"a\"");
      EXPECT_EQ(o->Get(*Str("a"))->String(), "7");
      auto c = o->Copy();
      EXPECT_EQ(c->Compare(*o), 0);
      EXPECT_EQ(c->Hash(), o->Hash());
      EXPECT_EQ(c->String(), o->String());
    }
  }
}

TEST(Set, AnySizeLooksUpAndOrders) {
  for (size_t room : {size_t{0}, size_t{3}, size_t{40}}) {
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 100}) {
      SCOPED_TRACE(testing::Message() << "room " << room << " n " << n);
      auto s = NewSetWithCapacity(room);
      for (int i = 0; i < n; ++i) s->Add(Int((i * 37) % n));
      // Offers the same values as 0.0, 1.0 and so on. Nothing may be added, whichever size the set
      // has reached.
      for (int i = 0; i < n; ++i) s->Add(NumberTerm(std::to_string(i) + ".0"));
      ASSERT_EQ(s->Len(), static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) ASSERT_TRUE(s->Contains(*Int(i)));
      // Members run from 0 to n - 1, so n is the nearest value that must be missing; for n = 0
      // this looks up 0 in an empty set.
      EXPECT_FALSE(s->Contains(*Int(n)));
      int expect = 0;
      s->Foreach([&](const TermPtr& t) { EXPECT_EQ(t->String(), std::to_string(expect++)); });
      // The Foreach above has already used the order, and -5 is below the existing members, so it
      // must move to place 0.
      s->Add(Int(-5));
      EXPECT_EQ(s->Sorted()->Elem(0)->String(), "-5");
      EXPECT_EQ(s->Copy()->Compare(*s), 0);
    }
  }
}

// Sets and objects against a plain model (a list searched with KeyHashEqual): random keys of several
// kinds, with numbers written in several texts and composite keys whose hashes collide, inserted and
// replaced in random order, ordered reads in between.
TEST(Collections, RandomOperationsMatchModel) {
  const int seed = testing::UnitTest::GetInstance()->random_seed();
  // The trace prints the seed with a failure, so the same sequence of operations can be run again.
  SCOPED_TRACE(testing::Message() << "seed=" << seed);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  auto key = [&rng]() -> TermPtr {
    // Only 60 base values are drawn, so keys repeat often and many steps replace an entry. Int(7)
    // and the text 7.0, from the first two cases, are the same key.
    const int i = static_cast<int>(rng() % 60);
    switch (rng() % 5) {
      case 0:
        return Int(i);
      case 1:
        return NumberTerm(std::to_string(i) + ".0");
      case 2:
        return Str("k" + std::to_string(i));
      case 3:
        // For example i = 9 gives [2, 1] and i = 15 gives [1, 2], two different keys with one
        // hash.
        return ArrayTerm({Int(i % 7), Int(i / 7)});  // [a, b] and [b, a] hash alike
      default:
        // The pair can repeat or coincide: i = 1 gives {1}, while i = 5 and i = 12 both give {0,
        // 2}, written in different orders.
        return SetTerm({Int(i % 5), Int(i % 3)});
    }
  };
  for (int round = 0; round < 30; ++round) {
    // Starting room of 0 to 3 entries makes the longer rounds outgrow it while keys are still
    // being added and replaced.
    auto o = NewObjectWithCapacity(rng() % 4);
    auto s = NewSetWithCapacity(rng() % 4);
    std::vector<std::pair<TermPtr, TermPtr>> model;
    const int steps = static_cast<int>(rng() % 200);
    for (int step = 0; step < steps; ++step) {
      TermPtr k = key();
      // The step number is unique within a round, so the stored value tells which insert of a key
      // came last.
      TermPtr v = Int(step);
      o->Insert(k, v);
      s->Add(k);
      // The linear search uses KeyHashEqual and no hash, so a mistake in hashing or probing inside
      // the collections cannot be repeated by the model.
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const auto& e) { return KeyHashEqual(*e.first->get(), *k->get()); });
      if (it == model.end()) {
        model.emplace_back(k, v);
      } else {
        it->second = v;
      }
      if (rng() % 16 == 0) std::ignore = o->String(), std::ignore = s->String();  // ordered reads in between
    }
    ASSERT_EQ(o->Len(), model.size());
    ASSERT_EQ(s->Len(), model.size());
    int64_t ohash = 0;
    int64_t shash = 0;
    for (const auto& [k, v] : model) {
      // Looking up a fresh copy of the key rules out a hit through pointer identity alone; hash
      // and equality have to work on content.
      TermPtr got = o->Get(*k->Copy());
      ASSERT_NE(got, nullptr) << k->String();
      // Compares pointers: the object must return the very term that was inserted last, not just
      // an equal one.
      EXPECT_EQ(got.get(), v.get()) << k->String();
      EXPECT_TRUE(s->Contains(*k->Copy())) << k->String();
      // The sum is taken in unsigned arithmetic because it may wrap around, which is undefined for
      // signed integers. An object adds key and value hashes, a set only its members'.
      ohash = static_cast<int64_t>(static_cast<uint64_t>(ohash) + static_cast<uint64_t>(k->Hash()) +
                                   static_cast<uint64_t>(v->Hash()));
      shash = static_cast<int64_t>(static_cast<uint64_t>(shash) + static_cast<uint64_t>(k->Hash()));
    }
    EXPECT_EQ(o->Hash(), ohash);
    EXPECT_EQ(s->Hash(), shash);
    std::vector<TermPtr> keys = o->Keys();
    // Strictly less also rules out duplicates: two equal keys side by side would compare as 0.
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(TermValueCompare(*keys[i - 1], *keys[i]), 0);
    std::vector<TermPtr> members;
    s->Foreach([&](const TermPtr& t) { members.push_back(t); });
    ASSERT_EQ(members.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(TermValueCompare(*members[i], *keys[i]), 0);
    EXPECT_FALSE(o->Get(*Str("absent")));
  }
}

// Proves that the first ordered read of a shared set or object may happen on several threads at once:
// every thread is released by one latch onto a collection that was never read in order, each takes
// the ordered view through a different reader (text, JSON, comparison, iteration), and all see the
// one value order. Run under the thread sanitizer this also proves the view is published safely.
TEST(Concurrency, FirstOrderedReadFromManyThreads) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // Rounds alternate between a large and a small collection, so that both are read for the first
    // time under contention.
    const int n = round % 2 == 0 ? 200 : 12;
    auto build = [n] {
      auto s = NewSetWithCapacity(0);
      auto o = NewObjectWithCapacity(0);
      auto nested = NewSetWithCapacity(0);
      // Counts down so that the stored order is the reverse of the value order and the first
      // ordered read has real sorting to do.
      for (int i = n; i > 0; --i) {
        s->Add(Int(i));
        o->Insert(Int(i), SetTerm({Int(i + 1), Int(i)}));
        nested->Add(SetTerm({Int(i), Int(i + 1)}));
      }
      return std::make_tuple(s, o, nested);
    };
    auto [s, o, nested] = build();
    auto [s2, o2, nested2] = build();  // equal twins, read in order only by the main thread
    // The expected texts come from the twins, because reading s, o or nested here would already
    // order them and leave the threads nothing to race for.
    const std::string want_s = s2->String();
    const std::string want_o = o2->String();
    const std::string want_n = nested2->String();
    const std::string want_json = *MarshalValueJSON(*o2);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::vector<std::string> got(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // The structured bindings are captured by reference through named captures, while t is
      // copied because the loop goes on changing it. Each thread writes only got[t], and got has
      // its full size beforehand, so the results need no lock.
      threads.emplace_back([&, t, &s = s, &o = o, &nested = nested, &nested2 = nested2] {
        start.arrive_and_wait();
        // With eight threads and four readers, two threads share each kind of reader, and o is
        // read both as text and as JSON at the same time.
        switch (t % 4) {
          case 0:
            got[t] = s->String();
            break;
          case 1:
            got[t] = o->String();
            break;
          case 2:
            got[t] = *MarshalValueJSON(*o);
            break;
          case 3: {
            got[t] = Compare(nested.get(), nested2.get()) == 0 ? "equal" : "differ";
            std::string first;
            std::ignore = nested->Iter([&](const TermPtr& m) {
              if (first.empty()) first = m->String();
              return ostrel::OkStatus();
            });
            // The smallest member is {1, 2}, built for i = 1. Any other first member overwrites
            // the comparison result, so the check after the join fails with the member named.
            if (first != "{1, 2}") got[t] = "first member " + first;
            break;
          }
        }
        // A plain lookup runs next to the ordered reads and must not be disturbed by them; 7 is a
        // member at both sizes.
        EXPECT_TRUE(s->Contains(*Int(7)));
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      switch (t % 4) {
        case 0:
          EXPECT_EQ(got[t], want_s);
          break;
        case 1:
          EXPECT_EQ(got[t], want_o);
          break;
        case 2:
          EXPECT_EQ(got[t], want_json);
          break;
        case 3:
          EXPECT_EQ(got[t], "equal");
          break;
      }
    }
    EXPECT_EQ(nested->String(), want_n);
  }
}

TEST(Comprehension, OrderHashAndCopy) {
  auto body1 = Body{NewExpr(V("x"))};
  auto body2 = Body{NewExpr(V("x")), NewExpr(V("y"))};
  auto a = ArrayComprehension::New(V("x"), body1);
  auto b = ArrayComprehension::New(V("x"), body2);
  // The heads are equal, so the body decides, and the body that is a prefix of the other comes
  // first.
  EXPECT_EQ(a->Compare(*b), -1);
  EXPECT_TRUE(a->Equal(*ArrayComprehension::New(V("x"), Body{NewExpr(V("x"))})));
  auto s = SetComprehension::New(V("x"), body1);
  EXPECT_FALSE(a->Equal(*s));
  // Comprehensions of different kinds are ordered by SortOrder, 10 for the array form against 12
  // for the set form, whatever they contain.
  EXPECT_EQ(Compare(a.get(), s.get()), -1);
  EXPECT_FALSE(ObjectComprehension::New(V("k"), Int(1), {})->IsGround());
  EXPECT_TRUE(ObjectComprehension::New(Str("k"), Int(1), Body{NewExpr(Int(1))})->IsGround());
  EXPECT_THAT(a->Find({}), IsOk());
  EXPECT_EQ(a->String(), "[x | x]");
  EXPECT_EQ(ObjectComprehension::New(V("k"), V("v"), body2)->String(), "{k: v | x; y}");

  auto loc = NewLocation();
  TermPtr head = ArrayTerm({Int(1)});
  head->SetLoc(loc);
  auto c = ArrayComprehension::New(head, {})->Copy();
  EXPECT_TRUE(c->Body.empty());
  // Copying gives the head a new value but keeps the same location object, so positions still
  // refer to the original source.
  EXPECT_NE(c->Term->get(), head->get());
  EXPECT_EQ(c->Term->Loc(), loc);
  EXPECT_EQ(c->Term->String(), "[1]");

  // A head calling an infix built-in prints in infix form; the membership operator does not.
  TermPtr plus = CallTerm({RefTerm({V("plus")}), V("x"), CallTerm({RefTerm({V("mul")}), V("y"), Int(2)})});
  auto ac = ArrayComprehension::New(plus, body1);
  EXPECT_EQ(ac->String(), "[(x + (y * 2)) | x]");
  EXPECT_EQ(ac->StringLength(), static_cast<int64_t>(ac->String().size()));
  // The infix form belongs to printing inside a comprehension head. The call term itself is
  // unchanged and prints as a call on its own.
  EXPECT_EQ(plus->String(), "plus(x, mul(y, 2))");
  TermPtr member = CallTerm({RefTerm({V("internal"), Str("member_2")}), V("x"), V("xs")});
  EXPECT_EQ(ArrayComprehension::New(member, body1)->String(), "[internal.member_2(x, xs) | x]");
}

TEST(Call, OperatorsAndExpr) {
  auto only = Call::New(TermList{RefTerm({V("f")})});
  EXPECT_TRUE(only->Operands().empty());
  // Operator must return something that can be dereferenced even for a call without terms, so it
  // yields an empty ref.
  EXPECT_TRUE(Call::New(TermList())->Operator()->empty());
  auto call = Call::New(TermList{RefTerm({V("f")}), Int(1)});
  // MakeExpr appends the output term to its own list of terms. Two expressions made from one call
  // keep separate outputs, and the call stays at two terms.
  auto e1 = call->MakeExpr(V("a"));
  auto e2 = call->MakeExpr(V("b"));
  EXPECT_EQ(e1->CallTerms()->back()->String(), "a");
  EXPECT_EQ(e2->CallTerms()->back()->String(), "b");
  EXPECT_EQ(call->size(), 2u);
  TermList any{Int(0)};
  EXPECT_THAT(call->Find({}), ErrorIs(ErrFindNotFound()));
  auto p = Call::New(TermList{RefTerm({V("f")}), Int(2), Int(1)});
  auto q = Call::New(TermList{RefTerm({V("f")}), Int(1), Int(2)});
  // The hash ignores the order of the operands, so f(2, 1) and f(1, 2) collide and only Compare
  // tells them apart.
  EXPECT_EQ(p->Hash(), q->Hash());
  EXPECT_NE(p->Compare(*q), 0);
  auto copies = termSliceCopy(TermList{Int(1), ArrayTerm({Int(2), Int(3)})});
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1]->String(), "[2, 3]");
  EXPECT_TRUE(termSliceCopy({}).empty());
  TermPtr s = Str("s");
  const Value* before = s->get();
  // For a string term the deep copy leaves the value pointer as it is.
  deepCopyTermValue(*s);
  EXPECT_EQ(s->get(), before);
}

TEST(TemplateString, TextAndTests) {
  EXPECT_EQ(EscapeTemplateStringStringPart("a{b"), "a\\{b");
  EXPECT_EQ(EscapeTemplateStringStringPart("{b"), "\\{b");
  // A brace that already follows a backslash is left alone, so escaping the same text twice does
  // not add a second backslash.
  EXPECT_EQ(EscapeTemplateStringStringPart("a\\{b"), "a\\{b");
  EXPECT_EQ(EscapeTemplateStringStringPart("ab"), "ab");

  // Covers the three kinds of part: literal text with its brace escaped, an expression in braces,
  // and an empty part that prints as <invalid>.
  auto t = TemplateString::New({TemplatePart(Str("x = {")), TemplatePart(NewExpr(V("x"))), TemplatePart()}, false);
  EXPECT_EQ(t->String(), "$\"x = \\{{x}<invalid>\"");
  EXPECT_EQ(t->StringLength(), static_cast<int64_t>(t->String().size()));
  EXPECT_FALSE(t->IsGround());
  auto lit = TemplateString::New({TemplatePart(Str("plain"))}, false);
  // A template string with only literal text is still not ground, yet IsConstant accepts it, so
  // the two checks cannot stand in for each other.
  EXPECT_FALSE(lit->IsGround());
  EXPECT_TRUE(IsConstant(*lit));
  auto multi = TemplateString::New({}, true);
  // The multi-line flag is compared before the parts: a template without parts is greater than one
  // with two, just because the flag is set.
  EXPECT_EQ(multi->Compare(*TemplateString::New({TemplatePart(Str("a")), TemplatePart(Str("b"))}, false)), 1);

  EXPECT_FALSE(IsConstant(*NewArray({Int(1), ArrayTerm({RefTerm({V("data")})})})));
  EXPECT_FALSE(IsConstant(*NewObject({Item(V("k"), Int(1))})));
  EXPECT_TRUE(IsConstant(*NewObject({Item(Str("k"), ArrayTerm({Int(1)}))})));
  EXPECT_TRUE(ContainsRefs(*NewArray({ArrayTerm({RefTerm({V("x")})})})));
  EXPECT_FALSE(ContainsComprehensions(*NewArray({Int(1)})));
  EXPECT_TRUE(ContainsComprehensions(*NewArray({SetComprehensionTerm(V("x"), {})})));
}

TEST(Not, TextEqualityAndComplement) {
  auto one = Not::New(Body{NewExpr(V("x"))});
  EXPECT_EQ(one->String(), "not x");
  EXPECT_EQ(one->StringLength(), 5);
  auto braced = Not::New(Body{NewExpr(V("x"))}, true);
  EXPECT_EQ(braced->String(), "not {x}");
  // The braces flag affects only the text. Equality and hash ignore it, so both spellings count as
  // the same negation.
  EXPECT_TRUE(one->Equal(*braced));
  EXPECT_EQ(one->Hash(), braced->Hash());
  auto two = Not::New(Body{NewExpr(V("x")), NewExpr(V("y"))});
  EXPECT_EQ(two->String(), "not {x; y}");
  EXPECT_EQ(Not::New({})->String(), "not {}");
  EXPECT_EQ(Not::New({})->StringLength(), 6);
  auto obj = Not::New(Body{NewExpr(ObjectTerm({Item(Str("a"), Int(1))}))});
  // The object is put in parentheses, because directly after "not" its braces would read like
  // those of a negated body.
  EXPECT_EQ(obj->String(), "not ({\"a\": 1})");

  auto neg = NewExpr(V("x"));
  neg->Negated = true;
  // The complement of a negated expression is the expression without its negation, not a second
  // layer around it.
  auto c1 = Complement(neg);
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_FALSE(c1[0]->Negated);

  auto with = std::make_shared<With>();
  with->Target = RefTerm({V("input")});
  with->Value = Int(1);
  auto ne = std::make_shared<Expr>();
  ne->Terms = two->Copy();
  ne->With.push_back(with);
  // The complement of a negated body is its expressions, here two. The modifier of the outer
  // expression has to go to both, each with its own copy, so that rewriting one leaves the other
  // alone.
  auto c2 = Complement(ne);
  ASSERT_EQ(c2.size(), 2u);
  for (const ExprPtr& e : c2) {
    ASSERT_EQ(e->With.size(), 1u);
    EXPECT_NE(e->With[0], with);
    EXPECT_EQ(e->With[0]->String(), "with input as 1");
  }
  auto plain = NewExpr(V("y"));
  plain->Index = 7;
  auto c3 = Complement(plain);
  ASSERT_EQ(c3.size(), 1u);
  // The expression is moved into the new negation rather than copied: it becomes the first in that
  // body, and its index changes from 7 to 0. A caller must not rely on the old index afterwards.
  EXPECT_EQ(plain->Index, 0);
  EXPECT_EQ(c3[0]->String(), "not y");
  EXPECT_EQ(std::get<Rc<Not>>(c3[0]->Terms)->Body[0], plain);
}

TEST(Expr, TextLengthAndOrder) {
  auto eq = NewExpr(std::vector<TermPtr>{RefTerm({V("eq")}), V("x"), Int(1)});
  EXPECT_EQ(eq->String(), "x = 1");
  EXPECT_EQ(eq->StringLength(), 5);
  auto call = NewExpr(std::vector<TermPtr>{RefTerm({V("count")}), V("x"), V("n")});
  EXPECT_EQ(call->String(), "count(x, n)");
  auto w = std::make_shared<With>();
  w->Target = RefTerm({V("input")});
  w->Value = Int(1);
  call->With.push_back(w);
  call->Negated = true;
  EXPECT_EQ(call->String(), "not count(x, n) with input as 1");
  EXPECT_EQ(call->StringLength(), static_cast<int64_t>(call->String().size()));
  EXPECT_LT(Compare(eq.get(), call.get()), 0);
  auto some = std::make_shared<Expr>();
  auto decl = std::make_shared<SomeDecl>();
  decl->Symbols = {V("x"), V("y")};
  some->Terms = decl;
  EXPECT_EQ(some->String(), "some x, y");
  EXPECT_EQ(some->StringLength(), 9);
  EXPECT_FALSE(some->IsGround());
  EXPECT_LT(Compare(some.get(), eq.get()), 0);
  EXPECT_EQ(KeywordsForLirraVersion(LirraVersion::kV0).size(), 11u);
  EXPECT_EQ(KeywordsForLirraVersion(LirraVersion::kV1).size(), 15u);
  EXPECT_EQ(KeywordsForLirraVersion(LirraVersion::kV2).size(), 17u);
  EXPECT_TRUE(KeywordsForLirraVersion(LirraVersion::kUndefined).empty());
}

}  // namespace
}  // namespace pexo::ast
