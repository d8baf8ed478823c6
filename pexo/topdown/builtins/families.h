#pragma once
// The built-in families: RegisterFamilies for the callers that evaluate policies, and the
// registrations of the families over the network, keys, regular expressions and documents. The
// value families below them, whose declarations these families share, are in values.h.
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {

// Registers every family with the evaluator's registry (families.cc holds the table), once per
// process; a name that already has an implementation keeps it (RegisterDefaultBuiltins). The query
// interface and every other caller that evaluates policies call it before their first query.
void RegisterFamilies();

// regex.is_valid, regex.match, re_match, regex.split, regex.template_match, regex.find_n,
// regex.find_all_string_submatch_n, regex.replace.
void RegisterRegexBuiltins();
// regex.globs_match, glob.match, glob.quote_meta.
void RegisterGlobBuiltins();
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
// strings.render_template.
void RegisterTemplateBuiltins();

}  // namespace pexo::topdown::builtins
