// JWS and JWK over OpenSSL 3: key reading (PEM and JWK), signature checks, signing and the
// whole-token check of the JOSE header and the registered claims.
#include "pexo/topdown/builtins/jose.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gmpxx.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <set>

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/openssl.h"
#include "internal/core/text.h"
#include "pexo/util/json.h"

namespace pexo::jose {

using ostrel::Errorf;
using ostrel::Result;
using ostrel::Unexpected;

namespace {

// Guards the full RSALimits value that SetRSALimits stores and GetRSALimits returns. The signing
// and checking paths don't take this lock; they read the two atomics declared further down, which
// SetRSALimits fills from the same value. A new limit needs both copies updated.
ostrel::Mutex limits_mu;
RSALimits limits GUARDED_BY(limits_mu);

// Lets the shared pointers of SharePkey release keys through OpenSSL, since an EVP_PKEY is
// reference counted there and can't be deleted.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Takes over the caller's reference, so the caller must not free the key afterwards.
std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, PkeyDeleter{}); }

// The text of OpenSSL's last error (and a clean queue for the next operation).
std::string OpenSSLErrorText(std::string_view what) {
  // ERR_get_error removes the oldest queued code, and the rest of the queue is then dropped so
  // that a later failure on this thread can't be reported with a stale reason. When nothing was
  // queued the result is the plain prefix.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Maps kNone to a null digest. Ed25519 depends on this: the one-shot sign and verify calls of
// OpenSSL demand a null digest for it, because the scheme does its own hashing.
const EVP_MD* Digest(Hash h) {
  switch (h) {
    case Hash::kSHA256:
      return EVP_sha256();
    case Hash::kSHA384:
      return EVP_sha384();
    case Hash::kSHA512:
      return EVP_sha512();
    case Hash::kNone:
      break;
  }
  return nullptr;
}

// Names the family in JWK terms. Keys restricted to RSA-PSS count as RSA too, and a type outside
// the list gives an empty string, which AlgorithmFits then matches to no scheme.
std::string_view KeyTypeOf(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "RSA";
    case EVP_PKEY_EC:
      return "EC";
    case EVP_PKEY_ED25519:
      return "OKP";
    default:
      return "";
  }
}

// The public exponent of an RSA key, saturated at 2^64-1; 0 when it is even or unreadable.
uint64_t RSAExponent(EVP_PKEY* pkey) {
  // The pointer must start as null: OpenSSL then allocates the number, and this function has to
  // free it.
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    ERR_clear_error();
    return 0;
  }
  // Zero doubles as the "unusable" mark, which RSAWithinLimits rejects. An exponent above 64 bits
  // becomes UINT64_MAX, so it still compares as larger than a minimum instead of wrapping to a
  // small value.
  uint64_t v = !BN_is_odd(e) ? 0 : (BN_num_bits(e) > 64 ? UINT64_MAX : BN_get_word(e));
  BN_free(e);
  return v;
}

// Lock-free copies of the limits, read for each RSA signature made or checked. These starting
// values apply until SetRSALimits is called: a 2048-bit key with exponent 65537 passes, a 1024-bit
// key doesn't.
std::atomic<int> min_bits{2048};
std::atomic<uint64_t> min_exponent{3};

// Uses the measures stored by MeasureRSA when there are some, and otherwise asks OpenSSL on the
// spot, so a Key built without that step is still held to the limits. The test for e != 0 stands
// on its own because a configured minimum of 0 would otherwise let the "unusable" mark through.
bool RSAWithinLimits(const Key& key) {
  int bits = key.rsa_bits > 0 ? key.rsa_bits : EVP_PKEY_get_bits(key.pkey.get());
  uint64_t e = key.rsa_bits > 0 ? key.rsa_exponent : RSAExponent(key.pkey.get());
  return bits >= min_bits.load(std::memory_order_relaxed) && e != 0 &&
         e >= min_exponent.load(std::memory_order_relaxed);
}

// Records the RSA measures of a key just read.
void MeasureRSA(Key& k) {
  // Keys that aren't RSA keep their fields untouched. RSAWithinLimits takes rsa_bits above zero as
  // the sign that both fields were filled, so the two must be set together.
  if (k.pkey == nullptr || KeyTypeOf(k.pkey.get()) != "RSA") return;
  k.rsa_bits = EVP_PKEY_get_bits(k.pkey.get());
  k.rsa_exponent = RSAExponent(k.pkey.get());
}

// Tests the exact key type, whereas KeyTypeOf answers with the wider name "OKP".
bool IsEd25519(EVP_PKEY* pkey) { return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519; }

// The width in bytes of one coordinate of the key's curve.
int CurveWidth(EVP_PKEY* pkey) { return (EVP_PKEY_get_bits(pkey) + 7) / 8; }

// ---- PEM ----

}  // namespace

// Scans for the first block that is well formed and decodes. A candidate that fails one of the
// checks is passed over and the search goes on, so text before the block is tolerated. The
// returned rest is a view into the caller's text and lives only as long as that text.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t from = 0;
  while (true) {
    size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return std::nullopt;
    // Moving one byte past the match before the checks guarantees that each "continue" makes
    // progress and the loop ends.
    from = at + 1;
    // A BEGIN marker counts only at the start of the text or right after a line feed, not in the
    // middle of a line.
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t type_from = at + kBegin.size();
    size_t line_end = text.find('\n', type_from);
    std::string_view line =
        text.substr(type_from, line_end == std::string_view::npos ? std::string_view::npos : line_end - type_from);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The type is what stands between the marker and the closing five dashes: "PUBLIC KEY-----"
    // gives "PUBLIC KEY". Trailing blanks and a carriage return were stripped first, so CRLF text
    // matches as well.
    if (line.size() < 5 || line.substr(line.size() - 5) != "-----") continue;
    // The BEGIN line is the last line of the text, so neither a body nor an END line can follow.
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string type(line.substr(0, line.size() - 5));
    std::string end_marker = "\n-----END " + type + "-----";
    // The search starts at the line feed that ends the BEGIN line, because the marker itself
    // begins with one. An END line directly below BEGIN is therefore found at line_end, and the
    // body is then empty instead of having a negative length.
    size_t end_at = text.find(end_marker, line_end);
    if (end_at == std::string_view::npos) continue;
    std::string_view body = end_at > line_end ? text.substr(line_end + 1, end_at - line_end - 1) : std::string_view();
    PEMBlock block;
    std::string b64;
    b64.reserve(body.size());
    for (size_t i = 0; i < body.size();) {
      size_t nl = body.find('\n', i);
      std::string_view l = body.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
      i = nl == std::string_view::npos ? body.size() : nl + 1;
      // A colon isn't in the base64 alphabet, so a line with one can only be a header. It is kept
      // out of the decoded data, and the caller can see from has_headers that it was there.
      if (l.find(':') != std::string_view::npos) {  // a header line
        block.has_headers = true;
        continue;
      }
      for (char c : l) {
        if (!ostrel::IsASCIISpace(c)) b64.push_back(c);
      }
    }
    if (!ostrel::DecodeBase64(b64, &block.der)) continue;
    block.type = std::move(type);
    // Steps over blanks and one line ending after the END marker. A file that holds a single block
    // and a final newline thus leaves an empty rest, which ParseVerificationKeys relies on.
    size_t after = end_at + end_marker.size();
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < text.size() && text[after] == '\r') ++after;
    if (after < text.size() && text[after] == '\n') ++after;
    block.rest = text.substr(after);
    return block;
  }
}

namespace {

// ---- JWK ----

Result<std::string> B64Member(const util::NativeMap& m, std::string_view name, bool required) {
  // An absent optional member comes back as an empty string, and the callers test for empty to
  // learn whether a key has a private part. A member that is present but isn't a string, or
  // doesn't decode, is an error even when it is optional.
  const util::Native* v = m.Find(name);
  if (v == nullptr) {
    if (required) return Unexpected(Errorf("required field %s is missing", std::string(name)));
    return std::string();
  }
  if (!v->is_string()) return Unexpected(Errorf("field %s must be a string", std::string(name)));
  auto bytes = DecodeSegment(v->text());
  if (!bytes) return Unexpected(Errorf("failed to decode field %s: %w", std::string(name), bytes.error()));
  return std::move(*bytes);
}

// Treats a member of the wrong type like a missing one. This suits alg, kid and crv, where an
// empty string either means "not stated" or fails the later comparison.
std::string StringMember(const util::NativeMap& m, std::string_view name) {
  const util::Native* v = m.Find(name);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

// Reads the bytes as an unsigned big-endian number, the form JWK uses, so leading zero bytes don't
// change the value.
BNPtr ToBN(std::string_view bytes) {
  return BNPtr(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Turns the collected parameters into a key. The builder holds references to the numbers and
// strings pushed into it, so those must still be alive when this is called; the conversion on the
// next line is where they get copied.
Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* bld, bool priv) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (params == nullptr) return Unexpected(ostrel::Error(OpenSSLErrorText("failed to build key parameters")));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  // The selection must match what was pushed: EVP_PKEY_KEYPAIR for a key with private parts,
  // EVP_PKEY_PUBLIC_KEY otherwise. The context is freed on both outcomes before the result is
  // looked at.
  bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Unexpected(ostrel::Error(OpenSSLErrorText(std::string("failed to create ") + type + " key")));
  return SharePkey(pkey);
}

// Needs n and e, and treats the key as private when d is present. The Key passed in already
// carries kty, alg and kid, and comes back with pkey and private_key filled.
Result<Key> ParseRSA(const util::NativeMap& m, Key k) {
  OSTREL_ASSIGN_OR_RETURN(std::string n, B64Member(m, "n", true));
  OSTREL_ASSIGN_OR_RETURN(std::string e, B64Member(m, "e", true));
  OSTREL_ASSIGN_OR_RETURN(std::string d, B64Member(m, "d", false));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // Keeps the numbers alive until FromData has run, as the builder only points at them. Growth of
  // the vector moves the smart pointers, not the numbers they own, so the addresses given to the
  // builder stay valid.
  std::vector<BNPtr> keep;
  auto push = [&](const char* name, const std::string& bytes) {
    keep.push_back(ToBN(bytes));
    return OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
  };
  bool ok = push(OSSL_PKEY_PARAM_RSA_N, n) && push(OSSL_PKEY_PARAM_RSA_E, e);
  k.private_key = !d.empty();
  if (k.private_key) {
    ok = ok && push(OSSL_PKEY_PARAM_RSA_D, d);
    OSTREL_ASSIGN_OR_RETURN(std::string p, B64Member(m, "p", false));
    OSTREL_ASSIGN_OR_RETURN(std::string q, B64Member(m, "q", false));
    OSTREL_ASSIGN_OR_RETURN(std::string dp, B64Member(m, "dp", false));
    OSTREL_ASSIGN_OR_RETURN(std::string dq, B64Member(m, "dq", false));
    OSTREL_ASSIGN_OR_RETURN(std::string qi, B64Member(m, "qi", false));
    // The primes and their derived values are pushed as a complete set of five or not at all. A
    // key that gives only n, e and d, or lacks one of the five, is built from n, e and d.
    if (!p.empty() && !q.empty() && !dp.empty() && !dq.empty() && !qi.empty()) {
      ok = ok && push(OSSL_PKEY_PARAM_RSA_FACTOR1, p) && push(OSSL_PKEY_PARAM_RSA_FACTOR2, q) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) && push(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) &&
           push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi);
    }
  }
  // Empty n or e is refused here because B64Member only checks that the members exist and decode.
  if (!ok || n.empty() || e.empty()) return Unexpected(ostrel::Error("failed to build RSA key parameters"));
  OSTREL_ASSIGN_OR_RETURN(k.pkey, FromData("RSA", bld.get(), k.private_key));
  return k;
}

Result<Key> ParseEC(const util::NativeMap& m, Key k) {
  std::string crv = StringMember(m, "crv");
  const char* group = nullptr;
  size_t width = 0;
  // Pairs the JWK curve name with OpenSSL's group name and the byte width of one coordinate. P-521
  // needs 66 bytes, since 521 bits fill 65 bytes and one bit more.
  if (crv == "P-256") {
    group = "prime256v1", width = 32;
  } else if (crv == "P-384") {
    group = "secp384r1", width = 48;
  } else if (crv == "P-521") {
    group = "secp521r1", width = 66;
  } else {
    return Unexpected(Errorf("unsupported curve %q", crv));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string x, B64Member(m, "x", true));
  OSTREL_ASSIGN_OR_RETURN(std::string y, B64Member(m, "y", true));
  OSTREL_ASSIGN_OR_RETURN(std::string d, B64Member(m, "d", false));
  if (x.size() > width || y.size() > width) return Unexpected(ostrel::Error("invalid EC point coordinates"));
  // Builds the uncompressed point: the byte 0x04, then x and y, each padded on the left to the
  // curve's width. For P-256 a 31-byte x gets one zero byte and the point is 1 + 32 + 32 = 65
  // bytes. The size check above keeps the padding count from going below zero.
  std::string point(1, '\x04');
  point.append(width - x.size(), '\0').append(x).append(width - y.size(), '\0').append(y);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // Declared outside the branch so that the number outlives the builder's reference to it until
  // FromData is done.
  BNPtr priv;
  bool ok = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
  k.private_key = !d.empty();
  if (k.private_key) {
    priv = ToBN(d);
    ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1;
  }
  if (!ok) return Unexpected(ostrel::Error("failed to build EC key parameters"));
  OSTREL_ASSIGN_OR_RETURN(k.pkey, FromData("EC", bld.get(), k.private_key));
  return k;
}

Result<Key> ParseOKP(const util::NativeMap& m, Key k) {
  std::string crv = StringMember(m, "crv");
  if (crv != "Ed25519") return Unexpected(Errorf("unsupported curve %q", crv));
  OSTREL_ASSIGN_OR_RETURN(std::string x, B64Member(m, "x", true));
  OSTREL_ASSIGN_OR_RETURN(std::string d, B64Member(m, "d", false));
  EVP_PKEY* p = nullptr;
  // With d present the key is made from the private bytes, and OpenSSL derives the public half
  // from them. Both raw constructors return null when the length isn't the 32 bytes Ed25519 uses.
  if (!d.empty()) {
    p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(d.data()),
                                     d.size());
    k.private_key = true;
  } else {
    p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()),
                                    x.size());
  }
  if (p == nullptr) return Unexpected(ostrel::Error(OpenSSLErrorText("failed to create Ed25519 key")));
  k.pkey = SharePkey(p);
  return k;
}

// Reads the members common to the key types, then hands the half-filled Key to the parser for its
// kty. Unlike alg and kid, which fall back to empty, kty must be present and a string.
Result<Key> ParseOneJWK(const util::Native& v) {
  if (!v.is_map()) return Unexpected(ostrel::Error("a key must be a JSON object"));
  const util::NativeMap& m = *v.map();
  const util::Native* kty = m.Find("kty");
  if (kty == nullptr) return Unexpected(ostrel::Error("invalid key: required field kty is missing"));
  if (!kty->is_string()) return Unexpected(ostrel::Error("invalid key: field kty must be a string"));
  Key k;
  k.kty = kty->text();
  k.alg = StringMember(m, "alg");
  k.kid = StringMember(m, "kid");
  if (k.kty == "RSA") {
    OSTREL_ASSIGN_OR_RETURN(Key rsa, ParseRSA(m, std::move(k)));
    MeasureRSA(rsa);
    return rsa;
  }
  if (k.kty == "EC") return ParseEC(m, std::move(k));
  if (k.kty == "OKP") return ParseOKP(m, std::move(k));
  // A symmetric key has no pkey; its bytes live in secret. The null pkey is what AlgorithmFits
  // uses to recognise it.
  if (k.kty == "oct") {
    OSTREL_ASSIGN_OR_RETURN(k.secret, B64Member(m, "k", true));
    k.private_key = true;
    return k;
  }
  return Unexpected(Errorf("invalid key type %q", k.kty));
}

// Ties a scheme to the kind of key it may use, and runs before a signature is made or checked.
// HMAC demands a key without pkey, so a token that names HS256 can't have an RSA or EC public key
// used as its shared secret. Callers may use pkey without a null check once this returned true for
// another scheme.
bool AlgorithmFits(const Key& key, Scheme s) {
  switch (s) {
    case Scheme::kPKCS1:
    case Scheme::kPSS:
      return key.pkey != nullptr && KeyTypeOf(key.pkey.get()) == "RSA";
    case Scheme::kECDSA:
      return key.pkey != nullptr && KeyTypeOf(key.pkey.get()) == "EC";
    case Scheme::kEd25519:
      return key.pkey != nullptr && IsEd25519(key.pkey.get());
    case Scheme::kHMAC:
      return key.pkey == nullptr;
  }
  return false;
}

struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool HMACBytes(Hash h, std::string_view key, std::string_view data, unsigned char* out, unsigned* out_len) {
  static const unsigned char kEmpty = 0;
  // Hands OpenSSL a real address even when the secret is empty, as the data pointer of an empty
  // view may be null and HMAC interfaces give a null key a meaning of its own.
  const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  return HMAC(Digest(h), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, out_len) != nullptr;
}

// The exact value of a JSON number text as a rational.
mpq_class DecimalValue(std::string_view text) {
  // Collects the digits without the point and counts the shift in exp10. For "-12.50e1" the digits
  // are 1250 and exp10 goes from -2 to -1, so the value is 1250 / 10 = 125, then negated to -125.
  bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  std::string digits;
  long exp10 = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits.push_back(text[i]);
      --exp10;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The clamp bounds the power of ten computed below, so a short text such as "1e999999999"
    // can't ask for a number with a billion digits. The copy gives strtol the terminating zero
    // that a view lacks; strtol also accepts the plus sign in "e+21".
    long e = std::strtol(std::string(text.substr(i + 1)).c_str(), nullptr, 10);
    exp10 += std::clamp(e, -400000L, 400000L);
  }
  if (digits.empty()) digits = "0";
  mpz_class mant(digits, 10);
  mpq_class q(mant);
  if (exp10 != 0) {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(exp10 < 0 ? -exp10 : exp10));
    if (exp10 > 0) {
      q *= p;
    } else {
      q /= p;
    }
  }
  if (neg) q = -q;
  return q;
}

}  // namespace

bool IsSupportedAlgorithm(std::string_view alg) {
  return std::find(std::begin(kAlgorithms), std::end(kAlgorithms), alg) != std::end(kAlgorithms);
}

// Stores the full value for GetRSALimits and refreshes the two atomics that the RSA checks read.
// It holds the lock throughout, so two concurrent callers can't leave the atomics with one
// caller's limits and the stored value with the other's.
void SetRSALimits(RSALimits l) {
  ostrel::MutexLock g(limits_mu);
  limits = l;
  min_bits.store(l.min_modulus_bits);
  min_exponent.store(l.min_public_exponent);
}

RSALimits GetRSALimits() {
  ostrel::MutexLock g(limits_mu);
  return limits;
}

std::optional<Algorithm> LookupAlgorithm(std::string_view alg) {
  // "EdDSA" also has five characters, so it is excluded here and handled below. Other names split
  // into a two-letter family and a three-digit size: "PS384" gives kPSS with kSHA384.
  if (alg.size() == 5 && alg != "EdDSA") {
    Hash h;
    std::string_view bits = alg.substr(2);
    if (bits == "256") {
      h = Hash::kSHA256;
    } else if (bits == "384") {
      h = Hash::kSHA384;
    } else if (bits == "512") {
      h = Hash::kSHA512;
    } else {
      return std::nullopt;
    }
    std::string_view fam = alg.substr(0, 2);
    if (fam == "RS") return Algorithm{Scheme::kPKCS1, h};
    if (fam == "PS") return Algorithm{Scheme::kPSS, h};
    if (fam == "ES") return Algorithm{Scheme::kECDSA, h};
    if (fam == "HS") return Algorithm{Scheme::kHMAC, h};
    return std::nullopt;
  }
  if (alg == "EdDSA") return Algorithm{Scheme::kEd25519, Hash::kNone};
  return std::nullopt;
}

Result<std::string> DecodeSegment(std::string_view segment) {
  // This string and the one for the text without line breaks are declared outside the branches
  // because "in" may end up as a view into either of them until the decode.
  std::string padded;
  std::string_view in = segment;
  // Restores the padding that JOSE leaves out: "AQ" becomes "AQ==" and "AQI" becomes "AQI=". Input
  // that already ends in "=" is taken as it stands. A remainder of 1 is refused at once, since one
  // leftover character carries just 6 bits and can't form a byte.
  if (segment.empty() || segment.back() != '=') {
    switch (segment.size() % 4) {
      case 1:
        return Unexpected(Errorf("illegal base64url string: %s", segment));
      case 2:
        padded = std::string(segment) + "==";
        in = padded;
        break;
      case 3:
        padded = std::string(segment) + "=";
        in = padded;
        break;
      default:
        break;
    }
  }
  // Line breaks anywhere are skipped, as the base64 decoder of the encoding built-ins does.
  std::string clean;
  if (in.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : in) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    in = clean;
  }
  std::string out;
  if (in.size() % 4 != 0 || !ostrel::DecodeBase64(in, &out, ostrel::Base64Alphabet::kURL, true)) {
    // The offset of the first byte that is not of the alphabet (or where padding went wrong).
    size_t bad = 0;
    for (; bad < in.size(); ++bad) {
      char c = in[bad];
      bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!alpha) break;
    }
    // Every byte was in the alphabet, so the reported offset is the start of the incomplete last
    // group: 6 characters give 4.
    if (bad >= in.size()) bad = in.size() - (in.size() % 4);
    return Unexpected(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(bad)));
  }
  return out;
}

std::string EncodeSegment(std::string_view bytes) {
  return ostrel::EncodeBase64(bytes, ostrel::Base64Alphabet::kURL, false);
}

// Cuts "aa.bb.cc" at p1 = 2 and p2 = 5 into "aa", "bb" and "cc", with "aa.bb" as the signing
// input. The signature covers that encoded text exactly as received, so it is kept and never
// rebuilt from decoded parts.
Result<CompactToken> SplitToken(std::string_view token) {
  size_t p1 = token.find('.');
  if (p1 == std::string_view::npos) return Unexpected(ostrel::Error("encoded JWT had no period separators"));
  size_t count = 1 + static_cast<size_t>(std::count(token.begin(), token.end(), '.'));
  if (count != 3) return Unexpected(Errorf("encoded JWT must have 3 sections, found %d", static_cast<int64_t>(count)));
  size_t p2 = token.find('.', p1 + 1);
  CompactToken t;
  t.header = token.substr(0, p1);
  t.payload = token.substr(p1 + 1, p2 - p1 - 1);
  t.signature = token.substr(p2 + 1);
  t.signing_input = token.substr(0, p2);
  return t;
}

Result<KeySet> ParseJWKSet(std::string_view text) {
  util::Native doc;
  if (auto st = util::UnmarshalJSON(text, &doc); !st) {
    return Unexpected(Errorf("failed to unmarshal JSON into key: %w", st.error()));
  }
  if (!doc.is_map()) return Unexpected(ostrel::Error("failed to unmarshal JSON into key: not a JSON object"));
  KeySet out;
  // The presence of "keys" decides between a set and a single key. One entry that fails to parse
  // fails the whole set, and an empty array gives an empty set.
  if (const util::Native* keys = doc.map()->Find("keys"); keys != nullptr) {
    if (!keys->is_list()) return Unexpected(ostrel::Error("failed to parse key set: keys must be an array"));
    for (const util::Native& k : *keys->list()) {
      OSTREL_ASSIGN_OR_RETURN(Key key, ParseOneJWK(k));
      out.push_back(std::move(key));
    }
    return out;
  }
  OSTREL_ASSIGN_OR_RETURN(Key key, ParseOneJWK(doc));
  out.push_back(std::move(key));
  return out;
}

Result<std::shared_ptr<const KeySet>> ParseVerificationKeys(std::string_view text) {
  // Text that holds a usable PEM block is read as PEM, and everything else is tried as JSON.
  if (auto block = FirstPEMBlock(text)) {
    // Allows a single block only; a second certificate or other text behind the first is an error,
    // not something silently ignored.
    if (!block->rest.empty()) return Unexpected(ostrel::Error("extra data after a PEM certificate block"));
    auto der = reinterpret_cast<const unsigned char*>(block->der.data());
    Key k;
    if (block->type == "CERTIFICATE") {
      ostrel::X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block->der.size())));
      if (cert == nullptr) {
        return Unexpected(Errorf("failed to parse a PEM certificate: %w",
                                 ostrel::Error(OpenSSLErrorText("x509: malformed certificate"))));
      }
      // Returns a new reference that outlives the certificate, so the key stays valid after cert
      // is freed.
      EVP_PKEY* p = X509_get_pubkey(cert.get());
      if (p == nullptr) {
        return Unexpected(Errorf("failed to parse a PEM certificate: %w",
                                 ostrel::Error(OpenSSLErrorText("x509: unsupported public key"))));
      }
      k.pkey = SharePkey(p);
    } else if (block->type == "PUBLIC KEY") {
      EVP_PKEY* p = d2i_PUBKEY(nullptr, &der, static_cast<long>(block->der.size()));
      if (p == nullptr) {
        return Unexpected(Errorf("failed to parse a PEM public key: %w",
                                 ostrel::Error(OpenSSLErrorText("x509: malformed public key"))));
      }
      k.pkey = SharePkey(p);
    } else {
      return Unexpected(ostrel::Error("failed to extract a Key from the PEM certificate"));
    }
    // A PEM key carries no alg or kid. VerifyWithKeys therefore can't select it by a token's kid
    // and reaches it in its second loop, where an empty alg excludes nothing.
    k.kty = std::string(KeyTypeOf(k.pkey.get()));
    MeasureRSA(k);
    return std::make_shared<const KeySet>(KeySet{std::move(k)});
  }
  auto set = ParseJWKSet(text);
  if (!set) return Unexpected(Errorf("failed to parse a JWK key (set): %w", set.error()));
  auto out = std::make_shared<KeySet>();
  for (Key& k : *set) {
    // Drops keys that name an algorithm outside kAlgorithms without reporting an error, so the
    // result may be empty even though the text parsed.
    if (k.alg.empty() || IsSupportedAlgorithm(k.alg)) out->push_back(std::move(k));
  }
  return std::shared_ptr<const KeySet>(std::move(out));
}

namespace {

// Width 0 gives the shortest form, as JWK wants for RSA numbers: 65537 becomes the bytes 01 00 01,
// which encode to "AQAB". A positive width pads with zeros on the left.
std::string BNBytes(const BIGNUM* bn, int width = 0) {
  int n = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(n), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// The big-number parameter `name` of the key as base64url, or "" when it has none.
std::string BNParam(EVP_PKEY* pkey, const char* name, int width = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) {
    ERR_clear_error();
    return "";
  }
  std::string out = EncodeSegment(BNBytes(bn, width));
  // Clears the memory before freeing it, because the same helper also reads private values.
  BN_clear_free(bn);
  return out;
}

}  // namespace

Result<util::Native> ExportJWK(EVP_PKEY* pkey, bool include_private) {
  util::NativeMap m;
  std::string_view kty = KeyTypeOf(pkey);
  // Skips empty values, so a parameter the key lacks, which BNParam reports as "", leaves no
  // member behind instead of an empty one.
  auto put = [&](const char* k, std::string v) {
    if (!v.empty()) m.Set(k, util::Native::String(std::move(v)));
  };
  if (kty == "RSA") {
    put("kty", "RSA");
    put("n", BNParam(pkey, OSSL_PKEY_PARAM_RSA_N));
    put("e", BNParam(pkey, OSSL_PKEY_PARAM_RSA_E));
    if (include_private) {
      put("d", BNParam(pkey, OSSL_PKEY_PARAM_RSA_D));
      put("p", BNParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1));
      put("q", BNParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2));
      put("dp", BNParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1));
      put("dq", BNParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2));
      put("qi", BNParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    }
  } else if (kty == "EC") {
    char group[64] = {0};
    size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) {
      return Unexpected(ostrel::Error(OpenSSLErrorText("failed to read the EC group")));
    }
    std::string_view g(group, glen);
    // The reverse of the mapping in ParseEC; the two must name the same curves for an exported key
    // to be readable again.
    std::string crv = g == "prime256v1" ? "P-256" : g == "secp384r1" ? "P-384" : g == "secp521r1" ? "P-521" : "";
    if (crv.empty()) return Unexpected(Errorf("unsupported curve %q", std::string(g)));
    // EC members have a fixed length in JWK, so a coordinate with leading zero bytes must keep
    // them. The private value is padded to the same width.
    int w = CurveWidth(pkey);
    put("kty", "EC");
    put("crv", crv);
    put("x", BNParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X, w));
    put("y", BNParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, w));
    if (include_private) put("d", BNParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY, w));
  } else if (kty == "OKP") {
    put("kty", "OKP");
    put("crv", "Ed25519");
    unsigned char buf[64];
    size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_public_key(pkey, buf, &len) == 1) {
      put("x", EncodeSegment(std::string_view(reinterpret_cast<char*>(buf), len)));
    }
    // The call takes len as the buffer's capacity and overwrites it with the length written, so it
    // has to be reset before the second use.
    len = sizeof buf;
    if (include_private && EVP_PKEY_get_raw_private_key(pkey, buf, &len) == 1) {
      put("d", EncodeSegment(std::string_view(reinterpret_cast<char*>(buf), len)));
    }
    ERR_clear_error();
  } else {
    return Unexpected(ostrel::Error("unsupported key type"));
  }
  return util::Native::Map(std::move(m));
}

// Gives a plain yes or no: a wrong key type, a malformed signature and an OpenSSL failure all end
// as false. The paths where an OpenSSL call fails also clear its error queue where needed, so that
// later operations don't pick up the text.
bool VerifySignature(Algorithm alg, const Key& key, std::string_view signing_input, std::string_view signature,
                     bool fixed_width) {
  if (!AlgorithmFits(key, alg.scheme)) return false;
  if (alg.scheme == Scheme::kHMAC) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMACBytes(alg.hash, key.secret, signing_input, mac, &len)) return false;
    // The length is compared first because CRYPTO_memcmp reads len bytes from both sides. That
    // function takes the same time wherever the bytes differ, so timing doesn't reveal how much of
    // a guessed MAC was right.
    return signature.size() == len && CRYPTO_memcmp(signature.data(), mac, len) == 0;
  }
  EVP_PKEY* pkey = key.pkey.get();
  if ((alg.scheme == Scheme::kPKCS1 || alg.scheme == Scheme::kPSS) && !RSAWithinLimits(key)) return false;
  std::string der;
  std::string_view sig = signature;
  // JWS carries an ECDSA signature as r followed by s, while OpenSSL expects a DER structure, so
  // the two halves are converted here.
  if (alg.scheme == Scheme::kECDSA) {
    size_t half = signature.size() / 2;
    if (half == 0) return false;
    // With fixed_width each half must be exactly as wide as the curve, which means 64 bytes in
    // total for P-256 and 132 for P-521. Without it the signature is split in the middle, and s
    // takes the extra byte of an odd length.
    if (fixed_width && (signature.size() % 2 != 0 || static_cast<int>(half) != CurveWidth(pkey))) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data() + half),
                          static_cast<int>(signature.size() - half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. They are therefore freed
    // separately on this path, while after success freeing es frees them too.
    if (es == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(es);
      return false;
    }
    unsigned char* buf = nullptr;
    int n = i2d_ECDSA_SIG(es, &buf);
    ECDSA_SIG_free(es);
    if (n <= 0) return false;
    der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    // The view now points into der, which is declared outside this block so that it lasts until
    // the verify call.
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  // Belongs to the digest context, which frees it; freeing it here as well would be a double free.
  EVP_PKEY_CTX* pctx = nullptr;
  if (ctx == nullptr || EVP_DigestVerifyInit(ctx.get(), &pctx, Digest(alg.hash), nullptr, pkey) != 1) {
    ERR_clear_error();
    return false;
  }
  if (alg.scheme == Scheme::kPSS) {
    // Verification accepts whatever salt length the signature carries, although Sign writes salts
    // of the digest's length. Padding must be set before the salt length, which only exists in PSS
    // mode.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, Digest(alg.hash)) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  if (rc != 1) ERR_clear_error();
  return rc == 1;
}

// Produces the raw signature bytes; encoding them as a token segment is left to the caller. Unlike
// VerifySignature it reports why it failed, and it takes the algorithm by name.
Result<std::string> Sign(std::string_view alg_name, const Key& key, std::string_view signing_input) {
  auto alg = LookupAlgorithm(alg_name);
  if (!alg) return Unexpected(Errorf("unknown JWS algorithm: %s", alg_name));
  if (!AlgorithmFits(key, alg->scheme)) {
    return Unexpected(Errorf("failed to sign payload: invalid key type %s for algorithm %s",
                             key.kty.empty() ? std::string("unknown") : key.kty, alg_name));
  }
  if (alg->scheme == Scheme::kHMAC) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMACBytes(alg->hash, key.secret, signing_input, mac, &len)) {
      return Unexpected(ostrel::Error(OpenSSLErrorText("failed to sign payload")));
    }
    return std::string(reinterpret_cast<char*>(mac), len);
  }
  // Comes after the HMAC branch, since a symmetric key has no public form to tell apart. Here a
  // key holding only the public half is refused before OpenSSL sees it.
  if (!key.private_key) return Unexpected(ostrel::Error("failed to sign payload: the key is not a private key"));
  EVP_PKEY* pkey = key.pkey.get();
  if ((alg->scheme == Scheme::kPKCS1 || alg->scheme == Scheme::kPSS) && !RSAWithinLimits(key)) {
    return Unexpected(ostrel::Error("failed to sign payload: the RSA key is below the configured minimum size"));
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), &pctx, Digest(alg->hash), nullptr, pkey) != 1) {
    return Unexpected(ostrel::Error(OpenSSLErrorText("failed to sign payload")));
  }
  if (alg->scheme == Scheme::kPSS) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, Digest(alg->hash)) != 1) {
      return Unexpected(ostrel::Error(OpenSSLErrorText("failed to sign payload")));
    }
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(signing_input.data());
  // The first call, with a null buffer, only asks for the maximum size. The second one signs and
  // sets len to the bytes actually written, which for a DER-coded ECDSA signature may be fewer,
  // hence the resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, signing_input.size()) != 1) {
    return Unexpected(ostrel::Error(OpenSSLErrorText("failed to sign payload")));
  }
  std::string out(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, signing_input.size()) != 1) {
    return Unexpected(ostrel::Error(OpenSSLErrorText("failed to sign payload")));
  }
  out.resize(len);
  if (alg->scheme != Scheme::kECDSA) return out;
  // DER to r || s of the curve's width.
  auto p = reinterpret_cast<const unsigned char*>(out.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
  if (es == nullptr) return Unexpected(ostrel::Error(OpenSSLErrorText("failed to sign payload")));
  // DER drops leading zeros, so r and s vary in length and are padded back to the curve's width:
  // always 64 bytes together for P-256. BN_bn2binpad returns -1 when a number doesn't fit, which
  // the comparison with w catches.
  int w = CurveWidth(pkey);
  std::string raw(static_cast<size_t>(2 * w), '\0');
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), w) == w &&
            BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + w, w) == w;
  ECDSA_SIG_free(es);
  if (!ok) return Unexpected(ostrel::Error("failed to sign payload: signature does not fit the curve"));
  return raw;
}

// ---- the whole-token check ----

Result<util::Native> DecodeJSONObject(std::string_view text) {
  util::Native v;
  if (auto st = util::UnmarshalJSON(text, &v); !st) return Unexpected(Errorf("invalid JSON: %w", st.error()));
  if (!v.is_map()) return Unexpected(ostrel::Error("decoded JSON type was not an Object"));
  return v;
}

Result<util::Native> DecodeTokenHeader(std::string_view segment) {
  auto text = DecodeSegment(segment);
  if (!text) return Unexpected(Errorf("JWT header had invalid encoding: %w", text.error()));
  auto obj = DecodeJSONObject(*text);
  if (!obj) return Unexpected(Errorf("bad JWT header: %w", obj.error()));
  // A header with "enc" belongs to an encrypted token, which has no signature to check, so it is
  // an error and not merely an invalid token.
  if (obj->map()->Find("enc") != nullptr)
    return Unexpected(ostrel::Error("JWT is a JWE object, which is not supported"));
  return std::move(*obj);
}

// Sorts the header members into known fields, the crit list and unknown names. Unknown members are
// no error at this point; Valid decides later whether one of them matters.
Result<TokenHeader> ParseTokenHeader(const util::NativeMap& header) {
  TokenHeader h;
  for (const auto& e : header) {
    std::string* field = nullptr;
    if (e.key == "alg") {
      field = &h.alg;
    } else if (e.key == "kid") {
      field = &h.kid;
    } else if (e.key == "typ") {
      field = &h.typ;
    } else if (e.key == "cty") {
      field = &h.cty;
    }
    if (field != nullptr) {
      if (!e.value.is_string()) return Unexpected(Errorf("%s: must be a string", e.key));
      *field = e.value.text();
      continue;
    }
    if (e.key == "crit") {
      if (!e.value.is_list()) return Unexpected(ostrel::Error("crit: must be a list"));
      std::set<std::string> crit;
      for (const util::Native& n : *e.value.list()) {
        if (!n.is_string()) return Unexpected(ostrel::Error("crit: must be a list of strings"));
        crit.insert(n.text());
      }
      // An empty list is refused while an absent one is fine, so h.crit is either unset or holds
      // at least one name. Repeated names collapse in the set.
      if (crit.empty()) return Unexpected(ostrel::Error("crit: must be a nonempty list"));
      h.crit = std::move(crit);
      continue;
    }
    h.unknown.push_back(e.key);
  }
  return h;
}

// Requires an alg, and fails when a member that crit marks as critical is one this code doesn't
// know. With crit ["x"] and a header member "x" the token is rejected; without crit the same
// member is ignored.
bool TokenHeader::Valid() const {
  if (alg.empty()) return false;
  if (!crit) return true;
  return std::none_of(unknown.begin(), unknown.end(), [&](const std::string& u) { return crit->count(u) > 0; });
}

bool VerifyWithKeys(const KeySet& keys, std::string_view kid, std::string_view alg, std::string_view signing_input,
                    std::string_view signature) {
  auto a = LookupAlgorithm(alg);
  if (!a) return false;
  if (!kid.empty()) {
    for (const Key& k : keys) {
      // The first key with the token's kid settles the matter alone: if its check fails, no other
      // key is tried. When no key has that kid, the loop below goes through the set.
      if (k.kid == kid) return VerifySignature(*a, k, signing_input, signature, true);
    }
  }
  for (const Key& k : keys) {
    // Avoids trying a key that is declared for another algorithm. A key without alg is tried, and
    // VerifySignature still refuses it if its type doesn't fit.
    if (!k.alg.empty() && k.alg != alg) continue;
    if (VerifySignature(*a, k, signing_input, signature, true)) return true;
  }
  return false;
}

// Compares exact rationals, so "1.50" equals "1.5" and large integers that a double would round to
// the same value stay distinct.
int CompareNumberTexts(std::string_view a, std::string_view b) {
  mpq_class x = DecimalValue(a), y = DecimalValue(b);
  return cmp(x, y) < 0 ? -1 : (cmp(x, y) > 0 ? 1 : 0);
}

// Writes the shortest text that reads back as the same double: 0.1 becomes "0.1" and not its long
// binary expansion. It may use an exponent such as "1e+21", which DecimalValue understands.
std::string ShortestDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// False means that the claims don't satisfy the checks; an error means that exp or nbf has the
// wrong type. An empty issuer in the checks turns the iss test off.
Result<bool> CheckClaims(const util::NativeMap& claims, const TokenChecks& checks) {
  if (!checks.iss.empty()) {
    const util::Native* iss = claims.Find("iss");
    if (iss == nullptr || !iss->is_string() || iss->text() != checks.iss) return false;
  }
  // The audience test works in both directions. A token with aud needs a matching entry, so it
  // fails when the caller expects no particular audience, and a token without aud fails when the
  // caller does expect one.
  if (const util::Native* aud = claims.Find("aud"); aud != nullptr) {
    bool ok = false;
    if (aud->is_string()) {
      ok = aud->text() == checks.aud;
    } else if (aud->is_list()) {
      for (const util::Native& a : *aud->list()) {
        if (a.is_string() && a.text() == checks.aud) ok = true;
      }
    }
    if (!ok) return false;
  } else if (!checks.aud.empty()) {
    return false;
  }
  // Without a current time neither exp nor nbf is looked at, not even for its type.
  if (!checks.now_seconds) return true;
  std::string now = ShortestDouble(*checks.now_seconds);
  if (const util::Native* exp = claims.Find("exp"); exp != nullptr) {
    if (!exp->is_number()) return Unexpected(ostrel::Error("exp value must be a number"));
    // The moment of expiry itself is already too late: with now = 100, exp = 100 fails and exp =
    // 101 passes.
    if (CompareNumberTexts(now, exp->text()) >= 0) return false;
  }
  if (const util::Native* nbf = claims.Find("nbf"); nbf != nullptr) {
    if (!nbf->is_number()) return Unexpected(ostrel::Error("nbf value must be a number"));
    // Here the boundary is included: with now = 100, nbf = 100 passes and nbf = 101 fails.
    if (CompareNumberTexts(now, nbf->text()) < 0) return false;
  }
  return true;
}

// Separates two kinds of failure. A malformed token is an error, while a well-formed one that
// fails a check returns the result prepared here, with empty header and claims, so a caller never
// receives data from a token that didn't pass.
Result<VerifiedToken> VerifyToken(std::string_view token, const KeySet& keys, const TokenChecks& checks) {
  VerifiedToken invalid;
  invalid.header = util::Native::EmptyMap();
  invalid.claims = util::Native::EmptyMap();
  std::string current(token);
  for (int depth = 0;; ++depth) {
    // Bounds the unwrapping of nested tokens: up to 32 levels are processed, and a further one is
    // an error.
    if (depth >= 32) return Unexpected(ostrel::Error("tokens nested too deeply"));
    OSTREL_ASSIGN_OR_RETURN(CompactToken t, SplitToken(current));
    OSTREL_ASSIGN_OR_RETURN(util::Native header, DecodeTokenHeader(t.header));
    OSTREL_ASSIGN_OR_RETURN(TokenHeader h, ParseTokenHeader(*header.map()));
    if (!h.Valid()) return invalid;
    if (!checks.alg.empty() && checks.alg != h.alg) return invalid;
    OSTREL_ASSIGN_OR_RETURN(std::string sig, DecodeSegment(t.signature));
    // The signature is checked before the payload is decoded, so neither the payload's JSON nor an
    // inner token is parsed until a key has vouched for it.
    if (!VerifyWithKeys(keys, h.kid, h.alg, t.signing_input, sig)) return invalid;
    auto payload = DecodeSegment(t.payload);
    if (!payload) return Unexpected(Errorf("JWT payload had invalid encoding: %v", payload.error().message()));
    // A content type of "JWT", in upper or lower case, says that the payload is itself a token.
    // The loop then repeats all steps on it with the same keys and the same required alg. Claims
    // are checked only at the innermost level, and the header returned is the innermost one.
    if (ostrel::EqualsIgnoreASCIICase(h.cty, "JWT")) {
      current = std::move(*payload);
      continue;
    }
    OSTREL_ASSIGN_OR_RETURN(util::Native claims, DecodeJSONObject(*payload));
    OSTREL_ASSIGN_OR_RETURN(bool ok, CheckClaims(*claims.map(), checks));
    if (!ok) return invalid;
    VerifiedToken v;
    v.valid = true;
    v.header = std::move(header);
    v.claims = std::move(claims);
    return v;
  }
}

}  // namespace pexo::jose
