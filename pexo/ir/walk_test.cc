/*
 * Tests the walker through two visitors: the Printer behind Pretty, whose output is compared as
 * text, and Recorder, which logs the order of Before, Visit and After. SmallPolicy gives a fixed
 * tree in which scans nest a block within a statement. EveryKind supplies a block with all
 * statement kinds to check that none of the nested blocks is passed over. The expected dumps are
 * exact, so a change in the String methods or in the field order of the plan types shows up here
 * as well.
 */
#include "pexo/ir/walk.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/core/testing.h"
#include "pexo/ir/testutil.h"

namespace pexo::ir {
namespace {

using ostrel::HasMessage;
using ::testing::ElementsAre;

// Two plans that differ only in name, so a test can stop at the first and see that the second is
// not reached. There are no builtins.
Policy SmallPolicy() {
  Policy p;
  p.Static = std::make_unique<Static>();
  p.Static->Strings = {{"x"}, {"y"}};
  p.Static->Files = {{"p.lirra"}};
  p.Plans = std::make_unique<Plans>();
  for (const char* name : {"a", "b"}) {
    auto plan = std::make_unique<Plan>();
    plan->Name = name;
    auto scan = std::make_unique<ScanStmt>();
    scan->Source = Local(0);
    scan->Key = Local(2);
    scan->Value = Local(3);
    auto rs = std::make_unique<ResultSetAddStmt>();
    rs->Value = Local(3);
    scan->Block = testutil::BlockOf(std::move(rs));
    plan->Blocks.push_back(testutil::BlockOf(std::move(scan)));
    p.Plans->push_back(std::move(plan));
  }
  // Present but empty, so it gets its own line in the dump, which an absent Funcs would not.
  p.Funcs = std::make_unique<Funcs>();
  return p;
}

TEST(Pretty, OneLinePerNodeIndentedByDepth) {
  MakeNullStmt s;
  s.Target = Local(5);
  // "null" has 4 characters and starts at column 7, hence EndCol 11 in the expected line.
  s.SetLocation(0, 3, 7, "p.lirra", "null");
  EXPECT_EQ(PrettyString(&s),
            "*ir.MakeNullStmt &{Target:Local<5> Location:{File:0 Col:7 Row:3 EndCol:11 EndRow:3 Text:null "
            "file:p.lirra}}\n");

  Policy p = SmallPolicy();
  std::ostringstream out;
  EXPECT_TRUE(Pretty(out, &p).has_value());
  // The file name p.lirra appears as a third StringConst after the two strings. Each scan is at
  // depth 4, its block at 5 and the statement inside at 6; the scan's own line shows that block
  // only as a summary.
  EXPECT_EQ(out.str(),
            "*ir.Policy Policy\n"
            "| *ir.Static Static (2 strings, 1 files)\n"
            "| | *ir.StringConst &{Value:x}\n"
            "| | *ir.StringConst &{Value:y}\n"
            "| | *ir.StringConst &{Value:p.lirra}\n"
            "| *ir.Plans &{Plans:[Plan a (1 blocks) Plan b (1 blocks)]}\n"
            "| | *ir.Plan Plan a (1 blocks)\n"
            "| | | *ir.Block Block (1 statements)\n"
            "| | | | *ir.ScanStmt &{Source:Local<0> Key:Local<2> Value:Local<3> Block:Block (1 statements) "
            "Location:{File:0 Col:0 Row:0 EndCol:0 EndRow:0 Text: file:}}\n"
            "| | | | | *ir.Block Block (1 statements)\n"
            "| | | | | | *ir.ResultSetAddStmt &{Value:Local<3> Location:{File:0 Col:0 Row:0 EndCol:0 EndRow:0 "
            "Text: file:}}\n"
            "| | *ir.Plan Plan b (1 blocks)\n"
            "| | | *ir.Block Block (1 statements)\n"
            "| | | | *ir.ScanStmt &{Source:Local<0> Key:Local<2> Value:Local<3> Block:Block (1 statements) "
            "Location:{File:0 Col:0 Row:0 EndCol:0 EndRow:0 Text: file:}}\n"
            "| | | | | *ir.Block Block (1 statements)\n"
            "| | | | | | *ir.ResultSetAddStmt &{Value:Local<3> Location:{File:0 Col:0 Row:0 EndCol:0 EndRow:0 "
            "Text: file:}}\n"
            "| *ir.Funcs Funcs (0 funcs)\n");
}

TEST(Pretty, ListsOperandsAndNestedLists) {
  CallStmt c;
  c.Func = "plus";
  c.Args = {Local(2), StringIndex(1), Bool(false)};
  c.Result = Local(4);
  // DumpLine involves no walk, so this checks the listing alone: a list of operands in brackets,
  // with each operand wrapped as {Value:...}.
  EXPECT_EQ(DumpLine(&c),
            "*ir.CallStmt &{Func:plus Args:[{Value:Local<2>} {Value:String<1>} {Value:Bool<false>}] "
            "Result:Local<4> Location:{File:0 Col:0 Row:0 EndCol:0 EndRow:0 Text: file:}}");
}

// Records the calls of the walk; fails Visit on the node whose line is `fail_on`.
class Recorder final : public Visitor {
 public:
  // An empty fail_on lets every Visit succeed.
  explicit Recorder(std::string fail_on = "") : fail_on_(std::move(fail_on)) {}
  void Before(Node n) override { calls.push_back("before " + TypeName(n)); }
  void After(Node n) override { calls.push_back("after " + TypeName(n)); }
  ostrel::Result<Visitor*> Visit(Node n) override {
    // Logged before the failure check, so the failing node still appears with its "visit".
    calls.push_back("visit " + TypeName(n));
    // Compares the whole line and not just the type, which allows failing on plan a while plan b
    // would pass.
    if (!fail_on_.empty() && DumpLine(n) == fail_on_) return ostrel::Unexpected(ostrel::Error("stop here"));
    // Declines the children of statements, so the walk does not enter the scans.
    if (std::holds_alternative<const Stmt*>(n)) return static_cast<Visitor*>(nullptr);
    return static_cast<Visitor*>(this);
  }
  std::vector<std::string> calls;

 private:
  std::string fail_on_;
};

TEST(Walk, StopsAtTheFirstErrorAndUnwindsWithAfter) {
  Policy p = SmallPolicy();
  // Fails in the middle of the tree, with Static already done and plan b and Funcs still to come.
  Recorder r("*ir.Plan Plan a (1 blocks)");
  EXPECT_THAT(Walk(r, &p), HasMessage("stop here"));
  // Plan a gets its After although its Visit failed, then Plans and Policy get theirs. Nothing is
  // logged for plan b or Funcs, not even a "before".
  EXPECT_THAT(r.calls, ElementsAre("before *ir.Policy", "visit *ir.Policy",  //
                                   "before *ir.Static", "visit *ir.Static",  //
                                   "before *ir.StringConst", "visit *ir.StringConst", "after *ir.StringConst",
                                   "before *ir.StringConst", "visit *ir.StringConst", "after *ir.StringConst",
                                   "before *ir.StringConst", "visit *ir.StringConst", "after *ir.StringConst",
                                   "after *ir.Static",                                     //
                                   "before *ir.Plans", "visit *ir.Plans",                  //
                                   "before *ir.Plan", "visit *ir.Plan", "after *ir.Plan",  //
                                   "after *ir.Plans", "after *ir.Policy"));
}

TEST(Walk, SkipsChildrenWhenVisitDeclinesAndAbsentNodes) {
  Policy p;  // no Static, Plans or Funcs
  Recorder r;
  EXPECT_TRUE(Walk(r, &p).has_value());
  // The three null containers leave no trace between the policy's "visit" and "after".
  EXPECT_THAT(r.calls, ElementsAre("before *ir.Policy", "visit *ir.Policy", "after *ir.Policy"));

  NotStmt n;  // a statement without its block
  Recorder r2;
  EXPECT_TRUE(Walk(r2, static_cast<const Stmt*>(&n)).has_value());
  EXPECT_THAT(r2.calls, ElementsAre("before *ir.NotStmt", "visit *ir.NotStmt", "after *ir.NotStmt"));
  // Recorder declines the children of statements, so it is this dump that reaches the null block:
  // the field reads <nil> and no line follows for the block.
  EXPECT_EQ(PrettyString(static_cast<const Stmt*>(&n)),
            "*ir.NotStmt &{Block:<nil> Location:{File:0 Col:0 Row:0 EndCol:0 EndRow:0 Text: file:}}\n");

  Recorder r3;
  // The cast picks the alternative of Node, as a bare nullptr names no type. A null root is
  // skipped like a null child and the walk succeeds.
  EXPECT_TRUE(Walk(r3, static_cast<const Block*>(nullptr)).has_value());
  EXPECT_TRUE(r3.calls.empty());
}

TEST(Walk, VisitsTheBlocksOfEveryStatementThatHoldsOne) {
  BlockPtr b = testutil::EveryKind();
  std::string dump = PrettyString(b.get());
  // Statement lines at depth 1; the blocks of BlockStmt (2), ScanStmt, NotStmt and WithStmt at depth 2,
  // with their own statements at depth 3.
  size_t depth2 = 0, depth3 = 0;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    // The longer prefix has to be tested first, because a line at depth 3 also starts with "| | ".
    // Lines at depth 1 match neither prefix.
    if (line.rfind("| | | ", 0) == 0) {
      ++depth3;
    } else if (line.rfind("| | ", 0) == 0) {
      ++depth2;
    }
  }
  // BlockStmt has two blocks and ScanStmt, NotStmt and WithStmt one each: 2 + 1 + 1 + 1 = 5.
  EXPECT_EQ(depth2, 5u);
  // One less than the blocks, since EveryKind leaves the first block of BlockStmt empty and puts a
  // single statement in each of the others.
  EXPECT_EQ(depth3, 4u);
}

}  // namespace
}  // namespace pexo::ir
