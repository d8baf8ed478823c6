#pragma once
// Development certificates: a private certificate authority and one server/client certificate signed
// by it, written as PEM files so that a fresh installation can serve TLS at once. The authority's key
// signs the two certificates and is then discarded. The three files of one generation appear together
// or not at all: they are written to temporary files beside their targets and renamed into place once
// all of them are complete. A Generator is immutable and safe to share.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "logger/logger.h"

namespace ostrel::certs {

// What one generation produces.
struct CertGenConfig {
  // Common name of the leaf; the authority's is the same followed by "-ca".
  std::string CommonName;
  // The leaf's private key (PKCS #1 PEM), the leaf's certificate and the authority's certificate.
  // All three must lie in one directory.
  std::string CertKeyPath;
  std::string CertPath;
  std::string CertCAPath;
  // When the output directory equals this one it is created (with its parents) if missing.
  std::string DefaultTLSGenDir;
  // Names for the leaf; empty means "localhost" and the machine's host name.
  std::vector<std::string> DNSNames;
};

class Generator {
 public:
  explicit Generator(logger::Logger log) : logger_(std::move(log)) {}

  // Generates a new authority and leaf for `cfg` and writes the three files (permission 0600).
  // Fails with "directory verification returned an error: …" when the three paths name different or
  // missing directories, "failed to write key: …" / "failed to write cert …: …" / "failed to write ca
  // cert: …" when a file cannot be written (nothing is left behind then), or the cryptographic
  // library's error.
  [[nodiscard]] Status MakeDevCert(const CertGenConfig& cfg) const;

  // Smaller keys make tests fast; the product always uses 4096-bit RSA keys.
  void SetKeyBitsForTesting(int bits) { key_bits_ = bits; }
  // The period of validity, in seconds since the epoch; both zero (the product's): from now for a
  // year. Tests make expired certificates with it.
  struct Validity {
    int64_t not_before = 0, not_after = 0;
  };
  void SetValidityForTesting(Validity v) { validity_ = v; }

 private:
  logger::Logger logger_;
  int key_bits_ = 4096;
  Validity validity_;
};

// A generator whose logger is the context's, tagged "component" = "cert-generator".
Generator NewGenerator(const Context& ctx);

// `names` when not empty, else "localhost" followed by the host name (when the system reports one).
std::vector<std::string> GetDNSNames(const std::vector<std::string>& names);

// The six certificate paths of one configured service.
struct ServiceCertPaths {
  std::string Name;
  std::string GRPCCAPath, GRPCCertPath, GRPCKeyPath;
  std::string GatewayCAPath, GatewayCertPath, GatewayKeyPath;
};

// Creates development certificates for every service whose six certificate files are all missing:
// the gRPC set ("ostrel-grpc") when its three paths are set, the gateway set ("ostrel-gateway") when
// its three are. A service with any of its files present is left alone. Services are visited in name
// order. Fails with "failed to determine if file '%s' exists (%s)", "failed to generate grpc certs
// (%s): …" or "failed to generate gateway certs (%s): …".
[[nodiscard]] Status SetupServiceCerts(const logger::Logger& log, const Generator& gen,
                                       std::vector<ServiceCertPaths> services);

// The end of the validity of the first certificate of the PEM file `path`, in seconds since the epoch.
[[nodiscard]] Result<int64_t> CertificateNotAfter(const std::string& path);

// How soon before its end a certificate is warned about.
inline constexpr int64_t kExpiryWarningDays = 30;

// One warning record for each certificate file of `paths` (each once; missing and unreadable ones
// are passed over) that has expired by `now` (seconds since the epoch) or expires within
// kExpiryWarningDays, with the fields "file" and "not_after" and the remedy.
void WarnExpiringCertificates(const logger::Logger& log, const std::vector<std::string>& paths, int64_t now);

// True when `path` names an existing file; an empty path counts as missing.
[[nodiscard]] Result<bool> FileExists(const std::string& path);

}  // namespace ostrel::certs
