#include "ostrel/docker/docker.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/certs/certs.h"
#include "logger/logger.h"
#include "ostrel/engine/engine.h"
#include "ostrel/testutil/testutil.h"

namespace ostrel::docker {
namespace {

using ::testing::HasSubstr;

// Folds a failed query into false, so a true answer proves both that the engine replied and that
// the container runs.
bool Yes(const Result<bool>& r) { return r.has_value() && *r; }

// The settings the client gives: the environment as it stands, the client's registry, and an
// interrupt that never comes unless the test passes one.
Settings TestSettings(Context interrupt = Context::Background(),
                      std::string registry = "registry.ostrel.dev/ostrel-dev") {
  // Unset and empty variables both become nullopt, as Settings::Env demands. The variable is read
  // when the client asks for it, so what a test has set by then is what counts.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  return {env, std::move(registry), std::move(interrupt)};
}

// A stand-in engine whose containers run a shell script in place of the server.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = sb_.root() + "/server.sh";
    // The script first prints its arguments, its folder and OSTREL_DB_DIR, which lets a test see
    // what the engine passed on. Then the first argument decides: "sleep" keeps the container
    // alive for thirty seconds, with exec replacing the shell so that no child process is left
    // behind it, "fail" ends with 3, "write" leaves a file in the folder given second, and
    // anything else ends at once with 0.
    testutil::WriteFile(script_,
                        "#!/bin/sh\n"
                        "echo \"args: $*\"\n"
                        "echo \"pwd: $(pwd)\"\n"
                        "echo \"db: $OSTREL_DB_DIR\"\n"
                        "case \"$1\" in\n"
                        "  sleep) exec sleep 30 ;;\n"
                        "  fail) exit 3 ;;\n"
                        "  write) echo written > \"$2/out.txt\" ;;\n"
                        "esac\n");
    ::chmod(script_.c_str(), 0755);
    engine::Options o;
    o.Socket = sb_.root() + "/engine.sock";
    o.ServerBinary = script_;
    o.Root = sb_.root() + "/engine";
    // Repositories, without tags, that the engine agrees to pull from. The second lies outside the
    // client's default registry, which the listing test needs; a name not given here is the
    // failing pull.
    o.Pullable = {"registry.ostrel.dev/ostrel-dev/ostrel", "other.example/ostrel"};
    auto e = engine::Serve(o);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    sb_.Set("DOCKER_HOST", "unix://" + o.Socket);
    // The engine must be serving by now: New fails when nothing answers at DOCKER_HOST.
    auto c = New(TestSettings());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // TearDown also runs after an ASSERT in SetUp has failed, and engine_ is still null when Serve
    // was what failed.
    if (engine_) engine_->Shutdown();
  }

  // The options shared by the fixture's containers. The words of cmd arrive as the script's
  // arguments, so {"fail"} makes its $1 "fail". Auto-removal is on, so a container that has ended
  // does not keep its name.
  std::vector<Option> Container(const std::string& name, std::vector<std::string> cmd,
                                const std::string& image = "registry.ostrel.dev/ostrel-dev/ostrel:1.0.0") {
    return {WithContainerImage(image),     WithContainerName(name), WithWorkingDir("/app"),
            WithEntrypoint({"./ostreld"}), WithCmd(std::move(cmd)), WithAutoRemove()};
  }

  // Declared first and so destroyed last: the engine's socket, its root folder and the script all
  // lie inside the sandbox.
  testutil::Sandbox sb_;
  std::string script_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<DockerClient> client_;
};

TEST_F(EngineTest, PullsListsAndRemovesImages) {
  const std::string image = "registry.ostrel.dev/ostrel-dev/ostrel:1.0.0";
  EXPECT_FALSE(client_->ImageExists(image));
  ASSERT_TRUE(client_->PullImage(image, "linux/amd64").has_value());
  EXPECT_TRUE(client_->ImageExists(image));
  // A reference without a tag matches every tag: two images make the answer false.
  ASSERT_TRUE(client_->PullImage("registry.ostrel.dev/ostrel-dev/ostrel:2.0.0", "linux/amd64").has_value());
  EXPECT_FALSE(client_->ImageExists("registry.ostrel.dev/ostrel-dev/ostrel"));
  // Removal goes by the full reference: of the two tags, 1.0.0 disappears and 2.0.0 stays.
  ASSERT_TRUE(client_->RemoveImage(image).has_value());
  EXPECT_FALSE(client_->ImageExists(image));
  EXPECT_TRUE(client_->ImageExists("registry.ostrel.dev/ostrel-dev/ostrel:2.0.0"));
}

TEST_F(EngineTest, PullFailureInTheProgressStreamFails) {
  // The engine accepts the pull and reports the failure only inside the progress stream.
  auto st = client_->PullImage("nowhere.example/missing:1", "linux/amd64");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("pull access denied for nowhere.example/missing"));
  EXPECT_FALSE(client_->ImageExists("nowhere.example/missing:1"));
}

TEST_F(EngineTest, NameConflictFailsAndLeavesNothingBehind) {
  ASSERT_TRUE(client_->PullImage("registry.ostrel.dev/ostrel-dev/ostrel:1.0.0", "").has_value());
  std::ostringstream out;
  // Keeps what Start prints out of the test's output. The old buffer goes back before the first
  // ASSERT, since a failing ASSERT returns from the test and would leave std::cout pointing into
  // the destroyed local stream.
  auto* old = std::cout.rdbuf(out.rdbuf());
  Status first = client_->Start(Container("ostrel", {"sleep"}));
  // The first container is still sleeping and holds the name, so this one has to be refused.
  Status second = client_->Start(Container("ostrel", {"sleep"}));
  std::cout.rdbuf(old);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(), HasSubstr("Conflict. The container name \"/ostrel\" is already in use"));
  auto running = client_->GetRunningOstrelContainers();
  ASSERT_TRUE(running.has_value());
  // One entry, not two: the refused start left no second running container.
  EXPECT_EQ(running->size(), 1u);
  ASSERT_TRUE(client_->Stop("ostrel").has_value());
  // The stop returns once the engine has removed the container, so its name is free at once.
  old = std::cout.rdbuf(out.rdbuf());
  Status again = client_->Start(Container("ostrel", {"sleep"}));
  std::cout.rdbuf(old);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(client_->Stop("ostrel").has_value());
}

TEST_F(EngineTest, NamesAreMatchedExactly) {
  ASSERT_TRUE(client_->PullImage("registry.ostrel.dev/ostrel-dev/ostrel:1.0.0", "").has_value());
  ASSERT_TRUE(client_->PullImage("other.example/ostrel:1.0.0", "").has_value());
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  ASSERT_TRUE(client_->Start(Container("ostrel", {"sleep"})).has_value());
  ASSERT_TRUE(client_->Start(Container("ostrel-orders", {"sleep"})).has_value());
  ASSERT_TRUE(client_->Start(Container("foreign", {"sleep"}, "other.example/ostrel:1.0.0")).has_value());
  std::cout.rdbuf(old);
  // "ostrel" also appears inside "ostrel-orders": the check and the stop still see one container.
  EXPECT_EQ(Yes(client_->IsRunning("ostrel")), true);
  EXPECT_EQ(Yes(client_->IsRunning("ostrel-orders")), true);
  // "ostre" is a prefix of both running names and must match neither.
  EXPECT_EQ(Yes(client_->IsRunning("ostre")), false);
  ASSERT_TRUE(client_->Stop("ostrel").has_value());
  EXPECT_EQ(Yes(client_->IsRunning("ostrel")), false);
  EXPECT_EQ(Yes(client_->IsRunning("ostrel-orders")), true);
  // Only the server image of the built-in registry counts.
  auto running = client_->GetRunningOstrelContainers();
  ASSERT_TRUE(running.has_value());
  // Two containers still run here, "ostrel-orders" and "foreign"; the second comes from
  // other.example and is left out. The engine reports names with a leading slash.
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].Names, std::vector<std::string>{"/ostrel-orders"});
  // The registry is the one the settings name.
  auto other = New(TestSettings(Context::Background(), "other.example"));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  running = (*other)->GetRunningOstrelContainers();
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].Names, std::vector<std::string>{"/foreign"});
  ASSERT_TRUE(client_->Stop("ostrel-orders").has_value());
  // Stop goes by name alone, so this client can stop a container whose image is not from its own
  // registry.
  ASSERT_TRUE(client_->Stop("foreign").has_value());
}

TEST_F(EngineTest, ForegroundRunPrintsOutputAndReportsTheExitCode) {
  ASSERT_TRUE(client_->PullImage("registry.ostrel.dev/ostrel-dev/ostrel:1.0.0", "").has_value());
  // The test does not create this folder itself, yet the second run writes into it, so it must
  // exist once a container has used it as a mount.
  std::string data = sb_.root() + "/data";
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  auto opts = Container("fg", {"fail", "--config-file=/config/x.yaml"});
  opts.push_back(WithVolumes({data + ":/db"}));
  opts.push_back(WithEnvs({"OSTREL_DB_DIR=/db"}));
  auto code = client_->Run(opts);
  std::cout.rdbuf(old);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  // The 3 comes from the script's "fail" branch. A nonzero exit is a value of Run, not an error.
  EXPECT_EQ(*code, 3);
  // Container paths reach the process as host paths: the mounts, the working directory, the
  // container's own scratch folder for everything else.
  EXPECT_THAT(out.str(), HasSubstr("db: " + data + "\n"));
  EXPECT_THAT(out.str(), HasSubstr("pwd: " + sb_.root() + "/engine/app\n"));
  // /config is not mounted, so the path inside the argument is rewritten to one below the
  // container's own folder, while the "--config-file=" before it stays as it was.
  EXPECT_THAT(out.str(), HasSubstr("args: fail --config-file=" + sb_.root() + "/engine/containers/"));
  // The container is gone afterwards.
  EXPECT_EQ(Yes(client_->IsRunning("fg")), false);
  out.str("");
  old = std::cout.rdbuf(out.rdbuf());
  // Reuses the name "fg", which works only because the first container was removed. The assignment
  // drops the earlier options, so the volume is added again; "/db" becomes the data folder, and
  // the script's file appears there on the host.
  opts = Container("fg", {"write", "/db"});
  opts.push_back(WithVolumes({data + ":/db"}));
  auto again = client_->Run(opts);
  std::cout.rdbuf(old);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(testutil::ReadAll(data + "/out.txt"), "written\n");
}

// The end of the settings' interrupt stops a container that Run is waiting on.
TEST_F(EngineTest, InterruptStopsAForegroundRun) {
  ASSERT_TRUE(client_->PullImage("registry.ostrel.dev/ostrel-dev/ostrel:1.0.0", "").has_value());
  auto [interrupt, cancel] = WithCancel(Context::Background());
  // A second client on the same engine, because client_ was made with an interrupt that never
  // ends. The image pulled through client_ is available to both.
  auto c = New(TestSettings(interrupt));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Run blocks this thread, so another one cancels. It first waits for the container to show up,
  // at most 500 times 20 ms, about ten seconds, and then cancels in any case so that Run is not
  // left waiting. The copy of cancel is needed because C++17 lambdas cannot capture a structured
  // binding directly.
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 500 && !Yes(client_->IsRunning("interrupted")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  auto code = (*c)->Run(Container("interrupted", {"sleep"}));
  std::cout.rdbuf(old);
  // Joined before the ASSERT: returning with the thread still joinable would end the whole process
  // through std::terminate.
  stopper.join();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  // The script's sleep would have ended with 0 after thirty seconds.
  EXPECT_NE(*code, 0);
  EXPECT_EQ(Yes(client_->IsRunning("interrupted")), false);
}

TEST_F(EngineTest, StartOfAMissingImageAndBadSpecifications) {
  // The repository is pullable but this tag was never pulled: Start reports the missing image and
  // does not fetch it.
  auto st = client_->Start(Container("xx", {"sleep"}, "registry.ostrel.dev/ostrel-dev/ostrel:9.9.9"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("No such image"));
  ASSERT_TRUE(client_->PullImage("registry.ostrel.dev/ostrel-dev/ostrel:1.0.0", "").has_value());
  auto opts = Container("xx", {"sleep"});
  // An option returns nothing, so a specification that does not parse can only surface as the
  // failure of Start.
  opts.push_back(WithPorts({"not-a-port"}));
  EXPECT_FALSE(client_->Start(opts).has_value());
  // Published ports keep their numbers on this engine.
  opts = Container("xx", {"sleep"});
  // Host port 8081 differs from container port 8080, which this engine refuses.
  opts.push_back(WithPorts({"127.0.0.1:8081:8080/tcp"}));
  st = client_->Start(opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("cannot remap ports"));
}

TEST(Ports, SpecificationsAndDuplicates) {
  runner r;
  ASSERT_TRUE(
      r.setPorts({"127.0.0.1:8080:8080/tcp", "127.0.0.1:8080:8080/tcp", "9000-9001:9000-9001", "53/udp"}).has_value());
  // Without a protocol a port counts as tcp, and the range 9000-9001 opens into two keys, each
  // paired with the host port at the same position. "53/udp" is exposed although it names no host
  // port.
  EXPECT_EQ(r.ExposedPorts, (std::set<std::string>{"8080/tcp", "9000/tcp", "9001/tcp", "53/udp"}));
  // The same specification was given twice and must bind once.
  ASSERT_EQ(r.PortBindings["8080/tcp"].size(), 1u);
  EXPECT_EQ(r.PortBindings["8080/tcp"][0].HostIP, "127.0.0.1");
  EXPECT_EQ(r.PortBindings["9001/tcp"][0].HostPort, "9001");
  // In order: not a number, too many parts, above 65535, a range running backwards, and two host
  // ports for one container port.
  for (const char* bad : {"x", "1:2:3:4", "70000", "9000-8000", "1-2:5"})
    EXPECT_FALSE(ParsePortSpec(bad).has_value()) << bad;
}

TEST(Engine, UnreachableEngineAndUnsupportedHosts) {
  testutil::Sandbox sb;
  sb.Set("DOCKER_HOST", "unix://" + sb.root() + "/none.sock");
  auto c = New(TestSettings());
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), HasSubstr("Cannot connect to the container engine"));
  sb.Set("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(testutil::ReservePort()));
  c = New(TestSettings());
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), HasSubstr("Cannot connect to the container engine at tcp://127.0.0.1:"));
  // Two unsupported schemes, then a tcp address without a host, one with a path, and a unix
  // address without a path.
  for (const char* bad : {"ssh://me@host", "npipe:////./pipe/engine", "tcp://", "tcp://host/path", "unix://"}) {
    sb.Set("DOCKER_HOST", bad);
    EXPECT_FALSE(New(TestSettings()).has_value()) << bad;
  }
  // TLS settings name files that must exist.
  sb.Set("DOCKER_HOST", "tcp://localhost");
  sb.Set("DOCKER_CERT_PATH", sb.root() + "/no-certs");
  c = New(TestSettings());
  ASSERT_FALSE(c.has_value());
  // The error names the missing file, not a failed connection, so the certificate problem is what
  // the user sees.
  EXPECT_THAT(c.error().message(), HasSubstr("no-certs/ca.pem"));
  ::unsetenv("DOCKER_CERT_PATH");
}

// The engine reached over TCP: plain, and with TLS both ways (the client checks the engine's
// certificate, the engine the client's).
TEST(Engine, TCPAndTLSAddresses) {
  testutil::Sandbox sb;
  // Either variable alone switches a tcp address to TLS, so both must be gone for the plain case.
  for (const char* v : {"DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"}) ::unsetenv(v);
  const std::string good = sb.root() + "/certs", other = sb.root() + "/other";
  // Two separate sets of certificates: the engine uses the first, and the second plays the client
  // it does not know.
  for (const std::string& dir : {good, other}) {
    std::filesystem::create_directories(dir);
    certs::Generator gen{logger::Logger()};
    gen.SetKeyBitsForTesting(2048);
    ASSERT_TRUE(gen.MakeDevCert({"engine", dir + "/key.pem", dir + "/cert.pem", dir + "/ca.pem", "", {"localhost"}})
                    .has_value());
  }
  std::string script = sb.root() + "/server.sh";
  testutil::WriteFile(script, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(script.c_str(), 0755);
  struct Case {
    std::string name;
    bool tls;
  };
  for (const Case& c : {Case{"plain", false}, Case{"tls", true}}) {
    SCOPED_TRACE(c.name);
    engine::Options o;
    const int port = testutil::ReservePort();
    o.TCPAddress = "127.0.0.1:" + std::to_string(port);
    o.ServerBinary = script;
    o.Root = sb.root() + "/engine-" + c.name;
    if (c.tls) {
      o.TLSCert = good + "/cert.pem";
      o.TLSKey = good + "/key.pem";
      o.TLSCA = good + "/ca.pem";
    }
    auto e = engine::Serve(o);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    // The address says localhost, the name the certificates were made for, although the engine
    // listens on 127.0.0.1.
    sb.Set("DOCKER_HOST", "tcp://localhost:" + std::to_string(port));
    if (c.tls) {
      // Plain HTTP, and a client whose certificates come from another authority, are turned away.
      EXPECT_FALSE(New(TestSettings()).has_value());
      sb.Set("DOCKER_CERT_PATH", other);
      sb.Set("DOCKER_TLS_VERIFY", "1");
      EXPECT_FALSE(New(TestSettings()).has_value());
      sb.Set("DOCKER_CERT_PATH", good);
    }
    auto client = New(TestSettings());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ASSERT_TRUE((*client)->PullImage("registry.ostrel.dev/ostrel-dev/ostrel:1", "linux/amd64").has_value());
    EXPECT_TRUE((*client)->ImageExists("registry.ostrel.dev/ostrel-dev/ostrel:1"));
    testing::internal::CaptureStdout();
    auto started = (*client)->Start({WithContainerImage("registry.ostrel.dev/ostrel-dev/ostrel:1"),
                                     WithContainerName("over-" + c.name), WithWorkingDir("/app"),
                                     WithEntrypoint({"./ostreld"}), WithAutoRemove()});
    // Ends the capture before the ASSERT, so that a failed start does not leave stdout redirected
    // for later tests.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_TRUE(Yes((*client)->IsRunning("over-" + c.name)));
    EXPECT_TRUE((*client)->Stop("over-" + c.name).has_value());
    (*e)->Shutdown();
    for (const char* v : {"DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"}) ::unsetenv(v);
  }
}

TEST(PolicyStore, Root) {
  testutil::Sandbox sb;
  EXPECT_EQ(PolicyRoot(TestSettings()), "");
  std::filesystem::create_directories(sb.root() + "/home/.policy");
  EXPECT_EQ(PolicyRoot(TestSettings()), sb.root() + "/home/.policy");
  // A store named by the variable replaces the default even when it does not exist: the result is
  // empty, although /home/.policy is still there.
  sb.Set("POLICY_FILE_STORE_ROOT", sb.root() + "/missing");
  EXPECT_EQ(PolicyRoot(TestSettings()), "");
}

}  // namespace
}  // namespace ostrel::docker
