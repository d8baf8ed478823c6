// The table of the built-in families: every family registers its implementations with the evaluator
// from here, one row per registration, by source file in file-name order.
#include "pexo/topdown/builtins/families.h"

#include <mutex>

namespace pexo::topdown::builtins {
namespace {

// One row pairs a family's source name with the function that registers its built-ins. Rows are
// constant data, so the table needs no set-up code of its own.
struct Family {
  const char* file;  // the family's source file, without ".cc"
  // Takes nothing and returns nothing, so a registration has no status to hand back to the loop in
  // RegisterTable.
  void (*Register)();
};

// A source file with two registrations takes two rows, as "walk" does. The array is constexpr and
// so is ready even when RegisterFamilies runs from the initializer of a namespace-scope constant
// in another source file, as the tests do.
constexpr Family kFamilies[] = {
    {"affix", RegisterAffixBuiltins},
    {"aggregates", RegisterAggregates},
    {"arithmetic", RegisterArithmetic},
    {"array", RegisterArrays},
    {"aws", RegisterAWSBuiltins},
    {"bits", RegisterBits},
    {"casts", RegisterCasts},
    {"comparison", RegisterComparison},
    {"crypto", RegisterCryptoHashBuiltins},
    {"duration", RegisterDurationBuiltins},
    {"encoding", RegisterEncodingBuiltins},
    {"glob", RegisterGlobBuiltins},
    {"graphql", RegisterGraphQLBuiltins},
    {"http", RegisterHTTPBuiltins},
    {"json", RegisterJSONEditBuiltins},
    {"jsonschema", RegisterJSONSchemaBuiltins},
    {"net", RegisterNetBuiltins},
    {"numbers", RegisterNumbers},
    {"object", RegisterObjectBuiltins},
    {"print", RegisterPrintBuiltins},
    {"regex", RegisterRegexBuiltins},
    {"runtime", RegisterRuntimeBuiltins},
    {"semver", RegisterSemVerBuiltins},
    {"sets", RegisterSets},
    {"sprintf", RegisterSprintf},
    {"strings", RegisterStrings},
    {"subset", RegisterSubset},
    {"template", RegisterTemplateBuiltins},
    {"time", RegisterTimeBuiltins},
    {"tokens", RegisterTokenBuiltins},
    {"type", RegisterTypes},
    {"units", RegisterUnitsBuiltins},
    {"uri", RegisterURIBuiltins},
    {"uuid", RegisterUUIDBuiltins},
    {"walk", RegisterWalkBuiltins},
    {"walk", RegisterGraphBuiltins},
    {"x509", RegisterX509Builtins},
};

// Runs the rows from top to bottom, so the table's order is the order of registration. It is
// handed to RegisterDefaultBuiltins as a callback and not called directly.
void RegisterTable() {
  for (const Family& f : kFamilies) f.Register();
}

}  // namespace

// Callers may race: call_once lets one of them do the work and holds the others until it has
// finished, so a return from here means the registration is done. Later calls do nothing.
void RegisterFamilies() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterDefaultBuiltins(RegisterTable); });
}

}  // namespace pexo::topdown::builtins
