/*
 * Signs HTTP requests for AWS with credentials taken from a chain of sources. NewClient must run
 * before Prepare: it records the configured host, has validateAndSetDefaults settle the service
 * and signature version, and hands out the logger. For a request to that host, Prepare either lets
 * the ECR helper handle it or asks chainCredentials for the first source that answers and passes
 * the result to SignAWS. Both signature versions go through CanonicalRequest, which also sets the
 * date, token and payload headers, and differ in how the key is derived and the text signed. The
 * plugin's mutex covers the settled values, which are copied out under it so that credential
 * lookups and signing run unlocked.
 */
#include "pexo/plugins/rest/aws.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/openssl.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "pexo/plugins/rest/fetch.h"

namespace pexo::rest {
namespace {

using util::Native;
namespace logging = plugins::logging;

using detail::Env;

std::string Hex(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) ostrel::AppendHexByte(out, c);
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(std::string_view(reinterpret_cast<char*>(d), sizeof(d)));
}

// Returns the raw 32 bytes rather than hex, because the key derivation in SignV4 feeds each result
// back in as the next key.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// URI-encoding as the signature wants it: unreserved characters kept, everything else %XX.
std::string URIEncode(std::string_view s, bool keep_slash) {
  std::string out;
  // The byte is taken as unsigned because std::isalnum is undefined for negative values, which a
  // plain char could give for bytes from 0x80 up. UTF-8 text is therefore escaped byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      ostrel::AppendHexByte(out, c, true);
    }
  }
  return out;
}

// Decodes %XX and copies everything else through, including a malformed or cut-off escape: "%41"
// gives "A", while "%4" and "%zz" stay as they are. A '+' is not turned into a space, so
// CanonicalQuery later escapes it as a literal plus.
std::string URIDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ostrel::IsHexDigit(s[i + 1]) && ostrel::IsHexDigit(s[i + 2])) {
      out.push_back(static_cast<char>(ostrel::HexDigitValue(s[i + 1]) * 16 + ostrel::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct URLParts {
  std::string host;  // with the port as written
  std::string path;
  std::string query;
};

URLParts SplitURL(const std::string& url) {
  URLParts p;
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = url.find_first_of("/?", start);
  p.host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  // User information is not part of the Host value that gets signed, so everything up to the last
  // '@' is dropped. The search runs on the host part alone, so an '@' in the path does no harm.
  if (auto at = p.host.rfind('@'); at != std::string::npos) p.host.erase(0, at + 1);
  if (slash == std::string::npos) {
    p.path = "/";
    return p;
  }
  size_t q = url.find('?', slash);
  p.path = url.substr(slash, q == std::string::npos ? std::string::npos : q - slash);
  if (p.path.empty()) p.path = "/";
  if (q != std::string::npos) p.query = url.substr(q + 1);
  return p;
}

// Rebuilds the query in the one form the signature is computed over: decoded, encoded again,
// sorted, and with "=" present even where there was no value. For example "b=2&a&a=1" becomes
// "a=&a=1&b=2".
std::string CanonicalQuery(const std::string& q) {
  if (q.empty()) return "";
  std::vector<std::pair<std::string, std::string>> kv;
  size_t i = 0;
  // The bound includes q.size() because a trailing '&' leaves i exactly there; that last part is
  // empty and skipped. Without a trailing '&', i ends one past the size and the loop stops.
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string::npos) amp = q.size();
    std::string part = q.substr(i, amp - i);
    if (!part.empty()) {
      auto eq = part.find('=');
      // Decoding before encoding keeps a query that already carries escapes from being escaped
      // twice: "%20" comes out as "%20" and not as "%2520".
      std::string k = URIDecode(part.substr(0, eq)), v = eq == std::string::npos ? "" : URIDecode(part.substr(eq + 1));
      kv.emplace_back(URIEncode(k, false), URIEncode(v, false));
    }
    i = amp + 1;
  }
  // Sorting has to follow the encoding, since the signature orders the encoded names. Equal names
  // are ordered by value, which the pair comparison provides.
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (const auto& [k, v] : kv) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

}  // namespace

namespace detail {

// Sections of an INI file: "[name]" lines and "key = value" lines; ";" and "#" start comments.
std::map<std::string, std::map<std::string, std::string>> ParseINI(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string section;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    std::string_view line = ostrel::TrimSpace(std::string_view(text).substr(i, e - i));
    i = e + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // A lone "[" cannot match both tests, so the line has at least two characters here and size()
    // - 2 does not wrap.
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(ostrel::TrimSpace(line.substr(1, line.size() - 2)));
      // Creates the section even if no key follows, so a caller can tell an empty profile from one
      // that does not exist.
      out[section];
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[section][std::string(ostrel::TrimSpace(line.substr(0, eq)))] =
        std::string(ostrel::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// Builds a full key pair from the scalar alone: the public point is the scalar times the curve's
// generator, and both halves are handed to OpenSSL as parameters. The scalar must lie in 1..n-1, n
// being the group order, which DeriveV4AKeyPEM ensures for its own calls.
ostrel::Result<std::string> P256PrivateKeyPEM(std::string_view scalar) {
  auto fail = [] { return ostrel::Unexpected(ostrel::Errorf("failed to build the P-256 signing key")); };
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            &EC_GROUP_free);
  // BN_clear_free wipes the private scalar from memory when it is released, which plain BN_free
  // does not promise.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), static_cast<int>(scalar.size()), nullptr),
      &BN_clear_free);
  if (!group || !d) return fail();
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(group.get()), &EC_POINT_free);
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1) return fail();
  // An uncompressed P-256 point takes 65 bytes: one format byte and two coordinates of 32 bytes.
  unsigned char pub_oct[65];
  size_t pub_len =
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_oct, sizeof(pub_oct), nullptr);
  if (pub_len == 0) return fail();
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_oct, pub_len) != 1) {
    return fail();
  }
  // The builder refers to the pushed BIGNUM and point bytes until this call copies them into the
  // parameter array, so d and pub_oct must still be alive here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return fail();
  }
  ostrel::PkeyPtr key(raw);
  ostrel::BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, so the returned text is as sensitive as
  // the secret key it came from.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return fail();
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied into the result before
  // the BIO goes away.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

ostrel::Result<std::string> ECDSASignDER(const std::string& pem, std::string_view message) {
  // The BIO reads straight from the caller's string without copying it, so pem must outlive it.
  ostrel::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ostrel::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return ostrel::Unexpected(ostrel::Errorf("failed to read the signing key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output buffer the call signs nothing and reports the largest size a signature can
  // have; the second call does the signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, message.size()) != 1) {
    return ostrel::Unexpected(ostrel::Errorf("failed to sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, message.size()) != 1) {
    return ostrel::Unexpected(ostrel::Errorf("failed to sign"));
  }
  // A DER signature varies in length because its two integers do, so the result is often shorter
  // than the reported maximum. Leaving the spare zero bytes would corrupt the hex text that
  // SignV4A sends.
  sig.resize(len);
  return sig;
}

namespace {

// The canonical request along with the pieces the signers need again. The stamp and date must be
// the same ones the request was built with, so they travel with it instead of being read from the
// clock a second time.
struct Canonical {
  std::string request;
  std::string signed_headers;
  std::string stamp;
  std::string date;
};

// Sets the date, token and payload headers and builds the canonical request over them.
Canonical CanonicalRequest(Request& req, const std::string& service, const AWSCredentials& creds,
                           std::chrono::system_clock::time_point now, const std::string& region_set) {
  const ostrel::timetext::CompactUTC when =
      ostrel::timetext::FormatCompactUTC(std::chrono::system_clock::to_time_t(now));
  const std::string& date = when.date;
  const std::string& stamp = when.stamp;
  URLParts u = SplitURL(req.URL);
  // A request without a body is hashed as the empty string. The same hash serves as the last line
  // of the canonical request and, for s3 and glacier, as a header value.
  const std::string payload_hash = SHA256Hex(req.Body.value_or(""));
  // These headers must be in place before the loop below collects the "x-amz-" names; one added
  // later would be sent but left out of the signature.
  req.Headers.Set("X-Amz-Date", stamp);
  if (!creds.SessionToken.empty()) req.Headers.Set("X-Amz-Security-Token", creds.SessionToken);
  if (service == "s3" || service == "glacier") req.Headers.Set("X-Amz-Content-Sha256", payload_hash);
  if (!region_set.empty()) req.Headers.Set("X-Amz-Region-Set", region_set);

  // The map keeps the lower-cased names in the sorted order the signature requires, for the header
  // lines and for the list of signed names alike. The host comes from the URL, not from a Host
  // header on the request.
  std::map<std::string, std::string> headers{{"host", u.host}};
  for (const auto& [k, v] : req.Headers.fields()) {
    std::string name = ostrel::ASCIILower(k);
    if (name.rfind("x-amz-", 0) == 0 || name == "content-type") {
      std::string value(ostrel::TrimSpace(v));
      auto it = headers.find(name);
      // A header that occurs more than once becomes one line with its values joined by commas in
      // the order they were added.
      headers[name] = it == headers.end() ? value : it->second + "," + value;
    }
  }
  Canonical c;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    c.signed_headers += (c.signed_headers.empty() ? "" : ";") + k;
  }
  // Decoding first makes "/a b" and "/a%20b" give the same result, "/a%20b". For services other
  // than s3 the next step escapes the percent sign too and yields "/a%2520b".
  std::string path = URIEncode(URIDecode(u.path), true);
  if (service != "s3") path = URIEncode(path, true);  // other services encode the path twice
  // The header block already ends in a newline, so the extra one produces the blank line the
  // format requires between the headers and the list of their names.
  c.request = req.Method + "\n" + path + "\n" + CanonicalQuery(u.query) + "\n" + canonical_headers + "\n" +
              c.signed_headers + "\n" + payload_hash;
  c.stamp = stamp;
  c.date = date;
  return c;
}

}  // namespace

// Narrows the secret key in steps through date, region and service, so the signing key fits one
// scope. The steps must name the same values as the scope text, or the server derives a different
// key and rejects the signature.
void SignV4(Request& req, const std::string& service, const AWSCredentials& creds,
            std::chrono::system_clock::time_point now) {
  Canonical c = CanonicalRequest(req, service, creds, now, "");
  const std::string scope = c.date + "/" + creds.RegionName + "/" + service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + c.stamp + "\n" + scope + "\n" + SHA256Hex(c.request);
  std::string key = HMAC256("AWS4" + creds.SecretKey, c.date);
  key = HMAC256(key, creds.RegionName);
  key = HMAC256(key, service);
  key = HMAC256(key, "aws4_request");
  // Authorization is set last and is not among the headers CanonicalRequest collects, so a value
  // left from an earlier signing does not affect the result.
  req.Headers.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKey + "/" + scope + ", SignedHeaders=" +
                                       c.signed_headers + ", Signature=" + Hex(HMAC256(key, to_sign)));
}

// Derives the same key for the same pair of inputs each time. The outcome is a scalar in 1..n-1,
// reached by accepting a candidate of at most n-2 and adding one.
ostrel::Result<std::string> DeriveV4AKeyPEM(const std::string& access_key, const std::string& secret_key) {
  // n - 2 for the P-256 group: candidates above it are rejected and the counter moves on.
  static const unsigned char kNMinusTwo[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                               0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x4f};
  const std::string input_key = "AWS4A" + secret_key;
  // The counter is an int because it also has to reach 256 to end the loop; one byte would wrap to
  // 0. A second round is very rare, since a candidate is rejected only when its first four bytes
  // are all 0xff.
  for (int counter = 1; counter <= 0xff; ++counter) {
    // One block of the counter-mode key derivation with HMAC-SHA256: i || label || 0 || context || bits.
    std::string fixed;
    // The explicit length of 4 is needed because the text starts with zero bytes, and a plain C
    // string would end at the first one. This is the block index 1.
    fixed += std::string("\x00\x00\x00\x01", 4);
    fixed += "AWS4-ECDSA-P256-SHA256";
    fixed.push_back('\0');
    fixed += access_key;
    // The counter is the last byte of the context, so a rejected candidate leads to a wholly
    // different one in the next round.
    fixed.push_back(static_cast<char>(counter));
    // The output length in bits, 0x0100 = 256. That is exactly one HMAC-SHA256 result, so one
    // block is enough.
    fixed += std::string("\x00\x00\x01\x00", 4);
    std::string k = HMAC256(input_key, fixed);
    // Both values are 32 bytes in big-endian order, so comparing them bytewise compares them as
    // numbers.
    if (std::memcmp(k.data(), kNMinusTwo, 32) > 0) continue;
    BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(k.data()), 32, nullptr);
    // Moves the range from 0..n-2 to 1..n-1, so that a candidate of zero still gives a valid
    // private key.
    BN_add_word(d, 1);
    unsigned char priv[32];
    // Pads on the left to 32 bytes. A conversion without padding would drop leading zero bytes and
    // shorten the scalar.
    BN_bn2binpad(d, priv, 32);
    BN_free(d);
    return detail::P256PrivateKeyPEM(std::string_view(reinterpret_cast<char*>(priv), 32));
  }
  return ostrel::Unexpected(ostrel::Errorf("exhausted single byte external counter"));
}

ostrel::Status SignV4A(Request& req, const std::string& service, const AWSCredentials& creds,
                       std::chrono::system_clock::time_point now) {
  // The key comes first so that a failure here leaves the request unchanged. If signing fails
  // further down, the date and region headers have already been set.
  OSTREL_ASSIGN_OR_RETURN(std::string pem, DeriveV4AKeyPEM(creds.AccessKey, creds.SecretKey));
  Canonical c = CanonicalRequest(req, service, creds, now, creds.RegionName);
  // Unlike in SignV4, the scope carries no region. The region is still covered by the signature,
  // because CanonicalRequest puts it in a header that is signed.
  const std::string scope = c.date + "/" + service + "/aws4_request";
  const std::string to_sign = "AWS4-ECDSA-P256-SHA256\n" + c.stamp + "\n" + scope + "\n" + SHA256Hex(c.request);
  OSTREL_ASSIGN_OR_RETURN(std::string der, detail::ECDSASignDER(pem, to_sign));
  req.Headers.Set("Authorization", "AWS4-ECDSA-P256-SHA256 Credential=" + creds.AccessKey + "/" + scope +
                                       ", SignedHeaders=" + c.signed_headers + ", Signature=" + Hex(der));
  return ostrel::OkStatus();
}

ostrel::Status SignAWS(Request& req, const std::string& service, const std::string& version,
                       const AWSCredentials& creds, std::chrono::system_clock::time_point now) {
  // The comparison is exact, so other text, "4A" included, selects Signature Version 4.
  if (version == "4a") return SignV4A(req, service, creds, now);
  SignV4(req, service, creds, now);
  return ostrel::OkStatus();
}

}  // namespace detail

// Reads the environment on each call, so changed variables take effect with the next request. Key,
// secret and region are required; a session token is optional, with AWS_SECURITY_TOKEN as the
// second name tried.
ostrel::Result<AWSCredentials> AWSEnvironmentCredentialService::credentials(const ostrel::Context&) {
  AWSCredentials c{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_REGION"), ""};
  if (c.AccessKey.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_ACCESS_KEY_ID set in environment"));
  if (c.SecretKey.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_SECRET_ACCESS_KEY set in environment"));
  if (c.RegionName.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_REGION set in environment"));
  c.SessionToken = Env("AWS_SESSION_TOKEN");
  if (c.SessionToken.empty()) c.SessionToken = Env("AWS_SECURITY_TOKEN");
  return c;
}

ostrel::Result<AWSCredentials> AWSProfileCredentialService::credentials(const ostrel::Context&) {
  // The lock is needed because the call fills in the public fields Path, Profile and RegionName.
  // Once resolved from the environment they stay, also after a later failure, while the file
  // itself is read again on each call.
  ostrel::MutexLock l(mu_);
  if (Path.empty()) Path = Env("AWS_SHARED_CREDENTIALS_FILE");
  if (Path.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("user home directory not found: %s", "$HOME is not defined"));
    }
    Path = (std::filesystem::path(home) / ".aws" / "credentials").string();
  }
  auto text = detail::ReadFile(Path);
  if (!text) return ostrel::Unexpected(ostrel::Errorf("failed to read credentials file: %s", text.error().message()));
  if (Profile.empty()) Profile = Env("AWS_PROFILE");
  if (Profile.empty()) Profile = "default";
  auto ini = detail::ParseINI(*text);
  auto sec = ini.find(Profile);
  if (sec == ini.end()) {
    return ostrel::Unexpected(ostrel::Errorf("failed to get profile: %s", "section '" + Profile + "' does not exist"));
  }
  AWSCredentials c;
  // Both keys must be present and non-empty; the error names the first one that is not. The
  // session token below is optional, as long-term keys have none.
  for (const char* key : {"aws_access_key_id", "aws_secret_access_key"}) {
    auto it = sec->second.find(key);
    if (it == sec->second.end() || it->second.empty()) {
      return ostrel::Unexpected(
          ostrel::Errorf("profile \"%s\" in credentials file %s does not contain \"%s\"", Profile, Path, key));
    }
    (std::string(key) == "aws_access_key_id" ? c.AccessKey : c.SecretKey) = it->second;
  }
  if (auto it = sec->second.find("aws_session_token"); it != sec->second.end()) c.SessionToken = it->second;
  if (RegionName.empty()) RegionName = Env("AWS_REGION");
  if (RegionName.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("no AWS_REGION set in environment or configuration"));
  }
  c.RegionName = RegionName;
  return c;
}

namespace {

// Reads the members of one credential record; a member of the wrong type fails.
class Record {
 public:
  static ostrel::Result<Record> Of(const Native& v, std::string_view what) {
    if (!v.is_map() || v.map() == nullptr) {
      return ostrel::Unexpected(
          ostrel::Errorf("json: cannot unmarshal %s into %s of type object", util::FormatTypeName(v), what));
    }
    return Record(v.map(), what);
  }
  bool Present(std::string_view key) const {
    const Native* x = m_->FindField(key);
    return x != nullptr && !x->is_null();
  }
  // Dereferences the lookup result unchecked, so callers must have seen Present return true for
  // the same key.
  const Native& Get(std::string_view key) const { return *m_->FindField(key); }
  ostrel::Status Text(std::string_view key, std::string* out) const {
    const Native* x = m_->FindField(key);
    // An absent or null member counts as not given and leaves *out as it was.
    if (x == nullptr || x->is_null()) return ostrel::OkStatus();
    if (!x->is_string()) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %s into field %s.%s of type string",
                                               util::FormatTypeName(*x), what_, key));
    }
    *out = x->text();
    return ostrel::OkStatus();
  }

 private:
  Record(const util::NativeMap* m, std::string_view what) : m_(m), what_(what) {}
  const util::NativeMap* m_;
  std::string what_;
};

// Records nest through assume_role_credentials.aws_signing; a few levels are plenty.
constexpr int kMaxAWSRecordDepth = 4;

ostrel::Result<std::shared_ptr<AWSSigningAuthPlugin>> DecodeAWSRecord(const Native& v, int depth);

// Expects the enclosing record and requires that its "web_identity_credentials" member is present,
// which DecodeAWSRecord checks first.
ostrel::Result<std::shared_ptr<AWSWebIdentityCredentialService>> DecodeWebIdentity(const Record& r) {
  OSTREL_ASSIGN_OR_RETURN(Record w, Record::Of(r.Get("web_identity_credentials"), "web_identity_credentials"));
  auto s = std::make_shared<AWSWebIdentityCredentialService>();
  OSTREL_RETURN_IF_ERROR(w.Text("iam_role_arn", &s->RoleArn));
  OSTREL_RETURN_IF_ERROR(w.Text("web_identity_token_file", &s->WebIdentityTokenFile));
  OSTREL_RETURN_IF_ERROR(w.Text("aws_region", &s->RegionName));
  OSTREL_RETURN_IF_ERROR(w.Text("session_name", &s->SessionName));
  OSTREL_RETURN_IF_ERROR(w.Text("aws_domain", &s->Domain));
  return s;
}

// Several sources may be configured side by side, and the chain later tries them in turn. A record
// with no source still decodes; validateAndSetDefaults is what refuses it.
ostrel::Result<std::shared_ptr<AWSSigningAuthPlugin>> DecodeAWSRecord(const Native& v, int depth) {
  if (depth > kMaxAWSRecordDepth) {
    return ostrel::Unexpected(
        ostrel::Errorf("aws_signing records nested more than %d levels deep", kMaxAWSRecordDepth));
  }
  OSTREL_ASSIGN_OR_RETURN(Record r, Record::Of(v, "s3_signing"));
  auto p = std::make_shared<AWSSigningAuthPlugin>();
  // Presence alone turns this source on: it has no settings, so the value is not looked at beyond
  // being non-null.
  if (r.Present("environment_credentials"))
    p->AWSEnvironmentCredentials = std::make_shared<AWSEnvironmentCredentialService>();
  if (r.Present("profile_credentials")) {
    OSTREL_ASSIGN_OR_RETURN(Record pr, Record::Of(r.Get("profile_credentials"), "profile_credentials"));
    auto s = std::make_shared<AWSProfileCredentialService>();
    OSTREL_RETURN_IF_ERROR(pr.Text("path", &s->Path));
    OSTREL_RETURN_IF_ERROR(pr.Text("profile", &s->Profile));
    OSTREL_RETURN_IF_ERROR(pr.Text("aws_region", &s->RegionName));
    p->AWSProfileCredentials = s;
  }
  if (r.Present("metadata_credentials")) {
    OSTREL_ASSIGN_OR_RETURN(Record mr, Record::Of(r.Get("metadata_credentials"), "metadata_credentials"));
    auto s = std::make_shared<AWSMetadataCredentialService>();
    OSTREL_RETURN_IF_ERROR(mr.Text("iam_role", &s->RoleName));
    OSTREL_RETURN_IF_ERROR(mr.Text("aws_region", &s->RegionName));
    p->AWSMetadataCredentials = s;
  }
  if (r.Present("assume_role_credentials")) {
    OSTREL_ASSIGN_OR_RETURN(Record ar, Record::Of(r.Get("assume_role_credentials"), "assume_role_credentials"));
    auto s = std::make_shared<AWSAssumeRoleCredentialService>();
    OSTREL_RETURN_IF_ERROR(ar.Text("aws_region", &s->RegionName));
    OSTREL_RETURN_IF_ERROR(ar.Text("iam_role_arn", &s->RoleArn));
    OSTREL_RETURN_IF_ERROR(ar.Text("session_name", &s->SessionName));
    OSTREL_RETURN_IF_ERROR(ar.Text("aws_domain", &s->Domain));
    if (ar.Present("aws_signing")) {
      OSTREL_ASSIGN_OR_RETURN(s->AWSSigningPlugin, DecodeAWSRecord(ar.Get("aws_signing"), depth + 1));
    }
    p->AWSAssumeRoleCredentials = s;
  }
  if (r.Present("web_identity_credentials")) {
    OSTREL_ASSIGN_OR_RETURN(p->AWSWebIdentityCredentials, DecodeWebIdentity(r));
  }
  if (r.Present("sso_credentials")) {
    OSTREL_ASSIGN_OR_RETURN(Record sr, Record::Of(r.Get("sso_credentials"), "sso_credentials"));
    auto s = std::make_shared<AWSSSOCredentialsService>();
    OSTREL_RETURN_IF_ERROR(sr.Text("path", &s->Path));
    OSTREL_RETURN_IF_ERROR(sr.Text("cache_path", &s->SSOCachePath));
    OSTREL_RETURN_IF_ERROR(sr.Text("profile", &s->Profile));
    p->AWSSSOCredentials = s;
  }
  OSTREL_RETURN_IF_ERROR(r.Text("service", &p->AWSService));
  OSTREL_RETURN_IF_ERROR(r.Text("signature_version", &p->AWSSignatureVersion));
  return p;
}

}  // namespace

ostrel::Result<AuthPluginPtr> AWSSigningAuthPlugin::Decode(const util::Native& v) {
  OSTREL_ASSIGN_OR_RETURN(auto p, DecodeAWSRecord(v, 0));
  return AuthPluginPtr(p);
}

// The order of these lines is the priority chainCredentials follows, so moving one changes which
// credentials win when several sources would answer. The members are read without the mutex and
// must not be replaced while requests are running.
std::vector<std::shared_ptr<AWSCredentialService>> AWSSigningAuthPlugin::Sources() const {
  std::vector<std::shared_ptr<AWSCredentialService>> out;
  if (AWSEnvironmentCredentials) out.push_back(AWSEnvironmentCredentials);
  if (AWSAssumeRoleCredentials) out.push_back(AWSAssumeRoleCredentials);
  if (AWSWebIdentityCredentials) out.push_back(AWSWebIdentityCredentials);
  if (AWSProfileCredentials) out.push_back(AWSProfileCredentials);
  if (AWSMetadataCredentials) out.push_back(AWSMetadataCredentials);
  if (AWSSSOCredentials) out.push_back(AWSSSOCredentials);
  return out;
}

void AWSSigningAuthPlugin::SetLogger(logging::LoggerPtr l) {
  {
    ostrel::MutexLock lock(mu_);
    logger_ = l;
  }
  // Forwarding happens after mu_ is released, so the plugin's lock is not held during these calls.
  // The environment, profile and SSO sources take no logger.
  if (AWSMetadataCredentials) AWSMetadataCredentials->SetLogger(l);
  if (AWSAssumeRoleCredentials) AWSAssumeRoleCredentials->SetLogger(l);
  if (AWSWebIdentityCredentials) AWSWebIdentityCredentials->SetLogger(l);
}

// Returns the version settled by validateAndSetDefaults or, before that has run, the configured
// one with "4" as the default.
std::string AWSSigningAuthPlugin::signatureVersion() {
  ostrel::MutexLock l(mu_);
  if (!version_.empty()) return version_;
  return AWSSignatureVersion.empty() ? "4" : AWSSignatureVersion;
}

// Settles the effective service and version without changing the configured fields. An empty
// service becomes "ecr" for type "oci" and "s3" otherwise, and "ecr" and "oci" are accepted only
// together. service_ and version_ are written at the end, so a failed call keeps their earlier
// values.
ostrel::Status AWSSigningAuthPlugin::validateAndSetDefaults(const std::string& service_type) {
  if (Sources().empty()) {
    return ostrel::Unexpected(ostrel::Errorf("a AWS credential service must be specified when S3 signing is enabled"));
  }
  if (AWSMetadataCredentials && AWSMetadataCredentials->RegionName.empty()) {
    return ostrel::Unexpected(
        ostrel::Errorf("at least aws_region must be specified for AWS metadata credential service"));
  }
  if (AWSAssumeRoleCredentials) OSTREL_RETURN_IF_ERROR(AWSAssumeRoleCredentials->populateFromEnv());
  if (AWSWebIdentityCredentials) OSTREL_RETURN_IF_ERROR(AWSWebIdentityCredentials->populateFromEnv());
  std::string service = ostrel::ASCIILower(AWSService);
  ostrel::MutexLock l(mu_);
  if (ostrel::ASCIILower(service_type) == "oci") {
    if (service.empty()) service = "ecr";
    if (service != "ecr") {
      return ostrel::Unexpected(ostrel::Errorf("cannot use aws service %q with service type \"oci\"", service));
    }
    // The helper holds a plain pointer back to this plugin, so a shared copy of it must not
    // outlive the plugin. A repeated call replaces the helper and with it the token it holds,
    // whereas an existing kms_ is kept.
    ecr_ = std::make_shared<ECRAuthPlugin>(this);
  } else {
    if (service == "kms" && !kms_) kms_ = std::make_shared<AWSKMSSignPlugin>(this);
    if (service.empty()) service = "s3";
    if (service == "ecr") {
      return ostrel::Unexpected(ostrel::Errorf("aws service \"ecr\" must be used with service type \"oci\""));
    }
  }
  service_ = service;
  version_ = AWSSignatureVersion.empty() ? "4" : AWSSignatureVersion;
  return ostrel::OkStatus();
}

ostrel::Result<std::shared_ptr<HTTPClient>> AWSSigningAuthPlugin::NewClient(const Config& c) {
  OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
  {
    ostrel::MutexLock l(mu_);
    // Prepare compares this text with the host of each request to decide whether to sign it.
    host_ = SplitURL(c.URL).host;
    if (!logger_) logger_ = c.logger ? c.logger : logging::Get();
  }
  SetLogger(c.logger ? c.logger : logging::Get());
  OSTREL_RETURN_IF_ERROR(validateAndSetDefaults(c.Type));
  return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
}

ostrel::Result<AWSCredentials> AWSSigningAuthPlugin::chainCredentials(const ostrel::Context& ctx) {
  logging::LoggerPtr logger;
  {
    ostrel::MutexLock l(mu_);
    logger = logger_ ? logger_ : logging::Get();
  }
  std::vector<std::string> errs;
  for (const auto& s : Sources()) {
    auto c = s->credentials(ctx);
    if (c) {
      logger->Debug("awsSigningAuthPlugin:%s successful", s->TypeName());
      return c;
    }
    logger->Debug("awsSigningAuthPlugin:%s failed: %s", s->TypeName(), c.error().message());
    // A cancelled or expired context ends the chain, since the remaining sources would be asked on
    // behalf of a caller that has given up. The error is passed on as it is, so callers can still
    // recognise it with ostrel::Is.
    if (ostrel::Is(c.error(), ostrel::ErrCanceled()) || ostrel::Is(c.error(), ostrel::ErrDeadlineExceeded())) {
      return ostrel::Unexpected(c.error());
    }
    errs.push_back(c.error().message());
  }
  std::string text;
  if (errs.empty()) {
    text = "no error(s)";
  } else if (errs.size() == 1) {
    text = "1 error occurred: " + errs[0];
  } else {
    text = std::to_string(errs.size()) + " errors occurred:";
    for (const auto& e : errs) text += "\n" + e;
  }
  return ostrel::Unexpected(ostrel::Errorf("all AWS credential providers failed: %s", text));
}

// Before NewClient has run, host_ is empty and a request to a named host passes through unsigned
// with an OK status.
ostrel::Status AWSSigningAuthPlugin::Prepare(Request& req) {
  std::string host, service, version;
  logging::LoggerPtr logger;
  std::shared_ptr<ECRAuthPlugin> ecr;
  {
    ostrel::MutexLock l(mu_);
    host = host_;
    service = service_;
    version = version_.empty() ? "4" : version_;
    logger = logger_ ? logger_ : logging::Get();
    ecr = ecr_;
  }
  // Requests to other hosts (redirect targets) are never signed.
  if (SplitURL(req.URL).host != host) return ostrel::OkStatus();
  if (service == "ecr" && ecr) return ecr->Prepare(req);
  auto creds = chainCredentials(req.Ctx);
  if (!creds) return ostrel::Unexpected(ostrel::Errorf("failed to get aws credentials: %w", creds.error()));
  logger->Debug("Signing request with AWS credentials.");
  // The clock is read after the credentials have arrived, so a slow lookup does not age the time
  // stamp.
  return detail::SignAWS(req, service, version, *creds, std::chrono::system_clock::now());
}

ostrel::Result<std::string> AWSSigningAuthPlugin::SignDigest(const ostrel::Context& ctx, std::string_view digest,
                                                             const std::string& key_id, const std::string& alg) {
  std::shared_ptr<AWSKMSSignPlugin> kms;
  std::string service;
  {
    ostrel::MutexLock l(mu_);
    kms = kms_;
    // Falls back to the configured service, so digests can be signed even if NewClient has not
    // settled the service yet.
    service = service_.empty() ? ostrel::ASCIILower(AWSService) : service_;
  }
  if (service != "kms") {
    return ostrel::Unexpected(ostrel::Errorf("cannot use SignDigest with aws service %q", service));
  }
  if (!kms) {
    ostrel::MutexLock l(mu_);
    // The lock was released after the first look, so another task may have created the helper
    // meanwhile. Checking again makes both use the same one.
    if (!kms_) kms_ = std::make_shared<AWSKMSSignPlugin>(this);
    kms = kms_;
  }
  return kms->SignDigest(ctx, digest, key_id, alg);
}

}  // namespace pexo::rest
