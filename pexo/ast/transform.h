#pragma once
// Rewriting walks over syntax trees and values. Transform offers a node to a Transformer, takes the
// replacement it answers, then descends into the replacement and replaces its children the same way.
// Nodes are changed in place and returned; objects and sets are rebuilt. TransformVars and
// TransformComprehensions touch only variables or only comprehensions.
//
// The caller must own the tree while it is transformed: nothing is locked. Terms shared by the whole
// process (interned terms) are never written: a slot that holds one gets a fresh term instead.
//
// When a transform fails, the first error is returned unchanged and the walk stops. Every slot keeps a
// node of its kind: a slot whose replacement failed keeps the child it had, so the tree stays well
// formed, with the children before the failure already rewritten.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/function_ref.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"

namespace pexo::ast {

using ArgsPtr = std::shared_ptr<std::vector<TermPtr>>;
using SomeDeclPtr = std::shared_ptr<SomeDecl>;
using EveryPtr = std::shared_ptr<Every>;
using LogicalAndPtr = std::shared_ptr<LogicalAnd>;
using LogicalOrPtr = std::shared_ptr<LogicalOr>;

// An owning handle on one syntax node or value, or nothing. Bodies and argument lists live inside
// their holders: the walk offers them through handles that point into the holder without owning it,
// valid during the Transform call that offers them. Copyable value.
using AnyNode = std::variant<std::monostate, ModulePtr, PackagePtr, ImportPtr, CommentPtr, RulePtr, HeadPtr, ArgsPtr,
                             BodyPtr, ExprPtr, WithPtr, SomeDeclPtr, EveryPtr, LogicalAndPtr, LogicalOrPtr,
                             AnnotationsPtr, TermPtr, ValuePtr>;

// The name of the node's kind as messages print it: "Rule", "Body", "Var", "Ref", ...; "<nil>" for
// nothing.
std::string_view AnyNodeKindName(const AnyNode& x);

class Transformer {
 public:
  virtual ~Transformer() = default;
  // The replacement of x (any node or value, or nothing), or an error that ends the transform.
  [[nodiscard]] virtual ostrel::Result<AnyNode> Transform(const AnyNode& x) = 0;
};

// A transformer that answers with its callback. Keeps a reference to the callback, which must outlive
// the transformer.
class GenericTransformer final : public Transformer {
 public:
  explicit GenericTransformer(FnRef<ostrel::Result<AnyNode>(const AnyNode&)> f) : f_(f) {}
  [[nodiscard]] ostrel::Result<AnyNode> Transform(const AnyNode& x) override { return f_(x); }

 private:
  FnRef<ostrel::Result<AnyNode>(const AnyNode&)> f_;
};

// The replacement of x after the walk, or the first error. A term is never offered: x being a term,
// the walk transforms its value and returns a value. Fails with "illegal transform: %T != %T" where a
// replacement is not of its slot's kind (the slot's kind first, then what the transformer produced).
[[nodiscard]] ostrel::Result<AnyNode> Transform(Transformer& t, const AnyNode& x);
// f is called for every variable, head names and import aliases included (empty ones too); there its
// answer must again be a variable, or nothing (which empties the name).
[[nodiscard]] ostrel::Result<AnyNode> TransformVars(const AnyNode& x,
                                                    FnRef<ostrel::Result<ValuePtr>(const Rc<Var>&)> f);
// f is called for every array, set and object comprehension, and again for those inside its answers.
[[nodiscard]] ostrel::Result<AnyNode> TransformComprehensions(const AnyNode& x,
                                                              FnRef<ostrel::Result<ValuePtr>(const ValuePtr&)> f);
// One term: the same term with its value replaced, or a fresh term in place of an interned one.
[[nodiscard]] ostrel::Result<TermPtr> transformTerm(Transformer& t, const TermPtr& term);

}  // namespace pexo::ast
