#pragma once
// The planner's state and its planning steps, shared by the files of this folder: planner.cc (driver,
// queries, tables, stacks), rules.cc (rule trie and functions), lookup.cc (dynamic-call optimisation),
// exprs.cc (expressions and with), calls.cc, unify.cc, terms.cc and refs.cc.
//
// Every planning step is continuation-passing: it appends statements to `curr`, leaves the operand of
// its result in `ltarget`, calls its continuation where the rest of the query nests, and returns the
// first error. Continuations are borrowed callables (FnRef): each is called, if at all, before the step
// that received it returns.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/result.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/function_ref.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/ir/ir.h"
#include "pexo/planner/planner.h"

namespace pexo::planner::detail {

using ast::TermPtr;
using ostrel::Status;

using PlanIter = ast::FnRef<Status()>;
using LocalIter = ast::FnRef<Status(ir::Local)>;
using TermSliceIter = ast::FnRef<Status(const std::vector<ir::Operand>&)>;

// The rules of all modules by reference. Children are a map from key value to a stack of nodes; the
// top of a stack is the live node for that key, and a null top shadows the subtree while a with
// modifier replaces that part of the data document.
struct RuleTrie {
  struct ValueLess {
    using is_transparent = void;
    bool operator()(const ast::ValuePtr& a, const ast::ValuePtr& b) const { return ast::Compare(a.get(), b.get()) < 0; }
    bool operator()(const ast::Value* a, const ast::ValuePtr& b) const { return ast::Compare(a, b.get()) < 0; }
    bool operator()(const ast::ValuePtr& a, const ast::Value* b) const { return ast::Compare(a.get(), b) < 0; }
  };
  using Stack = std::vector<std::shared_ptr<RuleTrie>>;

  std::map<ast::ValuePtr, Stack, ValueLess> children;
  std::vector<ast::RulePtr> rules;

  // The live child under the key, or nullptr.
  RuleTrie* Get(const ast::Value* key) const;
  RuleTrie* Lookup(ast::TermSpan ref) const;
  // The first node along the reference that holds rules, else the node of the last term.
  RuleTrie* LookupShallowest(ast::TermSpan ref) const;
  RuleTrie* Insert(ast::TermSpan ref);
  RuleTrie* LookupOrInsert(ast::TermSpan ref);
  // Shadows (Push) or unshadows (Pop) the subtree at the reference when every node above it is live.
  void Push(ast::TermSpan ref);
  void Pop(ast::TermSpan ref);
  // The node's rules and those of its live children; none when the node holds no rules itself.
  std::vector<ast::RulePtr> Rules() const;
  // The keys with a live child, in value order.
  std::vector<ast::ValuePtr> Children() const;
  size_t ChildrenCount() const { return children.size(); }
  std::vector<ast::RulePtr> DescendantRules() const;
  // The number of head arguments of the first of Rules; 0 without rules.
  int Arity() const;
};

// Variables in scope: frames of name -> local, innermost last.
class VarStack {
 public:
  VarStack() { Push(); }
  void Push() { frames_.emplace_back(); }
  void Pop() { frames_.pop_back(); }
  std::optional<ir::Local> Get(std::string_view name) const;
  std::optional<ir::Operand> GetOp(std::string_view name) const;
  // The local, or local 0 when the name is unbound.
  ir::Local GetOrEmpty(std::string_view name) const { return Get(name).value_or(ir::Local(0)); }
  ir::Operand GetOpOrEmpty(std::string_view name) const { return GetOrEmpty(name); }
  void Put(std::string_view name, ir::Local l) { frames_.back()[std::string(name)] = l; }

 private:
  std::vector<std::unordered_map<std::string, ir::Local>> frames_;
};

// The function scopes: names of planned rule sets per scope, with the implicit parameters every
// function planned in the scope takes, and the generation that appears in names and paths.
class FuncStack {
 public:
  struct TaggedPairs {
    std::map<std::string, std::string> pairs;
    std::vector<std::string> vars;
    int64_t vcount = 0;
    int64_t gen = 0;
  };

  FuncStack();
  int64_t gen() const { return stack_.back().gen; }
  int64_t argVars() const { return stack_.back().vcount; }
  // The implicit parameters' variables of all scopes, outermost first.
  std::vector<std::string> vars() const;
  std::optional<std::string> Get(const std::string& key) const;
  void Add(const std::string& key, std::string name) { stack_.back().pairs[key] = std::move(name); }
  void Push(std::vector<std::string> vars);
  void Pop() { stack_.pop_back(); }

 private:
  std::vector<TaggedPairs> stack_;
  int64_t next_ = 1;
};

// Replacement terms of functions and built-ins by name: groups of frames; only the top group counts.
class MocksStack {
 public:
  using Frame = std::map<std::string, TermPtr>;
  MocksStack() { Push(); }
  void Push() { groups_.emplace_back(); }
  void Pop() { groups_.pop_back(); }
  void PushFrame(Frame f) { groups_.back().push_back(std::move(f)); }
  void PopFrame() { groups_.back().pop_back(); }
  TermPtr Lookup(const std::string& name) const;

 private:
  std::vector<std::vector<Frame>> groups_;
};

// What the lookup optimisation decided (see optimizeLookup).
struct LookupPlan {
  bool applies = false;
  std::vector<std::vector<ast::RulePtr>> ruleSets;
  std::vector<ir::Operand> path;
  size_t index = 0;
};

// Where the base document of a data position is found: a local and the ground keys still to apply.
struct BasePtr {
  ir::Local local;
  std::vector<TermPtr> path;
};

struct Impl {
  // Options.
  std::vector<QuerySet> queries;
  std::vector<ast::ModulePtr> modules;
  std::map<std::string, ast::BuiltinPtr> decls;
  std::ostream* debug = nullptr;
  bool unplannedRules = false;

  // The result and its tables.
  std::unique_ptr<ir::Policy> policy;
  // Texts to their index in the tables; looked up by view, so that a text already entered costs no copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using TextIndex = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;
  TextIndex strings;
  TextIndex files;
  // The file names by index, shared by the locations that name them.
  std::vector<ast::LocationText> fileNames;
  std::map<std::string, ast::BuiltinPtr> externs;

  // Planning state.
  RuleTrie rules;
  MocksStack mocks;
  FuncStack funcs;
  ir::Plan* plan = nullptr;
  ir::Block* curr = nullptr;
  VarStack vars;
  ir::Operand ltarget;
  int64_t lnext = 2;
  ast::LocationPtr loc;
  std::vector<ast::RulePtr> allRules;
  std::unordered_set<const ast::Rule*> plannedRules;
  std::set<std::string> planning;

  // The plan location of the last source location stamped, so that a run of statements from one
  // expression shares its text and computes its end once.
  ast::LocationPtr stampedFor;
  ir::Location stamped;

  Impl();

  // Driver (planner.cc).
  ostrel::Result<std::unique_ptr<ir::Policy>> Plan();
  Status planQueries();
  Status planQuery(const ast::Body& body, size_t index, PlanIter iter);
  void planExterns();
  Status buildUnplannedRules();

  // Shared operations (planner.cc).
  ir::Local newLocal() { return ir::Local(lnext++); }
  ir::Operand newOperand() { return newLocal(); }
  void appendStmt(ir::StmtPtr s) { appendStmtToBlock(std::move(s), curr); }
  void appendStmtToBlock(ir::StmtPtr s, ir::Block* b);
  ir::BlockPtr blockWithStmt(ir::StmtPtr s);
  void appendBlock(ir::BlockPtr b) { plan->Blocks.push_back(std::move(b)); }
  void appendFunc(ir::FuncPtr f) { policy->Funcs->push_back(std::move(f)); }
  int64_t getStringConst(std::string_view s);
  int64_t getFileConst(std::string_view s);
  ir::Location newLocation(const ast::Location& l);
  template <class... Args>
  void debugf(std::string_view fmt, const Args&... args);
  bool unseenVars(const TermPtr& t) const;
  std::vector<ir::Operand> defaultOperands() const;
  bool isFunctionOrBuiltin(const ast::Ref& ref) const;
  std::string rewrittenVar(const QuerySet& qs, std::string_view name) const;
  // Fails once the native stack runs short, before planning recursion could exhaust it.
  Status checkStack() const;

  // Rules and functions (rules.cc).
  Status buildFunctrie();
  ostrel::Result<std::string> planRules(std::vector<ast::RulePtr> rules);
  Status planDotOr(ir::Local obj, ir::Operand key, bool makeSet, LocalIter iter);
  Status planNestedObjects(ir::Local obj, ast::TermSpan terms, LocalIter iter);
  Status planFuncParams(const std::vector<ir::Local>& params, const std::vector<TermPtr>& args, size_t index,
                        PlanIter iter);
  std::vector<std::string> refsOfRules(const std::vector<ast::RulePtr>& rules) const;

  // Lookup optimisation (lookup.cc).
  LookupPlan optimizeLookup(const RuleTrie* node, const ast::Ref& ref);

  // Expressions (exprs.cc).
  Status planExpr(const ast::ExprPtr& e, PlanIter iter);
  Status planNot(const ast::ExprPtr& e, PlanIter iter);
  Status planExprLogicalAnd(const ast::LogicalAnd& e, PlanIter iter);
  Status planExprLogicalOr(const ast::LogicalOr& e, PlanIter iter);
  Status planLogicalOperand(const ast::Body& body, ir::Local cond);
  ostrel::Result<ir::BlockPtr> planBodyAsScope(const ast::Body& body, ir::Local result);
  Status planExprTerm(const TermPtr& t, PlanIter iter);
  Status planExprEvery(const ast::Every& e, PlanIter iter);
  Status planWith(const ast::ExprPtr& e, PlanIter iter);
  Status planWithRec(const ast::ExprPtr& e, const std::vector<std::vector<int64_t>>& paths,
                     const std::vector<ir::Operand>& values, const std::vector<TermPtr>& targets, size_t index,
                     PlanIter iter);
  Status planWithUndoRec(const std::vector<std::pair<ir::Local, ir::Local>>& saved, size_t index, PlanIter iter);

  // Calls (calls.cc).
  Status planExprCall(const ast::Expr& e, PlanIter iter);
  Status planExprCallFunc(const std::string& name, int arity, bool isVoid, ast::TermSpan operands, PlanIter iter,
                          std::vector<ir::Operand> args);
  Status planExprCallRelation(const std::string& name, int arity, ast::TermSpan operands, PlanIter iter,
                              std::vector<ir::Operand> args);
  Status planExprCallValue(const TermPtr& value, int arity, ast::TermSpan operands, PlanIter iter);
  Status planCallArgs(ast::TermSpan terms, size_t index, std::vector<ir::Operand>& args, TermSliceIter next);

  // Unification (unify.cc).
  Status planUnify(const TermPtr& a, const TermPtr& b, PlanIter iter);
  Status planUnifyVar(const ast::Var& v, const TermPtr& b, PlanIter iter);
  Status planUnifyLocal(ir::Operand a, const TermPtr& b, PlanIter iter);
  Status planUnifyLocalArray(ir::Operand a, const ast::Array& b, PlanIter iter);
  Status planUnifyLocalArrayRec(ir::Operand a, size_t index, const ast::Array& b, ir::Local key, ir::Local value,
                                PlanIter iter);
  Status planUnifyLocalObject(ir::Operand a, const ast::Object& b, PlanIter iter);
  Status planUnifyLocalObjectRec(ir::Operand a, size_t index, const std::vector<TermPtr>& keys, const ast::Object& b,
                                 ir::Local value, PlanIter iter);
  Status planUnifyArraysRec(const ast::Array& a, const ast::Array& b, size_t index, PlanIter iter);
  Status planUnifyObjects(const TermPtr& a, const TermPtr& b, PlanIter iter);
  Status planUnifyObjectsRec(const TermPtr& a, const TermPtr& b, const std::vector<TermPtr>& keys, size_t index,
                             const std::vector<TermPtr>& remaining, PlanIter iter);
  Status planUnifyObjectLocals(ir::Operand la, ir::Operand lb, const std::vector<TermPtr>& keys, size_t index,
                               ir::Local x, ir::Local y, PlanIter iter);

  // Terms (terms.cc).
  Status planTerm(const TermPtr& t, PlanIter iter);
  Status planValue(const ast::Value& v, const ast::LocationPtr& loc, PlanIter iter);
  Status planVar(const ast::Var& v, PlanIter iter);
  Status planArray(const ast::Array& a, PlanIter iter);
  Status planArrayRec(const ast::Array& a, size_t index, ir::Local target, PlanIter iter);
  Status planObject(const ast::Object& o, PlanIter iter);
  Status planObjectRec(const ast::Object& o, size_t index, const std::vector<TermPtr>& keys, ir::Local target,
                       PlanIter iter);
  Status planSet(const ast::Set& s, PlanIter iter);
  Status planSetRec(const std::vector<TermPtr>& elems, size_t index, ir::Local target, PlanIter iter);
  Status planComprehension(const ast::Body& body, PlanIter closure, ir::Local target, PlanIter iter);

  // References (refs.cc).
  Status planRef(const ast::Ref& ref, PlanIter iter);
  Status planRefRec(ast::TermSpan ref, size_t index, PlanIter iter);
  Status planRefData(const RuleTrie* node, const BasePtr& base, ast::TermSpan ref, size_t index, PlanIter iter);
  // The reference served by one dynamic call that the lookup optimisation chose.
  Status planRefDynamic(const LookupPlan& lp, const BasePtr& base, ast::TermSpan ref, PlanIter iter);
  Status planRefDataExtent(const RuleTrie* node, const BasePtr* base, PlanIter iter);
  Status planDot(const TermPtr& key, PlanIter iter);
  Status planScan(const TermPtr& key, LocalIter iter);
  Status planScanValues(const TermPtr& value, LocalIter iter);
  Status planTermSlice(const std::vector<TermPtr>& terms, TermSliceIter iter);
  Status planTermSliceRec(const std::vector<TermPtr>& terms, std::vector<ir::Operand>& operands, size_t index,
                          TermSliceIter iter);
};

// Statement makers.
template <class T>
std::unique_ptr<T> Make() {
  return std::make_unique<T>();
}
ir::StmtPtr MakeBlockStmt(std::vector<ir::BlockPtr> blocks);
ir::StmtPtr MakeBreak(uint32_t index);
ir::StmtPtr MakeDot(ir::Operand source, ir::Operand key, ir::Local target);
ir::StmtPtr MakeAssignVar(ir::Operand source, ir::Local target);
ir::StmtPtr MakeAssignVarOnce(ir::Operand source, ir::Local target);
ir::StmtPtr MakeReset(ir::Local target);
ir::StmtPtr MakeIsDefined(ir::Local source);
ir::StmtPtr MakeIsUndefined(ir::Local source);
ir::StmtPtr MakeEqual(ir::Operand a, ir::Operand b);
ir::StmtPtr MakeNotEqual(ir::Operand a, ir::Operand b);
ir::StmtPtr MakeObjectStmt(ir::Local target);
ir::StmtPtr MakeSetStmt(ir::Local target);
ir::StmtPtr MakeArrayStmt(int32_t capacity, ir::Local target);
ir::StmtPtr MakeObjectInsert(ir::Operand key, ir::Operand value, ir::Local obj);
ir::StmtPtr MakeSetAdd(ir::Operand value, ir::Local set);
ir::StmtPtr MakeCall(std::string func, std::vector<ir::Operand> args, ir::Local result);
ir::BlockPtr BlockOf(std::vector<ir::StmtPtr> stmts);
ir::BlockPtr BlockOf(ir::StmtPtr s);
ir::BlockPtr BlockOf(ir::StmtPtr s, ir::StmtPtr t);

// The reference's text form.
std::string RefText(ast::TermSpan ref);
// The term's variable value, or nullptr.
inline const ast::Var* VarOf(const TermPtr& t) { return t ? t->get()->As<ast::Var>() : nullptr; }

// Inline definitions.

void WriteDebugLine(std::ostream& out, const std::string& line);

template <class... Args>
void Impl::debugf(std::string_view fmt, const Args&... args) {
  if (debug == nullptr) return;
  std::string line = ostrel::Format(fmt, args...);
  if (loc) line = loc->String() + ": " + line;
  WriteDebugLine(*debug, line);
}

}  // namespace pexo::planner::detail
