// The HTTP fetcher of remote schema documents. Only ever called for hosts an allow-list names; it
// follows no redirects (a redirect could lead to a host the list does not name) and bounds both the
// time and the size of a fetch.
#include <curl/curl.h>

#include <mutex>

#include "pexo/ast/schema.h"

namespace pexo::ast {
namespace {

constexpr long kTimeoutSeconds = 10;
constexpr long kConnectTimeoutSeconds = 5;
constexpr size_t kMaxBodyBytes = 8u << 20;

struct Body {
  std::string text;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t len = size * n;
  if (body->text.size() + len > kMaxBodyBytes) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, len);
  return len;
}

}  // namespace

ostrel::Result<std::string> FetchSchemaHTTP(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return ostrel::Unexpected(ostrel::Errorf("fetching %s: only http and https are supported", url));
  }
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (curl == nullptr) return ostrel::Unexpected(ostrel::Errorf("fetching %s: cannot start a transfer", url));
  Body body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (body.too_large) {
    return ostrel::Unexpected(
        ostrel::Errorf("fetching %s: document larger than %d bytes", url, static_cast<int>(kMaxBodyBytes)));
  }
  if (rc != CURLE_OK) return ostrel::Unexpected(ostrel::Errorf("fetching %s: %s", url, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return ostrel::Unexpected(ostrel::Errorf("fetching %s: status %d", url, static_cast<int>(status)));
  return std::move(body.text);
}

}  // namespace pexo::ast
