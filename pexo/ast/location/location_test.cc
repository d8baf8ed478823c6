/*
 * Checks how source locations print, compare, measure their end and serialise to JSON, and how
 * they share the text they point at. Loc builds a location with text of its own, while
 * LocationText over a SharedText gives a view into a source that also carries a file name.
 * Expected readings mostly stand in tables of cases, and the last test makes and frees texts on
 * several threads.
 */
#include "pexo/ast/location/location.h"

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace pexo::ast {
namespace {

Location Loc(std::string file, int row, int col, std::string text = "") {
  Location l;
  l.SetFile(std::move(file));
  l.Row = row;
  l.Col = col;
  l.Text = std::move(text);
  return l;
}

TEST(Location, TextFormsAndLengths) {
  struct Case {
    Location loc;
    std::string text;
    std::string formatted;
  };
  // A file wins and prints as file:row, without the column. Without a file, String falls back to
  // the text, then to row:col. Format skips the text: the third case reads "allow" as a string but
  // "3:7: x" as a message.
  const std::vector<Case> cases = {
      {Loc("a.lirra", 3, 7), "a.lirra:3", "a.lirra:3: x"},
      {Loc("", 3, 7), "3:7", "3:7: x"},
      {Loc("", 3, 7, "allow"), "allow", "3:7: x"},
      {Loc("", 0, 0), "0:0", "0:0: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.loc.String(), c.text);
    EXPECT_EQ(c.loc.StringLength(), c.text.size()) << c.text;
    EXPECT_EQ(c.loc.Format("x"), c.formatted);
  }
  EXPECT_EQ(String(nullptr), "");
  EXPECT_EQ(StringLength(nullptr), 0u);
  std::string buf = "at ";
  AppendText(nullptr, buf);
  AppendText(&cases[0].loc, buf);
  EXPECT_EQ(buf, "at a.lirra:3");
  EXPECT_FALSE(HasFile(nullptr));
  EXPECT_TRUE(HasFile(&cases[0].loc));
}

TEST(Location, PercentInFileOrArgumentsIsNotAFormat) {
  const Location loc = Loc("100%d.lirra", 2, 1);
  // The "%d" of the file name and the "%s" inside the argument must come out as plain bytes;
  // formatting the finished message a second time would read them as verbs.
  EXPECT_EQ(loc.Format("rule %s", "50%s done"), "100%d.lirra:2: rule 50%s done");
  EXPECT_THAT(loc.Errorf("bad %q", "x%v"), ostrel::HasMessage("100%d.lirra:2: bad \"x%v\""));
  const ostrel::Error cause("boom %d");
  const ostrel::Error wrapped = loc.Wrapf(cause, "x");
  EXPECT_EQ(wrapped.message(), "100%d.lirra:2: x: boom %d");
  EXPECT_TRUE(ostrel::Is(wrapped, cause));
}

TEST(Location, EqualAndCompare) {
  Location a = Loc("f", 1, 2, "t");
  // The view at offset 99 reads "t", the same text that a holds on its own, so equality has to go
  // by the bytes and not by storage or offset.
  std::string source(100, ' ');
  source[99] = 't';
  Location b(LocationText(SharedText::New(std::make_shared<const std::string>(std::move(source)), "f"), 99, 1), 1, 2);
  ASSERT_EQ(b.Offset(), 99);
  EXPECT_TRUE(Equal(&a, &b));
  EXPECT_EQ(Compare(&a, &b), 0);
  Location c = a;
  c.Text = "u";
  EXPECT_FALSE(Equal(&a, &c)) << "text takes part in equality";
  EXPECT_EQ(Compare(&a, &c), 0) << "but not in the order";
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_EQ(Compare(nullptr, &a), 1);
  EXPECT_EQ(Compare(&a, nullptr), -1);
  EXPECT_EQ(Compare(nullptr, nullptr), 0);

  // File decides first, then row, then column, compared as numbers: a:9:9, a:9:10, a:10:0, b:1:1.
  // Null goes last.
  const Location f1 = Loc("a", 9, 9), f2 = Loc("b", 1, 1), r2 = Loc("a", 10, 0), c3 = Loc("a", 9, 10);
  std::vector<const Location*> v = {nullptr, &f2, &c3, &r2, &f1};
  std::sort(v.begin(), v.end(), [](const Location* x, const Location* y) { return Compare(x, y) < 0; });
  EXPECT_THAT(v, ::testing::ElementsAre(&f1, &c3, &r2, &f2, nullptr));
}

TEST(Location, EndOf) {
  // The end lies one column past the last character. A line break moves to the next row and
  // restarts at column 1, so "ab\ncd" from 1:1 ends at 2:3.
  EXPECT_EQ(EndOf(1, 1, "ab\ncd"), std::pair(2, 3));
  EXPECT_EQ(EndOf(2, 5, "abc"), std::pair(2, 8));
  EXPECT_EQ(EndOf(4, 4, ""), std::pair(4, 4));
  EXPECT_EQ(EndOf(1, 1, "a\xc3\xa9"), std::pair(1, 3)) << "a two-byte character is one column";
  EXPECT_EQ(EndOf(1, 1, "\xff\xfe"), std::pair(1, 3)) << "invalid bytes count one each";
  EXPECT_EQ(EndOf(1, 1, "x\n"), std::pair(2, 1));
  EXPECT_EQ(End(nullptr), std::pair(0, 0));
  const Location l = Loc("f", 3, 2, "p\nq");
  EXPECT_EQ(l.End(), std::pair(4, 2));
}

TEST(Location, JSONForm) {
  const Location plain = Loc("", 3, 7, "ab");
  // The text is written on request only, as base64: two bytes need padding ("YWI="), three do not
  // ("YWJj"). An empty text drops the member even when requested.
  EXPECT_EQ(plain.MarshalJSON(), R"({"file":"","row":3,"col":7})");
  EXPECT_EQ(plain.MarshalJSON({.ExcludeLocationFile = true}), R"({"row":3,"col":7})");
  EXPECT_EQ(plain.MarshalJSON({.IncludeLocationText = true}), R"({"file":"","row":3,"col":7,"text":"YWI="})");
  EXPECT_EQ(Loc("", 1, 1, "abc").MarshalJSON({.IncludeLocationText = true}),
            R"({"file":"","row":1,"col":1,"text":"YWJj"})");
  EXPECT_EQ(Loc("", 1, 1, "").MarshalJSON({.IncludeLocationText = true}), R"({"file":"","row":1,"col":1})");
  EXPECT_EQ(Loc("<a&b>.lirra", 1, 2).MarshalJSON(), R"({"file":"\u003ca\u0026b\u003e.lirra","row":1,"col":2})");
  std::string out = "[";
  Loc("q\"", -1, 0).MarshalJSONTo(out);
  EXPECT_EQ(out, R"([{"file":"q\"","row":-1,"col":0})");
}

// The file and the offset of a location ride on the source its text views: every way of setting one
// of text, file and offset must leave the other two reading as they did.
TEST(Location, TextFileAndOffsetStayApart) {
  const auto src = SharedText::New(std::make_shared<const std::string>("package p\nallow := 1\n"), "p.lirra");
  // "package p\n" fills bytes 0 to 9, so "allow" starts at offset 10. The source has 21 bytes,
  // which makes 21 the offset of an empty view at its end.
  const Location at(LocationText(src, 10, 5), 2, 1);
  Location other;
  other.SetFile("o.lirra");
  other.Text = "zz";

  struct Case {
    const char* name;
    Location loc;
    std::string file, text;
    int offset;
  };
  auto with = [&](const Location& from, auto&& change) {
    Location l = from;
    change(l);
    return l;
  };
  // Assigning Text changes the text alone: the offset stays 10 even for a view that begins at byte
  // 0. Building a location from a view does take the view's offset, so substr(2) of "allow" gives
  // 10 + 2 = 12.
  const std::vector<Case> cases = {
      {"view of a named source", at, "p.lirra", "allow", 10},
      {"at the end of its source", Location(LocationText(src, 21, 0), 3, 1), "p.lirra", "", 21},
      {"own text", with(at, [](Location& l) { l.Text = "own"; }), "p.lirra", "own", 10},
      {"another view", with(at, [&](Location& l) { l.Text = LocationText(src, 0, 7); }), "p.lirra", "package", 10},
      {"new file", with(at, [](Location& l) { l.SetFile("q.lirra"); }), "q.lirra", "allow", 10},
      {"no file", with(at, [](Location& l) { l.SetFile(""); }), "", "allow", 10},
      {"new file, then a text",
       with(at,
            [](Location& l) {
              l.SetFile("q.lirra");
              l.Text = "x";
            }),
       "q.lirra", "x", 10},
      {"sub-view", with(at, [&](Location& l) { l.Text = at.Text.substr(2); }), "p.lirra", "low", 10},
      {"sub-view as a location", Location(at.Text.substr(2), 2, 3), "p.lirra", "low", 12},
      {"text of another file's location", with(at, [&](Location& l) { l.Text = other.Text; }), "p.lirra", "zz", 10},
      {"whole location copied", with(at, [&](Location& l) { l = other; }), "o.lirra", "zz", 0},
      {"text of a named source, no file", with(Location(), [&](Location& l) { l.Text = at.Text; }), "", "allow", 0},
      {"file, then a view",
       with(Location(),
            [&](Location& l) {
              l.SetFile("f");
              l.Text = LocationText(src, 8, 1);
            }),
       "f", "p", 0},
      {"empty", Location(), "", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.loc.File().str(), c.file) << c.name;
    EXPECT_EQ(c.loc.HasFile(), !c.file.empty()) << c.name;
    EXPECT_EQ(c.loc.Text.view(), c.text) << c.name;
    EXPECT_EQ(c.loc.Offset(), c.offset) << c.name;
  }
  EXPECT_EQ(at.File(), "p.lirra") << "the source's other locations keep its file";
  EXPECT_EQ(at.Text.source(), src->str());
  // The indices are positions in the table, so a row added above them shifts these checks: 4 is
  // the new file, 5 the removed one.
  EXPECT_EQ(cases[0].loc.String(), "p.lirra:2");
  EXPECT_EQ(cases[5].loc.String(), "allow");
  EXPECT_EQ(cases[4].loc.MarshalJSON({.IncludeLocationText = true}),
            R"({"file":"q.lirra","row":2,"col":1,"text":"YWxsb3c="})");
}

// Texts are made, shared and freed on many threads at once; their numbers are reused, and no text may
// ever read another's bytes.
TEST(Location, TextsMadeAndFreedOnManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::latch start(kThreads);
  // One counter per thread, sized before the threads start: each thread writes its own element
  // without a lock, and the counters are read after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      std::vector<std::pair<std::string, LocationText>> held;
      for (int i = 0; i < kRounds; ++i) {
        std::string s = std::to_string(t) + ":" + std::to_string(i);
        LocationText text(s);
        // Keeps a copy of a third of the texts while the rest die with their round, which mixes
        // living texts with freed ones. At 51 entries the oldest 25 go, leaving 26.
        if (i % 3 == 0) held.emplace_back(s, text);
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
        if (text.view() != s) ++wrong[t];
        // Kept texts are read again in each round, because a later text taking over a number still
        // in use would show up here.
        for (const auto& [want, h] : held) {
          if (h.view() != want) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
}

}  // namespace
}  // namespace pexo::ast
