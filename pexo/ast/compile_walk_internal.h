#pragma once
// Walks over the syntax tree for the compiler's stages: one pre-order traversal of every node and value
// (children in the fixed order of the tree's visitors: a rule's head, body, else; an expression's terms,
// then its with modifiers; object members by ascending key, set members ascending), the typed walks built
// on it, and the variable collector with its skip flags. The walks hand out mutable nodes: the stages
// rewrite the compiler's own copies of the modules in place. A walk reads a node's children after its
// callback returned, so a callback that replaces a term's value sees the new value walked.
//
// Recursion depth follows the nesting of the tree; the compiler checks the nesting depth of its input
// before the first stage and runs on the engine's stack, so every walk here is bounded.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pexo/ast/errors.h"
#include "pexo/ast/function_ref.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/ast/visitor.h"

namespace pexo::ast::detail {

// A set of variable names, each with an optional location. Copyable value.
class NameSet {
 public:
  NameSet() = default;
  NameSet(std::initializer_list<std::string_view> names) {
    for (auto n : names) Add(n);
  }

  // Adds the name unless present (an existing entry keeps its location); true when it was added.
  bool Add(std::string_view name, LocationPtr loc = nullptr) {
    auto [it, added] = m_.try_emplace(std::string(name), std::move(loc));
    return added;
  }
  // Sets the location of a member; nothing for a name that is not one.
  void SetLoc(std::string_view name, LocationPtr loc) {
    auto it = m_.find(name);
    if (it != m_.end()) it->second = std::move(loc);
  }
  bool Contains(std::string_view name) const { return m_.find(name) != m_.end(); }
  bool Remove(std::string_view name) {
    auto it = m_.find(name);
    if (it == m_.end()) return false;
    m_.erase(it);
    return true;
  }
  LocationPtr Loc(std::string_view name) const {
    auto it = m_.find(name);
    return it == m_.end() ? nullptr : it->second;
  }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  void clear() { m_.clear(); }
  void Update(const NameSet& other) {
    for (const auto& [n, l] : other.m_) m_.try_emplace(n, l);
  }
  // The members the other lacks, with their locations.
  NameSet Diff(const NameSet& other) const {
    NameSet out;
    for (const auto& [n, l] : m_) {
      if (!other.Contains(n)) out.m_.emplace(n, l);
    }
    return out;
  }
  // The names in ascending byte order.
  std::vector<std::string> Sorted() const;
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [n, l] : m_) f(n, l);
  }
  bool Equal(const NameSet& other) const {
    if (size() != other.size()) return false;
    for (const auto& [n, l] : m_) {
      if (!other.Contains(n)) return false;
    }
    return true;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, LocationPtr, Hash, std::equal_to<>> m_;
};

// A reference to one node of the tree (or a value), for the generic walk.
struct Node {
  enum class K : uint8_t {
    kNone,
    kModule,
    kPackage,
    kImport,
    kRule,
    kHead,
    kArgs,
    kBody,
    kExpr,
    kWith,
    kTerm,
    kValue,
    kSomeDecl,
    kEvery,
    kAnd,
    kOr,
  };
  K k = K::kNone;
  void* p = nullptr;

  static Node Of(Module* x) { return {K::kModule, x}; }
  static Node Of(Package* x) { return {K::kPackage, x}; }
  static Node Of(Import* x) { return {K::kImport, x}; }
  static Node Of(Rule* x) { return {K::kRule, x}; }
  static Node Of(Head* x) { return {K::kHead, x}; }
  static Node OfArgs(std::vector<TermPtr>* x) { return {K::kArgs, x}; }
  static Node Of(Body* x) { return {K::kBody, x}; }
  static Node Of(Expr* x) { return {K::kExpr, x}; }
  static Node Of(With* x) { return {K::kWith, x}; }
  static Node Of(Term* x) { return {K::kTerm, x}; }
  static Node Of(Value* x) { return {K::kValue, x}; }
  static Node Of(SomeDecl* x) { return {K::kSomeDecl, x}; }
  static Node Of(Every* x) { return {K::kEvery, x}; }
  static Node Of(LogicalAnd* x) { return {K::kAnd, x}; }
  static Node Of(LogicalOr* x) { return {K::kOr, x}; }

  Module* module() const { return k == K::kModule ? static_cast<Module*>(p) : nullptr; }
  Package* package() const { return k == K::kPackage ? static_cast<Package*>(p) : nullptr; }
  Import* import() const { return k == K::kImport ? static_cast<Import*>(p) : nullptr; }
  Rule* rule() const { return k == K::kRule ? static_cast<Rule*>(p) : nullptr; }
  Head* head() const { return k == K::kHead ? static_cast<Head*>(p) : nullptr; }
  Body* body() const { return k == K::kBody ? static_cast<Body*>(p) : nullptr; }
  Expr* expr() const { return k == K::kExpr ? static_cast<Expr*>(p) : nullptr; }
  With* with() const { return k == K::kWith ? static_cast<With*>(p) : nullptr; }
  Term* term() const { return k == K::kTerm ? static_cast<Term*>(p) : nullptr; }
  Value* value() const { return k == K::kValue ? static_cast<Value*>(p) : nullptr; }
  Every* every() const { return k == K::kEvery ? static_cast<Every*>(p) : nullptr; }
  LogicalAnd* land() const { return k == K::kAnd ? static_cast<LogicalAnd*>(p) : nullptr; }
  LogicalOr* lor() const { return k == K::kOr ? static_cast<LogicalOr*>(p) : nullptr; }
  SomeDecl* some() const { return k == K::kSomeDecl ? static_cast<SomeDecl*>(p) : nullptr; }
  std::vector<TermPtr>* args() const { return k == K::kArgs ? static_cast<std::vector<TermPtr>*>(p) : nullptr; }
  // The value of a value node, or the value of a term node.
  Value* anyValue() const {
    if (k == K::kValue) return static_cast<Value*>(p);
    if (k == K::kTerm) return static_cast<Term*>(p)->get();
    return nullptr;
  }
};

// Calls g on each direct child of the node, in walking order. The children are taken before the first
// call, so g may replace them in their holder.
void ForEachChild(Node n, FnRef<void(Node)> g);
// The generic pre-order walk: f on every node and value; true skips the node's children.
void Walk(Node n, FnRef<bool(Node)> f);

// Typed walks: the callback sees only nodes of one kind; true skips that node's inside.
void WalkTerms(Node n, FnRef<bool(Term&)> f);
void WalkExprs(Node n, FnRef<bool(Expr&)> f);
void WalkBodies(Node n, FnRef<bool(Body&)> f);
void WalkWiths(Node n, FnRef<bool(With&)> f);
// Every variable value met; true is ignored (variables have no inside).
void WalkVars(Node n, FnRef<void(Var&)> f);
// The closures: array, set and object comprehensions, every, not, and, or. True skips the inside.
void WalkClosures(Node n, FnRef<bool(Node)> f);
// Every rule of a module and of each else chain; true stops the descent into that rule's chain.
void WalkRules(Module& m, FnRef<bool(Rule&)> f);
void WalkRules(Rule& r, FnRef<bool(Rule&)> f);

// A compile error when the tree under the node nests deeper than the parser lets any statement nest
// (kMaxTreeLevels levels, counted as NestingLevels does), located at the innermost located node on
// the way down; nullptr otherwise. Every walk of the stages recurses along the nesting, so such input
// (only trees not made by the parser can be that deep) is refused before anything else touches it.
// Iterative.
ErrorPtr CheckNestingDepth(NodeRef n);

// The skip flags of variable collection.
struct VarParams {
  bool SkipRefHead = false;
  bool SkipRefCallHead = false;
  bool SkipObjectKeys = false;
  bool SkipClosures = false;
  bool SkipWithTarget = false;
  bool SkipSets = false;
  bool SkipTemplateStrings = false;
  bool SkipWildcardVars = false;
};

// Collects variable names into a set, steered by the flags, without their locations. The optional
// custom visit is offered every node (also an absent one) before anything else; true means the node is
// handled. The walk is the one VarVisitor makes.
class VarCollector {
 public:
  VarCollector(NameSet* out, VarParams params, const std::function<bool(Node)>* custom = nullptr)
      : out_(out), params_(params), custom_(custom) {}
  void Walk(Node n);
  // The values of the reference's terms (with SkipRefHead, all but the head's).
  void WalkRef(Ref& r);

 private:
  NameSet* out_;
  VarParams params_;
  const std::function<bool(Node)>* custom_;
};

// Shorthands: the variables of a node under the flags, added to `out`.
void CollectVars(Node n, const VarParams& params, NameSet& out);
NameSet VarsOf(Node n, const VarParams& params = {});

// The safety parameters: call operators and closures skipped.
inline VarParams SafetyParams() {
  VarParams p;
  p.SkipRefCallHead = true;
  p.SkipClosures = true;
  return p;
}
// The output-operand parameters: reference heads, object keys, closures and sets skipped.
inline VarParams OutputParams() {
  VarParams p;
  p.SkipRefHead = true;
  p.SkipObjectKeys = true;
  p.SkipClosures = true;
  p.SkipSets = true;
  return p;
}
// The binding parameters of the unifier: reference heads, object keys and closures skipped.
inline VarParams BindingParams() {
  VarParams p;
  p.SkipRefHead = true;
  p.SkipObjectKeys = true;
  p.SkipClosures = true;
  return p;
}

// The variables of a head: arguments, key, value and reference elements after the first, each with the
// location where it last occurs.
NameSet HeadVars(Head& h);

}  // namespace pexo::ast::detail
