#include "internal/runtime/runtime.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "brevane/authorizer/pkg/aerr/aerr.h"
#include "internal/core/format.h"
#include "internal/core/stack_runner.h"
#include "internal/runtime/uuid.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/varset.h"
#include "pexo/metrics/metrics.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/storage/merge.h"
#include "pexo/topdown/trace.h"
#include "pexo/util/json.h"

namespace ostrel::runtime {

namespace ast = pexo::ast;
namespace storage = pexo::storage;
namespace topdown = pexo::topdown;
namespace util = pexo::util;
namespace fs = std::filesystem;

const std::set<std::string>& UnsafeBuiltins() {
  static const auto* s = new std::set<std::string>{"http.send"};
  return *s;
}

namespace {

constexpr std::string_view kCapturePrefix = "__lirra_expr";

bool Ignored(const std::string& name, const std::vector<std::string>& ignore) {
  for (const auto& pat : ignore) {
    if (fnmatch(pat.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

Result<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Unexpected(Errorf("bundle %s: cannot read file", p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Places `value` below the keys of `segments` and merges it into `root`.
Status MergeData(util::Native& root, const std::vector<std::string>& segments, util::Native value,
                 const std::string& file) {
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    util::NativeMap m;
    m.Set(*it, std::move(value));
    value = util::Native::Map(std::move(m));
  }
  auto merged = storage::merge::InterfaceMaps(root, value);
  if (!merged) return Unexpected(Errorf("bundle %s: data conflicts with other data files", file));
  root = std::move(*merged);
  return OkStatus();
}

Result<std::string> NativeJSON(const util::Native& n) { return util::MarshalJSON(n); }

std::string JSONString(std::string_view s) {
  std::string out;
  ast::JsonWriter w(&out);
  w.String(s);
  return out;
}

// The events an explanation mode keeps; notes and fails keep each selected event with the enter and
// redo events of the queries that lead to it.
std::vector<topdown::Event> FilterEvents(const std::vector<topdown::Event>& events, ExplainMode mode) {
  if (mode == ExplainMode::kFull || mode == ExplainMode::kDebug) return events;
  std::vector<topdown::Event> out;
  std::map<uint64_t, uint64_t> parent;  // query id -> parent query id
  std::vector<const topdown::Event*> lineage;
  for (const auto& e : events) {
    if (e.QueryID != 0 && e.ParentID != e.QueryID) parent.emplace(e.QueryID, e.ParentID);
    bool selected = (mode == ExplainMode::kNotes && e.Op == topdown::NoteOp) ||
                    (mode == ExplainMode::kFails && e.Op == topdown::FailOp);
    if (e.Op == topdown::EnterOp || e.Op == topdown::RedoOp) lineage.push_back(&e);
    if (!selected) continue;
    std::set<uint64_t> chain;
    for (uint64_t q = e.QueryID;;) {
      if (!chain.insert(q).second) break;
      auto it = parent.find(q);
      if (it == parent.end()) break;
      q = it->second;
    }
    for (const auto* l : lineage) {
      if (chain.count(l->QueryID) > 0) out.push_back(*l);
    }
    lineage.clear();
    out.push_back(e);
  }
  return out;
}

std::string EventJSON(const topdown::Event& e) {
  std::string out;
  ast::JsonWriter w(&out);
  w.BeginObject();
  w.Key("op");
  w.String(e.Op);
  w.Key("query_id");
  w.Int(static_cast<int64_t>(e.QueryID));
  w.Key("parent_id");
  w.Int(static_cast<int64_t>(e.ParentID));
  w.Key("type");
  w.String(e.HasRule() ? "rule" : e.HasBody() ? "body" : "expr");
  w.Key("node");
  w.String(e.NodeText());
  if (e.Location) {
    w.Key("location");
    w.BeginObject();
    w.Key("file");
    w.String(e.Location->File);
    w.Key("row");
    w.Int(e.Location->Row);
    w.Key("col");
    w.Int(e.Location->Col);
    w.EndObject();
  }
  if (!e.Message.empty()) {
    w.Key("message");
    w.String(e.Message);
  }
  w.EndObject();
  return out;
}

// The explanation as a JSON list: text lines when pretty, event objects otherwise.
std::string Explain(const std::vector<topdown::Event>& recorded, ExplainMode mode, bool pretty) {
  if (mode == ExplainMode::kOff) return "";
  std::vector<topdown::Event> events = FilterEvents(recorded, mode);
  std::string out = "[";
  bool first = true;
  if (pretty) {
    std::string text = topdown::PrettyTrace(events);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      if (!first) out += ',';
      first = false;
      out += JSONString(std::string_view(text).substr(pos, nl - pos));
      pos = nl + 1;
    }
  } else {
    for (const auto& e : events) {
      if (!first) out += ',';
      first = false;
      out += EventJSON(e);
    }
  }
  out += "]";
  return out;
}

Result<std::optional<std::string>> MetricsJSON(const pexo::metrics::Metrics& m, const QueryOptions& opts) {
  if (!opts.Metrics && !opts.Instrument) return std::optional<std::string>();
  OSTREL_ASSIGN_OR_RETURN(std::string s, m.MarshalJSON());
  return std::optional<std::string>(std::move(s));
}

// The copy of an input document shown in log records: a JWT identity loses its token text.
std::string LoggedInput(const ast::TermPtr& input) {
  if (!input) return "null";
  auto native = ast::JSON(*input->value());
  if (!native) return "null";
  if (util::NativeMap* m = native->mutable_map()) {
    if (util::Native* id = m->Find("identity")) {
      if (util::NativeMap* im = id->mutable_map()) {
        const util::Native* type = im->Find("type");
        if (type != nullptr && type->kind() == util::Native::Kind::kString && type->text() == "IDENTITY_TYPE_JWT") {
          im->Set("identity", util::Native::String(""));
        }
      }
    }
  }
  auto text = util::MarshalJSON(*native);
  return text ? *text : "null";
}

}  // namespace

// --- bundles ---------------------------------------------------------------------------------------

Status LoadPath(const std::string& path, const std::vector<std::string>& ignore, Bundle& b) {
  std::error_code ec;
  fs::path root(path);
  auto st = fs::status(root, ec);
  if (ec || !fs::exists(st)) return Unexpected(Errorf("bundle %s: no such file or directory", path));
  util::Native data;
  {
    util::Native cur;
    if (auto s = util::UnmarshalJSON(b.DataJSON, &cur); !s) return s;
    data = std::move(cur);
  }
  auto add_module = [&](const fs::path& file, const std::string& id) -> Status {
    OSTREL_ASSIGN_OR_RETURN(std::string text, ReadFile(file));
    if (!b.Modules.emplace(id, std::move(text)).second) {
      return Unexpected(Errorf("bundle %s: duplicate policy id %s", path, id));
    }
    return OkStatus();
  };
  std::string base = root.lexically_normal().filename().string();
  if (base.empty()) base = root.lexically_normal().parent_path().filename().string();
  if (fs::is_regular_file(st)) {
    OSTREL_RETURN_IF_ERROR(add_module(root, root.filename().string()));
    return OkStatus();
  }
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (Ignored(name, ignore)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) return Unexpected(Errorf("bundle %s: %s", path, ec.message()));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    fs::path rel = f.lexically_relative(root);
    std::string name = f.filename().string();
    if (f.extension() == ".lirra") {
      OSTREL_RETURN_IF_ERROR(add_module(f, base + "/" + rel.generic_string()));
    } else if (name == "data.json") {
      OSTREL_ASSIGN_OR_RETURN(std::string text, ReadFile(f));
      util::Native v;
      if (auto s = util::UnmarshalJSON(text, &v); !s) {
        return Unexpected(Errorf("bundle %s: %s: %s", path, rel.generic_string(), s.error().message()));
      }
      std::vector<std::string> segs;
      for (const auto& part : rel.parent_path()) {
        if (!part.empty() && part != ".") segs.push_back(part.string());
      }
      OSTREL_RETURN_IF_ERROR(MergeData(data, segs, std::move(v), rel.generic_string()));
    }
  }
  OSTREL_ASSIGN_OR_RETURN(b.DataJSON, NativeJSON(data));
  return OkStatus();
}

namespace {
// Evaluations need a deep native stack, and the gRPC server's callback threads have small ones: such
// calls run on a pooled large-stack thread (ostrel::RunWithStack), and in place on a thread with room.
constexpr size_t kEvalStackBytes = size_t{16} << 20;
constexpr size_t kInlineRoomBytes = size_t{8} << 20;
void OnEvalStack(const std::function<void()>& fn) {
  if (ostrel::StackRoomLeft() >= kInlineRoomBytes || !ostrel::RunWithStack(kEvalStackBytes, fn)) fn();
}
}  // namespace

// --- prepared queries ------------------------------------------------------------------------------

Result<ResultSet> PreparedQuery::Eval(const Context& ctx, const ast::TermPtr& input) const {
  OSTREL_ASSIGN_OR_RETURN(auto txn, store_->NewTransaction(ctx));
  topdown::Query q(body_);
  q.WithCompiler(compiler_.get()).WithStore(store_).WithTransaction(txn.get());
  if (input) q.WithInput(input);
  ResultSet rows;
  Status st = OkStatus();
  OnEvalStack([&] {
    st = q.Iter(ctx, [&](const topdown::QueryResult& r) -> Status {
      ResultRow row;
      for (size_t i = 0; i < exprs_.size(); ++i) {
        ExpressionValue ev = exprs_[i];
        const std::string& cap = captures_[i].first;
        if (!cap.empty()) {
          auto it = r.find(cap);
          ev.Value = it != r.end() ? it->second : ast::BooleanTerm(true);
        } else {
          ev.Value = ast::BooleanTerm(true);
        }
        row.Expressions.push_back(std::move(ev));
      }
      for (const auto& v : vars_) {
        auto it = r.find(v);
        if (it != r.end()) row.Bindings.emplace(v, it->second);
      }
      rows.push_back(std::move(row));
      return OkStatus();
    });
  });
  store_->Abort(ctx, *txn);
  if (!st) return Unexpected(st.error());
  return rows;
}

// --- runtime ---------------------------------------------------------------------------------------

Runtime::Runtime(config::RuntimeConfig cfg, logger::Logger log)
    : cfg_(std::move(cfg)), log_(std::move(log)), store_(storage::inmem::New()) {
  auto c = ast::NewCompiler();
  c->Compile({});
  compiler_ = std::shared_ptr<const ast::Compiler>(std::move(c));
}

Runtime::~Runtime() = default;

Result<std::unique_ptr<Runtime>> Runtime::New(const config::RuntimeConfig& cfg, logger::Logger log) {
  return std::unique_ptr<Runtime>(new Runtime(cfg, std::move(log)));
}

Status Runtime::Start(const Context& ctx) {
  Bundle b;
  for (const auto& p : cfg_.LocalBundles.Paths) {
    if (auto st = LoadPath(p, cfg_.LocalBundles.Ignore, b); !st) {
      return Unexpected(Wrap(st.error(), "failed to load local bundles"));
    }
  }
  OSTREL_RETURN_IF_ERROR(Activate(ctx, b));
  log_.Info().Int("modules", static_cast<int64_t>(b.Modules.size())).Msg("policy runtime started");
  return OkStatus();
}

void Runtime::Stop() {}

Status Runtime::Activate(const Context& ctx, const Bundle& bundle) {
  std::lock_guard act(activate_mu_);
  std::map<std::string, ast::ModulePtr> mods;
  for (const auto& [id, text] : bundle.Modules) {
    auto m = ast::ParseModule(id, text);
    if (!m) return Unexpected(Wrap(m.error(), "bundle activation: %s", id));
    mods.emplace(id, *m);
  }
  auto c = ast::NewCompiler();
  c->WithKeepModules(true);
  c->Compile(mods);
  if (!c->Errors.empty()) return Unexpected(Errorf("bundle activation: %s", c->Errors.ErrorText()));
  util::Native data;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bundle.DataJSON, &data));
  if (data.map() == nullptr) return Unexpected(Error("bundle activation: data is not an object"));

  storage::TransactionParams params;
  params.Write = true;
  OSTREL_ASSIGN_OR_RETURN(auto txn, store_->NewTransaction(ctx, params));
  auto write = [&]() -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto ids, store_->ListPolicies(ctx, *txn));
    for (const auto& id : ids) OSTREL_RETURN_IF_ERROR(store_->DeletePolicy(ctx, *txn, id));
    for (const auto& [id, text] : bundle.Modules) OSTREL_RETURN_IF_ERROR(store_->UpsertPolicy(ctx, *txn, id, text));
    OSTREL_RETURN_IF_ERROR(store_->Write(ctx, *txn, storage::PatchOp::PatchAdd, storage::Path{}, data));
    return OkStatus();
  };
  if (auto st = write(); !st) {
    store_->Abort(ctx, *txn);
    return Unexpected(Wrap(st.error(), "bundle activation"));
  }
  OSTREL_RETURN_IF_ERROR(store_->Commit(ctx, *txn));
  std::vector<std::function<void()>> triggers;
  {
    std::lock_guard lock(mu_);
    compiler_ = std::shared_ptr<const ast::Compiler>(std::move(c));
    generation_.fetch_add(1, std::memory_order_acq_rel);
    triggers = triggers_;
  }
  for (const auto& t : triggers) t();
  return OkStatus();
}

std::shared_ptr<const ast::Compiler> Runtime::GetCompiler() const {
  std::lock_guard lock(mu_);
  return compiler_;
}

void Runtime::RegisterCompilerTrigger(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  triggers_.push_back(std::move(fn));
}

Result<ast::BodyPtr> Runtime::ValidateQuery(std::string_view text) const { return ast::ParseBody(text); }

Result<bool> Runtime::ValidateRule(std::string_view text) const {
  auto ref = ast::ParseRef(text);
  if (!ref) return Unexpected(Wrap(ref.error(), "invalid ref"));
  const auto* r = (*ref)->get()->As<ast::Ref>();
  if (r == nullptr) return Unexpected(Error("invalid ref: not a reference"));
  return !GetCompiler()->GetRules(*r).empty();
}

Result<std::shared_ptr<PreparedQuery>> Runtime::PrepareBody(const ast::Body& body,
                                                            std::shared_ptr<const ast::Compiler> compiler,
                                                            bool unsafe_check) const {
  auto pq = std::make_shared<PreparedQuery>();
  // Term expressions are captured into variables of their own so that their values can be reported;
  // the bare variable that follows keeps the term's truth test.
  ast::Body rewritten;
  std::set<std::string> vars;
  for (const auto& e : body) {
    ExpressionValue ev;
    {
      ast::Body one;
      one.push_back(e);
      ev.Text = one.String();
    }
    if (e->Location) {
      ev.Row = e->Location->Row;
      ev.Col = e->Location->Col;
    }
    const ast::TermPtr* single = e->SingleTerm();
    std::string cap;
    if (single != nullptr && !e->Negated && e->With.empty() && (*single)->get()->As<ast::Var>() == nullptr) {
      cap = std::string(kCapturePrefix) + std::to_string(pq->exprs_.size());
      auto assign = e->Copy();
      assign->Terms = std::vector<ast::TermPtr>{ast::RefTerm({ast::VarTerm("eq")}), ast::VarTerm(cap), *single};
      auto test = e->Copy();
      test->Terms = ast::VarTerm(cap);
      rewritten.push_back(assign);
      rewritten.push_back(test);
    } else {
      rewritten.push_back(e);
    }
    pq->captures_.emplace_back(cap, 0);
    pq->exprs_.push_back(std::move(ev));
  }
  for (size_t i = 0; i < rewritten.size(); ++i) rewritten[i]->Index = static_cast<int64_t>(i);
  {
    // The variables written in the query, for the bindings of each result.
    for (const auto& e : body) {
      if (const auto* t = e->SingleTerm()) {
        for (const auto& v : (*t)->Vars().Sorted()) vars.insert(std::string(v->name()));
      } else if (const auto* c = e->CallTerms()) {
        for (size_t i = 1; i < c->size(); ++i) {
          for (const auto& v : (*c)[i]->Vars().Sorted()) vars.insert(std::string(v->name()));
        }
      }
    }
  }
  // The compiler is shared read-only; query compilation against it is serialised because making a
  // query compiler may finish the compiler's lazy set-up.
  std::unique_lock qlock(qc_mu_);
  auto qc = const_cast<ast::Compiler&>(*compiler).QueryCompiler();
  if (unsafe_check) qc->WithUnsafeBuiltins(UnsafeBuiltins());
  OSTREL_ASSIGN_OR_RETURN(ast::Body compiled, qc->Compile(rewritten));
  for (const auto& v : vars) {
    if (v.rfind("$", 0) == 0 || v.rfind("__", 0) == 0) continue;
    pq->vars_.push_back(v);
  }
  // Variables renamed by the query compiler are read back under their written names.
  for (const auto& [gen, orig] : qc->RewrittenVars()) {
    for (auto& v : pq->vars_) {
      if (v == orig) v = gen;
    }
  }
  pq->body_ = std::make_shared<const ast::Body>(std::move(compiled));
  pq->compiler_ = std::move(compiler);
  pq->store_ = store_.get();
  return pq;
}

Result<std::shared_ptr<const PreparedQuery>> Runtime::Prepare(const Context&, const ast::Body& body) const {
  uint64_t gen = Generation();
  OSTREL_ASSIGN_OR_RETURN(auto pq, PrepareBody(body, GetCompiler(), false));
  pq->generation_ = gen;
  return std::shared_ptr<const PreparedQuery>(std::move(pq));
}

Result<QueryResult> Runtime::Query(const Context& ctx, std::string_view query, const ast::TermPtr& input,
                                   const QueryOptions& opts) const {
  auto metrics = pexo::metrics::New();
  QueryResult res;
  res.DecisionID = NewUUID();
  auto body = ValidateQuery(query);
  if (!body) return Unexpected(Wrap(body.error(), "failed to validate query"));
  auto fail = [&](const Error& e) {
    log_.Warn()
        .Err(e)
        .Str("decisionID", res.DecisionID)
        .Str("query", (*body)->String())
        .RawJSON("input", LoggedInput(input))
        .Msg("error evaluating query");
    return Unexpected(Wrap(Wrap(e, "failed to evaluate lirra query"),
                           "query execution failed, decision-id: [%s], query: [%s]", res.DecisionID,
                           std::string(query)));
  };
  metrics->Timer("lirra_query_compile_ns")->Start();
  auto pq = PrepareBody(**body, GetCompiler(), true);
  metrics->Timer("lirra_query_compile_ns")->Stop();
  if (!pq) return fail(pq.error());
  OSTREL_ASSIGN_OR_RETURN(auto txn, store_->NewTransaction(ctx));
  topdown::BufferTracer tracer;
  topdown::Query q((*pq)->body_);
  q.WithCompiler((*pq)->compiler_.get()).WithStore(store_.get()).WithTransaction(txn.get()).WithMetrics(metrics.get());
  if (opts.Explain != ExplainMode::kOff) q.WithQueryTracer(&tracer);
  if (input) q.WithInput(input);
  ResultSet rows;
  const PreparedQuery& p = **pq;
  metrics->Timer("lirra_query_eval_ns")->Start();
  Status st = OkStatus();
  OnEvalStack([&] {
    st = q.Iter(ctx, [&](const topdown::QueryResult& r) -> Status {
      ResultRow row;
      for (size_t i = 0; i < p.exprs_.size(); ++i) {
        ExpressionValue ev = p.exprs_[i];
        auto it = p.captures_[i].first.empty() ? r.end() : r.find(p.captures_[i].first);
        ev.Value = it != r.end() ? it->second : ast::BooleanTerm(true);
        row.Expressions.push_back(std::move(ev));
      }
      for (const auto& v : p.vars_) {
        auto it = r.find(v);
        if (it != r.end()) row.Bindings.emplace(v, it->second);
      }
      rows.push_back(std::move(row));
      return OkStatus();
    });
  });
  metrics->Timer("lirra_query_eval_ns")->Stop();
  store_->Abort(ctx, *txn);
  if (!st) return fail(st.error());
  res.Rows = std::move(rows);
  OSTREL_ASSIGN_OR_RETURN(res.Metrics, MetricsJSON(*metrics, opts));
  res.Explanation = Explain(tracer.Events(), opts.Explain, opts.Pretty);
  log_.Debug()
      .Str("decisionID", res.DecisionID)
      .Str("query", (*body)->String())
      .RawJSON("input", LoggedInput(input))
      .Msg("query evaluated");
  return res;
}

Result<CompileResult> Runtime::Compile(const Context& ctx, std::string_view query, const ast::TermPtr& input,
                                       const std::vector<std::string>& unknowns,
                                       const std::vector<std::string>& disable_inlining,
                                       const QueryOptions& opts) const {
  auto metrics = pexo::metrics::New();
  metrics->Timer("server_handler")->Start();
  metrics->Timer("lirra_query_parse")->Start();
  auto body = ValidateQuery(query);
  if (!body) return Unexpected(Wrap(body.error(), "failed to validate query"));
  metrics->Timer("lirra_query_parse")->Stop();
  auto compiler = GetCompiler();
  std::unique_lock qlock(qc_mu_);
  auto qc = const_cast<ast::Compiler&>(*compiler).QueryCompiler();
  qc->WithUnsafeBuiltins(UnsafeBuiltins());
  auto compiled = qc->Compile(**body);
  qlock.unlock();
  if (!compiled) return Unexpected(Wrap(compiled.error(), "ast error"));
  std::vector<ast::TermPtr> unknown_terms;
  for (const auto& u : unknowns) {
    auto t = ast::ParseTerm(u);
    if (!t) return Unexpected(Wrap(t.error(), "ast error"));
    unknown_terms.push_back(*t);
  }
  std::vector<ast::TermPtr> no_inline;
  for (const auto& d : disable_inlining) {
    auto t = ast::ParseRef(d);
    if (!t) return Unexpected(Wrap(t.error(), "ast error"));
    no_inline.push_back(*t);
  }
  OSTREL_ASSIGN_OR_RETURN(auto txn, store_->NewTransaction(ctx));
  topdown::BufferTracer tracer;
  topdown::Query q(std::move(*compiled));
  q.WithCompiler(compiler.get())
      .WithStore(store_.get())
      .WithTransaction(txn.get())
      .WithMetrics(metrics.get())
      .WithUnknowns(std::move(unknown_terms))
      .WithDisableInlining(std::move(no_inline));
  if (opts.Explain != ExplainMode::kOff) q.WithQueryTracer(&tracer);
  if (input) q.WithInput(input);
  metrics->Timer("lirra_partial_eval_ns")->Start();
  std::optional<ostrel::Result<topdown::Query::PartialResult>> partial;
  OnEvalStack([&] { partial.emplace(q.PartialRun(ctx)); });
  metrics->Timer("lirra_partial_eval_ns")->Stop();
  store_->Abort(ctx, *txn);
  if (!*partial) return Unexpected(partial->error());
  metrics->Timer("server_handler")->Stop();
  CompileResult out;
  std::string js;
  ast::JsonWriter w(&js);
  w.BeginObject();
  const auto& pr = **partial;
  if (!pr.Queries.empty()) {
    w.Key("queries");
    w.BeginArray();
    for (const auto& b : pr.Queries) OSTREL_RETURN_IF_ERROR(b.MarshalJSONTo(w));
    w.EndArray();
  }
  if (!pr.Support.empty()) {
    w.Key("support");
    w.BeginArray();
    for (const auto& m : pr.Support) OSTREL_RETURN_IF_ERROR(ast::MarshalJSONTo(w, *m));
    w.EndArray();
  }
  w.EndObject();
  out.Result = std::move(js);
  OSTREL_ASSIGN_OR_RETURN(out.Metrics, MetricsJSON(*metrics, opts));
  out.Explanation = Explain(tracer.Events(), opts.Explain, opts.Pretty);
  return out;
}

Result<std::vector<PolicyV1>> Runtime::ListPolicies(const Context& ctx) const {
  auto compiler = GetCompiler();
  OSTREL_ASSIGN_OR_RETURN(auto txn, store_->NewTransaction(ctx));
  auto list = [&]() -> Result<std::vector<PolicyV1>> {
    auto ids = store_->ListPolicies(ctx, *txn);
    if (!ids) return Unexpected(Wrap(ids.error(), "failed to list policies"));
    std::vector<PolicyV1> out;
    for (const auto& id : *ids) {
      auto text = store_->GetPolicy(ctx, *txn, id);
      if (!text) return Unexpected(Wrap(text.error(), "failed to get policy with ID [%s]", id));
      PolicyV1 p{id, *text, nullptr};
      if (auto it = compiler->Modules.find(id); it != compiler->Modules.end()) p.AST = it->second;
      out.push_back(std::move(p));
    }
    return out;
  };
  auto out = list();
  store_->Abort(ctx, *txn);
  return out;
}

Result<PolicyV1> Runtime::GetPolicy(const Context& ctx, std::string_view id) const {
  OSTREL_ASSIGN_OR_RETURN(auto all, ListPolicies(ctx));
  for (auto& p : all) {
    if (p.ID == id) return std::move(p);
  }
  // The identifier goes into the coded error's detail, so that callers over gRPC and HTTP see it.
  return Unexpected(authorizer::aerr::ErrPolicyNotFound().Msgf("with ID [%s]", std::string(id)));
}

}  // namespace ostrel::runtime
