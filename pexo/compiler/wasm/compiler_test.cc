// The compiler shown right by running what it makes: every module validates and, run in the Node.js
// host, gives the evaluator's result sets on the planner's agreement table (also compiled after partial
// evaluation, through the query object's Compile) and the to-do workload's decisions. Also the module's shape, the
// compiler's errors, runtime errors reaching the host, pruning and the external optimiser.
#include "pexo/compiler/wasm/compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/compiler/wasm/builtin_table.h"
#include "pexo/compiler/wasm/compiler_internal.h"
#include "pexo/compiler/wasm/runtime_module.h"
#include "pexo/compiler/wasm/testhost.h"
#include "pexo/lirra/lirra.h"
#include "pexo/planner/agreement_testutil.h"
#include "pexo/planner/testutil.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::compiler::wasm {
namespace {

namespace pt = planner::testutil;
using testhost::Call;
using testhost::HeapTop;
using testhost::I32;
using testhost::ResultOf;
using testhost::Str;

// Every module must validate where Debian's wasm-validate is installed.
void ExpectValid(std::span<const uint8_t> bytes) {
  if (std::string v = testhost::Validate(bytes); !v.empty()) {
    EXPECT_EQ(v, "ok");
  }
}

ostrel::Result<std::vector<uint8_t>> CompileBytes(const ir::Policy& p, std::ostream* debug = nullptr) {
  Compiler c = New();
  c.WithPolicy(p).WithDebug(debug);
  OSTREL_ASSIGN_OR_RETURN(Module m, c.Compile());
  return EncodeModule(m);
}

// A result set's JSON text in the evaluator's form: each result object as JSON, sorted, one per line.
std::string ResultLines(const std::string& json) {
  util::Native v;
  if (!util::Unmarshal(json, &v).has_value() || v.list() == nullptr) return "error: result is not a list: " + json;
  std::set<std::string> lines;
  for (const util::Native& r : *v.list()) lines.insert(util::MustMarshalJSON(r));
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The evaluator's answer in the same form: each line read back and written again, so that a text
// the evaluator wrote with escapes compares equal to the same text written plainly.
std::string EvaluatorLines(const std::string& answer) {
  if (answer.rfind("error", 0) == 0) return answer;
  std::string list = "[";
  for (size_t start = 0, nl; (nl = answer.find('\n', start)) != std::string::npos; start = nl + 1) {
    list += (list.size() > 1 ? "," : "") + answer.substr(start, nl - start);
  }
  return ResultLines(list + "]");
}

std::string Answer(const testhost::Outcome& o) {
  if (o.cstring) return ResultLines(*o.cstring);
  if (o.abort) return "error: " + *o.abort;
  return "error: " + o.String();
}

// A value in the runtime's value text: JSON, whose strings have invalid UTF-8 replaced as the
// evaluator's JSON output replaces it, with sets and keys of any type.
std::string RuntimeValueText(const ast::Value& v) {
  std::string out;
  if (const auto* a = v.As<ast::Array>()) {
    out = "[";
    a->Foreach([&](const ast::TermPtr& e) { out += (out.size() > 1 ? "," : "") + RuntimeValueText(*e->value()); });
    return out + "]";
  }
  if (const auto* st = v.As<ast::Set>()) {
    if (st->Len() == 0) return "set()";
    out = "{";
    st->Foreach([&](const ast::TermPtr& e) { out += (out.size() > 1 ? "," : "") + RuntimeValueText(*e->value()); });
    return out + "}";
  }
  if (const auto* o = v.As<ast::Object>()) {
    out = "{";
    o->Foreach([&](const ast::TermPtr& k, const ast::TermPtr& e) {
      out += (out.size() > 1 ? "," : "") + RuntimeValueText(*k->value()) + ":" + RuntimeValueText(*e->value());
    });
    return out + "}";
  }
  auto n = ast::JSON(v);
  return n ? util::MustMarshalJSON(*n) : "null";
}

// Answers the module's host built-ins with the evaluator's built-in of the same name, as the
// evaluator calls it (fixed clock and seed; a failure is undefined unless it halts the evaluation,
// which aborts it). Counts the calls by name.
struct EvaluatorHost {
  std::map<std::string, int> calls;
  int total = 0;

  testhost::HostReply operator()(const std::string& name, const std::vector<std::string>& args) {
    ++calls[name];
    ++total;
    std::vector<ast::ValuePtr> values;
    for (const std::string& a : args) {
      auto t = ast::ParseTerm(a);
      if (!t) return {std::nullopt, "host: operand does not parse: " + a};
      values.push_back((*t)->value());
    }
    auto r = pt::CallEvaluatorBuiltin(name, values);
    if (!r) return {std::nullopt, r.error().message()};
    if (*r == nullptr) return {};
    return {RuntimeValueText(**r), std::nullopt};
  }
};

enum class Mode { kQuery, kPartial };

// The module of the case: its plan compiled, or, after partial evaluation, what the query object's
// Compile makes of the residue.
ostrel::Result<std::vector<uint8_t>> CaseModule(const pt::Case& c, Mode mode) {
  if (mode == Mode::kPartial) {
    OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<lirra::Lirra> q, pt::PartialQuery(c));
    OSTREL_ASSIGN_OR_RETURN(lirra::CompileResult r, q->Compile(ostrel::Context(), {lirra::CompilePartial(true)}));
    return std::move(r.Bytes);
  }
  pt::PlanOptions opts;
  opts.Version = c.version;
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<ir::Policy> p, pt::PlanModules(c.modules, c.query, opts));
  return CompileBytes(*p);
}

// The module's answer on the case, in the evaluator's form.
std::string Run(const pt::Case& c, Mode mode, EvaluatorHost& host) {
  auto bytes = CaseModule(c, mode);
  if (!bytes) return "error: compile: " + bytes.error().message();
  if (std::string v = testhost::Validate(*bytes); !v.empty() && v != "ok") return "error: invalid module: " + v;
  auto out =
      testhost::Run(*bytes, {testhost::EvalCall(c.data, c.input)}, {},
                    [&](const std::string& name, const std::vector<std::string>& args) { return host(name, args); });
  if (!out) return "error: host: " + out.error().message();
  return Answer(out->front());
}

// Runs the cases. After partial evaluation, a module agrees with the evaluator on the variables both
// report (planner::testutil::AgreeOnShared), or gives the case's written residue answer.
void RunTable(std::string_view table, const std::vector<pt::Case>& cases, Mode mode = Mode::kQuery) {
  int agreed = 0;
  int defined = 0;
  int throughHost = 0;
  EvaluatorHost host;
  for (const pt::Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = host.total;
    const std::string got = Run(c, mode, host);
    if (host.total > before) ++throughHost;
    const bool residueWant = mode == Mode::kPartial && c.residueWant;
    const std::string want = EvaluatorLines(residueWant ? *c.residueWant : c.want ? *c.want : pt::Evaluate(c));
    if (got.rfind("error", 0) != 0 && !got.empty()) ++defined;
    EXPECT_EQ(
        got.rfind("error: compile", 0) == 0 || got.rfind("error: invalid", 0) == 0 || got.rfind("error: host", 0) == 0,
        false)
        << got;
    if (mode == Mode::kQuery || residueWant ? pt::Agree(want, got) : pt::AgreeOnShared(want, got)) {
      ++agreed;
    } else {
      ADD_FAILURE() << "evaluator:\n" << want << "module:\n" << got;
    }
  }
  std::cout << (mode == Mode::kPartial ? "residue " : "") << "module agreement on " << table << ": " << agreed << " of "
            << cases.size() << " cases (" << defined << " with results; " << throughHost
            << " call built-ins the host answers with the evaluator's, " << host.calls.size() << " built-ins in all)\n";
}

TEST(WasmAgreement, RuleKinds) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  RunTable("rule kinds", pt::RuleKindCases());
}

TEST(WasmAgreement, Builtins) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  int rejected = 0;
  RunTable("built-ins", pt::BuiltinCases(&rejected));
}

// Compiled after partial evaluation over unknown input, the residue decides as the evaluator does:
// bare and nested calls, negations and support modules included. The built-ins take their arguments
// from the input, so that their calls stay in the residue.
TEST(WasmAgreement, RuleKindsAfterPartialEvaluation) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  RunTable("rule kinds", pt::RuleKindCases(), Mode::kPartial);
}

TEST(WasmAgreement, BuiltinsAfterPartialEvaluation) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  int rejected = 0;
  RunTable("built-ins", pt::BuiltinCases(&rejected, /*argsFromInput=*/true), Mode::kPartial);
}

// The to-do workload's policy compiled decides every request as the evaluator does.
void CheckTinyTodo(const std::string& dir, int size, size_t requests) {
  auto w = pt::LoadTinyTodo(dir, size);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  auto bytes = CompileBytes(*w->plan);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ExpectValid(*bytes);
  // The data is parsed once; each request starts from the heap as it was after that.
  std::vector<Call> calls = {
      {"pexo_json_parse", {Str(util::MustMarshalJSON(w->data))}, "i32"},
      {"pexo_heap_ptr_get", {}, "i32"},
  };
  for (const util::Native& in : w->inputs) {
    calls.push_back({"pexo_heap_ptr_set", {ResultOf(1)}, "void"});
    calls.push_back(
        {"pexo_eval", {I32(0), I32(0), ResultOf(0), Str(util::MustMarshalJSON(in)), HeapTop(), I32(0)}, "cstring"});
  }
  auto out = testhost::Run(*bytes, calls);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  size_t same = 0;
  size_t allowed = 0;
  for (size_t i = 0; i < w->inputs.size(); ++i) {
    const std::string text = Answer((*out)[2 + 2 * i + 1]);
    ASSERT_TRUE(text == "{\"x\":true}\n" || text == "{\"x\":false}\n") << "request " << i << ": " << text;
    const bool compiled = text == "{\"x\":true}\n";
    EXPECT_EQ(compiled, w->evaluated[i]) << "request " << i;
    if (compiled == w->evaluated[i]) ++same;
    if (compiled) ++allowed;
  }
  EXPECT_EQ(w->inputs.size(), requests);
  std::cout << "tinytodo (size " << size << "): the module decides " << same << " of " << w->inputs.size()
            << " requests as the evaluator (" << allowed << " allowed)\n";
}

// The small copy in the repository, always.
TEST(WasmAgreement, TinyTodo) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  CheckTinyTodo(pt::SmallTinyTodoDir(), 10, 300);
}

// The full workload at size 100, where it is found.
TEST(WasmAgreement, TinyTodoFullWorkload) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  std::string why;
  const std::string dir = pt::FullTinyTodoDir(&why);
  if (dir.empty()) GTEST_SKIP() << why;
  CheckTinyTodo(dir, 100, 10000);
}

// Plans built by hand, for shapes and errors the planner does not make.
template <class T>
std::unique_ptr<T> Stmt() {
  return std::make_unique<T>();
}

std::unique_ptr<ir::Policy> EmptyPolicy() {
  auto p = std::make_unique<ir::Policy>();
  p->Static = std::make_unique<ir::Static>();
  p->Plans = std::make_unique<ir::Plans>();
  p->Funcs = std::make_unique<ir::Funcs>();
  return p;
}

ir::Func& AddFunc(ir::Policy& p, std::string name, std::vector<std::string> path, size_t params = 2) {
  auto f = std::make_unique<ir::Func>();
  f->Name = std::move(name);
  f->Path = std::move(path);
  for (size_t i = 0; i < params; ++i) f->Params.push_back(ir::Local(static_cast<int64_t>(i)));
  f->Return = ir::Local(static_cast<int64_t>(params));
  auto b = std::make_unique<ir::Block>();
  auto r = Stmt<ir::ReturnLocalStmt>();
  r->Source = f->Return;
  b->Stmts.push_back(std::move(r));
  f->Blocks.push_back(std::move(b));
  p.Funcs->push_back(std::move(f));
  return *p.Funcs->back();
}

ir::Block& AddPlan(ir::Policy& p, std::string name) {
  auto plan = std::make_unique<ir::Plan>();
  plan->Name = std::move(name);
  plan->Blocks.push_back(std::make_unique<ir::Block>());
  p.Plans->push_back(std::move(plan));
  return *p.Plans->back()->Blocks.back();
}

const Export* FindExport(const Module& m, std::string_view name) {
  for (const Export& e : m.exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(WasmCompiler, ModuleShapeWithoutFunctionsOrEntryPoints) {
  if (!RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto p = EmptyPolicy();
  auto runtime = DecodeModule(RuntimeModuleBytes());
  ASSERT_TRUE(runtime.has_value());
  auto m = New().WithPolicy(*p).Compile();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The memory comes from the host, the heap base is no longer exported, the ABI is 1.3.
  ASSERT_TRUE(m->memories.empty());
  const Import& mem = m->imports.back();
  EXPECT_EQ(mem.module + "." + mem.name, "env.memory");
  EXPECT_EQ(mem.kind, ExternalKind::Memory);
  EXPECT_EQ(FindExport(*m, "__heap_base"), nullptr);
  for (const char* e : {"eval", "builtins", "entrypoints", "memory"}) EXPECT_NE(FindExport(*m, e), nullptr) << e;
  // The name section names the module, as the runtime's does.
  ASSERT_TRUE(runtime->names.has_value() && m->names.has_value());
  EXPECT_EQ(runtime->names->module, "pexo.wasm");
  EXPECT_EQ(m->names->module, "pexo.wasm");
  const Export* abi = FindExport(*m, "pexo_wasm_abi_version");
  const Export* minor = FindExport(*m, "pexo_wasm_abi_minor_version");
  ASSERT_TRUE(abi != nullptr && minor != nullptr);
  EXPECT_EQ(m->globals[abi->index].init[0].imm, 1);
  EXPECT_EQ(m->globals[minor->index].init[0].imm, 3);
  EXPECT_EQ(m->globals.size(), runtime->globals.size() + 1);
  // No plan functions: an empty element segment at the first free slot, the mapping "{}", the table
  // as it was, and the start function all the same.
  ASSERT_EQ(m->elements.size(), runtime->elements.size() + 1);
  EXPECT_TRUE(m->elements.back().indices.empty());
  EXPECT_EQ(m->tables[0], runtime->tables[0]);
  ASSERT_TRUE(m->start.has_value());
  const DataSegment& mapping = m->data.back();
  EXPECT_EQ(std::string(mapping.bytes.begin(), mapping.bytes.end()), "{}");
  // The imported memory holds all the module's data, the mapping included.
  for (const DataSegment& d : m->data) {
    EXPECT_LE(d.offset[0].imm + static_cast<int64_t>(d.bytes.size()), int64_t{mem.memory.min} * 65536);
  }

  OSTREL_SKIP_WITHOUT_WASM_HOST();
  auto bytes = EncodeModule(*m);
  ASSERT_TRUE(bytes.has_value());
  ExpectValid(*bytes);
  auto out =
      testhost::Run(*bytes, {{"entrypoints", {}, "value"}, {"builtins", {}, "value"}, testhost::EvalCall("{}", "{}")});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), "value:{}");
  EXPECT_EQ((*out)[1].String(), "value:{}");
  EXPECT_EQ((*out)[2].String(), "abort:internal: illegal entrypoint id");
}

TEST(WasmCompiler, EntryPointsBuiltinsAndRuntimeErrors) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  auto p = EmptyPolicy();
  for (const char* s : {"a", "b"}) p->Static->Strings.push_back({s});
  p->Static->Files.push_back({"p.lirra"});
  // Native built-ins take no ID, and their positions are not given to others.
  for (const char* b : {"plus", "sprintf", "count", "time.now_ns"}) {
    p->Static->BuiltinFuncs.push_back({b, types::NewFunction({}, types::AnyType())});
  }
  // Plan "one": x := "a", then x := "b" once more: a conflict at row 3, column 7.
  ir::Block& one = AddPlan(*p, "one");
  auto a = Stmt<ir::AssignVarOnceStmt>();
  a->Source = ir::StringIndex(0);
  a->Target = ir::Local(2);
  one.Stmts.push_back(std::move(a));
  auto again = Stmt<ir::AssignVarOnceStmt>();
  again->Source = ir::StringIndex(1);
  again->Target = ir::Local(2);
  again->SetLocation(0, 3, 7, {}, {});
  one.Stmts.push_back(std::move(again));
  // Plan "two": an object insert conflict.
  ir::Block& two = AddPlan(*p, "two");
  auto mk = Stmt<ir::MakeObjectStmt>();
  mk->Target = ir::Local(2);
  two.Stmts.push_back(std::move(mk));
  for (int64_t v : {0, 1}) {
    auto ins = Stmt<ir::ObjectInsertOnceStmt>();
    ins->Key = ir::StringIndex(0);
    ins->Value = ir::StringIndex(v);
    ins->Object = ir::Local(2);
    ins->SetLocation(0, 9, 2, {}, {});
    two.Stmts.push_back(std::move(ins));
  }
  auto bytes = CompileBytes(*p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ExpectValid(*bytes);
  auto ctxEval = [](int ep) {
    return std::vector<Call>{
        {"pexo_eval_ctx_new", {}, "i32"},
        {"pexo_eval_ctx_set_entrypoint", {ResultOf(0), I32(ep)}, "void"},
        {"eval", {ResultOf(0)}, "i32"},
    };
  };
  std::vector<Call> calls = {{"entrypoints", {}, "value"}, {"builtins", {}, "value"}};
  for (int ep : {0, 1, 2}) {
    auto c = ctxEval(ep);
    // Each evaluation runs in a fresh instance: a trap ends the one before.
    for (Call& x : c) {
      for (testhost::Arg& arg : x.args) {
        if (arg.kind == testhost::Arg::kResult) arg.i32 += static_cast<int32_t>(calls.size());
      }
    }
    calls.insert(calls.end(), c.begin(), c.end());
  }
  auto out = testhost::Run(*bytes, calls);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), R"(value:{"one":0,"two":1})");
  EXPECT_EQ((*out)[1].String(), R"(value:{"sprintf":1,"time.now_ns":3})");
  EXPECT_EQ((*out)[4].String(), "abort:p.lirra:3:7: var assignment conflict");
  EXPECT_EQ((*out)[7].String(), "abort:p.lirra:9:2: object insert conflict");
  EXPECT_EQ((*out)[10].String(), "abort:internal: illegal entrypoint id");
}

// The mapping lies beyond the static data; with the static data ending where the memory's minimum is
// exactly full, the minimum still covers the mapping, and the module instantiates with it.
TEST(WasmCompiler, MemoryMinimumHoldsTheMapping) {
  if (!RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto p = EmptyPolicy();
  p->Static->Strings.push_back({"x"});
  AddFunc(*p, "g0.data.long", {"g0", "data", std::string(2000, 'k')});
  auto staticEnd = [&]() -> int64_t {
    auto m = New().WithPolicy(*p).Compile();
    EXPECT_TRUE(m.has_value());
    const DataSegment& d = m->data[m->data.size() - 2];
    return d.offset[0].imm + static_cast<int64_t>(d.bytes.size());
  };
  const int64_t end = staticEnd();
  p->Static->Strings[0].Value += std::string(static_cast<size_t>((end + 65534) / 65535 * 65535 - end), 'x');
  ASSERT_EQ(staticEnd() % 65535, 0);
  auto m = New().WithPolicy(*p).Compile();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Import& mem = m->imports.back();
  ASSERT_EQ(mem.kind, ExternalKind::Memory);
  for (const DataSegment& d : m->data) {
    EXPECT_LE(d.offset[0].imm + static_cast<int64_t>(d.bytes.size()), int64_t{mem.memory.min} * 65536);
  }
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  auto bytes = EncodeModule(*m);
  ASSERT_TRUE(bytes.has_value());
  auto out = testhost::Run(*bytes, {{"entrypoints", {}, "value"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), "value:{}");
}

// Host built-ins go through the dispatchers by their IDs; one declared without a result is called for
// its effect and never stops the block.
TEST(WasmCompiler, HostBuiltinsThroughTheDispatchers) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  auto p = EmptyPolicy();
  for (const char* s : {"a", "b"}) p->Static->Strings.push_back({s});
  p->Static->BuiltinFuncs.push_back({"my.concat", types::NewFunction({}, types::AnyType())});
  p->Static->BuiltinFuncs.push_back({"my.echo", types::NewFunction({}, nullptr)});
  ir::Block& b = AddPlan(*p, "eval");
  auto concat = Stmt<ir::CallStmt>();
  concat->Func = "my.concat";
  concat->Args = {ir::StringIndex(0), ir::StringIndex(1)};
  concat->Result = ir::Local(2);
  b.Stmts.push_back(std::move(concat));
  // The void call's result local stays as it was: the result set gets "ab".
  auto echo = Stmt<ir::CallStmt>();
  echo->Func = "my.echo";
  echo->Args = {ir::StringIndex(1)};
  echo->Result = ir::Local(2);
  b.Stmts.push_back(std::move(echo));
  auto add = Stmt<ir::ResultSetAddStmt>();
  add->Value = ir::Local(2);
  b.Stmts.push_back(std::move(add));
  auto bytes = CompileBytes(*p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ExpectValid(*bytes);
  auto out = testhost::Run(*bytes, {{"builtins", {}, "value"}, testhost::EvalCall("{}", "{}")},
                           {{"my.concat", "concat"}, {"my.echo", "echo"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), R"(value:{"my.concat":0,"my.echo":1})");
  EXPECT_EQ((*out)[1].String(), R"(cstring:["ab"])");
}

// A host built-in answered by the test's driver while the module waits: a value (a set, so the value
// text is read back as one), undefined (the call stops its block), or an abort that ends the
// evaluation; the instance after an abort answers again.
TEST(WasmCompiler, HostBuiltinsAnsweredByTheDriver) {
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  auto p = EmptyPolicy();
  p->Static->BuiltinFuncs.push_back({"my.driven", types::NewFunction({}, types::AnyType())});
  ir::Block& b = AddPlan(*p, "eval");
  auto call = Stmt<ir::CallStmt>();
  call->Func = "my.driven";
  call->Args = {ir::Local(0)};
  call->Result = ir::Local(2);
  b.Stmts.push_back(std::move(call));
  auto add = Stmt<ir::ResultSetAddStmt>();
  add->Value = ir::Local(2);
  b.Stmts.push_back(std::move(add));
  auto bytes = CompileBytes(*p);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  std::vector<std::string> seen;
  auto handler = [&](const std::string& name, const std::vector<std::string>& args) -> testhost::HostReply {
    seen.push_back(name + "(" + (args.empty() ? "" : args[0]) + ")");
    if (args.size() != 1) return {std::nullopt, "bad arguments"};
    if (args[0] == R"("value")") return {R"({1,"x\u00e9"})", std::nullopt};
    if (args[0] == R"("abort")") return {std::nullopt, "halted: no"};
    return {};
  };
  auto out = testhost::Run(*bytes,
                           {testhost::EvalCall("{}", R"("value")"), testhost::EvalCall("{}", R"("none")"),
                            testhost::EvalCall("{}", R"("abort")"), testhost::EvalCall("{}", R"("value")")},
                           {}, handler);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), R"(cstring:[[1,"xé"]])");
  EXPECT_EQ((*out)[1].String(), "cstring:[]");
  EXPECT_EQ((*out)[2].String(), "abort:halted: no");
  EXPECT_EQ((*out)[3].String(), (*out)[0].String());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(my.driven("value"))", R"(my.driven("none"))", R"(my.driven("abort"))",
                                            R"(my.driven("value"))"}));
}

// Runtime functions the policy cannot reach become stubs and lose their names; the regular-expression
// code (its functions are named "parser_...") stays only when a pattern built-in is reachable.
TEST(WasmCompiler, PrunesUnreachedRuntimeCode) {
  if (!RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto stubs = [](const Module& m) {
    auto stub = EncodeCodeEntry({}, {Instr{Opcode::Unreachable}});
    return std::count(m.code.begin(), m.code.end(), *stub);
  };
  auto compile = [](const std::string& query, std::string* debug) -> ostrel::Result<Module> {
    OSTREL_ASSIGN_OR_RETURN(auto plan, pt::PlanModules({}, query));
    std::ostringstream dbg;
    auto m = New().WithPolicy(*plan).WithDebug(&dbg).Compile();
    *debug = dbg.str();
    return m;
  };
  std::string plainDebug, regexDebug;
  auto plain = compile("x := concat(\",\", [\"a\"])", &plainDebug);
  auto regex = compile("x := regex.match(\"a+\", input.s)", &regexDebug);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(regex.has_value()) << regex.error().message();
  EXPECT_GT(stubs(*plain), stubs(*regex));
  EXPECT_GT(stubs(*regex), 0);
  auto patternNames = [](const Module& m) {
    return std::count_if(m.names->functions.begin(), m.names->functions.end(),
                         [](const NameEntry& e) { return e.name.find("parser_") != std::string::npos; });
  };
  EXPECT_EQ(patternNames(*plain), 0);
  EXPECT_GT(patternNames(*regex), 0);
  EXPECT_EQ(plain->names->functions.size() + static_cast<size_t>(stubs(*plain)),
            regex->names->functions.size() + static_cast<size_t>(stubs(*regex)));
  // What is kept still runs.
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  for (const auto& [m, input, want] : {std::tuple{&*plain, "{}", R"(cstring:[{"x":"a"}])"},
                                       std::tuple{&*regex, R"({"s":"baa"})", R"(cstring:[{"x":true}])"}}) {
    auto bytes = EncodeModule(*m);
    ASSERT_TRUE(bytes.has_value());
    ExpectValid(*bytes);
    auto out = testhost::Run(*bytes, {testhost::EvalCall("{}", input)});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ((*out)[0].String(), want);
  }
}

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The external optimiser runs only when the environment asks for it, and its failure fails the
// compilation.
TEST(WasmCompiler, ExternalOptimiser) {
  if (!RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto plan = pt::PlanModules({"package p\nallow if input.user == \"alice\"\n"}, "x = data.p.allow");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  auto compile = [&](std::string* debug) {
    std::ostringstream dbg;
    auto m = New().WithPolicy(**plan).WithDebug(&dbg).Compile();
    *debug = dbg.str();
    return m;
  };
  std::string debug;
  {
    ScopedEnv a("EXPERIMENTAL_WASM_OPT", nullptr);
    ScopedEnv b("EXPERIMENTAL_WASM_OPT_ARGS", nullptr);
    ASSERT_TRUE(compile(&debug).has_value());
    EXPECT_NE(debug.find("not opted in, skipping wasm-opt optimization"), std::string::npos) << debug;
  }
  if (std::system("command -v wasm-opt >/dev/null 2>&1") != 0) {
    ScopedEnv a("EXPERIMENTAL_WASM_OPT", "silent");
    ASSERT_TRUE(compile(&debug).has_value());
    EXPECT_NE(debug.find("wasm-opt binary not found, skipping optimization"), std::string::npos) << debug;
    GTEST_SKIP() << "wasm-opt (Debian binaryen) is not installed";
  }
  auto plain = compile(&debug);
  ASSERT_TRUE(plain.has_value());
  auto plainBytes = EncodeModule(*plain);
  ScopedEnv a("EXPERIMENTAL_WASM_OPT", "silent");
  auto opt = compile(&debug);
  ASSERT_TRUE(opt.has_value()) << opt.error().message();
  auto optBytes = EncodeModule(*opt);
  ASSERT_TRUE(optBytes.has_value());
  EXPECT_LT(optBytes->size(), plainBytes->size());
  {
    ScopedEnv b("EXPERIMENTAL_WASM_OPT_ARGS", "--no-such-flag");
    auto bad = compile(&debug);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message().rfind("wait for wasm-opt: ", 0), 0u) << bad.error().message();
  }
  OSTREL_SKIP_WITHOUT_WASM_HOST();
  ExpectValid(*optBytes);
  auto out = testhost::Run(
      *optBytes, {testhost::EvalCall("{}", R"({"user":"alice"})"), testhost::EvalCall("{}", R"({"user":"bob"})")});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].String(), R"(cstring:[{"x":true}])");
  EXPECT_EQ((*out)[1].String(), R"(cstring:[])");
}

TEST(WasmCompiler, Errors) {
  if (!RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto compile = [](const ir::Policy& p) {
    auto m = New().WithPolicy(p).Compile();
    return m ? std::string("ok") : m.error().message();
  };
  {
    // A function path that is a prefix of another's.
    auto p = EmptyPolicy();
    AddFunc(*p, "g0.data.a", {"g0", "data", "a"});
    AddFunc(*p, "g0.data.a.b", {"g0", "data", "a", "b"});
    EXPECT_EQ(compile(*p), "writing mapping: mapping function g0.data.a.b failed");
  }
  {
    auto p = EmptyPolicy();
    AddFunc(*p, "f", {"g0", "f"}, 0);
    EXPECT_EQ(compile(*p), "func f: illegal function: zero args");
  }
  {
    // Calls of names found nowhere, and of host built-ins with five arguments, are reported after the
    // stage; the first one recorded wins.
    auto p = EmptyPolicy();
    p->Static->BuiltinFuncs.push_back({"five", types::NewFunction({}, types::AnyType())});
    ir::Block& b = AddPlan(*p, "eval");
    for (const char* fn : {"nowhere", "five"}) {
      auto c = Stmt<ir::CallStmt>();
      c->Func = fn;
      c->Args.assign(5, ir::Local(0));
      c->Result = ir::Local(2);
      b.Stmts.push_back(std::move(c));
    }
    EXPECT_EQ(compile(*p), "undefined function: \"nowhere\"");
    b.Stmts.erase(b.Stmts.begin());
    EXPECT_EQ(compile(*p), "too many built-in call arguments: \"five\"");
  }
  {
    // Indices outside the tables are rejected, not read past.
    auto p = EmptyPolicy();
    ir::Block& b = AddPlan(*p, "eval");
    auto n = Stmt<ir::MakeNumberRefStmt>();
    n->Index = 4;
    n->Target = ir::Local(2);
    b.Stmts.push_back(std::move(n));
    EXPECT_EQ(compile(*p), "plan 0 block 0: string index 4 out of range");
  }
}

// Statements of hand-built plans.
ir::StmtPtr Break(uint32_t index) {
  auto s = Stmt<ir::BreakStmt>();
  s->Index = index;
  return s;
}
ir::StmtPtr Defined(int64_t local) {
  auto s = Stmt<ir::IsDefinedStmt>();
  s->Source = ir::Local(local);
  return s;
}
ir::StmtPtr Return(int64_t local) {
  auto s = Stmt<ir::ReturnLocalStmt>();
  s->Source = ir::Local(local);
  return s;
}
ir::BlockPtr BlockOf(std::vector<ir::StmtPtr> stmts) {
  auto b = std::make_unique<ir::Block>();
  b->Stmts = std::move(stmts);
  return b;
}
template <class... S>
std::vector<ir::StmtPtr> Stmts(S... s) {
  std::vector<ir::StmtPtr> out;
  (out.push_back(std::move(s)), ...);
  return out;
}
ir::StmtPtr Scan(std::vector<ir::StmtPtr> body) {
  auto s = Stmt<ir::ScanStmt>();
  s->Source = ir::Local(0);
  s->Key = ir::Local(5);
  s->Value = ir::Local(6);
  s->Block = BlockOf(std::move(body));
  return s;
}
ir::StmtPtr Not(std::vector<ir::StmtPtr> body) {
  auto s = Stmt<ir::NotStmt>();
  s->Block = BlockOf(std::move(body));
  return s;
}
ir::StmtPtr Nested(std::vector<ir::StmtPtr> body) {
  auto s = Stmt<ir::BlockStmt>();
  s->Blocks.push_back(BlockOf(std::move(body)));
  return s;
}
ir::StmtPtr DynamicCall(size_t args) {
  auto s = Stmt<ir::CallDynamicStmt>();
  s->Args.assign(args, ir::Local(0));
  s->Result = ir::Local(3);
  return s;
}
ir::StmtPtr Call(std::string fn, size_t args) {
  auto s = Stmt<ir::CallStmt>();
  s->Func = std::move(fn);
  s->Args.assign(args, ir::Local(0));
  s->Result = ir::Local(3);
  return s;
}

// Plans the planner never makes: each fails with its error, or compiles to a module that validates;
// none crashes the compiler or gives an invalid module.
TEST(WasmCompiler, MalformedPlansFailWithTheirError) {
  if (!RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  struct Case {
    const char* name;
    std::function<void(ir::Policy&)> build;
    std::string want;  // "ok": compiles to a valid module
  };
  auto plan = [](std::vector<ir::StmtPtr> stmts) {
    return [s = std::make_shared<std::vector<ir::StmtPtr>>(std::move(stmts))](ir::Policy& p) {
      AddPlan(p, "eval").Stmts = std::move(*s);
    };
  };
  // A function g0.f of two parameters whose blocks are the given ones.
  auto func = [](std::string name, std::vector<std::vector<ir::StmtPtr>> blocks) {
    auto b = std::make_shared<std::vector<std::vector<ir::StmtPtr>>>(std::move(blocks));
    return [name, b](ir::Policy& p) {
      ir::Func& f = AddFunc(p, name, {"g0", name});
      f.Blocks.clear();
      for (auto& stmts : *b) f.Blocks.push_back(BlockOf(std::move(stmts)));
    };
  };
  std::vector<Case> cases;
  cases.push_back({"break ending the plan's block", plan(Stmts(Break(0))), "ok"});
  cases.push_back({"break beyond the plan's block", plan(Stmts(Break(1))),
                   "plan 0 block 0: BreakStmt 1 ends 2 levels of blocks, but 1 enclose it"});
  cases.push_back({"break out of a scan and its block", plan(Stmts(Scan(Stmts(Break(2))))), "ok"});
  cases.push_back({"break beyond a scan", plan(Stmts(Scan(Stmts(Break(3))))),
                   "plan 0 block 0: BreakStmt 3 ends 4 levels of blocks, but 3 enclose it"});
  cases.push_back({"break beyond nested blocks and a negation",
                   plan(Stmts(Nested(Stmts(Not(Stmts(Nested(Stmts(Break(4))))))))),
                   "plan 0 block 0: BreakStmt 4 ends 5 levels of blocks, but 4 enclose it"});
  cases.push_back({"huge break index", plan(Stmts(Break(UINT32_MAX))),
                   "plan 0 block 0: BreakStmt 4294967295 ends 4294967296 levels of blocks, but 1 enclose it"});
  cases.push_back({"dynamic call four levels deep",
                   plan(Stmts(Nested(Stmts(Nested(Stmts(Nested(Stmts(DynamicCall(2))))))))), "ok"});
  cases.push_back({"dynamic call too shallow", plan(Stmts(Nested(Stmts(DynamicCall(2))))),
                   "plan 0 block 0: CallDynamicStmt ends 4 levels of blocks, but 2 enclose it"});
  cases.push_back({"dynamic call with one argument",
                   plan(Stmts(Nested(Stmts(Nested(Stmts(Nested(Stmts(DynamicCall(1))))))))),
                   "plan 0 block 0: dynamic call with 1 arguments: the mapped functions take 2"});
  cases.push_back({"function ending early before its last block",
                   func("f",
                        [] {
                          std::vector<std::vector<ir::StmtPtr>> b;
                          b.push_back(Stmts(Defined(0), Break(0)));
                          b.push_back(Stmts(Return(2)));
                          return b;
                        }()),
                   "ok"});
  cases.push_back({"test in a function's last block",
                   func("f",
                        [] {
                          std::vector<std::vector<ir::StmtPtr>> b;
                          b.push_back(Stmts(Defined(0), Return(2)));
                          return b;
                        }()),
                   "func f: block 0: IsDefinedStmt may end its block early, but the last block of a function must "
                   "run to its return"});
  cases.push_back({"function without a return",
                   func("f",
                        [] {
                          std::vector<std::vector<ir::StmtPtr>> b;
                          b.push_back(Stmts(Return(2)));
                          b.push_back({});
                          return b;
                        }()),
                   "func f: the last block of the function does not return"});
  cases.push_back({"function without blocks", func("f", {}), "func f: the last block of the function does not return"});
  cases.push_back({"function named as a runtime function", func("pexo_object", {}),
                   "func pexo_object: the runtime has a function named pexo_object"});
  cases.push_back({"function named as an import", func("pexo_abort_", {}),
                   "func pexo_abort_: the runtime has a function named pexo_abort_"});
  cases.push_back({"call of a function with too few arguments",
                   [&](ir::Policy& p) {
                     func("f", [] {
                       std::vector<std::vector<ir::StmtPtr>> b;
                       b.push_back(Stmts(Return(2)));
                       return b;
                     }())(p);
                     plan(Stmts(Call("f", 1)))(p);
                   },
                   "plan 0 block 0: call of \"f\" with 1 arguments: it takes 2"});
  cases.push_back({"call of a runtime function that takes no values", plan(Stmts(Call("pexo_malloc_init", 1))),
                   "plan 0 block 0: \"pexo_malloc_init\" is no function of values"});
  cases.push_back({"absent plan", [](ir::Policy& p) { p.Plans->push_back(nullptr); }, "plan 0: absent"});
  cases.push_back({"absent block",
                   [](ir::Policy& p) {
                     AddPlan(p, "eval");
                     p.Plans->back()->Blocks[0] = nullptr;
                   },
                   "ok"});
  cases.push_back({"nesting beyond what a module holds",
                   [](ir::Policy& p) {
                     std::vector<ir::StmtPtr> inner;
                     for (int i = 0; i < 5000; ++i) inner = Stmts(Not(std::move(inner)));
                     AddPlan(p, "eval").Stmts = std::move(inner);
                   },
                   "plan 0 block 0: plan nested too deeply: more than 4000 levels"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = EmptyPolicy();
    c.build(*p);
    auto m = New().WithPolicy(*p).Compile();
    if (c.want != "ok") {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().message();
    auto bytes = EncodeModule(*m);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    ExpectValid(*bytes);
  }
}

// The compiler's check of its generated bodies agrees with wasm-validate, on bodies that break each of
// its rules and on some that keep them.
TEST(WasmCompiler, BodyCheckAgreesWithTheValidator) {
  if (!RuntimeModuleAvailable()) GTEST_SKIP() << "no runtime module in this build";
  auto runtime = DecodeModule(RuntimeModuleBytes());
  ASSERT_TRUE(runtime.has_value());
  const uint32_t object = [&] {
    for (const NameEntry& e : runtime->names->functions) {
      if (e.name == "pexo_object") return e.index;
    }
    return uint32_t{0};
  }();
  using Op = Opcode;
  using detail::I;
  using detail::Wrapped;
  struct Case {
    const char* name;
    std::vector<Instr> body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"return of a parameter", {I(Op::LocalGet, 0), I(Op::Return)}, true},
      {"value at the end", {I(Op::LocalGet, 2)}, true},
      {"nothing at the end", {}, false},
      {"trap", {I(Op::Unreachable)}, true},
      {"branch to the function without its value", {I(Op::Br, 0)}, false},
      {"branch beyond the function", {I(Op::I32Const, 1), I(Op::Br, 1)}, false},
      {"branch out of a block", {Wrapped(Op::Block, {I(Op::LocalGet, 0), I(Op::BrIf, 0)}), I(Op::LocalGet, 1)}, true},
      {"branch beyond nested blocks",
       {Wrapped(Op::Block, {Wrapped(Op::Loop, {I(Op::Br, 3)})}), I(Op::LocalGet, 1)},
       false},
      {"block leaving a value", {Wrapped(Op::Block, {I(Op::I32Const, 1)}), I(Op::LocalGet, 1)}, false},
      {"i64 into an i32 local", {I(Op::I64Const, 1), I(Op::LocalSet, 2), I(Op::LocalGet, 2)}, false},
      {"undeclared local", {I(Op::LocalGet, 3)}, false},
      {"call with a value left over",
       {I(Op::LocalGet, 0), I(Op::Call, object), I(Op::Drop), I(Op::LocalGet, 1)},
       false},
      {"call", {I(Op::Call, object)}, true},
      {"call of an undeclared function", {I(Op::Call, 1 << 20)}, false},
      {"operand missing", {I(Op::I32Eqz)}, false},
      {"condition of the wrong type",
       {Wrapped(Op::Block, {I(Op::I64Const, 0), I(Op::BrIf, 0)}), I(Op::LocalGet, 0)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Module m = *runtime;
    m.types.push_back({{ValType::I32, ValType::I32}, {ValType::I32}});
    m.functions.push_back(static_cast<uint32_t>(m.types.size() - 1));
    const uint32_t index = m.FunctionImportCount() + static_cast<uint32_t>(m.functions.size()) - 1;
    const bool checked = detail::ValidateBody(m, index, 1, c.body).has_value();
    EXPECT_EQ(checked, c.valid);
    auto entry = EncodeCodeEntry({{1, ValType::I32}}, c.body);
    ASSERT_TRUE(entry.has_value());
    m.code.push_back(std::move(*entry));
    auto bytes = EncodeModule(m);
    ASSERT_TRUE(bytes.has_value());
    if (std::string v = testhost::Validate(*bytes); !v.empty()) {
      EXPECT_EQ(v == "ok", c.valid) << v;
    }
  }
}

}  // namespace
}  // namespace pexo::compiler::wasm
