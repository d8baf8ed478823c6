/*
 * Signs a bundle by digesting its parts into a list of names and SHA-256 hashes and wrapping that
 * list in a signed JWT. GenerateSignature builds the list and passes it to the free
 * GenerateSignedToken, which picks a signer by plugin id. The default signer assembles claims and
 * header, loads the key through SigningConfig and signs. The names and hashes must equal what
 * verification computes from the delivered files, so a change to either here has to be matched
 * there.
 */
#include "pexo/bundle/sign.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/core/file.h"
#include "pexo/bundle/jws.h"
#include "pexo/bundle/proto.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"

namespace pexo::bundle {

// Tried in order: PEM text, a file, then the text itself. A secret like "abc" is returned as is
// when no such file exists, and a long one when it exceeds the path length limit. If a file of
// that name exists, its content is used instead. Other stat errors, such as a denied directory,
// are reported, so that a path is not mistaken for a key.
ostrel::Result<std::string> SigningConfig::GetPrivateKeyMaterial() const {
  if (Key.rfind("-----BEGIN", 0) == 0) return Key;
  struct stat st;
  if (::stat(Key.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return Key;
    return ostrel::Unexpected(ostrel::Errorf("stat %s: %s", Key, std::string(std::strerror(errno))));
  }
  return ostrel::ReadFile(Key, size_t{16} << 20);
}

// The claims file must hold a JSON object at the top level; an array or a plain value is an error.
ostrel::Result<util::NativeMap> SigningConfig::GetClaims() const {
  OSTREL_ASSIGN_OR_RETURN(std::string text, ostrel::ReadFile(ClaimsPath, size_t{16} << 20));
  util::Native v;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &v));
  if (!v.is_map() || !v.map()) return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %T into claims", v));
  return *v.map();
}

namespace {

class DefaultSigner final : public Signer {
 public:
  ostrel::Result<std::string> GenerateSignedToken(const std::vector<SignedFileInfo>& files, const SigningConfig& sc,
                                                  const std::string& keyID) const override {
    util::NativeMap claims;
    claims.Set("files", FilesToNative(files));
    // The keyid claim is added just when no claims file is configured; with one, the claims come
    // from that file. The header's kid below is set in both cases.
    if (!sc.ClaimsPath.empty()) {
      OSTREL_ASSIGN_OR_RETURN(util::NativeMap extra, sc.GetClaims());
      for (const auto& e : extra) claims.Set(e.key, e.value);
    } else if (!keyID.empty()) {
      claims.Set("keyid", util::Native::String(keyID));
    }
    // The algorithm comes before the key because it decides how the key material is parsed.
    auto alg = jws::LookupAlgorithm(sc.Algorithm);
    if (!alg) return ostrel::Unexpected(ostrel::Errorf("unknown signature algorithm: %s", sc.Algorithm));
    OSTREL_ASSIGN_OR_RETURN(std::string material, sc.GetPrivateKeyMaterial());
    auto key = jws::ParseSigningKey(*alg, material);
    if (!key) return ostrel::Unexpected(ostrel::Errorf("failed to import private key: %w", key.error()));
    util::NativeMap header;
    header.Set("alg", util::Native::String(alg->name));
    if (!keyID.empty()) header.Set("kid", util::Native::String(keyID));
    header.Set("typ", util::Native::String("JWT"));
    OSTREL_ASSIGN_OR_RETURN(std::string h, util::MarshalJSON(util::Native::Map(std::move(header))));
    OSTREL_ASSIGN_OR_RETURN(std::string p, util::MarshalJSON(util::Native::Map(std::move(claims))));
    // The JWS compact form is header.payload.signature. The signature covers the encoded text of
    // the first two parts, so the same string must be signed and returned.
    std::string input = Base64URLEncode(h) + "." + Base64URLEncode(p);
    OSTREL_ASSIGN_OR_RETURN(std::string sig, jws::Sign(*alg, *key, input));
    return input + "." + Base64URLEncode(sig);
  }
};

// Removes a single leading slash: "/a/b" becomes "a/b", "//a" becomes "/a".
std::string stripOneSlash(const std::string& p) { return !p.empty() && p[0] == '/' ? p.substr(1) : p; }

}  // namespace

// The signer is a static object, so the pointer stays valid and callers must not delete it. Ids
// other than "_default" are an error.
ostrel::Result<const Signer*> GetSigner(std::string_view id) {
  static const DefaultSigner def;
  if (id == "_default") return static_cast<const Signer*>(&def);
  return ostrel::Unexpected(ostrel::Errorf("no signer exists under id %s", std::string(id)));
}

ostrel::Result<std::string> GenerateSignedToken(const std::vector<SignedFileInfo>& files, const SigningConfig& sc,
                                                const std::string& keyID) {
  OSTREL_ASSIGN_OR_RETURN(const Signer* s, GetSigner(sc.Plugin.empty() ? "_default" : sc.Plugin));
  return s->GenerateSignedToken(files, sc, keyID);
}

ostrel::Status GenerateSignature(Bundle& b, const SigningConfig& sc, const std::string& keyID, bool useModulePath) {
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<SignatureHasher> h, NewSignatureHasher("SHA-256"));
  std::vector<SignedFileInfo> files;
  for (const auto& m : b.Modules) {
    // Without useModulePath a module is named by its path inside the bundle, as verification names it.
    files.push_back(
        NewFile(stripOneSlash(useModulePath ? m.Path : m.PathInBundle()), HexEncode(h->HashBytes(m.Raw)), "SHA-256"));
  }
  // This entry is present even without data, where an empty object is hashed. HashFile works on
  // the parsed value, unlike the HashBytes calls, which take raw bytes.
  files.push_back(NewFile("data.json",
                          HexEncode(h->HashFile(b.Data.is_null() ? util::Native::EmptyMap() : util::Plain(b.Data))),
                          "SHA-256"));
  if (!b.Wasm.empty()) files.push_back(NewFile("policy.wasm", HexEncode(h->HashBytes(b.Wasm)), "SHA-256"));
  for (const auto& w : b.WasmModules) {
    files.push_back(NewFile(stripOneSlash(w.Path), HexEncode(h->HashBytes(w.Raw)), "SHA-256"));
  }
  for (const auto& p : b.PlanModules) {
    files.push_back(NewFile(stripOneSlash(p.Path), HexEncode(h->HashBytes(p.Raw)), "SHA-256"));
  }
  // An empty manifest gets no entry. The protobuf form is hashed as encoded bytes, so the
  // signature fits just a manifest file with those same bytes; the JSON form is hashed as a value.
  if (!b.Manifest.Empty()) {
    if (b.manifestProto) {
      OSTREL_ASSIGN_OR_RETURN(std::string enc, EncodeManifestProto(b.Manifest));
      files.push_back(NewFile(".manifest.pb", HexEncode(h->HashBytes(enc)), "SHA-256"));
    } else {
      OSTREL_ASSIGN_OR_RETURN(util::Native mv, b.Manifest.ToNative());
      files.push_back(NewFile(".manifest", HexEncode(h->HashFile(mv)), "SHA-256"));
    }
  }
  // Signatures change after the token exists, so a failure leaves the earlier ones in place.
  // Success replaces them with this single token.
  OSTREL_ASSIGN_OR_RETURN(std::string token, GenerateSignedToken(files, sc, keyID));
  if (!sc.Plugin.empty()) b.Signatures.Plugin = sc.Plugin;
  b.Signatures.Signatures = std::vector<std::string>{token};
  return ostrel::OkStatus();
}

}  // namespace pexo::bundle
