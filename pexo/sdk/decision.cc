// Decisions and partial evaluations of the facade: one read transaction per call against a snapshot of
// the current manager, prepared decision queries cached per query and preparation settings, and the
// decision record handed to the decision-log plug-in.

#include "pexo/ast/annotation_set.h"
#include "pexo/ast/convert.h"
#include "pexo/bundle/store.h"
#include "pexo/config/ref.h"
#include "pexo/lirra/version.h"
#include "pexo/sdk/sdk.h"

#include "pexo/plugins/logs/plugin.h"
#include "pexo/sdk/sdk_internal.h"
#include "pexo/util/json.h"

namespace pexo::sdk {
namespace {

// The evaluation's own evaluated-rule tracker, so that every decision records the rules it
// evaluated in a tracker of its own although the prepared query is shared.
lirra::EvalOption EvalEvaluatedRuleTracker(topdown::EvaluatedRuleTracker* t) {
  // The option keeps a bare pointer, so the tracker must outlive the evaluation it is passed to.
  return [t](lirra::EvalContext& e) { e.evaluated = t; };
}

// The bundles recorded in the store, by name.
ostrel::Result<std::map<std::string, std::string>> ReadBundles(const ostrel::Context& ctx, storage::Store& store,
                                                               storage::Transaction& txn) {
  std::map<std::string, std::string> out;
  auto names = bundle::ReadBundleNamesFromStore(ctx, store, txn);
  if (!names) {
    // A store with no bundle names recorded is a normal case and gives an empty map; other read
    // errors fail the call.
    if (storage::IsNotFound(names.error())) return out;
    return ostrel::Unexpected(ostrel::Errorf("failed to read bundle names: %w", names.error()));
  }
  for (const auto& name : *names) {
    auto rev = bundle::ReadBundleRevisionFromStore(ctx, store, txn, name);
    // One unreadable revision fails the whole read, so callers never get a partial list.
    if (!rev) return ostrel::Unexpected(ostrel::Errorf("failed to read bundle revisions: %w", rev.error()));
    out[name] = *rev;
  }
  return out;
}

// Writes each revision twice: to the provenance returned to the caller and to the record meant for
// the decision log.
void AddBundles(ProvenanceV1& p, plugins::logs::Info& record, const std::map<std::string, std::string>& bundles) {
  for (const auto& [name, rev] : bundles) {
    p.Bundles[name] = ProvenanceBundleV1{rev};
    record.Bundles[name].Revision = rev;
  }
}

ostrel::Result<ast::ValuePtr> ConvertInput(const std::optional<util::Native>& input) {
  // Absent input succeeds with a null pointer, so callers must test the pointer as well as the
  // result before using the value.
  if (!input) return ast::ValuePtr();
  return ast::InterfaceToValue(*input);
}

}  // namespace

// Runs `step` inside a read transaction and then logs the record. Failures travel two ways: an
// evaluation error goes into record.Error and is still logged, while the returned status reports
// that the call could not be set up or logged. The function that `step` returns completes the
// record and runs only when a log plug-in will take it, which spares that work otherwise.
template <class Step>
ostrel::Status PEXO::executeTransaction(const ostrel::Context& ctx, plugins::logs::Info& record,
                                        std::shared_ptr<metrics::Metrics> m, Step&& step) {
  // The same metrics object goes into the record, where the steps pick it up, so timings of
  // evaluation and of this timer end up together.
  if (!m) m = metrics::New();
  record.Metrics = m;
  std::shared_ptr<metrics::Timer> timer = m->Timer("sdk_decision_eval");
  timer->Start();
  if (record.DecisionID.empty()) {
    OSTREL_ASSIGN_OR_RETURN(record.DecisionID, NewUUID4());
  }
  State state;
  {
    // The lock covers just the copy. Evaluation then works on this snapshot without holding mtx_,
    // and a later change of state_ does not alter which state this call uses.
    ostrel::MutexLock l(mtx_);
    state = state_;
  }
  if (!state.manager) {
    timer->Stop();
    return ostrel::Unexpected(ostrel::Errorf("the engine has no configuration in force"));
  }
  // The step reads record.Path after this point, so a decision without a path evaluates the
  // configured default. Partial sets no path, so its record gets the default too.
  if (record.Path.empty()) record.Path = state.manager->GetConfig().DefaultDecision.value_or("/system/main");

  storage::Store& store = *state.manager->Store;
  auto txn = store.NewTransaction(ctx, storage::TransactionParams{});
  // Ends the transaction on every way out of the function, including the early returns hidden in
  // the macros; it does nothing when none was opened.
  struct Aborter {
    storage::Store& store;
    const ostrel::Context& ctx;
    std::unique_ptr<storage::Transaction>* txn;
    ~Aborter() {
      if (*txn) store.Abort(ctx, **txn);
    }
  };
  std::unique_ptr<storage::Transaction> open;
  // Declared after `open` and therefore destroyed before it, so the abort runs while the
  // transaction object still exists.
  Aborter aborter{store, ctx, &open};
  std::function<ostrel::Status(plugins::logs::Info&)> beforeLog;
  if (!txn) {
    // With no transaction the step is skipped, but the record still reaches the log with this
    // error.
    record.Error = txn.error();
  } else {
    open = std::move(*txn);
    record.Txn = open.get();
    beforeLog = step(state, *open);
  }
  // Stopped before logging, so the time spent in the log plug-in is not counted as evaluation.
  timer->Stop();

  std::shared_ptr<plugins::Plugin> registered = state.manager->Plugin("decision_logs");
  // The registered plug-in may implement either interface. DecisionLogger wins if both casts
  // succeed, and if neither does the call ends here successfully without a log entry.
  auto logger = std::dynamic_pointer_cast<DecisionLogger>(registered);
  auto engine_logs = std::dynamic_pointer_cast<plugins::logs::Plugin>(registered);
  if (!logger && !engine_logs) return ostrel::OkStatus();
  // The step leaves the input as a policy value; the plain form is made here, once it is known
  // that a logger wants it.
  if (record.InputAST) {
    OSTREL_ASSIGN_OR_RETURN(util::Native plain, ast::JSON(*record.InputAST));
    record.Input = std::move(plain);
  }
  // Runs while the transaction is still open. The function is empty when the transaction failed to
  // open or when a partial evaluation stopped early.
  if (beforeLog) OSTREL_RETURN_IF_ERROR(beforeLog(record));
  ostrel::Status st = logger ? logger->Log(ctx, record) : engine_logs->Log(ctx, record);
  // A logging failure fails the whole call: Decision and Partial then return no result, even if
  // evaluation succeeded.
  if (!st) return ostrel::Unexpected(ostrel::Errorf("decision log: %w", st.error()));
  return ostrel::OkStatus();
}

// Evaluates one path. The step fills `result` and `record` by reference while executeTransaction
// runs, and the record's error is turned into the returned status at the end.
Outcome<DecisionResult> PEXO::Decision(const ostrel::Context& ctx, const DecisionOptions& given) {
  const DecisionOptions opts = given;
  plugins::logs::Info record;
  // Read once, so the record's timestamp and the evaluation use the same time.
  const auto now = opts.Now.value_or(std::chrono::system_clock::now());
  record.Timestamp = plugins::logs::Time::FromSystem(now);
  record.Path = opts.Path;
  record.DecisionID = opts.DecisionID;
  DecisionResult result;

  auto step = [&](const State& state,
                  storage::Transaction& txn) -> std::function<ostrel::Status(plugins::logs::Info&)> {
    plugins::Manager& m = *state.manager;
    result.Provenance.Version = std::string(lirra::version::kVersion);
    const lirra::version::Values& v = lirra::version::Get();
    result.Provenance.Vcs = v.Commit;
    result.Provenance.Timestamp = v.Timestamp;
    result.Provenance.Hostname = v.Hostname;
    // Every exit of the step goes through here, so failed decisions also log their
    // non-deterministic built-in cache. The returned function holds its own pointer to the cache
    // because it runs after the step has returned.
    auto finish = [&](std::optional<ostrel::Error> err) -> std::function<ostrel::Status(plugins::logs::Info&)> {
      record.Error = std::move(err);
      auto nd = opts.NDBCache;
      return [nd](plugins::logs::Info& r) -> ostrel::Status {
        if (nd) {
          OSTREL_ASSIGN_OR_RETURN(util::Native j, ast::JSON(*nd->AsValue()));
          r.NDBuiltinCache = std::move(j);
        }
        return ostrel::OkStatus();
      };
    };

    auto bundles = ReadBundles(ctx, *m.Store, txn);
    if (!bundles) return finish(bundles.error());
    AddBundles(result.Provenance, record, *bundles);

    // Uses the record's path rather than the option, because executeTransaction may have filled in
    // the default.
    auto ref = ref::ParseDataPath(record.Path);
    if (!ref) return finish(ref.error());
    const std::string query = (*ref)->String();
    // The preparation settings belong to the key: a strict or instrumented decision never runs on a
    // query prepared without them.
    const std::string key = query +
                            (opts.StrictBuiltinErrors ? "\x1f"
                                                        "strict"
                                                      : "") +
                            (opts.Instrument ? "\x1f"
                                               "instrument"
                                             : "");
    plugins::CompilerPtr compiler = m.GetCompiler();
    auto pq = state.queryCache->Get(key, [&]() -> ostrel::Result<lirra::PreparedEvalQuery> {
      std::vector<lirra::Option> o{lirra::Time(now),
                                   lirra::Metrics(record.Metrics),
                                   lirra::Query(query),
                                   lirra::Compiler(compiler),
                                   lirra::Store(store_),
                                   lirra::Transaction(&txn),
                                   lirra::PrintHook(state.printHook.get()),
                                   lirra::StrictBuiltinErrors(opts.StrictBuiltinErrors),
                                   lirra::Instrument(opts.Instrument),
                                   lirra::Runtime(m.Info())};
      return lirra::New(o)->PrepareForEval(ctx);
    });
    if (!pq) return finish(pq.error());

    auto input = ConvertInput(opts.Input);
    if (!input) return finish(input.error());
    // Set only after preparation succeeded, so a record for a failed path or preparation carries
    // no input.
    record.InputAST = *input;

    // Without labels in the policy there is nothing to record, and evaluation skips the tracker.
    const ast::AnnotationSet* labels = compiler ? compiler->GetAnnotationSet().get() : nullptr;
    std::optional<topdown::EvaluatedRuleTracker> tracker;
    if (labels != nullptr && labels->HasLabels()) tracker.emplace();
    std::vector<lirra::EvalOption> eo{lirra::EvalTime(now)};
    // A null pointer means no input was given, so the option is left out.
    if (*input) eo.push_back(lirra::EvalParsedInput(*input));
    // The prepared query is shared through the cache, so what belongs to this call, such as its
    // transaction, metrics and tracers, is handed over for each evaluation.
    eo.push_back(lirra::EvalTransaction(&txn));
    eo.push_back(lirra::EvalInterQueryBuiltinCache(state.interQueryBuiltinCache.get()));
    eo.push_back(lirra::EvalInterQueryBuiltinValueCache(state.interQueryBuiltinValueCache.get()));
    eo.push_back(lirra::EvalNDBuiltinCache(opts.NDBCache.get()));
    eo.push_back(lirra::EvalQueryTracer(opts.Tracer));
    eo.push_back(lirra::EvalMetrics(record.Metrics));
    eo.push_back(lirra::EvalQueryTracer(opts.Profiler));
    eo.push_back(lirra::EvalInstrument(opts.Instrument));
    if (tracker) eo.push_back(EvalEvaluatedRuleTracker(&*tracker));
    auto rs = pq->Eval(ctx, eo);
    // Labels are copied before the result is checked, so a failed evaluation still records the
    // rules it reached. Entries that are not maps are skipped.
    if (tracker) {
      for (const util::Native& l : tracker->Labels) {
        if (l.map() != nullptr) record.EvaluatedRuleLabels.push_back(*l.map());
      }
    }
    if (!rs) return finish(rs.error());
    // No result row, or a row without expressions, means undefined and is reported as an error;
    // for the path /a/b the message is "/a/b decision was undefined".
    if (rs->empty() || rs->front().Expressions.empty()) {
      return finish(
          ostrel::Error(std::make_shared<Error>(std::string(kUndefinedErr), record.Path + " decision was undefined")));
    }
    // The query is a single reference, so the decision is the first expression of the first row.
    result.Result = rs->front().Expressions.front().Value;
    record.Results = result.Result;
    return finish(std::nullopt);
  };

  // A failed status here gives no result at all, whereas an evaluation error below still returns
  // the result with its ID and the provenance gathered so far.
  if (auto st = executeTransaction(ctx, record, opts.Metrics, step); !st) return {std::nullopt, st};
  result.ID = record.DecisionID;
  if (record.Error) return {std::move(result), ostrel::Unexpected(*record.Error)};
  return {std::move(result), ostrel::OkStatus()};
}

Outcome<PartialResult> PEXO::Partial(const ostrel::Context& ctx, const PartialOptions& given) {
  PartialOptions opts = given;
  // The default mapper is set on the local copy, so the caller's options stay unchanged.
  if (!opts.Mapper) opts.Mapper = std::make_shared<RawMapper>();
  plugins::logs::Info record;
  const auto now = opts.Now.value_or(std::chrono::system_clock::now());
  record.Timestamp = plugins::logs::Time::FromSystem(now);
  record.Query = opts.Query;
  record.DecisionID = opts.DecisionID;
  PartialResult result;

  auto step = [&](const State& state,
                  storage::Transaction& txn) -> std::function<ostrel::Status(plugins::logs::Info&)> {
    plugins::Manager& m = *state.manager;
    result.Provenance.Version = std::string(lirra::version::kVersion);
    auto bundles = ReadBundles(ctx, *m.Store, txn);
    if (!bundles) {
      record.Error = bundles.error();
      // An empty function tells executeTransaction that there is nothing to add; the record is
      // still logged with its error.
      return nullptr;
    }
    AddBundles(result.Provenance, record, *bundles);
    auto input = ConvertInput(opts.Input);
    if (!input) {
      record.Error = input.error();
      return nullptr;
    }
    record.InputAST = *input;
    std::vector<lirra::Option> o{lirra::Time(now),         lirra::Metrics(record.Metrics),
                                 lirra::Store(store_),     lirra::Compiler(m.GetCompiler()),
                                 lirra::Transaction(&txn), lirra::Runtime(m.Info())};
    // Evaluation takes the input as the caller gave it; the converted value above serves the
    // record.
    if (opts.Input) o.push_back(lirra::Input(*opts.Input));
    o.push_back(lirra::Query(opts.Query));
    o.push_back(lirra::Unknowns(opts.Unknowns));
    o.push_back(lirra::PrintHook(state.printHook.get()));
    o.push_back(lirra::StrictBuiltinErrors(opts.StrictBuiltinErrors));
    o.push_back(lirra::QueryTracer(opts.Tracer));
    o.push_back(lirra::QueryTracer(opts.Profiler));
    o.push_back(lirra::Instrument(opts.Instrument));
    auto pq = lirra::New(o)->Partial(ctx);
    if (!pq) {
      record.Error = pq.error();
      return nullptr;
    }
    // Stored before mapping, so a mapper failure still returns the partial queries along with the
    // error.
    result.AST = *pq;
    auto mapped = opts.Mapper->MapResults(*pq);
    if (!mapped) {
      record.Error = mapped.error();
      return nullptr;
    }
    result.Result = *mapped;
    auto json = opts.Mapper->ResultToJSON(result.Result);
    if (!json) {
      // Unlike the earlier failures this one does not leave the step, so the log entry carries the
      // partial queries as well as the error.
      record.Error = json.error();
    } else {
      // The mapper returns a std::any; the record takes it only if it holds a util::Native, and
      // otherwise MappedResults is left as it was.
      if (const auto* mapped = std::any_cast<util::Native>(&*json)) record.MappedResults = *mapped;
    }
    // The partial queries in JSON form, only when a decision log takes them.
    return [&result](plugins::logs::Info& r) -> ostrel::Status {
      // The record needs a native value, so the queries are written as JSON text and read back.
      // `result` may be captured by reference because it lives in Partial until executeTransaction
      // has returned.
      OSTREL_ASSIGN_OR_RETURN(std::string text, result.AST.MarshalJSON());
      util::Native v;
      OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &v));
      r.Results = std::move(v);
      return ostrel::OkStatus();
    };
  };

  if (auto st = executeTransaction(ctx, record, opts.Metrics, step); !st) return {std::nullopt, st};
  result.ID = record.DecisionID;
  if (record.Error) return {std::move(result), ostrel::Unexpected(*record.Error)};
  return {std::move(result), ostrel::OkStatus()};
}

}  // namespace pexo::sdk
