/*
 * Reads artifacts from an OCI registry over HTTP and copies them into a local LayoutStore. Copy
 * drives the full path: Repository::Resolve turns a tag or digest into a root descriptor, CopyNode
 * fetches and stores the tree below it, and the tag is written last. The requests of a Repository
 * pass through AuthClient::Do, which adds a cached token and, after a 401 with a Bearer challenge,
 * gets a new token and tries once more. Tokens and the latest scope per origin are shared between
 * calls under a mutex that is not held during network traffic.
 */
#include "pexo/download/oci_registry.h"

#include <regex>

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/plugins/rest/rest.h"
#include "pexo/util/json.h"

namespace pexo::download::oci {
namespace {

// Counts responses, not hops taken: when the tenth response in a row is still a redirect, send
// gives up.
constexpr int kMaxRedirects = 10;
// Manifests and indexes are small documents; registries refuse larger ones too.
constexpr uint64_t kMaxManifestBytes = 4 << 20;
// Token answers are small JSON documents.
constexpr uint64_t kMaxTokenBytes = 1 << 20;
// Nesting of indexes that a copy follows; content addressing rules out cycles, this bounds the depth.
constexpr int kMaxCopyDepth = 16;

// Separators must stand between letters or digits: "a__b" and "a--b" match, "a..b", "-a" and "A"
// do not. The expression is compiled once, on first use, because building a std::regex is costly.
const std::regex& RepositoryPattern() {
  static const std::regex re("^[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*$");
  return re;
}
// Allows 1 to 128 characters, the first of which is not a dot or a hyphen. No colon can occur in a
// tag, which Copy uses to tell tags from digests.
const std::regex& TagPattern() {
  static const std::regex re("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$");
  return re;
}

// Form encoding for query values: a space becomes "+", and "repository:a/b:pull" becomes
// "repository%3Aa%2Fb%3Apull". The loop variable is unsigned because std::isalnum is undefined for
// negative values.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      ostrel::AppendHexByte(out, c, /*upper=*/true);
    }
  }
  return out;
}

// The parameters of a "Bearer" challenge (realm, service, scope); empty for other schemes.
std::map<std::string, std::string> ParseBearerChallenge(std::string_view h) {
  std::map<std::string, std::string> out;
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  // The scheme and its space take 7 characters, so shorter text cannot match. The empty map
  // returned here makes AuthClient::Do hand the 401 back unchanged.
  if (h.size() < 7 || !ostrel::EqualsIgnoreASCIICase(h.substr(0, 6), "bearer") || h[6] != ' ') return out;
  h.remove_prefix(7);
  size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) ++i;
    size_t eq = h.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = ostrel::ASCIILower(h.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    // Quoted values may contain commas, so scope="repository:a:pull,push" stays one value, and a
    // backslash takes the next character literally. If the closing quote is missing, the value
    // runs to the end of the header and the extra increment ends the outer loop.
    if (i < h.size() && h[i] == '"') {
      ++i;
      while (i < h.size() && h[i] != '"') {
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value += h[i++];
      }
      ++i;
    } else {
      while (i < h.size() && h[i] != ',') value += h[i++];
    }
    out[key] = value;
  }
  return out;
}

// Names the request as the caller built it. AuthClient works on copies, so after redirects the
// message still shows the URL first asked for.
ostrel::Error StatusError(const rest::Request& req, const rest::Response& resp) {
  return ostrel::Errorf("%s %s: %d %s", req.Method, req.URL, resp.StatusCode,
                        std::string(rest::StatusText(resp.StatusCode)));
}

}  // namespace

// A digest is joined with "@" and a tag with ":", the same forms that ParseReference splits.
// Without a reference only registry and repository are returned.
std::string Reference::String() const {
  std::string out = Registry + "/" + Repository;
  if (Reference.empty()) return out;
  return out + (IsDigest() ? "@" : ":") + Reference;
}

// Splits at the first slash, so the port in "localhost:5000/team/app:v1" stays with the registry;
// the rest gives repository "team/app" and tag "v1". The repository is matched last, after tag or
// digest have been cut off.
ostrel::Result<Reference> ParseReference(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    return ostrel::Unexpected(ostrel::Errorf("invalid reference: missing registry or repository"));
  }
  Reference ref;
  ref.Registry = std::string(text.substr(0, slash));
  std::string_view rest = text.substr(slash + 1);
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.Reference = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    // With both a tag and a digest, as in "app:v1@sha256:...", the digest decides and the tag is
    // dropped without being checked.
    if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
    if (auto st = ValidateDigest(ref.Reference); !st) {
      return ostrel::Unexpected(ostrel::Errorf("invalid reference: invalid digest %q: %w", ref.Reference, st.error()));
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    ref.Reference = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (!std::regex_match(ref.Reference, TagPattern())) {
      return ostrel::Unexpected(ostrel::Errorf("invalid reference: invalid tag %q", ref.Reference));
    }
  }
  ref.Repository = std::string(rest);
  if (!std::regex_match(ref.Repository, RepositoryPattern())) {
    return ostrel::Unexpected(ostrel::Errorf("invalid reference: invalid repository %q", ref.Repository));
  }
  // Reached when neither "@" nor ":" was present. A trailing colon, as in "app:", fails earlier as
  // an invalid tag.
  if (ref.Reference.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("invalid reference: missing tag or digest"));
  }
  return ref;
}

// The manifest types are listed by name so that the registry can answer with the stored form; the
// final wildcard admits registries that label manifests differently, a case Resolve handles.
const std::string& ManifestAcceptValue() {
  static const std::string v = std::string(kMediaTypeImageManifest) + ", " + std::string(kMediaTypeImageIndex) + ", " +
                               std::string(kMediaTypeDockerManifest) + ", " +
                               std::string(kMediaTypeDockerManifestList) + ", */*";
  return v;
}

// Follows redirects. A hop to another scheme, host or port loses the Authorization header.
ostrel::Result<rest::Response> AuthClient::send(const rest::Request& first, const rest::RoundTripOptions& opts) {
  rest::Request req = first;
  const std::string origin = rest::detail::Origin(first.URL);
  for (int hops = 0;; ++hops) {
    OSTREL_ASSIGN_OR_RETURN(rest::Response resp, transport_->RoundTrip(req, opts));
    std::string location = resp.Headers.Get("Location");
    if (!rest::detail::IsRedirect(resp.StatusCode) || location.empty()) {
      // Fills in the address of the last hop when the transport left it empty, so a caller can see
      // where the answer came from.
      if (resp.URL.empty()) resp.URL = req.URL;
      return resp;
    }
    if (hops + 1 >= kMaxRedirects) {
      return ostrel::Unexpected(
          ostrel::Errorf("%s %q: stopped after %d redirects", req.Method, req.URL, kMaxRedirects));
    }
    // A relative Location is resolved against the URL of the current hop, so this must happen
    // before req.URL is replaced.
    std::string next = rest::detail::ResolveURL(req.URL, location);
    if (next.empty()) {
      return ostrel::Unexpected(
          ostrel::Errorf("%s %q: failed to parse Location header %q", req.Method, req.URL, location));
    }
    req.URL = next;
    req.RedirectResponse = std::make_shared<rest::Response>(resp);
    // The comparison is with the origin of the first request. Once removed, the header stays off
    // for the remaining hops, even if a later one leads back to that origin, since the same
    // request object is reused.
    if (rest::detail::Origin(next) != origin) req.Headers.Del("Authorization");
  }
}

ostrel::Result<std::string> AuthClient::fetchToken(const ostrel::Context& ctx, const std::string& realm,
                                                   const std::string& service, const std::string& scope) {
  std::string url = realm;
  std::string query;
  if (!service.empty()) query += "service=" + QueryEscape(service);
  if (!scope.empty()) query += std::string(query.empty() ? "" : "&") + "scope=" + QueryEscape(scope);
  // A realm that already has a query is extended with "&" instead of a second "?". Empty service
  // and scope are left out, so the realm may be requested exactly as given.
  if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  const std::string origin = rest::detail::Origin(url);
  if (origin.empty()) return ostrel::Unexpected(ostrel::Errorf("invalid token realm %q", realm));
  transport_->TrustTokenOrigin(origin);
  rest::Request req;
  req.Method = "GET";
  req.URL = url;
  req.Ctx = ctx;
  OSTREL_ASSIGN_OR_RETURN(rest::Response resp, send(req, rest::RoundTripOptions{kMaxTokenBytes}));
  if (resp.StatusCode != 200) return ostrel::Unexpected(StatusError(req, resp));
  util::Native v;
  if (auto st = util::UnmarshalJSON(resp.Body, &v); !st) {
    return ostrel::Unexpected(
        ostrel::Errorf("%s %s: failed to decode token response: %w", req.Method, req.URL, st.error()));
  }
  if (v.is_map() && v.map() != nullptr) {
    // "token" is preferred, and "access_token" is used when the former is absent, empty or not a
    // string.
    for (const char* key : {"token", "access_token"}) {
      const util::Native* t = v.map()->Find(key);
      if (t != nullptr && t->is_string() && !t->text().empty()) return t->text();
    }
  }
  return ostrel::Unexpected(ostrel::Errorf("%s %s: empty token returned", req.Method, req.URL));
}

// Sends the request at most twice, and the second answer is returned whatever its status. A 401
// without a usable Bearer challenge goes back to the caller as a response, not as an error. An
// expired cached token needs no special handling: it leads to a 401, and the token fetched then
// replaces it.
ostrel::Result<rest::Response> AuthClient::Do(rest::Request req, const rest::RoundTripOptions& opts) {
  const std::string host = rest::detail::Origin(req.URL);
  if (!req.Headers.Has("Authorization")) {
    ostrel::MutexLock l(mu_);
    // The scope is known only from an earlier challenge, so the last one seen for this origin
    // selects the token. If the request needs another scope, the registry's 401 names it and the
    // path below obtains a matching token.
    if (auto s = scopes_.find(host); s != scopes_.end()) {
      if (auto t = tokens_.find(host + " " + s->second); t != tokens_.end()) {
        req.Headers.Set("Authorization", "Bearer " + t->second);
      }
    }
  }
  OSTREL_ASSIGN_OR_RETURN(rest::Response resp, send(req, opts));
  if (resp.StatusCode != 401) return resp;
  auto challenge = ParseBearerChallenge(resp.Headers.Get("WWW-Authenticate"));
  if (challenge.empty() || challenge["realm"].empty()) return resp;
  const std::string scope = challenge["scope"];
  OSTREL_ASSIGN_OR_RETURN(std::string token, fetchToken(req.Ctx, challenge["realm"], challenge["service"], scope));
  {
    // Locked only after the token has arrived, so a slow token server does not block other
    // requests. Two callers may therefore fetch a token at the same time, and the later one stays
    // in the cache.
    ostrel::MutexLock l(mu_);
    tokens_[host + " " + scope] = token;
    scopes_[host] = scope;
  }
  req.Headers.Set("Authorization", "Bearer " + token);
  return send(req, opts);
}

// For repository "team/app" and suffix "manifests/v1" the path is "/v2/team/app/manifests/v1".
std::string Repository::URL(const std::string& suffix) const {
  return (plainHTTP_ ? "http" : "https") + std::string("://") + registry_ + "/v2/" + repo_ + "/" + suffix;
}

// Asks with HEAD, so normally digest, size and type come from the headers alone and no document is
// transferred. The digest is checked for its form here; the content is compared with it when it is
// fetched.
ostrel::Result<Descriptor> Repository::Resolve(const ostrel::Context& ctx, const std::string& reference) {
  rest::Request req;
  req.Method = "HEAD";
  req.URL = URL("manifests/" + reference);
  req.Ctx = ctx;
  req.Headers.Set("Accept", ManifestAcceptValue());
  OSTREL_ASSIGN_OR_RETURN(rest::Response resp, client_->Do(req));
  if (resp.StatusCode != 200) return ostrel::Unexpected(StatusError(req, resp));
  std::string digest = resp.Headers.Get("Docker-Content-Digest");
  if (digest.empty()) return ostrel::Unexpected(ostrel::Errorf("missing Docker-Content-Digest header in response"));
  if (auto st = ValidateDigest(digest); !st) {
    return ostrel::Unexpected(ostrel::Errorf("invalid digest %q: %w", digest, st.error()));
  }
  Descriptor d;
  std::string type = resp.Headers.Get("Content-Type");
  // Drops parameters after a semicolon. Without one, find gives npos and substr keeps the whole
  // text.
  d.MediaType = std::string(ostrel::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  d.Digest = digest;
  // -1 marks a length that is missing or cannot be parsed, since 0 is a legal value; a throwing
  // stoll leaves the mark in place.
  d.Size = -1;
  try {
    std::string len = resp.Headers.Get("Content-Length");
    if (!len.empty()) d.Size = std::stoll(len);
  } catch (...) {
  }
  if (d.Size < 0)
    return ostrel::Unexpected(ostrel::Errorf("%s %s: invalid response; missing content length", req.Method, req.URL));
  if (!IsManifestMediaType(d.MediaType)) {
    // Some registries answer HEAD without a manifest type: the document itself says what it is.
    if (static_cast<uint64_t>(d.Size) > kMaxManifestBytes) {
      return ostrel::Unexpected(ostrel::Errorf("%s: manifest size %d exceeds the limit of %d bytes", d.Digest, d.Size,
                                               static_cast<int64_t>(kMaxManifestBytes)));
    }
    rest::Request get = req;
    get.Method = "GET";
    // Requests the digest from the HEAD answer, not the original reference, so a tag moved between
    // the two requests cannot bring in a different document.
    get.URL = URL("manifests/" + d.Digest);
    OSTREL_ASSIGN_OR_RETURN(rest::Response body, client_->Do(get, rest::RoundTripOptions{kMaxManifestBytes}));
    if (body.StatusCode != 200) return ostrel::Unexpected(StatusError(get, body));
    OSTREL_RETURN_IF_ERROR(VerifyContent(d, body.Body));
    util::Native doc;
    OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(body.Body, &doc));
    const util::Native* mt = doc.is_map() && doc.map() != nullptr ? doc.map()->FindField("mediaType") : nullptr;
    const util::Native* list = doc.is_map() && doc.map() != nullptr ? doc.map()->FindField("manifests") : nullptr;
    // The document's own mediaType wins when it is a known manifest type. Otherwise a "manifests"
    // member marks an index, and everything else is taken as an image manifest.
    if (mt != nullptr && mt->is_string() && IsManifestMediaType(mt->text())) {
      d.MediaType = mt->text();
    } else {
      d.MediaType = std::string(list != nullptr ? kMediaTypeImageIndex : kMediaTypeImageManifest);
    }
  }
  return d;
}

// The media type selects the endpoint: manifest types are read from "manifests/", everything else
// from "blobs/". The negative size is refused before the casts below, which would turn it into a
// huge unsigned limit.
ostrel::Result<std::string> Repository::Fetch(const ostrel::Context& ctx, const Descriptor& d) {
  OSTREL_RETURN_IF_ERROR(ValidateDigest(d.Digest));
  if (d.Size < 0) return ostrel::Unexpected(ostrel::Errorf("%s: invalid descriptor size %d", d.Digest, d.Size));
  rest::Request req;
  req.Method = "GET";
  req.Ctx = ctx;
  const bool manifest = IsManifestMediaType(d.MediaType);
  if (manifest) {
    if (static_cast<uint64_t>(d.Size) > kMaxManifestBytes) {
      return ostrel::Unexpected(ostrel::Errorf("%s: manifest size %d exceeds the limit of %d bytes", d.Digest, d.Size,
                                               static_cast<int64_t>(kMaxManifestBytes)));
    }
    req.URL = URL("manifests/" + d.Digest);
    // Asks for exactly the described type, because a manifest converted to another format would
    // have different bytes and fail VerifyContent.
    req.Headers.Set("Accept", d.MediaType);
  } else {
    req.URL = URL("blobs/" + d.Digest);
  }
  // A body longer than the descriptor says is refused while it arrives.
  rest::RoundTripOptions opts{static_cast<uint64_t>(d.Size == 0 ? 1 : d.Size)};
  OSTREL_ASSIGN_OR_RETURN(rest::Response resp, client_->Do(req, opts));
  if (resp.StatusCode != 200) return ostrel::Unexpected(StatusError(req, resp));
  OSTREL_RETURN_IF_ERROR(VerifyContent(d, resp.Body));
  return std::move(resp.Body);
}

// Downloads and verifies the whole content, so it costs as much as Fetch. Any failure, including a
// network error, gives false.
bool Repository::Exists(const ostrel::Context& ctx, const Descriptor& d) { return Fetch(ctx, d).has_value(); }

namespace {

ostrel::Status CopyNode(const ostrel::Context& ctx, Repository& src, LayoutStore& dst, const Descriptor& d, int depth) {
  if (ctx.Done()) return ctx.Err();
  // Skips the whole subtree, not just this blob. That relies on the order below, where a manifest
  // is stored after its children, so an interrupted copy can be repeated and continues with what
  // is absent. It also keeps a layer listed twice from being fetched twice.
  if (dst.Exists(d)) return ostrel::OkStatus();
  // The root has depth 0, so depth 16 is still copied and 17 is refused.
  if (depth > kMaxCopyDepth) {
    return ostrel::Unexpected(ostrel::Errorf("%s: manifests nested more than %d levels deep", d.Digest, kMaxCopyDepth));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string content, src.Fetch(ctx, d));
  if (IsManifestMediaType(d.MediaType)) {
    std::vector<Descriptor> children;
    if (d.MediaType == kMediaTypeImageIndex || d.MediaType == kMediaTypeDockerManifestList) {
      OSTREL_ASSIGN_OR_RETURN(Index idx, ParseIndex(content));
      children = std::move(idx.Manifests);
    } else {
      OSTREL_ASSIGN_OR_RETURN(Manifest m, ParseManifest(content));
      // Config and layers are followed; the subject of a manifest is not copied.
      if (m.Config) children.push_back(*m.Config);
      for (auto& l : m.Layers) children.push_back(std::move(l));
    }
    for (const Descriptor& c : children) OSTREL_RETURN_IF_ERROR(CopyNode(ctx, src, dst, c, depth + 1));
  }
  // Must come after the loop: if the parent were stored first and a child then failed, the next
  // copy would find the parent and skip its absent children.
  return dst.Push(d, content);
}

}  // namespace

// The name is written only after the whole tree is stored, so a reader that resolves it finds the
// content in place. The returned descriptor is the root as the registry reported it.
ostrel::Result<Descriptor> Copy(const ostrel::Context& ctx, Repository& src, const std::string& src_ref,
                                LayoutStore& dst, const std::string& dst_ref) {
  OSTREL_ASSIGN_OR_RETURN(Descriptor root, src.Resolve(ctx, src_ref));
  OSTREL_RETURN_IF_ERROR(CopyNode(ctx, src, dst, root, 0));
  // A colon means the target is a digest, which needs no tag: index.json stays unchanged. An empty
  // dst_ref has no colon and fails in Tag, after the blobs have been copied.
  if (dst_ref.find(':') == std::string::npos) OSTREL_RETURN_IF_ERROR(dst.Tag(root, dst_ref));
  return root;
}

}  // namespace pexo::download::oci
