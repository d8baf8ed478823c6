#pragma once
// The REST client of one configured service: its record (base URL, fixed headers, server trust, one
// credential kind), a transport and credential plug-in built lazily on the first request and shared by
// every copy of the client, and Do, which sends a request relative to the base URL. Client is a
// copyable value; request-shaping operations return new values. Redirects are followed here, and a
// credential is added to a redirected request only when it goes to the service's own scheme, host and
// port; requests to other hosts lose every credential header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/config/keys.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/plugins/rest/http.h"
#include "pexo/util/native.h"

namespace pexo::rest {

struct Config;

// A credential kind: builds the HTTP client for a service and adds the credential to each request.
// Implementations guard their own mutable state: NewClient and Prepare may run on several tasks.
class HTTPAuthPlugin {
 public:
  virtual ~HTTPAuthPlugin() = default;
  [[nodiscard]] virtual ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) = 0;
  [[nodiscard]] virtual ostrel::Status Prepare(Request& req) = 0;
};
using AuthPluginPtr = std::shared_ptr<HTTPAuthPlugin>;

using AuthPluginLookupFunc = std::function<AuthPluginPtr(const std::string& name)>;

struct ServerTLSConfig {
  std::string CACert;
  bool SystemCARequired = false;
  friend bool operator==(const ServerTLSConfig&, const ServerTLSConfig&) = default;
};

// One configured credential kind: its key under "credentials", its configured settings (compared by
// Equal) and the plug-in object (shared by every copy of the record).
struct CredentialKind {
  std::string Name;
  util::Native Settings;
  AuthPluginPtr Plugin;
};

struct Credentials {
  // Present kinds among "bearer", "oauth2", "client_tls", "s3_signing", "gcp_metadata",
  // "azure_managed_identity", in that order.
  std::vector<CredentialKind> Kinds;
  std::optional<std::string> Plugin;
};

struct Config {
  std::string Name;
  std::string URL;
  std::optional<std::map<std::string, std::string>> Headers;
  bool AllowInsecureTLS = false;
  std::optional<int64_t> ResponseHeaderTimeoutSeconds;
  std::optional<ServerTLSConfig> TLS;
  rest::Credentials Credentials;
  std::string Type;

  // Set when the client is made.
  config::KeysMap keys;
  plugins::logging::LoggerPtr logger;
  uint16_t minTLSVersion = 0;
  std::optional<std::vector<uint16_t>> cipherSuites;

  // The selected credential plug-in: the named engine plug-in, the one configured kind, or none.
  [[nodiscard]] ostrel::Result<AuthPluginPtr> AuthPlugin(const AuthPluginLookupFunc& lookup) const;
  // Equal configured settings, keys and TLS settings; what plug-ins fill in is not compared.
  bool Equal(const Config& other) const;
};

// Decodes one credential kind's settings; registered per kind name.
using CredentialDecoder = std::function<ostrel::Result<AuthPluginPtr>(const util::Native& settings)>;

// TLS settings for the service: minimum version (TLS 1.2 by default), verification off only for
// "https" with allow_insecure_tls, and trusted roots from tls.ca_cert.
[[nodiscard]] ostrel::Result<TLSConfig> DefaultTLSConfig(const Config& c);
std::shared_ptr<HTTPClient> DefaultRoundTripperClient(TLSConfig tls, int64_t response_header_timeout_s);

// Reads a PEM CA file into a trust pool (optionally over the system pool).
[[nodiscard]] ostrel::Result<std::string> LoadCAPool(const std::string& path, bool system_ca_required);

struct ClientCache {
  ostrel::Mutex mu;
  std::shared_ptr<HTTPClient> httpClient GUARDED_BY(mu);
  AuthPluginPtr authPlugin GUARDED_BY(mu);
  std::optional<ostrel::Error> initErr GUARDED_BY(mu);
};

using ClientOption = std::function<void(class Client&)>;

// Copyable value.
class Client {
 public:
  Client() = default;

  const std::string& Service() const { return config_.Name; }
  std::shared_ptr<Config> GetConfig() const { return std::make_shared<Config>(config_); }
  const AuthPluginLookupFunc& AuthPluginLookup() const { return lookup_; }
  const plugins::logging::LoggerPtr& Logger() const { return logger_; }
  const plugins::logging::Fields& LoggerFields() const { return loggerFields_; }

  // A copy with the header set for its requests (an empty value gives an unchanged copy). The header
  // table belongs to the copy: shaping one value never changes another.
  Client WithHeader(const std::string& name, const std::string& value) const;
  Client WithJSON(util::Native value) const;
  Client WithBytes(std::string bytes) const;
  // A copy whose responses may not exceed `n` bytes of body (0: unbounded).
  Client WithBodyLimit(uint64_t n) const;
  // A copy with the time-out in its record and a new, unbuilt cache.
  Client SetResponseHeaderTimeout(std::optional<int64_t> seconds) const;

  [[nodiscard]] ostrel::Result<Response> Do(const ostrel::Context& ctx, const std::string& method,
                                            const std::string& path) const;

  // Whether the client was made from a configuration (an unknown service gives an empty client).
  bool empty() const { return cache_ == nullptr; }

 private:
  friend ostrel::Result<Client> New(std::string_view config, const config::KeysMap& keys,
                                    const std::vector<ClientOption>& opts);
  friend ClientOption Name(std::string name);
  friend ClientOption AuthPluginLookup(AuthPluginLookupFunc f);
  friend ClientOption Logger(plugins::logging::LoggerPtr l);
  friend ClientOption DistributedTracingOpts(std::vector<std::string> opts);
  friend ClientOption MinTLSVersion(uint16_t v);
  friend ClientOption CipherSuites(std::optional<std::vector<uint16_t>> v);

  [[nodiscard]] ostrel::Result<std::pair<std::shared_ptr<HTTPClient>, AuthPluginPtr>> Build() const;
  void LogRequest(const Request& req) const;
  void LogResponse(const Request& req, const Response& resp) const;

  std::optional<std::string> bytes_;
  std::optional<util::Native> json_;
  Config config_;
  Header headers_;
  AuthPluginLookupFunc lookup_;
  plugins::logging::LoggerPtr logger_;
  plugins::logging::Fields loggerFields_;
  std::vector<std::string> distributedTracingOpts_;
  uint64_t bodyLimit_ = 0;
  std::shared_ptr<ClientCache> cache_;
};

[[nodiscard]] ostrel::Result<Client> New(std::string_view config, const config::KeysMap& keys,
                                         const std::vector<ClientOption>& opts = {});
ClientOption Name(std::string name);
ClientOption AuthPluginLookup(AuthPluginLookupFunc f);
ClientOption Logger(plugins::logging::LoggerPtr l);
ClientOption DistributedTracingOpts(std::vector<std::string> opts);
ClientOption MinTLSVersion(uint16_t v);
ClientOption CipherSuites(std::optional<std::vector<uint16_t>> v);

// Header names whose values debug records never show.
bool IsMaskedHeader(std::string_view name);

// Credential kinds by name, in selection order.
const std::vector<std::pair<std::string, CredentialDecoder>>& CredentialKinds();

// The base64 or hex helpers and small utilities shared by the credential kinds.
namespace detail {
[[nodiscard]] ostrel::Result<std::string> ReadFile(const std::string& path);
// "scheme://host:port" of a URL in lower case, with the default port filled in; "" when unparsable.
std::string Origin(std::string_view url);
// The absolute URL of `location` relative to `base`; "" when it cannot be resolved.
std::string ResolveURL(const std::string& base, const std::string& location);
bool IsRedirect(int code);
}  // namespace detail

}  // namespace pexo::rest
