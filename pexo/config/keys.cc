/*
 * Parses the text of the keys section into records by key id, checking and defaulting one entry at
 * a time. The first bad entry ends the parse with an error, so no partial map is returned. Empty
 * text, a null document and a null map count as no keys and give an empty result.
 */
#include "pexo/config/keys.h"

#include "internal/core/error.h"
#include "pexo/util/unmarshal.h"

namespace pexo::config {

bool IsSupportedAlgorithm(std::string_view alg) {
  static constexpr std::string_view kAlgs[] = {"ES256", "ES384", "ES512", "HS256", "HS384", "HS512", "PS256",
                                               "PS384", "PS512", "RS256", "RS384", "RS512", "EdDSA"};
  for (auto a : kAlgs) {
    if (a == alg) return true;
  }
  return false;
}

ostrel::Result<KeysMap> ParseKeysConfig(std::string_view raw) {
  KeysMap out;
  if (raw.empty()) return out;
  util::Native doc;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw, &doc));
  if (doc.is_null() || (doc.is_map() && doc.map() == nullptr)) return out;
  if (!doc.is_map()) return ostrel::Unexpected(ostrel::Errorf("keys: expected an object of key configurations"));
  for (const auto& e : *doc.map()) {
    if (!e.value.is_map() || e.value.map() == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("keys: %s: expected an object", e.key));
    }
    KeyConfig k;
    for (const auto& f : *e.value.map()) {
      std::string* dst = nullptr;
      if (f.key == "key") dst = &k.Key;
      if (f.key == "private_key") dst = &k.PrivateKey;
      if (f.key == "algorithm") dst = &k.Algorithm;
      if (f.key == "scope") dst = &k.Scope;
      // An unknown field or a null value is skipped, not refused; a null algorithm therefore still
      // gets the default below.
      if (dst == nullptr || f.value.is_null()) continue;
      if (!f.value.is_string()) return ostrel::Unexpected(ostrel::Errorf("keys: %s.%s: expected a string", e.key, f.key));
      *dst = f.value.text();
    }
    // One of the two is enough; an entry with just a private key passes.
    if (k.Key.empty() && k.PrivateKey.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("invalid keys configuration: no keys provided for key ID %s", e.key));
    }
    // Must come before the support check, which would refuse an empty name.
    if (k.Algorithm.empty()) k.Algorithm = "RS256";
    if (!IsSupportedAlgorithm(k.Algorithm)) {
      return ostrel::Unexpected(ostrel::Errorf("unsupported algorithm '%s'", k.Algorithm));
    }
    out[e.key] = std::move(k);
  }
  return out;
}

}  // namespace pexo::config
