#include "pexo/plugins/rest/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/core/error.h"
#include "internal/core/openssl.h"
#include "internal/core/text.h"

namespace pexo::rest {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* req;
  const RoundTripOptions* opts;
  Response* resp;
  bool headers_done = false;
  bool too_large = false;
  bool timed_out = false;
  std::chrono::steady_clock::time_point start;
  int64_t header_timeout_s;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 100 Continue): start over.
    t->resp->Headers = Header();
    auto sp = line.find(' ');
    t->resp->Status = sp == std::string_view::npos ? "" : std::string(ostrel::TrimSpace(line.substr(sp + 1)));
    return size * n;
  }
  if (line.empty()) {
    t->headers_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->Headers.Add(std::string(line.substr(0, colon)), std::string(ostrel::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->opts->MaxBodyBytes > 0 && t->resp->Body.size() + len > t->opts->MaxBodyBytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->resp->Body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->Ctx.Done()) return 1;
  if (!t->headers_done && t->header_timeout_s > 0 &&
      std::chrono::steady_clock::now() - t->start > std::chrono::seconds(t->header_timeout_s)) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

long CurlSSLVersion(uint16_t v) {
  switch (v) {
    case 0x0301:
      return CURL_SSLVERSION_TLSv1_0;
    case 0x0302:
      return CURL_SSLVERSION_TLSv1_1;
    case 0x0304:
      return CURL_SSLVERSION_TLSv1_3;
    default:
      return CURL_SSLVERSION_TLSv1_2;
  }
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (ostrel::EqualsIgnoreASCIICase(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (ostrel::EqualsIgnoreASCIICase(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (ostrel::EqualsIgnoreASCIICase(k, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ostrel::EqualsIgnoreASCIICase(f.first, name); });
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

const ostrel::Error& ErrBodyTooLarge() {
  static const ostrel::Error* e = new ostrel::Error(ostrel::Errorf("response body exceeds the size limit"));
  return *e;
}

std::string ParsePEMCertificates(std::string_view pem) {
  ostrel::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ostrel::BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return "";
  while (true) {
    ostrel::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    PEM_write_bio_X509(out.get(), cert.get());
  }
  ERR_clear_error();
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

ostrel::Result<std::string> SystemCertPool() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream f(path, std::ios::binary);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  return ostrel::Unexpected(ostrel::Errorf("system certificate pool not available"));
}

HTTPClient::HTTPClient(TLSConfig tls, int64_t response_header_timeout_s)
    : tls_(std::move(tls)), timeout_s_(response_header_timeout_s) {
  GlobalInit();
}

ostrel::Result<Response> HTTPClient::RoundTrip(const Request& req, const RoundTripOptions& opts) const {
  OSTREL_RETURN_IF_ERROR(req.Ctx.Err());
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return ostrel::Unexpected(ostrel::Errorf("failed to create HTTP handle"));
  CURL* c = curl.get();
  Response resp;
  Transfer t{&req, &opts, &resp};
  t.start = std::chrono::steady_clock::now();
  t.header_timeout_s = timeout_s_;

  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Only the protocols a service speaks.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");

  if (req.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET" || req.Body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (req.Body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
  }

  curl_slist* list = nullptr;
  bool has_accept_encoding = false;
  for (const auto& [k, v] : req.Headers.fields()) {
    if (ostrel::EqualsIgnoreASCIICase(k, "Accept-Encoding")) has_accept_encoding = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // No Expect header unless asked for, and no implicit Content-Type for bodies.
  if (!req.Headers.Has("Expect")) list = curl_slist_append(list, "Expect:");
  if (req.Body && !req.Headers.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (!req.Headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  std::unique_ptr<curl_slist, CurlFree> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (!has_accept_encoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_easy_setopt(c, CURLOPT_SSLVERSION, CurlSSLVersion(tls_.MinVersion));
  if (tls_.InsecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob ca{};
  if (tls_.RootCAs) {
    ca.data = const_cast<char*>(tls_.RootCAs->data());
    ca.len = tls_.RootCAs->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  ClientCertificate cert;
  curl_blob cert_blob{}, key_blob{};
  bool https = req.URL.size() >= 8 && ostrel::EqualsIgnoreASCIICase(req.URL.substr(0, 8), "https://");
  if (https && tls_.GetClientCertificate) {
    OSTREL_ASSIGN_OR_RETURN(cert, tls_.GetClientCertificate());
    cert_blob = {cert.CertPEM.data(), cert.CertPEM.size(), CURL_BLOB_COPY};
    key_blob = {cert.KeyPEM.data(), cert.KeyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }

  CURLcode rc = curl_easy_perform(c);
  if (t.too_large) return ostrel::Unexpected(ErrBodyTooLarge());
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (t.timed_out) {
        return ostrel::Unexpected(ostrel::Errorf("%s %q: timeout awaiting response headers", req.Method, req.URL));
      }
      OSTREL_RETURN_IF_ERROR(req.Ctx.Err());
    }
    return ostrel::Unexpected(ostrel::Errorf("%s %q: %s", req.Method, req.URL, curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.StatusCode = static_cast<int>(code);
  if (resp.Status.empty() || resp.Status.find(' ') == std::string::npos) {
    resp.Status = std::to_string(code) + " " + std::string(StatusText(resp.StatusCode));
  }
  resp.URL = req.URL;
  return resp;
}

}  // namespace pexo::rest
