/*
 * Tests for the token tables and for Scanner, which pin down exact kinds, literals, positions and
 * error texts. Cases that depend on the token stream alone go through ScanAll, which scans a text
 * to its end, and Kinds, which renders the result as one comparable line. Cases about state drive
 * a Scanner by hand, because the order of Scan calls, the options of each call and the moment a
 * copy is taken are what they check.
 */
#include "pexo/ast/internal/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexo::ast::internal {
namespace {

// One scanned token rendered as "kind:literal" plus its errors, for compact expectations.
struct Tok {
  // Taken from String(), so the operator `&` and the keyword `and` both show as "and" here.
  std::string kind;
  // A copy: the scanned literal is a view into text owned by the scanner or the token, and both
  // are gone once ScanAll returns.
  std::string lit;
  int row;
  int col;
  std::vector<std::string> errors;
};

// Scans until the eof token, which is kept as the last entry. The bound of 1000 scans makes a
// scanner that stops advancing fail an expectation instead of hanging the test; skipped whitespace
// counts towards it too. An error attached to a skipped whitespace token is dropped with it.
std::vector<Tok> ScanAll(std::string text, bool skip_ws = true) {
  Scanner s(std::move(text));
  std::vector<Tok> out;
  for (int i = 0; i < 1000; ++i) {
    Scanned t = s.Scan();
    if (skip_ws && t.tok == Token::kWhitespace) continue;
    Tok k{std::string(String(t.tok)), std::string(t.lit), t.pos.Row, t.pos.Col, {}};
    for (auto& e : t.errors) k.errors.push_back(e.Message);
    out.push_back(std::move(k));
    if (t.tok == Token::kEOF) break;
  }
  return out;
}

// Joins tokens with spaces as kind(literal)!error, leaving out the parentheses for an empty
// literal: the text `1e` gives "number(1e)!expected exponent eof". Rows and columns are not
// rendered, so tests about them read the Tok fields.
std::string Kinds(const std::vector<Tok>& toks) {
  std::string out;
  for (const auto& t : toks) {
    if (!out.empty()) out += " ";
    out += t.kind;
    if (!t.lit.empty()) out += "(" + t.lit + ")";
    for (const auto& e : t.errors) out += "!" + e;
  }
  return out;
}

TEST(Tokens, NamesAndTables) {
  EXPECT_EQ(String(Token::kAndOp), "and");
  EXPECT_EQ(String(Token::kAndKw), "and");
  EXPECT_EQ(String(Token::kOrKw), "or");
  EXPECT_EQ(String(Token::kTemplateStringPart), "template-string-part");
  // The kinds run from 0 to 53, so 54 is the first value past the name table.
  EXPECT_EQ(String(static_cast<Token>(54)), "unknown");
  EXPECT_EQ(Keywords().entries().size(), 11u);
  EXPECT_TRUE(IsKeyword(Token::kNull));
  EXPECT_FALSE(IsKeyword(Token::kIf));
  // Three words from the v2 table and four from the v1 table, with no overlap.
  EXPECT_EQ(FutureKeywordTable().entries().size(), 7u);
  EXPECT_TRUE(KeywordsForLirraVersion(0).empty());
  EXPECT_EQ(KeywordsForLirraVersion(1).size(), 11u);
  EXPECT_EQ(KeywordsForLirraVersion(2).size(), 15u);
  EXPECT_EQ(KeywordsForLirraVersion(3).size(), 15u);
  // Two more than v1, not three: `not` is in the v2 future table but is already a base word.
  EXPECT_EQ(KeywordsForLirraVersion(4).size(), 17u);
  bool is_key = false;
  EXPECT_EQ(KeywordRuleNameFollowers(Token::kContains, &is_key).size(), 2u);
  EXPECT_TRUE(is_key);
  KeywordRuleNameFollowers(Token::kIdent, &is_key);
  EXPECT_FALSE(is_key);
}

// Bad input must not stop the scan: each case still ends in eof, and the error hangs on the token
// being scanned when it was raised. As one character is read ahead, that can be the token before
// the bad byte: in "a\xFF" the identifier carries the utf-8 error and the illegal token after it
// has none. The words `if`, `contains`, `in` and `every` come out as identifiers because a new
// scanner knows the base keywords only.
TEST(Scanner, TokenSequences) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"x1_y", "identifier(x1_y) eof"},
      {"1x", "number(1x)!illegal number format eof"},
      {"1e", "number(1e)!expected exponent eof"},
      {"1e+", "number(1e+)!expected exponent eof"},
      {"1.e5", "number(1.e5)!expected fraction eof"},
      {"1.", "number(1.)!expected fraction eof"},
      {"0x1F", "number(0x1F)!illegal number format eof"},
      {"007", "number(007) eof"},
      {".5", ". number(5) eof"},
      {"\xC3\xA9", "illegal eof"},
      {"a\xD9\xA3", "identifier(a\xD9\xA3) eof"},
      {"!", "illegal!illegal ! character eof"},
      {"$x", "illegal!illegal $ character identifier(x) eof"},
      {"\"a\\qb\"", "string(\"a\\qb\")!illegal escape sequence eof"},
      {"\"ab\ncd", "string(\"ab)!non-terminated string identifier(cd) eof"},
      {"`a\nb`", "string(`a\nb`) eof"},
      {"`ab", "string(`ab)!non-terminated string eof"},
      {"# hi", "comment(# hi) eof"},
      {"# hi\r\nx", "comment(# hi) identifier(x) eof"},
      {"a != b := c == d <= e >= f < g > h = i : j",
       "identifier(a) neq identifier(b) assign identifier(c) equal "
       "identifier(d) lte identifier(e) gte identifier(f) lt "
       "identifier(g) gt identifier(h) eq identifier(i) : "
       "identifier(j) eof"},
      {"+-*/%&|;,.[]{}()", "plus minus mul div rem and or ; , . [ ] { } ( ) eof"},
      {"\xC2\xA0", "illegal!illegal non-breaking space character, use a regular space instead eof"},
      {"a\xFF", "identifier(a)!illegal utf-8 character illegal eof"},
      {"package import as default else not some with null true false",
       "package(package) import(import) as(as) default(default) else(else) not(not) some(some) with(with) "
       "null(null) true(true) false(false) eof"},
      {"if contains in every", "identifier(if) identifier(contains) identifier(in) identifier(every) eof"},
      {"$\"a\\{b\"", "template-string-end(\"a{b\") eof"},
      {"$`a\\nb`", "raw-template-string-end(`a\\nb`) eof"},
      {"$\"a", "template-string-part(\"a)!non-terminated string eof"},
  };
  for (const Case& c : kCases) {
    // All cases share one expectation, so the trace is what names the failing input.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Kinds(ScanAll(std::string(c.in.data(), c.in.size()))), c.want);
  }
}

TEST(Scanner, NullByteInMiddle) {
  // The explicit length is needed: built from the literal alone, the string would end at the null
  // byte.
  std::string in("a\0b", 3);
  EXPECT_EQ(Kinds(ScanAll(in)), "identifier(a)!illegal null character illegal identifier(b) eof");
}

// A leading mark is skipped without an error but still takes up one column and three bytes, so x
// stands at column 2 and offset 3. The same mark later in the text is an error.
TEST(Scanner, ByteOrderMark) {
  auto toks = ScanAll("\xEF\xBB\xBFx\xEF\xBB\xBF");
  ASSERT_GE(toks.size(), 2u);
  EXPECT_EQ(toks[0].lit, "x");
  EXPECT_EQ(toks[0].col, 2);
  EXPECT_EQ(Kinds(toks), "identifier(x)!illegal byte-order mark illegal eof");
  Scanner s("\xEF\xBB\xBFx");
  EXPECT_EQ(s.Scan().pos.Offset, 3);
}

TEST(Scanner, RowsColumnsAndTabs) {
  // Whitespace is kept to show that the carriage return and the line feed are separate tokens, and
  // that the row changes after the line feed only.
  auto toks = ScanAll("a\r\nb", /*skip_ws=*/false);
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(toks[0].row, 1);
  EXPECT_EQ(toks[0].col, 1);
  EXPECT_EQ(toks[1].lit, "\r");
  EXPECT_EQ(toks[1].col, 2);
  EXPECT_EQ(toks[2].lit, "\n");
  EXPECT_EQ(toks[3].row, 2);
  EXPECT_EQ(toks[3].col, 1);

  Scanner s("\t\tx");
  s.Scan();
  s.Scan();
  Scanned t = s.Scan();
  EXPECT_EQ(t.tok, Token::kIdent);
  // A tab counts as one column, so two of them put x at column 3.
  EXPECT_EQ(t.pos.Col, 3);
  ASSERT_TRUE(t.pos.Tabs);
  EXPECT_EQ(t.pos.TabCount, 2u);
  // Only the first TabCount entries belong to the position; the shared list may grow beyond them.
  EXPECT_THAT(std::vector<int>(t.pos.Tabs->begin(), t.pos.Tabs->begin() + 2), testing::ElementsAre(1, 2));
}

TEST(Scanner, TemplateStringResume) {
  Scanner s("$\"a{x}b\"");
  Scanned t = s.Scan();
  EXPECT_EQ(t.tok, Token::kTemplateStringPart);
  EXPECT_EQ(t.lit, "\"a{");
  t = s.Scan();
  EXPECT_EQ(t.tok, Token::kIdent);
  t = s.Scan();
  EXPECT_EQ(t.tok, Token::kRBrace);
  // The `}` was already returned as a token of its own, yet the resumed part starts its literal
  // with it. The caller has to ask for the continuation right after that brace.
  t = s.Scan({.continueTemplateString = true, .rawTemplateString = false});
  EXPECT_EQ(t.tok, Token::kTemplateStringEnd);
  EXPECT_EQ(t.lit, "}b\"");
}

TEST(Scanner, EofRepeatsAtTextLength) {
  Scanner s("ab");
  EXPECT_EQ(s.Scan().tok, Token::kIdent);
  for (int i = 0; i < 3; ++i) {
    Scanned t = s.Scan();
    EXPECT_EQ(t.tok, Token::kEOF);
    EXPECT_EQ(t.pos.Offset, 2);
  }
}

TEST(Scanner, KeywordTables) {
  Scanner s("every");
  s.AddKeyword("every", Token::kEvery);
  EXPECT_EQ(s.Keyword("in"), Token::kIn);
  KeywordTable old;
  // Nothing has been scanned yet, so p, and later f, still stand at the start of the text; that is
  // why f can read `every` as a keyword at the end.
  Scanner p = s.WithoutKeywords(FutureKeywordTable(), &old);
  EXPECT_EQ(p.Keyword("every"), Token::kIdent);
  EXPECT_EQ(old.Lookup("every"), Token::kEvery);
  Scanner f = p.WithKeywords(FutureKeywordTable());
  EXPECT_EQ(f.Keyword("or"), Token::kOrKw);
  EXPECT_EQ(f.Scan().tok, Token::kEvery);
}

}  // namespace
}  // namespace pexo::ast::internal

namespace pexo::ast::internal {
namespace {

// Positions keep the tab columns they were handed even while a scanner, or a copy of it that went
// its own way, adds tabs to the row.
TEST(Scanner, TabColumnsOfCopies) {
  Scanner s("\tx\ty\tz");
  s.Scan();  // the first tab
  Position x = s.Scan().pos;
  // Taken after x. The original then moves on through the second tab and y, so the copy resumes
  // behind the end of the shared list and must still arrive at the same columns.
  Scanner copy = s;
  s.Scan();
  Position y = s.Scan().pos;
  copy.Scan();
  copy.Scan();
  copy.Scan();
  Position z = copy.Scan().pos;  // z, after a tab the copy read itself
  auto cols = [](const Position& p) { return std::vector<int>(p.Tabs->begin(), p.Tabs->begin() + p.TabCount); };
  EXPECT_THAT(cols(x), testing::ElementsAre(1));
  EXPECT_THAT(cols(y), testing::ElementsAre(1, 3));
  EXPECT_THAT(cols(z), testing::ElementsAre(1, 3, 5));
  // A line feed starts the next row's list.
  Scanner rows("\t\t\n\tx");
  Position on_row2;
  // The five tokens are tab, tab, line feed, tab and x; the position left over is that of x.
  for (int i = 0; i < 5; ++i) on_row2 = rows.Scan().pos;
  EXPECT_EQ(on_row2.Row, 2);
  EXPECT_THAT(cols(on_row2), testing::ElementsAre(1));
}

}  // namespace
}  // namespace pexo::ast::internal
