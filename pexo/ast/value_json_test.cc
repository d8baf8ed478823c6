// JSON text to values: exact numbers, interning, shared strings, bad input, and agreement with the
// engine's JSON reader followed by the native conversion.
#include "pexo/ast/value_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <random>
#include <thread>

#include "internal/core/testing.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/term.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;

TEST(ValueFromJSON, Documents) {
  struct Case {
    std::string_view json, text;
  };
  static constexpr Case kCases[] = {
      {R"({"b": [1, 2.50, "x"], "a": {"c": null, "d": true}})",
       R"({"a": {"c": null, "d": true}, "b": [1, 2.50, "x"]})"},
      {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
      {"1e400", "1e400"},
      {"-0", "-0"},
      {"-1", "-1"},
      {"513", "513"},
      {"[0, 512, -1, -2, 1.0, 1E2, -0.5e-3, 9223372036854775807, 9223372036854775808]",
       "[0, 512, -1, -2, 1.0, 1E2, -0.5e-3, 9223372036854775807, 9223372036854775808]"},
      {R"("\u00e9\n")", R"("é\n")"},
      {R"(["\ud83d\ude00", "\ud83d", "\ude00x", "a\/b\"\\\b\f\r\t"])", R"(["😀", "�", "�x", "a/b\"\\\b\f\r\t"])"},
      {"[]", "[]"},
      {"{}", "{}"},
      {" 7 ", "7"},
      {"\t[ 1 ,\n2 ]\r\n", "[1, 2]"},
      {R"({"a" : {"a" : {"a" : []}}})", R"({"a": {"a": {"a": []}}})"},
      {R"([{}, [], [{}], {"x": []}])", R"([{}, [], [{}], {"x": []}])"},
      {"true", "true"},
      {"null", "null"},
      {R"("")", R"("")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto v = ValueFromJSON(c.json);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ((*v)->String(), c.text);
  }
  auto seven = ValueFromJSON("[7, \"value\", 1.5]");
  const auto* arr = (*seven)->As<Array>();
  EXPECT_EQ(arr->Elem(0)->value(), internedIntNumberValue(7));
  EXPECT_EQ(arr->Elem(1)->value(), InternedTerm("value")->value());
  EXPECT_EQ(arr->Elem(2)->get()->As<Number>()->Int64(), std::nullopt);
  auto big = ValueFromJSON("[123456789012345678, 1.000]");
  EXPECT_EQ((*big)->As<Array>()->Elem(0)->get()->As<Number>()->Int64(), 123456789012345678);
  EXPECT_EQ((*big)->As<Array>()->Elem(1)->get()->As<Number>()->Int64(), 1);
}

// Keys and short string values repeat across the records of a document: they are read once.
TEST(ValueFromJSON, SharesRepeatedStrings) {
  auto v = ValueFromJSON(R"([{"id": 1, "role": "admin", "tags": ["x", "y"]},
                             {"role": "admin", "id": 2, "tags": ["y", "x"]},
                             {"id": 3, "other": "admin"}])");
  ASSERT_THAT(v, IsOk());
  const auto* a = (*v)->As<Array>();
  const auto* r0 = a->Elem(0)->get()->As<StrictObject>();
  const auto* r1 = a->Elem(1)->get()->As<StrictObject>();
  const auto* r2 = a->Elem(2)->get()->As<StrictObject>();
  EXPECT_EQ(r0->Keys()[0], r1->Keys()[0]) << "the key \"id\" is one term";
  EXPECT_EQ(r0->Get(*StringTerm("role")), r1->Get(*StringTerm("role")));
  EXPECT_EQ(r0->Get(*StringTerm("role")), r2->Get(*StringTerm("other")));
  const auto* t0 = r0->Get(*StringTerm("tags"))->get()->As<Array>();
  const auto* t1 = r1->Get(*StringTerm("tags"))->get()->As<Array>();
  EXPECT_EQ(t0->Elem(0), t1->Elem(1));
  EXPECT_EQ((*v)->String(),
            R"([{"id": 1, "role": "admin", "tags": ["x", "y"]}, {"id": 2, "role": "admin", "tags": ["y", "x"]}, )"
            R"({"id": 3, "other": "admin"}])");
}

// Parts of a document live on after it, and the last reference may go away on any thread.
TEST(ValueFromJSON, PartsOutliveTheirDocument) {
  TermPtr tail;
  ValuePtr list;
  {
    auto v = ValueFromJSON(R"([{"name": "x", "list": [1, "two", 3.5]}, "tail"])");
    ASSERT_THAT(v, IsOk());
    tail = (*v)->As<Array>()->Elem(1);
    list = (*v)->As<Array>()->Elem(0)->get()->As<Object>()->Get(*StringTerm("list"))->value();
  }
  EXPECT_EQ(tail->String(), "\"tail\"");
  EXPECT_EQ(list->String(), R"([1, "two", 3.5])");
  std::thread([l = std::move(list)]() mutable { l = nullptr; }).join();

  // Many threads read one document and drop their references to its parts at once.
  auto doc = ValueFromJSON(R"({"a": [1, 2.5, "x", {"b": ["y", "z"]}], "c": {"d": "e"}})");
  ASSERT_THAT(doc, IsOk());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([v = *doc] {
      for (int i = 0; i < 200; ++i) {
        TermPtr a = v->As<Object>()->Get(*StringTerm("a"));
        EXPECT_EQ(a->String(), R"([1, 2.5, "x", {"b": ["y", "z"]}])");
      }
    });
  }
  *doc = nullptr;
  for (auto& th : threads) th.join();
}

// The first reads of a document's values may come from many threads at once, each asking for
// something else: every one sees the members the document holds.
TEST(ValueFromJSON, FirstReadsFromManyThreadsAgree) {
  const std::string doc =
      R"({"a": [1, 2.5, "x", {"b": ["y", "z"], "c": 1e3}], "d": {"e": "f", "g": [true, null]}, "h": "i"})";
  util::Native native;
  ASSERT_THAT(util::UnmarshalJSON(doc, &native), IsOk());
  auto want = InterfaceToValue(native);
  ASSERT_THAT(want, IsOk());
  for (int round = 0; round < 50; ++round) {
    auto got = ValueFromJSON(doc);
    ASSERT_THAT(got, IsOk());
    const ValuePtr v = *got;
    std::latch start(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        switch (t % 3) {
          case 0:
            EXPECT_EQ(v->Hash(), (*want)->Hash());
            break;
          case 1:
            EXPECT_EQ(v->String(), (*want)->String());
            break;
          default:
            EXPECT_EQ(v->As<Object>()->Get(*StringTerm("a"))->get()->As<Array>()->Elem(3)->String(),
                      R"({"b": ["y", "z"], "c": 1e3})");
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(Compare(v.get(), want->get()), 0);
  }
}

TEST(ValueFromJSON, BadInputFailsClearly) {
  struct Case {
    std::string json;
    std::string_view message;
  };
  const Case cases[] = {
      // Sound on purpose: a duplicate key is an error, never a silent last-one-wins.
      {R"({"a": 1, "a": 2})", "json: duplicate key \"a\" in object"},
      {R"({"a": 1, "\u0061": 2})", "json: duplicate key \"a\" in object"},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":10})",
       "json: duplicate key \"k3\" in object"},
      {"1e40000", "invalid number: number too big"},
      {"[1, 2", "json: unexpected end of JSON input"},
      {"{\"a\": \"\xff\"}", "json: The input is not valid UTF-8"},
      {"[\"a\x01\"]", "json: Within strings, some characters must be escaped, we found unescaped characters"},
      {"[1] [2]", "json: invalid character after top-level value"},
      {"7 8", "json: invalid character after top-level value"},
      {"\"a\" x", "json: invalid character after top-level value"},
      {"[01]", "json: invalid number literal \"01\""},
      {"[1.]", "json: invalid number literal \"1.\""},
      {"[.5]", "json: invalid character \".\" looking for beginning of value at offset 1"},
      {"[+1]", "json: invalid character \"+\" looking for beginning of value at offset 1"},
      {"[1e]", "json: invalid number literal \"1e\""},
      {"[-]", "json: invalid number literal \"-\""},
      {"[1x]", "json: invalid number literal \"1x\""},
      {"[tru]", "json: invalid literal \"tru\" at offset 1"},
      {"[nulls]", "json: invalid literal \"nulls\" at offset 1"},
      {"[1,]", "json: invalid character \"]\" looking for beginning of value at offset 3"},
      {"[1 2]", "json: invalid character \"2\" after array element at offset 3"},
      {"{,}", "json: invalid character \",\" looking for beginning of object key at offset 1"},
      {R"({"a"})", "json: invalid character \"}\" after object key at offset 4"},
      {R"({"a":})", "json: invalid character \"}\" looking for beginning of value at offset 5"},
      {R"({"a":1,})", "json: invalid character \"}\" looking for beginning of object key at offset 7"},
      {R"({"a":1 "b":2})", "json: invalid character \"\\\"\" after object value at offset 7"},
      {R"({1: 2})", "json: invalid character \"1\" looking for beginning of object key at offset 1"},
      {R"(["a\x"])", "json: invalid escape in string literal at offset 4"},
      {R"(["\u12"])", "json: invalid escape in string literal at offset 3"},
      {R"(["\u12g4"])", "json: invalid escape in string literal at offset 3"},
      {"[\"ab\"cd]", "json: invalid character \"c\" after array element at offset 5"},
      {std::string(100000, '[') + std::string(100000, ']'), "json: exceeded max depth of 1000"},
      {std::string(1001, '[') + std::string(1001, ']'), "json: exceeded max depth of 1000"},
      {"", "json: Empty: no JSON found"},
      {"   ", "json: Empty: no JSON found"},
      // In an object of many members the duplicate named is the first one in the text.
      {[] {
         std::string big = "{";
         for (int i = 0; i < 20000; ++i) {
           const int key = i >= 15000 && i < 15050 ? i - 15000 + 7 : i;
           big += (i > 0 ? ",\"k" : "\"k") + std::to_string(key) + "\":" + std::to_string(i);
         }
         return big + "}";
       }(),
       "json: duplicate key \"k7\" in object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    auto v = ValueFromJSON(c.json);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
  }
  EXPECT_THAT(ValueFromJSON(std::string(1000, '[') + std::string(1000, ']')), IsOk());
}

// A random JSON document: nested arrays and objects of repeated and fresh keys, strings with escapes
// and multi-byte characters, numbers in every form.
class DocMaker {
 public:
  explicit DocMaker(uint32_t seed) : rng_(seed) {}

  std::string Make(int depth) {
    std::string out;
    Value(out, depth);
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  void Str(std::string& out) {
    static constexpr std::string_view kPieces[] = {
        "a",    "id",   "name", "value",          "é",   "😀",     "\\n", "\\u00e9",
        "\\\"", "\\\\", "\\/",  "\\ud83d\\ude00", "x y", "admin", "0",   "longer text here"};
    out += '"';
    const int n = Pick(4);
    for (int i = 0; i < n; ++i) out += kPieces[Pick(std::size(kPieces))];
    out += '"';
  }
  void Num(std::string& out) {
    static constexpr std::string_view kNums[] = {"0",
                                                 "-1",
                                                 "7",
                                                 "512",
                                                 "513",
                                                 "-0",
                                                 "1.0",
                                                 "2.50",
                                                 "-3.25e2",
                                                 "1E-7",
                                                 "123456789012345678901",
                                                 "9223372036854775807",
                                                 "1e400"};
    out += kNums[Pick(std::size(kNums))];
  }
  void Value(std::string& out, int depth) {
    const int kind = depth <= 0 ? Pick(4) : Pick(6);
    switch (kind) {
      case 0:
        Str(out);
        break;
      case 1:
        Num(out);
        break;
      case 2:
        out += Pick(2) ? "true" : "false";
        break;
      case 3:
        out += "null";
        break;
      case 4: {
        out += '[';
        const int n = Pick(12);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += Pick(2) ? "," : " , ";
          Value(out, depth - 1);
        }
        out += ']';
        break;
      }
      default: {
        out += "{ ";
        const int n = Pick(20);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ",\n";
          // Keys mostly follow a fixed shape so that neighbouring objects repeat them.
          out += '"';
          out += Pick(4) ? "k" + std::to_string(i) : "r" + std::to_string(rng_() % 1000);
          out += "\": ";
          Value(out, depth - 1);
        }
        out += '}';
        break;
      }
    }
  }

  std::mt19937 rng_;
};

// Every value inside `got` hashes as its counterpart in `want`: a nested record's hash is taken from
// the document when its parent makes it, before its own members are made.
void ExpectSameHashes(const Value& got, const Value& want) {
  ASSERT_EQ(got.Hash(), want.Hash()) << want.String();
  if (const auto* a = want.As<Array>()) {
    const auto* g = got.As<Array>();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->Len(), a->Len());
    for (size_t i = 0; i < a->Len(); ++i) ExpectSameHashes(*g->Elem(i)->get(), *a->Elem(i)->get());
  } else if (const auto* o = want.As<Object>()) {
    const auto* g = got.As<Object>();
    ASSERT_NE(g, nullptr);
    o->Foreach([&](const TermPtr& k, const TermPtr& v) {
      const TermPtr x = g->Get(*k);
      ASSERT_NE(x, nullptr) << k->String();
      ExpectSameHashes(*x->get(), *v->get());
    });
  }
}

// What this reader and the engine's make of one document.
struct BothReads {
  ValuePtr got, want;
};

// Reads a document with this reader and with the engine's: both values when both take it, none when
// both refuse it; a document that one takes and the other refuses is a fatal failure.
void ReadWithBoth(const std::string& doc, std::optional<BothReads>* out) {
  out->reset();
  util::Native native;
  const ostrel::Status engine = util::UnmarshalJSON(doc, &native);
  auto got = ValueFromJSON(doc);
  ASSERT_EQ(got.has_value(), engine.has_value()) << (got ? engine.error().message() : got.error().message());
  if (!engine) return;
  auto want = InterfaceToValue(native);
  ASSERT_THAT(want, IsOk());
  out->emplace(BothReads{*std::move(got), *std::move(want)});
}

TEST(ValueFromJSON, AgreesWithTheEngineReader) {
  const int seed = testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(testing::Message() << "seed=" << seed);
  DocMaker maker(static_cast<uint32_t>(seed));
  for (int round = 0; round < 300; ++round) {
    std::string doc = maker.Make(round % 6);
    // Some documents are damaged: both readers must then refuse them.
    if (round % 5 == 4 && !doc.empty()) doc[static_cast<size_t>(round) % doc.size()] = "{}[],:\"x"[round % 8];
    SCOPED_TRACE(doc.substr(0, 200));
    std::optional<BothReads> both;
    ASSERT_NO_FATAL_FAILURE(ReadWithBoth(doc, &both));
    if (!both) continue;
    const Value& got = *both->got;
    const Value& want = *both->want;
    // The hash and length come from the document before any member is made, and must be what the
    // members give.
    EXPECT_EQ(got.Hash(), want.Hash());
    if (const auto* a = got.As<Array>()) {
      EXPECT_EQ(a->Len(), want.As<Array>()->Len());
    }
    if (const auto* o = got.As<Object>()) {
      EXPECT_EQ(o->Len(), want.As<Object>()->Len());
    }
    EXPECT_TRUE(got.IsGround());
    EXPECT_EQ(got.String(), want.String());
    EXPECT_EQ(got.Hash(), want.Hash());
    EXPECT_EQ(Compare(both->got.get(), both->want.get()), 0);
    ExpectSameHashes(got, want);
  }
}

// A document with more distinct short texts than it shares: those read after the table of shared
// texts has filled, repeated or not, inside one record or across records, read as they stand.
TEST(ValueFromJSON, TextsBeyondTheSharedTable) {
  std::string doc = R"({"many": [)";
  for (int i = 0; i < 12000; ++i) doc += (i > 0 ? ",\"" : "\"") + std::to_string(i * 7) + "\"";
  doc += R"(], "late": [{"k": "late", "m": "late", "n": "0"}, {"late": "k", "k": "70"}, ["late", "late", "k"]]})";
  util::Native native;
  ASSERT_THAT(util::UnmarshalJSON(doc, &native), IsOk());
  auto want = InterfaceToValue(native);
  ASSERT_THAT(want, IsOk());
  auto got = ValueFromJSON(doc);
  ASSERT_THAT(got, IsOk());
  // The long list first, so that the table is full when the late records are made.
  EXPECT_EQ((*got)->As<Object>()->Get(*StringTerm("many"))->String(),
            (*want)->As<Object>()->Get(*StringTerm("many"))->String());
  EXPECT_EQ((*got)->As<Object>()->Get(*StringTerm("late"))->String(),
            R"([{"k": "late", "m": "late", "n": "0"}, {"k": "70", "late": "k"}, ["late", "late", "k"]])");
  EXPECT_EQ(Compare(got->get(), want->get()), 0);
  ExpectSameHashes(**got, **want);
}

// Strings whose ends, escapes and multi-byte characters fall at every place around the 16- and 64-byte
// blocks that the reader scans, as values and as keys, inside nesting of random depth up to and past
// the limit, read as the engine's reader reads them; damaged copies are refused by both. Every sound
// document without an exponent must be taken by the one-pass reader itself, so that a reader that
// handed everything to its careful fallback would fail here too.
TEST(ValueFromJSON, AgreesWithTheEngineReaderAtBlockEdges) {
  const int seed = testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(testing::Message() << "seed=" << seed);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % static_cast<uint32_t>(n)); };
  static constexpr std::string_view kPieces[] = {"\\n",
                                                 "\\\"",
                                                 "\\\\",
                                                 "\\/",
                                                 "\\u00e9",
                                                 "\\ud83d\\ude00",
                                                 "\\ud800",
                                                 "\\udc00x",
                                                 "\xc3\xa9",
                                                 "\xf0\x9f\x98\x80",
                                                 "\xe2\x82\xac",
                                                 "\"",
                                                 "x",
                                                 " ",
                                                 "\\"};
  util::DocBuilder builder;
  for (int round = 0; round < 600; ++round) {
    std::string doc;
    std::string closers;
    // Mostly shallow; one round in eight nests around the limit of 1000.
    const size_t depth = round % 8 == 7 ? 990 + pick(20) : pick(6);
    for (size_t d = 0; d < depth; ++d) {
      if (pick(2) == 0) {
        doc += "{\"k\":";
        closers += '}';
      } else {
        doc += '[';
        closers += ']';
      }
    }
    doc += '[';
    closers += ']';
    const size_t n = 1 + pick(8);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) doc += pick(3) == 0 ? " ,\n " : ",";
      const bool key = pick(3) == 0;
      if (key) doc += '{';
      // The piece lands within 20 bytes either side of the next 64-byte boundary (or of one of its
      // 16-byte quarters), after a run of plain text.
      const size_t text_at = doc.size() + 1;
      const size_t block = pick(2) == 0 ? 64 : 16;
      const size_t edge = (text_at / block + 1) * block + 40;
      const size_t piece_at = edge - pick(41);
      std::string text(piece_at > text_at ? piece_at - text_at : 0, 'a');
      std::string_view piece = kPieces[pick(std::size(kPieces))];
      // A raw quote or a lone backslash ends or breaks the string: keep those for damaged rounds.
      if ((piece == "\"" || piece == "\\") && round % 5 != 4) piece = "\\t";
      text += piece;
      text += std::string(pick(24), 'b');
      doc += '"' + text + '"';
      if (key) doc += pick(2) == 0 ? ":1}" : " : [true, null, -12.5]}";
    }
    doc.append(closers.rbegin(), closers.rend());
    if (round % 5 == 4) {
      // Damaged: cut short, a raw control character or a stray byte inside the text.
      const size_t at = pick(doc.size());
      switch (pick(3)) {
        case 0:
          doc.resize(at);
          break;
        case 1:
          doc.insert(at, 1, '\x01');
          break;
        default:
          doc.insert(at, 1, '\xc3');
          break;
      }
    }
    SCOPED_TRACE(doc.substr(0, 200));
    std::optional<BothReads> both;
    ASSERT_NO_FATAL_FAILURE(ReadWithBoth(doc, &both));
    if (!both) continue;
    EXPECT_NE(util::ReadCompactDocument(doc, builder, false), nullptr);
    EXPECT_EQ(both->got->Hash(), both->want->Hash());
    EXPECT_EQ(both->got->String(), both->want->String());
    EXPECT_EQ(Compare(both->got.get(), both->want.get()), 0);
  }
}

}  // namespace
}  // namespace pexo::ast
