#include <malloc.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/core/memory.h"
#include "internal/core/stack_runner.h"
#include "pexo/metrics/metrics.h"
#include "pexo/ast/policy_module.h"
#include "pexo/topdown/eval_internal.h"

namespace pexo::topdown {

namespace {

class cancel final : public Cancel {
 public:
  void RequestCancel() override { flag_.exchange(1); }
  bool Cancelled() const override { return flag_.load() != 0; }

 private:
  std::atomic<int32_t> flag_{0};
};

std::unordered_map<std::string, BuiltinFunc>& Registry() {
  static auto* r = new std::unordered_map<std::string, BuiltinFunc>();
  return *r;
}

// Changes with every registration of an implementation.
std::atomic<uint64_t> func_generation{0};

// Set while default implementations register: their registrations neither wait for the evaluator's
// own set nor replace an implementation already registered.
thread_local bool registering_defaults = false;

// The evaluator's own built-in, registered before any other implementation.
void EnsureDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    registering_defaults = true;
    RegisterBuiltinFunc("trace", TraceNote);
    registering_defaults = false;
  });
}

// The native stack an evaluation needs to reach kMaxEvalDepth. The stack-depth benchmarks measure
// about 3.5 KiB per nested rule evaluation and 8.8 KiB per nested call of a user function, which
// counts as kFuncCallDepth levels, in an optimised build; sanitizer builds take several times that.
// The size lets an ordinary 8 MiB thread evaluate in place. Under the thread sanitizer (3.5 KiB a rule
// level, 12 KiB a call) and the address sanitizer (8.5 KiB a rule level, 35 KiB a call, 2.3 KiB an
// expression of a long body) the budget also bounds the frames a long body nests (see EvalStackShort).
#if defined(PEXO_TOPDOWN_THREAD_SANITIZER)
constexpr size_t kBytesPerLevel = 8 * 1024;
#elif defined(PEXO_TOPDOWN_ADDRESS_SANITIZER)
constexpr size_t kBytesPerLevel = 40 * 1024;
#else
constexpr size_t kBytesPerLevel = 6 * 1024;
#endif
constexpr size_t kEvalStackBytes = size_t{kMaxEvalDepth} * kBytesPerLevel + (1u << 20);

// The free bytes an arena may keep at its top once large evaluations have run (ReleaseFreedMemory).
constexpr int kTrimThresholdBytes = 1 << 20;

// Runs fn on a thread whose stack is large enough for the deepest evaluation allowed, unless the
// room left on the calling thread's own stack already is.
ostrel::Status RunWithStack(ast::FnRef<ostrel::Status()> fn) {
  size_t room = ostrel::StackRoomLeft();
#if defined(PEXO_TOPDOWN_EVAL_STACK_FLOOR)
  // The outermost evaluation on a thread sets the floor its nested ones share; a nested one with less
  // than the budget above that floor moves to a thread of its own.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (tls_eval_stack_floor != 0) {
    room = here > tls_eval_stack_floor ? std::min<size_t>(room, here - tls_eval_stack_floor) : 0;
  }
  auto bounded = [&]() -> ostrel::Status {
    if (tls_eval_stack_floor != 0) return fn();
    tls_eval_stack_floor = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - kEvalStackBytes;
    ostrel::Status st = fn();
    tls_eval_stack_floor = 0;
    return st;
  };
#else
  auto& bounded = fn;
#endif
  if (room >= kEvalStackBytes) return bounded();
  ostrel::Status result = ostrel::OkStatus();
  if (!ostrel::RunWithStack(kEvalStackBytes, [&] { result = bounded(); })) {
    return ostrel::Unexpected(topdown::NewError(InternalErr, nullptr, "cannot start the evaluation thread"));
  }
  return result;
}

}  // namespace

void ReleaseFreedMemory(int64_t charged) {
  if (charged < kReleaseAfterBytes) return;
  // tcmalloc (the server's allocator) keeps freed pages in one page heap for every thread, where the
  // next evaluation takes them again: one pass off this thread a moment later gives back what is still
  // free then, however many evaluations end meanwhile, rather than one pass each under its lock.
  if (ostrel::RunsOnTcmalloc()) return ostrel::ReleaseFreeMemory();
  // The C library's allocator keeps the pages an evaluation freed for later allocations: inside its arenas until
  // they are trimmed, and at the top of each arena up to a threshold that it raises after large
  // frees (to tens of MiB), which trimming leaves alone outside the main arena. Once evaluations
  // this large run, a fixed threshold gives the top back on free and the trim the rest, so that a
  // server does not hold the peak of its largest evaluations for good.
  static const bool fixed = mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes) != 0;
  (void)fixed;
  ostrel::ReleaseFreeMemoryNow();
}

ostrel::Status RunOnEvalStack(ast::FnRef<ostrel::Status()> fn) {
  EnsureDefaults();
  return RunWithStack(fn);
}

std::shared_ptr<Cancel> NewCancel() { return std::make_shared<cancel>(); }

namespace {

class secureRandom final : public ByteReader {
 public:
  ostrel::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = getrandom(buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return ostrel::Unexpected(ostrel::Error(std::string("read random: ") + std::strerror(errno)));
    }
  }
};

}  // namespace

std::shared_ptr<ByteReader> SecureRandomSource() {
  static const std::shared_ptr<ByteReader> r = std::make_shared<secureRandom>();
  return r;
}

ostrel::Status ReadFull(ByteReader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    OSTREL_ASSIGN_OR_RETURN(size_t n, r.Read(buf.subspan(got)));
    if (n == 0) return ostrel::Unexpected(ostrel::Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += n;
  }
  return ostrel::OkStatus();
}

namespace {
const ostrel::ContextKey<EvalLimits> kEvalLimits{"pexo.topdown.EvalLimits"};
}  // namespace

ostrel::Context WithEvalLimits(const ostrel::Context& ctx, EvalLimits limits) {
  return ostrel::WithValue(ctx, kEvalLimits, limits);
}

const EvalLimits* EvalLimitsFrom(const ostrel::Context& ctx) { return ctx.Value(kEvalLimits); }

int64_t HeldBytes(const ast::Value& v) {
  switch (v.kind()) {
    case ast::ValueKind::kString:
      return kValueBytes + static_cast<int64_t>(v.As<ast::StringValue>()->text().size());
    case ast::ValueKind::kNumber:
      return kValueBytes + static_cast<int64_t>(v.As<ast::Number>()->text().size());
    case ast::ValueKind::kArray:
      return kValueBytes + static_cast<int64_t>(v.As<ast::Array>()->Len()) * kSlotBytes;
    case ast::ValueKind::kSet:
      return kValueBytes + static_cast<int64_t>(v.As<ast::Set>()->Len()) * 2 * kSlotBytes;
    case ast::ValueKind::kObject:
      return kValueBytes + static_cast<int64_t>(v.As<ast::Object>()->Len()) * 2 * kSlotBytes;
    default:
      return kValueBytes;
  }
}

ostrel::Error ValueBudgetError(const ValueBudget& b, ast::LocationPtr loc) {
  const bool values = b.ValuesOver();
  if (!values && b.MemoryRefused() && b.limits().Memory != nullptr) {
    return topdown::NewError(BudgetErr, std::move(loc),
                             "the server's memory for evaluations (" +
                                 ostrel::ByteSizeText(b.limits().Memory->limit()) +
                                 " for all at once) is spent; try again later",
                             &ostrel::ErrMemoryBudget());
  }
  return topdown::NewError(BudgetErr, std::move(loc),
                           "evaluation would build more than " +
                               std::to_string(values ? b.limits().MaxValues : b.limits().MaxBytes) +
                               (values ? " values" : " bytes"));
}

ostrel::Status BuiltinContext::TakeValues(int64_t n, int64_t bytes) const {
  if (Values == nullptr || Values->TakeForBuiltin(n, bytes)) return ostrel::OkStatus();
  return ostrel::Unexpected(NewHalt(ValueBudgetError(*Values, Location)));
}

ostrel::Status BuiltinContext::CachePut(std::string key, std::shared_ptr<void> value, int64_t bytes) const {
  if (Cache == nullptr) return ostrel::OkStatus();
  OSTREL_RETURN_IF_ERROR(TakeValues(0, kValueBytes + static_cast<int64_t>(key.size()) + bytes));
  Cache->Put(std::move(key), std::move(value));
  return ostrel::OkStatus();
}

const ast::TermPtr& BuiltinContext::Time() const {
  if (!time_ && TimeNs) time_ = ast::NewTerm(ast::NewInt64NumberValue(*TimeNs));
  return time_;
}

ostrel::Result<std::mt19937_64*> BuiltinContext::Rand() const {
  if (rand_) return rand_.get();
  if (Seed == nullptr) return ostrel::Unexpected(ostrel::Error("no random source"));
  std::array<uint8_t, 8> b{};
  OSTREL_RETURN_IF_ERROR(ReadFull(*Seed, b));
  uint64_t u = 0;
  for (uint8_t c : b) u = (u << 8) | c;
  // The seed is the signed integer the bytes spell; the generator takes its two's-complement bits.
  rand_ = std::make_shared<std::mt19937_64>(static_cast<uint64_t>(static_cast<int64_t>(u)));
  return rand_.get();
}

void EvaluatedRuleTracker::Record(const ast::Rule& r) {
  if (!as_) return;
  if (as_->HasLabels()) {
    if (!rules_.insert(&r).second) return;
  }
  auto [labels, key] = ast::MergedLabels(as_.get(), r);
  if (!labels || labels->map() == nullptr || labels->map()->empty()) return;
  if (!seen_.insert(key).second) return;
  Labels.push_back(std::move(*labels));
}

Query::ResolverNode* Query::ResolverNode::Child(const ast::Value& key) const {
  for (const auto& [k, n] : children) {
    if (ast::ValueEqual(*k, key)) return n.get();
  }
  return nullptr;
}

Query& Query::WithResolver(const ast::TermPtr& ref, std::shared_ptr<resolver::Resolver> r) {
  if (!external_) external_ = std::make_unique<ResolverNode>();
  ResolverNode* cur = external_.get();
  auto step = [&](const ast::TermPtr& t) {
    ResolverNode* next = cur->Child(*t->get());
    if (next == nullptr) {
      cur->children.emplace_back(t->value(), std::make_unique<ResolverNode>());
      next = cur->children.back().second.get();
    }
    cur = next;
  };
  if (const auto* rr = ref->get()->As<ast::Ref>()) {
    for (size_t i = 0; i < rr->size(); ++i) step((*rr)[i]);
  } else {
    step(ref);
  }
  cur->r = std::move(r);
  return *this;
}

// The defaults go in first, so that a function registered by the caller (a custom built-in or a
// replacement in a test) is never overwritten by them later.
void RegisterBuiltinFunc(std::string_view name, BuiltinFunc f) {
  if (registering_defaults) {
    if (!Registry().try_emplace(std::string(name), std::move(f)).second) return;
  } else {
    EnsureDefaults();
    Registry()[std::string(name)] = std::move(f);
  }
  func_generation.fetch_add(1, std::memory_order_release);
}

void RegisterDefaultBuiltins(void (*register_set)()) {
  EnsureDefaults();
  registering_defaults = true;
  register_set();
  registering_defaults = false;
}

uint64_t BuiltinFuncGeneration() {
  EnsureDefaults();
  return func_generation.load(std::memory_order_acquire);
}

const BuiltinFunc* GetBuiltinFunc(std::string_view name) {
  EnsureDefaults();
  auto& r = Registry();
  auto it = r.find(std::string(name));
  return it == r.end() ? nullptr : &it->second;
}

Query::Query(ast::Body query) : query_(std::make_shared<const ast::Body>(std::move(query))) {}

Query::Query(std::shared_ptr<const ast::Body> query) : query_(std::move(query)) {}

ostrel::Status Query::Iter(const ostrel::Context& ctx, const std::function<ostrel::Status(const QueryResult&)>& cb) {
  return IterSolutions(ctx, [&](Solution sol) -> ostrel::Status {
    QueryResult r;
    for (const SolutionBinding& b : sol) r.emplace(std::string(b.name), b.value);
    return cb(r);
  });
}

ostrel::Status Query::IterSolutions(const ostrel::Context& ctx, ast::FnRef<ostrel::Status(Solution)> cb) {
  if (compiler_ != nullptr && !compiler_->Errors.empty()) {
    return ostrel::Unexpected(topdown::NewError(InternalErr, nullptr, "compiler has errors"));
  }
  EnsureDefaults();
  SetUpDefaults();
  std::shared_ptr<metrics::Timer> timer;
  if (metrics_ != nullptr) {
    timer = metrics_->Timer("lirra_query_eval");
    timer->Start();
  }
  std::vector<ostrel::Error> recorded;
  int64_t charged = 0;
  ostrel::Status st = RunWithStack([&]() -> ostrel::Status {
    Evaluator ev(*this, ctx);
    ostrel::Status s = ev.Run([&]() -> ostrel::Status {
      SmallVec<SolutionBinding, 8> sol;
      ev.root().Iter([&](const ast::TermPtr& var, ast::TermPtr value) {
        sol.push_back(SolutionBinding{var->get()->As<ast::Var>()->name(), std::move(value)});
      });
      return cb(sol.span());
    });
    recorded = std::move(ev.builtinErrors());
    charged = ev.BytesCharged();
    return s;
  });
  ReleaseFreedMemory(charged);
  if (!recorded.empty()) {
    if (strictBuiltinErrors_) {
      if (timer) timer->Stop();
      return ostrel::Unexpected(recorded.front());
    }
    if (builtinErrorList_ != nullptr) {
      for (auto& e : recorded) builtinErrorList_->push_back(e);
    }
  }
  if (timer) timer->Stop();
  return st;
}

void Query::SetUpDefaults() {
  if (evaluated_ != nullptr && compiler_ != nullptr) evaluated_->WithAnnotationSet(compiler_->GetAnnotationSet());
  if (!seed_) seed_ = SecureRandomSource();
  if (!timeSet_) {
    time_ = std::chrono::system_clock::now();
    timeSet_ = true;
  }
}

ostrel::Result<QueryResultSet> Query::Run(const ostrel::Context& ctx) {
  QueryResultSet out;
  ostrel::Status st = Iter(ctx, [&](const QueryResult& r) {
    out.push_back(r);
    return ostrel::OkStatus();
  });
  if (!st) return ostrel::Unexpected(st.error());
  return out;
}

namespace {

ast::TermPtr MakeTree(std::span<const ast::TermPtr> path, ast::TermPtr value) {
  for (size_t i = path.size(); i-- > 0;) value = ast::ObjectTerm({ast::Item(path[i], value)});
  return value;
}

}  // namespace

ostrel::Result<ast::TermPtr> mergeTermWithValues(const ast::TermPtr& existing,
                                                 const std::vector<std::pair<ast::TermPtr, ast::TermPtr>>& pairs) {
  if (pairs.empty()) return existing;
  ast::TermPtr doc = existing;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const auto& [target, value0] = pairs[p];
    if (!ast::IsValidImportPath(target)) return ostrel::Unexpected(ostrel::Error("bad document path"));
    std::vector<ast::TermPtr> keys;
    if (const auto* r = target->get()->As<ast::Ref>()) {
      for (size_t i = 1; i < r->size(); ++i) keys.push_back((*r)[i]);
    }
    ast::TermPtr value = value0;
    for (size_t q = p + 1; q < pairs.size(); ++q) {
      const auto* later = pairs[q].first->get()->As<ast::Ref>();
      const auto* mine = target->get()->As<ast::Ref>();
      size_t mylen = mine ? mine->size() : 1;
      if (later && later->size() > mylen && (mine == nullptr || later->HasPrefix(*mine))) {
        value = value->Copy();
        break;
      }
    }
    if (keys.empty()) {
      doc = value;
      continue;
    }
    if (!doc || doc->get()->As<ast::Object>() == nullptr) {
      doc = MakeTree(keys, value);
      continue;
    }
    // Walk down through objects; the first missing or non-object child takes the rest as a tree.
    // Each object on the way is replaced by a full copy of its own, so nothing shared is changed.
    if (doc->get()->kind() != ast::ValueKind::kObject || p == 0) {
      doc = ast::NewTerm(doc->get()->As<ast::Object>()->Strict().Copy());
    }
    ast::Object* cur = doc->get()->As<ast::Object>();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + 1 == keys.size()) {
        cur->Insert(keys[i], value);
        break;
      }
      ast::TermPtr child = cur->Get(*keys[i]);
      ast::Object* co = child ? child->get()->As<ast::Object>() : nullptr;
      if (co == nullptr) {
        cur->Insert(keys[i], MakeTree(std::span<const ast::TermPtr>(keys).subspan(i + 1), value));
        break;
      }
      ast::TermPtr own = ast::NewTerm(co->Strict().Copy());
      cur->Insert(keys[i], own);
      cur = own->get()->As<ast::Object>();
    }
  }
  return doc;
}

}  // namespace pexo::topdown
