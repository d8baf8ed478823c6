/*
 * Checks Filter on small hand-built traces. Ev makes each event, with a letter choosing the kind
 * of its node; Filter returns the accepted events with the entries leading to them; Ops flattens
 * that result to strings, so one comparison covers order, query id and message.
 */
#include "pexo/topdown/lineage/lineage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pexo::topdown::lineage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Events store the addresses of these globals, so the nodes outlive every trace built by Ev.
ast::Rule kRule;
ast::Body kBody;
ast::Expr kExpr;

Event Ev(std::string_view op, uint64_t qid, uint64_t parent, char node, std::string msg = "") {
  Event e;
  e.Op = std::string(op);
  e.QueryID = qid;
  e.ParentID = parent;
  e.Message = std::move(msg);
  if (node == 'r') e.Node = &kRule;
  if (node == 'b') e.Node = &kBody;
  if (node == 'e') e.Node = &kExpr;
  return e;
}

// Writes op:id and adds the message when there is one, so a Note in query 2 saying first becomes
// Note:2:first.
std::vector<std::string> Ops(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events)
    out.push_back(e.Op + ":" + std::to_string(e.QueryID) + (e.Message.empty() ? "" : ":" + e.Message));
  return out;
}

TEST(Lineage, NotesCarryTheirEnclosingRuleAndBody) {
  const std::vector<Event> trace = {
      Ev(EnterOp, 0, 0, 'b'),                                   // the query
      Ev(EvalOp, 0, 0, 'e'),           Ev(EnterOp, 1, 0, 'r'),  // a rule called from the query
      Ev(EnterOp, 2, 1, 'b'),                                   // the rule's body
      Ev(EvalOp, 2, 1, 'e'),           Ev(NoteOp, 2, 1, 'e', "first"),
      Ev(NoteOp, 2, 1, 'e', "second"),  // nothing new was entered: the note alone
      Ev(FailOp, 2, 1, 'e'),           Ev(RedoOp, 2, 1, 'b'),
      Ev(NoteOp, 2, 1, 'e', "third"),  // the body was redone: it is shown again
      Ev(EnterOp, 3, 0, 'e'),          // expressions are never entries
      Ev(NoteOp, 3, 0, 'e', "fourth"),
  };
  EXPECT_THAT(Ops(Filter(trace, Notes)), ElementsAre("Enter:0", "Enter:1", "Enter:2", "Note:2:first", "Note:2:second",
                                                     "Redo:2", "Note:2:third", "Note:3:fourth"));
  // Redo:2 is absent because the redo comes after the one Fail event in the trace.
  EXPECT_THAT(Ops(Filter(trace, Fails)), ElementsAre("Enter:0", "Enter:1", "Enter:2", "Fail:2"));
  EXPECT_THAT(Filter(trace, [](const Event&) { return false; }), IsEmpty());
}

// Query 5 names itself as parent, so the walk must stop at its Enter event instead of repeating
// it.
TEST(Lineage, QueryThatIsItsOwnParentEnds) {
  const std::vector<Event> trace = {Ev(EnterOp, 5, 5, 'b'), Ev(NoteOp, 5, 5, 'e', "n")};
  EXPECT_THAT(Ops(Filter(trace, Notes)), ElementsAre("Enter:5", "Note:5:n"));
}

}  // namespace
}  // namespace pexo::topdown::lineage
