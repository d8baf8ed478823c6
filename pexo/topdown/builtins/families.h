#pragma once
// Registration routines of the value built-in families (network ranges, ...). Each adds its
// implementations to the evaluator's registry under their catalogue names; call once at start-up
// (repeated calls only replace the same entries).

namespace pexo::topdown::builtins {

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

}  // namespace pexo::topdown::builtins
