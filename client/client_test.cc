#include "client/client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <gtest/gtest.h>

#include "client/dial.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/certs/certs.h"
#include "internal/core/mutex.h"
#include "internal/core/testing.h"

namespace ostrel::client {
namespace {

namespace fs = std::filesystem;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

// A health service that records the metadata of the calls it receives.
class RecordingHealth final : public Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext* ctx, const HealthCheckRequest*, HealthCheckResponse* resp) override {
    Record(ctx);
    resp->set_status(HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const HealthCheckRequest*,
                     grpc::ServerWriter<HealthCheckResponse>* writer) override {
    Record(ctx);
    HealthCheckResponse resp;
    resp.set_status(HealthCheckResponse::SERVING);
    writer->Write(resp);
    return grpc::Status::OK;
  }
  std::multimap<std::string, std::string> last() {
    ostrel::MutexLock lock(mu_);
    return last_;
  }
  int calls() {
    ostrel::MutexLock lock(mu_);
    return calls_;
  }

 private:
  void Record(grpc::ServerContext* ctx) {
    ostrel::MutexLock lock(mu_);
    ++calls_;
    last_.clear();
    for (const auto& [k, v] : ctx->client_metadata()) {
      last_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
  }
  ostrel::Mutex mu_;
  std::multimap<std::string, std::string> last_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
};

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<grpc::ServerCredentials> creds) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", std::move(creds), &port_);
    b.RegisterService(&svc_);
    server_ = b.BuildAndStart();
  }
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  // A literal address: no name lookup (the development certificates name 127.0.0.1).
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  RecordingHealth& svc() { return svc_; }
  bool ok() const { return server_ != nullptr && port_ > 0; }

 private:
  RecordingHealth svc_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

grpc::Status CallCheck(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = Health::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  HealthCheckResponse resp;
  return stub->Check(&ctx, HealthCheckRequest(), &resp);
}

grpc::Status CallWatch(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = Health::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto reader = stub->Watch(&ctx, HealthCheckRequest());
  HealthCheckResponse resp;
  while (reader->Read(&resp)) {
  }
  return reader->Finish();
}

// Two certificate sets, each with its own authority: one for servers and one for clients. Each is made
// on first use and kept for the process, because key generation dominates these tests.
class ClientTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
    made_.clear();
  }

  // The path of a file of the set `name` ("server" or "client"): "<name>.crt", "<name>.key" or
  // "<name>-ca.crt"; other names are plain files in the test's directory.
  static std::string Path(const std::string& file) {
    if (dir_ == nullptr) {
      std::string tmpl = (fs::temp_directory_path() / "client-test-XXXXXX").string();
      dir_ = new std::string(::mkdtemp(tmpl.data()));
      std::ofstream(*dir_ + "/empty.pem") << "not a certificate\n";
    }
    for (std::string set : {"server", "client"}) {
      if (file.rfind(set, 0) == 0 && made_.count(set) == 0) {
        made_.insert(set);
        certs::Generator gen{logger::Logger()};
        gen.SetKeyBitsForTesting(2048);  // TLS refuses smaller keys
        certs::CertGenConfig cfg;
        cfg.CommonName = "ostrel-" + set;
        cfg.CertKeyPath = *dir_ + "/" + set + ".key";
        cfg.CertPath = *dir_ + "/" + set + ".crt";
        cfg.CertCAPath = *dir_ + "/" + set + "-ca.crt";
        EXPECT_THAT(gen.MakeDevCert(cfg), IsOk());
      }
    }
    return *dir_ + "/" + file;
  }

  static std::shared_ptr<grpc::ServerCredentials> ServerTLS() {
    auto creds = TLSConfig{Path("server.crt"), Path("server.key"), ""}.ServerCredentials();
    EXPECT_THAT(creds, IsOk());
    return *creds;
  }

  static std::string* dir_;
  static std::set<std::string> made_;
};
std::string* ClientTest::dir_ = nullptr;
std::set<std::string> ClientTest::made_;

TEST_F(ClientTest, PlainTextCarriesAPIKeyAndHeaders) {
  TestServer srv(grpc::InsecureServerCredentials());
  ASSERT_TRUE(srv.ok());
  Config cfg;
  cfg.Address = srv.addr();
  cfg.NoTLS = true;
  cfg.APIKey = "K1";
  cfg.Headers = {{"X-Tenant", "t1"}, {"x-other", "o"}};
  auto ch = cfg.Connect();
  ASSERT_THAT(ch, IsOk());
  ASSERT_TRUE(CallCheck(*ch).ok());
  auto md = srv.svc().last();
  EXPECT_THAT(md, Contains(Pair("authorization", "basic K1")));
  EXPECT_THAT(md, Contains(Pair("x-tenant", "t1")));
  EXPECT_THAT(md, Contains(Pair("x-other", "o")));
  EXPECT_EQ(md.count("authorization"), 1u);
}

TEST_F(ClientTest, TokenForms) {
  EXPECT_EQ(TokenCredentials("T").authorization, "bearer T");
  EXPECT_EQ(TokenCredentials("Bearer T2").authorization, "Bearer T2");
  EXPECT_EQ(APIKeyCredentials("k").authorization, "basic k");

  TestServer srv(ServerTLS());
  ASSERT_TRUE(srv.ok());
  Config cfg;
  cfg.Address = srv.addr();
  cfg.CACertPath = Path("server-ca.crt");
  cfg.Token = "tok";
  auto ch = cfg.Connect();
  ASSERT_THAT(ch, IsOk());
  grpc::Status st = CallCheck(*ch);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_THAT(srv.svc().last(), Contains(Pair("authorization", "bearer tok")));
}

TEST_F(ClientTest, ServerIsVerifiedByDefault) {
  TestServer srv(ServerTLS());
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string name;
    std::string ca;
  };
  // No CA (the system's roots) and the wrong CA both reject the development certificate, and the
  // credential never reaches the server.
  for (const Case& c : {Case{"system roots", ""}, Case{"other CA", Path("client-ca.crt")}}) {
    Config cfg;
    cfg.Address = srv.addr();
    cfg.CACertPath = c.ca;
    cfg.Token = "secret";
    auto ch = cfg.Connect();
    ASSERT_THAT(ch, IsOk()) << c.name;
    grpc::Status st = CallCheck(*ch);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << c.name;
  }
  EXPECT_EQ(srv.svc().calls(), 0);
}

TEST_F(ClientTest, InsecureSkipsVerificationAndTheCAFile) {
  TestServer srv(ServerTLS());
  ASSERT_TRUE(srv.ok());
  Config cfg;
  cfg.Address = srv.addr();
  cfg.Insecure = true;
  cfg.CACertPath = Path("does-not-exist.pem");
  cfg.APIKey = "k";
  auto ch = cfg.Connect();
  ASSERT_THAT(ch, IsOk());
  grpc::Status st = CallCheck(*ch);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_THAT(srv.svc().last(), Contains(Pair("authorization", "basic k")));
}

TEST_F(ClientTest, MutualTLS) {
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  std::ifstream key_in(Path("server.key")), crt_in(Path("server.crt")), ca_in(Path("client-ca.crt"));
  std::stringstream key, crt, ca;
  key << key_in.rdbuf();
  crt << crt_in.rdbuf();
  ca << ca_in.rdbuf();
  opts.pem_root_certs = ca.str();
  opts.pem_key_cert_pairs.push_back({key.str(), crt.str()});
  TestServer srv(grpc::SslServerCredentials(opts));
  ASSERT_TRUE(srv.ok());

  Config with;
  with.Address = srv.addr();
  with.CACertPath = Path("server-ca.crt");
  with.ClientCertPath = Path("client.crt");
  with.ClientKeyPath = Path("client.key");
  auto ch = with.Connect();
  ASSERT_THAT(ch, IsOk());
  grpc::Status st = CallCheck(*ch);
  EXPECT_TRUE(st.ok()) << st.error_message();

  Config without = with;
  without.ClientCertPath.clear();
  without.ClientKeyPath.clear();
  auto ch2 = without.Connect();
  ASSERT_THAT(ch2, IsOk());
  EXPECT_FALSE(CallCheck(*ch2).ok());
}

class CountingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit CountingInterceptor(std::atomic<int>* n) : n_(n) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) ++*n_;
    m->Proceed();
  }

 private:
  std::atomic<int>* n_;
};

class CountingFactory final : public InterceptorFactory {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new CountingInterceptor(&count);
  }
  std::atomic<int> count{0};
};

TEST_F(ClientTest, CallerInterceptorsByCallKind) {
  TestServer srv(grpc::InsecureServerCredentials());
  ASSERT_TRUE(srv.ok());
  auto unary = std::make_shared<CountingFactory>();
  auto stream = std::make_shared<CountingFactory>();
  Config cfg;
  cfg.Address = srv.addr();
  cfg.NoTLS = true;
  cfg.Headers = {{"h", "v"}};
  auto ch = cfg.Connect({[&](ConnectionOptions& o) -> Status {
    o.UnaryClientInterceptors.push_back(unary);
    o.StreamClientInterceptors.push_back(stream);
    return OkStatus();
  }});
  ASSERT_THAT(ch, IsOk());
  ASSERT_TRUE(CallCheck(*ch).ok());
  ASSERT_TRUE(CallWatch(*ch).ok());
  EXPECT_THAT(srv.svc().last(), Contains(Pair("h", "v")));  // headers on streaming calls too
  EXPECT_EQ(unary->count.load(), 1);
  EXPECT_EQ(stream->count.load(), 1);
}

TEST_F(ClientTest, NoProxyIgnoresTheEnvironment) {
  TestServer srv(grpc::InsecureServerCredentials());
  ASSERT_TRUE(srv.ok());
  // A proxy that does not exist: every proxied call fails.
  ::setenv("grpc_proxy", "http://127.0.0.1:1", 1);
  Config cfg;
  cfg.Address = srv.addr();
  cfg.NoTLS = true;
  cfg.NoProxy = true;
  auto direct = cfg.Connect();
  ASSERT_THAT(direct, IsOk());
  grpc::Status st = CallCheck(*direct);
  cfg.NoProxy = false;
  auto proxied = cfg.Connect();
  ASSERT_THAT(proxied, IsOk());
  grpc::Status proxied_st = CallCheck(*proxied);
  ::unsetenv("grpc_proxy");
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(proxied_st.ok());
}

TEST(ConfigChecks, ToConnectionOptions) {
  struct Case {
    std::string name;
    Config cfg;
    std::string error;
  };
  auto with = [](auto f) {
    Config c;
    c.Address = "a:1";
    f(c);
    return c;
  };
  const Case cases[] = {
      {"both credentials", with([](Config& c) {
         c.APIKey = "k";
         c.Token = "t";
       }),
       "api_key and token are mutually exclusive: invalid configuration"},
      {"insecure and no_tls", with([](Config& c) { c.Insecure = c.NoTLS = true; }),
       "insecure and no_tls are mutually exclusive: invalid configuration"},
      {"no_tls with a client key", with([](Config& c) {
         c.NoTLS = true;
         c.ClientKeyPath = "k.pem";
       }),
       "mtls (client_cert_path and client_cert_key) and no_tls are mutually exclusive: invalid configuration"},
      {"client cert alone", with([](Config& c) { c.ClientCertPath = "c.pem"; }),
       "client_cert_path and client_key_path must be specified together: invalid configuration"},
  };
  for (const auto& c : cases) {
    auto r = c.cfg.ToConnectionOptions();
    EXPECT_THAT(r, HasMessage(c.error)) << c.name;
    EXPECT_THAT(r, ErrorIs(ErrInvalidConfig())) << c.name;
  }

  Config full = with([](Config& c) {
    c.Token = "t";
    c.CACertPath = "ca.pem";
    c.ClientCertPath = "c.pem";
    c.ClientKeyPath = "k.pem";
    c.Headers = {{"a", "1"}};
    c.Insecure = true;
  });
  auto opts = full.ToConnectionOptions();
  ASSERT_THAT(opts, IsOk());
  ConnectionOptions o;
  ASSERT_THAT(o.Apply(*opts), IsOk());
  EXPECT_EQ(o.Address, "a:1");
  EXPECT_TRUE(o.Insecure);
  EXPECT_EQ(o.CACertPath, "ca.pem");
  EXPECT_EQ(o.ClientKeyPath, "k.pem");
  ASSERT_TRUE(o.Creds.has_value());
  EXPECT_EQ(o.Creds->authorization, "bearer t");
  EXPECT_THAT(o.Headers, Contains(Pair("a", "1")));
}

TEST(ConfigChecks, ConnectFailures) {
  Config both;
  both.Address = "a:1";
  both.APIKey = "k";
  both.Token = "t";
  auto r = both.Connect();
  EXPECT_THAT(r,
              HasMessage("1 error occurred:\n\t* only one set of credentials allowed: invalid connection options\n\n"));
  EXPECT_THAT(r, ErrorIs(ErrInvalidOptions()));

  EXPECT_THAT(Config().Connect(), HasMessage("address not specified: invalid connection options"));

  Config bad;
  bad.Address = "a:1";
  bad.Insecure = bad.NoTLS = true;
  EXPECT_THAT(bad.Connect(),
              HasMessage("insecure and no_tls options are mutually exclusive: invalid connection options"));

  // Metadata the runtime cannot carry is refused before any call.
  Config hdr;
  hdr.Address = "a:1";
  hdr.NoTLS = true;
  hdr.Headers = {{"bad key", "v"}};
  EXPECT_THAT(hdr.Connect(), HasMessage("invalid header name \"bad key\": invalid connection options"));
  hdr.Headers = {{"x-line", "a\nb"}};
  EXPECT_THAT(hdr.Connect(), HasMessage("invalid value of header \"x-line\": invalid connection options"));
  hdr.Headers = {{"x-raw-bin", std::string("\x00\xff", 2)}};
  EXPECT_THAT(hdr.Connect(), IsOk());
  hdr.Headers.clear();
  hdr.Token = "tok\r\nen";
  auto bad_token = hdr.Connect();
  EXPECT_THAT(bad_token,
              HasMessage("credentials hold characters that metadata cannot carry: invalid connection options"));

  ConnectionOptions o;
  o.Address = "x:1";
  auto st = o.Apply({WithAddr("y:1"), WithInsecure(true), WithClientCert("c.pem", "")});
  EXPECT_THAT(st, HasMessage("2 errors occurred:\n\t* address has already been set: invalid connection options\n\t"
                             "* both client certificate and private key paths must be specified: invalid connection "
                             "options\n\n"));
  EXPECT_TRUE(o.Insecure);  // options after a failure still run
  EXPECT_EQ(o.Address, "x:1");
}

TEST_F(ClientTest, TLSFileErrors) {
  auto fails = [](const TLSConfig& tls, bool insecure) { return tls.ClientConfig(insecure); };
  std::string missing = Path("missing.pem");
  EXPECT_THAT(fails(TLSConfig{"", "", missing}, false), HasMessage("failed to read ca cert \"" + missing + "\": open " +
                                                                   missing + ": No such file or directory"));
  EXPECT_THAT(fails(TLSConfig{"", "", Path("empty.pem")}, false),
              HasMessage("failed to append client ca cert \"" + Path("empty.pem") + "\""));
  EXPECT_THAT(fails(TLSConfig{Path("server.crt"), Path("client.key"), ""}, true),
              HasMessage("failed to load server key-pair (\"" + Path("server.crt") + "\", \"" + Path("client.key") +
                         "\"): tls: private key does not match public key"));
  EXPECT_THAT(TLSConfig({Path("server.key"), Path("server.key"), ""}).ServerConfig(),
              HasMessage(HasSubstr("tls: failed to find any PEM data in certificate input")));
  EXPECT_THAT(TLSConfig({Path("server.crt"), missing, ""}).ServerConfig(),
              HasMessage(HasSubstr("open " + missing + ": No such file or directory")));
  EXPECT_THAT(TLSConfig({Path("server.crt"), Path("server.crt"), ""}).ServerConfig(),
              HasMessage(HasSubstr("tls: failed to find any PEM data in key input")));
  EXPECT_THAT(fails(TLSConfig{"", "", "/dev/zero"}, false), HasMessage(HasSubstr("file too large")));

  auto ok = TLSConfig{Path("server.crt"), Path("server.key"), Path("server-ca.crt")}.ClientConfig(false);
  ASSERT_THAT(ok, IsOk());
  EXPECT_TRUE(ok->VerifyPeer);
  EXPECT_THAT(ok->RootCertsPEM, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(ok->PrivateKeyPEM, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(ok->MinVersion, TLSSettings::kMinVersionTLS12);
  EXPECT_TRUE(TLSConfig({"c", "k", ""}).HasCert());
  EXPECT_FALSE(TLSConfig({"c", "", "ca"}).HasCert());
  EXPECT_TRUE(TLSConfig({"", "", "ca"}).HasCA());

  // Transport failures surface from Connect, wrapped.
  Config cfg;
  cfg.Address = "a:1";
  cfg.CACertPath = Path("empty.pem");
  EXPECT_THAT(cfg.Connect(),
              HasMessage(StartsWith("failed to create transport credentials: failed to append client ca cert")));
}

}  // namespace
}  // namespace ostrel::client
