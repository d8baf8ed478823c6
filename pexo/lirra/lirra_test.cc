/*
 * Runs the query interface end to end against small policies compiled on the spot and an in-memory
 * store. The usual path is a compiler and a store handed to New as options, then a preparation
 * that compiles the query, then evaluations of the prepared query with their own inputs; the
 * one-shot Eval and Partial do both steps in one call. Answers are mostly compared as exact JSON
 * text, so key order, number spelling and source positions count. Failures are checked by message
 * or error code, and a writer that must still be able to commit afterwards shows that no read
 * transaction was left open.
 */
#include "pexo/lirra/lirra.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/scalars.h"
#include "pexo/lirra/internal.h"
#include "pexo/lirra/testutil.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::lirra {
namespace {

using ::testing::HasSubstr;
using testutil::Compile;
using testutil::Json;
using testutil::NativeOf;
using testutil::StoreOf;

TEST(PreparedQuery, PrepareOnceEvaluateManyInputs) {
  // The rule has no default, so with input.a equal to 2 it is undefined rather than false. That is
  // why the last evaluation expects an empty result set and not a binding of false.
  auto compiler = Compile({"package p\nallow if input.a == 1\n"});
  auto store = StoreOf("{}");
  auto body = ast::ParseBody("x = data.p.allow");
  ASSERT_TRUE(body.has_value());
  auto r = New({Compiler(compiler), Store(store), ParsedQuery(**body)});
  ostrel::Context ctx;
  auto pq = r->PrepareForEval(ctx);
  ASSERT_TRUE(pq.has_value()) << pq.error().message();

  auto yes = pq->Eval(ctx, {EvalInput(NativeOf(R"({"a": 1})"))});
  ASSERT_TRUE(yes.has_value()) << yes.error().message();
  EXPECT_EQ(Json(*yes), R"([{"expressions":[{"value":true,"text":"x = data.p.allow","location":{"row":1,"col":1}}],)"
                        R"("bindings":{"x":true}}])");
  EXPECT_FALSE(yes->Allowed());  // a binding is present

  // A parsed input skips the conversion and gives the same answer; an undefined rule gives no result.
  auto parsed = ast::InterfaceToValue(NativeOf(R"({"a": 1})"));
  ASSERT_TRUE(parsed.has_value());
  auto again = pq->Eval(ctx, {EvalParsedInput(*parsed)});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Json(*again), Json(*yes));
  auto no = pq->Eval(ctx, {EvalInput(NativeOf(R"({"a": 2})"))});
  ASSERT_TRUE(no.has_value());
  EXPECT_EQ(Json(*no), "[]");
  EXPECT_FALSE(no->Allowed());

  // The compiled query is kept: a second preparation reuses it (no new capture variables).
  auto pq2 = r->PrepareForEval(ctx);
  ASSERT_TRUE(pq2.has_value());
  // An equality such as x = data.p.allow takes no capture variable, so the counter stays at 0
  // through both preparations.
  EXPECT_EQ(r->state().termVarID, 0);
}

// Results written into one caller-owned set, evaluation after evaluation, are those a fresh Eval gives:
// more solutions, fewer, none, another query's (other bindings, other expressions), and an error,
// which leaves the set empty.
TEST(PreparedQuery, EvalIntoAgreesWithEvalOverOneResultSet) {
  // The rule r has two definitions that must agree. With a = 1 and no b it is 1, with a = 1 and b
  // = 1 it is still 1, and with a = 1 and b = 2 the definitions conflict and the evaluation fails,
  // which is how the failing step gets its error.
  auto compiler = Compile({"package p\nxs := input.xs\nr := input.a\nr := input.b\n"});
  auto store = StoreOf("{}");
  ostrel::Context ctx;
  // The pointer New returns is a temporary here, so the prepared query has to keep alive what it
  // needs after that statement. The checks are EXPECT and not ASSERT because ASSERT returns
  // without a value, which a lambda returning a prepared query cannot do.
  auto prepare = [&](const char* query) {
    auto body = ast::ParseBody(query);
    EXPECT_TRUE(body.has_value());
    auto pq = New({Compiler(compiler), Store(store), ParsedQuery(**body)})->PrepareForEval(ctx);
    EXPECT_TRUE(pq.has_value()) << pq.error().message();
    return *pq;
  };
  PreparedEvalQuery each = prepare("some i; v := data.p.xs[i]");
  PreparedEvalQuery pair = prepare("n := count(data.p.xs); data.p.xs[0] > 0; r := data.p.r");
  // Carried from step to step without being cleared, so rows or bindings left from an earlier step
  // would show up in the next comparison.
  ResultSet kept;
  struct Step {
    const PreparedEvalQuery* pq;
    const char* input;
    bool ok;
  };
  // The order of the steps matters. Three results shrink to one and to none, then grow to two; the
  // other query then replaces rows binding v with one row binding n = 2 and r = 1. The failing
  // step follows a step that left one result, and the last step shows the set is usable again
  // after the error.
  const std::vector<Step> steps = {
      {&each, R"({"xs": [1, 2, 3]})", true},
      {&each, R"({"xs": [7]})", true},
      {&each, R"({"xs": []})", true},
      {&each, R"({"xs": [4, 5]})", true},
      {&pair, R"({"xs": [4, 5], "a": 1})", true},
      {&each, R"({"xs": [9]})", true},
      {&pair, R"({"xs": [1], "a": 1, "b": 2})", false},
      {&pair, R"({"xs": [2], "a": 1, "b": 1})", true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.input);
    auto in = ast::InterfaceToValue(NativeOf(st.input));
    ASSERT_TRUE(in.has_value());
    // The reference answer goes into a new result set, from the same parsed input and the same
    // prepared query as the reused one.
    auto want = st.pq->Eval(ctx, {EvalParsedInput(*in)});
    ostrel::Status got = st.pq->EvalInto(ctx, *in, kept);
    ASSERT_EQ(got.has_value(), st.ok);
    ASSERT_EQ(want.has_value(), st.ok);
    // The step before was [9], which left one result in the kept set, so finding it empty here
    // shows that the failed evaluation removed old results and not just that it added none.
    if (!st.ok) {
      EXPECT_EQ(got.error().message(), want.error().message());
      EXPECT_TRUE(kept.empty());
      continue;
    }
    EXPECT_EQ(Json(kept), Json(*want));
  }
}

// A query in the second language version, compiled by the query interface's own compiler: negated
// expressions and not-blocks hold when what they negate has no solution.
TEST(PreparedQuery, NegationInTheSecondLanguageVersion) {
  // With ok false the first negation holds and gives one result without bindings. xs[0] is 1, so
  // the second has a solution to negate and gives nothing. For ys = [1, 3], y = 1 is found in xs
  // and is rejected, while y = 3 is not found and stays. In the last case a single matching
  // element is enough to defeat the block.
  const std::pair<const char*, const char*> cases[] = {
      {"not input.ok", "[{}]"},
      {"not input.xs[0] == 1", "[]"},
      {"some y in input.ys; not { some x in input.xs; x == y }", R"([{"y":3}])"},
      {"not { input.xs[_] == 1 }", "[]"},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    auto r = New({LirraVersionOption(ast::LirraVersion::kV2), Query(query),
                  Input(NativeOf(R"({"ok": false, "xs": [1, 2], "ys": [1, 3]})"))});
    auto rs = r->Eval(ostrel::Context());
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    // The text is put together from the bindings alone, so expression texts and positions stay out
    // of the comparison and a result that binds nothing reads {}. The size test adds a comma from
    // the second result on, since the opening bracket already counts as one character.
    std::string got = "[";
    for (const Result& res : *rs) {
      util::NativeMap m;
      for (const auto& [k, v] : res.Bindings) m.Set(k, v);
      got += (got.size() > 1 ? "," : "") + util::MustMarshalJSON(util::Native::Map(std::move(m)));
    }
    EXPECT_EQ(got + "]", want);
  }
}

struct ResultCase {
  const char* name;
  const char* query;
  const char* want;
  // Left out of most table rows, which makes it false. The rows that set it have one result whose
  // single expression is true and which binds nothing; y := 7 is also true but binds y, so it does
  // not count as allowed.
  bool allowed = false;
};

TEST(PreparedQuery, ResultSetJSON) {
  // The object's keys and the set's elements are written out of order on purpose of the
  // comparison: the expected JSON has a before b and 1 before 3.
  auto compiler = Compile({R"(package p
allow := true
obj := {"b": [1, 2], "a": "x"}
s := {3, 1}
)"});
  // The null is a stored value and not a missing one, so data.n = x succeeds and binds x to null,
  // while a reference to an absent path gives no result.
  auto store = StoreOf(R"({"arr": [10, 20, 30], "b": 2, "n": null})");
  // Columns count from 1 within the query text. In "count(data.arr); data.b == 2" the call takes
  // columns 1 to 15, the semicolon 16 and the space 17, so the second expression starts at 18. The
  // J delimiter on one raw string is needed because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const ResultCase cases[] = {
      {"bare rule reference captures the rule's value", "data.p.allow",
       R"([{"expressions":[{"value":true,"text":"data.p.allow","location":{"row":1,"col":1}}]}])", true},
      {"object value", "data.p.obj",
       R"([{"expressions":[{"value":{"a":"x","b":[1,2]},"text":"data.p.obj","location":{"row":1,"col":1}}]}])"},
      {"set values come out as a list", "data.p.s",
       R"([{"expressions":[{"value":[1,3],"text":"data.p.s","location":{"row":1,"col":1}}]}])"},
      {"iteration binds its variable and captures each element", "data.arr[i]",
       R"([{"expressions":[{"value":10,"text":"data.arr[i]","location":{"row":1,"col":1}}],"bindings":{"i":0}},)"
       R"({"expressions":[{"value":20,"text":"data.arr[i]","location":{"row":1,"col":1}}],"bindings":{"i":1}},)"
       R"({"expressions":[{"value":30,"text":"data.arr[i]","location":{"row":1,"col":1}}],"bindings":{"i":2}}])"},
      {"calls of several expressions are each captured", "count(data.arr); data.b == 2",
       R"J([{"expressions":[{"value":3,"text":"count(data.arr)","location":{"row":1,"col":1}},)J"
       R"({"value":true,"text":"data.b == 2","location":{"row":1,"col":18}}]}])"},
      {"local variable is reported under its declared name", "y := 7",
       R"([{"expressions":[{"value":true,"text":"y := 7","location":{"row":1,"col":1}}],"bindings":{"y":7}}])"},
      {"null data value", "data.n = x",
       R"([{"expressions":[{"value":true,"text":"data.n = x","location":{"row":1,"col":1}}],"bindings":{"x":null}}])"},
      {"negated expression is not captured", "not data.missing",
       R"([{"expressions":[{"value":true,"text":"not data.missing","location":{"row":1,"col":1}}]}])", true},
      {"undefined rule gives an empty set", "data.p.nothing", "[]"},
      {"a bare false is captured as its value", "false",
       R"([{"expressions":[{"value":false,"text":"false","location":{"row":1,"col":1}}]}])"},
  };
  for (const auto& c : cases) {
    // Each case gets a new query object, while the compiler and the store are shared by the whole
    // table.
    auto r = New({Compiler(compiler), Store(store), Query(c.query)});
    auto rs = r->Eval(ostrel::Context());
    ASSERT_TRUE(rs.has_value()) << c.name << ": " << rs.error().message();
    EXPECT_EQ(Json(*rs), c.want) << c.name;
    EXPECT_EQ(rs->Allowed(), c.allowed) << c.name;
  }
}

TEST(PreparedQuery, CaptureVariablesAndGeneratedExpressions) {
  auto compiler = Compile({"package p\nallow := true\n"});
  auto store = StoreOf(R"({"a": [1], "b": 2})");
  // A ground reference such as data.a.b gets a capture variable without any added expression. A
  // reference with a variable in it, or a call, also has one expression appended, so two calls
  // give two. Assignments, equalities and negations are not captured and hold an empty name at
  // their position.
  struct {
    const char* query;
    std::vector<std::string> captured;  // the capture variables of the query's own expressions
    size_t generated;                   // the expressions appended for them
  } cases[] = {
      {"data.a.b", {"$term1"}, 0},
      {"data.a[i]", {"$term1"}, 1},
      {"count(data.a); data.b == 2", {"$term1", "$term2"}, 2},
      {"x := 1", {""}, 0},
      {"x = 1", {""}, 0},
      {"not data.b", {""}, 0},
  };
  for (const auto& c : cases) {
    auto r = New({Compiler(compiler), Store(store), Query(c.query)});
    auto pq = r->PrepareForEval(ostrel::Context());
    ASSERT_TRUE(pq.has_value()) << c.query << ": " << pq.error().message();
    // The query object keeps its compiled query by kind of preparation. The list of capture names
    // runs parallel to the compiled expressions, so index i must be used for both.
    const auto& cq = r->state().compiledQueries.at(QueryType::kEval);
    std::vector<std::string> own;
    size_t generated = 0;
    for (size_t i = 0; i < cq.query->size(); ++i) {
      const ast::Expr& e = *(*cq.query)[i];
      // An appended expression that consists of a single term is one made for a capture and is
      // counted. Generated expressions of another shape are passed over, and the query's own
      // expressions give their capture names in order.
      if (e.Generated && e.SingleTerm() != nullptr) {
        ++generated;
        continue;
      }
      if (!e.Generated) own.push_back(cq.captured[i]);
    }
    EXPECT_EQ(own, c.captured) << c.query;
    EXPECT_EQ(generated, c.generated) << c.query;
  }
  // The counter belongs to the query object and never resets: a second kind of preparation goes on
  // from where the first stopped.
  auto r = New({Compiler(compiler), Store(store), Query("data.a[i]")});
  // This preparation uses up $term1 for data.a[i], so the variable drawn by hand afterwards must
  // be $term2.
  ASSERT_TRUE(r->PrepareForEval(ostrel::Context()).has_value());
  ast::TermPtr next = detail::generateTermVar(*r);
  EXPECT_EQ(next->get()->As<ast::Var>()->name(), "$term2");
  // The prefix depends on the target: a caret for wasm and a dollar sign for the default. The new
  // object starts its own count at 1.
  auto wasm = New({Target("wasm")});
  EXPECT_EQ(detail::generateTermVar(*wasm)->get()->As<ast::Var>()->name(), "^term1");
}

// Eight threads share one prepared query. Thread t uses the inputs from t * 1000 to t * 1000 + 49,
// so thread 3 expects answers from 6000 to 6098 and no other thread's answer falls in that range.
// An answer computed from another thread's input therefore shows as a mismatch.
TEST(PreparedQuery, ConcurrentEvaluationsSeeTheirOwnInput) {
  auto compiler = Compile({"package p\nout := input.n * 2\n"});
  auto r = New({Compiler(compiler), Store(StoreOf("{}")), Query("x = data.p.out")});
  auto pq = r->PrepareForEval(ostrel::Context());
  ASSERT_TRUE(pq.has_value());
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        int n = t * 1000 + i;
        auto rs = pq->Eval(ostrel::Context(), {EvalInput(NativeOf(R"({"n": )" + std::to_string(n) + "}"))});
        // The order of the tests matters: the result is read only after it is known to hold a
        // value and exactly one row. Mismatches are added up in an atomic and checked after the
        // threads have ended.
        if (!rs || rs->size() != 1 || rs->front().Bindings.at("x").text() != std::to_string(n * 2)) ++bad;
      }
    });
  }
  // The threads hold references to the prepared query and the counter on this stack, so they must
  // end before the total is read and before those go out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Whether a writer can commit within a few seconds: it cannot while a read transaction is left open.
bool WriterCommits(storage::Store& store) {
  // Shared with the thread because after a timeout this function returns while the thread may
  // still be blocked; the promise must then outlive this call.
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  // Detached, since joining would wait without limit behind a read transaction that was left open,
  // and the caller would hang instead of getting false.
  std::thread([&store, done] {
    ostrel::Context ctx;
    auto txn = store.NewTransaction(ctx, storage::WriteTransactionParams());
    if (!txn) {
      done->set_value(false);
      return;
    }
    done->set_value(store.Commit(ctx, **txn).has_value());
  }).detach();
  // The get is reached only when the future is ready, otherwise it would block past the limit. The
  // answer is false for a timeout and also for a transaction that cannot be opened or committed.
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready && f.get();
}

TEST(PreparedQuery, FailuresAndTheirTransactions) {
  auto compiler = Compile({"package p\nallow := true\n"});
  auto store = StoreOf("{}");
  ostrel::Context ctx;

  auto empty = New({})->PrepareForEval(ctx);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "cannot evaluate empty query");

  auto pq = New({Compiler(compiler), Store(store), Query("data.p.allow")})->PrepareForEval(ctx);
  ASSERT_TRUE(pq.has_value());
  // An input that cannot be converted fails, and the evaluation's read transaction is closed.
  auto bad = pq->Eval(ctx, {EvalInput(util::Native::Float64(std::nan("")))});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("unsupported value: NaN"));
  EXPECT_TRUE(WriterCommits(*store));

  // A context that has ended cancels the evaluation.
  auto [cctx, cancel] = ostrel::WithCancel(ctx);
  cancel();
  // The same prepared query as before is used, so the cancellation is the evaluation's own and
  // does not come from the preparation, which ran under a live context.
  auto cancelled = pq->Eval(cctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(topdown::IsCode(cancelled.error(), topdown::CancelErr)) << cancelled.error().message();
  EXPECT_TRUE(WriterCommits(*store));

  // Query parse and compile errors come through as they are; the preparation's transaction is closed.
  auto parse = New({Compiler(compiler), Store(store), Query("x = ")})->PrepareForEval(ctx);
  ASSERT_FALSE(parse.has_value());
  EXPECT_THAT(parse.error().message(), HasSubstr("lirra_parse_error"));
  // Nothing in this query gives x a value, so it parses but the compiler rejects it. The query
  // before it fails one stage earlier, in the parser.
  auto unsafe = New({Compiler(compiler), Store(store), Query("x")})->PrepareForEval(ctx);
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_THAT(unsafe.error().message(), HasSubstr("var x is unsafe"));
  EXPECT_TRUE(WriterCommits(*store));
}

// A caller's query compiles under the caller's context: a body whose safety order must be rebuilt
// one expression per pass (x19999 = x19998 + 1; ...; x0 = 1, quadratic in its length, far beyond the
// deadline) ends with the context's error, for evaluation and partial evaluation alike, and leaves
// the store free. An ended context ends the preparation before it compiles anything.
TEST(PreparedQuery, CompilationEndsWithItsContext) {
  auto compiler = Compile({"package p\nallow := true\n"});
  auto store = StoreOf("{}");
  // The body has 20001 expressions in the worst order: x20000 = x19999 + 1 comes first, x1 = x0 +
  // 1 comes next to last, and x0 = 1 ends it. Each expression but the last waits for the one
  // written after it.
  std::string reversed;
  for (int i = 20000; i > 0; --i) reversed += "x" + std::to_string(i) + " = x" + std::to_string(i - 1) + " + 1; ";
  reversed += "x0 = 1";
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial" : "eval");
    auto [ctx, cancel] = ostrel::WithTimeout(ostrel::Context(), std::chrono::milliseconds(200));
    auto q = New({Compiler(compiler), Store(store), Query(reversed)});
    // The two preparations return different types, so transform drops the prepared query and keeps
    // only success or the error, which lets one set of checks serve both.
    ostrel::Status st = partial ? ostrel::Status(q->PrepareForPartial(ctx).transform([](auto&&) {}))
                                : ostrel::Status(q->PrepareForEval(ctx).transform([](auto&&) {}));
    ASSERT_FALSE(st.has_value());
    // The error must answer to both questions: it carries the evaluator's cancel code, and it
    // still leads back to the context's own cause. That cause is the exceeded deadline here and
    // the explicit cancellation in the last part below.
    EXPECT_TRUE(topdown::IsCode(st.error(), topdown::CancelErr)) << st.error().message();
    EXPECT_TRUE(ostrel::Is(st.error(), ostrel::ErrDeadlineExceeded())) << st.error().message();
    cancel();
    EXPECT_TRUE(WriterCommits(*store));
  }
  auto [ended, cancel] = ostrel::WithCancel(ostrel::Context());
  cancel();
  auto pq = New({Compiler(compiler), Store(store), Query("data.p.allow")})->PrepareForEval(ended);
  ASSERT_FALSE(pq.has_value());
  EXPECT_TRUE(topdown::IsCode(pq.error(), topdown::CancelErr)) << pq.error().message();
  EXPECT_TRUE(ostrel::Is(pq.error(), ostrel::ErrCanceled())) << pq.error().message();
}

TEST(PreparedQuery, CallerTransactionIsNeverClosed) {
  auto compiler = Compile({"package p\nv := data.d\n"});
  auto store = StoreOf(R"({"d": 1})");
  ostrel::Context ctx;
  // The test owns the transaction and hands the query object a plain pointer to it, so it has to
  // stay alive until the evaluation returns. Committing it remains the test's job.
  auto txn = store->NewTransaction(ctx, storage::WriteTransactionParams());
  ASSERT_TRUE(txn.has_value());
  // The store was made with d = 1, and 5 exists only inside this open transaction. An answer of 5
  // therefore shows that the query read through it; a transaction of the query's own would give 1.
  ASSERT_TRUE(
      store->Write(ctx, **txn, storage::PatchOp::PatchReplace, storage::Path({"d"}), NativeOf("5")).has_value());
  // The one-shot form reads the uncommitted write through the caller's transaction...
  auto rs = New({Compiler(compiler), Store(store), Transaction(txn->get()), Query("x = data.p.v")})->Eval(ctx);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(Json(*rs), R"([{"expressions":[{"value":true,"text":"x = data.p.v","location":{"row":1,"col":1}}],)"
                       R"("bindings":{"x":5}}])");
  // ...and leaves it open: it can still be committed.
  EXPECT_TRUE(store->Commit(ctx, **txn).has_value());
}

// Answers every call with one value and counts the calls.
class CountingResolver final : public resolver::Resolver {
 public:
  // The text must parse as a term, since the parse result is used without a check. The parsed
  // value is kept once and handed out on each call, whatever the input.
  explicit CountingResolver(const char* value) : value_((*ast::ParseTerm(value))->value()) {}
  ostrel::Result<resolver::Result> Eval(const ostrel::Context&, const resolver::Input&) override {
    ++calls;
    return resolver::Result{value_};
  }
  std::atomic<int> calls{0};

 private:
  ast::ValuePtr value_;
};

// Eight fixed bytes per read, the same every time.
class ConstantSeed final : public topdown::ByteReader {
 public:
  ostrel::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Byte i is i + 3 and counting starts over on each call, so an eight-byte buffer receives 3 to
    // 10 each time. The reader keeps no position, which is what lets two evaluations share it and
    // draw the same number. The whole buffer is filled and its full size reported.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i + 3);
    return buf.size();
  }
};

TEST(PreparedQuery, ResolversSeedAndTrackerReachTheEvaluator) {
  auto compiler = Compile({"package p\n# METADATA\n# labels:\n#   k: v\nallow if data.ext.v == 7\n"}, true);
  // The stored document has neither ext.v nor ext.w, so the values 7 and 8 can only come from the
  // resolvers.
  auto store = StoreOf(R"({"ext": {"stored": 1}})");
  auto body = ast::ParseBody("x = data.p.allow; y = data.ext.w; n = rand.intn(\"s\", 1000000)");
  ASSERT_TRUE(body.has_value());
  auto objR = std::make_shared<CountingResolver>("7");
  auto evalR = std::make_shared<CountingResolver>("8");
  topdown::EvaluatedRuleTracker tracker;
  // The resolver for data.ext.v and the tracker belong to the query object and so apply to each
  // evaluation of the prepared query. The seed and the resolver for data.ext.w are given per
  // evaluation instead.
  auto r = New({Compiler(compiler), Store(store), ParsedQuery(**body), Resolver(*ast::ParseRef("data.ext.v"), objR),
                EvaluatedRuleTracker(&tracker)});
  ostrel::Context ctx;
  auto pq = r->PrepareForEval(ctx);
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  auto seed = std::make_shared<ConstantSeed>();
  auto run = [&]() { return pq->Eval(ctx, {EvalSeed(seed), EvalResolver(*ast::ParseRef("data.ext.w"), evalR)}); };
  auto rs = run();
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), 1u);
  const Vars& b = rs->at(0).Bindings;
  EXPECT_EQ(b.at("x").String(), "true");
  EXPECT_EQ(b.at("y").String(), "8");
  // The same seed draws the same number.
  auto again = run();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at(0).Bindings.at("n").String(), b.at("n").String());
  // Two runs have been made and each resolver was asked once per run. The counts are read before
  // the third evaluation below, which would otherwise enter into them.
  EXPECT_EQ(objR->calls.load(), 2);
  EXPECT_EQ(evalR->calls.load(), 2);
  // The labelled rule succeeded in both runs, yet the tracker shared by them holds one entry for
  // it.
  ASSERT_EQ(tracker.Labels.size(), 1u);
  EXPECT_EQ(tracker.Labels[0].String(), "map[k:v]");

  // An evaluation without the evaluation's own resolver sees the stored document there.
  auto plain = pq->Eval(ctx, {});
  // Without its resolver data.ext.w is undefined in the store, so y gets no value and the whole
  // query has no result, although x could still be answered.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Json(*plain), "[]");
}

TEST(PreparedQuery, HTTPRoundTripperReachesTheBuiltin) {
  auto compiler = Compile({"package p\n"});
  // With raise_error false a failed request is to come back as data rather than as an error, so
  // the test does not depend on a server answering. What counts is that the built-in reaches the
  // callback.
  auto body = ast::ParseBody(R"(r = http.send({"method": "get", "url": "http://127.0.0.1:1/", "raise_error": false}))");
  ASSERT_TRUE(body.has_value());
  auto r = New({Compiler(compiler), Store(StoreOf("{}")), ParsedQuery(**body)});
  ostrel::Context ctx;
  auto pq = r->PrepareForEval(ctx);
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  std::atomic<int> calls{0};
  // The callback belongs to this evaluation alone. It leaves the handle as it is and counts just
  // the calls that bring a real one, so a single request must give exactly 1.
  auto rs = pq->Eval(ctx, {EvalHTTPRoundTripper([&](void* h) {
                       if (h != nullptr) ++calls;
                     })});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(calls.load(), 1);
}

// Print calls of the query and of the rules it reaches hand their lines to the query object's hook,
// in evaluation order, with "<undefined>" for an operand without a value.
TEST(PreparedQuery, PrintReachesTheHook) {
  struct Lines final : Hook {
    ostrel::Status Print(const ast::LocationPtr& loc, std::string_view msg) override {
      // A call without a location is recorded without the row suffix instead of reading through a
      // null pointer.
      got.push_back(std::string(msg) + (loc ? " @" + std::to_string(loc->Row) : ""));
      return ostrel::OkStatus();
    }
    std::vector<std::string> got;
  };
  std::shared_ptr<ast::Compiler> compiler(ast::NewCompiler().release());
  // Set before Compile, because it governs how the print calls of the modules are compiled. The
  // query has its own switch, EnablePrintStatements, further down, and both are on here.
  compiler->WithEnablePrintStatements(true);
  // The blank second line puts the print call on row 4, which is the row expected in its recorded
  // line.
  auto mod = ast::ParseModule("p.lirra", "package p\n\nallow if {\n  print(\"rule\", input.a)\n}\n");
  ASSERT_TRUE(mod.has_value());
  compiler->Compile({{"p.lirra", *mod}});
  ASSERT_TRUE(compiler->Errors.empty()) << compiler->Errors.ErrorText();
  auto store = StoreOf("{}");
  // The query object gets a plain pointer to this hook, so it must live as long as the evaluations
  // that print.
  Lines hook;
  auto r = New({Compiler(compiler), Store(store), Query(R"(print("hi", 1, [1], input.nope); data.p.allow)"),
                EnablePrintStatements(true), PrintHook(&hook)});
  ostrel::Context ctx;
  auto pq = r->PrepareForEval(ctx);
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  auto rs = pq->Eval(ctx, {EvalInput(NativeOf(R"({"a": "x"})"))});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->size(), 1u);
  // The query's own print runs first, on row 1, with its operands joined by spaces and the absent
  // input.nope shown as undefined. The rule's print comes second, when data.p.allow is evaluated.
  EXPECT_THAT(hook.got, ::testing::ElementsAre("hi 1 [1] <undefined> @1", "rule x @4"));

  // A hook's error fails the print call, which then leaves its statement undefined.
  struct Failing final : Hook {
    ostrel::Status Print(const ast::LocationPtr&, std::string_view) override {
      return ostrel::Unexpected(ostrel::Error("hook refused"));
    }
  } failing;
  auto bad =
      New({Compiler(compiler), Store(store), Query(R"(print("x"))"), EnablePrintStatements(true), PrintHook(&failing)})
          ->PrepareForEval(ctx);
  // Preparing succeeds because the hook is not called until evaluation. The refusal then shows up
  // as an empty result set and not as an error.
  ASSERT_TRUE(bad.has_value()) << bad.error().message();
  auto none = bad->Eval(ctx, {});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// An evaluation times itself in the registry it is given; instrumented, it also times and counts its
// steps under their own names. A partial evaluation times itself too.
TEST(PreparedQuery, EvaluationMetrics) {
  auto compiler =
      Compile({"package p\nallow if { input.role == \"admin\"; data.lim > 1 }\n"
               "allow if { input.role == \"dev\"; data.lim > 2 }\n"
               "n := count([1, 2]) if data.lim > 0\n"});
  auto store = StoreOf(R"({"lim": 5})");
  ostrel::Context ctx;
  // The query is shaped to touch the counters checked below. Asking for data.p.allow twice lets
  // the second answer come from the virtual cache, data.lim is read by several rules and so hits
  // the base cache, and count gives a built-in call to time.
  auto pq = New({Compiler(compiler), Store(store), Query("x = data.p.allow; y = data.p.allow; z = data.p.n")})
                ->PrepareForEval(ctx);
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  auto keys = [](const metrics::Metrics& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m.All()) out.insert(k);
    return out;
  };
  std::shared_ptr<metrics::Metrics> plain(metrics::New());
  auto rs = pq->Eval(ctx, {EvalInput(NativeOf(R"({"role": "dev"})")), EvalMetrics(plain)});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  // The dev role fails the first allow rule and passes the second, as 5 > 2. The value of z is
  // count([1, 2]), which is 2.
  EXPECT_EQ(Json(*rs).find("\"z\":2") != std::string::npos, true) << Json(*rs);
  EXPECT_THAT(keys(*plain), ::testing::Contains("timer_lirra_query_eval_ns"));
  // Without instrumentation no per-step name may appear at all, so each key is checked for the
  // prefix.
  for (const auto& k : keys(*plain)) EXPECT_EQ(k.find("eval_op_"), std::string::npos) << k;

  // A new registry, so that names recorded by the plain run cannot satisfy the checks for the
  // instrumented one.
  std::shared_ptr<metrics::Metrics> fine(metrics::New());
  rs = pq->Eval(ctx, {EvalInput(NativeOf(R"({"role": "dev"})")), EvalMetrics(fine), EvalInstrument(true)});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  std::set<std::string> got = keys(*fine);
  for (const char* want :
       {"timer_lirra_query_eval_ns", "timer_eval_op_plug_ns", "histogram_eval_op_plug", "timer_eval_op_builtin_call_ns",
        "histogram_eval_op_builtin_call", "timer_eval_op_rule_index_ns", "timer_eval_op_resolve_ns",
        "counter_eval_op_base_cache_hit", "counter_eval_op_base_cache_miss", "counter_eval_op_virtual_cache_hit",
        "counter_eval_op_virtual_cache_miss"}) {
    EXPECT_THAT(got, ::testing::Contains(want));
  }

  std::shared_ptr<metrics::Metrics> partial(metrics::New());
  // The one-shot partial evaluation takes its registry from the query object's options, whereas
  // the evaluations above received theirs per call.
  auto pr = New({Compiler(compiler), Store(store), Query("data.p.allow"), Metrics(partial)})->Partial(ctx);
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  EXPECT_THAT(keys(*partial), ::testing::Contains("timer_lirra_partial_eval_ns"));
}

TEST(QueryObject, OptionsAndImports) {
  ostrel::Context ctx;
  // No compiler and no store: the object makes its own; imports of two options are concatenated.
  auto r = New({Imports({"future.keywords.in"}), Imports({"data.q"}), Query("x := 2 in [1, 2]")});
  EXPECT_TRUE(r->state().ownStore);
  EXPECT_EQ(r->state().imports, (std::vector<std::string>{"future.keywords.in", "data.q"}));
  auto rs = r->Eval(ctx);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(Json(*rs), R"([{"expressions":[{"value":true,"text":"x := 2 in [1, 2]","location":{"row":1,"col":1}}],)"
                       R"("bindings":{"x":true}}])");

  // The parsed query wins over the text.
  auto body = ast::ParseBody("y = 3");
  ASSERT_TRUE(body.has_value());
  auto both = New({Query("y = 4"), ParsedQuery(**body)})->Eval(ctx);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->front().Bindings.at("y").text(), "3");

  // A bad future import fails the preparation.
  auto badImport = New({Imports({"future.foo"}), Query("true")})->Eval(ctx);
  ASSERT_FALSE(badImport.has_value());
  EXPECT_THAT(badImport.error().message(), HasSubstr("invalid import"));

  // Trace with a tracer gives two tracers, the caller's first; an absent tracer adds nothing.
  topdown::BufferTracer t;
  auto traced = New({QueryTracer(nullptr), QueryTracer(&t), Trace(true), Query("true")});
  ASSERT_EQ(traced->state().queryTracers.size(), 2u);
  EXPECT_EQ(traced->state().queryTracers[0], &t);
  EXPECT_EQ(traced->state().queryTracers[1], traced->state().tracebuf.get());
  ASSERT_TRUE(traced->Eval(ctx).has_value());
  EXPECT_FALSE(t.Events().empty());

  // Preparation options: a second map of built-ins adds to and replaces entries of the first.
  PrepareConfig cfg;
  // The option is a function over the configuration and is applied here directly, without a
  // preparation around it.
  WithBuiltinFuncs({{"a", topdown::Builtin{}}})(cfg);
  topdown::Builtin a2;
  // Gives the second entry for a its own declaration pointer, so that it can be told from the one
  // it replaces. The two maps together name a, a and b, which must leave two entries.
  a2.Decl = std::make_shared<ast::Builtin>();
  WithBuiltinFuncs({{"a", a2}, {"b", topdown::Builtin{}}})(cfg);
  ASSERT_NE(cfg.BuiltinFuncs(), nullptr);
  EXPECT_EQ(cfg.BuiltinFuncs()->size(), 2u);
  EXPECT_EQ(cfg.BuiltinFuncs()->at("a").Decl, a2.Decl);
}

TEST(ResultSets, JSONOfHandBuiltResults) {
  ResultSet rs;
  Result r;
  ExpressionValue located{util::Native::Bool(true), "x = 1", Location{2, 3}};
  ExpressionValue bare{util::Native::String("<a&b>"), "y", std::nullopt};
  r.Expressions = {located, bare};
  r.Bindings = {{"y", util::Native::String("<a&b>")}, {"x", util::Native::Number("1.50")}};
  rs.push_back(r);
  EXPECT_EQ(Json(rs), R"([{"expressions":[{"value":true,"text":"x = 1","location":{"row":2,"col":3}},)"
                      R"({"value":"\u003ca\u0026b\u003e","text":"y","location":null}],)"
                      R"("bindings":{"x":1.50,"y":"\u003ca\u0026b\u003e"}}])");
  EXPECT_EQ(Json(ResultSet()), "[]");
  EXPECT_EQ(located.String(), "true");
}

TEST(ErrorLists, Text) {
  // The layout changes with the number of errors: none has a fixed text, one follows its heading
  // on the same line, and several are put on lines of their own under the count.
  EXPECT_EQ(NewErrors({}).message(), "no error");
  EXPECT_EQ(NewErrors({ostrel::Error("a")}).message(), "1 error occurred: a");
  EXPECT_EQ(NewErrors({ostrel::Error("a"), ostrel::Error("b"), ostrel::Error("c")}).message(),
            "3 errors occurred\na\nb\nc");
  EXPECT_EQ(NewHaltError(ostrel::Error("stop")).message(), "stop");
  // The names $0 and __local1__ are dropped and x stays, so one of three entries is left.
  Vars v = {{"$0", util::Native()}, {"__local1__", util::Native()}, {"x", util::Native()}};
  EXPECT_EQ(WithoutWildcards(v).size(), 1u);
  EXPECT_EQ(WithoutWildcards(v).count("x"), 1u);
}

TEST(Partial, ResidualQueries) {
  auto compiler = Compile({"package p\nallow if input.y == data.lim\n"});
  auto store = StoreOf(R"({"lim": 5})");
  ostrel::Context ctx;
  // Without unknowns the input document is unknown; == is compiled as = first.
  auto pq = New({Compiler(compiler), Store(store), Query("input.x == 1")})->Partial(ctx);
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  ASSERT_EQ(pq->Queries.size(), 1u);
  EXPECT_EQ(pq->Queries[0].String(), "input.x = 1");

  auto rule = New({Compiler(compiler), Store(store), Query("data.p.allow = true"), Unknowns({"input"})})->Partial(ctx);
  ASSERT_TRUE(rule.has_value()) << rule.error().message();
  std::vector<std::string> got;
  for (const auto& q : rule->Queries) got.push_back(q.String());
  // The rule's body is written into the residual query, with the stored limit in place.
  EXPECT_THAT(got, ::testing::ElementsAre("input.y = 5"));
  auto js = rule->MarshalJSON();
  ASSERT_TRUE(js.has_value());
  EXPECT_THAT(*js, HasSubstr("\"queries\":["));
  // No support rules were needed, so the modules key is left out rather than written as an empty
  // list.
  EXPECT_THAT(*js, ::testing::Not(HasSubstr("\"modules\"")));

  // Prepared once, run with different inputs.
  auto prepared = New({Compiler(compiler), Store(store), Query("input.x == 1; input.z == 2"), Unknowns({"input.z"})})
                      ->PrepareForPartial(ctx);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  // Only input.z is unknown, so input.x is settled now. With x = 1 the first condition holds and
  // disappears, leaving input.z = 2; with x = 2 it fails, so no residual query is left and the
  // JSON is an empty object.
  auto in1 = prepared->Partial(ctx, {EvalInput(NativeOf(R"({"x": 1})"))});
  ASSERT_TRUE(in1.has_value()) << in1.error().message();
  ASSERT_EQ(in1->Queries.size(), 1u);
  EXPECT_EQ(in1->Queries[0].String(), "input.z = 2");
  auto in2 = prepared->Partial(ctx, {EvalInput(NativeOf(R"({"x": 2})"))});
  ASSERT_TRUE(in2.has_value());
  EXPECT_TRUE(in2->Queries.empty());
  EXPECT_EQ(*in2->MarshalJSON(), "{}");

  // Unknowns are given as text. The text [[ does not parse, and the error comes from Partial,
  // after New has accepted it.
  auto badUnknown = New({Compiler(compiler), Store(store), Query("input.x == 1"), Unknowns({"[["})})->Partial(ctx);
  ASSERT_FALSE(badUnknown.has_value());
  EXPECT_THAT(badUnknown.error().message(), HasSubstr("lirra_parse_error"));
  EXPECT_TRUE(WriterCommits(*store));
}

TEST(Partial, PartialResultQueries) {
  ostrel::Context ctx;
  // A partial result stands for the value of one document, so the query must be a single reference
  // without variables. Each row breaks that in its own way: an open variable, a constant, two
  // expressions, a comparison.
  const struct {
    const char* query;
    const char* err;
  } bad[] = {
      {"data.a[x]", "partial evaluation requires ground ref"},
      {"1", "partial evaluation requires ref (not number)"},
      {"data.a; data.b", "partial evaluation requires single ref (not multiple expressions)"},
      {"data.a == 1", "partial evaluation requires ref (not expression)"},
  };
  for (const auto& c : bad) {
    // Each case gets its own compiler because a successful PartialResult adds a module to the
    // compiler it is given, as the part below shows.
    auto compiler = Compile({"package a\nb := 1\n"});
    auto pr = New({Compiler(compiler), Store(StoreOf("{}")), Query(c.query)})->PartialResult(ctx);
    ASSERT_FALSE(pr.has_value()) << c.query;
    EXPECT_THAT(pr.error().message(), HasSubstr(c.err)) << c.query;
  }

  auto compiler = Compile({"package a\nb if input.x == 1\n"});
  auto store = StoreOf("{}");
  auto pr = New({Compiler(compiler), Store(store), Query("data.a.b")})->PartialResult(ctx);
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  // The residue is stored as a rule in a generated package, and the query of the result is just a
  // reference to that rule.
  EXPECT_EQ(pr->Body().String(), "data.partial.__result__");
  ASSERT_EQ(compiler->Modules.count("__partialresult__partial__"), 1u);
  const auto& m = *compiler->Modules.at("__partialresult__partial__");
  ASSERT_FALSE(m.Rules.empty());
  EXPECT_EQ(m.Rules[0]->Head->Name, "__result__");
  // The query object made from the result evaluates the residue.
  auto rs = pr->Lirra()->Eval(ctx);
  // No input is given, so input.x == 1 is undefined and the residue has no answer. The next query
  // object supplies x = 1 as an extra option and gets a bare true, which counts as allowed.
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_TRUE(rs->empty());
  auto yes = pr->Lirra({Input(NativeOf(R"({"x": 1})"))})->Eval(ctx);
  ASSERT_TRUE(yes.has_value()) << yes.error().message();
  EXPECT_TRUE(yes->Allowed()) << Json(*yes);

  // Preparing with partial evaluation first takes the same road.
  auto compiler2 = Compile({"package a\nb if input.x == 1\n"});
  // A second compiler is used because the first already holds the generated module and this
  // preparation produces its own.
  auto pq = New({Compiler(compiler2), Store(store), Query("data.a.b")})->PrepareForEval(ctx, {WithPartialEval()});
  ASSERT_TRUE(pq.has_value()) << pq.error().message();
  auto ok = pq->Eval(ctx, {EvalInput(NativeOf(R"({"x": 1})"))});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->Allowed()) << Json(*ok);
  EXPECT_TRUE(WriterCommits(*store));
}

// Queries answer alike whether the store holds its data as compact documents (as bundles are read),
// as plain values or in policy-value mode: numbers keep their exact text, big integers stay exact,
// keys of any script are found, and a change written over the compact data shows in the answers.
TEST(DataForms, QueriesAnswerAlikeOverCompactAndPlainData) {
  // The values are picked where a conversion would lose something: 1.50 has a trailing zero, 1e400
  // is beyond a double, big is above the signed 64-bit maximum of 9223372036854775807 and min is
  // exactly the minimum. The keys include an empty one, one with a slash and one outside the basic
  // plane.
  const std::string text = R"({"d": {"n": 1.50, "z": -0, "huge": 1e400, "big": 12345678901234567890,
    "min": -9223372036854775808, "tenth": 0.1, "é": {"😀": ["ü", 2]}, "a/b": {"": true},
    "arr": [3, 1.0, {"k": "v"}, []], "o": {"x": 1, "y": {"z": null}}}, "system": {"hidden": 1}})";
  auto compiler = Compile({R"(package q
keys contains k if some k, _ in data.d
sum_big := data.d.big + 1
pairs contains [k, v] if some k, v in data.d.o
deep := data.d["é"]["😀"][0]
same if data.d.o == {"x": 1, "y": {"z": null}}
)"});
  // Some checks below use positions in this list, such as 2 for data.d.n and 5 for sum_big, so new
  // queries belong at the end.
  const std::vector<std::string> queries = {
      "x = data",
      "x = data.d",
      "x = data.d.n",
      "x = json.marshal(data.d)",
      "x = data.q.keys",
      "x = data.q.sum_big",
      "x = data.q.pairs",
      "x = data.q.deep",
      "x = data.q.same",
      "x = data.d[\"a/b\"][\"\"]",
      "x = count(data.d.arr); y = data.d.arr[1]",
      "data.d.arr[i] == 1",
      "x = data.d.missing",
      "x = data.d.o.y.z",
      "x = data.d.o.y.missing.deeper",
      "x = data.d.o.x.k",
      "x = data.d.arr[2].k",
      "k := \"y\"; x = data.d.o[k].z",
      "x = object.get(data.d, [\"é\", \"😀\", 1], 0)",
  };
  util::Native compact;
  ASSERT_TRUE(util::UnmarshalJSONCompact(text, &compact).has_value());
  // Makes sure the value really is in compact form; otherwise the comparisons below would set
  // plain data against plain data.
  ASSERT_TRUE(util::IsCompact(compact));
  // Returns the answers of both passes in one list, so the second-pass answer to query i stands at
  // queries.size() + i. An evaluation error is recorded as its message, which means that the data
  // forms must also fail alike.
  auto answers = [&](std::shared_ptr<storage::Store> store) {
    ostrel::Context ctx;
    std::vector<std::string> out;
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& q : queries) {
        auto body = ast::ParseBody(q);
        EXPECT_TRUE(body.has_value()) << q;
        auto pq = New({Compiler(compiler), Store(store), ParsedQuery(**body)})->PrepareForEval(ctx);
        EXPECT_TRUE(pq.has_value()) << q;
        auto rs = pq->Eval(ctx, {});
        out.push_back(rs ? Json(*rs) : rs.error().message());
      }
      // The change is written once, between the passes, so the first half of the list shows the
      // data as loaded and the second half the data as changed.
      if (pass == 1) break;
      // The second pass reads through a change written below the compact document.
      auto txn = store->NewTransaction(ctx, storage::WriteTransactionParams());
      EXPECT_TRUE(
          store->Write(ctx, **txn, storage::PatchOp::PatchAdd, storage::Path{"d", "o", "w"}, NativeOf(R"({"é": 2.50})"))
              .has_value());
      // Removing a key and adding one in the same transaction covers both kinds of change. The
      // removal passes an empty value, as there is nothing to store.
      EXPECT_TRUE(store->Write(ctx, **txn, storage::PatchOp::PatchRemove, storage::Path{"d", "z"}, {}).has_value());
      EXPECT_TRUE(store->Commit(ctx, **txn).has_value());
    }
    return out;
  };
  // Takes the data by value, so the compact document can be copied into two separate stores and a
  // write to one does not carry over to the next.
  auto store = [](util::Native data, std::vector<storage::inmem::Opt> opts) {
    return std::shared_ptr<storage::Store>(storage::inmem::NewFromObjectWithOpts(std::move(data), opts).release());
  };
  // The store with plain values is the reference. The two others, compact and compact in
  // policy-value mode, must match its whole list over both passes.
  const std::vector<std::string> plain = answers(store(NativeOf(text), {}));
  EXPECT_EQ(answers(store(compact, {})), plain);
  EXPECT_EQ(answers(store(compact, {storage::inmem::OptReturnASTValuesOnRead(true)})), plain);
  EXPECT_THAT(plain[2], HasSubstr(R"("bindings":{"x":1.50})"));
  // The sum is exact to the last digit: a double could not hold 20 digits and would round the
  // stored number before adding 1.
  EXPECT_THAT(plain[5], HasSubstr(R"("x":12345678901234567891)"));
  EXPECT_THAT(plain[7], HasSubstr(R"("x":"ü")"));
  // The query for the whole of data leaves out the system document, although the store holds it.
  EXPECT_THAT(plain[0], ::testing::Not(HasSubstr("hidden")));
  // Walks several keys deep through stored data, and stops where a key is missing or meets a scalar.
  auto at = [&](std::string_view q) { return plain[std::find(queries.begin(), queries.end(), q) - queries.begin()]; };
  EXPECT_THAT(at("x = data.d.o.y.z"), HasSubstr(R"("x":null)"));
  EXPECT_THAT(at("k := \"y\"; x = data.d.o[k].z"), HasSubstr(R"("x":null)"));
  EXPECT_THAT(at("x = data.d.arr[2].k"), HasSubstr(R"("x":"v")"));
  // A missing key in the middle of a path and a step into the number 1 both end as undefined,
  // giving an empty result set and no error.
  EXPECT_EQ(at("x = data.d.o.y.missing.deeper"), "[]");
  EXPECT_EQ(at("x = data.d.o.x.k"), "[]");
  // The index is one past the first pass, which is data.d asked again after the change, and the
  // added 2.50 keeps its spelling there too.
  EXPECT_THAT(plain[queries.size() + 1], HasSubstr(R"("w":{"é":2.50})"));
}

}  // namespace
}  // namespace pexo::lirra
