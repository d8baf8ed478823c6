#pragma once
// The families over policy values alone: each family's registration, and the declarations their
// implementations share. They see the evaluator through its calling convention (builtin.h) only; the
// whole standard set and its registration table are in families.h, above them.
#include <span>

#include "pexo/ast/array.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/object.h"
#include "pexo/ast/set.h"
#include "pexo/topdown/builtin.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {

using ast::TermPtr;
using ostrel::Status;

inline Status Fail(ostrel::Error e) { return ostrel::Unexpected(std::move(e)); }

// Each family's registration under the catalogue names.
void RegisterComparison();
void RegisterArithmetic();
void RegisterBits();
void RegisterSets();
void RegisterAggregates();
void RegisterArrays();
void RegisterNumbers();
void RegisterSubset();
void RegisterCasts();
void RegisterTypes();
void RegisterStrings();
void RegisterSprintf();

// net.cidr_contains, net.cidr_overlap, net.cidr_intersects, net.cidr_contains_matches,
// net.cidr_expand, net.cidr_merge, net.cidr_is_valid.
void RegisterNetBuiltins();
// uuid.rfc4122, uuid.parse.
void RegisterUUIDBuiltins();
// semver.compare, semver.is_valid.
void RegisterSemVerBuiltins();
// time.now_ns.
void RegisterTimeBuiltins();
// time.parse_duration_ns.
void RegisterDurationBuiltins();
// units.parse, units.parse_bytes.
void RegisterUnitsBuiltins();
// object.union, object.union_n, object.remove, object.filter, object.get, object.keys.
void RegisterObjectBuiltins();
// json.filter, json.remove, json.patch.
void RegisterJSONEditBuiltins();
// walk.
void RegisterWalkBuiltins();
// graph.reachable, graph.reachable_paths.
void RegisterGraphBuiltins();
// JSON, base64, base64url, urlquery, YAML and hex encodings.
void RegisterEncodingBuiltins();
// internal.print, internal.template_string.
void RegisterPrintBuiltins();
// strings.any_prefix_match, strings.any_suffix_match (and their named value caches).
void RegisterAffixBuiltins();
// base64url.decode and json.unmarshal, for built-ins that call them directly.
Status CallBase64URLDecode(const BuiltinContext& bctx, Operands ops, BuiltinIter iter);
Status CallJSONUnmarshal(const BuiltinContext& bctx, Operands ops, BuiltinIter iter);
// pexo.runtime, lirra.parse_module, lirra.metadata.chain, lirra.metadata.rule, internal.test_case.
void RegisterRuntimeBuiltins();

}  // namespace pexo::topdown::builtins
