#include "pexo/plugins/rest/rest.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/config/version.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::rest {
namespace {

using util::Native;
namespace logging = plugins::logging;

constexpr int kMaxRedirects = 10;

ostrel::Error FieldError(std::string_view field, std::string_view want) {
  return ostrel::Errorf("json: cannot unmarshal into field %s of type %s", field, want);
}

ostrel::Status Text(const Native& v, std::string_view field, std::string* out) {
  if (v.is_null()) return ostrel::OkStatus();
  if (!v.is_string()) return ostrel::Unexpected(FieldError(field, "string"));
  *out = v.text();
  return ostrel::OkStatus();
}

ostrel::Status Bool(const Native& v, std::string_view field, bool* out) {
  if (v.is_null()) return ostrel::OkStatus();
  if (v.kind() != Native::Kind::kBool) return ostrel::Unexpected(FieldError(field, "bool"));
  *out = v.bool_value();
  return ostrel::OkStatus();
}

ostrel::Status Int(const Native& v, std::string_view field, std::optional<int64_t>* out) {
  if (v.is_null()) return ostrel::OkStatus();
  if (!v.is_number()) return ostrel::Unexpected(FieldError(field, "int64"));
  try {
    size_t used = 0;
    long long n = std::stoll(v.text(), &used);
    if (used != v.text().size()) return ostrel::Unexpected(FieldError(field, "int64"));
    *out = n;
  } catch (...) {
    return ostrel::Unexpected(FieldError(field, "int64"));
  }
  return ostrel::OkStatus();
}

ostrel::Result<Config> DecodeConfig(std::string_view text) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(text, &doc));
  Config c;
  if (doc.is_null()) return c;
  if (!doc.is_map() || doc.map() == nullptr) return ostrel::Unexpected(FieldError("service", "object"));
  const util::NativeMap& m = *doc.map();
  if (auto* v = m.FindField("name")) OSTREL_RETURN_IF_ERROR(Text(*v, "name", &c.Name));
  if (auto* v = m.FindField("url")) OSTREL_RETURN_IF_ERROR(Text(*v, "url", &c.URL));
  if (auto* v = m.FindField("headers"); v != nullptr && !v->is_null()) {
    if (!v->is_map() || v->map() == nullptr) return ostrel::Unexpected(FieldError("headers", "map[string]string"));
    std::map<std::string, std::string> h;
    for (const auto& e : *v->map()) {
      if (!e.value.is_string()) return ostrel::Unexpected(FieldError("headers", "string"));
      h[e.key] = e.value.text();
    }
    c.Headers = std::move(h);
  }
  if (auto* v = m.FindField("allow_insecure_tls"))
    OSTREL_RETURN_IF_ERROR(Bool(*v, "allow_insecure_tls", &c.AllowInsecureTLS));
  if (auto* v = m.FindField("response_header_timeout_seconds")) {
    OSTREL_RETURN_IF_ERROR(Int(*v, "response_header_timeout_seconds", &c.ResponseHeaderTimeoutSeconds));
  }
  if (auto* v = m.FindField("tls"); v != nullptr && !v->is_null()) {
    if (!v->is_map() || v->map() == nullptr) return ostrel::Unexpected(FieldError("tls", "object"));
    ServerTLSConfig t;
    if (auto* f = v->map()->FindField("ca_cert")) OSTREL_RETURN_IF_ERROR(Text(*f, "tls.ca_cert", &t.CACert));
    if (auto* f = v->map()->FindField("system_ca_required")) {
      OSTREL_RETURN_IF_ERROR(Bool(*f, "tls.system_ca_required", &t.SystemCARequired));
    }
    c.TLS = t;
  }
  if (auto* v = m.FindField("type")) OSTREL_RETURN_IF_ERROR(Text(*v, "type", &c.Type));
  if (auto* v = m.FindField("credentials"); v != nullptr && !v->is_null()) {
    if (!v->is_map() || v->map() == nullptr) return ostrel::Unexpected(FieldError("credentials", "object"));
    for (const auto& [name, decode] : CredentialKinds()) {
      const Native* s = v->map()->FindField(name);
      if (s == nullptr || s->is_null()) continue;
      OSTREL_ASSIGN_OR_RETURN(AuthPluginPtr p, decode(*s));
      c.Credentials.Kinds.push_back(CredentialKind{name, util::DeepCopy(*s), std::move(p)});
    }
    if (auto* p = v->map()->FindField("plugin"); p != nullptr && !p->is_null()) {
      std::string name;
      OSTREL_RETURN_IF_ERROR(Text(*p, "credentials.plugin", &name));
      c.Credentials.Plugin = name;
    }
  }
  return c;
}

class DefaultAuthPlugin final : public HTTPAuthPlugin {
 public:
  ostrel::Result<std::shared_ptr<HTTPClient>> NewClient(const Config& c) override {
    OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
    return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
  }
  ostrel::Status Prepare(Request&) override { return ostrel::OkStatus(); }
};

Native HeaderNative(const Header& h, const std::function<bool(std::string_view)>& masked) {
  util::NativeMap m;
  for (const auto& [k, v] : h.fields()) {
    Native* slot = m.Find(k);
    if (slot == nullptr) {
      m.Set(k, Native::List());
      slot = m.Find(k);
    }
    slot->mutable_list()->push_back(Native::String(masked(k) ? "REDACTED" : v));
  }
  return Native::Map(std::move(m));
}

}  // namespace

namespace detail {

ostrel::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return ostrel::Unexpected(ostrel::Errorf("open %s: no such file or directory", path));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return ostrel::Unexpected(ostrel::Errorf("read %s: input/output error", path));
  return ss.str();
}

// The absolute URL of `location` relative to `base`; "" when it cannot be resolved.
std::string ResolveURL(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (h == nullptr) return "";
  std::string out;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* u = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &u, 0) == CURLUE_OK) {
      out = u;
      curl_free(u);
    }
  }
  curl_url_cleanup(h);
  return out;
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string Origin(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return "";
  std::string out;
  std::string u(url);
  if (curl_url_set(h, CURLUPART_URL, u.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = ostrel::ASCIILower(scheme) + "://" + ostrel::ASCIILower(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace detail

bool IsMaskedHeader(std::string_view name) {
  return ostrel::EqualsIgnoreASCIICase(name, "Authorization") ||
         ostrel::EqualsIgnoreASCIICase(name, "X-Amz-Security-Token") ||
         ostrel::EqualsIgnoreASCIICase(name, "Proxy-Authorization") || ostrel::EqualsIgnoreASCIICase(name, "Cookie") ||
         ostrel::EqualsIgnoreASCIICase(name, "Set-Cookie");
}

ostrel::Result<AuthPluginPtr> Config::AuthPlugin(const AuthPluginLookupFunc& lookup) const {
  if (Credentials.Plugin) {
    if (!lookup) return ostrel::Unexpected(ostrel::Errorf("missing auth plugin lookup function"));
    AuthPluginPtr p = lookup(*Credentials.Plugin);
    if (!p) return ostrel::Unexpected(ostrel::Errorf("auth plugin %q not found", *Credentials.Plugin));
    return p;
  }
  if (Credentials.Kinds.size() > 1) {
    return ostrel::Unexpected(ostrel::Errorf("a maximum one credential method must be specified"));
  }
  if (Credentials.Kinds.size() == 1) return Credentials.Kinds[0].Plugin;
  return AuthPluginPtr(std::make_shared<DefaultAuthPlugin>());
}

namespace {
bool KeysEqual(const config::KeysMap& a, const config::KeysMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    if (!ia->second || !ib->second) {
      if (ia->second != ib->second) return false;
      continue;
    }
    if (!ia->second->Equal(ib->second.get())) return false;
  }
  return true;
}
}  // namespace

bool Config::Equal(const Config& o) const {
  if (Name != o.Name || URL != o.URL || Headers != o.Headers || AllowInsecureTLS != o.AllowInsecureTLS ||
      ResponseHeaderTimeoutSeconds != o.ResponseHeaderTimeoutSeconds || TLS != o.TLS || Type != o.Type ||
      !KeysEqual(keys, o.keys) || minTLSVersion != o.minTLSVersion || cipherSuites != o.cipherSuites ||
      Credentials.Plugin != o.Credentials.Plugin || Credentials.Kinds.size() != o.Credentials.Kinds.size()) {
    return false;
  }
  for (size_t i = 0; i < Credentials.Kinds.size(); ++i) {
    if (Credentials.Kinds[i].Name != o.Credentials.Kinds[i].Name ||
        !(Credentials.Kinds[i].Settings == o.Credentials.Kinds[i].Settings)) {
      return false;
    }
  }
  return true;
}

ostrel::Result<std::string> LoadCAPool(const std::string& path, bool system_ca_required) {
  OSTREL_ASSIGN_OR_RETURN(std::string pem, detail::ReadFile(path));
  std::string pool;
  if (system_ca_required) {
    OSTREL_ASSIGN_OR_RETURN(pool, SystemCertPool());
    if (!pool.empty() && pool.back() != '\n') pool.push_back('\n');
  }
  std::string certs = ParsePEMCertificates(pem);
  if (certs.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("unable to parse and append CA certificate to certificate pool"));
  }
  return pool + certs;
}

ostrel::Result<TLSConfig> DefaultTLSConfig(const Config& c) {
  TLSConfig t;
  t.MinVersion = c.minTLSVersion != 0 ? c.minTLSVersion : 0x0303;
  t.CipherSuites = c.cipherSuites;
  std::string origin = detail::Origin(c.URL);
  if (origin.empty()) return ostrel::Unexpected(ostrel::Errorf("parse %q: invalid URL", c.URL));
  if (origin.rfind("https://", 0) == 0) t.InsecureSkipVerify = c.AllowInsecureTLS;
  if (c.TLS && !c.TLS->CACert.empty()) {
    OSTREL_ASSIGN_OR_RETURN(std::string pool, LoadCAPool(c.TLS->CACert, c.TLS->SystemCARequired));
    t.RootCAs = std::move(pool);
  }
  return t;
}

std::shared_ptr<HTTPClient> DefaultRoundTripperClient(TLSConfig tls, int64_t response_header_timeout_s) {
  return std::make_shared<HTTPClient>(std::move(tls), response_header_timeout_s);
}

ostrel::Result<Client> New(std::string_view config, const config::KeysMap& keys,
                           const std::vector<ClientOption>& opts) {
  OSTREL_ASSIGN_OR_RETURN(Config c, DecodeConfig(config));
  while (!c.URL.empty() && c.URL.back() == '/') c.URL.pop_back();
  if (!c.ResponseHeaderTimeoutSeconds) c.ResponseHeaderTimeoutSeconds = 10;
  c.keys = keys;
  Client client;
  client.config_ = std::move(c);
  client.cache_ = std::make_shared<ClientCache>();
  for (const auto& o : opts) o(client);
  if (!client.logger_) client.logger_ = logging::Get();
  client.config_.logger = client.logger_;
  return client;
}

ClientOption Name(std::string name) {
  return [name = std::move(name)](Client& c) { c.config_.Name = name; };
}
ClientOption AuthPluginLookup(AuthPluginLookupFunc f) {
  return [f = std::move(f)](Client& c) { c.lookup_ = f; };
}
ClientOption Logger(logging::LoggerPtr l) {
  return [l = std::move(l)](Client& c) { c.logger_ = l; };
}
ClientOption DistributedTracingOpts(std::vector<std::string> opts) {
  return [opts = std::move(opts)](Client& c) { c.distributedTracingOpts_ = opts; };
}
ClientOption MinTLSVersion(uint16_t v) {
  return [v](Client& c) { c.config_.minTLSVersion = v; };
}
ClientOption CipherSuites(std::optional<std::vector<uint16_t>> v) {
  return [v = std::move(v)](Client& c) { c.config_.cipherSuites = v; };
}

Client Client::WithHeader(const std::string& name, const std::string& value) const {
  Client c = *this;
  if (value.empty()) return c;
  c.headers_.Set(name, value);
  return c;
}

Client Client::WithJSON(util::Native value) const {
  Client c = *this;
  c.headers_.Set("Content-Type", "application/json");
  c.json_ = std::move(value);
  return c;
}

Client Client::WithBytes(std::string bytes) const {
  Client c = *this;
  c.bytes_ = std::move(bytes);
  return c;
}

Client Client::WithBodyLimit(uint64_t n) const {
  Client c = *this;
  c.bodyLimit_ = n;
  return c;
}

Client Client::SetResponseHeaderTimeout(std::optional<int64_t> seconds) const {
  Client c = *this;
  c.config_.ResponseHeaderTimeoutSeconds = seconds;
  c.cache_ = std::make_shared<ClientCache>();
  return c;
}

ostrel::Result<std::pair<std::shared_ptr<HTTPClient>, AuthPluginPtr>> Client::Build() const {
  if (!cache_) return ostrel::Unexpected(ostrel::Errorf("service client not configured"));
  ostrel::MutexLock lock(cache_->mu);
  if (cache_->httpClient && cache_->authPlugin) return std::make_pair(cache_->httpClient, cache_->authPlugin);
  auto plugin = config_.AuthPlugin(lookup_);
  if (!plugin) {
    cache_->initErr = plugin.error();
    return ostrel::Unexpected(plugin.error());
  }
  auto http = (*plugin)->NewClient(config_);
  if (!http) {
    cache_->initErr = http.error();
    return ostrel::Unexpected(http.error());
  }
  cache_->httpClient = *http;
  cache_->authPlugin = *plugin;
  cache_->initErr.reset();
  return std::make_pair(*http, *plugin);
}

void Client::LogRequest(const Request& req) const {
  if (!logger_ || !logger_->Enabled(logging::Level::kDebug)) return;
  auto masked = [this](std::string_view name) {
    if (IsMaskedHeader(name)) return true;
    if (config_.Headers) {
      for (const auto& [k, _] : *config_.Headers) {
        if (ostrel::EqualsIgnoreASCIICase(k, name)) return true;
      }
    }
    return false;
  };
  Header shown = req.Headers;
  shown.Set("Authorization", "REDACTED");
  shown.Set("X-Amz-Security-Token", "REDACTED");
  logging::Fields f = loggerFields_;
  f["method"] = Native::String(req.Method);
  f["url"] = Native::String(req.URL);
  f["headers"] = HeaderNative(shown, masked);
  logger_->WithFields(std::move(f))->Debug("Sending request.");
}

void Client::LogResponse(const Request& req, const Response& resp) const {
  if (!logger_ || !logger_->Enabled(logging::Level::kDebug)) return;
  logging::Fields f = loggerFields_;
  f["method"] = Native::String(req.Method);
  f["url"] = Native::String(req.URL);
  f["status"] = Native::String(resp.Status);
  f["headers"] = HeaderNative(resp.Headers, IsMaskedHeader);
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    std::string dump = "HTTP/1.1 " + resp.Status + "\r\n";
    for (const auto& [k, v] : resp.Headers.fields()) dump += k + ": " + (IsMaskedHeader(k) ? "REDACTED" : v) + "\r\n";
    dump += "\r\n" + resp.Body;
    if (dump.size() >= 1024) dump = dump.substr(0, 1024) + "...";
    f["response"] = Native::String(std::move(dump));
  }
  logger_->WithFields(std::move(f))->Debug("Received response.");
}

ostrel::Result<Response> Client::Do(const ostrel::Context& ctx, const std::string& method,
                                    const std::string& path) const {
  OSTREL_ASSIGN_OR_RETURN(auto built, Build());
  auto& [http, plugin] = built;

  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);

  Request req;
  req.Method = method;
  req.URL = config_.URL + "/" + std::string(p);
  req.Ctx = ctx;
  if (bytes_) {
    req.Body = *bytes_;
  } else if (json_) {
    OSTREL_ASSIGN_OR_RETURN(std::string body, util::MarshalJSON(*json_));
    req.Body = body + "\n";
  }
  req.Headers.Set("User-Agent", version::UserAgent());
  if (config_.Headers) {
    for (const auto& [k, v] : *config_.Headers) req.Headers.Set(k, v);
  }
  for (const auto& [k, v] : headers_.fields()) req.Headers.Add(k, v);
  OSTREL_RETURN_IF_ERROR(plugin->Prepare(req));
  LogRequest(req);

  const std::string service_origin = detail::Origin(config_.URL);
  RoundTripOptions rt{bodyLimit_};
  for (int redirects = 0;; ++redirects) {
    OSTREL_ASSIGN_OR_RETURN(Response resp, http->RoundTrip(req, rt));
    LogResponse(req, resp);
    std::string location = resp.Headers.Get("Location");
    if (!detail::IsRedirect(resp.StatusCode) || location.empty()) return resp;
    if (redirects + 1 >= kMaxRedirects) {
      return ostrel::Unexpected(ostrel::Errorf("%s %q: stopped after %d redirects", method, req.URL, kMaxRedirects));
    }
    std::string next_url = detail::ResolveURL(req.URL, location);
    if (next_url.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("%s %q: failed to parse Location header %q", method, req.URL, location));
    }
    Request next = req;
    next.URL = next_url;
    next.RedirectResponse = std::make_shared<Response>(resp);
    if ((resp.StatusCode == 301 || resp.StatusCode == 302 || resp.StatusCode == 303) && req.Method != "GET" &&
        req.Method != "HEAD") {
      next.Method = "GET";
      next.Body.reset();
      next.Headers.Del("Content-Type");
      next.Headers.Del("Content-Length");
    }
    if (detail::Origin(next_url) != service_origin) {
      // Another scheme, host or port: nothing that authenticates the engine goes along.
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Amz-Security-Token",
                            "X-Amz-Date", "X-Amz-Content-Sha256", "Proxy-Authorization"}) {
        next.Headers.Del(h);
      }
      if (config_.Headers) {
        for (const auto& [k, _] : *config_.Headers) {
          if (!ostrel::EqualsIgnoreASCIICase(k, "User-Agent")) next.Headers.Del(k);
        }
      }
    }
    req = std::move(next);
    LogRequest(req);
  }
}

}  // namespace pexo::rest
