#pragma once
// Constant tables the policy front end shares: the terms and references of the root documents and
// imports, the wildcard terms, precomputed references of the built-ins that the compiler and the rule
// index recognise, and the two built-in tables of the index and the comprehension check. Each is made
// once, on first use, and is read by any number of threads without locks. Every term, reference and
// set here is shared: callers never change one in place; copy it first (Copy, CopyValue).
#include <string>
#include <string_view>
#include <unordered_map>

#include "pexo/ast/ref.h"
#include "pexo/ast/set.h"
#include "pexo/ast/value.h"
#include "pexo/ast/varset.h"

namespace pexo::ast {

// Root variable terms (no location).
const TermPtr& DataRootTerm();    // data
const TermPtr& InputRootTerm();   // input
const TermPtr& SchemaRootTerm();  // schema
const TermPtr& ArgsRootTerm();    // args
const TermPtr& FutureRootTerm();  // future
const TermPtr& LirraRootTerm();   // lirra

// One-term references of the root documents, and terms holding them.
const Rc<Ref>& DataRootRef();
const Rc<Ref>& InputRootRef();
const Rc<Ref>& SchemaRootRef();
const TermPtr& DataRootRefTerm();
const TermPtr& InputRootRefTerm();

// The set of the terms `data` and `input`, and the set of the reference terms `data` and `input`.
const Rc<Set>& RootDocumentTerms();
const Rc<Set>& RootDocumentRefTerms();
// The variables `data` and `input`: the globals that are always safe. Shared: use Copy() before
// adding to it.
const VarSet& RootDocumentVars();

// Import paths: future.keywords, lirra.v1, lirra.v2.
const Rc<Ref>& FutureKeywordsRef();
const Rc<Ref>& LirraV1Ref();
const Rc<Ref>& LirraV2Ref();

// The term of the variable `_` and the glob wildcard segment `$globwildcard` (a wildcard variable).
const TermPtr& WildcardTerm();
const TermPtr& GlobWildcardTerm();

// References of the built-ins that readers compare against instead of building them again.
struct PrecomputedBuiltinRefs {
  Rc<Ref> StringsAnyPrefixMatch;
  Rc<Ref> StringsAnySuffixMatch;
  Rc<Ref> EndsWith;
  Rc<Ref> Equal;
  Rc<Ref> Eq;
  Rc<Ref> GlobMatch;
  Rc<Ref> InternalPrint;
  Rc<Ref> InternalTestCase;
  Rc<Ref> InternalMember2;
  Rc<Ref> InternalMember3;
  Rc<Ref> Or;
  Rc<Ref> Print;
  Rc<Ref> LirraMetadataChain;
  Rc<Ref> LirraMetadataRule;
  Rc<Ref> StartsWith;
};
const PrecomputedBuiltinRefs& BuiltinRefs();

// The reference terms of internal.print and internal.test_case: the rule index does not index a body
// that calls one of them.
const Rc<Set>& IndexSkippedBuiltins();

// Built-in name to the operand position whose variables a call outputs besides its result: walk to 1
// (its number of fixed arguments).
const std::unordered_map<std::string, int>& RelationOutputPositions();

}  // namespace pexo::ast
