/*
 * Fetches cloud credentials for outgoing REST requests and signs digests through Azure Key Vault.
 * A settings record is decoded into a plugin through Fields, NewClient checks it and fills in
 * defaults, and Prepare then fetches a token over HTTP and puts it in the request's Authorization
 * header. Azure signing sits on top of the managed identity: it builds one Key Vault signer, whose
 * token callback asks that identity for a token meant for the vault. Addresses come from a
 * process-wide CloudEndpoints value behind a mutex, and each plugin copies them only into fields
 * that are still empty.
 */
#include "pexo/plugins/rest/cloud.h"

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/plugins/rest/fetch.h"
#include "pexo/util/json.h"

namespace pexo::rest {
namespace {

using util::Native;

using detail::Env;
using detail::TextMember;

// Bounds the Azure and GCP token fetches, which go through TimedGet. The Key Vault signing POST
// does not use it and follows the caller's context instead.
constexpr auto kTokenTimeout = std::chrono::seconds(5);

// Function-local statics are built on first use, so code that runs during static initialization
// can already call GetCloudEndpoints.
ostrel::Mutex& EndpointsMu() {
  static ostrel::Mutex mu;
  return mu;
}
// Hands out a reference to the shared value, so the caller must hold EndpointsMu for as long as it
// uses it.
CloudEndpoints& Endpoints() {
  static CloudEndpoints e;
  return e;
}

// Typed reader over one settings object. It borrows the map and does not own it, so the Native
// passed to Of must outlive the Fields; the record name is copied for use in error texts.
class Fields {
 public:
  // The private constructor makes this the only way in, so m_ is never null in the getters. An
  // array or a string given as the record ends here with an error that names it.
  static ostrel::Result<Fields> Of(const Native& v, std::string_view what) {
    if (!v.is_map() || v.map() == nullptr) {
      return ostrel::Unexpected(
          ostrel::Errorf("json: cannot unmarshal %s into %s of type object", util::FormatTypeName(v), what));
    }
    return Fields(v.map(), what);
  }
  // A missing key and an explicit null look the same to callers: both give nullptr.
  const Native* Get(std::string_view key) const {
    const Native* x = m_->FindField(key);
    return x == nullptr || x->is_null() ? nullptr : x;
  }
  // Leaves *out untouched when the key is absent or null, so the field keeps its initial value and
  // a later defaults step can tell it was not given.
  ostrel::Status Text(std::string_view key, std::string* out) const {
    const Native* x = Get(key);
    if (x == nullptr) return ostrel::OkStatus();
    if (!x->is_string()) return typeError(*x, key, "string");
    *out = x->text();
    return ostrel::OkStatus();
  }
  ostrel::Status Bool(std::string_view key, bool* out) const {
    const Native* x = Get(key);
    if (x == nullptr) return ostrel::OkStatus();
    if (x->kind() != Native::Kind::kBool) return typeError(*x, key, "bool");
    *out = x->bool_value();
    return ostrel::OkStatus();
  }
  // Appends to *out and does not clear it. A bad element stops the loop with the earlier ones
  // already added: for ["a", 1] the list holds "a" when the error is returned.
  ostrel::Status TextList(std::string_view key, std::vector<std::string>* out) const {
    const Native* x = Get(key);
    if (x == nullptr) return ostrel::OkStatus();
    if (!x->is_list() || x->list() == nullptr) return typeError(*x, key, "[]string");
    for (const Native& e : *x->list()) {
      // Reports the element's own type against "string", whereas a value that is no list at all is
      // reported against "[]string".
      if (!e.is_string()) return typeError(e, key, "string");
      out->push_back(e.text());
    }
    return ostrel::OkStatus();
  }

 private:
  Fields(const util::NativeMap* m, std::string_view what) : m_(m), what_(what) {}
  ostrel::Status typeError(const Native& x, std::string_view key, std::string_view type) const {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %s into field %s.%s of type %s",
                                             util::FormatTypeName(x), what_, key, type));
  }
  const util::NativeMap* m_;
  std::string what_;
};

// One GET with its own client and a total time-out, outside the caller's context.
ostrel::Result<Response> TimedGet(const std::string& url, const Header& headers) {
  Request req;
  req.Method = "GET";
  req.URL = url;
  req.Headers = headers;
  return detail::FetchWithin(std::move(req), ostrel::Context::Background(), kTokenTimeout);
}

// Client for the service itself, not for the token endpoints. The value 10 applies only when the
// config gives no header time-out; an explicit one, zero included, is passed on as it is.
ostrel::Result<std::shared_ptr<HTTPClient>> ServiceHTTPClient(const Config& c) {
  OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
  return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
}

}  // namespace

// The copy is made while the lock is held, so callers read a consistent set and can keep it after
// a later SetCloudEndpoints.
CloudEndpoints GetCloudEndpoints() {
  ostrel::MutexLock l(EndpointsMu());
  return Endpoints();
}
// Swaps the whole set at once. Plugins that have already filled in their endpoint fields keep the
// old addresses, because defaults are written only into empty fields.
void SetCloudEndpoints(CloudEndpoints e) {
  ostrel::MutexLock l(EndpointsMu());
  Endpoints() = std::move(e);
}

// ---- Azure managed identities ----

AzureManagedIdentitiesError::AzureManagedIdentitiesError(std::string err, std::string description, std::string endpoint,
                                                         int status)
    : ErrorRep(ostrel::Format("%d %s retrieving azure token from %s: %s", static_cast<int64_t>(status), err, endpoint,
                              description)),
      Err(std::move(err)),
      Description(std::move(description)),
      Endpoint(std::move(endpoint)),
      StatusCode(status) {}

// Makes one token request and turns the JSON answer into a token. Empty object_id, client_id and
// mi_res_id are left out of the query, while api-version and resource are sent even when empty.
ostrel::Result<AzureManagedIdentitiesToken> AzureManagedIdentitiesTokenRequest(
    const std::string& endpoint, const std::string& api_version, const std::string& resource,
    const std::string& object_id, bool use_app_service_msi, const std::string& client_id,
    const std::string& mi_res_id) {
  // The sorted map fixes the parameter order whatever was set: api-version, client_id, mi_res_id,
  // object_id, resource. The URL also appears in error messages, so they are stable too.
  std::map<std::string, std::string> query{{"api-version", api_version}, {"resource", resource}};
  if (!object_id.empty()) query["object_id"] = object_id;
  if (!client_id.empty()) query["client_id"] = client_id;
  if (!mi_res_id.empty()) query["mi_res_id"] = mi_res_id;
  std::string url = endpoint + "?";
  bool first = true;
  for (const auto& [k, v] : query) {
    url += (first ? "" : "&") + detail::FormEscape(k) + "=" + detail::FormEscape(v);
    first = false;
  }
  Header h;
  if (use_app_service_msi) {
    // Read on each request and not stored, so a missing header value shows up when a token is
    // needed, and a value set later is picked up by the same plugin.
    std::string id = Env("IDENTITY_HEADER");
    if (id.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("azure managed identities auth: IDENTITY_HEADER env var not found"));
    }
    h.Set("x-identity-header", id);
  } else {
    h.Set("Metadata", "true");
  }
  OSTREL_ASSIGN_OR_RETURN(Response resp, TimedGet(url, h));
  Native doc;
  // Parsing comes before the status check because the error fields are read from the same
  // document. A body that is not JSON therefore yields the parse error, whatever the status was.
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(resp.Body, &doc));
  if (resp.StatusCode != 200) {
    return ostrel::Unexpected(ostrel::Error(std::make_shared<AzureManagedIdentitiesError>(
        TextMember(doc, "error"), TextMember(doc, "error_description"), url, resp.StatusCode)));
  }
  AzureManagedIdentitiesToken t;
  t.AccessToken = TextMember(doc, "access_token");
  t.ExpiresIn = TextMember(doc, "expires_in");
  t.ExpiresOn = TextMember(doc, "expires_on");
  t.NotBefore = TextMember(doc, "not_before");
  t.Resource = TextMember(doc, "resource");
  t.TokenType = TextMember(doc, "token_type");
  return t;
}

// Only types are checked here. Absent settings stay empty until setDefaults, and the first field
// of the wrong type ends decoding and drops the partly filled plugin.
ostrel::Result<AuthPluginPtr> AzureManagedIdentitiesAuthPlugin::Decode(const Native& v) {
  OSTREL_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, "azure_managed_identity"));
  auto p = std::make_shared<AzureManagedIdentitiesAuthPlugin>();
  OSTREL_RETURN_IF_ERROR(f.Text("endpoint", &p->Endpoint));
  OSTREL_RETURN_IF_ERROR(f.Text("api_version", &p->APIVersion));
  OSTREL_RETURN_IF_ERROR(f.Text("resource", &p->Resource));
  OSTREL_RETURN_IF_ERROR(f.Text("object_id", &p->ObjectID));
  OSTREL_RETURN_IF_ERROR(f.Text("client_id", &p->ClientID));
  OSTREL_RETURN_IF_ERROR(f.Text("mi_res_id", &p->MiResID));
  OSTREL_RETURN_IF_ERROR(f.Bool("use_app_service_msi", &p->UseAppServiceMsi));
  return AuthPluginPtr(p);
}

// Fills in empty fields only, so calling it again changes nothing once they are set. The order
// matters: the endpoint step may switch on UseAppServiceMsi, and the API version is chosen from
// that flag.
void AzureManagedIdentitiesAuthPlugin::setDefaults() {
  ostrel::MutexLock l(mu_);
  // The environment is consulted only when no endpoint was configured. If IDENTITY_ENDPOINT is set
  // it wins over the metadata address and selects the App Service protocol, which gives version
  // 2019-08-01 in place of 2018-02-01.
  if (Endpoint.empty()) {
    Endpoint = Env("IDENTITY_ENDPOINT");
    if (!Endpoint.empty()) UseAppServiceMsi = true;
  }
  if (Endpoint.empty()) Endpoint = GetCloudEndpoints().AzureIMDSTokenURL;
  if (Resource.empty()) Resource = GetCloudEndpoints().AzureStorageResource;
  if (APIVersion.empty()) APIVersion = UseAppServiceMsi ? "2019-08-01" : "2018-02-01";
}

ostrel::Result<std::shared_ptr<HTTPClient>> AzureManagedIdentitiesAuthPlugin::NewClient(const Config& c) {
  // Lower-casing makes "OCI" and "oci" fail alike, and the check runs before any field is changed.
  if (ostrel::ASCIILower(c.Type) == "oci") {
    return ostrel::Unexpected(ostrel::Errorf("azure managed identities auth: OCI service not supported"));
  }
  setDefaults();
  return ServiceHTTPClient(c);
}

// Copies the settings under the lock and releases it before the network call, so a slow token
// endpoint does not hold up other users of mu_.
ostrel::Status AzureManagedIdentitiesAuthPlugin::Prepare(Request& req) {
  std::string endpoint, api, resource, object_id, client_id, mi_res_id;
  bool app_service;
  {
    ostrel::MutexLock l(mu_);
    endpoint = Endpoint;
    api = APIVersion;
    resource = Resource;
    object_id = ObjectID;
    client_id = ClientID;
    mi_res_id = MiResID;
    app_service = UseAppServiceMsi;
  }
  OSTREL_ASSIGN_OR_RETURN(
      AzureManagedIdentitiesToken t,
      AzureManagedIdentitiesTokenRequest(endpoint, api, resource, object_id, app_service, client_id, mi_res_id));
  req.Headers.Add("Authorization", "Bearer " + t.AccessToken);
  return ostrel::OkStatus();
}

// ---- Azure Key Vault ----

ostrel::Result<AzureKeyVaultConfig> DecodeAzureKeyVaultConfig(const Native& v) {
  // URL is not a setting: AzureSigningAuthPlugin::setDefaults derives it from the vault name. The
  // other fields may be absent without an error at this point.
  OSTREL_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, "azure_keyvault"));
  AzureKeyVaultConfig c;
  OSTREL_RETURN_IF_ERROR(f.Text("key", &c.Key));
  OSTREL_RETURN_IF_ERROR(f.Text("key_version", &c.KeyVersion));
  OSTREL_RETURN_IF_ERROR(f.Text("key_algorithm", &c.Alg));
  OSTREL_RETURN_IF_ERROR(f.Text("vault", &c.Vault));
  OSTREL_RETURN_IF_ERROR(f.Text("api_version", &c.APIVersion));
  return c;
}

// Gets a vault token, posts the digest to the key's sign operation and returns the "value" member.
// The digest is sent as the caller made it, with no hashing here.
ostrel::Result<std::string> AzureKeyVaultSignPlugin::SignDigest(const ostrel::Context& ctx, std::string_view digest) {
  OSTREL_ASSIGN_OR_RETURN(std::string token, tokener_());
  std::string base = config_.URL;
  size_t scheme = base.find("://");
  if (scheme == std::string::npos || scheme + 3 >= base.size() || base[scheme + 3] == '/') {
    return ostrel::Unexpected(ostrel::Errorf("keyvault host not set"));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Key names and versions become path segments: escape them so that they stay one segment each.
  std::string url = base + "/keys/" + detail::FormEscape(config_.Key);
  // Without a version the segment is dropped entirely, giving "/keys/<key>/sign" and not an empty
  // segment between two slashes.
  if (!config_.KeyVersion.empty()) url += "/" + detail::FormEscape(config_.KeyVersion);
  url += "/sign?api-version=" + detail::FormEscape(config_.APIVersion);
  util::NativeMap body;
  body.Set("alg", Native::String(config_.Alg));
  body.Set("value", Native::String(ostrel::EncodeBase64(digest)));
  Request req;
  req.Method = "POST";
  req.URL = url;
  req.Ctx = ctx;
  OSTREL_ASSIGN_OR_RETURN(std::string json, util::MarshalJSON(Native::Map(std::move(body))));
  req.Body = json;
  req.Headers.Set("Authorization", "Bearer " + token);
  req.Headers.Set("Content-Type", "application/json");
  // Built once and shared by every signer in the process, so it takes a default TLSConfig and not
  // the one from a service's Config.
  static const std::shared_ptr<HTTPClient> shared = DefaultRoundTripperClient(TLSConfig{}, 0);
  OSTREL_ASSIGN_OR_RETURN(Response resp, shared->RoundTrip(req, RoundTripOptions{detail::kMaxAnswerBytes}));
  if (resp.StatusCode != 200) {
    return ostrel::Unexpected(
        ostrel::Errorf("non 200 status code, got: %d. Body: %v", static_cast<int64_t>(resp.StatusCode), resp.Body));
  }
  Native doc;
  // Valid JSON is not enough: an answer such as [] parses but is no object to take "value" from,
  // so it gets the same error as malformed text.
  if (auto st = util::UnmarshalJSON(resp.Body, &doc); !st || !doc.is_map()) {
    return ostrel::Unexpected(ostrel::Errorf("no valid keyvault response, got: %v", resp.Body));
  }
  return TextMember(doc, "value");
}

// A missing or null "azure_managed_identity" is accepted here and leaves MIAuthPlugin null;
// setDefaults reports it later.
ostrel::Result<std::shared_ptr<AzureSigningAuthPlugin>> AzureSigningAuthPlugin::Decode(const Native& v) {
  OSTREL_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, "azure_signing"));
  auto p = std::make_shared<AzureSigningAuthPlugin>();
  if (const Native* mi = f.Get("azure_managed_identity")) {
    OSTREL_ASSIGN_OR_RETURN(AuthPluginPtr m, AzureManagedIdentitiesAuthPlugin::Decode(*mi));
    // The static cast holds because AzureManagedIdentitiesAuthPlugin::Decode has just created an
    // object of exactly this type.
    p->MIAuthPlugin = std::static_pointer_cast<AzureManagedIdentitiesAuthPlugin>(m);
  }
  OSTREL_RETURN_IF_ERROR(f.Text("service", &p->Service));
  return p;
}

// Ignored once the signer exists, even for nullopt, so the stored config keeps matching the one
// the signer was built from.
void AzureSigningAuthPlugin::SetKeyVaultConfig(std::optional<AzureKeyVaultConfig> c) {
  ostrel::MutexLock l(mu_);
  if (!keyVaultSignPlugin_) keyVaultConfig_ = std::move(c);
}

// Builds the Key Vault signer once; later calls return early. The identity's defaults are filled
// in first because the token callback reads its fields, and that happens before mu_ is taken, so
// the two plugins' locks are not held together.
ostrel::Status AzureSigningAuthPlugin::setDefaults() {
  if (!MIAuthPlugin) return ostrel::Unexpected(ostrel::Errorf("missing azure managed identity config"));
  MIAuthPlugin->setDefaults();
  ostrel::MutexLock l(mu_);
  if (keyVaultSignPlugin_) return ostrel::OkStatus();
  AzureKeyVaultConfig kv = *keyVaultConfig_;
  CloudEndpoints ep = GetCloudEndpoints();
  kv.URL = !ep.AzureKeyVaultURL.empty() ? ep.AzureKeyVaultURL : "https://" + kv.Vault + "." + ep.AzureKeyVaultSuffix;
  if (kv.APIVersion.empty()) kv.APIVersion = "7.4";
  // The callback captures the identity by shared pointer and not this plugin, so the signer keeps
  // what it needs alive without a reference cycle.
  auto mi = MIAuthPlugin;
  // Tokens are requested for the vault itself, not for the identity's own Resource, which defaults
  // to Azure storage.
  const std::string resource = kv.URL;
  auto tokener = [mi, resource]() -> ostrel::Result<std::string> {
    OSTREL_ASSIGN_OR_RETURN(AzureManagedIdentitiesToken t,
                            AzureManagedIdentitiesTokenRequest(mi->Endpoint, mi->APIVersion, resource, mi->ObjectID,
                                                               mi->UseAppServiceMsi, mi->ClientID, mi->MiResID));
    return t.AccessToken;
  };
  keyVaultSignPlugin_ = std::make_shared<AzureKeyVaultSignPlugin>(kv, tokener);
  keyVaultConfig_ = kv;
  return ostrel::OkStatus();
}

ostrel::Result<std::shared_ptr<HTTPClient>> AzureSigningAuthPlugin::NewClient(const Config& c) {
  OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
  {
    // The scope ends before setDefaults is called, since that takes mu_ itself.
    ostrel::MutexLock l(mu_);
    if (!keyVaultConfig_) return ostrel::Unexpected(ostrel::Errorf("missing keyvault config"));
  }
  OSTREL_RETURN_IF_ERROR(setDefaults());
  return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
}

ostrel::Status AzureSigningAuthPlugin::Prepare(Request& req) {
  if (Service != "keyvault") {
    return ostrel::Unexpected(ostrel::Errorf("azureSigningAuthPlugin.Prepare() with %s not supported", Service));
  }
  OSTREL_RETURN_IF_ERROR(setDefaults());
  std::shared_ptr<AzureKeyVaultSignPlugin> kv;
  {
    ostrel::MutexLock l(mu_);
    // The signer's config does not change after construction, so once the pointer is copied its
    // URL can be read without mu_.
    kv = keyVaultSignPlugin_;
  }
  auto mi = MIAuthPlugin;
  OSTREL_ASSIGN_OR_RETURN(
      AzureManagedIdentitiesToken t,
      AzureManagedIdentitiesTokenRequest(mi->Endpoint, mi->APIVersion, kv->config().URL, mi->ObjectID,
                                         mi->UseAppServiceMsi, mi->ClientID, mi->MiResID));
  req.Headers.Add("Authorization", "Bearer " + t.AccessToken);
  return ostrel::OkStatus();
}

// Does not depend on an earlier NewClient, as it runs setDefaults itself. The checks go from
// service to vault config to identity, and that order decides which error is reported when several
// are missing.
ostrel::Result<std::string> AzureSigningAuthPlugin::SignDigest(const ostrel::Context& ctx, std::string_view digest) {
  if (Service != "keyvault") {
    return ostrel::Unexpected(ostrel::Errorf("cannot use SignDigest with azure service %q", Service));
  }
  {
    ostrel::MutexLock l(mu_);
    if (!keyVaultConfig_) return ostrel::Unexpected(ostrel::Errorf("missing keyvault config"));
  }
  OSTREL_RETURN_IF_ERROR(setDefaults());
  std::shared_ptr<AzureKeyVaultSignPlugin> kv;
  {
    ostrel::MutexLock l(mu_);
    // Copying the pointer lets the token fetch and the signing call run with mu_ released.
    kv = keyVaultSignPlugin_;
  }
  return kv->SignDigest(ctx, digest);
}

// ---- GCP metadata ----

const ostrel::Error& ErrGCPMetadataInvalidRequest() {
  // One object for the whole process; GCPMetadataError chains it as its cause, which lets callers
  // match the failure with ostrel::Is.
  static const ostrel::Error e("invalid request");
  return e;
}
const ostrel::Error& ErrGCPMetadataNotFound() {
  static const ostrel::Error e("not found");
  return e;
}
const ostrel::Error& ErrGCPMetadataUnexpected() {
  static const ostrel::Error e("unexpected error");
  return e;
}

// The base class is initialized before the members, so the message is formatted from ep before ep
// is moved into endpoint.
GCPMetadataError::GCPMetadataError(const ostrel::Error& cause, std::string ep, int status)
    : ErrorRep(ostrel::Format("error retrieving gcp ID token from %s %d: %v", ep, static_cast<int64_t>(status),
                              cause.message())),
      endpoint(std::move(ep)),
      statusCode(status) {
  causes_.push_back(cause.rep_ptr());
}

namespace {

// Returns the raw body of a 200 answer, because the identity path replies with the bare token and
// the access path with JSON. The metadata server requires the Metadata-Flavor header.
ostrel::Result<std::string> GCPMetadataServiceRequest(const std::string& url) {
  Header h;
  h.Set("Metadata-Flavor", "Google");
  OSTREL_ASSIGN_OR_RETURN(Response resp, TimedGet(url, h));
  switch (resp.StatusCode) {
    case 200:
      return std::move(resp.Body);
    case 400:
      return ostrel::Unexpected(
          ostrel::Error(std::make_shared<GCPMetadataError>(ErrGCPMetadataInvalidRequest(), url, 400)));
    case 404:
      return ostrel::Unexpected(ostrel::Error(std::make_shared<GCPMetadataError>(ErrGCPMetadataNotFound(), url, 404)));
    // Any other status, such as 403 or 500, shares one cause but keeps its real number in the
    // message.
    default:
      return ostrel::Unexpected(
          ostrel::Error(std::make_shared<GCPMetadataError>(ErrGCPMetadataUnexpected(), url, resp.StatusCode)));
  }
}

}  // namespace

// The rule that audience and scopes exclude each other is left to NewClient; here only the types
// matter.
ostrel::Result<AuthPluginPtr> GCPMetadataAuthPlugin::Decode(const Native& v) {
  OSTREL_ASSIGN_OR_RETURN(Fields f, Fields::Of(v, "gcp_metadata"));
  auto p = std::make_shared<GCPMetadataAuthPlugin>();
  OSTREL_RETURN_IF_ERROR(f.Text("access_token_path", &p->AccessTokenPath));
  OSTREL_RETURN_IF_ERROR(f.Text("audience", &p->Audience));
  OSTREL_RETURN_IF_ERROR(f.Text("endpoint", &p->Endpoint));
  OSTREL_RETURN_IF_ERROR(f.Text("identity_token_path", &p->IdentityTokenPath));
  OSTREL_RETURN_IF_ERROR(f.TextList("scopes", &p->Scopes));
  return AuthPluginPtr(p);
}

ostrel::Result<std::shared_ptr<HTTPClient>> GCPMetadataAuthPlugin::NewClient(const Config& c) {
  {
    ostrel::MutexLock l(mu_);
    // Exactly one of the two must be set, since Prepare picks the token kind by whether Audience
    // is empty.
    if (Audience.empty() && Scopes.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("audience or scopes is required when gcp metadata is enabled"));
    }
    if (!Audience.empty() && !Scopes.empty()) {
      return ostrel::Unexpected(
          ostrel::Errorf("either audience or scopes can be set, not both, when gcp metadata is enabled"));
    }
    // Each default stands alone, so a configured identity path can go with the default endpoint.
    if (Endpoint.empty()) Endpoint = GetCloudEndpoints().GCPMetadataURL;
    if (AccessTokenPath.empty()) AccessTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";
    if (IdentityTokenPath.empty()) IdentityTokenPath = "/computeMetadata/v1/instance/service-accounts/default/identity";
  }
  return ServiceHTTPClient(c);
}

ostrel::Status GCPMetadataAuthPlugin::Prepare(Request& req) {
  std::string endpoint, audience, access_path, identity_path;
  std::vector<std::string> scopes;
  {
    ostrel::MutexLock l(mu_);
    endpoint = Endpoint;
    audience = Audience;
    access_path = AccessTokenPath;
    identity_path = IdentityTokenPath;
    scopes = Scopes;
  }
  std::string token;
  if (!audience.empty()) {
    // The response body is the identity token itself, so nothing is parsed.
    auto t = GCPMetadataServiceRequest(endpoint + identity_path + "?audience=" + audience);
    if (!t) {
      return ostrel::Unexpected(
          ostrel::Errorf("error retrieving identity token from gcp metadata service: %w", t.error()));
    }
    token = *t;
  } else {
    std::string joined;
    // Joins with commas between items only: "s1" and "s2" become "s1,s2".
    for (size_t i = 0; i < scopes.size(); ++i) joined += (i ? "," : "") + scopes[i];
    auto body = GCPMetadataServiceRequest(endpoint + access_path + "?scopes=" + joined);
    // One status carries either the fetch or the parse failure, so both get the same prefix below.
    // The body is dereferenced only when the fetch succeeded.
    ostrel::Status st = body ? ostrel::OkStatus() : ostrel::Status(ostrel::Unexpected(body.error()));
    Native doc;
    if (st) st = util::UnmarshalJSON(*body, &doc);
    if (!st) {
      return ostrel::Unexpected(
          ostrel::Errorf("error retrieving access token from gcp metadata service: %w", st.error()));
    }
    token = TextMember(doc, "access_token");
  }
  req.Headers.Add("Authorization", "Bearer " + token);
  return ostrel::OkStatus();
}

}  // namespace pexo::rest
