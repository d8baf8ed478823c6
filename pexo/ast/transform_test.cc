/*
 * Parses small policies or builds terms, transforms them with a callback that records or replaces
 * what it is offered, and inspects the result. Because nodes are edited in place, several tests
 * take pointers beforehand and compare identity as well as text. Some failure tests also look at
 * the tree afterwards, to see what was rewritten before the walk stopped.
 */
#include "pexo/ast/transform.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/parser.h"

namespace pexo::ast {
namespace {

using ::ostrel::HasMessage;
using ::ostrel::IsOk;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A parse failure is
// recorded and null comes back, so callers must test the result before using it.
ModulePtr MustParse(std::string_view text) {
  auto m = ParseModule("x.lirra", text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

// The call's terms are the operator, x and y, which gives three calls and puts x at index 1. The
// term of x receives a new value through SetValue, so its pointer stays equal.
TEST(TransformVars, RewritesInPlace) {
  auto b = ParseBody("x = y");
  ASSERT_TRUE(b.has_value());
  const ExprPtr e = (**b)[0];
  const TermPtr lhs = (*e->CallTerms())[1];
  int calls = 0;
  auto r = TransformVars(AnyNode(*b), [&](const Rc<Var>& v) -> ostrel::Result<ValuePtr> {
    ++calls;
    if (v->name() == "x") return ValuePtr(Number::New("1"));
    return ValuePtr(v);
  });
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((**b).String(), "1 = y");
  // The same expression and term objects; the operator's variable was offered too.
  EXPECT_EQ((**b)[0], e);
  EXPECT_EQ((*e->CallTerms())[1], lhs);
  EXPECT_EQ(calls, 3);
}

// In the first case the variables in the package path and the head's reference become references
// without complaint, since term slots take any value; the name p is the first slot that insists on
// a variable. In the second, y sits in a term slot, which refuses nothing.
TEST(TransformVars, KindMismatchesNameBothKinds) {
  struct Case {
    std::string_view text;
    bool to_ref;  // every variable becomes a reference (of a string, so the walk into it ends); otherwise
                  // y becomes nothing
    std::string_view want;
  };
  const Case kCases[] = {
      {"package a\np := 1", true, "illegal transform: Var != Ref"},  // at the head's name
      {"package a\np if { y }", false, "illegal transform: Var != <nil>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto m = MustParse(c.text);
    ASSERT_NE(m, nullptr);
    auto r = TransformVars(AnyNode(m), [&](const Rc<Var>& v) -> ostrel::Result<ValuePtr> {
      if (c.to_ref) return ValuePtr(NewRef({StringTerm(v->name())}));
      if (v->name() == "y") return ValuePtr();
      return ValuePtr(v);
    });
    EXPECT_THAT(r, HasMessage(c.want));
    // The tree stays whole after the failure: it still prints.
    EXPECT_FALSE(String(*m).empty());
  }
}

// The null answer is limited to y because the variable in the import path is offered too, and a
// term slot would fail on it.
TEST(TransformVars, AbsentAliasEmptiesIt) {
  auto m = MustParse("package a\nimport data.foo as y\n");
  ASSERT_NE(m, nullptr);
  auto r = TransformVars(AnyNode(m), [&](const Rc<Var>& v) -> ostrel::Result<ValuePtr> {
    if (v->name() == "y") return ValuePtr();
    return ValuePtr(v);
  });
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(m->Imports[0]->Alias, "");
}

// The answer for q is an expression, which is walked before the slot refuses it. The number in q's
// head lies outside that expression and so stays 2.
TEST(Transform, WrongKindInRuleListKeepsTheOldRule) {
  auto m = MustParse("package a\np := 1\nq := 2\nr := 3\n");
  ASSERT_NE(m, nullptr);
  const RulePtr q = m->Rules[1];
  auto cb = [&](const AnyNode& n) -> ostrel::Result<AnyNode> {
    if (const RulePtr* r = std::get_if<RulePtr>(&n); r != nullptr && *r == q) return AnyNode(q->Body[0]);
    if (const ValuePtr* v = std::get_if<ValuePtr>(&n); v != nullptr && (*v)->As<Number>() != nullptr) {
      return AnyNode(ValuePtr(Number::New("9")));
    }
    return n;
  };
  GenericTransformer t(cb);
  auto r = Transform(t, AnyNode(m));
  EXPECT_THAT(r, HasMessage("illegal transform: Rule != Expr"));
  // Rules before the failure are rewritten; the failing one and those after it are as they were.
  EXPECT_EQ(m->Rules[0]->Head->Value->String(), "9");
  EXPECT_EQ(m->Rules[1], q);
  EXPECT_EQ(m->Rules[1]->Head->Value->String(), "2");
  EXPECT_EQ(m->Rules[2]->Head->Value->String(), "3");
}

// The new term around x is not entered, so x is not offered again and the walk ends with the kind
// error.
TEST(Transform, TermGivesValueAndTermAnswerIsNoValue) {
  auto t = ParseTerm("[1, x]");
  ASSERT_TRUE(t.has_value());
  auto ident = [](const AnyNode& n) -> ostrel::Result<AnyNode> { return n; };
  GenericTransformer id(ident);
  auto r = Transform(id, AnyNode(*t));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(std::get_if<ValuePtr>(&*r), nullptr);

  auto to_term = [](const AnyNode& n) -> ostrel::Result<AnyNode> {
    if (const ValuePtr* v = std::get_if<ValuePtr>(&n); v != nullptr && (*v)->As<Var>() != nullptr) {
      return AnyNode(NewTerm(*v));
    }
    return n;
  };
  GenericTransformer bad(to_term);
  EXPECT_THAT(Transform(bad, AnyNode(*t)), HasMessage("illegal transform: Var != Term"));
}

// The source lists "b" first, but the walk follows sorted keys. "k": 2 is inserted for "a", then
// "b" overwrites it with 1.
TEST(Transform, ObjectsRebuiltInKeyOrder) {
  auto t = ParseTerm(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(t.has_value());
  std::string order;
  auto cb = [&](const AnyNode& n) -> ostrel::Result<AnyNode> {
    if (const ValuePtr* v = std::get_if<ValuePtr>(&n); v != nullptr && (*v)->As<StringValue>() != nullptr) {
      order += (*v)->String();
      return AnyNode(ValuePtr(StringValue::New("k")));  // both keys become equal
    }
    return n;
  };
  GenericTransformer tr(cb);
  auto r = Transform(tr, AnyNode(*t));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(order, R"("a""b")");
  EXPECT_EQ(std::get<ValuePtr>(*r)->String(), R"({"k": 1})");  // the value of "b" remains
}

// The four variables are y, ys, the name of the > operator and y in the body. x and xs are not
// offered separately, as they sit inside the SomeDecl.
TEST(Transform, SomeOfferedWholeEveryOpened) {
  auto b = ParseBody("some x in xs; every y in ys { y > 0 }");
  ASSERT_TRUE(b.has_value());
  std::vector<std::string> offered;
  auto cb = [&](const AnyNode& n) -> ostrel::Result<AnyNode> {
    offered.push_back(std::string(AnyNodeKindName(n)));
    return n;
  };
  GenericTransformer t(cb);
  ASSERT_TRUE(Transform(t, AnyNode(*b)).has_value());
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "SomeDecl"), 1);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "Every"), 0);
  // The every's key-less value, domain and body are transformed: y, ys and the comparison's terms.
  EXPECT_GE(std::count(offered.begin(), offered.end(), "Var"), 4);
}

// The callback matches on text, and the array prints differently from "1", so just the second
// element gets another value. The first keeps its value and still moves to a fresh term.
TEST(Transform, InternedTermsAreNeverWritten) {
  const TermPtr one = IntNumberTerm(1);
  ASSERT_TRUE(one->IsImmortal());
  auto arr = NewTerm(NewArray({IntNumberTerm(7), one}));
  auto cb = [](const AnyNode& n) -> ostrel::Result<AnyNode> {
    if (const ValuePtr* v = std::get_if<ValuePtr>(&n); v != nullptr && (*v)->String() == "1") {
      return AnyNode(ValuePtr(Number::New("2")));
    }
    return n;
  };
  GenericTransformer t(cb);
  auto r = Transform(t, AnyNode(arr));
  ASSERT_TRUE(r.has_value());
  const auto* out = std::get<ValuePtr>(*r)->As<Array>();
  // Fresh terms stand where the shared ones stood, also where the value did not change.
  EXPECT_NE(out->Elem(0).get(), IntNumberTerm(7).get());
  EXPECT_EQ(out->Elem(0)->String(), "7");
  EXPECT_NE(out->Elem(1).get(), one.get());
  EXPECT_EQ(out->Elem(1)->String(), "2");
  EXPECT_EQ(one->String(), "1");
  EXPECT_EQ(IntNumberTerm(1)->String(), "1");
}

// The callback returns its argument, so the walk enters the same outer comprehension and reaches
// the inner one in its body: two calls, outer first.
TEST(TransformComprehensions, NestedOnesOfferedToo) {
  auto t = ParseTerm("[x | x := [y | y := 1][0]]");
  ASSERT_TRUE(t.has_value());
  int seen = 0;
  auto r = TransformComprehensions(AnyNode(*t), [&](const ValuePtr& v) -> ostrel::Result<ValuePtr> {
    ++seen;
    return v;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace pexo::ast
