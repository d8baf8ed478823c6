#include "ostrel/cmd/cmd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/testing.h"
#include "internal/core/timetext.h"
#include "ostrel/docker/docker.h"
#include "ostrel/engine/engine.h"
#include "ostrel/cc/testutil.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testutil::RunOstrel;

TEST(Entry, VerbosityLevels) {
  using logger::Level;
  std::vector<Level> want = {Level::kDisabled, Level::kInfo,  Level::kWarn,     Level::kError,
                             Level::kDebug,    Level::kTrace, Level::kDisabled, Level::kDisabled};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(logLevel(static_cast<int>(i)), want[i]) << i;
}

TEST(Entry, VariablesExpand) {
  Vars v = {{"a", "1"}, {"container_tag", "0.1.0"}};
  EXPECT_EQ(Expand(v, "${a}-${container_tag}"), "1-0.1.0");
  EXPECT_EQ(Expand(v, "${missing}/${a"), "${missing}/${a");
  testutil::Sandbox sb;
  cc::Config c;
  c.Active.Config = "orders";
  c.Active.ConfigFile = "/x/orders.yaml";
  Vars all = ParserVars(c, "/w");
  EXPECT_EQ(all.size(), 27u);
  EXPECT_EQ(all["container_name"], "ostrel-orders");
  EXPECT_EQ(all["timeout"], "5s");
  EXPECT_EQ(all["cwd"], "/w");
}

TEST(Entry, HelpExitCodesAndFeatureFlags) {
  testutil::Sandbox sb;
  auto r = RunOstrel({});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("start                       start ostrel instance (daemon mode)"));
  EXPECT_LT(r.out.find("version information"), r.out.find("-v,--verbosity"));
  size_t at = 0;
  for (const char* cmd :
       {"start ", "stop ", "restart ", "status ", "config ", "run ", "templates ", "console ", "directory, ds ",
        "authorizer, az ", "access, ac ", "certs ", "install ", "uninstall ", "update ", "version "}) {
    const size_t next = r.out.find(std::string("\n  ") + cmd, at);
    ASSERT_NE(next, std::string::npos) << cmd << " is missing or out of order";
    at = next + 1;
  }
  EXPECT_FALSE(std::filesystem::exists(sb.OstrelDir() + "/ostrel.json"));
  r = RunOstrel({"start", "--no-such-flag"});
  EXPECT_EQ(r.code, 80);
  EXPECT_THAT(r.err, HasSubstr("ostrel: error: "));
  EXPECT_THAT(r.out, HasSubstr("--container-registry"));
  r = RunOstrel({"config", "edit"});
  EXPECT_EQ(r.code, 80);
  for (auto [flag, shown] : {std::pair{"1", true}, {"255", true}, {"2", false}, {"256", false}, {"abc", false}}) {
    sb.Set("OSTREL_FFLAG", flag);
    r = RunOstrel({"config", "--help"});
    EXPECT_EQ(r.out.find("edit config file") != std::string::npos, shown) << flag;
  }
  // The version command answers on standard output, as "--version" does.
  r = RunOstrel({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex("ostrel [^ ]+ g[^ ]+ linux-amd64 \\[[^]]+\\]\n"));
  EXPECT_EQ(r.err, "");
}

// An unknown command or flag is named in the parser's own message, also where a sub-command is
// required; "--version" answers with the version line.
TEST(Entry, UnknownArgumentsAreNamedAndVersionFlag) {
  testutil::Sandbox sb;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nosuch"}, {"--nosuch"}, {"help"}, {"config", "nosuch"}, {"ds", "get", "nosuch"}}) {
    SCOPED_TRACE(args.back());
    auto r = RunOstrel(args);
    EXPECT_EQ(r.code, 80);
    EXPECT_EQ(r.err, "ostrel: error: The following argument was not expected: " + args.back() + "\n");
    EXPECT_THAT(r.out, HasSubstr("Usage:"));  // the help of the command that was selected
  }
  auto r = RunOstrel({"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("ostrel [^ ]+ g[^ ]+ linux-amd64 \\[[^]]+\\]\n"));
  EXPECT_EQ(r.err, "");
}

// Colour reaches a terminal only, and not with NO_COLOR set.
TEST(Entry, ColourOnlyOnATerminal) {
  testutil::Sandbox sb;
  sb.Set("OSTREL_NO_COLOR", "false");
  auto r = RunOstrel({"version"});
  EXPECT_THAT(r.out, HasSubstr("ostrel 0."));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[")));
  auto t = testutil::RunOstrelOnTerminal({"version"});
  if (!t.no_terminal.empty()) GTEST_SKIP() << "no terminal can be made here: " << t.no_terminal;
  EXPECT_THAT(t.out, HasSubstr("\x1b[32mostrel 0."));
  sb.Set("NO_COLOR", "1");
  t = testutil::RunOstrelOnTerminal({"version"});
  EXPECT_THAT(t.out, HasSubstr("ostrel 0."));
  EXPECT_THAT(t.out, Not(HasSubstr("\x1b[")));
}

TEST(Certificates, GenerationSaysWhatItDoes) {
  testutil::Sandbox sb;
  SetCertKeyBitsForTesting(1024);
  std::filesystem::create_directories(sb.CertsDir());
  std::ostringstream out, err;
  cc::ConMsg::SetStreamsForTesting(&out, &err, /*terminal=*/false);
  testing::internal::CaptureStderr();
  const Status generated = GenerateCerts(sb.CertsDir(), false, {});
  testing::internal::GetCapturedStderr();
  cc::ConMsg::SetStreamsForTesting(nullptr, nullptr);
  SetCertKeyBitsForTesting(0);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_THAT(err.str(), HasSubstr(">>> generating development certificate \"ostrel-gateway\" and its authority in " +
                                   sb.CertsDir() + " (RSA keys, this takes a few seconds)...\n"));
  EXPECT_THAT(err.str(), HasSubstr(">>> generating development certificate \"ostrel-grpc\""));
}

TEST(Entry, VersionCheckOffersToUpdateTheTag) {
  testutil::Sandbox sb;
  testutil::WriteFile(sb.OstrelDir() + "/ostrel.json", R"({"defaults":{"container_tag":"0.0.1"}})");
  auto r = RunOstrel({"config", "info", "default.container_tag", "--raw"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(
      r.err,
      HasSubstr(
          "The default container tag configuration setting (0.0.1), is different from the current ostrel version"));
  EXPECT_THAT(testutil::ReadAll(sb.OstrelDir() + "/ostrel.json"), Not(HasSubstr("0.0.1")));
  r = RunOstrel({"config", "info", "default.container_tag", "--raw"});
  EXPECT_THAT(r.err, Not(HasSubstr("is different")));
  sb.Set("CONTAINER_TAG", "nightly");
  r = RunOstrel({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Invalid Semantic Version\n");
  sb.Set("CONTAINER_TAG", "latest");
  EXPECT_EQ(RunOstrel({"config", "list"}).code, 0);
}

TEST(Lifecycle, MountEnvironmentComesFromTheDirectories) {
  testutil::Sandbox sb;
  // A home folder whose path holds "db" and "certs" changes nothing.
  std::string home = sb.root() + "/db-certs-home";
  sb.Set("XDG_CONFIG_HOME", home + "/.config");
  sb.Set("XDG_DATA_HOME", home + "/.local/share");
  xdg::Reload();
  std::string share = home + "/.local/share/ostrel";
  auto env = getEnvFromVolumes({home + "/.config/ostrel/cfg:/config:ro", share + "/certs:/certs", share + "/db:/db",
                                share + "/decisions:/decisions", "/elsewhere/db:/db"});
  EXPECT_THAT(env, UnorderedElementsAre("OSTREL_CFG_DIR=/config", "OSTREL_CERTS_DIR=/certs", "OSTREL_DB_DIR=/db",
                                        "OSTREL_DECISIONS_DIR=/decisions"));
}

TEST(Lifecycle, PortsArePublishedOnLoopbackAndMountsPerDirectory) {
  testutil::Sandbox sb;
  config::Loader l;
  l.Configuration.APIConfig.Health.ListenAddress = "0.0.0.0:9494";
  l.Configuration.APIConfig.Services["reader"].GRPC.ListenAddress = "0.0.0.0:9292";
  l.Configuration.APIConfig.Services["writer"].GRPC.ListenAddress = "0.0.0.0:9292";
  l.Configuration.APIConfig.Services["reader"].GRPC.Certs.Cert = sb.CertsDir() + "/grpc.crt";
  l.Configuration.Edge.DBPath = "/var/lib/x/db/orders.db";
  EXPECT_THAT(*getPorts(l), UnorderedElementsAre("127.0.0.1:9494:9494/tcp", "127.0.0.1:9292:9292/tcp"));
  auto vols = *getVolumes(l);
  // An absolute path's folder is mounted where the server in the container opens it.
  EXPECT_THAT(vols, UnorderedElementsAre(sb.CfgDir() + ":/config:ro", sb.CertsDir() + ":/certs",
                                         "/var/lib/x/db:/var/lib/x/db"));
  EXPECT_EQ(vols[0], sb.CfgDir() + ":/config:ro");
  EXPECT_THAT(getEnvFromVolumes(vols), UnorderedElementsAre("OSTREL_CFG_DIR=/config", "OSTREL_CERTS_DIR=/certs"));
}

// Without a container engine a configuration is still activated, and the user is told that no
// server can start and how to run the stand-in engine; the commands that need the engine name it too.
TEST(Lifecycle, ConfigUseWithoutAnEngine) {
  testutil::Sandbox sb;
  sb.Set("CONTAINER_TAG", "latest");
  sb.Set("DOCKER_HOST", "unix://" + sb.root() + "/no-engine.sock");
  testutil::WriteFile(sb.CfgDir() + "/demo.yaml", "version: 2\n");
  for (const char* no_check : {"", "true"}) {
    sb.Set("OSTREL_NO_CHECK", no_check);
    auto r = RunOstrel({"config", "use", "demo"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Using configuration \"demo\"\n"));
    EXPECT_EQ(nlohmann::json::parse(testutil::ReadAll(sb.OstrelDir() + "/ostrel.json"))["active"]["config"], "demo");
    if (*no_check != '\0') continue;  // the engine is not asked at all
    EXPECT_THAT(r.err, HasSubstr("The container engine is not reachable, so no server can be started yet: Cannot "
                                 "connect to the container engine at unix://" +
                                 sb.root() + "/no-engine.sock"));
    EXPECT_THAT(r.err, HasSubstr("ostrel-engine stands in: ostrel-engine --socket PATH"));
  }
  sb.Set("OSTREL_NO_CHECK", "");
  auto r = RunOstrel({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("ostrel-engine stands in"));
}

// A context record that cannot be saved fails "config use" with the save's error. The command runs in
// this process, which it used to end.
TEST(Lifecycle, ConfigUseThatCannotSaveTheRecordFails) {
  testutil::Sandbox sb;
  testutil::WriteFile(sb.CfgDir() + "/demo.yaml", "version: 2\n");
  ASSERT_TRUE(cc::NewConfig(Context::Background(), true, sb.OstrelDir() + "/ostrel.json").has_value());
  // The record is written beside its place first: a folder there makes the save fail.
  std::filesystem::create_directories(sb.OstrelDir() + "/ostrel.json.tmp");
  cc::SetNoCheckFlag(true);
  UseConfigCmd use;
  use.Name = "demo";
  use.ConfigDir = sb.CfgDir();
  testing::internal::CaptureStderr();
  const Status st = use.Run();
  testing::internal::GetCapturedStderr();
  cc::SetNoCheckFlag(false);
  EXPECT_THAT(st, HasMessage("open " + sb.OstrelDir() + "/ostrel.json: Is a directory"));
}

TEST(Lifecycle, ConsoleAddresses) {
  for (auto [in, want] : {std::pair{"localhost:8080", "https://localhost:8080/ui/directory"},
                          {"https://localhost:8080/ui/directory", "https://localhost:8080/ui/directory"},
                          {"http://localhost:8080", "http://localhost:8080/ui/directory"}}) {
    EXPECT_EQ(ConsoleURL(in), want) << in;
  }
}

// The program against the stand-in engine running the real server.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::Options o;
    o.Socket = sb_.root() + "/engine.sock";
    o.ServerBinary = OSTRELD_BINARY;
    o.Root = sb_.root() + "/engine";
    auto e = engine::Serve(o);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    sb_.Set("DOCKER_HOST", "unix://" + o.Socket);
    sb_.Set("CONTAINER_TAG", "latest");
  }
  void TearDown() override { engine_->Shutdown(); }

  // The development certificates in the sandbox's certificates directory and a second set in
  // "<root>/foreign", whose CA signed nothing the server holds. Returns the second set's directory,
  // empty when a set could not be made.
  std::string GenerateDevelopmentAndForeignCerts() {
    const std::string foreign = sb_.root() + "/foreign";
    std::filesystem::create_directories(sb_.CertsDir());
    std::filesystem::create_directories(foreign);
    SetCertKeyBitsForTesting(2048);
    testing::internal::CaptureStderr();
    const bool made =
        GenerateCerts(sb_.CertsDir(), false, {}).has_value() && GenerateCerts(foreign, false, {}).has_value();
    testing::internal::GetCapturedStderr();
    SetCertKeyBitsForTesting(0);
    return made ? foreign : std::string();
  }

  // A configuration the server of this build can serve: health, metrics and the console.
  std::vector<std::string> WriteConsoleConfig(const std::string& name) {
    std::vector<std::string> ports;
    for (int i = 0; i < 4; ++i) ports.push_back(std::to_string(testutil::ReservePort()));
    testutil::WriteFile(sb_.CfgDir() + "/" + name + ".yaml",
                        "version: 2\nlogging:\n  prod: true\n  log_level: info\n"
                        "directory:\n  db_path: '${OSTREL_DB_DIR}/" +
                            name +
                            ".db'\n"
                            "api:\n  health:\n    listen_address: 127.0.0.1:" +
                            ports[0] +
                            "\n"
                            "  metrics:\n    listen_address: 127.0.0.1:" +
                            ports[1] +
                            "\n"
                            "  services:\n    console:\n      grpc:\n        listen_address: 127.0.0.1:" +
                            ports[2] +
                            "\n"
                            "      gateway:\n        listen_address: 127.0.0.1:" +
                            ports[3] + "\n        http: true\n");
    return ports;
  }

  // A configuration "<name>.yaml" of the directory services on one gRPC port (returned), with TLS
  // from the development certificates or in plain text, its database at `db_path` (default
  // '${OSTREL_DB_DIR}/<name>.db').
  std::string WriteDirectoryConfig(const std::string& name, bool tls, std::string db_path = "") {
    if (db_path.empty()) db_path = "${OSTREL_DB_DIR}/" + name + ".db";
    const std::string health = std::to_string(testutil::ReservePort()), grpc = std::to_string(testutil::ReservePort()),
                      gateway = std::to_string(testutil::ReservePort());
    const std::string certs = tls ? "        certs:\n"
                                    "          tls_key_path: '${OSTREL_CERTS_DIR}/grpc.key'\n"
                                    "          tls_cert_path: '${OSTREL_CERTS_DIR}/grpc.crt'\n"
                                    "          tls_ca_cert_path: '${OSTREL_CERTS_DIR}/grpc-ca.crt'\n"
                                  : "";
    std::string services;
    for (const char* svc : {"reader", "writer", "model", "importer", "exporter"}) {
      services += std::string("    ") + svc + ":\n      grpc:\n        listen_address: 127.0.0.1:" + grpc + "\n" +
                  certs + "      gateway:\n        listen_address: 127.0.0.1:" + gateway + "\n        http: true\n";
    }
    testutil::WriteFile(sb_.CfgDir() + "/" + name + ".yaml",
                        "version: 2\nlogging:\n  prod: true\n  log_level: info\n"
                        "directory:\n  db_path: '" +
                            db_path +
                            "'\n"
                            "remote_directory:\n  address: 127.0.0.1:" +
                            grpc +
                            "\n  no_tls: true\n"
                            "api:\n  health:\n    listen_address: 127.0.0.1:" +
                            health + "\n  services:\n" + services);
    return grpc;
  }

  nlohmann::json Context() { return nlohmann::json::parse(testutil::ReadAll(sb_.OstrelDir() + "/ostrel.json")); }

  testutil::Sandbox sb_;
  std::unique_ptr<engine::Engine> engine_;
};

TEST_F(ProgramTest, StartStatusStop) {
  auto r = RunOstrel({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, sb_.CfgDir() + "/config.yaml does not exist, please run 'ostrel config new'\n");

  auto ports = WriteConsoleConfig("console");
  r = RunOstrel({"config", "use", "console"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunOstrel({"start", "--wait", "--container-name", "other-name"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(">>> starting ostrel \"console\"..."));
  for (const auto& p : ports) EXPECT_EQ(cc::PortState("127.0.0.1:" + p), cc::PortStatus::kOpened) << p;
  // The record names the container after the configuration, whatever name was given.
  EXPECT_EQ(Context()["running"]["container_name"], "ostrel-console");
  struct stat st {};
  ASSERT_EQ(::stat((sb_.OstrelDir() + "/ostrel.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The server received the directories through its mounts.
  EXPECT_TRUE(std::filesystem::is_directory(sb_.root() + "/home/.local/share/ostrel/db"));

  r = RunOstrel({"status", "--container-name", "other-name"});
  EXPECT_THAT(r.err, HasSubstr(">>> ostrel \"console\" is running"));
  r = RunOstrel({"status"});
  EXPECT_THAT(r.err, HasSubstr(">>> ostrel is not running"));
  r = RunOstrel({"start", "--container-name", "other-name"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ostrel is already running, use 'ostrel stop' to stop\n");
  // No configuration switch while a server container runs.
  r = RunOstrel({"config", "use", "console"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ostrel is already running, use 'ostrel stop' to stop\n");

  r = RunOstrel({"stop", "--wait", "--container-name", "other-name"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& p : ports) EXPECT_EQ(cc::PortState("127.0.0.1:" + p), cc::PortStatus::kClosed) << p;
  EXPECT_EQ(Context()["running"]["config"], "");
  // Stopping what is not running changes nothing and says nothing.
  r = RunOstrel({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

// A new configuration is not active: "config new" says how to activate it, and "start" names the
// configurations and "config use" instead of sending the user to make another.
TEST_F(ProgramTest, NewConfigurationThenStartPointsAtConfigUse) {
  for (const char* f : {"gateway.crt", "gateway-ca.crt", "gateway.key", "grpc.crt", "grpc-ca.crt", "grpc.key"}) {
    testutil::WriteFile(sb_.CertsDir() + "/" + f, "x");
  }
  auto r = RunOstrel({"config", "new", "-n", "demo", "-r", "ghcr.io/acme/demo:1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("configuration \"demo\" written to " + sb_.CfgDir() +
                               "/demo.yaml; activate it with 'ostrel config use demo'\n"));
  testutil::WriteFile(sb_.CfgDir() + "/orders.yaml", "x");
  r = RunOstrel({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, sb_.CfgDir() +
                       "/config.yaml does not exist; existing configurations: demo, orders; activate one with "
                       "'ostrel config use NAME'\n");
  // Once active, a new file for it needs no hint.
  ASSERT_EQ(RunOstrel({"config", "use", "demo"}).code, 0);
  r = RunOstrel({"config", "new", "-n", "demo", "-r", "ghcr.io/acme/demo:1", "-f"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("activate it")));
}

// The local addresses this machine listens on at `port` (TCP, IPv4 and IPv6), as the kernel lists
// them: "127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1" and the like.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(testutil::ReadAll(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      const std::string hex = local.substr(0, colon);
      unsigned char bytes[16] = {};
      for (size_t i = 0; i < hex.size() / 8; ++i) {
        // Each 32-bit word in the host's (little-endian) order.
        const uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
        std::memcpy(bytes + i * 4, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, text, sizeof text);
      out.push_back(text);
    }
  }
  return out;
}

// The client publishes every port on 127.0.0.1; the stand-in engine, whose containers share the
// host's network, binds the server's listeners there too, and the address the server dials for its
// own directory moves with them. A listener it cannot move onto the published address stops the start.
TEST_F(ProgramTest, PublishedPortsBindTheServerToTheirHostAddress) {
  const std::string grpc = WriteDirectoryConfig("open", false);
  std::string text = testutil::ReadAll(sb_.CfgDir() + "/open.yaml");
  for (size_t at; (at = text.find("127.0.0.1:")) != std::string::npos;) text.replace(at, 9, "0.0.0.0");
  testutil::WriteFile(sb_.CfgDir() + "/open.yaml", text);
  ASSERT_EQ(RunOstrel({"config", "use", "open"}).code, 0);
  auto r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<int> ports;
  for (size_t at = 0; (at = text.find("0.0.0.0:", at)) != std::string::npos; at += 8) {
    ports.push_back(std::stoi(text.substr(at + 8)));
  }
  ASSERT_EQ(ports.size(), 12u);
  for (int port : ports) {
    EXPECT_THAT(ListeningAddresses(port), ::testing::Each(::testing::AnyOf("127.0.0.1", "::ffff:127.0.0.1"))) << port;
    EXPECT_THAT(ListeningAddresses(port), Not(::testing::IsEmpty())) << port;
  }
  // The local directory is served: the server reaches its reader where the reader now listens.
  r = RunOstrel({"ds", "export", "-H", "127.0.0.1:" + grpc, "-P"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);

  std::string other = text;
  other.replace(other.find("listen_address: 0.0.0.0:" + grpc) + 16, 7, "127.0.0.2");
  testutil::WriteFile(sb_.CfgDir() + "/open.yaml", other);
  r = RunOstrel({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("port " + grpc + " is published on 127.0.0.1 but the server listens on 127.0.0.2:" +
                               grpc + ": this engine runs containers on the host network"));
}

// Every place a configuration may give its database either outlives the container, kept on a volume
// of this machine where the server in the container looks for it, or is refused before anything
// starts, in a message that names the setting. The stand-in engine keeps a file on no mount in the
// container's own folder, which goes with the container, as a container engine does.
TEST_F(ProgramTest, TheDatabaseOutlivesItsContainerOrIsRefused) {
  const std::string data = sb_.root() + "/home/.local/share/ostrel/db";
  const std::string manifest = std::string(OSTREL_SOURCE_DIR) + "/config/directory/manifest.yaml";
  for (const auto& [db_path, file] : std::vector<std::pair<std::string, std::string>>{
           {"${OSTREL_DB_DIR}/kept.db", data + "/kept.db"},
           {"${OSTREL_DB_DIR}/team/kept.db", data + "/team/kept.db"},
           {data + "/absolute.db", data + "/absolute.db"},
           {sb_.root() + "/elsewhere/orders/kept.db", sb_.root() + "/elsewhere/orders/kept.db"},
       }) {
    SCOPED_TRACE(db_path);
    const std::string grpc = WriteDirectoryConfig("kept", false, db_path);
    ASSERT_EQ(RunOstrel({"config", "use", "kept"}).code, 0);
    auto r = RunOstrel({"start", "--wait"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> at = {"-H", "127.0.0.1:" + grpc, "-P"};
    auto ds = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "ds");
      args.insert(args.end(), at.begin(), at.end());
      return RunOstrel(args);
    };
    r = ds({"set", "manifest", manifest});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ds({"set", "object", R"({"object": {"type": "user", "id": "kept-alice", "display_name": "Alice"}})"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
    r = RunOstrel({"start", "--wait"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ds({"get", "object", R"({"object_type": "user", "object_id": "kept-alice"})"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"display_name\": \"Alice\""));
    EXPECT_TRUE(std::filesystem::exists(file));
    ASSERT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
  }

  const std::string file = sb_.CfgDir() + "/lost.yaml";
  for (const auto& [db_path, why] : std::vector<std::pair<std::string, std::string>>{
           {"lost.db", "is a relative path"},
           {"${HOME}/lost.db", "uses ${HOME}, which the server's container sets to a folder of its own"},
           {"${OSTREL_DB_DIR}/../lost.db", "but the server in its container would open /lost.db, on no volume"},
           {"${OSTREL_CFG_DIR}/lost.db", "lies in /config, a volume the server may only read"},
           {"/app/lost.db", "lies in /app, a folder of the server's container itself"},
           {"/lost.db", "lies in /, a folder of the server's container itself"},
       }) {
    SCOPED_TRACE(db_path);
    WriteDirectoryConfig("lost", false, db_path);
    ASSERT_EQ(RunOstrel({"config", "use", "lost"}).code, 0);
    auto r = RunOstrel({"start", "--wait"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("directory.db_path \"" + db_path + "\" in " + file + " "));
    EXPECT_THAT(r.err, HasSubstr(why));
    EXPECT_THAT(r.err, HasSubstr("keep the database in the data folder as '${OSTREL_DB_DIR}/NAME.db' (" + data));
    EXPECT_THAT(r.err, Not(HasSubstr(">>> starting")));
    EXPECT_EQ(RunOstrel({"status"}).err, ">>> ostrel is not running\n");
  }
}

// A server that ended by itself makes "status" fail with the end of its log; the next start and a
// stop clear its container away.
TEST_F(ProgramTest, StatusTellsHowADeadServerEnded) {
  testutil::WriteFile(sb_.CfgDir() + "/broken.yaml",
                      "version: 2\napi:\n  services:\n    writer:\n      grpc:\n        listen_address: 127.0.0.1:" +
                          std::to_string(testutil::ReservePort()) + "\n");
  ASSERT_EQ(RunOstrel({"config", "use", "broken"}).code, 0);
  for (int start = 0; start < 2; ++start) {
    auto r = RunOstrel({"start"});
    ASSERT_EQ(r.code, 0) << r.err;  // a second start finds the name free
    for (int i = 0; i < 100; ++i) {
      r = RunOstrel({"status"});
      if (r.code != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(">>> ostrel \"broken\" is not running: its server ended with exit code 1\n"
                                 "the last lines of its log:\n"));
    EXPECT_THAT(r.err, HasSubstr("unknown service type writer"));
    EXPECT_THAT(r.err, ::testing::EndsWith("\nthe server of \"broken\" ended with exit code 1\n"));
  }
  EXPECT_EQ(RunOstrel({"stop"}).code, 0);
  auto r = RunOstrel({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, ">>> ostrel is not running\n");
}

// "start --wait" waits for the server's own listeners: ports that another process holds make the
// server end as it starts, and the wait fails at once with the cause from the server's log, whatever
// the log level; once they are free the same start waits until the server serves every port.
TEST_F(ProgramTest, StartWaitIsForTheServersOwnListeners) {
  const std::vector<std::string> ports = WriteConsoleConfig("held");
  const std::string file = sb_.CfgDir() + "/held.yaml";
  const std::string info = testutil::ReadAll(file);
  std::string quiet = info;
  quiet.replace(quiet.find("log_level: info"), 15, "log_level: error");
  ASSERT_EQ(RunOstrel({"config", "use", "held"}).code, 0);
  struct Case {
    const char* name;
    const std::string* config;
    std::vector<std::string> held;  // held by listeners of this test
  };
  for (const Case& c : {Case{"every port held", &info, ports}, Case{"the gateway port held", &info, {ports[3]}},
                        Case{"the health port held, errors only logged", &quiet, {ports[0]}}}) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(file, *c.config);
    std::vector<int> fds;
    for (const std::string& p : c.held) fds.push_back(testutil::ListenOnLoopback(std::stoi(p)));
    ASSERT_THAT(fds, ::testing::Not(::testing::Contains(-1)));
    const auto started = std::chrono::steady_clock::now();
    auto r = RunOstrel({"start", "--wait"});
    const auto took = std::chrono::steady_clock::now() - started;
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the server of \"held\" ended with exit code 1 as it started: "));
    EXPECT_THAT(r.err, HasSubstr(" already in use; port "));
    EXPECT_THAT(r.err,
                HasSubstr(" is held by another process: stop it, or give the server another port in " + file + "\n"));
    if (c.held.size() == 1) {
      EXPECT_THAT(r.err, HasSubstr("port " + c.held[0] + " is held"));
    }
    // At once, not after the wait for a port that never opens.
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(RunOstrel({"status"}).code, 1);
  }

  testutil::WriteFile(file, info);
  auto r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Every port served when the wait returned: the listeners are the server's, and its log says so.
  for (const auto& p : ports) EXPECT_EQ(cc::PortState("127.0.0.1:" + p), cc::PortStatus::kOpened) << p;
  auto dc = docker::New(cc::DockerSettings());
  ASSERT_TRUE(dc.has_value()) << dc.error().message();
  std::set<std::string> announced;
  auto seen = (*dc)->Observe("ostrel-held", [&](std::string_view line) {
    if (std::string p = AnnouncedPort(line); !p.empty()) announced.insert(p);
  });
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_TRUE((*seen)->Running);
  EXPECT_EQ(announced, std::set<std::string>(ports.begin(), ports.end()));
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
}

// A server that its configuration ends at once fails the wait with the cause from its log, also when
// the configuration names no port to wait for.
TEST_F(ProgramTest, StartWaitFailsForAServerItsConfigurationEnds) {
  const std::string file = sb_.CfgDir() + "/ends.yaml";
  testutil::WriteFile(file, "version: 2\n");
  ASSERT_EQ(RunOstrel({"config", "use", "ends"}).code, 0);
  for (const auto& [text, cause] : std::vector<std::pair<std::string, std::string>>{
           {"", "unsupported config version"},
           {"version: 1\n", "unsupported config version"},
           {"version: 3\n", "unsupported config version"},
           {"logging:\n  prod: true\n", "unsupported config version"},
           {"version: 2\n", "no api services configured"},
       }) {
    SCOPED_TRACE(text);
    testutil::WriteFile(file, text);
    const auto started = std::chrono::steady_clock::now();
    auto r = RunOstrel({"start", "--wait"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the server of \"ends\" ended with exit code 1 as it started: "));
    EXPECT_THAT(r.err, HasSubstr(cause));
    EXPECT_EQ(RunOstrel({"status"}).code, 1);
  }
  EXPECT_EQ(RunOstrel({"stop"}).code, 0);
}

// A server still loading its plug-ins is still starting, also past the wait for a port: the wait goes
// on while the plug-ins may take (max_plugin_wait_time_seconds) and reports the server's end with its
// cause and the plug-in's own error, not another process on a port the server itself holds. With its
// listener announcements hidden, the server must stay up that long too.
TEST_F(ProgramTest, StartWaitWaitsForThePluginsAndReportsWhyTheyFailed) {
  std::vector<std::string> p;
  for (int i = 0; i < 6; ++i) p.push_back(std::to_string(testutil::ReservePort()));
  // The policy registry is a loopback port where nothing listens.
  auto config = [&](const std::string& level, int wait) {
    return "version: 2\nlogging:\n  prod: true\n  log_level: " + level +
           "\ndirectory:\n  db_path: '${OSTREL_DB_DIR}/plugins.db'\n"
           "remote_directory:\n  address: 127.0.0.1:" +
           p[1] + "\n  no_tls: true\napi:\n  health:\n    listen_address: 127.0.0.1:" + p[0] +
           "\n  services:\n    reader:\n      grpc:\n        listen_address: 127.0.0.1:" + p[1] +
           "\n      gateway:\n        listen_address: 127.0.0.1:" + p[2] +
           "\n        http: true\n    authorizer:\n      needs: [reader]\n      grpc:\n        listen_address: "
           "127.0.0.1:" +
           p[3] + "\n      gateway:\n        listen_address: 127.0.0.1:" + p[4] +
           "\n        http: true\npexo:\n  instance_id: '-'\n  max_plugin_wait_time_seconds: " + std::to_string(wait) +
           "\n  config:\n    services:\n      policy-registry:\n        url: https://127.0.0.1:" + p[5] +
           "\n        type: oci\n    bundles:\n      plugins:\n        service: policy-registry\n        resource: "
           "127.0.0.1:" +
           p[5] + "/acme/policy:1\n";
  };
  const std::string file = sb_.CfgDir() + "/plugins.yaml";
  testutil::WriteFile(file, config("info", 1));
  ASSERT_EQ(RunOstrel({"config", "use", "plugins"}).code, 0);
  // Longer than the wait for a port, which it outlasts; and shorter, behind a log level that hides the
  // server's listeners, which only answer then.
  for (const auto& [level, wait] : std::vector<std::pair<std::string, int>>{{"info", 11}, {"error", 3}}) {
    SCOPED_TRACE(level);
    testutil::WriteFile(file, config(level, wait));
    const auto started = std::chrono::steady_clock::now();
    auto r = RunOstrel({"start", "--wait"});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(wait));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the server of \"plugins\" ended with exit code 1 as it started: E30012 runtime "
                                 "loading failed: plugins not ready after " +
                                 std::to_string(wait) + " seconds; the last error it logged: Bundle load failed: "));
    EXPECT_THAT(r.err, HasSubstr("https://127.0.0.1:" + p[5]));
    EXPECT_THAT(r.err, Not(HasSubstr("another process")));
    EXPECT_EQ(RunOstrel({"stop"}).code, 0);
  }
}

// The cause of a server's end and its listener announcements, as its log lines give them.
TEST(Lifecycle, ServerLogLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string cause;
  };
  const std::string held = "; port 9494 is held by another process: stop it, or give the server another port in f.yaml";
  for (const Case& c : std::vector<Case>{
           {{R"({"level":"info","message":"Starting 127.0.0.1:9494 health server"})",
             "2026/12/29 18:58:31 failed to listen on 127.0.0.1:9494: address already in use"},
            "failed to listen on 127.0.0.1:9494: address already in use" + held},
           // The plain line wins over an earlier error record; the time's digits are no address.
           // The server's own account names its file as the container sees it; the host's is named.
           {{"2026/12/29 18:58:31 failed to listen on 127.0.0.1:9494: address already in use; port 9494 is held by "
             "another process: stop it, or give the server another port in /config/demo.yaml"},
            "failed to listen on 127.0.0.1:9494: address already in use" + held},
           {{R"({"level":"error","message":"metric server stopped serving","error":"closed"})",
             "2026/12/29 19:00:38 listen tcp [::1]:9494: bind: Address already in use",
             "7:00PM INF Stopping 127.0.0.1:8080 gateway server component=service-manager"},
            "listen tcp [::1]:9494: bind: Address already in use" + held},
           {{"7:00PM ERR sync failed error=\"deadline exceeded\"", "7:00PM INF Stopping"},
            "sync failed error=\"deadline exceeded\""},
           {{R"({"level":"fatal","message":"cannot open the database","error":"locked"})", "{not json"},
            "cannot open the database: locked"},
           {{R"({"level":"warn","message":"slow"})", "7:00PM INF done", ""}, ""},
           // Plug-ins that were not ready in time: the server's cause, and the plug-in's own error.
           {{R"({"level":"error","plugin":"bundle","message":"Bundle load failed: connection refused"})",
             R"({"level":"error","message":"creating pexo instance","error":"plugins not ready after 30 seconds"})",
             "2026/12/29 19:00:38 E30012 runtime loading failed: plugins not ready after 30 seconds"},
            "E30012 runtime loading failed: plugins not ready after 30 seconds; the last error it logged: Bundle load "
            "failed: connection refused"},
       }) {
    EXPECT_EQ(ServerEndCause(c.lines, "f.yaml"), c.cause) << c.lines.front();
  }
  for (const auto& [line, port] : std::vector<std::pair<std::string, std::string>>{
           {R"({"level":"info","message":"gRPC on 127.0.0.1:9494 serves health"})", "9494"},
           {R"({"message":"HTTP on https://127.0.0.1:8080 serves console"})", "8080"},
           {"7:00PM INF HTTP on http://[::1]:9696 serves metrics at /metrics component=service-manager", "9696"},
           {"7:00PM INF gRPC on 0.0.0.0:9292 serves Reader, Writer", "9292"},
           {R"({"message":"Starting 127.0.0.1:8080 gateway server"})", ""},
           {R"({"message":"127.0.0.1:8282 waiting for 127.0.0.1:9292"})", ""},
       }) {
    EXPECT_EQ(AnnouncedPort(line), port) << line;
  }
}

TEST_F(ProgramTest, ForegroundRunEndsWithTheServer) {
  testutil::WriteFile(sb_.CfgDir() + "/broken.yaml",
                      "version: 2\napi:\n  services:\n    writer:\n      grpc:\n        listen_address: 127.0.0.1:" +
                          std::to_string(testutil::ReservePort()) + "\n");
  ASSERT_EQ(RunOstrel({"config", "use", "broken"}).code, 0);
  auto r = RunOstrel({"run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("unknown service type writer"));
  EXPECT_THAT(r.err, HasSubstr("ostreld exited with code 1"));
}

// A server run whose record cannot be saved afterwards fails with the save's error. The command runs
// in this process, which it used to end.
TEST_F(ProgramTest, ForegroundRunThatCannotSaveTheRecordFails) {
  testutil::WriteFile(sb_.CfgDir() + "/broken.yaml",
                      "version: 2\napi:\n  services:\n    writer:\n      grpc:\n        listen_address: 127.0.0.1:" +
                          std::to_string(testutil::ReservePort()) + "\n");
  ASSERT_EQ(RunOstrel({"config", "use", "broken"}).code, 0);
  auto c = cc::NewConfig(Context::Background(), false, sb_.OstrelDir() + "/ostrel.json");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::filesystem::create_directories(sb_.OstrelDir() + "/ostrel.json.tmp");
  Tree t;
  t.vars = ParserVars(**c, sb_.root());
  StartRunCmd run;
  FillStartDefaults(t, run);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Status st = run.run(*c, StartRunCmd::Mode::kForeground);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(st, HasMessage("open " + sb_.OstrelDir() + "/ostrel.json: Is a directory")) << err;
}

TEST_F(ProgramTest, ConfigurationCommands) {
  // Certificates present: "new" skips them instead of generating.
  for (const char* f : {"gateway.crt", "gateway-ca.crt", "gateway.key", "grpc.crt", "grpc-ca.crt", "grpc.key"}) {
    testutil::WriteFile(sb_.CertsDir() + "/" + f, "x");
  }
  auto r = RunOstrel({"config", "new", "-n", "orders", "-r", "ghcr.io/acme/orders:1", "--stdout", "--from", "local"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("policy-registry"));  // --stdout always writes the remote form
  EXPECT_THAT(r.err, HasSubstr("skipped, file already exists"));
  EXPECT_FALSE(std::filesystem::exists(sb_.CfgDir() + "/orders.yaml"));

  r = RunOstrel({"config", "new", "-n", "orders", "-r", "ghcr.io/acme/orders:1"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(std::filesystem::exists(sb_.CfgDir() + "/orders.yaml"));
  testutil::WriteFile(sb_.CfgDir() + "/orders.yaml", "mine\n");
  // Answered no, not answered, interrupted: the file stays as it was, and the command says so; only
  // the answer no is a success.
  const std::string orders = sb_.CfgDir() + "/orders.yaml";
  r = RunOstrel({"config", "new", "-n", "orders", "-r", "ghcr.io/acme/orders:1"}, "n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, ::testing::EndsWith("Nothing was written: " + orders + " is unchanged.\n"));
  EXPECT_EQ(testutil::ReadAll(orders), "mine\n");
  r = RunOstrel({"config", "new", "-n", "orders", "-r", "ghcr.io/acme/orders:1"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("nothing was written to " + orders +
                                         ": no answer given, use --force to overwrite it\n"));
  {
    // Interrupted while it waits for the answer (its input stays open).
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const std::string err_file = sb_.root() + "/interrupted.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      const int e = ::open(err_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ::dup2(e, 2);
      ::close(in[1]);
      testutil::detail::ExecOstrel({"config", "new", "-n", "orders", "-r", "ghcr.io/acme/orders:1"});
    }
    ::close(in[0]);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && testutil::ReadAll(err_file).find("continue?") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGINT);
    const auto ended = testutil::WaitChild(pid, std::chrono::seconds(20));
    ::close(in[1]);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.Code(), 1);
    EXPECT_THAT(testutil::ReadAll(err_file),
                ::testing::EndsWith("interrupted: nothing was written to " + orders + "\n"));
    EXPECT_EQ(testutil::ReadAll(orders), "mine\n");
  }
  // A name the check refuses is reported as the parser reports its errors: help, then the prefix.
  for (std::vector<std::string> args : {std::vector<std::string>{"config", "new", "-n", "Bad", "-r", "x"},
                                        {"config", "new", "-n", "BAD", "-r", "x", "-f"},
                                        {"config", "rename", "orders", "No"}}) {
    r = RunOstrel(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ostrel: error: configuration name is invalid, must match pattern \"^[a-z0-9][a-z0-9_.-]*$\"\n");
    EXPECT_THAT(r.out, HasSubstr("config name"));  // the help of the command
  }

  EXPECT_EQ(RunOstrel({"config", "use", "missing"}).code, 1);
  ASSERT_EQ(RunOstrel({"config", "use", "orders"}).code, 0);
  testutil::WriteFile(sb_.CfgDir() + "/other.yaml", "x");
  r = RunOstrel({"config", "list"});
  EXPECT_EQ(r.out, "    NAME    CONFIG FILE\n *  orders  orders.yaml\n    other   other.yaml\n");
  // A rename never replaces another configuration.
  r = RunOstrel({"config", "rename", "orders", "other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(testutil::ReadAll(sb_.CfgDir() + "/other.yaml"), "x");
  ASSERT_EQ(RunOstrel({"config", "rename", "orders", "sales"}).code, 0);
  EXPECT_EQ(Context()["active"]["config_file"], sb_.CfgDir() + "/sales.yaml");
  ::unlink((sb_.CfgDir() + "/sales.yaml").c_str());
  r = RunOstrel({"config", "delete", "sales"});
  EXPECT_EQ(r.code, 1);  // the file was already gone; the active entry is cleared all the same
  EXPECT_EQ(Context()["active"]["config"], "");
}

TEST_F(ProgramTest, InfoMasksSecretsAndSelects) {
  sb_.Set("OSTREL_DIRECTORY_KEY", "s3cret-key");
  sb_.Set("OSTREL_AUTHORIZER_TOKEN", "s3cret-token");
  auto r = RunOstrel({"config", "info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("s3cret")));
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["directory"]["ostrel_directory_key"], "********");
  EXPECT_EQ(doc["directory"]["ostrel_directory_token"], "");
  EXPECT_EQ(doc["directory"]["ostrel_directory_svc"], "localhost:9292");
  EXPECT_EQ(doc["open_api_endpoints"]["authorizer_svc"], "localhost:8383/authorizer/openapi.json");
  r = RunOstrel({"config", "info", "config.ostrel_dir", "--raw"});
  EXPECT_EQ(r.out, sb_.OstrelDir() + "\n");
  r = RunOstrel({"config", "info", "config"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["ostrel_cfg_dir"], sb_.CfgDir());
  EXPECT_EQ(RunOstrel({"config", "info", "[[["}).code, 1);
  // With a configuration whose reader has no fqdn: the listen address and the localhost HTTPS URL.
  for (const char* f : {"gateway.crt", "gateway-ca.crt", "gateway.key", "grpc.crt", "grpc-ca.crt", "grpc.key"}) {
    testutil::WriteFile(sb_.CertsDir() + "/" + f, "x");
  }
  ASSERT_EQ(RunOstrel({"config", "new", "-n", "o", "-r", "ghcr.io/acme/o:1"}).code, 0);
  ASSERT_EQ(RunOstrel({"config", "use", "o"}).code, 0);
  doc = nlohmann::json::parse(RunOstrel({"config", "info"}).out);
  EXPECT_EQ(doc["directory"]["ostrel_directory_svc"], "0.0.0.0:9292");
  EXPECT_EQ(doc["directory"]["ostrel_directory_svc_http"], "https://localhost:9393");
}

TEST_F(ProgramTest, EditRunsTheEditorWithoutAShell) {
  sb_.Set("OSTREL_FFLAG", "1");
  std::string ed = sb_.root() + "/ed.sh";
  testutil::WriteFile(ed, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + sb_.root() + "/edited\n");
  ::chmod(ed.c_str(), 0755);
  sb_.Set("OSTREL_EDITOR", ed + " '$(touch " + sb_.root() + "/pwned)'");
  ASSERT_EQ(RunOstrel({"config", "info"}).code, 0);              // creates the directories
  ASSERT_EQ(RunOstrel({"config", "edit", "defaults"}).code, 1);  // no context file yet
  testutil::WriteFile(sb_.OstrelDir() + "/ostrel.json", "{}");
  auto r = RunOstrel({"config", "edit", "defaults"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testutil::ReadAll(sb_.root() + "/edited"),
            "$(touch " + sb_.root() + "/pwned)\n" + sb_.OstrelDir() + "/ostrel.json\n");
  EXPECT_FALSE(std::filesystem::exists(sb_.root() + "/pwned"));
}

TEST_F(ProgramTest, ImageCommandsAndTheContainerVersion) {
  auto r = RunOstrel({"version", "--container"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err,
              HasSubstr("!!! container image \"registry.ostrel.dev/ostrel-dev/ostrel:latest\" does not exist locally\n"
                        "!!! run 'ostrel install' to download\n"));
  r = RunOstrel({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(">>> installing registry.ostrel.dev/ostrel-dev/ostrel:latest (linux/amd64)..."));
  r = RunOstrel({"version", "--container"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" linux-amd64 ["));  // the server's own version line, from the container
  // Uninstall asks first; "no" keeps everything.
  testutil::WriteFile(sb_.CfgDir() + "/config.yaml", "x");
  // Without an answer (no input) nothing is removed and the run fails, pointing at --force.
  r = RunOstrel({"uninstall"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("uninstall not confirmed: no answer given, use --force to uninstall"));
  EXPECT_TRUE(std::filesystem::exists(sb_.CfgDir() + "/config.yaml"));
  r = RunOstrel({"uninstall"}, "n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, ::testing::EndsWith("Nothing was uninstalled.\n"));
  EXPECT_TRUE(std::filesystem::exists(sb_.CfgDir() + "/config.yaml"));
  r = RunOstrel({"uninstall", "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(sb_.CfgDir() + "/config.yaml"));
  r = RunOstrel({"version", "--container"});
  EXPECT_THAT(r.err, HasSubstr("does not exist locally"));
}

TEST_F(ProgramTest, TemplateInstallBringsTheServerUp) {
  // The server of another configuration runs; the installation stops it first.
  auto other = WriteConsoleConfig("other");
  ASSERT_EQ(RunOstrel({"config", "use", "other"}).code, 0);
  ASSERT_EQ(RunOstrel({"start", "--wait"}).code, 0);
  auto ports = WriteConsoleConfig("console");
  std::string file = sb_.root() + "/tmpl/demo.json";
  testutil::WriteFile(
      file,
      R"({"name":"demo","assets":{"manifest":"model/manifest.yaml","policy":{"name":"console","resource":"x"}}})");
  const std::string before = testutil::ReadAll(sb_.OstrelDir() + "/ostrel.json");
  auto r = RunOstrel({"templates", "install", file, "--no-configure", "--no-console", "--no-tests"}, "n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("Installing this template will completely reset your ostrel configuration."));
  EXPECT_THAT(r.err, ::testing::EndsWith("Nothing was installed.\n"));
  EXPECT_EQ(testutil::ReadAll(sb_.OstrelDir() + "/ostrel.json"), before);
  r = RunOstrel({"templates", "install", file, "--force", "--no-configure", "--no-console", "--no-tests",
                 "--config-name", "Bad"});
  EXPECT_EQ(r.err, "demo must match pattern ^[a-z0-9][a-z0-9_.-]*$\n");

  // The configuration is activated and its server started; the server of this build has no model
  // service, so the installation ends at the health check.
  r = RunOstrel({"templates", "install", file, "--force", "--no-configure", "--no-console", "--no-tests"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(">>> starting ostrel \"console\"..."));
  EXPECT_THAT(r.err, HasSubstr("the model service is not serving"));
  EXPECT_EQ(cc::PortState("127.0.0.1:" + ports[0]), cc::PortStatus::kOpened);
  EXPECT_EQ(cc::PortState("127.0.0.1:" + other[0]), cc::PortStatus::kClosed);
  EXPECT_EQ(Context()["active"]["config"], "console");
  EXPECT_EQ(Context()["running"]["container_name"], "ostrel-console");
  r = RunOstrel({"stop", "--wait", "--container-name", "ostrel-demo"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cc::PortState("127.0.0.1:" + ports[0]), cc::PortStatus::kClosed);
}

// An installation that fails changes nothing: the configuration to keep must exist before the
// running server is touched, a server that cannot start gives way to the one that ran before, and a
// prompt that gets no answer fails the command.
TEST_F(ProgramTest, TemplateInstallThatFailsChangesNothing) {
  auto other = WriteConsoleConfig("other");
  ASSERT_EQ(RunOstrel({"config", "use", "other"}).code, 0);
  ASSERT_EQ(RunOstrel({"start", "--wait"}).code, 0);
  const std::string before = testutil::ReadAll(sb_.OstrelDir() + "/ostrel.json");
  auto install = [&](const std::string& policy, std::vector<std::string> extra, const std::string& input = "") {
    const std::string file = sb_.root() + "/tmpl/" + policy + ".json";
    testutil::WriteFile(file, R"({"name":"demo","assets":{"manifest":"model/manifest.yaml","policy":{"name":")" +
                                  policy + R"(","resource":"x"}}})");
    std::vector<std::string> args = {"templates", "install", file, "--no-configure", "--no-console", "--no-tests"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunOstrel(args, input);
  };
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(testutil::ReadAll(sb_.OstrelDir() + "/ostrel.json"), before) << what;
    EXPECT_EQ(cc::PortState("127.0.0.1:" + other[0]), cc::PortStatus::kOpened) << what;
  };

  auto r = install("missing", {"--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "configuration \"missing\" does not exist (" + sb_.CfgDir() +
                       "/missing.yaml): without --no-configure the installation writes it\n");
  unchanged("missing configuration");

  // A document without the policy the configuration is named after and made from: the template and
  // the missing entry are named before anything is stopped.
  struct Missing {
    std::string policy, entry;
  };
  for (const Missing& m : {Missing{"", "assets.policy"}, Missing{R"(,"policy":{"resource":"x"})", "assets.policy.name"},
                           Missing{R"(,"policy":{"name":"demo2"})", "assets.policy.resource"}}) {
    const std::string file = sb_.root() + "/tmpl/nopolicy.json";
    testutil::WriteFile(file, R"({"name":"demo2","assets":{"manifest":"model/manifest.yaml")" + m.policy + "}}");
    r = RunOstrel({"templates", "install", file, "--force", "--no-console", "--no-tests"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err,
                ::testing::StartsWith("template \"demo2\" cannot be installed: its document has no " + m.entry + " ("));
    EXPECT_THAT(r.err, ::testing::EndsWith("; nothing was changed\n"));
    unchanged(m.entry.c_str());
  }
  EXPECT_FALSE(std::filesystem::exists(sb_.CfgDir() + "/demo2.yaml"));

  // A server the engine cannot start: its listener is on an address other than the published one.
  WriteConsoleConfig("clash");
  std::string text = testutil::ReadAll(sb_.CfgDir() + "/clash.yaml");
  text.replace(text.find("listen_address: 127.0.0.1:") + 16, 9, "127.0.0.2");
  testutil::WriteFile(sb_.CfgDir() + "/clash.yaml", text);
  r = install("clash", {"--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("but the server listens on 127.0.0.2:"));
  EXPECT_THAT(r.err, HasSubstr("The installation failed; restarting \"other\", which ran before."));
  unchanged("server that cannot start");

  // No answer: the input ended at once.
  r = install("other", {}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("template not installed: no answer given, use --force to install\n"));
  unchanged("unanswered prompt");
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
}

// A template's content: a manifest, compatibility data files and assertions, and its document
// "demo.json" naming them.
void WriteTemplateContent(const std::string& dir, bool passing) {
  testutil::WriteFile(dir + "/model/manifest.yaml",
                      "model:\n  version: 3\ntypes:\n  user: {}\n  doc:\n    relations:\n      owner: user\n"
                      "    permissions:\n      can_read: owner\n");
  testutil::WriteFile(dir + "/data/objects.json",
                      R"({"objects":[{"type":"user","id":"ann"},{"type":"doc","id":"plan"}]})");
  testutil::WriteFile(
      dir + "/data/relations.json",
      R"({"relations":[{"object_type":"doc","object_id":"plan","relation":"owner","subject_type":"user","subject_id":"ann"}]})");
  testutil::WriteFile(
      dir + "/assertions/a.json",
      std::string(
          R"({"assertions":[{"check":{"object_type":"doc","object_id":"plan","relation":"can_read","subject_type":"user","subject_id":"ann"},"expected":)") +
          (passing ? "true" : "false") + "}]}");
  testutil::WriteFile(
      dir + "/demo.json",
      R"({"name":"demo","assets":{"manifest":"model/manifest.yaml","policy":{"name":"demo","resource":"x"},
                          "idp_data":["data/objects.json"],"domain_data":["data/relations.json"],"assertions":["assertions/a.json"]}})");
}

// Installing a local template end to end: the server comes up with the directory, the manifest and
// the data are loaded, the assertions run; "apply" loads a downloaded template into that directory.
TEST_F(ProgramTest, TemplateInstallLoadsContentAndRunsAssertions) {
  const std::string grpc = WriteDirectoryConfig("demo", false);
  const std::string local = sb_.root() + "/local";
  WriteTemplateContent(local, true);
  // The runner reaches the authorizer there; this server's directory answers the probe.
  sb_.Set("OSTREL_AUTHORIZER_SVC", "127.0.0.1:" + grpc);
  auto r = RunOstrel({"templates", "install", local + "/demo.json", "--force", "--no-configure", "--no-console", "-P"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(">>> set manifest to " + local + "/model/manifest.yaml"));
  EXPECT_THAT(r.err, HasSubstr(">>> importing data from " + local + "/data"));
  EXPECT_THAT(r.out, HasSubstr("0001 check            PASS  doc:plan#can_read@user:ann [true]"));
  EXPECT_THAT(r.out, HasSubstr("passed:  1\n"));
  // Nothing was downloaded: the local files were used in place.
  EXPECT_FALSE(std::filesystem::exists(sb_.root() + "/home/.local/share/ostrel/tmpl/demo"));

  // A downloaded template whose assertion fails: apply loads it and reports the failure.
  const std::string tmpl = sb_.root() + "/home/.local/share/ostrel/tmpl";
  WriteTemplateContent(tmpl + "/other", false);
  const std::vector<std::string> conn = {"-H", "127.0.0.1:" + grpc, "-P"};
  auto apply = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"templates", "apply"});
    args.insert(args.end(), conn.begin(), conn.end());
    return RunOstrel(args, input);
  };
  r = apply({"other"}, "n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("Applying this template will reset the ostrel directory content."));
  EXPECT_THAT(r.err, ::testing::EndsWith("Nothing was applied.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("check")));
  r = apply({"other", "--force"});
  EXPECT_NE(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("0001 check            FAIL  doc:plan#can_read@user:ann [true]"));
  r = apply({"missing", "--force"});
  EXPECT_EQ(r.err, "directory \"" + tmpl + "/missing\" does not exist\n");
  std::filesystem::remove(tmpl + "/other/model/manifest.yaml");
  r = apply({"other", "--force"});
  EXPECT_THAT(r.err, HasSubstr("file \"" + tmpl + "/other/model/manifest.yaml\" does not exist"));
  EXPECT_EQ(RunOstrel({"stop", "--wait", "--container-name", "ostrel-demo"}).code, 0);
}

// Without plain text, installation checks the server's certificate against the development CA of
// the configuration; the loopback address it dials is among the certificate's names. A CA that did
// not sign the server's certificate stops it at its first call.
TEST_F(ProgramTest, TemplateInstallVerifiesTheServerWithTheDevelopmentCA) {
  // The development certificates name the server "localhost", so that is the name dialled.
  if (!testutil::LocalhostResolves()) GTEST_SKIP() << testutil::kNoLocalhost;
  const std::string foreign = GenerateDevelopmentAndForeignCerts();
  ASSERT_FALSE(foreign.empty());
  const std::string grpc = WriteDirectoryConfig("demo", true);
  const std::string local = sb_.root() + "/local";
  WriteTemplateContent(local, true);
  sb_.Set("OSTREL_AUTHORIZER_SVC", "localhost:" + grpc);
  const std::vector<std::string> install = {"templates", "install",        local + "/demo.json",
                                            "--force",   "--no-configure", "--no-console"};
  auto r = RunOstrel(install);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(">>> importing data from " + local + "/data"));
  EXPECT_THAT(r.out, HasSubstr("passed:  1\n"));

  std::filesystem::copy_file(foreign + "/grpc-ca.crt", sb_.CertsDir() + "/grpc-ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  r = RunOstrel(install);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("\nthe server's certificate at 127.0.0.1:" + grpc + " does not verify with " +
                               sb_.CertsDir() + "/grpc-ca.crt: "));
  EXPECT_THAT(r.err, HasSubstr("certificate verify failed\n"));
  EXPECT_THAT(r.err, Not(HasSubstr(">>> set manifest")));
  EXPECT_EQ(RunOstrel({"stop", "--wait", "--container-name", "ostrel-demo"}).code, 0);
}

// The directory commands trust the development CA of the active configuration for a local server, and
// an untrusted certificate is told in one line that says what to do.
TEST_F(ProgramTest, DevelopmentCAIsTrustedByDefaultAndFailuresAreOneLine) {
  // The development certificates name the server "localhost", so that is the name dialled.
  if (!testutil::LocalhostResolves()) GTEST_SKIP() << testutil::kNoLocalhost;
  const std::string foreign = GenerateDevelopmentAndForeignCerts();
  ASSERT_FALSE(foreign.empty());
  const std::string grpc = WriteDirectoryConfig("tls", true);
  ASSERT_EQ(RunOstrel({"config", "use", "tls"}).code, 0);
  auto r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string& host : {"localhost:" + grpc, "127.0.0.1:" + grpc}) {
    r = RunOstrel({"ds", "export", "-H", host});
    EXPECT_EQ(r.code, 0) << host << ": " << r.err;
  }
  r = RunOstrel({"ds", "export", "-H", "localhost:" + grpc, "--ca-cert-path", foreign + "/grpc-ca.crt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "the server's certificate is not trusted by " + foreign + "/grpc-ca.crt: use --ca-cert-path or -i\n");
  std::filesystem::copy_file(foreign + "/grpc-ca.crt", sb_.CertsDir() + "/grpc-ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  r = RunOstrel({"ds", "export", "-H", "localhost:" + grpc});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "the server's certificate is not trusted by the development CA at " + sb_.CertsDir() +
                       "/grpc-ca.crt: use --ca-cert-path or -i\n");
  EXPECT_EQ(RunOstrel({"ds", "export", "-H", "localhost:" + grpc, "-i"}).code, 0);
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
}

// A plain-text call to a server that speaks TLS is told in one line that says what to do.
// A server certificate that has run out is told as expired, with its date and the remedy, by the
// commands that meet it over gRPC and over HTTP; the server says so in its log as it starts, and a
// month before.
TEST_F(ProgramTest, AnExpiredCertificateIsToldAsExpired) {
  if (!testutil::LocalhostResolves()) GTEST_SKIP() << testutil::kNoLocalhost;
  const int64_t day = 24 * 60 * 60, now = static_cast<int64_t>(::time(nullptr));
  auto make = [&](int64_t from, int64_t until) {
    std::filesystem::remove_all(sb_.CertsDir());
    SetCertValidityForTesting(from, until);
    const bool made = !GenerateDevelopmentAndForeignCerts().empty();
    SetCertValidityForTesting(0, 0);
    return made;
  };
  const std::string grpc = std::to_string(testutil::ReservePort()), gw = std::to_string(testutil::ReservePort()),
                    health = std::to_string(testutil::ReservePort());
  std::string services;
  for (const char* svc : {"reader", "model", "exporter"}) {
    services += std::string("    ") + svc + ":\n      grpc:\n        listen_address: 127.0.0.1:" + grpc +
                "\n        certs:\n"
                "          tls_key_path: '${OSTREL_CERTS_DIR}/grpc.key'\n"
                "          tls_cert_path: '${OSTREL_CERTS_DIR}/grpc.crt'\n"
                "          tls_ca_cert_path: '${OSTREL_CERTS_DIR}/grpc-ca.crt'\n"
                "      gateway:\n        listen_address: 127.0.0.1:" +
                gw +
                "\n        certs:\n"
                "          tls_key_path: '${OSTREL_CERTS_DIR}/gateway.key'\n"
                "          tls_cert_path: '${OSTREL_CERTS_DIR}/gateway.crt'\n"
                "          tls_ca_cert_path: '${OSTREL_CERTS_DIR}/gateway-ca.crt'\n";
  }
  testutil::WriteFile(sb_.CfgDir() + "/old.yaml",
                      "version: 2\nlogging:\n  prod: true\n  log_level: info\ndirectory:\n  db_path: "
                      "'${OSTREL_DB_DIR}/old.db'\nremote_directory:\n  address: 127.0.0.1:" +
                          grpc + "\n  no_tls: true\napi:\n  health:\n    listen_address: 127.0.0.1:" + health +
                          "\n  services:\n" + services);
  ASSERT_EQ(RunOstrel({"config", "use", "old"}).code, 0);
  // The server's log lines that warn about certificates.
  auto warnings = [&] {
    std::vector<std::string> out;
    auto dc = docker::New(cc::DockerSettings());
    if (!dc) return out;
    (void)(*dc)->Observe("ostrel-old", [&](std::string_view line) {
      if (line.find("\"file\":") != std::string_view::npos && line.find("\"not_after\":") != std::string_view::npos)
        out.emplace_back(line);
    });
    return out;
  };

  // Expired a day ago: both certificates of each set, the authority's too, as they are made together.
  const int64_t ended = now - day;
  ASSERT_TRUE(make(now - 400 * day, ended));
  const std::string when = timetext::FormatRFC3339(ended);
  auto r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string remedy =
      "make new development certificates with 'ostrel certs generate -f', then restart the "
      "server ('ostrel restart')";
  r = RunOstrel({"ds", "export", "-H", "localhost:" + grpc});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "the server's certificate expired on " + when + ": " + remedy + "\n");
  r = RunOstrel({"ac", "info", "-H", "https://127.0.0.1:" + gw});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("request failed: the server's certificate expired on " + when + ": " +
                                           remedy + " ("));
  auto logged = warnings();
  EXPECT_EQ(logged.size(), 4u) << ::testing::PrintToString(logged);
  for (const char* file : {"grpc.crt", "grpc-ca.crt", "gateway.crt", "gateway-ca.crt"}) {
    const std::string path = sb_.CertsDir() + "/" + file;
    EXPECT_THAT(::testing::PrintToString(logged),
                HasSubstr("the certificate " + path + " expired on " + when +
                          ": clients refuse it; renew it (the development certificates: 'ostrel certs generate "
                          "-f'), then restart the server"));
  }
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);

  // Ten days left: the commands work, the server warns.
  ASSERT_TRUE(make(now - day, now + 10 * day - 60));
  r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(RunOstrel({"ds", "export", "-H", "localhost:" + grpc}).code, 0);
  logged = warnings();
  EXPECT_EQ(logged.size(), 4u) << ::testing::PrintToString(logged);
  EXPECT_THAT(::testing::PrintToString(logged),
              HasSubstr("the certificate " + sb_.CertsDir() + "/grpc.crt expires on " +
                        timetext::FormatRFC3339(now + 10 * day - 60) + ", in 10 days: renew it"));
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);

  // A year left, as made: not a word.
  ASSERT_TRUE(make(0, 0));
  r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(warnings(), ::testing::IsEmpty());
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
}

TEST_F(ProgramTest, PlainTextAgainstATLSServerSaysDropP) {
  ASSERT_FALSE(GenerateDevelopmentAndForeignCerts().empty());
  const std::string grpc = WriteDirectoryConfig("tls", true);
  ASSERT_EQ(RunOstrel({"config", "use", "tls"}).code, 0);
  auto r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunOstrel({"ds", "export", "-H", "127.0.0.1:" + grpc, "-P"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "the server at 127.0.0.1:" + grpc + " speaks TLS; drop -P / --plaintext\n");
  EXPECT_EQ(RunOstrel({"ds", "export", "-H", "127.0.0.1:" + grpc}).code, 0);
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
}

// "access info" reaches the gateway that "ostrel start" runs with the development certificates: it
// trusts their CA for a server on this machine, and takes the address, -i and --ca-cert-path. Plain
// HTTP to a TLS gateway and TLS to a plain one are told as the other commands tell them.
TEST_F(ProgramTest, AccessInfoTrustsTheDevelopmentCAAndNamesMismatches) {
  const std::string foreign = GenerateDevelopmentAndForeignCerts();
  ASSERT_FALSE(foreign.empty());
  const std::string grpc = std::to_string(testutil::ReservePort()), gw = std::to_string(testutil::ReservePort()),
                    health = std::to_string(testutil::ReservePort());
  std::string services;
  for (const char* svc : {"reader", "model"}) {
    services += std::string("    ") + svc + ":\n      grpc:\n        listen_address: 127.0.0.1:" + grpc +
                "\n      gateway:\n        listen_address: 127.0.0.1:" + gw +
                "\n        certs:\n"
                "          tls_key_path: '${OSTREL_CERTS_DIR}/gateway.key'\n"
                "          tls_cert_path: '${OSTREL_CERTS_DIR}/gateway.crt'\n"
                "          tls_ca_cert_path: '${OSTREL_CERTS_DIR}/gateway-ca.crt'\n";
  }
  testutil::WriteFile(sb_.CfgDir() + "/gw.yaml",
                      "version: 2\nlogging:\n  prod: true\n  log_level: error\ndirectory:\n  db_path: "
                      "'${OSTREL_DB_DIR}/gw.db'\nremote_directory:\n  address: 127.0.0.1:" +
                          grpc + "\n  no_tls: true\napi:\n  health:\n    listen_address: 127.0.0.1:" + health +
                          "\n  services:\n" + services);
  ASSERT_EQ(RunOstrel({"config", "use", "gw"}).code, 0);
  auto r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string url = "https://127.0.0.1:" + gw;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ac", "info"}, {"ac", "info", "-H", url}, {"ac", "info", "-H", "127.0.0.1:" + gw}}) {
    r = RunOstrel(args);
    EXPECT_EQ(r.code, 0) << args.back() << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"policy_decision_point\": ")) << args.back();
  }
  r = RunOstrel({"ac", "info", "-H", url, "--ca-cert-path", foreign + "/gateway-ca.crt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("request failed: the server's certificate is not trusted by " + foreign +
                                           "/gateway-ca.crt: use --ca-cert-path or -i ("));
  std::filesystem::copy_file(foreign + "/gateway-ca.crt", sb_.CertsDir() + "/gateway-ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  r = RunOstrel({"ac", "info", "-H", url});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("request failed: the server's certificate is not trusted by the "
                                           "development CA at " +
                                           sb_.CertsDir() + "/gateway-ca.crt: use --ca-cert-path or -i ("));
  EXPECT_EQ(RunOstrel({"ac", "info", "-H", url, "-i"}).code, 0);
  // Plain HTTP to the TLS gateway is told as the other commands tell it.
  for (const std::string& host : {url, "127.0.0.1:" + gw}) {
    r = RunOstrel({"ac", "info", "-H", host, "-P"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "request failed: the server at 127.0.0.1:" + gw + " speaks TLS; drop -P / --plaintext\n") << host;
  }
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);

  // The same gateway in plain text: TLS to it is told in the same way.
  std::string plain = testutil::ReadAll(sb_.CfgDir() + "/gw.yaml");
  for (size_t at; (at = plain.find("        certs:\n")) != std::string::npos;) {
    plain.replace(at, plain.find("\n", plain.find("tls_ca_cert_path", at)) + 1 - at, "        http: true\n");
  }
  testutil::WriteFile(sb_.CfgDir() + "/gw.yaml", plain);
  r = RunOstrel({"start", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunOstrel({"ac", "info", "-H", url});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "request failed: the server at 127.0.0.1:" + gw + " speaks plain text; use -P / --plaintext\n");
  EXPECT_EQ(RunOstrel({"ac", "info", "-H", url, "-P"}).code, 0);
  EXPECT_EQ(RunOstrel({"stop", "--wait"}).code, 0);
}

// "access info": the AuthZEN configuration document from the directory's HTTP address, its six members
// in order whatever the server sends, plain HTTP with the plain-text setting, and the status of a
// failed fetch.
TEST(Access, InfoFetchesTheConfigurationDocument) {
  testutil::Sandbox sb;
  sb.Set("CONTAINER_TAG", "latest");
  testutil::HTTPServer http;
  http.Set("/.well-known/authzen-configuration",
           {200, R"({"POLICY_DECISION_POINT":"https://pdp.example","access_evaluation_endpoint":"https://pdp.example/e",
                    "search_action_endpoint":"https://pdp.example/a","unrelated":"x","access_evaluations_endpoint":7})"});
  const std::string base = http.URL("");
  sb.Set("OSTREL_DIRECTORY_SVC_HTTP", base);
  auto r = RunOstrel({"access", "info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"policy_decision_point\": \"https://pdp.example\",\n"
            "  \"access_evaluation_endpoint\": \"https://pdp.example/e\",\n"
            "  \"access_evaluations_endpoint\": \"\",\n"
            "  \"search_subject_endpoint\": \"\",\n"
            "  \"search_resource_endpoint\": \"\",\n"
            "  \"search_action_endpoint\": \"https://pdp.example/a\"\n"
            "}\n");
  // An address without a scheme (as the defaults are) is fetched over plain HTTP without certificates.
  sb.Set("OSTREL_DIRECTORY_SVC_HTTP", base.substr(std::string("http://").size()));
  r = RunOstrel({"access", "info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"policy_decision_point\": \"https://pdp.example\""));
  // An https address is fetched over plain HTTP with the plain-text setting, and fails without it.
  sb.Set("OSTREL_DIRECTORY_SVC_HTTP", "https" + base.substr(4));
  r = RunOstrel({"ac", "info"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("request failed: "));
  sb.Set("OSTREL_PLAINTEXT", "true");
  r = RunOstrel({"ac", "info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"policy_decision_point\": \"https://pdp.example\""));
  // A server without the document.
  sb.Set("OSTREL_DIRECTORY_SVC_HTTP", base + "/nowhere");
  r = RunOstrel({"ac", "info"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unexpected status: 404 Not Found\n\n");
  EXPECT_EQ(r.out, "");

  // The failures after the request was sent, each with its step's words.
  const std::string doc = "/.well-known/authzen-configuration";
  http.Set("/short" + doc, {200, "", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"p"});
  http.Set("/big" + doc, {200, std::string((1 << 20) + 1, ' ')});
  http.Set("/down" + doc, {503, "", "HTTP/1.1 503 Down For Maintenance\r\nContent-Length: 2\r\n\r\n{}"});
  struct Case {
    std::string endpoint, err;
  };
  for (const Case& c : {Case{base + "/short", "reading body: transfer closed with 97 bytes remaining to read\n"},
                        Case{base + "/big", "reading body: more than 1048576 bytes\n"},
                        Case{base + "/down", "unexpected status: 503 Down For Maintenance\n\n"},
                        Case{"http://bad host:1", "creating request: parse \"http://bad host:1" + doc + "\": "},
                        Case{"http://127.0.0.1:" + std::to_string(testutil::ReservePort()),
                             "request failed: Get \"http://127.0.0.1:"}}) {
    sb.Set("OSTREL_DIRECTORY_SVC_HTTP", c.endpoint);
    r = RunOstrel({"ac", "info"});
    EXPECT_EQ(r.code, 1) << c.endpoint;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err)) << c.endpoint;
  }
}

// The Windows store: the PowerShell lines with the path and the pattern as quoted literals, the second
// shell after the first, and the errors when both fail.
TEST(Certificates, PowerShellTrustStoreCommands) {
  std::vector<std::vector<std::string>> calls;
  int failures = 0;
  auto store = NewPowerShellTrustStore([&](const std::vector<std::string>& argv) -> Status {
    calls.push_back(argv);
    if (failures > 0) {
      --failures;
      return Unexpected(Errorf("%s: exit status 1", argv[0]));
    }
    return OkStatus();
  });
  ASSERT_TRUE(store->Supported());
  const std::string import =
      R"(Import-Certificate -Filepath 'C:\Users\Jane Doe\O''Brien\grpc-ca.crt' -CertStoreLocation Cert:\CurrentUser\Root)";
  ASSERT_TRUE(store->AddTrustedCert(R"(C:\Users\Jane Doe\O'Brien\grpc-ca.crt)").has_value());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"powershell", "-Command", import}}));
  calls.clear();
  failures = 1;
  ASSERT_TRUE(store->AddTrustedCert(R"(C:\Users\Jane Doe\O'Brien\grpc-ca.crt)").has_value());
  EXPECT_EQ(calls,
            (std::vector<std::vector<std::string>>{{"powershell", "-Command", import}, {"pwsh", "-Command", import}}));
  failures = 2;
  EXPECT_EQ(store->AddTrustedCert("x.crt").error().message(),
            R"(failed to import dev certificate to Cert:\CurrentUser\Root: pwsh: exit status 1)");
  calls.clear();
  ASSERT_TRUE(store->RemoveTrustedCert("ignored", "ostrel-grpc-ca").has_value());
  EXPECT_EQ(
      calls,
      (std::vector<std::vector<std::string>>{
          {"powershell", "-Command",
           R"(Get-ChildItem Cert:\CurrentUser\Root | Where-Object -Property Subject -match 'ostrel-grpc-ca' | Remove-Item)"}}));
  failures = 2;
  EXPECT_EQ(store->RemoveTrustedCert("ignored", "p").error().message(),
            R"(failed to remove dev certificate from Cert:\CurrentUser\Root: pwsh: exit status 1)");
  EXPECT_EQ(PowerShellQuote("a'b; $(x)"), "'a''b; $(x)'");
  EXPECT_EQ(RunQuiet({"false"}).error().message(), "false: exit status 1");
  EXPECT_TRUE(RunQuiet({"true"}).has_value());
}

// A store that records what it is asked and refuses one certificate.
class RecordingStore : public TrustStore {
 public:
  explicit RecordingStore(std::string refuse) : refuse_(std::move(refuse)) {}
  bool Supported() const override { return true; }
  Status AddTrustedCert(const std::string& path) override { return Record("add " + Base(path), path); }
  Status RemoveTrustedCert(const std::string& path, const std::string& pattern) override {
    return Record("remove " + Base(path) + " " + pattern, path);
  }
  std::vector<std::string> calls;

 private:
  static std::string Base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }
  Status Record(std::string call, const std::string& path) {
    calls.push_back(std::move(call));
    if (Base(path) == refuse_) return Unexpected(Error("refused"));
    return OkStatus();
  }
  std::string refuse_;
};

// Runs the program's entry in a child process with `store` as the trust store; the calls the store
// received are appended to the standard output after a line "--".
testutil::RunResult RunWithStore(const std::vector<std::string>& args, const std::string& refuse) {
  char tmpl[] = "/tmp/ostrel-store-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string out = dir + "/out", err = dir + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600),
        e = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    RecordingStore store(refuse);
    SetTrustStoreForTesting(&store);
    std::vector<std::string> all = {"ostrel"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int code = Run(static_cast<int>(all.size()), argv.data());
    std::cout << "--\n";
    for (const auto& c : store.calls) std::cout << c << "\n";
    std::cout.flush();
    ::_exit(code);
  }
  const int status = testutil::WaitChild(pid, testutil::kRunLimit).status;
  testutil::RunResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testutil::ReadAll(out);
  r.err = testutil::ReadAll(err);
  std::filesystem::remove_all(dir);
  return r;
}

// The trust commands over a store that can change: CA certificates in list order, the subject
// patterns that name the two CAs, the table also after a failure, and "remove" untrusting before it
// deletes.
TEST(Certificates, TrustCommandsDriveTheStore) {
  testutil::Sandbox sb;
  sb.Set("CONTAINER_TAG", "latest");
  const std::string dir = sb.root() + "/certs";
  for (const char* f : {"gateway-ca.crt", "gateway.crt", "gateway.key", "grpc-ca.crt", "grpc.crt", "grpc.key"}) {
    testutil::WriteFile(dir + "/" + f, "x");
  }
  auto r = RunWithStore({"certs", "trust", "--certs-dir", dir}, "");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" grpc-ca.crt     added to trust store\n gateway-ca.crt  added to trust store\n--\n"
                               "add grpc-ca.crt\nadd gateway-ca.crt\n"));
  r = RunWithStore({"certs", "trust", "--remove", "--certs-dir", dir}, "gateway-ca.crt");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "certs directory: " + dir + "\nrefused\n");
  EXPECT_THAT(r.out, HasSubstr(" grpc-ca.crt  removed from trust store\n--\n"
                               "remove grpc-ca.crt ostrel-grpc-ca\nremove gateway-ca.crt ostrel-gateway-ca\n"));
  r = RunWithStore({"certs", "remove", "--certs-dir", dir}, "");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" grpc-ca.crt     removed from trust store\n"));
  EXPECT_THAT(r.out, HasSubstr(" gateway.key     deleted\n--\nremove grpc-ca.crt ostrel-grpc-ca\n"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// Where ostrel does not manage the trust store, "certs trust" names each CA file and gives the
// commands that trust it, and untrust it, in Debian's system store and in Chromium's NSS database; the
// console names the CA that signed its certificate before it opens the browser.
TEST(Certificates, TrustByHandWhereTheStoreIsNotManaged) {
  testutil::Sandbox sb;
  sb.Set("CONTAINER_TAG", "latest");
  const std::string dir = sb.root() + "/my certs";
  for (const char* f : {"gateway-ca.crt", "gateway.crt", "gateway.key", "grpc-ca.crt"}) {
    testutil::WriteFile(dir + "/" + f, "x");
  }
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
  const std::string home = sb.root() + "/home", q = "'" + dir;
  auto r = RunOstrel({"certs", "trust", "--certs-dir", dir});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string& line :
       {"  " + dir + "/gateway-ca.crt signs the certificates of the HTTP gateways (the console, the REST APIs)\n",
        "  " + dir + "/grpc-ca.crt signs the certificates of the gRPC listeners\n",
        "  " + sudo + "cp " + q + "/gateway-ca.crt' /usr/local/share/ca-certificates/ostrel-gateway-ca.crt\n",
        "  " + sudo + "cp " + q + "/grpc-ca.crt' /usr/local/share/ca-certificates/ostrel-grpc-ca.crt\n",
        "  " + sudo + "update-ca-certificates\n",
        "  mkdir -p " + home + "/.pki/nssdb && certutil -d sql:" + home + "/.pki/nssdb -N --empty-password\n",
        "  certutil -d sql:" + home + "/.pki/nssdb -A -t C,, -n ostrel-gateway-ca -i " + q + "/gateway-ca.crt'\n"}) {
    EXPECT_THAT(r.err, HasSubstr(line));
  }
  EXPECT_THAT(r.out, HasSubstr(" grpc-ca.crt     not added, add it by hand as shown\n"));
  r = RunOstrel({"certs", "trust", "--remove", "--certs-dir", dir});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string& line : {"  " + sudo + "rm -f /usr/local/share/ca-certificates/ostrel-grpc-ca.crt\n",
                                  "  " + sudo + "update-ca-certificates --fresh\n",
                                  "  certutil -d sql:" + home + "/.pki/nssdb -D -n ostrel-gateway-ca\n"}) {
    EXPECT_THAT(r.err, HasSubstr(line));
  }
  EXPECT_THAT(r.out, HasSubstr(" gateway-ca.crt  not removed, remove it by hand as shown\n"));

  // The console: the CA of the certificates directory is named for a TLS address only.
  sb.Set("BROWSER", "echo");
  sb.Set("OSTREL_CERTS_DIR", dir);
  r = RunOstrel({"console"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "https://localhost:8080/ui/directory\n");
  EXPECT_EQ(r.err, "The console's certificate is signed by the development CA " + dir +
                       "/gateway-ca.crt; a browser that does not trust it shows a certificate error: 'ostrel certs "
                       "trust' shows how to trust it.\n");
  r = RunOstrel({"console", "http://127.0.0.1:8080"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // No browser to open it with: the opener's complaints come to one line, and the address is printed.
  const std::string opener = sb.root() + "/no-browser";
  testutil::WriteFile(opener,
                      "#!/bin/sh\nfor b in www-browser links2 elinks links lynx w3m; do echo \"$0: 882: $b: not "
                      "found\" >&2; done\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  ::chmod(opener.c_str(), 0755);
  sb.Set("BROWSER", opener);
  r = RunOstrel({"console", "http://127.0.0.1:8080"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "http://127.0.0.1:8080/ui/directory\n");
  EXPECT_EQ(r.err,
            "No browser could be opened (xdg-open: no method available for opening "
            "'http://127.0.0.1:8080/ui/directory'); the console is at:\n");
  sb.Set("BROWSER", sb.root() + "/nowhere");
  r = RunOstrel({"console", "http://127.0.0.1:8080"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "http://127.0.0.1:8080/ui/directory\n");
  EXPECT_THAT(r.err, HasSubstr("executable file not found in $PATH); the console is at:\n"));
}

TEST(Certificates, GenerateListTrustRemove) {
  testutil::Sandbox sb;
  SetCertKeyBitsForTesting(1024);
  std::string dir = sb.root() + "/certs";
  ::mkdir(dir.c_str(), 0700);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(GenerateCerts(dir, false, {"localhost", "10.1.2.3", "::2"}).has_value());
  std::string table = testing::internal::GetCapturedStderr();
  EXPECT_THAT(table, HasSubstr(" gateway-ca.crt  generated"));
  // One file present: nothing is generated, and it is reported as skipped.
  ::unlink((dir + "/grpc.key").c_str());
  std::string before = testutil::ReadAll(dir + "/grpc.crt");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(GenerateCerts(dir, false, {}).has_value());
  table = testing::internal::GetCapturedStderr();
  EXPECT_THAT(table, HasSubstr("grpc.crt        skipped, file already exists"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/grpc.key"));
  EXPECT_EQ(testutil::ReadAll(dir + "/grpc.crt"), before);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(GenerateCerts(dir, true, {"localhost"}).has_value());
  testing::internal::GetCapturedStderr();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/grpc.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SetCertKeyBitsForTesting(0);

  auto r = RunOstrel({"certs", "list", "--certs-dir", dir});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_THAT(rows[0], HasSubstr("FILE"));
  EXPECT_THAT(rows[1], HasSubstr("gateway-ca.crt"));
  EXPECT_THAT(rows[2], HasSubstr(" gateway.crt "));
  EXPECT_THAT(rows[2], ::testing::ContainsRegex("true +ostrel-gateway-ca +localhost$"));
  EXPECT_THAT(rows[4], HasSubstr(" grpc.crt "));
  // The trust store is not managed on this system: the command says how to trust the CAs by hand
  // and changes nothing.
  r = RunOstrel({"certs", "trust", "--certs-dir", dir});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("add them by hand:"));
  EXPECT_THAT(r.out, HasSubstr(" gateway-ca.crt  not added, add it by hand as shown"));
  r = RunOstrel({"certs", "remove", "--certs-dir", dir});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("remove them by hand:"));
  EXPECT_THAT(r.out, HasSubstr(" grpc.key        deleted"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  r = RunOstrel({"certs", "list", "--certs-dir", sb.root() + "/none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "directory " + sb.root() + "/none not found\n");
}

}  // namespace
}  // namespace ostrel::cmd
