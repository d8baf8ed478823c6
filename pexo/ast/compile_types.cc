// The compiler's use of built-in declarations, static types and the metrics registry.
#include "pexo/ast/checks_internal.h"
#include "pexo/ast/check.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/graph.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/type_env.h"
#include "pexo/ast/types_internal.h"
#include "pexo/metrics/metrics.h"
#include "pexo/types/types.h"

namespace pexo::ast {

namespace detail {

// Connects the compiler to the type checker and to optional metrics. InitTypes loads the input
// schema and builds the first TypeEnv from the built-ins; checkTypes then checks the rules against
// it, replaces it with the resulting environment and records the built-ins that are called. The
// query and body checks start from that same TypeEnv. PassesTypeCheckRules can also run without
// it, filling in capabilities, built-ins and environment itself.
int BuiltinArity(const Builtin& b) { return b.Decl ? static_cast<int>(b.Decl->Arity()) : 0; }

bool BuiltinHasResult(const Builtin& b) { return b.Decl && b.Decl->Result() != nullptr; }

// Answers false only when a scalar's type is surely not among the declared results, such as a
// number against a boolean result. An unknown name, a missing declaration or result type, a null
// pointer and any non-scalar value all give true, meaning undecided.
bool builtinMayReturn(std::string_view name, const Value* value) {
  const Builtin* b = LookupBuiltin(name);
  if (b == nullptr || !b->Decl || value == nullptr) return true;
  types::TypePtr result = b->Decl->Result();
  if (!result) return true;
  types::TypePtr t;
  switch (value->kind()) {
    case ValueKind::kNumber:
      t = types::NumberType();
      break;
    case ValueKind::kBoolean:
      t = types::BooleanType();
      break;
    case ValueKind::kNull:
      t = types::NullType();
      break;
    case ValueKind::kString:
      t = types::StringType();
      break;
    default:
      return true;
  }
  return types::Contains(result, t);
}

// The built-in must have a declaration, because b.Decl is dereferenced unconditionally for the
// expected arguments.
ErrorPtr newArityArgError(const Compiler& c, const Ref& op, const Expr& e, const Builtin& b) {
  std::vector<types::TypePtr> have;
  if (const auto* call = e.CallTerms()) {
    // Term 0 is the operator, so a call of three terms yields two argument types. Without a
    // TypeEnv each argument still gets a null entry, which keeps the count of arguments right.
    for (size_t i = 1; i < call->size(); ++i) {
      have.push_back(c.TypeEnv ? c.TypeEnv->Get(*(*call)[i]) : nullptr);
    }
  }
  return newArgError(e.Location, op, "arity mismatch", std::move(have), b.Decl->NamedFuncArgs());
}

// The result borrows its pointers from m, so the built-ins must stay owned elsewhere for as long
// as the returned table is used.
std::unordered_map<std::string, const Builtin*> RawBuiltins(const std::unordered_map<std::string, BuiltinPtr>& m) {
  std::unordered_map<std::string, const Builtin*> out;
  out.reserve(m.size());
  for (const auto& [name, b] : m) out[name] = b.get();
  return out;
}

// The returned closure keeps pointers to subjects and to the maps, not copies, so these must
// outlive it. For each variable a subject wins over the maps, and among the maps the first one
// with the name wins: with x mapped to y in the first and to z in the second, x becomes y. Terms
// that are not variables pass through unchanged.
VarRewriter rewriteRefErrVars(const std::unordered_map<std::string, ValuePtr>* subjects,
                              std::vector<const std::unordered_map<std::string, std::string>*> maps) {
  return [subjects, maps = std::move(maps)](const Rc<Ref>& ref) -> Rc<Ref> {
    std::vector<TermPtr> out;
    out.reserve(ref->size());
    for (const auto& t : ref->terms()) {
      std::string_view name;
      if (!TermVarName(t.get(), &name)) {
        out.push_back(t);
        continue;
      }
      const std::string key(name);
      if (subjects != nullptr) {
        auto it = subjects->find(key);
        if (it != subjects->end()) {
          // The subject's value is copied into a new term that keeps the location of the variable
          // it replaces, so the rewritten reference still points at the original source position.
          out.push_back(MakeRc<Term>(CopyValue(*it->second), t->Loc()));
          continue;
        }
      }
      TermPtr replaced = t;
      for (const auto* m : maps) {
        if (m == nullptr) continue;
        auto it = m->find(key);
        if (it != m->end()) {
          replaced = MakeRc<Term>(Var::New(it->second), t->Loc());
          break;
        }
      }
      out.push_back(std::move(replaced));
    }
    return NewRef(TermList(std::move(out)));
  };
}

// Returns false only when recordErr does so after a failed schema load. If recordErr returns true,
// the earlier inputType_ is kept and TypeEnv is built all the same.
bool InitTypes(Compiler& c) {
  const Rc<Ref> schema_root = NewRef(TermList({VarTerm("schema")}));
  if (c.schemaSet_) {
    if (const util::Native* doc = c.schemaSet_->Get(*schema_root)) {
      auto t = loadSchema(doc, c.capabilities_->AllowNet);
      if (!t) {
        if (!c.recordErr(false, NewPlainError(kTypeErr, nullptr, t.error().message()))) return false;
      } else {
        c.inputType_ = *t;
      }
    }
  }
  // Created after the schema is loaded, because the checker is given inputType_ here and the
  // environment is built from it.
  TypeChecker tc;
  tc.WithSchemaSet(c.schemaSet_).WithInputType(c.inputType_);
  c.TypeEnv = tc.Env(RawBuiltins(c.builtins_));
  return true;
}

// Variable names are restored for messages by trying the subjects first, then the query's own
// rewritten names, then the compiler's. The caller's env is overwritten even when errors are
// returned.
Errors CheckQueryTypes(const QueryTypeCheck& tc, Body& body, std::shared_ptr<TypeEnv>* env) {
  const Compiler& c = *tc.compiler;
  TypeChecker checker;
  checker.WithBuiltins(RawBuiltins(CompilerAccess::builtins(c)))
      .WithSchemaSet(CompilerAccess::schemaSet(c))
      .WithInputType(CompilerAccess::inputType(c))
      .WithAllowNet(c.GetCapabilities() ? c.GetCapabilities()->AllowNet : std::nullopt)
      .WithVarRewriter(rewriteRefErrVars(tc.subjects, {tc.rewritten, &c.RewrittenVars}))
      .WithDependentsResolver([&c](const Ref& r) { return CompilerAccess::dependentRuleRefs(c, r); });
  CheckResult r = checker.CheckBody(c.TypeEnv, body);
  *env = std::move(r.env);
  // The explicit move is needed because returning a member of a local object would otherwise copy
  // it.
  return std::move(r.errors);
}

}  // namespace detail

void Compiler::checkTypes() {
  std::vector<const Rule*> rules;
  // If Sort reports failure, whatever it left in the list is dropped, and the checker runs with no
  // rules, as it does when there is no graph.
  if (Graph && !Graph->Sort(&rules)) rules.clear();
  TypeChecker tc;
  tc.WithAllowNet(capabilities_ ? capabilities_->AllowNet : std::nullopt)
      .WithSchemaSet(schemaSet_)
      .WithInputType(inputType_)
      .WithBuiltins(detail::RawBuiltins(builtins_))
      .WithRequiredCapabilities(Required)
      .WithVarRewriter(detail::rewriteRefErrVars(localvargen_ ? &localvargen_->subjects : nullptr, {&RewrittenVars}))
      .WithDependentsResolver([this](const Ref& r) { return dependentRuleRefs(r); })
      .WithReplacedRules([this] {
        std::unordered_set<const Rule*> out;
        for (const Rule* r : replacedRules()) out.insert(r);
        return out;
      })
      .WithAllowUndefinedFunctionCalls(allowUndefinedFuncCalls_);
  const AnnotationSet* as = useTypeCheckAnnotations_ ? annotationSet_.get() : nullptr;
  CheckResult r = tc.CheckTypes(TypeEnv, std::span<const Rule* const>(rules), as);
  recordErrs(true, r.errors);
  // The current environment stays in place when the checker returns none.
  if (r.env) TypeEnv = std::move(r.env);
  // Every built-in the modules call is required, also those called only where the checker does not
  // look (nested statement bodies).
  for (const auto& name : sorted_) {
    detail::walkCalls(detail::Node::Of(Modules[name].get()), [&](const Ref& op, const LocationPtr&) {
      auto it = builtins_.find(op.String());
      // Operators not found in builtins_, such as calls to rules defined in modules, add nothing
      // to Required.
      if (it != builtins_.end()) Required->addBuiltinSorted(it->second);
    });
  }
}

bool Compiler::PassesTypeCheck(const Body& body) const {
  // The built-ins are in TypeEnv already; the checker's own table serves only the capability check,
  // which is not asked for here, and building it cost more than checking a small body.
  TypeChecker tc;
  tc.WithSchemaSet(schemaSet_).WithInputType(inputType_);
  // Only the presence of errors matters here; the environment returned with them is dropped and
  // TypeEnv stays as it was.
  return tc.CheckBody(TypeEnv, body).errors.empty();
}

// A schema that fails to load ends the check at once with that single error. Otherwise the call
// changes the compiler: inputType_ takes the loaded schema's type, and a missing TypeEnv is
// created and kept for later calls.
ast::Errors Compiler::PassesTypeCheckRules(const std::vector<RulePtr>& rules) {
  const Rc<Ref> schema_root = NewRef(TermList({VarTerm("schema")}));
  if (schemaSet_) {
    if (const util::Native* doc = schemaSet_->Get(*schema_root)) {
      auto t = loadSchema(doc, capabilities_ ? capabilities_->AllowNet : std::nullopt);
      if (!t) {
        ast::Errors errs;
        errs.push_back(detail::NewPlainError(kTypeErr, nullptr, t.error().message()));
        return errs;
      }
      inputType_ = *t;
    }
  }
  const AnnotationSet* as = useTypeCheckAnnotations_ ? annotationSet_.get() : nullptr;
  if (!TypeEnv) {
    if (!capabilities_) capabilities_ = std::make_shared<Capabilities>(CapabilitiesForThisVersion());
    builtins_.clear();
    for (const auto& b : capabilities_->Builtins) {
      if (b) builtins_[b->Name] = b;
    }
    // Custom built-ins go in after those of the capabilities, so a custom one replaces another of
    // the same name.
    for (const auto& [name, b] : customBuiltins_) {
      if (b) builtins_[name] = b;
    }
    TypeChecker env_checker;
    env_checker.WithSchemaSet(schemaSet_).WithInputType(inputType_);
    TypeEnv = env_checker.Env(detail::RawBuiltins(builtins_));
  }
  std::vector<const Rule*> raw;
  raw.reserve(rules.size());
  for (const auto& r : rules) raw.push_back(r.get());
  TypeChecker tc;
  tc.WithSchemaSet(schemaSet_).WithInputType(inputType_).WithBuiltins(detail::RawBuiltins(builtins_));
  return tc.CheckTypes(TypeEnv, std::span<const Rule* const>(raw), as).errors;
}

void Compiler::timerStart(const std::string& name) const {
  if (metrics_ != nullptr) metrics_->Timer(name)->Start();
}

void Compiler::timerStop(const std::string& name) const {
  if (metrics_ != nullptr) metrics_->Timer(name)->Stop();
}

void Compiler::counterAdd(std::string_view name, uint64_t n) const {
  if (metrics_ != nullptr) metrics_->Counter(name)->Add(n);
}

}  // namespace pexo::ast
