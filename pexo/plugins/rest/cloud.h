#pragma once
// Credentials from the cloud platform the engine runs on: Azure managed identities (instance
// metadata service or App Service identity endpoint), Azure Key Vault digest signing, and the GCP
// metadata server (identity or access tokens). None of them caches a token: every request, and
// every Key Vault signature, fetches a fresh one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/plugins/rest/rest.h"

namespace pexo::rest {

// Cloud constants; tests point them at loopback.
struct CloudEndpoints {
  std::string AzureIMDSTokenURL = "http://169.254.169.254/metadata/identity/oauth2/token";
  std::string AzureStorageResource = "https://storage.azure.com/";
  std::string AzureKeyVaultSuffix = "vault.azure.net";
  // When set, the address of every vault instead of "https://<vault>.<suffix>".
  std::string AzureKeyVaultURL;
  std::string GCPMetadataURL = "http://metadata.google.internal";
};
CloudEndpoints GetCloudEndpoints();
void SetCloudEndpoints(CloudEndpoints e);

struct AzureManagedIdentitiesToken {
  std::string AccessToken, ExpiresIn, ExpiresOn, NotBefore, Resource, TokenType;
};

// "%v %s retrieving azure token from %s: %s".
class AzureManagedIdentitiesError final : public ostrel::ErrorRep {
 public:
  AzureManagedIdentitiesError(std::string err, std::string description, std::string endpoint, int status);
  std::string Err, Description, Endpoint;
  int StatusCode;
};

[[nodiscard]] ostrel::Result<AzureManagedIdentitiesToken> AzureManagedIdentitiesTokenRequest(
    const std::string& endpoint, const std::string& api_version, const std::string& resource,
    const std::string& object_id, bool use_app_service_msi, const std::string& client_id, const std::string& mi_res_id);

class AzureManagedIdentitiesAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<AuthPluginPtr> Decode(const util::Native& settings);
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request& req) override;
  void setDefaults();

  std::string Endpoint, APIVersion, Resource, ObjectID, ClientID, MiResID;
  bool UseAppServiceMsi = false;

 private:
  ostrel::Mutex mu_;
};

struct AzureKeyVaultConfig {
  std::string Key, KeyVersion, Alg, Vault, URL, APIVersion;
};
[[nodiscard]] ostrel::Result<AzureKeyVaultConfig> DecodeAzureKeyVaultConfig(const util::Native& v);

class AzureKeyVaultSignPlugin {
 public:
  AzureKeyVaultSignPlugin(AzureKeyVaultConfig config, std::function<ostrel::Result<std::string>()> tokener)
      : config_(std::move(config)), tokener_(std::move(tokener)) {}
  // The "value" of the vault's answer: the signature in the form JWS uses.
  [[nodiscard]] ostrel::Result<std::string> SignDigest(const ostrel::Context& ctx, std::string_view digest);
  const AzureKeyVaultConfig& config() const { return config_; }

 private:
  AzureKeyVaultConfig config_;
  std::function<ostrel::Result<std::string>()> tokener_;
};

// The "azure_signing" record of the OAuth2 settings: a Key Vault signer behind a managed identity.
class AzureSigningAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<std::shared_ptr<AzureSigningAuthPlugin>> Decode(const util::Native& settings);
  // Needs the OAuth2 settings' "azure_keyvault" record; SetKeyVaultConfig gives it.
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request& req) override;
  [[nodiscard]] ostrel::Result<std::string> SignDigest(const ostrel::Context& ctx, std::string_view digest);
  void SetKeyVaultConfig(std::optional<AzureKeyVaultConfig> c);

  std::shared_ptr<AzureManagedIdentitiesAuthPlugin> MIAuthPlugin;
  std::string Service;

 private:
  [[nodiscard]] ostrel::Status setDefaults();
  ostrel::Mutex mu_;
  std::optional<AzureKeyVaultConfig> keyVaultConfig_ GUARDED_BY(mu_);
  std::shared_ptr<AzureKeyVaultSignPlugin> keyVaultSignPlugin_ GUARDED_BY(mu_);
};

// "error retrieving gcp ID token from %s %d: %v"; unwraps to one of the three causes below.
class GCPMetadataError final : public ostrel::ErrorRep {
 public:
  GCPMetadataError(const ostrel::Error& cause, std::string endpoint, int status);
  std::string endpoint;
  int statusCode;
};
const ostrel::Error& ErrGCPMetadataInvalidRequest();  // "invalid request"
const ostrel::Error& ErrGCPMetadataNotFound();        // "not found"
const ostrel::Error& ErrGCPMetadataUnexpected();      // "unexpected error"

class GCPMetadataAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<AuthPluginPtr> Decode(const util::Native& settings);
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request& req) override;

  std::string AccessTokenPath, Audience, Endpoint, IdentityTokenPath;
  std::vector<std::string> Scopes;

 private:
  ostrel::Mutex mu_;
};

}  // namespace pexo::rest
