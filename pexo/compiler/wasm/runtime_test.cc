// The runtime module in a real host: value text and JSON round trips, the heap, the evaluation
// interface, the mapping and memoisation, and every native built-in against the evaluator's
// built-in of the same name on the same operands.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pexo/ast/parser.h"
#include "pexo/compiler/wasm/builtin_table.h"
#include "pexo/compiler/wasm/testhost.h"
#include "pexo/planner/testutil.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::compiler::wasm {
namespace {

using testhost::Call;
using testhost::CStr;
using testhost::I32;
using testhost::I64;
using testhost::Json;
using testhost::Outcome;
using testhost::Str;
using testhost::Value;

// Every named runtime function, exported for the tests.
const std::vector<uint8_t>& ExportedRuntime() {
  // The lambda runs once, on the first call, and the vector it allocates is deliberately kept for
  // the life of the process. The returned reference therefore stays valid for every test, and the
  // cost of building the module with its extra exports is paid once per test binary.
  static const auto* bytes = [] {
    // These names are spelled out because they are not taken from the built-in table below. Other
    // functions, such as pexo_malloc, pexo_eval and pexo_json_dump, are called by the tests
    // without an entry here. A test that needs another internal function by name adds it to this
    // list.
    std::vector<std::string> names = {"pexo_mapping_init", "pexo_mapping_lookup",     "pexo_memoize_init",
                                      "pexo_memoize_get",  "pexo_memoize_insert",     "pexo_memoize_push",
                                      "pexo_memoize_pop",  "pexo_value_compare",      "pexo_value_get",
                                      "pexo_value_iter",   "pexo_value_length",       "pexo_value_type",
                                      "pexo_value_merge",  "pexo_value_shallow_copy", "pexo_number_ref",
                                      "pexo_number_int",   "pexo_runtime_error",      "pexo_string_terminated",
                                      "pexo_object",       "pexo_object_insert",      "pexo_value_number_set_int"};
    // Taking the names from the same table that NativeBuiltinFunction belongs to keeps the two in
    // step: a built-in added to the table is exported here without an edit. Repeats are not
    // filtered, so a function serving two built-ins would be listed twice.
    for (const auto& [builtin, fn] : NativeBuiltins()) names.push_back(fn);
    auto m = testhost::RuntimeWithExports(names);
    // When the export step gives nothing, the result is an empty byte vector instead of a failure
    // at this point. The error text is dropped here, so the trouble has to show up later, in the
    // testhost::Run that is handed these bytes.
    return new std::vector<uint8_t>(m ? std::move(*m) : std::vector<uint8_t>{});
  }();
  return *bytes;
}

// Sends the whole list through one testhost::Run, so the calls share one instance and its state: a
// mapping, a memo table or a heap block left by one call is seen by the next. The results come
// back as text in call order, which is why the tests match them to their calls by position.
std::vector<std::string> RunAll(const std::vector<Call>& calls) {
  auto out = testhost::Run(ExportedRuntime(), calls);
  // EXPECT is used because the ASSERT macros return without a value and would not compile in a
  // function that returns a vector. The streamed message is evaluated only when the expectation
  // fails, so error() is not touched after a good run.
  EXPECT_TRUE(out.has_value()) << out.error().message();
  std::vector<std::string> s;
  // After a failed run the returned vector is empty. Tests that index the result or loop over it
  // use ASSERT_EQ on the size first, which stops them before they read past the end or pass
  // without checking anything.
  if (out) {
    for (const Outcome& o : *out) s.push_back(o.String());
  }
  return s;
}

// Builds a call whose single operand is a value given as text and whose result is read back as a C
// string. The move avoids a copy, since text is a by-value parameter that is not needed
// afterwards.
Call Dump(std::string fn, std::string text) { return Call{fn, {Value(std::move(text))}, "cstring"}; }

// Checks both parsers against both printers. JSON text is a subset of value text, so the value
// column is filled for every row, while rows with a set or a non-string key have no JSON form and
// carry nullptr in the json column.
TEST(WasmRuntimeValues, JsonAndValueTextsRoundTrip) {
  // Each test in this file opens with this line, ahead of anything that builds or runs the module.
  // A new test that uses ExportedRuntime needs it in the same place.
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  struct Case {
    const char* in;
    const char* json;   // pexo_json_dump of pexo_json_parse, or nullptr when the text is no JSON
    const char* value;  // pexo_value_dump of pexo_value_parse
  };
  const std::vector<Case> cases = {
      {"null", "null", "null"},
      {" true ", "true", "true"},
      {"-0", "-0", "-0"},
      {"1.50e+3", "1.50e+3", "1.50e+3"},
      {"123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890"},
      {R"("a\"b\\c\n\u00e9\ud83d\ude00\u0001")", R"("a\"b\\c\né😀\u0001")", R"("a\"b\\c\né😀\u0001")"},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\"", "\"\xef\xbf\xbdx\""},
      {R"({"b":[1,{"c":null}],"a":{}})", R"({"a":{},"b":[1,{"c":null}]})", R"({"a":{},"b":[1,{"c":null}]})"},
      {R"({"a":1,"a":2})", R"({"a":2})", R"({"a":2})"},
      {"[]", "[]", "[]"},
      {"set()", nullptr, "set()"},
      {R"({3, 1, "x", [2], 1})", nullptr, R"({1,3,"x",[2]})"},
      {R"({[1]: 2, 3: "y"})", nullptr, R"({3:"y",[1]:2})"},
  };
  std::vector<Call> calls;
  for (const Case& c : cases) {
    // Two calls are pushed per case, JSON first and value text second, so case i owns results 2i
    // and 2i + 1. Case 3, for example, reads results 6 and 7. The checks below depend on this
    // order.
    calls.push_back(Call{"pexo_json_dump", {Json(c.in)}, "cstring"});
    calls.push_back(Dump("pexo_value_dump", c.in));
  }
  auto got = RunAll(calls);
  // This has to be fatal, because the loop reads got at indices derived from the number of cases
  // and not from the size of got.
  ASSERT_EQ(got.size(), calls.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].in);
    if (cases[i].json != nullptr) {
      EXPECT_EQ(got[2 * i], std::string("cstring:") + cases[i].json);
    } else {
      // rfind with start position 0 can match only at the beginning, so this is a prefix test.
      // What follows the prefix is left open and is printed if the check fails.
      EXPECT_EQ(got[2 * i].rfind("error:argument does not parse", 0), 0u) << got[2 * i];
    }
    EXPECT_EQ(got[2 * i + 1], std::string("cstring:") + cases[i].value);
  }
}

// Feeds the JSON parser texts that break the grammar in one way each, such as a leading zero, a
// trailing comma, a missing exponent or a raw control character inside a string. {1:2} belongs
// here although the value parser accepts number keys, because JSON keys must be strings. The 2000
// open brackets add deep nesting that is never closed.
TEST(WasmRuntimeValues, MalformedTextsDoNotParse) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  const std::vector<std::string> bad = {
      "",
      "nul",
      "01",
      "1.",
      "-",
      "1e",
      "[1,]",
      "{\"a\"}",
      "{1:2}",
      "\"\\x\"",
      "\"a",
      "[1 2]",
      "1 2",
      "\"\x01\"",
      "tru",
      "{\"a\":1,}",
      std::string(2000, '['),
  };
  std::vector<Call> calls;
  // Str hands over the raw text, where Json or Value would have it parsed first and make the
  // failure an argument error. Reading the result as i32 exposes the returned address, and 0 is
  // the parser's answer for text it refuses.
  for (const std::string& b : bad) calls.push_back(Call{"pexo_json_parse", {Str(b)}, "i32"});
  auto got = RunAll(calls);
  // The text is cut to 20 characters in the failure message so that the 2000-bracket case does not
  // flood the log.
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(got[i], "i32:0") << bad[i].substr(0, 20);
}

// Covers the value primitives that the built-ins rest on. Calls and expectations are two parallel
// lists matched by position, so an entry added to one needs its partner at the same place in the
// other.
TEST(WasmRuntimeValues, OrderLookupIterationAndPaths) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  // Comparison gives -1, 0 or 1. 1e2 against 99.999 gives 1 because the numbers are compared by
  // value, and an object sorts before a set, in line with the type codes 5, 6 and 7 expected for
  // array, object and set. Iteration takes the previous key and returns the next: on [10,20],
  // undefined gives 0, 0 gives 1, and 1 gives undefined, which ends the walk. Objects are walked
  // in sorted key order, so "b" follows "a" even though it was written first.
  std::vector<Call> calls = {
      // The total order: kinds first, numbers by value whatever their text.
      {"pexo_value_compare", {Value("null"), Value("false")}, "i32"},
      {"pexo_value_compare", {Value("1.0"), Value("1")}, "i32"},
      {"pexo_value_compare", {Value("1e2"), Value("99.999")}, "i32"},
      {"pexo_value_compare", {Value("-5"), Value("-0.5")}, "i32"},
      {"pexo_value_compare", {Value("\"b\""), Value("\"ab\"")}, "i32"},
      {"pexo_value_compare", {Value("[1,2]"), Value("[1]")}, "i32"},
      {"pexo_value_compare", {Value("{\"a\":1}"), Value("{1}")}, "i32"},
      // Address 0 (no value) is never read: it sorts before every value and equals only itself.
      {"pexo_value_compare", {Value("undefined"), Value("null")}, "i32"},
      {"pexo_value_compare", {Value("undefined"), Value("undefined")}, "i32"},
      {"pexo_value_type", {Value("{1}")}, "i32"},
      {"pexo_value_type", {Value("[]")}, "i32"},
      {"pexo_value_type", {Value("{}")}, "i32"},
      {"pexo_value_get", {Value("[10,20]"), Value("1")}},
      {"pexo_value_get", {Value("[10,20]"), Value("2")}},
      {"pexo_value_get", {Value("{\"k\":[1]}"), Value("\"k\"")}},
      {"pexo_value_get", {Value("{3,4}"), Value("4")}},
      {"pexo_value_iter", {Value("[10,20]"), Value("undefined")}},
      {"pexo_value_iter", {Value("[10,20]"), Value("0")}},
      {"pexo_value_iter", {Value("[10,20]"), Value("1")}},
      {"pexo_value_iter", {Value("{\"b\":1,\"a\":2}"), Value("\"a\"")}},
      {"pexo_value_iter", {Value("{\"b\":1,\"a\":2}"), Value("\"b\"")}},
      {"pexo_value_length", {Value("\"h\xc3\xa9llo\"")}, "i32"},
      {"pexo_value_length", {Value("{1,2,3}")}, "i32"},
      {"pexo_value_merge", {Value(R"({"a":{"x":1},"b":2})"), Value(R"({"a":{"y":2},"c":3})")}},
      {"pexo_value_merge", {Value(R"({"a":1})"), Value(R"({"a":2})")}},
      {"pexo_value_add_path", {Value(R"({"a":{"b":1}})"), Value(R"(["a","c","d"])"), Value("true")}},
      {"pexo_value_add_path", {Value("undefined"), Value(R"(["x"])"), Value("1")}},
      {"pexo_value_add_path", {Value("[1,2]"), Value("[5]"), Value("1")}},
      {"pexo_value_remove_path", {Value(R"({"a":{"b":1,"c":2}})"), Value(R"(["a","b"])")}},
      {"pexo_value_remove_path", {Value(R"({"a":[1,2,3]})"), Value(R"(["a",1])")}},
      {"pexo_value_remove_path", {Value(R"({"a":1})"), Value(R"(["z"])")}},
  };
  // The string length counts code points: the sample has 5 although it takes 6 bytes. Merging
  // joins nested objects, but two scalars under one key conflict and give undefined. Adding a path
  // creates the missing objects, so a, c, d on {"a":{"b":1}} yields c holding {"d":true}, and an
  // undefined base starts a fresh object, while index 5 of a two-element array gives undefined.
  // Removing index 1 of [1,2,3] closes the gap to [1,3], and removing a path that is not there
  // leaves the value as it was.
  EXPECT_EQ(RunAll(calls), (std::vector<std::string>{
                               "i32:-1",
                               "i32:0",
                               "i32:1",
                               "i32:-1",
                               "i32:1",
                               "i32:1",
                               "i32:-1",
                               "i32:-1",
                               "i32:0",
                               "i32:7",
                               "i32:5",
                               "i32:6",
                               "value:20",
                               "undefined",
                               "value:[1]",
                               "value:4",
                               "value:0",
                               "value:1",
                               "undefined",
                               "value:\"b\"",
                               "undefined",
                               "i32:5",
                               "i32:3",
                               R"(value:{"a":{"x":1,"y":2},"b":2,"c":3})",
                               "undefined",
                               R"(value:{"a":{"b":1,"c":{"d":true}}})",
                               R"(value:{"x":1})",
                               "undefined",
                               R"(value:{"a":{"c":2}})",
                               R"(value:{"a":[1,3]})",
                               R"(value:{"a":1})",
                           }));
}

// Everything runs in a single instance because the subject is state kept between calls. The order
// of the list is therefore part of the test: moving a memoize or mapping call changes the answers
// of those after it.
TEST(WasmRuntimeInterface, MappingMemoisationAndErrors) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  // The leaves are nonzero numbers on purpose, since a lookup answers 0 for a miss and a leaf of 0
  // would look the same.
  const std::string mapping = R"({"g0": {"data": {"a": {"b": 3, "c": 4}, "p": 5}}})";
  // A lookup succeeds only when the path ends exactly on a number. Stopping at the inner object a,
  // stepping past the leaf p, and the empty path each give 0. For the memo tables, push opens an
  // empty table that hides the outer entry for key 7, pop brings "outer" back, and a second init
  // forgets it.
  std::vector<Call> calls = {
      {"pexo_mapping_init", {Str(mapping)}, "void"},
      {"pexo_mapping_lookup", {Value(R"(["g0","data","a","b"])")}, "i32"},
      {"pexo_mapping_lookup", {Value(R"(["g0","data","p"])")}, "i32"},
      {"pexo_mapping_lookup", {Value(R"(["g0","data","a"])")}, "i32"},
      {"pexo_mapping_lookup", {Value(R"(["g0","data","p","q"])")}, "i32"},
      {"pexo_mapping_lookup", {Value("[]")}, "i32"},
      // A second mapping is ignored: the first one stays.
      {"pexo_mapping_init", {Str(R"({"x": 1})")}, "void"},
      {"pexo_mapping_lookup", {Value(R"(["x"])")}, "i32"},
      {"pexo_mapping_lookup", {Value(R"(["g0","data","p"])")}, "i32"},
      // Memoisation: only the innermost table answers.
      {"pexo_memoize_init", {}, "void"},
      {"pexo_memoize_get", {I32(7)}},
      {"pexo_memoize_insert", {I32(7), Value("\"outer\"")}, "void"},
      {"pexo_memoize_get", {I32(7)}},
      {"pexo_memoize_push", {}, "void"},
      {"pexo_memoize_get", {I32(7)}},
      {"pexo_memoize_insert", {I32(7), Value("\"inner\"")}, "void"},
      {"pexo_memoize_get", {I32(7)}},
      {"pexo_memoize_pop", {}, "void"},
      {"pexo_memoize_get", {I32(7)}},
      {"pexo_memoize_init", {}, "void"},
      {"pexo_memoize_get", {I32(7)}},
      // Policy errors and the reserved argument abort through the host.
      {"pexo_runtime_error", {CStr("policy.lirra"), I32(3), I32(14), CStr("var assignment conflict")}, "void"},
      {"pexo_eval", {I32(1), I32(0), I32(0), I32(0), I32(0), I32(0), I32(0)}, "cstring"},
      {"pexo_number_int", {I64(-9007199254740993)}},
      {"pexo_number_ref", {Str("12.50")}},
  };
  auto got = RunAll(calls);
  // The expected list also shows that an abort does not end the run: the number calls after the
  // two aborts still answer. -9007199254740993 is -(2^53 + 1), which a double cannot hold, so the
  // exact result shows that the integer did not pass through one. 12.50 keeps its trailing zero
  // because the number is made from its text.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "void",
                     "i32:3",
                     "i32:5",
                     "i32:0",
                     "i32:0",
                     "i32:0",
                     "void",
                     "i32:0",
                     "i32:5",
                     "void",
                     "undefined",
                     "void",
                     "value:\"outer\"",
                     "void",
                     "undefined",
                     "void",
                     "value:\"inner\"",
                     "void",
                     "value:\"outer\"",
                     "void",
                     "undefined",
                     "abort:policy.lirra:3:14: var assignment conflict",
                     "abort:invalid reserved argument",
                     "value:-9007199254740993",
                     "value:12.50",
                 }));
}

// Uses two separate runs. The first reads the heap top and evaluates with all arguments zero; the
// second passes broken input text and needs a heap address that is derived from the first.
TEST(WasmRuntimeInterface, EvalWithoutEntryPointsGivesNoResult) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  // The runtime's own "eval" runs nothing; the result set stays unset and prints as null. Bad input
  // text aborts with a message instead of evaluating.
  std::vector<Call> calls = {
      {"pexo_heap_ptr_get", {}, "i32"},
      {"pexo_eval", {I32(0), I32(0), I32(0), I32(0), I32(0), I32(0), I32(0)}, "cstring"},
  };
  auto got = RunAll(calls);
  // Fatal, since both entries are indexed below and std::stoll would be given a text that does not
  // exist.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "cstring:null");
  // The result text has the form "i32:" followed by the number, so dropping four characters leaves
  // just the digits.
  auto heap = std::stoll(got[0].substr(4));
  // Only six arguments are listed where the call above has seven, because Str fills two
  // parameters, the text's address and its length. The heap argument lies 65536 bytes above the
  // top reported by the first run instead of at 0. The text {"a": stops before its value, so
  // parsing must fail.
  auto bad = RunAll({{"pexo_eval",
                      {I32(0), I32(0), I32(0), Str("{\"a\":"), I32(static_cast<int32_t>(heap + 65536)), I32(0)},
                      "cstring"}});
  EXPECT_EQ(bad, std::vector<std::string>{"abort:invalid input: not a value"});
}

// Works out its concrete numbers in two trial runs and then uses them in the real one. This relies
// on each run starting from the same state, so that the same first calls return the same
// addresses; the check on got[0] confirms it.
TEST(WasmRuntimeHeap, StashAndRestoreReturnTheHeapToItsState) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  // The address a has to be known before the call list is built, because a later call in that list
  // cannot take it from an earlier result as a plain I32.
  auto first = testhost::Run(ExportedRuntime(), {{"pexo_malloc", {I32(100)}, "i32"}});
  ASSERT_TRUE(first.has_value());
  int32_t a = static_cast<int32_t>(*(*first)[0].i32);
  // In one instance: allocate a, free it, stash the free block, allocate (must not reuse a), reset
  // the top, restore, allocate again (reuses a). A second release of a changes nothing.
  std::vector<Call> calls = {
      {"pexo_malloc", {I32(100)}, "i32"},       {"pexo_free", {I32(a)}, "void"},
      {"pexo_free", {I32(a)}, "void"},          {"pexo_heap_ptr_get", {}, "i32"},
      {"pexo_heap_blocks_stash", {}, "void"},   {"pexo_malloc", {I32(100)}, "i32"},
      {"pexo_heap_ptr_set", {I32(0)}, "void"},  // replaced by the saved top below
      {"pexo_heap_blocks_restore", {}, "void"}, {"pexo_malloc", {I32(100)}, "i32"},
      {"pexo_malloc", {I32(100)}, "i32"},
  };
  // Replays the first four calls to learn the heap top after the block is allocated and released.
  // At this moment nothing has been stashed yet, so this is the top that the real run has to go
  // back to.
  auto out = testhost::Run(ExportedRuntime(), {calls[0], calls[1], calls[2], calls[3]});
  ASSERT_TRUE(out.has_value());
  int32_t top = static_cast<int32_t>(*(*out)[3].i32);
  // Index 6 is the pexo_heap_ptr_set placeholder. Setting the top back discards the block handed
  // out while the free blocks were stashed. The number is tied to the layout of the list, as are
  // the indices in the checks below, so inserting a call means adjusting them all.
  calls[6].args[0] = I32(top);
  auto got = RunAll(calls);
  ASSERT_EQ(got.size(), calls.size());
  // Establishes that the address found in the trial run holds in this one too. Without it the
  // comparisons below would say nothing about a.
  EXPECT_EQ(got[0], "i32:" + std::to_string(a));
  EXPECT_NE(got[5], "i32:" + std::to_string(a));  // the stashed block is not handed out
  EXPECT_EQ(got[8], "i32:" + std::to_string(a));  // restored: reused
  EXPECT_NE(got[9], got[8]);                      // freed once, handed out once
}

// The evaluator's answer for a built-in call: the value text of its result, "undefined" when it has
// none or fails (compiled code sees a failed built-in as undefined). A relation's answers are
// collected into one array.
std::string Evaluate(const std::string& builtin, const std::vector<std::string>& operands) {
  // Operands arrive as source text and are parsed with the evaluator's own parser, while the
  // module gets the same text through the host's Value. A text used in these tables must therefore
  // be readable by both.
  std::vector<ast::ValuePtr> ops;
  for (const std::string& o : operands) {
    auto t = ast::ParseTerm(o);
    // The marker text becomes the expected answer and matches no real result, so a typing error in
    // a table shows up as a failed comparison that names the operand.
    if (!t) return "bad operand " + o;
    ops.push_back((*t)->value());
  }
  // The result can end in three ways that the lines below tell apart: an error, success with a
  // null pointer, meaning the built-in has no answer, and success with a value.
  auto r = planner::testutil::CallEvaluatorBuiltin(builtin, ops);
  // A bound that is hit ends the evaluation, as an abort ends the module's.
  if (!r && topdown::builtins::AsBoundErr(r.error()) != nullptr) return "abort:" + builtin + ": " + r.error().message();
  // Must come after the bound check, which would otherwise be swallowed here, since a bound error
  // is also a failed result.
  if (!r || *r == nullptr) return "undefined";
  // Wrapping the value in a term gives the text form that Canonical produces for the module's
  // side, so the two can be compared as strings.
  return ast::NewTerm(*r)->String();
}

// The module's answer in the evaluator's text form.
std::string Canonical(const Outcome& o) {
  // Undefined is tested first. An outcome that then has no value, such as an abort, is returned as
  // its own text, for instance "abort:" and the message, which is the form Evaluate builds when a
  // bound is hit.
  if (o.undefined) return "undefined";
  if (!o.value) return o.String();
  // The module prints compactly and may format differently from the evaluator, so its text is
  // parsed and printed again by the evaluator's code. Differences in spacing disappear this way,
  // while differences in the value remain.
  auto t = ast::ParseTerm(*o.value);
  // A result that cannot be read back is reported with its text, so it fails the comparison in a
  // readable way.
  if (!t) return "unparsable " + *o.value;
  return (*t)->String();
}

// One built-in call, with the operands written as value text. Strings therefore carry their own
// quotes: "\"1\"" in a table is the string and "1" is the number.
struct BuiltinCase {
  std::string builtin;
  std::vector<std::string> operands;
};

// Runs all cases in one module instance, then asks the evaluator for each answer and compares the
// two texts. The evaluator is the reference, so the tables hold operands and no expected results,
// and a case in which both sides are undefined counts as agreement. The ASSERT lines require the
// void return type and leave just this function, not the calling test.
void CompareWithEvaluator(const std::vector<BuiltinCase>& cases) {
  std::vector<Call> calls;
  for (const BuiltinCase& c : cases) {
    // Translates the built-in's name to the runtime function that implements it. A name that is
    // not in the table stops the comparison before anything is run, because the pointer is
    // dereferenced next.
    const std::string* fn = NativeBuiltinFunction(c.builtin);
    ASSERT_NE(fn, nullptr) << c.builtin;
    Call call{*fn, {}, "value"};
    for (const std::string& o : c.operands) call.args.push_back(Value(o));
    calls.push_back(std::move(call));
  }
  auto out = testhost::Run(ExportedRuntime(), calls);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Outcome i is paired with case i below, so the counts must be equal before the loop starts.
  ASSERT_EQ(out->size(), cases.size());
  int agree = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string ops;
    // Rebuilds the call as readable text for the failure message. The separator is left out while
    // ops is still empty, which is before the first operand.
    for (const auto& o : cases[i].operands) ops += (ops.empty() ? "" : ", ") + o;
    std::string want = Evaluate(cases[i].builtin, cases[i].operands);
    std::string got = Canonical((*out)[i]);
    // A mismatch is recorded without stopping, so one run lists every disagreement in the table.
    EXPECT_EQ(got, want) << cases[i].builtin << "(" << ops << ")";
    agree += got == want;
  }
  // The tally is printed even when the test passes, and shows at a glance how many cases a test
  // really covered.
  std::printf("%d of %zu calls agree with the evaluator\n", agree, cases.size());
}

// Crosses five binary operators with 22 pairs and four unary ones with 11 operands, and adds two
// set cases, 156 calls in all. The operands are chosen where a simpler number representation would
// give a different answer.
TEST(WasmRuntimeBuiltins, ArithmeticAgreesWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  std::vector<BuiltinCase> cases;
  // 2147483647 squared needs more than 32 bits, and 9223372036854775807 plus 1 leaves the signed
  // 64-bit range. 1e400 and 1e4940 lie beyond a double, whose largest value is about 1.8e308, and
  // 5e-324 is next to its smallest. The sign mixes of 7 and 2 pin how div and rem treat negatives,
  // and the zero divisors and the string operand cover failing calls.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"1", "2"},
      {"-7", "2"},
      {"7", "-2"},
      {"0", "-5"},
      {"2147483647", "2147483647"},
      {"9223372036854775807", "1"},
      {"123456789012345678901234567890", "987654321098765432109876543210"},
      {"0.1", "0.2"},
      {"1.5", "2"},
      {"1e2", "3"},
      {"1.0", "3"},
      {"10", "4"},
      {"1", "3"},
      {"2", "0"},
      {"0.5", "0"},
      {"1e400", "1e-400"},
      {"1e4940", "1e4940"},
      {"-0.0", "3"},
      {"3.14159265358979323846", "2.71828182845904523536"},
      {"\"a\"", "1"},
      {"12345678901234567890.5", "0.25"},
      {"5e-324", "3"},
  };
  for (const char* op : {"plus", "minus", "mul", "div", "rem"}) {
    for (const auto& [a, b] : pairs) cases.push_back({op, {a, b}});
  }
  // The values aim at rounding. 2.5 and -2.5 are ties on both sides of zero. 0.49999999999999999
  // becomes exactly 0.5 when stored as a double, so rounding through one would see a tie that is
  // not there. 9007199254740993.5 is above 2^53, where doubles are 2 apart, and loses its fraction
  // in the same way.
  for (const char* op : {"abs", "round", "ceil", "floor"}) {
    for (const char* a : {"3", "-3", "2.5", "-2.5", "0.49999999999999999", "1e30", "-1.5e-7", "9007199254740993.5",
                          "12345678901234567890123", "\"x\"", "2147483648"}) {
      cases.push_back({op, {a}});
    }
  }
  // minus is also tried with sets, which the number pairs above do not reach: once with two sets
  // and once with a set and a number.
  cases.push_back({"minus", {"{1,2,3}", "{2}"}});
  cases.push_back({"minus", {"{1}", "1"}});
  CompareWithEvaluator(cases);
}

// Groups the built-ins that reduce a collection with the ones working on integers and their texts,
// all collected in one list and compared in a single run.
TEST(WasmRuntimeBuiltins, AggregatesBitsAndRangesAgreeWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  std::vector<BuiltinCase> cases;
  // Every operator gets every operand, including the ones it is not meant for, so the refusals are
  // compared as well. The sum of [9223372036854775807, 1] passes the 64-bit range, the product of
  // [1e308, 10] passes the range of a double, and [1.0, 1] has two equal numbers with different
  // text, which matters for which one max, min and sort show.
  for (const char* op : {"count", "sum", "product", "max", "min", "sort", "all", "any"}) {
    for (const char* a : {"[]", "[1, 2, 3]", "{3, 1}", "[1, 2.5, 0.1]", "[9223372036854775807, 1]", "[1, \"a\"]",
                          "[true, true]", "[true, false]", "{true}", "{false}", "\"h\xc3\xa9llo\"", "{\"a\": 1}",
                          "[[2], [1], null, {}, set()]", "[1e308, 10]", "[1.0, 1]", "3"}) {
      cases.push_back({op, {a}});
    }
  }
  // Negative operands test the two's complement view at sizes beyond a machine word. 1e2 is an
  // integer written with an exponent, whereas 1.5 is no integer and "1" is a string.
  const std::vector<std::pair<std::string, std::string>> ints = {
      {"12", "10"}, {"-12", "10"}, {"-1", "-2"},   {"123456789012345678901234567890", "-98765432109876543210"},
      {"1.5", "1"}, {"1e2", "5"},  {"\"1\"", "1"},
  };
  for (const char* op : {"bits.or", "bits.and", "bits.xor"}) {
    for (const auto& [a, b] : ints) cases.push_back({op, {a, b}});
  }
  // Both shifts run on each pair. Shifting -5 right by 1 tells rounding down, which gives -3, from
  // rounding toward zero, which gives -2. The count 99999999999 does not fit 32 bits but is
  // applied to 0, and -1 is a negative count.
  for (const auto& [a, s] :
       std::vector<std::pair<std::string, std::string>>{{"1", "3"},
                                                        {"-5", "1"},
                                                        {"-5", "100"},
                                                        {"5", "-1"},
                                                        {"123456789012345678901234567890", "70"},
                                                        {"0", "99999999999"},
                                                        {"1", "2000000"},
                                                        {"-123456789012345678901234567890", "7"}}) {
    cases.push_back({"bits.lsh", {a, s}});
    cases.push_back({"bits.rsh", {a, s}});
  }
  for (const char* a : {"0", "5", "-6", "123456789012345678901234567890", "2.5"}) cases.push_back({"bits.negate", {a}});
  // Covers rising, falling and single-element ranges. The bounds around 10^20 do not fit 64 bits
  // although the range has just three numbers, and 0 to 1000000 asks for 1000001 elements.
  for (const auto& [a, b] :
       std::vector<std::pair<std::string, std::string>>{{"1", "5"},
                                                        {"5", "1"},
                                                        {"-2", "2"},
                                                        {"3", "3"},
                                                        {"1.5", "3"},
                                                        {"1e2", "102"},
                                                        {"99999999999999999999", "100000000000000000001"},
                                                        {"0", "1000000"},
                                                        {"\"a\"", "1"}}) {
    cases.push_back({"numbers.range", {a, b}});
  }
  // Mostly number spellings near the edge of the grammar, such as a leading plus or zeros, a
  // missing digit before or after the point, hexadecimal and infinity, followed by operands that
  // are not strings.
  for (const char* a : {"\"12\"", "\"+1.50\"", "\"-.5\"", "\"007\"", "\"1e5\"", "\"0x10\"", "\"inf\"", "\"-Infinity\"",
                        "\"1e400\"", "\"\"", "\" 1\"", "true", "null", "2.5", "[1]", "\"5.\""}) {
    cases.push_back({"to_number", {a}});
  }
  CompareWithEvaluator(cases);
}

// Runs the type checks, comparisons, set operations and array functions over small operands, where
// wrong kinds matter more than size.
TEST(WasmRuntimeBuiltins, TypesComparisonsSetsAndArraysAgreeWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  std::vector<BuiltinCase> cases;
  // Lists 1 and 1.0 separately since they are equal in value but differ in text, and set() because
  // {} would be the empty object.
  const std::vector<std::string> values = {"null", "true", "1", "1.0", "\"s\"", "[1]", "{\"a\": 1}", "{1}", "set()"};
  for (const char* op :
       {"is_number", "is_string", "is_boolean", "is_array", "is_set", "is_object", "is_null", "type_name"}) {
    for (const std::string& v : values) cases.push_back({op, {v}});
  }
  // The pairs are equal, smaller and larger operands, and also operands of different kinds, for
  // which the answer follows from the order of kinds.
  for (const char* op : {"equal", "neq", "gt", "gte", "lt", "lte"}) {
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{{"1", "1.0"},
                                                                               {"1", "2"},
                                                                               {"\"b\"", "\"a\""},
                                                                               {"null", "false"},
                                                                               {"[1]", "{1}"},
                                                                               {"{\"a\": 1}", "{\"a\": 2}"}}) {
      cases.push_back({op, {a, b}});
    }
  }
  for (const char* op : {"set_diff", "and", "or"}) {
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{{"{1, 2, 3}", "{2, 4}"},
                                                                               {"set()", "{1}"},
                                                                               {"{1}", "set()"},
                                                                               {"{1}", "[1]"},
                                                                               {"{[1], \"a\"}", "{\"a\"}"}}) {
      cases.push_back({op, {a, b}});
    }
  }
  // These two take one collection of sets instead of two operands. {{1}, [1]} has a member that is
  // not a set, and [{1}] is an array around a proper set.
  for (const char* op : {"intersection", "union"}) {
    for (const char* a : {"set()", "{{1, 2}, {2, 3}}", "{{1}, set()}", "{{1}, [1]}", "{{\"a\", 1}}", "[{1}]"}) {
      cases.push_back({op, {a}});
    }
  }
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"[1, 2]", "[3]"}, {"[]", "[3]"}, {"[1]", "[]"}, {"[1]", "{1}"}}) {
    cases.push_back({"array.concat", {a, b}});
  }
  for (const char* a : {"[]", "[1, [2, [3]], 4]", "[[], []]", "{1}", "[1]"}) {
    cases.push_back({"array.flatten", {a}});
    cases.push_back({"array.reverse", {a}});
  }
  // The inner vector goes straight in as the operand list: array, start, stop. The rows cover a
  // start below zero, a stop past the end, a start after the stop, and 1.0 against 1.5 as an
  // index, where the first is a whole number and the second is not.
  for (const auto& s : std::vector<std::vector<std::string>>{{"[1, 2, 3, 4]", "1", "3"},
                                                             {"[1, 2, 3]", "-5", "2"},
                                                             {"[1, 2, 3]", "2", "99"},
                                                             {"[1, 2, 3]", "3", "1"},
                                                             {"[1, 2, 3]", "1.0", "2"},
                                                             {"[1, 2, 3]", "1.5", "2"},
                                                             {"{1}", "0", "1"},
                                                             {"[1, 2, 3]", "0", "3"}}) {
    cases.push_back({"array.slice", s});
  }
  CompareWithEvaluator(cases);
}

// Exercises functions that walk nested documents, including calls that must end in the evaluator's
// bound error, for which Evaluate returns an abort text and not undefined.
TEST(WasmRuntimeBuiltins, ObjectsDocumentsMembershipAndGraphsAgreeWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  // The keys f/g and h~ contain the two characters that path strings have to escape: ~1 stands for
  // a slash and ~0 for a tilde, so the paths f~1g and h~0 name them.
  const std::string doc = R"({"a": {"b": [1, {"c": 2}], "d": 3}, "e": {1, 2}, "f/g": 4, "h~": 5})";
  std::string long_path = "[\"a";  // 1001 segments, one past the bound
  for (int i = 0; i < 1000; ++i) long_path += "/a";
  // Closes both the string and the array, so the operand is an array with one very long path and
  // not a path made of 1001 array elements.
  long_path += "\"]";
  // Paths are given as strings and as arrays, and key collections as arrays, sets and objects,
  // since these forms are handled differently. In object.union_n the position of the scalar
  // matters, so a: 3 appears both after and before the objects it collides with.
  std::vector<BuiltinCase> cases = {
      {"object.get", {R"({"a": {"b": 1}})", R"(["a", "b"])", "0"}},
      {"object.get", {R"({"a": {"b": 1}})", R"(["a", "x"])", "0"}},
      {"object.get", {R"({"a": [5, 6]})", R"(["a", 1])", "0"}},
      {"object.get", {R"({"a": {1, 2}})", R"(["a", 2])", "0"}},
      {"object.get", {R"({"a": 1})", R"("a")", "0"}},
      {"object.get", {R"({"a": 1})", R"("z")", "\"dflt\""}},
      {"object.get", {R"({"a": 1})", "[]", "0"}},
      {"object.get", {"[1]", "0", "0"}},
      {"object.keys", {R"({"b": 1, "a": 2})"}},
      {"object.keys", {"{}"}},
      {"object.keys", {"[1]"}},
      {"object.remove", {R"({"a": 1, "b": 2, "c": 3})", R"(["a", "c"])"}},
      {"object.remove", {R"({"a": 1, "b": 2})", R"({"b"})"}},
      {"object.remove", {R"({"a": 1, "b": 2})", R"({"b": 0})"}},
      {"object.remove", {R"({"a": 1})", "\"a\""}},
      {"object.filter", {R"({"a": 1, "b": 2, "c": 3})", R"(["a", "c", "z"])"}},
      {"object.filter", {R"({"a": 1, "b": 2})", R"({"b": 0})"}},
      {"object.filter", {R"({"a": 1})", "1"}},
      {"object.union", {R"({"a": {"x": 1}, "b": 2})", R"({"a": {"y": 2}, "b": 3})"}},
      {"object.union", {R"({"a": 1})", R"({"a": {"y": 2}})"}},
      {"object.union", {"{}", R"({"a": 1})"}},
      {"object.union", {R"({"a": 1})", "[1]"}},
      {"object.union_n", {R"([{"a": {"x": 1}}, {"a": {"y": 2}}, {"a": 3}])"}},
      {"object.union_n", {R"([{"a": 3}, {"a": {"y": 2}}, {"a": {"z": 1}}])"}},
      {"object.union_n", {R"([{"a": {"x": {"p": 1}}}, {"b": 1}, {"a": {"x": {"q": 2}}}])"}},
      {"object.union_n", {"[]"}},
      {"object.union_n", {"[1]"}},
      {"json.remove", {doc, R"(["a/b/0", "e/1", "f~1g"])"}},
      {"json.remove", {doc, R"([["a", "b", 1, "c"], "h~0"])"}},
      {"json.remove", {doc, R"({"a", "a/d"})"}},
      {"json.remove", {doc, R"(["/a/d", ""])"}},
      {"json.remove", {doc, "[1]"}},
      {"json.remove", {doc, "\"a\""}},
      {"json.filter", {doc, R"(["a/b/1/c", "e/2", "f~1g"])"}},
      {"json.filter", {doc, R"(["a", "a/d"])"}},
      {"json.filter", {doc, R"([["a", "d"], "zz"])"}},
      {"json.filter", {"[1]", R"(["a"])"}},
      {"json.remove", {doc, long_path}},
      {"json.filter", {doc, long_path}},
      {"internal.member_2", {"1", "[0, 1.0]"}},
      {"internal.member_2", {"2", "{1, 2}"}},
      {"internal.member_2", {"2", R"({"a": 2})"}},
      {"internal.member_2", {"\"a\"", R"({"a": 2})"}},
      {"internal.member_2", {"1", "\"1\""}},
      {"internal.member_3", {"0", "\"x\"", R"(["x"])"}},
      {"internal.member_3", {"\"a\"", "2", R"({"a": 2})"}},
      {"internal.member_3", {"1", "1", "{1}"}},
      {"internal.member_3", {"1", "2", "{1}"}},
      {"internal.member_3", {"1.0", "\"x\"", R"(["a", "x"])"}},
      {"walk", {R"({"a": [1, {"b": {2}}], "c": null})"}},
      {"walk", {"1"}},
      {"graph.reachable", {R"({"a": ["b"], "b": {"c"}, "c": ["a"], "d": ["a"]})", R"(["a"])"}},
      {"graph.reachable", {R"({"a": ["b", "x"], "b": []})", R"({"a"})"}},
      {"graph.reachable", {R"({"a": 1})", R"(["a", "q"])"}},
      {"graph.reachable", {R"({"a": []})", "\"a\""}},
  };
  CompareWithEvaluator(cases);
}

TEST(WasmRuntimeBuiltins, StringsAgreeWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  // Some literals are split in two because a \x escape takes in every hex digit that follows: \x84
  // directly before Bc would be read as one longer escape. For replace_n, swapping a and b in "ab"
  // tells a single pass, giving "ba", from successive replacements, which would give "aa" or "bb".
  // The samples with accented letters tell positions in characters from positions in bytes.
  std::vector<BuiltinCase> cases = {
      {"concat", {"\", \"", R"(["a", "b", "c"])"}},
      {"concat", {"\"\"", "[]"}},
      {"concat", {"\"-\"", R"({"b", "a"})"}},
      {"concat", {"\"-\"", R"(["a", 1])"}},
      {"concat", {"1", R"(["a"])"}},
      {"indexof", {"\"h\xc3\xa9llo\"", "\"l\""}},
      {"indexof", {"\"hello\"", "\"z\""}},
      {"indexof", {"\"hello\"", "\"\""}},
      {"substring", {"\"h\xc3\xa9llo\"", "1", "3"}},
      {"substring", {"\"hello\"", "2", "-1"}},
      {"substring", {"\"hello\"", "9", "1"}},
      {"substring", {"\"hello\"", "-1", "1"}},
      {"substring", {"\"hello\"", "1.5", "1"}},
      {"substring", {"\"hello\"", "1", "99"}},
      {"lower",
       {"\"\xc3\x84"
        "Bc\xce\xa3\""}},
      {"upper",
       {"\"stra\xc3\x9f"
        "e \xc3\xbf\xc4\xb1\""}},
      {"upper", {"1"}},
      {"contains", {"\"abc\"", "\"bc\""}},
      {"contains", {"\"abc\"", "\"\""}},
      {"startswith", {"\"abc\"", "\"ab\""}},
      {"startswith", {"\"abc\"", "\"b\""}},
      {"endswith", {"\"abc\"", "\"bc\""}},
      {"endswith", {"\"abc\"", "1"}},
      {"strings.reverse", {"\"h\xc3\xa9llo\""}},
      {"split", {"\"a,b,,c\"", "\",\""}},
      {"split", {"\"abc\"", "\"\""}},
      {"split", {"\"\"", "\",\""}},
      {"replace", {"\"aaa\"", "\"a\"", "\"bb\""}},
      {"replace", {"\"abc\"", "\"\"", "\"-\""}},
      {"strings.replace_n", {R"({"a": "1", "aa": "2"})", "\"aaab\""}},
      {"strings.replace_n", {R"({"b": "a", "a": "b"})", "\"ab\""}},
      {"strings.replace_n", {R"({"a": 1})", "\"a\""}},
      {"trim", {"\"xxhixx\"", "\"x\""}},
      {"trim", {"\"abchicba\"", "\"abc\""}},
      {"trim_left", {"\"xxhixx\"", "\"x\""}},
      {"trim_right", {"\"xxhixx\"", "\"x\""}},
      {"trim_prefix", {"\"prefix\"", "\"pre\""}},
      {"trim_prefix", {"\"prefix\"", "\"fix\""}},
      {"trim_suffix", {"\"prefix\"", "\"fix\""}},
      {"trim_space", {"\" \\t\\n hi \\r\""}},
      {"trim_space", {"\"\xe3\x80\x80hi\xc2\xa0\""}},
  };
  // 3.9 and -3.9 show what happens to a fraction on both sides of zero, and 7 is tried as a base
  // beside the usual four.
  for (const char* n : {"0", "255", "-255", "3.9", "-3.9", "123456789012345678901234567890", "1e3"}) {
    for (const char* b : {"2", "8", "10", "16", "7"}) cases.push_back({"format_int", {n, b}});
  }
  CompareWithEvaluator(cases);
}

// Covers JSON text, address ranges and base64. Many operands are strings that themselves contain
// quoted text, hence the raw literals with backslashes left inside them.
TEST(WasmRuntimeBuiltins, EncodingsAndNetworksAgreeWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  std::vector<BuiltinCase> cases = {
      {"json.marshal", {R"({"b": [1, 2.50, "<&>"], "a": null, "s": {true}})"}},
      {"json.marshal", {"\"\\u0001\xc3\xa9\\u2028\""}},
      {"json.marshal", {"1e400"}},
      {"json.unmarshal", {R"("{\"a\": [1, 2.0, true, null]}")"}},
      {"json.unmarshal", {R"("{\"a\": 1, \"a\": 2}")"}},
      {"json.unmarshal", {R"("[1,")"}},
      {"json.unmarshal", {R"(" 12 ")"}},
      {"json.unmarshal", {"1"}},
      {"json.is_valid", {R"("[1, {\"a\": \"b\"}]")"}},
      {"json.is_valid", {R"("[1,]")"}},
      {"json.is_valid", {"1"}},
      {"net.cidr_contains", {"\"10.0.0.0/8\"", "\"10.1.2.3\""}},
      {"net.cidr_contains", {"\"10.0.0.0/8\"", "\"11.1.2.3\""}},
      {"net.cidr_contains", {"\"10.0.0.0/8\"", "\"10.1.0.0/16\""}},
      {"net.cidr_contains", {"\"10.1.0.0/16\"", "\"10.0.0.0/8\""}},
      {"net.cidr_contains", {"\"2001:db8::/32\"", "\"2001:db8::1\""}},
      {"net.cidr_contains", {"\"2001:db8::/32\"", "\"10.0.0.1\""}},
      {"net.cidr_contains", {"\"::ffff:10.0.0.0/104\"", "\"10.1.1.1\""}},
      {"net.cidr_contains", {"\"10.0.0.0/33\"", "\"10.0.0.1\""}},
      {"net.cidr_contains", {"\"10.0.0\"", "\"10.0.0.1\""}},
      {"net.cidr_contains", {"\"010.0.0.0/8\"", "\"10.0.0.1\""}},
      {"net.cidr_overlap", {"\"192.168.1.0/24\"", "\"192.168.1.77\""}},
      {"net.cidr_intersects", {"\"10.0.0.0/8\"", "\"10.200.0.0/16\""}},
      {"net.cidr_intersects", {"\"10.0.0.0/8\"", "\"11.0.0.0/8\""}},
      {"net.cidr_intersects", {"\"fe80::/10\"", "\"fe80:1::/32\""}},
      {"net.cidr_intersects", {"\"fe80::/10\"", "\"10.0.0.0/8\""}},
      {"net.cidr_intersects", {"\"10.0.0.1\"", "\"10.0.0.0/8\""}},
  };
  // The nesting bound is the evaluator's: 1000 levels parse; past them a valid text is valid all the
  // same and ends json.unmarshal's evaluation, while a bad one (unbalanced, a repeated key deep
  // inside) is invalid and leaves json.unmarshal undefined.
  for (size_t depth : {1000, 1001, 3000}) {
    // Five texts are made from these for each depth: balanced, balanced around a scalar, one
    // closing bracket short, a repeated key innermost, and one closing bracket too many. At depth
    // 1000 the second repeats the first, for the reason given in the note below.
    const std::string open(depth, '['), close(depth, ']');
    // (A scalar inside 1000 levels parses too, but its answer is deeper than a term's text is read.)
    for (const std::string& text :
         {open + close, depth > 1000 ? open + "1" + close : open + close, open + close.substr(1),
          open + R"({\"a\": 1, \"a\": 2})" + close, open + close + "]"}) {
      // The text is wrapped in quotes to become a string operand, which is why the quotes around
      // the key a are already escaped in the raw literal above.
      cases.push_back({"json.is_valid", {"\"" + text + "\""}});
      cases.push_back({"json.unmarshal", {"\"" + text + "\""}});
    }
  }
  // The lengths 0 to 3 bytes go through every padding case: "f" encodes to Zg==, "fo" to Zm8= and
  // "foo" to Zm9v.
  for (const char* s : {"\"\"", "\"f\"", "\"fo\"", "\"foo\"", "\"\xe2\x82\xac?>\"", "1"}) {
    cases.push_back({"base64.encode", {s}});
    cases.push_back({"base64url.encode", {s}});
  }
  // Each text goes to the validity check and to both decoders, because they can differ: /+8 uses
  // characters of the standard alphabet that the URL alphabet replaces, and Zm8 lacks the padding
  // that Zm8= has. Z=== has too few digits for a byte.
  for (const char* s : {"\"Zm9v\"", "\"Zm8=\"", "\"Zm8\"", "\"Zg==\"", "\"Z===\"", "\"Zm9v!\"", "\"LTg\"", "\"/+8\"",
                        "\"4oKsPz4=\"", "\"\"", "\"Zm9\\nv\"", "1"}) {
    cases.push_back({"base64.is_valid", {s}});
    cases.push_back({"base64.decode", {s}});
    cases.push_back({"base64url.decode", {s}});
  }
  CompareWithEvaluator(cases);
}

// Decoded bytes that are not UTF-8 stay as they are; only the printed text replaces them.
TEST(WasmRuntimeBuiltins, DecodedBytesSurviveAsTheyAre) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  using testhost::ResultOf;
  // ResultOf(n) passes on the result of call n in this list, so the bytes go from one call to the
  // next without being printed and parsed. Inserting a call shifts these numbers.
  auto got = RunAll({
      {"pexo_base64_decode", {Value("\"/+8=\"")}},
      {"pexo_base64_encode", {ResultOf(0)}},
      {"pexo_base64_url_decode", {Value("\"_-8=\"")}},
      {"pexo_base64_url_encode", {ResultOf(2)}},
      {"pexo_agg_count", {ResultOf(0)}},
      {"pexo_base64_decode", {Value("\"/w==\"")}},
      {"pexo_cmp_eq", {ResultOf(0), ResultOf(5)}},
  });
  // /+8= decodes to the bytes ff ef, neither of which is valid UTF-8 here, so the printed text
  // shows U+FFFD twice. Encoding gives /+8= again, where two real U+FFFD characters would give
  // 77+977+9. The count is 2, one for each bad byte, and the comparison with the single byte ff is
  // false.
  EXPECT_EQ(got, (std::vector<std::string>{"value:\"\xef\xbf\xbd\xef\xbf\xbd\"", "value:\"/+8=\"",
                                           "value:\"\xef\xbf\xbd\xef\xbf\xbd\"", "value:\"_-8=\"", "value:2",
                                           "value:\"\xef\xbf\xbd\"", "value:false"}));
}

// Covers regular expressions and globs, where invalid patterns and non-string operands are
// compared along with the matches.
TEST(WasmRuntimeBuiltins, PatternsAgreeWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  std::vector<BuiltinCase> cases;
  // Backslashes pass two layers before the regex engine sees them: the C++ literal and the quoted
  // string operand. Four in the source become two in the operand text and one in the pattern, so
  // \\\\d here means \d.
  for (const char* p : {"\"a+b\"", "\"(a\"", "\"[z-a]\"", "\"a{2,3}\"", "\"a{1001}\"", "\"\\\\d+\"", "\"(?i)abc\"",
                        "\"(?P<x>a)\"", "\"a**\"", "\"\\\\p{Greek}\"", "\"\\\\pN\"", "\"\\\\p{Klingon}\"",
                        "\"[\\\\p{^Lu}]\"", "\"\\\\p{\"", "\"[[:alpha:]]\"", "\"x\\\\\"", "\"(?=a)\"", "1"}) {
    cases.push_back({"regex.is_valid", {p}});
  }
  // ^(a|ab)(c|bcd)$ matches abcd only by taking a and then bcd, so an engine that settles on one
  // alternative too early fails it. \x{41} and \101 are hexadecimal and octal for the letter A,
  // and \Q to \E makes .* literal, so that pattern fits AA.*. The accented letters and the euro
  // sign check that a dot or a class consumes a whole character, not one byte.
  const std::vector<std::pair<std::string, std::string>> matches = {
      {"\"^a+b$\"", "\"aaab\""},
      {"\"a+b\"", "\"xaby\""},
      {"\"^a+b$\"", "\"aaabc\""},
      {"\"(?i)h\xc3\xa9llo\"", "\"H\xc3\x89LLO\""},
      {"\"^[a-c]{2,3}$\"", "\"abca\""},
      {"\"^\\\\w+@\\\\w+\\\\.com$\"", "\"bob@example.com\""},
      {"\"^\\\\bfoo\\\\b\"", "\"foo bar\""},
      {"\"^.$\"", "\"\xc3\xa9\""},
      {"\"^[^a]$\"", "\"\xe2\x82\xac\""},
      {"\"(?s)a.b\"", "\"a\\nb\""},
      {"\"a.b\"", "\"a\\nb\""},
      {"\"(?m)^b$\"", "\"a\\nb\\nc\""},
      {"\"^b$\"", "\"a\\nb\\nc\""},
      {"\"^(a|ab)(c|bcd)$\"", "\"abcd\""},
      {"\"[[:digit:]]+\"", "\"x42\""},
      {"\"^\\\\x{41}\\\\101\\\\Q.*\\\\E$\"", "\"AA.*\""},
      {"\"^\\\\p{Greek}+\\\\PL$\"", "\"\xce\xb1\xce\xb2!\""},
      {"\"^[\\\\p{Lu}\\\\d]+$\"",
       "\"A\xc3\x89"
       "1\""},
      {"\"^\\\\p{^Lu}$\"", "\"a\""},
      {"\"(?i)^\\\\p{Lu}$\"", "\"a\""},
      {"\"^\\\\pN+$\"", "\"1\xc2\xbd\xd9\xa3\""},
      {"\"^\\\\p{Han}\\\\p{Any}$\"", "\"\xe4\xb8\xad\\n\""},
      {"\"(?m)^b\"", "\"a\\nb\""},
      {"\"^[[:cntrl:]][[:^ascii:]]$\"", "\"\\u0000\xc3\xa9\""},
      {"\"\\\\bb\"", "\"a b\""},
      {"\"(\"", "\"(\""},
      {"\"a\"", "1"},
  };
  // Both names receive the same pairs, so a difference between the two entry points shows up as
  // well.
  for (const auto& [p, v] : matches) {
    cases.push_back({"regex.match", {p, v}});
    cases.push_back({"re_match", {p, v}});
  }
  // The last operand limits the number of matches: -1 sets no limit, and 2 and 0 are tried on the
  // same text. x* and the empty pattern produce empty matches, where the search has to move on by
  // itself, and by a whole character in the text that starts with a two-byte letter. In (a)|(b)
  // one group takes no part in each match.
  for (const auto& s : std::vector<std::vector<std::string>>{{"\"a(x*)b\"", "\"ab axb axxb\"", "-1"},
                                                             {"\"a(x*)b\"", "\"ab axb axxb\"", "2"},
                                                             {"\"a(x*)b\"", "\"ab axb axxb\"", "0"},
                                                             {"\"(a)|(b)\"", "\"ba\"", "-1"},
                                                             {"\"x*\"", "\"axxb\"", "-1"},
                                                             {"\"\"", "\"\xc3\xa9z\"", "-1"},
                                                             {"\"(\\\\w+)=(\\\\d+)\"", "\"a=1, bb=22, c=x\"", "-1"},
                                                             {"\"(\"", "\"x\"", "-1"},
                                                             {"\"a\"", "\"a\"", "1.5"}}) {
    cases.push_back({"regex.find_all_string_submatch_n", s});
  }
  // The operands are pattern, delimiters and text. An empty list and null are both tried for the
  // delimiters, since they may mean different things. The same pattern then appears with a text
  // that a star must not cross and one that two stars may.
  for (const auto& s : std::vector<std::vector<std::string>>{{"\"*.github.com\"", "[\".\"]", "\"api.github.com\""},
                                                             {"\"*.github.com\"", "[\".\"]", "\"api.cdn.github.com\""},
                                                             {"\"**.github.com\"", "[\".\"]", "\"api.cdn.github.com\""},
                                                             {"\"*.github.com\"", "[]", "\"api.cdn.github.com\""},
                                                             {"\"*.github.com\"", "null", "\"api.cdn.github.com\""},
                                                             {"\"?at\"", "[]", "\"cat\""},
                                                             {"\"?at\"", "[]",
                                                              "\"\xc3\xa9"
                                                              "at\""},
                                                             {"\"[!a-c]at\"", "[]", "\"cat\""},
                                                             {"\"[!a-c]at\"", "[]", "\"rat\""},
                                                             {"\"{cat,bat,[fr]at}\"", "[]", "\"rat\""},
                                                             {"\"{cat,bat}\"", "[]", "\"at\""},
                                                             {"\"a\\\\*b\"", "[]", "\"a*b\""},
                                                             {"\"a\\\\*b\"", "[]", "\"axb\""},
                                                             {"\"*:*\"", "[\":\"]", "\"a:b\""},
                                                             {"\"*\"", "[\":\"]", "\"a:b\""},
                                                             {"\"[a-\"", "[]", "\"a\""},
                                                             {"\"{a,b\"", "[]", "\"a\""},
                                                             {"\"a.b\"", "[]", "\"a.b\""},
                                                             {"\"a.b\"", "[]", "\"axb\""},
                                                             {"\"(a)\"", "[]", "\"(a)\""},
                                                             {"\"a\"", "[1]", "\"a\""},
                                                             {"\"a\"", "[]", "1"}}) {
    cases.push_back({"glob.match", s});
  }
  // Alternatives nested past the bound end the evaluation.
  for (int depth : {100, 101}) {
    // The pattern is the letter a inside depth pairs of braces. 100 and 101 lie on the two sides
    // of the bound, and past it the comparison includes the abort text, because Evaluate builds
    // that from the evaluator's bound error.
    const std::string pattern =
        "\"" + std::string(static_cast<size_t>(depth), '{') + "a" + std::string(static_cast<size_t>(depth), '}') + "\"";
    cases.push_back({"glob.match", {pattern, "[]", "\"a\""}});
  }
  CompareWithEvaluator(cases);
}

// A template is an array whose parts are plain strings or sets holding the outputs of an
// expression. The first half compares ordinary templates, including an empty set and an empty
// array, with the evaluator.
TEST(WasmRuntimeBuiltins, TemplateStringsAgreeWithTheEvaluator) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  CompareWithEvaluator({
      {"internal.template_string", {R"(["a", {1}, "b", {"c"}, {true}, {null}, {2.5}])"}},
      {"internal.template_string", {R"(["only"])"}},
      {"internal.template_string", {R"([set()])"}},
      {"internal.template_string", {"[]"}},
      {"internal.template_string", {R"([{[1]}, {{"a": {2}}}])"}},
  });
  // Several outputs for one part, or a bare composite part, end the evaluation with an error.
  std::vector<Call> calls;
  for (const char* parts : {R"(["a", {1, 2}])", R"([[1]])", R"([{"a": 1}])"}) {
    // These calls do not go through CompareWithEvaluator, as Evaluate turns errors other than
    // bound errors into "undefined", which would not equal the module's abort text.
    calls.push_back(Call{*NativeBuiltinFunction("internal.template_string"), {Value(parts)}, "value"});
  }
  auto got = RunAll(calls);
  // The loop below runs over got itself, so without this check an empty result would pass with
  // nothing compared.
  ASSERT_EQ(got.size(), calls.size());
  // Only the "abort:" prefix is required, which leaves the wording of the message free to change.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind("abort:", 0), 0u) << i << ": " << got[i];
}

}  // namespace
}  // namespace pexo::compiler::wasm
