/*
 * Makes development TLS certificates: each generation creates a new CA and one leaf signed by it,
 * then puts the leaf's key, the leaf and the CA certificate into one directory as PEM files.
 * MakeDevCert runs a single-use generator, which checks the directory, builds both certificates in
 * memory, stages the three texts as temporary files and renames them into place only when all are
 * written. SetupServiceCerts drives this for each service's gRPC and gateway paths and leaves
 * alone a service that already has a file at one of them. The last two functions read certificates
 * back to warn about their expiry.
 */
#include "internal/certs/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/core/openssl.h"
#include "internal/core/timetext.h"
#include "internal/xdg/xdg.h"

namespace ostrel::certs {

namespace {

// Subject attributes of every development certificate.
constexpr const char* kOrganization = "Ostrel Development";
constexpr const char* kCountry = "US";
constexpr const char* kProvince = "Washington";
constexpr const char* kLocality = "Seattle";

// The cryptographic library's pending error as an Error, prefixed with what failed.
Error SslError(std::string_view what) {
  // Takes the oldest queued error, which is normally the root cause, and drops the rest, so that a
  // later failure can't report leftovers of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue leaves only the prefix; it goes through "%s" so that a percent sign in it isn't
  // read as a format.
  if (code == 0) return Errorf("%s", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

Result<PkeyPtr> NewKey(int bits) {
  // The key size is a variadic argument that the library reads as a size_t for RSA, hence the
  // cast: a plain int would be undefined behaviour.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (key == nullptr) return Unexpected(SslError("failed to generate RSA key"));
  return key;
}

// A random serial number in [0, 2^128).
Status SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Unexpected(SslError("failed to generate serial number"));
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return Unexpected(SslError("failed to generate serial number"));
  // The conversion writes into the integer the certificate already owns and returns that same
  // pointer, so only the BIGNUM is freed here.
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  if (serial == nullptr) return Unexpected(SslError("failed to generate serial number"));
  return OkStatus();
}

// Writes straight into the name that the certificate owns. Each entry is appended as a component
// of its own (position -1, set 0), so the order of the table is the order in the encoded subject.
// Length -1 makes the library measure the value up to its terminating NUL.
Status SetSubject(X509_NAME* name, const std::string& common_name) {
  const std::pair<const char*, std::string> entries[] = {
      {"C", kCountry}, {"O", kOrganization}, {"L", kLocality},    {"ST", kProvince},
      {"street", "-"}, {"postalCode", "-"},  {"CN", common_name},
  };
  for (const auto& [field, value] : entries) {
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0) != 1) {
      return Unexpected(SslError(Format("failed to set subject %s", field)));
    }
  }
  return OkStatus();
}

// Valid from now until the same moment one calendar year later, or over the period a test gives.
Status SetValidity(X509* cert, const Generator::Validity& given) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::gmtime_r(&now, &tm);
  // timegm normalizes a date the next year lacks: a certificate made on 29 February 2024 gets 29
  // February 2025, which becomes 1 March 2025.
  tm.tm_year += 1;
  time_t later = ::timegm(&tm);
  // One nonzero bound is enough to replace both. With not_before 0 and not_after 1000, the period
  // starts at the epoch, not now.
  if (given.not_before != 0 || given.not_after != 0) {
    now = static_cast<time_t>(given.not_before);
    later = static_cast<time_t>(given.not_after);
  }
  if (ASN1_TIME_set(X509_getm_notBefore(cert), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), later) == nullptr) {
    return Unexpected(SslError("failed to set validity"));
  }
  return OkStatus();
}

// Adds an extension given in the library's configuration syntax (fixed texts only).
Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is where "hash" finds the subject's public key and "keyid" the issuer's key
  // identifier. So the key must be set on cert, and the identifier added to issuer, before an
  // extension that derives from them. For the self-signed CA both arguments are the same
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  OpenSSLPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext keeps ownership of its own object and frees it on return.
  if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Unexpected(SslError(Format("failed to add extension %s", OBJ_nid2sn(nid))));
  }
  return OkStatus();
}

// Subject alternative names built item by item, so that no name is read as configuration syntax.
Status AddAltNames(X509* cert, const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (gens == nullptr) return Unexpected(SslError("failed to build subject alternative names"));
  // Returns false for text that is not an IP address, which is how the loop below tells addresses
  // from DNS names. On success the address belongs to the GENERAL_NAME, and that one to gens.
  auto add_ip = [&](const std::string& ip) -> bool {
    ASN1_OCTET_STRING* raw = a2i_IPADDRESS(ip.c_str());
    if (raw == nullptr) return false;
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr) {
      ASN1_OCTET_STRING_free(raw);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, raw);
    sk_GENERAL_NAME_push(gens, g);
    return true;
  };
  // These loopback and unspecified addresses are in every leaf, whatever names are configured.
  bool ok = add_ip("127.0.0.1") && add_ip("0.0.0.0") && add_ip("::1");
  std::vector<std::string> dns;
  for (const auto& n : names) {
    // A DNS name fails to parse as an address, which is expected here; the mark lets that parse
    // error be dropped without touching older entries in the queue.
    ERR_set_mark();
    bool is_ip = add_ip(n);
    ERR_pop_to_mark();
    if (!is_ip) dns.push_back(n);
  }
  for (const auto& n : dns) {
    if (!ok) break;
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (s == nullptr || g == nullptr || ASN1_STRING_set(s, n.data(), static_cast<int>(n.size())) != 1) {
      // Until GENERAL_NAME_set0_value below hands s to g, the two are owned separately and must be
      // freed separately; both free functions accept null.
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
      ok = false;
      break;
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  // The extension receives an encoded copy of the list, so gens is freed with all its entries on
  // success and failure alike. The default mode refuses a second extension of the same kind.
  if (ok) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(gens);
  if (!ok) return Unexpected(SslError("failed to add subject alternative names"));
  return OkStatus();
}

// Gives every leaf the same subject key identifier, whatever its key. The CA's identifier is
// instead a hash of its public key, so the two differ in how they are derived.
Status SetFixedKeyId(X509* cert) {
  static const unsigned char kId[] = {1, 2, 3, 4, 6};
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  bool ok = id != nullptr && ASN1_OCTET_STRING_set(id, kId, sizeof kId) == 1 &&
            X509_add1_ext_i2d(cert, NID_subject_key_identifier, id, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_OCTET_STRING_free(id);
  if (!ok) return Unexpected(SslError("failed to add subject key identifier"));
  return OkStatus();
}

// The pointer obtained here leads into the BIO's own buffer, so the text is copied out before the
// caller's BioPtr frees it. Empty output counts as an error, which keeps an empty file from being
// staged.
Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return Unexpected(Error("empty PEM output"));
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) return Unexpected(SslError("failed to encode cert"));
  return BioText(bio.get());
}

// PKCS #1 ("RSA PRIVATE KEY").
Result<std::string> KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Unexpected(SslError("failed to encode key"));
  }
  return BioText(bio.get());
}

// Fills what the CA and the leaf have in common. The issuer, the extensions and the signature are
// left to the caller, and the signature must come last because it covers all the other fields.
Result<X509Ptr> NewCertificate(EVP_PKEY* key, const std::string& common_name, const Generator::Validity& validity) {
  X509Ptr cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Unexpected(SslError("failed to create certificate"));
  }
  OSTREL_RETURN_IF_ERROR(SetRandomSerial(cert.get()));
  OSTREL_RETURN_IF_ERROR(SetSubject(X509_get_subject_name(cert.get()), common_name));
  OSTREL_RETURN_IF_ERROR(SetValidity(cert.get(), validity));
  if (X509_set_pubkey(cert.get(), key) != 1) return Unexpected(SslError("failed to set public key"));
  return cert;
}

std::string DirOf(const std::string& path) {
  // The slash stays in the text passed to CleanPath, so "/ca.pem" yields the root "/" and not an
  // empty path. A bare "ca.pem" yields ".".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return xdg::CleanPath(path.substr(0, slash + 1));
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Temporary files of one generation; removed unless committed.
class PendingFiles {
 public:
  ~PendingFiles() {
    for (const auto& [tmp, final_path] : files_) ::unlink(tmp.c_str());
  }

  // Writes `data` to a new temporary file (permission 0600) in the directory of `path`.
  Status Stage(const std::string& path, const std::string& data) {
    std::string dir = DirOf(path);
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    struct stat st;
    // A rename onto a directory would fail only in Commit, perhaps after other files had moved;
    // checking here reports it while nothing is in place yet.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Unexpected(Errorf("open %s: %s", path, ErrnoText(EISDIR)));
    }
    // The temporary file sits beside its target because rename can't cross file systems. For
    // "/c/tls.key" the template is "/c/.tls.key.tmp-XXXXXX", whose last six characters mkstemp
    // replaces in this very string.
    std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return Unexpected(Errorf("open %s: %s", path, ErrnoText(errno)));
    // Registered before the first write, so that the destructor also removes a file whose writing
    // fails halfway.
    files_.emplace_back(tmpl, path);
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      // A signal that interrupts the write before any byte went out is no failure. A short write
      // isn't either: the loop goes on with the remainder.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return Unexpected(Errorf("write %s: %s", path, ErrnoText(e)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The data is flushed to disk before any rename, so that the final name doesn't come to point
    // at content that was never written out.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return Unexpected(Errorf("write %s: %s", path, ErrnoText(e)));
    }
    if (::close(fd) != 0) return Unexpected(Errorf("close %s: %s", path, ErrnoText(errno)));
    return OkStatus();
  }

  // Renames every staged file into place, in staging order. When one rename fails, the files already
  // renamed are removed again, so that no partial set stays behind to block a later generation.
  Status Commit() {
    // Final paths already renamed by this call. They are no longer in files_, so the destructor
    // wouldn't remove them when a later rename fails.
    std::vector<std::string> done;
    while (!files_.empty()) {
      const auto& [tmp, final_path] = files_.front();
      if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
        Error err = Errorf("rename %s: %s", final_path, ErrnoText(errno));
        for (const auto& p : done) ::unlink(p.c_str());
        return Unexpected(err);
      }
      // The path is copied before the erase, which invalidates the references tmp and final_path.
      // Erasing the entry also keeps the destructor from unlinking a name that is no longer ours.
      done.push_back(final_path);
      files_.erase(files_.begin());
    }
    return OkStatus();
  }

 private:
  // Pairs of temporary and final path. An entry is added when its temporary file exists and
  // removed once that file is renamed, so whatever remains is what the destructor must delete.
  std::vector<std::pair<std::string, std::string>> files_;
};

// The run of one generation.
class generator {
 public:
  generator(const CertGenConfig& cfg, const logger::Logger& log, int bits, Generator::Validity validity)
      : cfg_(cfg), logger_(log), bits_(bits), validity_(validity) {}

  Status generate() {
    // Comes first, so that a wrong path is reported before any time goes into generating RSA keys.
    if (auto st = checkDir(); !st) return Unexpected(Wrap(st.error(), "directory verification returned an error"));
    logger_.Debug().Str("file", cfg_.CertCAPath).Str("common-name", cfg_.CommonName).Msg("generating ca certificate");

    // The CA's private key lives only in this call and is never written out. No further leaf can
    // be signed by this CA later; each generation replaces the CA too, and clients must then trust
    // the new one.
    OSTREL_ASSIGN_OR_RETURN(PkeyPtr ca_key, NewKey(bits_));
    OSTREL_ASSIGN_OR_RETURN(X509Ptr ca, NewCertificate(ca_key.get(), cfg_.CommonName + "-ca", validity_));
    if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1) {
      return Unexpected(SslError("failed to set issuer"));
    }
    OSTREL_RETURN_IF_ERROR(AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE"));
    OSTREL_RETURN_IF_ERROR(AddExt(ca.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"));
    // Client authentication too: TLS stacks that check the purpose along the chain would otherwise
    // refuse the leaf as a client certificate.
    OSTREL_RETURN_IF_ERROR(AddExt(ca.get(), ca.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
    // Must precede signCert: the leaf's authority key identifier is copied from this extension,
    // and "keyid:always" fails if the issuer has none.
    OSTREL_RETURN_IF_ERROR(AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash"));
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0)
      return Unexpected(SslError("failed to sign ca certificate"));
    OSTREL_ASSIGN_OR_RETURN(std::string ca_pem, CertPEM(ca.get()));

    OSTREL_ASSIGN_OR_RETURN(PkeyPtr key, NewKey(bits_));
    // Owns the staged files from here on. Any error return before Commit finishes destroys it and
    // thereby removes the temporaries.
    PendingFiles files;
    OSTREL_RETURN_IF_ERROR(signCert(ca.get(), ca_key.get(), key.get(), files));
    if (auto st = files.Stage(cfg_.CertCAPath, ca_pem); !st)
      return Unexpected(Wrap(st.error(), "failed to write ca cert"));
    return files.Commit();
  }

 private:
  // Builds and signs the leaf, then stages its key before its certificate. With the CA staged
  // afterwards by generate, Commit renames in the order key, certificate, CA. Nothing appears
  // under a final name in this method.
  Status signCert(X509* ca, EVP_PKEY* ca_key, EVP_PKEY* key, PendingFiles& files) {
    logger_.Info()
        .Str("cert-file", cfg_.CertPath)
        .Str("key-file", cfg_.CertKeyPath)
        .Str("common-name", cfg_.CommonName)
        .Msg("signing certificate");
    OSTREL_ASSIGN_OR_RETURN(X509Ptr cert, NewCertificate(key, cfg_.CommonName, validity_));
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1)
      return Unexpected(SslError("failed to set issuer"));
    OSTREL_RETURN_IF_ERROR(SetFixedKeyId(cert.get()));
    OSTREL_RETURN_IF_ERROR(AddExt(cert.get(), ca, NID_authority_key_identifier, "keyid:always"));
    OSTREL_RETURN_IF_ERROR(AddExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature"));
    OSTREL_RETURN_IF_ERROR(AddExt(cert.get(), ca, NID_ext_key_usage, "clientAuth,serverAuth"));
    OSTREL_RETURN_IF_ERROR(AddAltNames(cert.get(), GetDNSNames(cfg_.DNSNames)));
    if (X509_sign(cert.get(), ca_key, EVP_sha256()) <= 0) return Unexpected(SslError("failed to sign certificate"));
    OSTREL_ASSIGN_OR_RETURN(std::string cert_pem, CertPEM(cert.get()));
    OSTREL_ASSIGN_OR_RETURN(std::string key_pem, KeyPEM(key));
    if (auto st = files.Stage(cfg_.CertKeyPath, key_pem); !st)
      return Unexpected(Wrap(st.error(), "failed to write key"));
    if (auto st = files.Stage(cfg_.CertPath, cert_pem); !st) {
      return Unexpected(Wrap(st.error(), "failed to write cert %q", cfg_.CertPath));
    }
    return OkStatus();
  }

  Status checkDir() {
    std::string dir = DirOf(cfg_.CertKeyPath);
    if (DirOf(cfg_.CertPath) != dir || DirOf(cfg_.CertCAPath) != dir) {
      return Unexpected(Error("output directory for all configured certificates and keys must be the same"));
    }
    // Only the default directory is created, with its parents; an existing one is no error. Any
    // other directory must already be there, so a mistyped path fails instead of making a new
    // directory.
    if (!cfg_.DefaultTLSGenDir.empty() && dir == xdg::CleanPath(cfg_.DefaultTLSGenDir)) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return Unexpected(Wrap(Error(ec.message()), "failed to create directory '%s'", cfg_.DefaultTLSGenDir));
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return Unexpected(Errorf("output directory '%s' doesn't exist", dir));
      return Unexpected(Wrap(Error(ErrnoText(errno)), "failed to determine if output directory '%s' exists", dir));
    }
    if (!S_ISDIR(st.st_mode)) return Unexpected(Errorf("output directory '%s' is not a directory", dir));
    return OkStatus();
  }

  // Held by reference, as is the logger: both must outlive this object, which holds for the local
  // instance in MakeDevCert.
  const CertGenConfig& cfg_;
  const logger::Logger& logger_;
  const int bits_;
  const Generator::Validity validity_;
};

}  // namespace

// Files already at the three paths are replaced by the renames. A caller that wants to keep them
// must check beforehand, as SetupServiceCerts does.
Status Generator::MakeDevCert(const CertGenConfig& cfg) const {
  logger_.Info().Str("common-name", cfg.CommonName).Str("cert-path", cfg.CertPath).Msg("generating certificate");
  logger_.Info().Str("common-name", cfg.CommonName).Str("key-path", cfg.CertKeyPath).Msg("generating certificate");
  logger_.Info().Str("common-name", cfg.CommonName).Str("ca-cert-path", cfg.CertCAPath).Msg("generating certificate");
  generator gen(cfg, logger_, key_bits_, validity_);
  return gen.generate();
}

Generator NewGenerator(const Context& ctx) {
  return Generator(logger::Ctx(ctx).With().Str("component", "cert-generator").Logger());
}

std::vector<std::string> GetDNSNames(const std::vector<std::string>& names) {
  // A configured list is used as it stands: "localhost" and the host name are not added to it.
  if (!names.empty()) return names;
  std::vector<std::string> out = {"localhost"};
  char host[256] = {0};
  // The size passed is one less than the zeroed buffer, so the name stays terminated even if it is
  // cut. If the call fails, "localhost" is the only name.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') out.emplace_back(host);
  return out;
}

Result<bool> FileExists(const std::string& path) {
  // An unset path counts as absent, which lets SetupServiceCerts pass all six paths without first
  // asking which are configured.
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only a missing entry means false. Other failures, such as a denied directory, are errors, so
  // that an unknown state isn't taken for a free path.
  if (errno == ENOENT) return false;
  return Unexpected(Errorf("stat %s: %s", path, ErrnoText(errno)));
}

Status SetupServiceCerts(const logger::Logger& log, const Generator& gen, std::vector<ServiceCertPaths> services) {
  // Sorting the local copy makes the order independent of the caller's. It matters when services
  // share paths: the first by name generates the files, and the later ones find them and are
  // skipped.
  std::sort(services.begin(), services.end(),
            [](const ServiceCertPaths& a, const ServiceCertPaths& b) { return a.Name < b.Name; });
  for (const auto& svc : services) {
    const std::string* paths[] = {&svc.GRPCCAPath,    &svc.GRPCCertPath,    &svc.GRPCKeyPath,
                                  &svc.GatewayCAPath, &svc.GatewayCertPath, &svc.GatewayKeyPath};
    bool any = false;
    for (const std::string* p : paths) {
      auto exists = FileExists(*p);
      if (!exists) {
        return Unexpected(Wrap(exists.error(), "failed to determine if file '%s' exists (%s)", *p, svc.Name));
      }
      any = any || *exists;
    }
    if (any) continue;  // an incomplete set is never completed or replaced
    // A set is generated only if its three paths are all given; a partly configured set is passed
    // over without an error.
    const bool grpc = !svc.GRPCCertPath.empty() && !svc.GRPCKeyPath.empty() && !svc.GRPCCAPath.empty();
    const bool gateway = !svc.GatewayCertPath.empty() && !svc.GatewayKeyPath.empty() && !svc.GatewayCAPath.empty();
    if (grpc) {
      // The empty default directory means that the target directory must already exist, and the
      // empty name list makes the leaf carry "localhost" and the host name.
      CertGenConfig cfg{"ostrel-grpc", svc.GRPCKeyPath, svc.GRPCCertPath, svc.GRPCCAPath, "", {}};
      if (auto st = gen.MakeDevCert(cfg); !st) {
        return Unexpected(Wrap(st.error(), "failed to generate grpc certs (%s)", svc.Name));
      }
      log.Info().Str("service", svc.Name).Msg("gRPC certs configured");
    }
    if (gateway) {
      CertGenConfig cfg{"ostrel-gateway", svc.GatewayKeyPath, svc.GatewayCertPath, svc.GatewayCAPath, "", {}};
      if (auto st = gen.MakeDevCert(cfg); !st) {
        // Take back the gRPC set written just now: a partial set would block every later start.
        if (grpc) {
          for (const std::string* p : {&svc.GRPCCAPath, &svc.GRPCCertPath, &svc.GRPCKeyPath}) {
            std::error_code ec;
            std::filesystem::remove(*p, ec);
          }
        }
        return Unexpected(Wrap(st.error(), "failed to generate gateway certs (%s)", svc.Name));
      }
      log.Info().Str("service", svc.Name).Msg("gateway certs configured");
    }
  }
  return OkStatus();
}

Result<int64_t> CertificateNotAfter(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (bio == nullptr) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  // Reads the first certificate in the file, so for a chain the answer is that of the leading one.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (cert == nullptr) return Unexpected(Errorf("%s holds no PEM certificate", path));
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return Unexpected(Errorf("%s: the certificate's end of validity cannot be read", path));
  }
  // The certificate's time is in UTC, hence timegm and not mktime, which would apply the local
  // time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

void WarnExpiringCertificates(const logger::Logger& log, const std::vector<std::string>& paths, int64_t now) {
  constexpr int64_t kDay = 24 * 60 * 60;
  std::vector<std::string> seen;
  for (const auto& path : paths) {
    // Services may share a certificate file; comparing the path texts gives one warning for each
    // path, not one for each use.
    if (path.empty() || std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto end = CertificateNotAfter(path);
    if (!end) continue;  // missing or unreadable: the listener that loads it says so
    const std::string when = timetext::FormatRFC3339(*end);
    if (*end <= now) {
      log.Warn()
          .Str("file", path)
          .Str("not_after", when)
          .Msgf(
              "the certificate %s expired on %s: clients refuse it; renew it (the development certificates: "
              "'ostrel certs generate -f'), then restart the server",
              path, when);
    } else if (*end - now <= kExpiryWarningDays * kDay) {
      // Rounds up to whole days: with 1 second left it says 1 day, with 86401 seconds 2 days.
      // Since the end lies after now in this branch, the result is never 0.
      const int64_t days = (*end - now + kDay - 1) / kDay;
      log.Warn()
          .Str("file", path)
          .Str("not_after", when)
          .Msgf(
              "the certificate %s expires on %s, in %d %s: renew it (the development certificates: 'ostrel certs "
              "generate -f'), then restart the server",
              path, when, days, days == 1 ? "day" : "days");
    }
  }
}

}  // namespace ostrel::certs
