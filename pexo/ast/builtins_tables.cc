/*
 * Builds each shared constant on first call and returns the same object from then on. Every
 * accessor holds a function-local static, whose initialiser C++ runs once even when several
 * threads arrive together. The accessors build on one another, from root terms to one-term
 * references, to terms holding those references, to sets of them, so a call to a later one also
 * sets up what it needs. The objects come from new and are not deleted here, so they stay usable
 * while other statics are destroyed at exit.
 */
#include "pexo/ast/builtins_tables.h"

#include "pexo/ast/builtins.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/term.h"
#include "pexo/types/types.h"

namespace pexo::ast {
namespace {

// A term made once and kept for the process.
const TermPtr& Keep(TermPtr t) {
  // Moves the handle to the heap because the result is a reference: one to the parameter itself
  // would dangle as soon as this function returned.
  auto* kept = new TermPtr(std::move(t));
  (*kept)->MakeImmortal();
  return *kept;
}

const Rc<Ref>& KeepRef(Rc<Ref> r) { return *new Rc<Ref>(std::move(r)); }

Rc<Ref> OneTermRef(const TermPtr& t) { return NewRef(TermList({t})); }

}  // namespace

const TermPtr& DataRootTerm() {
  static const TermPtr& t = Keep(VarTerm("data"));
  return t;
}
const TermPtr& InputRootTerm() {
  static const TermPtr& t = Keep(VarTerm("input"));
  return t;
}
const TermPtr& SchemaRootTerm() {
  static const TermPtr& t = Keep(VarTerm("schema"));
  return t;
}
const TermPtr& ArgsRootTerm() {
  static const TermPtr& t = Keep(VarTerm("args"));
  return t;
}
const TermPtr& FutureRootTerm() {
  static const TermPtr& t = Keep(VarTerm("future"));
  return t;
}
const TermPtr& LirraRootTerm() {
  static const TermPtr& t = Keep(VarTerm("lirra"));
  return t;
}

const Rc<Ref>& DataRootRef() {
  static const Rc<Ref>& r = KeepRef(OneTermRef(DataRootTerm()));
  return r;
}
const Rc<Ref>& InputRootRef() {
  static const Rc<Ref>& r = KeepRef(OneTermRef(InputRootTerm()));
  return r;
}
const Rc<Ref>& SchemaRootRef() {
  static const Rc<Ref>& r = KeepRef(OneTermRef(SchemaRootTerm()));
  return r;
}
const TermPtr& DataRootRefTerm() {
  static const TermPtr& t = Keep(NewTerm(DataRootRef()));
  return t;
}
const TermPtr& InputRootRefTerm() {
  static const TermPtr& t = Keep(NewTerm(InputRootRef()));
  return t;
}

const Rc<Set>& RootDocumentTerms() {
  // The elements are the bare variables, whereas RootDocumentRefTerms holds one-term references to
  // them. Pick the set by the form of the term being looked up.
  static const Rc<Set>& s = *new Rc<Set>(NewSet({DataRootTerm(), InputRootTerm()}));
  return s;
}
const Rc<Set>& RootDocumentRefTerms() {
  static const Rc<Set>& s = *new Rc<Set>(NewSet({DataRootRefTerm(), InputRootRefTerm()}));
  return s;
}
const VarSet& RootDocumentVars() {
  static const VarSet* v = new VarSet(VarSet::Of({InternedVarValue("data"), InternedVarValue("input")}));
  return *v;
}

const Rc<Ref>& FutureKeywordsRef() {
  static const Rc<Ref>& r = KeepRef(NewRef(TermList({FutureRootTerm(), InternedTerm("keywords")})));
  return r;
}
const Rc<Ref>& LirraV1Ref() {
  static const Rc<Ref>& r = KeepRef(NewRef(TermList({LirraRootTerm(), InternedTerm("v1")})));
  return r;
}
const Rc<Ref>& LirraV2Ref() {
  static const Rc<Ref>& r = KeepRef(NewRef(TermList({LirraRootTerm(), InternedTerm("v2")})));
  return r;
}

const TermPtr& WildcardTerm() {
  static const TermPtr& t = Keep(VarTerm("_"));
  return t;
}
const TermPtr& GlobWildcardTerm() {
  static const TermPtr& t = Keep(VarTerm("$globwildcard"));
  return t;
}

const PrecomputedBuiltinRefs& BuiltinRefs() {
  static const PrecomputedBuiltinRefs* refs = [] {
    // Each name passed here must be in the default catalogue, because the pointer is dereferenced
    // without a check.
    auto ref = [](std::string_view name) { return DefaultBuiltin(name)->Ref(); };
    auto* r = new PrecomputedBuiltinRefs;
    r->StringsAnyPrefixMatch = ref("strings.any_prefix_match");
    r->StringsAnySuffixMatch = ref("strings.any_suffix_match");
    r->EndsWith = ref("endswith");
    r->Equal = ref("equal");
    r->Eq = ref("eq");
    r->GlobMatch = ref("glob.match");
    r->InternalPrint = ref("internal.print");
    r->InternalTestCase = ref("internal.test_case");
    r->InternalMember2 = ref("internal.member_2");
    r->InternalMember3 = ref("internal.member_3");
    r->Or = ref("or");
    r->Print = ref("print");
    r->LirraMetadataChain = ref("lirra.metadata.chain");
    r->LirraMetadataRule = ref("lirra.metadata.rule");
    r->StartsWith = ref("startswith");
    return r;
  }();
  return *refs;
}

const Rc<Set>& IndexSkippedBuiltins() {
  static const Rc<Set>& s =
      *new Rc<Set>(NewSet({NewTerm(BuiltinRefs().InternalPrint), NewTerm(BuiltinRefs().InternalTestCase)}));
  return s;
}

const std::unordered_map<std::string, int>& RelationOutputPositions() {
  static const auto* m = [] {
    const Builtin& walk = Walk();
    // Operands count from 0, so the position just after the fixed arguments is the output. walk is
    // declared as `(any) => array<array[any], any>`, one fixed argument, which gives 1. A record
    // without a declaration gets the same value.
    const int fixed = walk.Decl != nullptr ? static_cast<int>(walk.Decl->Arity()) : 1;
    return new std::unordered_map<std::string, int>{{walk.Name, fixed}};
  }();
  return *m;
}

}  // namespace pexo::ast
