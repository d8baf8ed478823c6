// Fuzz target: no input may crash, hang or leak the planner, and every plan it gives must be well
// formed and read back from its JSON form unchanged. The input holds one or more modules separated by
// lines "===" and, after a line "---", a query (without one, the last line of the input is the query);
// a first line "# v0" or "# v2" picks the language version. The modules that parse are planned twice:
// compiled for planning (with the query compiled against them), and as parsed, uncompiled (shapes the
// compiler would reject or rewrite, which must end in an error, never a crash).
//
// Well formed: no break ends more levels than enclose it, and none leaves the block of a negation or a
// with statement for a level beyond it (which would skip their completion steps).
//
// Seed corpora: pexo/planner/testdata/planner_fuzz, and the compiler's pexo/ast/testdata/compiler_fuzz:
//
//   build/fuzz/pexo/planner/pexo_planner_fuzzer -rss_limit_mb=2048 -max_len=8192 \
//       NEW_CORPUS_DIR pexo/planner/testdata/planner_fuzz pexo/ast/testdata/compiler_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/builtins.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ir/json.h"
#include "pexo/ir/walk.h"
#include "pexo/planner/planner.h"

namespace {

using namespace pexo;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "planner fuzzer: %s\n", what);
  std::abort();
}

std::vector<std::string_view> SplitLines(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// The levels around a statement, innermost last: what holds each block.
enum class Holder { kTop, kBlockStmt, kNot, kWith, kScan };

// Checks the breaks of the block whose holder chain is `levels`.
void CheckBlock(const ir::Block& b, std::vector<Holder>& levels);

// A break (or a dynamic call's undefined result) that ends n + 1 levels from the innermost.
void CheckBreak(uint32_t n, const std::vector<Holder>& levels) {
  // Each block is a level; the block of a scan is followed by the scan itself.
  std::vector<Holder> chain;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    chain.push_back(*it);
    if (*it == Holder::kScan) chain.push_back(Holder::kScan);
  }
  if (n >= chain.size()) Fail("a break ends more levels than enclose it");
  for (uint32_t i = 0; i < n; ++i) {
    if (chain[i] == Holder::kNot || chain[i] == Holder::kWith) Fail("a break leaves a negation or with block");
  }
}

void CheckStmt(const ir::Stmt& s, std::vector<Holder>& levels) {
  auto nested = [&](const ir::Block& b, Holder h) {
    levels.push_back(h);
    CheckBlock(b, levels);
    levels.pop_back();
  };
  if (const auto* br = s.As<ir::BreakStmt>()) CheckBreak(br->Index, levels);
  if (s.As<ir::CallDynamicStmt>() != nullptr) CheckBreak(3, levels);
  if (const auto* bs = s.As<ir::BlockStmt>()) {
    for (const ir::BlockPtr& b : bs->Blocks) nested(*b, Holder::kBlockStmt);
  } else if (const auto* sc = s.As<ir::ScanStmt>()) {
    nested(*sc->Block, Holder::kScan);
  } else if (const auto* no = s.As<ir::NotStmt>()) {
    nested(*no->Block, Holder::kNot);
  } else if (const auto* w = s.As<ir::WithStmt>()) {
    nested(*w->Block, Holder::kWith);
  }
}

void CheckBlock(const ir::Block& b, std::vector<Holder>& levels) {
  for (const ir::StmtPtr& s : b.Stmts) CheckStmt(*s, levels);
}

void CheckPolicy(const ir::Policy& p) {
  std::vector<Holder> levels = {Holder::kTop};
  for (const ir::PlanPtr& plan : *p.Plans) {
    for (const ir::BlockPtr& b : plan->Blocks) CheckBlock(*b, levels);
  }
  for (const ir::FuncPtr& f : *p.Funcs) {
    for (const ir::BlockPtr& b : f->Blocks) CheckBlock(*b, levels);
  }
  const std::string json = ir::MarshalJSON(p);
  ir::Policy back;
  if (!ir::UnmarshalJSON(json, &back)) Fail("a planned policy's JSON form does not read back");
  if (ir::MarshalJSON(back) != json) Fail("a planned policy's JSON form reads back changed");
  (void)ir::PrettyString(&p);
}

const std::map<std::string, ast::BuiltinPtr>& Decls() {
  static const auto decls = [] {
    std::map<std::string, ast::BuiltinPtr> out;
    for (const ast::BuiltinPtr& b : ast::RegisteredBuiltins()) out[b->Name] = b;
    return out;
  }();
  return decls;
}

void Plan(std::vector<ast::ModulePtr> modules, ast::Body query,
          std::unordered_map<std::string, std::string> rewritten) {
  planner::Planner p = planner::New();
  p.WithQueries({{"eval", {std::move(query)}, std::move(rewritten)}})
      .WithModules(std::move(modules))
      .WithBuiltinDecls(Decls())
      .WithUnplannedRules(true);
  auto plan = p.Plan();
  if (plan) CheckPolicy(**plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 14)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view modules_text = text;
  std::string_view query_text;
  if (size_t q = text.find("\n---\n"); q != std::string_view::npos) {
    modules_text = text.substr(0, q);
    query_text = text.substr(q + 5);
  } else if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) {
    query_text = text.substr(nl + 1);
  } else {
    query_text = text;
  }

  ast::ParserOptions opts;
  if (text.starts_with("# v0\n")) {
    opts.lirraVersion = ast::LirraVersion::kV0;
  } else if (text.starts_with("# v2\n")) {
    opts.lirraVersion = ast::LirraVersion::kV2;
  }
  std::map<std::string, ast::ModulePtr> modules;
  for (std::string_view src : SplitLines(modules_text, "\n===\n")) {
    const std::string name = "m" + std::to_string(modules.size()) + ".lirra";
    auto m = ast::ParseModuleWithOpts(name, src, opts);
    if (m) modules.emplace(name, *m);
  }
  auto query = ast::ParseBodyWithOpts(query_text, opts);
  if (!query || (*query)->empty()) return 0;

  // As parsed.
  std::vector<ast::ModulePtr> parsed;
  for (const auto& [name, m] : modules) parsed.push_back(m);
  Plan(std::move(parsed), **query, {});

  // Compiled for planning.
  auto c = ast::NewCompiler();
  c->WithEvalMode(ast::CompilerEvalMode::EvalModeIR);
  c->Compile(modules);
  if (c->Failed()) return 0;
  auto qc = c->QueryCompiler();
  auto compiled = qc->Compile(**query);
  if (!compiled) return 0;
  std::vector<ast::ModulePtr> list;
  for (const auto& [name, m] : c->Modules) list.push_back(m);
  Plan(std::move(list), std::move(*compiled), qc->RewrittenVars());
  return 0;
}
