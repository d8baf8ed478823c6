/*
 * Pins down the manifest expression language from text to result: the token stream, then the
 * relations and permissions built from it, then the wording and sentinels of failures. The parse
 * tests go through the two public entry points, so lexing and parsing are exercised together
 * there. Expected errors are whole messages, so a change in the wording, the quoted input or the
 * number of errors fails a test.
 */
#include "internal/azm/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrel::azm {
namespace {

// Wraps a text in the form that a list of exactly one error prints: a count line, a tabbed bullet
// and a blank line. Comparing against it also proves that no second error was reported.
std::string OneError(const std::string& text) { return "1 error occurred:\n\t* " + text + "\n\n"; }

// An ID needs at least two characters and can't end in '-' or '_'. So "viewer-banned" is one
// token, "owner- banned" gives up its '-' as a minus, "owner_" leaves '_' as an error token, and a
// lone "a" is an error.
TEST(Lex, TokenTypesAndPositions) {
  struct Case {
    std::string in;
    std::vector<int> types;
  } cases[] = {
      {"viewer-banned", {kTokID, kTokEOF}},
      {"owner - banned", {kTokID, kTokMinus, kTokID, kTokEOF}},
      {"owner -banned", {kTokID, kTokMinus, kTokID, kTokEOF}},
      {"owner- banned", {kTokID, kTokMinus, kTokID, kTokEOF}},
      {"owner_", {kTokID, kTokError, kTokEOF}},
      {"a", {kTokError, kTokEOF}},
      {"p1->q1", {kTokID, kTokArrow, kTokID, kTokEOF}},
      {"p->q", {kTokError, kTokArrow, kTokError, kTokEOF}},
      {"a1|b2&c3#d4:*",
       {kTokID, kTokPipe, kTokID, kTokAmp, kTokID, kTokHash, kTokID, kTokColon, kTokAsterisk, kTokEOF}},
      {"(x1)\v", {kTokError, kTokID, kTokError, kTokError, kTokEOF}},
      {"\xc3\xa9t\xc3\xa9", {kTokError, kTokError, kTokError, kTokEOF}},
      {" \t\r\n\f", {kTokEOF}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& t : Lex(c.in)) got.push_back(t.type);
    EXPECT_EQ(got, c.types) << c.in;
  }
  // Six tokens: user, |, gr, the accented letter, x1 and the end of input. The newline restarts
  // the column, and the two spaces after it put gr at 2.
  auto toks = Lex("user |\n  gr\xc3\xa9 x1");
  ASSERT_EQ(toks.size(), 6u);
  EXPECT_EQ(toks[2].text, "gr");
  EXPECT_EQ(toks[2].line, 2);
  EXPECT_EQ(toks[2].column, 2);
  EXPECT_EQ(toks[3].text, "\xc3\xa9");
  EXPECT_EQ(toks[3].column, 4);
  EXPECT_EQ(toks[4].column, 6);  // the two-byte character counts as one code point
  // Dropped white space takes no index, so the end token's index is its place in the returned
  // vector.
  EXPECT_EQ(toks[5].index, 5);
}

TEST(ParseRelation, Accepts) {
  auto refs = ParseRelation("user | group#member | org:*");
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, (RelationRefs{{"user", ""}, {"group", "member"}, {"org", "*"}}));
  EXPECT_EQ(*ParseRelation("org : *"), *ParseRelation("org:*"));
  EXPECT_EQ(*ParseRelation("user\n|\ngroup # member\n"), (RelationRefs{{"user", ""}, {"group", "member"}}));
  // Duplicates are kept, not merged.
  EXPECT_EQ(*ParseRelation("user | user"), (RelationRefs{{"user", ""}, {"user", ""}}));
}

TEST(ParsePermission, Accepts) {
  auto p = ParsePermission("viewer");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->IsUnion());
  // A lone name has no operator and becomes a union of one term.
  EXPECT_EQ(p->union_->size(), 1u);
  EXPECT_EQ((*p->union_)[0].rel_or_perm, "viewer");

  p = ParsePermission("parent->viewer");
  ASSERT_TRUE(p.has_value());
  // The name left of the arrow goes to base, the one right of it to rel_or_perm.
  EXPECT_EQ((*p->union_)[0].base, "parent");
  EXPECT_EQ((*p->union_)[0].rel_or_perm, "viewer");

  p = ParsePermission("owner & editor & viewer");
  ASSERT_TRUE(p.has_value() && p->IsIntersection());
  std::vector<std::string> names;
  // A chain of '&' gives one flat list in source order, not nested pairs.
  for (const auto& t : *p->intersection) names.push_back(t.rel_or_perm);
  EXPECT_EQ(names, (std::vector<std::string>{"owner", "editor", "viewer"}));

  // A space on either side of '-' is enough to make it an operator; with none, the ID takes it in,
  // as in "owner-banned" below.
  for (const char* ex : {"owner - banned", "owner -banned", "owner- banned"}) {
    p = ParsePermission(ex);
    ASSERT_TRUE(p.has_value() && p->IsExclusion()) << ex;
    EXPECT_EQ(p->exclusion->include->rel_or_perm, "owner");
    EXPECT_EQ(p->exclusion->exclude->rel_or_perm, "banned");
  }

  p = ParsePermission("owner-banned");
  ASSERT_TRUE(p.has_value() && p->IsUnion());
  EXPECT_EQ((*p->union_)[0].rel_or_perm, "owner-banned");

  p = ParsePermission("a1 | b1->c1 | d2");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->union_->size(), 3u);
  // Parsing leaves subject_types empty; an arrow term counts as one of the three above.
  EXPECT_TRUE(p->subject_types.empty());
}

// The quoted input keeps its white space and newlines, but "no viable alternative" joins the token
// texts, so "owner viewer" shows as 'ownerviewer'. In the "identifier expected" cases only the
// first character of the extra token is quoted: 'e' for "extra".
TEST(Parse, ErrorTexts) {
  struct Case {
    bool relation;
    std::string in;
    std::string want;
  } cases[] = {
      {true, "user & group", "unexpected '&' in 'user & group'. expected {<EOF>, '|'}: invalid expression"},
      {true, "user extra", "unexpected 'e' in 'user extra': identifier expected"},
      {true, "a", "unexpected 'a' in 'a'. expected ID: invalid expression"},
      {true, "user:", "missing '*' at '<EOF>': parse error"},
      {true, "group#", "missing ID at '<EOF>': parse error"},
      {true, "group->member", "unexpected '->' in 'group->member'. expected {<EOF>, '|'}: invalid expression"},
      {true, "", "unexpected '<EOF>' in ''. expected ID: invalid expression"},
      {true, "user |", "unexpected '<EOF>' in 'user |'. expected ID: invalid expression"},
      {true, "user | group\nextra", "unexpected 'e' in 'user | group\nextra': identifier expected"},
      {true, "user | (", "unexpected '(' in 'user | ('. expected ID: invalid expression"},
      {true, "user\v", "unexpected '\v' in 'user\v': identifier expected"},
      {false, "owner & viewer | editor",
       "unexpected '|' in 'owner & viewer | editor'. expected <EOF>: invalid expression"},
      {false, "owner - viewer - editor",
       "unexpected '-' in 'owner - viewer - editor'. expected <EOF>: invalid expression"},
      {false, "owner |", "unexpected '<EOF>' in 'owner |'. expected ID: invalid expression"},
      {false, "group#member", "no viable alternative at input 'group#': parse error"},
      {false, "owner viewer", "no viable alternative at input 'ownerviewer': parse error"},
      {false, "parent->", "no viable alternative at input 'parent->': parse error"},
      {false, "", "unexpected '<EOF>' in ''. expected ID: invalid expression"},
      {false, "a", "unexpected 'a' in 'a'. expected ID: invalid expression"},
      {false, "user:*", "no viable alternative at input 'user:': parse error"},
      {false, "a1 | b1->", "missing ID at '<EOF>': parse error"},
      {false, "owner & viewer |", "unexpected '|' in 'owner & viewer |': identifier expected"},
  };
  for (const auto& c : cases) {
    auto err = c.relation ? ParseRelation(c.in).error() : ParsePermission(c.in).error();
    EXPECT_EQ(err.message(), OneError(c.want)) << c.in;
  }
}

// An offending token as long as a manifest allows is reported like a short one (its text is not fed
// to anything that recurses per character).
TEST(Parse, LongOffendingToken) {
  const std::string id(200000, 'a');
  // The long name is a valid ID standing where '*' must be, so it appears twice in the message: as
  // the token and within the input.
  EXPECT_EQ(ParseRelation("user:" + id).error().message(),
            OneError("unexpected '" + id + "' in 'user:" + id + "'. expected '*': invalid expression"));
}

TEST(Parse, ErrorsWrapTheSentinels) {
  EXPECT_TRUE(Is(ParseRelation("user & group").error(), ErrExpression()));
  EXPECT_TRUE(Is(ParseRelation("user extra").error(), ErrIdentifier()));
  EXPECT_TRUE(Is(ParsePermission("group#member").error(), ErrSyntax()));
  // The negative check shows that the sentinels are told apart.
  EXPECT_FALSE(Is(ParsePermission("group#member").error(), ErrExpression()));
}

TEST(Parse, DiagnosticsVariableChangesNothing) {
  for (const char* v : {"1", "0", "yes"}) {
    // The last argument overwrites the value left by the previous round.
    setenv("AZM_DIAGNOSTICS", v, 1);
    EXPECT_TRUE(ParsePermission("a1 | b1").has_value());
    EXPECT_EQ(ParsePermission("owner |").error().message(),
              OneError("unexpected '<EOF>' in 'owner |'. expected ID: invalid expression"));
  }
  // The checks in the loop are all EXPECT, which don't return early, so this cleanup is reached
  // even when one fails.
  unsetenv("AZM_DIAGNOSTICS");
}

}  // namespace
}  // namespace ostrel::azm
