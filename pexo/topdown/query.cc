#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/core/stack_runner.h"
#include "pexo/ast/policy_module.h"
#include "pexo/topdown/eval_internal.h"

namespace pexo::topdown {

namespace detail {
// Registers the evaluator's own minimal built-in set (builtins/minimal.cc).
void RegisterMinimalBuiltins();
}  // namespace detail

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

// Set while the default built-ins register, so that their own registrations do not wait for themselves.
thread_local bool registering_defaults = false;

void EnsureDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    registering_defaults = true;
    detail::RegisterMinimalBuiltins();
    registering_defaults = false;
  });
}

// The native stack an evaluation needs to reach kMaxEvalDepth. The stack-depth benchmark measures
// about 4.6 KiB per nested rule evaluation in an optimised build; sanitizer builds take several
// times that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kBytesPerLevel = 40 * 1024;
#else
constexpr size_t kBytesPerLevel = 6 * 1024;
#endif
constexpr size_t kEvalStackBytes = size_t{kMaxEvalDepth} * kBytesPerLevel + (1u << 20);

// Runs fn on a thread whose stack is large enough for the deepest evaluation allowed, unless the
// room left on the calling thread's own stack already is.
ostrel::Status RunWithStack(ast::FnRef<ostrel::Status()> fn) {
  if (ostrel::StackRoomLeft() >= kEvalStackBytes) return fn();
  ostrel::Status result = ostrel::OkStatus();
  if (!ostrel::RunWithStack(kEvalStackBytes, [&] { result = fn(); })) {
    return ostrel::Unexpected(topdown::NewError(InternalErr, nullptr, "cannot start the evaluation thread"));
  }
  return result;
}

}  // namespace

ostrel::Status RunOnEvalStack(ast::FnRef<ostrel::Status()> fn) {
  EnsureDefaults();
  return RunWithStack(fn);
}

std::shared_ptr<Cancel> NewCancel() { return std::make_shared<cancel>(); }

// The defaults go in first, so that a function registered by the caller (a custom built-in or a
// replacement in a test) is never overwritten by them later.
void RegisterBuiltinFunc(std::string_view name, BuiltinFunc f) {
  if (!registering_defaults) EnsureDefaults();
  Registry()[std::string(name)] = std::move(f);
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
  if (compiler_ != nullptr && !compiler_->Errors.empty()) {
    return ostrel::Unexpected(topdown::NewError(InternalErr, nullptr, "compiler has errors"));
  }
  EnsureDefaults();
  if (!timeSet_) {
    time_ = std::chrono::system_clock::now();
    timeSet_ = true;
  }
  std::vector<ostrel::Error> recorded;
  ostrel::Status st = RunWithStack([&]() -> ostrel::Status {
    Evaluator ev(*this, ctx);
    ostrel::Status s = ev.Run([&]() -> ostrel::Status {
      QueryResult r;
      ev.root().Iter([&](const ast::TermPtr& var, ast::TermPtr value) {
        r.emplace(std::string(var->get()->As<ast::Var>()->name()), std::move(value));
      });
      return cb(r);
    });
    recorded = std::move(ev.builtinErrors());
    return s;
  });
  if (!recorded.empty()) {
    if (strictBuiltinErrors_) return ostrel::Unexpected(recorded.front());
    if (builtinErrorList_ != nullptr) {
      for (auto& e : recorded) builtinErrorList_->push_back(e);
    }
  }
  return st;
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
