#pragma once
// The `keys` section of the engine configuration: verification and signing keys by key id.

#include <map>
#include <string>
#include <string_view>

#include "internal/core/result.h"

namespace pexo::config {

struct KeyConfig {
  std::string Key;         // "key": public key or shared secret text
  std::string PrivateKey;  // "private_key": PEM private key or, for HMAC algorithms, the secret text
  std::string Algorithm;   // "algorithm": a JOSE algorithm name; "RS256" when not given
  std::string Scope;       // "scope"
  friend bool operator==(const KeyConfig&, const KeyConfig&) = default;
};

using KeysMap = std::map<std::string, KeyConfig>;

// Decodes, checks and completes every entry; empty input gives an empty map. The first error wins.
[[nodiscard]] ostrel::Result<KeysMap> ParseKeysConfig(std::string_view raw);

// Whether `alg` names a JOSE signature algorithm.
bool IsSupportedAlgorithm(std::string_view alg);

}  // namespace pexo::config
