// providers.aws.sign_req: AWS Signature Version 4 (HMAC-SHA256) of an http.send request object.
// The canonical request follows the published process: query parameters sorted by name then value
// and RFC 3986 encoded, header values trimmed with inner runs of blanks collapsed, so that services
// accept signatures of URLs whose query is not already canonical.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "pexo/ast/convert.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/util/compare.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;

// Turns a request object into a copy that carries an Authorization header. SignReq validates the
// config, time and request, splits the URL through libcurl, and builds the canonical request with
// the encoding helpers. The hash of that text goes into the string to sign, which is signed with a
// key derived by four chained HMACs. Nothing is sent and no state outlives a call; the time comes
// from an operand, so the same operands give the same signature.
std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) ostrel::AppendHexByte(out, p[i]);
  return out;
}

std::string SHA256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// Returns the raw 32 bytes, not hex, because SignReq feeds each result in as the key of the next
// round. The bytes may include zeros, hence the explicit length.
std::string HMACRaw(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// RFC 3986 percent-encoding: unreserved characters kept, `keep_slash` keeps "/".
std::string URIEncode(std::string_view s, bool keep_slash) {
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 positive, so the UTF-8 bytes of "é" are
  // encoded as 0xC3 and 0xA9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      ostrel::AppendHexByte(out, c, true);
    }
  }
  return out;
}

// A "%" not followed by two hex digits is copied as it stands, so "%zz" and a trailing "%4"
// survive. "%41" becomes 4 * 16 + 1 = 65, the letter A.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ostrel::IsHexDigit(s[i + 1]) && ostrel::IsHexDigit(s[i + 2])) {
      out.push_back(static_cast<char>(ostrel::HexDigitValue(s[i + 1]) * 16 + ostrel::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query in canonical form: each name and value decoded and RFC 3986 encoded, sorted by name
// then value, joined with "&".
std::string CanonicalQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are dropped.
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string k = PercentDecode(kv.substr(0, eq), true);
    // A name without "=" gets an empty value and is written as "name=".
    std::string v = eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1), true);
    // Decoding before encoding gives one spelling to equivalent queries: "b=2&a=1+x" and
    // "b=2&a=1%20x" both end as "a=1%20x&b=2". Sorting happens on the encoded text, and repeated
    // names are kept, ordered by value.
    params.emplace_back(URIEncode(k, false), URIEncode(v, false));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// A header value trimmed, with runs of blanks inside collapsed to one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : ostrel::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written when a further character follows, so a run
      // such as "a \t b" produces one space.
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct URLParts {
  std::string host, port, path, query;
};

// CURLU_PATH_AS_IS keeps dot segments in the path, and the non-support flag accepts schemes that
// libcurl can't transfer. The handle is released on the error path as well as on success.
ostrel::Result<URLParts> ParseURL(const std::string& url) {
  CURLU* h = curl_url();
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return ostrel::Unexpected(Errorf("parse %q: %s", url, std::string(curl_url_strerror(rc))));
  }
  URLParts p;
  // A part the URL lacks leaves its field empty. With flags 0, libcurl neither fills in a scheme's
  // default port nor decodes escapes, so the query reaches CanonicalQuery still encoded.
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
  };
  get(CURLUPART_HOST, p.host);
  get(CURLUPART_PORT, p.port);
  get(CURLUPART_PATH, p.path);
  get(CURLUPART_QUERY, p.query);
  curl_url_cleanup(h);
  return p;
}

// Anything but a string gives the empty text, so callers that must tell the two apart test the
// type beforehand.
std::string TextOf(const TermPtr& t) {
  const auto* s = t->get()->As<ast::StringValue>();
  return s != nullptr ? std::string(s->text()) : "";
}

Status SignReq(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const auto* req = ops[0]->get()->As<ast::Object>();
  if (req == nullptr) return Fail(NewOperandTypeErr(1, *ops[0]->get(), {"object"}));
  const auto* cfg = ops[1]->get()->As<ast::Object>();
  if (cfg == nullptr) return Fail(NewOperandTypeErr(2, *ops[1]->get(), {"object"}));
  // Both lists are completed before an error is raised, so one message names all the affected
  // keys. Missing keys are reported ahead of invalid ones.
  std::vector<TermPtr> missing, invalid;
  std::map<std::string, std::string> creds;
  for (const char* k : {"aws_access_key", "aws_region", "aws_secret_access_key", "aws_service"}) {
    TermPtr v = cfg->Get(*ast::StringTerm(k));
    if (v == nullptr) {
      missing.push_back(ast::StringTerm(k));
    } else if (v->get()->As<ast::StringValue>() == nullptr) {
      invalid.push_back(ast::StringTerm(k));
    } else {
      creds[k] = TextOf(v);
    }
  }
  if (!missing.empty()) {
    return Fail(NewOperandErr(2, "missing required AWS config parameters(s): " + ast::SetTerm(missing)->String()));
  }
  if (!invalid.empty()) {
    return Fail(
        NewOperandErr(2, "invalid values for required AWS config parameters(s): " + ast::SetTerm(invalid)->String()));
  }
  // The token is optional; when it stays empty, no security token header is added.
  std::string token;
  if (TermPtr t = cfg->Get(*ast::StringTerm("aws_session_token"))) token = TextOf(t);
  const auto* tn = ops[2]->get()->As<ast::Number>();
  if (tn == nullptr) return Fail(NewOperandTypeErr(3, *ops[2]->get(), {"number"}));
  auto ns = util::Atoi64(tn->String());
  if (!ns) return Fail(NewOperandErr(3, "could not convert time_ns value into a unix timestamp"));

  bool has_method = false, has_url = false;
  req->Foreach([&](const TermPtr& k, const TermPtr&) {
    has_method = has_method || TextOf(k) == "method";
    has_url = has_url || TextOf(k) == "url";
  });
  if (!has_method || !has_url) {
    std::vector<TermPtr> m;
    if (!has_method) m.push_back(ast::StringTerm("method"));
    if (!has_url) m.push_back(ast::StringTerm("url"));
    return Fail(NewOperandErr(1, "missing required request parameters(s): " + ast::SetTerm(m)->String()));
  }
  TermPtr headers_t = req->Get(*ast::StringTerm("headers"));
  const ast::Object* headers = nullptr;
  if (headers_t != nullptr) {
    headers = headers_t->get()->As<ast::Object>();
    if (headers == nullptr) return Fail(NewOperandTypeErr(1, *headers_t->get(), {"object"}));
  }
  TermPtr method_t = req->Get(*ast::StringTerm("method"));
  TermPtr url_t = req->Get(*ast::StringTerm("url"));
  std::vector<TermPtr> bad;
  if (method_t->get()->As<ast::StringValue>() == nullptr) bad.push_back(ast::StringTerm("method"));
  if (url_t->get()->As<ast::StringValue>() == nullptr) bad.push_back(ast::StringTerm("url"));
  if (!bad.empty()) {
    return Fail(NewOperandErr(1, "invalid values for required request parameters(s): " + ast::SetTerm(bad)->String()));
  }
  std::string method = TextOf(method_t);
  OSTREL_ASSIGN_OR_RETURN(URLParts url, ParseURL(TextOf(url_t)));
  std::string payload;
  // raw_body wins over body and is used as text, while body is serialized to JSON first. With
  // neither, the payload is empty but still hashed.
  if (TermPtr raw = req->Get(*ast::StringTerm("raw_body"))) {
    payload = TextOf(raw);
  } else if (TermPtr body = req->Get(*ast::StringTerm("body"))) {
    OSTREL_ASSIGN_OR_RETURN(util::Native n, ast::JSON(*body->get()));
    OSTREL_ASSIGN_OR_RETURN(payload, util::MarshalJSON(n));
  }
  bool unsigned_payload = false;
  if (TermPtr d = cfg->Get(*ast::StringTerm("disable_payload_signing"))) {
    const auto* b = d->get()->As<ast::Boolean>();
    if (b == nullptr) return Fail(NewOperandErr(2, "invalid value for 'disable_payload_signing' in AWS config"));
    unsigned_payload = b->value();
  }

  // These references stay valid through the later lookups in creds, because std::map never moves
  // its nodes, and the check above ensures that the four keys exist.
  const std::string& service = creds["aws_service"];
  const std::string& region = creds["aws_region"];
  // Nanoseconds are cut to whole seconds, so 1500000000 becomes 1. Date and stamp come from one
  // value, which keeps the credential scope consistent with the time in the string to sign.
  const ostrel::timetext::CompactUTC when = ostrel::timetext::FormatCompactUTC(*ns / 1000000000);
  const std::string& date = when.date;
  const std::string& stamp = when.stamp;
  std::string payload_hash = unsigned_payload ? "UNSIGNED-PAYLOAD" : SHA256Hex(payload);
  // The port appears only if the URL spells it out; an explicit default port is therefore part of
  // the signed host.
  std::string host = url.host + (url.port.empty() ? "" : ":" + url.port);

  // The signer's headers, then the request's (lower-cased, some never signed) over them.
  std::vector<std::pair<std::string, std::string>> added = {{"host", host}, {"x-amz-date", stamp}};
  if (service == "s3" || service == "glacier") added.emplace_back("x-amz-content-sha256", payload_hash);
  if (!token.empty()) added.emplace_back("x-amz-security-token", token);
  std::map<std::string, std::vector<std::string>> signed_headers;
  for (const auto& [k, v] : added) signed_headers[k] = {v};
  // Collected apart so that names differing only in case come together in one list: "X-A: 1" and
  // "x-a: 2" become a single "x-a" entry with two values.
  std::map<std::string, std::vector<std::string>> from_request;
  if (headers != nullptr) {
    headers->Foreach([&](const TermPtr& k, const TermPtr& v) {
      std::string name = ostrel::ASCIILower(TextOf(k));
      if (name == "authorization" || name == "user-agent" || name == "x-amzn-trace-id") return;
      from_request[name].push_back(TextOf(v));
    });
  }
  for (auto& [k, vs] : from_request) signed_headers[k] = vs;

  // The path is decoded before it is encoded so that existing escapes aren't encoded twice:
  // "/a%20b" would otherwise turn into "/a%2520b".
  std::string canonical =
      method + "\n" + URIEncode(PercentDecode(url.path, false), true) + "\n" + CanonicalQuery(url.query) + "\n";
  std::string names;
  // The map iterates by ascending name, which gives the sorted order the signature process
  // demands, and builds the header lines and the signed names list in the same order.
  for (const auto& [k, vs] : signed_headers) {
    std::string joined;
    for (size_t i = 0; i < vs.size(); ++i) joined += (i ? "," : "") + CanonicalValue(vs[i]);
    canonical += k + ":" + joined + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  // Each header line already ends in a newline, so the extra one here makes the blank line that
  // closes the header block.
  canonical += "\n" + names + "\n" + payload_hash;
  std::string scope = std::string(date) + "/" + region + "/" + service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" + SHA256Hex(canonical);
  // The rounds must run in the order of the scope (date, region, service, terminator), since a
  // verifier derives the same key from the scope it reads in the Authorization header.
  std::string key = HMACRaw("AWS4" + creds["aws_secret_access_key"], date);
  key = HMACRaw(key, region);
  key = HMACRaw(key, service);
  key = HMACRaw(key, "aws4_request");
  std::string sig = HMACRaw(key, to_sign);
  std::string auth = "AWS4-HMAC-SHA256 Credential=" + creds["aws_access_key"] + "/" + scope +
                     ",SignedHeaders=" + names +
                     ",Signature=" + Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());

  std::vector<std::pair<std::string, TermPtr>> out_headers;
  // Replaces the value if the name is already present and appends it otherwise, so a later put
  // wins.
  auto put = [&](const std::string& k, const std::string& v) {
    auto it = std::find_if(out_headers.begin(), out_headers.end(), [&](auto& e) { return e.first == k; });
    if (it != out_headers.end()) {
      it->second = ast::StringTerm(v);
    } else {
      out_headers.emplace_back(k, ast::StringTerm(v));
    }
  };
  if (headers != nullptr) headers->Foreach([&](const TermPtr& k, const TermPtr& v) { put(TextOf(k), TextOf(v)); });
  put("Authorization", auth);
  for (const auto& [k, v] : added) put(k, v);
  std::vector<ast::TermPair> hp;
  for (auto& [k, v] : out_headers) hp.emplace_back(ast::StringTerm(k), v);
  std::vector<ast::TermPair> rp;
  // The old headers entry is left out and the merged one appended, so the result has one "headers"
  // key even if the request had none. The other entries are passed on as they are.
  req->Foreach([&](const TermPtr& k, const TermPtr& v) {
    if (TextOf(k) != "headers") rp.emplace_back(k, v);
  });
  rp.emplace_back(ast::StringTerm("headers"), ast::ObjectTerm(std::span<const ast::TermPair>(hp)));
  return iter(ast::ObjectTerm(std::span<const ast::TermPair>(rp)));
}

}  // namespace

void RegisterAWSBuiltins() { RegisterBuiltinFunc("providers.aws.sign_req", SignReq); }

}  // namespace pexo::topdown::builtins
