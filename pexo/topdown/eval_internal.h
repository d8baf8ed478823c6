#pragma once
// The evaluation of one query run: the state shared by every context of the run and the operations
// of the step loop, unification, references, documents, rules, calls, with modifiers, comprehensions,
// every and negation.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pexo/ast/rule_index.h"
#include "pexo/ast/rule_tree.h"
#include "pexo/ast/varset.h"
#include "pexo/ast/visitor.h"
#include "pexo/topdown/bindings.h"
#include "pexo/topdown/topdown.h"

namespace pexo::topdown {

using Cont = ast::FnRef<ostrel::Status()>;

// A short list of terms kept inline (operands of one call), spilling to the heap past 8.
class TermStack {
 public:
  void push_back(ast::TermPtr t) {
    if (n_ < inline_.size()) {
      inline_[n_++] = std::move(t);
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(std::move(t));
    ++n_;
  }
  void pop_back() {
    --n_;
    if (!heap_.empty()) {
      heap_.pop_back();
      if (n_ == inline_.size()) heap_.clear();
    } else {
      inline_[n_] = nullptr;
    }
  }
  size_t size() const { return n_; }
  std::span<const ast::TermPtr> span() const {
    return heap_.empty() ? std::span<const ast::TermPtr>(inline_.data(), n_) : std::span<const ast::TermPtr>(heap_);
  }
  const ast::TermPtr& operator[](size_t i) const { return span()[i]; }

 private:
  std::array<ast::TermPtr, 8> inline_;
  std::vector<ast::TermPtr> heap_;
  size_t n_ = 0;
};
using ValCont = ast::FnRef<ostrel::Status(const ast::TermPtr&)>;

// Runs fn on a stack deep enough for the evaluation depth limit (see query.cc).
ostrel::Status RunOnEvalStack(ast::FnRef<ostrel::Status()> fn);

class PartialEvaluator;

class Evaluator {
 public:
  Evaluator(Query& q, const ostrel::Context& ctx);
  // Runs the query body; k is called once per solution with the root bindings in place.
  ostrel::Status Run(Cont k);
  Bindings& root() { return root_; }
  std::vector<ostrel::Error>& builtinErrors() { return builtinErrors_; }

  // Pieces the rule index's resolver uses.
  ostrel::Result<ast::ValuePtr> ResolveRef(const ast::Ref& ref);

 private:
  // Partial evaluation borrows the storage reads, the built-in context and the checks.
  friend class PartialEvaluator;
  ostrel::Status EvalBody(const ast::Body& body, size_t i, Bindings* b, Cont k);
  ostrel::Status EvalExpr(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalExprNoWith(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalExprTerms(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalNot(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalWith(const ast::Expr& e, Bindings* b, Cont k);
  ostrel::Status EvalEvery(const ast::Every& ev, Bindings* b, Cont k);
  // Whether the body has at least one solution (bindings restored afterwards).
  ostrel::Result<bool> FindOne(const ast::Body& body, Bindings* b);

  ostrel::Status Unify(const ast::TermPtr& a, Bindings* ab, const ast::TermPtr& c, Bindings* cb, Cont k);
  ostrel::Status UnifyArrays(const ast::Array& a, Bindings* ab, const ast::Array& c, Bindings* cb, size_t i, Cont k);
  ostrel::Status UnifyObjects(const ast::Object& a, Bindings* ab, const ast::Object& c, Bindings* cb,
                              const std::vector<ast::TermPtr>& keys, size_t i, Cont k);

  // Evaluates a term into values: references, calls and comprehensions inside it are evaluated,
  // bound variables plugged; unbound variables stay.
  ostrel::Status EvalTerm(const ast::TermPtr& t, Bindings* b, ValCont k);
  template <class List>
  ostrel::Status EvalTermList(const ast::TermPtr* terms, size_t n, size_t i, Bindings* b, List& out, Cont k);
  bool NeedsEval(const ast::Value& v) const;
  ostrel::Status EvalComprehension(const ast::TermPtr& t, Bindings* b, ValCont k);
  // The comprehension's collection for the current values of its index keys, from the cache of
  // this scope (built on first use by one evaluation of the body with the keys left free). None when
  // the comprehension has no index, its keys are not all bound, or no solution has those key values.
  ostrel::Result<ast::TermPtr> IndexedComprehension(const ast::TermPtr& t, Bindings* b);

  ostrel::Status EvalRef(const ast::Ref& ref, Bindings* b, ValCont k);
  ostrel::Status WalkRef(const ast::TermPtr& cur, const ast::Ref& ref, size_t pos, Bindings* b, ValCont k);
  ostrel::Status EvalTree(const ast::Ref& ref, size_t pos, const ast::TreeNode* node, Bindings* b,
                          std::vector<ast::TermPtr>& prefix, ValCont k);
  // Candidate keys of a document for enumeration, in walk order.
  void DocKeys(const ast::Value& doc, std::vector<ast::TermPtr>& out) const;

  ostrel::Result<ast::TermPtr> ReadBase(const std::vector<ast::TermPtr>& prefix);
  // What the mounted resolvers say about a base document: nothing (no mount on the path), the
  // answer of the resolver mounted at or above it, or the document built from the mounts below it.
  struct ExternalRead {
    enum Kind { kNone, kResolved, kAbove } kind;
    ast::TermPtr value;
  };
  ostrel::Result<ExternalRead> ResolveExternal(const std::vector<ast::TermPtr>& prefix);
  ostrel::Result<ast::TermPtr> CallResolver(const Query::ResolverNode& node, std::span<const ast::TermPtr> ref);
  ostrel::Result<ast::TermPtr> MakeResolverTree(const Query::ResolverNode& node, std::vector<ast::TermPtr>& path);
  ostrel::Result<ast::TermPtr> Extent(const ast::TreeNode* node, std::vector<ast::TermPtr>& prefix);
  ostrel::Result<ast::TermPtr> VirtualDoc(const ast::TreeNode* node, std::vector<ast::TermPtr>& prefix);
  ostrel::Result<ast::TermPtr> BuildDoc(const ast::TreeNode* node, size_t depth);
  // The report of a complete rule's conflict: every different value with its rule's location.
  ostrel::Error CollectConflicts(const ostrel::Error& err, const ast::IndexResult& ir, size_t depth);
  ostrel::Result<ast::IndexResult> LookupRules(const ast::TreeNode* node, bool useIndex);
  // Applies the `with` data replacements strictly below the prefix to doc.
  ostrel::Result<ast::TermPtr> OverridesBelow(const std::vector<ast::TermPtr>& prefix, ast::TermPtr doc);
  const ast::TermPtr* OverrideAt(const std::vector<ast::TermPtr>& prefix) const;

  ostrel::Status EvalCall(const std::vector<ast::TermPtr>& terms, Bindings* b, Cont k);
  ostrel::Status EvalCallOp(const ast::Ref& op, std::span<const ast::TermPtr> operands, const ast::LocationPtr& loc,
                            Bindings* b, Cont k, bool mocks);
  ostrel::Status EvalFunc(const ast::TreeNode* node, const ast::Ref& op, std::span<const ast::TermPtr> operands,
                          Bindings* b, Cont k);
  ostrel::Status EvalBuiltin(const std::string& name, const ast::Builtin* decl, const BuiltinFunc* fn,
                             std::span<const ast::TermPtr> operands, const ast::LocationPtr& loc, Bindings* b, Cont k);
  ostrel::Status Output(const ast::TermPtr* out, Bindings* b, const ast::TermPtr& value, Cont k);
  ostrel::Status CheckCancel() const;
  ostrel::Error DepthError(const ast::LocationPtr& loc) const;

  using TraceNode = std::variant<std::monostate, const ast::Rule*, const ast::Body*, const ast::Expr*>;
  void Trace(std::string_view op, TraceNode node, const ast::LocationPtr& loc, std::string msg = {},
             ast::TermPtr ref = nullptr);
  ostrel::Status EvalBodyTraced(const ast::Body& body, size_t i, Bindings* b, Cont k);
  // Enters a new evaluation context (a rule body) for tracing; returns the caller's id.
  uint64_t EnterContext(uint64_t id);

  struct DataOverride {
    std::vector<ast::TermPtr> path;  // the target's keys after `data`
    ast::TermPtr value;
  };

  Query& q_;
  ostrel::Context ctx_;
  const ast::Compiler* compiler_;
  Bindings root_;
  uint64_t nextID_ = 1;
  int depth_ = 0;
  ast::TermPtr input_;
  std::vector<DataOverride> dataOverrides_;
  std::unordered_map<std::string, ast::TermPtr> mocks_;
  std::unordered_map<const ast::TreeNode*, ast::TermPtr> vcache_;  // a null term: undefined
  std::unordered_map<std::string, ast::TermPtr> fcache_;           // function results by call text
  std::unordered_map<std::string, ast::TermPtr> baseCache_;
  // Indexed comprehensions of the current scope: per comprehension term object, its collections by
  // key values. An unusable tree (the body's elements depend on more than the keys) is empty and
  // marked so.
  struct KeyHash {
    size_t operator()(const std::vector<ast::TermPtr>& k) const {
      uint64_t h = 1469598103934665603ull;
      for (const auto& t : k) h = (h ^ static_cast<uint64_t>(t->get()->Hash())) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  struct KeyEq {
    bool operator()(const std::vector<ast::TermPtr>& a, const std::vector<ast::TermPtr>& c) const {
      if (a.size() != c.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!ast::ValueEqual(*a[i]->get(), *c[i]->get())) return false;
      }
      return true;
    }
  };
  struct CompGroup {
    ast::TermPtr value;
    bool conflict = false;  // the group's object comprehension produced one key with two values
  };
  struct CompTree {
    bool usable = true;
    std::unordered_map<std::vector<ast::TermPtr>, CompGroup, KeyHash, KeyEq> groups;
  };
  std::unordered_map<const ast::Term*, CompTree> ccache_;
  std::vector<ostrel::Error> builtinErrors_;
  builtins::Cache bcache_;
  BuiltinContext bctx_;
  bool trace_ = false;
  bool stackTraces_ = false;
  // The expression each open context evaluates, for stack traces.
  std::unordered_map<uint64_t, const ast::Expr*> curExpr_;
  std::unordered_map<uint64_t, Bindings*> curBindings_;
  // The expression's source text with the values of its bound variables written in, or empty.
  std::string ResolvedText(const ast::Expr& e, Bindings* b) const;
  ostrel::Error AttachStackTrace(const ostrel::Error& err) const;
  uint64_t curQid_ = 0;
  std::unordered_map<uint64_t, uint64_t> parents_;
  ast::LocationPtr lastLoc_;
};

}  // namespace pexo::topdown
