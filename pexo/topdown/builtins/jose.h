#pragma once
// JSON Web Signatures and JSON Web Keys over OpenSSL: the compact token form, verification keys read
// from PEM (a certificate or a public key) or from a JWK / JWK set, signature checks and signing for
// the thirteen JWS algorithm names, and a whole-token check with the registered claims. Used by the
// token built-ins and by callers outside the policy engine (identity resolution from bearer tokens).
//
// Everything here is reentrant; a parsed key set is immutable and may be shared between threads.
// Signing draws its randomness from OpenSSL's default generator, seeded by the operating system,
// never from a caller's seed.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/util/native.h"

struct evp_pkey_st;

namespace pexo::jose {

// The supported JWS algorithm names, compared exactly.
inline constexpr std::string_view kAlgorithms[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256",
                                                   "ES384", "ES512", "HS256", "HS384", "HS512", "EdDSA"};
bool IsSupportedAlgorithm(std::string_view alg);

// Limits on RSA keys, applied when a key is used to verify or sign. Keys below them never verify and
// never sign: a short modulus is factorable, and an exponent of 1 makes any padded digest a
// "signature".
struct RSALimits {
  int min_modulus_bits = 2048;
  uint64_t min_public_exponent = 3;  // the exponent must also be odd
};
// The process-wide limits (start-up only; the default is the struct's).
void SetRSALimits(RSALimits limits);
RSALimits GetRSALimits();

// One key to verify or sign with.
struct Key {
  std::string alg;  // the JWK "alg" member; empty when the key text does not say
  std::string kid;  // the JWK "kid" member; empty when the key text does not say
  std::string kty;  // "RSA", "EC", "OKP" or "oct"
  // The RSA, EC or Ed25519 key (public, or private when the JWK carried the private members); null
  // for "oct" keys.
  std::shared_ptr<evp_pkey_st> pkey;
  std::string secret;  // the bytes of an "oct" key
  bool private_key = false;
  // For RSA keys: the modulus size and whether the public exponent is odd and at least 3 (measured
  // once when the key is read; 0 / false for keys built by hand, which are measured on use).
  int rsa_bits = 0;
  uint64_t rsa_exponent = 0;  // saturated at 2^64-1 for larger exponents; 0 when unknown or even
};
using KeySet = std::vector<Key>;

// Verification keys from a key text: the first PEM block when the text holds one (a "CERTIFICATE",
// whose subject key is taken without looking at anything else of it, or a "PUBLIC KEY"; text after
// the block fails), otherwise one JWK or a JWK set. Keys whose "alg" is set and not a supported name
// are dropped; a set may end up empty. Errors:
//   "extra data after a PEM certificate block", "failed to parse a PEM certificate: %w",
//   "failed to parse a PEM public key: %w", "failed to extract a Key from the PEM certificate",
//   "failed to parse a JWK key (set): %w".
[[nodiscard]] ostrel::Result<std::shared_ptr<const KeySet>> ParseVerificationKeys(std::string_view text);

// Every key of one JWK or JWK set, in order, private members included (for signing). The error text
// is the reader's own (no prefix).
[[nodiscard]] ostrel::Result<KeySet> ParseJWKSet(std::string_view text);

// The JWK members (RFC 7518) of an RSA, EC or Ed25519 key: the public ones, and with
// `include_private` also the private ones of a private key.
[[nodiscard]] ostrel::Result<util::Native> ExportJWK(evp_pkey_st* pkey, bool include_private);

// One PEM block (RFC 7468): its type, its decoded bytes, whether it had header lines, and the text
// after its end line (the line break ending that line included in the block).
struct PEMBlock {
  std::string type;
  std::string der;
  bool has_headers = false;
  std::string_view rest;
};
// The first complete PEM block of `text`, text before it skipped; nothing when there is none.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);

// The hash and scheme of a signature check.
enum class Hash : uint8_t { kNone, kSHA256, kSHA384, kSHA512 };
enum class Scheme : uint8_t { kPKCS1, kPSS, kECDSA, kEd25519, kHMAC };
struct Algorithm {
  Scheme scheme;
  Hash hash;
};
// The scheme and hash of a supported name.
std::optional<Algorithm> LookupAlgorithm(std::string_view alg);

// Whether `signature` is a valid signature of `signing_input` under the scheme and hash with the key.
// A key of the wrong kind, a key outside the RSA limits or a malformed signature is false. ECDSA
// signatures are r || s cut at half their length; `fixed_width` also requires each half to be the
// curve's width.
bool VerifySignature(Algorithm alg, const Key& key, std::string_view signing_input, std::string_view signature,
                     bool fixed_width = false);

// The signature of `signing_input` under the named algorithm with the key (a private key, or the
// secret of an "oct" key for HS names). ECDSA signatures come as r || s of the curve's width.
[[nodiscard]] ostrel::Result<std::string> Sign(std::string_view alg, const Key& key, std::string_view signing_input);

// The three segments of a compact token, still base64url-encoded. Errors:
//   "encoded JWT had no period separators", "encoded JWT must have 3 sections, found %d".
struct CompactToken {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  // header "." payload: what the signature covers.
  std::string_view signing_input;
};
[[nodiscard]] ostrel::Result<CompactToken> SplitToken(std::string_view token);

// base64url decoding with optional padding; "illegal base64url string: %s" for a length of 1 modulo
// 4, "illegal base64 data at input byte %d" for a bad character.
[[nodiscard]] ostrel::Result<std::string> DecodeSegment(std::string_view segment);
// base64url encoding without padding.
std::string EncodeSegment(std::string_view bytes);

// The header of a compact token as a JSON object: "JWT header had invalid encoding: %w",
// "bad JWT header: %v", "JWT is a JWE object, which is not supported".
[[nodiscard]] ostrel::Result<util::Native> DecodeTokenHeader(std::string_view segment);
// A JSON text that must hold an object: "invalid JSON: %v", "decoded JSON type was not an Object".
[[nodiscard]] ostrel::Result<util::Native> DecodeJSONObject(std::string_view text);

// The JOSE header parameters a verifier reads.
struct TokenHeader {
  std::string alg, kid, typ, cty;
  std::optional<std::set<std::string>> crit;
  std::vector<std::string> unknown;  // parameters without a reader, in the header's order
  // An "alg" is present and no unknown parameter is critical.
  bool Valid() const;
};
// "%s: must be a string" for alg/kid/typ/cty, "crit: must be a list", "crit: must be a list of
// strings", "crit: must be a nonempty list".
[[nodiscard]] ostrel::Result<TokenHeader> ParseTokenHeader(const util::NativeMap& header);

// Tries the key named `kid` alone when the set has one, otherwise every key whose "alg" is empty or
// `alg`, with the JWS signature form (fixed-width ECDSA halves).
bool VerifyWithKeys(const KeySet& keys, std::string_view kid, std::string_view alg, std::string_view signing_input,
                    std::string_view signature);

// What a whole-token check asks for; empty fields ask nothing.
struct TokenChecks {
  std::string alg;  // the required header "alg"
  std::string iss;  // the required "iss" claim
  std::string aud;  // the audience the caller stands for (a token with an "aud" claim needs it)
  // The current time in seconds since the epoch, for "exp" (no leeway) and "nbf"; unset skips both.
  std::optional<double> now_seconds;
};

// The outcome of a whole-token check. `valid` is false for a header without "alg", an unknown
// critical header parameter, an "alg" other than the required one, a bad signature, or a failed
// claim; header and claims are then empty maps.
struct VerifiedToken {
  bool valid = false;
  util::Native header;  // the JOSE header object
  util::Native claims;  // the payload object
};

// The claim checks, in order "iss", "aud", "exp", "nbf": false when one fails; errors "exp value must
// be a number", "nbf value must be a number". Numbers compare by exact decimal value.
[[nodiscard]] ostrel::Result<bool> CheckClaims(const util::NativeMap& claims, const TokenChecks& checks);
// The sign of a - b for two JSON number texts, by exact value.
int CompareNumberTexts(std::string_view a, std::string_view b);

// Checks a compact JWS against the key set (the key named by the header's "kid" alone when one has
// it, otherwise every key whose "alg" is empty or the header's), then the claims. Nested tokens
// ("cty" of "JWT" in any case) are checked level by level. Errors only for malformed tokens: a
// segment that is not base64url or not a JSON object, "exp"/"nbf" values that are not numbers.
[[nodiscard]] ostrel::Result<VerifiedToken> VerifyToken(std::string_view token, const KeySet& keys,
                                                        const TokenChecks& checks);

}  // namespace pexo::jose
