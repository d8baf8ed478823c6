/*
 * Verifies tokens against the published keys of configured issuers and returns their subject. At
 * start each allowed issuer's discovery document is fetched and checked, then the key set it
 * names, and a background thread refreshes the key sets from then on. All these downloads go
 * through FetchHTTPS, which resolves the host itself and pins the connection to an address that
 * passed the caller's check. After Start the set of issuers is fixed, and only the key set
 * pointers change, under mu_. ResolveSubject copies such a pointer and verifies without holding
 * the lock.
 */
#include "ostreld/authorizer/jwt.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cmath>
#include <cstring>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "pexo/util/json.h"

namespace ostrel::authorizer {

namespace util = pexo::util;
namespace jose = pexo::jose;

// Decides by address range, with IPv4 compared in host byte order. For example, 172 followed by 20
// is private because 20 lies within 16 to 31, while 172 followed by 32 is not in that range.
// Address families other than IPv4 and IPv6 are refused.
bool IsPublicAddress(const sockaddr* addr) {
  auto v4 = [](uint32_t a) {
    const uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
    if (a == 0) return false;                             // unspecified
    if (b0 == 127) return false;                          // loopback
    if (b0 == 10) return false;                           // private
    if (b0 == 172 && b1 >= 16 && b1 <= 31) return false;  // private
    if (b0 == 192 && b1 == 168) return false;             // private
    if (b0 == 169 && b1 == 254) return false;             // link-local
    return true;
  };
  if (addr->sa_family == AF_INET) {
    return v4(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // An IPv4 address can arrive wrapped in IPv6. Its last four bytes are unpacked and go through
    // the IPv4 rules, so a wrapped 10.x address is still private.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v;
      std::memcpy(&v, &a.s6_addr[12], 4);
      return v4(ntohl(v));
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return false;
    // The mask ignores the lowest bit of the first byte, so both 0xfc and 0xfd match.
    if ((a.s6_addr[0] & 0xfe) == 0xfc) return false;  // fc00::/7
    return true;
  }
  return false;
}

namespace {

// Write callback for curl, which may call it many times per answer. Returning fewer bytes than
// were offered makes curl abort the transfer, so a body that would pass 1048576 bytes ends as a
// request error in FetchHTTPS.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Documents and key sets are small; a larger answer is cut off and fails to decode.
  if (body->size() + size * n > (1u << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

struct UrlParts {
  std::string scheme, host, port;
};

// Uses curl's own parser, so the host and port checked here are read the same way as in the later
// request. Parts the URL lacks stay empty, except the port, which falls back to the scheme's
// default, 443 for https.
Result<UrlParts> SplitURL(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return Unexpected(Errorf("parse %q: invalid URL", url));
  }
  UrlParts parts;
  // curl allocates the string, so it is copied and then released with curl_free, which accepts
  // null.
  auto get = [&](CURLUPart p, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  return parts;
}

}  // namespace

// Resolves the name, picks the first address that opts.acceptable admits, and makes one request to
// exactly that address. Letting curl resolve the name again could give an address that was never
// checked. Only a complete answer with status 200 yields a body.
Result<std::string> FetchHTTPS(const std::string& url, const FetchOptions& opts) {
  OSTREL_ASSIGN_OR_RETURN(UrlParts parts, SplitURL(url));
  if (parts.scheme != "https") return Unexpected(Errorf("insecure scheme %q: only https is fetched", parts.scheme));
  std::string host = parts.host;
  // The URL parser keeps the brackets around an IPv6 literal, but getaddrinfo wants it without
  // them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Restricting the socket type avoids getting the same address once per type. The family stays
  // unset, so both IPv4 and IPv6 results come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), parts.port.c_str(), &hints, &res); rc != 0) {
    return Unexpected(Errorf("dns lookup failed: %s", gai_strerror(rc)));
  }
  std::string ip;
  for (addrinfo* a = res; a != nullptr && ip.empty(); a = a->ai_next) {
    if (!opts.acceptable(a->ai_addr)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    // Anything that is not IPv4 is read as IPv6 here, so the acceptable predicate must admit only
    // these two families, as IsPublicAddress does.
    const void* src = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // IPv6 addresses get their brackets back, because the colons in them would otherwise clash
    // with the separators of the resolve entry.
    if (inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr)
      ip = a->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : buf;
  }
  freeaddrinfo(res);
  if (ip.empty()) return Unexpected(Errorf("no valid public IP addresses found for host %s", host));

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Unexpected(Error("failed to create request: no HTTP client"));
  std::string body;
  // The connection goes to the address chosen above, under the URL's host name for TLS.
  curl_slist* resolve = curl_slist_append(nullptr, (parts.host + ":" + parts.port + ":" + ip).c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  // The URL keeps the host name, so the certificate is checked against the name and not against
  // the pinned address.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect could lead to a host whose address was not checked. It is not followed, and ends
  // below as an unexpected status code.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, opts.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  // Limits the whole transfer, in seconds, whereas the option before it limits only the connection
  // phase.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(opts.timeout.count()));
  // Keeps curl from using signals for timeouts, which is needed because the refresh thread also
  // runs this function.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxies set in the environment; a proxy would make the connection itself and bypass
  // the chosen address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle refers to both lists, so they are freed only after it is gone.
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  // The transfer error is tested first, because after an aborted transfer the status may still be
  // 200 while the body is incomplete.
  if (rc != CURLE_OK) return Unexpected(Errorf("http request failed: %s", curl_easy_strerror(rc)));
  if (status != 200) return Unexpected(Errorf("unexpected status code: %d", static_cast<int64_t>(status)));
  return body;
}

// Fetches the issuer's discovery document and accepts it only if it names the same issuer and an
// https key set address.
Result<OidcConfiguration> FetchAndValidateConfig(const std::string& issuer, const FetchOptions& opts) {
  auto parts = SplitURL(issuer);
  if (!parts) return Unexpected(Wrap(parts.error(), "invalid issuer URL syntax"));
  if (parts->scheme != "https") {
    return Unexpected(Errorf("insecure scheme %q: issuer must use https", parts->scheme));
  }
  std::string base = issuer;
  // Drops one trailing slash so that the path is not joined with two. The comparison further down
  // uses the issuer as configured, slash included.
  if (!base.empty() && base.back() == '/') base.pop_back();
  FetchOptions o = opts;
  // Replaces the caller's timeout for this request only; the address check and the CA file are
  // kept.
  o.timeout = std::chrono::seconds(5);
  OSTREL_ASSIGN_OR_RETURN(std::string body, FetchHTTPS(base + "/.well-known/openid-configuration", o));
  util::Native doc;
  if (auto st = util::UnmarshalJSON(body, &doc); !st || doc.map() == nullptr) {
    return Unexpected(Wrap(st ? Error("not a JSON object") : st.error(), "failed to decode json configuration"));
  }
  OidcConfiguration cfg;
  // A missing or non-string field stays empty and is caught below, as an issuer mismatch or as an
  // invalid key set URL.
  if (const auto* v = doc.map()->Find("issuer"); v != nullptr && v->is_string()) cfg.Issuer = v->text();
  if (const auto* v = doc.map()->Find("jwks_uri"); v != nullptr && v->is_string()) cfg.JwksURI = v->text();
  if (cfg.Issuer != issuer) return Unexpected(Errorf("issuer mismatch: expected %q, got %q", issuer, cfg.Issuer));
  // The key set is fetched through the same client, so it must be https too.
  auto jw = SplitURL(cfg.JwksURI);
  if (!jw || jw->scheme != "https")
    return Unexpected(Errorf("issuer %s: jwks_uri %q must be an https URL", issuer, cfg.JwksURI));
  return cfg;
}

JWKSResolver::JWKSResolver(config::JWTConfig cfg, FetchOptions opts, logger::Logger log)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), log_(std::move(log)) {}

// The refresh thread uses this object, so it must be joined before the members go away.
JWKSResolver::~JWKSResolver() { Stop(); }

// Touches no guarded state and is called without mu_, so a slow download does not hold up
// ResolveSubject.
Result<std::shared_ptr<const jose::KeySet>> JWKSResolver::FetchKeys(const std::string& uri) const {
  OSTREL_ASSIGN_OR_RETURN(std::string body, FetchHTTPS(uri, opts_));
  return jose::ParseVerificationKeys(body);
}

// Fills issuers_ completely before any key set is fetched or the thread starts. Nothing is
// inserted afterwards, which is why later lookups in the map need no lock. The first failure ends
// the start, and no thread is running then.
Status JWKSResolver::Start() {
  for (const auto& iss : cfg_.AllowedIssuers) {
    OSTREL_ASSIGN_OR_RETURN(OidcConfiguration c, FetchAndValidateConfig(iss, opts_));
    issuers_[iss].config = std::move(c);
  }
  for (auto& [iss, entry] : issuers_) {
    auto keys = FetchKeys(entry.config.JwksURI);
    if (!keys) return Unexpected(Wrap(keys.error(), "failed to fetch the key set of %s", iss));
    ostrel::MutexLock lock(mu_);
    entry.keys = *keys;
  }
  if (!issuers_.empty()) refresher_ = std::thread([this] { RefreshLoop(); });
  return OkStatus();
}

// May be called more than once, since a joined thread is no longer joinable. If a refresh pass is
// under way, the join waits for that pass to end, because stop_ is looked at only between passes.
void JWKSResolver::Stop() {
  {
    ostrel::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

void JWKSResolver::RefreshLoop() {
  const auto interval = cfg_.CacheRefreshMinIntervalDuration();
  ostrel::UniqueLock lock(mu_);
  // wait_for returns the predicate's value: false after a full interval, which starts a refresh,
  // and true once stop_ is set, which ends the loop.
  while (!cv_.wait_for(lock, interval, [&]() REQUIRES(mu_) { return stop_; })) {
    // The lock is released for the downloads and taken again per issuer to store the result.
    // Keeping it would deadlock on the inner lock.
    lock.unlock();
    for (auto& [iss, entry] : issuers_) {
      auto keys = FetchKeys(entry.config.JwksURI);
      ostrel::MutexLock l(mu_);
      if (keys) {
        entry.keys = *keys;
      } else {
        // The last good key set stays in use.
        log_.Warn().Err(keys.error()).Str("issuer", iss).Msg("key set refresh failed");
      }
    }
    // The wait needs the lock held again. A stop requested during the pass is noticed at once, as
    // the predicate is tested before waiting.
    lock.lock();
  }
}

namespace {

// A number can be held as text, as a double or as an integer, depending on how the claims were
// decoded. A missing claim or one of another type gives no value.
std::optional<double> NumberClaim(const util::NativeMap& claims, std::string_view name) {
  const util::Native* v = claims.Find(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return std::strtod(v->text().c_str(), nullptr);
  if (v->kind() == util::Native::Kind::kFloat64) return v->float64_value();
  if (v->kind() == util::Native::Kind::kInt) return static_cast<double>(v->int_value());
  return std::nullopt;
}

}  // namespace

// Reads the issuer from the still unverified payload only to select a key set. The subject is
// taken from the claims that VerifyToken returns, after the signature, issuer, time and audience
// checks.
Result<std::string> JWKSResolver::ResolveSubject(const Context&, const std::string& token) {
  OSTREL_ASSIGN_OR_RETURN(jose::CompactToken parts, jose::SplitToken(token));
  OSTREL_ASSIGN_OR_RETURN(std::string payload, jose::DecodeSegment(parts.payload));
  OSTREL_ASSIGN_OR_RETURN(util::Native unverified, jose::DecodeJSONObject(payload));
  std::string iss;
  if (const auto* v = unverified.map()->Find("iss"); v != nullptr && v->is_string()) iss = v->text();
  if (iss.empty()) return Unexpected(Error("unverified token does not contain an issuer field"));
  auto it = issuers_.find(iss);
  if (it == issuers_.end()) return Unexpected(Errorf("No mapping found of issuer %q to JWKS URI", iss));
  std::shared_ptr<const jose::KeySet> keys;
  {
    ostrel::MutexLock lock(mu_);
    // Copies the shared pointer, so a refresh may replace the entry while this call goes on
    // verifying with the set it picked.
    keys = it->second.keys;
  }
  if (keys == nullptr) return Unexpected(Errorf("no key set for issuer %q", iss));
  jose::TokenChecks checks;
  checks.iss = iss;
  checks.aud = cfg_.ExpectedAudience;
  OSTREL_ASSIGN_OR_RETURN(jose::VerifiedToken vt, jose::VerifyToken(token, *keys, checks));
  if (!vt.valid || vt.claims.map() == nullptr) return Unexpected(Error("token verification failed"));
  const util::NativeMap& claims = *vt.claims.map();
  // Time claims with the allowed clock skew.
  const double skew = static_cast<double>(cfg_.AcceptableTimeSkewSeconds);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The skew widens the validity at both ends. With a skew of 60, a token with exp 1000 is
  // accepted up to 1060, and one with nbf 1000 from 940 on.
  if (auto exp = NumberClaim(claims, "exp"); exp && now > *exp + skew) {
    return Unexpected(Error("\"exp\" not satisfied: token is expired"));
  }
  if (auto nbf = NumberClaim(claims, "nbf"); nbf && now + skew < *nbf) {
    return Unexpected(Error("\"nbf\" not satisfied: token is not valid yet"));
  }
  if (auto iat = NumberClaim(claims, "iat"); iat && now + skew < *iat) {
    return Unexpected(Error("\"iat\" not satisfied: token was issued in the future"));
  }
  // With an audience configured, a token that carries none is refused explicitly.
  if (!cfg_.ExpectedAudience.empty() && claims.Find("aud") == nullptr) {
    return Unexpected(Error("\"aud\" not satisfied: token has no audience"));
  }
  const util::Native* sub = claims.Find("sub");
  if (sub == nullptr || !sub->is_string() || sub->text().empty()) {
    return Unexpected(Error("no verified subject found"));
  }
  return sub->text();
}

// Returns a resolver only once all key sets are loaded. With no allowed issuers the start succeeds
// without a thread, and ResolveSubject then finds no mapping for any issuer.
Result<std::shared_ptr<JWTResolver>> NewJWTResolver(const config::JWTConfig& cfg, const logger::Logger& log,
                                                    FetchOptions opts) {
  auto r = std::make_shared<JWKSResolver>(cfg, std::move(opts), log);
  OSTREL_RETURN_IF_ERROR(r->Start());
  return std::shared_ptr<JWTResolver>(std::move(r));
}

}  // namespace ostrel::authorizer
