#pragma once
// Client connections: gRPC channels made from a small configuration record, with TLS (the server
// verified against a CA file or the system's roots, an optional client certificate), TLS without
// verification, or plain text; one per-call credential (a bearer token or an API key) in the
// "authorization" metadata of every call; and fixed extra headers. Also the TLS settings of one
// endpoint (TLSConfig), used by servers and clients alike.
//
// Nothing here weakens transport security by default: Insecure and NoTLS are false unless the
// operator sets them, so a credential goes only to a server whose certificate was verified unless the
// configuration says otherwise.
//
// Records are built and used by one thread; the channels made from them, with their credentials and
// header interceptors, hold no mutable state and serve any number of threads.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"

namespace grpc {
class Channel;
class ChannelArguments;
class ChannelCredentials;
class ServerCredentials;
namespace experimental {
class ClientInterceptorFactoryInterface;
}  // namespace experimental
}  // namespace grpc

namespace ostrel::client {

// The base errors that every check and option failure wraps ("<context>: invalid configuration").
const Error& ErrInvalidConfig();   // "invalid configuration"
const Error& ErrInvalidOptions();  // "invalid connection options"

struct ConnectionOptions;
// An operation on a ConnectionOptions that may fail (with an error wrapping ErrInvalidOptions).
using ConnectionOption = std::function<Status(ConnectionOptions&)>;
// A further setting of the gRPC runtime, applied to the channel's arguments.
using DialOption = std::function<void(grpc::ChannelArguments&)>;
using InterceptorFactory = grpc::experimental::ClientInterceptorFactoryInterface;

// The connection configuration (also the "remote_directory" section of the server configuration).
// The library sets no defaults beyond these zero values; callers do.
struct Config {
  std::string Address;                         // "address": target, host and port
  std::string Token;                           // "token": bearer token sent with every call
  std::string APIKey;                          // "api_key": API key sent with every call
  std::string ClientCertPath;                  // "client_cert_path": PEM client certificate (mutual TLS)
  std::string ClientKeyPath;                   // "client_key_path": PEM private key of the client certificate
  std::string CACertPath;                      // "ca_cert_path": PEM certificates that verify the server
  bool Insecure = false;                       // "insecure": TLS without verifying the server's certificate
  bool NoTLS = false;                          // "no_tls": plain text connection
  bool NoProxy = false;                        // "no_proxy": ignore the environment's proxy settings
  std::map<std::string, std::string> Headers;  // "headers": metadata added to every call

  // Opens a channel: `opts`, then the API key and the token as credentials, applied to a copy of this
  // record. Runs none of ToConnectionOptions' checks, so a record with both an API key and a token
  // fails with "only one set of credentials allowed". The channel connects on its first call.
  [[nodiscard]] Result<std::shared_ptr<grpc::Channel>> Connect(std::vector<ConnectionOption> opts = {}) const;

  // The connection options equivalent to this record, after checking it; failures wrap
  // ErrInvalidConfig. NoProxy is not carried over.
  [[nodiscard]] Result<std::vector<ConnectionOption>> ToConnectionOptions() const;
};

// The per-call credential: the complete "authorization" value.
struct PerCallCredentials {
  std::string authorization;
};

// A bearer token: "bearer <token>", or the token as is when it holds a space (it names its scheme).
PerCallCredentials TokenCredentials(std::string_view token);
// An API key: "basic <key>".
PerCallCredentials APIKeyCredentials(std::string_view key);

// The working record from which a connection is made.
struct ConnectionOptions {
  std::string Address;
  std::string Token;
  std::string APIKey;
  std::string ClientCertPath;
  std::string ClientKeyPath;
  std::string CACertPath;
  bool Insecure = false;
  bool NoTLS = false;
  bool NoProxy = false;
  std::map<std::string, std::string> Headers;
  // At most one per-call credential.
  std::optional<PerCallCredentials> Creds;
  // The caller's interceptors, in order: the unary ones act on unary calls only, the stream ones on
  // streaming calls only.
  std::vector<std::shared_ptr<InterceptorFactory>> UnaryClientInterceptors;
  std::vector<std::shared_ptr<InterceptorFactory>> StreamClientInterceptors;
  std::vector<DialOption> DialOptions;

  // Runs every option, also after a failure, and returns the failures as one combined error
  // ("1 error occurred:\n\t* …\n\n").
  [[nodiscard]] Status Apply(const std::vector<ConnectionOption>& opts);
};

// Opens a channel to opts.Address (failing with "address not specified" when empty). The caller owns
// the channel.
[[nodiscard]] Result<std::shared_ptr<grpc::Channel>> Connect(const ConnectionOptions& opts);

// The options; failures wrap ErrInvalidOptions.
ConnectionOption WithAddr(std::string addr);  // "address has already been set"
ConnectionOption WithInsecure(bool insecure);
ConnectionOption WithNoTLS(bool no_tls);
ConnectionOption WithCACertPath(std::string path);
// "both client certificate and private key paths must be specified" unless both are non-empty.
ConnectionOption WithClientCert(std::string cert_path, std::string key_path);
// "only one set of credentials allowed" when a credential is already set.
ConnectionOption WithTokenAuth(std::string token);
ConnectionOption WithAPIKeyAuth(std::string key);
ConnectionOption WithHeader(std::string key, std::string value);

// The TLS settings that both sides build from one TLSConfig: PEM texts that have been read and checked.
struct TLSSettings {
  // Lowest protocol version accepted: TLS 1.2.
  static constexpr int kMinVersionTLS12 = 0x0303;
  int MinVersion = kMinVersionTLS12;
  // The one certificate presented (chain and key), or empty.
  std::string CertChainPEM;
  std::string PrivateKeyPEM;
  // Client side: whether the server's certificate is verified, and against which roots (empty with
  // VerifyPeer means the system's trusted roots).
  bool VerifyPeer = true;
  std::string RootCertsPEM;
};

// The certificate set of one endpoint ("tls_cert_path", "tls_key_path", "tls_ca_cert_path").
struct TLSConfig {
  std::string Cert;
  std::string Key;
  std::string CA;

  bool HasCert() const { return !Cert.empty() && !Key.empty(); }
  bool HasCA() const { return !CA.empty(); }

  // The key pair when both paths are set; fails with "failed to load server key-pair (%q, %q): …".
  [[nodiscard]] Result<TLSSettings> ServerConfig() const;
  // ServerConfig, then: `insecure` skips verification and leaves the CA file unread; otherwise the CA
  // file's certificates are the only roots ("failed to read ca cert %q: …", "failed to append client ca
  // cert %q" when it holds none), or the system's roots when CA is empty.
  [[nodiscard]] Result<TLSSettings> ClientConfig(bool insecure) const;
  // TLS over ServerConfig when a key pair is set, plain text otherwise.
  [[nodiscard]] Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials() const;
  [[nodiscard]] Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(bool insecure) const;
};

// Turns off, for the whole process, the order checks of the lock library under the transport: a
// debugging aid (left on in this platform's build of it) that costs every lock taken while another is
// held several graph updates, and ends the process on what it takes for a cycle. Servers and the
// client's long streams run without it.
void IgnoreLockOrderChecks();

}  // namespace ostrel::client
