#pragma once
// Read-only walks over syntax trees and values, all in one fixed pre-order: the general visitor offers
// every node and value to one callback, which decides whether the walk enters that node's children;
// the typed walks (WalkTerms, WalkVars, WalkExprs, WalkRules, WalkRefs, WalkBodies, WalkWiths) offer
// only nodes of one kind and pass through the rest; WalkClosures and WalkNodes filter the general walk.
//
// Walks never change the tree and keep no state between calls, so any number of threads may walk one
// tree at once. Recursion follows the nesting of the tree (bounded for parsed trees by the parser's
// nesting limit). A walk allocates only for the head names and import aliases it offers as variables.
//
//   WalkVars(NodeRef(*rule), [&](const Var& v) { names.push_back(std::string(v.name())); return false; });
#include <cstdint>
#include <vector>

#include "pexo/ast/function_ref.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"

namespace pexo::ast {

// A borrowed reference to one syntax node or value, or to nothing (absent). Valid while what it points
// to lives. Copyable value.
class NodeRef {
 public:
  enum class Kind : uint8_t {
    kAbsent,
    kModule,
    kPackage,
    kImport,
    kComment,
    kRule,
    kHead,
    kArgs,  // the argument list of a head
    kBody,
    kExpr,
    kWith,
    kTerm,
    kSomeDecl,
    kEvery,
    kLogicalAnd,
    kLogicalOr,
    kAnnotations,
    kValue,  // any value kind, the negated body included
  };

  NodeRef() = default;
  NodeRef(const Module& x) : kind_(Kind::kModule), p_(&x) {}            // NOLINT: implicit from any node
  NodeRef(const Package& x) : kind_(Kind::kPackage), p_(&x) {}          // NOLINT
  NodeRef(const Import& x) : kind_(Kind::kImport), p_(&x) {}            // NOLINT
  NodeRef(const Comment& x) : kind_(Kind::kComment), p_(&x) {}          // NOLINT
  NodeRef(const Rule& x) : kind_(Kind::kRule), p_(&x) {}                // NOLINT
  NodeRef(const Head& x) : kind_(Kind::kHead), p_(&x) {}                // NOLINT
  NodeRef(const Body& x) : kind_(Kind::kBody), p_(&x) {}                // NOLINT
  NodeRef(const Expr& x) : kind_(Kind::kExpr), p_(&x) {}                // NOLINT
  NodeRef(const With& x) : kind_(Kind::kWith), p_(&x) {}                // NOLINT
  NodeRef(const Term& x) : kind_(Kind::kTerm), p_(&x) {}                // NOLINT
  NodeRef(const SomeDecl& x) : kind_(Kind::kSomeDecl), p_(&x) {}        // NOLINT
  NodeRef(const Every& x) : kind_(Kind::kEvery), p_(&x) {}              // NOLINT
  NodeRef(const LogicalAnd& x) : kind_(Kind::kLogicalAnd), p_(&x) {}    // NOLINT
  NodeRef(const LogicalOr& x) : kind_(Kind::kLogicalOr), p_(&x) {}      // NOLINT
  NodeRef(const Annotations& x) : kind_(Kind::kAnnotations), p_(&x) {}  // NOLINT
  NodeRef(const Value& x) : kind_(Kind::kValue), p_(&x) {}              // NOLINT
  // A head's argument list.
  static NodeRef Args(const std::vector<TermPtr>& args) { return NodeRef(Kind::kArgs, &args); }
  // The node a pointer holds; absent for a null pointer.
  template <class T>
  static NodeRef Of(const T* p) {
    return p == nullptr ? NodeRef() : NodeRef(*p);
  }

  Kind kind() const { return kind_; }
  bool absent() const { return kind_ == Kind::kAbsent; }
  const void* address() const { return p_; }

  // The node as one kind, or nullptr.
  const Module* module() const { return As<Module>(Kind::kModule); }
  const Package* package() const { return As<Package>(Kind::kPackage); }
  const Import* import() const { return As<Import>(Kind::kImport); }
  const Comment* comment() const { return As<Comment>(Kind::kComment); }
  const Rule* rule() const { return As<Rule>(Kind::kRule); }
  const Head* head() const { return As<Head>(Kind::kHead); }
  const std::vector<TermPtr>* args() const { return As<std::vector<TermPtr>>(Kind::kArgs); }
  const Body* body() const { return As<Body>(Kind::kBody); }
  const Expr* expr() const { return As<Expr>(Kind::kExpr); }
  const With* with() const { return As<With>(Kind::kWith); }
  const Term* term() const { return As<Term>(Kind::kTerm); }
  const SomeDecl* some() const { return As<SomeDecl>(Kind::kSomeDecl); }
  const Every* every() const { return As<Every>(Kind::kEvery); }
  const LogicalAnd* logicalAnd() const { return As<LogicalAnd>(Kind::kLogicalAnd); }
  const LogicalOr* logicalOr() const { return As<LogicalOr>(Kind::kLogicalOr); }
  const Annotations* annotations() const { return As<Annotations>(Kind::kAnnotations); }
  const Value* value() const { return As<Value>(Kind::kValue); }
  // The value as kind T (Var, Ref, Array, ...), or nullptr.
  template <class T>
  const T* valueAs() const {
    const Value* v = value();
    return v == nullptr ? nullptr : v->As<T>();
  }
  // Whether the node is one of the located syntax nodes (package, import, rule, head, argument list,
  // body, expression, with, term, some, every, and, or, negated body, comment, annotations).
  bool IsLocatedNode() const;

 private:
  NodeRef(Kind k, const void* p) : kind_(k), p_(p) {}
  template <class T>
  const T* As(Kind k) const {
    return kind_ == k ? static_cast<const T*>(p_) : nullptr;
  }

  Kind kind_ = Kind::kAbsent;
  const void* p_ = nullptr;
};

// Pre-order walk of x: f is called with x (also when absent); when f returns false, x's children are
// walked the same way, in their fixed order; true skips them. Returning true everywhere stops a walk.
class GenericVisitor {
 public:
  explicit GenericVisitor(FnRef<bool(NodeRef)> f) : f_(f) {}
  void Walk(NodeRef x) const;

 private:
  FnRef<bool(NodeRef)> f_;
};
inline GenericVisitor NewGenericVisitor(FnRef<bool(NodeRef)> f) { return GenericVisitor(f); }

// Typed walks: `visit` is called on the nodes of its kind only; true skips that node's children.
// Lists (bodies, references, argument lists) are offered whole only to the walk of their kind.
void WalkTerms(NodeRef x, FnRef<bool(const Term&)> visit);
// Also offers each head name and import alias as a variable, an empty one when there is none.
void WalkVars(NodeRef x, FnRef<bool(const Var&)> visit);
void WalkExprs(NodeRef x, FnRef<bool(const Expr&)> visit);
void WalkRefs(NodeRef x, FnRef<bool(const Ref&)> visit);
void WalkBodies(NodeRef x, FnRef<bool(const Body&)> visit);
void WalkWiths(NodeRef x, FnRef<bool(const With&)> visit);
// On a module: each rule, following each else chain while `visit` returns false; heads and bodies are
// not entered. On a rule: the rule and its else chain. Otherwise a typed walk through every node.
void WalkRules(NodeRef x, FnRef<bool(const Rule&)> visit);
// The general walk, offering only comprehensions, every-expressions, and/or nodes and negated bodies.
void WalkClosures(NodeRef x, FnRef<bool(NodeRef)> visit);
// The general walk, offering only located syntax nodes (not modules, references, calls, ...).
void WalkNodes(NodeRef x, FnRef<bool(NodeRef)> visit);

// How deep the tree under a node nests, in levels: every term, body and else branch lies one level
// below the node that holds it, so each bracket, brace, call, comprehension, rule body, link of an
// operator chain and link of an else chain adds one. Iterative: it walks trees of any depth.
struct NestingResult {
  int levels = 0;         // the deepest level seen (up to the first one past the limit)
  bool exceeded = false;  // some node lies deeper than the limit
  LocationPtr at;         // then: the location of the innermost located node on the way to it
};
NestingResult NestingLevels(NodeRef x, int limit);

}  // namespace pexo::ast
