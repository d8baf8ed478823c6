#pragma once
// The HTTP exchange that service clients use: header tables, requests, responses and a client over
// libcurl with the engine's transport settings (proxies from the environment, connect time-out,
// response-header time-out, TLS trust and client certificates). A client makes one exchange per call
// and never follows redirects itself; the REST client decides what a redirect may carry. Clients are
// safe to share between threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"

namespace pexo::rest {

// Header fields in order; names compare without regard to ASCII case. Copyable value.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name by one.
  void Set(std::string_view name, std::string value);
  // Appends a value after the present ones.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  Header Headers;
  std::string Body;
  std::string URL;  // the URL that answered
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  std::optional<std::string> Body;
  ostrel::Context Ctx;
  // The response that caused this request when it follows a redirect.
  std::shared_ptr<const Response> RedirectResponse;
};

// "Not Found" for 404; "" for codes without a standard phrase.
std::string_view StatusText(int code);

// A client certificate chain and its private key, both PEM.
struct ClientCertificate {
  std::string CertPEM;
  std::string KeyPEM;
};

struct TLSConfig {
  uint16_t MinVersion = 0x0303;  // TLS 1.2
  std::optional<std::vector<uint16_t>> CipherSuites;
  bool InsecureSkipVerify = false;
  // When set, the only trusted roots (PEM certificates); otherwise the system's.
  std::optional<std::string> RootCAs;
  // Called for every exchange over TLS; the certificate is offered when the server asks for one.
  std::function<ostrel::Result<ClientCertificate>()> GetClientCertificate;
};

// The PEM certificates of the system's trust store.
[[nodiscard]] ostrel::Result<std::string> SystemCertPool();
// The certificates of `pem` that parse, re-encoded as PEM ("" when none does).
std::string ParsePEMCertificates(std::string_view pem);

struct RoundTripOptions {
  // Bodies longer than this fail the exchange with ErrBodyTooLarge (0: unbounded).
  uint64_t MaxBodyBytes = 0;
};

// "response body exceeds the size limit".
const ostrel::Error& ErrBodyTooLarge();

class HTTPClient {
 public:
  // response_header_timeout_s: longest wait from sending until the response headers arrive; 0 none.
  HTTPClient(TLSConfig tls, int64_t response_header_timeout_s);
  virtual ~HTTPClient() = default;
  // One exchange. Transport failures (connection, TLS, time-outs, a cancelled context) are errors.
  [[nodiscard]] virtual ostrel::Result<Response> RoundTrip(const Request& req, const RoundTripOptions& opts = {}) const;

  const TLSConfig& tls() const { return tls_; }
  int64_t response_header_timeout() const { return timeout_s_; }

 private:
  const TLSConfig tls_;
  const int64_t timeout_s_;
};

}  // namespace pexo::rest
