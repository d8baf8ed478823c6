/*
 * Exercises custom built-ins by running whole queries against an empty store and checking
 * bindings, errors and how often the implementation ran. Registrations are process-wide and
 * outlast the test that makes them, and several implementations capture that test's locals by
 * reference, so a registered name belongs to one test and must not be called from another.
 * Counters tell a memo replay from a fresh run, which the results alone could not show.
 */
#include "pexo/lirra/function.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/core/membudget.h"
#include "pexo/ast/scalars.h"
#include "pexo/lirra/testutil.h"

namespace pexo::lirra {
namespace {

using ::testing::HasSubstr;
using testutil::Compile;
using testutil::Json;
using testutil::StoreOf;

// Builds a declaration with the given number of operands, all of any type; with result false the
// result type is null.
std::shared_ptr<const types::Function> Fn(size_t args, bool result = true) {
  return types::NewFunction(std::vector<types::TypePtr>(args, types::AnyType()), result ? types::AnyType() : nullptr);
}

// Builds a new query object for each call, so no memo entry carries over from an earlier one.
// Process-wide functions named in the query must be registered before this runs.
ostrel::Result<ResultSet> EvalOnce(const std::string& query, std::vector<Option> extra = {}) {
  extra.push_back(Store(StoreOf("{}")));
  extra.push_back(Query(query));
  return New(extra)->Eval(ostrel::Context());
}

// The end of the caller's context during an evaluation stops it; the next evaluations on the thread
// (which reuse the cancel handle) run, also after the context of a finished one ends.
TEST(CustomBuiltins, ContextEndedDuringEvaluationCancelsOnlyThatEvaluation) {
  // Empty until the query is prepared, so an earlier call of the function would cancel nothing.
  std::function<void()> stop;
  RegisterBuiltin1(Function{"canceltest.stop", "", Fn(1), true, false},
                   [&](const topdown::BuiltinContext&, const ast::TermPtr& a) -> ostrel::Result<ast::TermPtr> {
                     if (stop) stop();
                     return a;
                   });
  // The second expression leaves work to do after the call that ends the context.
  auto pq = New({Store(StoreOf("{}")), Query("x = canceltest.stop(1); y = x")})->PrepareForEval(ostrel::Context());
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  auto [cctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // From here the built-in itself cancels the context its own evaluation runs under.
  stop = cancel;
  auto cancelled = pq->Eval(cctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(topdown::IsCode(cancelled.error(), topdown::CancelErr)) << cancelled.error().message();
  // Without this reset the later evaluations would call the first context's cancel again.
  stop = nullptr;
  // Ending each context after its evaluation checks in the next round that the late cancel does
  // not reach a query that reuses the handle.
  for (int i = 0; i < 2; ++i) {
    auto [live, end] = ostrel::WithCancel(ostrel::Context());
    auto rs = pq->Eval(live);
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    EXPECT_TRUE(rs->front().Bindings.at("y").is_number());
    end();
  }
  // Runs once more under a context without a cancel, after the last one has ended.
  auto rs = pq->Eval(ostrel::Context());
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
}

TEST(CustomBuiltins, MemoizationWithinOneEvaluation) {
  std::atomic<int> calls{0};
  RegisterBuiltin1(Function{"memotest.one", "", Fn(1), true, false},
                   [&](const topdown::BuiltinContext&, const ast::TermPtr& a) -> ostrel::Result<ast::TermPtr> {
                     ++calls;
                     return ast::StringTerm("v" + a->String());
                   });
  auto rs = EvalOnce("x = memotest.one(1); y = memotest.one(1); z = memotest.one(2)");
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  // Three calls but two distinct operands: y replays the outcome of x, and z runs the
  // implementation again.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(rs->front().Bindings.at("x").text(), "v1");
  EXPECT_EQ(rs->front().Bindings.at("y").text(), "v1");
  EXPECT_EQ(rs->front().Bindings.at("z").text(), "v2");

  // Two evaluations of one prepared query: each runs the implementation once for the same operand.
  calls = 0;
  // Preparing once and evaluating twice shows that the memo belongs to the evaluation and not to
  // the prepared query.
  auto pq =
      New({Store(StoreOf("{}")), Query("x = memotest.one(1); y = memotest.one(1)")})->PrepareForEval(ostrel::Context());
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  ASSERT_TRUE(pq->Eval(ostrel::Context()).has_value());
  ASSERT_TRUE(pq->Eval(ostrel::Context()).has_value());
  // One run per evaluation. A memo shared between them would give 1 and no memo at all would give
  // 4.
  EXPECT_EQ(calls.load(), 2);
}

// Without length prefixes both operand lists would join to "f123". With them, after the leading
// byte, the keys are "1:f1:12:23" and "1:f2:121:3".
TEST(CustomBuiltins, MemoKeysSeparateOperands) {
  // The operand texts 1 and 23, and 12 and 3, join to the same text; the keys must still differ.
  EXPECT_NE(MemoKey("f", std::vector<ast::TermPtr>{ast::IntNumberTerm(1), ast::IntNumberTerm(23)}, 2),
            MemoKey("f", std::vector<ast::TermPtr>{ast::IntNumberTerm(12), ast::IntNumberTerm(3)}, 2));
  // A name that ends where another begins cannot meet it either.
  EXPECT_NE(MemoKey("f1", std::vector<ast::TermPtr>{ast::IntNumberTerm(2)}, 1),
            MemoKey("f", std::vector<ast::TermPtr>{ast::IntNumberTerm(12)}, 1));

  // The same operands through a real evaluation: if the keys met, y would replay "1|23" and the
  // count would be 1.
  std::atomic<int> calls{0};
  RegisterBuiltin2(Function{"memotest.two", "", Fn(2), true, false},
                   [&](const topdown::BuiltinContext&, const ast::TermPtr& a,
                       const ast::TermPtr& b) -> ostrel::Result<ast::TermPtr> {
                     ++calls;
                     return ast::StringTerm(a->String() + "|" + b->String());
                   });
  auto rs = EvalOnce("x = memotest.two(1, 23); y = memotest.two(12, 3)");
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(rs->front().Bindings.at("x").text(), "1|23");
  EXPECT_EQ(rs->front().Bindings.at("y").text(), "12|3");
}

// A failure and a missing result are outcomes too, so each is stored and must not make the
// implementation run again within the evaluation.
TEST(CustomBuiltins, MemoizedFailuresAndEmptyResultsAreReplayed) {
  std::atomic<int> fails{0}, empties{0};
  RegisterBuiltin1(Function{"memotest.fail", "", Fn(1), true, false},
                   [&](const topdown::BuiltinContext&, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                     ++fails;
                     return ostrel::Unexpected(ostrel::Error("backend down"));
                   });
  RegisterBuiltin1(Function{"memotest.empty", "", Fn(1), true, false},
                   [&](const topdown::BuiltinContext&, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                     ++empties;
                     // A null term is success without a result, unlike the error above, though
                     // `not` holds for both in non-strict mode.
                     return ast::TermPtr();
                   });
  std::vector<ostrel::Error> errs;
  auto r = New({Store(StoreOf("{}")), Query("a := 1; not memotest.fail(1); not memotest.fail(1)")});
  // The evaluation appends the built-in errors it tolerates to this list, which must therefore
  // outlive Eval.
  r->mutable_state().builtinErrorList = &errs;
  auto rs = r->Eval(ostrel::Context());
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(fails.load(), 1);
  // One run but two errors: the memo keeps the bare failure, and each call wraps it anew with the
  // function's name.
  ASSERT_EQ(errs.size(), 2u);
  for (const auto& e : errs) {
    const topdown::Error* te = topdown::AsError(e);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Code, topdown::BuiltinErr);
    EXPECT_EQ(te->Msg, "memotest.fail: backend down");
  }

  auto empty = EvalOnce("not memotest.empty(1); not memotest.empty(1)");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empties.load(), 1);
  // Both negations hold and bind nothing, which leaves a single result.
  EXPECT_EQ(empty->size(), 1u);

  // With strict built-in errors the failure ends the evaluation.
  auto strict = EvalOnce("memotest.fail(2)", {StrictBuiltinErrors(true)});
  ASSERT_FALSE(strict.has_value());
  EXPECT_THAT(strict.error().message(), HasSubstr("eval_builtin_error: memotest.fail: backend down"));
}

// Runs without strict errors, where an ordinary failure would only leave the call undefined; the
// halt must end the evaluation all the same.
TEST(CustomBuiltins, HaltErrorEndsTheEvaluation) {
  RegisterBuiltin1(Function{"halttest.deep", "", Fn(1), false, false},
                   [](const topdown::BuiltinContext&, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                     ostrel::Error halt = NewHaltError(ostrel::Error("policy says stop"));
                     // Two layers of wrapping make sure the halt is looked for along the whole
                     // chain and not just at its top.
                     return ostrel::Unexpected(ostrel::Wrap(ostrel::Wrap(halt, "middle"), "outer"));
                   });
  auto rs = EvalOnce("x = halttest.deep(1)");
  ASSERT_FALSE(rs.has_value());
  const topdown::Error* te = topdown::AsError(rs.error());
  ASSERT_NE(te, nullptr) << rs.error().message();
  EXPECT_EQ(te->Code, topdown::BuiltinErr);
  // The text comes from the halt itself, so neither "outer" nor "middle" appears.
  EXPECT_EQ(te->Msg, "halttest.deep: policy says stop");
  // The location is that of the call in the query, taken from the context and not from the
  // implementation's error.
  ASSERT_NE(te->Location, nullptr);
  EXPECT_EQ(te->Location->Row, 1);
}

// A bound the function hit (its own, or one it was told of) and a budget error it passes on end the
// evaluation in every mode, replayed ones too: `not` never turns them into a result.
TEST(CustomBuiltins, BoundsEndTheEvaluationInEveryMode) {
  RegisterBuiltin1(Function{"boundtest.deep", "", Fn(1), true, false},
                   [](const topdown::BuiltinContext&, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                     return ostrel::Unexpected(topdown::builtins::NewBoundErr("nested too deeply"));
                   });
  RegisterBuiltin1(Function{"boundtest.busy", "", Fn(1), true, false},
                   [](const topdown::BuiltinContext& bctx, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                     // Already an evaluation error with the budget code and the function's name,
                     // so it has to come through without a second prefix.
                     return ostrel::Unexpected(topdown::NewError(
                         topdown::BudgetErr, bctx.Location, "boundtest.busy: no memory", &ostrel::ErrMemoryBudget()));
                   });
  struct Case {
    const char* query;
    const char* message;
    // Whether the memory budget error must still be found in the chain of causes; a plain bound
    // has no such cause.
    bool memory;
  } cases[] = {
      {"not boundtest.deep(1)", "eval_budget_error: boundtest.deep: nested too deeply", false},
      {"x := 1; not boundtest.deep(x); not boundtest.deep(1)", "eval_budget_error: boundtest.deep: nested too deeply",
       false},
      {"not boundtest.busy(1)", "eval_budget_error: boundtest.busy: no memory", true},
  };
  for (const Case& c : cases) {
    // Non-strict is the telling mode: there `not` over an ordinary built-in error would hold and
    // the query would wrongly succeed.
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (strict ? " (strict)" : ""));
      auto rs = EvalOnce(c.query, {StrictBuiltinErrors(strict)});
      ASSERT_FALSE(rs.has_value());
      EXPECT_TRUE(topdown::IsCode(rs.error(), topdown::BudgetErr)) << rs.error().message();
      EXPECT_THAT(rs.error().message(), HasSubstr(c.message));
      EXPECT_EQ(ostrel::Is(rs.error(), ostrel::ErrMemoryBudget()), c.memory);
    }
  }
}

// The declaration has two fixed operands and a variadic tail, and only the fixed ones enter the
// memo key.
TEST(CustomBuiltins, DynamicVariadicKeysOnFixedOperands) {
  std::atomic<int> calls{0};
  RegisterBuiltinDyn(
      Function{"memotest.dyn", "",
               types::NewVariadicFunction({types::AnyType(), types::AnyType()}, types::AnyType(), nullptr), true,
               false},
      [&](const topdown::BuiltinContext&, std::span<const ast::TermPtr> ops) -> ostrel::Result<ast::TermPtr> {
        ++calls;
        // Yields 3 for each call below; a bare expression holds for a number, so all three
        // conditions are met.
        return ast::IntNumberTerm(static_cast<int64_t>(ops.size()));
      });
  auto rs = EvalOnce("memotest.dyn(1, 2, 3); memotest.dyn(1, 2, 4); memotest.dyn(1, 3, 4)");
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->size(), 1u);
  // The calls with 1, 2, 3 and 1, 2, 4 share a key, while 1, 3, 4 differs in its second operand:
  // two runs for three calls.
  EXPECT_EQ(calls.load(), 2);
}

// Separates two precedence rules: between process-wide registrations the later one wins, and a
// process-wide one wins over an option of the query object.
TEST(CustomBuiltins, RegistrationReplacesAndWinsOverPerQuery) {
  RegisterBuiltin1(Function{"regtest.f", "first", Fn(1), false, false},
                   [](const topdown::BuiltinContext&, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                     return ast::StringTerm("first");
                   });
  RegisterBuiltin1(Function{"regtest.f", "second", Fn(1), false, false},
                   [](const topdown::BuiltinContext&, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                     return ast::StringTerm("second");
                   });
  // Looked up only after both registrations, because the second one replaces the catalogue entry.
  const ast::Builtin* decl = ast::LookupBuiltin("regtest.f");
  ASSERT_NE(decl, nullptr);
  EXPECT_EQ(decl->Description, "second");
  EXPECT_FALSE(decl->CanSkipBctx);
  // A per-query implementation of a catalogued name does not replace the registry's.
  auto own = Function1(Function{"regtest.f", "", Fn(1), false, false},
                       [](const topdown::BuiltinContext&, const ast::TermPtr&) -> ostrel::Result<ast::TermPtr> {
                         return ast::StringTerm("own");
                       });
  auto rs = EvalOnce("x = regtest.f(1)", {own});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->front().Bindings.at("x").text(), "second");
}

// The name is never registered process-wide, so the query can only find it through the option's
// entries in the query object.
TEST(CustomBuiltins, PerQueryFunction) {
  auto opt = Function1(Function{"perquery.double", "twice its operand", Fn(1), true, false},
                       [](const topdown::BuiltinContext& bctx, const ast::TermPtr& a) -> ostrel::Result<ast::TermPtr> {
                         // Fails the call if the context arrives without a location, so the
                         // binding checked below also proves that it was passed.
                         if (bctx.Location == nullptr) return ostrel::Unexpected(ostrel::Error("no location"));
                         const auto* n = a->get()->As<ast::Number>();
                         if (n == nullptr) return ostrel::Unexpected(ostrel::Error("not a number"));
                         // Joins the operand's text with itself: 4 gives the string "44", not the
                         // number 8.
                         return ast::StringTerm(a->String() + a->String());
                       });
  // The string operand takes the error path; without strict errors that leaves the call undefined,
  // so `not` holds and the query still has a result.
  auto r = New({opt, Store(StoreOf("{}")), Query(R"(x = perquery.double(4); not perquery.double("a"))")});
  // New has already applied the option, so the declaration is there before any evaluation.
  ASSERT_EQ(r->state().builtinDecls.count("perquery.double"), 1u);
  EXPECT_EQ(r->state().builtinDecls.at("perquery.double")->Description, "");
  auto rs = r->Eval(ostrel::Context());
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  // Column 25 follows from the query text: the first expression takes 22 characters, the semicolon
  // and space two more. The negated expression adds no binding, so only x is listed.
  EXPECT_EQ(Json(*rs),
            R"J([{"expressions":[{"value":true,"text":"x = perquery.double(4)","location":{"row":1,"col":1}},)J"
            R"J({"value":true,"text":"not perquery.double(\"a\")","location":{"row":1,"col":25}}],)J"
            R"("bindings":{"x":"44"}}])");
}

}  // namespace
}  // namespace pexo::lirra
