#pragma once
// JWS compact signatures on OpenSSL for the twelve algorithms of the keys configuration: HMAC
// (HS256/384/512), RSA PKCS #1 v1.5 (RS*), RSA-PSS (PS*) and ECDSA with raw r||s signatures (ES*).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace pexo::bundle::jws {

enum class Family { kHMAC, kRSA, kPSS, kECDSA };

struct Algorithm {
  std::string name;
  Family family;
  int bits;  // 256, 384 or 512
};

// The algorithm of a name ("RS256", ...), or nullopt.
std::optional<Algorithm> LookupAlgorithm(std::string_view name);

struct Key {
  std::string secret;              // HMAC
  std::shared_ptr<EVP_PKEY> pkey;  // everything else
};

// A verification key: the HMAC secret (never empty), or a PEM public key, certificate or private key.
[[nodiscard]] ostrel::Result<Key> ParseVerificationKey(const Algorithm& alg, std::string_view text);
// A signing key: the HMAC secret (never empty), or a PEM private key (PKCS #8, PKCS #1, SEC 1).
[[nodiscard]] ostrel::Result<Key> ParseSigningKey(const Algorithm& alg, std::string_view material);

[[nodiscard]] ostrel::Status Verify(const Algorithm& alg, const Key& key, std::string_view input, std::string_view sig);
[[nodiscard]] ostrel::Result<std::string> Sign(const Algorithm& alg, const Key& key, std::string_view input);

}  // namespace pexo::bundle::jws
