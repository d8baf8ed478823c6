#include "client/client.h"

#include <cctype>

#include <absl/synchronization/mutex.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include "client/dial.h"
#include "internal/core/text.h"

namespace ostrel::client {

namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;

Error ConfigError(std::string_view context) { return Wrap(ErrInvalidConfig(), "%s", context); }
Error OptionsError(std::string_view context) { return Wrap(ErrInvalidOptions(), "%s", context); }

// Adds fixed metadata to the initial metadata of every call.
class MetadataInterceptor final : public Interceptor {
 public:
  explicit MetadataInterceptor(const std::vector<std::pair<std::string, std::string>>* md) : md_(md) {}
  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* out = methods->GetSendInitialMetadata();
      for (const auto& [k, v] : *md_) out->insert({k, v});
    }
    methods->Proceed();
  }

 private:
  const std::vector<std::pair<std::string, std::string>>* md_;
};

class MetadataInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit MetadataInterceptorFactory(std::vector<std::pair<std::string, std::string>> md) : md_(std::move(md)) {}
  Interceptor* CreateClientInterceptor(ClientRpcInfo* /*info*/) override { return new MetadataInterceptor(&md_); }

 private:
  const std::vector<std::pair<std::string, std::string>> md_;
};

// A caller's interceptor, restricted to unary or to streaming calls.
class KindFilterFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  KindFilterFactory(std::shared_ptr<InterceptorFactory> inner, bool unary) : inner_(std::move(inner)), unary_(unary) {}
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    bool is_unary = info->type() == ClientRpcInfo::Type::UNARY;
    if (is_unary != unary_) return nullptr;
    return inner_->CreateClientInterceptor(info);
  }

 private:
  const std::shared_ptr<InterceptorFactory> inner_;
  const bool unary_;
};

// The rules of gRPC metadata: keys of lower-case letters, digits, "-", "_" and "."; values of
// printable ASCII unless the key ends in "-bin". The runtime ends the process on a call whose metadata
// breaks them, so they are checked here, where the configuration is read.
bool LegalKey(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool LegalValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool IsBinaryKey(std::string_view key) { return key.size() > 4 && key.substr(key.size() - 4) == "-bin"; }

}  // namespace

const Error& ErrInvalidConfig() {
  static const auto* e = new Error("invalid configuration");
  return *e;
}

const Error& ErrInvalidOptions() {
  static const auto* e = new Error("invalid connection options");
  return *e;
}

PerCallCredentials TokenCredentials(std::string_view token) {
  if (token.find(' ') != std::string_view::npos) return PerCallCredentials{std::string(token)};
  return PerCallCredentials{"bearer " + std::string(token)};
}

PerCallCredentials APIKeyCredentials(std::string_view key) { return PerCallCredentials{"basic " + std::string(key)}; }

ConnectionOption WithAddr(std::string addr) {
  return [addr = std::move(addr)](ConnectionOptions& o) -> Status {
    if (!o.Address.empty()) return Unexpected(OptionsError("address has already been set"));
    o.Address = addr;
    return OkStatus();
  };
}

ConnectionOption WithInsecure(bool insecure) {
  return [insecure](ConnectionOptions& o) -> Status {
    o.Insecure = insecure;
    return OkStatus();
  };
}

ConnectionOption WithNoTLS(bool no_tls) {
  return [no_tls](ConnectionOptions& o) -> Status {
    o.NoTLS = no_tls;
    return OkStatus();
  };
}

ConnectionOption WithCACertPath(std::string path) {
  return [path = std::move(path)](ConnectionOptions& o) -> Status {
    o.CACertPath = path;
    return OkStatus();
  };
}

ConnectionOption WithClientCert(std::string cert_path, std::string key_path) {
  return [cert_path = std::move(cert_path), key_path = std::move(key_path)](ConnectionOptions& o) -> Status {
    if (cert_path.empty() || key_path.empty()) {
      return Unexpected(OptionsError("both client certificate and private key paths must be specified"));
    }
    o.ClientCertPath = cert_path;
    o.ClientKeyPath = key_path;
    return OkStatus();
  };
}

ConnectionOption WithTokenAuth(std::string token) {
  return [token = std::move(token)](ConnectionOptions& o) -> Status {
    if (o.Creds.has_value()) return Unexpected(OptionsError("only one set of credentials allowed"));
    o.Creds = TokenCredentials(token);
    return OkStatus();
  };
}

ConnectionOption WithAPIKeyAuth(std::string key) {
  return [key = std::move(key)](ConnectionOptions& o) -> Status {
    if (o.Creds.has_value()) return Unexpected(OptionsError("only one set of credentials allowed"));
    o.Creds = APIKeyCredentials(key);
    return OkStatus();
  };
}

ConnectionOption WithHeader(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](ConnectionOptions& o) -> Status {
    o.Headers[key] = value;
    return OkStatus();
  };
}

Status ConnectionOptions::Apply(const std::vector<ConnectionOption>& opts) {
  std::vector<Error> failures;
  for (const auto& opt : opts) {
    if (auto st = opt(*this); !st) failures.push_back(st.error());
  }
  if (failures.empty()) return OkStatus();
  return Unexpected(JoinErrors(failures));
}

Result<std::vector<ConnectionOption>> Config::ToConnectionOptions() const {
  if (!APIKey.empty() && !Token.empty()) return Unexpected(ConfigError("api_key and token are mutually exclusive"));
  if (Insecure && NoTLS) return Unexpected(ConfigError("insecure and no_tls are mutually exclusive"));
  if (NoTLS) {
    if (!ClientCertPath.empty() || !ClientKeyPath.empty()) {
      return Unexpected(ConfigError("mtls (client_cert_path and client_cert_key) and no_tls are mutually exclusive"));
    }
  } else if (ClientCertPath.empty() != ClientKeyPath.empty()) {
    return Unexpected(ConfigError("client_cert_path and client_key_path must be specified together"));
  }
  std::vector<ConnectionOption> opts;
  opts.push_back(WithInsecure(Insecure));
  opts.push_back(WithNoTLS(NoTLS));
  if (!Token.empty()) opts.push_back(WithTokenAuth(Token));
  if (!APIKey.empty()) opts.push_back(WithAPIKeyAuth(APIKey));
  if (!Address.empty()) opts.push_back(WithAddr(Address));
  if (!CACertPath.empty()) opts.push_back(WithCACertPath(CACertPath));
  if (!ClientCertPath.empty()) opts.push_back(WithClientCert(ClientCertPath, ClientKeyPath));
  for (const auto& [k, v] : Headers) opts.push_back(WithHeader(k, v));
  return opts;
}

Result<std::shared_ptr<grpc::Channel>> Config::Connect(std::vector<ConnectionOption> opts) const {
  if (!APIKey.empty()) opts.push_back(WithAPIKeyAuth(APIKey));
  if (!Token.empty()) opts.push_back(WithTokenAuth(Token));
  ConnectionOptions o;
  o.Address = Address;
  o.Token = Token;
  o.APIKey = APIKey;
  o.ClientCertPath = ClientCertPath;
  o.ClientKeyPath = ClientKeyPath;
  o.CACertPath = CACertPath;
  o.Insecure = Insecure;
  o.NoTLS = NoTLS;
  o.NoProxy = NoProxy;
  o.Headers = Headers;
  OSTREL_RETURN_IF_ERROR(o.Apply(opts));
  return client::Connect(o);
}

Result<DialSettings> ToDialOptions(const ConnectionOptions& opts) {
  if (opts.Insecure && opts.NoTLS) {
    return Unexpected(OptionsError("insecure and no_tls options are mutually exclusive"));
  }
  DialSettings s;
  if (opts.NoTLS) {
    s.Credentials = grpc::InsecureChannelCredentials();
  } else {
    TLSConfig tls{opts.ClientCertPath, opts.ClientKeyPath, opts.CACertPath};
    auto creds = tls.ClientCredentials(opts.Insecure);
    if (!creds) return Unexpected(Wrap(creds.error(), "failed to create transport credentials"));
    s.Credentials = *creds;
  }
  for (const auto& f : opts.StreamClientInterceptors) {
    s.Interceptors.push_back(std::make_unique<KindFilterFactory>(f, /*unary=*/false));
  }
  for (const auto& f : opts.UnaryClientInterceptors) {
    s.Interceptors.push_back(std::make_unique<KindFilterFactory>(f, /*unary=*/true));
  }
  for (const auto& d : opts.DialOptions) d(s.Args);
  if (opts.Creds.has_value()) {
    // The value is a secret: the error does not repeat it.
    if (!LegalValue(opts.Creds->authorization)) {
      return Unexpected(OptionsError("credentials hold characters that metadata cannot carry"));
    }
    s.Interceptors.push_back(std::make_unique<MetadataInterceptorFactory>(
        std::vector<std::pair<std::string, std::string>>{{"authorization", opts.Creds->authorization}}));
  }
  if (opts.NoProxy) s.Args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (!opts.Headers.empty()) {
    // gRPC metadata keys are lower case on the wire.
    std::vector<std::pair<std::string, std::string>> md;
    for (const auto& [k, v] : opts.Headers) {
      std::string key = ASCIILower(k);
      if (!LegalKey(key)) return Unexpected(OptionsError(Format("invalid header name %q", k)));
      if (!IsBinaryKey(key) && !LegalValue(v)) {
        return Unexpected(OptionsError(Format("invalid value of header %q", k)));
      }
      md.emplace_back(std::move(key), v);
    }
    s.Interceptors.push_back(std::make_unique<MetadataInterceptorFactory>(std::move(md)));
  }
  return s;
}

Result<std::shared_ptr<grpc::Channel>> Connect(const ConnectionOptions& opts) {
  if (opts.Address.empty()) return Unexpected(OptionsError("address not specified"));
  OSTREL_ASSIGN_OR_RETURN(DialSettings s, ToDialOptions(opts));
  return grpc::experimental::CreateCustomChannelWithInterceptors(opts.Address, s.Credentials, s.Args,
                                                                 std::move(s.Interceptors));
}

void IgnoreLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace ostrel::client
