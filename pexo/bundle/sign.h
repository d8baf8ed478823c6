#pragma once
// Signing bundles, the counterpart of verify.h: every file is digested (SHA-256), the list becomes the
// claims of a JWT, and the token is signed with a private key or shared secret. No server path signs
// bundles; this exists so that bundles signed here verify with the verification side.
#include <map>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "pexo/bundle/bundle.h"
#include "pexo/bundle/verify.h"
#include "pexo/util/native.h"

namespace pexo::bundle {

struct SigningConfig {
  std::string Plugin;
  // PEM text of a private key or the shared secret, or the path of a file holding it. A text that is
  // neither PEM nor the path of an existing file is itself the key material.
  std::string Key;
  std::string Algorithm;
  std::string ClaimsPath;
  SigningConfig& WithPlugin(const std::string& p) {
    if (!p.empty()) Plugin = p;
    return *this;
  }
  // The key material (PEM text or secret bytes) and whether it is a shared secret.
  [[nodiscard]] ostrel::Result<std::string> GetPrivateKeyMaterial() const;
  [[nodiscard]] ostrel::Result<util::NativeMap> GetClaims() const;
};

class Signer {
 public:
  virtual ~Signer() = default;
  [[nodiscard]] virtual ostrel::Result<std::string> GenerateSignedToken(const std::vector<SignedFileInfo>& files,
                                                                        const SigningConfig& sc,
                                                                        const std::string& keyID) const = 0;
};
[[nodiscard]] ostrel::Result<const Signer*> GetSigner(std::string_view id);
[[nodiscard]] ostrel::Result<std::string> GenerateSignedToken(const std::vector<SignedFileInfo>& files,
                                                              const SigningConfig& sc, const std::string& keyID);
// Signs the bundle: sets its Signatures to the one token over all its files.
[[nodiscard]] ostrel::Status GenerateSignature(Bundle& b, const SigningConfig& sc, const std::string& keyID,
                                               bool useModulePath);

}  // namespace pexo::bundle
