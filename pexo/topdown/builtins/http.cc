// http.send over libcurl: the request object and its validation, TLS material, unix sockets, the
// network allow list (also applied to redirect targets and to unix socket paths), a capped redirect
// loop of our own, time limits, retries with back-off, the response object, the per-query cache and
// the inter-query cache with freshness from Cache-Control / Expires and revalidation.
#include "pexo/topdown/builtins/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/convert.h"
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/x509.h"
#include "pexo/topdown/cache/cache.h"
#include "pexo/topdown/errors.h"
#include "pexo/util/backoff.h"
#include "pexo/util/compare.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;
using ostrel::Result;
using util::Native;
using util::NativeMap;

// Turns a policy's request object into a libcurl transfer and the answer into a policy value.
// HTTPSend checks the operand and decides whether a failure is raised or handed back as an object;
// GetHTTPResponse looks in the per-query cache, then in the inter-query cache, and sends a request
// when neither answers. BuildRequest makes the typed Request, Execute retries Exchange, Exchange
// follows redirects, and PerformOnce runs a single transfer. Both caches share one key, the
// normalised request term from KeyFromRequest. RegisterHTTPBuiltins must run first, since it sets
// up libcurl.
constexpr int kMaxRedirects = 10;

// ValidateRequest rejects a key that is not listed here, and BuildRequest rejects one that has no
// branch there, so a new parameter has to be added in both places.
const std::vector<std::string_view>& AllowedKeys() {
  static const std::vector<std::string_view> keys = {"method",
                                                     "url",
                                                     "body",
                                                     "enable_redirect",
                                                     "force_json_decode",
                                                     "force_yaml_decode",
                                                     "headers",
                                                     "raw_body",
                                                     "tls_use_system_certs",
                                                     "tls_ca_cert",
                                                     "tls_ca_cert_file",
                                                     "tls_ca_cert_env_variable",
                                                     "tls_client_cert",
                                                     "tls_client_cert_file",
                                                     "tls_client_cert_env_variable",
                                                     "tls_client_key",
                                                     "tls_client_key_file",
                                                     "tls_client_key_env_variable",
                                                     "tls_insecure_skip_verify",
                                                     "tls_server_name",
                                                     "timeout",
                                                     "cache",
                                                     "force_cache",
                                                     "force_cache_duration_seconds",
                                                     "raise_error",
                                                     "caching_mode",
                                                     "max_retry_attempts",
                                                     "cache_ignored_headers"};
  return keys;
}

// Statuses whose responses may be kept. InsertInterQuery stores nothing for other codes, even with
// force_cache, and GetHTTPResponse uses the same list for the per-query cache when the inter-query
// cache is not in use. By this list a 404 may be kept, while a 302 or a 500 may not.
bool Cacheable(int code) {
  switch (code) {
    case 200:
    case 203:
    case 204:
    case 206:
    case 300:
    case 301:
    case 404:
    case 405:
    case 410:
    case 414:
    case 501:
      return true;
    default:
      return false;
  }
}

std::string UserAgent() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return std::string("Pexo-Engine/1.0.0 (linux, ") + arch + ")";
}

// ---- errors ----

// A failed exchange: the operation (the method as "Get", "Post"), the URL and the cause.
class ClientError final : public ostrel::ErrorRep {
 public:
  ClientError(std::string op, std::string url, std::string cause, bool timed_out)
      : ErrorRep(op + " " + ostrel::JSONString(url) + ": " + cause),
        op_(std::move(op)),
        url_(std::move(url)),
        timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }

 private:
  std::string op_, url_;
  // Set when libcurl's own time limit ran out, not when the query was cancelled. ShapeError reads
  // it to replace libcurl's wording by a plain timeout message.
  bool timed_out_;
};

const ClientError* AsClientError(const ostrel::Error& e) { return ostrel::As<ClientError>(e); }

// Writes the method with one leading capital, so POST becomes Post in the message. The empty check
// keeps op[0] from being written on an empty method.
ostrel::Error NewClientError(std::string_view method, const std::string& url, std::string cause, bool timed_out) {
  std::string op = ostrel::ASCIILower(method);
  if (!op.empty()) op[0] = ostrel::ASCIIToUpper(op[0]);
  return ostrel::Error(std::make_shared<ClientError>(op, url, std::move(cause), timed_out));
}

// ---- small parsers ----

// A Go-style duration text: [sign] (number unit)+, units ns us µs ms s m h.
Result<int64_t> ParseDuration(std::string_view s) {
  std::string orig(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. A text such as 5 goes on to the loop and fails
  // there with the missing unit error.
  if (s == "0") return 0;
  if (s.empty()) return ostrel::Unexpected(Errorf("time: invalid duration %q", orig));
  // Terms add up in nanoseconds: 1h30m is 3600e9 + 30 * 60e9 = 5.4e12, the same as 1.5h. The sign
  // was taken off before and covers the whole sum, so a sign between two terms ends up in the unit
  // and is refused.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return ostrel::Unexpected(Errorf("time: invalid duration %q", orig));
    long double num = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The microsecond has two UTF-8 spellings besides us: the micro sign U+00B5 and the Greek
      // letter mu U+03BC. Both look alike in a policy, so both are accepted.
      mult = 1e3;
    } else if (unit == "ms") {
      mult = 1e6;
    } else if (unit == "s") {
      mult = 1e9;
    } else if (unit == "m") {
      mult = 60e9;
    } else if (unit == "h") {
      mult = 3600e9;
    } else if (unit.empty()) {
      return ostrel::Unexpected(Errorf("time: missing unit in duration %q", orig));
    } else {
      return ostrel::Unexpected(Errorf("time: unknown unit %q in duration %q", std::string(unit), orig));
    }
    total += num * mult;
  }
  // The bound is checked on the magnitude before the cast, because converting a floating value
  // outside the int64_t range is undefined. It sits just under the largest int64_t, about 9.223e18
  // ns.
  if (total > 9.2e18L) return ostrel::Unexpected(Errorf("time: invalid duration %q", orig));
  return static_cast<int64_t>(neg ? -total : total);
}

// Compares the printed form of the value, so the numbers 1 and 0 pass as well as the booleans.
// This is looser than BoolField, which takes a boolean value and nothing else; the two are used
// for different parameters.
Result<bool> ParseBoolText(const ast::Value& v) {
  std::string t = v.String();
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return ostrel::Unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", t));
}

// Removes whole runs of quotes at both ends, not one matching pair, and leaves quotes inside the
// text alone. BuildRequest applies it to each parameter that IsStringKey names.
std::string StripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Upper-cases the first letter and each letter after a hyphen and lowers the rest: content-TYPE
// becomes Content-Type, but ETag becomes Etag. Code that looks for a header in grouped or cached
// lists must therefore ignore case, as FirstHeader does.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ostrel::ASCIIToUpper(c) : ostrel::ASCIIToLower(c);
    upper = c == '-';
  }
  return out;
}

// The parts of a URL this built-in needs.
struct URLParts {
  std::string scheme, host, port, path, query;
  bool ok = false;
};

// CURLU_NON_SUPPORT_SCHEME lets libcurl parse schemes it has no transfer for, which the unix
// scheme needs. Parts that the URL does not carry stay empty, so an empty port means none was
// written; callers must fill in the scheme's default themselves. On a parse failure ok stays false
// and the parts are empty.
URLParts ParseURL(std::string_view url) {
  URLParts p;
  CURLU* h = curl_url();
  if (curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    p.ok = true;
    auto get = [&](CURLUPart part, std::string& out) {
      // libcurl allocates the text, so it is copied into the string and released with curl_free,
      // which accepts the null left by a missing part.
      char* v = nullptr;
      if (curl_url_get(h, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme);
    get(CURLUPART_HOST, p.host);
    get(CURLUPART_PORT, p.port);
    get(CURLUPART_PATH, p.path);
    get(CURLUPART_QUERY, p.query);
  }
  curl_url_cleanup(h);
  return p;
}

// Decodes plus signs and percent escapes: %2Ftmp%2Fa+b gives /tmp/a b. An escape that is cut short
// or has a digit that is not hexadecimal is kept as it stands instead of failing, so callers get
// text for any input.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && ostrel::IsHexDigit(s[i + 1]) && ostrel::IsHexDigit(s[i + 2])) {
      out.push_back(static_cast<char>(ostrel::HexDigitValue(s[i + 1]) * 16 + ostrel::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- the allow list ----

ostrel::Status VerifyHost(const BuiltinContext& bctx, std::string_view host) {
  // Without capabilities, or without a list in them, each host is allowed. A list that is present
  // but empty is different: the loop finds no match and every host is refused.
  if (bctx.Capabilities == nullptr || !bctx.Capabilities->AllowNet) return ostrel::OkStatus();
  for (const std::string& h : *bctx.Capabilities->AllowNet) {
    // An exact comparison of the bare host: no wildcards, no case folding, and no port, because
    // VerifyURLHost passes the parsed host without it.
    if (h == host) return ostrel::OkStatus();
  }
  return ostrel::Unexpected(Errorf("disallowed host: %s", std::string(host)));
}

// The socket path of a unix URL, or nothing.
std::optional<std::string> SocketPath(const URLParts& u) {
  if (u.scheme != "unix" || u.query.empty()) return std::nullopt;
  std::string path;
  bool found = false;
  // The bound includes i == size so that a query ending in an ampersand yields one last empty
  // parameter and then leaves through the break, instead of reading past the end.
  for (size_t i = 0; i <= u.query.size();) {
    size_t amp = u.query.find('&', i);
    std::string_view kv = std::string_view(u.query).substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    size_t eq = kv.find('=');
    // The name is unescaped before it is compared, and the first socket parameter wins. For
    // socket=%2Ftmp%2Fs.sock&a=1 the path is /tmp/s.sock. BuildRequest must find the parameter by
    // the same unescaped comparison when it strips it from the URL.
    if (QueryUnescape(kv.substr(0, eq)) == "socket" && !found) {
      path = eq == std::string_view::npos ? "" : QueryUnescape(kv.substr(eq + 1));
      found = true;
    }
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return path;
}

ostrel::Status VerifyURLHost(const BuiltinContext& bctx, std::string_view url) {
  // Used for the request's URL in BuildRequest and again for each redirect target in Exchange, so
  // a listed host cannot lead the transfer on to one that is not listed.
  URLParts u = ParseURL(url);
  if (!u.ok) return ostrel::Unexpected(Errorf("parse %q: invalid URL", std::string(url)));
  OSTREL_RETURN_IF_ERROR(VerifyHost(bctx, u.host));
  // A unix socket reaches whatever the socket path names: with an allow list, the path itself must
  // be listed.
  if (auto sock = SocketPath(u); sock && bctx.Capabilities != nullptr && bctx.Capabilities->AllowNet) {
    OSTREL_RETURN_IF_ERROR(VerifyHost(bctx, *sock));
  }
  return ostrel::OkStatus();
}

// ---- the request ----

struct Request {
  std::string method;
  std::string url;
  // Absent and empty differ: with no value PerformOnce sets no body options, while an empty string
  // is sent as a body of length zero.
  std::optional<std::string> body;
  // Chooses the default User-Agent. With headers given, BuildRequest adds this engine's own;
  // without them, PerformOnce sends a generic one.
  bool headers_given = false;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, one value each
  std::optional<std::string> host_header;
  bool enable_redirect = false;
  bool insecure = false;
  std::optional<std::string> server_name;
  CAPool ca;
  // Set once a certificate source has been read into ca. PerformOnce then hands libcurl that pool
  // in place of its default bundle.
  bool ca_given = false;
  std::string client_cert, client_key;            // PEM texts
  std::string client_cert_file, client_key_file;  // paths
  // Empty for a connection over the network; otherwise the socket path that PerformOnce connects
  // to, while url still supplies the host and path of the HTTP request.
  std::string unix_socket;
  // Nanoseconds for a single transfer. Zero or a negative value sets no limit, since PerformOnce
  // passes on positive values only.
  int64_t timeout_ns = 0;
  int max_retries = 0;
};

// A bare integer, as a number or as a string, counts nanoseconds; a string with units goes through
// ParseDuration. So 5000000000, "5000000000" and "5s" all mean five seconds, and the number 5
// means five nanoseconds. The number 1.5 is refused because it is not an integer.
Result<int64_t> ParseTimeout(const ast::Value& v) {
  if (const auto* n = v.As<ast::Number>()) {
    auto i = util::Atoi64(n->String());
    if (!i) return ostrel::Unexpected(Errorf("invalid timeout number value %v, must be int64", n->String()));
    return *i;
  }
  if (const auto* s = v.As<ast::StringValue>()) {
    // The integer reading has to come first: ParseDuration would reject an unsuffixed number for
    // its missing unit.
    if (auto i = util::Atoi64(s->text())) return *i;
    auto d = ParseDuration(s->text());
    if (!d) return ostrel::Unexpected(Errorf("invalid timeout value %v: %s", v.String(), d.error().message()));
    return *d;
  }
  return ostrel::Unexpected(
      NewOperandErr(1, "'timeout' must be one of {string, number} but got " + std::string(ValueName(v))));
}

// An absent key reads as false, so a parameter whose default is true has to test for its presence
// itself, as HTTPSend does for raise_error. A value that is not a boolean is an error, not false.
Result<bool> BoolField(const ast::Object& req, std::string_view key) {
  TermPtr v = req.Get(*ast::StringTerm(key));
  if (v == nullptr) return false;
  const auto* b = v->get()->As<ast::Boolean>();
  if (b == nullptr) return ostrel::Unexpected(Errorf("invalid value for %v field", ostrel::JSONString(key)));
  return b->value();
}

Result<int> NumberField(const ast::Object& req, std::string_view key) {
  TermPtr v = req.Get(*ast::StringTerm(key));
  if (v == nullptr) return 0;
  const auto* n = v->get()->As<ast::Number>();
  auto i = n != nullptr ? util::Atoi64(n->String()) : std::nullopt;
  // The range check makes the later cast to int lossless and rules out negative retry counts. A
  // value of another type lands in the same error, because i stays empty for it.
  if (!i || *i < 0 || *i > 1000000) {
    return ostrel::Unexpected(Errorf("invalid value %v for field %v", v->String(), ostrel::JSONString(key)));
  }
  return static_cast<int>(*i);
}

// Parameters that must be strings and are stripped of quotes before the dispatch in BuildRequest.
// A new tls_ parameter counts as a string by its prefix, so one of another type has to be excluded
// here by name.
bool IsStringKey(std::string_view k) {
  return k == "method" || k == "url" || k == "raw_body" ||
         (k.starts_with("tls_") && k != "tls_use_system_certs" && k != "tls_insecure_skip_verify");
}

// The time limit of a request without a "timeout": HTTP_SEND_TIMEOUT when set, else 5 s. The setting
// is read at each call, so that a bad value fails the calls with its error instead of the process.
Result<int64_t> DefaultTimeout() {
  const char* t = std::getenv("HTTP_SEND_TIMEOUT");
  // Unset and empty are treated alike. The setting needs a unit, so 5 is refused while 5s is
  // accepted; 0 is valid and means no limit.
  if (t == nullptr || *t == '\0') return int64_t{5} * 1000000000;
  auto d = ParseDuration(t);
  if (!d) return ostrel::Unexpected(Errorf("invalid value for HTTP_SEND_TIMEOUT: %s", d.error().message()));
  return *d;
}

Result<Request> BuildRequest(const BuiltinContext& bctx, const ast::Object& obj) {
  Request r;
  // The default goes in before the fields are read, so that a timeout parameter in the request
  // overwrites it.
  OSTREL_ASSIGN_OR_RETURN(r.timeout_ns, DefaultTimeout());
  std::string ca_inline, ca_file, ca_env, cert_env, key_env;
  std::optional<std::string> raw_body;
  OSTREL_RETURN_IF_ERROR(obj.Iter([&](const TermPtr& kt, const TermPtr& vt) -> Status {
    const auto* ks = kt->get()->As<ast::StringValue>();
    std::string key = ks != nullptr ? std::string(ks->text()) : kt->String();
    const ast::Value& v = *vt->get();
    std::string text;
    if (IsStringKey(key)) {
      const auto* s = v.As<ast::StringValue>();
      if (s == nullptr) return Fail(Errorf("%q must be a string", key));
      text = StripQuotes(s->text());
    }
    if (key == "method") {
      r.method = ostrel::ASCIIUpper(text);
    } else if (key == "url") {
      // The allow list is checked while the object is being read, on the URL as the policy wrote
      // it. This must precede the unix rewrite further down, which turns the URL into an http one
      // without the socket parameter.
      OSTREL_RETURN_IF_ERROR(VerifyURLHost(bctx, text));
      r.url = text;
    } else if (key == "enable_redirect") {
      OSTREL_ASSIGN_OR_RETURN(r.enable_redirect, ParseBoolText(v));
    } else if (key == "body") {
      // Encoding the value is skipped when raw_body has already been seen. If the keys come in the
      // other order, the assignment after the loop overwrites this result, so raw_body wins either
      // way.
      if (!raw_body) {
        // The term becomes plain data and then JSON text, so body is sent as JSON whatever its
        // type; a string goes out with its quotes. raw_body is the way to send text as it is.
        OSTREL_ASSIGN_OR_RETURN(Native n, ast::JSON(v));
        OSTREL_ASSIGN_OR_RETURN(std::string b, util::MarshalJSON(n));
        r.body = std::move(b);
      }
    } else if (key == "raw_body") {
      raw_body = text;
    } else if (key == "tls_use_system_certs") {
      OSTREL_ASSIGN_OR_RETURN(bool ignored, ParseBoolText(v));
      (void)ignored;
    } else if (key == "tls_ca_cert") {
      ca_inline = text;
    } else if (key == "tls_ca_cert_file") {
      ca_file = text;
    } else if (key == "tls_ca_cert_env_variable") {
      ca_env = text;
    } else if (key == "tls_client_cert") {
      r.client_cert = text;
    } else if (key == "tls_client_key") {
      r.client_key = text;
    } else if (key == "tls_client_cert_file") {
      r.client_cert_file = text;
    } else if (key == "tls_client_key_file") {
      r.client_key_file = text;
    } else if (key == "tls_client_cert_env_variable") {
      cert_env = text;
    } else if (key == "tls_client_key_env_variable") {
      key_env = text;
    } else if (key == "tls_server_name") {
      r.server_name = text;
    } else if (key == "headers") {
      const auto* h = v.As<ast::Object>();
      if (h == nullptr) return Fail(ostrel::Error("invalid type for headers key"));
      r.headers_given = true;
      // Collected in a map by canonical name, so x-id and X-Id in the policy collapse into one
      // header and the one visited last supplies the value. The map also makes the order of the
      // sent headers independent of how they were written.
      std::map<std::string, std::string> canon;
      OSTREL_RETURN_IF_ERROR(h->Iter([&](const TermPtr& hk, const TermPtr& hv) -> Status {
        const auto* hks = hk->get()->As<ast::StringValue>();
        const auto* hvs = hv->get()->As<ast::StringValue>();
        if (hvs == nullptr) return Fail(Errorf("invalid type for headers value %q", hv->String()));
        canon[CanonicalHeader(hks != nullptr ? hks->text() : hk->String())] = std::string(hvs->text());
        return ostrel::OkStatus();
      }));
      r.headers.assign(canon.begin(), canon.end());
    } else if (key == "tls_insecure_skip_verify") {
      OSTREL_ASSIGN_OR_RETURN(r.insecure, ParseBoolText(v));
    } else if (key == "timeout") {
      OSTREL_ASSIGN_OR_RETURN(r.timeout_ns, ParseTimeout(v));
    } else if (key == "cache" || key == "caching_mode" || key == "force_cache" ||
               key == "force_cache_duration_seconds" || key == "force_json_decode" || key == "force_yaml_decode" ||
               key == "raise_error" || key == "max_retry_attempts" || key == "cache_ignored_headers") {
      // read elsewhere
    } else {
      return Fail(Errorf("invalid parameter %q", key));
    }
    return ostrel::OkStatus();
  }));
  // Done after the loop so that the outcome does not depend on the order of the object's keys.
  if (raw_body) r.body = std::move(*raw_body);
  OSTREL_ASSIGN_OR_RETURN(r.max_retries, NumberField(obj, "max_retry_attempts"));

  // The pair of variables is looked up only when both names are given. It is checked even if
  // inline texts were supplied, so a variable that is unset or holds no PEM marker fails the
  // request in that case too.
  if (!cert_env.empty() && !key_env.empty()) {
    const char* c = std::getenv(cert_env.c_str());
    const char* k = std::getenv(key_env.c_str());
    if (c == nullptr || k == nullptr || std::string_view(c).find("-----BEGIN") == std::string_view::npos ||
        std::string_view(k).find("-----BEGIN") == std::string_view::npos) {
      return ostrel::Unexpected(Errorf("cannot extract public/private key pair from envvars %q, %q: %w", cert_env,
                                       key_env, ostrel::Error("tls: failed to find any PEM data")));
    }
    // Certificate and key are replaced together, so halves of two different pairs are never mixed.
    // A complete inline pair beats the variables, and PerformOnce turns to the files only when
    // neither gave a pair.
    if (r.client_cert.empty() || r.client_key.empty()) {
      r.client_cert = c;
      r.client_key = k;
    }
  }
  if (!ca_inline.empty()) {
    std::string pem;
    // PEM depends on its line breaks, and a certificate written on one line carries them as a
    // backslash followed by n. Each such pair becomes one line feed; other characters, including
    // real line feeds, pass through. The inline text, the file and the variable are all read into
    // the same pool.
    for (size_t i = 0; i < ca_inline.size(); ++i) {
      if (ca_inline[i] == '\\' && i + 1 < ca_inline.size() && ca_inline[i + 1] == 'n') {
        pem.push_back('\n');
        ++i;
      } else {
        pem.push_back(ca_inline[i]);
      }
    }
    OSTREL_RETURN_IF_ERROR(AddCACertsFromBytes(r.ca, pem));
    r.ca_given = true;
  }
  if (!ca_file.empty()) {
    OSTREL_RETURN_IF_ERROR(AddCACertsFromFile(r.ca, ca_file));
    r.ca_given = true;
  }
  if (!ca_env.empty()) {
    OSTREL_RETURN_IF_ERROR(AddCACertsFromEnv(r.ca, ca_env));
    r.ca_given = true;
  }
  for (const auto& [k, v] : r.headers) {
    if (k == "Host") r.host_header = v;
  }
  // The Host header stands in for a missing tls_server_name, so a request sent to an address with
  // a Host header checks the certificate against that name. This has to follow the loop over the
  // object, since either key may come first.
  if (!r.server_name && r.host_header) r.server_name = *r.host_header;
  if (r.headers_given &&
      std::none_of(r.headers.begin(), r.headers.end(), [](auto& h) { return h.first == "User-Agent"; })) {
    r.headers.emplace_back("User-Agent", UserAgent());
  }
  // Unix sockets: scheme http, the socket parameter removed, the rest of the query sorted by name.
  URLParts u = ParseURL(r.url);
  if (auto sock = SocketPath(u)) {
    r.unix_socket = *sock;
    std::vector<std::string> params;
    for (size_t i = 0; i <= u.query.size();) {
      size_t amp = u.query.find('&', i);
      std::string kv = u.query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
      // The name is unescaped for the test, but the parameter is kept in its escaped form, so the
      // remaining query can be put back together without encoding it again.
      if (!kv.empty() && QueryUnescape(kv.substr(0, kv.find('='))) != "socket") params.push_back(kv);
      if (amp == std::string::npos) break;
      i = amp + 1;
    }
    // Only names are compared and the sort is stable, so repeated parameters such as a=2&a=1 keep
    // their order.
    std::stable_sort(params.begin(), params.end(), [](const std::string& a, const std::string& b) {
      return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
    });
    std::string q;
    for (const auto& p : params) q += (q.empty() ? "" : "&") + p;
    r.url = "http://" + u.host + (u.port.empty() ? "" : ":" + u.port) + u.path + (q.empty() ? "" : "?" + q);
  }
  return r;
}

// ---- the exchange ----

struct Response {
  int code = 0;
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, final response only
  std::string body;
};

// Fills in the text when the status line has none, as with HTTP/2. A code that is not listed gives
// an empty phrase, which leaves a status text of the code and a trailing space.
const char* ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// Shared state of one transfer, passed to the three libcurl callbacks as their user pointer. It
// borrows the response and the context, so both must outlive curl_easy_perform.
struct Transfer {
  Response* resp;
  const BuiltinContext* bctx;
  bool over_budget = false;  // the body outgrew the bytes the evaluation may still build
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const ValueBudget* budget = t->bctx->Values;
  // Tests the size the body would have after this chunk and does so before appending, so the body
  // held in memory stays within the budget. Without a budget the body is not limited here.
  if (budget != nullptr && !budget->Fits(static_cast<int64_t>(t->resp->body.size() + size * n))) {
    // libcurl reports a short write as an ordinary write error. This flag is how PerformOnce tells
    // the budget from a broken connection.
    t->over_budget = true;
    return 0;  // ends the transfer
  }
  t->resp->body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  Response* r = static_cast<Transfer*>(ud)->resp;
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // libcurl delivers the header blocks of interim answers such as 100 Continue through this
    // callback too. Clearing at each status line leaves the headers of the last block only.
    r->headers.clear();
    // For HTTP/1.1 404 Not Found the spaces are at 8 and 12, so the code is 404 and the reason is
    // the rest after the second space, inner spaces included.
    size_t sp = line.find(' ');
    size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    std::string reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    std::string code =
        std::string(line.substr(sp + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp - 1));
    r->status = code + " " + (reason.empty() ? ReasonPhrase(std::atoi(code.c_str())) : reason);
  } else if (size_t c = line.find(':'); c != std::string_view::npos) {
    r->headers.emplace_back(std::string(line.substr(0, c)), std::string(ostrel::TrimSpace(line.substr(c + 1))));
  }
  return size * n;
}

// libcurl calls this regularly during a transfer, also while no data moves, so a cancelled query
// can stop a stalled server. A result other than zero ends the transfer with
// CURLE_ABORTED_BY_CALLBACK, which PerformOnce words as a cancelled context.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const BuiltinContext* b = static_cast<Transfer*>(ud)->bctx;
  if (b->Cancel != nullptr && b->Cancel->Cancelled()) return 1;
  return b->Context.Done() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SListFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// One exchange without following redirects.
Result<Response> PerformOnce(const BuiltinContext& bctx, const Request& r, const std::string& method,
                             const std::string& url, const std::optional<std::string>& body) {
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (c == nullptr) return ostrel::Unexpected(ostrel::Error("could not create an HTTP client"));
  Response resp;
  Transfer t{&resp, &bctx};
  CURL* h = c.get();
  std::string target = url;
  std::unique_ptr<curl_slist, SListFree> connect_to;
  URLParts u = ParseURL(url);
  // Unix sockets and plain http are left out, since neither takes part in this choice of TLS name.
  // When the name equals the host there is nothing to redirect.
  if (r.server_name && !r.server_name->empty() && r.unix_socket.empty() && u.scheme == "https" &&
      *r.server_name != u.host) {
    // The URL names the TLS server name (SNI and verification); the connection goes to the real host.
    std::string port = u.port.empty() ? "443" : u.port;
    connect_to.reset(curl_slist_append(nullptr, (*r.server_name + ":" + port + ":" + u.host + ":" + port).c_str()));
    CURLU* cu = curl_url();
    curl_url_set(cu, CURLUPART_URL, url.c_str(), 0);
    curl_url_set(cu, CURLUPART_HOST, r.server_name->c_str(), 0);
    char* s = nullptr;
    curl_url_get(cu, CURLUPART_URL, &s, 0);
    if (s != nullptr) target = s;
    curl_free(s);
    curl_url_cleanup(cu);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is not workable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are left to Exchange. If libcurl followed them itself, the targets would not pass
  // the allow list.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // The limit covers one exchange, so each redirect hop and each retry starts with a fresh one.
  // Sub-millisecond values are raised to 1 because libcurl reads 0 as no limit: 500000 ns divided
  // by 1000000 is 0 and would otherwise remove it.
  if (r.timeout_ns > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, r.timeout_ns / 1000000)));
  if (!r.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, r.unix_socket.c_str());
  // HEAD needs NOBODY: sent merely as a custom verb, libcurl would wait for the body that a
  // Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    // libcurl keeps the pointer and does not copy, so the caller's string must live until the
    // transfer ends. The explicit size lets the body contain zero bytes. Setting the fields would
    // imply POST, but CURLOPT_CUSTOMREQUEST above still decides the verb.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  std::unique_ptr<curl_slist, SListFree> hdrs;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : r.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // A name with a colon and no value tells libcurl to drop a header it would add itself. Here that
  // avoids the wait for 100 Continue on larger bodies.
  list = curl_slist_append(list, "Expect:");
  if (!r.headers_given) list = curl_slist_append(list, "User-Agent: Go-http-client/1.1");
  // With POSTFIELDS set, libcurl would label the body as a web form. Unless the policy names a
  // type, the header is left out.
  if (body && std::none_of(r.headers.begin(), r.headers.end(), [](auto& p) { return p.first == "Content-Type"; })) {
    list = curl_slist_append(list, "Content-Type:");
  }
  hdrs.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
  if (r.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob ca_blob{};
  if (r.ca_given) {
    // NOCOPY makes libcurl read the PEM text in place, for the client certificate and key below as
    // well. The strings belong to r, which must stay unchanged until curl_easy_perform returns.
    ca_blob = {const_cast<char*>(r.ca.pem.data()), r.ca.pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  curl_blob cert_blob{}, key_blob{};
  // Texts come before files, and each kind is used only as a complete pair. BuildRequest has
  // already merged the environment pair into the texts.
  if (!r.client_cert.empty() && !r.client_key.empty()) {
    cert_blob = {const_cast<char*>(r.client_cert.data()), r.client_cert.size(), CURL_BLOB_NOCOPY};
    key_blob = {const_cast<char*>(r.client_key.data()), r.client_key.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!r.client_cert_file.empty() && !r.client_key_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, r.client_cert_file.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, r.client_key_file.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The query's transport customisation sees the handle last, so it may change any of the above.
  if (bctx.RoundTripper != nullptr && *bctx.RoundTripper) (*bctx.RoundTripper)(h);
  CURLcode rc = curl_easy_perform(h);
  // Tested before the result code, because an exceeded budget also shows up there as a write
  // error. The halt keeps Execute from retrying and makes HTTPSend end the evaluation even with
  // raise_error set to false.
  if (t.over_budget) return ostrel::Unexpected(NewHalt(ValueBudgetError(*bctx.Values, bctx.Location)));
  if (rc != CURLE_OK) {
    // The buffer holds the detailed text for this transfer when libcurl wrote one; the generic
    // text for the code is the fallback.
    std::string cause = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK) cause = "context canceled";
    return ostrel::Unexpected(NewClientError(method, url, cause, rc == CURLE_OPERATION_TIMEDOUT));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.code = static_cast<int>(code);
  if (resp.status.empty()) resp.status = std::to_string(code) + " " + ReasonPhrase(resp.code);
  // Without enable_redirect a 3xx answer is returned to the policy as it is. With it, the target
  // resolved against the request URL travels to Exchange under a name that starts with a control
  // character, so it is not mistaken for a normal header.
  if (r.enable_redirect && code >= 300 && code < 400) {
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc != nullptr) resp.headers.emplace_back("\x01location", loc);  // resolved target, internal
  }
  return resp;
}

// One attempt: the exchange and, with enable_redirect, the redirects (each target checked against
// the allow list, at most kMaxRedirects of them).
Result<Response> Exchange(const BuiltinContext& bctx, const Request& r) {
  std::string method = r.method, url = r.url;
  std::optional<std::string> body = r.body;
  for (int hops = 0;; ++hops) {
    OSTREL_ASSIGN_OR_RETURN(Response resp, PerformOnce(bctx, r, method, url, body));
    auto loc =
        std::find_if(resp.headers.begin(), resp.headers.end(), [](auto& h) { return h.first == "\x01location"; });
    // No marker means no redirect to follow, so a 3xx answer without a Location is final. Since
    // responses leave the function here, the marker does not reach the response object.
    if (loc == resp.headers.end()) return resp;
    std::string target = loc->second;
    resp.headers.erase(loc);
    // The count is tested before following: the first exchange runs with hops 0, the tenth
    // redirect is followed at hops 9, and an eleventh fails at hops 10. That makes at most eleven
    // exchanges in one attempt.
    if (hops >= kMaxRedirects) {
      return ostrel::Unexpected(NewClientError(method, url, "stopped after 10 redirects", false));
    }
    if (auto st = VerifyURLHost(bctx, target); !st) {
      return ostrel::Unexpected(NewClientError(method, target, st.error().message(), false));
    }
    // A 303, or a 301 or 302 after a POST, turns into a GET without the body, with HEAD staying
    // HEAD. Other redirects, such as 307 and 308, repeat the method and the body.
    if (resp.code == 303 || ((resp.code == 301 || resp.code == 302) && method == "POST")) {
      method = method == "HEAD" ? "HEAD" : "GET";
      body.reset();
    }
    url = target;
  }
}

// The retry loop: max_retries further attempts after a failed one, with back-off between them.
Result<Response> Execute(const BuiltinContext& bctx, const Request& r) {
  for (int i = 0;; ++i) {
    auto resp = Exchange(bctx, r);
    // Having a response counts as success whatever its status, so a 500 is not retried. Halts are
    // passed on at once because another attempt would hit the same limit.
    if (resp || AsHalt(resp.error()) != nullptr) return resp;
    // With max_retries of 2 the attempts run for i = 0, 1 and 2, and the third failure is
    // returned. A retry starts from the original URL, not from the redirect that failed.
    if (i >= r.max_retries || bctx.Context.Done() || (bctx.Cancel != nullptr && bctx.Cancel->Cancelled())) return resp;
    auto delay = util::Backoff(100e6, 60e9, 0.2, 1.6, i);
    auto until = std::chrono::steady_clock::now() + delay;
    // Sleeps in slices of at most 5 ms instead of the full delay, so cancelling the query is
    // noticed quickly even when the back-off has grown long.
    while (std::chrono::steady_clock::now() < until) {
      if (bctx.Context.Done() || (bctx.Cancel != nullptr && bctx.Cancel->Cancelled())) {
        return ostrel::Unexpected(ostrel::Error("context canceled"));
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
    }
  }
}

// ---- the response object ----

std::string MediaType(const std::vector<std::pair<std::string, std::string>>& headers, std::string* raw) {
  // The first Content-Type decides. The returned type is lowered and loses its parameters, so
  // Application/JSON; charset=utf-8 gives application/json, while raw receives the header value
  // untouched. Without the header both stay empty.
  for (const auto& [k, v] : headers) {
    if (ostrel::EqualsIgnoreASCIICase(k, "Content-Type")) {
      *raw = v;
      std::string_view mt = v;
      mt = mt.substr(0, mt.find(';'));
      return ostrel::ASCIILower(ostrel::TrimSpace(mt));
    }
  }
  return "";
}

Result<TermPtr> ResponseObject(const std::vector<std::pair<std::string, std::string>>& headers, bool force_json,
                               bool force_yaml, const std::string& body, const std::string& status, int code) {
  std::string raw_ct;
  std::string mt = MediaType(headers, &raw_ct);
  size_t slash = mt.find('/');
  // JSON is chosen by the flag or by the media type: application/json and application/problem+json
  // qualify, text/json does not. YAML is considered only after that, so force_json_decode beats a
  // YAML header and force_yaml_decode does not override a JSON one.
  bool json = force_json;
  if (!json && slash != std::string::npos && mt.find('/', slash + 1) == std::string::npos) {
    std::string_view sub = std::string_view(mt).substr(slash + 1);
    json = mt.substr(0, slash) == "application" && (sub == "json" || sub.ends_with("+json"));
  }
  bool yaml = !json && (force_yaml || raw_ct.find("application/yaml") != std::string::npos ||
                        raw_ct.find("application/x-yaml") != std::string::npos);
  // A body that does not decode is null: never a partial document. A body past the reader's bounds
  // is not known to be bad: the bound ends the evaluation.
  TermPtr decoded = ast::NullTerm();
  if (json || yaml) {
    Native n;
    auto st = json ? util::UnmarshalJSON(body, &n) : util::Unmarshal(body, &n);
    if (st) {
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
      decoded = ast::NewTerm(std::move(v));
    } else if (AsBoundErr(st.error()) != nullptr) {
      return ostrel::Unexpected(st.error());
    }
  }
  std::map<std::string, std::vector<std::string>> hm;
  std::vector<std::string> order;
  // Names are folded to lower case and repeated headers gather in one array in the order received.
  // Received headers and canonical names from the cache therefore give the same object, and
  // policies can rely on lower-case keys.
  for (const auto& [k, v] : headers) hm[ostrel::ASCIILower(k)].push_back(v);
  std::vector<ast::TermPair> hp;
  for (const auto& [k, vs] : hm) {
    ast::TermList l;
    for (const auto& v : vs) l.push_back(ast::StringTerm(v));
    hp.emplace_back(ast::StringTerm(k), ast::ArrayTerm(std::move(l)));
  }
  return ast::ObjectTerm({{ast::StringTerm("status"), ast::StringTerm(status)},
                          {ast::StringTerm("status_code"), ast::IntNumberTerm(code)},
                          {ast::StringTerm("body"), decoded},
                          {ast::StringTerm("raw_body"), ast::StringTerm(body)},
                          {ast::StringTerm("headers"), ast::ObjectTerm(std::span<const ast::TermPair>(hp))}});
}

// ---- error shaping ----

ostrel::Error ShapeError(const BuiltinContext& bctx, const ostrel::Error& err) {
  // Checked before the client error: when the whole query has run out of time, the transfer fails
  // as well, and the result must be a halt that ends the evaluation, not the failure of one
  // request.
  if (bctx.Context.Done()) {
    auto cause = bctx.Context.Err();
    std::string text = cause ? "context canceled" : cause.error().message();
    return NewHalt(NewError(CancelErr, bctx.Location, "http.send: timed out (" + text + ")"));
  }
  if (const ClientError* ce = AsClientError(err); ce != nullptr && ce->timed_out()) {
    return Errorf("%s %s: request timed out", ce->op(), ce->url());
  }
  return err;
}

// The shape a policy sees for a failure it asked to receive as a value. A status_code of 0 cannot
// be confused with a real HTTP status.
TermPtr ErrorResult(const std::string& code, const std::string& message) {
  return ast::ObjectTerm(
      {{ast::StringTerm("status_code"), ast::IntNumberTerm(0)},
       {ast::StringTerm("error"), ast::ObjectTerm({{ast::StringTerm("code"), ast::StringTerm(code)},
                                                   {ast::StringTerm("message"), ast::StringTerm(message)}})}});
}

TermPtr RaiseErrorResult(const ostrel::Error& err) {
  // A ClientError comes from the exchange itself, including refused or excessive redirects. Other
  // errors, such as a bad parameter or an unreadable certificate, get the internal code.
  std::string code = AsClientError(err) != nullptr ? "eval_http_send_network_error" : "eval_http_send_internal_error";
  return ErrorResult(code, err.message());
}

// ---- caches ----

struct TermHash {
  size_t operator()(const TermPtr& t) const { return static_cast<size_t>(t->Hash()); }
};
struct TermEq {
  bool operator()(const TermPtr& a, const TermPtr& b) const { return ast::ValueEqual(*a->get(), *b->get()); }
};
// GetHTTPResponse fills in one of the two members. Errors are remembered as well, so repeating a
// failed request within a query gives the same error without touching the network again.
struct PerQueryEntry {
  TermPtr response;
  std::optional<ostrel::Error> error;
};
struct PerQueryCache {
  std::unordered_map<TermPtr, PerQueryEntry, TermHash, TermEq> entries;
};

// Creates the map on first use and parks it in the query's cache, which owns it; the returned raw
// pointer is valid while the entry stays there. The cast relies on no other code using this key
// for a different type.
PerQueryCache* GetPerQuery(const BuiltinContext& bctx) {
  if (bctx.Cache == nullptr) return nullptr;
  const std::string key = "HTTP_SEND_CACHE_KEY";
  auto v = bctx.Cache->Get(key);
  if (v == nullptr) {
    v = std::make_shared<PerQueryCache>();
    bctx.Cache->Put(key, v);
  }
  return static_cast<PerQueryCache*>(v.get());
}

struct CacheData {
  std::string body;
  std::string status;
  int code = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // canonical names
  // The end of freshness, which can be earlier than the moment the cache drops the entry; see
  // CacheExpiry.
  std::chrono::system_clock::time_point expires;
};

// The expiry as the cache entry stores it: written in UTC, read from any RFC 3339 text.
std::optional<std::chrono::system_clock::time_point> ParseExpiry(std::string_view s) {
  const auto t = ostrel::timetext::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(t->seconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t->nanos));
}

Result<std::string> Serialize(const CacheData& d) {
  NativeMap m;
  // The body may hold bytes that are not valid UTF-8, which a JSON string cannot carry, so it is
  // stored as Base64.
  m.Set("RespBody", Native::String(ostrel::EncodeBase64(d.body)));
  m.Set("Status", Native::String(d.status));
  m.Set("StatusCode", Native::Int(d.code));
  NativeMap h;
  for (const auto& [k, vs] : d.headers) {
    util::NativeList l;
    for (const auto& v : vs) l.push_back(Native::String(v));
    h.Set(k, Native::List(std::move(l)));
  }
  m.Set("Headers", Native::Map(std::move(h)));
  m.Set("ExpiresAt", Native::String(ostrel::timetext::FormatRFC3339(d.expires)));
  return util::MarshalJSON(Native::Map(std::move(m)));
}

// Reverses Serialize. Missing status or header fields fall back to empty values, but bad Base64
// and a missing or unreadable expiry are errors, since without the expiry freshness cannot be
// judged.
Result<CacheData> Deserialize(std::string_view text) {
  Native n;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &n));
  if (!n.is_map()) return ostrel::Unexpected(ostrel::Error("invalid cached response"));
  const NativeMap& m = *n.map();
  CacheData d;
  const Native* b = m.Find("RespBody");
  if (b != nullptr && b->is_string() && !ostrel::DecodeBase64(b->text(), &d.body)) {
    return ostrel::Unexpected(ostrel::Error("illegal base64 data in cached response"));
  }
  if (const Native* s = m.Find("Status"); s != nullptr && s->is_string()) d.status = s->text();
  if (const Native* c = m.Find("StatusCode"); c != nullptr && c->is_number()) d.code = std::atoi(c->text().c_str());
  if (const Native* h = m.Find("Headers"); h != nullptr && h->is_map()) {
    for (const auto& e : *h->map()) {
      std::vector<std::string> vs;
      if (e.value.is_list()) {
        for (const Native& v : *e.value.list()) {
          if (v.is_string()) vs.push_back(v.text());
        }
      }
      d.headers.emplace_back(e.key, std::move(vs));
    }
  }
  const Native* e = m.Find("ExpiresAt");
  auto t = e != nullptr && e->is_string() ? ParseExpiry(e->text()) : std::nullopt;
  if (!t) return ostrel::Unexpected(ostrel::Error("invalid expiry in cached response"));
  d.expires = *t;
  return d;
}

class SerializedValue final : public cache::InterQueryCacheValue {
 public:
  explicit SerializedValue(std::string data) : data_(std::move(data)) {}
  // The copy owns its text, so it stays usable after the cache has dropped the original.
  ostrel::Result<std::shared_ptr<InterQueryCacheValue>> Clone() const override {
    return std::shared_ptr<InterQueryCacheValue>(std::make_shared<SerializedValue>(data_));
  }
  int64_t SizeInBytes() const override { return static_cast<int64_t>(data_.size()); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// The record itself, shared and never changed in place (a 304 answer stores a new record), with the
// response object built when it was stored (for requests without the decode flags).
class DeserializedValue final : public cache::InterQueryCacheValue {
 public:
  struct Shared {
    // The full record is kept beside the ready response because forced decoding and a 304 answer
    // both need the raw body and headers.
    CacheData data;
    TermPtr plain_response;  // the response object without forced decoding; null when not built
  };
  explicit DeserializedValue(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
  ostrel::Result<std::shared_ptr<InterQueryCacheValue>> Clone() const override {
    return std::shared_ptr<InterQueryCacheValue>(std::make_shared<DeserializedValue>(s_));
  }
  int64_t SizeInBytes() const override { return 0; }
  const CacheData& data() const { return s_->data; }
  const TermPtr& plain_response() const { return s_->plain_response; }

 private:
  std::shared_ptr<const Shared> s_;
};

std::vector<std::pair<std::string, std::string>> Flatten(const CacheData& d);

cache::CacheValuePtr NewDeserialized(CacheData d) {
  auto shared = std::make_shared<DeserializedValue::Shared>();
  shared->data = std::move(d);
  auto obj =
      ResponseObject(Flatten(shared->data), false, false, shared->data.body, shared->data.status, shared->data.code);
  // A failure to build the object does not stop the entry from being stored: the pointer stays
  // null, and CheckInterQuery then builds the response from the record.
  if (obj) shared->plain_response = *obj;
  return std::make_shared<DeserializedValue>(std::move(shared));
}

// Undoes Group: a name with two values becomes two pairs, the form that ResponseObject and
// FirstHeader work on.
std::vector<std::pair<std::string, std::string>> Flatten(const CacheData& d) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, vs] : d.headers) {
    for (const auto& v : vs) out.emplace_back(k, v);
  }
  return out;
}

// Merges repeated headers under their canonical name in order of first appearance, so set-cookie:
// a and Set-Cookie: b become Set-Cookie with a and b. The 304 merge in CheckInterQuery relies on
// these names being canonical on both sides.
std::vector<std::pair<std::string, std::vector<std::string>>> Group(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [k, v] : headers) {
    std::string c = CanonicalHeader(k);
    auto it = std::find_if(out.begin(), out.end(), [&](auto& e) { return e.first == c; });
    if (it == out.end()) {
      out.emplace_back(c, std::vector<std::string>{v});
    } else {
      it->second.push_back(v);
    }
  }
  return out;
}

std::optional<std::string> FirstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ostrel::EqualsIgnoreASCIICase(k, name)) return v;
  }
  return std::nullopt;
}

// Splits the first Cache-Control header into directives: max-age=60, no-store gives max-age with
// 60 and no-store with an empty text. A part with more than one equals sign is skipped.
std::map<std::string, std::string> CacheControl(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> out;
  auto cc = FirstHeader(headers, "Cache-Control");
  if (!cc) return out;
  std::string_view s = *cc;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[std::string(part)] = "";
    } else if (part.find('=', eq + 1) == std::string_view::npos) {
      std::string_view name = part.substr(0, eq);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      out[std::string(name)] = std::string(part.substr(eq + 1));
    }
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::string str(s);
  // The three date forms of HTTP: the current one, the older one with a two-digit year, and that
  // of the C function asctime. The whole text must match, and timegm reads the fields as UTC
  // whatever the local zone is.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(str.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

Result<std::chrono::system_clock::time_point> ExpiryFromHeaders(
    const std::vector<std::pair<std::string, std::string>>& h) {
  auto cc = CacheControl(h);
  auto it = cc.find("max-age");
  // max-age takes precedence over Expires. With neither, or with an unreadable Expires such as 0,
  // the result is the epoch, which makes the record stale from the start.
  if (it == cc.end()) {
    auto e = FirstHeader(h, "Expires");
    auto t = e ? ParseHTTPDate(*e) : std::nullopt;
    return t.value_or(std::chrono::system_clock::time_point{});
  }
  const std::string& v = it->second;
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return ostrel::Unexpected(Errorf("strconv.ParseUint: parsing %q: invalid syntax", v));
  }
  // A text of more than ten digits skips std::stoll, which throws when the value does not fit;
  // shorter ones are capped. Both 9999999999 and a number of thirty digits become 2147483647
  // seconds.
  int64_t secs = v.size() > 10 ? 2147483647 : std::min<int64_t>(std::stoll(v), 2147483647);
  // Freshness counts from the server's Date header, not from the local clock: a Date of 10:00:00
  // with max-age=60 ends at 10:01:00. Without a readable Date no expiry can be given, hence the
  // errors.
  auto date = FirstHeader(h, "Date");
  if (!date || date->empty()) return ostrel::Unexpected(ostrel::Error("no date header"));
  auto t = ParseHTTPDate(*date);
  if (!t) return ostrel::Unexpected(Errorf("parsing time %q: cannot parse", *date));
  return *t + std::chrono::seconds(secs);
}

// Prefers the query's own time, read as nanoseconds since the epoch, so that freshness agrees with
// the time the policy sees. The system clock is used when the query carries no usable time.
std::chrono::system_clock::time_point Now(const BuiltinContext& bctx) {
  if (bctx.Time() != nullptr) {
    if (const auto* n = bctx.Time()->get()->As<ast::Number>()) {
      if (auto ns = util::Atoi64(n->String())) {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*ns)));
      }
    }
  }
  return std::chrono::system_clock::now();
}

Result<std::string> CachingMode(const ast::Object& req) {
  TermPtr v = req.Get(*ast::StringTerm("caching_mode"));
  if (v == nullptr) return std::string("serialized");
  const auto* s = v->get()->As<ast::StringValue>();
  if (s == nullptr) return ostrel::Unexpected(ostrel::Error("invalid value for \"caching_mode\" field"));
  if (s->text() != "serialized" && s->text() != "deserialized") {
    return ostrel::Unexpected(Errorf("invalid value specified for \"caching_mode\" field: %v", std::string(s->text())));
  }
  return std::string(s->text());
}

// When the inter-query cache drops the entry. The cache removes entries once their expiry has
// passed, so an entry that can be revalidated (it has an ETag or Last-Modified) is kept past its
// freshness, which the record itself carries, and left to the cache's size bound.
std::chrono::system_clock::time_point CacheExpiry(const std::vector<std::pair<std::string, std::string>>& headers,
                                                  std::chrono::system_clock::time_point fresh_until) {
  if (FirstHeader(headers, "ETag") || FirstHeader(headers, "Last-Modified")) return {};
  return fresh_until;
}

ostrel::Status InsertInterQuery(const BuiltinContext& bctx, const TermPtr& key, const ast::Object& req,
                                const Response& resp, int64_t forced_secs) {
  // A positive forced duration overrides no-store and, below, the expiry headers. A duration of
  // zero or less falls back to what the headers say, even though force_cache is set.
  if (forced_secs <= 0 && CacheControl(resp.headers).count("no-store")) return ostrel::OkStatus();
  if (!Cacheable(resp.code)) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(std::string mode, CachingMode(req));
  CacheData d{resp.body, resp.status, resp.code, Group(resp.headers), {}};
  if (forced_secs > 0) {
    d.expires = Now(bctx) + std::chrono::seconds(forced_secs);
  } else {
    OSTREL_ASSIGN_OR_RETURN(d.expires, ExpiryFromHeaders(resp.headers));
  }
  // Copied before d is moved into the cache value, because the insertion at the end still needs
  // it.
  auto expires = d.expires;
  cache::CacheValuePtr v;
  if (mode == "serialized") {
    OSTREL_ASSIGN_OR_RETURN(std::string data, Serialize(d));
    v = std::make_shared<SerializedValue>(std::move(data));
  } else {
    v = NewDeserialized(std::move(d));
  }
  bctx.InterQueryBuiltinCache->InsertWithExpiry(*key->get(), std::move(v), CacheExpiry(resp.headers, expires));
  return ostrel::OkStatus();
}

void Count(const BuiltinContext& bctx, std::string_view name) {
  if (bctx.Metrics != nullptr) bctx.Metrics->Counter(name)->Incr();
}

Result<Response> SendFromObject(const BuiltinContext& bctx, const ast::Object& req) {
  OSTREL_ASSIGN_OR_RETURN(Request r, BuildRequest(bctx, req));
  // Counted once the request has proved valid, so a refused one does not show up. Redirects and
  // retries inside Execute add nothing to the count.
  Count(bctx, "lirra_builtin_http_send_network_requests");
  return Execute(bctx, r);
}

// The inter-query lookup: a fresh entry, a revalidated one, or nothing.
Result<TermPtr> CheckInterQuery(const BuiltinContext& bctx, const TermPtr& key, const ast::Object& key_obj,
                                bool force_json, bool force_yaml, int64_t forced_secs) {
  cache::CacheValuePtr found = bctx.InterQueryBuiltinCache->Get(*key->get());
  if (found == nullptr) return TermPtr();
  OSTREL_ASSIGN_OR_RETURN(cache::CacheValuePtr v, bctx.InterQueryBuiltinCache->Clone(found));
  Count(bctx, "lirra_builtin_http_send_interquery_cache_hits");
  CacheData d;
  if (const auto* s = dynamic_cast<const SerializedValue*>(v.get())) {
    OSTREL_ASSIGN_OR_RETURN(d, Deserialize(s->data()));
  } else if (const auto* dv = dynamic_cast<const DeserializedValue*>(v.get())) {
    // The short cut for deserialized entries: while fresh and without forced decoding, the stored
    // object is returned with no decoding at all. Forced flags may change the body, so they need a
    // new object built from the record.
    if (Now(bctx) < dv->data().expires && !force_json && !force_yaml && dv->plain_response() != nullptr) {
      return dv->plain_response();
    }
    d = dv->data();
  } else {
    return TermPtr();
  }
  if (Now(bctx) < d.expires) return ResponseObject(Flatten(d), force_json, force_yaml, d.body, d.status, d.code);
  // Stale: revalidate with the cached validators, or drop the entry.
  auto flat = Flatten(d);
  auto etag = FirstHeader(flat, "ETag");
  auto modified = FirstHeader(flat, "Last-Modified");
  // Removed before the network is used, after the validators have been copied out. If revalidation
  // fails or brings something other than 200 or 304, no stale entry is left behind.
  bctx.InterQueryBuiltinCache->Delete(*key->get());
  if (!etag && !modified) return TermPtr();
  OSTREL_ASSIGN_OR_RETURN(Request r, BuildRequest(bctx, key_obj));
  if (etag) r.headers.emplace_back("If-None-Match", *etag);
  if (modified) r.headers.emplace_back("If-Modified-Since", *modified);
  r.headers_given = true;
  Count(bctx, "lirra_builtin_http_send_network_requests");
  OSTREL_ASSIGN_OR_RETURN(Response resp, Execute(bctx, r));
  // The resource has changed: the new response is returned and replaces the old record under the
  // same key.
  if (resp.code == 200) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr obj,
                            ResponseObject(resp.headers, force_json, force_yaml, resp.body, resp.status, resp.code));
    OSTREL_RETURN_IF_ERROR(InsertInterQuery(bctx, key, key_obj, resp, forced_secs));
    return obj;
  }
  // Neither new content nor a confirmation, for instance a 500. The null term makes
  // GetHTTPResponse send the request again in the ordinary way, without the validators.
  if (resp.code != 304) return TermPtr();
  // A 304 brings headers but no body. Its headers replace cached ones of the same name, the others
  // stay, and the body and status remain those of the stored response, so the policy sees the
  // original 200 and not the 304.
  for (const auto& [k, vs] : Group(resp.headers)) {
    const std::string& name = k;  // a named reference: lambdas may capture it (structured bindings not)
    auto it = std::find_if(d.headers.begin(), d.headers.end(), [&](auto& e) { return e.first == name; });
    if (it == d.headers.end()) {
      d.headers.emplace_back(k, vs);
    } else {
      it->second = vs;
    }
  }
  if (forced_secs > 0) {
    d.expires = Now(bctx) + std::chrono::seconds(forced_secs);
  } else {
    // Read from the 304's own headers, not from the merged ones. If it has neither max-age nor
    // Expires, the record is stale at once and is revalidated at the next use.
    OSTREL_ASSIGN_OR_RETURN(d.expires, ExpiryFromHeaders(resp.headers));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string mode, CachingMode(key_obj));
  // Both the expiry and the result have to be computed before the record is moved into the new
  // cache value.
  auto expires = CacheExpiry(Flatten(d), d.expires);
  TermPtr result;
  OSTREL_ASSIGN_OR_RETURN(result, ResponseObject(Flatten(d), force_json, force_yaml, d.body, d.status, d.code));
  cache::CacheValuePtr nv;
  if (mode == "serialized") {
    OSTREL_ASSIGN_OR_RETURN(std::string data, Serialize(d));
    nv = std::make_shared<SerializedValue>(std::move(data));
  } else {
    nv = NewDeserialized(std::move(d));
  }
  bctx.InterQueryBuiltinCache->InsertWithExpiry(*key->get(), std::move(nv), expires);
  return result;
}

// Builds the key of both caches: the request without the headers named in cache_ignored_headers.
// Other parameters all take part, so two requests that differ only in timeout have separate
// entries.
Result<TermPtr> KeyFromRequest(const ast::Object& req) {
  std::vector<ast::TermPair> pairs;
  TermPtr ignored = req.Get(*ast::StringTerm("cache_ignored_headers"));
  TermPtr headers = req.Get(*ast::StringTerm("headers"));
  std::vector<std::string> drop;
  // The list is checked only when there are headers to filter. drop is filled only on this path,
  // where headers is also proved to be an object, so the cast in the loop below cannot give null.
  if (ignored != nullptr && headers != nullptr) {
    const auto* a = ignored->get()->As<ast::Array>();
    bool ok = a != nullptr;
    for (size_t i = 0; ok && i < a->Len(); ++i) {
      const auto* s = a->Elem(i)->get()->As<ast::StringValue>();
      ok = s != nullptr;
      if (ok) drop.emplace_back(s->text());
    }
    if (!ok) return ostrel::Unexpected(ostrel::Error("cache_ignored_headers must be an array of strings"));
    if (headers->get()->As<ast::Object>() == nullptr) {
      return ostrel::Unexpected(ostrel::Error("cache_ignored_headers needs headers to be an object"));
    }
  }
  req.Foreach([&](const TermPtr& k, const TermPtr& v) {
    const auto* ks = k->get()->As<ast::StringValue>();
    std::string_view name = ks != nullptr ? ks->text() : "";
    if (name == "cache_ignored_headers") return;
    if (name == "headers" && !drop.empty()) {
      std::vector<ast::TermPair> hp;
      v->get()->As<ast::Object>()->Foreach([&](const TermPtr& hk, const TermPtr& hv) {
        const auto* hs = hk->get()->As<ast::StringValue>();
        if (hs != nullptr && std::find(drop.begin(), drop.end(), hs->text()) != drop.end()) return;
        hp.emplace_back(hk, hv);
      });
      pairs.emplace_back(k, ast::ObjectTerm(std::span<const ast::TermPair>(hp)));
      return;
    }
    pairs.emplace_back(k, v);
  });
  // Set to null in every key, whether or not the request had the parameter. Headers {A: 1, B: 2}
  // ignoring B therefore share an entry with headers {A: 1} and no list.
  pairs.emplace_back(ast::StringTerm("cache_ignored_headers"), ast::NullTerm());
  return ast::ObjectTerm(std::span<const ast::TermPair>(pairs));
}

Result<TermPtr> GetHTTPResponse(const BuiltinContext& bctx, const ast::Object& req) {
  const metrics::ScopedTimer timer(bctx.Metrics, "lirra_builtin_http_send");
  OSTREL_ASSIGN_OR_RETURN(TermPtr key, KeyFromRequest(req));
  // A reference into key, which must stay alive for the rest of the function.
  const ast::Object& key_obj = *key->get()->As<ast::Object>();
  OSTREL_ASSIGN_OR_RETURN(bool cache_flag, BoolField(req, "cache"));
  OSTREL_ASSIGN_OR_RETURN(bool force_cache, BoolField(req, "force_cache"));
  int64_t forced_secs = 0;
  if (force_cache) {
    TermPtr d = req.Get(*ast::StringTerm("force_cache_duration_seconds"));
    if (d == nullptr) {
      return ostrel::Unexpected(
          ostrel::Error("'force_cache' set but 'force_cache_duration_seconds' parameter is missing"));
    }
    auto i = util::Atoi64(d->String());
    // The 32-bit limit keeps the later addition to the current time far from overflow.
    if (!i || *i > INT32_MAX || *i < INT32_MIN) {
      return ostrel::Unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", d->String()));
    }
    forced_secs = *i;
  }
  // Asking for caching without an inter-query cache is not an error; the call then works with the
  // per-query cache alone.
  bool inter = (cache_flag || force_cache) && bctx.InterQueryBuiltinCache != nullptr;
  PerQueryCache* pq = GetPerQuery(bctx);
  if (pq != nullptr) {
    // Asked first, so repeated calls within one query agree with each other even if the
    // inter-query entry expires or changes in between.
    if (auto it = pq->entries.find(key); it != pq->entries.end()) {
      if (it->second.error) return ostrel::Unexpected(*it->second.error);
      if (it->second.response != nullptr) return it->second.response;
    }
  }
  bool force_json = false, force_yaml = false;
  if (inter) {
    OSTREL_ASSIGN_OR_RETURN(force_json, BoolField(req, "force_json_decode"));
    OSTREL_ASSIGN_OR_RETURN(force_yaml, BoolField(req, "force_yaml_decode"));
    auto hit = CheckInterQuery(bctx, key, key_obj, force_json, force_yaml, forced_secs);
    if (!hit) {
      if (pq != nullptr) pq->entries[key] = PerQueryEntry{nullptr, hit.error()};
      return ostrel::Unexpected(hit.error());
    }
    if (*hit != nullptr) {
      if (pq != nullptr) pq->entries[key] = PerQueryEntry{*hit, std::nullopt};
      return *hit;
    }
  }
  auto resp = SendFromObject(bctx, req);
  if (!resp) {
    if (pq != nullptr) pq->entries[key] = PerQueryEntry{nullptr, resp.error()};
    return ostrel::Unexpected(resp.error());
  }
  if (!inter) {
    OSTREL_ASSIGN_OR_RETURN(force_json, BoolField(req, "force_json_decode"));
    OSTREL_ASSIGN_OR_RETURN(force_yaml, BoolField(req, "force_yaml_decode"));
  }
  OSTREL_ASSIGN_OR_RETURN(TermPtr obj,
                          ResponseObject(resp->headers, force_json, force_yaml, resp->body, resp->status, resp->code));
  // With inter-query caching requested, the response is remembered for this query whatever its
  // status. Otherwise the status has to be cacheable, so a 500 is fetched again by the next
  // identical call.
  if (pq != nullptr && (inter || Cacheable(resp->code))) pq->entries[key] = PerQueryEntry{obj, std::nullopt};
  // Storing is best effort: a malformed max-age or a missing Date keeps the response out of the
  // cache but does not spoil the result already in hand.
  if (inter) (void)InsertInterQuery(bctx, key, key_obj, *resp, forced_secs);
  return obj;
}

ostrel::Status ValidateRequest(const ast::Value& v, int pos, const ast::Object** out) {
  const auto* obj = v.As<ast::Object>();
  if (obj == nullptr) return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"object"}));
  // Gathers the offending keys first so that a single error names them all. A key that is not a
  // string is listed here too, since it cannot match a parameter name.
  std::vector<TermPtr> extra;
  bool has_method = false, has_url = false;
  obj->Foreach([&](const TermPtr& k, const TermPtr&) {
    const auto* s = k->get()->As<ast::StringValue>();
    std::string_view name = s != nullptr ? s->text() : "";
    if (s == nullptr || std::find(AllowedKeys().begin(), AllowedKeys().end(), name) == AllowedKeys().end()) {
      extra.push_back(k);
    }
    has_method = has_method || name == "method";
    has_url = has_url || name == "url";
  });
  if (!extra.empty()) {
    return ostrel::Unexpected(NewOperandErr(pos, "invalid request parameters(s): " + ast::SetTerm(extra)->String()));
  }
  if (!has_method || !has_url) {
    std::vector<TermPtr> missing;
    if (!has_method) missing.push_back(ast::StringTerm("method"));
    if (!has_url) missing.push_back(ast::StringTerm("url"));
    return ostrel::Unexpected(
        NewOperandErr(pos, "missing required request parameters(s): " + ast::SetTerm(missing)->String()));
  }
  *out = obj;
  return ostrel::OkStatus();
}

// The built-in error mapping under the name http.send, for errors that reach the policy as values.
ostrel::Error MapBuiltinError(const BuiltinContext& bctx, const ostrel::Error& err) {
  // An error that already has its code and location passes unchanged. Others get the type error
  // code for operand faults or the general built-in code, with the name http.send in front of the
  // message.
  if (AsError(err) != nullptr) return err;
  std::string code = AsOperandErr(err) != nullptr ? std::string(TypeErr) : std::string(BuiltinErr);
  return ostrel::Error(std::make_shared<Error>(code, "http.send: " + err.message(), bctx.Location));
}

Status HTTPSend(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  const ast::Value& v = *ops[0]->get();
  const auto* obj0 = v.As<ast::Object>();
  if (obj0 == nullptr) return Fail(NewOperandTypeErr(1, v, {"object"}));
  auto raise = BoolField(*obj0, "raise_error");
  // Raising is the default, while BoolField gives false for an absent key, so its result counts
  // only if the key exists. A value that is not a boolean fails the call in either mode.
  bool raise_error = true;
  if (TermPtr re = obj0->Get(*ast::StringTerm("raise_error")); re != nullptr) {
    if (!raise) return Fail(ostrel::Error("invalid value for raise_error field"));
    raise_error = *raise;
  }
  const ast::Object* obj = nullptr;
  if (auto st = ValidateRequest(v, 1, &obj); !st) {
    if (raise_error) return Fail(ShapeError(bctx, st.error()));
    ostrel::Error mapped = MapBuiltinError(bctx, st.error());
    return iter(ErrorResult("eval_http_send_internal_error", mapped.message()));
  }
  auto resp = GetHTTPResponse(bctx, *obj);
  // A halt and a bound end the evaluation whether or not errors were asked for as responses.
  if (!resp && (AsHalt(resp.error()) != nullptr || AsBoundErr(resp.error()) != nullptr)) return Fail(resp.error());
  if (!resp) {
    // A query that has run out of time fails even when errors were asked for as values, because
    // the evaluation cannot go on with the answer.
    if (raise_error || bctx.Context.Done()) return Fail(ShapeError(bctx, resp.error()));
    return iter(RaiseErrorResult(resp.error()));
  }
  return iter(*resp);
}

}  // namespace

void RegisterHTTPBuiltins() {
  // libcurl's global set-up has to come before its handles are used and is best done while no
  // other thread runs, so registration belongs to the start of the process.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  RegisterBuiltinFunc("http.send", HTTPSend);
}

// Gives other built-ins the same allow list check, since VerifyHost is local to this file.
ostrel::Status VerifyNetHost(const BuiltinContext& bctx, std::string_view host) { return VerifyHost(bctx, host); }

}  // namespace pexo::topdown::builtins
