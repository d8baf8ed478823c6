// With modifiers: the replacements of input, data and functions installed for one expression.
#include "pexo/ast/type_env.h"
#include "pexo/topdown/eval_internal.h"
#include "pexo/types/types.h"

namespace pexo::topdown {
namespace {

using ast::TermPtr;
using ostrel::Status;

}  // namespace

Status Evaluator::EvalWith(const ast::Expr& e, Bindings* b, Cont k) {
  std::vector<std::pair<TermPtr, TermPtr>> inputPairs;
  std::vector<DataOverride> dataPairs;
  std::vector<std::pair<std::string, TermPtr>> mockPairs;
  for (const ast::WithPtr& w : e.With) {
    // The value is fixed when the expression is entered: the compiler lifted every value that needs
    // evaluation into an equality before the expression, so what is left is plugged, never evaluated.
    // A reference left here names a function, which replaces the target by being called in its place.
    TermPtr value = Plug(w->Value, b);
    const TermPtr& target = w->Target;
    const ast::Value* tv = target->get();
    const ast::Ref* tref = tv->As<ast::Ref>();
    std::string_view head;
    if (const auto* v = tv->As<ast::Var>()) head = v->name();
    if (tref && !tref->empty()) {
      if (const auto* hv = (*tref)[0]->get()->As<ast::Var>()) head = hv->name();
    }
    bool isFunc = false;
    if (tref && compiler_ && compiler_->TypeEnv) {
      if (auto t = compiler_->TypeEnv->GetByRef(*tref))
        isFunc = dynamic_cast<const types::Function*>(t.get()) != nullptr;
    }
    if (!isFunc && head == "input") {
      inputPairs.emplace_back(target, value);
    } else if (!isFunc && head == "data") {
      DataOverride o;
      if (tref) {
        for (size_t i = 1; i < tref->size(); ++i) o.path.push_back((*tref)[i]);
      }
      o.value = value;
      dataPairs.push_back(std::move(o));
    } else {
      mockPairs.emplace_back(tref ? tref->String() : tv->String(), value);
    }
  }
  TermPtr newInput = input_;
  if (!inputPairs.empty()) {
    ostrel::Result<TermPtr> merged = mergeTermWithValues(input_, inputPairs);
    if (!merged) return ostrel::Unexpected(topdown::NewError(ConflictErr, e.Location, merged.error().message()));
    newInput = *merged;
  }
  // Install the replacements for this expression only; the rest of the query runs without them.
  struct Saved {
    TermPtr input;
    size_t overrides;
    std::unordered_map<std::string, TermPtr> mocks;
    PtrMap<ast::TreeNode, TermPtr> vcache;
    std::unordered_map<std::string, TermPtr> fcache;
    std::unordered_map<const ast::Term*, CompTree> ccache;
  };
  auto install = [&](Saved& s) {
    s.input = input_;
    s.overrides = dataOverrides_.size();
    input_ = newInput;
    for (const DataOverride& o : dataPairs) dataOverrides_.push_back(o);
    s.mocks = mocks_;
    for (auto& [n, v] : mockPairs) mocks_[n] = v;
    s.vcache = std::move(vcache_);
    vcache_.clear();
    s.fcache = std::move(fcache_);
    fcache_.clear();
    s.ccache = std::move(ccache_);
    ccache_.clear();
  };
  auto restore = [&](Saved& s) {
    input_ = s.input;
    dataOverrides_.resize(s.overrides);
    mocks_ = std::move(s.mocks);
    vcache_ = std::move(s.vcache);
    fcache_ = std::move(s.fcache);
    ccache_ = std::move(s.ccache);
  };
  Saved outer;
  install(outer);
  Status st = EvalExprNoWith(e, b, [&]() -> Status {
    Saved inner;
    // Back to the caller's state for the continuation, then in again.
    inner.input = input_;
    inner.overrides = dataOverrides_.size();
    std::vector<DataOverride> mine(dataOverrides_.begin() + static_cast<ptrdiff_t>(outer.overrides),
                                   dataOverrides_.end());
    inner.mocks = std::move(mocks_);
    inner.vcache = std::move(vcache_);
    inner.fcache = std::move(fcache_);
    inner.ccache = std::move(ccache_);
    input_ = outer.input;
    dataOverrides_.resize(outer.overrides);
    mocks_ = outer.mocks;
    vcache_ = std::move(outer.vcache);
    fcache_ = std::move(outer.fcache);
    ccache_ = std::move(outer.ccache);
    Status s = k();
    outer.vcache = std::move(vcache_);
    outer.fcache = std::move(fcache_);
    outer.ccache = std::move(ccache_);
    input_ = inner.input;
    for (auto& o : mine) dataOverrides_.push_back(std::move(o));
    mocks_ = std::move(inner.mocks);
    vcache_ = std::move(inner.vcache);
    fcache_ = std::move(inner.fcache);
    ccache_ = std::move(inner.ccache);
    return s;
  });
  restore(outer);
  return st;
}

}  // namespace pexo::topdown
