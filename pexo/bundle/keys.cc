/*
 * Parses a JSON object that maps key IDs to key configurations, and refuses the whole input at the
 * first bad entry. ParseKeysConfig reads the fields through stringField, fills in the default
 * algorithm and checks it with IsSupportedAlgorithm. Key material is not decoded here, so
 * malformed PEM text is not noticed at this stage.
 */
#include "pexo/bundle/keys.h"

#include "pexo/util/unmarshal.h"

namespace pexo::keys {

bool Config::Equal(const Config* other) const {
  if (other == this) return true;
  if (other == nullptr) return false;
  return Key == other->Key && PrivateKey == other->PrivateKey && Algorithm == other->Algorithm && Scope == other->Scope;
}

bool IsSupportedAlgorithm(std::string_view alg) {
  // The same names that jws::LookupAlgorithm accepts; keep the two in step.
  static constexpr std::string_view kAlgs[] = {"ES256", "ES384", "ES512", "HS256", "HS384", "HS512",
                                               "PS256", "PS384", "PS512", "RS256", "RS384", "RS512"};
  for (auto a : kAlgs) {
    if (a == alg) return true;
  }
  return false;
}

namespace {

// A missing field, a null and "" all read as the empty string; any other non-string value, such as
// 5, is an error.
ostrel::Result<std::string> stringField(const util::NativeMap& m, std::string_view k) {
  const util::Native* v = m.FindField(k);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %T into field %s of type string", *v, std::string(k)));
  }
  return v->text();
}

}  // namespace

ostrel::Result<std::map<std::string, std::shared_ptr<Config>>> ParseKeysConfig(std::string_view raw) {
  util::Native v;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw, &v));
  std::map<std::string, std::shared_ptr<Config>> out;
  // A JSON null counts as a configuration without keys, not as an error.
  if (v.is_null()) return out;
  if (!v.is_map() || !v.map())
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %T into keys configuration", v));
  for (const auto& e : *v.map()) {
    if (!e.value.is_map() || !e.value.map()) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %T into key configuration", e.value));
    }
    auto c = std::make_shared<Config>();
    OSTREL_ASSIGN_OR_RETURN(c->Key, stringField(*e.value.map(), "key"));
    OSTREL_ASSIGN_OR_RETURN(c->PrivateKey, stringField(*e.value.map(), "private_key"));
    OSTREL_ASSIGN_OR_RETURN(c->Algorithm, stringField(*e.value.map(), "algorithm"));
    OSTREL_ASSIGN_OR_RETURN(c->Scope, stringField(*e.value.map(), "scope"));
    // One of the two is enough, so a configuration may serve only verification or only signing.
    if (c->Key.empty() && c->PrivateKey.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("invalid keys configuration: no keys provided for key ID %v", e.key));
    }
    // The default is set before the check, so only a name that was given can be refused, "rs256"
    // included.
    if (c->Algorithm.empty()) c->Algorithm = "RS256";
    if (!IsSupportedAlgorithm(c->Algorithm)) {
      return ostrel::Unexpected(ostrel::Errorf("unsupported algorithm '%v'", c->Algorithm));
    }
    out[e.key] = std::move(c);
  }
  return out;
}

}  // namespace pexo::keys
