// Compilation of a query object to WebAssembly: the compiled query (or the residue of its partial
// evaluation) is planned with the modules and every built-in, and the plan becomes a module.
#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "pexo/ast/builtins.h"
#include "pexo/compiler/wasm/compiler.h"
#include "pexo/ir/walk.h"
#include "pexo/lirra/internal.h"
#include "pexo/lirra/lirra.h"
#include "pexo/planner/planner.h"

namespace pexo::lirra {

CompileOption CompilePartial(bool yes) {
  return [yes](CompileContext& c) { c.partial = yes; };
}

namespace {

// Plans the queries with the modules of the query object's compiler, in ascending order of their
// names, and every built-in under its name and infix operator, the query object's own replacing
// registered ones of the same name.
ostrel::Result<std::unique_ptr<ir::Policy>> planQuery(const LirraState& s, std::vector<ast::Body> queries,
                                                      QueryType kind, const std::vector<ast::ModulePtr>& support) {
  std::vector<ast::ModulePtr> modules;
  for (const auto& [name, m] : s.compiler->Modules) modules.push_back(m);
  modules.insert(modules.end(), support.begin(), support.end());
  std::map<std::string, ast::BuiltinPtr> decls;
  for (const ast::BuiltinPtr& b : ast::RegisteredBuiltins()) {
    decls[b->Name] = b;
    if (!b->Infix.empty()) decls[b->Infix] = b;
  }
  for (const auto& [name, b] : s.builtinDecls) decls[name] = b;
  planner::QuerySet qs;
  qs.Name = "eval";
  qs.Queries = std::move(queries);
  if (auto it = s.compiledQueries.find(kind); it != s.compiledQueries.end() && it->second.compiler) {
    qs.RewrittenVars = it->second.compiler->RewrittenVars();
  }
  planner::Planner p = planner::New();
  p.WithQueries({std::move(qs)}).WithModules(std::move(modules)).WithBuiltinDecls(std::move(decls)).WithDebug(s.dump);
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<ir::Policy> plan, p.Plan());
  if (s.dump != nullptr) {
    *s.dump << "PLAN:\n-----\n";
    OSTREL_RETURN_IF_ERROR(ir::Pretty(*s.dump, plan.get()));
    *s.dump << "\n";
  }
  return plan;
}

// A heading with its count, underlined, then one text per line and an empty line.
template <class T, class F>
void DumpSection(std::ostream& w, const char* heading, const std::vector<T>& items, F text) {
  const std::string line = ostrel::Format("%s (%d total):", heading, items.size());
  w << line << "\n" << std::string(line.size(), '-') << "\n";
  for (const T& item : items) w << text(item) << "\n";
  w << "\n";
}

ostrel::Result<CompileResult> compileWasm(const LirraState& s, std::vector<ast::Body> queries, QueryType kind,
                                          const std::vector<ast::ModulePtr>& support) {
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<ir::Policy> plan, planQuery(s, std::move(queries), kind, support));
  compiler::wasm::Compiler c = compiler::wasm::New();
  c.WithPolicy(*plan);
  OSTREL_ASSIGN_OR_RETURN(compiler::wasm::Module m, c.Compile());
  OSTREL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, compiler::wasm::EncodeModule(m));
  return CompileResult{std::move(bytes)};
}

}  // namespace

ostrel::Result<CompileResult> Lirra::Compile(const ostrel::Context& ctx, const std::vector<CompileOption>& opts) {
  CompileContext cc;
  for (const auto& o : opts) o(cc);
  std::vector<ast::Body> queries;
  std::vector<ast::ModulePtr> support;
  QueryType kind = QueryType::kCompile;
  if (cc.partial) {
    OSTREL_ASSIGN_OR_RETURN(PartialQueries pq, Partial(ctx));
    if (s_.dump != nullptr) {
      if (!pq.Queries.empty()) {
        DumpSection(*s_.dump, "QUERIES", pq.Queries, [](const ast::Body& b) { return b.String(); });
      }
      if (!pq.Support.empty()) {
        DumpSection(*s_.dump, "SUPPORT", pq.Support, [](const ast::ModulePtr& m) { return ast::String(*m); });
      }
    }
    queries = std::move(pq.Queries);
    support = std::move(pq.Support);
    kind = QueryType::kPartial;
  } else {
    if (s_.query.empty() && !s_.parsedQuery) return ostrel::Unexpected(ostrel::Error("cannot evaluate empty query"));
    OSTREL_ASSIGN_OR_RETURN(detail::TxnScope scope, detail::TxnScope::Open(*this, ctx));
    ostrel::Status st = detail::Prepare(*this, ctx, QueryType::kCompile, {});
    ostrel::Status cs = scope.Close(ctx, st);
    if (!st) return ostrel::Unexpected(st.error());
    if (!cs) return ostrel::Unexpected(cs.error());
    queries.push_back(*s_.compiledQueries.at(QueryType::kCompile).query);
  }
  return compileWasm(s_, std::move(queries), kind, support);
}

}  // namespace pexo::lirra
