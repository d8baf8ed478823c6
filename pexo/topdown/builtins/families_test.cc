// Tests of the built-in families through real queries: each case calls one built-in on literal
// operands (handed over as the query's input, so the compiler sees no constants) and compares the
// result's text, or the error's code and message.
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/builtins/bigint.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/unmarshal.h"

namespace pexo::topdown::builtins {
namespace {

// Every family registers before the first test of the program runs.
[[maybe_unused]] const bool kFamiliesRegistered = (RegisterFamilies(), true);

// One table row. The wanted text is compared character by character, so the spelling of a number
// counts: "1" and "1.0" are different results here even though the values are equal.
struct Call {
  const char* name;      // built-in name
  const char* operands;  // a policy array literal of the operands
  const char* want;      // the result's text, "undefined", or "<code>: <message>"
};

// Settings of a query beyond its operands. Eval takes a default-constructed one, which changes
// nothing.
struct CallOptions {
  // Shared with the caller; when null, Eval leaves the query without a cancellation handle.
  std::shared_ptr<topdown::Cancel> cancel;
};

// Evaluates name(input[0], ..., input[n-1]) with strict built-in errors.
std::string Eval(const std::string& name, const std::string& operands, const std::string& body = "",
                 const CallOptions& opts = {}) {
  // The operands are parsed as one term. Set-up failures come back as text with a prefix of their
  // own, so a mistake in a row shows up as a readable mismatch.
  auto in = ast::ParseTerm(operands);
  if (!in) return "bad operands: " + in.error().message();
  // A non-empty body is run as it stands and name is then ignored. Such a body must bind x itself
  // and may read the operands through input.
  std::string query = body;
  if (query.empty()) {
    // Without a body the operands must be an array literal, because its length sets the number of
    // arguments.
    size_t n = (*in)->get()->As<ast::Array>()->Len();
    query = "x = " + name + "(";
    // For div and "[1, 0]" the finished query is x = div(input[0], input[1]). A separator goes
    // before each index but the first.
    for (size_t i = 0; i < n; ++i) query += (i ? ", input[" : "input[") + std::to_string(i) + "]";
    query += ")";
  }
  auto compiler = ast::NewCompiler();
  // Compiles an empty set of modules: the queries use built-ins and input, and no policy rules.
  compiler->Compile({});
  auto parsed = ast::ParseBody(query);
  if (!parsed) return "bad query: " + parsed.error().message();
  auto qc = compiler->QueryCompiler();
  // Type checking happens here. A literal "a" given to plus in the query text could already be
  // refused at this step, whereas input[1] gets through and lets the built-in report its own
  // operand error.
  auto compiled = qc->Compile(**parsed);
  if (!compiled) return "compile: " + compiled.error().message();
  // The query runs against an empty document and a transaction of its own, so no case can see data
  // left by another.
  auto store = storage::inmem::NewFromObject(util::Native::EmptyMap());
  ostrel::Context ctx;
  auto txn = store->NewTransaction(ctx);
  Query q(*compiled);
  q.WithCompiler(compiler.get()).WithQueryCompiler(qc.get()).WithStore(store.get()).WithTransaction(txn->get());
  // The parsed operands become the input document. Strict errors make a failing built-in end the
  // query with its error; the tables depend on this to tell a failure from "undefined".
  q.WithInput(*in).WithStrictBuiltinErrors(true);
  if (opts.cancel) q.WithCancel(opts.cancel);
  auto rs = q.Run(ctx);
  // The transaction is ended before the outcome is looked at, so the failing and the successful
  // paths both pass through here.
  store->Abort(ctx, **txn);
  if (!rs) {
    const topdown::Error* e = topdown::AsError(rs.error());
    // An error that is not an evaluation error has no code to print. The "plain: " prefix keeps it
    // from matching a row that expects one.
    if (e == nullptr) return "plain: " + rs.error().message();
    return e->Code + ": " + e->Msg;
  }
  // No result row means that the built-in yielded nothing, as max does for an empty array.
  if (rs->empty()) return "undefined";
  // Just the first row is read; the generated query holds a single call and binds its result to x.
  auto it = rs->front().find("x");
  if (it == rs->front().end()) return "no result variable";
  return it->second->String();
}

// EXPECT_EQ does not stop at a mismatch, so one run reports all the failing rows of a table, with
// the name and operands of each.
void RunTable(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    EXPECT_EQ(Eval(c.name, c.operands), c.want) << c.name << c.operands;
  }
}

// Calls an implementation directly (after the registry has been filled by a first query) and
// returns its single result, or nullptr.
TermPtr Direct(std::string_view name, std::vector<TermPtr> ops) {
  // The query's own result does not matter and is dropped.
  Eval("count", "[[]]");
  const BuiltinFunc* f = GetBuiltinFunc(name);
  // ASSERT_ macros return from the function without a value, so they cannot be used in one that
  // returns a term. EXPECT_ is used here for that reason.
  EXPECT_NE(f, nullptr) << name;
  // Stays null when the implementation yields nothing. If it yielded more than once, the last term
  // would be the one kept.
  TermPtr out;
  BuiltinContext bctx;
  // The implementation hands its result to the callback as a term, not as text. This lets tests
  // compare pointers and see whether an operand was reused or a new term was built.
  Status st = (*f)(bctx, ops, [&](const TermPtr& t) -> Status {
    out = t;
    return ostrel::OkStatus();
  });
  EXPECT_TRUE(st.has_value()) << name;
  return out;
}

// The error of a direct call whose context carries the cancellation handle.
ostrel::Error DirectError(std::string_view name, std::vector<TermPtr> ops, topdown::Cancel* cancel) {
  // Runs the same throwaway query as Direct before the lookup.
  Eval("count", "[[]]");
  const BuiltinFunc* f = GetBuiltinFunc(name);
  BuiltinContext bctx;
  // The context holds a plain pointer, so the caller must keep the owner of the handle alive
  // during the call.
  bctx.Cancel = cancel;
  // Accepts and drops whatever is yielded; the status is the outcome of interest.
  Status st = (*f)(bctx, ops, [&](const TermPtr&) -> Status { return ostrel::OkStatus(); });
  EXPECT_FALSE(st.has_value()) << name;
  // The stand-by error keeps st.error() from being read on a success. The test has already been
  // marked as failed by the check above.
  return st ? ostrel::Error("no error") : st.error();
}

// Short form for building operands. The text must be a valid term, since the parse result is
// dereferenced without a check.
TermPtr T(const char* text) { return *ast::ParseTerm(text); }

// Shows how an implementation's failure turns into the final error: the code depends on the kind
// of failure, and the name of the built-in is put before the message.
TEST(FrameTest, ErrorWrapper) {
  // Operand errors are type errors, other failures built-in errors, both with the name in front.
  EXPECT_EQ(Eval("plus", R"([1, "a"])"), "eval_type_error: plus: operand 2 must be number but got string");
  // Both operands are numbers, so the failure lies in the values and the code is
  // eval_builtin_error, not eval_type_error.
  EXPECT_EQ(Eval("div", "[1, 0]"), "eval_builtin_error: div: divide by zero");
  // Having no result is not an error: even with strict errors the query is simply undefined.
  EXPECT_EQ(Eval("max", "[[]]"), "undefined");
  // The name appears twice because the implementation's message already starts with it and the
  // wrapper adds it again.
  EXPECT_EQ(Eval("numbers.range_step", "[1, 10, 0]"),
            "eval_builtin_error: numbers.range_step: numbers.range_step: step must be a positive integer");
}

// Checks the path from number text to float and back. Whole values such as 1e30 are written out in
// digits. Fractional ones switch to an exponent at a million, so 1000000.5 gives 1.0000005e+06
// while 123456.5 stays plain, and again below 0.0001. The 1e-400 row needs a float with a wider
// exponent range than a double, whose smallest positive value is near 4.9e-324.
TEST(FrameTest, NumberConversions) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {{"1e30", "1000000000000000000000000000000"},
               {"1.0000005e6", "1.0000005e+06"},
               {"0.00001", "1e-05"},
               {"0.0001", "0.0001"},
               {"123456.5", "123456.5"},
               {"-0", "0"},
               {"-2.5", "-2.5"},
               {"1e-400", "1e-400"}};
  for (const auto& c : cases) {
    // ASSERT_TRUE comes before the dereference below, so a failed conversion ends the test and
    // does not read a missing value.
    auto f = NumberToFloat(*ast::Number::New(c.text));
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(FloatToNumberText(*f), c.want) << c.text;
  }
  // Number text "-0" loses its sign on the way to a float, as a row above shows, but a float that
  // is negative zero prints it. Division can produce such a float: div of 0 and -5 gives "-0".
  EXPECT_EQ(FloatToNumberText(-0.0L), "-0");
  // Overflow is reported as an error and does not become infinity.
  EXPECT_EQ(NumberToFloat(*ast::Number::New("1e5000")).error().message(), "number too big");
  // Whether a number is an integer depends on its value, not its spelling: 2.50 times 10 is
  // exactly 25.
  EXPECT_EQ(NumberToBigInt(*ast::Number::New("2.50e1"))->get_str(), "25");
  // A negative exponent is fine as long as it removes nothing but zeros: -12300 divided by 100 is
  // -123.
  EXPECT_EQ(NumberToBigInt(*ast::Number::New("-12300e-2"))->get_str(), "-123");
  EXPECT_FALSE(NumberToBigInt(*ast::Number::New("1.5")).has_value());
  // This value is whole, yet it is refused: written out it would have 1000001 digits, so a few
  // characters of input could demand a huge integer.
  EXPECT_FALSE(NumberToBigInt(*ast::Number::New("1e1000000")).has_value());
  // Two wordings are in use. A value that is not a number "must be integer", while a number with a
  // fraction, as in the next check, "must be integer number".
  EXPECT_EQ(BigIntOperand(*T(R"("a")")->get(), 1).error().message(), "operand 1 must be integer but got string");
  EXPECT_EQ(BigIntOperand(*T("1.5")->get(), 2).error().message(),
            "operand 2 must be integer number but got floating-point number");
  // Elements of a set come out in sorted order, so "a" is first although "b" is written first.
  EXPECT_EQ(StringSliceOperand(*T(R"({"b", "a"})")->get(), 1)->front(), "a");
  // For a bad element the message names the kind of the container and of the element, here array
  // and number.
  EXPECT_EQ(StringSliceOperand(*T(R"(["a", 1])")->get(), 1).error().message(),
            "operand 1 must be array of strings but got array containing number");
  // When the operand is no collection at all, the message lists the accepted kinds instead.
  EXPECT_EQ(StringSliceOperand(*T("1")->get(), 1).error().message(),
            "operand 1 must be one of {array, set} but got number");
  // Elements must be exactly one character long, counted in characters and not bytes: "é" takes
  // more than one byte in UTF-8 and still passes.
  EXPECT_EQ(RuneSliceOperand(*T(R"(["a", "é"])")->get(), 1)->size(), 2u);
  // "ab" has the right kind but two characters, so the message calls it a string where a rune was
  // wanted.
  EXPECT_EQ(RuneSliceOperand(*T(R"(["ab"])")->get(), 1).error().message(),
            "operand 1 must be array of runes but got array containing string");
}

// Covers exact integers beside fractions. Sums step past the 32-bit and 64-bit limits without
// wrapping: 9223372036854775807 plus 1 is 9223372036854775808. Fractions do not show the usual
// double error, so 0.1 plus 0.2 prints 0.3. Whole quotients print as integers, and 1 divided by
// 100000 takes the exponent form 1e-05.
TEST(ArithmeticTest, Examples) {
  // The remainder takes the sign of the dividend: -5 and 3 give -2, 5 and -3 give 2. Halves round
  // away from zero, so -2.5 becomes -3. abs keeps 1e30 exact, but round passes it through a float
  // and returns the nearest value that float can hold. In the last row 1.5 rules out integer
  // addition, and 1e5000 does not fit a float.
  RunTable({
      {"plus", "[1.0, 2]", "3"},
      {"plus", "[2147483647, 1]", "2147483648"},
      {"plus", "[2147483648, 1]", "2147483649"},
      {"plus", "[9223372036854775807, 1]", "9223372036854775808"},
      {"plus", "[1e3, 1]", "1001"},
      {"plus", "[0.1, 0.2]", "0.3"},
      {"plus", "[1000000.5, 0]", "1.0000005e+06"},
      {"minus", "[1, 3]", "-2"},
      {"mul", "[0.1, 3]", "0.3"},
      {"mul", "[99999999999999999999, 99999999999999999999]", "9999999999999999999800000000000000000001"},
      {"div", "[1, 3]", "0.33333333333333333334"},
      {"div", "[2, 3]", "0.6666666666666666667"},
      {"div", "[7, 2]", "3.5"},
      {"div", "[6, 3]", "2"},
      {"div", "[1, 100000]", "1e-05"},
      {"div", "[0, 5]", "0"},
      {"div", "[0, -5]", "-0"},
      {"div", "[5, 0.0]", "eval_builtin_error: div: divide by zero"},
      {"div", "[5.5, 0]", "eval_builtin_error: div: divide by zero"},
      {"rem", "[5, 3]", "2"},
      {"rem", "[-5, 3]", "-2"},
      {"rem", "[5, -3]", "2"},
      {"rem", "[7, -1]", "0"},
      {"rem", "[1e1, 3]", "1"},
      {"rem", "[99999999999999999999, 7]", "1"},
      {"rem", "[5, 0]", "eval_builtin_error: rem: modulo by zero"},
      {"rem", "[5.5, 2]", "eval_builtin_error: rem: modulo on floating-point number"},
      {"round", "[2.5]", "3"},
      {"round", "[-2.5]", "-3"},
      {"round", "[2.4]", "2"},
      {"round", "[5.0]", "5"},
      {"round", "[1e30]", "1000000000000000000024696061952"},
      {"abs", "[-1e30]", "1000000000000000000000000000000"},
      {"abs", "[-2147483648]", "2147483648"},
      {"abs", "[-1.5]", "1.5"},
      {"ceil", "[1.2]", "2"},
      {"ceil", "[-1.5]", "-1"},
      {"ceil", "[-0.5]", "0"},
      {"floor", "[-1.5]", "-2"},
      {"floor", "[-0.5]", "-1"},
      {"floor", "[0.5]", "0"},
      {"plus", "[1e5000, 1.5]", "eval_builtin_error: plus: number too big"},
  });
}

// Values of different kinds have a fixed order: numbers come before strings, and null before
// false, which is why null >= false is false. Numbers compare by value, so 1 equals 1.0. Arrays
// are decided by the first differing element: [1, 3] and [1, 2] differ at the second.
TEST(ComparisonTest, Examples) {
  RunTable({
      {"lt", R"([1, "a"])", "true"},
      {"equal", "[1, 1.0]", "true"},
      {"neq", "[1, 1.0]", "false"},
      {"gt", "[[1, 3], [1, 2]]", "true"},
      {"gte", "[null, false]", "false"},
      {"lte", "[{}, {}]", "true"},
  });
}

// Negative integers behave as two's complement with endless sign bits. So -5 shifted right by 1
// rounds down to -3, -1 and 5 gives 5, and a huge right shift ends at -1 for a negative value and
// at 0 for a positive one.
TEST(BitsTest, Examples) {
  // The limit applies to the size of the result, not to the shift count. 1 shifted left by 1048576
  // would need 1048577 bits and is refused, while 0 shifted by a far larger count is still 0 and
  // passes.
  RunTable({
      {"bits.rsh", "[-5, 1]", "-3"},
      {"bits.lsh", "[-3, 2]", "-12"},
      {"bits.negate", "[0]", "-1"},
      {"bits.and", "[-1, 5]", "5"},
      {"bits.xor", "[-1, 5]", "-6"},
      {"bits.or", "[-8, 3]", "-5"},
      {"bits.lsh", "[1, 100]", "1267650600228229401496703205376"},
      {"bits.rsh", "[-1, 99999999999999999999999]", "-1"},
      {"bits.rsh", "[12345, 99999999999999999999999]", "0"},
      {"bits.lsh", "[0, 99999999999999999999999]", "0"},
      {"bits.lsh", "[1, -1]",
       "eval_type_error: bits.lsh: operand 2 must be an unsigned integer number but got a negative integer"},
      {"bits.and", "[1.5, 1]",
       "eval_type_error: bits.and: operand 1 must be integer number but got floating-point number"},
      // Shifts are bounded: one call cannot build an unbounded integer.
      {"bits.lsh", "[1, 1048576]", "eval_budget_error: bits.lsh: shifted value would exceed 1048576 bits"},
      {"bits.lsh", "[1, 99999999999999999999999]",
       "eval_budget_error: bits.lsh: shifted value would exceed 1048576 bits"},
  });
  // Bit results are new terms even when small.
  EXPECT_NE(Direct("bits.and", {T("1"), T("1")}).get(), ast::InternedTerm(int64_t{1}).get());
}

// minus serves numbers and sets, so its error text depends on both operands. A set with a number
// asks for a set as operand 2, but a set with a string asks for a number. A first operand that is
// neither kind gets the list {number, set}.
TEST(SetOperatorsTest, Examples) {
  // intersection and union take a set of sets. An inner element of the wrong kind is reported as
  // operand 1 with the kind of that element, so {{1}, 2} gives "must be set but got number". For
  // an empty outer set both return set().
  RunTable({
      {"minus", "[{1, 2, 3}, {2}]", "{1, 3}"},
      {"minus", "[{1}, {1}]", "set()"},
      {"minus", R"([{1}, "a"])", "eval_type_error: minus: operand 2 must be number but got string"},
      {"minus", "[1, {1}]", "eval_type_error: minus: operand 2 must be number but got set"},
      {"minus", R"(["a", 1])", "eval_type_error: minus: operand 1 must be one of {number, set} but got string"},
      {"minus", "[{1}, 1]", "eval_type_error: minus: operand 2 must be set but got number"},
      {"and", "[{1, 2}, {2, 3}]", "{2}"},
      {"and", "[set(), {1}]", "set()"},
      {"or", "[{1}, {2}]", "{1, 2}"},
      {"or", "[[], {2}]", "eval_type_error: or: operand 1 must be set but got array"},
      {"and", "[{1}, 2]", "eval_type_error: and: operand 2 must be set but got number"},
      {"set_diff", "[{1, 2}, {1, 2}]", "set()"},
      {"intersection", "[set()]", "set()"},
      {"intersection", "[{{1, 2}}]", "{1, 2}"},
      {"intersection", "[{{1, 2}, {2, 3}}]", "{2}"},
      {"intersection", "[{{1}, 2}]", "eval_type_error: intersection: operand 1 must be set but got number"},
      {"union", "[set()]", "set()"},
      {"union", "[{{1, 2}, {2, 3}}]", "{1, 2, 3}"},
      {"union", "[{{1}, 2}]", "eval_type_error: union: operand 1 must be set but got number"},
  });
  // Kept in a variable because the checks below compare term addresses; parsing "{2}" again would
  // give another term.
  TermPtr b = T("{2}");
  // When one side is empty the union is the other side, and that operand's own term is returned
  // without a copy. The next check covers the opposite order.
  EXPECT_EQ(Direct("or", {T("set()"), b}).get(), b.get());
  EXPECT_EQ(Direct("or", {b, T("set()")}).get(), b.get());
  // Empty results share one empty set value. The comparison is between the values inside the
  // terms, not between the terms.
  EXPECT_EQ(Direct("and", {T("set()"), b})->get(), ast::EmptySet().get());
  EXPECT_EQ(Direct("minus", {b, b})->get(), ast::EmptySet().get());
}

// sum and product treat fractions differently: 0.1 plus 0.2 gives 0.3, but 0.1 times 3 gives
// 0.30000000000000004. Integers stay exact in both. Among equal elements max and min keep the
// later one, so max of [1, 1.0] is "1.0" and min of [1.0, 1] is "1".
TEST(AggregatesTest, Examples) {
  // all and any count nothing but the boolean true: a 1 makes all false and does not help any. On
  // empty input all is true and any is false. Membership in an object looks at its values, and a
  // non-collection gives false without an error. With a key, arrays match by index, so 1.0 finds
  // index 1 and 1.5 finds nothing; in a set the key must equal the element.
  RunTable({
      {"count", R"(["héllo"])", "5"},
      {"count", "[\"\\u0000\"]", "1"},
      {"count", "[{}]", "0"},
      {"count", "[{1, 2}]", "2"},
      {"count", "[1]", "eval_type_error: count: operand 1 must be one of {array, object, set, string} but got number"},
      {"sum", "[[]]", "0"},
      {"sum", "[[1, 2, 3]]", "6"},
      {"sum", "[[1.5, 1.5]]", "3"},
      {"sum", "[[1e3, 1]]", "1001"},
      {"sum", "[[9223372036854775807, 1]]", "9223372036854775808"},
      {"sum", "[[0.1, 0.2]]", "0.3"},
      {"sum", "[{1, 2.5}]", "3.5"},
      {"sum", R"([[1, "a"]])",
       "eval_type_error: sum: operand 1 must be array of numbers but got array containing string"},
      {"sum", R"([{1.5, "a"}])",
       "eval_type_error: sum: operand 1 must be set of numbers but got set containing string"},
      {"sum", R"(["a"])", "eval_type_error: sum: operand 1 must be one of {set, array} but got string"},
      {"product", "[set()]", "1"},
      {"product", "[[2, 3]]", "6"},
      {"product", "[[0.1, 3]]", "0.30000000000000004"},
      {"product", "[[1.1, 1.1]]", "1.2100000000000002"},
      {"product", "[[99999999999, 99999999999, 99999999999]]", "999999999970000000000299999999999"},
      {"product", "[[1.5, null]]",
       "eval_type_error: product: operand 1 must be array of numbers but got array containing null"},
      {"max", "[[]]", "undefined"},
      {"min", "[set()]", "undefined"},
      {"max", R"([[1, "a", null]])", R"("a")"},
      {"max", "[[1, 1.0]]", "1.0"},
      {"min", "[[1.0, 1]]", "1"},
      {"min", "[{3, 1, 2}]", "1"},
      {"max", "[{3, 1, 2}]", "3"},
      {"max", "[1]", "eval_type_error: max: operand 1 must be one of {set, array} but got number"},
      {"sort", "[{3, 1, 2}]", "[1, 2, 3]"},
      {"sort", R"([[3, "a", null]])", R"([null, 3, "a"])"},
      {"sort", R"(["a"])", "eval_type_error: sort: operand 1 must be one of {set, array} but got string"},
      {"all", "[[]]", "true"},
      {"all", "[[true, 1]]", "false"},
      {"all", "[{true}]", "true"},
      {"any", "[set()]", "false"},
      {"any", "[{true, 1}]", "true"},
      {"any", "[[false, true]]", "true"},
      {"all", "[{}]", "eval_type_error: all: operand 1 must be one of {array, set} but got object"},
      {"internal.member_2", R"([2, {"a": 1, "b": 2}])", "true"},
      {"internal.member_2", R"([1, "1"])", "false"},
      {"internal.member_2", "[1, [1.0]]", "true"},
      {"internal.member_3", R"([0, "s", ["s"]])", "true"},
      {"internal.member_3", R"([1.0, "t", ["s", "t"]])", "true"},
      {"internal.member_3", R"([1.5, "t", ["s", "t"]])", "false"},
      {"internal.member_3", R"(["k", "k", {"k"}])", "true"},
      {"internal.member_3", R"(["k", "v", {"k"}])", "false"},
      {"internal.member_3", R"(["a", 1, {"a": 1}])", "true"},
  });
  TermPtr s = T("{3, 1, 2}");
  // The smallest element is returned as the set's own term, found first in its sorted slice.
  EXPECT_EQ(Direct("min", {s}).get(), s->get()->As<ast::Set>()->Slice()[0].term.get());
}

// flatten opens one level, so [1, [], [2, [3]]] becomes [1, 2, [3]]. slice includes the start and
// excludes the stop, and bounds outside the array are pulled in: -5 and 100 on three elements mean
// 0 and 3. A start beyond the stop gives an empty array, not an error.
TEST(ArraysTest, Examples) {
  RunTable({
      {"array.concat", "[[1], [2, 3]]", "[1, 2, 3]"},
      {"array.concat", "[[1], 2]", "eval_type_error: array.concat: operand 2 must be array but got number"},
      {"array.flatten", "[[1, [], [2, [3]]]]", "[1, 2, [3]]"},
      {"array.flatten", "[{1}]", "eval_type_error: array.flatten: operand 1 must be array but got set"},
      {"array.slice", "[[1, 2, 3], 2, 1]", "[]"},
      {"array.slice", "[[1, 2, 3], -5, 100]", "[1, 2, 3]"},
      {"array.slice", "[[1, 2, 3], 1, 2]", "[2]"},
      {"array.slice", "[[1, 2, 3], 1.5, 2]",
       "eval_type_error: array.slice: operand 2 must be integer number but got floating-point number"},
      {"array.slice", R"([[1], 0, "a"])", "eval_type_error: array.slice: operand 3 must be number but got string"},
      {"array.reverse", "[[]]", "[]"},
      {"array.reverse", "[[1, 2, 3]]", "[3, 2, 1]"},
  });
  TermPtr a = T("[1, 2, 3]");
  // From here on, a result equal to the operand must be the operand's own term, so that no array
  // is copied for nothing.
  EXPECT_EQ(Direct("array.concat", {T("[]"), a}).get(), a.get());
  EXPECT_EQ(Direct("array.flatten", {a}).get(), a.get());
  // Out-of-range bounds that cover the whole array count as no change too.
  EXPECT_EQ(Direct("array.slice", {a, T("-5"), T("100")}).get(), a.get());
  // An array of one element is its own reverse, so it also comes back as it is.
  TermPtr one = T("[1]");
  EXPECT_EQ(Direct("array.reverse", {one}).get(), one.get());
  // The reverse of an empty array is the shared empty array value.
  EXPECT_EQ(Direct("array.reverse", {T("[]")})->get(), ast::InternedEmptyArray().get());
}

// Both ends belong to a range, and it counts down when the first is larger. The step is a distance
// without direction: 10 to 1 by 3 gives 10, 7, 4, 1. The far end is left out when no step lands on
// it, so 0 to 1000 by 600 stops at 600.
TEST(NumbersTest, Ranges) {
  // The length limit counts the numbers produced, not how far apart the ends are. 0 to 1e30 by
  // 1e20 would be about ten billion numbers and is refused with a budget error.
  RunTable({
      {"numbers.range", "[1, 1]", "[1]"},
      {"numbers.range", "[5, 1]", "[5, 4, 3, 2, 1]"},
      {"numbers.range", "[1.0, 3]", "[1, 2, 3]"},
      {"numbers.range", "[1e2, 102]", "[100, 101, 102]"},
      {"numbers.range", "[-2, 1]", "[-2, -1, 0, 1]"},
      {"numbers.range", "[1.5, 3]",
       "eval_type_error: numbers.range: operand 1 must be integer number but got floating-point number"},
      {"numbers.range", R"(["a", 3])", "eval_type_error: numbers.range: operand 1 must be integer but got string"},
      {"numbers.range_step", "[1, 10, 3]", "[1, 4, 7, 10]"},
      {"numbers.range_step", "[10, 1, 3]", "[10, 7, 4, 1]"},
      {"numbers.range_step", "[1, 2, 5]", "[1]"},
      {"numbers.range_step", "[0, 1000, 600]", "[0, 600]"},
      {"numbers.range_step", "[1, 10, -1]",
       "eval_builtin_error: numbers.range_step: numbers.range_step: step must be a positive integer"},
      {"numbers.range_step", "[0, 1000, 0]",
       "eval_builtin_error: numbers.range_step: numbers.range_step: step must be a positive integer"},
      // Ranges are bounded in length.
      {"numbers.range", "[0, 1000000000000]", "eval_budget_error: numbers.range: range would exceed 1000000 numbers"},
      {"numbers.range_step", "[0, 1e30, 1e20]",
       "eval_budget_error: numbers.range_step: range would exceed 1000000 numbers"},
  });
  // This range has 514 numbers, so the test compares the start and the end of the text and not the
  // whole of it.
  std::string full = Eval("numbers.range", "[-1, 512]");
  EXPECT_EQ(full.substr(0, 8), "[-1, 0, ");
  // " 512]" is five characters long; it shows that the upper end is included.
  EXPECT_EQ(full.substr(full.size() - 5), " 512]");
  // A cancelled evaluation ends an arbitrary-precision range with the cancellation error.
  auto cancel = topdown::NewCancel();
  // The request is made before the call begins, so the outcome does not depend on timing.
  cancel->RequestCancel();
  auto err = DirectError("numbers.range", {T("0"), T("1000")}, cancel.get());
  // Cancellation arrives as a Halt that wraps the evaluation error, so the wrapper has to be
  // opened before the message can be read.
  const topdown::Halt* h = topdown::AsHalt(err);
  ASSERT_NE(h, nullptr) << err.message();
  EXPECT_EQ(topdown::AsError(h->Err)->Msg, "numbers.range: timed out before generating all numbers in range");
}

// The answers are random, so these checks look at their form, range and repeatability, not at
// fixed values, except for a bound of 0.
TEST(NumbersTest, RandIntn) {
  // One query sees one answer per string and magnitude of the bound.
  std::string both = Eval("", R"(["k"])", R"(x = [rand.intn(input[0], 10), rand.intn(input[0], -10)])");
  // Two one-digit answers print as "[d, d]", six characters in all. This check must come first,
  // since the next one reads the digits at positions 1 and 4.
  ASSERT_EQ(both.size(), 6u) << both;
  EXPECT_EQ(both[1], both[4]) << both;
  // A bound of 0 leaves no range to draw from; the answer is 0 and not an error.
  EXPECT_EQ(Eval("rand.intn", R"(["k", 0])"), "0");
  // Twenty separate queries may give different answers even for the same string, so each is
  // checked against 0 to 9 and not against the others.
  for (int i = 0; i < 20; ++i) {
    std::string r = Eval("rand.intn", R"(["s", 10])");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0] >= '0' && r[0] <= '9');
  }
  EXPECT_EQ(Eval("rand.intn", "[1, 10]"), "eval_type_error: rand.intn: operand 1 must be string but got number");
  EXPECT_EQ(Eval("rand.intn", R"(["s", 1.5])"),
            "eval_type_error: rand.intn: operand 2 must be integer number but got floating-point number");
  // The magnitude of the smallest 64-bit integer is taken as unsigned, without overflow.
  std::string big = Eval("rand.intn", R"(["s", -9223372036854775808])");
  // The magnitude here is 9223372036854775808, one more than a signed 64-bit integer can hold. The
  // text must contain a digit, and by the next check no minus sign.
  EXPECT_NE(big.find_first_of("0123456789"), std::string::npos) << big;
  EXPECT_EQ(big.find('-'), std::string::npos) << big;
}

// Objects are compared key by key and nested objects by the same rule, so the second operand may
// leave out keys at any depth. An array must appear in the other as one unbroken run: [2, 3] is
// found in [1, 2, 3], but [1, 3] is not.
TEST(SubsetTest, Examples) {
  // In [1, 2, 1, 2, 3] the first 1, 2 leads nowhere, and the search must still find the run that
  // starts at index 2. An array may contain a set, whose order does not matter, but not the other
  // way round. Mismatched kinds are an error at the top level and plain false inside an object.
  RunTable({
      {"object.subset", R"([{"a": 1, "b": {"c": 2, "d": 3}}, {"b": {"c": 2}}])", "true"},
      {"object.subset", R"([{"a": 1}, {}])", "true"},
      {"object.subset", R"([{"a": [1, 2, 3]}, {"a": [2, 3]}])", "true"},
      {"object.subset", R"([{"a": [1, 2, 3]}, {"a": [1, 3]}])", "false"},
      {"object.subset", R"([{"a": [1, 2, 3]}, {"a": {1, 2, 3}}])", "false"},
      {"object.subset", R"([{"a": 1}, {"a": 1.0}])", "true"},
      {"object.subset", "[[1, 2, 3], {1, 3}]", "true"},
      {"object.subset", "[[1, 1], {1, 2}]", "false"},
      {"object.subset", "[[], set()]", "true"},
      {"object.subset", "[[1, 2, 3], [2, 3]]", "true"},
      {"object.subset", "[[1, 2], []]", "true"},
      {"object.subset", "[[1, 2], [1, 2, 3]]", "false"},
      {"object.subset", "[[1, 2, 1, 2, 3], [1, 2, 3]]", "true"},
      {"object.subset", "[{1, 2}, {2}]", "true"},
      {"object.subset", "[{1, 2}, [1]]",
       "eval_type_error: object.subset: both arguments object.subset must be of the same type or array and set"},
      {"object.subset", R"(["a", "a"])",
       "eval_type_error: object.subset: both arguments object.subset must be of the same type or array and set"},
  });
}

// to_number keeps text that is already a JSON number as written, so "1.50" stays 1.50. Other
// decimal forms are rewritten: "007" becomes 7 and "-.5" becomes -0.5. Names for infinity and NaN
// give a type error in any letter case, while malformed text and values beyond the range give a
// built-in error.
TEST(ConversionsTest, Examples) {
  // The cast_ functions convert between arrays and sets and otherwise just check the kind:
  // cast_boolean refuses 0. Turning a set into an array gives sorted order. Turning an array into
  // a set drops equal values, so [1, 1.0, 2] becomes {1, 2}.
  RunTable({
      {"to_number", "[true]", "1"},
      {"to_number", "[null]", "0"},
      {"to_number", "[7]", "7"},
      {"to_number", R"(["42"])", "42"},
      {"to_number", R"(["-1"])", "-1"},
      {"to_number", R"(["1e3"])", "1e3"},
      {"to_number", R"(["1.50"])", "1.50"},
      {"to_number", R"(["-2.5E-3"])", "-2.5E-3"},
      // The text becomes JSON number syntax, so the number prints as valid JSON everywhere.
      {"to_number", R"(["007"])", "7"},
      {"to_number", R"(["+5"])", "5"},
      {"to_number", R"(["-.5"])", "-0.5"},
      {"to_number", R"(["5."])", "5"},
      {"to_number", R"(["0x1p3"])", R"(eval_builtin_error: to_number: ParseFloat: parsing "0x1p3": invalid syntax)"},
      {"to_number", R"(["1_000"])", R"(eval_builtin_error: to_number: ParseFloat: parsing "1_000": invalid syntax)"},
      {"to_number", R"(["Inf"])", "eval_type_error: to_number: operand 1 must be valid number string but got string"},
      {"to_number", R"(["-inf"])", "eval_type_error: to_number: operand 1 must be valid number string but got string"},
      {"to_number", R"(["+NaN"])", "eval_type_error: to_number: operand 1 must be valid number string but got string"},
      {"to_number", R"(["INFINITY"])",
       "eval_type_error: to_number: operand 1 must be valid number string but got string"},
      {"to_number", R"(["1e400"])",
       R"(eval_builtin_error: to_number: ParseFloat: parsing "1e400": value out of range)"},
      {"to_number", R"([""])", R"(eval_builtin_error: to_number: ParseFloat: parsing "": invalid syntax)"},
      {"to_number", R"([" 1"])", R"(eval_builtin_error: to_number: ParseFloat: parsing " 1": invalid syntax)"},
      {"to_number", "[[]]",
       "eval_type_error: to_number: operand 1 must be one of {null, boolean, number, string} but got array"},
      {"cast_array", "[{3, 1, 2}]", "[1, 2, 3]"},
      {"cast_array", "[[2, 1]]", "[2, 1]"},
      {"cast_set", "[[1, 1.0, 2]]", "{1, 2}"},
      {"cast_set", "[{}]", "eval_type_error: cast_set: operand 1 must be one of {array, set} but got object"},
      {"cast_string", "[1]", "eval_type_error: cast_string: operand 1 must be string but got number"},
      {"cast_string", R"(["a"])", R"("a")"},
      {"cast_boolean", "[false]", "false"},
      {"cast_boolean", "[0]", "eval_type_error: cast_boolean: operand 1 must be boolean but got number"},
      {"cast_null", "[null]", "null"},
      {"cast_null", "[false]", "eval_type_error: cast_null: operand 1 must be null but got boolean"},
      {"cast_object", R"([{"a": 1}])", R"({"a": 1})"},
      {"cast_object", "[set()]", "eval_type_error: cast_object: operand 1 must be object but got set"},
      {"is_number", R"(["1"])", "false"},
      {"is_null", "[null]", "true"},
      {"is_set", "[set()]", "true"},
      {"is_object", "[{}]", "true"},
      {"is_array", "[{}]", "false"},
      {"is_boolean", "[true]", "true"},
      {"is_string", R"(["s"])", "true"},
      {"type_name", "[{}]", R"("object")"},
      {"type_name", "[set()]", R"("set")"},
      {"type_name", "[1.5]", R"("number")"},
  });
  TermPtr seven = T("7");
  // A number needs no conversion, so the operand's term is returned.
  EXPECT_EQ(Direct("to_number", {seven}).get(), seven.get());
  // The text "42" yields the shared term kept for that small integer, not a new one. The bit
  // operations are checked for the opposite.
  EXPECT_EQ(Direct("to_number", {T(R"("42")")}).get(), ast::InternedTerm(int64_t{42}).get());
}

// Positions and lengths count characters: in "aé€b" the b is at 3, although more bytes than that
// come before it. indexof_n reports overlapping matches, so "aa" in "aaaa" is at 0, 1 and 2, while
// strings.count skips past each match and gives 2. A substring length of -1 means up to the end.
TEST(StringsTest, Examples) {
  // The count of split_n picks pieces from one end: 2 keeps the first two, -2 the last two, and 0
  // none. Splitting empty text gives one empty piece, unless the separator is empty as well. Upper
  // case maps one character to one, so ß stays. format_int cuts the fraction towards zero, turning
  // -255.9 into -ff, and wants the base written as an integer: 16.0 is refused.
  RunTable({
      {"concat", R"([", ", []])", R"("")"},
      {"concat", R"([", ", {"b", "a"}])", R"("a, b")"},
      {"concat", R"(["-", ["x", "y", "z"]])", R"("x-y-z")"},
      {"concat", R"([", ", ["a", 1]])",
       "eval_type_error: concat: operand 2 must be array of strings but got array containing number"},
      {"concat", R"([", ", [1]])",
       "eval_type_error: concat: operand 2 must be array of strings but got array containing number"},
      {"concat", R"([1, []])", "eval_type_error: concat: operand 1 must be string but got number"},
      {"concat", R"(["", "a"])", "eval_type_error: concat: operand 2 must be one of {set, array} but got string"},
      {"indexof", R"(["aé€b", "b"])", "3"},
      {"indexof", R"(["abc", "c"])", "2"},
      {"indexof", R"(["abc", "x"])", "-1"},
      {"indexof", R"(["abc", ""])", "eval_builtin_error: indexof: empty search character"},
      {"indexof_n", R"(["aaaa", "aa"])", "[0, 1, 2]"},
      {"indexof_n", R"(["éaéa", "éa"])", "[0, 2]"},
      {"indexof_n", R"(["abc", "x"])", "[]"},
      {"substring", R"(["abc", 1, -1])", R"("bc")"},
      {"substring", R"(["abc", 5, 1])", R"("")"},
      {"substring", R"(["abc", 0, 3])", R"("abc")"},
      {"substring", R"(["héllo", 1, 3])", R"("éll")"},
      {"substring", R"(["héllo", 2, -1])", R"("llo")"},
      {"substring", R"(["abc", -1, 1])", "eval_builtin_error: substring: negative offset"},
      {"substring", R"(["abc", 1.5, 1])",
       "eval_type_error: substring: operand 2 must be integer number but got floating-point number"},
      {"contains", R"(["abc", ""])", "true"},
      {"contains", R"(["abc", "bd"])", "false"},
      {"strings.count", R"(["cheese", "e"])", "3"},
      {"strings.count", R"(["aaaa", "aa"])", "2"},
      {"strings.count", R"(["héllo", ""])", "6"},
      {"startswith", R"(["abc", "ab"])", "true"},
      {"endswith", R"(["abc", "ab"])", "false"},
      {"startswith", R"(["abc", 1])", "eval_type_error: startswith: operand 2 must be string but got number"},
      {"split", R"(["", ","])", R"([""])"},
      {"split", R"(["", ""])", "[]"},
      {"split", R"(["a,b,", ","])", R"(["a", "b", ""])"},
      {"split", R"(["héllo", ""])", R"(["h", "é", "l", "l", "o"])"},
      {"strings.split_n", R"(["a,b,c", ",", 0])", "[]"},
      {"strings.split_n", R"(["a,b,c", ",", 2])", R"(["a", "b"])"},
      {"strings.split_n", R"(["a,b,c", ",", 5])", R"(["a", "b", "c"])"},
      {"strings.split_n", R"(["a,b,c", ",", -2])", R"(["b", "c"])"},
      {"strings.split_n", R"(["a,b,c", ",", -5])", R"(["a", "b", "c"])"},
      {"strings.split_n", R"(["", ",", 3])", R"([""])"},
      {"strings.split_n", R"(["", "", 3])", "[]"},
      {"trim", R"(["xxhixx", "x"])", R"("hi")"},
      {"trim", R"(["xx", "x"])", R"("")"},
      {"trim_left", R"(["ééa", "é"])", R"("a")"},
      {"trim_right", R"(["abcc", "c"])", R"("ab")"},
      {"trim_prefix", R"(["abc", "ab"])", R"("c")"},
      {"trim_suffix", R"(["abcbc", "bc"])", R"("abc")"},
      {"trim_space", "[\"\u00a0hi\\n\"]", R"("hi")"},
      {"trim_space", R"([" a b "])", R"("a b")"},
      {"upper", R"(["abc"])", R"("ABC")"},
      {"lower", R"(["ÀB"])", R"("àb")"},
      {"upper", R"(["straße"])", R"("STRAßE")"},
      {"lower", R"([1])", "eval_type_error: lower: operand 1 must be string but got number"},
      {"format_int", "[-255.9, 16]", R"("-ff")"},
      {"format_int", "[10, 2]", R"("1010")"},
      {"format_int", "[8, 8]", R"("10")"},
      {"format_int", "[1e3, 10]", R"("1000")"},
      {"format_int", "[-3.9, 10]", R"("-3")"},
      {"format_int", "[123456789012345678901234567890, 16]", R"("18ee90ff6c373e0ee4e3f0ad2")"},
      {"format_int", "[10, 16.0]", "eval_type_error: format_int: operand 2 must be one of {2, 8, 10, 16}"},
      {"format_int", R"(["1", 10])", "eval_type_error: format_int: operand 1 must be number but got string"},
      {"strings.reverse", R"(["abc€"])", R"("€cba")"},
      {"strings.reverse", R"(["é"])", R"("é")"},
  });
  // Results equal to an operand reuse its term.
  TermPtr abc = T(R"("abc")");
  // Offset 0 and length 3 cover the whole text, so nothing is cut and the term is reused.
  EXPECT_EQ(Direct("substring", {abc, T("0"), T("3")}).get(), abc.get());
  EXPECT_EQ(Direct("upper", {T(R"("ABC")")})->String(), R"("ABC")");
  TermPtr up = T(R"("ABC")");
  // Compares addresses, where the check before compares text: input already in upper case must not
  // be copied.
  EXPECT_EQ(Direct("upper", {up}).get(), up.get());
  EXPECT_EQ(Direct("trim", {abc, T(R"("")")}).get(), abc.get());
  EXPECT_EQ(Direct("trim_prefix", {abc, T(R"("")")}).get(), abc.get());
  // Without a separator in the text, the single piece is the operand's own term.
  EXPECT_EQ(Direct("split", {abc, T(R"(",")")})->get()->As<ast::Array>()->Elem(0).get(), abc.get());
  TermPtr one = T(R"({"a"})");
  // Joining one element adds no delimiter, so that element's term is the result.
  EXPECT_EQ(Direct("concat", {T(R"(", ")"), one}).get(), one->get()->As<ast::Set>()->Slice()[0].term.get());
  // A byte outside UTF-8 keeps its value and moves as a unit of its own.
  TermPtr bad =
      ast::StringTerm(std::string("a\xff"
                                  "b",
                                  3));
  // The literal is split after \xff because a hex escape swallows the hex digits that follow it,
  // and "a" is one. The length 3 is given explicitly.
  EXPECT_EQ(Direct("strings.reverse", {bad})->get()->As<ast::StringValue>()->text(), std::string("b\xff"
                                                                                                 "a",
                                                                                                 3));
  // The stray byte counts as one character: a, the byte and b make 3.
  EXPECT_EQ(Direct("count", {bad})->String(), "3");
  // Counting and stepping by characters decodes strictly: an encoded surrogate, an overlong form and a
  // lead byte past U+10FFFF are invalid bytes, one character each.
  for (std::string_view invalid : {"\xed\xa0\x80", "\xc0\xaf\xf5"}) {
    // The checks below are the same for both byte strings, so the trace tells which one failed.
    SCOPED_TRACE(ostrel::HexString(invalid));
    TermPtr t = ast::StringTerm(std::string(invalid));
    EXPECT_EQ(Direct("count", {t})->String(), "3");
    // An empty search text matches before each character and once at the end: three characters
    // give four.
    EXPECT_EQ(Direct("strings.count", {t, T(R"("")")})->String(), "4");
    EXPECT_EQ(Direct("split", {t, T(R"("")")})->get()->As<ast::Array>()->Len(), 3u);
    // The regex family has to step in the same way as the string functions. An empty pattern
    // matches at the same four places, and -1 asks for all matches.
    EXPECT_EQ(Direct("regex.find_n", {T(R"("")"), t, T("-1")})->get()->As<ast::Array>()->Len(), 4u);
  }
}

// Inserted text is not searched again: "aaa" with "a" replaced by "aa" has six letters and the
// work ends there. replace_n makes a single pass with all its patterns. Where several fit, the key
// that sorts first wins and not the longest, so "ab" with keys "a" and "ab" becomes "1b".
TEST(StringsTest, Replace) {
  RunTable({
      {"replace", R"(["aaa", "a", "aa"])", R"("aaaaaa")"},
      {"replace", R"(["abc", "", "-"])", R"("-a-b-c-")"},
      {"replace", R"(["abcb", "b", ""])", R"("ac")"},
      // The empty pattern matches between characters, never inside one: the text stays UTF-8.
      {"replace", R"(["é", "", "-"])", R"("-é-")"},
      {"replace", R"(["abc", 1, "x"])", "eval_type_error: replace: operand 2 must be string but got number"},
      {"strings.replace_n", R"([{"a": "1", "ab": "2"}, "ab"])", R"("1b")"},
      {"strings.replace_n", R"([{"": "X", "a": "1"}, "ab"])", R"("X1XbX")"},
      {"strings.replace_n", R"([{"<": "&lt;", ">": "&gt;"}, "<b>"])", R"("&lt;b&gt;")"},
      {"strings.replace_n", R"([{}, "ab"])", R"("ab")"},
      {"strings.replace_n", R"([{"a": 1}, "ab"])",
       "eval_type_error: strings.replace_n: operand 1 non-string value found in pattern object"},
      {"strings.replace_n", R"([{1: "a"}, "ab"])",
       "eval_type_error: strings.replace_n: operand 1 non-string key found in pattern object"},
      {"strings.replace_n", R"([[], "ab"])",
       "eval_type_error: strings.replace_n: operand 1 must be object but got array"},
  });
  TermPtr abc = T(R"("abc")");
  // Nothing matches, so the operand's term is returned without a copy.
  EXPECT_EQ(Direct("replace", {abc, T(R"("x")"), T(R"("y")")}).get(), abc.get());
  TermPtr ab = T(R"("ab")");
  // strings.replace_n differs from replace here: it builds a new term even when it has no patterns
  // to apply.
  EXPECT_NE(Direct("strings.replace_n", {T("{}"), ab}).get(), ab.get());
  auto cancel = topdown::NewCancel();
  cancel->RequestCancel();
  auto err = DirectError("replace", {abc, T(R"("b")"), T(R"("x")")}, cancel.get());
  // Must hold before the next line, which reads through the Halt pointer.
  ASSERT_NE(topdown::AsHalt(err), nullptr) << err.message();
  EXPECT_EQ(topdown::AsError(topdown::AsHalt(err)->Err)->Msg, "replace: timed out before finishing");
}

TEST(SprintfTest, Examples) {
  // The raw strings use x as delimiter because results such as "1 %!v(MISSING)" contain a closing
  // parenthesis followed by a quote, which would end a plain raw string. Widths include the sign,
  // so %05d of -3 is -0003. Precision on strings counts characters, and explicit operand indexes
  // start at 1.
  RunTable({
      {"sprintf", R"x(["%d", [3]])x", R"x("3")x"},
      {"sprintf", R"x(["%d", [3.5]])x", R"x("%!d(float64=3.5)")x"},
      {"sprintf", R"x(["%s", [1]])x", R"x("%!s(int64=1)")x"},
      {"sprintf", R"x(["%v", [1.0]])x", R"x("1")x"},
      {"sprintf", R"x(["%v", [1000000.0]])x", R"x("1e+06")x"},
      {"sprintf", R"x(["%v", [0.00001]])x", R"x("1e-05")x"},
      {"sprintf", R"x(["%v", [123456.0]])x", R"x("123456")x"},
      {"sprintf", R"x(["%v", [0.0001]])x", R"x("0.0001")x"},
      {"sprintf", R"x(["%v %v", [1]])x", R"x("1 %!v(MISSING)")x"},
      {"sprintf", R"x(["%v", [1, "a"]])x", R"x("1%!(EXTRA string=a)")x"},
      {"sprintf", R"x(["%v", [[1, "a"]]])x", R"x("[1, \"a\"]")x"},
      {"sprintf", R"x(["%d", [123456789012345678901234567890]])x", R"x("123456789012345678901234567890")x"},
      {"sprintf", R"x(["%x", [123456789012345678901234567890]])x", R"x("18ee90ff6c373e0ee4e3f0ad2")x"},
      {"sprintf", R"x(["%c", [123456789012345678901234567890]])x", R"x("%!c(bigint=123456789012345678901234567890)")x"},
      {"sprintf", R"x(["%s and %q", ["a", "b"]])x", R"x("a and \"b\"")x"},
      {"sprintf", R"x(["%5d|%-5d|%05d|%+d", [1, 2, -3, 4]])x", R"x("    1|2    |-0003|+4")x"},
      {"sprintf", R"x(["%x %X %o %#x %b %O", [255, 255, 8, 255, 5, 8]])x", R"x("ff FF 10 0xff 101 0o10")x"},
      {"sprintf", R"x(["%.2f %e %.3g", [3.14159, 1234.5, 3.14159]])x", R"x("3.14 1.234500e+03 3.14")x"},
      {"sprintf", R"x(["%.2s|%6s", ["héllo", "ab"]])x", R"x("hé|    ab")x"},
      {"sprintf", R"x(["%c%U", [233, 233]])x", R"x("éU+00E9")x"},
      {"sprintf", R"x(["%x", ["hi"]])x", R"x("6869")x"},
      {"sprintf", R"x(["%[2]v %[1]v", [1, 2]])x", R"x("2 1")x"},
      {"sprintf", R"x(["%*d", [3, 7]])x", R"x("  7")x"},
      {"sprintf", R"x(["%*d", ["a", 7]])x", R"x("%!(BADWIDTH)7")x"},
      {"sprintf", R"x(["%[5]v", [1]])x", R"x("%!v(BADINDEX)")x"},
      {"sprintf", R"x(["100%%", []])x", R"x("100%")x"},
      {"sprintf", R"x(["%", []])x", R"x("%!(NOVERB)")x"},
      {"sprintf", R"x(["%v", [null]])x", R"x("null")x"},
      {"sprintf", R"x(["%.3f", [1e300]])x",
       R"x("1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.000")x"},
      {"sprintf", R"x(["%d", {1}])x", "eval_type_error: sprintf: operand 2 must be array but got set"},
      {"sprintf", R"x([1, []])x", "eval_type_error: sprintf: operand 1 must be string but got number"},
  });
}

// A cancelled evaluation stops a join at its first write; without a builder it still yields.
TEST(StringsTest, ConcatStopsOnCancel) {
  auto cancel = topdown::NewCancel();
  cancel->RequestCancel();
  // Two elements are needed here: a join of one string returns that string's term and builds no
  // text that could be interrupted.
  auto err = DirectError("concat", {T(R"(",")"), T(R"(["a", "b"])")}, cancel.get());
  const topdown::Halt* h = topdown::AsHalt(err);
  // Both the wrapper and the error inside it are checked for null before their fields are read.
  ASSERT_NE(h, nullptr) << err.message();
  const topdown::Error* e = topdown::AsError(h->Err);
  ASSERT_NE(e, nullptr);
  // Cancellation has a code of its own, which sets it apart from the type, built-in and budget
  // errors.
  EXPECT_EQ(e->Code, "eval_cancel_error");
  EXPECT_EQ(e->Msg, "concat: timed out before finishing");
}

// Wrong operand kinds for every built-in of the families: each gives the operand error of its
// first wrongly-kinded operand, never a crash.
TEST(OperandKindsTest, Table) {
  // want holds just the end of the message. The loop adds the code and the built-in's name, so a
  // row cannot expect another kind of error.
  struct Row {
    const char* name;
    const char* operands;
    const char* want;
  };
  // The wording follows the check that a built-in makes first. rand.intn and array.slice ask for a
  // "number" where numbers.range and the bit operations ask for an "integer", and the lists of
  // accepted kinds differ in order between product and any. Callers may see these texts, so they
  // are compared exactly.
  const Row rows[] = {
      {"plus", R"(["a", 1])", "operand 1 must be number but got string"},
      {"mul", "[1, null]", "operand 2 must be number but got null"},
      {"div", "[[], 1]", "operand 1 must be number but got array"},
      {"rem", "[1, {}]", "operand 2 must be number but got object"},
      {"abs", "[true]", "operand 1 must be number but got boolean"},
      {"round", R"(["1"])", "operand 1 must be number but got string"},
      {"ceil", "[set()]", "operand 1 must be number but got set"},
      {"floor", "[null]", "operand 1 must be number but got null"},
      {"bits.or", R"(["1", 1])", "operand 1 must be integer but got string"},
      {"bits.xor", "[1, null]", "operand 2 must be integer but got null"},
      {"bits.negate", "[1.5]", "operand 1 must be integer number but got floating-point number"},
      {"bits.rsh", "[1, [1]]", "operand 2 must be integer but got array"},
      {"bits.lsh", "[{}, 1]", "operand 1 must be integer but got object"},
      {"set_diff", "[[], {1}]", "operand 1 must be set but got array"},
      {"set_diff", "[{1}, []]", "operand 2 must be set but got array"},
      {"intersection", "[[]]", "operand 1 must be set but got array"},
      {"union", R"(["a"])", "operand 1 must be set but got string"},
      {"product", "[{}]", "operand 1 must be one of {set, array} but got object"},
      {"min", "[null]", "operand 1 must be one of {set, array} but got null"},
      {"any", "[1]", "operand 1 must be one of {array, set} but got number"},
      {"array.concat", "[{1}, []]", "operand 1 must be array but got set"},
      {"array.slice", "[{}, 0, 1]", "operand 1 must be array but got object"},
      {"array.slice", "[[], null, 1]", "operand 2 must be number but got null"},
      {"array.reverse", R"(["abc"])", "operand 1 must be array but got string"},
      {"numbers.range", "[1, null]", "operand 2 must be integer but got null"},
      {"numbers.range_step", "[1, 2, true]", "operand 3 must be integer but got boolean"},
      {"rand.intn", R"(["s", "t"])", "operand 2 must be number but got string"},
  };
  for (const Row& r : rows) {
    // For the first row the full text is "eval_type_error: plus: operand 1 must be number but got
    // string".
    EXPECT_EQ(Eval(r.name, r.operands), std::string("eval_type_error: ") + r.name + ": " + r.want)
        << r.name << r.operands;
  }
}

}  // namespace
}  // namespace pexo::topdown::builtins
