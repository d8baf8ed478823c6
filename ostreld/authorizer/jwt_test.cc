// The JWT resolver against a local issuer: discovery over HTTPS with a test authority on loopback
// (served by the openssl tool), its key set, and tokens signed here.
#include "ostreld/authorizer/jwt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "internal/core/testing_os.h"
#include "pexo/util/json.h"

// POSIX leaves the declaration of this variable to the program. SetUp passes it to posix_spawn, so
// the server runs with the test's own environment.
extern char** environ;

namespace ostrel::authorizer {
namespace {

using ::testing::HasSubstr;
namespace jose = pexo::jose;
namespace util = pexo::util;

TEST(JWT, PublicAddressRule) {
  struct Case {
    const char* addr;
    bool public_;
  } cases[] = {
      {"8.8.8.8", true},         {"127.0.0.1", false},       {"10.0.0.5", false},
      {"172.16.0.1", false},     {"172.32.0.1", true},       {"192.168.1.1", false},
      {"169.254.1.1", false},    {"0.0.0.0", false},         {"::1", false},
      {"fd00::1", false},        {"fe80::1", false},         {"::", false},
      {"2001:4860::8888", true}, {"::ffff:10.1.2.3", false}, {"::ffff:8.8.4.4", true},
  };
  for (const auto& c : cases) {
    // Large enough for either family, and zeroed, so that the fields not set below hold no stray
    // bytes.
    sockaddr_storage ss{};
    // A colon occurs in IPv6 text only, so it picks the family, the mapped addresses included.
    if (std::string(c.addr).find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      // inet_pton answers 1 only for text it could read. A typing error in the table therefore
      // stops the test instead of judging an all-zero address.
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a->sin6_addr), 1) << c.addr;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.addr, &a->sin_addr), 1) << c.addr;
    }
    EXPECT_EQ(IsPublicAddress(reinterpret_cast<sockaddr*>(&ss)), c.public_) << c.addr;
  }
}

// A local issuer on 127.0.0.1: a test authority, a certificate for localhost and 127.0.0.1, and the
// openssl tool serving the discovery document and the key set from a directory.
class Issuer : public ::testing::Test {
 protected:
  // The order matters: certificates, key set and discovery document must be on disk before the
  // server starts, and the port must be known before the issuer's text, which contains it.
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the name, which TearDown has emptied by then.
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-jwt-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / ".well-known");
    const std::string d = dir_.string();
    // The issuer URL names its host by address, so the leaf needs the IP entry in subjectAltName.
    // The keys are left unencrypted (-nodes) because nobody is there to type a passphrase, and the
    // subshell keeps the cd away from the test process.
    const std::string gen =
        "(cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 1 "
        "-subj /CN=ostrel-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
        "-subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 1 "
        "-extfile ext.cnf)";
    ASSERT_EQ(std::system((gen + " >/dev/null 2>&1").c_str()), 0);
    // The token keys are separate from the TLS keys made above. Only key_ goes into the key set;
    // other_ is never published, so what it signs must fail verification.
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key_, nullptr);
    other_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    port_ = testutil::ReservePort();
    issuer_ = "https://127.0.0.1:" + std::to_string(port_);
    auto jwk = jose::ExportJWK(key_, false);
    ASSERT_TRUE(jwk.has_value());
    // The same kid that Token writes by default, so a token's header leads to this key.
    jwk->mutable_map()->Set("kid", util::Native::String("k1"));
    jwk->mutable_map()->Set("alg", util::Native::String("ES256"));
    util::NativeMap set;
    set.Set("keys", util::Native::List({*jwk}));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server can read it.
    std::ofstream(dir_ / "jwks.json") << *util::MarshalJSON(util::Native::Map(std::move(set)));
    WriteDiscovery(issuer_, issuer_ + "/jwks.json");
    const std::string bin = "/usr/bin/openssl";
    // With -WWW the tool answers a request path with the file of that name below its working
    // directory, hence the change of directory before the spawn. It opens the file anew for each
    // request, so a document rewritten later is served at once.
    std::vector<std::string> args = {bin,     "s_server",      "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", d + "/leaf.pem", "-key",    d + "/leaf.key",
                                     "-WWW",  "-quiet"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // closing null ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, d.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns the error number itself and searches no PATH, so the absolute path holds
    // despite the change of directory.
    ASSERT_EQ(posix_spawn(&server_, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    opts_.acceptable = [](const sockaddr* a) { return a->sa_family == AF_INET; };  // loopback for the test
    opts_.ca_file = d + "/ca.pem";
    // Up to 50 attempts with 100 ms between them, about 5 seconds plus the time of the fetches.
    // Using the real client shows the port, the certificate chain and the key set to be ready
    // together.
    for (int i = 0; i < 50; ++i) {
      if (FetchHTTPS(issuer_ + "/jwks.json", opts_).has_value()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the test issuer did not start";
  }
  // googletest runs this even when SetUp failed half way, so each step must cope with a server
  // that never started and with null keys, which EVP_PKEY_free ignores.
  void TearDown() override {
    // The guard is essential: kill with -1 would signal every process the user may signal.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      testutil::WaitChild(server_, std::chrono::seconds(60));
    }
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
    std::filesystem::remove_all(dir_);
  }
  // Replaces the document served. The texts are pasted in without escaping, so they must hold no
  // quotes or backslashes.
  void WriteDiscovery(const std::string& iss, const std::string& jwks) {
    std::ofstream(dir_ / ".well-known" / "openid-configuration")
        << R"({"issuer":")" << iss << R"(","jwks_uri":")" << jwks << R"("})";
  }
  // Builds header.claims.signature, the signature covering the first two encoded parts with the
  // dot between them. The kid does not depend on the key, so a token signed with other_ still
  // claims to be from "k1".
  std::string Token(const std::string& claims, EVP_PKEY* key, const std::string& kid = "k1") {
    std::string header = jose::EncodeSegment(R"({"alg":"ES256","typ":"JWT","kid":")" + kid + "\"}");
    std::string input = header + "." + jose::EncodeSegment(claims);
    jose::Key k;
    k.alg = "ES256";
    k.kty = "EC";
    // The shared pointer frees one reference when the token is done. Without this extra one the
    // fixture's key would be gone after the first token and freed again in TearDown.
    EVP_PKEY_up_ref(key);
    k.pkey = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
    k.private_key = true;
    auto sig = jose::Sign("ES256", k, input);
    // An ASSERT cannot be used here, since it returns without a value.
    EXPECT_TRUE(sig.has_value());
    return input + "." + jose::EncodeSegment(*sig);
  }
  // The resolver is started within this call, so a failed discovery already shows in the result,
  // before any token is seen.
  Result<std::shared_ptr<JWTResolver>> Resolver(std::vector<std::string> issuers, std::string audience = "") {
    config::JWTConfig cfg;
    cfg.AllowedIssuers = std::move(issuers);
    cfg.ExpectedAudience = std::move(audience);
    return NewJWTResolver(cfg, logger::Logger(), opts_);
  }
  // Unix seconds moved by the offset, as bare digits to be pasted into claims as a JSON number: at
  // second 1000, Now(-2) gives 998.
  static std::string Now(int64_t offset) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        offset);
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t server_ = -1;
  std::string issuer_;
  FetchOptions opts_;
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY* other_ = nullptr;
};

// Each refused token has one flaw, so the expected text shows which check caught it. An expiry 2
// seconds past is still accepted while one 60 seconds past is not, which puts the tolerated clock
// skew between the two.
TEST_F(Issuer, VerifiedSubjectsOfTheAllowedIssuer) {
  auto r = Resolver({issuer_});
  ASSERT_THAT(r, IsOk());
  const std::string iss = R"("iss":")" + issuer_ + "\"";
  struct Case {
    std::string name;
    std::string token;
    std::string want;  // the subject, or a part of the error
    bool ok;
  } cases[] = {
      {"valid", Token("{" + iss + R"(,"sub":"alice","exp":)" + Now(60) + "}", key_), "alice", true},
      {"expired within the skew", Token("{" + iss + R"(,"sub":"alice","exp":)" + Now(-2) + "}", key_), "alice", true},
      {"expired", Token("{" + iss + R"(,"sub":"alice","exp":)" + Now(-60) + "}", key_), "exp", false},
      {"not yet valid", Token("{" + iss + R"(,"sub":"alice","nbf":)" + Now(60) + "}", key_), "nbf", false},
      {"unknown key", Token("{" + iss + R"(,"sub":"alice"})", other_), "verification failed", false},
      {"no subject", Token("{" + iss + "}", key_), "no verified subject found", false},
      {"trailing slash issuer", Token(R"({"iss":")" + issuer_ + R"(/","sub":"a"})", key_),
       "No mapping found of issuer \"" + issuer_ + "/\" to JWKS URI", false},
      {"no issuer", Token(R"({"sub":"a"})", key_), "unverified token does not contain an issuer field", false},
      {"not a token", "abc", "encoded JWT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = (*r)->ResolveSubject(Context(), c.token);
    if (c.ok) {
      EXPECT_THAT(sub, IsOkAndHolds(c.want));
    } else {
      EXPECT_THAT(sub, HasMessage(HasSubstr(c.want)));
    }
  }
}

// One match in the token's list is enough. Another audience, given as a plain string, and a
// missing aud claim are both refused.
TEST_F(Issuer, AudienceMustBeContainedWhenExpected) {
  auto r = Resolver({issuer_}, "orders");
  ASSERT_THAT(r, IsOk());
  const std::string iss = R"("iss":")" + issuer_ + "\"";
  EXPECT_THAT((*r)->ResolveSubject(Context(), Token("{" + iss + R"(,"sub":"a","aud":["orders","x"]})", key_)),
              IsOkAndHolds("a"));
  EXPECT_FALSE((*r)->ResolveSubject(Context(), Token("{" + iss + R"(,"sub":"a","aud":"billing"})", key_)).has_value());
  EXPECT_FALSE((*r)->ResolveSubject(Context(), Token("{" + iss + R"(,"sub":"a"})", key_)).has_value());
}

TEST_F(Issuer, DiscoveryFailuresStopTheStart) {
  EXPECT_THAT(Resolver({"http://127.0.0.1:" + std::to_string(port_)}),
              HasMessage("insecure scheme \"http\": issuer must use https"));
  // The configured text must be the document's issuer exactly; the document URL drops one "/".
  EXPECT_THAT(Resolver({issuer_ + "/"}),
              HasMessage("issuer mismatch: expected \"" + issuer_ + "/\", got \"" + issuer_ + "\""));
  // Without the test's address rule, loopback is never dialled.
  config::JWTConfig cfg;
  cfg.AllowedIssuers = {issuer_};
  FetchOptions strict;
  // With the authority known, the default address rule is the only obstacle left.
  strict.ca_file = opts_.ca_file;
  EXPECT_THAT(NewJWTResolver(cfg, logger::Logger(), strict),
              HasMessage("no valid public IP addresses found for host 127.0.0.1"));
  // Nor without the test authority: the system's roots do not know it.
  FetchOptions roots;
  // The reverse case: loopback may be dialled, but ca_file stays empty.
  roots.acceptable = opts_.acceptable;
  EXPECT_THAT(NewJWTResolver(cfg, logger::Logger(), roots), HasMessage(HasSubstr("http request failed")));
  // A key set named by a plain http URL is refused.
  WriteDiscovery(issuer_, "http://127.0.0.1:" + std::to_string(port_) + "/jwks.json");
  // Comes last because the rewritten document would spoil the other checks; the next test's SetUp
  // writes a fresh one.
  EXPECT_THAT(Resolver({issuer_}), HasMessage(HasSubstr("must be an https URL")));
}

// Needs no fixture: with no issuer there is nothing to discover, so the start succeeds and the
// refusal comes only with the token.
TEST(JWT, NoIssuersRefusesEveryToken) {
  auto r = NewJWTResolver(config::JWTConfig(), logger::Logger());
  ASSERT_THAT(r, IsOk());
  const std::string token = jose::EncodeSegment(R"({"alg":"ES256"})") + "." +
                            jose::EncodeSegment(R"({"iss":"https://idp.example","sub":"a"})") + ".c2ln";
  EXPECT_THAT((*r)->ResolveSubject(Context(), token),
              HasMessage("No mapping found of issuer \"https://idp.example\" to JWKS URI"));
}

}  // namespace
}  // namespace ostrel::authorizer
