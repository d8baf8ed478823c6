/*
 * Checks hash maps, pools, stacks and small list, text and number helpers on literal inputs. Its
 * fixtures make inner behaviour visible: a key whose hash the test picks, a record that counts its
 * resets, and constructor lambdas that count their calls. The tests share types and factory
 * functions but no mutable state, so their order does not matter. Within a test the steps build on
 * one another, since later expectations depend on earlier puts, pops and deletes.
 */
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/util/hasher_map.h"
#include "pexo/util/helpers.h"
#include "pexo/util/pool.h"
#include "pexo/util/stack.h"

namespace pexo::util {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A key compared by content, hashed by a caller-chosen bucket so that collisions can be forced.
struct Key {
  std::string text;
  int64_t bucket;
  int64_t Hash() const { return bucket; }
};
using KeyPtr = std::shared_ptr<const Key>;
// The default bucket makes keys collide unless a test passes another one, so plain K("a") and
// K("b") must be told apart by KeyEq.
KeyPtr K(std::string text, int64_t bucket = 7) { return std::make_shared<const Key>(Key{std::move(text), bucket}); }
// Compares the texts, not the pointers, and ignores the bucket. Keys with equal text therefore
// need the same bucket, or equality and hash would disagree.
bool KeyEq(const KeyPtr& a, const KeyPtr& b) { return a->text == b->text; }

// A value type without content, which turns the map into a set of keys.
struct Empty {};

TEST(HasherMap, EqualKeysShareOneEntry) {
  HasherMap<KeyPtr, int> m(KeyEq);
  const KeyPtr first = K("a");
  m.Put(first, 1);
  m.Put(K("a"), 2);  // structurally equal, distinct object
  EXPECT_EQ(m.Len(), 1);
  ASSERT_NE(m.Get(K("a")), nullptr);
  EXPECT_EQ(*m.Get(K("a")), 2);
  std::vector<KeyPtr> keys = m.Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], first) << "the stored key is kept";

  HasherMap<KeyPtr, Empty> set(KeyEq);
  set.Put(K("x"), {});
  set.Put(K("x"), {});
  EXPECT_EQ(set.Len(), 1);
}

TEST(HasherMap, CollidingKeysAndDelete) {
  HasherMap<KeyPtr, int> m(KeyEq);
  m.Put(K("a"), 1);
  m.Put(K("b"), 2);  // same hash, not equal
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(*m.Get(K("a")), 1);
  EXPECT_EQ(*m.Get(K("b")), 2);
  m.Delete(K("b"));  // the one added last, at the front of the chain
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Get(K("b")), nullptr);
  EXPECT_EQ(*m.Get(K("a")), 1);
  // This key shares its bucket with "a", so the lookup meets an entry that does not match; the
  // next one has a bucket that holds nothing. Neither delete may change the count.
  m.Delete(K("missing"));
  m.Delete(K("missing", 99));
  EXPECT_EQ(m.Len(), 1);
  m.Delete(K("a"));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Get(K("a")), nullptr);
  EXPECT_THAT(m.Keys(), IsEmpty());
}

TEST(HasherMap, IterStopsWhenVisitorSaysSo) {
  HasherMap<KeyPtr, int> m(KeyEq);
  m.Put(K("a", 1), 1);
  m.Put(K("b", 2), 2);
  int calls = 0;
  // A visitor returning true stops the walk, and Iter passes that true on. Here ++calls > 0 holds
  // at the first entry; in the second walk ++calls < 0 never holds, so both entries are visited
  // and Iter returns false.
  EXPECT_TRUE(m.Iter([&](const KeyPtr&, int) { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_FALSE(m.Iter([&](const KeyPtr&, int) { return ++calls < 0; }));
  EXPECT_EQ(calls, 2);
}

// The arguments are key equality, value equality, key hash, value hash and the default that Get
// returns with false for an absent key. With length as the hash, "x" and "y" collide at 1 while
// "zz" hashes to 2.
TypedHashMap<std::string, int> NewIntMap() {
  return TypedHashMap<std::string, int>(
      [](const std::string& a, const std::string& b) { return a == b; }, [](int a, int b) { return a == b; },
      [](const std::string& s) { return static_cast<int64_t>(s.size()); },  // collides on length
      [](int v) { return static_cast<int64_t>(v) * 31; }, -1);
}

TEST(TypedHashMap, GetDefaultEqualUpdateHash) {
  auto a = NewIntMap();
  EXPECT_EQ(a.Get("x"), std::make_pair(-1, false));
  a.Put("x", 1);
  a.Put("y", 2);
  a.Put("zz", 3);
  EXPECT_EQ(a.Get("y"), std::make_pair(2, true));

  // Filled in the reverse order, so the colliding "x" and "y" arrive the other way round; Equal
  // and Hash must not notice.
  auto b = NewIntMap();
  b.Put("zz", 3);
  b.Put("y", 2);
  b.Put("x", 1);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.Hash(), b.Hash()) << "independent of insertion order";
  b.Put("y", 5);
  EXPECT_FALSE(a.Equal(b));

  // On a shared key the argument's value wins: "y" is 2 in a and 5 in b, and the result holds 5.
  auto merged = a.Update(b);
  EXPECT_EQ(merged.Get("y"), std::make_pair(5, true));
  EXPECT_EQ(a.Get("y"), std::make_pair(2, true)) << "inputs unchanged";
  EXPECT_EQ(b.Len(), 3);
  auto copy = a.Copy();
  // Deleting from the copy must leave the source at three entries, which shows that the two do not
  // share their table.
  copy.Delete("x");
  EXPECT_EQ(a.Len(), 3);
  EXPECT_EQ(copy.Len(), 2);

  auto one = NewIntMap();
  // A single entry keeps the expected text independent of iteration order.
  one.Put("k", 4);
  EXPECT_EQ(one.String(), "{k: 4}");
  EXPECT_EQ(NewIntMap().String(), "{}");
}

struct Record {
  int value = 0;
  // Survives Reset, unlike value, so a reused record can be told from a newly built one.
  int resets = 0;
  void Reset() {
    value = 0;
    ++resets;
  }
};

TEST(Pools, ReuseAndReset) {
  SyncPool<Record> pool;
  auto r = pool.Get();
  r->value = 5;
  Record* raw = r.get();
  pool.Put(std::move(r));
  auto again = pool.Get();
  // The same address proves that the stored object came back rather than a new one, so the 5
  // checked next is left over from the earlier use.
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->value, 5) << "SyncPool does not reset";
  pool.Put(nullptr);

  ResettablePool<Record> rp;
  auto x = rp.Get();
  x->value = 9;
  rp.Put(std::move(x));
  auto y = rp.Get();
  EXPECT_EQ(y->value, 0);
  // A fresh record would also have value 0, but with 0 resets; exactly 1 shows reuse with a single
  // Reset.
  EXPECT_EQ(y->resets, 1);
  rp.Put(nullptr);

  int made = 0;
  SyncPool<Record> counted([&] {
    ++made;
    return std::make_unique<Record>();
  });
  // The first Get has to build a record, and the Put makes it available to the Get that follows,
  // so the factory runs once.
  counted.Put(counted.Get());
  (void)counted.Get();
  EXPECT_EQ(made, 1);
}

TEST(Pools, ConcurrentGetAndPut) {
  SyncPool<Record> pool;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&pool] {
      for (int k = 0; k < 1000; ++k) {
        auto r = pool.Get();
        r->value = k;  // the record belongs to this thread alone until it is put back
        pool.Put(std::move(r));
      }
    });
  }
  // The threads hold a reference to pool, so they must finish before it goes out of scope;
  // destroying a std::thread that is still joinable would also terminate the program.
  for (auto& t : threads) t.join();
  EXPECT_NE(pool.Get(), nullptr);
}

TEST(Pools, SlicePoolLengthsAndNulls) {
  SlicePool<const int*> pool(1);
  static const int kOne = 1;
  auto s = pool.Get(3);
  EXPECT_THAT(*s, ElementsAre(nullptr, nullptr, nullptr));
  // Grows the slice past the requested length and fills it with non-null pointers. The later
  // Get(2) must show neither the old length nor the old pointers.
  s->assign(5, &kOne);
  pool.Put(std::move(s));
  auto t = pool.Get(2);
  EXPECT_THAT(*t, ElementsAre(nullptr, nullptr));
  pool.Put(nullptr);
}

TEST(Stacks, SliceAndGroup) {
  SliceStack<int> s;
  s.Push(1);
  s.Push(2);
  *s.PeekPtr() = 3;
  EXPECT_EQ(s.Peek(), 3);
  EXPECT_THAT(s.Slice(), ElementsAre(1, 3));
  EXPECT_EQ(s.Pop(), 3);
  EXPECT_EQ(s.Len(), 1u);

  GroupStack<int> g;
  g.PushGroup({1});
  g.PushGroup({});
  // Push and Pop act on the top group: the group pushed empty receives 7 and 8, then loses 8.
  // Popping that group uncovers {1} untouched.
  g.Push(7);
  g.Push(8);
  g.Pop();
  EXPECT_THAT(g.PeekGroup(), ElementsAre(7));
  EXPECT_EQ(g.Len(), 2u);
  EXPECT_THAT(g.PopGroup(), ElementsAre(7));
  EXPECT_THAT(g.PeekGroup(), ElementsAre(1));
}

TEST(Helpers, OrCallsConstructorsOnlyWhenNull) {
  auto present = std::make_shared<int>(1);
  int calls = 0;
  auto ctor = [&] {
    ++calls;
    return std::make_shared<int>(2);
  };
  EXPECT_EQ(Or(present, ctor), present);
  EXPECT_EQ(calls, 0);
  std::shared_ptr<int> none;
  // The first constructor yields null, so the next one is tried; its result ends the search, and
  // the third stays uncalled. That is why calls is 1 and not 2.
  auto got = Or(
      none, [] { return std::shared_ptr<int>(); }, ctor, ctor);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Or(none, [] { return std::shared_ptr<int>(); }), nullptr);
  EXPECT_EQ(NilOr(none, present, std::make_shared<int>(3)), present);
  EXPECT_EQ(NilOr(none, none), nullptr);
}

TEST(Helpers, ListsAndPredicates) {
  const std::vector<int> empty;
  const std::vector<int> v = {3, 1, 2};
  // In C++ -1 % 2 is -1, so this predicate holds only for positive odd numbers, which is enough
  // for the inputs here.
  auto odd = [](int x) { return x % 2 == 1; };
  EXPECT_TRUE(Every(empty, odd));
  EXPECT_EQ(Count(empty, odd), 0u);
  EXPECT_EQ(Count(v, odd), 2u);
  EXPECT_EQ(Count(v, Not(odd)), 1u);
  EXPECT_FALSE(Every(v, odd));
  EXPECT_THAT(Map(v, [](int x) { return x * 2; }), ElementsAre(6, 2, 4));
  EXPECT_THAT(MapAppend(std::vector<int>{0}, v, [](int x) { return -x; }), ElementsAre(0, -3, -1, -2));
  auto tried = TryMap(v, [](int x) -> ostrel::Result<int> { return x + 1; });
  EXPECT_THAT(tried, ostrel::IsOkAndHolds(ElementsAre(4, 2, 3)));
  // Fails on the middle element of 3, 1, 2: the whole result is then the error, not the part
  // converted before it.
  auto failed = TryMap(v, [](int x) -> ostrel::Result<int> {
    if (x == 1) return ostrel::Unexpected(ostrel::Error("one"));
    return x;
  });
  EXPECT_THAT(failed, ostrel::HasMessage("one"));

  std::vector<int> w = v;
  EXPECT_THAT(Sorted(w), ElementsAre(1, 2, 3));
  std::vector<std::pair<int, char>> pairs = {{1, 'a'}, {0, 'b'}, {1, 'c'}, {0, 'd'}};
  // The comparator returns a negative, zero or positive number. Pairs with equal first members
  // keep their input order: 'b' stays before 'd', and 'a' before 'c'.
  SortedStableFunc(pairs, [](const auto& a, const auto& b) { return a.first - b.first; });
  EXPECT_THAT(pairs, ElementsAre(std::pair(0, 'b'), std::pair(0, 'd'), std::pair(1, 'a'), std::pair(1, 'c')));
  std::vector<int> desc = v;
  EXPECT_THAT(SortedFunc(desc, [](int a, int b) { return b - a; }), ElementsAre(3, 2, 1));

  std::map<std::string, int> m = {{"b", 1}, {"a", 2}};
  std::unordered_map<std::string, int> um = {{"b", 1}, {"a", 2}, {"B", 3}};
  EXPECT_THAT(KeysSorted(um), ElementsAre("B", "a", "b")) << "byte-wise order";
  // std::map iterates in key order, so the value of "a" comes first; the same check on the
  // unordered map would have no fixed order.
  EXPECT_THAT(Values(m), ElementsAre(2, 1));
  EXPECT_THAT(MapKeys(m, [](const std::string& k) { return k + "!"; }), ElementsAre("a!", "b!"));
  EXPECT_THAT(ToSliceOf<std::string>(std::vector<const char*>{"x"}), ElementsAre("x"));
}

TEST(Helpers, SplitMapPieces) {
  auto id = [](std::string_view s) { return std::string(s); };
  // A trailing separator still ends a piece, so the result has an empty third one.
  EXPECT_THAT(SplitMap("a,b,", ",", id), ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitMap("h\xc3\xa9", "", id), ElementsAre("h", "\xc3\xa9"));
  // A byte outside valid UTF-8 is a piece of its own: an encoded surrogate is three.
  EXPECT_THAT(SplitMap("\xed\xa0\x80\xc3", "", id), ElementsAre("\xed", "\xa0", "\x80", "\xc3"));
  EXPECT_THAT(SplitMap("", ",", id), ElementsAre(""));
}

TEST(Helpers, DigitsPrefixAndWriting) {
  EXPECT_EQ(NumDigitsInt(0), 1);
  // The sign is not counted. INT64_MIN is the edge case, since its magnitude does not fit in
  // int64_t.
  EXPECT_EQ(NumDigitsInt(-120), 3);
  EXPECT_EQ(NumDigitsInt64(INT64_MIN), 19);
  EXPECT_EQ(NumDigitsUint(UINT64_MAX), 20);
  // Every power of ten and the number below it, across the whole range.
  EXPECT_EQ(NumDigitsUint(0), 1);
  // Stops at 10^19, the largest power of ten that fits in 64 unsigned bits. For d = 3, 1000 has 4
  // digits and 999 has 3.
  for (int d = 1; d < 20; ++d) {
    EXPECT_EQ(NumDigitsUint(kPow10[d]), d + 1) << d;
    EXPECT_EQ(NumDigitsUint(kPow10[d] - 1), d) << d;
  }

  EXPECT_EQ(WithPrefix("data.x", "data."), "data.x");
  EXPECT_EQ(WithPrefix("x", "data."), "data.x");
  EXPECT_EQ(WithPrefix("", "data."), "data.");

  std::string buf = "n=";
  // The result is the number of characters added, 3 for "-42", not the buffer's new length of 5.
  EXPECT_EQ(WriteInt(buf, -42), 3u);
  AppendInt(buf, INT64_MIN);
  EXPECT_EQ(buf, "n=-42-9223372036854775808");
  std::ostringstream os;
  EXPECT_THAT(WriteInt(os, 17), ostrel::IsOkAndHolds(2u));
  EXPECT_EQ(os.str(), "17");

  struct Good {
    ostrel::Status AppendText(std::string& b) const {
      b += "ok";
      return ostrel::OkStatus();
    }
  };
  struct Bad {
    ostrel::Status AppendText(std::string& b) const {
      b += "partial";
      return ostrel::Unexpected(ostrel::Error("cannot"));
    }
  };
  std::string out = "<";
  EXPECT_THAT(WriteAppender(out, Good{}), ostrel::IsOkAndHolds(2u));
  // Bad appends "partial" before it fails, so the buffer must be cut back to its earlier length;
  // the next line finds only the successful write.
  EXPECT_THAT(WriteAppender(out, Bad{}), ostrel::HasMessage("cannot"));
  EXPECT_EQ(out, "<ok");
}

TEST(Helpers, PtrSlicesShareOneBlock) {
  auto ptrs = NewPtrSlice<Record>(3);
  ASSERT_EQ(ptrs.size(), 3u);
  EXPECT_EQ(ptrs[1].get(), ptrs[0].get() + 1);
  EXPECT_EQ(ptrs[2]->value, 0);
  auto grown = GrowPtrSlice(std::move(ptrs), 2);
  ASSERT_EQ(grown.size(), 5u);
  // The two added records are adjacent to each other. Nothing here requires them to follow the
  // first three in memory, so code must not step from grown[2] to grown[3] by pointer arithmetic.
  EXPECT_EQ(grown[4].get(), grown[3].get() + 1);
  EXPECT_TRUE(NewPtrSlice<Record>(0).empty());
}

}  // namespace
}  // namespace pexo::util
