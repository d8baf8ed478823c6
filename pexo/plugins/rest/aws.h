#pragma once
// AWS request signing (Signature Version 4 and 4A) with credentials from an ordered chain of sources:
// environment variables, the shared credentials file, the instance or container metadata service, STS
// AssumeRole and AssumeRoleWithWebIdentity, and IAM Identity Center (SSO). Services of type "oci" on
// ECR authenticate with ECR authorization tokens, and the service "kms" signs digests for OAuth2
// assertions. Remote credentials are reused until 5 minutes before they expire; every source guards
// what it caches, since requests are prepared on several tasks at once.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/plugins/rest/rest.h"

namespace pexo::rest {

struct AWSCredentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string RegionName;
  std::string SessionToken;
};

// Where the AWS services are reached. The defaults are AWS's own addresses; an override replaces the
// regional address of one service ("sts", "ecr", "kms", "oidc", "portal") by a fixed base URL.
struct AWSEndpoints {
  std::string MetadataURL = "http://169.254.169.254";
  std::string ContainerURL = "http://169.254.170.2";
  std::string DefaultDomain = "amazonaws.com";
  std::map<std::string, std::string> Overrides;
};
AWSEndpoints GetAWSEndpoints();
void SetAWSEndpoints(AWSEndpoints e);

class AWSCredentialService {
 public:
  virtual ~AWSCredentialService() = default;
  virtual std::string TypeName() const = 0;
  [[nodiscard]] virtual ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) = 0;
};

class AWSSigningAuthPlugin;

// Credentials held by a remote source, with their expiry; reused while it lies more than 5 minutes ahead.
class CachedAWSCredentials {
 public:
  bool Fresh(std::chrono::system_clock::time_point now) const;
  void Store(AWSCredentials c, std::chrono::system_clock::time_point expires);
  AWSCredentials creds;
  std::chrono::system_clock::time_point expiration{};
};

class AWSEnvironmentCredentialService final : public AWSCredentialService {
 public:
  std::string TypeName() const override { return "*rest.awsEnvironmentCredentialService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) override;
};

class AWSProfileCredentialService final : public AWSCredentialService {
 public:
  std::string Path, Profile, RegionName;
  std::string TypeName() const override { return "*rest.awsProfileCredentialService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) override;

 private:
  ostrel::Mutex mu_;
};

class AWSMetadataCredentialService final : public AWSCredentialService {
 public:
  std::string RoleName;
  std::string RegionName;
  std::string TypeName() const override { return "*rest.awsMetadataCredentialService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) override;
  [[nodiscard]] ostrel::Status refreshFromService(const ostrel::Context& ctx) REQUIRES(mu_);
  void SetLogger(plugins::logging::LoggerPtr l);

 private:
  ostrel::Mutex mu_;
  CachedAWSCredentials cache_ GUARDED_BY(mu_);
  plugins::logging::LoggerPtr logger_ GUARDED_BY(mu_);
};

class AWSWebIdentityCredentialService final : public AWSCredentialService {
 public:
  std::string RoleArn;
  std::string WebIdentityTokenFile;
  std::string RegionName;
  std::string SessionName;
  std::string Domain;
  std::string TypeName() const override { return "*rest.awsWebIdentityCredentialService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) override;
  [[nodiscard]] ostrel::Status refreshFromService(const ostrel::Context& ctx) REQUIRES(mu_);
  // For a record directly in the signing record: role and token file always come from the environment.
  [[nodiscard]] ostrel::Status populateFromEnv();
  void SetLogger(plugins::logging::LoggerPtr l);

 private:
  friend class AWSAssumeRoleCredentialService;
  ostrel::Mutex mu_;
  CachedAWSCredentials cache_ GUARDED_BY(mu_);
  plugins::logging::LoggerPtr logger_ GUARDED_BY(mu_);
};

class AWSSSOCredentialsService final : public AWSCredentialService {
 public:
  std::string Path;
  std::string SSOCachePath;
  std::string Profile;
  std::string TypeName() const override { return "*rest.awsSSOCredentialsService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) override;

  struct Session {
    std::string StartUrl, Region, Name, AccountID, RoleName, AccessToken;
    std::chrono::system_clock::time_point ExpiresAt{}, RegistrationExpiresAt{};
    std::string RefreshToken, ClientId, ClientSecret;
  };

 private:
  [[nodiscard]] ostrel::Status init() REQUIRES(mu_);
  [[nodiscard]] ostrel::Status loadSession() REQUIRES(mu_);
  [[nodiscard]] ostrel::Status loadSSOCredentials() REQUIRES(mu_);
  [[nodiscard]] ostrel::Status tryRefreshToken() REQUIRES(mu_);
  [[nodiscard]] ostrel::Status refreshCredentials() REQUIRES(mu_);

  ostrel::Mutex mu_;
  std::optional<Session> session_ GUARDED_BY(mu_);
  CachedAWSCredentials cache_ GUARDED_BY(mu_);
};

class AWSAssumeRoleCredentialService final : public AWSCredentialService {
 public:
  std::string RegionName;
  std::string RoleArn;
  std::string SessionName;
  std::string Domain;
  std::shared_ptr<AWSSigningAuthPlugin> AWSSigningPlugin;
  std::string TypeName() const override { return "*rest.awsAssumeRoleCredentialService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) override;
  [[nodiscard]] ostrel::Status refreshFromService(const ostrel::Context& ctx) REQUIRES(mu_);
  [[nodiscard]] ostrel::Status populateFromEnv();
  void SetLogger(plugins::logging::LoggerPtr l);

 private:
  [[nodiscard]] ostrel::Result<AWSCredentials> signingCredentials(const ostrel::Context& ctx);
  ostrel::Mutex mu_;
  CachedAWSCredentials cache_ GUARDED_BY(mu_);
  plugins::logging::LoggerPtr logger_ GUARDED_BY(mu_);
};

// ECR authorization tokens for a registry service on ECR.
class ECRAuthPlugin {
 public:
  explicit ECRAuthPlugin(AWSSigningAuthPlugin* aws) : aws_(aws) {}
  [[nodiscard]] ostrel::Status Prepare(Request& req);

  struct Token {
    std::string AuthorizationToken;
    std::chrono::system_clock::time_point ExpiresAt{};
    bool IsValid(std::chrono::system_clock::time_point now) const;
  };

 private:
  AWSSigningAuthPlugin* aws_;
  ostrel::Mutex mu_;
  Token token_;
};

class AWSKMSSignPlugin {
 public:
  explicit AWSKMSSignPlugin(AWSSigningAuthPlugin* aws) : aws_(aws) {}
  // The signature of the digest as KMS returns it (standard base64 of the DER form).
  [[nodiscard]] ostrel::Result<std::string> SignDigest(const ostrel::Context& ctx, std::string_view digest,
                                                       const std::string& key_id, const std::string& alg);

 private:
  AWSSigningAuthPlugin* aws_;
};

class AWSSigningAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<AuthPluginPtr> Decode(const util::Native& settings);
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request& req) override;
  [[nodiscard]] ostrel::Result<std::string> SignDigest(const ostrel::Context& ctx, std::string_view digest,
                                                       const std::string& key_id, const std::string& alg);

  std::shared_ptr<AWSEnvironmentCredentialService> AWSEnvironmentCredentials;
  std::shared_ptr<AWSMetadataCredentialService> AWSMetadataCredentials;
  std::shared_ptr<AWSAssumeRoleCredentialService> AWSAssumeRoleCredentials;
  std::shared_ptr<AWSWebIdentityCredentialService> AWSWebIdentityCredentials;
  std::shared_ptr<AWSProfileCredentialService> AWSProfileCredentials;
  std::shared_ptr<AWSSSOCredentialsService> AWSSSOCredentials;
  std::string AWSService;
  std::string AWSSignatureVersion;

  // The configured sources in chain order: environment, assume role, web identity, profile,
  // metadata, SSO.
  std::vector<std::shared_ptr<AWSCredentialService>> Sources() const;
  // The first source that answers; "all AWS credential providers failed: %v" when none does.
  [[nodiscard]] ostrel::Result<AWSCredentials> chainCredentials(const ostrel::Context& ctx);
  // Validates the record and fills its defaults for a service of the given type.
  [[nodiscard]] ostrel::Status validateAndSetDefaults(const std::string& service_type);
  std::string signatureVersion();
  void SetLogger(plugins::logging::LoggerPtr l);

 private:
  bool metadataWithoutRegion_ = false;
  ostrel::Mutex mu_;
  std::string host_ GUARDED_BY(mu_);
  std::string service_ GUARDED_BY(mu_);
  std::string version_ GUARDED_BY(mu_);
  plugins::logging::LoggerPtr logger_ GUARDED_BY(mu_);
  std::shared_ptr<ECRAuthPlugin> ecr_ GUARDED_BY(mu_);
  std::shared_ptr<AWSKMSSignPlugin> kms_ GUARDED_BY(mu_);
};

namespace detail {
// Signs `req` in place: "X-Amz-Date", "X-Amz-Security-Token" (with a session token),
// "X-Amz-Content-Sha256" (for s3 and glacier) and "Authorization".
void SignV4(Request& req, const std::string& service, const AWSCredentials& creds,
            std::chrono::system_clock::time_point now);
// Signature Version 4A: the same canonical request, signed with the P-256 key derived from the
// credentials, scoped to the credentials' region through "X-Amz-Region-Set".
[[nodiscard]] ostrel::Status SignV4A(Request& req, const std::string& service, const AWSCredentials& creds,
                                     std::chrono::system_clock::time_point now);
// The P-256 private key that Signature Version 4A derives from a key pair, as a PEM text.
[[nodiscard]] ostrel::Result<std::string> DeriveV4AKeyPEM(const std::string& access_key, const std::string& secret_key);
// The PEM private key of the P-256 scalar (32 bytes, big-endian).
[[nodiscard]] ostrel::Result<std::string> P256PrivateKeyPEM(std::string_view scalar);
// ECDSA with SHA-256 over the message, DER-encoded.
[[nodiscard]] ostrel::Result<std::string> ECDSASignDER(const std::string& pem, std::string_view message);
// SignV4A for "4a", SignV4 otherwise.
[[nodiscard]] ostrel::Status SignAWS(Request& req, const std::string& service, const std::string& version,
                                     const AWSCredentials& creds, std::chrono::system_clock::time_point now);
// "https://sts[.<region>].<domain>" (lower case), or the override.
std::string STSURL(const std::string& domain, const std::string& region);
// Sends the request and answers the body of a 200 response; `what` names the call in errors.
[[nodiscard]] ostrel::Result<std::string> DoAWSRequest(const HTTPClient& client, const Request& req,
                                                       const std::string& what,
                                                       const plugins::logging::LoggerPtr& logger);
// The text of the elements below the root of an XML document, by element path joined with "/".
[[nodiscard]] ostrel::Result<std::map<std::string, std::string>> XMLElementTexts(std::string_view xml);
// Sections of an INI file: "[name]" lines and "key = value" lines; ";" and "#" start comments.
std::map<std::string, std::map<std::string, std::string>> ParseINI(const std::string& text);
// Parses an RFC 3339 time stamp.
[[nodiscard]] ostrel::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);
}  // namespace detail

}  // namespace pexo::rest
