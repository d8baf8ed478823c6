#pragma once
// The JWT resolver: the verified subject of a token signed by one of the allowed issuers. At start
// every allowed issuer is discovered (its OpenID Connect document below the issuer URL, over HTTPS
// only) and its key set fetched; key sets are refreshed in the background. Issuers are matched by
// their exact text, a trailing "/" included.
//
// Discovery documents and key sets are both fetched through one hardened client: HTTPS only, TLS 1.2
// or later, certificates checked against the system's roots, and only to public addresses (loopback,
// private, unspecified and link-local addresses are skipped). Tests inject an address rule and a CA
// file so that a local issuer on loopback can be reached.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/core/mutex.h"
#include "ostreld/authorizer/service.h"
#include "pexo/topdown/builtins/jose.h"
#include "pkg/config/config.h"

namespace ostrel::authorizer {

// Whether an address may be dialled: not loopback, not private (10/8, 172.16/12, 192.168/16,
// fc00::/7), not unspecified, not link-local; IPv4-mapped IPv6 addresses are judged as IPv4.
bool IsPublicAddress(const sockaddr* addr);

struct FetchOptions {
  std::function<bool(const sockaddr*)> acceptable = IsPublicAddress;
  std::string ca_file;  // empty: the system's trusted roots
  std::chrono::seconds timeout{10};
};

// GET of an https URL through the hardened client; the body of a 200 answer.
[[nodiscard]] Result<std::string> FetchHTTPS(const std::string& url, const FetchOptions& opts);

struct OidcConfiguration {
  std::string Issuer;
  std::string JwksURI;
};

// Discovery of one issuer, with the checks and messages of the resolver.
[[nodiscard]] Result<OidcConfiguration> FetchAndValidateConfig(const std::string& issuer, const FetchOptions& opts);

class JWKSResolver final : public JWTResolver {
 public:
  JWKSResolver(config::JWTConfig cfg, FetchOptions opts, logger::Logger log);
  ~JWKSResolver() override;

  // Discovers every allowed issuer and fetches its key set; the first failure is returned.
  [[nodiscard]] Status Start();
  // Ends the background refresh.
  void Stop();

  Result<std::string> ResolveSubject(const Context& ctx, const std::string& token) override;

 private:
  struct Issuer {
    OidcConfiguration config;
    std::shared_ptr<const pexo::jose::KeySet> keys;  // guarded by mu_
  };
  [[nodiscard]] Result<std::shared_ptr<const pexo::jose::KeySet>> FetchKeys(const std::string& uri) const;
  void RefreshLoop();

  config::JWTConfig cfg_;
  FetchOptions opts_;
  logger::Logger log_;
  std::map<std::string, Issuer> issuers_;  // filled by Start, then only the key sets change
  mutable ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread refresher_;
};

// The resolver of the server: started at once; an error fails the authorizer's construction.
[[nodiscard]] Result<std::shared_ptr<JWTResolver>> NewJWTResolver(const config::JWTConfig& cfg,
                                                                  const logger::Logger& log, FetchOptions opts = {});

}  // namespace ostrel::authorizer
