#pragma once
// The engine configuration's `keys` section: key ids mapped to key records, used to verify signed
// bundles (and, on the signing side, to sign them).
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/result.h"

namespace pexo::keys {

// One key record.
struct Config {
  std::string Key;         // "key": PEM public key or certificate, or the HS shared secret
  std::string PrivateKey;  // "private_key": a signing key, accepted instead of "key"
  std::string Algorithm;   // "algorithm": default "RS256"
  std::string Scope;       // "scope"
  bool Equal(const Config* other) const;
};

// The twelve signature algorithms: ES256/384/512, HS256/384/512, PS256/384/512, RS256/384/512.
bool IsSupportedAlgorithm(std::string_view alg);

// Parses and validates the raw JSON (or YAML) of the section.
[[nodiscard]] ostrel::Result<std::map<std::string, std::shared_ptr<Config>>> ParseKeysConfig(std::string_view raw);

}  // namespace pexo::keys
