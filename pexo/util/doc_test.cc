// Compact documents: read exactly as the engine's JSON reader reads, stand for their plain value,
// find members and elements, and take changes through overlays.
#include "pexo/util/doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/testing.h"
#include "pexo/util/json.h"
#include "pexo/util/roundtrip.h"
#include "pexo/util/unmarshal.h"

namespace pexo::util {
namespace {

using ostrel::IsOk;

Native Plainly(std::string_view json) {
  Native n;
  EXPECT_THAT(UnmarshalJSON(json, &n), IsOk()) << json;
  return n;
}

Native Compactly(std::string_view json) {
  Native n;
  EXPECT_THAT(UnmarshalJSONCompact(json, &n), IsOk()) << json;
  return n;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string WideObject(int n, bool duplicate) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  if (duplicate) s += ",\"k3\":0";
  return s + "}";
}

// Whatever the input, the compact reader accepts what the engine's reader accepts, with the same value,
// and fails where it fails, with the same error.
TEST(CompactDoc, ReadsExactlyAsTheEngineReader) {
  const std::string cases[] = {
      R"({"a": {"b": [1, 2, {"c": null}]}, "t": true, "f": false, "s": "x"})",
      R"([0, -0, 7, -1, 512, 513, 9223372036854775807, -9223372036854775808, 9223372036854775808,
          1.50, 1e5, 1E+400, -2.5e-3, 123456789012345678901234567890])",
      R"({"esc": "q\"b\\s\/n\nt\tu\u00e9\ud83d\ude00", "lone": "\ud800x", "low": "\udc00"})",
      R"({"": "", "k": "two words", "long": ")" + std::string(300, 'x') + R"("})",
      "  \n\t{ \"spaced\" : [ 1 , 2 ] }  \n",
      "[]",
      "{}",
      WideObject(40, false),
      WideObject(300, false),
      Nested(1000),
      // Failures, each with the engine reader's error.
      WideObject(5, true),
      WideObject(40, true),
      Nested(1001),
      "{\"a\": 1} {}",
      "{\"a\": 1} x",
      "{\"a\": \"tab\there\"}",
      "{\"a\": \"\xff\"}",
      "{\"a\": 01}",
      "{\"a\": 1.}",
      "{\"a\": -}",
      "{\"a\": 1e99999999}",
      "{\"a\": tru}",
      "{\"a\": [1, 2,]}",
      "{\"a\" 1}",
      "{\"a\": \"\\x\"}",
      "{\"a\": \"open}",
      "[1, 2",
      "",
      "   ",
      // Scalars and a byte-order mark go to the engine reader alike.
      "5",
      "\"s\"",
      "null",
      "\xEF\xBB\xBF{}",
  };
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  // Strings read 16 bytes at a time: each kind of byte at every place of the first blocks, and at the
  // end of texts of every length around a block (and a large text, read in place).
  for (int i = 0; i < 40; ++i) {
    const std::string x(static_cast<size_t>(i), 'x');
    for (const char* special : {"\\n", "\\u00e9", "\t", "\xc3\xa9", "\xe2\x82\xac", "\xc3", "\xed\xa0\x80", "\x7f"}) {
      all.push_back("{\"" + x + special + "\":\"" + x + special + "y\"}");
    }
    all.push_back("[\"" + x + "\"]");
    all.push_back("[\"" + x + "\"");
    all.push_back("[\"" + x);
    all.push_back("[" + std::to_string(i) + x.substr(0, i % 3) + "]");
  }
  for (const std::string end : {"\"]", "\xc3\xa9\"]", "\\\"\"]", "\"", "\\\"]"}) {
    all.push_back("[\"" + std::string(size_t{1} << 20, 'a') + end);
  }
  // Every kind of value, sound or cut short, at the end of a large text (read in place when the bytes
  // after it share its page, which its length decides).
  for (size_t pad = 0; pad < 3; ++pad) {
    const std::string head = "[\"" + std::string((size_t{1} << 20) + pad * 7, 'a') + "\",";
    for (const char* end : {"1]", "1", "-", "1.5e", "1.5e3]", "tru", "true]", "null", "false ]", "{\"a\":1,\"a\":2}]",
                            "{\"a\":1}", "{\"a\" :[]}]", "[]]", "{}", "\"x\"]", "\"x", " ]\n", "]"}) {
      all.push_back(head + end);
    }
  }
  all.push_back(WideObject(20000, false));
  all.push_back(WideObject(20000, true));
  for (const std::string& text : all) {
    SCOPED_TRACE(text.substr(0, 80));
    Native plain;
    Native compact;
    ostrel::Status a = UnmarshalJSON(text, &plain);
    ostrel::Status b = UnmarshalJSONCompact(text, &compact);
    ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().message() : a.error().message());
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message());
      continue;
    }
    EXPECT_EQ(compact, plain);
    EXPECT_EQ(MustMarshalJSON(compact), MustMarshalJSON(plain));
    if (IsObject(plain) || ShapeOf(plain) == Shape::kArray) {
      EXPECT_NE(AsDocValue(compact), nullptr);
    }
  }
}

// Keys are told apart as they are read: a duplicate anywhere in an object of any size is refused with
// the engine reader's error, and objects whose keys differ (however alike: equal first bytes, equal
// lengths, the same key in a nested or a neighbouring object, an escape spelling another key) are taken
// by the one-pass reader itself.
TEST(CompactDoc, TellsKeysApartAsTheyAreRead) {
  const std::string long_key(140, 'q');
  auto quoted = [](const std::string& key) { return "\"" + key + "\""; };
  struct Case {
    std::string json;
    std::string duplicate;  // as the error quotes it; empty: none
  };
  const Case cases[] = {
      {R"({"abcdefgh_1": 1, "abcdefgh_2": 2, "abcdefgh_": 3, "abcdefgh": 4, "abcdefg": 5})", ""},
      {R"({"abcdefgh_1": 1, "abcdefgh_2": 2, "abcdefgh_1": 3})", quoted("abcdefgh_1")},
      {R"({"": 1, "a": 2, "aa": 3})", ""},
      {R"({"": 1, "a": 2, "": 3})", quoted("")},
      {R"({"a": {"a": 1, "b": 2}, "b": {"a": 3}, "c": [{"a": 4}, {"a": 5}]})", ""},
      {R"({"a": {"b": 1}, "b": 2, "a": 3})", quoted("a")},
      {R"({"a": {"b": 1, "c": {"d": 2}, "b": 3}, "x": 4})", quoted("b")},
      {R"({"a": {"b": {"c": 1}}, "d": 2, "c": 3, "b": 4})", ""},
      {R"({"a": 1, "\u0061": 2})", quoted("a")},
      {R"({"\u0062c": 1, "bc": 2})", quoted("bc")},
      {"{\"" + long_key + "\": 1, \"" + long_key + "x\": 2}", ""},
      {"{\"" + long_key + "\": 1, \"y\": 0, \"" + long_key + "\": 2}", quoted(long_key)},
      {R"({"0123456789abcdef0123456789abcdef": 1, "0123456789abcdef0123456789abcdeg": 2})", ""},
      {R"({"0123456789abcdef0123456789abcdef": 1, "0123456789abcdef0123456789abcdef": 2})",
       quoted("0123456789abcdef0123456789abcdef")},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Around the size from which objects carry an index: a duplicate as the last key, or none.
  for (int n : {14, 15, 16, 17, 33}) {
    all.push_back({WideObject(n, false), ""});
    all.push_back({WideObject(n, true), quoted("k3")});
    std::string last_twice = WideObject(n, false);
    last_twice.insert(last_twice.size() - 1, ",\"k" + std::to_string(n - 1) + "\":0");
    all.push_back({last_twice, quoted("k" + std::to_string(n - 1))});
  }
  // Objects of up to 20 keys drawn from few, in nests, against a set of the keys seen.
  std::mt19937 rng(static_cast<uint32_t>(testing::UnitTest::GetInstance()->random_seed()));
  for (int round = 0; round < 300; ++round) {
    std::string json = "[";
    std::string first_duplicate;
    for (int o = 0; o < 3; ++o) {
      if (o > 0) json += ",";
      json += "{";
      std::set<std::string> seen;
      const int n = 1 + static_cast<int>(rng() % 20);
      for (int i = 0; i < n; ++i) {
        std::string key = "key" + std::to_string(rng() % 40);
        if (rng() % 4 == 0) key = std::string(rng() % 3, 'k');
        if (!seen.insert(key).second && first_duplicate.empty()) first_duplicate = quoted(key);
        json += (i > 0 ? ",\"" : "\"") + key + "\":";
        json += rng() % 5 == 0 ? R"({"key1": 1, "key2": [2]})" : "0";
      }
      json += "}";
    }
    all.push_back({json + "]", first_duplicate});
  }
  DocBuilder builder;
  for (const Case& c : all) {
    SCOPED_TRACE(c.json.substr(0, 200));
    Native compact;
    ostrel::Status st = UnmarshalJSONCompact(c.json, &compact);
    if (c.duplicate.empty()) {
      ASSERT_THAT(st, IsOk());
      EXPECT_NE(ReadCompactDocument(c.json, builder), nullptr);
      EXPECT_EQ(compact, Plainly(c.json));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(ReadCompactDocument(c.json, builder), nullptr);
      Native plain;
      const ostrel::Status engine = UnmarshalJSON(c.json, &plain);
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(st.error().message(), engine.error().message());
      EXPECT_THAT(st.error().message(), testing::HasSubstr(c.duplicate));
    }
  }
}

// Container tables hold each member's distance in 1, 2 or 4 bytes, as far as the container spans:
// arrays and objects of every length up to past two blocks of the table writer, at each width.
TEST(CompactDoc, TablesOfEveryWidthAndLength) {
  for (size_t text : {size_t{1}, size_t{40}, size_t{3000}}) {
    for (size_t n = 0; n <= 35; ++n) {
      SCOPED_TRACE(testing::Message() << "text " << text << ", members " << n);
      std::string arr = "[", obj = "{";
      for (size_t i = 0; i < n; ++i) {
        const std::string v = "\"" + std::to_string(i) + std::string(text, 'v') + "\"";
        arr += (i > 0 ? "," : "") + v;
        obj += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":" + v;
      }
      arr += "]";
      obj += "}";
      Native a = Compactly(arr);
      Native o = Compactly(obj);
      ASSERT_EQ(ElementCount(a), n);
      ASSERT_EQ(MemberCount(o), n);
      for (size_t i = 0; i < n; ++i) {
        const Native want = Native::String(std::to_string(i) + std::string(text, 'v'));
        ASSERT_EQ(Element(a, i), want);
        ASSERT_EQ(Member(o, "m" + std::to_string(i)), want);
      }
      EXPECT_EQ(MustMarshalJSON(a), MustMarshalJSON(Plainly(arr)));
      EXPECT_EQ(MustMarshalJSON(o), MustMarshalJSON(Plainly(obj)));
    }
  }
}

TEST(CompactDoc, FindsMembersAndElementsInDocumentOrder) {
  for (int n : {3, 15, 16, 300, 70000}) {
    SCOPED_TRACE(n);
    Native doc = Compactly(WideObject(n, false));
    const DocNode o = AsDocValue(doc)->node();
    ASSERT_TRUE(o.is_object());
    ASSERT_EQ(o.size(), static_cast<uint32_t>(n));
    EXPECT_EQ(o.key(0), "k0");
    EXPECT_EQ(o.key(o.size() - 1), "k" + std::to_string(n - 1));
    for (int i : {0, n / 2, n - 1}) {
      const int64_t at = o.Find("k" + std::to_string(i));
      ASSERT_EQ(at, i);
      int64_t v = -1;
      ASSERT_TRUE(o.value(static_cast<uint32_t>(at)).int_value(&v));
      EXPECT_EQ(v, i);
    }
    EXPECT_EQ(o.Find("k"), -1);
    EXPECT_EQ(o.Find("missing"), -1);
  }
  // Keys of every length up to past two words, each beside keys of its length that differ in the first,
  // a middle or the last byte: only the key itself is found.
  for (size_t len = 1; len <= 20; ++len) {
    SCOPED_TRACE(len);
    const std::string key(len, 'a');
    std::vector<std::string> others = {std::string(len, 'b')};
    if (len > 1) {
      std::string first = key, last = key, middle = key;
      first[0] = 'z';
      last[len - 1] = 'z';
      middle[len / 2] = 'z';
      others.insert(others.end(), {first, last});
      if (middle != last) others.push_back(middle);
    }
    std::string json = "{";
    for (const std::string& o : others) json += "\"" + o + "\": 0, ";
    json += "\"" + key + "\": 1}";
    Native doc = Compactly(json);
    const DocNode o = AsDocValue(doc)->node();
    const int64_t at = o.Find(key);
    ASSERT_GE(at, 0);
    EXPECT_EQ(o.key(static_cast<uint32_t>(at)), key);
    EXPECT_EQ(o.Find(key + "a"), -1);
    EXPECT_EQ(o.Find(key.substr(1) + "y"), -1);
  }
  Native arr = Compactly(R"([1.50, -7, "s", [true], {"x": 1}])");
  EXPECT_EQ(ElementCount(arr), 5u);
  EXPECT_EQ(Element(arr, 0), Native::Number("1.50"));
  EXPECT_EQ(Element(arr, 1), Native::Number("-7"));
  EXPECT_EQ(Element(arr, 2), Native::String("s"));
  EXPECT_EQ(ShapeOf(Element(arr, 3)), Shape::kArray);
  EXPECT_EQ(Member(Element(arr, 4), "x"), Native::Number("1"));
}

// A document given up leaves its buffer to the next one read (small ones to the thread, large ones to
// the process): the documents still held keep their values whichever are given up, in what order, and
// on which thread.
TEST(CompactDoc, DocumentsGivenUpLendTheirBuffersSafely) {
  auto text = [](int i, size_t bytes) {
    std::string s = "[";
    for (int j = 0; s.size() < bytes; ++j) {
      s += (j > 0 ? ",{\"id\":" : "{\"id\":") + std::to_string(i * 1000 + j) + ",\"name\":\"n" + std::to_string(i) +
           "\"}";
    }
    return s + "]";
  };
  for (size_t bytes : {size_t{200}, size_t{3000}, size_t{100} << 10}) {
    SCOPED_TRACE(bytes);
    std::deque<std::pair<std::string, Native>> held;
    for (int i = 0; i < 12; ++i) {
      std::string t = text(i, bytes);
      held.emplace_back(t, Compactly(t));
      if (i % 3 == 1) held.pop_front();
      if (i % 4 == 3) {
        // Given up on another thread: its buffer goes to that thread's slot or the process's.
        std::thread([doc = std::move(held.back().second)]() mutable { doc = Native(); }).join();
        held.pop_back();
      }
      for (const auto& [want, doc] : held) ASSERT_EQ(MustMarshalJSON(doc), MustMarshalJSON(Plainly(want)));
    }
  }
}

TEST(CompactDoc, StandsForItsPlainValue) {
  const char* text = R"({"b": {"n": 1.0, "l": [1, "two", null]}, "a": "x"})";
  Native compact = Compactly(text);
  Native plain = Plainly(text);
  EXPECT_EQ(compact, plain);
  EXPECT_EQ(plain, compact);
  EXPECT_FALSE(compact == Plainly(R"({"b": {"n": 1, "l": [1, "two", null]}, "a": "x"})"));
  EXPECT_FALSE(compact == Native::NullMap());
  EXPECT_EQ(compact.String(), plain.String());
  EXPECT_EQ(FormatTypeName(compact), "map");

  // Plain forms are plain throughout; a deep copy is plain; the fast round trip keeps the document.
  Native p = Plain(compact);
  ASSERT_TRUE(p.is_map());
  EXPECT_TRUE(p.map()->Find("b")->is_map());
  EXPECT_FALSE(HoldsCompact(p));
  EXPECT_FALSE(HoldsCompact(DeepCopy(compact)));
  Native rt = compact;
  ASSERT_THAT(RoundTripFast(&rt), IsOk());
  EXPECT_EQ(AsDocValue(rt), AsDocValue(compact));
  // A plain map that holds a compact value: Plain copies the map; values without any are shared.
  NativeMap holder;
  holder.Set("doc", compact);
  Native h = Native::Map(std::move(holder));
  EXPECT_TRUE(HoldsCompact(h));
  EXPECT_NE(Plain(h).map(), h.map());
  EXPECT_EQ(Plain(plain).map(), plain.map());

  // Encoding plain data gives the same value; compact parts are copied into the new document.
  Native again = Compact(h);
  ASSERT_NE(AsDocValue(again), nullptr);
  EXPECT_EQ(again, h);
  EXPECT_EQ(Compact(Native::String("s")), Native::String("s"));
  EXPECT_TRUE(Compact(Native::NullMap()).is_map());
}

TEST(DocOverlay, SetsAndRemovesMembersOverTheDocument) {
  Native doc = Compactly(R"({"a": 1, "b": {"c": 2}, "d": [3]})");
  Native v = doc;
  MakeChangeable(&v);
  ASSERT_NE(AsDocOverlay(v), nullptr);
  EXPECT_EQ(v, doc);

  EXPECT_FALSE(SetMember(&v, "a", Native::Number("10")));  // replaces
  EXPECT_TRUE(SetMember(&v, "e", Native::String("new")));  // adds
  EXPECT_TRUE(EraseMember(&v, "d"));
  EXPECT_FALSE(EraseMember(&v, "d"));
  EXPECT_FALSE(EraseMember(&v, "zz"));
  Native* b = MutableMember(&v, "b");
  ASSERT_NE(b, nullptr);
  MakeChangeable(b);
  SetMember(b, "c", Native::Number("20"));
  EXPECT_EQ(MustMarshalJSON(v), R"({"a":10,"b":{"c":20},"e":"new"})");
  EXPECT_EQ(MemberCount(v), 3u);
  EXPECT_FALSE(HasMember(v, "d"));
  EXPECT_EQ(MustMarshalJSON(doc), R"({"a":1,"b":{"c":2},"d":[3]})");  // the document never changes

  // A removed member set again, a set member removed again; copies change apart.
  EXPECT_TRUE(SetMember(&v, "d", Native::Bool(true)));
  EXPECT_TRUE(EraseMember(&v, "e"));
  Native copy = Native::Record(CopyOverlay(v));
  EraseMember(&copy, "a");
  EXPECT_EQ(MustMarshalJSON(v), R"({"a":10,"b":{"c":20},"d":true})");
  EXPECT_EQ(MustMarshalJSON(copy), R"({"b":{"c":20},"d":true})");
  EXPECT_EQ(MemberCount(copy), 2u);
  EXPECT_EQ(Plain(copy), Plainly(R"({"b":{"c":20},"d":true})"));

  Native without = WithoutMember(doc, "b");
  EXPECT_EQ(MustMarshalJSON(without), R"({"a":1,"d":[3]})");
}

TEST(UnmarshalCompact, ReadsYAMLAndJSONLikeUnmarshal) {
  for (std::string_view text : {"a: 1\nb: [x, 2.5]\n", "\xEF\xBB\xBF{\"a\": [1]}", "{\"a\": 1, \"a\": 2}", "", "- 1"}) {
    SCOPED_TRACE(text);
    Native plain;
    Native compact;
    ostrel::Status a = Unmarshal(text, &plain);
    ostrel::Status b = UnmarshalCompact(text, &compact);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message());
      continue;
    }
    EXPECT_EQ(compact, plain);
  }
}

// A bounded read gives what the unbounded one gives while the document fits the bound, and
// ErrDataTooLarge as soon as it would not: the compact document is given up as it grows, and a text the
// compact reader leaves to the engine's reader (malformed, a duplicate key) goes there only when the
// plain values would fit as well, so that a large malformed text never builds them.
TEST(UnmarshalBounded, ReadsWithinTheBoundAndRefusesPastIt) {
  std::string zeros = "[";
  for (int i = 0; i < 5000; ++i) zeros += "0,";
  zeros += "0]";
  const std::string malformed = zeros.substr(0, zeros.size() - 1) + ",01]";
  const std::string yaml = "a: 1\nb: [x, 2.5]\n";
  const struct {
    std::string text;
    bool yaml;
    size_t bound;
    bool too_large;
  } cases[] = {
      {zeros, false, 60000, false},
      {zeros, false, 20000, true},  // the document with its open entries: about 40 KB
      {malformed, false, 24 * malformed.size(), false},
      {malformed, false, 24 * malformed.size() - 24, true},
      {R"({"a": 1, "a": 2})", false, 1000, false},
      {R"({"a": 1, "a": 2})", false, 10, true},
      {yaml, true, 64 * yaml.size(), false},
      {yaml, true, 64 * yaml.size() - 64, true},
      {"{\"a\": [1]}", true, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    SCOPED_TRACE(c.bound);
    Native want;
    ostrel::Status a = c.yaml ? UnmarshalCompact(c.text, &want) : UnmarshalJSONCompact(c.text, &want);
    Native got;
    ostrel::Status b = UnmarshalBounded(c.text, &got, c.bound, c.yaml);
    if (c.too_large) {
      ASSERT_FALSE(b);
      EXPECT_TRUE(ostrel::Is(b.error(), ErrDataTooLarge())) << b.error().message();
      continue;
    }
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message());
      continue;
    }
    EXPECT_EQ(got, want);
    EXPECT_NE(AsDocValue(got), nullptr);
  }
  // The reader's bound is its call's alone: the next read is unbounded.
  Native again;
  ASSERT_THAT(UnmarshalJSONCompact(zeros, &again), IsOk());
  EXPECT_NE(AsDocValue(again), nullptr);
}

}  // namespace
}  // namespace pexo::util
