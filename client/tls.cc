/*
 * Turns the file paths of a TLSConfig into gRPC credentials for either end of a connection.
 * ServerConfig and ClientConfig read the PEM files, check them with OpenSSL and collect the text
 * in a TLSSettings; ServerCredentials and ClientCredentials pass that text on to gRPC.
 * ClientConfig starts from ServerConfig, so both ends load their own certificate and key by the
 * same route. Nothing is cached here, so a call that needs a file reads it again.
 */
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "client/client.h"
#include "internal/core/file.h"
#include "internal/core/openssl.h"

namespace ostrel::client {

namespace {

// Certificates and keys are small; anything larger is not one (and reading /dev/zero must end).
constexpr size_t kMaxPEMFileSize = 16 << 20;

Result<std::string> ReadPEMFile(const std::string& path) { return ReadFile(path, kMaxPEMFileSize); }

// The BIO reads straight from the string's buffer without copying it, so `data` must outlive the
// BIO and stay unchanged. The 16 MiB file limit is far below what an int can hold.
BioPtr MemBio(const std::string& data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// The PEM certificates in `pem`, in order; stops at the first block that is not a certificate.
std::vector<X509Ptr> ParseCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = MemBio(pem);
  while (bio != nullptr) {
    // Each read takes up where the last one stopped and returns a certificate that the caller must
    // free, hence the X509Ptr.
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  // OpenSSL reports even the plain end of the text as an error; left in the thread's queue, it
  // could be taken for the failure of a later call.
  ERR_clear_error();
  return out;
}

// Reads and checks a certificate chain and its private key.
Status LoadKeyPair(const std::string& cert_path, const std::string& key_path, TLSSettings& out) {
  OSTREL_ASSIGN_OR_RETURN(std::string cert_pem, ReadPEMFile(cert_path));
  OSTREL_ASSIGN_OR_RETURN(std::string key_pem, ReadPEMFile(key_path));
  auto chain = ParseCerts(cert_pem);
  if (chain.empty()) return Unexpected(Error("tls: failed to find any PEM data in certificate input"));
  auto bio = MemBio(key_pem);
  // A passphrase callback that refuses, so an encrypted key fails instead of prompting.
  auto no_pass = [](char*, int, int, void*) { return 0; };
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass, nullptr));
  ERR_clear_error();
  if (key == nullptr) return Unexpected(Error("tls: failed to find any PEM data in key input"));
  // The first certificate in the file must be the one that belongs to the key; with an issuer's
  // certificate in front, the comparison fails.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Unexpected(Error("tls: private key does not match public key"));
  }
  // `out` is written only once every check has passed, so a failure leaves it as it was.
  out.CertChainPEM = std::move(cert_pem);
  out.PrivateKeyPEM = std::move(key_pem);
  return OkStatus();
}

}  // namespace

Result<TLSSettings> TLSConfig::ServerConfig() const {
  TLSSettings s;
  if (HasCert()) {
    if (auto st = LoadKeyPair(Cert, Key, s); !st) {
      return Unexpected(Wrap(st.error(), "failed to load server key-pair (%q, %q)", Cert, Key));
    }
  }
  return s;
}

Result<TLSSettings> TLSConfig::ClientConfig(bool insecure) const {
  OSTREL_ASSIGN_OR_RETURN(TLSSettings s, ServerConfig());
  // Returns before CA is looked at, so an unreadable CA file is no error in this mode. The
  // client's own certificate, if set, is already loaded.
  if (insecure) {
    s.VerifyPeer = false;
    return s;
  }
  s.VerifyPeer = true;
  if (HasCA()) {
    auto pem = ReadPEMFile(CA);
    if (!pem) return Unexpected(Wrap(pem.error(), "failed to read ca cert %q", CA));
    if (ParseCerts(*pem).empty()) return Unexpected(Errorf("failed to append client ca cert %q", CA));
    s.RootCertsPEM = std::move(*pem);
  }
  return s;
}

Result<std::shared_ptr<grpc::ServerCredentials>> TLSConfig::ServerCredentials() const {
  if (!HasCert()) return grpc::InsecureServerCredentials();
  OSTREL_ASSIGN_OR_RETURN(TLSSettings s, ServerConfig());
  // gRPC's TLS stack accepts TLS 1.2 and later only, which is the minimum wanted here.
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({s.PrivateKeyPEM, s.CertChainPEM});
  return grpc::SslServerCredentials(opts);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> TLSConfig::ClientCredentials(bool insecure) const {
  OSTREL_ASSIGN_OR_RETURN(TLSSettings s, ClientConfig(insecure));
  if (s.VerifyPeer) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = s.RootCertsPEM;  // empty: the system's trusted roots
    opts.pem_private_key = s.PrivateKeyPEM;
    opts.pem_cert_chain = s.CertChainPEM;
    return grpc::SslCredentials(opts);
  }
  // SslCredentials has no setting that turns verification off, so this case goes through the TLS
  // credentials API instead.
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  // Needed besides the two switches above: without a verifier of its own, gRPC falls back to one
  // that checks the host name.
  opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  if (!s.CertChainPEM.empty()) {
    std::vector<grpc::experimental::IdentityKeyCertPair> pairs = {{s.PrivateKeyPEM, s.CertChainPEM}};
    opts.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(pairs));
    // Setting a provider is not enough; the channel presents the key pair only if it is also told
    // to watch for it.
    opts.watch_identity_key_cert_pairs();
  }
  auto creds = grpc::experimental::TlsCredentials(opts);
  if (creds == nullptr) return Unexpected(Error("failed to create TLS credentials"));
  return creds;
}

}  // namespace ostrel::client
