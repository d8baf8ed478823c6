// pexo.runtime (the runtime term with its secrets removed, memoised per runtime term object),
// lirra.parse_module, the two metadata built-ins outside rules, and internal.test_case.
#include <atomic>
#include <memory>
#include <vector>

#include "pexo/ast/convert.h"
#include "pexo/ast/module_json.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/trace.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;
using util::Native;
using util::NativeMap;

struct RuntimeMemo {
  TermPtr runtime;
  TermPtr redacted;
};
std::shared_ptr<const RuntimeMemo> memo;  // accessed only through std::atomic_load / atomic_store

std::string_view NativeTypeName(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kString:
      return "string";
    case Native::Kind::kList:
      return "[]interface {}";
    case Native::Kind::kBool:
      return "bool";
    case Native::Kind::kNumber:
      return "json.Number";
    default:
      return "map[string]interface {}";
  }
}

// Removes `members` from one service or key entry; "type assertion error" for a non-object.
ostrel::Status Strip(Native& entry, const std::vector<std::string_view>& members) {
  if (!entry.is_map()) return ostrel::Unexpected(ostrel::Error("type assertion error"));
  auto copy = std::make_shared<NativeMap>(*entry.map());
  for (std::string_view m : members) copy->Erase(m);
  entry = Native::MapOf(std::move(copy));
  return ostrel::OkStatus();
}

// Service credentials and key material go; so do service request headers, which commonly carry
// bearer tokens and API keys.
const std::vector<std::string_view> kServiceSecrets = {"credentials", "headers"};

ostrel::Result<TermPtr> Redact(const TermPtr& runtime) {
  const auto* obj = runtime->get()->As<ast::Object>();
  if (obj == nullptr || obj->Get(*ast::StringTerm("config")) == nullptr) return runtime;
  OSTREL_ASSIGN_OR_RETURN(Native data, ast::ValueToInterface(*runtime->get(), ast::IllegalResolver()));
  if (!data.is_map()) return runtime;
  const Native* config = data.map()->Find("config");
  if (config == nullptr || !config->is_map()) return runtime;
  NativeMap cfg = *config->map();
  if (Native* services = cfg.Find("services"); services != nullptr && !services->is_null()) {
    if (services->is_map()) {
      auto copy = std::make_shared<NativeMap>(*services->map());
      for (size_t i = 0; i < copy->size(); ++i) OSTREL_RETURN_IF_ERROR(Strip(copy->value_at(i), kServiceSecrets));
      *services = Native::MapOf(std::move(copy));
    } else if (services->is_list()) {
      util::NativeList l = *services->list();
      for (Native& e : l) OSTREL_RETURN_IF_ERROR(Strip(e, kServiceSecrets));
      *services = Native::List(std::move(l));
    } else {
      return ostrel::Unexpected(Errorf("illegal service config type: %s", std::string(NativeTypeName(*services))));
    }
  }
  if (Native* keys = cfg.Find("keys"); keys != nullptr && !keys->is_null()) {
    if (!keys->is_map())
      return ostrel::Unexpected(Errorf("illegal keys config type: %s", std::string(NativeTypeName(*keys))));
    auto copy = std::make_shared<NativeMap>(*keys->map());
    for (size_t i = 0; i < copy->size(); ++i) OSTREL_RETURN_IF_ERROR(Strip(copy->value_at(i), {"key", "private_key"}));
    *keys = Native::MapOf(std::move(copy));
  }
  NativeMap top = *data.map();
  top.Set("config", Native::Map(std::move(cfg)));
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(Native::Map(std::move(top))));
  return ast::NewTerm(std::move(v));
}

Status Runtime(const BuiltinContext& bctx, Operands, BuiltinIter iter) {
  if (bctx.Runtime == nullptr) return iter(ast::NewTerm(ast::InternedEmptyObject()));
  auto m = std::atomic_load(&memo);
  if (m != nullptr && m->runtime == bctx.Runtime) return iter(m->redacted);
  OSTREL_ASSIGN_OR_RETURN(TermPtr redacted, Redact(bctx.Runtime));
  std::atomic_store(
      &memo, std::shared_ptr<const RuntimeMemo>(std::make_shared<RuntimeMemo>(RuntimeMemo{bctx.Runtime, redacted})));
  return iter(redacted);
}

Status ParseModule(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view file, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[1]->get(), 2));
  // The parser's nesting bound is the engine's own: a text past it is not known to be wrong, so it
  // ends the evaluation; so does the module's JSON form when it nests past the term parser's bound.
  auto bounded = [](const ostrel::Error& err) {
    return ast::IsParseDepthError(err) ? NewBoundErr(err.message()) : err;
  };
  auto mod = ast::ParseModuleWithOpts(file, text, ast::ParserOptions{});
  if (!mod) return Fail(bounded(mod.error()));
  OSTREL_ASSIGN_OR_RETURN(std::string json, ast::MarshalJSON(**mod));
  auto t = ast::ParseTerm(json + "\n");
  if (!t) return Fail(bounded(t.error()));
  return iter(*t);
}

Status TestCase(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  if (bctx.QueryTracers != nullptr && !bctx.QueryTracers->empty()) {
    ast::ExprPtr expr = ast::NewExpr(std::vector<TermPtr>{
        ast::RefTerm({ast::VarTerm("internal"), ast::StringTerm("test_case")}), ast::NewTerm(ops[0]->get()->Share())});
    // The event points at the expression: the per-query cache keeps it alive for the evaluation.
    if (bctx.Cache != nullptr) {
      static std::atomic<uint64_t> seq{0};
      bctx.Cache->Put("internal.test_case/" + std::to_string(seq++), std::shared_ptr<void>(expr));
    }
    Event e;
    e.Op = "TestCase";
    e.NodeString = expr->String();
    e.QueryID = bctx.QueryID;
    e.Node = expr.get();
    for (QueryTracer* t : *bctx.QueryTracers) {
      Event copy = e;
      t->TraceEvent(copy);
    }
  }
  return iter(ast::BooleanTerm(true));
}

}  // namespace

void RegisterRuntimeBuiltins() {
  RegisterBuiltinFunc("pexo.runtime", Runtime);
  RegisterBuiltinFunc("lirra.parse_module", ParseModule);
  for (const char* name : {"lirra.metadata.chain", "lirra.metadata.rule"}) {
    std::string n = name;
    RegisterBuiltinFunc(n, [n](const BuiltinContext&, Operands, BuiltinIter) -> Status {
      return Fail(Errorf("the %s function must only be called within the scope of a rule", n));
    });
  }
  RegisterBuiltinFunc("internal.test_case", TestCase);
}

}  // namespace pexo::topdown::builtins
