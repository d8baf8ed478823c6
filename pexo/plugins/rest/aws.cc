#include "pexo/plugins/rest/aws.h"

#include <curl/curl.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/core/error.h"
#include "internal/core/text.h"

namespace pexo::rest {
namespace {

using util::Native;
namespace logging = plugins::logging;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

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

std::string CanonicalQuery(const std::string& q) {
  if (q.empty()) return "";
  std::vector<std::pair<std::string, std::string>> kv;
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string::npos) amp = q.size();
    std::string part = q.substr(i, amp - i);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string k = URIDecode(part.substr(0, eq)), v = eq == std::string::npos ? "" : URIDecode(part.substr(eq + 1));
      kv.emplace_back(URIEncode(k, false), URIEncode(v, false));
    }
    i = amp + 1;
  }
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (const auto& [k, v] : kv) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

class EnvironmentCredentials final : public AWSCredentialService {
 public:
  std::string TypeName() const override { return "*rest.awsEnvironmentCredentialService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context&) override {
    AWSCredentials c{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_REGION"), ""};
    if (c.AccessKey.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_ACCESS_KEY_ID set in environment"));
    if (c.SecretKey.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_SECRET_ACCESS_KEY set in environment"));
    if (c.RegionName.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_REGION set in environment"));
    c.SessionToken = Env("AWS_SESSION_TOKEN");
    if (c.SessionToken.empty()) c.SessionToken = Env("AWS_SECURITY_TOKEN");
    return c;
  }
};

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
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(ostrel::TrimSpace(line.substr(1, line.size() - 2)));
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

class ProfileCredentials final : public AWSCredentialService {
 public:
  std::string Path, Profile, RegionName;
  std::string TypeName() const override { return "*rest.awsProfileCredentialService"; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context&) override {
    std::lock_guard l(mu_);
    if (Path.empty()) Path = Env("AWS_SHARED_CREDENTIALS_FILE");
    if (Path.empty()) {
      std::string home = Env("HOME");
      if (home.empty())
        return ostrel::Unexpected(ostrel::Errorf("user home directory not found: %s", "$HOME is not defined"));
      Path = (std::filesystem::path(home) / ".aws" / "credentials").string();
    }
    auto text = detail::ReadFile(Path);
    if (!text) return ostrel::Unexpected(ostrel::Errorf("failed to read credentials file: %s", text.error().message()));
    if (Profile.empty()) Profile = Env("AWS_PROFILE");
    if (Profile.empty()) Profile = "default";
    auto ini = ParseINI(*text);
    auto sec = ini.find(Profile);
    if (sec == ini.end()) {
      return ostrel::Unexpected(
          ostrel::Errorf("failed to get profile: %s", "section '" + Profile + "' does not exist"));
    }
    AWSCredentials c;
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
    if (RegionName.empty())
      return ostrel::Unexpected(ostrel::Errorf("no AWS_REGION set in environment or configuration"));
    c.RegionName = RegionName;
    return c;
  }

 private:
  std::mutex mu_;
};

class UnavailableSource final : public AWSCredentialService {
 public:
  explicit UnavailableSource(std::string name) : name_(std::move(name)) {}
  std::string TypeName() const override { return "*rest." + name_; }
  ostrel::Result<AWSCredentials> credentials(const ostrel::Context&) override {
    return ostrel::Unexpected(ostrel::Errorf("%s credentials are not available in this engine", name_));
  }

 private:
  std::string name_;
};

}  // namespace

namespace detail {

void SignV4(Request& req, const std::string& service, const AWSCredentials& creds,
            std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[9], stamp[17];
  std::strftime(date, sizeof(date), "%Y%m%d", &tm);
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
  URLParts u = SplitURL(req.URL);
  const std::string payload_hash = SHA256Hex(req.Body.value_or(""));
  req.Headers.Set("X-Amz-Date", stamp);
  if (!creds.SessionToken.empty()) req.Headers.Set("X-Amz-Security-Token", creds.SessionToken);
  if (service == "s3" || service == "glacier") req.Headers.Set("X-Amz-Content-Sha256", payload_hash);

  std::map<std::string, std::string> headers{{"host", u.host}};
  for (const auto& [k, v] : req.Headers.fields()) {
    std::string name = ostrel::ASCIILower(k);
    if (name.rfind("x-amz-", 0) == 0 || name == "content-type") {
      std::string value(ostrel::TrimSpace(v));
      auto it = headers.find(name);
      headers[name] = it == headers.end() ? value : it->second + "," + value;
    }
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + k;
  }
  std::string path = URIEncode(URIDecode(u.path), true);
  if (service != "s3") path = URIEncode(path, true);  // other services encode the path twice
  const std::string canonical = req.Method + "\n" + path + "\n" + CanonicalQuery(u.query) + "\n" + canonical_headers +
                                "\n" + signed_headers + "\n" + payload_hash;
  const std::string scope = std::string(date) + "/" + creds.RegionName + "/" + service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" + SHA256Hex(canonical);
  std::string key = HMAC256("AWS4" + creds.SecretKey, date);
  key = HMAC256(key, creds.RegionName);
  key = HMAC256(key, service);
  key = HMAC256(key, "aws4_request");
  req.Headers.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKey + "/" + scope + ", SignedHeaders=" +
                                       signed_headers + ", Signature=" + Hex(HMAC256(key, to_sign)));
}

}  // namespace detail

ostrel::Result<AuthPluginPtr> AWSSigningAuthPlugin::Decode(const util::Native& v) {
  if (!v.is_map() || v.map() == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into credentials.s3_signing of type object"));
  }
  auto p = std::make_shared<AWSSigningAuthPlugin>();
  const util::NativeMap& m = *v.map();
  auto present = [&](const char* k) {
    const Native* x = m.FindField(k);
    return x != nullptr && !x->is_null();
  };
  auto text = [&](const util::NativeMap& mm, const char* k) {
    const Native* x = mm.FindField(k);
    return x != nullptr && x->is_string() ? x->text() : std::string();
  };
  if (present("environment_credentials")) p->Sources.push_back(std::make_shared<EnvironmentCredentials>());
  if (present("assume_role_credentials")) {
    p->Sources.push_back(std::make_shared<UnavailableSource>("awsAssumeRoleCredentialService"));
  }
  if (present("web_identity_credentials")) {
    p->Sources.push_back(std::make_shared<UnavailableSource>("awsWebIdentityCredentialService"));
  }
  if (present("profile_credentials")) {
    auto prof = std::make_shared<ProfileCredentials>();
    if (const Native* pc = m.FindField("profile_credentials"); pc->is_map() && pc->map() != nullptr) {
      prof->Path = text(*pc->map(), "path");
      prof->Profile = text(*pc->map(), "profile");
      prof->RegionName = text(*pc->map(), "aws_region");
    }
    p->Sources.push_back(prof);
  }
  if (present("metadata_credentials")) {
    const Native* mc = m.FindField("metadata_credentials");
    if (!mc->is_map() || mc->map() == nullptr || text(*mc->map(), "aws_region").empty()) {
      p->Sources.push_back(nullptr);  // refused by NewClient
    } else {
      p->Sources.push_back(std::make_shared<UnavailableSource>("awsMetadataCredentialService"));
    }
  }
  if (present("sso_credentials")) p->Sources.push_back(std::make_shared<UnavailableSource>("awsSSOCredentialsService"));
  p->AWSService = text(m, "service");
  p->AWSSignatureVersion = text(m, "signature_version");
  return AuthPluginPtr(p);
}

ostrel::Result<std::shared_ptr<HTTPClient>> AWSSigningAuthPlugin::NewClient(const Config& c) {
  OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
  std::string host = SplitURL(c.URL).host;
  if (Sources.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("a AWS credential service must be specified when S3 signing is enabled"));
  }
  for (const auto& s : Sources) {
    if (s == nullptr) {
      return ostrel::Unexpected(
          ostrel::Errorf("at least aws_region must be specified for AWS metadata credential service"));
    }
  }
  std::string service = ostrel::ASCIILower(AWSService);
  if (c.Type == "oci") {
    if (!service.empty() && service != "ecr") {
      return ostrel::Unexpected(ostrel::Errorf("cannot use aws service %q with service type \"oci\"", service));
    }
    return ostrel::Unexpected(ostrel::Errorf("ECR authorization tokens are not available in this engine"));
  }
  if (service == "ecr") {
    return ostrel::Unexpected(ostrel::Errorf("aws service \"ecr\" must be used with service type \"oci\""));
  }
  if (service.empty()) service = "s3";
  std::string version = AWSSignatureVersion.empty() ? "4" : AWSSignatureVersion;
  if (version == "4a")
    return ostrel::Unexpected(ostrel::Errorf("signature version 4a is not available in this engine"));
  {
    std::lock_guard l(mu_);
    host_ = host;
    service_ = service;
    version_ = version;
    logger_ = c.logger ? c.logger : logging::Get();
  }
  return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
}

ostrel::Result<AWSCredentials> AWSSigningAuthPlugin::chainCredentials(const ostrel::Context& ctx) {
  logging::LoggerPtr logger;
  {
    std::lock_guard l(mu_);
    logger = logger_ ? logger_ : logging::Get();
  }
  std::vector<std::string> errs;
  for (const auto& s : Sources) {
    auto c = s->credentials(ctx);
    if (c) {
      logger->Debug("awsSigningAuthPlugin:%s successful", s->TypeName());
      return c;
    }
    logger->Debug("awsSigningAuthPlugin:%s failed: %s", s->TypeName(), c.error().message());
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

ostrel::Status AWSSigningAuthPlugin::Prepare(Request& req) {
  std::string host, service;
  logging::LoggerPtr logger;
  {
    std::lock_guard l(mu_);
    host = host_;
    service = service_;
    logger = logger_ ? logger_ : logging::Get();
  }
  // Requests to other hosts (redirect targets) are never signed.
  if (SplitURL(req.URL).host != host) return ostrel::OkStatus();
  auto creds = chainCredentials(req.Ctx);
  if (!creds) return ostrel::Unexpected(ostrel::Wrap(creds.error(), "failed to get aws credentials"));
  logger->Debug("Signing request with AWS credentials.");
  detail::SignV4(req, service, *creds, std::chrono::system_clock::now());
  return ostrel::OkStatus();
}

}  // namespace pexo::rest
