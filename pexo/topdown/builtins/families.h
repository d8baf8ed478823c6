#pragma once
// The built-in families: RegisterFamilies for the callers that evaluate policies, and the shared
// declarations of the families themselves (each family's registration, the names its implementations
// use).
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

// Registers every family with the evaluator's registry (families.cc holds the table), once per
// process; a name that already has an implementation keeps it (RegisterDefaultBuiltins). The query
// interface and every other caller that evaluates policies call it before their first query.
void RegisterFamilies();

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
// regex.is_valid, regex.match, re_match, regex.split, regex.template_match, regex.find_n,
// regex.find_all_string_submatch_n, regex.replace.
void RegisterRegexBuiltins();
// regex.globs_match, glob.match, glob.quote_meta.
void RegisterGlobBuiltins();
// internal.print, internal.template_string.
void RegisterPrintBuiltins();
// strings.any_prefix_match, strings.any_suffix_match (and their named value caches).
void RegisterAffixBuiltins();
// base64url.decode and json.unmarshal, for built-ins that call them directly.
Status CallBase64URLDecode(const BuiltinContext& bctx, Operands ops, BuiltinIter iter);
Status CallJSONUnmarshal(const BuiltinContext& bctx, Operands ops, BuiltinIter iter);
// io.jwt.decode, io.jwt.verify_*, io.jwt.decode_verify, io.jwt.encode_sign, io.jwt.encode_sign_raw.
void RegisterTokenBuiltins();
// crypto.md5, crypto.sha1, crypto.sha256, crypto.hmac.{md5,sha1,sha256,sha512}, crypto.hmac.equal.
void RegisterCryptoHashBuiltins();
// crypto.x509.parse_certificates, parse_and_verify_certificates(_with_options),
// parse_certificate_request, parse_rsa_private_key, parse_keypair; crypto.parse_private_keys.
void RegisterX509Builtins();
// http.send.
void RegisterHTTPBuiltins();
// providers.aws.sign_req.
void RegisterAWSBuiltins();
// net.lookup_ip_addr, uri.parse, uri.is_valid.
void RegisterURIBuiltins();
// json.verify_schema, json.match_schema.
void RegisterJSONSchemaBuiltins();
// graphql.parse, graphql.parse_and_verify, graphql.parse_query, graphql.parse_schema,
// graphql.is_valid, graphql.schema_is_valid (and the "graphql" named value cache).
void RegisterGraphQLBuiltins();
// pexo.runtime, lirra.parse_module, lirra.metadata.chain, lirra.metadata.rule, internal.test_case.
void RegisterRuntimeBuiltins();
// strings.render_template.
void RegisterTemplateBuiltins();

}  // namespace pexo::topdown::builtins
