#pragma once
// The credential kinds a service record names under "credentials": a bearer token, a client TLS
// certificate and OAuth2 tokens. Each kind keeps its configured settings and what it fills in while
// serving (defaults, its logger, cached certificate or token) behind its own lock.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/plugins/rest/rest.h"

namespace pexo::rest {

class BearerAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<AuthPluginPtr> Decode(const util::Native& settings);
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request& req) override;

  std::string Token;
  std::string TokenPath;
  std::string Scheme;

 private:
  ostrel::Mutex mu_;
  bool encode_ GUARDED_BY(mu_) = false;
  std::string scheme_ GUARDED_BY(mu_);
  plugins::logging::LoggerPtr logger_ GUARDED_BY(mu_);
};

class ClientTLSAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<AuthPluginPtr> Decode(const util::Native& settings);
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request&) override { return ostrel::OkStatus(); }
  // The client certificate, reusing the cached one when allowed (see the fields below).
  [[nodiscard]] ostrel::Result<ClientCertificate> loadCertificate();
  // How many times the key material was parsed; for tests of the cache.
  int ParseCountForTesting() const;

  std::string Cert;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::string CACert;
  bool SystemCARequired = false;
  std::optional<int64_t> CertRereadIntervalSeconds;

 private:
  mutable ostrel::SharedMutex mu_;
  std::optional<ClientCertificate> cachedCert_ GUARDED_BY(mu_);
  std::string certFileHash_ GUARDED_BY(mu_);
  std::string keyFileHash_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastLoadTime_ GUARDED_BY(mu_);
  int parses_ GUARDED_BY(mu_) = 0;
};

class OAuth2ClientCredentialsAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<AuthPluginPtr> Decode(const util::Native& settings);
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request& req) override;

  // The form fields of the token request, in order.
  [[nodiscard]] ostrel::Result<std::vector<std::pair<std::string, std::string>>> createTokenReqBody(
      const ostrel::Context& ctx);
  // A JWT signed with the configured key over `claims` merged into the standard ones.
  [[nodiscard]] ostrel::Result<std::string> createAuthJWT(const ostrel::Context& ctx,
                                                          const std::map<std::string, util::Native>& claims);

  std::string GrantType;
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string SigningKeyID;
  std::string Thumbprint;
  std::optional<std::map<std::string, util::Native>> Claims;
  bool IncludeJti = false;
  std::vector<std::string> Scopes;
  std::optional<std::map<std::string, std::string>> AdditionalHeaders;
  std::optional<std::map<std::string, std::string>> AdditionalParameters;
  bool AWSKms = false;  // "aws_kms" present
  std::string AWSKmsKeyName;
  std::string AWSKmsKeyAlgorithm;
  std::shared_ptr<class AWSSigningAuthPlugin> AWSSigningPlugin;
  std::shared_ptr<struct AzureKeyVaultConfig> AzureKeyVaultSettings;
  std::shared_ptr<class AzureSigningAuthPlugin> AzureSigningPlugin;
  bool AzureKeyVault = false;  // "azure_keyvault" present
  bool AWSSigning = false;     // "aws_signing" present
  bool AzureSigning = false;   // "azure_signing" present
  std::string ClientAssertionType;
  std::string ClientAssertion;
  std::string ClientAssertionPath;

 private:
  struct Token {
    std::string value;
    std::chrono::system_clock::time_point expiresAt;
  };
  [[nodiscard]] ostrel::Result<Token> requestToken(const ostrel::Context& ctx);
  [[nodiscard]] ostrel::Status parseSigningKey(const Config& c);

  ostrel::Mutex mu_;
  std::optional<config::KeyConfig> signingKey_ GUARDED_BY(mu_);
  std::string signingKeyParsed_ GUARDED_BY(mu_);  // PEM of the private key, or the HMAC secret
  std::optional<Token> tokenCache_ GUARDED_BY(mu_);
  TLSConfig tokenTLSConfig_ GUARDED_BY(mu_);
  plugins::logging::LoggerPtr logger_ GUARDED_BY(mu_);
};

namespace detail {
// The JWS signature of `input` under the JOSE algorithm with the key (PEM private key, or the secret
// for HS*), in raw form (r||s for ECDSA).
[[nodiscard]] ostrel::Result<std::string> SignJWS(std::string_view alg, const std::string& key, std::string_view input);
// The JWS name of a KMS signing algorithm ("ECDSA_SHA_256" → "ES256").
[[nodiscard]] ostrel::Result<std::string> KMSAlgToJOSE(const std::string& kms_alg);
// The digest of `data` that the algorithm signs (SHA-256, -384 or -512 by name).
[[nodiscard]] ostrel::Result<std::string> MessageDigest(std::string_view data, const std::string& alg);
// r||s, each left-padded to the algorithm's width, of a DER ECDSA signature.
[[nodiscard]] ostrel::Result<std::string> JWSSignatureFromDER(const std::string& kms_alg, std::string_view der);
}  // namespace detail

}  // namespace pexo::rest
