// Compilation of a query object to WebAssembly: the compiled query (or the residue of its partial
// evaluation, compiled as the evaluator would run it) is planned with the modules and every built-in,
// and the plan becomes a module.
#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/transform.h"
#include "pexo/ast/visitor.h"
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

// What is planned: compiled queries, the compiler whose modules they use, and the generated variable
// names of the queries with the names written in the query.
struct Planned {
  std::shared_ptr<ast::Compiler> compiler;
  std::vector<ast::Body> queries;
  std::unordered_map<std::string, std::string> rewrittenVars;
};

// The residue of partial evaluation made ready to plan as the evaluator would run it: the support
// modules compiled with the modules (into a compiler of their own, so that the query object's stays as
// it was) and each residual query compiled over them. The compilation puts a residue's expressions in
// a safe order (partial evaluation can save a negation before the expression that binds its variable)
// and takes calls nested in terms apart; the names it generates map back through the original query's.
ostrel::Result<Planned> compileResidue(const LirraState& s, const ostrel::Context& ctx, PartialQueries pq) {
  Planned out;
  std::unordered_map<std::string, std::string> written;
  out.compiler = s.compiler;
  if (!pq.Support.empty()) {
    std::shared_ptr<ast::Compiler> c(ast::NewCompiler().release());
    if (s.unsafeBuiltins) c->WithUnsafeBuiltins(*s.unsafeBuiltins);
    c->WithBuiltins(s.builtinDecls);
    if (const auto& caps = s.compiler->GetCapabilities()) c->WithCapabilities(caps);
    c->WithEnablePrintStatements(s.enablePrintStatements);
    c->WithStrict(s.strict);
    c->WithUseTypeCheckAnnotations(true);
    c->WithDefaultLirraVersion(s.compiler->DefaultLirraVersion());
    std::map<std::string, ast::ModulePtr> modules = s.compiler->Modules;
    for (size_t i = 0; i < pq.Support.size(); ++i) {
      modules[ostrel::Format("__partialsupport__%s__%d__", s.partialNamespace, i)] = pq.Support[i];
    }
    c->Compile(modules);
    if (c->Failed()) return ostrel::Unexpected(ast::ToError(c->Errors));
    out.compiler = std::move(c);
  }
  // The query's own variables that its compilation renamed keep their generated names in the residue.
  // They get their written names back before the residue is compiled again, whose generated names could
  // otherwise be taken for them (a residue that no longer holds one may generate it afresh).
  if (auto it = s.compiledQueries.find(QueryType::kPartial); it != s.compiledQueries.end() && it->second.compiler) {
    const std::unordered_map<std::string, std::string>& renamed = it->second.compiler->RewrittenVars();
    std::set<std::string> present;
    for (const ast::Body& q : pq.Queries) {
      ast::WalkVars(ast::NodeRef(q), [&](const ast::Var& v) {
        present.emplace(v.name());
        return false;
      });
    }
    std::unordered_map<std::string, ast::ValuePtr> back;
    for (const std::string& name : present) {
      auto w = renamed.find(name);
      if (w == renamed.end()) continue;
      if (present.count(w->second) == 0) {
        back[name] = ast::Var::New(w->second);
      } else {
        written.insert(*w);  // the written name is taken: the generated one stays, mapped
      }
    }
    if (!back.empty()) {
      auto rename = [&](const ast::Rc<ast::Var>& v) -> ostrel::Result<ast::ValuePtr> {
        auto b = back.find(std::string(v->name()));
        return b != back.end() ? b->second : ast::ValuePtr(v);
      };
      for (ast::Body& q : pq.Queries) {
        for (ast::ExprPtr& e : q) {
          ast::ExprPtr copy = e->Copy();
          OSTREL_ASSIGN_OR_RETURN(ast::AnyNode r, ast::TransformVars(copy, rename));
          if (const auto* x = std::get_if<ast::ExprPtr>(&r)) e = *x;
        }
      }
    }
  }
  for (ast::Body& q : pq.Queries) {
    // A residue without expressions holds as it is; the query compiler takes no empty query.
    if (q.empty()) {
      out.queries.push_back(std::move(q));
      continue;
    }
    std::unique_ptr<ast::QueryCompiler> qc = out.compiler->QueryCompiler();
    if (s.unsafeBuiltins) qc->WithUnsafeBuiltins(*s.unsafeBuiltins);
    qc->WithEnablePrintStatements(s.enablePrintStatements);
    qc->WithStrict(false);
    OSTREL_ASSIGN_OR_RETURN(ast::Body compiled, qc->Compile(ctx, q));
    for (const auto& [generated, name] : qc->RewrittenVars()) {
      auto w = written.find(name);
      out.rewrittenVars[generated] = w != written.end() ? w->second : name;
    }
    out.queries.push_back(std::move(compiled));
  }
  out.rewrittenVars.insert(written.begin(), written.end());
  return out;
}

// Plans the queries with the modules of the compiler, in ascending order of their names, and every
// built-in under its name and infix operator, the query object's own replacing registered ones of the
// same name.
ostrel::Result<std::unique_ptr<ir::Policy>> planQuery(const LirraState& s, Planned planned) {
  std::vector<ast::ModulePtr> modules;
  for (const auto& [name, m] : planned.compiler->Modules) modules.push_back(m);
  std::map<std::string, ast::BuiltinPtr> decls;
  for (const ast::BuiltinPtr& b : ast::RegisteredBuiltins()) {
    decls[b->Name] = b;
    if (!b->Infix.empty()) decls[b->Infix] = b;
  }
  for (const auto& [name, b] : s.builtinDecls) decls[name] = b;
  planner::QuerySet qs;
  qs.Name = "eval";
  qs.Queries = std::move(planned.queries);
  qs.RewrittenVars = std::move(planned.rewrittenVars);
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

}  // namespace

ostrel::Result<std::unique_ptr<ir::Policy>> Lirra::Plan(const ostrel::Context& ctx,
                                                        const std::vector<CompileOption>& opts) {
  CompileContext cc;
  for (const auto& o : opts) o(cc);
  Planned planned;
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
    OSTREL_ASSIGN_OR_RETURN(planned, compileResidue(s_, ctx, std::move(pq)));
  } else {
    if (s_.query.empty() && !s_.parsedQuery) return ostrel::Unexpected(ostrel::Error("cannot evaluate empty query"));
    OSTREL_ASSIGN_OR_RETURN(detail::TxnScope scope, detail::TxnScope::Open(*this, ctx));
    ostrel::Status st = detail::Prepare(*this, ctx, QueryType::kCompile, {});
    ostrel::Status cs = scope.Close(ctx, st);
    if (!st) return ostrel::Unexpected(st.error());
    if (!cs) return ostrel::Unexpected(cs.error());
    const CompiledQueryEntry& cq = s_.compiledQueries.at(QueryType::kCompile);
    planned.compiler = s_.compiler;
    planned.queries.push_back(*cq.query);
    if (cq.compiler) planned.rewrittenVars = cq.compiler->RewrittenVars();
  }
  return planQuery(s_, std::move(planned));
}

ostrel::Result<CompileResult> Lirra::Compile(const ostrel::Context& ctx, const std::vector<CompileOption>& opts) {
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<ir::Policy> plan, Plan(ctx, opts));
  compiler::wasm::Compiler c = compiler::wasm::New();
  c.WithPolicy(*plan);
  OSTREL_ASSIGN_OR_RETURN(compiler::wasm::Module m, c.Compile());
  OSTREL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, compiler::wasm::EncodeModule(m));
  return CompileResult{std::move(bytes)};
}

}  // namespace pexo::lirra
