// Values over a read document: objects answer lookups by key and their key list from the document,
// agree with the entries they make later, and keep their nested records across reads.
#include "pexo/ast/doc_value_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "internal/core/testing.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/slab_internal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_json.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ostrel::IsOk;

const std::string kDoc =
    R"({"n": null, "t": true, "f": false, "zero": 0, "small": 512, "minus": -1, "big": 1234567, "neg": -98765,)"
    R"( "huge": 123456789012345678901234567890, "frac": 1.50, "exp": 1e400, "short": "admin",)"
    R"( "long": "a text well beyond the length of the texts the document shares", "empty": "",)"
    R"( "obj": {"k": [1, {"deep": "x"}]}, "arr": [true, "y", 2.5], "none": {}, "esc\"key": "\u00e9"})";

ValuePtr Read(const std::string& json) {
  auto v = ValueFromJSON(json);
  EXPECT_THAT(v, IsOk());
  return *v;
}

// The same document converted by the engine's JSON reader: the reference for every answer.
ValuePtr Reference(const std::string& json) {
  util::Native native;
  EXPECT_THAT(util::UnmarshalJSON(json, &native), IsOk());
  auto v = InterfaceToValue(native);
  EXPECT_THAT(v, IsOk());
  return *v;
}

// Every lookup by key, the key list and the misses, before and after the entries are made, agree with
// the reference; nested records read by key are kept, and the entries made later hold those records.
TEST(DocObject, ReadsByKeyAgreeBeforeAndAfterTheEntriesAreMade) {
  const ValuePtr want = Reference(kDoc);
  const auto& ref = *want->As<Object>();
  const ValuePtr v = Read(kDoc);
  const auto* o = v->As<StrictObject>();
  ASSERT_NE(o, nullptr);
  const Value* obj_before = nullptr;
  const Value* arr_before = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "read from the document" : "after the entries are made");
    EXPECT_EQ(o->Len(), ref.Len());
    const std::vector<TermPtr> keys = o->Keys();
    const std::vector<TermPtr> ref_keys = ref.Keys();
    ASSERT_EQ(keys.size(), ref_keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(ref_keys[i]->String());
      EXPECT_EQ(keys[i]->String(), ref_keys[i]->String());
      const TermPtr got = o->Get(*keys[i]);
      ASSERT_NE(got, nullptr);
      const TermPtr exp = ref.Get(*ref_keys[i]);
      EXPECT_EQ(got->String(), exp->String());
      EXPECT_EQ(got->Hash(), exp->Hash());
      EXPECT_EQ(Compare(got.get(), exp.get()), 0);
      EXPECT_EQ(got->get()->kind(), exp->get()->kind());
    }
    for (const TermPtr& miss : {StringTerm("absent"), StringTerm("nul"), StringTerm("esc"), IntNumberTerm(0),
                                BooleanTerm(true), NullTerm(), ArrayTerm({StringTerm("n")})}) {
      EXPECT_EQ(o->Get(*miss), nullptr) << miss->String();
    }
    auto deep = v->Find(std::vector<TermPtr>{StringTerm("obj"), StringTerm("k"), IntNumberTerm(1), StringTerm("deep")});
    ASSERT_THAT(deep, IsOk());
    EXPECT_EQ((*deep)->String(), "\"x\"");
    EXPECT_FALSE(v->Find(std::vector<TermPtr>{StringTerm("obj"), StringTerm("nope")}).has_value());
    // Nested records read by key are the same records at every read, before and after.
    const Value* obj = o->Get(*StringTerm("obj"))->get();
    const Value* arr = o->Get(*StringTerm("arr"))->get();
    EXPECT_EQ(o->Get(*StringTerm("obj"))->get(), obj);
    if (pass == 0) {
      obj_before = obj;
      arr_before = arr;
    } else {
      EXPECT_EQ(obj, obj_before);
      EXPECT_EQ(arr, arr_before);
    }
    // Short texts are the document's shared terms, whichever way they are read.
    EXPECT_EQ(o->Get(*StringTerm("short")), o->Get(*StringTerm("short")));
    EXPECT_EQ(v->Hash(), want->Hash());
    if (pass == 0) {
      // A walk in order reads the document too; the ordered view makes the entries.
      size_t n = 0;
      o->Foreach([&](const TermPtr&, const TermPtr&) { ++n; });
      EXPECT_EQ(n, ref.Len());
      EXPECT_EQ(o->sortedKeys().size(), ref.Len());
    }
  }
  EXPECT_EQ(v->String(), want->String());
  EXPECT_EQ(Compare(v.get(), want.get()), 0);
}

// Walks in key order (Foreach, Iter, Until) before the entries are made agree with the reference
// member by member, stop where asked, hand out nested records that reads by key find again, and keep
// no scalar: a member the caller keeps is held by the caller alone once the walk is over.
TEST(DocObject, WalksAgreeAndKeepOnlyNestedRecords) {
  const ValuePtr want = Reference(kDoc);
  const auto& ref = *want->As<Object>();
  const ValuePtr v = Read(kDoc);
  const auto* o = v->As<StrictObject>();
  ASSERT_NE(o, nullptr);
  std::vector<TermPair> walked;
  o->Foreach([&](const TermPtr& k, const TermPtr& x) { walked.emplace_back(k, x); });
  std::vector<TermPair> expected;
  ref.Foreach([&](const TermPtr& k, const TermPtr& x) { expected.emplace_back(k, x); });
  ASSERT_EQ(walked.size(), expected.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    SCOPED_TRACE(expected[i].first->String());
    EXPECT_EQ(walked[i].first->String(), expected[i].first->String());
    EXPECT_EQ(walked[i].first->Hash(), expected[i].first->Hash());
    EXPECT_EQ(Compare(walked[i].second.get(), expected[i].second.get()), 0);
    EXPECT_EQ(walked[i].second->Hash(), expected[i].second->Hash());
  }
  auto member = [&](std::string_view key) {
    for (const TermPair& p : walked) {
      if (p.first->String() == key) return p.second;
    }
    return TermPtr();
  };
  const TermPtr long_text = member("\"long\"");  // no shared term: made for the walk
  const TermPtr nested = member("\"obj\"");
  ASSERT_NE(long_text, nullptr);
  ASSERT_NE(nested, nullptr);
  walked.clear();
  EXPECT_TRUE(long_text->IsUnique());
  EXPECT_EQ(o->Get(*StringTerm("obj"))->get(), nested->get());

  size_t seen = 0;
  EXPECT_TRUE(o->Until([&](const TermPtr&, const TermPtr&) { return ++seen == 3; }));
  EXPECT_EQ(seen, 3u);
  seen = 0;
  const ostrel::Status st = o->Iter([&](const TermPtr& k, const TermPtr&) -> ostrel::Status {
    ++seen;
    if (k->String() == "\"frac\"") return ostrel::Unexpected(ostrel::Errorf("stop"));
    return ostrel::OkStatus();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "stop");
  EXPECT_LT(seen, ref.Len());
  EXPECT_FALSE(Read("{}")->As<Object>()->Until([](const TermPtr&, const TermPtr&) { return true; }));
  EXPECT_EQ(v->Hash(), want->Hash());
  EXPECT_EQ(v->String(), want->String());
}

// The room of a walk's members serves the thread's later walks only once every member of the walk is
// gone: members a caller keeps, from outer and inner walks alike, keep their texts through any number
// of later walks.
TEST(DocObject, MembersKeptFromWalksOutliveLaterWalks) {
  std::string text = "[";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text += ',';
    text += R"({"id": )" + std::to_string(100000 + i) + R"(, "name": "user)" + std::to_string(i) +
            R"(", "inner": {"team": "team)" + std::to_string(i) + R"(", "level": 1.5}})";
  }
  text += ']';
  const ValuePtr v = Read(text);
  const auto* a = v->As<Array>();
  std::vector<std::pair<TermPtr, std::string>> kept;
  auto keep = [&](const TermPtr& t) { kept.emplace_back(t, t->String()); };
  for (size_t i = 0; i < a->Len(); ++i) {
    const auto* o = a->Elem(i)->get()->As<Object>();
    o->Foreach([&](const TermPtr& k, const TermPtr& x) {
      if (const auto* inner = x->get()->As<Object>()) {
        inner->Foreach([&](const TermPtr& ik, const TermPtr& ix) {
          if (i % 3 == 0) keep(ik);
          if (i % 5 == 0) keep(ix);
        });
      } else if (i % 2 == 0) {
        keep(k);
        keep(x);
      }
    });
  }
  ASSERT_FALSE(kept.empty());
  for (const auto& [t, want] : kept) EXPECT_EQ(t->String(), want);
  kept.clear();
  EXPECT_EQ(v->String(), Reference(text)->String());
}

// Walks and key lists give the keys in the order of the reference whatever the keys' lengths and
// wherever two keys first differ: in any of their first eight bytes (which most comparisons decide),
// past them, or in length alone, with bytes above 0x7f (a two-byte letter); in objects sorted in place and by the
// library's sort (more than sixteen members).
TEST(DocObject, WalksOrderKeysOfEveryLengthLikeTheReference) {
  std::vector<std::string> keys;
  for (size_t len = 1; len <= 10; ++len) {
    const std::string base(len, 'm');
    keys.push_back(base);
    for (size_t at = 0; at < len; ++at) {
      for (const std::string_view c : {"a", "z", "\u00e9"}) {
        std::string k = base;
        k.replace(at, 1, c);
        keys.push_back(k);
      }
    }
  }
  for (const size_t n : {size_t{3}, size_t{16}, keys.size()}) {
    // Every n-th key from a shifting start, so that each object mixes lengths and places.
    for (size_t start = 0; start < 3; ++start) {
      std::string json = "{";
      std::vector<std::string> chosen;
      for (size_t i = start; i < keys.size() && chosen.size() < n; i += std::max<size_t>(1, keys.size() / n)) {
        chosen.push_back(keys[i]);
      }
      std::sort(chosen.begin(), chosen.end());
      chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
      // Written in reverse, so that the document's order is not the key order.
      for (size_t i = chosen.size(); i-- > 0;) {
        if (json.size() > 1) json += ',';
        json += '"' + chosen[i] + "\":" + std::to_string(i);
      }
      json += '}';
      SCOPED_TRACE(json);
      const ValuePtr want = Reference(json);
      const ValuePtr v = Read(json);
      std::vector<std::string> walked, expected, listed;
      v->As<Object>()->Foreach(
          [&](const TermPtr& k, const TermPtr& x) { walked.push_back(k->String() + x->String()); });
      want->As<Object>()->Foreach(
          [&](const TermPtr& k, const TermPtr& x) { expected.push_back(k->String() + x->String()); });
      EXPECT_EQ(walked, expected);
      for (const TermPtr& k : Read(json)->As<Object>()->Keys()) listed.push_back(k->String());
      for (std::string& e : expected) e.resize(e.rfind('"') + 1);
      EXPECT_EQ(listed, expected);
    }
  }
}

// Arrays of a document keep no element hashes: what is built from them (slices, appends, copies) and
// the objects around them hash as the same values built in full.
TEST(DocArray, DerivedArraysHashLikeTheReference) {
  const std::string json = R"([1, "two", {"three": [3, {"x": null}]}, [4.50, "five"], true, 1e400])";
  const ValuePtr want = Reference(json);
  const auto& ref = *want->As<Array>();
  const ValuePtr v = Read(json);
  const auto& a = *v->As<Array>();
  EXPECT_EQ(a.Hash(), ref.Hash());
  for (int64_t i = 0; i <= static_cast<int64_t>(ref.Len()); ++i) {
    for (int64_t j = i; j <= static_cast<int64_t>(ref.Len()); ++j) {
      EXPECT_EQ(a.Slice(i, j)->Hash(), ref.Slice(i, j)->Hash()) << i << ".." << j;
    }
  }
  EXPECT_EQ(a.Append(StringTerm("six"))->Hash(), ref.Append(StringTerm("six"))->Hash());
  EXPECT_EQ(a.Copy()->Hash(), ref.Copy()->Hash());
  EXPECT_EQ(a.Elem(2)->Hash(), ref.Elem(2)->Hash());
  EXPECT_EQ(Compare(v.get(), want.get()), 0);
  const ValuePtr wrapped = Read(R"({"list": )" + json + "}");
  EXPECT_EQ(wrapped->Hash(), Reference(R"({"list": )" + json + "}")->Hash());
}

// What an object of a document becomes once changed or copied: a copy is ground like the original,
// entries inserted past the room they were made in stay readable, and the object can be dropped.
TEST(DocObject, ChangesAndCopiesAfterReads) {
  struct Case {
    const char* json;
    bool read_by_key_first;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": "two", "c": [3]})", false},
      {R"({"a": 1, "b": "two", "c": [3]})", true},
      {R"({"only": {"x": 1}})", true},
      {R"({})", false},
      // Enough members for an index, with an entry room of its own size.
      {R"({"m0": 0, "m1": 1, "m2": 2, "m3": 3, "m4": 4, "m5": 5, "m6": 6, "m7": 7, "m8": 8, "m9": 9})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ValuePtr v = Read(c.json);
    const auto* o = v->As<StrictObject>();
    ASSERT_NE(o, nullptr);
    if (c.read_by_key_first) {
      for (const TermPtr& k : o->Keys()) EXPECT_NE(o->Get(*k), nullptr);
    }
    const Rc<Object> copy = o->Copy();
    EXPECT_TRUE(copy->IsGround());
    EXPECT_EQ(copy->String(), v->String());
    EXPECT_EQ(copy->Hash(), v->Hash());
    // Inserting changes the object itself: only its holder uses it here.
    auto* mut = const_cast<StrictObject*>(o);
    for (int i = 0; i < 40; ++i) mut->Insert(StringTerm("new" + std::to_string(i)), IntNumberTerm(i));
    EXPECT_EQ(mut->Len(), Reference(c.json)->As<Object>()->Len() + 40);
    EXPECT_EQ(mut->Get(*StringTerm("new39"))->String(), "39");
    for (const TermPtr& k : Reference(c.json)->As<Object>()->Keys()) {
      EXPECT_EQ(mut->Get(*k)->String(), Reference(c.json)->As<Object>()->Get(*k)->String());
    }
    const Rc<Object> changed = mut->Copy();
    EXPECT_TRUE(changed->IsGround());
    EXPECT_EQ(changed->Len(), mut->Len());
    EXPECT_EQ(changed->String(), v->String());
  }
}

// An object of a document changed by Insert, at any stage of its reading, hashes, compares and
// answers IsGround as an object built fresh with the same changes: it is found in a set of the fresh
// one, and a variable inserted and later replaced leaves it ground again.
TEST(DocObject, InsertKeepsHashAndGroundLikeAFreshObject) {
  enum class Before { kNothing, kReadByKey, kHashAsked, kEntriesMade, kEntriesAndHash };
  const Before stages[] = {Before::kNothing, Before::kReadByKey, Before::kHashAsked, Before::kEntriesMade,
                           Before::kEntriesAndHash};
  const char* docs[] = {
      R"({"a": 1, "b": "two", "c": [3, {"d": null}], "e": {"f": "g"}})",
      // Enough members for an index over the keys.
      R"({"a": 0, "m1": 1, "m2": 2, "m3": 3, "m4": 4, "m5": 5, "m6": 6, "m7": 7, "m8": 8, "c": {"x": [1]}})",
  };
  // Insert, and the two ways a reader fills an object: an entry for a key it may have, and a ground
  // entry for a key it does not have.
  enum class How { kInsert, kNewKey, kGroundEntry };
  struct Step {
    TermPtr key;
    TermPtr value;
    How how = How::kInsert;
  };
  const std::vector<Step> steps = {
      {StringTerm("z"), IntNumberTerm(9)},                       // a new key
      {StringTerm("a"), StringTerm("changed")},                  // a scalar replaced
      {StringTerm("c"), IntNumberTerm(5)},                       // a nested record replaced
      {StringTerm("v"), VarTerm("x")},                           // a variable value
      {VarTerm("k"), StringTerm("w")},                           // a variable key
      {StringTerm("v"), BooleanTerm(true)},                      // the variable value replaced
      {StringTerm("a"), VarTerm("y")},                           // a member of the document made a variable
      {StringTerm("a"), NullTerm()},                             // and ground again
      {StringTerm("n1"), VarTerm("w"), How::kNewKey},            // a new key, not ground
      {StringTerm("n1"), IntNumberTerm(1), How::kNewKey},        // an equal key: no change
      {StringTerm("n2"), StringTerm("two"), How::kGroundEntry},  // a ground entry
  };
  // Each step is the first change once: the steps run from each of them on, round to the one before.
  for (size_t first = 0; first < steps.size(); ++first) {
    for (const char* json : docs) {
      for (const Before before : stages) {
        SCOPED_TRACE(std::string(json) + " stage " + std::to_string(static_cast<int>(before)) + " first step " +
                     std::to_string(first));
        const ValuePtr v = Read(json);
        auto* o = const_cast<StrictObject*>(v->As<StrictObject>());
        ASSERT_NE(o, nullptr);
        const ValuePtr fresh_value = Reference(json);
        auto* fresh = const_cast<StrictObject*>(fresh_value->As<StrictObject>());
        ASSERT_NE(fresh, nullptr);
        switch (before) {
          case Before::kNothing:
            break;
          case Before::kReadByKey:
            EXPECT_NE(o->Get(*StringTerm("c")), nullptr);
            break;
          case Before::kHashAsked:
            EXPECT_EQ(o->Hash(), fresh->Hash());
            break;
          case Before::kEntriesMade:
            EXPECT_EQ(o->sortedKeys().size(), fresh->Len());
            break;
          case Before::kEntriesAndHash:
            EXPECT_EQ(o->sortedKeys().size(), fresh->Len());
            EXPECT_EQ(o->Hash(), fresh->Hash());
            break;
        }
        for (size_t n = 0; n < steps.size(); ++n) {
          const size_t i = (first + n) % steps.size();
          SCOPED_TRACE("after step " + std::to_string(i) + ": " + steps[i].key->String() + " -> " +
                       steps[i].value->String());
          const Step& step = steps[i];
          switch (step.how) {
            case How::kInsert:
              o->Insert(step.key, step.value);
              fresh->Insert(step.key, step.value);
              break;
            case How::kNewKey:
              EXPECT_EQ(detail::Placement::InsertNewKey(*o, step.key, step.value),
                        detail::Placement::InsertNewKey(*fresh, step.key, step.value));
              break;
            case How::kGroundEntry:
              detail::Placement::AppendGroundEntry(*o, step.key, step.value, step.key->Hash(), step.value->Hash());
              detail::Placement::AppendGroundEntry(*fresh, step.key, step.value, step.key->Hash(), step.value->Hash());
              break;
          }
          EXPECT_EQ(o->Len(), fresh->Len());
          EXPECT_EQ(o->IsGround(), fresh->IsGround());
          EXPECT_EQ(o->Hash(), fresh->Hash());
          EXPECT_EQ(o->String(), fresh->String());
          EXPECT_EQ(Compare(o, fresh), 0);
          EXPECT_TRUE(ValueEqual(*o, *fresh));
          EXPECT_TRUE(Set::New({NewTerm(fresh->Copy())})->Contains(*NewTerm(o->Share())));
          const Rc<Object> copy = o->Copy();
          EXPECT_EQ(copy->Hash(), fresh->Hash());
          EXPECT_EQ(copy->IsGround(), fresh->IsGround());
        }
      }
    }
  }
}

// An array of a document changed in place by Set, before or after its hash is known, hashes as the
// array built fresh with the same change, and a variable set into it makes it non-ground.
TEST(DocArray, SetKeepsHashAndGroundLikeAFreshArray) {
  const std::string json = R"([1, "two", {"three": 3}, [4]])";
  for (const bool hash_first : {false, true}) {
    for (size_t i = 0; i < 4; ++i) {
      for (const TermPtr& t :
           {StringTerm("new"), ObjectTerm({Item(StringTerm("k"), IntNumberTerm(1))}), VarTerm("x")}) {
        SCOPED_TRACE(std::to_string(i) + " <- " + t->String() + (hash_first ? ", hash first" : ""));
        const ValuePtr v = Read(json);
        auto* a = const_cast<Array*>(v->As<Array>());
        const ValuePtr fresh_value = Reference(json);
        auto* fresh = const_cast<Array*>(fresh_value->As<Array>());
        if (hash_first) {
          EXPECT_EQ(a->Hash(), fresh->Hash());
        }
        a->Set(i, t);
        fresh->Set(i, t);
        EXPECT_EQ(a->Hash(), fresh->Hash());
        EXPECT_EQ(a->IsGround(), fresh->IsGround());
        EXPECT_EQ(a->String(), fresh->String());
        EXPECT_EQ(Compare(a, fresh), 0);
      }
    }
  }
}

// First reads from many threads at once, each by another way (by key, the key list, in order, the
// hash), agree with the reference, and nested records read by key are one record for all.
TEST(DocObject, FirstReadsByKeyFromManyThreadsAgree) {
  const ValuePtr want = Reference(kDoc);
  const std::string want_text = want->String();
  for (int round = 0; round < 40; ++round) {
    const ValuePtr v = Read(kDoc);
    const auto* o = v->As<Object>();
    constexpr int kThreads = 6;
    std::latch start(kThreads);
    std::vector<const Value*> nested(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        nested[t] = o->Get(*StringTerm("obj"))->get();
        switch (t % 3) {
          case 0:
            for (const TermPtr& k : o->Keys()) {
              EXPECT_EQ(o->Get(*k)->String(), want->As<Object>()->Get(*k)->String());
            }
            break;
          case 1:
            EXPECT_EQ(v->String(), want_text);
            break;
          default:
            EXPECT_EQ(v->Hash(), want->Hash());
            EXPECT_EQ(o->Get(*StringTerm("long"))->String(), want->As<Object>()->Get(*StringTerm("long"))->String());
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(nested[t], nested[0]);
    EXPECT_EQ(o->Get(*StringTerm("obj"))->get(), nested[0]);
  }
}

}  // namespace
}  // namespace pexo::ast
