/*
 * Checks the JSON form of the plan in both directions. FullPolicy builds a large policy around
 * testutil::EveryKind; the round trip writes it, reads it back and writes it again, so a loss in
 * the reader shows as a difference between two texts. The other tests pin the output for small
 * nodes, the leniency of the reader and the errors for input it must refuse. Expected texts are
 * exact in member order and wording, so changing either in the writer or the reader fails here.
 */
#include "pexo/ir/json.h"

#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ir/testutil.h"
#include "pexo/types/types.h"

namespace pexo::ir {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;
using ::testing::HasSubstr;

// A policy with every container filled and one statement of every kind.
Policy FullPolicy() {
  Policy p;
  p.Static = std::make_unique<Static>();
  // The second string holds characters that the writer escapes, so the round trip covers escaping
  // and unescaping.
  p.Static->Strings = {{"result"}, {"<tag> & \u2028"}, {"1.5"}};
  p.Static->BuiltinFuncs = {
      {"count", types::NewFunction({types::AnyType()}, types::NumberType())},
      {"custom.void", types::NewFunction({types::StringType()}, nullptr)},
  };
  p.Static->Files = {{"a.lirra"}, {"<query>"}};
  p.Plans = std::make_unique<Plans>();
  auto plan = std::make_unique<Plan>();
  plan->Name = "eval";
  plan->Blocks.push_back(testutil::EveryKind());
  // An empty block must come back as an empty block and not drop out of the list, which would
  // renumber the blocks after it.
  plan->Blocks.push_back(std::make_unique<Block>());
  p.Plans->push_back(std::move(plan));
  p.Funcs = std::make_unique<Funcs>();
  auto f = std::make_unique<Func>();
  f->Name = "g0.data.p";
  f->Params = {Local(0), Local(1)};
  f->Return = Local(2);
  f->Blocks.push_back(testutil::EveryKind());
  f->Path = {"g0", "p"};
  p.Funcs->push_back(std::move(f));
  auto g = std::make_unique<Func>();  // no path: the member is left out
  g->Name = "g1.data.q";
  g->Params = {Local(0)};
  p.Funcs->push_back(std::move(g));
  UnplannedRule r;
  r.Path = "data.p.q";
  r.Location.emplace();
  r.Location->SetLocation(0, 3, 1, "a.lirra", "q := 1");
  p.UnplannedRules.push_back(std::move(r));
  p.UnplannedRules.push_back({"data.p.r", std::nullopt});
  return p;
}

TEST(PlanJSON, RoundTripKeepsEveryStatementKindAndField) {
  Policy p = FullPolicy();
  std::string text = MarshalJSON(p);
  Policy back;
  ASSERT_THAT(UnmarshalJSON(text, &back), IsOk());
  // Comparing the two texts covers the whole tree without an equality operator on Policy. A field
  // lost in reading would be written with its default value the second time.
  EXPECT_EQ(MarshalJSON(back), text);

  const Block& b = *(*back.Plans)[0]->Blocks[0];
  ASSERT_EQ(b.Stmts.size(), static_cast<size_t>(kStmtKinds));
  for (int k = 0; k < kStmtKinds; ++k) {
    EXPECT_EQ(b.Stmts[k]->kind(), static_cast<StmtKind>(k));
    // EveryKind puts statement k on row k + 1 at column 2 with the text "text", so the end column
    // is 2 + 4 = 6 for all of them. The end has members of its own and so survives although the
    // text does not.
    EXPECT_EQ(b.Stmts[k]->GetLocation().Row, k + 1);
    EXPECT_EQ(b.Stmts[k]->GetLocation().EndCol, 6);
    // Texts and file names stay in memory only.
    EXPECT_EQ(b.Stmts[k]->GetLocation().Text, "");
    EXPECT_EQ(b.Stmts[k]->GetLocation().file, "");
  }
  EXPECT_EQ(back.Static->BuiltinFuncs[0].Decl->String(), p.Static->BuiltinFuncs[0].Decl->String());
  // A function without a result must read back with a null result, not with some default type.
  EXPECT_EQ(back.Static->BuiltinFuncs[1].Decl->Result(), nullptr);
  EXPECT_FALSE(back.UnplannedRules[1].Location.has_value());
  // An empty "blocks" list is still written as [], while the empty path is left out. "return" is 0
  // because FullPolicy sets no return local for this function.
  EXPECT_THAT(text, HasSubstr(R"({"name":"g1.data.q","params":[0],"return":0,"blocks":[]})"));
  // In a raw string the backslashes are literal, so this expects the six-character escapes in the
  // output and not the characters themselves.
  EXPECT_THAT(text, HasSubstr(R"({"value":"\u003ctag\u003e \u0026 \u2028"})"));
  EXPECT_THAT(text, HasSubstr(R"({"path":"data.p.r","location":null})"));
  // The end is derived from the text: "q := 1" has 6 characters and starts at column 1, which
  // gives end_col 7 on the same row.
  EXPECT_THAT(text, HasSubstr(R"({"path":"data.p.q","location":{"file":0,"col":1,"row":3,"end_col":7,"end_row":3}})"));
}

TEST(PlanJSON, WritesTheDocumentedShapes) {
  auto s = std::make_unique<AssignVarStmt>();
  s->Source = Local(3);
  s->Target = Local(4);
  s->SetLocation(0, 2, 5, "p.lirra", "x := y");
  Block b;
  b.Stmts.push_back(std::move(s));
  // "source" is an Operand and carries its type, while "target" is a plain Local and is written as
  // a bare number.
  EXPECT_EQ(MarshalJSON(b),
            R"({"stmts":[{"type":"AssignVarStmt","stmt":{"source":{"type":"local","value":3},"target":4,)"
            R"("file":0,"col":5,"row":2,"end_col":11,"end_row":2}}]})");

  MakeNumberRefStmt n;
  n.Index = 7;
  n.Target = Local(2);
  // This statement has a shape of its own: the location members come first, and the index is
  // written under both "index" and "Index". The reading cases for the same statement are in
  // ReadsLeniently.
  EXPECT_EQ(MarshalJSON(n), R"({"file":0,"col":0,"row":0,"end_col":0,"end_row":0,"index":7,"Index":7,"target":2})");

  EXPECT_EQ(MarshalJSON(Block()), R"({"stmts":[]})");
  // The absent containers and the empty list of unplanned rules are all left out, not written as
  // null.
  EXPECT_EQ(MarshalJSON(Policy()), "{}");
  EXPECT_EQ(MarshalJSON(Operand(Bool(true))), R"({"type":"bool","value":true})");
  EXPECT_EQ(MarshalJSON(Operand(StringIndex(9))), R"({"type":"string_index","value":9})");

  Static st;
  st.BuiltinFuncs = {{"plus", types::NewFunction({types::NumberType(), types::NumberType()}, types::NumberType())}};
  EXPECT_EQ(MarshalJSON(st), R"({"builtin_funcs":[{"name":"plus","decl":{"args":[{"type":"number"},{"type":"number"}],)"
                             R"("result":{"type":"number"},"type":"function"}}]})");
}

TEST(PlanJSON, ReadsLeniently) {
  Block b;
  // A null list is accepted and reads as an empty one.
  ASSERT_THAT(UnmarshalJSON(R"({"stmts":null})", &b), IsOk());
  EXPECT_TRUE(b.Stmts.empty());

  // Member names fall back to a case-insensitive match; unknown members are ignored.
  ASSERT_THAT(UnmarshalJSON(R"({"Stmts":[{"type":"DotStmt","stmt":{"SOURCE":{"type":"local","value":1},)"
                            R"("key":{"type":"string_index","value":0},"target":2,"extra":[1,2]}}]})",
                            &b),
              IsOk());
  const auto* dot = b.Stmts.at(0)->As<DotStmt>();
  ASSERT_NE(dot, nullptr);
  EXPECT_EQ(dot->Source, Operand(Local(1)));
  EXPECT_EQ(dot->Key, Operand(StringIndex(0)));
  EXPECT_EQ(dot->Target, Local(2));

  struct Case {
    std::string json;
    int64_t want;
  };
  // "Index" alone gives 7. With both spellings present "index" wins, so the second case gives 2.
  // With neither the field stays 0.
  const Case cases[] = {
      {R"({"Index":7,"target":1})", 7},
      {R"({"index":2,"Index":7})", 2},
      {R"({"target":1})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new statement for each case, since the last one expects the untouched default and a reused
    // statement would still hold 2.
    MakeNumberRefStmt n;
    ASSERT_THAT(UnmarshalJSON(c.json, &n), IsOk());
    EXPECT_EQ(n.Index, c.want);
  }

  Operand o;
  ASSERT_THAT(UnmarshalJSON(R"({"type":"bool","value":true})", &o), IsOk());
  EXPECT_EQ(o, Operand(Bool(true)));

  Policy p;
  // A null "static" leaves the pointer null, but a "plans" object whose inner list is null gives a
  // Plans that is present and empty.
  ASSERT_THAT(UnmarshalJSON(R"({"static":null,"plans":{"plans":null},"unplanned_rules":null})", &p), IsOk());
  EXPECT_EQ(p.Static, nullptr);
  ASSERT_NE(p.Plans, nullptr);
  EXPECT_TRUE(p.Plans->empty());
}

TEST(PlanJSON, RejectsWhatItCannotRead) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The numeric cases probe the field ranges: -1 is below uint32, 2147483648 is one above the
  // largest int32, and 1.5 is no integer. A statement without "type" is reported as the unknown
  // kind "", not as a missing member.
  const Case cases[] = {
      {R"({"stmts":[{"type":"GotoStmt","stmt":{}}]})", R"(unrecognized statement type "GotoStmt")"},
      {R"({"stmts":[{"stmt":{}}]})", R"(unrecognized statement type "")"},
      {R"({"stmts":[{"type":"NopStmt"}]})", R"(json: statement of type "NopStmt" has no "stmt")"},
      {R"({"stmts":[{"type":"IsArrayStmt","stmt":{"source":{"type":"float","value":1}}}]})",
       R"(unrecognized value type "float")"},
      {R"({"stmts":[{"type":"IsArrayStmt","stmt":{"source":{"type":"local"}}}]})",
       R"(json: operand of type "local" has no "value")"},
      {R"({"stmts":[{"type":"IsArrayStmt","stmt":{"source":{"type":"local","value":"3"}}}]})",
       R"(json: cannot unmarshal string into "value" of type int64)"},
      {R"({"stmts":[{"type":"BreakStmt","stmt":{"index":-1}}]})",
       R"(json: cannot unmarshal number -1 into "index" of type uint32)"},
      {R"({"stmts":[{"type":"MakeArrayStmt","stmt":{"capacity":2147483648}}]})",
       R"(json: cannot unmarshal number 2147483648 into "capacity" of type int32)"},
      {R"({"stmts":[{"type":"ResetLocalStmt","stmt":{"target":1.5}}]})",
       R"(json: cannot unmarshal number 1.5 into "target" of type int64)"},
      {R"({"stmts":[{"type":"BlockStmt","stmt":{"blocks":{}}}]})",
       R"(json: cannot unmarshal object into "blocks" of type []Block)"},
      {R"({"stmts":{}})", R"(json: cannot unmarshal object into "stmts" of type []Stmt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Block b;
    EXPECT_THAT(UnmarshalJSON(c.json, &b), HasMessage(c.message));
  }

  // Only the returned errors are checked below; after a failed read the contents of p mean
  // nothing.
  Policy p;
  EXPECT_THAT(UnmarshalJSON(R"({"static":{"builtin_funcs":[{"name":"x","decl":{"type":"string"}}]}})", &p),
              HasMessage("invalid type"));
  EXPECT_THAT(UnmarshalJSON(R"({"plans":)", &p), HasMessage("unexpected EOF"));
  // An error in a list element names the list's member and the element type, here "params" and
  // int64.
  EXPECT_THAT(UnmarshalJSON(R"({"funcs":{"funcs":[{"params":[true]}]}})", &p),
              HasMessage(R"(json: cannot unmarshal bool into "params" of type int64)"));
}

}  // namespace
}  // namespace pexo::ir
