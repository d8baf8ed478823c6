/*
 * Checks the parser from the outside: short source texts go in, and the printed tree, the error
 * messages, the source locations or the JSON form come out and are compared. Small helpers turn a
 * parse result into one string, so that many tests are plain tables of input and expected text.
 * Where the printed form cannot show a difference, tests open the tree and look at its fields
 * instead. Further tests parse and walk very deep trees on threads with small stacks, send whole
 * policy files through print, copy and JSON round trips, and parse the same text on several
 * threads at once. The corpus tests find their files through an environment variable, or relative
 * to the current directory when it is unset.
 */
#include "pexo/ast/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif
#include <vector>

#include "internal/core/testing.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/parser_values.h"
#include "pexo/ast/version_check.h"
#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using testing::HasSubstr;

// Sets the language version alone; the other options keep their defaults, so a test that also
// needs capabilities or annotations adds them to the result.
ParserOptions V(LirraVersion v) {
  ParserOptions o;
  o.lirraVersion = v;
  return o;
}

// The body's text, or the error text.
std::string Body(std::string_view text, const ParserOptions& opts = {}) {
  // Parses text as a query body, with no package or rule around it. The error text gets a prefix,
  // so a failed parse shows up in a comparison as a readable mismatch.
  auto b = ParseBodyWithOpts(text, opts);
  if (!b) return "error: " + b.error().message();
  return (*b)->String();
}

// The first error's message, or "<ok>".
std::string FirstError(std::string_view text, const ParserOptions& opts = {}) {
  // Parses loose statements, so both a bare expression and a rule can be passed without a package
  // line.
  auto r = ParseStatementsWithOpts("", text, opts);
  if (r) return "<ok>";
  const Errors* errs = AsErrors(r.error());
  // The error may not be a list of parse errors, or the list may be empty; its own message is used
  // then. When a list is present, the bare Message is returned, without the count and location
  // that the list's combined text carries.
  if (errs == nullptr || errs->empty()) return r.error().message();
  return (*errs)[0]->Message;
}

// Unlike FirstError, this keeps the whole error text, with its count, row and column.
std::string Module(std::string_view text, const ParserOptions& opts = {}) {
  auto m = ParseModuleWithOpts("", text, opts);
  if (!m) return "error: " + m.error().message();
  return String(**m);
}

// Parses single terms and compares how they print. Here the text is the check on the tree, so an
// expected string that differs from its input shows what the parser normalises.
TEST(ParseTerms, Scalars) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Numbers keep the spelling they were written with: `.5` stays `.5` and `0e5` stays `0e5`, while
  // the space in `- 1` goes. A raw string prints as a quoted one, so its single backslash comes
  // out doubled. Bracketed string keys that could be written with a dot print with one. `nulls`
  // shows that a keyword is matched as a whole word, not as a prefix.
  static constexpr Case kCases[] = {
      {"null", "null"},
      {"true", "true"},
      {"nulls", "nulls"},
      {"-1", "-1"},
      {"- 1", "-1"},
      {"-.5", "-.5"},
      {".5", ".5"},
      {"0.5", "0.5"},
      {"0e5", "0e5"},
      {"1e30102", "1e30102"},
      {"\"a\\u0041\"", "\"aA\""},
      {"`a\\b`", "\"a\\\\b\""},
      {"set()", "set()"},
      {"x.y.z", "x.y.z"},
      {"x[\"y\"][\"z\"]", "x.y.z"},
      {"x[ 0 ]", "x[0]"},
      {"input", "input"},
      {"input.x", "input.x"},
      {"f(x).y", "f(x).y"},
      {"f(x)[0]", "f(x)[0]"},
      {"[1, 2][0]", "[1, 2][0]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTerm(c.in);
    // An ASSERT, because the next line dereferences the result; a failure here leaves the test and
    // skips the remaining cases.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->String(), c.want);
  }
}

TEST(ParseTerms, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The exponent cases sit right at the bound: `1e30102` is accepted in the Scalars table and
  // `1e30103` is refused here. Braces without a colon after the first element are read as a set,
  // which is why `{"a" 1}` complains of a set and `{"a": 1 2}` of an object.
  static constexpr Case kCases[] = {
      {"-(x)", "unexpected ( token: expected number"},
      {"--1", "unexpected minus token: expected number"},
      {"01", "unexpected number token: expected number without leading zero"},
      {"1e30103", "number too big"},
      {"1e-30104", "number too big"},
      {"\"\\uZZZZ\"", "illegal string literal: \"\\uZZZZ\""},
      {"x. y", "unexpected whitespace token: expected identifier"},
      {"\"abc\".x", "illegal ref (head cannot be string)"},
      {"(a.b).c", "illegal ref (head cannot be ref)"},
      // Whitespace ends a reference after a call too: the `.` then starts the next statement.
      {"f(x) .y", "unexpected identifier token: expected number"},
      {"[1 2]", "unexpected number token: expected \",\" or \"]\""},
      {"[,]", "unexpected ] token"},
      {"{\"a\" 1}", "unexpected number token: non-terminated set"},
      {"{\"a\": 1 2}", "unexpected number token: non-terminated object"},
      {"{\"a\": 1, \"b\" 2}", "unexpected number token: expected \":\""},
      {"[x | ]", "found empty body"},
      {"{k: v | }", "unexpected } token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstError(c.in), c.want);
  }
}

// Infix operators print as calls, so the nesting of the calls shows precedence and associativity:
// `a - b - c` must give `minus(minus(a, b), c)`, not a subtraction nested on the right.
TEST(ParseBody, OperatorsAndCollections) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A comma and a bar change meaning with their place. `k, v in xs` alone is one three-operand
  // membership, but inside an array the comma separates elements, giving `k` and `v in xs`. `[x |
  // y]` is a comprehension because a lone simple term stands before the bar; with an operator
  // before it, or a comma after, the bar is a union.
  static constexpr Case kCases[] = {
      {"1 + 2 * 3", "plus(1, mul(2, 3))"},
      {"a - b - c", "minus(minus(a, b), c)"},
      {"a / b * c", "mul(div(a, b), c)"},
      {"a % b", "rem(a, b)"},
      {"a | b & c", "or(a, and(b, c))"},
      {"a & b | c", "or(and(a, b), c)"},
      {"x == y + 1", "equal(x, plus(y, 1))"},
      {"a < b == c", "equal(lt(a, b), c)"},
      {"x in xs", "internal.member_2(x, xs)"},
      {"k, v in xs", "internal.member_3(k, v, xs)"},
      {"x in xs in ys", "internal.member_2(internal.member_2(x, xs), ys)"},
      {"x = y", "x = y"},
      {"x := 1", "assign(x, 1)"},
      {"[k, v in xs]", "[k, internal.member_2(v, xs)]"},
      {"[, 1, 2]", "[1, 2]"},
      {"[1, 2,]", "[1, 2]"},
      {"[x | y]", "[x | y]"},
      {"[x + 1 | y]", "[or(plus(x, 1), y)]"},
      {"[x | y, z]", "[or(x, y), z]"},
      {"{x | y}", "{x | y}"},
      {"{k: v | y}", "{k: v | y}"},
      {"{k: v + 1 | y}", "{k: or(plus(v, 1), y)}"},
      {"{1, 1}", "{1}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"x; y", "x; y"},
      {"x\ny", "x; y"},
      {"set(x)", "set(x)"},
      {"-x", "minus(0, x)"},
      {"- x", "minus(0, x)"},
      {"-x.y[0]", "minus(0, x.y[0])"},
      {"a.b.c(1)", "a.b.c(1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Body(c.in), c.want);
  }
}

TEST(ParseBody, NestedCollectionsStayLinear) {
  // Each level re-reads its first element; the term cache answers the second reading.
  std::string text = "x";
  // Wraps the text from the inside out: `[x + 1]`, then `[[x + 1] + 1]`, and so on for 50 levels.
  // If both readings at each level did the full work, the innermost term would be read about 2^50
  // times, and the test would hang rather than fail an expectation.
  for (int i = 0; i < 50; ++i) text = "[" + text + " + 1]";
  auto b = ParseBody(text);
  ASSERT_TRUE(b.has_value()) << b.error().message();
}

// Reaches the limit in three ways that recurse differently: nested brackets, a long operator chain
// and a long chain of else branches. The last two are flat in the source but deep in the tree, so
// counting brackets alone would let them through.
TEST(ParseBody, RecursionLimit) {
  std::string text(20000, '[');
  EXPECT_EQ(FirstError(text), "max parsing recursion depth exceeded");
  std::string chain = "x";
  for (int i = 0; i < 20000; ++i) chain += " + x";
  EXPECT_EQ(FirstError(chain), "max parsing recursion depth exceeded");
  std::string elses = "p := 0 if { true }";
  for (int i = 0; i < 20000; ++i) elses += " else := 1 if { true }";
  EXPECT_EQ(FirstError(elses), "max parsing recursion depth exceeded");
}

#if defined(__linux__)
// A thread with a small stack gets the recursion error instead of a stack overflow.
TEST(ParseBody, RecursionLimitOnSmallStack) {
  // Carries the input in and the result out through the single pointer that a thread's start
  // routine takes. It lives on the test's own stack, so the test must join the thread before it
  // returns.
  struct Job {
    std::string text;
    std::string got;
  } job{std::string(20000, '(') + "x", ""};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 << 10 is 262144 bytes, or 256 KiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->got = FirstError(j->text);
                  return nullptr;
                },
                &job),
            0);
  // The join has to come before `got` is read: it makes the write done on the thread visible here.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.got, "max parsing recursion depth exceeded");
}
#endif

// Runs fn on a thread with the given stack size.
void OnThreadWithStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t th;
  // The start routine takes a plain `void*`, so the const has to be cast away for the trip. The
  // function object is only called on the other side, through a const call operator, and is not
  // changed.
  auto* arg = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  // Keeps fn and all it refers to alive while the thread runs; returning earlier would leave the
  // thread with a dangling pointer.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Repeats open and close n times around inner: `Nested("[", "1", "]", 2)` gives `[[1]]`. With n of
// zero or less, inner comes back alone.
std::string Nested(std::string_view open, std::string_view inner, std::string_view close, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// The limits are counted in nesting levels and are the same on every calling thread: the parse runs on
// the engine's own stack, and the trees it returns are destroyed on the caller's small stack too.
TEST(ParseModule, LimitsAlikeOnEveryThread) {
  // The parses below pass no depth of their own, so this default is the limit in force. Deriving
  // the cases from it keeps them at the boundary if the constant changes.
  const int n = kDefaultMaxRecursionDepth;
  std::string chain = "1";
  // Starts at 1, which makes 9000 operands joined by 8999 operators. This must pass, since a chain
  // is held to the tree limit and not to the nesting limit.
  for (int i = 1; i < 9000; ++i) chain += " + 1";
  std::string long_chain = "1";
  // Adds kMaxTreeLevels operators. Each one puts the chain before it one level deeper, so the
  // first operand ends up just past the tree limit.
  for (int i = 1; i <= kMaxTreeLevels; ++i) long_chain += " + 1";
  std::string elses = "p := 0 if { false }";
  for (int i = 0; i < 5000; ++i) elses += " else := 1 if { false }";
  std::string long_elses = "p := 0 if { false }";
  // Starts at 0 and includes the bound, so it adds kMaxTreeLevels + 1 else branches.
  for (int i = 0; i <= kMaxTreeLevels; ++i) long_elses += " else := 1 if { false }";
  // Holds its strings by value because the rules are built at run time; a view into a temporary
  // from Nested would dangle.
  struct Case {
    std::string name;
    std::string rule;
    std::string want;  // the first error, or "<ok>"
  };
  const std::string kDeep = "max parsing recursion depth exceeded";
  // For an even n, the accepted comprehension case opens 1 + 2 * (n / 2 - 1) = n - 1 levels, and
  // the refused one opens 1 + 2 * (n / 2 + 1) = n + 3. The bracket cases differ by a single pair
  // and so pin the limit exactly.
  const std::vector<Case> cases = {
      // The rule value is a term (one level): n - 1 brackets stay within n levels.
      {"arrays at the limit", "q := " + Nested("[", "1", "]", n - 1), "<ok>"},
      {"arrays past the limit", "q := " + Nested("[", "1", "]", n), kDeep},
      {"objects at the limit", "q := " + Nested("{\"a\": ", "1", "}", n - 1), "<ok>"},
      {"objects past the limit", "q := " + Nested("{\"a\": ", "1", "}", n), kDeep},
      {"parentheses at the limit", "q := " + Nested("(", "1", ")", n - 1), "<ok>"},
      {"parentheses past the limit", "q := " + Nested("(", "1", ")", n), kDeep},
      {"calls at the limit", "q := " + Nested("f(", "1", ")", n - 1), "<ok>"},
      {"calls past the limit", "q := " + Nested("f(", "1", ")", n), kDeep},
      // A rule body is one level and a comprehension two (its term and its body).
      {"comprehensions", "q := " + Nested("[x | x := ", "1", "]", n / 2 - 1), "<ok>"},
      {"comprehensions past the limit", "q := " + Nested("[x | x := ", "1", "]", n / 2 + 1), kDeep},
      {"bodies", "q if " + Nested("{ every x in [1] ", "{ true }", "}", n / 2 - 2), "<ok>"},
      {"operator chain", "q := " + chain, "<ok>"},
      {"operator chain past the tree limit", "q := " + long_chain, kDeep},
      {"else chain", elses, "<ok>"},
      {"else chain past the tree limit", long_elses, kDeep},
  };
  // Runs the same cases on stacks of 256 KiB, 1 MiB and 8 MiB; the expected result does not depend
  // on the size.
  for (size_t stack : {size_t{256} << 10, size_t{1} << 20, size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    OnThreadWithStack(stack, [&] {
      for (const Case& c : cases) {
        // gtest keeps scoped traces per thread, so the case name is added inside the lambda, on
        // the thread where the expectations run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FirstError("package p\n" + c.rule + "\n"), c.want);
        // Parses the text again through the module entry point, which must agree with the
        // statement parser on what is too deep. The module is destroyed at the end of each round,
        // so the deep tree is also torn down on this small stack.
        auto m = ParseModule("m.lirra", "package p\n" + c.rule + "\n");
        EXPECT_EQ(m.has_value(), c.want == "<ok>");
      }
    });
  }
}

// Trees at the parser's limits print, copy, compare and write as JSON on small stacks too: those walks
// move to the engine's stack when the caller's is short.
TEST(ParseModule, DeepTreesWalkAlikeOnEveryThread) {
  const int n = kDefaultMaxRecursionDepth;
  // Both rules use the limit in full. The first has the value's own level plus n - 1 arrays; the
  // second has the value, n - 2 objects and one set, which is 1 + (n - 2) + 1 = n. The set gives
  // the walks a third kind of collection to pass through.
  auto m = ParseModule("m.lirra", "package p\nq := " + Nested("[", "1", "]", n - 1) +
                                      "\nr := " + Nested("{\"a\": ", "{1}", "}", n - 2) + "\n");
  ASSERT_TRUE(m.has_value()) << m.error().String();
  // Printed on the test's own thread, as the reference for the text that the small-stack threads
  // produce.
  const std::string want = String(**m);
  for (size_t stack : {size_t{256} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(stack);
    OnThreadWithStack(stack, [&] {
      EXPECT_EQ(String(**m), want);
      // The copy belongs to this thread, so it is destroyed here as well when the lambda returns.
      auto c = Copy(**m);
      EXPECT_EQ(Compare(m->get(), c.get()), 0);
      EXPECT_TRUE(Equal(m->get(), c.get()));
      // Refers into the module, which outlives the thread because OnThreadWithStack joins before
      // returning.
      const TermPtr& q = (*m)->Rules[0]->Head->Value;
      EXPECT_TRUE(q->Equal(*q->Copy()));
      // n - 1 opening brackets, one digit and n - 1 closing brackets. For n = 4 that is `[[[1]]]`,
      // 2 * 3 + 1 = 7 characters.
      EXPECT_EQ(q->String().size(), 2 * static_cast<size_t>(n - 1) + 1);
      auto json = MarshalJSON(**m);
      ASSERT_TRUE(json.has_value());
      // Only a rough lower bound: it shows that the nested values were written out, without tying
      // the test to the exact JSON layout.
      EXPECT_GT(json->size(), 1000u);
    });
  }
}

// Covers the statement keywords in both directions: the accepted forms must print back exactly as
// written, and the refused ones must name the keyword or token at fault.
TEST(ParseBody, SomeEveryNotWith) {
  ParserOptions v1;
  EXPECT_EQ(Body("some x, y", v1), "some x, y");
  EXPECT_EQ(Body("some x in xs", v1), "some x in xs");
  EXPECT_EQ(Body("some k, v in xs", v1), "some k, v in xs");
  EXPECT_EQ(Body("every x in xs { x }", v1), "every x in xs { x }");
  EXPECT_EQ(Body("every k, v in xs { k }", v1), "every k, v in xs { k }");
  EXPECT_EQ(Body("not x", v1), "not x");
  EXPECT_EQ(Body("x with input as 1", v1), "x with input as 1");
  EXPECT_EQ(FirstError("not some x", v1), "unexpected some keyword: illegal negation of 'some'");
  EXPECT_EQ(FirstError("not every x in xs { true }", v1), "unexpected every keyword: illegal negation of 'every'");
  // The head is read in full before its variables are checked, so the message names the `{` where
  // the parser stands by then, not the `1` that is refused.
  EXPECT_EQ(FirstError("every 1 in xs { true }", v1), "unexpected { token: expected value to be a variable");
  EXPECT_EQ(FirstError("every x in xs", v1), "unexpected eof token: missing body");
  // Inside braces a `;` must be followed by another expression, so a trailing one is refused. The
  // next case is the opposite: two expressions on one line need a separator between them.
  EXPECT_EQ(FirstError("p { x; }"), "unexpected } token");
  EXPECT_EQ(FirstError("p { x y }"), "unexpected identifier token: expected \\n or ; or }");
}

TEST(ParseBody, MissingFutureKeywordHints) {
  ParserOptions v0 = V(LirraVersion::kV0);
  // Without the import, `in` is an ordinary name in v0, so the parser sees two names side by side
  // and fails at the second. The hint is added to that plain syntax error and does not replace it.
  EXPECT_EQ(FirstError("p { x in xs }", v0),
            "unexpected identifier token: expected \\n or ; or } (hint: `import future.keywords.in` for `x in xs` "
            "expressions)");
}

// Under v2 `and` and `or` are infix keywords. Parentheses print only where the tree needs them:
// `(a and b) or c` loses them because `and` binds tighter anyway, while `(a or b) and c` must keep
// them.
TEST(ParseBody, LogicalV2) {
  ParserOptions v2 = V(LirraVersion::kV2);
  EXPECT_EQ(Body("a or b and c", v2), "a or b and c");
  EXPECT_EQ(Body("a and b or c", v2), "a and b or c");
  EXPECT_EQ(Body("{ a; b } or { c }", v2), "{ a; b } or { c }");
  EXPECT_EQ(Body("(a and b) or c", v2), "a and b or c");
  EXPECT_EQ(Body("(a or b) and c", v2), "(a or b) and c");
  // A trailing `with` covers the whole expression. To limit it to one operand the operand needs
  // parentheses, and the printer has to keep those, or reading the text again would change its
  // meaning.
  EXPECT_EQ(Body("a or b with input as 1", v2), "a or b with input as 1");
  EXPECT_EQ(Body("(a with input as 1) or b", v2), "(a with input as 1) or b");
  EXPECT_EQ(Body("not x", v2), "not x");
  // Directly before an opening parenthesis `and` is still a function name, so this is a call and
  // not an infix expression missing its left side.
  EXPECT_EQ(Body("and(x, y)", v2), "and(x, y)");
  // Matches part of the message here because the rest is a hint; LogicalStructure compares the
  // full texts.
  EXPECT_THAT(FirstError("a with input as 1 or b", v2), HasSubstr("`with` modifier is not allowed on operand of `or`"));
  EXPECT_THAT(FirstError("x or {1, 2}", v2),
              HasSubstr("operand of `or` cannot begin with `{` unless the braces hold a body"));
  EXPECT_EQ(FirstError("x or ()", v2), "empty parenthesized group");
  EXPECT_EQ(FirstError("x or (y or z", v2), "expected ) to close parenthesized group");
  EXPECT_THAT(FirstError("{ x | y } or z", v2), HasSubstr("ambiguous `{ ... | ... }` operand"));
  EXPECT_THAT(FirstError("print(x) or y", v2), HasSubstr("operand of `or` cannot consist only of calls to `print`"));
  EXPECT_EQ(FirstError("{} and x", v2), "found empty body");
  EXPECT_THAT(FirstError("not {1, 2}", v2),
              HasSubstr("`{...}` in an operand position must contain expression(s), got: set"));
  EXPECT_THAT(FirstError("({ a; b }) or c", v2), HasSubstr("`(...)` in an operand position cannot contain a body"));
}

TEST(ParseBody, TemplateStrings) {
  EXPECT_EQ(Body("$\"hello {name}!\""), "$\"hello {name}!\"");
  // The expression inside the braces prints in call form like any other, so the template does not
  // come back exactly as typed.
  EXPECT_EQ(Body("$\"{x == 1}\""), "$\"{equal(x, 1)}\"");
  // Bindings and negation are refused inside a template: `==` is accepted above, while `=`, `:=`
  // and `not` each get an error of their own.
  EXPECT_EQ(FirstError("$\"{x = 1}\""), "unexpected unification ('=') in template-string expression");
  EXPECT_EQ(FirstError("$\"{x := 1}\""), "unexpected assignment (':=') in template-string expression");
  EXPECT_EQ(FirstError("$\"{not x}\""), "unexpected negation ('not') in template-string expression");
  EXPECT_EQ(FirstError("$\"{x y}\""), "expected } to end template string expression");
  EXPECT_EQ(FirstError("$\"{x}\"", V(LirraVersion::kV0)), "template strings are not supported by current capabilities");
}

TEST(ParseModule, RulesAndTextForms) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The printer writes out what the source leaves implicit: a rule without a body gets `if { true
  // }`, and a rule without a value gets `= true`. An else branch prints with `=` even where the
  // source has `:=`, and a package path in brackets comes back with dots.
  static constexpr Case kCases[] = {
      {"package p\n\nallow if input.x", "package p\n\nallow = true if { input.x }"},
      {"package p\ndefault allow := false", "package p\n\ndefault allow := false"},
      {"package p\nf(x) := y if { y := x }", "package p\n\nf(x) := y if { assign(y, x) }"},
      {"package p\np contains x if { x := 1 }", "package p\n\np contains x if { assign(x, 1) }"},
      {"package p\np contains 1", "package p\n\np contains 1 if { true }"},
      {"package p\np.q.r := 1 if { true }", "package p\n\np.q.r := 1 if { true }"},
      {"package p\np := 1 if { x } else := 2 if { y } else := 3",
       "package p\n\np := 1 if { x } else = 2 if { y } else = 3 if { true }"},
      {"package p\np = 1", "package p\n\np = 1 if { true }"},
      {"package a.b[\"c\"]\nimport data.x as y\nimport input.z\nq := 1",
       "package a.b.c\n\nimport data.x as y\nimport input.z\n\nq := 1 if { true }"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Module(c.in), c.want);
  }
}

// The printed form follows the version that the module was read under, so v0 rules come out
// without `if` before the body.
TEST(ParseModule, V0Forms) {
  ParserOptions v0 = V(LirraVersion::kV0);
  EXPECT_EQ(Module("package p\np[x] { x := 1 }", v0), "package p\n\np[x] { assign(x, 1) }");
  // Importing the keyword lets the source use `if` but does not change the printed style. In the
  // import path `if` goes in brackets, because it is a keyword now and cannot follow a dot.
  EXPECT_EQ(Module("package p\nimport future.keywords.if\np if { true }", v0),
            "package p\n\nimport future.keywords[\"if\"]\n\np = true { true }");
  // This import moves the whole module to the v1 style, so the `if` is printed again.
  EXPECT_EQ(Module("package p\nimport lirra.v1\np if { true }", v0),
            "package p\n\nimport lirra.v1\n\np = true if { true }");
}

TEST(ParseModule, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Each expected text holds a row and column. In the last case the error points at `else`, the
  // 25th character of its row, and not at the start of the rule. An empty module has no place to
  // point to and reports 0:0, without the leading error count.
  static constexpr Case kCases[] = {
      {"", "0:0: lirra_parse_error: empty module"},
      {"p := 1", "1 error occurred: 1:1: lirra_parse_error: package expected"},
      {"package a\npackage b", "1 error occurred: 2:1: lirra_parse_error: unexpected package"},
      {"package p\np { true }", "1 error occurred: 2:1: lirra_parse_error: `if` keyword is required before rule body"},
      {"package p\nx", "1 error occurred: 2:1: lirra_parse_error: var cannot be used for rule name"},
      {"package p\nx + 1", "1 error occurred: 2:1: lirra_parse_error: rule name conflicts with built-in function"},
      {"package p\ncount(x)", "1 error occurred: 2:1: lirra_parse_error: rule name conflicts with built-in function"},
      {"package p\nf()",
       "1 error occurred: 2:1: lirra_parse_error: rule argument list must take at least one argument"},
      {"package p\ninput", "1 error occurred: 2:1: lirra_parse_error: refs cannot be used for rule head"},
      {"package p\nimport foo.bar",
       "1 error occurred: 2:8: lirra_parse_error: unexpected import path, must begin with one of: {data, future, "
       "input, lirra}, got: foo (hint: if this is unexpected, try updating PEXO)"},
      {"package p\ndefault p := x",
       "1 error occurred: 2:1: lirra_parse_error: illegal default rule (value cannot "
       "contain var)"},
      {"package p\np[x] := 1 if { x := 1 } else := 2",
       "1 error occurred: 2:25: lirra_parse_error: else keyword cannot be used on rules with variables in head"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto m = ParseModule("", c.in);
    ASSERT_FALSE(m.has_value());
    std::string msg = m.error().message();
    // Compares the first line alone, since the message may go on below it. If there is no line
    // break, find returns npos and substr keeps the whole message.
    EXPECT_EQ(msg.substr(0, msg.find('\n')), c.want);
  }
}

TEST(ParseStatements, OptionsAndCapabilities) {
  // Empty capabilities list no features at all, so the default version is refused before the text
  // matters; the text `x` is valid by itself.
  auto caps = std::make_shared<Capabilities>();
  ParserOptions o;
  o.capabilities = caps;
  EXPECT_EQ(FirstError("x", o), "illegal capabilities: lirra_v1 feature required for parsing v1 Lirra");
  ParserOptions fk;
  // A name asked for through the options is checked against the known future keywords, even if the
  // text never uses it.
  fk.FutureKeywords = {"foo"};
  EXPECT_EQ(FirstError("x", fk), "unknown future keyword: foo");
  ParserOptions v0 = V(LirraVersion::kV0);
  auto c0 = std::make_shared<Capabilities>();
  // The same kind of check for a keyword that comes from the capabilities; its message blames the
  // capabilities instead of the options.
  c0->FutureKeywords = {"bogus"};
  v0.capabilities = c0;
  EXPECT_EQ(FirstError("x", v0), "illegal capabilities: unknown keyword: bogus");
  EXPECT_EQ(FirstError("package p -"), "unexpected minus token");
  EXPECT_EQ(FirstError("if := 1"), "if keyword cannot be used for rule name");
}

TEST(ParserErrorDetail, CaretUnderTabbedLine) {
  // The second argument is an index into the line as given, tabs included. Dropping the two
  // leading tabs moves the caret from 12 to 12 - 2 = 10, so it stands under the `k`.
  auto d = NewParserErrorDetail("\t\tabcdefghijkl", 12);
  auto lines = d->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "abcdefghijkl");
  EXPECT_EQ(lines[1], std::string(10, ' ') + "^");
  // An index beyond an empty line must be accepted and leave the line empty.
  EXPECT_EQ(NewParserErrorDetail("", 5)->Line, "");
}

// Each `_` becomes a variable of its own with a numbered name, so two wildcards in one expression
// do not have to be equal.
TEST(Parse, WildcardsAndComments) {
  // The comment between the expressions ends with a carriage return and a line feed; it must
  // neither join the two expressions nor disturb the numbering.
  auto b = ParseBody("_ = _\n# c\r\n_ = 1");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ((*b)->size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : **b) {
    for (const auto& t : *e->CallTerms()) {
      // The call terms also hold the operator and the number 1. Filtering by kind leaves the three
      // wildcards, in source order: `$0` and `$1` from the first expression, `$2` from the second.
      if (t->get()->kind() == ValueKind::kVar) names.emplace_back(t->get()->As<Var>()->name());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"$0", "$1", "$2"}));
  // A text of nothing but comments is a success with no statements, not an error, and the comments
  // are still returned.
  auto s = ParseStatements("", "# only\n# comments");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->statements.empty());
  ASSERT_EQ(s->comments.size(), 2u);
  // Text leaves out the `#` but keeps the space after it.
  EXPECT_EQ(s->comments[0]->Text, " only");
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Returns an empty string both for a file that cannot be opened and for one without content, so
// callers check for emptiness before they parse.
std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, including any carriage returns.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Every policy of the corpus parses; its text form parses to an equal module whose text is the same;
// and a copy is equal to the original.
TEST(ParseCorpus, TextRoundTrip) {
  const char* dir = std::getenv("OSTREL_TEST_SRCDIR");
  const std::string base = std::string(dir ? dir : ".") + "/testdata/parser/";
  struct File {
    const char* name;
    LirraVersion v;
  };
  // Pairs each file with the version it is written for, because the same word can be a keyword in
  // one version and a plain name in another.
  const File kFiles[] = {{"v0_legacy.lirra", LirraVersion::kV0},  {"v0_more.lirra", LirraVersion::kV0},
                         {"v0_future.lirra", LirraVersion::kV0},  {"v0_raised.lirra", LirraVersion::kV0},
                         {"v1_rules.lirra", LirraVersion::kV1},   {"v1_exprs.lirra", LirraVersion::kV1},
                         {"v1_more.lirra", LirraVersion::kV1},    {"v1_extra.lirra", LirraVersion::kV1},
                         {"v2_logical.lirra", LirraVersion::kV2}, {"v2_more.lirra", LirraVersion::kV2},
                         {"v2_extra.lirra", LirraVersion::kV2}};
  for (const File& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string text = ReadFile(base + f.name);
    ASSERT_FALSE(text.empty()) << "test data not found at " << base + f.name;
    ParserOptions opts = V(f.v);
    opts.ProcessAnnotation = true;
    auto m1 = ParseModuleWithOpts(f.name, text, opts);
    ASSERT_TRUE(m1.has_value()) << m1.error().message();
    const std::string printed = String(**m1);
    // Uses the same options as the first parse: text printed from a v0 module has to be read as v0
    // again.
    auto m2 = ParseModuleWithOpts(f.name, printed, opts);
    ASSERT_TRUE(m2.has_value()) << m2.error().message() << "\n" << printed;
    // Equal trees alone do not prove that the printer is stable, so the next check also demands
    // that the second printing match the first exactly.
    EXPECT_EQ(Compare(m1->get(), m2->get()), 0) << printed << "\n---\n" << String(**m2);
    EXPECT_EQ(String(**m2), printed);
    auto cp = Copy(**m1);
    EXPECT_TRUE(Equal(cp.get(), m1->get()));
    // Rules point back to their module. In a copy they must point to the copy; a pointer still
    // aimed at the original would dangle once that module is destroyed.
    for (const auto& r : cp->Rules) EXPECT_EQ(r->Module, cp.get());

    // The JSON form reads back to an equal module whose rules, down each else chain, point to it.
    auto js = MarshalJSON(**m1);
    ASSERT_TRUE(js.has_value()) << js.error().message();
    // Filled in place by the reader, so the back pointers checked below must equal the address of
    // this local variable.
    ast::Module back;
    auto read = UnmarshalJSON(*js, back);
    ASSERT_TRUE(read.has_value()) << read.error().message() << "\n" << *js;
    EXPECT_EQ(Compare(m1->get(), &back), 0) << printed << "\n---\n" << String(back);
    auto js2 = MarshalJSON(back);
    ASSERT_TRUE(js2.has_value());
    // Writing the module that was read back must give the same JSON byte for byte, which would
    // also reveal a field that Compare does not look at.
    EXPECT_EQ(*js2, *js);
    for (const auto& r : back.Rules) {
      // Else branches are rules too, linked through Else, and each needs its own pointer to the
      // module; checking the top rules alone would miss them.
      for (const Rule* e = r.get(); e != nullptr; e = e->Else.get()) EXPECT_EQ(e->Module, &back);
    }
  }
}

// Constructs whose text form is not the module they came from still read back from JSON as the same
// module, and their text form, read back and printed again, does not change.
TEST(ParseCorpus, ReprintedConstructs) {
  const char* dir = std::getenv("OSTREL_TEST_SRCDIR");
  const std::string path = std::string(dir ? dir : ".") + "/testdata/parser/v1_reprinted.lirra";
  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty()) << "test data not found at " << path;
  auto m1 = ParseModule("v1_reprinted.lirra", text);
  ASSERT_TRUE(m1.has_value()) << m1.error().message();
  const std::string printed = String(**m1);
  // Parsed with the default options, as the source was, so any difference found below comes from
  // the printed text and not from the settings.
  auto m2 = ParseModule("v1_reprinted.lirra", printed);
  ASSERT_TRUE(m2.has_value()) << m2.error().message();
  // The text settles after a single printing: the reprinted module differs from the source module,
  // but printing it gives the same text again.
  EXPECT_EQ(String(**m2), printed);
  for (size_t i = 0; i < (*m1)->Rules.size(); ++i) {
    SCOPED_TRACE(String(*(*m1)->Rules[i]));
    // Requires a difference for each rule, which keeps the file to its purpose: a rule that came
    // back equal belongs in the round-trip corpus. Rules are paired by position, so this relies on
    // printing to keep their number and order.
    EXPECT_NE(Compare((*m1)->Rules[i].get(), (*m2)->Rules[i].get()), 0);
  }
  auto js = MarshalJSON(**m1);
  ASSERT_TRUE(js.has_value());
  ast::Module back;
  ASSERT_TRUE(UnmarshalJSON(*js, back).has_value());
  // JSON keeps what the text form changes, so this comparison is against the source module and not
  // the reprinted one.
  EXPECT_EQ(Compare(m1->get(), &back), 0);
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Parsers share only tables built once; four threads parsing the same text at once must neither race
// (tsan) nor disagree on the result.
TEST(ParseConcurrently, SameResultOnEveryThread) {
  const std::string text =
      "package p\n# METADATA\n# title: t\nallow if { input.x == 1; some y in input.ys }\nf(x) := y if y := x + 1\n";
  // The reference result comes from this thread, before the others start. The lambda is called on
  // the spot to build the options inside the argument list.
  auto want = ParseModuleWithOpts("", text, [] {
    ParserOptions o;
    o.ProcessAnnotation = true;
    return o;
  }());
  ASSERT_TRUE(want.has_value());
  const std::string want_text = String(**want);
  // Sized before any thread starts. Each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest can be taken
    // by reference, since the threads are joined before those locals end.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        ParserOptions o;
        o.ProcessAnnotation = true;
        auto m = ParseModuleWithOpts("", text, o);
        // An error goes into the same slot as a success would, so a failed parse shows its message
        // in the comparison below. The slot ends up holding the result of the last round.
        got[i] = m ? String(**m) : m.error().message();
      }
    });
  }
  // All threads must be joined before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want_text);
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// An operator whose printed name is a keyword is not read as a reference head.
TEST(ParseBody, OperatorIsNoRefHead) {
  ParserOptions v2;
  v2.lirraVersion = LirraVersion::kV2;
  // The scanner's name for `&` is `and`, as the error text shows. A keyword directly before a dot
  // counts as a name, so `every.x` is a reference; a test on the printed name alone would turn
  // `&.x` into `and.x`.
  auto b = ParseBodyWithOpts("&.x", v2);
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().message(), HasSubstr("unexpected and token"));
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Calls of deprecated built-ins are found in bodies, in call terms and in head references; other
// calls are not reported.
TEST(VersionCheck, DeprecatedCalls) {
  auto m = ParseModule("x.lirra",
                       "package p\n"
                       "a if { cast_set([1]) }\n"
                       "b := x if { x := count(set_diff({1}, {2})) }\n"
                       "c[net.cidr_overlap(\"a\", \"b\")] := 1\n"
                       "d if { count([]) == 0 }\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Turns on this single check, so other findings about the module cannot mix into the list.
  VersionCheckOptions only;
  only.DeprecatedCalls = true;
  Errors errs = CheckLirraV1Module(**m, only);
  std::vector<std::string> got;
  for (const auto& e : errs) {
    EXPECT_EQ(e->Code, kTypeErr);
    // Prefixes the row, which ties each report to its rule: the package line is row 1, so rule `a`
    // is on row 2. An error without a location gives its message alone.
    got.push_back(e->Location ? std::to_string(e->Location->Row) + ": " + e->Message : e->Message);
  }
  // ElementsAre checks order and number as well as text. That also proves the negative cases:
  // `count` on rows 3 and 5 adds no entry, although its argument on row 3 is searched and yields
  // `set_diff`.
  EXPECT_THAT(got, testing::ElementsAre("2: deprecated built-in function calls in expression: cast_set",
                                        "3: deprecated built-in function calls in expression: set_diff",
                                        // once in the head's reference, once as its key
                                        "4: deprecated built-in function calls in expression: net.cidr_overlap",
                                        "4: deprecated built-in function calls in expression: net.cidr_overlap"));
  // Off by default in the module checks the parser runs.
  EXPECT_TRUE(CheckLirraV1Module(**m, VersionCheckOptions()).empty());
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Returns the first expression of a body, or null after recording a failure, so callers assert on
// the pointer before using it. The body is gone by the time they do; the returned pointer has to
// keep the expression alive.
ExprPtr First(std::string_view text, LirraVersion v = LirraVersion::kV1) {
  auto b = ParseBodyWithOpts(text, V(v));
  // The condition inside the message matters because it is evaluated before the stream runs:
  // error() may be asked for only when there is no value.
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b && !(*b)->empty() ? (**b)[0] : nullptr;
}

TEST(ParseBody, MoreInfixAndCollections) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Parentheses settle the double meaning of the bar: `[(a | b)]` is an array with one union,
  // where `[a | b]` would be a comprehension. A leading comma is accepted in all three
  // collections, and for a repeated object key the later value wins.
  static constexpr Case kCases[] = {
      {"x == y in z", "internal.member_2(equal(x, y), z)"},
      {"k, v in xs in ys", "internal.member_2(internal.member_3(k, v, xs), ys)"},
      {"f(k, v in xs)", "f(k, internal.member_2(v, xs))"},
      {"a + b | c", "or(plus(a, b), c)"},
      {"a != b; a >= b", "neq(a, b); gte(a, b)"},
      // A keyword written directly before `.` or `[` is a name: here the statement ends after `x`.
      {"x in.y", "x; in.y"},
      // The two-operand form takes no such look-ahead.
      {"k, v in[1, 2]", "internal.member_3(k, v, [1, 2])"},
      {"x in [1, 2]", "internal.member_2(x, [1, 2])"},
      {"[(a | b)]", "[or(a, b)]"},
      {"[, x | y]", "[or(x, y)]"},
      {"{, 1}", "{1}"},
      {"{, \"a\": 1}", "{\"a\": 1}"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\": 2}"},
      {"[a | b, c]", "[or(a, b), c]"},
      {"-x.y[0]", "minus(0, x.y[0])"},
      {"every.x == 1; not[0] == 1", "equal(every.x, 1); equal(not[0], 1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Body(c.in), c.want);
  }
  struct ErrCase {
    std::string_view in;
    std::string_view want;
  };
  // `=` does not chain, so the second one is an error. `{,}` shows that the optional leading comma
  // still needs an element after it. `x in[1, 2]` fails because `in` directly before a bracket is
  // read as a name, which makes `[1` the start of an index that the comma cannot continue.
  static constexpr ErrCase kErrors[] = {
      {"x = y = z", "unexpected eq token"},
      {"k, v in ]", "unexpected , token"},
      {"x, y", "unexpected , token"},
      {"x +", "unexpected eof token"},
      {"p { x + }", "unexpected } token"},
      {"{x | }", "found empty body"},
      {"{,}", "unexpected } token"},
      {"{k: v | x, y}", "unexpected } token: expected \":\""},
      {"x in[1, 2]", "unexpected , token: expected ]"},
      {"every .x == 1", "unexpected identifier token: expected number"},
  };
  for (const ErrCase& c : kErrors) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstError(c.in), c.want);
  }
}

TEST(ParseTerms, Locations) {
  auto e = First("a + b * c");
  ASSERT_NE(e, nullptr);
  // The operator is term 0 and the operands follow, so index 2 is the right operand. In `a + b *
  // c` the plus is at column 3 and `b * c` starts at column 5.
  const auto& call = *e->CallTerms();
  EXPECT_EQ(call[0]->Loc()->Text, "+");
  EXPECT_EQ(call[0]->Loc()->Col, 3);
  EXPECT_EQ(call[2]->Loc()->Text, "b * c");
  EXPECT_EQ(call[2]->Loc()->Col, 5);
  EXPECT_EQ(e->Location->Text, "a + b * c");

  // The tab columns before a location on its row come from the source it views: a tab counts one
  // column, as any other character does, whatever its width in bytes.
  auto tabbed = ParseBody("x\n\ty := [\"\xc3\xa9\",\t1]");
  ASSERT_TRUE(tabbed.has_value()) << tabbed.error().message();
  const ExprPtr& assign = (**tabbed)[1];
  const TermPtr& arr = (*assign->CallTerms())[2];
  // On the second row the first tab is column 1, `y` is 2, the bracket 7, the accented letter 9
  // and the second tab 12. Counting bytes would give 13, because that letter takes two.
  EXPECT_THAT(arr->get()->As<Array>()->Elem(1)->Loc()->Tabs(), ::testing::ElementsAre(1, 12));
  EXPECT_THAT(arr->Loc()->Tabs(), ::testing::ElementsAre(1));
  EXPECT_THAT((**tabbed)[0]->Location->Tabs(), ::testing::IsEmpty());

  auto eq = First("x ==\n\n  y");
  ASSERT_NE(eq, nullptr);
  // The right operand is two rows further down, but the operator keeps the row where it was
  // written.
  EXPECT_EQ((*eq->CallTerms())[0]->Loc()->Row, 1);
  auto b = ParseBody("\n\n  x   == y");
  ASSERT_TRUE(b.has_value());
  const Location& op = *(*(**b)[0]->CallTerms())[0]->Loc();
  EXPECT_EQ(op.Row, 3);
  // Two spaces, `x` at column 3 and three more spaces put the operator at column 7.
  EXPECT_EQ(op.Col, 7);

  struct Case {
    std::string_view in;
    std::string_view text;
    int col;
  };
  static constexpr Case kCases[] = {
      {"[1, 2][0]", "][0]", 1},  // a reference headed by a collection: its text starts at its last token
      {"(x + 1)", "(x + 1)", 2},   {"-x", "-x", 1}, {"x.y[1]", "x.y[1]", 1}, {"f(x, y)", "f(x, y)", 1},
      {"{1: [2]}", "{1: [2]}", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTerm(c.in);
    // Inputs that ParseTerm refuses are parsed again as a body through First. For those the text
    // is compared but not the column.
    if (!t) {
      auto x = First(c.in);
      ASSERT_NE(x, nullptr);
      // A call stands as the expression's terms; check its operator and the expression.
      EXPECT_EQ(x->Location->Text, c.text);
      continue;
    }
    EXPECT_EQ((*t)->Loc()->Text, c.text);
    EXPECT_EQ((*t)->Loc()->Col, c.col);
  }
  auto neg = First("-x");
  ASSERT_NE(neg, nullptr);
  const auto& minus = *neg->CallTerms();
  // A minus before anything but a number becomes a subtraction from zero. That zero is not in the
  // source, so it takes the location of the minus sign.
  EXPECT_EQ(minus[1]->String(), "0");
  EXPECT_EQ(minus[1]->Loc()->Text, "-");
}

// A term whose text was widened past where it stands (the parentheses around it, a reference headed by a
// collection) keeps its own offset, row and column, and the file of its module; only its text is wider.
TEST(ParseTerms, WidenedTextsKeepWhereTheyStand) {
  struct Case {
    std::string_view in, text;
    int offset, col;
  };
  // Offsets count from 0 and columns from 1, so the `x` in `((x))` has offset 2 and column 3,
  // although its text includes both pairs of parentheses.
  static constexpr Case kCases[] = {
      {"(x)", "(x)", 1, 2},     {"((x))", "((x))", 2, 3}, {"[1, 2][0]", "][0]", 0, 1},
      {"{1}[0]", "}[0]", 0, 1}, {"x.y", "x.y", 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTerm(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->Loc()->Text, c.text);
    EXPECT_EQ((*t)->Loc()->Offset(), c.offset);
    EXPECT_EQ((*t)->Loc()->Col, c.col);
  }
  auto m = ParseModule("m.lirra", "package p\n\nq := ((1 + 2))\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Location& v = *(*m)->Rules[0]->Head->Value->Loc();
  EXPECT_EQ(v.Text, "((1 + 2))");
  // The package line and the empty line take 11 bytes and `q := ((` takes 7, so the `1` stands at
  // 18. The widened text begins two bytes earlier, at the outer parenthesis.
  EXPECT_EQ(v.Offset(), 18);
  EXPECT_EQ(v.File(), "m.lirra");
  EXPECT_EQ(v.String(), "m.lirra:3");
  EXPECT_EQ(Location(v).Offset(), 18) << "a copy stands where its original does";
}

TEST(ParseBody, NegationForms) {
  // Without `not` bodies the expression is flagged; with them it holds a negated body whose one
  // expression stands at the whole literal.
  auto v1 = First("not x");
  ASSERT_NE(v1, nullptr);
  EXPECT_TRUE(v1->Negated);
  auto v2 = First("not x with input as 1", LirraVersion::kV2);
  ASSERT_NE(v2, nullptr);
  EXPECT_FALSE(v2->Negated);
  // Two separate questions: get_if gives null when the expression holds some other kind of term,
  // and the pointer found inside may itself be null.
  const auto* n = std::get_if<Rc<Not>>(&v2->Terms);
  ASSERT_TRUE(n != nullptr && *n);
  EXPECT_FALSE((*n)->ExplicitBody);
  ASSERT_EQ((*n)->Body.size(), 1u);
  EXPECT_EQ((*n)->Body[0]->Location, v2->Location);
  // The modifier belongs to the outer expression, so it covers the negation as a whole and must
  // not be repeated on the expression inside.
  EXPECT_TRUE((*n)->Body[0]->With.empty());
  EXPECT_EQ(v2->With.size(), 1u);
  auto braced = First("not { x; y }", LirraVersion::kV2);
  ASSERT_NE(braced, nullptr);
  EXPECT_TRUE(std::get<Rc<Not>>(braced->Terms)->ExplicitBody);

  ParserOptions v2o = V(LirraVersion::kV2);
  // Parentheses around a simple operand carry no meaning and are dropped; two lines below they
  // stay, because they limit the `with` to the inside of the negation.
  EXPECT_EQ(Body("not (x)", v2o), "not x");
  EXPECT_EQ(Body("a and not b", v2o), "a and not b");
  EXPECT_EQ(Body("not (a with input as 1)", v2o), "not (a with input as 1)");
  EXPECT_EQ(FirstError("not not x", v2o), "unexpected not keyword");
  EXPECT_EQ(FirstError("not {}", v2o), "found empty body");
}

TEST(ParseBody, SomeEveryWithErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Heads of `some` and `every` are read as ordinary terms and checked afterwards, so several
  // messages name the token after the head instead of the part that is wrong.
  static constexpr Case kCases[] = {
      {"some 1", "unexpected number token: expected var"},
      {"some f(x)", "unexpected eof token: expected `x in xs` or `x, y in xs` expression"},
      {"some x in", "unexpected in keyword"},
      {"every x in xs { }", "found empty body"},
      {"every 1, x in xs { true }", "unexpected { token: expected key to be a variable"},
      {"every f(x) { true }", "unexpected { token: expected `x[, y] in xs { ... }` expression"},
      {"x with 1 as 2", "unexpected number token: expected ident"},
      {"x with \"a\" as 1", "unexpected string token: expected ident"},
      {"x with input 1", "unexpected number token: expected as keyword"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstError(c.in), c.want);
  }
  auto every = First("every x in xs { x }");
  ASSERT_NE(every, nullptr);
  const auto& ev = *std::get<std::shared_ptr<Every>>(every->Terms);
  // With a single variable there is no key, so code that walks an `every` has to expect null here.
  EXPECT_EQ(ev.Key, nullptr);
  EXPECT_EQ(ev.Value->String(), "x");
  EXPECT_EQ(ev.Domain->String(), "xs");
  auto kv = First("every k, v in xs { k }");
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(std::get<std::shared_ptr<Every>>(kv->Terms)->Key->String(), "k");
  auto some = First("some k, v in xs");
  ASSERT_NE(some, nullptr);
  const auto& decl = *std::get<std::shared_ptr<SomeDecl>>(some->Terms);
  // The membership form stores one symbol, a call that holds both names and the collection, so the
  // number of symbols is not the number of declared names.
  ASSERT_EQ(decl.Symbols.size(), 1u);
  EXPECT_EQ(decl.Symbols[0]->String(), "internal.member_3(k, v, xs)");
  EXPECT_EQ(Body("x with input as 1 with data.x as 2"), "x with input as 1 with data.x as 2");
  auto w = First("x with input.a as 1 + 2");
  ASSERT_NE(w, nullptr);
  // The value of a modifier can be a whole infix expression, and the location runs from the
  // keyword to the end of that value.
  EXPECT_EQ(w->With[0]->Location->Text, "with input.a as 1 + 2");
}

TEST(ParseBody, LogicalStructure) {
  auto braced = First("{ a; b } or { c }", LirraVersion::kV2);
  ASSERT_NE(braced, nullptr);
  const auto& o = *std::get<std::shared_ptr<LogicalOr>>(braced->Terms);
  // Braces are recorded on each side, since the tree would otherwise not show that an operand was
  // written as a body. Parentheses do not set the flag, as the grouped case below checks.
  EXPECT_TRUE(o.ExplicitLhs);
  EXPECT_TRUE(o.ExplicitRhs);
  EXPECT_EQ(o.Lhs.size(), 2u);
  auto grouped = First("(a and b) or c", LirraVersion::kV2);
  ASSERT_NE(grouped, nullptr);
  const auto& g = *std::get<std::shared_ptr<LogicalOr>>(grouped->Terms);
  EXPECT_FALSE(g.ExplicitLhs);
  EXPECT_TRUE(IsAnd(*g.Lhs[0]));
  auto prec = First("a or b and c", LirraVersion::kV2);
  ASSERT_NE(prec, nullptr);
  // `and` binds tighter, so it ends up inside the right operand of the `or`.
  EXPECT_TRUE(IsAnd(*std::get<std::shared_ptr<LogicalOr>>(prec->Terms)->Rhs[0]));
  auto left = First("a or b or c", LirraVersion::kV2);
  ASSERT_NE(left, nullptr);
  // Equal operators group to the left: `a or b or c` is `(a or b) or c`.
  EXPECT_TRUE(IsOr(*std::get<std::shared_ptr<LogicalOr>>(left->Terms)->Lhs[0]));
  auto with = First("a or b with input as 1", LirraVersion::kV2);
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->With.size(), 1u);
  EXPECT_EQ(with->Location->Text, "a or b with input as 1");
  // Two locations, two extents: the expression covers its modifier, while the operator node ends
  // before it.
  EXPECT_EQ(std::get<std::shared_ptr<LogicalOr>>(with->Terms)->Location->Text, "a or b");

  ParserOptions v2 = V(LirraVersion::kV2);
  EXPECT_EQ(Body("(not x) or y", v2), "not x or y");
  // These parentheses must survive printing, because an operand that starts with `{` is read as a
  // body.
  EXPECT_EQ(Body("x or ({1, 2})", v2), "x or ({1, 2})");
  // An opening parenthesis at the start of an operand may also begin ordinary arithmetic, so the
  // parser cannot settle on a logical group until it sees what follows.
  EXPECT_EQ(Body("(x + 1) > 2", v2), "gt(plus(x, 1), 2)");
  EXPECT_EQ(Body("{ (x | y) } or z", v2), "{ or(x, y) } or z");
  EXPECT_EQ(FirstError("x or {}", v2), "found empty body");
  EXPECT_EQ(FirstError("x with input.a as 1 and y", v2),
            "`with` modifier is not allowed on operand of `and` (hint: Wrap the operand in `(...)` or `{...}` to "
            "scope, or move `with` after the `and` expression to apply it to the whole expression)");
  EXPECT_EQ(FirstError("({ a; b }) or c", v2),
            "`(...)` in an operand position cannot contain a body (hint: drop the parens to keep the body: "
            "`{ a; b }`)");
  EXPECT_EQ(FirstError("{ x | y } or z", v2),
            "ambiguous `{ ... | ... }` operand: read as a body holding a set-union expression, not as a "
            "comprehension (hint: write `({ x | y })` for the comprehension, or `{ (x | y) }` for the set union)");
  EXPECT_EQ(FirstError("not {1, 2}", v2),
            "`{...}` in an operand position must contain expression(s), got: set (hint: write `not ({1, 2})` to "
            "negate the value, or `not {{1, 2}}` for a body holding it)");
  EXPECT_EQ(FirstError("x or {1, 2}", v2),
            "operand of `or` cannot begin with `{` unless the braces hold a body (hint: wrap the operand to keep the "
            "value: `({1, 2}) or ...`)");
  EXPECT_EQ(FirstError("print(x) or y", v2),
            "operand of `or` cannot consist only of calls to `print` (hint: `print` produces no value and always "
            "succeeds, so the operand can never fail; move it out of the operand, or add an expression that can "
            "fail)");
  // Without the logical keywords `and` and `or` are names.
  EXPECT_EQ(Body("a or b"), "a; or; b");
}

TEST(ParseBody, TemplateStringParts) {
  // Flattens a template string into text, one entry per part tagged with its variant, followed by
  // an entry for the quoting style. Failures come back as an entry too, so a mismatch shows the
  // parse error.
  auto parts = [](std::string_view text) {
    std::vector<std::string> out;
    auto t = ParseTerm(text);
    if (!t) return std::vector<std::string>{"error: " + t.error().message()};
    const auto* ts = (*t)->get()->As<TemplateString>();
    if (ts == nullptr) return std::vector<std::string>{"not a template string"};
    for (const auto& p : ts->Parts) {
      if (const auto* e = std::get_if<ExprPtr>(&p)) out.push_back("expr " + (*e)->String());
      if (const auto* s = std::get_if<TermPtr>(&p)) out.push_back("term " + (*s)->String());
    }
    out.push_back(ts->MultiLine ? "multi" : "single");
    return out;
  };
  using Parts = std::vector<std::string>;
  EXPECT_EQ(parts("$\"hello {name}!\""), (Parts{"term \"hello \"", "expr name", "term \"!\"", "single"}));
  // Empty pieces of text are not stored: an empty template has no parts, and two neighbouring
  // expressions have nothing between them.
  EXPECT_EQ(parts("$\"\""), (Parts{"single"}));
  EXPECT_EQ(parts("$\"{x}{y}\""), (Parts{"expr x", "expr y", "single"}));
  // Plain scalars in braces are stored as terms, the way literal text is, and not as expressions.
  EXPECT_EQ(parts("$\"{1}{true}{null}{\"a\"}\""), (Parts{"term 1", "term true", "term null", "term \"a\"", "single"}));
  EXPECT_EQ(parts("$\"{x.y}{f(x)}{x + 1}\""), (Parts{"expr x.y", "expr f(x)", "expr plus(x, 1)", "single"}));
  // An escaped brace is literal text, so the closing brace after it is literal as well, and
  // everything merges into one part.
  EXPECT_EQ(parts("$\"a\\{b}\""), (Parts{"term \"a{b}\"", "single"}));
  EXPECT_EQ(parts("$\"\\u0041{x}\""), (Parts{"term \"A\"", "expr x", "single"}));
  EXPECT_EQ(parts("$`a\\nb`"), (Parts{"term \"a\\\\nb\"", "multi"}));
  // A scalar after a comment is an expression part.
  EXPECT_EQ(parts("$`{\n# c\n1}`"), (Parts{"expr 1", "multi"}));

  struct Case {
    std::string_view in;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"$\"{some x}\"", "unexpected 'some' in template-string expression"},
      {"$\"{every x in xs { true }}\"", "unexpected 'every' in template-string expression"},
      {"$\"{}\"", "unexpected } token"},
      {"$\"\\u00zz{x}\"", "illegal template-string part: \"\\u00zz{"},
      {"$\"{x", "expected } to end template string expression"},
      {"$\"abc", "non-terminated string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstError(c.in), c.want);
  }
  // After the term parser's own error, the template string adds its own.
  auto r = ParseStatements("", "$\"{}\"");
  ASSERT_FALSE(r.has_value());
  const Errors* errs = AsErrors(r.error());
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->size(), 2u);
  EXPECT_EQ((*errs)[1]->Message, "invalid template-string expression");
  EXPECT_EQ(Body("$\"{x}\"", V(LirraVersion::kV2)), "$\"{x}\"");
  EXPECT_EQ(FirstError("$\"{x}\"", V(LirraVersion::kV0V1)),
            "template strings are not supported by current capabilities");
}

TEST(Parse, FrameBehaviour) {
  // A hint goes with the next error only.
  ParserOptions v0 = V(LirraVersion::kV0);
  auto r = ParseStatementsWithOpts("", "p { x in xs }", v0);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(AsErrors(r.error())->size(), 1u);
  // Wildcards count per parse from $0; the twelfth is $11.
  std::string text;
  // Twelve wildcards take `$0` to `$11`, so index 11 checks a number with two digits. The `x`
  // added after the loop gives the last semicolon an expression to separate.
  for (int i = 0; i < 12; ++i) text += "_; ";
  text += "x";
  auto b = ParseBody(text);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(std::get<TermPtr>((**b)[11]->Terms)->get()->As<Var>()->name(), "$11");
  // A comment ended by a carriage return and a line feed.
  auto s = ParseStatements("", "# c\r\nx");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->comments.size(), 1u);
  EXPECT_EQ(s->comments[0]->Text, " c");
  // The location covers the carriage return while Text drops it; the line feed is in neither.
  EXPECT_EQ(s->comments[0]->Location->Text, "# c\r");
  // After a statement fails nothing later is parsed.
  auto later = ParseStatements("", "x := \nx := ]");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(AsErrors(later.error())->back()->Location->Row, 2);
  // In v0 the future keywords are names; in v1 they are keywords; in v2 `and`, `or` too.
  EXPECT_EQ(Body("if; contains; in; every", v0), "if; contains; in; every");
  EXPECT_EQ(FirstError("if", V(LirraVersion::kV1)), "unexpected if keyword");
  EXPECT_EQ(FirstError("and", V(LirraVersion::kV2)), "unexpected and keyword");
  EXPECT_EQ(Body("and", V(LirraVersion::kV1)), "and");
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

// Bytes that are not UTF-8 and input that ends inside a construct are reported where they stand.
TEST(Parse, BadBytesAndTruncatedInputAreLocated) {
  struct Case {
    std::string_view in;
    int row, col;
    std::string_view message;
  };
  // A bad byte or a missing end quote is reported at the start of the token that holds it. In `x
  // := "a` the quote is at column 6, so both the broken character inside the string and the
  // missing quote point there.
  static constexpr Case kCases[] = {
      {"package p\nx\xff := 1", 2, 1, "illegal utf-8 character"},
      {"package p\nx := \"a\xc3\"", 2, 6, "illegal utf-8 character"},
      {"package p\nx := 1 # \xfe", 2, 8, "illegal utf-8 character"},
      {"package p\nx := \"abc", 2, 6, "non-terminated string"},
      {"package p\nx := `abc", 2, 6, "non-terminated string"},
      // The end of the text stands at the column of the last character.
      {"package p\nx := {\"a\": 1", 2, 12, "unexpected eof token: non-terminated object"},
      {"package p\np if {", 2, 6, "unexpected eof token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto m = ParseModule("m.lirra", c.in);
    ASSERT_FALSE(m.has_value());
    const auto* errs = AsErrors(m.error());
    ASSERT_NE(errs, nullptr);
    ASSERT_FALSE(errs->empty());
    // Looks at the first error alone, since others may follow from the same broken spot.
    const auto& e = errs->front();
    ASSERT_NE(e->Location, nullptr);
    EXPECT_EQ(e->Location->File(), "m.lirra");
    EXPECT_EQ(e->Location->Row, c.row);
    EXPECT_EQ(e->Location->Col, c.col);
    EXPECT_EQ(e->Message, c.message);
  }
}

}  // namespace
}  // namespace pexo::ast
