#include "pexo/plugins/rest/credentials.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <ctime>

#include "internal/core/error.h"
#include "internal/core/mutex.h"
#include "internal/core/openssl.h"
#include "internal/core/text.h"
#include "internal/core/uuid.h"
#include "pexo/plugins/rest/aws.h"
#include "pexo/plugins/rest/cloud.h"
#include "pexo/plugins/rest/fetch.h"
#include "pexo/util/json.h"

namespace pexo::rest {
namespace {

using util::Native;
namespace logging = plugins::logging;

// Reads the members of one settings object, failing on a member of the wrong kind.
class Settings {
 public:
  static ostrel::Result<Settings> Of(const Native& v, std::string_view kind) {
    if (!v.is_map() || v.map() == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into credentials.%s of type object", kind));
    }
    return Settings(v.map(), kind);
  }
  ostrel::Status Text(std::string_view key, std::string* out) const {
    const Native* v = m_->FindField(key);
    if (v == nullptr || v->is_null()) return ostrel::OkStatus();
    if (!v->is_string()) return Fail(key, "string");
    *out = v->text();
    return ostrel::OkStatus();
  }
  ostrel::Status Bool(std::string_view key, bool* out) const {
    const Native* v = m_->FindField(key);
    if (v == nullptr || v->is_null()) return ostrel::OkStatus();
    if (v->kind() != Native::Kind::kBool) return Fail(key, "bool");
    *out = v->bool_value();
    return ostrel::OkStatus();
  }
  ostrel::Status Int(std::string_view key, std::optional<int64_t>* out) const {
    const Native* v = m_->FindField(key);
    if (v == nullptr || v->is_null()) return ostrel::OkStatus();
    if (!v->is_number()) return Fail(key, "int64");
    try {
      *out = std::stoll(v->text());
    } catch (...) {
      return Fail(key, "int64");
    }
    return ostrel::OkStatus();
  }
  ostrel::Status TextMap(std::string_view key, std::optional<std::map<std::string, std::string>>* out) const {
    const Native* v = m_->FindField(key);
    if (v == nullptr || v->is_null()) return ostrel::OkStatus();
    if (!v->is_map() || v->map() == nullptr) return Fail(key, "map[string]string");
    std::map<std::string, std::string> m;
    for (const auto& e : *v->map()) {
      if (!e.value.is_string()) return Fail(key, "string");
      m[e.key] = e.value.text();
    }
    *out = std::move(m);
    return ostrel::OkStatus();
  }
  ostrel::Status TextList(std::string_view key, std::vector<std::string>* out) const {
    const Native* v = m_->FindField(key);
    if (v == nullptr || v->is_null()) return ostrel::OkStatus();
    if (!v->is_list() || v->list() == nullptr) return Fail(key, "[]string");
    for (const auto& e : *v->list()) {
      if (!e.is_string()) return Fail(key, "string");
      out->push_back(e.text());
    }
    return ostrel::OkStatus();
  }
  bool Present(std::string_view key) const {
    const Native* v = m_->FindField(key);
    return v != nullptr && !v->is_null();
  }
  const Native* Get(std::string_view key) const { return m_->FindField(key); }

 private:
  Settings(const util::NativeMap* m, std::string_view kind) : m_(m), kind_(kind) {}
  ostrel::Status Fail(std::string_view key, std::string_view want) const {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal into credentials.%s.%s of type %s", kind_, key, want));
  }
  const util::NativeMap* m_;
  std::string kind_;
};

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

std::string B64URL(std::string_view in) { return ostrel::EncodeBase64(in, ostrel::Base64Alphabet::kURL, false); }

// A PEM block: its type, whether it carries "DEK-Info" and the whole text of it.
struct PEMBlock {
  std::string type;
  bool encrypted = false;
  std::string text;
};

std::optional<PEMBlock> FirstPEMBlock(std::string_view data) {
  auto begin = data.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  auto type_end = data.find("-----", begin + 11);
  if (type_end == std::string_view::npos) return std::nullopt;
  std::string type(data.substr(begin + 11, type_end - begin - 11));
  std::string end_marker = "-----END " + type + "-----";
  auto end = data.find(end_marker, type_end);
  if (end == std::string_view::npos) return std::nullopt;
  PEMBlock b;
  b.type = type;
  b.text = std::string(data.substr(begin, end + end_marker.size() - begin)) + "\n";
  b.encrypted = b.text.find("DEK-Info:") != std::string::npos;
  return b;
}

}  // namespace

// ---- bearer ----

ostrel::Result<AuthPluginPtr> BearerAuthPlugin::Decode(const util::Native& v) {
  OSTREL_ASSIGN_OR_RETURN(Settings s, Settings::Of(v, "bearer"));
  auto p = std::make_shared<BearerAuthPlugin>();
  OSTREL_RETURN_IF_ERROR(s.Text("token", &p->Token));
  OSTREL_RETURN_IF_ERROR(s.Text("token_path", &p->TokenPath));
  OSTREL_RETURN_IF_ERROR(s.Text("scheme", &p->Scheme));
  return AuthPluginPtr(p);
}

ostrel::Result<std::shared_ptr<HTTPClient>> BearerAuthPlugin::NewClient(const Config& c) {
  OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
  if (!Token.empty() && !TokenPath.empty()) {
    return ostrel::Unexpected(
        ostrel::Errorf("invalid config: specify a value for either the \"token\" or \"token_path\" field"));
  }
  {
    ostrel::MutexLock lock(mu_);
    logger_ = c.logger ? c.logger : logging::Get();
    scheme_ = Scheme.empty() ? "Bearer" : Scheme;
    encode_ = ostrel::ASCIILower(c.Type) == "oci";
  }
  return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
}

ostrel::Status BearerAuthPlugin::Prepare(Request& req) {
  std::string token = Token;
  if (!TokenPath.empty()) {
    OSTREL_ASSIGN_OR_RETURN(std::string content, detail::ReadFile(TokenPath));
    token = std::string(ostrel::TrimSpace(content));
  }
  bool encode;
  std::string scheme;
  logging::LoggerPtr logger;
  {
    ostrel::MutexLock lock(mu_);
    encode = encode_;
    scheme = scheme_.empty() ? "Bearer" : scheme_;
    logger = logger_ ? logger_ : logging::Get();
  }
  if (encode) token = ostrel::EncodeBase64(token);
  if (req.RedirectResponse && (req.RedirectResponse->StatusCode == 307 || req.RedirectResponse->StatusCode == 308)) {
    logger->Debug("not attaching authorization header as the response contains a redirect");
    return ostrel::OkStatus();
  }
  logger->Debug("attaching authorization header");
  req.Headers.Add("Authorization", scheme + " " + token);
  return ostrel::OkStatus();
}

// ---- client TLS ----

ostrel::Result<AuthPluginPtr> ClientTLSAuthPlugin::Decode(const util::Native& v) {
  OSTREL_ASSIGN_OR_RETURN(Settings s, Settings::Of(v, "client_tls"));
  auto p = std::make_shared<ClientTLSAuthPlugin>();
  OSTREL_RETURN_IF_ERROR(s.Text("cert", &p->Cert));
  OSTREL_RETURN_IF_ERROR(s.Text("private_key", &p->PrivateKey));
  OSTREL_RETURN_IF_ERROR(s.Text("private_key_passphrase", &p->PrivateKeyPassphrase));
  OSTREL_RETURN_IF_ERROR(s.Text("ca_cert", &p->CACert));
  OSTREL_RETURN_IF_ERROR(s.Bool("system_ca_required", &p->SystemCARequired));
  OSTREL_RETURN_IF_ERROR(s.Int("cert_reread_interval_seconds", &p->CertRereadIntervalSeconds));
  return AuthPluginPtr(p);
}

ostrel::Result<std::shared_ptr<HTTPClient>> ClientTLSAuthPlugin::NewClient(const Config& c) {
  OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
  if (Cert.empty())
    return ostrel::Unexpected(ostrel::Errorf("client certificate is needed when client TLS is enabled"));
  if (PrivateKey.empty()) return ostrel::Unexpected(ostrel::Errorf("private key is needed when client TLS is enabled"));
  tls.GetClientCertificate = [this] { return loadCertificate(); };
  if ((!c.TLS || c.TLS->CACert.empty()) && !CACert.empty()) {
    (c.logger ? c.logger : logging::Get())
        ->Warn(
            "Deprecated 'services[_].credentials.client_tls.ca_cert' configuration specified. Use "
            "'services[_].tls.ca_cert' instead. See the services section of the engine configuration reference.");
    OSTREL_ASSIGN_OR_RETURN(std::string pool, LoadCAPool(CACert, SystemCARequired));
    tls.RootCAs = std::move(pool);
  }
  return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
}

int ClientTLSAuthPlugin::ParseCountForTesting() const {
  ostrel::SharedLock lock(mu_);
  return parses_;
}

ostrel::Result<ClientCertificate> ClientTLSAuthPlugin::loadCertificate() {
  const int64_t interval = CertRereadIntervalSeconds.value_or(0);
  {
    ostrel::SharedLock lock(mu_);
    if (cachedCert_ && interval > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lastLoadTime_).count() <
            static_cast<double>(interval)) {
      return *cachedCert_;
    }
  }
  auto cert = detail::ReadFile(Cert);
  if (!cert) return ostrel::Unexpected(ostrel::Wrap(cert.error(), "failed to read client certificate file"));
  auto key = detail::ReadFile(PrivateKey);
  if (!key) return ostrel::Unexpected(ostrel::Wrap(key.error(), "failed to read client key file"));
  std::string cert_hash = Sha256(*cert), key_hash = Sha256(*key);
  {
    ostrel::SharedLock lock(mu_);
    if (cachedCert_ && cert_hash == certFileHash_ && key_hash == keyFileHash_) return *cachedCert_;
  }
  {
    ostrel::MutexLock lock(mu_);
    ++parses_;
  }
  auto block = FirstPEMBlock(*key);
  if (!block) return ostrel::Unexpected(ostrel::Errorf("PEM data could not be found"));
  std::string key_pem = *key;
  if (block->encrypted) {
    if (PrivateKeyPassphrase.empty()) {
      return ostrel::Unexpected(
          ostrel::Errorf("client private key passphrase is needed, because the certificate is password encrypted"));
    }
    ostrel::BioPtr in(BIO_new_mem_buf(block->text.data(), static_cast<int>(block->text.size())));
    ostrel::PkeyPtr pkey(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>(PrivateKeyPassphrase.c_str())));
    if (!pkey) return ostrel::Unexpected(ostrel::Errorf("x509: decryption password incorrect"));
    ERR_clear_error();
    // The decrypted content must be an RSA key in PKCS #1 or PKCS #8 form.
    if (block->type != "RSA PRIVATE KEY" && block->type != "PRIVATE KEY") {
      return ostrel::Unexpected(
          ostrel::Errorf("private key should be a PEM or plain PKCS1 or PKCS8; parse error: %s",
                         "x509: failed to parse private key (use ParseECPrivateKey instead for this key format)"));
    }
    if (EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA)
      return ostrel::Unexpected(ostrel::Errorf("private key is invalid"));
    ostrel::BioPtr out(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey_traditional(out.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return ostrel::Unexpected(ostrel::Errorf("private key is invalid"));
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    key_pem.assign(data, static_cast<size_t>(n));
  }
  // Check that the chain and the key form a pair.
  ostrel::BioPtr cbio(BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())));
  ostrel::X509Ptr x(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  ostrel::BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  ostrel::PkeyPtr k(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!x || !k) {
    return ostrel::Unexpected(ostrel::Errorf(
        "failed to parse public/private key pair: %s",
        !x ? "tls: failed to find any PEM data in certificate input" : "tls: failed to parse private key"));
  }
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    ERR_clear_error();
    return ostrel::Unexpected(
        ostrel::Errorf("failed to parse public/private key pair: %s", "tls: private key does not match public key"));
  }
  ClientCertificate out{*cert, key_pem};
  ostrel::MutexLock lock(mu_);
  cachedCert_ = out;
  certFileHash_ = cert_hash;
  keyFileHash_ = key_hash;
  lastLoadTime_ = std::chrono::steady_clock::now();
  return out;
}

// ---- OAuth2 ----

namespace {

bool IsJOSEAlgorithm(std::string_view alg) { return alg == "EdDSA" || keys::IsSupportedAlgorithm(alg); }

constexpr std::string_view kJWTBearerAssertion = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

const EVP_MD* DigestFor(std::string_view alg) {
  if (alg.size() >= 5) {
    auto bits = alg.substr(alg.size() - 3);
    if (bits == "256") return EVP_sha256();
    if (bits == "384") return EVP_sha384();
    if (bits == "512") return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

namespace detail {

ostrel::Result<std::string> SignJWS(std::string_view alg, const std::string& key, std::string_view input) {
  const EVP_MD* md = DigestFor(alg);
  if (alg.rfind("HS", 0) == 0) {
    if (md == nullptr) return ostrel::Unexpected(ostrel::Errorf("unknown signature algorithm: %s", alg));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  ostrel::BioPtr bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  ostrel::PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!pkey) return ostrel::Unexpected(ostrel::Errorf("failed to parse signing key: %s", OpenSSLErrorText()));
  bool eddsa = alg == "EdDSA";
  if (!eddsa && md == nullptr) return ostrel::Unexpected(ostrel::Errorf("unknown signature algorithm: %s", alg));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, eddsa ? nullptr : md, nullptr, pkey.get()) != 1) {
    return ostrel::Unexpected(ostrel::Errorf("failed to sign: %s", OpenSSLErrorText()));
  }
  if (alg.rfind("PS", 0) == 0) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) {
    return ostrel::Unexpected(ostrel::Errorf("failed to sign: %s", OpenSSLErrorText()));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) {
    return ostrel::Unexpected(ostrel::Errorf("failed to sign: %s", OpenSSLErrorText()));
  }
  sig.resize(len);
  if (alg.rfind("ES", 0) == 0) {
    // DER SEQUENCE { r, s } to the fixed-width r||s form.
    size_t width = alg == "ES512" ? 66 : (alg == "ES384" ? 48 : 32);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())),
                                                             &ECDSA_SIG_free);
    if (!es) return ostrel::Unexpected(ostrel::Errorf("failed to sign: invalid signature"));
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(es.get(), &r, &s);
    std::string raw(2 * width, '\0');
    if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(width)) < 0 ||
        BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data() + width), static_cast<int>(width)) < 0) {
      return ostrel::Unexpected(ostrel::Errorf("failed to sign: signature wider than the key size"));
    }
    return raw;
  }
  return sig;
}

}  // namespace detail

ostrel::Result<AuthPluginPtr> OAuth2ClientCredentialsAuthPlugin::Decode(const util::Native& v) {
  OSTREL_ASSIGN_OR_RETURN(Settings s, Settings::Of(v, "oauth2"));
  auto p = std::make_shared<OAuth2ClientCredentialsAuthPlugin>();
  OSTREL_RETURN_IF_ERROR(s.Text("grant_type", &p->GrantType));
  OSTREL_RETURN_IF_ERROR(s.Text("token_url", &p->TokenURL));
  OSTREL_RETURN_IF_ERROR(s.Text("client_id", &p->ClientID));
  OSTREL_RETURN_IF_ERROR(s.Text("client_secret", &p->ClientSecret));
  OSTREL_RETURN_IF_ERROR(s.Text("signing_key", &p->SigningKeyID));
  OSTREL_RETURN_IF_ERROR(s.Text("thumbprint", &p->Thumbprint));
  if (const Native* c = s.Get("additional_claims"); c != nullptr && !c->is_null()) {
    if (!c->is_map() || c->map() == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into credentials.oauth2.additional_claims"));
    }
    std::map<std::string, Native> m;
    for (const auto& e : *c->map()) m[e.key] = util::DeepCopy(e.value);
    p->Claims = std::move(m);
  }
  OSTREL_RETURN_IF_ERROR(s.Bool("include_jti_claim", &p->IncludeJti));
  OSTREL_RETURN_IF_ERROR(s.TextList("scopes", &p->Scopes));
  OSTREL_RETURN_IF_ERROR(s.TextMap("additional_headers", &p->AdditionalHeaders));
  OSTREL_RETURN_IF_ERROR(s.TextMap("additional_parameters", &p->AdditionalParameters));
  p->AWSKms = s.Present("aws_kms");
  p->AzureKeyVault = s.Present("azure_keyvault");
  p->AWSSigning = s.Present("aws_signing");
  p->AzureSigning = s.Present("azure_signing");
  if (p->AWSKms) {
    const Native* k = s.Get("aws_kms");
    if (!k->is_map() || k->map() == nullptr) {
      return ostrel::Unexpected(
          ostrel::Errorf("json: cannot unmarshal into credentials.oauth2.aws_kms of type object"));
    }
    for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &p->AWSKmsKeyName},
                              std::pair<const char*, std::string*>{"algorithm", &p->AWSKmsKeyAlgorithm}}) {
      const Native* x = k->map()->FindField(key);
      if (x != nullptr && x->is_string()) *field = x->text();
    }
  }
  if (p->AWSSigning) {
    OSTREL_ASSIGN_OR_RETURN(AuthPluginPtr a, AWSSigningAuthPlugin::Decode(*s.Get("aws_signing")));
    p->AWSSigningPlugin = std::static_pointer_cast<AWSSigningAuthPlugin>(a);
  }
  if (p->AzureKeyVault) {
    OSTREL_ASSIGN_OR_RETURN(rest::AzureKeyVaultConfig kv, DecodeAzureKeyVaultConfig(*s.Get("azure_keyvault")));
    p->AzureKeyVaultSettings = std::make_shared<rest::AzureKeyVaultConfig>(kv);
  }
  if (p->AzureSigning) {
    OSTREL_ASSIGN_OR_RETURN(p->AzureSigningPlugin, AzureSigningAuthPlugin::Decode(*s.Get("azure_signing")));
  }
  OSTREL_RETURN_IF_ERROR(s.Text("client_assertion_type", &p->ClientAssertionType));
  OSTREL_RETURN_IF_ERROR(s.Text("client_assertion", &p->ClientAssertion));
  OSTREL_RETURN_IF_ERROR(s.Text("client_assertion_path", &p->ClientAssertionPath));
  return AuthPluginPtr(p);
}

ostrel::Status OAuth2ClientCredentialsAuthPlugin::parseSigningKey(const Config& c) {
  if (SigningKeyID.empty()) return ostrel::Unexpected(ostrel::Errorf("signing_key required for jwt_bearer grant type"));
  auto it = c.keys.find(SigningKeyID);
  if (it == c.keys.end() || !it->second) {
    return ostrel::Unexpected(ostrel::Errorf("signing_key refers to non-existent key"));
  }
  const config::KeyConfig& k = *it->second;
  if (k.PrivateKey.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("referenced signing_key does not include a private key"));
  }
  if (!IsJOSEAlgorithm(k.Algorithm)) {
    return ostrel::Unexpected(ostrel::Errorf("unknown signature algorithm: %s", k.Algorithm));
  }
  std::string parsed;
  if (k.Algorithm.rfind("HS", 0) == 0) {
    parsed = k.PrivateKey;
  } else {
    auto block = FirstPEMBlock(k.PrivateKey);
    if (!block) return ostrel::Unexpected(ostrel::Errorf("failed to decode PEM key"));
    if (block->type != "EC PRIVATE KEY" && block->type != "RSA PRIVATE KEY" && block->type != "PRIVATE KEY") {
      return ostrel::Unexpected(ostrel::Errorf("unsupported key type: %s", block->type));
    }
    ostrel::BioPtr bio(BIO_new_mem_buf(block->text.data(), static_cast<int>(block->text.size())));
    ostrel::PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    if (!pkey) return ostrel::Unexpected(ostrel::Errorf("failed to parse %s: %s", block->type, OpenSSLErrorText()));
    parsed = block->text;
  }
  ostrel::MutexLock lock(mu_);
  signingKey_ = k;
  signingKeyParsed_ = std::move(parsed);
  return ostrel::OkStatus();
}

ostrel::Result<std::shared_ptr<HTTPClient>> OAuth2ClientCredentialsAuthPlugin::NewClient(const Config& c) {
  OSTREL_ASSIGN_OR_RETURN(TLSConfig tls, DefaultTLSConfig(c));
  std::string grant = GrantType.empty() ? "client_credentials" : GrantType;
  if (grant != "client_credentials" && grant != "jwt_bearer") {
    return ostrel::Unexpected(ostrel::Errorf("grant_type must be either client_credentials or jwt_bearer"));
  }
  if (grant == "jwt_bearer" || !SigningKeyID.empty()) OSTREL_RETURN_IF_ERROR(parseSigningKey(c));
  {
    ostrel::MutexLock lock(mu_);
    GrantType = grant;
    tokenTLSConfig_ = tls;
    tokenTLSConfig_.GetClientCertificate = nullptr;
    tokenTLSConfig_.InsecureSkipVerify = c.AllowInsecureTLS;
    logger_ = c.logger ? c.logger : logging::Get();
  }
  if (TokenURL.size() < 8 || TokenURL.rfind("https://", 0) != 0) {
    return ostrel::Unexpected(ostrel::Errorf("token_url required to use https scheme"));
  }
  if (grant == "client_credentials") {
    int n = (ClientSecret.empty() ? 0 : 1) + (SigningKeyID.empty() ? 0 : 1) + (AWSKms ? 1 : 0) +
            (AzureKeyVault ? 1 : 0) + (ClientAssertion.empty() ? 0 : 1) + (ClientAssertionPath.empty() ? 0 : 1);
    if (n == 0) {
      return ostrel::Unexpected(ostrel::Errorf(
          "please provide one of client_secret, signing_key, aws_kms, azure_keyvault, client_assertion, or "
          "client_assertion_path required"));
    }
    if (n > 1) {
      return ostrel::Unexpected(ostrel::Errorf(
          "can only use one of client_secret, signing_key, aws_kms, azure_keyvault, client_assertion, or "
          "client_assertion_path"));
    }
    if (AWSKms) {
      if (!AWSSigning) return ostrel::Unexpected(ostrel::Errorf("aws_kms and aws_signing required"));
      OSTREL_RETURN_IF_ERROR(AWSSigningPlugin->NewClient(c));
    }
    if (AzureKeyVault) {
      if (!AzureSigning) return ostrel::Unexpected(ostrel::Errorf("azure_keyvault requires azure_signing"));
      AzureSigningPlugin->SetKeyVaultConfig(*AzureKeyVaultSettings);
      OSTREL_RETURN_IF_ERROR(AzureSigningPlugin->NewClient(c));
    }
    if (!ClientAssertion.empty()) {
      if (ClientAssertionType.empty()) ClientAssertionType = std::string(kJWTBearerAssertion);
      if (ClientID.empty()) return ostrel::Unexpected(ostrel::Errorf("client_id and client_assertion required"));
    } else if (!ClientAssertionPath.empty()) {
      if (ClientAssertionType.empty()) ClientAssertionType = std::string(kJWTBearerAssertion);
      if (ClientID.empty()) return ostrel::Unexpected(ostrel::Errorf("client_id and client_assertion_path required"));
    } else if (!ClientSecret.empty() && ClientID.empty()) {
      return ostrel::Unexpected(ostrel::Errorf("client_id and client_secret required"));
    }
  }
  return DefaultRoundTripperClient(std::move(tls), c.ResponseHeaderTimeoutSeconds.value_or(10));
}

ostrel::Result<std::string> OAuth2ClientCredentialsAuthPlugin::createAuthJWT(
    const ostrel::Context& ctx, const std::map<std::string, util::Native>& extra) {
  std::string key, alg;
  {
    ostrel::MutexLock lock(mu_);
    if (signingKey_) alg = signingKey_->Algorithm;
    key = signingKeyParsed_;
  }
  if (AWSKms && !AWSKmsKeyAlgorithm.empty()) {
    OSTREL_ASSIGN_OR_RETURN(alg, detail::KMSAlgToJOSE(AWSKmsKeyAlgorithm));
  } else if (AzureKeyVault && AzureKeyVaultSettings) {
    alg = AzureKeyVaultSettings->Alg;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  util::NativeMap claims;
  claims.Set("iat", Native::Number(std::to_string(now)));
  claims.Set("exp", Native::Number(std::to_string(now + 600)));
  for (const auto& [k, v] : extra) claims.Set(k, v);
  if (!Scopes.empty()) {
    std::string scope;
    for (size_t i = 0; i < Scopes.size(); ++i) scope += (i ? " " : "") + Scopes[i];
    claims.Set("scope", Native::String(scope));
  }
  if (IncludeJti) {
    OSTREL_ASSIGN_OR_RETURN(std::string jti, ostrel::NewUUID());
    claims.Set("jti", Native::String(std::move(jti)));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string payload, util::MarshalJSON(Native::Map(std::move(claims))));
  std::string header;
  if (Thumbprint.empty()) {
    header = "{\"typ\":\"JWT\",\"alg\":\"" + alg + "\"}";
  } else {
    std::string raw;
    if (Thumbprint.size() % 2 != 0) return ostrel::Unexpected(ostrel::Errorf("encoding/hex: odd length hex string"));
    for (size_t i = 0; i < Thumbprint.size(); i += 2) {
      int hi = ostrel::HexDigitValue(Thumbprint[i]), lo = ostrel::HexDigitValue(Thumbprint[i + 1]);
      if (hi < 0 || lo < 0) {
        return ostrel::Unexpected(ostrel::Errorf("encoding/hex: invalid byte: U+%04X %q",
                                                 static_cast<int>(Thumbprint[hi < 0 ? i : i + 1]),
                                                 std::string(1, Thumbprint[hi < 0 ? i : i + 1])));
      }
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    header = "{\"typ\":\"JWT\",\"alg\":\"" + alg + "\",\"x5t\":\"" +
             ostrel::EncodeBase64(raw, ostrel::Base64Alphabet::kURL, true) + "\"}";
  }
  std::string input = B64URL(header) + "." + B64URL(payload);
  if (AWSKms) {
    // The digest goes to KMS, whose DER signature becomes the r||s form of JWS.
    OSTREL_ASSIGN_OR_RETURN(std::string digest, detail::MessageDigest(input, AWSKmsKeyAlgorithm));
    if (!AWSSigningPlugin) {
      return ostrel::Unexpected(ostrel::Errorf("missing AWS credentials, failed to sign the assertion with kms"));
    }
    OSTREL_ASSIGN_OR_RETURN(std::string b64,
                            AWSSigningPlugin->SignDigest(ctx, digest, AWSKmsKeyName, AWSKmsKeyAlgorithm));
    std::string der;
    if (!ostrel::DecodeBase64(b64, &der)) {
      return ostrel::Unexpected(ostrel::Errorf("illegal base64 data in the KMS signature"));
    }
    OSTREL_ASSIGN_OR_RETURN(std::string raw, detail::JWSSignatureFromDER(AWSKmsKeyAlgorithm, der));
    return input + "." + B64URL(raw);
  }
  if (AzureKeyVault) {
    if (!AzureSigningPlugin) {
      return ostrel::Unexpected(
          ostrel::Errorf("missing Azure credentials, failed to sign the assertion with KeyVault"));
    }
    OSTREL_ASSIGN_OR_RETURN(std::string digest, detail::MessageDigest(input, alg));
    OSTREL_ASSIGN_OR_RETURN(std::string sig, AzureSigningPlugin->SignDigest(ctx, digest));
    return input + "." + sig;
  }
  if (!IsJOSEAlgorithm(alg)) return ostrel::Unexpected(ostrel::Errorf("unknown signature algorithm: %s", alg));
  OSTREL_ASSIGN_OR_RETURN(std::string sig, detail::SignJWS(alg, key, input));
  return input + "." + B64URL(sig);
}

ostrel::Result<std::vector<std::pair<std::string, std::string>>> OAuth2ClientCredentialsAuthPlugin::createTokenReqBody(
    const ostrel::Context& ctx) {
  std::vector<std::pair<std::string, std::string>> form;
  auto set = [&form](const std::string& k, const std::string& v) {
    std::erase_if(form, [&](const auto& f) { return f.first == k; });
    form.emplace_back(k, v);
  };
  auto add = [&form](const std::string& k, const std::string& v) { form.emplace_back(k, v); };
  if (!Scopes.empty()) {
    std::string scope;
    for (size_t i = 0; i < Scopes.size(); ++i) scope += (i ? " " : "") + Scopes[i];
    set("scope", scope);
  }
  if (AdditionalParameters) {
    for (const auto& [k, v] : *AdditionalParameters) set(k, v);
  }
  std::map<std::string, Native> claims = Claims.value_or(std::map<std::string, Native>{});
  if (GrantType == "jwt_bearer") {
    OSTREL_ASSIGN_OR_RETURN(std::string jwt, createAuthJWT(ctx, claims));
    add("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
    add("assertion", jwt);
    return form;
  }
  add("grant_type", "client_credentials");
  if (!SigningKeyID.empty() || AWSKms || AzureKeyVault) {
    OSTREL_ASSIGN_OR_RETURN(std::string jwt, createAuthJWT(ctx, claims));
    add("client_assertion_type", std::string(kJWTBearerAssertion));
    add("client_assertion", jwt);
    if (!ClientID.empty()) add("client_id", ClientID);
  } else if (!ClientAssertion.empty()) {
    if (!ClientID.empty()) add("client_id", ClientID);
    add("client_assertion_type", ClientAssertionType.empty() ? std::string(kJWTBearerAssertion) : ClientAssertionType);
    add("client_assertion", ClientAssertion);
  } else if (!ClientAssertionPath.empty()) {
    OSTREL_ASSIGN_OR_RETURN(std::string content, detail::ReadFile(ClientAssertionPath));
    if (!ClientID.empty()) add("client_id", ClientID);
    add("client_assertion_type", ClientAssertionType.empty() ? std::string(kJWTBearerAssertion) : ClientAssertionType);
    add("client_assertion", std::string(ostrel::TrimSpace(content)));
  }
  return form;
}

ostrel::Result<OAuth2ClientCredentialsAuthPlugin::Token> OAuth2ClientCredentialsAuthPlugin::requestToken(
    const ostrel::Context& ctx) {
  OSTREL_ASSIGN_OR_RETURN(auto form, createTokenReqBody(ctx));
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body.push_back('&');
    body += detail::FormEscape(k) + "=" + detail::FormEscape(v);
  }
  Request req;
  req.Method = "POST";
  req.URL = TokenURL;
  req.Ctx = ctx;
  req.Body = body;
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (GrantType == "client_credentials" && !ClientSecret.empty()) {
    req.Headers.Set("Authorization", "Basic " + ostrel::EncodeBase64(ClientID + ":" + ClientSecret));
  }
  if (AdditionalHeaders) {
    for (const auto& [k, v] : *AdditionalHeaders) req.Headers.Set(k, v);
  }
  TLSConfig tls;
  {
    ostrel::MutexLock lock(mu_);
    tls = tokenTLSConfig_;
  }
  auto http = DefaultRoundTripperClient(std::move(tls), 10);
  OSTREL_ASSIGN_OR_RETURN(Response resp, http->RoundTrip(req));
  if (resp.StatusCode != 200) {
    return ostrel::Unexpected(ostrel::Errorf("error in response from OAuth2 token endpoint: %s", resp.Body));
  }
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(resp.Body, &doc));
  if (!doc.is_map() || doc.map() == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal token endpoint response"));
  }
  if (!ostrel::EqualsIgnoreASCIICase(detail::TextMember(doc, "token_type"), "bearer")) {
    return ostrel::Unexpected(ostrel::Errorf("unknown token type returned from token endpoint"));
  }
  int64_t expires_in = 0;
  if (const Native* v = doc.map()->FindField("expires_in"); v != nullptr && v->is_number()) {
    try {
      expires_in = std::stoll(v->text());
    } catch (...) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal expires_in of type int64"));
    }
  }
  return Token{std::string(ostrel::TrimSpace(detail::TextMember(doc, "access_token"))),
               std::chrono::system_clock::now() + std::chrono::seconds(expires_in)};
}

ostrel::Status OAuth2ClientCredentialsAuthPlugin::Prepare(Request& req) {
  std::optional<Token> held;
  logging::LoggerPtr logger;
  {
    ostrel::MutexLock lock(mu_);
    held = tokenCache_;
    logger = logger_ ? logger_ : logging::Get();
  }
  if (!held || std::chrono::duration<double>(held->expiresAt - std::chrono::system_clock::now()).count() < 10.0) {
    logger->Debug("Requesting token from token_url %v", TokenURL);
    OSTREL_ASSIGN_OR_RETURN(Token t, requestToken(req.Ctx));
    ostrel::MutexLock lock(mu_);
    tokenCache_ = t;
    held = t;
  }
  req.Headers.Add("Authorization", "Bearer " + held->value);
  return ostrel::OkStatus();
}

// ---- registry ----

namespace detail {

ostrel::Result<std::string> KMSAlgToJOSE(const std::string& kms_alg) {
  if (kms_alg == "ECDSA_SHA_256") return std::string("ES256");
  if (kms_alg == "ECDSA_SHA_384") return std::string("ES384");
  if (kms_alg == "ECDSA_SHA_512") return std::string("ES512");
  return ostrel::Unexpected(ostrel::Errorf("unsupported sign algorithm %s", kms_alg));
}

ostrel::Result<std::string> MessageDigest(std::string_view data, const std::string& alg) {
  const EVP_MD* md = nullptr;
  for (const char* a : {"RS256", "PS256", "ES256", "ES256K", "ECDSA_SHA_256"}) md = alg == a ? EVP_sha256() : md;
  for (const char* a : {"RS384", "PS384", "ES384", "ECDSA_SHA_384"}) md = alg == a ? EVP_sha384() : md;
  for (const char* a : {"RS512", "PS512", "ES512", "ECDSA_SHA_512"}) md = alg == a ? EVP_sha512() : md;
  if (md == nullptr) return ostrel::Unexpected(ostrel::Errorf("unsupported sign algorithm %s", alg));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

ostrel::Result<std::string> JWSSignatureFromDER(const std::string& kms_alg, std::string_view der) {
  size_t width = kms_alg == "ECDSA_SHA_256"   ? 32
                 : kms_alg == "ECDSA_SHA_384" ? 48
                 : kms_alg == "ECDSA_SHA_512" ? 66
                                              : 0;
  if (width == 0) return ostrel::Unexpected(ostrel::Errorf("unsupported sign algorithm %s", kms_alg));
  auto bad = [](std::string_view why) {
    return ostrel::Unexpected(
        ostrel::Errorf("failed to read points from der %v",
                       ostrel::Errorf("failed to unmarshall the signature from DER format %v", std::string(why))));
  };
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            &ECDSA_SIG_free);
  if (!sig) return bad("invalid DER signature");
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  if (static_cast<size_t>(BN_num_bytes(r)) > width || static_cast<size_t>(BN_num_bytes(s)) > width) {
    return bad("a point is wider than the curve");
  }
  std::string out(2 * width, '\0');
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width));
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data() + width), static_cast<int>(width));
  return out;
}

}  // namespace detail

const std::vector<std::pair<std::string, CredentialDecoder>>& CredentialKinds() {
  static const auto* kinds = new std::vector<std::pair<std::string, CredentialDecoder>>{
      {"bearer", &BearerAuthPlugin::Decode},
      {"oauth2", &OAuth2ClientCredentialsAuthPlugin::Decode},
      {"client_tls", &ClientTLSAuthPlugin::Decode},
      {"s3_signing", &AWSSigningAuthPlugin::Decode},
      {"gcp_metadata", &GCPMetadataAuthPlugin::Decode},
      {"azure_managed_identity", &AzureManagedIdentitiesAuthPlugin::Decode},
  };
  return *kinds;
}

}  // namespace pexo::rest
