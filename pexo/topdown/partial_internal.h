#pragma once
// Partial evaluation: the evaluation of a query while some references or variables are unknown.
// Whatever depends on an unknown is saved instead of evaluated; the saved expressions of each
// successful path form one residual query, and rules generated on the way form support modules.
//
// The evaluator here is the partial counterpart of Evaluator (eval_internal.h): it keeps one record per
// evaluation context (query body, position, bindings, query id), because the residual output names
// contexts by their ids (namespaced variables, negation support rules). It borrows the full
// evaluator's storage reads and built-in context.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pexo/ast/rule_index.h"
#include "pexo/ast/rule_tree.h"
#include "pexo/ast/varset.h"
#include "pexo/topdown/bindings.h"
#include "pexo/topdown/copypropagation/copypropagation.h"
#include "pexo/topdown/eval_internal.h"

namespace pexo::topdown {

using ostrel::Status;
using UIter = Cont;

// Small helpers shared by the partial-evaluation sources.
namespace partial_detail {
inline bool IsVarNamed(const ast::Term& t, std::string_view name) {
  const auto* v = t.get()->As<ast::Var>();
  return v != nullptr && v->name() == name;
}
// Whether a call's terms are an equality: the operator is the one-variable reference `eq`.
inline bool IsEqCall(const std::vector<ast::TermPtr>& call) {
  if (call.size() != 3) return false;
  const auto* op = call[0]->get()->As<ast::Ref>();
  return op != nullptr && op->size() == 1 && IsVarNamed(*(*op)[0], "eq");
}
inline bool IsFalse(const ast::Value& v) {
  const auto* b = v.As<ast::Boolean>();
  return b != nullptr && !b->value();
}
inline ast::TermPtr ShareTerm(const ast::Term& t) { return ast::TermPtr::Share(const_cast<ast::Term*>(&t)); }
inline ast::ExprPtr EqExpr(ast::TermPtr a, ast::TermPtr b) {
  return ast::NewExpr(std::vector<ast::TermPtr>{ast::RefTerm({ast::VarTerm("eq")}), std::move(a), std::move(b)});
}
inline ast::TermPtr PathTerm(std::span<const ast::TermPtr> terms) { return ast::RefTerm(ast::TermList(terms)); }
}  // namespace partial_detail

// Hashing and equality of key lists by value.
struct TermListHash {
  size_t operator()(const std::vector<ast::TermPtr>& k) const {
    uint64_t h = 1469598103934665603ull;
    for (const auto& t : k) h = (h ^ static_cast<uint64_t>(t->get()->Hash())) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
struct TermListEq {
  bool operator()(const std::vector<ast::TermPtr>& a, const std::vector<ast::TermPtr>& c) const {
    if (a.size() != c.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!ast::ValueEqual(*a[i]->get(), *c[i]->get())) return false;
    }
    return true;
  }
};

// The indexed-comprehension cache of a context: per comprehension term object, its collections by
// the values of the index keys; one scope per `with` level.
struct CompCache {
  struct Group {
    ast::TermPtr value;
    bool conflict = false;  // an object comprehension gave one key two values in this group
  };
  struct Tree {
    std::unordered_map<std::vector<ast::TermPtr>, Group, TermListHash, TermListEq> groups;
  };
  std::vector<std::unordered_map<const ast::Term*, Tree>> scopes{1};
};

// One evaluation context: a body, the position in it, its bindings and its query id.
struct PCtx {
  const ast::Body* query = nullptr;
  size_t index = 0;
  uint64_t id = 0;
  PCtx* parent = nullptr;
  Bindings* b = nullptr;
  bool findOne = false;
  bool defined = false;
  int64_t genvarid = 0;
  int64_t everyUnrollDiv = 0;
  ast::TermPtr input;  // as replaced by `with`
  ast::TermPtr data;   // the `with` replacement of data, or none
  ast::LocationPtr traceLast;
  std::shared_ptr<CompCache> ccache;  // made on first use; children made afterwards share it

  const ast::Expr* cur() const { return index < query->size() ? (*query)[index].get() : nullptr; }
};
using PIter = ast::FnRef<Status(PCtx&)>;

// The virtual-document cache: a trie of key terms with one root per `with` scope. The last term of a
// key may be a key scope: it stands for the non-ground rest of a reference and matches another key
// scope of the same shape (variables match any variable).
class VirtualCache {
 public:
  struct Key {
    ast::TermPtr term;                // a plain key term, or
    std::vector<ast::TermPtr> scope;  // the terms of a key scope (term is null)
    bool isScope() const { return term == nullptr; }
  };
  using Path = std::vector<Key>;
  struct Hit {
    ast::TermPtr value;
    bool undefined = false;
  };
  VirtualCache() { push(); }
  void push();
  void pop() { scopes_.pop_back(); }
  Hit get(const Path& key) const;
  void put(const Path& key, ast::TermPtr value);  // none: recorded as undefined

  // The text of a key scope: "<_,1>" for a variable and a number.
  static std::string ScopeString(const std::vector<ast::TermPtr>& scope);

 private:
  struct Node;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct KeyEq {
    bool operator()(const Key& a, const Key& c) const;
  };
  struct Node {
    ast::TermPtr value;
    bool undefined = false;
    std::unique_ptr<std::unordered_map<Key, std::unique_ptr<Node>, KeyHash, KeyEq>> children;
  };
  std::vector<std::unique_ptr<Node>> scopes_;
};

class PartialEvaluator {
 public:
  PartialEvaluator(Query& q, Evaluator& ev, const ostrel::Context& ctx);

  // Evaluates the query; k is called once per solution with the root context.
  Status Run(PIter k);

  // The partial-evaluation state (shared by every context of the run).
  struct SaveSetElem {
    std::vector<ast::Rc<ast::Ref>> refs;
    std::vector<ast::TermPtr> vars;
    Bindings* b = nullptr;  // the namespace in which vars are unknown
  };
  struct SaveElem {
    ast::ExprPtr expr;
    Bindings* b1 = nullptr;  // plugs the left operand of an equality and every term of other expressions
    Bindings* b2 = nullptr;  // plugs the right operand of an equality
  };
  using SaveGroup = std::vector<SaveElem>;
  struct DisableFrame {
    bool internal = false;
    std::vector<ast::Rc<ast::Ref>> refs;
    std::string var;  // a variable that must not be inlined, or empty
  };

  Bindings& root() { return root_; }
  PCtx& rootCtx() { return rootCtx_; }
  std::vector<SaveGroup>& saveStack() { return saveStack_; }
  std::map<std::string, ast::ModulePtr>& support() { return support_; }
  // A group as a body, plugged into the caller's namespace (the body `true` for an empty group).
  ast::Body PlugGroup(const SaveGroup& g, Bindings* caller);
  ast::ExprPtr PlugElem(const SaveElem& e, Bindings* caller);
  void Configure(std::vector<ast::TermPtr> unknowns, std::string ns);
  bool PassesTypeCheck(const ast::Body& body) const;
  ast::Body ApplyCopyPropagation(copypropagation::CopyPropagator& cp, const ast::Body& body);

  // Plugs a term with its bindings; variables left unbound are renamed for the caller (name followed
  // by the id of their bindings) unless caller is null or is b itself.
  static ast::TermPtr PlugNS(const ast::TermPtr& t, Bindings* b, Bindings* caller);
  // An unbound variable as it reads for the caller.
  static ast::TermPtr NamespaceVar(const ast::TermPtr& t, Bindings* b, Bindings* caller);

 private:
  // Contexts.
  PCtx Closure(PCtx& parent, const ast::Body* body);
  PCtx Full(PCtx& parent, const ast::Body* body, Bindings* b);
  struct DepthGuard;
  Status EnterDepth(const ast::LocationPtr& loc);
  void LeaveDepth() { --depth_; }

  // Tracing.
  using Node = std::variant<std::monostate, const ast::Rule*, const ast::Body*, const ast::Expr*>;
  void Trace(PCtx& c, std::string_view op, Node node, std::string msg = {}, ast::TermPtr ref = nullptr,
             std::shared_ptr<const void> owned = nullptr);
  void TraceUnify(PCtx& c, const ast::TermPtr& a, const ast::TermPtr& b);

  // The step loop.
  Status EvalExpr(PCtx& c, PIter k);
  Status EvalStep(PCtx& c, PIter k, bool advance);
  Status Cont(PCtx& c, PIter k, bool advance);
  Status EvalNot(PCtx& c, PIter k);
  Status SetupAndEvalNotPartial(PCtx& c, PIter k);
  ast::TermPtr GenVar(PCtx& c, std::string_view suffix) const;

  // Unknown tests.
  bool Unknown(ast::NodeRef node, Bindings* b);
  bool UnknownTerm(const ast::TermPtr& t, Bindings* b) { return Unknown(ast::NodeRef(*t), b); }
  bool UnknownBody(const ast::Body& body, Bindings* b);
  bool SaveRequired(ast::NodeRef node, Bindings* b, bool rec);
  bool AnyRuleFromTree(const ast::TreeNode* node, const ast::Ref& ref, size_t pos, Bindings* b);
  bool AnyRuleDescendant(const ast::TreeNode* node, bool checkSelf, Bindings* b);
  bool RulesNeedSaving(const ast::TreeNode* node, Bindings* b);
  bool IgnoreExprDuringPartial(const ast::Expr& e) const;

  // The save set.
  bool Contains(const ast::TermPtr& t, Bindings* b);
  bool ContainsRecursive(const ast::TermPtr& t, Bindings* b);
  bool ContainsRecursiveInner(const ast::TermPtr& t, Bindings* b, int depth);
  bool ContainsOverlapping(const ast::TermPtr& t, Bindings* b);
  bool Covers(const ast::Ref& ref) const;
  std::vector<ast::TermPtr> Keys(const ast::Ref& ref) const;
  ast::VarSet SavedVars(Bindings* caller);
  void PushSaveSet(const std::vector<ast::TermPtr>& terms, Bindings* b);

  // The inlining control.
  bool DisabledRef(const ast::Ref& r, bool ignoreInternal) const;
  bool DisabledVar(std::string_view v, bool ignoreInternal) const;
  bool Disabled(const ast::Value& v, bool ignoreInternal) const;

  // Support modules.
  struct Split {
    ast::TermPtr pkg;
    std::vector<ast::TermPtr> rule;
  };
  static Split SplitPackageAndRule(const ast::Ref& path);
  bool SupportExists(const ast::Ref& path) const;
  void InsertSupport(const ast::Ref& path, ast::RulePtr rule);
  void InsertSupportByPkg(const ast::TermPtr& pkg, ast::RulePtr rule);
  ast::Rc<ast::Ref> NamespaceRef(const ast::Ref& r) const;

  // Saving.
  using SavePairs = std::vector<std::pair<ast::TermPtr, Bindings*>>;
  void SavePush(PCtx& c, const ast::ExprPtr& expr, Bindings* b1, Bindings* b2, const SavePairs& pairs);
  void SavePop(size_t npairs);
  Status SaveExpr(PCtx& c, const ast::ExprPtr& expr, Bindings* b, UIter k);
  Status SaveExprMarkUnknowns(PCtx& c, const ast::ExprPtr& expr, Bindings* b, UIter k);
  Status SaveUnify(PCtx& c, const ast::TermPtr& a, const ast::TermPtr& b, Bindings* ba, Bindings* bb, UIter k);
  Status SaveCall(PCtx& c, int declArgs, const std::vector<ast::TermPtr>& terms, UIter k);
  Status SaveInlinedNegatedExprs(PCtx& c, const std::vector<ast::ExprPtr>& exprs, UIter k);
  void SavePairsFromTerm(const ast::TermPtr& t, Bindings* b, SavePairs& out, int depth = 0);
  void SavePairsFromExpr(int n, const ast::Expr& e, Bindings* b, SavePairs& out);
  std::vector<ast::WithPtr> UpdateSavedMocks(const std::vector<ast::WithPtr>& withs) const;
  ostrel::Result<int> DeclArgsLen(const ast::Expr& e);

  // Negation.
  using ComplementFn = ast::FnRef<std::vector<ast::ExprPtr>(const ast::ExprPtr&)>;
  using TermsFn = ast::FnRef<ast::ExprTerms(ast::ExprTerms)>;
  Status EvalNotPartial(PCtx& c, const ast::Expr& x, const ast::Body& query, ComplementFn complement, TermsFn terms,
                        UIter k);
  Status EvalNotPartialSupport(PCtx& c, uint64_t childID, const ast::Expr& x, TermsFn terms, const ast::VarSet& saved,
                               const std::vector<ast::Body>& bodies, UIter k);
  Status EvalNotBlock(PCtx& c, const ast::Expr& e, const ast::Not& n, UIter k);
  Status EvalNotBlockPartial(PCtx& c, const ast::Expr& e, const ast::Not& n, UIter k);
  Status EvalLogical(PCtx& c, const ast::Expr& e, const ast::Body& lhs, const ast::Body& rhs, bool isAnd, UIter k);
  ostrel::Result<bool> EvalLogicalOperand(PCtx& c, const ast::Body& body);

  // Plugging residual bodies.
  ostrel::Result<ast::Body> PlugBody(PCtx& c, const ast::Body& body);
  ostrel::Result<ast::TermPtr> PlugTerm(PCtx& c, const ast::TermPtr& t);
  ostrel::Result<ast::TermPtr> AmendComprehension(PCtx& c, const ast::TermPtr& t, Bindings* b);

  // Unification.
  Status Unify(PCtx& c, const ast::TermPtr& a, const ast::TermPtr& b, Bindings* b1, Bindings* b2, UIter k);
  Status UnifyValues(PCtx& c, const ast::TermPtr& a, const ast::TermPtr& b, Bindings* b1, Bindings* b2, UIter k);
  Status UnifyArrays(PCtx& c, const ast::Array& a, const ast::Array& b, Bindings* b1, Bindings* b2, size_t p, UIter k);
  Status UnifyObjects(PCtx& c, const ast::Object& a, const ast::Object& b, Bindings* b1, Bindings* b2, UIter k);
  Status UnifyTerms(PCtx& c, std::span<const ast::TermPtr> a, std::span<const ast::TermPtr> b, Bindings* b1,
                    Bindings* b2, size_t p, UIter k);
  Status UnifyRef(PCtx& c, const ast::TermPtr& a, const ast::TermPtr& b, Bindings* b1, Bindings* b2, UIter k);

  // References into data (the document tree) and over terms.
  struct TreeWalk;
  Status TreeEval(PCtx& c, TreeWalk w, UIter k);
  Status TreeNext(PCtx& c, const TreeWalk& w, const ast::TermPtr& t, UIter k);
  Status TreeEnumerate(PCtx& c, const TreeWalk& w, UIter k);
  Status TreeFinish(PCtx& c, const TreeWalk& w, UIter k);
  ostrel::Result<ast::TermPtr> Extent(PCtx& c, const TreeWalk& w);
  ostrel::Result<ast::TermPtr> Leaves(PCtx& c, std::vector<ast::TermPtr>& path, const ast::TreeNode* node);
  struct TermWalk;
  Status TermEval(PCtx& c, const TermWalk& w, UIter k);
  Status TermNext(PCtx& c, const TermWalk& w, const ast::TermPtr& t, UIter k);
  Status TermEnumerate(PCtx& c, const TermWalk& w, UIter k);
  Status TermSave(PCtx& c, const TermWalk& w, UIter k);
  Status TermUnknownKeys(PCtx& c, const TermWalk& w, UIter k);
  std::optional<std::pair<ast::TermPtr, Bindings*>> TermGet(const TermWalk& w, const ast::TermPtr& t) const;
  // The base document at a reference into data (with replacements of `with`), UnknownValueErr when the
  // reference is unknown.
  ostrel::Result<ast::TermPtr> ResolveData(PCtx& c, std::span<const ast::TermPtr> ref);
  class Resolver;
  ostrel::Result<std::optional<ast::IndexResult>> GetRules(PCtx& c, const ast::TreeNode* node, const ast::Ref& ref,
                                                           bool trace);
  // A built-in declaration and implementation by name, or none.
  struct BuiltinImpl {
    const ast::Builtin* decl = nullptr;
    const BuiltinFunc* fn = nullptr;
  };
  BuiltinImpl LookupBuiltin(const std::string& name) const;
  static int BuiltinArity(const ast::Builtin& decl);
  bool Prefixed(const ast::Ref& r) const;

  // Rules and functions.
  struct Virtual;
  Status EvalVirtual(PCtx& c, Virtual v, UIter k);
  Status EvalVirtualPartial(PCtx& c, const Virtual& v, UIter k);
  Status EvalAllRules(PCtx& c, const Virtual& v, UIter k);
  ostrel::Result<ast::TermPtr> EvalAllRulesNoCache(PCtx& c, const Virtual& v);
  Status EvalEachRule(PCtx& c, const Virtual& v, bool unknown, UIter k);
  struct Hint {
    VirtualCache::Path key;
    bool hit = false;
    bool full = false;
  };
  ostrel::Result<Hint> EvalCache(PCtx& c, const Virtual& v, UIter k);
  ostrel::Result<ast::TermPtr> EvalOneRulePreUnify(PCtx& c, const Virtual& v, const ast::Rule& rule, ast::TermPtr doc,
                                                   bool unknown, std::vector<ast::Rc<ast::Ref>>& visited, UIter k);
  Status EvalOneRulePostUnify(PCtx& c, const Virtual& v, const ast::Rule& rule, UIter k);
  Status EvalOneRuleContinue(PCtx& c, PCtx& child, const Virtual& v, const ast::Rule& rule, UIter k);
  Status PartialRulesSupport(PCtx& c, const Virtual& v, UIter k);
  ostrel::Result<bool> PartialRulesSupportRule(PCtx& c, const Virtual& v, const ast::Rule& rule);
  ostrel::Result<ast::TermPtr> Reduce(const Virtual& v, const ast::Rule& rule, Bindings* cb, ast::TermPtr doc,
                                      std::vector<ast::Rc<ast::Ref>>& visited, bool& present);
  Status VirtualTerm(PCtx& c, const Virtual& v, size_t pos, const ast::TermPtr& term, Bindings* tb, UIter k);
  Status UnifyRuleHead(PCtx& c, size_t pos, const ast::Ref& ref, const ast::Rule& rule, Bindings* refB, Bindings* ruleB,
                       ast::FnRef<Status(size_t)> k);
  Status UnifyDynamicRef(PCtx& c, size_t pos, const ast::Ref& a, const ast::Ref& b, Bindings* ba, Bindings* bb,
                         ast::FnRef<Status(size_t)> k);
  Status EvalComplete(PCtx& c, const Virtual& v, UIter k);
  Status CompleteValue(PCtx& c, const Virtual& v, UIter k);
  ostrel::Result<ast::TermPtr> CompleteValueRule(PCtx& c, const Virtual& v, const ast::Rule& rule, ast::TermPtr& prev,
                                                 UIter k);
  Status CompleteInline(PCtx& c, const Virtual& v, UIter k);
  Status CompleteSupport(PCtx& c, const Virtual& v, UIter k);
  ostrel::Result<bool> CompleteSupportRule(PCtx& c, const ast::Rule& rule, const ast::TermPtr& pkg,
                                           const std::vector<ast::TermPtr>& ruleRef);
  struct Call;
  Status EvalCall(PCtx& c, const std::vector<ast::TermPtr>& terms, UIter k);
  Status EvalCallValue(PCtx& c, int arity, const std::vector<ast::TermPtr>& terms, const ast::TermPtr& v, UIter k);
  Status EvalBuiltin(PCtx& c, const std::string& name, const ast::Builtin* decl, const BuiltinFunc* fn,
                     const std::vector<ast::TermPtr>& terms, UIter k);
  Status EvalFunc(PCtx& c, Call& f, UIter k);
  // Whether the body solution now being continued was reached without saving anything since the
  // current group held `mark` expressions: its value then holds for every input.
  bool Unconditional(size_t mark) const { return saveStack_.back().size() == mark; }
  // Whether an unconditional ground value conflicts with the first such value of the same rules or
  // call (kept in *firm): such values would conflict in full evaluation for every input, so partial
  // evaluation reports the conflict instead of leaving a residue that answers.
  static bool FirmConflict(ast::TermPtr* firm, const ast::TermPtr& value);
  Status FuncValue(PCtx& c, Call& f, UIter k);
  ostrel::Result<ast::TermPtr> FuncOneRule(PCtx& c, Call& f, const ast::Rule& rule, ast::TermPtr& prev, UIter k);
  Status FuncSupport(PCtx& c, Call& f, UIter k);
  Status FuncSupportRule(PCtx& c, const ast::Rule& rule, const ast::Ref& path);
  // Evaluates the rule's body in a context of its own, tracing the rule; f gets each success.
  Status EachRuleSuccess(PCtx& c, const ast::Rule& rule, ast::FnRef<Status(PCtx&)> f);
  // Evaluates the rule's body apart (its arguments unknown when asked) and hands every residual that
  // passes the type check to add; whether the body succeeded at all.
  ostrel::Result<bool> SupportRules(PCtx& c, const ast::Rule& rule, bool unknownArgs,
                                    ast::FnRef<void(PCtx&, ast::Body)> add);
  // The body simplified for the variables of the head, unless inlining is shallow.
  ast::Body PropagateForHead(const ast::Head& head, ast::Body body);
  static ast::RulePtr NewSupportRule(ast::HeadPtr head, ast::Body body, bool isDefault);
  bool IsFunction(const ast::Value& v) const;

  // With modifiers, comprehensions and every.
  Status EvalWith(PCtx& c, PIter k);
  struct WithState;
  void WithPush(PCtx& c, WithState& s);
  void WithPop(PCtx& c, WithState& s);
  const ast::TermPtr* MockGet(const ast::Ref& ref) const;
  Status UnifyComprehension(PCtx& c, const ast::TermPtr& a, const ast::TermPtr& b, Bindings* b1, Bindings* b2,
                            bool swap, UIter k);
  ostrel::Result<ast::TermPtr> CachedComprehension(PCtx& c, const ast::TermPtr& t);
  Status EvalEvery(PCtx& c, const ast::Expr& e, const ast::Every& ev, UIter k);
  ostrel::Result<ast::ExprPtr> PlugEvery(PCtx& c, const ast::Expr& e);
  ast::Body EveryGenerator(const ast::Every& ev) const;
  std::vector<ast::ExprPtr> EveryElementBody(PCtx& c, const ast::Every& ev, const ast::TermPtr& key,
                                             const ast::TermPtr& value);

  // Instrumentation.
  void StartTimer(std::string_view name) const;
  void StopTimer(std::string_view name) const;
  void CounterIncr(std::string_view name) const;

  Query& q_;
  Evaluator& ev_;
  ostrel::Context ctx_;
  const ast::Compiler* compiler_;
  uint64_t nextID_ = 1;
  int depth_ = 0;
  bool trace_ = false;
  bool plugLocals_ = false;
  Bindings root_{0};
  PCtx rootCtx_;

  std::vector<SaveSetElem> saveSet_;
  std::vector<SaveGroup> saveStack_{1};
  std::map<std::string, ast::ModulePtr> support_;
  ast::TermPtr saveNamespace_;
  bool skipSaveNamespace_ = false;
  std::vector<DisableFrame> disable_;
  bool shallow_ = false;
  bool nondeterministicBuiltins_ = false;

  VirtualCache vcache_;
  // Function replacements: groups of frames, only the top group is seen; a frame without pairs is
  // kept as an empty map.
  std::vector<std::vector<std::unordered_map<std::string, ast::TermPtr>>> mocks_{1};
  // References replaced by `with` modifiers, one list per modified expression.
  std::vector<std::vector<ast::Rc<ast::Ref>>> targets_;
};

// The records of the evaluation steps.

struct PartialEvaluator::TreeWalk {
  Bindings* b = nullptr;
  ast::TermPtr rterm;
  Bindings* rb = nullptr;
  const ast::TreeNode* node = nullptr;
  const ast::Ref* ref = nullptr;
  std::vector<ast::TermPtr>* plugged = nullptr;  // shared by every step of one walk
  size_t pos = 0;
};

struct PartialEvaluator::TermWalk {
  Bindings* b = nullptr;
  ast::TermPtr term;
  Bindings* tb = nullptr;
  ast::TermPtr rterm;
  Bindings* rb = nullptr;
  const ast::Ref* ref = nullptr;
  size_t pos = 0;
};

struct PartialEvaluator::WithState {
  ast::TermPtr input;
  ast::TermPtr data;
  std::unordered_map<std::string, ast::TermPtr> mocks;
  std::vector<ast::Rc<ast::Ref>> targets;
  std::vector<ast::Rc<ast::Ref>> disabled;
  ast::TermPtr prevInput;
  ast::TermPtr prevData;
};

struct PartialEvaluator::Virtual {
  const ast::Ref* ref = nullptr;
  Bindings* b = nullptr;
  ast::TermPtr rterm;
  Bindings* rb = nullptr;
  std::vector<ast::TermPtr>* plugged = nullptr;
  size_t pos = 0;
  const ast::TreeNode* node = nullptr;
  ast::IndexResult ir;
  mutable ast::TermPtr empty;
  // The objects of the document that this hand-over built (and so may change).
  mutable std::unordered_set<const ast::Value*> built;

  size_t next() const { return pos + 1; }
  std::span<const ast::TermPtr> nodePath() const { return std::span<const ast::TermPtr>(*plugged).first(pos + 1); }
  VirtualCache::Path nodeKey() const {
    VirtualCache::Path out;
    for (const ast::TermPtr& t : nodePath()) out.push_back({t, {}});
    return out;
  }
  ast::TermPtr nodePart() const { return partial_detail::PathTerm(ref->span().first(pos + 1)); }
  ast::TermPtr freshEmpty() const {
    if (ir.Kind == ast::RuleKind::MultiValueRules && ir.OnlyGroundRefs) return ast::NewTerm(ast::NewSet());
    ast::Rc<ast::StrictObject> o = ast::NewObject();
    built.insert(o.get());
    return ast::NewTerm(o);
  }
};

struct PartialEvaluator::Call {
  std::vector<ast::TermPtr> terms;
  ast::IndexResult ir;
  size_t nargs = 0;
  bool hasOutput() const { return terms.size() == nargs + 2; }
  // The first ground value a body gave unconditionally (see Unconditional) and the saved expressions
  // of the current group when the call's evaluation began.
  ast::TermPtr firm;
  size_t saveMark = 0;
};

}  // namespace pexo::topdown
