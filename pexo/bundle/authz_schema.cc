// The authorization-policy schema check: the rules of the configured decision, and their dependencies
// inside the same package tree, type-checked against the embedded schema of the authorization input.
#include <mutex>
#include <set>
#include <unordered_map>

#include "internal/core/fatal.h"
#include "pexo/ast/graph.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/term.h"
#include "pexo/bundle/activate.h"
#include "pexo/util/unmarshal.h"
#include "pexo/util/panic.h"

namespace pexo::bundle {

namespace embedded {
std::string_view AuthorizationPolicySchema();
}

namespace {

// Outcome of the single load. When err is set, schema must not be used.
struct Loaded {
  util::Native schema;
  std::optional<ostrel::Error> err;
};

// The first caller parses the embedded text inside call_once; later callers, on whatever thread,
// get the same object. A failed load is kept too and is not tried again.
const Loaded& loadSchema() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string_view text = embedded::AuthorizationPolicySchema();
    if (text.empty()) {
      loaded.err = ostrel::Error("expected authorization policy schema file to be present");
      return;
    }
    auto st = util::Unmarshal(text, &loaded.schema);
    if (!st) loaded.err = st.error();
  });
  return loaded;
}

// True when the rule's package is one of pkgs or lies below one. With a decision in package
// data.a.b, a rule in data.a.b.c is in scope and one in data.x is not.
bool inScope(const ast::Rule* r, const std::vector<const ast::Ref*>& pkgs) {
  if (r->Module == nullptr || !r->Module->Package || !r->Module->Package->Path) return false;
  const ast::Ref* p = r->Module->Package->Path->get()->As<ast::Ref>();
  if (p == nullptr) return false;
  for (const ast::Ref* q : pkgs) {
    if (p->HasPrefix(*q)) return true;
  }
  return false;
}

}  // namespace

ostrel::Status VerifyAuthorizationPolicySchema(ast::Compiler& compiler, const ast::Ref& decision) {
  const Loaded& s = loadSchema();
  if (s.err) {
    // The schema is built into the program; failing to load it is a broken build.
    ostrel::Fatal("fatal: " + s.err->message());
  }
  std::vector<ast::RulePtr> rules = compiler.GetRules(decision);
  // A decision without rules leaves nothing to type-check, so it passes.
  if (rules.empty()) return ostrel::OkStatus();
  std::vector<const ast::Ref*> pkgs;
  for (const auto& r : rules) {
    if (r->Module && r->Module->Package && r->Module->Package->Path) {
      if (const ast::Ref* p = r->Module->Package->Path->get()->As<ast::Ref>()) pkgs.push_back(p);
    }
  }
  // Every rule of the compiled modules by address, to turn graph nodes back into shared rules.
  std::unordered_map<const ast::Rule*, ast::RulePtr> byAddr;
  for (const auto& [_, m] : compiler.Modules) {
    for (const auto& r : m->Rules) {
      for (ast::RulePtr cur = r; cur; cur = cur->Else) byAddr[cur.get()] = cur;
    }
  }
  std::set<const ast::Rule*> seen;
  std::vector<const ast::Rule*> stack;
  // The decision's own rules are in the check list from the start. Marking them as seen keeps them
  // from being added twice when one of them depends on another.
  for (const auto& r : rules) seen.insert(r.get());
  for (const auto& r : rules) stack.push_back(r.get());
  std::vector<ast::RulePtr> check = rules;
  std::set<const ast::Rule*> deps;
  while (!stack.empty() && compiler.Graph) {
    const ast::Rule* cur = stack.back();
    stack.pop_back();
    for (const ast::Rule* d : compiler.Graph->Dependencies(cur)) {
      if (!deps.insert(d).second) continue;
      // Out-of-scope dependencies are walked too, because a rule inside the package tree may be
      // reachable only through them. The insert into deps above ends the walk on shared
      // dependencies.
      stack.push_back(d);
      if (seen.count(d) == 0 && inScope(d, pkgs)) {
        auto it = byAddr.find(d);
        if (it != byAddr.end()) check.push_back(it->second);
      }
    }
  }
  auto schemas = std::make_shared<ast::SchemaSet>();
  schemas->Put(*ast::NewRef({ast::VarTerm("schema")}), s.schema);
  // The schema is bound to a separate compiler, so the caller's compiler keeps its own schemas.
  // The default version is carried over so that both work with the same one.
  auto fresh = ast::NewCompiler();
  fresh->WithDefaultLirraVersion(compiler.DefaultLirraVersion()).WithSchemas(schemas);
  ast::Errors errs = fresh->PassesTypeCheckRules(check);
  if (!errs.empty()) return ostrel::Unexpected(ast::ToError(std::move(errs)));
  return ostrel::OkStatus();
}

}  // namespace pexo::bundle
