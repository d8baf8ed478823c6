#pragma once
// AWS request signing (Signature Version 4) with credentials from an ordered chain of sources. The
// environment and shared-credentials-file sources are built in; the metadata, STS and SSO sources,
// Signature Version 4A, ECR tokens and KMS digest signing are not available in this engine and fail
// with a message that says so.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pexo/plugins/rest/rest.h"

namespace pexo::rest {

struct AWSCredentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string RegionName;
  std::string SessionToken;
};

class AWSCredentialService {
 public:
  virtual ~AWSCredentialService() = default;
  virtual std::string TypeName() const = 0;
  [[nodiscard]] virtual ostrel::Result<AWSCredentials> credentials(const ostrel::Context& ctx) = 0;
};

class AWSSigningAuthPlugin final : public HTTPAuthPlugin {
 public:
  static ostrel::Result<AuthPluginPtr> Decode(const util::Native& settings);
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override;
  ostrel::Status Prepare(Request& req) override;

  // The configured sources in chain order: environment, assume role, web identity, profile,
  // metadata, SSO.
  std::vector<std::shared_ptr<AWSCredentialService>> Sources;
  std::string AWSService;
  std::string AWSSignatureVersion;

  // The first source that answers; "all AWS credential providers failed: %v" when none does.
  [[nodiscard]] ostrel::Result<AWSCredentials> chainCredentials(const ostrel::Context& ctx);

 private:
  std::mutex mu_;
  std::string host_;
  std::string service_;
  std::string version_;
  plugins::logging::LoggerPtr logger_;
};

namespace detail {
// Signs `req` in place: "X-Amz-Date", "X-Amz-Security-Token" (with a session token),
// "X-Amz-Content-Sha256" (for s3 and glacier) and "Authorization".
void SignV4(Request& req, const std::string& service, const AWSCredentials& creds,
            std::chrono::system_clock::time_point now);
}  // namespace detail

}  // namespace pexo::rest
