// Preparation of a query object and evaluation of prepared queries.
#include <atomic>
#include <optional>
#include <unordered_set>

#include "internal/core/mutex.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/expressions.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/type_env.h"
#include "pexo/ast/visitor.h"
#include "pexo/bundle/resolver.h"
#include "pexo/lirra/future.h"
#include "pexo/lirra/internal.h"
#include "pexo/lirra/wasm.h"
#include "pexo/topdown/errors.h"
#include "pexo/types/types.h"
#include "pexo/util/roundtrip.h"

namespace pexo::lirra {

namespace detail {

namespace {

// Starts a timer of the registry and stops it when the scope ends.
class ScopedTimer {
 public:
  ScopedTimer(metrics::Metrics* m, std::string_view name) {
    if (m != nullptr) {
      t_ = m->Timer(name);
      t_->Start();
    }
  }
  ~ScopedTimer() {
    if (t_) t_->Stop();
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::shared_ptr<metrics::Timer> t_;
};

// Whether the body iterates: a reference naming a relation built-in, or one with a variable after its
// head. Comprehensions are not entered.
bool iteration(const ast::Body& body) {
  bool found = false;
  ast::GenericVisitor([&](ast::NodeRef n) -> bool {
    if (found) return true;
    if (const ast::Term* t = n.term()) {
      switch (t->get()->kind()) {
        case ast::ValueKind::kArrayComprehension:
        case ast::ValueKind::kSetComprehension:
        case ast::ValueKind::kObjectComprehension:
          return true;
        default:
          break;
      }
    }
    const ast::Ref* ref = n.valueAs<ast::Ref>();
    if (ref == nullptr) return false;
    if (const ast::Builtin* b = ast::LookupBuiltin(ref->String()); b != nullptr && b->Relation) {
      found = true;
      return true;
    }
    for (size_t i = 1; i < ref->size(); ++i) {
      if ((*ref)[i]->get()->kind() == ast::ValueKind::kVar) {
        found = true;
        return true;
      }
    }
    return false;
  }).Walk(ast::NodeRef(body));
  return found;
}

// The capture stage: rewrites the query so that the value of each expression is bound to a variable.
ast::Body rewriteQueryToCaptureValue(Lirra& r, ast::Body body) {
  const bool appendExprs = body.size() > 1 || iteration(body);
  const size_t n = body.size();
  const auto& tenv = r.state().compiler->TypeEnv;
  for (size_t i = 0; i < n; ++i) {
    ast::ExprPtr expr = body[i];
    if (expr->Negated || ast::IsAssignment(*expr) || ast::IsEquality(*expr)) continue;
    ast::TermPtr capture;
    if (const ast::TermPtr* single = expr->SingleTerm()) {
      capture = generateTermVar(r);
      ast::ExprPtr e = ast::CopyWithoutTerms(*expr);
      e->Terms = std::vector<ast::TermPtr>{ast::NewTerm(ast::Equality().Ref()), *single, capture};
      body[i] = e;
      expr = e;
    } else if (const auto* terms = expr->CallTerms()) {
      const ast::Ref* op = ast::Operator(*expr);
      if (op == nullptr || !tenv) continue;
      types::TypePtr t = tenv->GetByRef(*op);
      if (!t) continue;
      size_t fixed = 0;
      if (const auto* f = dynamic_cast<const types::Function*>(t.get())) {
        if (!f->Result()) continue;
        fixed = f->Arity();
      }
      if (terms->size() - 1 != fixed) continue;
      capture = generateTermVar(r);
      ast::ExprPtr e = ast::CopyWithoutTerms(*expr);
      std::vector<ast::TermPtr> nt = *terms;
      nt.push_back(capture);
      e->Terms = std::move(nt);
      body[i] = e;
      expr = e;
    } else {
      continue;
    }
    if (appendExprs) {
      ast::ExprPtr gen = ast::NoWith(*expr);
      ast::ExprPtr copy = ast::CopyWithoutTerms(*gen);
      copy->Terms = capture;
      copy->Generated = true;
      copy->Index = static_cast<int32_t>(body.size());
      body.push_back(copy);
    }
  }
  return body;
}

// For each expression of a compiled query, the capture variable it ends in (empty when none).
std::vector<std::string> CapturedVars(const ast::Body& compiled, const std::unordered_set<std::string>& names) {
  std::vector<std::string> out(compiled.size());
  if (names.empty()) return out;
  for (size_t i = 0; i < compiled.size(); ++i) {
    const auto* terms = compiled[i]->CallTerms();
    if (terms == nullptr || terms->size() < 2) continue;
    const auto* v = terms->back()->get()->As<ast::Var>();
    if (v != nullptr && names.count(std::string(v->name())) > 0) out[i] = std::string(v->name());
  }
  return out;
}

}  // namespace

ast::TermPtr generateTermVar(Lirra& r) {
  LirraState& s = r.mutable_state();
  ++s.termVarID;
  std::string prefix = s.target == "wasm" ? "^" : "$";
  return ast::VarTerm(prefix + "term" + std::to_string(s.termVarID));
}

ostrel::Result<TxnScope> TxnScope::Open(Lirra& r, const ostrel::Context& ctx) {
  TxnScope sc;
  sc.r_ = &r;
  LirraState& s = r.mutable_state();
  if (s.txn != nullptr) {
    sc.txn_ = s.txn;
    sc.r_ = nullptr;  // not ours to close
    return sc;
  }
  // Nothing in the query object loads files or bundles into the store, so a read transaction serves.
  OSTREL_ASSIGN_OR_RETURN(sc.owned_, s.store->NewTransaction(ctx));
  sc.txn_ = sc.owned_.get();
  s.txn = sc.txn_;
  return sc;
}

ostrel::Status TxnScope::Close(const ostrel::Context& ctx, const ostrel::Status& work) {
  if (r_ == nullptr || !owned_) return ostrel::OkStatus();
  LirraState& s = r_->mutable_state();
  ostrel::Status out = ostrel::OkStatus();
  if (!work || !write_) {
    s.store->Abort(ctx, *owned_);
  } else {
    out = s.store->Commit(ctx, *owned_);
  }
  s.txn = nullptr;
  owned_.reset();
  txn_ = nullptr;
  r_ = nullptr;
  return out;
}

ostrel::Result<ast::ValuePtr> ConvertInput(const std::optional<util::Native>& raw, metrics::Metrics* m) {
  if (!raw) return ast::ValuePtr();
  ScopedTimer t(m, "lirra_input_parse");
  util::Native v = *raw;
  OSTREL_RETURN_IF_ERROR(util::RoundTripFast(&v));
  return ast::InterfaceToValue(v);
}

ostrel::Status Prepare(Lirra& r, const ostrel::Context& ctx, QueryType kind, std::vector<ExtraStage> extra) {
  LirraState& s = r.mutable_state();
  // Input.
  if (!s.parsedInput && s.rawInput) {
    OSTREL_ASSIGN_OR_RETURN(s.parsedInput, ConvertInput(s.rawInput, s.metrics.get()));
  }
  // External resolvers: without any given, the WebAssembly resolvers of the store's active bundles,
  // one mount per entry point.
  if (s.resolvers.empty() && s.txn != nullptr) {
    OSTREL_ASSIGN_OR_RETURN(auto loaded, bundle::LoadWasmResolversFromStore(ctx, *s.store, *s.txn, nullptr));
    for (auto& one : loaded) {
      std::shared_ptr<resolver::wasm::Resolver> shared(std::move(one));
      for (const ast::TermPtr& ep : shared->Entrypoints()) s.resolvers.push_back({ep, shared});
    }
  }
  // Imports.
  std::vector<ast::ImportPtr> imports = s.parsedImports;
  if (!s.imports.empty()) {
    std::string text;
    for (const auto& i : s.imports) text += "import " + i + "\n";
    OSTREL_ASSIGN_OR_RETURN(auto parsed, ast::ParseImports(text));
    s.parsedImports.insert(s.parsedImports.end(), parsed.begin(), parsed.end());
    imports = s.parsedImports;
  }
  std::vector<ast::ImportPtr> selected;
  for (const auto& imp : imports) {
    const ast::Ref* ref = imp->Path->get()->As<ast::Ref>();
    const ast::TermPtr& head = ref != nullptr && !ref->empty() ? (*ref)[0] : imp->Path;
    const auto* v = head->get()->As<ast::Var>();
    if (v != nullptr && (v->name() == "future" || v->name() == "lirra")) selected.push_back(imp);
  }
  // Query parse.
  if (!s.parsedQuery) {
    ScopedTimer t(s.metrics.get(), "lirra_query_parse");
    ast::ParserOptions popts;
    OSTREL_RETURN_IF_ERROR(ParserOptionsFromFutureImports(selected, &popts));
    popts.lirraVersion = s.lirraVersion;
    popts = ParserOptionsWithLirraVersionImports(selected, popts);
    popts.SkipRules = true;
    popts.capabilities = s.capabilities;
    OSTREL_ASSIGN_OR_RETURN(ast::BodyPtr body, ast::ParseBodyWithOpts(s.query, popts));
    s.parsedQuery = *body;
  }
  // Query compilation, once per kind.
  ScopedTimer t(s.metrics.get(), "lirra_query_compile");
  auto it = s.compiledQueries.find(kind);
  if (it != s.compiledQueries.end() && it->second.query && it->second.compiler) return ostrel::OkStatus();
  ast::QueryContext qctx;
  if (!s.pkg.empty()) {
    OSTREL_ASSIGN_OR_RETURN(qctx.Package, ast::ParsePackage("package " + s.pkg));
  } else {
    qctx.Package = s.parsedPackage;
  }
  qctx.Imports = imports;
  std::shared_ptr<ast::QueryCompiler> qc(s.compiler->QueryCompiler().release());
  qc->WithContext(qctx);
  if (s.unsafeBuiltins) qc->WithUnsafeBuiltins(*s.unsafeBuiltins);
  qc->WithEnablePrintStatements(s.enablePrintStatements);
  qc->WithStrict(false);
  for (auto& e : extra) qc->WithStageAfterID(e.after, std::move(e.def));
  ostrel::Result<ast::Body> compiled = qc->Compile(ctx, *s.parsedQuery);
  if (!compiled) {
    // A compilation the context ended fails as an evaluation the context ends does, so that callers
    // tell one cancellation whichever stage it reached.
    const ostrel::Error& e = compiled.error();
    if (ostrel::Is(e, ostrel::ErrCanceled()) || ostrel::Is(e, ostrel::ErrDeadlineExceeded())) {
      return ostrel::Unexpected(topdown::NewError(topdown::CancelErr, nullptr, e.message(), &e));
    }
    return ostrel::Unexpected(e);
  }
  CompiledQueryEntry cq;
  cq.query = std::make_shared<const ast::Body>(std::move(*compiled));
  cq.compiler = std::move(qc);
  s.compiledQueries[kind] = std::move(cq);
  return ostrel::OkStatus();
}

class ContextCancel::Cell final : public topdown::Cancel {
 public:
  // The state word: the evaluation's number (even) with the low bit set once it is cancelled.
  void RequestCancel() override { state_.fetch_or(1, std::memory_order_acq_rel); }
  bool Cancelled() const override { return (state_.load(std::memory_order_acquire) & 1) != 0; }
  // Starts the next evaluation on this handle (on the thread that holds it); returns its number.
  uint64_t Begin() {
    run_ += 2;
    state_.store(run_, std::memory_order_release);
    return run_;
  }
  // Cancels evaluation `run` if it is still the current one (from any thread).
  void CancelRun(uint64_t run) {
    uint64_t expected = run;
    state_.compare_exchange_strong(expected, run | 1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<uint64_t> state_{0};
  uint64_t run_ = 0;
};

namespace {

// Idle handles. A handle is never freed: a late callback may still reach it (and then changes nothing).
ostrel::Mutex& SharedCellsMu() {
  static auto* mu = new ostrel::Mutex();
  return *mu;
}
std::vector<ContextCancel::Cell*>& SharedCells() {
  static auto* cells = new std::vector<ContextCancel::Cell*>();
  return *cells;
}
// The idle handles of this thread; they go to the shared list when the thread ends.
struct ThreadCells {
  std::vector<ContextCancel::Cell*> idle;
  ~ThreadCells() {
    ostrel::MutexLock lock(SharedCellsMu());
    SharedCells().insert(SharedCells().end(), idle.begin(), idle.end());
  }
};
thread_local ThreadCells thread_cells;

ContextCancel::Cell* TakeCell() {
  auto& idle = thread_cells.idle;
  if (!idle.empty()) {
    ContextCancel::Cell* c = idle.back();
    idle.pop_back();
    return c;
  }
  {
    ostrel::MutexLock lock(SharedCellsMu());
    auto& shared = SharedCells();
    if (!shared.empty()) {
      ContextCancel::Cell* c = shared.back();
      shared.pop_back();
      return c;
    }
  }
  return new ContextCancel::Cell();
}

}  // namespace

// The callback is two plain words, so that it fits the function wrapper without an allocation.
ContextCancel::ContextCancel(const ostrel::Context& ctx)
    : cell_(TakeCell()),
      handle_(std::shared_ptr<topdown::Cancel>(), cell_),
      watch_(ctx.OnDone([cell = cell_, run = cell_->Begin()] { cell->CancelRun(run); })) {}

ContextCancel::~ContextCancel() {
  watch_.Reset();
  thread_cells.idle.push_back(cell_);
}

namespace {

// Input terms kept for reuse on this thread.
thread_local std::vector<ast::TermPtr> spare_input_terms;

}  // namespace

InputTerm::InputTerm(const ast::ValuePtr& input) {
  if (!input) return;
  auto& spare = spare_input_terms;
  if (!spare.empty()) {
    term_ = std::move(spare.back());
    spare.pop_back();
    term_->SetValue(input);
    return;
  }
  term_ = ast::NewTerm(input);
}

InputTerm::~InputTerm() {
  // A term still held elsewhere (a cache that kept it) stays with its holder and its value.
  if (!term_ || !term_->IsUnique() || spare_input_terms.size() >= 4) return;
  term_->SetValue(nullptr);
  term_->SetLoc(nullptr);
  spare_input_terms.push_back(std::move(term_));
}

ostrel::Status BuildEvalContext(const Lirra& r, const ostrel::Context& ctx, const std::vector<EvalOption>& opts,
                                EvalContext* e, std::unique_ptr<storage::Transaction>* owned) {
  const LirraState& s = r.state();
  for (const auto& text : s.disableInlining) {
    OSTREL_ASSIGN_OR_RETURN(ast::TermPtr ref, ast::ParseRef(text));
    e->disableInlining.push_back(std::move(ref));
  }
  e->partialNamespace = s.partialNamespace;
  e->unknowns = s.unknowns;
  e->parsedUnknowns = s.parsedUnknowns;
  e->nondeterministicBuiltins = s.nondeterministicBuiltins;
  e->printHook = s.printHook;
  e->capabilities = s.capabilities;
  e->strictBuiltinErrors = s.strictBuiltinErrors;
  e->builtinErrorList = s.builtinErrorList;
  e->resolvers = s.resolvers;
  for (const auto& o : opts) o(*e);
  // Nothing reads the registry of an evaluation that was given none unless it is instrumented, so such
  // evaluations share the registry that keeps nothing.
  if (!e->metrics) e->metrics = e->instrument ? metrics::New() : metrics::NoOp();
  if (e->txn == nullptr) {
    OSTREL_ASSIGN_OR_RETURN(*owned, s.store->NewTransaction(ctx));
    e->txn = owned->get();
  }
  if (!e->hasInput) {
    e->rawInput = s.rawInput;
    e->parsedInput = s.parsedInput;
  }
  if (!e->parsedInput) {
    const std::optional<util::Native>& raw = e->rawInput ? e->rawInput : s.rawInput;
    auto v = ConvertInput(raw, e->metrics.get());
    if (!v) return ostrel::Unexpected(v.error());
    e->parsedInput = *v;
  }
  return ostrel::OkStatus();
}

}  // namespace detail

namespace {

using detail::TxnScope;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

ostrel::Result<util::Native> ToNative(const ast::TermPtr& t, const EvalContext& e) {
  if (!e.sortSets && !e.copyMaps) return ast::JSON(*t->get());
  return ast::JSONWithOpt(*t->get(), ast::JSONOpt{e.sortSets, e.copyMaps});
}

// The records of one evaluation written over those of an earlier one: each solution takes the next
// record, whose bindings map, expression list and texts keep their room when the shape repeats.
class ResultWriter {
 public:
  explicit ResultWriter(ResultSet& rs) : rs_(rs) {}
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  // The record of the next solution: its bindings are set by Bind, its expressions by Expressions.
  Result& Next() {
    reused_ = n_ < rs_.size();
    if (!reused_) rs_.emplace_back();
    return rs_[n_++];
  }
  // Sets one binding of the current record; a later binding of the same name wins.
  static void Bind(Result& r, const std::string& name, util::Native v) {
    auto it = r.Bindings.find(name);
    if (it == r.Bindings.end()) {
      r.Bindings.emplace(name, std::move(v));
    } else {
      it->second = std::move(v);
    }
  }
  // Drops the bindings of the record's earlier use that this solution did not set.
  void EndBindings(Result& r, ast::FnRef<bool(const std::string&)> bound) const {
    if (!reused_) return;
    for (auto it = r.Bindings.begin(); it != r.Bindings.end();) {
      it = bound(it->first) ? std::next(it) : r.Bindings.erase(it);
    }
  }
  // The records of earlier solutions beyond this evaluation's go.
  void Finish() { rs_.erase(rs_.begin() + static_cast<ptrdiff_t>(n_), rs_.end()); }

 private:
  ResultSet& rs_;
  size_t n_ = 0;
  bool reused_ = false;
};

// Runs the evaluator over the context's compiled query and turns each solution into a Result of rs,
// whose records are reused; an error leaves rs empty.
ostrel::Status EvalContextRun(const Lirra& r, const ostrel::Context& ctx, const EvalContext& e, ResultSet& rs) {
  const LirraState& s = r.state();
  const CompiledQueryEntry& cq = *e.compiledQuery;
  // Made before the query, which holds the term, so that the query has let go of it when it ends.
  detail::InputTerm input(e.parsedInput);
  topdown::Query q(cq.query);
  // The evaluator's fine-grained timers and counters go to the evaluation's registry when asked for.
  std::shared_ptr<topdown::Instrumentation> instr;
  if (e.instrument) {
    instr = topdown::NewInstrumentation(e.metrics.get());
    q.WithInstrumentation(instr.get());
  }
  std::optional<detail::PrintHookAdapter> printHook;
  if (e.printHook != nullptr) printHook.emplace(e.printHook);
  q.WithQueryCompiler(cq.compiler.get())
      .WithCompiler(s.compiler.get())
      .WithStore(s.store.get())
      .WithTransaction(e.txn)
      .WithMetrics(e.metrics.get())
      .WithIndexing(e.indexing)
      .WithEarlyExit(e.earlyExit)
      .WithInterQueryBuiltinCache(e.interQueryBuiltinCache)
      .WithInterQueryBuiltinValueCache(e.interQueryBuiltinValueCache)
      .WithStrictBuiltinErrors(s.strictBuiltinErrors)
      .WithStackTraces(s.stackTraces)
      .WithBuiltinErrorList(e.builtinErrorList)
      .WithSeed(e.seed)
      .WithPrintHook(printHook ? &*printHook : nullptr)
      .WithEvaluatedRuleTracker(e.evaluated != nullptr ? e.evaluated : s.evaluated);
  if (!s.builtinFuncs.empty()) q.WithBuiltins(s.builtinFuncs);
  if (s.runtime) q.WithRuntime(s.runtime);
  if (e.time) q.WithTime(*e.time);
  if (e.ndBuiltinCache != nullptr) q.WithNDBuiltinCache(e.ndBuiltinCache);
  for (auto* t : e.queryTracers) q.WithQueryTracer(t);
  if (e.parsedInput) q.WithInput(input.term());
  if (e.httpRoundTripper) q.WithHTTPRoundTripper(e.httpRoundTripper);
  for (const auto& rr : e.resolvers) q.WithResolver(rr.ref, rr.r);
  std::optional<detail::ContextCancel> cancel;
  if (e.externalCancel) {
    q.WithCancel(e.externalCancel);
  } else {
    cancel.emplace(ctx);
    q.WithCancel(cancel->handle());
  }
  const auto& rewritten = cq.compiler->RewrittenVars();
  ResultWriter out(rs);
  // One solution into one Result. The state is reached through one pointer, so that the callback fits
  // the function wrapper without an allocation.
  struct State {
    const std::unordered_map<std::string, std::string>& rewritten;
    const EvalContext& e;
    const CompiledQueryEntry& cq;
    ResultWriter& out;
  } state{rewritten, e, cq, out};
  // A binding's name as the query wrote it, or null for the names that results leave out.
  auto reported = [&rewritten](std::string_view name0, std::string& scratch) -> const std::string* {
    const std::string* name = nullptr;
    scratch.assign(name0);
    if (auto rw = rewritten.find(scratch); rw != rewritten.end()) name = &rw->second;
    if (name == nullptr) name = &scratch;
    if (StartsWith(*name, "$") || StartsWith(*name, "^term") || StartsWith(*name, "__local")) return nullptr;
    return name;
  };
  if (e.termResults != nullptr) {
    // The solutions as the evaluator's terms, shared rather than converted.
    TermResultSet& terms = *e.termResults;
    terms.clear();
    const ast::Body& body = *cq.query;
    ostrel::Status st = q.IterSolutions(ctx, [&](topdown::Query::Solution sol) -> ostrel::Status {
      TermResult& res = terms.emplace_back();
      std::string scratch;
      for (const topdown::Query::SolutionBinding& b : sol) {
        const std::string* name = reported(b.name, scratch);
        if (name != nullptr) res.Bindings[*name] = b.value;
      }
      for (size_t i = 0; i < body.size(); ++i) {
        const ast::Expr& expr = *body[i];
        if (expr.Generated) continue;
        TermExpression& ev = res.Expressions.emplace_back();
        if (!cq.captured[i].empty()) {
          for (const topdown::Query::SolutionBinding& b : sol) {
            if (b.name != cq.captured[i]) continue;
            ev.Value = b.value;
            break;
          }
        } else {
          ev.Value = ast::BooleanTerm(true);
        }
        if (expr.Location) {
          ev.Text.assign(expr.Location->Text.view());
          ev.Location = Location{expr.Location->Row, expr.Location->Col};
        }
      }
      return ostrel::OkStatus();
    });
    rs.clear();
    if (!st) terms.clear();
    return st;
  }
  ostrel::Status st = q.IterSolutions(ctx, [&](topdown::Query::Solution sol) -> ostrel::Status {
    const auto& [rewritten, e, cq, out] = state;
    (void)rewritten;
    Result& res = out.Next();
    std::string scratch;
    for (const topdown::Query::SolutionBinding& b : sol) {
      const std::string* name = reported(b.name, scratch);
      if (name == nullptr) continue;
      OSTREL_ASSIGN_OR_RETURN(util::Native v, ToNative(b.value, e));
      ResultWriter::Bind(res, *name, std::move(v));
    }
    out.EndBindings(res, [&](const std::string& have) {
      for (const topdown::Query::SolutionBinding& b : sol) {
        const std::string* name = reported(b.name, scratch);
        if (name != nullptr && *name == have) return true;
      }
      return false;
    });
    const ast::Body& body = *cq.query;
    size_t n = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      if (!body[i]->Generated) ++n;
    }
    res.Expressions.resize(n);
    size_t at = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      const ast::Expr& expr = *body[i];
      if (expr.Generated) continue;
      ExpressionValue& ev = res.Expressions[at++];
      ev.Value = util::Native();
      if (!cq.captured[i].empty()) {
        for (const topdown::Query::SolutionBinding& b : sol) {
          if (b.name != cq.captured[i]) continue;
          OSTREL_ASSIGN_OR_RETURN(ev.Value, ToNative(b.value, e));
          break;
        }
      } else {
        ev.Value = util::Native::Bool(true);
      }
      if (expr.Location) {
        ev.Text.assign(expr.Location->Text.view());
        ev.Location = Location{expr.Location->Row, expr.Location->Col};
      } else {
        ev.Text.clear();
        ev.Location.reset();
      }
    }
    return ostrel::OkStatus();
  });
  if (!st) {
    rs.clear();
    return st;
  }
  out.Finish();
  return ostrel::OkStatus();
}

}  // namespace

ostrel::Result<PreparedEvalQuery> Lirra::PrepareForEval(const ostrel::Context& ctx,
                                                        const std::vector<PrepareOption>& opts) {
  if (s_.query.empty() && !s_.parsedQuery) return ostrel::Unexpected(ostrel::Error("cannot evaluate empty query"));
  PrepareConfig cfg;
  for (const auto& o : opts) o(cfg);
  OSTREL_ASSIGN_OR_RETURN(TxnScope scope, TxnScope::Open(*this, ctx));
  if (cfg.doPartialEval) {
    auto pr = partialResult(*this, ctx, cfg);
    if (!pr) {
      (void)scope.Close(ctx, ostrel::Unexpected(pr.error()));
      return ostrel::Unexpected(pr.error());
    }
    const LirraState& s = s_;
    std::vector<Option> carry = {
        lirra::Transaction(scope.get()),
        [&s](Lirra& n) {
          LirraState& t = n.mutable_state();
          t.runtime = s.runtime;
          t.printHook = s.printHook;
          t.strictBuiltinErrors = s.strictBuiltinErrors;
          t.builtinErrorList = s.builtinErrorList;
          t.stackTraces = s.stackTraces;
          t.enablePrintStatements = s.enablePrintStatements;
          t.resolvers = s.resolvers;
          t.evaluated = s.evaluated;
          t.seed = s.seed;
        },
    };
    std::shared_ptr<Lirra> next = pr->Lirra(std::move(carry));
    auto pq = next->PrepareForEval(ctx);
    // The new object's transaction is this preparation's; it must not outlive it.
    next->mutable_state().txn = nullptr;
    return detail::Finish(scope, ctx, std::move(pq));
  }
  std::vector<detail::ExtraStage> extra;
  auto names = std::make_shared<std::unordered_set<std::string>>();
  extra.push_back(
      detail::ExtraStage{std::string(ast::QueryStageResolveRefs),
                         ast::QueryCompilerStageDefinition{
                             "RewriteToCaptureValue", "query_compile_stage_rewrite_to_capture_value",
                             [this, names](ast::QueryCompiler&, ast::Body body) -> ostrel::Result<ast::Body> {
                               int64_t before = s_.termVarID;
                               ast::Body out = detail::rewriteQueryToCaptureValue(*this, std::move(body));
                               std::string prefix = s_.target == "wasm" ? "^term" : "$term";
                               for (int64_t i = before + 1; i <= s_.termVarID; ++i)
                                 names->insert(prefix + std::to_string(i));
                               return out;
                             }}});
  bool cached = s_.compiledQueries.count(QueryType::kEval) > 0;
  ostrel::Status st = detail::Prepare(*this, ctx, QueryType::kEval, std::move(extra));
  if (!st) {
    (void)scope.Close(ctx, st);
    return ostrel::Unexpected(st.error());
  }
  if (!cached) {
    CompiledQueryEntry& cq = s_.compiledQueries[QueryType::kEval];
    cq.captured = detail::CapturedVars(*cq.query, *names);
  }
  if (!s_.target.empty() && s_.target != "lirra") {
    ostrel::Status ts = ostrel::OkStatus();
    if (s_.target == "wasm") {
      auto eng = LookupEngine("wasm");
      if (!eng) ts = ostrel::Unexpected(eng.error());
    } else {
      ts = ostrel::Unexpected(ostrel::Errorf("unknown target %q", s_.target));
    }
    if (!ts) {
      (void)scope.Close(ctx, ts);
      return ostrel::Unexpected(ts.error());
    }
  }
  OSTREL_RETURN_IF_ERROR(scope.Close(ctx, ostrel::OkStatus()));
  return PreparedEvalQuery(shared_from_this(), std::move(cfg));
}

ostrel::Result<ResultSet> PreparedEvalQuery::Eval(const ostrel::Context& ctx,
                                                  const std::vector<EvalOption>& opts) const {
  ResultSet rs;
  OSTREL_RETURN_IF_ERROR(run(ctx, nullptr, opts, rs));
  return rs;
}

ostrel::Status PreparedEvalQuery::EvalInto(const ostrel::Context& ctx, const ast::ValuePtr& input, ResultSet& out,
                                           const std::vector<EvalOption>& opts) const {
  return run(ctx, &input, opts, out);
}

ostrel::Status PreparedEvalQuery::run(const ostrel::Context& ctx, const ast::ValuePtr* input,
                                      const std::vector<EvalOption>& opts, ResultSet& out) const {
  if (!r_) {
    out.clear();
    return ostrel::Unexpected(ostrel::Error("cannot evaluate empty query"));
  }
  const LirraState& s = r_->state();
  EvalContext e;
  if (input != nullptr) {
    e.parsedInput = *input;
    e.hasInput = true;
  }
  std::unique_ptr<storage::Transaction> owned;
  ostrel::Status st = detail::BuildEvalContext(*r_, ctx, opts, &e, &owned);
  if (st) {
    auto it = s.compiledQueries.find(QueryType::kEval);
    if (it == s.compiledQueries.end()) {
      st = ostrel::Unexpected(ostrel::Error("query has not been prepared for evaluation"));
    } else {
      e.compiledQuery = &it->second;
      st = EvalContextRun(*r_, ctx, e, out);
    }
  }
  if (!st) out.clear();
  if (owned) s.store->Abort(ctx, *owned);
  return st;
}

std::map<std::string, ast::ModulePtr> PreparedEvalQuery::Modules() const {
  return r_ ? r_->state().parsedModules : std::map<std::string, ast::ModulePtr>{};
}

ostrel::Result<ResultSet> Lirra::Eval(const ostrel::Context& ctx) {
  OSTREL_ASSIGN_OR_RETURN(TxnScope scope, TxnScope::Open(*this, ctx));
  auto pq = PrepareForEval(ctx);
  if (!pq) {
    (void)scope.Close(ctx, ostrel::Unexpected(pq.error()));
    return ostrel::Unexpected(pq.error());
  }
  std::vector<EvalOption> opts = {EvalTransaction(scope.get()), EvalMetrics(s_.metrics), EvalInstrument(s_.instrument),
                                  EvalInterQueryBuiltinCache(s_.interQueryBuiltinCache),
                                  EvalInterQueryBuiltinValueCache(s_.interQueryBuiltinValueCache)};
  if (s_.time) opts.push_back(EvalTime(*s_.time));
  if (s_.ndBuiltinCache != nullptr) opts.push_back(EvalNDBuiltinCache(s_.ndBuiltinCache));
  if (s_.seed) opts.push_back(EvalSeed(s_.seed));
  for (auto* t : s_.queryTracers) opts.push_back(EvalQueryTracer(t));
  // The evaluation context starts with the query object's resolvers already.
  return detail::Finish(scope, ctx, pq->Eval(ctx, opts));
}

}  // namespace pexo::lirra
