// The remote AWS credential sources (metadata service, STS, IAM Identity Center), ECR authorization
// tokens and KMS digest signing.

#include <expat.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "pexo/config/version.h"
#include "pexo/plugins/rest/aws.h"
#include "pexo/plugins/rest/fetch.h"
#include "pexo/util/json.h"

namespace pexo::rest {
namespace {

using util::Native;
namespace logging = plugins::logging;
using Clock = std::chrono::system_clock;

using detail::Env;
using detail::kMaxAnswerBytes;
using detail::Member;
using detail::TextMember;

// Credentials and ECR tokens are replaced this long before they expire, so a request signed with
// them does not run out on its way. With an expiry of 12:00, the Fresh test still passes at 11:54
// and fails from 11:55 on.
constexpr auto kRefreshMargin = std::chrono::minutes(5);
// Bounds a whole refresh, not a single call: where a refresh makes two requests under one
// TimeBound, they share these ten seconds.
constexpr auto kServiceTimeout = std::chrono::seconds(10);
// Counts open elements including the root, so the 65th nested start tag makes XMLElementTexts
// refuse the document.
constexpr int kMaxXMLDepth = 64;

// Guards the object behind Endpoints(). A function-local static is built on first use, so it also
// works when called during the start-up of other static objects.
ostrel::Mutex& EndpointsMu() {
  static ostrel::Mutex mu;
  return mu;
}
// Hands out a plain reference, so callers must hold EndpointsMu() for as long as they use it. The
// helpers below copy what they need and let the lock go.
AWSEndpoints& Endpoints() {
  static AWSEndpoints e;
  return e;
}

// A variable that is set but empty counts as present here, unlike the tests elsewhere that check
// Env(...) for an empty result.
bool HasEnv(const char* name) { return std::getenv(name) != nullptr; }

// Keys in ascending order, as the form encoder writes them.
std::string Form(std::map<std::string, std::string> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // The separator depends on `out` being empty, so only the first pair goes without it: {a: 1,
    // b: 2} becomes a=1&b=2.
    out += (out.empty() ? "" : "&") + detail::FormEscape(k) + "=" + detail::FormEscape(v);
  }
  return out;
}

// An override replaces the whole base URL, scheme and host included, and callers append the path
// to it. They build `fallback`, often with DefaultDomain(), before this body runs, so the two
// never hold EndpointsMu() at once.
std::string Override(const char* service, const std::string& fallback) {
  ostrel::MutexLock l(EndpointsMu());
  auto it = Endpoints().Overrides.find(service);
  return it == Endpoints().Overrides.end() ? fallback : it->second;
}

std::string DefaultDomain() {
  ostrel::MutexLock l(EndpointsMu());
  return Endpoints().DefaultDomain;
}

std::shared_ptr<HTTPClient> ServiceClient(int64_t timeout_s) {
  return DefaultRoundTripperClient(TLSConfig{}, timeout_s);
}

// Either variable is enough. The answer decides both where credentials are fetched and whether a
// session token is asked for first.
bool IsContainer() {
  return HasEnv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") || HasEnv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
}

// The credentials of an STS answer below `result` ("AssumeRoleResult" or
// "AssumeRoleWithWebIdentityResult").
ostrel::Result<std::pair<AWSCredentials, Clock::time_point>> ParseSTSAnswer(const std::string& body,
                                                                            const std::string& result) {
  auto fail = [](const ostrel::Error& e) {
    return ostrel::Unexpected(ostrel::Errorf("failed to parse credential response from STS service: %w", e));
  };
  auto texts = detail::XMLElementTexts(body);
  if (!texts) return fail(texts.error());
  // XMLElementTexts leaves the root element out of its keys, so the access key of an AssumeRole
  // answer is found under "AssumeRoleResult/Credentials/AccessKeyId".
  const std::string prefix = result + "/Credentials/";
  auto get = [&](const char* k) {
    auto it = texts->find(prefix + k);
    // A missing element reads as empty text. The key check and the time parser below turn that
    // into an error; a missing session token passes through as empty.
    return it == texts->end() ? std::string() : it->second;
  };
  // The third field is the region, which the answer does not carry; RefreshFromSTS fills it in.
  AWSCredentials c{get("AccessKeyId"), get("SecretAccessKey"), "", get("SessionToken")};
  if (c.AccessKey.empty() || c.SecretKey.empty()) return fail(ostrel::Errorf("no credentials in the answer"));
  auto exp = detail::ParseRFC3339(get("Expiration"));
  if (!exp) return fail(exp.error());
  return std::make_pair(c, *exp);
}

// A role's credentials from STS, kept in `cache` with the region set: one `action` call whose form
// holds the action, the session name, the role, `extra` and the version, within kServiceTimeout of
// `ctx`. `sign`, when given, signs the request first (with the bounded context).
struct STSRole {
  // Callers fill this by position, and as all four are strings a swapped pair would still compile.
  // Keep the order of domain, region, session and role.
  std::string Domain, Region, Session, Arn;
};
ostrel::Status RefreshFromSTS(const ostrel::Context& ctx, const std::string& action, const STSRole& role,
                              std::map<std::string, std::string> extra,
                              const std::function<ostrel::Status(const ostrel::Context&, Request&)>& sign,
                              const logging::LoggerPtr& logger, CachedAWSCredentials& cache) {
  // Signing may itself fetch credentials over the network, and that time counts too: if it takes
  // seven seconds, three are left for the STS call. The bound must stay alive until the request is
  // done, since the request uses its context.
  detail::TimeBound bound(ctx, kServiceTimeout);
  Request req;
  req.Method = "POST";
  req.URL = detail::STSURL(role.Domain, role.Region) + "/";
  req.Ctx = bound.ctx();
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // These assignments come after the caller's entries are in the map, so they win over entries of
  // the same name in `extra`.
  extra["Action"] = action;
  extra["RoleSessionName"] = role.Session.empty() ? "pexo-engine" : role.Session;
  extra["RoleArn"] = role.Arn;
  extra["Version"] = "2011-06-15";
  // The body must be complete before `sign` runs, because an AWS signature covers a hash of it; a
  // later change would make the signature wrong.
  req.Body = Form(std::move(extra));
  // Web identity passes no signer, since the token in the form proves who is calling.
  if (sign) OSTREL_RETURN_IF_ERROR(sign(bound.ctx(), req));
  OSTREL_ASSIGN_OR_RETURN(std::string body, detail::DoAWSRequest(*ServiceClient(0), req, "STS", logger));
  // STS names the result element after the action, so "AssumeRole" is looked up as
  // "AssumeRoleResult".
  OSTREL_ASSIGN_OR_RETURN(auto got, ParseSTSAnswer(body, action + "Result"));
  got.first.RegionName = role.Region;
  // Reached only when every step has worked. After a failure the cache keeps its old content, and
  // as that is not fresh the next call tries again.
  cache.Store(got.first, got.second);
  return ostrel::OkStatus();
}

}  // namespace

// Returns a copy, so a caller that builds several URLs from it sees one consistent set even if
// SetAWSEndpoints runs in between.
AWSEndpoints GetAWSEndpoints() {
  ostrel::MutexLock l(EndpointsMu());
  return Endpoints();
}
// Replaces the whole set, overrides included. To change one field, start from GetAWSEndpoints();
// URLs that are already built stay as they are.
void SetAWSEndpoints(AWSEndpoints e) {
  ostrel::MutexLock l(EndpointsMu());
  Endpoints() = std::move(e);
}

// The comparison is strict: credentials with exactly the margin left are already stale. The cache
// has no lock of its own, so the owning service's mutex must be held here and in Store.
bool CachedAWSCredentials::Fresh(Clock::time_point now) const { return now + kRefreshMargin < expiration; }
void CachedAWSCredentials::Store(AWSCredentials c, Clock::time_point expires) {
  creds = std::move(c);
  expiration = expires;
}

namespace detail {

std::string STSURL(const std::string& domain, const std::string& region) {
  std::string d = domain.empty() ? DefaultDomain() : ostrel::ASCIILower(domain);
  std::string url = region.empty() ? "https://sts." + d : "https://sts." + ostrel::ASCIILower(region) + "." + d;
  return Override("sts", url);
}

// Turns one round trip into either the body of a 200 answer or an error that starts with `what`.
// It neither retries nor signs, so the request must be complete when it gets here.
ostrel::Result<std::string> DoAWSRequest(const HTTPClient& client, const Request& req, const std::string& what,
                                         const logging::LoggerPtr& logger) {
  // The size limit makes an oversized answer fail the round trip; the branch below reports that as
  // a body that could not be read rather than as a failed request.
  auto resp = client.RoundTrip(req, RoundTripOptions{kMaxAnswerBytes});
  if (!resp) {
    if (ostrel::Is(resp.error(), ErrBodyTooLarge())) {
      return ostrel::Unexpected(ostrel::Errorf("%s HTTP response body could not be read: %w", what, resp.error()));
    }
    return ostrel::Unexpected(ostrel::Errorf("%s HTTP request failed: %w", what, resp.error()));
  }
  // The level is checked first so that the header map is not built when nobody will see it. Values
  // of masked headers are replaced before they reach the log.
  if (logger->Enabled(logging::Level::kDebug)) {
    util::NativeMap headers;
    for (const auto& [k, v] : resp->Headers.fields())
      headers.Set(k, Native::String(IsMaskedHeader(k) ? "REDACTED" : v));
    logger
        ->WithFields({{"url", Native::String(req.URL)},
                      {"status", Native::String(resp->Status)},
                      {"headers", Native::Map(std::move(headers))}})
        ->Debug("Received response from %s service.", what);
  }
  // Only 200 counts as success; other 2xx answers are errors as well.
  if (resp->StatusCode != 200) {
    logger->Debug("Error response with response body: %s", resp->Body);
    return ostrel::Unexpected(ostrel::Errorf("%s HTTP request returned unexpected status: %s", what, resp->Status));
  }
  // The body is a member of `resp`, which the language does not move from by itself on return; the
  // explicit move avoids copying it.
  return std::move(resp->Body);
}

// Flattens a document into a map from element path, without the root, to trimmed text: <R><A><B> x
// </B></A></R> gives "A/B" = "x" and "A" = "".
ostrel::Result<std::map<std::string, std::string>> XMLElementTexts(std::string_view xml) {
  // Expat takes plain C function pointers, so the handlers cannot capture anything and reach this
  // state through the user-data pointer. It is declared before the parser and so outlives it.
  struct State {
    std::vector<std::string> path;
    std::map<std::string, std::string> out;
    std::string text;
    bool tooDeep = false;
  } st;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return ostrel::Unexpected(ostrel::Errorf("XML parser could not be created"));
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(
      parser.get(),
      [](void* d, const XML_Char* name, const XML_Char**) {
        auto* s = static_cast<State*>(d);
        // The element is not pushed, and from then on the end handler does nothing, so `path`
        // cannot fall out of step with the tags. Parsing runs on to the end, and the flag is
        // looked at afterwards.
        if (s->path.size() >= kMaxXMLDepth) {
          s->tooDeep = true;
          return;
        }
        s->path.emplace_back(name);
        // Text collected before a child element is dropped here, and the end handler clears it
        // again. For <A>x<B>y</B>z</A> below the root, B gets "y" and A gets only "z".
        s->text.clear();
      },
      [](void* d, const XML_Char*) {
        auto* s = static_cast<State*>(d);
        if (s->tooDeep || s->path.empty()) return;
        if (s->path.size() > 1) {
          std::string key;
          // Index 0 is the root, so the key starts at index 1: the path R, A, B gives "A/B".
          for (size_t i = 1; i < s->path.size(); ++i) key += (i > 1 ? "/" : "") + s->path[i];
          // emplace does not overwrite, so when a path occurs more than once the first element to
          // close wins.
          s->out.emplace(key, std::string(ostrel::TrimSpace(s->text)));
        }
        s->path.pop_back();
        s->text.clear();
      });
  // Expat may deliver the text of one element in several pieces, without a terminating null, so
  // each piece is appended by its length.
  XML_SetCharacterDataHandler(parser.get(), [](void* d, const XML_Char* text, int len) {
    static_cast<State*>(d)->text.append(text, static_cast<size_t>(len));
  });
  // Documents with a type declaration (and with it entity definitions) are not STS answers.
  XML_SetStartDoctypeDeclHandler(parser.get(), [](void* d, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<State*>(d)->tooDeep = true;
  });
  // The final 1 marks this as the last piece of input, which makes a document that ends with open
  // elements a syntax error.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_ERROR) {
    return ostrel::Unexpected(ostrel::Errorf("XML syntax error on line %d: %s",
                                             static_cast<int64_t>(XML_GetCurrentLineNumber(parser.get())),
                                             std::string(XML_ErrorString(XML_GetErrorCode(parser.get())))));
  }
  if (st.tooDeep) return ostrel::Unexpected(ostrel::Errorf("XML document not accepted: too deep or with a DTD"));
  return st.out;
}

ostrel::Result<Clock::time_point> ParseRFC3339(std::string_view s) {
  const auto t = ostrel::timetext::ParseRFC3339(s);
  if (!t) return ostrel::Unexpected(ostrel::Errorf("parsing time %q: not an RFC 3339 time", std::string(s)));
  // from_time_t takes whole seconds, so the fraction is added apart. The cast is needed where the
  // clock ticks more coarsely than a nanosecond: with microsecond ticks, 123456789 ns becomes
  // 123456 µs.
  return Clock::from_time_t(static_cast<std::time_t>(t->seconds)) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t->nanos));
}

}  // namespace detail

// ---- metadata service ----

void AWSMetadataCredentialService::SetLogger(logging::LoggerPtr l) {
  // The same mutex is held during a refresh, so the logger cannot change halfway through one; the
  // price is that this call waits for a running refresh.
  ostrel::MutexLock lock(mu_);
  logger_ = std::move(l);
}

// Must be called with mu_ held, as credentials() does, since it reads logger_ and both reads and
// writes cache_. The cache is written in the last step only, so an error on the way leaves it
// unchanged.
ostrel::Status AWSMetadataCredentialService::refreshFromService(const ostrel::Context& ctx) {
  logging::LoggerPtr logger = logger_ ? logger_ : logging::Get();
  if (cache_.Fresh(Clock::now())) {
    logger->Debug("Credentials previously obtained from metadata service still valid.");
    return ostrel::OkStatus();
  }
  logger->Debug("Obtaining credentials from metadata service.");
  // One snapshot serves both the session token URL and the credentials URL, so they point to the
  // same service.
  const AWSEndpoints ep = GetAWSEndpoints();
  std::string url;
  // A configured role takes precedence over the container variables when the URL is chosen.
  if (!RoleName.empty()) {
    url = ep.MetadataURL + "/latest/meta-data/iam/security-credentials/" + RoleName;
  } else if (IsContainer()) {
    // If both variables are set, the relative one wins. It is appended to the container base URL,
    // while the full one is used as it stands.
    url = HasEnv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")
              ? ep.ContainerURL + Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")
              : Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  } else {
    return ostrel::Unexpected(ostrel::Errorf("metadata endpoint cannot be determined from settings and environment"));
  }
  // One limit for the optional session token request and the credentials request together.
  detail::TimeBound bound(ctx, kServiceTimeout);
  const ostrel::Context& tctx = bound.ctx();
  auto client = ServiceClient(0);
  Request req;
  req.Method = "GET";
  req.URL = url;
  req.Ctx = tctx;
  if (HasEnv("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    std::string token;
    // The file wins over the variable. It is read again on each refresh, so a token that was
    // replaced on disk is picked up without a restart.
    if (HasEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      auto t = detail::ReadFile(Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"));
      if (!t) {
        return ostrel::Unexpected(
            ostrel::Errorf("failed to read ECS metadata authorization token from file: %w", t.error()));
      }
      token = *t;
    } else if (HasEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
      token = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    } else {
      return ostrel::Unexpected(ostrel::Errorf("unable to get ECS metadata authorization token"));
    }
    req.Headers.Set("Authorization", token);
  }
  if (!IsContainer()) {
    // Instance metadata service version 2: a session token first.
    Request treq;
    treq.Method = "PUT";
    treq.URL = ep.MetadataURL + "/latest/api/token";
    treq.Ctx = tctx;
    treq.Body = "";
    // The token is used once, for the request that follows, and is not kept, so a lifetime of 60
    // seconds is enough.
    treq.Headers.Set("X-aws-ec2-metadata-token-ttl-seconds", "60");
    OSTREL_ASSIGN_OR_RETURN(std::string token, detail::DoAWSRequest(*client, treq, "metadata token", logger));
    req.Headers.Set("X-aws-ec2-metadata-token", token);
  }
  OSTREL_ASSIGN_OR_RETURN(std::string body, detail::DoAWSRequest(*client, req, "metadata", logger));
  Native doc;
  if (auto st = util::UnmarshalJSON(body, &doc); !st || !doc.is_map()) {
    // Valid JSON that is not an object, such as a list, leaves no parser error to wrap, so a cause
    // is made up for it.
    ostrel::Error cause = st ? ostrel::Errorf("not a JSON object") : st.error();
    return ostrel::Unexpected(ostrel::Errorf("failed to parse credential response from metadata service: %w", cause));
  }
  // The status member is tested only on the named-role path; an answer from a container endpoint
  // is read without it.
  if (!RoleName.empty() && TextMember(doc, "Code") != "Success") {
    return ostrel::Unexpected(ostrel::Errorf("metadata service query did not succeed: %s", TextMember(doc, "Code")));
  }
  auto exp = detail::ParseRFC3339(TextMember(doc, "Expiration"));
  if (!exp) {
    return ostrel::Unexpected(
        ostrel::Errorf("failed to parse credential response from metadata service: %w", exp.error()));
  }
  // The answer has no region, so the configured one is stored with the keys. The session token is
  // called "Token" here, not "SessionToken" as in STS answers.
  cache_.Store(AWSCredentials{TextMember(doc, "AccessKeyId"), TextMember(doc, "SecretAccessKey"), RegionName,
                              TextMember(doc, "Token")},
               *exp);
  return ostrel::OkStatus();
}

// mu_ is held across the network call. Callers that arrive meanwhile wait, then find the cache
// fresh, so a stale cache leads to one refresh instead of one per caller.
ostrel::Result<AWSCredentials> AWSMetadataCredentialService::credentials(const ostrel::Context& ctx) {
  ostrel::MutexLock l(mu_);
  OSTREL_RETURN_IF_ERROR(refreshFromService(ctx));
  return cache_.creds;
}

// ---- web identity ----

void AWSWebIdentityCredentialService::SetLogger(logging::LoggerPtr l) {
  ostrel::MutexLock lock(mu_);
  logger_ = std::move(l);
}

ostrel::Status AWSWebIdentityCredentialService::populateFromEnv() {
  ostrel::MutexLock l(mu_);
  // The role and the token file are taken from the environment even if they were set before, while
  // domain and region below keep a configured value. On an error, the fields already assigned stay
  // assigned.
  RoleArn = Env("AWS_ROLE_ARN");
  if (RoleArn.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_ROLE_ARN set in environment"));
  WebIdentityTokenFile = Env("AWS_WEB_IDENTITY_TOKEN_FILE");
  if (WebIdentityTokenFile.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("no AWS_WEB_IDENTITY_TOKEN_FILE set in environment"));
  }
  // The domain may stay empty; STSURL then uses the default domain. The region has no such
  // fallback and is required.
  if (Domain.empty()) Domain = Env("AWS_DOMAIN");
  if (RegionName.empty()) RegionName = Env("AWS_REGION");
  if (RegionName.empty())
    return ostrel::Unexpected(ostrel::Errorf("no AWS_REGION set in environment or configuration"));
  return ostrel::OkStatus();
}

ostrel::Status AWSWebIdentityCredentialService::refreshFromService(const ostrel::Context& ctx) {
  logging::LoggerPtr logger = logger_ ? logger_ : logging::Get();
  if (cache_.Fresh(Clock::now())) {
    logger->Debug("Credentials previously obtained from sts service still valid.");
    return ostrel::OkStatus();
  }
  logger->Debug("Obtaining credentials from sts for role %s.", RoleArn);
  // Read on each refresh instead of being kept, because web identity tokens are short-lived and
  // whoever issues them replaces the file.
  auto token = detail::ReadFile(WebIdentityTokenFile);
  if (!token)
    return ostrel::Unexpected(ostrel::Errorf("unable to read web token for sts HTTP request: %w", token.error()));
  return RefreshFromSTS(ctx, "AssumeRoleWithWebIdentity", {Domain, RegionName, SessionName, RoleArn},
                        {{"WebIdentityToken", *token}}, nullptr, logger, cache_);
}

ostrel::Result<AWSCredentials> AWSWebIdentityCredentialService::credentials(const ostrel::Context& ctx) {
  ostrel::MutexLock l(mu_);
  OSTREL_RETURN_IF_ERROR(refreshFromService(ctx));
  return cache_.creds;
}

// ---- assume role ----

void AWSAssumeRoleCredentialService::SetLogger(logging::LoggerPtr l) {
  {
    // The inner block releases mu_ before the nested plugin is called, so no lock is held while
    // that plugin sets its own logger. The logger is copied here because it is moved from
    // afterwards.
    ostrel::MutexLock lock(mu_);
    logger_ = l;
  }
  if (AWSSigningPlugin) AWSSigningPlugin->SetLogger(std::move(l));
}

// Completes the nested signing plugin first, then this service's own fields, and fills only what
// is empty, so configuration wins over the environment. It stops at the first missing value and
// keeps what it has filled so far.
ostrel::Status AWSAssumeRoleCredentialService::populateFromEnv() {
  ostrel::MutexLock l(mu_);
  auto region_missing = [] {
    return ostrel::Unexpected(ostrel::Errorf("no AWS_REGION set in environment or configuration"));
  };
  if (!AWSSigningPlugin) {
    return ostrel::Unexpected(
        ostrel::Errorf("a AWS signing plugin must be specified when AssumeRole credential provider is enabled"));
  }
  AWSSigningAuthPlugin& nested = *AWSSigningPlugin;
  // signingCredentials depends on this check: its last branch uses the metadata source without
  // testing it.
  if (!nested.AWSEnvironmentCredentials && !nested.AWSProfileCredentials && !nested.AWSMetadataCredentials &&
      !nested.AWSWebIdentityCredentials) {
    return ostrel::Unexpected(ostrel::Errorf("unsupported AWS signing plugin with AssumeRole credential provider"));
  }
  if (auto& m = nested.AWSMetadataCredentials; m && m->RegionName.empty()) {
    m->RegionName = Env("AWS_REGION");
    if (m->RegionName.empty()) return region_missing();
  }
  if (auto& w = nested.AWSWebIdentityCredentials; w) {
    if (w->RegionName.empty()) w->RegionName = Env("AWS_REGION");
    if (w->RegionName.empty()) return region_missing();
    if (w->WebIdentityTokenFile.empty()) w->WebIdentityTokenFile = Env("AWS_WEB_IDENTITY_TOKEN_FILE");
    if (w->WebIdentityTokenFile.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("no AWS_WEB_IDENTITY_TOKEN_FILE set in environment or configuration"));
    }
    // AWS_ROLE_ARN is not consulted here, because it supplies the outer role further down. The
    // nested role, which is used to sign, has to come from configuration.
    if (w->RoleArn.empty()) {
      return ostrel::Unexpected(
          ostrel::Errorf("RoleArn must be set in configuration for AWS Web Identity signing plugin"));
    }
    if (w->Domain.empty()) w->Domain = Env("AWS_DOMAIN");
  }
  if (nested.AWSSignatureVersion.empty()) nested.AWSSignatureVersion = "4";
  if (Domain.empty()) Domain = Env("AWS_DOMAIN");
  if (RegionName.empty()) RegionName = Env("AWS_REGION");
  if (RegionName.empty()) return region_missing();
  if (RoleArn.empty()) RoleArn = Env("AWS_ROLE_ARN");
  if (RoleArn.empty()) return ostrel::Unexpected(ostrel::Errorf("no AWS_ROLE_ARN set in environment or configuration"));
  return ostrel::OkStatus();
}

// Uses the first configured source in the order environment, profile, web identity, metadata.
// AWSSigningPlugin must be set and must hold at least one of the four.
ostrel::Result<AWSCredentials> AWSAssumeRoleCredentialService::signingCredentials(const ostrel::Context& ctx) {
  AWSSigningAuthPlugin& nested = *AWSSigningPlugin;
  if (nested.AWSEnvironmentCredentials) return nested.AWSEnvironmentCredentials->credentials(ctx);
  if (nested.AWSProfileCredentials) return nested.AWSProfileCredentials->credentials(ctx);
  if (nested.AWSWebIdentityCredentials) return nested.AWSWebIdentityCredentials->credentials(ctx);
  return nested.AWSMetadataCredentials->credentials(ctx);
}

ostrel::Status AWSAssumeRoleCredentialService::refreshFromService(const ostrel::Context& ctx) {
  logging::LoggerPtr logger = logger_ ? logger_ : logging::Get();
  if (cache_.Fresh(Clock::now())) {
    logger->Debug("Credentials previously obtained from sts service still valid.");
    return ostrel::OkStatus();
  }
  logger->Debug("Obtaining credentials from sts for role %s.", RoleArn);
  // Checked only once the cache is stale, since credentials that are still fresh need no signing.
  if (!AWSSigningPlugin) {
    return ostrel::Unexpected(
        ostrel::Errorf("a AWS signing plugin must be specified when AssumeRole credential provider is enabled"));
  }
  // Runs inside RefreshFromSTS while mu_ is held, so it must not call this object's credentials()
  // or SetLogger(). It passes on the bounded context, so the nested fetch cannot outlast the
  // refresh.
  auto sign = [this](const ostrel::Context& tctx, Request& req) -> ostrel::Status {
    OSTREL_ASSIGN_OR_RETURN(AWSCredentials signing, signingCredentials(tctx));
    // The time is read after the signing credentials have arrived, so a slow fetch does not age
    // the signature.
    return detail::SignAWS(req, "sts", AWSSigningPlugin->AWSSignatureVersion, signing, Clock::now());
  };
  return RefreshFromSTS(ctx, "AssumeRole", {Domain, RegionName, SessionName, RoleArn}, {}, sign, logger, cache_);
}

ostrel::Result<AWSCredentials> AWSAssumeRoleCredentialService::credentials(const ostrel::Context& ctx) {
  ostrel::MutexLock l(mu_);
  OSTREL_RETURN_IF_ERROR(refreshFromService(ctx));
  return cache_.creds;
}

// ---- IAM Identity Center (SSO) ----

namespace {

std::string HomeDir() { return Env("HOME"); }

// Used to name the token cache file, not to protect anything. The 20 digest bytes become 40 hex
// digits.
std::string SHA1Hex(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) ostrel::AppendHexByte(out, c);
  return out;
}

// On success the value is always a JSON object, so callers can go straight to its members. The
// limit hangs on a background context, so the ten seconds are counted per request and do not
// depend on the caller's context.
ostrel::Result<Native> SendJSON(Request req, const char* what) {
  auto resp = detail::FetchWithin(std::move(req), ostrel::Context::Background(), kServiceTimeout);
  if (!resp) return ostrel::Unexpected(ostrel::Errorf("failed to do request: %v", resp.error()));
  // An error answer must not replace the tokens or credentials held.
  if (resp->StatusCode != 200) {
    return ostrel::Unexpected(ostrel::Errorf("%s returned unexpected status: %s", what, resp->Status));
  }
  Native v;
  if (auto st = util::UnmarshalJSON(resp->Body, &v); !st) {
    return ostrel::Unexpected(ostrel::Errorf("failed to decode response: %v", st.error()));
  }
  if (!v.is_map()) return ostrel::Unexpected(ostrel::Errorf("failed to decode response: %s", "not a JSON object"));
  return v;
}

}  // namespace

ostrel::Status AWSSSOCredentialsService::loadSession() {
  if (Path.empty()) Path = Env("AWS_CONFIG_FILE");
  if (Path.empty()) {
    if (HomeDir().empty()) {
      return ostrel::Unexpected(
          ostrel::Errorf("failed to get config path: %w",
                         ostrel::Errorf("user home directory not found: %s", "$HOME is not defined")));
    }
    Path = (std::filesystem::path(HomeDir()) / ".aws" / "config").string();
  }
  auto text = detail::ReadFile(Path);
  if (!text) return ostrel::Unexpected(ostrel::Errorf("failed to load config file: %w", text.error()));
  auto ini = detail::ParseINI(*text);
  // Section names carry their kind as a prefix: profile "dev" is looked up as "profile dev", and
  // its session "corp" as "sso-session corp".
  auto prof = ini.find("profile " + Profile);
  if (prof == ini.end()) return ostrel::Unexpected(ostrel::Errorf("failed to find profile %s", Profile));
  std::map<std::string, std::string> v;
  // All four keys are required, and the error names the first one missing in this order. A key
  // that is present with an empty value passes.
  for (const char* key : {"sso_account_id", "region", "sso_role_name", "sso_session"}) {
    auto it = prof->second.find(key);
    if (it == prof->second.end()) {
      return ostrel::Unexpected(ostrel::Errorf("failed to find %s key in profile %s", key, Profile));
    }
    v[key] = it->second;
  }
  auto sess = ini.find("sso-session " + v["sso_session"]);
  if (sess == ini.end()) return ostrel::Unexpected(ostrel::Errorf("failed to find sso-session %s", v["sso_session"]));
  auto start = sess->second.find("sso_start_url");
  if (start == sess->second.end()) {
    return ostrel::Unexpected(ostrel::Errorf("failed to find sso_start_url key in sso-session %s", v["sso_session"]));
  }
  Session s;
  s.StartUrl = start->second;
  s.Region = v["region"];
  s.Name = v["sso_session"];
  s.AccountID = v["sso_account_id"];
  s.RoleName = v["sso_role_name"];
  // Assigned only once everything has been found, so on an error session_ stays as it was and
  // credentials() will run init() again.
  session_ = std::move(s);
  return ostrel::OkStatus();
}

ostrel::Status AWSSSOCredentialsService::loadSSOCredentials() {
  if (SSOCachePath.empty()) {
    if (HomeDir().empty()) {
      return ostrel::Unexpected(
          ostrel::Errorf("failed to get sso cache path: %w",
                         ostrel::Errorf("user home directory not found: %s", "$HOME is not defined")));
    }
    SSOCachePath = (std::filesystem::path(HomeDir()) / ".aws" / "sso" / "cache").string();
  }
  // loadSession must have succeeded before, because session_ is used without a test.
  Session& s = *session_;
  const std::string file =
      (std::filesystem::path(SSOCachePath) / (SHA1Hex(s.Name.empty() ? s.StartUrl : s.Name) + ".json")).string();
  auto text = detail::ReadFile(file);
  if (!text) return ostrel::Unexpected(ostrel::Errorf("failed to load cache file: %v", text.error()));
  Native doc;
  auto fail = [](const ostrel::Error& e) {
    return ostrel::Unexpected(ostrel::Errorf("failed to unmarshal cache file: %v", e));
  };
  if (auto st = util::UnmarshalJSON(*text, &doc); !st) return fail(st.error());
  if (!doc.is_map() || doc.map() == nullptr) return fail(ostrel::Errorf("not a JSON object"));
  // Works on a copy that starts with the values from the config file. Members that are absent or
  // null in the cache file keep them, and a bad member further on leaves the real session
  // untouched.
  Session next = s;
  for (auto [key, field] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"startUrl", &next.StartUrl},
                                                                   {"region", &next.Region},
                                                                   {"accessToken", &next.AccessToken},
                                                                   {"refreshToken", &next.RefreshToken},
                                                                   {"clientId", &next.ClientId},
                                                                   {"clientSecret", &next.ClientSecret}}) {
    const Native* m = doc.map()->FindField(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return fail(ostrel::Errorf("member %s is not a string", key));
    *field = m->text();
  }
  // Times that are absent keep the value from the copy; one that is present has to parse, or the
  // whole load fails.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, Clock::time_point*>>{
           {"expiresAt", &next.ExpiresAt}, {"registrationExpiresAt", &next.RegistrationExpiresAt}}) {
    const Native* m = doc.map()->FindField(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return fail(ostrel::Errorf("member %s is not a string", key));
    auto t = detail::ParseRFC3339(m->text());
    if (!t) return fail(t.error());
    *field = *t;
  }
  s = std::move(next);
  return ostrel::OkStatus();
}

ostrel::Status AWSSSOCredentialsService::init() {
  // A configured profile wins over AWS_PROFILE, and "default" is the last resort.
  if (Profile.empty()) Profile = Env("AWS_PROFILE");
  if (Profile.empty()) Profile = "default";
  if (auto st = loadSession(); !st) return ostrel::Unexpected(ostrel::Errorf("failed to load session: %w", st.error()));
  if (auto st = loadSSOCredentials(); !st) {
    // By now loadSession has filled session_. Without the reset, the next credentials() call would
    // skip init() and go on with a session that has no tokens.
    session_.reset();
    return ostrel::Unexpected(ostrel::Errorf("failed to load SSO credentials: %w", st.error()));
  }
  // An expiry at the epoch makes the cache stale, so the first call after loading fetches role
  // credentials.
  cache_.expiration = Clock::from_time_t(0);
  return ostrel::OkStatus();
}

// Trades the refresh token for a new access token. The result is kept in session_ only; the cache
// file on disk is not rewritten.
ostrel::Status AWSSSOCredentialsService::tryRefreshToken() {
  Session& s = *session_;
  if (s.RefreshToken.empty()) return ostrel::Unexpected(ostrel::Errorf("refresh token is empty"));
  util::NativeMap body;
  body.Set("clientId", Native::String(s.ClientId));
  body.Set("clientSecret", Native::String(s.ClientSecret));
  body.Set("refreshToken", Native::String(s.RefreshToken));
  body.Set("grantType", Native::String("refresh_token"));
  // Members in the order of the request record.
  std::string json = "{";
  bool first = true;
  for (const auto& e : body) {
    json += (first ? "" : ",") + util::MustMarshalJSON(Native::String(e.key)) + ":" + util::MustMarshalJSON(e.value);
    first = false;
  }
  json += "}";
  Request req;
  req.Method = "POST";
  req.URL = Override("oidc", "https://oidc." + ostrel::ASCIILower(s.Region) + "." + DefaultDomain()) + "/token";
  req.Headers.Set("Content-Type", "application/json");
  req.Body = json;
  OSTREL_ASSIGN_OR_RETURN(Native resp, SendJSON(req, "token refresh"));
  std::string access = TextMember(resp, "accessToken");
  const Native* expires_in = Member(resp, "expiresIn");
  // Both members are checked before the session changes, so an incomplete answer leaves the old
  // tokens in place.
  if (access.empty() || expires_in == nullptr || !expires_in->is_number()) {
    return ostrel::Unexpected(ostrel::Errorf("failed to decode response: %s", "no access token in the answer"));
  }
  int64_t secs = 0;
  try {
    // stoll reports bad or out-of-range input by throwing, which is turned into a returned error
    // like the others here.
    secs = std::stoll(expires_in->text());
  } catch (...) {
    return ostrel::Unexpected(ostrel::Errorf("failed to decode response: %s", "expiresIn is not a whole number"));
  }
  s.AccessToken = access;
  // The answer gives a lifetime, not a point in time: 3600 received at 10:00 means 11:00.
  s.ExpiresAt = Clock::now() + std::chrono::seconds(secs);
  // A new refresh token is optional in the answer; without one, the old token stays in use.
  if (std::string refresh = TextMember(resp, "refreshToken"); !refresh.empty()) s.RefreshToken = refresh;
  return ostrel::OkStatus();
}

// Needs a live access token in session_, which credentials() sees to before the call.
ostrel::Status AWSSSOCredentialsService::refreshCredentials() {
  Session& s = *session_;
  Request req;
  req.Method = "GET";
  req.URL = Override("portal", "https://portal.sso." + ostrel::ASCIILower(s.Region) + "." + DefaultDomain()) +
            "/federation/credentials?account_id=" + s.AccountID + "&role_name=" + s.RoleName;
  req.Headers.Set("Authorization", "Bearer " + s.AccessToken);
  req.Headers.Set("Content-Type", "application/json");
  OSTREL_ASSIGN_OR_RETURN(Native resp, SendJSON(req, "role credentials"));
  const Native* rc = Member(resp, "roleCredentials");
  AWSCredentials c;
  const Native* exp = nullptr;
  // If the member is missing, the keys stay empty and `exp` stays null, so the single check below
  // covers that case too.
  if (rc != nullptr) {
    c.AccessKey = TextMember(*rc, "accessKeyId");
    c.SecretKey = TextMember(*rc, "secretAccessKey");
    c.SessionToken = TextMember(*rc, "sessionToken");
    exp = Member(*rc, "expiration");
  }
  if (c.AccessKey.empty() || c.SecretKey.empty() || exp == nullptr || !exp->is_number()) {
    return ostrel::Unexpected(ostrel::Errorf("failed to decode response: %s", "no role credentials in the answer"));
  }
  int64_t ms = 0;
  try {
    ms = std::stoll(exp->text());
  } catch (...) {
    return ostrel::Unexpected(ostrel::Errorf("failed to decode response: %s", "expiration is not a whole number"));
  }
  c.RegionName = s.Region;
  // The portal states the expiry in milliseconds since the Unix epoch.
  cache_.Store(c, Clock::time_point(std::chrono::milliseconds(ms)));
  return ostrel::OkStatus();
}

// The steps build on each other: load the session, try the cache, renew the access token if it has
// run out, then fetch role credentials with it. mu_ is held throughout, as session_ and cache_
// change along the way.
ostrel::Result<AWSCredentials> AWSSSOCredentialsService::credentials(const ostrel::Context&) {
  ostrel::MutexLock l(mu_);
  if (!session_) OSTREL_RETURN_IF_ERROR(init());
  const auto now = Clock::now();
  // Exactly the margin left still counts as good here: at 11:55 an expiry of 12:00 is returned
  // from the cache, at 11:56 it is not.
  if (cache_.expiration >= now + kRefreshMargin) return cache_.creds;
  // The access token is compared without a margin, because it is needed only for the request made
  // right below. The client registration matters only when the token has to be renewed, so an
  // expired one does no harm until then.
  if (session_->ExpiresAt < now) {
    if (session_->RegistrationExpiresAt < now) {
      return ostrel::Unexpected(ostrel::Errorf("cannot refresh token, registration expired"));
    }
    if (auto st = tryRefreshToken(); !st) {
      return ostrel::Unexpected(ostrel::Errorf("failed to refresh token: %w", st.error()));
    }
  }
  if (auto st = refreshCredentials(); !st) {
    return ostrel::Unexpected(ostrel::Errorf("failed to refresh credentials: %w", st.error()));
  }
  return cache_.creds;
}

// ---- ECR ----

bool ECRAuthPlugin::Token::IsValid(Clock::time_point now) const {
  // The test for an empty token makes the first Prepare fetch one. With exactly five minutes left,
  // a token is still valid.
  return !AuthorizationToken.empty() && !(ExpiresAt < now + kRefreshMargin);
}

namespace {

// Milliseconds since the Unix epoch of a decimal number of seconds, cut toward zero.
ostrel::Result<int64_t> SecondsTextToMillis(const std::string& text) {
  auto bad = [&] { return ostrel::Unexpected(ostrel::Errorf("not a float: %q", text)); };
  // Without a dot `dot` is npos, and substr(0, npos) takes the whole text.
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Plain digits are converted as integers, which avoids rounding in a double. At most 14 whole
  // digits times 1000 stay below 10^17, well within int64. A second dot ends up in `frac` and
  // fails the digit test.
  bool simple = !whole.empty() && whole.find_first_not_of("0123456789") == std::string::npos &&
                frac.find_first_not_of("0123456789") == std::string::npos && whole.size() < 15;
  if (simple) {
    // Padding and cutting give exactly three digits: "5" becomes 500, an empty fraction 000 and
    // "123987" becomes 123. So "1700000000.5" yields 1700000000500.
    frac = (frac + "000").substr(0, 3);
    return std::stoll(whole) * 1000 + std::stoll(frac);
  }
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // This path takes forms such as "1.7E9", which yields 1700000000000. The end pointer rejects
  // trailing text, empty text needs its own test, and the limit of 9e15 keeps the product with
  // 1000 below the int64 maximum of about 9.22e18.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d) || std::fabs(d) > 9e15) return bad();
  return static_cast<int64_t>(std::trunc(d * 1000));
}

ostrel::Result<ECRAuthPlugin::Token> GetAuthorizationToken(const ostrel::Context& ctx, const std::string& version,
                                                           const AWSCredentials& creds,
                                                           const logging::LoggerPtr& logger) {
  Request req;
  req.Method = "POST";
  req.URL = Override("ecr", "https://api.ecr." + ostrel::ASCIILower(creds.RegionName) + "." + DefaultDomain()) + "/";
  // No separate time limit is set here; the context of the request being prepared is the one that
  // applies.
  req.Ctx = ctx;
  req.Body = "{}";
  // The operation is chosen by this header, not by the path, which is why the request goes to "/"
  // with an empty JSON object as its body.
  req.Headers.Set("X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken");
  req.Headers.Set("Accept-Encoding", "identity");
  req.Headers.Set("Content-Type", "application/x-amz-json-1.1");
  req.Headers.Set("User-Agent", version::UserAgent());
  logger->Debug("Signing ECR authorization token request");
  // Signing comes last, after the URL, headers and body are set, because the signature is computed
  // from them.
  if (auto st = detail::SignAWS(req, "ecr", version, creds, Clock::now()); !st) {
    return ostrel::Unexpected(ostrel::Errorf("failed to sign request: %w", st.error()));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string body,
                          detail::DoAWSRequest(*ServiceClient(0), req, "ecr get authorization token", logger));
  Native doc;
  if (auto st = util::UnmarshalJSON(body, &doc); !st) {
    return ostrel::Unexpected(ostrel::Errorf("failed to unmarshal response: %w", st.error()));
  }
  const Native* data = Member(doc, "authorizationData");
  // Only the first entry is used, so the list must have at least one; front() on an empty list
  // would be undefined behaviour.
  if (data == nullptr || !data->is_list() || data->list() == nullptr || data->list()->empty()) {
    return ostrel::Unexpected(ostrel::Errorf("empty authorization data"));
  }
  const Native& first = data->list()->front();
  ECRAuthPlugin::Token t;
  t.AuthorizationToken = TextMember(first, "authorizationToken");
  const Native* exp = Member(first, "expiresAt");
  // The expiry is accepted as a JSON number or as a string, and both go through the same text
  // conversion.
  std::string exp_text = exp == nullptr ? "" : exp->text();
  auto ms = exp != nullptr && (exp->is_number() || exp->is_string())
                ? SecondsTextToMillis(exp_text)
                : ostrel::Result<int64_t>(ostrel::Unexpected(ostrel::Errorf("not a float: %q", exp_text)));
  if (!ms) return ostrel::Unexpected(ostrel::Errorf("failed to parse expiresAt: %w", ms.error()));
  t.ExpiresAt = Clock::time_point(std::chrono::milliseconds(*ms));
  return t;
}

}  // namespace

// Puts the registry token on the request and fetches a new one first if needed. mu_ is held during
// the fetch, so parallel requests wait for one new token instead of each asking for their own.
ostrel::Status ECRAuthPlugin::Prepare(Request& req) {
  ostrel::MutexLock l(mu_);
  logging::LoggerPtr logger = logging::Get();
  if (!token_.IsValid(Clock::now())) {
    logger->Debug("Refreshing ECR auth token");
    auto creds = aws_->chainCredentials(req.Ctx);
    if (!creds) return ostrel::Unexpected(ostrel::Errorf("failed to get aws credentials: %w", creds.error()));
    auto t = GetAuthorizationToken(req.Ctx, aws_->signatureVersion(), *creds, logger);
    if (!t) return ostrel::Unexpected(ostrel::Errorf("ecr: failed to get authorization token: %w", t.error()));
    // Replaced only after a successful fetch; on an error the old token stays, and the next call
    // tries again.
    token_ = *t;
  }
  logger->Debug("Signing request with ECR authorization token");
  // ECR hands out the token already base64-encoded as user and password, just as Basic
  // authentication wants it, so it is not encoded again.
  req.Headers.Set("Authorization", "Basic " + token_.AuthorizationToken);
  return ostrel::OkStatus();
}

// ---- KMS ----

ostrel::Result<std::string> AWSKMSSignPlugin::SignDigest(const ostrel::Context& ctx, std::string_view digest,
                                                         const std::string& key_id, const std::string& alg) {
  auto creds = aws_->chainCredentials(ctx);
  if (!creds) return ostrel::Unexpected(ostrel::Errorf("failed to get aws credentials: %w", creds.error()));
  logging::LoggerPtr logger = logging::Get();
  // A lambda, so that every failure inside it gets the same "kms: failed to sign digest" prefix in
  // one place below.
  auto sign = [&]() -> ostrel::Result<std::string> {
    util::NativeMap body;
    body.Set("KeyId", Native::String(key_id));
    // The digest is raw bytes, which JSON text cannot carry, hence the base64.
    body.Set("Message", Native::String(ostrel::EncodeBase64(digest)));
    // Tells KMS that the message is already hashed; otherwise it would hash the digest once more
    // and sign something else.
    body.Set("MessageType", Native::String("DIGEST"));
    body.Set("SigningAlgorithm", Native::String(alg));
    auto json = util::MarshalJSON(Native::Map(std::move(body)));
    if (!json) return ostrel::Unexpected(ostrel::Errorf("failed to marshall request: %w", json.error()));
    Request req;
    req.Method = "POST";
    req.URL = Override("kms", "https://kms." + ostrel::ASCIILower(creds->RegionName) + "." + DefaultDomain()) + "/";
    req.Ctx = ctx;
    req.Body = *json;
    req.Headers.Set("X-Amz-Target", "TrentService.Sign");
    req.Headers.Set("Accept-Encoding", "identity");
    req.Headers.Set("Content-Type", "application/x-amz-json-1.1");
    req.Headers.Set("User-Agent", version::UserAgent());
    if (auto st = detail::SignAWS(req, "kms", aws_->signatureVersion(), *creds, Clock::now()); !st) {
      return ostrel::Unexpected(ostrel::Errorf("failed to sign request: %w", st.error()));
    }
    OSTREL_ASSIGN_OR_RETURN(std::string answer,
                            detail::DoAWSRequest(*ServiceClient(0), req, "kms sign digest", logger));
    Native doc;
    if (auto st = util::UnmarshalJSON(answer, &doc); !st) {
      return ostrel::Unexpected(ostrel::Errorf("failed to unmarshal response: %w", st.error()));
    }
    // The signature is returned as the text in the answer, which KMS encodes in base64; callers
    // that need the bytes must decode it.
    return TextMember(doc, "Signature");
  };
  auto sig = sign();
  if (!sig) return ostrel::Unexpected(ostrel::Errorf("kms: failed to sign digest: %w", sig.error()));
  return sig;
}

}  // namespace pexo::rest
