/*
 * Builds one native map from the configuration text, the process environment, the version record
 * and two flags, then converts it in a single step to a policy value wrapped in a term.
 */
#include "pexo/runtime/info/info.h"

#include <unistd.h>

#include "pexo/ast/convert.h"
#include "pexo/lirra/version.h"
#include "pexo/util/unmarshal.h"

extern char** environ;

namespace pexo::runtime::info {

ostrel::Result<ast::TermPtr> NewWithOptions(std::optional<std::string_view> config, bool authorizationEnabled,
                                            bool skipKnownSchemaCheck) {
  util::NativeMap obj;
  if (config) {
    util::Native decoded;
    OSTREL_RETURN_IF_ERROR(util::Unmarshal(*config, &decoded));
    obj.Set("config", decoded);
  }
  util::NativeMap env;
  // The environment is an array ended by a null pointer; the array pointer itself can also be
  // null, which leaves "env" an empty map.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The split is at the first "=", so "B=x=y" gives the name "B" and the value "x=y".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      env.Set(std::string(entry), util::Native());
    } else {
      env.Set(std::string(entry.substr(0, eq)), util::Native::String(std::string(entry.substr(eq + 1))));
    }
  }
  obj.Set("env", util::Native::Map(std::move(env)));
  obj.Set("version", util::Native::String(std::string(lirra::version::kVersion)));
  obj.Set("commit", util::Native::String(lirra::version::Get().Commit));
  obj.Set("authorization_enabled", util::Native::Bool(authorizationEnabled));
  obj.Set("skip_known_schema_check", util::Native::Bool(skipKnownSchemaCheck));
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(util::Native::Map(std::move(obj))));
  return ast::NewTerm(std::move(v));
}

}  // namespace pexo::runtime::info
