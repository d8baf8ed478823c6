#pragma once
// Bundle signatures: the signed token of ".signatures.json" (JWS compact serialization) lists every
// file of the bundle with a digest; verification checks the token against a configured key and then
// each file's digest. The signing side (GenerateSignedToken, Bundle signing in sign.h) produces the
// same digests. JWS is built on OpenSSL for the algorithms of keys::IsSupportedAlgorithm.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/bundle/bundle.h"
#include "pexo/bundle/keys.h"
#include "pexo/util/native.h"

namespace pexo::bundle {

// One signed file of the token payload.
struct SignedFileInfo {
  std::string Name;
  std::string Hash;
  std::string Algorithm;
};
inline SignedFileInfo NewFile(std::string name, std::string hash, std::string alg) {
  return SignedFileInfo{std::move(name), std::move(hash), std::move(alg)};
}

struct DecodedSignature {
  std::vector<SignedFileInfo> Files;
  std::string KeyID;
  std::string Scope;
  int64_t IssuedAt = 0;
  std::string Issuer;
};

struct VerificationConfig {
  std::map<std::string, std::shared_ptr<keys::Config>> PublicKeys;
  std::string KeyID;
  std::string Scope;
  std::vector<std::string> Exclude;
  bool AllowUnsignedDeltaBundles = false;
  bool signatureOptional = false;

  [[nodiscard]] ostrel::Status ValidateAndInjectDefaults(const std::map<std::string, std::shared_ptr<keys::Config>>& k);
  [[nodiscard]] ostrel::Result<std::shared_ptr<keys::Config>> GetPublicKey(const std::string& id) const;
  VerificationConfig& WithOptionalSignature(bool v) {
    signatureOptional = v;
    return *this;
  }
};
std::shared_ptr<VerificationConfig> NewVerificationConfig(std::map<std::string, std::shared_ptr<keys::Config>> k,
                                                          std::string id, std::string scope,
                                                          std::vector<std::string> exclude);
bool SignatureRequired(const VerificationConfig* c);
bool UnsignedDeltaBundlesAllowed(const VerificationConfig* c);

// Digest algorithms: "MD5", "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512", "SHA-512-224",
// "SHA-512-256".
class SignatureHasher {
 public:
  virtual ~SignatureHasher() = default;
  // The digest of the canonical form of a decoded document.
  virtual std::string HashFile(const util::Native& v) const = 0;
  // The digest of raw bytes.
  virtual std::string HashBytes(std::string_view bytes) const = 0;
};
[[nodiscard]] ostrel::Result<std::unique_ptr<SignatureHasher>> NewSignatureHasher(std::string_view alg);
// The canonical JSON form digested for structured documents (sorted keys, no white space).
std::string CanonicalJSON(const util::Native& v);

// True for the files hashed over their parsed content: data.json, data.yaml, data.yml, .manifest.
bool IsStructuredDoc(std::string_view path);

using SignedFiles = std::map<std::string, SignedFileInfo>;

class Verifier {
 public:
  virtual ~Verifier() = default;
  [[nodiscard]] virtual ostrel::Result<SignedFiles> VerifyBundleSignature(const SignaturesConfig& sc,
                                                                          const VerificationConfig& vc) const = 0;
};
[[nodiscard]] ostrel::Result<const Verifier*> GetVerifier(std::string_view id);
[[nodiscard]] ostrel::Result<SignedFiles> VerifyBundleSignature(const SignaturesConfig& sc,
                                                                const VerificationConfig& vc);
// Checks one file's bytes against the table and removes its entry on success.
[[nodiscard]] ostrel::Status VerifyBundleFile(std::string_view path, std::string_view data, SignedFiles& files);

// JWS primitives (exposed for the signing side and tests).
[[nodiscard]] ostrel::Result<std::string> Base64URLDecode(std::string_view s);
std::string Base64URLEncode(std::string_view s);
std::string Base64StdEncode(std::string_view s);
// Lowercase hexadecimal.
std::string HexEncode(std::string_view b);
[[nodiscard]] ostrel::Result<std::string> Base64StdDecode(std::string_view s);
// The JSON form of a decoded signature payload's files.
util::Native FilesToNative(const std::vector<SignedFileInfo>& files);

}  // namespace pexo::bundle
