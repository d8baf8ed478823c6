#include "internal/certs/certs.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/core/openssl.h"
#include "internal/core/testing.h"
#include "logger/testutil.h"

namespace ostrel::certs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "certs-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

X509Ptr LoadCert(const std::string& path) {
  std::string pem = ReadFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(c);
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

// The subject alternative names as "IP:x" / "DNS:x", in order.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      char txt[64] = {0};
      int len = ASN1_STRING_length(g->d.iPAddress);
      ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), txt, sizeof txt);
      out.push_back(std::string("IP:") + txt);
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

std::string Serial(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

Generator TestGenerator(int bits = 1024) {
  Generator g{logger::Logger()};
  g.SetKeyBitsForTesting(bits);
  return g;
}

CertGenConfig ConfigIn(const TempDir& dir, std::string cn = "ostrel-grpc") {
  CertGenConfig cfg;
  cfg.CommonName = std::move(cn);
  cfg.CertKeyPath = dir / "grpc.key";
  cfg.CertPath = dir / "grpc.crt";
  cfg.CertCAPath = dir / "grpc-ca.crt";
  return cfg;
}

TEST(MakeDevCert, WritesAuthorityAndLeaf) {
  TempDir dir;
  CertGenConfig cfg = ConfigIn(dir);
  cfg.DNSNames = {"10.1.2.3", "svc.local", "fe80::1"};
  ASSERT_THAT(TestGenerator().MakeDevCert(cfg), IsOk());
  EXPECT_THAT(dir.Entries(), UnorderedElementsAre("grpc.key", "grpc.crt", "grpc-ca.crt"));
  for (const auto& p : {cfg.CertKeyPath, cfg.CertPath, cfg.CertCAPath}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  EXPECT_THAT(ReadFile(cfg.CertKeyPath), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(ReadFile(cfg.CertPath), StartsWith("-----BEGIN CERTIFICATE-----\n"));

  X509Ptr ca = LoadCert(cfg.CertCAPath);
  X509Ptr leaf = LoadCert(cfg.CertPath);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(CommonName(X509_get_subject_name(ca.get())), "ostrel-grpc-ca");
  EXPECT_EQ(CommonName(X509_get_subject_name(leaf.get())), "ostrel-grpc");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_sha256WithRSAEncryption);
  EXPECT_THAT(AltNames(leaf.get()),
              ElementsAre("IP:127.0.0.1", "IP:0.0.0.0", "IP:::1", "IP:10.1.2.3", "IP:fe80::1", "DNS:svc.local"));
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(leaf.get());
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)),
            std::string("\x01\x02\x03\x04\x06", 5));
  EXPECT_NE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_CLIENT, 0u);
  EXPECT_NE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER, 0u);
  EXPECT_NE(Serial(leaf.get()), Serial(ca.get()));

  // The leaf verifies against the authority as a TLS server certificate.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(vctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
  // ...and as a TLS client certificate.
  vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_CLIENT);
  EXPECT_EQ(X509_verify_cert(vctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
  X509_STORE_free(store);
}

TEST(MakeDevCert, DefaultNamesAndFreshSerials) {
  EXPECT_THAT(GetDNSNames({"a"}), ElementsAre("a"));
  ASSERT_FALSE(GetDNSNames({}).empty());
  EXPECT_EQ(GetDNSNames({})[0], "localhost");

  TempDir dir;
  CertGenConfig cfg = ConfigIn(dir);
  ASSERT_THAT(TestGenerator().MakeDevCert(cfg), IsOk());
  auto first = LoadCert(cfg.CertPath);
  ASSERT_THAT(AltNames(first.get()), ::testing::Contains("DNS:localhost"));
  ASSERT_THAT(TestGenerator().MakeDevCert(cfg), IsOk());  // an existing set is replaced
  auto second = LoadCert(cfg.CertPath);
  EXPECT_NE(Serial(first.get()), Serial(second.get()));
  EXPECT_THAT(dir.Entries(), UnorderedElementsAre("grpc.key", "grpc.crt", "grpc-ca.crt"));
}

TEST(MakeDevCert, ProductKeysAre4096Bits) {
  TempDir dir;
  CertGenConfig cfg = ConfigIn(dir);
  ASSERT_THAT(Generator(logger::Logger()).MakeDevCert(cfg), IsOk());
  for (const auto& p : {cfg.CertPath, cfg.CertCAPath}) {
    auto cert = LoadCert(p);
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    EXPECT_EQ(EVP_PKEY_get_bits(key), 4096) << p;
  }
}

TEST(MakeDevCert, DirectoryChecks) {
  TempDir dir;
  fs::create_directory(dir / "other");
  CertGenConfig split = ConfigIn(dir);
  split.CertPath = dir / "other/grpc.crt";
  EXPECT_THAT(TestGenerator().MakeDevCert(split),
              HasMessage("directory verification returned an error: output directory for all configured "
                         "certificates and keys must be the same"));

  CertGenConfig missing;
  missing.CommonName = "x";
  missing.CertKeyPath = dir / "nope/k";
  missing.CertPath = dir / "nope/c";
  missing.CertCAPath = dir / "nope/ca";
  EXPECT_THAT(
      TestGenerator().MakeDevCert(missing),
      HasMessage("directory verification returned an error: output directory '" + dir.path() + "/nope' doesn't exist"));
  EXPECT_FALSE(fs::exists(dir / "nope"));

  missing.DefaultTLSGenDir = dir / "nope/";  // compared as a clean path
  ASSERT_THAT(TestGenerator().MakeDevCert(missing), IsOk());
  EXPECT_TRUE(fs::exists(dir / "nope/ca"));

  // The default directory cannot be created below a plain file.
  std::ofstream(dir / "plain") << "x";
  CertGenConfig blocked = missing;
  blocked.CertKeyPath = dir / "plain/sub/k";
  blocked.CertPath = dir / "plain/sub/c";
  blocked.CertCAPath = dir / "plain/sub/ca";
  blocked.DefaultTLSGenDir = dir / "plain/sub";
  EXPECT_THAT(TestGenerator().MakeDevCert(blocked),
              HasMessage(StartsWith("directory verification returned an error: failed to create directory '" +
                                    dir.path() + "/plain/sub': ")));
}

TEST(MakeDevCert, FailureLeavesNothingBehind) {
  TempDir dir;
  CertGenConfig cfg = ConfigIn(dir);
  fs::create_directory(cfg.CertPath);  // the certificate's path is taken by a directory
  EXPECT_THAT(TestGenerator().MakeDevCert(cfg),
              HasMessage("failed to write cert \"" + cfg.CertPath + "\": open " + cfg.CertPath + ": Is a directory"));
  EXPECT_THAT(dir.Entries(), ElementsAre("grpc.crt"));  // only the directory that was there

  fs::remove(cfg.CertPath);
  fs::create_directory(cfg.CertCAPath);
  EXPECT_THAT(TestGenerator().MakeDevCert(cfg), HasMessage(StartsWith("failed to write ca cert: open ")));
  EXPECT_THAT(dir.Entries(), ElementsAre("grpc-ca.crt"));
}

TEST(MakeDevCert, LogsThroughTheContextLogger) {
  auto out = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  Context ctx = logger::WithContext(Context::Background(), logger::NewLogger(out, out, lc));
  Generator gen = NewGenerator(ctx);
  gen.SetKeyBitsForTesting(1024);
  TempDir dir;
  out->Clear();
  ASSERT_THAT(gen.MakeDevCert(ConfigIn(dir)), IsOk());
  int generating = 0;
  for (const auto& l : out->lines()) {
    EXPECT_THAT(l, HasSubstr(R"("component":"cert-generator")"));
    if (l.find("\"message\":\"generating certificate\"") != std::string::npos) ++generating;
  }
  EXPECT_EQ(generating, 3);
}

ServiceCertPaths Service(const std::string& name, const TempDir& dir, bool grpc, bool gateway) {
  ServiceCertPaths s;
  s.Name = name;
  if (grpc) {
    s.GRPCCAPath = dir / (name + "-grpc-ca.crt");
    s.GRPCCertPath = dir / (name + "-grpc.crt");
    s.GRPCKeyPath = dir / (name + "-grpc.key");
  }
  if (gateway) {
    s.GatewayCAPath = dir / (name + "-gw-ca.crt");
    s.GatewayCertPath = dir / (name + "-gw.crt");
    s.GatewayKeyPath = dir / (name + "-gw.key");
  }
  return s;
}

TEST(SetupServiceCerts, GeneratesOnlyCompletelyMissingSets) {
  TempDir dir;
  ServiceCertPaths both = Service("reader", dir, true, true);
  ServiceCertPaths grpc_only = Service("writer", dir, true, false);
  ServiceCertPaths partial = Service("model", dir, true, true);
  std::ofstream(partial.GatewayKeyPath) << "present";
  ASSERT_THAT(SetupServiceCerts(logger::Logger(), TestGenerator(), {both, grpc_only, partial}), IsOk());

  EXPECT_EQ(CommonName(X509_get_subject_name(LoadCert(both.GRPCCertPath).get())), "ostrel-grpc");
  EXPECT_EQ(CommonName(X509_get_subject_name(LoadCert(both.GRPCCAPath).get())), "ostrel-grpc-ca");
  EXPECT_EQ(CommonName(X509_get_subject_name(LoadCert(both.GatewayCertPath).get())), "ostrel-gateway");
  EXPECT_EQ(CommonName(X509_get_subject_name(LoadCert(both.GatewayCAPath).get())), "ostrel-gateway-ca");
  EXPECT_TRUE(fs::exists(grpc_only.GRPCKeyPath));
  // One of the six present: nothing is generated for that service.
  for (const auto& p : {partial.GRPCCAPath, partial.GRPCCertPath, partial.GRPCKeyPath, partial.GatewayCAPath,
                        partial.GatewayCertPath}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_EQ(ReadFile(partial.GatewayKeyPath), "present");
}

TEST(SetupServiceCerts, SharedPathsGetTheGatewaySet) {
  TempDir dir;
  ServiceCertPaths s = Service("svc", dir, true, false);
  s.GatewayCAPath = s.GRPCCAPath;
  s.GatewayCertPath = s.GRPCCertPath;
  s.GatewayKeyPath = s.GRPCKeyPath;
  ASSERT_THAT(SetupServiceCerts(logger::Logger(), TestGenerator(), {s}), IsOk());
  EXPECT_EQ(CommonName(X509_get_subject_name(LoadCert(s.GRPCCertPath).get())), "ostrel-gateway");
}

TEST(SetupServiceCerts, Failures) {
  TempDir dir;
  ServiceCertPaths s = Service("svc", dir, true, false);
  s.GRPCKeyPath = dir / "elsewhere/grpc.key";
  fs::create_directory(dir / "elsewhere");
  EXPECT_THAT(SetupServiceCerts(logger::Logger(), TestGenerator(), {s}),
              HasMessage("failed to generate grpc certs (svc): directory verification returned an error: output "
                         "directory for all configured certificates and keys must be the same"));

  ServiceCertPaths g = Service("gw", dir, false, true);
  g.GatewayCertPath = dir / "missing/gw.crt";
  g.GatewayKeyPath = dir / "missing/gw.key";
  g.GatewayCAPath = dir / "missing/gw-ca.crt";
  EXPECT_THAT(SetupServiceCerts(logger::Logger(), TestGenerator(), {g}),
              HasMessage(StartsWith("failed to generate gateway certs (gw): directory verification returned an error: "
                                    "output directory '")));

  // The gateway set fails after the gRPC set was written: the gRPC set is taken back, so that the next
  // start generates both instead of skipping a partial set.
  ServiceCertPaths both = Service("both", dir, true, true);
  both.GatewayCertPath = dir / "absent/gw.crt";
  both.GatewayKeyPath = dir / "absent/gw.key";
  both.GatewayCAPath = dir / "absent/gw-ca.crt";
  EXPECT_THAT(SetupServiceCerts(logger::Logger(), TestGenerator(), {both}),
              HasMessage(StartsWith("failed to generate gateway certs (both): ")));
  for (const auto& p : {both.GRPCCAPath, both.GRPCCertPath, both.GRPCKeyPath}) EXPECT_FALSE(fs::exists(p)) << p;

  // A path whose existence cannot be determined (a file used as a directory).
  std::ofstream(dir / "plain") << "x";
  ServiceCertPaths bad = Service("bad", dir, true, false);
  bad.GRPCCAPath = dir / "plain/ca.crt";
  auto exists = FileExists(bad.GRPCCAPath);
  if (!exists) {
    EXPECT_THAT(SetupServiceCerts(logger::Logger(), TestGenerator(), {bad}),
                HasMessage(StartsWith("failed to determine if file '" + bad.GRPCCAPath + "' exists (bad): ")));
  }
  EXPECT_THAT(FileExists(""), IsOkAndHolds(false));
}

}  // namespace
}  // namespace ostrel::certs
