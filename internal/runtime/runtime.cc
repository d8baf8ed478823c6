#include "internal/runtime/runtime.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "brevane/authorizer/pkg/aerr/aerr.h"
#include "internal/core/format.h"
#include "internal/core/memory.h"
#include "internal/core/mutex.h"
#include "internal/core/stack_runner.h"
#include "internal/core/text.h"
#include "internal/runtime/pexo_logger.h"
#include "internal/core/uuid.h"
#include "logger/redact.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/bundle/keys.h"
#include "pexo/bundle/verify.h"
#include "pexo/download/oci_layout.h"
#include "pexo/lirra/version.h"
#include "pexo/loader/loader.h"
#include "pexo/metrics/metrics.h"
#include "pexo/sdk/sdk.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/server/types/trace.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/lineage/lineage.h"
#include "pexo/topdown/trace.h"
#include "pexo/util/json.h"

extern char** environ;

namespace ostrel::runtime {

namespace ast = pexo::ast;
namespace storage = pexo::storage;
namespace topdown = pexo::topdown;
namespace util = pexo::util;
namespace lirra = pexo::lirra;
namespace plugins = pexo::plugins;
namespace sdk = pexo::sdk;
namespace fs = std::filesystem;

const std::set<std::string>& UnsafeBuiltins() {
  static const auto* s = new std::set<std::string>{"http.send"};
  return *s;
}

namespace {

// Records every trace event, as the engine's buffer tracer does, counting what the events take
// against a bound and a charge of the memory budget: an explanation grows with every step of an
// evaluation, and a long one would otherwise take more memory than any answer. Past either the
// tracer records no more and the evaluation's call fails (Failure).
class BoundedTracer final : public topdown::QueryTracer {
 public:
  BoundedTracer(ostrel::MemoryCharge* charge, int64_t max_bytes) : charge_(charge), max_bytes_(max_bytes) {}
  topdown::TraceConfig Config() const override { return topdown::TraceConfig{true}; }
  bool Enabled() const override { return !full_; }
  void TraceEvent(topdown::Event e) override {
    if (full_) return;
    const int64_t bytes =
        static_cast<int64_t>(sizeof(topdown::Event) + e.NodeString.size() + e.DisplayText.size() + e.Message.size()) +
        kPerEntry * (e.Locals.Len() + e.VirtualCacheSnapshot.Len() + static_cast<int64_t>(e.LocalMetadata.size()));
    bytes_ += bytes;
    if (max_bytes_ > 0 && bytes_ > max_bytes_) {
      full_ = true;
      bound_ = true;
    } else if (charge_ != nullptr && !charge_->Grow(bytes)) {
      full_ = true;
    }
    if (full_) {
      std::vector<topdown::Event>().swap(events_);
      return;
    }
    events_.push_back(std::move(e));
  }
  const std::vector<topdown::Event>& Events() const { return events_; }
  // The call's error once the events passed the bound or the budget.
  Status Failure() const {
    if (!full_) return OkStatus();
    if (bound_) {
      return Unexpected(topdown::NewError(topdown::BudgetErr, nullptr,
                                          Format("the explanation would take more than %s", ByteSizeText(max_bytes_))));
    }
    return Unexpected(Errorf("%w: the explanation would take more than the %s of memory left", ErrMemoryBudget(),
                             ByteSizeText(charge_->budget() != nullptr ? charge_->budget()->Available() : 0)));
  }

 private:
  static constexpr int64_t kPerEntry = 96;  // a variable's name, term and map entry
  ostrel::MemoryCharge* charge_;
  const int64_t max_bytes_;
  int64_t bytes_ = 0;
  bool full_ = false;
  bool bound_ = false;
  std::vector<topdown::Event> events_;
};

// The explanation of a mode as JSON text: every recorded event for "full" and "debug", the lineage of
// the notes or of the failures for "notes" and "fails", as text lines when pretty and as event
// objects otherwise. Empty when the mode is off or the explanation cannot be written.
std::string Explain(const std::vector<topdown::Event>& recorded, ExplainMode mode, bool pretty) {
  std::vector<topdown::Event> selected;
  const std::vector<topdown::Event>* events = &selected;
  switch (mode) {
    case ExplainMode::kFull:
    case ExplainMode::kDebug:
      events = &recorded;
      break;
    case ExplainMode::kNotes:
      selected = topdown::lineage::Filter(recorded, topdown::lineage::Notes);
      break;
    case ExplainMode::kFails:
      selected = topdown::lineage::Filter(recorded, topdown::lineage::Fails);
      break;
    default:
      return "";
  }
  if (events->empty()) return "[]";  // not one empty line of text
  auto trace = pexo::server::types::NewTraceV1(*events, pretty);
  return trace ? std::move(trace->JSON) : "";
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

// Partial evaluation needs a deep native stack for its rewriting passes as well as for the evaluation:
// it runs on a pooled large-stack thread (ostrel::RunWithStack), and in place on a thread with room.
constexpr size_t kEvalStackBytes = size_t{16} << 20;
constexpr size_t kInlineRoomBytes = size_t{8} << 20;
void OnEvalStack(const std::function<void()>& fn) {
  if (ostrel::StackRoomLeft() >= kInlineRoomBytes || !ostrel::RunWithStack(kEvalStackBytes, fn)) fn();
}

// A full evaluation runs on the thread the call arrived on: the evaluator measures the stack it has
// and moves to a large-stack thread of its own only when that is short of the deepest nesting it
// allows, so an ordinary 8 MiB thread (a gRPC or HTTP worker) evaluates without a hand-over. Only
// the result conversion runs here beside it, whose depth is that of the values the evaluation built;
// a thread with less than this room left hands the whole call over as before.
constexpr size_t kInPlaceRoomBytes = size_t{1} << 20;
template <class Fn>
void OnCallingThread(Fn&& fn) {
  if (ostrel::StackRoomLeft() >= kInPlaceRoomBytes || !ostrel::RunWithStack(kEvalStackBytes, fn)) fn();
}

// The sections of the engine configuration that the server hands on, in their written order.
constexpr std::string_view kConfigSections[] = {"services",         "labels",
                                                "discovery",        "bundles",
                                                "decision_logs",    "status",
                                                "plugins",          "keys",
                                                "default_decision", "default_authorization_decision",
                                                "caching",          "persistence_directory"};

bool EmptyNative(const util::Native& n) {
  switch (n.kind()) {
    case util::Native::Kind::kNull:
      return true;
    case util::Native::Kind::kString:
      return n.text().empty();
    case util::Native::Kind::kMap:
      return n.map()->empty();
    default:
      return false;
  }
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The bundle verification settings of "local_bundles.verification_config" (keyid, scope,
// exclude_files and the public keys), or null when absent.
Result<std::shared_ptr<const pexo::bundle::VerificationConfig>> ParseVerificationConfig(const std::string& text) {
  if (text.empty()) return std::shared_ptr<const pexo::bundle::VerificationConfig>();
  util::Native n;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &n));
  const util::NativeMap* m = n.map();
  if (m == nullptr) return std::shared_ptr<const pexo::bundle::VerificationConfig>();
  auto text_of = [&](std::string_view k) {
    const util::Native* v = m->Find(k);
    return v != nullptr && v->kind() == util::Native::Kind::kString ? v->text() : std::string();
  };
  std::map<std::string, std::shared_ptr<pexo::keys::Config>> keys;
  if (const util::Native* pk = m->Find("public_keys"); pk != nullptr && pk->map() != nullptr) {
    OSTREL_ASSIGN_OR_RETURN(std::string raw, util::MarshalJSON(*pk));
    OSTREL_ASSIGN_OR_RETURN(keys, pexo::keys::ParseKeysConfig(raw));
  }
  std::vector<std::string> exclude;
  if (const util::Native* ex = m->Find("exclude_files"); ex != nullptr && ex->list() != nullptr) {
    for (const auto& v : *ex->list()) {
      if (v.kind() == util::Native::Kind::kString) exclude.push_back(v.text());
    }
  }
  auto vc = pexo::bundle::NewVerificationConfig(keys, text_of("keyid"), text_of("scope"), std::move(exclude));
  OSTREL_RETURN_IF_ERROR(vc->ValidateAndInjectDefaults(keys));
  return std::shared_ptr<const pexo::bundle::VerificationConfig>(std::move(vc));
}

std::string PackagePath(const ast::Module& m) {
  std::string p = m.Package ? m.Package->Path->String() : std::string();
  if (p.rfind("data.", 0) == 0) p = p.substr(5);
  return p;
}

}  // namespace

// --- configuration ---------------------------------------------------------------------------------

Result<std::string> PexoConfigBytes(std::string_view config_json) {
  util::Native doc;
  if (!config_json.empty()) OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(config_json, &doc));
  // Sections in their fixed order; inside them the members of every object sorted by name.
  std::string out = "{";
  if (const util::NativeMap* m = doc.map()) {
    for (std::string_view key : kConfigSections) {
      const util::Native* v = m->Find(key);
      if (v == nullptr || EmptyNative(*v)) continue;
      if (out.size() > 1) out += ',';
      OSTREL_ASSIGN_OR_RETURN(std::string k, util::MarshalJSON(util::Native::String(std::string(key))));
      OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(*v));
      out += k + ":" + text;
    }
  }
  return out + "}";
}

std::string CalcBundleID(std::string_view name) {
  if (IsUUID(name)) return std::string(name);
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
  return std::to_string(static_cast<uint32_t>(a));
}

// --- options ---------------------------------------------------------------------------------------

Option WithPlugin(std::string name, plugins::FactoryPtr factory) {
  return [name = std::move(name), factory = std::move(factory)](Runtime& rt) { rt.factories_[name] = factory; };
}

Option WithBuiltin1(lirra::Function decl, lirra::Builtin1 impl) {
  return [decl = std::move(decl), impl = std::move(impl)](Runtime& rt) {
    rt.builtin1_.emplace_back(decl, impl);
    rt.builtin_opts_.push_back(lirra::Function1(decl, impl));
  };
}

Option WithLirraVersion(ast::LirraVersion v) {
  return [v](Runtime& rt) { rt.lirra_version_ = v; };
}

// --- prepared queries ------------------------------------------------------------------------------

namespace {

// An evaluation reads the store for as long as it runs, and stopping the engine writes to it: the
// stop would wait for the longest evaluation to end on its own (for ever, without an evaluation
// deadline), and every evaluation begun meanwhile would wait behind the stop. So an evaluation's
// cancel handle turns cancelled when the runtime stops as well as when the caller's context ends: the
// stop ends the evaluations that run, each at its next step, and those begun later at once, so that
// nothing the engine runs can hold the server's stop. The handle lives on the evaluating thread's
// stack and takes no lock: an evaluation pays one more flag to read at each of its steps.
class CancelHandle final : public pexo::topdown::Cancel {
 public:
  CancelHandle(const std::atomic<bool>& stopping, const Context& caller) : stopping_(stopping), caller_(caller) {}
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;

  void RequestCancel() override { requested_.store(true, std::memory_order_release); }
  bool Cancelled() const override {
    return requested_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire) || caller_.Done();
  }
  // The option that hands this handle to the evaluation; it owns nothing and is valid while this
  // object lives. It holds one pointer, so that the function wrapper keeps it without an allocation.
  pexo::lirra::EvalOption Option() {
    return [this](pexo::lirra::EvalContext& e) {
      e.externalCancel = std::shared_ptr<pexo::topdown::Cancel>(std::shared_ptr<void>(), this);
    };
  }
  // The error of an evaluation that failed under this handle: ErrEngineStopped when the runtime's
  // stop ended it.
  Error Failure(Error err) const {
    if (stopping_.load(std::memory_order_acquire) && pexo::topdown::IsCode(err, pexo::topdown::CancelErr)) {
      return ErrEngineStopped();
    }
    return err;
  }

 private:
  const std::atomic<bool>& stopping_;
  const Context& caller_;
  std::atomic<bool> requested_{false};
};

// The context a query compiles under: it ends with the caller's and when the runtime's stop begins
// (at once when it has begun), so that a long compilation holds neither the stop nor, past the stop,
// its caller. A compilation the stop ended fails with a cancellation, which CancelHandle::Failure turns
// into ErrEngineStopped.
class CompileContext {
 public:
  CompileContext(const Context& stop, const Context& caller) {
    auto [ctx, end] = WithCancel(caller);
    ctx_ = std::move(ctx);
    end_ = std::move(end);
    on_stop_ = stop.OnDone(end_);
  }
  CompileContext(const CompileContext&) = delete;
  CompileContext& operator=(const CompileContext&) = delete;
  ~CompileContext() {
    on_stop_.Reset();
    end_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> end_;
  DoneRegistration on_stop_;
};

}  // namespace

// The room of ReusedResults. The records of one evaluation stay for the next one to write over; their
// values go when the results do, so that the room holds no evaluation's values beyond its call.
struct ReusedResults::Room {
  ResultSet rows;
  std::vector<lirra::EvalOption> opts;
};

namespace {

// Rooms kept per thread, and the records a room keeps (an evaluation of the server's queries has one).
constexpr size_t kSpareRooms = 4;
constexpr size_t kKeptRecords = 4;
thread_local std::vector<std::unique_ptr<ReusedResults::Room>> spare_rooms;

}  // namespace

ReusedResults::ReusedResults() {
  auto& spare = spare_rooms;
  if (spare.empty()) {
    room_ = new Room();
    return;
  }
  room_ = spare.back().release();
  spare.pop_back();
}

ReusedResults::~ReusedResults() {
  std::unique_ptr<Room> room(room_);
  auto& spare = spare_rooms;
  if (spare.size() >= kSpareRooms) return;
  ResultSet& rows = room->rows;
  if (rows.size() > kKeptRecords) rows.erase(rows.begin() + static_cast<ptrdiff_t>(kKeptRecords), rows.end());
  for (lirra::Result& r : rows) {
    for (auto& [name, v] : r.Bindings) v = util::Native();
    for (lirra::ExpressionValue& ev : r.Expressions) ev.Value = util::Native();
  }
  room->opts.clear();
  spare.push_back(std::move(room));
}

const ResultSet& ReusedResults::operator*() const { return room_->rows; }

Result<ResultSet> PreparedQuery::Eval(const Context& ctx, const ast::TermPtr& input) const {
  std::vector<lirra::EvalOption> opts;
  opts.reserve(2);
  ResultSet rows;
  OSTREL_RETURN_IF_ERROR(Run(ctx, input, opts, rows));
  return rows;
}

Status PreparedQuery::EvalInto(const Context& ctx, const ast::TermPtr& input, ReusedResults& out) const {
  return Run(ctx, input, out.room_->opts, out.room_->rows);
}

Status PreparedQuery::Run(const Context& ctx, const ast::TermPtr& input, std::vector<lirra::EvalOption>& opts,
                          ResultSet& out) const {
  static const ast::ValuePtr kNoInput;
  CancelHandle cancel(*stopping_, ctx);
  opts.clear();
  if (iqc_ != nullptr) opts.push_back(lirra::EvalInterQueryBuiltinCache(iqc_));
  opts.push_back(cancel.Option());
  std::optional<Status> st;
  OnCallingThread([&] { st.emplace(pq_.EvalInto(ctx, input ? input->value() : kNoInput, out, opts)); });
  // The option list refers to the handle, which goes with this call.
  opts.clear();
  if (!*st) return Unexpected(cancel.Failure(st->error()));
  return OkStatus();
}

// --- construction, start and stop ------------------------------------------------------------------

Runtime::Runtime(config::RuntimeConfig cfg, logger::Logger log)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      store_(storage::inmem::New()),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  std::tie(stop_ctx_, end_stop_ctx_) = WithCancel(Context());
  auto c = ast::NewCompiler();
  c->Compile({});
  empty_compiler_ = std::shared_ptr<ast::Compiler>(std::move(c));
}

Runtime::~Runtime() {
  if (engine_ && !stopped_) engine_->Stop(Context());
}

Result<std::unique_ptr<Runtime>> Runtime::New(const Context& ctx, const config::RuntimeConfig& cfg,
                                              const std::vector<Option>& opts) {
  logger::Logger log = logger::Ctx(ctx).With().Str("component", "runtime").Str("instance-id", cfg.InstanceID).Logger();
  config::RuntimeConfig c = cfg;
  if (c.InstanceID.empty()) c.InstanceID = "ostreld";
  std::unique_ptr<Runtime> rt(new Runtime(std::move(c), std::move(log)));
  for (const auto& o : opts) o(*rt);
  rt->RegisterBuiltins();
  return rt;
}

void Runtime::RegisterBuiltins() {
  static ostrel::Mutex mu;
  ostrel::MutexLock lock(mu);
  for (const auto& [decl, impl] : builtin1_) {
    log_.Info().Str("name", decl.Name).Msg("registering builtin1");
    lirra::RegisterBuiltin1(decl, impl);
  }
}

Result<std::map<std::string, pexo::bundle::Bundle>> Runtime::LoadPaths(const Context& ctx,
                                                                       std::vector<std::string> paths) {
  if (paths.empty()) paths = cfg_.LocalBundles.Paths;
  if (!cfg_.LocalBundles.LocalPolicyImage.empty()) {
    std::string root = cfg_.LocalBundles.FileStoreRoot;
    Result<std::string> path = Unexpected(Error("failed to determine user home directory"));
    if (root.empty()) {
      const char* home = std::getenv("HOME");
      if (home != nullptr && *home != '\0') {
        root = (fs::path(home) / ".policy").string();
        cfg_.LocalBundles.FileStoreRoot = root;
      }
    }
    if (!root.empty()) path = WaitForPolicyTarball(ctx, root, cfg_.LocalBundles.LocalPolicyImage);
    if (!path) {
      log_.Warn().Err(path.error()).Msg("Could not load configured local policy image");
    } else if (!path->empty()) {
      paths.push_back(*path);
    }
  }
  OSTREL_ASSIGN_OR_RETURN(auto vc, ParseVerificationConfig(cfg_.LocalBundles.VerificationConfig));
  std::map<std::string, pexo::bundle::Bundle> out;
  for (const auto& p : paths) {
    log_.Info().Str("path", p).Msg("Loading local bundle");
    auto loader = pexo::loader::NewFileLoader();
    loader->WithMetrics(pexo::metrics::New())
        .WithSkipBundleVerification(cfg_.LocalBundles.SkipVerification)
        .WithBundleTotalSizeLimitBytes(cfg_.LocalBundles.TotalSizeLimitBytes)
        .WithBundleDataSizeLimitBytes(cfg_.LocalBundles.DataSizeLimitBytes);
    if (vc) loader->WithBundleVerificationConfig(vc);
    auto b = loader->AsBundle(p);
    if (!b) return Unexpected(Wrap(b.error(), "load bundle from local path '%s'", p));
    out.emplace(p, std::move(*b));
  }
  return out;
}

ast::TermPtr Runtime::BuildInfo() const {
  util::NativeMap obj;
  auto text = PexoConfigBytes(cfg_.Config);
  util::Native conf;
  if (text && util::UnmarshalJSON(*text, &conf)) {
    obj.Set("config", std::move(conf));
  } else {
    log_.Error()
        .Err(text ? Error("invalid configuration") : text.error())
        .Msg("failed to convert config as an pexo term");
    return ast::ObjectTerm({});
  }
  // The process environment often carries credentials (API keys, cloud secrets, the server's own
  // overrides); any caller that may run a query could read them through the runtime built-in, so
  // policies see an empty environment.
  log_.Debug().Msg("loading process environment variables as lirra terms");
  obj.Set("env", util::Native::EmptyMap());
  const auto& v = lirra::version::Get();
  obj.Set("version", util::Native::String(v.Version));
  obj.Set("commit", util::Native::String(v.Commit));
  auto value = ast::InterfaceToValue(util::Native::Map(std::move(obj)));
  if (!value) return ast::ObjectTerm({});
  return ast::NewTerm(*value);
}

ast::TermPtr Runtime::Info() const { return info_ ? info_ : BuildInfo(); }

Status Runtime::Start(const Context& ctx) {
  auto bundles = LoadPaths(ctx, {});
  if (!bundles) return Unexpected(Wrap(bundles.error(), "local bundle load error"));
  OSTREL_ASSIGN_OR_RETURN(std::string config_bytes, PexoConfigBytes(cfg_.Config));
  info_ = BuildInfo();
  OSTREL_RETURN_IF_ERROR(StartEngine(ctx, config_bytes, std::move(*bundles)));
  if (auto st = WaitReady(ctx); !st) {
    log_.Error().Err(st.error()).Msg("creating pexo instance");
    return st;
  }
  auto conf = std::make_shared<topdown::cache::Config>(manager_->InterQueryBuiltinCacheConfig());
  iqc_ = std::make_shared<topdown::cache::InterQueryCache>(std::move(conf));
  return OkStatus();
}

Status Runtime::StartEngine(const Context& ctx, const std::string& config_bytes,
                            std::map<std::string, pexo::bundle::Bundle> bundles) {
  ast::ParserOptions popts;
  popts.lirraVersion = lirra_version_;
  ready_ = std::make_shared<sdk::ReadySignal>();
  sdk::Options o;
  o.Config = sdk::ConfigText(config_bytes);
  o.Logger = std::make_shared<PexoLogger>(log_);
  o.ConsoleLogger = std::make_shared<PexoLogger>(log_);
  o.Ready = ready_;
  o.Plugins = factories_;
  o.Store = store_;
  o.ID = cfg_.InstanceID;
  o.LirraVersion = lirra_version_;
  o.ManagerOpts = {
      plugins::InitBundles(std::move(bundles)),
      plugins::Info(info_),
      plugins::MaxErrors(cfg_.PluginsErrorLimit > 0 ? cfg_.PluginsErrorLimit : -1),
      plugins::WithParserOptions(popts),
      plugins::GracefulShutdownPeriod(cfg_.GracefulShutdownPeriodSeconds),
      plugins::Logger(std::make_shared<PexoLogger>(log_)),
      // Records the manager the facade builds; its compiler triggers are in place before the local
      // bundles are activated.
      [this](plugins::Manager& m) {
        manager_ = &m;
        m.RegisterCompilerTrigger([this](storage::Transaction&) {
          generation_.fetch_add(1, std::memory_order_acq_rel);
          std::vector<std::function<void()>> triggers;
          {
            ostrel::MutexLock lock(trig_mu_);
            triggers = triggers_;
          }
          for (const auto& t : triggers) t();
          // An activation leaves the bundle's files and the store's old state free in the heap (a
          // bundle of large data, hundreds of megabytes): handed back to the system, off this thread.
          ReleaseFreeMemory();
        });
      },
  };
  auto [engine, st] = sdk::PEXO::New(ctx, std::move(o));
  engine_ = std::move(engine);
  return st;
}

Status Runtime::WaitReady(const Context& ctx) const {
  // A plug-in that never becomes ready would leave the server half-started without a word; the wait is
  // bounded by max_plugin_wait_time_seconds when that is positive.
  if (cfg_.MaxPluginWaitTimeSeconds <= 0) return ready_->Wait(ctx);
  auto [wctx, cancel] = WithTimeout(ctx, std::chrono::seconds(cfg_.MaxPluginWaitTimeSeconds));
  Status st = ready_->Wait(wctx);
  cancel();
  if (st || ctx.Done()) return st;
  return Unexpected(Errorf("plugins not ready after %d seconds", cfg_.MaxPluginWaitTimeSeconds));
}

void Runtime::Stop(const Context& ctx) {
  if (!engine_ || stopped_) return;
  stopped_ = true;
  stopping_->store(true, std::memory_order_release);
  end_stop_ctx_();
  engine_->Stop(ctx);
}

Status Runtime::CheckPluginsStatus() const {
  if (!engine_) return Unexpected(Error("PEXO instance not initialized"));
  if (manager_ == nullptr) return Unexpected(Error("plugin manager not initialized"));
  for (const auto& [name, st] : manager_->PluginStatus()) {
    plugins::Status s = st ? *st : plugins::Status{std::string(plugins::kStateNotReady), ""};
    if (s.State != plugins::kStateOK) {
      return Unexpected(Errorf("plugin:%q status:%q", name, Format("{%s %q}", s.State, s.Message)));
    }
  }
  return OkStatus();
}

std::shared_ptr<const ast::Compiler> Runtime::GetCompiler() const {
  if (manager_) {
    if (auto c = manager_->GetCompiler()) return c;
  }
  return empty_compiler_;
}

void Runtime::RegisterCompilerTrigger(std::function<void()> fn) {
  ostrel::MutexLock lock(trig_mu_);
  triggers_.push_back(std::move(fn));
}

// --- checks and queries ----------------------------------------------------------------------------

namespace {

// A query's compile failure: its own text, and a kind that claims ErrQueryNotCompiled.
class QueryCompileError final : public ErrorRep {
 public:
  explicit QueryCompileError(std::string text) : ErrorRep(std::move(text)) {}
  bool IsKind(const ErrorRep& target) const override { return &target == &ErrQueryNotCompiled().rep(); }
};

// A preparation the caller's context ended is no compile failure: its cancellation error goes on as
// it is, as an evaluation's would.
Error CompileFailure(const Error& e) {
  if (topdown::IsCode(e, topdown::CancelErr)) return e;
  return Error(std::make_shared<QueryCompileError>(e.message()));
}

}  // namespace

const Error& ErrEngineStopped() {
  static const auto* e = new Error("evaluation ended: the policy engine is stopping");
  return *e;
}

const Error& ErrQueryNotCompiled() {
  static const auto* e = new Error("query not compiled");
  return *e;
}

Result<ast::BodyPtr> Runtime::ValidateQuery(std::string_view text) const { return ast::ParseBody(text); }

Result<bool> Runtime::ValidateRule(std::string_view text) const {
  auto ref = ast::ParseRef(text);
  if (!ref) return Unexpected(Wrap(ref.error(), "invalid ref"));
  const auto* r = (*ref)->get()->As<ast::Ref>();
  if (r == nullptr) return Unexpected(Error("invalid ref: not a reference"));
  return !GetCompiler()->GetRules(*r).empty();
}

std::vector<lirra::Option> Runtime::BaseOptions(std::shared_ptr<ast::Compiler> compiler) const {
  std::vector<lirra::Option> o{lirra::Compiler(std::move(compiler)), lirra::Store(store_), lirra::Runtime(Info())};
  if (iqc_) o.push_back(lirra::InterQueryBuiltinCache(iqc_.get()));
  o.insert(o.end(), builtin_opts_.begin(), builtin_opts_.end());
  return o;
}

void Runtime::ReadyForQueries(ast::Compiler& compiler) const {
  ostrel::MutexLock lock(qc_mu_);
  (void)compiler.QueryCompiler();
}

Result<std::shared_ptr<const PreparedQuery>> Runtime::Prepare(const Context& ctx, const ast::Body& body) const {
  const uint64_t gen = Generation();
  auto compiler = std::const_pointer_cast<ast::Compiler>(GetCompiler());
  ReadyForQueries(*compiler);
  auto opts = BaseOptions(compiler);
  opts.push_back(lirra::ParsedQuery(body));
  auto q = lirra::New(opts);
  auto pq = std::make_shared<PreparedQuery>();
  {
    CancelHandle cancel(*stopping_, ctx);
    CompileContext cctx(stop_ctx_, ctx);
    auto prepared = q->PrepareForEval(cctx.ctx());
    if (!prepared) return Unexpected(cancel.Failure(prepared.error()));
    pq->pq_ = std::move(*prepared);
  }
  pq->iqc_ = iqc_.get();
  pq->generation_ = gen;
  pq->stopping_ = stopping_;
  return std::shared_ptr<const PreparedQuery>(std::move(pq));
}

Result<QueryResult> Runtime::Query(const Context& ctx, std::string_view query, const ast::TermPtr& input,
                                   const QueryOptions& opts) const {
  QueryResult res;
  OSTREL_ASSIGN_OR_RETURN(res.DecisionID, NewUUID());
  auto body = ValidateQuery(query);
  if (!body) return Unexpected(Wrap(body.error(), "failed to validate query"));
  auto metrics = pexo::metrics::New();
  BoundedTracer tracer(opts.AnswerCharge, opts.MaxAnswerBytes);
  auto fail = [&](const Error& e) {
    // The record says which query failed without holding it or its input whole: a bounded excerpt
    // of each, whose strings (tokens, header values, identities) are redacted, and their sizes.
    auto ev = log_.Warn();
    logger::RedactedErr(ev, "error", e)
        .Str("decisionID", res.DecisionID)
        .Str("query", logger::RedactedPrefix((*body)->String()))
        .Uint("query-size", query.size());
    logger::BoundedJSON(ev, "input", logger::RedactStrings(LoggedInput(input)), logger::kMaxRequestTextBytes)
        .Msg("error evaluating query");
    return Unexpected(Wrap(Wrap(e, "failed to evaluate lirra query"),
                           "query execution failed, decision-id: [%s], query: [%s]", res.DecisionID,
                           std::string(query)));
  };
  auto compiler = std::const_pointer_cast<ast::Compiler>(GetCompiler());
  ReadyForQueries(*compiler);
  auto lopts = BaseOptions(compiler);
  lopts.push_back(lirra::ParsedQuery(**body));
  lopts.push_back(lirra::Metrics(metrics));
  lopts.push_back(lirra::Instrument(opts.Instrument));
  lopts.push_back(lirra::UnsafeBuiltins(UnsafeBuiltins()));
  if (opts.Explain != ExplainMode::kOff) lopts.push_back(lirra::QueryTracer(&tracer));
  auto q = lirra::New(lopts);
  CancelHandle cancel(*stopping_, ctx);
  Result<lirra::PreparedEvalQuery> pq = [&] {
    CompileContext cctx(stop_ctx_, ctx);
    return q->PrepareForEval(cctx.ctx());
  }();
  if (!pq) return fail(cancel.Failure(CompileFailure(pq.error())));
  std::vector<lirra::EvalOption> eopts;
  if (input) eopts.push_back(lirra::EvalParsedInput(input->value()));
  eopts.push_back(lirra::EvalMetrics(metrics));
  eopts.push_back(lirra::EvalInstrument(opts.Instrument));
  if (iqc_) eopts.push_back(lirra::EvalInterQueryBuiltinCache(iqc_.get()));
  if (opts.Explain != ExplainMode::kOff) eopts.push_back(lirra::EvalQueryTracer(&tracer));
  eopts.push_back(cancel.Option());
  if (opts.Terms) eopts.push_back(lirra::EvalTermResults(&res.Terms));
  std::optional<Result<ResultSet>> rs;
  OnCallingThread([&] { rs.emplace(pq->Eval(ctx, eopts)); });
  if (!*rs) return fail(cancel.Failure(rs->error()));
  if (auto st = tracer.Failure(); !st) return fail(st.error());
  res.Rows = std::move(**rs);
  OSTREL_ASSIGN_OR_RETURN(res.Metrics, MetricsJSON(*metrics, opts));
  res.Explanation = Explain(tracer.Events(), opts.Explain, opts.Pretty);
  if (log_.Passes(logger::Level::kDebug)) {
    auto ev = log_.Debug();
    ev.Str("decisionID", res.DecisionID)
        .Str("query", logger::RedactedPrefix((*body)->String()))
        .Uint("query-size", query.size());
    logger::BoundedJSON(ev, "input", LoggedInput(input), logger::kMaxRequestDocumentBytes).Msg("query evaluated");
  }
  return res;
}

Result<CompileResult> Runtime::Compile(const Context& ctx, std::string_view query, const ast::TermPtr& input,
                                       const std::vector<std::string>& unknowns,
                                       const std::vector<std::string>& disable_inlining,
                                       const QueryOptions& opts) const {
  auto body = ValidateQuery(query);
  if (!body) return Unexpected(Wrap(body.error(), "failed to validate query"));
  auto metrics = pexo::metrics::New();
  BoundedTracer tracer(opts.AnswerCharge, opts.MaxAnswerBytes);
  auto compiler = std::const_pointer_cast<ast::Compiler>(GetCompiler());
  ReadyForQueries(*compiler);
  auto lopts = BaseOptions(compiler);
  lopts.push_back(lirra::ParsedQuery(**body));
  lopts.push_back(lirra::Metrics(metrics));
  lopts.push_back(lirra::Instrument(opts.Instrument));
  lopts.push_back(lirra::UnsafeBuiltins(UnsafeBuiltins()));
  lopts.push_back(lirra::Unknowns(unknowns));
  lopts.push_back(lirra::DisableInlining(disable_inlining));
  if (opts.Explain != ExplainMode::kOff) lopts.push_back(lirra::QueryTracer(&tracer));
  if (input) {
    auto native = ast::JSON(*input->value());
    if (!native) return Unexpected(Wrap(native.error(), "ast error"));
    lopts.push_back(lirra::Input(std::move(*native)));
  }
  auto q = lirra::New(lopts);
  CancelHandle cancel(*stopping_, ctx);
  Result<lirra::PreparedPartialQuery> pq = [&] {
    CompileContext cctx(stop_ctx_, ctx);
    return q->PrepareForPartial(cctx.ctx());
  }();
  if (!pq) {
    Error err = cancel.Failure(CompileFailure(pq.error()));
    if (Is(err, ErrEngineStopped())) return Unexpected(err);
    return Unexpected(Wrap(err, "ast error"));
  }
  std::optional<Result<lirra::PartialQueries>> partial;
  std::vector<lirra::EvalOption> eopts{lirra::EvalMetrics(metrics), lirra::EvalInstrument(opts.Instrument)};
  if (iqc_) eopts.push_back(lirra::EvalInterQueryBuiltinCache(iqc_.get()));
  if (opts.Explain != ExplainMode::kOff) eopts.push_back(lirra::EvalQueryTracer(&tracer));
  eopts.push_back(cancel.Option());
  OnEvalStack([&] { partial.emplace(pq->Partial(ctx, eopts)); });
  if (!*partial) return Unexpected(cancel.Failure(partial->error()));
  OSTREL_RETURN_IF_ERROR(tracer.Failure());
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
  if (opts.MaxAnswerBytes > 0 && static_cast<int64_t>(js.size()) > opts.MaxAnswerBytes) {
    return Unexpected(topdown::NewError(
        topdown::BudgetErr, nullptr, Format("the residue would take more than %s", ByteSizeText(opts.MaxAnswerBytes))));
  }
  if (opts.AnswerCharge != nullptr && !opts.AnswerCharge->Grow(static_cast<int64_t>(js.size()))) {
    return Unexpected(Errorf("%w: the residue would take more than the %s of memory left", ErrMemoryBudget(),
                             ByteSizeText(ProcessMemoryBudget().Available())));
  }
  out.Result = std::move(js);
  OSTREL_ASSIGN_OR_RETURN(out.Metrics, MetricsJSON(*metrics, opts));
  out.Explanation = Explain(tracer.Events(), opts.Explain, opts.Pretty);
  return out;
}

// --- listings --------------------------------------------------------------------------------------

Result<std::vector<PolicyV1>> Runtime::ListPolicies(const Context& ctx) const {
  auto compiler = GetCompiler();
  std::vector<PolicyV1> out;
  storage::TransactionParams params;
  OSTREL_RETURN_IF_ERROR(storage::Txn(ctx, *store_, params, [&](storage::Transaction& txn) -> Status {
    auto ids = store_->ListPolicies(ctx, txn);
    if (!ids) return Unexpected(Wrap(ids.error(), "failed to list policies"));
    for (const auto& id : *ids) {
      auto text = store_->GetPolicy(ctx, txn, id);
      if (!text) return Unexpected(Wrap(text.error(), "failed to get policy with ID [%s]", id));
      PolicyV1 p{id, *text, nullptr};
      if (auto it = compiler->Modules.find(id); it != compiler->Modules.end()) p.AST = it->second;
      out.push_back(std::move(p));
    }
    return OkStatus();
  }));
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

Result<ast::ModulePtr> Runtime::ParseStored(const Context& ctx, storage::Transaction& txn, const std::string& id,
                                            std::string_view read_context, std::string_view parse_context) const {
  auto text = store_->GetPolicy(ctx, txn, id);
  if (!text) return Unexpected(Wrap(text.error(), "%s", std::string(read_context)));
  ast::ParserOptions popts;
  popts.lirraVersion = lirra_version_;
  auto m = ast::ParseModuleWithOpts(id, *text, popts);
  if (!m) return Unexpected(Wrap(m.error(), "%s", std::string(parse_context)));
  return *m;
}

Result<std::string> Runtime::FirstRoot(const Context& ctx, const std::function<bool(std::string_view)>& want) const {
  std::string root;
  storage::TransactionParams params;
  OSTREL_RETURN_IF_ERROR(storage::Txn(ctx, *store_, params, [&](storage::Transaction& txn) -> Status {
    auto ids = store_->ListPolicies(ctx, txn);
    if (!ids) return Unexpected(Wrap(ids.error(), "error listing policies from storage"));
    for (const std::string& id : *ids) {
      if (!want(id)) continue;
      OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ParseStored(ctx, txn, id, "store.GetPolicy", "ast.ParseModule"));
      std::string pkg = PackagePath(*m);
      std::string first = pkg.substr(0, pkg.find('.'));
      if (!first.empty()) {
        root = first;
        return OkStatus();
      }
    }
    return OkStatus();
  }));
  return root;
}

Result<std::string> Runtime::GetPolicyRoot(const Context& ctx) const {
  return FirstRoot(ctx, [](std::string_view) { return true; });
}

Result<std::string> Runtime::GetPolicyRootForPath(const Context& ctx, std::string_view path) const {
  std::string want(path);
  if (!want.empty() && want[0] == '/') want.erase(0, 1);
  return FirstRoot(ctx, [&want](std::string_view id) {
    if (!id.empty() && id[0] == '/') id.remove_prefix(1);
    return id.substr(0, want.size()) == want;
  });
}

Result<std::vector<Policy>> Runtime::GetPolicyList(const Context& ctx, std::string_view,
                                                   const PathFilterFn& filter) const {
  if (!filter) return Unexpected(Error("path filter is nil"));
  std::vector<Policy> out;
  storage::TransactionParams params;
  OSTREL_RETURN_IF_ERROR(storage::Txn(ctx, *store_, params, [&](storage::Transaction& txn) -> Status {
    auto ids = store_->ListPolicies(ctx, txn);
    if (!ids) return Unexpected(Wrap(ids.error(), "error listing policies from storage"));
    for (const std::string& id : *ids) {
      OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ParseStored(ctx, txn, id, "store.GetPolicy", "ast.ParseModule"));
      std::string pkg = PackagePath(*m);
      if (filter(pkg)) out.push_back(Policy{std::move(pkg), id});
    }
    return OkStatus();
  }));
  return out;
}

Result<std::vector<PolicyItem>> Runtime::GetPolicies(const Context& ctx, std::string_view name) const {
  OSTREL_ASSIGN_OR_RETURN(auto list, GetPolicyList(ctx, name, [](std::string_view) { return true; }));
  std::vector<PolicyItem> out;
  for (const Policy& p : list) out.push_back(PolicyItem{p.PackageName, EncodeBase64(p.Location, Base64Alphabet::kURL)});
  std::stable_sort(out.begin(), out.end(), [](const PolicyItem& a, const PolicyItem& b) { return a.Name < b.Name; });
  return out;
}

Result<Module> Runtime::GetModule(const Context& ctx, std::string_view encoded_id) const {
  std::string id;
  if (!DecodeBase64(encoded_id, &id, Base64Alphabet::kURL)) id.clear();
  Module out;
  bool exists = true;
  storage::TransactionParams params;
  OSTREL_RETURN_IF_ERROR(storage::Txn(ctx, *store_, params, [&](storage::Transaction& txn) -> Status {
    auto m = ParseStored(ctx, txn, id, "failed to get policy", "parse module");
    if (!m) {
      if (!store_->GetPolicy(ctx, txn, id)) {
        exists = false;
        return OkStatus();
      }
      return Unexpected(m.error());
    }
    out.ID = EncodeBase64(id, Base64Alphabet::kURL);
    out.Name = PackagePath(**m);
    out.Content = *store_->GetPolicy(ctx, txn, id);
    for (const auto& rule : (*m)->Rules) {
      std::string name = rule->Head ? rule->Head->Name : std::string();
      out.Rules.push_back(name.rfind('$', 0) == 0 ? "_" : name);
    }
    return OkStatus();
  }));
  if (!exists) return Unexpected(Errorf("policy not found [%s]", id));
  return out;
}

Result<std::vector<BundleInfo>> Runtime::ListBundles(const Context& ctx) const {
  QueryOptions o;
  auto res = Query(ctx, "data.system.bundles[x]", nullptr, o);
  if (!res) return Unexpected(Wrap(res.error(), "query bundles"));
  std::vector<BundleInfo> out;
  for (const auto& row : res->Rows) {
    auto it = row.Bindings.find("x");
    if (it == row.Bindings.end() || it->second.kind() != util::Native::Kind::kString) {
      log_.Error().Msg("expected binding [x] not found");
      continue;
    }
    const std::string& name = it->second.text();
    BundleInfo b;
    b.Path = name.rfind("./", 0) == 0 ? name.substr(2) : name;
    b.ID = CalcBundleID(name);
    auto root = GetPolicyRootForPath(ctx, b.Path);
    if (!root) return Unexpected(Wrap(root.error(), "get policy name"));
    b.Name = *root;
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<PolicyItem>> Runtime::GetBundles(const Context& ctx) const {
  if (!engine_) return Unexpected(Error("PEXO instance not initialized"));
  if (!manager_) return Unexpected(Error("plugin manager not initialized"));
  auto bundles = ListBundles(ctx);
  if (!bundles) {
    if (topdown::IsCode(bundles.error(), topdown::CancelErr)) return std::vector<PolicyItem>{};
    return Unexpected(Wrap(bundles.error(), "get bundles"));
  }
  std::vector<PolicyItem> out;
  for (const auto& b : *bundles) out.push_back(PolicyItem{b.Name, b.ID});
  return out;
}

Result<BundleInfo> Runtime::GetBundleByID(const Context& ctx, std::string_view id) const {
  OSTREL_ASSIGN_OR_RETURN(auto bundles, ListBundles(ctx));
  for (auto& b : bundles) {
    if (b.ID == id) return std::move(b);
  }
  return Unexpected(Errorf("bundle for policy id not found [%s]", std::string(id)));
}

// --- local policy images ---------------------------------------------------------------------------

Result<std::string> WaitForPolicyTarball(const Context& ctx, const std::string& store_root, const std::string& name) {
  // The image store may still be writing the layout when the server starts next to it: a lookup that
  // fails is tried again until the store answers for the image, for at most a second.
  constexpr auto kSettleTime = std::chrono::seconds(1);
  constexpr auto kRetryInterval = std::chrono::milliseconds(50);
  const Clock::time_point give_up = Clock::now() + kSettleTime;
  for (;;) {
    Result<std::string> path = PolicyTarballPath(store_root, name);
    if (path || Clock::now() >= give_up) return path;
    if (ctx.WaitUntil(std::min(give_up, Clock::now() + kRetryInterval))) return path;
  }
}

Result<std::string> PolicyTarballPath(const std::string& store_root, const std::string& name) {
  namespace oci = pexo::download::oci;
  const std::string layout = (fs::path(store_root) / "policies-root").string();
  const std::string index_path = (fs::path(layout) / "index.json").string();
  std::error_code ec;
  if (!fs::exists(index_path, ec)) return Unexpected(Errorf("open %s: no such file or directory", index_path));
  if (fs::file_size(index_path, ec) == 0 && !ec) return Unexpected(Error("empty index.json file"));
  OSTREL_ASSIGN_OR_RETURN(auto store, oci::LayoutStore::OpenReadOnly(layout));
  OSTREL_ASSIGN_OR_RETURN(oci::Index index, store->ReadIndex());
  // The descriptor whose reference name equals the name wins; otherwise the first whose reference name
  // contains it, in index order.
  const oci::Descriptor* found = nullptr;
  const oci::Descriptor* partial = nullptr;
  for (const auto& d : index.Manifests) {
    if (d.MediaType != oci::kMediaTypeImageLayerGzip && d.MediaType != oci::kMediaTypeImageManifest) continue;
    auto it = d.Annotations.find(std::string(oci::kAnnotationRefName));
    const std::string ref = it == d.Annotations.end() ? std::string() : it->second;
    if (ref == name) {
      found = &d;
      break;
    }
    if (partial == nullptr && ref.find(name) != std::string::npos) partial = &d;
  }
  if (found == nullptr) found = partial;
  const std::string not_found = Format("could not find policy image %s with a supported media type ('%s' or '%s')",
                                       name, oci::kMediaTypeImageManifest, oci::kMediaTypeImageLayerGzip);
  if (found == nullptr || found->Digest.empty()) return Unexpected(Error(not_found));
  // Every blob is read through the store, which refuses digests that do not name a sha256 blob and
  // content that does not match its digest.
  oci::Descriptor layer = *found;
  if (found->MediaType == oci::kMediaTypeImageManifest) {
    OSTREL_ASSIGN_OR_RETURN(std::string text, store->Fetch(*found));
    OSTREL_ASSIGN_OR_RETURN(oci::Manifest manifest, oci::ParseManifest(text));
    if (manifest.Layers.size() != 1) return Unexpected(Error("unknown image type - incorrect number of layers"));
    layer = manifest.Layers.front();
  }
  OSTREL_RETURN_IF_ERROR(store->Fetch(layer));
  return store->BlobPath(layer.Digest);
}

}  // namespace ostrel::runtime
