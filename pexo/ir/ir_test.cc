/*
 * Checks how locations compute their end, the text forms of IR nodes, and the lookups between
 * kinds, names and objects. The tests build nodes by hand and compare exact strings or field
 * values, so a change to a format or a registered name shows up here. No state passes between the
 * tests.
 */
#include "pexo/ir/ir.h"

#include <gtest/gtest.h>

#include <set>

namespace pexo::ir {
namespace {

TEST(Location, EndFollowsTheText) {
  struct Case {
    int64_t row, col;
    std::string text;
    int64_t end_row, end_col;
  };
  const Case cases[] = {
      {2, 5, "", 2, 5},              // no text: ends where it starts
      {2, 5, "abc", 2, 8},           // one row: just after the last character
      {2, 5, "ab\ncde", 3, 4},       // after a line feed the column restarts at 1
      {4, 9, "x\n", 5, 1},           // a trailing line feed ends on the next row
      {1, 1, "h\xc3\xa9llo", 1, 6},  // UTF-8 characters, not bytes
      {1, 1,
       "a\xff"
       "b",
       1, 4},  // a byte that starts no character counts as one
      {int64_t{1} << 40, int64_t{1} << 40, "ab", int64_t{1} << 40, (int64_t{1} << 40) + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Location l;
    l.SetLocation(3, c.row, c.col, "p.lirra", c.text);
    EXPECT_EQ(l.File, 3);
    EXPECT_EQ(l.Row, c.row);
    EXPECT_EQ(l.Col, c.col);
    // End() gives the row first, then the column. For "ab\ncde" from row 2, column 5, the line
    // feed moves to row 3, column 1, and three characters lead to column 4.
    EXPECT_EQ(l.End(), std::make_pair(c.end_row, c.end_col));
    EXPECT_EQ(l.file, "p.lirra");
    EXPECT_EQ(l.Text, c.text);
  }
}

TEST(Stmt, SetLocationReplacesTheWholeLocation) {
  MakeNullStmt s;
  s.SetLocation(1, 2, 3, "a", "xyz");
  // The first call leaves an end of row 2, column 6. The second has no text, so its end must be
  // its own start, 7 and 1, with nothing kept from before.
  s.SetLocation(0, 7, 1, "", "");
  const Location& l = s.GetLocation();
  EXPECT_EQ(l.File, 0);
  EXPECT_EQ(l.Row, 7);
  EXPECT_EQ(l.Col, 1);
  EXPECT_EQ(l.End(), std::make_pair(int64_t{7}, int64_t{1}));
  EXPECT_EQ(l.file, "");
  EXPECT_EQ(l.Text, "");
}

TEST(TextForms, OfNodesAndOperands) {
  Func f;
  f.Name = "g0.data.x";
  f.Params = {Local(0), Local(1)};
  for (int i = 0; i < 3; ++i) f.Blocks.push_back(std::make_unique<Block>());
  f.Path = {"g0", "data", "x"};
  EXPECT_EQ(f.String(), "g0.data.x (2 params: [Local<0> Local<1>], 3 blocks, path: [g0 data x])");

  Static st;
  st.Strings = {{"a"}, {"b"}};
  st.Files = {{"p.lirra"}};
  EXPECT_EQ(st.String(), "Static (2 strings, 1 files)");

  Plan p;
  p.Name = "eval";
  p.Blocks.push_back(std::make_unique<Block>());
  EXPECT_EQ(p.String(), "Plan eval (1 blocks)");

  Funcs fs;
  EXPECT_EQ(fs.String(), "Funcs (0 funcs)");
  EXPECT_EQ(Policy().String(), "Policy");

  Block b;
  b.Stmts.push_back(std::make_unique<NopStmt>());
  EXPECT_EQ(b.String(), "Block (1 statements)");

  BlockStmt bs;
  bs.Blocks.push_back(std::make_unique<Block>());
  bs.SetLocation(0, 3, 7, "p.lirra", "null");
  // The location prints as file, column, row, end column, end row, text and file name. Four
  // characters from column 7 give the end column 11.
  EXPECT_EQ(bs.String(), "BlockStmt (1 blocks) &{0 7 3 11 3 null p.lirra}");

  EXPECT_EQ(String(Local(4)), "Local<4>");
  EXPECT_EQ(String(StringIndex(2)), "String<2>");
  EXPECT_EQ(String(Bool(true)), "Bool<true>");
  EXPECT_EQ(typeHint(Local(4)), "local");
  EXPECT_EQ(typeHint(StringIndex(2)), "string_index");
  EXPECT_EQ(typeHint(Bool(false)), "bool");
}

TEST(Registries, NameEveryKindOnce) {
  std::set<std::string_view> names;
  // Walks the kinds by number, which needs them to run from 0 to kStmtKinds - 1 without gaps. A
  // name must lead back to the kind it came from.
  for (int k = 0; k < kStmtKinds; ++k) {
    auto kind = static_cast<StmtKind>(k);
    std::string_view name = StmtKindName(kind);
    names.insert(name);
    StmtPtr s = NewStmt(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->kind(), kind) << name;
    // VisitStmt hands out the statement as its own kind.
    EXPECT_EQ(VisitStmt(*s, [](auto& st) { return std::remove_cvref_t<decltype(st)>::kKind; }), kind);
  }
  // The set drops duplicates, so a full count proves that no two kinds share a name.
  EXPECT_EQ(names.size(), static_cast<size_t>(kStmtKinds));
  EXPECT_EQ(StmtKindName(StmtKind::kReturnLocalStmt), "ReturnLocalStmt");
  EXPECT_EQ(StmtKindName(StmtKind::kResultSetAddStmt), "ResultSetAddStmt");
  // An unknown name gives a null pointer, not a default statement.
  EXPECT_EQ(NewStmt("Stmt"), nullptr);
  EXPECT_EQ(NewStmt("callstmt"), nullptr);

  EXPECT_TRUE(std::holds_alternative<Local>(*NewVal("local")));
  EXPECT_TRUE(std::holds_alternative<Bool>(*NewVal("bool")));
  EXPECT_TRUE(std::holds_alternative<StringIndex>(*NewVal("string_index")));
  EXPECT_FALSE(NewVal("string").has_value());
}

}  // namespace
}  // namespace pexo::ir
