#pragma once
// The built-in function catalogue: one Builtin record per built-in function of the policy language
// (name, signature, infix operator, flags, documentation) and the process-wide registry in which all
// known built-ins are filed, by name and by infix operator.
//
// The 206 default records are built once, on first use of the catalogue, and registered in their
// fixed order. The server adds its own built-ins with RegisterBuiltin during start-up. Records are
// immutable once registered and shared by reference (the registry, capabilities records and compilers
// hold the same record); lookups are safe from any number of threads.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/value.h"

namespace pexo::types {
class Function;
}  // namespace pexo::types

namespace pexo::ast {

class Ref;
struct Builtin;
using BuiltinPtr = std::shared_ptr<const Builtin>;

// One built-in function. Copyable value; registered records are shared and never changed.
struct Builtin {
  // The name policies call it by; dotted for built-ins in a namespace (io.jwt.decode).
  std::string Name;
  // One line of documentation; empty for the operators, comparisons, internal and deprecated ones.
  std::string Description;
  // Documentation categories ("strings", "sets", ...); may be empty.
  std::vector<std::string> Categories;
  // The signature: argument types in order (each possibly named), an optional result type and an
  // optional variadic tail. Absent only for a record that declares nothing.
  std::shared_ptr<const types::Function> Decl;
  // The infix operator the parser turns into a call of this built-in ("=", ":=", "in", ...); empty
  // when there is none.
  std::string Infix;
  // The built-in may produce several results for one call (walk).
  bool Relation = false;
  bool Deprecated = false;
  // The evaluator may call it without building the built-in context.
  bool CanSkipBctx = false;
  // Equal arguments may give different results (time.now_ns, http.send, ...).
  bool Nondeterministic = false;

  // The name as a reference: the first dotted part a variable, each further part a string term.
  Rc<ast::Ref> Ref() const;
  // A new call expression of this built-in over the operands: no location, not negated, no with.
  ExprPtr Expr(std::vector<TermPtr> operands) const;
  // A new call term of this built-in over the operands; no location.
  TermPtr Call(std::vector<TermPtr> operands) const;

  // A new record equal to this one but without description and categories and with a declaration of
  // bare types (names and descriptions dropped). Fails with "illegal value: non-void variadic functions
  // not supported" for a declaration with both a variadic tail and a result.
  [[nodiscard]] ostrel::Result<BuiltinPtr> Minimal() const;
  // True when the operand at `index` of a call is the output: `index` equals the number of fixed
  // arguments of the declaration.
  bool IsTargetPos(int64_t index) const;
  // {"name":…,"description":…,"categories":[…],"decl":…,"infix":…,"relation":true,"deprecated":true,
  // "nondeterministic":true}, members left out when empty or false.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;

  bool NeedsBuiltInContext() const { return !CanSkipBctx; }
  bool IsDeprecated() const { return Deprecated; }
  bool IsNondeterministic() const { return Nondeterministic; }
};

// The built-in registered under a name or an infix operator, or nullptr. The record lives for the
// process.
const Builtin* LookupBuiltin(std::string_view name);
// The same as a shared record, or nullptr.
BuiltinPtr LookupBuiltinPtr(std::string_view name);
// A number that changes whenever a registration changes what LookupBuiltin answers, so that callers
// may keep its answers until it does.
uint64_t BuiltinRegistryGeneration();

// Files a built-in under its name and, when it has one, its infix operator, and appends it to the
// registration list. A record whose name is already registered replaces the earlier one everywhere:
// in the name map, at its place in the registration list, and under the earlier record's infix
// operator, so that every reader sees one declaration per name. A declaration with both a variadic
// tail and a result is refused with "illegal value: non-void variadic functions not supported" and
// nothing is registered. Requires: start-up; `b` must live for the process.
[[nodiscard]] ostrel::Status RegisterBuiltin(const Builtin* b);
[[nodiscard]] ostrel::Status RegisterBuiltin(BuiltinPtr b);

// Every registered built-in, in registration order (the 206 defaults first); one entry per name.
std::vector<BuiltinPtr> RegisteredBuiltins();
// Every key of the name map (names and infix operators).
std::vector<std::string> BuiltinMapKeys();

// The 206 default built-ins in registration order.
const std::vector<BuiltinPtr>& DefaultBuiltinList();
// The default built-in of that name (not an infix operator), or nullptr; unaffected by later
// registrations.
const Builtin* DefaultBuiltin(std::string_view name);

// Built-ins that the front end refers to directly.
const Builtin& Equality();                // eq, "="
const Builtin& Assign();                  // assign, ":="
const Builtin& Member();                  // internal.member_2, "in"
const Builtin& MemberWithKey();           // internal.member_3, "in"
const Builtin& Equal();                   // equal, "=="
const Builtin& Print();                   // print
const Builtin& InternalPrint();           // internal.print
const Builtin& InternalTestCase();        // internal.test_case
const Builtin& InternalTemplateString();  // internal.template_string
const Builtin& LirraMetadataChain();      // lirra.metadata.chain
const Builtin& LirraMetadataRule();       // lirra.metadata.rule
const Builtin& Walk();                    // walk

// The nine built-ins whose calls partial evaluation keeps unevaluated besides every nondeterministic
// one, in order: rand.intn, uuid.rfc4122, io.jwt.decode_verify, io.jwt.encode_sign_raw,
// io.jwt.encode_sign, time.now_ns, http.send, pexo.runtime, net.lookup_ip_addr.
const std::vector<const Builtin*>& PartialEvalSkippedBuiltins();

}  // namespace pexo::ast
