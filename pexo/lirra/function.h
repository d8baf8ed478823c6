#pragma once
// Custom built-in functions: process-wide ones (RegisterBuiltin1..4, RegisterBuiltinDyn) that go into
// the built-in catalogue and the evaluator's registry, and per-query ones (the Function1 option). Both
// wrap the caller's implementation alike: optional memoization within one evaluation, failures turned
// into evaluation errors (a HaltError anywhere in the chain ends the evaluation), and delivery of the
// result to the evaluator.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/core/result.h"
#include "pexo/lirra/lirra.h"
#include "pexo/topdown/topdown.h"
#include "pexo/types/types.h"

namespace pexo::lirra {

// The declaration of a custom built-in.
struct Function {
  std::string Name;  // dotted names such as "ds.check" are allowed
  std::string Description;
  std::shared_ptr<const types::Function> Decl;
  // Remember outcomes (result, no result, failure) per distinct operands within one evaluation.
  bool Memoize = false;
  bool Nondeterministic = false;
};

// Implementations: a result term (nullptr for none) or an error. The operands are ground.
using Builtin1 = std::function<ostrel::Result<ast::TermPtr>(const topdown::BuiltinContext&, const ast::TermPtr&)>;
using Builtin2 = std::function<ostrel::Result<ast::TermPtr>(const topdown::BuiltinContext&, const ast::TermPtr&,
                                                            const ast::TermPtr&)>;
using Builtin3 = std::function<ostrel::Result<ast::TermPtr>(const topdown::BuiltinContext&, const ast::TermPtr&,
                                                            const ast::TermPtr&, const ast::TermPtr&)>;
using Builtin4 =
    std::function<ostrel::Result<ast::TermPtr>(const topdown::BuiltinContext&, const ast::TermPtr&, const ast::TermPtr&,
                                               const ast::TermPtr&, const ast::TermPtr&)>;
// The operands as the evaluator passed them (the input operands; the output is delivered by result).
using BuiltinDyn =
    std::function<ostrel::Result<ast::TermPtr>(const topdown::BuiltinContext&, std::span<const ast::TermPtr>)>;

// Process-wide registration: start-up only, from one thread; a later registration of a name replaces
// the earlier implementation and declaration.
void RegisterBuiltin1(const Function& decl, Builtin1 impl);
void RegisterBuiltin2(const Function& decl, Builtin2 impl);
void RegisterBuiltin3(const Function& decl, Builtin3 impl);
void RegisterBuiltin4(const Function& decl, Builtin4 impl);
void RegisterBuiltinDyn(const Function& decl, BuiltinDyn impl);

// A one-operand function of one query object (an option of New).
Option Function1(const Function& decl, Builtin1 impl);

// The memo key of a call: the name and each keyed operand's text, every part length-prefixed so that
// distinct operand lists never share a key.
std::string MemoKey(std::string_view name, std::span<const ast::TermPtr> operands, size_t keyed);

}  // namespace pexo::lirra
