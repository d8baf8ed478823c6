/*
 * Signs and verifies byte strings with OpenSSL under an algorithm picked by name. LookupAlgorithm
 * turns the name into a family and a digest size, ParseSigningKey or ParseVerificationKey turns
 * text into a Key of that family, and Sign or Verify takes both together. Parsing and use must
 * share the same Algorithm, because its family decides whether the secret or the pkey field of the
 * Key is filled. Where OpenSSL's own reason is reported, it goes through sslError, which also
 * empties the error queue.
 */
#include "pexo/bundle/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace pexo::bundle::jws {

namespace {

// Reports the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure does not show a stale cause.
ostrel::Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return ostrel::Errorf("%s: %s", std::string(what), std::string(e != 0 ? buf : "unknown error"));
}

// LookupAlgorithm yields only 256, 384 and 512, so the default case stands for 512.
const EVP_MD* mdFor(int bits) {
  switch (bits) {
    case 256:
      return EVP_sha256();
    case 384:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}

// The width of r or s in a raw signature. ES512 uses the P-521 curve, whose 521 bits round up to
// 66 bytes, not 512 / 8 = 64; 256 gives 32 and 384 gives 48.
int ecCoordBytes(int bits) { return bits == 512 ? 66 : bits / 8; }

// Takes over the caller's reference; the key is freed when the last Key sharing it goes away.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

struct PemBlock {
  std::string type;
  std::string der;
};

// Decodes the first PEM block and ignores whatever follows it. The BIO reads `text` in place
// without copying.
std::optional<PemBlock> firstPem(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // Text without a PEM block leaves an entry in the error queue, which would otherwise turn up in
  // the next sslError message.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

// The label picks the decoder: PKCS #8 names the key type inside its DER, while the two older
// labels fix it from outside. An unlisted label leaves k null and ends in the same error as broken
// DER.
ostrel::Result<std::shared_ptr<EVP_PKEY>> privateFromDer(const PemBlock& b) {
  // The d2i functions advance the pointer they are given, so they get this local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
  EVP_PKEY* k = nullptr;
  if (b.type == "PRIVATE KEY") {
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size()));
  } else if (b.type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(b.der.size()));
  } else if (b.type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(b.der.size()));
  }
  if (k == nullptr) return ostrel::Unexpected(sslError("failed to parse private key"));
  return own(k);
}

// RS and PS names accept the same keys; what separates them is the padding chosen in setPadding.
bool familyMatches(const Algorithm& alg, EVP_PKEY* k) {
  int id = EVP_PKEY_get_base_id(k);
  if (alg.family == Family::kECDSA) return id == EVP_PKEY_EC;
  return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
}

ostrel::Status checkFamily(const Algorithm& alg, const std::shared_ptr<EVP_PKEY>& k) {
  if (!familyMatches(alg, k.get())) {
    return ostrel::Unexpected(ostrel::Errorf("key type does not match algorithm %s", alg.name));
  }
  return ostrel::OkStatus();
}

}  // namespace

// Case-sensitive: "PS384" splits into "PS" and "384" and gives kPSS with 384 bits. The length
// check comes first because substr(2) throws on a name shorter than two characters.
std::optional<Algorithm> LookupAlgorithm(std::string_view name) {
  if (name.size() != 5) return std::nullopt;
  std::string_view fam = name.substr(0, 2), bitsText = name.substr(2);
  int bits = bitsText == "256" ? 256 : bitsText == "384" ? 384 : bitsText == "512" ? 512 : 0;
  if (bits == 0) return std::nullopt;
  if (fam == "HS") return Algorithm{std::string(name), Family::kHMAC, bits};
  if (fam == "RS") return Algorithm{std::string(name), Family::kRSA, bits};
  if (fam == "PS") return Algorithm{std::string(name), Family::kPSS, bits};
  if (fam == "ES") return Algorithm{std::string(name), Family::kECDSA, bits};
  return std::nullopt;
}

// An HMAC secret is taken byte for byte, so a trailing newline is part of it. A private key is
// accepted for the other families because it also carries the public half.
ostrel::Result<Key> ParseVerificationKey(const Algorithm& alg, std::string_view text) {
  Key k;
  if (alg.family == Family::kHMAC) {
    // An empty shared secret would let anybody forge tokens.
    if (text.empty()) return ostrel::Unexpected(ostrel::Error("verification key empty"));
    k.secret = std::string(text);
    return k;
  }
  auto b = firstPem(text);
  if (!b) return ostrel::Unexpected(ostrel::Error("failed to parse PEM block containing the key"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b->der.data());
  long n = static_cast<long>(b->der.size());
  if (b->type == "PUBLIC KEY") {
    EVP_PKEY* pk = d2i_PUBKEY(nullptr, &p, n);
    if (pk == nullptr) return ostrel::Unexpected(sslError("failed to parse public key"));
    k.pkey = own(pk);
  } else if (b->type == "RSA PUBLIC KEY") {
    EVP_PKEY* pk = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, n);
    if (pk == nullptr) return ostrel::Unexpected(sslError("failed to parse public key"));
    k.pkey = own(pk);
  } else if (b->type == "CERTIFICATE") {
    X509* cert = d2i_X509(nullptr, &p, n);
    if (cert == nullptr) return ostrel::Unexpected(sslError("failed to parse certificate"));
    // X509_get_pubkey returns a reference of its own, so the certificate can be freed before the
    // key is used.
    EVP_PKEY* pk = X509_get_pubkey(cert);
    X509_free(cert);
    if (pk == nullptr) return ostrel::Unexpected(sslError("failed to read certificate public key"));
    k.pkey = own(pk);
  } else if (b->type == "PRIVATE KEY" || b->type == "RSA PRIVATE KEY" || b->type == "EC PRIVATE KEY") {
    OSTREL_ASSIGN_OR_RETURN(k.pkey, privateFromDer(*b));
  } else {
    return ostrel::Unexpected(ostrel::Error("failed to parse PEM block containing the key"));
  }
  OSTREL_RETURN_IF_ERROR(checkFamily(alg, k.pkey));
  return k;
}

ostrel::Result<Key> ParseSigningKey(const Algorithm& alg, std::string_view material) {
  Key k;
  if (alg.family == Family::kHMAC) {
    if (material.empty()) return ostrel::Unexpected(ostrel::Error("signing key empty"));
    k.secret = std::string(material);
    return k;
  }
  auto b = firstPem(material);
  if (!b) return ostrel::Unexpected(ostrel::Error("failed to parse PEM block containing the key"));
  // A public key or certificate can be valid PEM but cannot sign, so it is refused by label before
  // any decoding.
  if (b->type != "PRIVATE KEY" && b->type != "RSA PRIVATE KEY" && b->type != "EC PRIVATE KEY") {
    return ostrel::Unexpected(ostrel::Errorf("unsupported key type: %s", b->type));
  }
  OSTREL_ASSIGN_OR_RETURN(k.pkey, privateFromDer(*b));
  OSTREL_RETURN_IF_ERROR(checkFamily(alg, k.pkey));
  return k;
}

namespace {

// The buffer fits the largest digest; n receives the real length, 32 bytes for HS256 and 64 for
// HS512.
ostrel::Result<std::string> hmac(const Algorithm& alg, const Key& key, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(mdFor(alg.bits), key.secret.data(), static_cast<int>(key.secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &n) == nullptr) {
    return ostrel::Unexpected(sslError("hmac"));
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// Frees the digest context on every return path of Sign and Verify.
struct MdCtx {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(c); }
};

// Must run after the init call that creates pctx and before any data is processed. The digest
// context owns pctx, so it is not freed separately. PSS salts are as long as the digest, 32 bytes
// for PS256. ECDSA has no padding and passes through.
ostrel::Status setPadding(const Algorithm& alg, EVP_PKEY_CTX* pctx) {
  if (alg.family == Family::kPSS) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0) {
      return ostrel::Unexpected(sslError("rsa-pss"));
    }
  } else if (alg.family == Family::kRSA) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return ostrel::Unexpected(sslError("rsa"));
  }
  return ostrel::OkStatus();
}

}  // namespace

ostrel::Status Verify(const Algorithm& alg, const Key& key, std::string_view input, std::string_view sig) {
  if (alg.family == Family::kHMAC) {
    OSTREL_ASSIGN_OR_RETURN(std::string mac, hmac(alg, key, input));
    // The sizes are compared first because CRYPTO_memcmp reads mac.size() bytes from both sides.
    // Its running time does not depend on where the bytes differ.
    if (mac.size() != sig.size() || CRYPTO_memcmp(mac.data(), sig.data(), mac.size()) != 0) {
      return ostrel::Unexpected(ostrel::Error("signature mismatch"));
    }
    return ostrel::OkStatus();
  }
  if (!key.pkey) return ostrel::Unexpected(ostrel::Error("no key"));
  std::string der;
  if (alg.family == Family::kECDSA) {
    int nb = ecCoordBytes(alg.bits);
    // The raw form is r followed by s at fixed width: 64 bytes for ES256, split at 32, and 132 for
    // ES512. OpenSSL expects DER, so the pair is re-encoded below.
    if (static_cast<int>(sig.size()) != 2 * nb)
      return ostrel::Unexpected(ostrel::Error("invalid ECDSA signature size"));
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), nb, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + nb, nb, nullptr);
    // Hands r and s over to es, which frees them with itself.
    ECDSA_SIG_set0(es, r, s);
    unsigned char* out = nullptr;
    // With a null `out`, OpenSSL allocates the buffer, hence the OPENSSL_free after copying.
    int len = i2d_ECDSA_SIG(es, &out);
    ECDSA_SIG_free(es);
    if (len <= 0) return ostrel::Unexpected(sslError("ecdsa"));
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    // sig now views der, which is declared outside this block so that it lives until the
    // verification below.
    sig = der;
  }
  MdCtx ctx;
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.c, &pctx, mdFor(alg.bits), nullptr, key.pkey.get()) != 1) {
    return ostrel::Unexpected(sslError("verify init"));
  }
  OSTREL_RETURN_IF_ERROR(setPadding(alg, pctx));
  int rc = EVP_DigestVerify(ctx.c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  ERR_clear_error();
  // Only 1 means a match; 0 is a mismatch and a negative value another failure, and both are
  // refused alike.
  if (rc != 1) return ostrel::Unexpected(ostrel::Error("signature mismatch"));
  return ostrel::OkStatus();
}

ostrel::Result<std::string> Sign(const Algorithm& alg, const Key& key, std::string_view input) {
  if (alg.family == Family::kHMAC) return hmac(alg, key, input);
  if (!key.pkey) return ostrel::Unexpected(ostrel::Error("no key"));
  MdCtx ctx;
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.c, &pctx, mdFor(alg.bits), nullptr, key.pkey.get()) != 1) {
    return ostrel::Unexpected(sslError("sign init"));
  }
  OSTREL_RETURN_IF_ERROR(setPadding(alg, pctx));
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With no output buffer this call only reports the largest possible size; the second call signs
  // and sets the actual length.
  if (EVP_DigestSign(ctx.c, nullptr, &len, in, input.size()) != 1) return ostrel::Unexpected(sslError("sign"));
  std::string out(len, '\0');
  if (EVP_DigestSign(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len, in, input.size()) != 1) {
    return ostrel::Unexpected(sslError("sign"));
  }
  // A DER ECDSA signature varies in length and is often shorter than the maximum, so the unused
  // tail is cut off.
  out.resize(len);
  if (alg.family != Family::kECDSA) return out;
  // DER to raw r||s.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
  if (es == nullptr) return ostrel::Unexpected(sslError("ecdsa"));
  int nb = ecCoordBytes(alg.bits);
  std::string raw(static_cast<size_t>(2 * nb), '\0');
  const BIGNUM* r = ECDSA_SIG_get0_r(es);
  const BIGNUM* s = ECDSA_SIG_get0_s(es);
  // Pads with leading zeros to the fixed width that Verify expects. A number too large for nb
  // bytes fails, as when a P-384 key signs under ES256 and r needs 48 bytes instead of 32.
  bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), nb) == nb &&
            BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + nb, nb) == nb;
  ECDSA_SIG_free(es);
  if (!ok) return ostrel::Unexpected(ostrel::Error("ecdsa: key size does not match algorithm"));
  return raw;
}

}  // namespace pexo::bundle::jws
