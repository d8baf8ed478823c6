#include "pexo/ast/builtins.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace pexo::ast {
namespace {

struct NameMap {
  std::shared_mutex mu;
  std::map<std::string, const Builtin*, std::less<>> map;
};

void EnterLocked(NameMap& m, const Builtin* b) {
  m.map[b->Name] = b;
  if (!b->Infix.empty()) m.map[b->Infix] = b;
}

const Builtin* Make(std::string name, std::string infix) { return new Builtin{std::move(name), std::move(infix)}; }

// The operators of the language, registered before anything else.
const std::vector<const Builtin*>& DefaultOperators() {
  static const auto* ops = new std::vector<const Builtin*>{
      Make("eq", "="),           Make("assign", ":="),       Make("internal.member_2", "in"),
      Make("internal.member_3", "in"),
      Make("equal", "=="),       Make("neq", "!="),          Make("gt", ">"),
      Make("gte", ">="),         Make("lt", "<"),            Make("lte", "<="),
      Make("plus", "+"),         Make("minus", "-"),         Make("mul", "*"),
      Make("div", "/"),          Make("rem", "%"),           Make("and", "&"),
      Make("or", "|"),
  };
  return *ops;
}

NameMap& Names() {
  static NameMap* m = [] {
    auto* n = new NameMap;
    // member_3 first, so that "in" names the two-operand membership.
    EnterLocked(*n, DefaultOperators()[3]);
    for (size_t i = 0; i < DefaultOperators().size(); ++i) {
      if (i != 3) EnterLocked(*n, DefaultOperators()[i]);
    }
    return n;
  }();
  return *m;
}

}  // namespace

const Builtin* LookupBuiltin(std::string_view name) {
  NameMap& m = Names();
  std::shared_lock lock(m.mu);
  auto it = m.map.find(name);
  return it == m.map.end() ? nullptr : it->second;
}

void RegisterBuiltin(const Builtin* b) {
  NameMap& m = Names();
  std::unique_lock lock(m.mu);
  EnterLocked(m, b);
}

std::vector<std::string> BuiltinMapKeys() {
  NameMap& m = Names();
  std::shared_lock lock(m.mu);
  std::vector<std::string> keys;
  keys.reserve(m.map.size());
  for (const auto& [k, v] : m.map) keys.push_back(k);
  return keys;
}

const Builtin& Equality() { return *DefaultOperators()[0]; }
const Builtin& Assign() { return *DefaultOperators()[1]; }
const Builtin& Member() { return *DefaultOperators()[2]; }
const Builtin& MemberWithKey() { return *DefaultOperators()[3]; }

}  // namespace pexo::ast
