/*
 * Runs whole configuration texts through the loader and validation, then compares the resulting
 * record or error message with what is expected. A fixture gives each test a directory of its own
 * for one config.yaml and undoes the environment variables the test sets, since the environment
 * belongs to the process and would otherwise reach later tests. Most cases append YAML to a shared
 * minimal text, so its indentation and its final line end matter. The last two tests need no file:
 * they check path matching and duration parsing directly.
 */
#include "pkg/config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "logger/testutil.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns the directory and the list of variables to unset. Both live for one test, as gtest builds a
// new fixture object for each.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart, and the test name keeps tests
    // apart within one process, so no test reads or removes another's config.yaml.
    dir_ = fs::temp_directory_path() / ("ostrel-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Removes the names recorded by SetEnv. A value a variable had before the test is not put
    // back.
    for (const auto& v : env_) ::unsetenv(v.c_str());
    fs::remove_all(dir_);
  }
  // There is one file per test: a second call truncates and replaces the text of the first, so
  // Load can run in a loop. The path is the same each time.
  std::string Write(const std::string& text) {
    std::string p = (dir_ / "config.yaml").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before NewConfig opens it by path.
    std::ofstream(p) << text;
    return p;
  }
  // Variables for a test have to be set through here and not by a bare setenv, or TearDown will
  // not know of them. An existing value is overwritten, and recording the same name twice is
  // harmless because unsetting an absent variable does nothing.
  void SetEnv(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    env_.push_back(k);
  }
  // The second pass without a certificate generator, so no development certificates are created in
  // these tests. Without an override argument, ov is an empty function that NewConfig has to
  // accept.
  Result<Config> Load(const std::string& text, Overrides ov = nullptr) {
    return NewConfig(Write(text), logger::Logger(), ov, nullptr);
  }
  fs::path dir_;
  std::vector<std::string> env_;
};

// Ends with a line end after a key indented by eight spaces. Text appended at that depth therefore
// continues the reader's grpc mapping, while text appended at column 0 starts a new top-level key.
// Adding keys at the end would change what the appended fragments attach to.
constexpr const char* kMinimal = R"(
version: 2
api:
  services:
    reader:
      grpc:
        listen_address: "0.0.0.0:9292"
)";

TEST_F(ConfigTest, MinimalFileGetsDefaults) {
  auto cfg = Load(kMinimal);
  // Has to be an ASSERT, which leaves the test on failure, because the lines below read the record
  // through cfg.
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->DebugService.ListenAddress, "localhost:6060");
  EXPECT_FALSE(cfg->DebugService.Enabled);
  EXPECT_EQ(cfg->JWT.AcceptableTimeSkewSeconds, 5);
  EXPECT_EQ(cfg->PEXO.MaxPluginWaitTimeSeconds, 30);
  // The file has no remote_directory section: the address expected here is the one the reader
  // service listens on for gRPC.
  EXPECT_EQ(cfg->DirectoryResolver.Address, "0.0.0.0:9292");
  // Credentials go only to a verified peer unless the file says otherwise.
  EXPECT_FALSE(cfg->DirectoryResolver.Insecure);
  EXPECT_EQ(cfg->APIConfig.Services.at("reader").GRPC.ListenAddress, "0.0.0.0:9292");
  EXPECT_EQ(cfg->Logging.LogLevelParsed, logger::Level::kInfo);
  // An absent interval is an empty text, which the accessor turns into its default of 5 minutes.
  EXPECT_EQ(cfg->JWT.CacheRefreshMinIntervalDuration(), std::chrono::minutes(5));
  // No keys: anonymous by default, and the one default override makes reflection anonymous.
  EXPECT_TRUE(cfg->Auth.Options.Default.EnableAnonymous);
  ASSERT_EQ(cfg->Auth.Options.Overrides.size(), 1u);
  // The path is compared in lower case because validation lower-cases override paths, and ForPath
  // lower-cases the request path to match.
  EXPECT_EQ(cfg->Auth.Options.Overrides[0].Paths[0], "/grpc.reflection.v1alpha.serverreflection/serverreflectioninfo");
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each text is meant to fail for one reason, and want is just a part of the message, so a prefix
  // or the parser's own detail may vary. The two invalid-key rows show the use of indentation:
  // eight spaces put the misspelt key inside grpc, while column 0 reports it under the empty root
  // path.
  const Case cases[] = {
      {"api: {}\n", "unsupported config version"},
      {"version: 1\napi: {}\n", "unsupported config version"},
      {"version: 2\n", "failed to validate config file: no api services configured"},
      {std::string(kMinimal) + "        listen_adress: x\n",
       "'api.services.reader.grpc' has invalid keys: listen_adress"},
      {std::string(kMinimal) + "bogus: 1\n", "'' has invalid keys: bogus"},
      {"version: 2\njwt:\n  acceptable_time_skew_seconds: -1\napi:\n  services:\n    console: {}\n",
       "failed to validate config file: jwt.acceptable_time_skew_seconds must be positive or 0"},
      {"version: 2\nlogging:\n  log_level: loud\napi:\n  services:\n    console: {}\n",
       "failed to validate config file: logging.log_level failed to parse: Unknown Level String: 'loud', defaulting to "
       "NoLevel"},
      {"version: 2\npexo:\n  config:\n    bundles: {a: {}, b: {}}\napi:\n  services:\n    authorizer: {}\n",
       "failed to validate config file: pexo.config.bundles - too many bundles"},
      {"version: 2\ndebug_service:\n  enabled: maybe\napi: {services: {console: {}}}\n",
       "cannot parse 'debug_service.enabled' as bool"},
      {"version: 2\napi: [\n", "yaml: line"},
  };
  // Were this variable applied as an override, the row with version 1 would be read as version 2
  // and would no longer give the expected version error.
  SetEnv("OSTREL_VERSION", "2");  // never consulted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(Load(c.text), HasMessage(HasSubstr(c.want)));
  }
  // The path given is the directory itself. It exists, but FileExists answers false for a
  // directory, so it is reported like a missing file.
  EXPECT_THAT(NewConfig(dir_.string(), logger::Logger(), nullptr, nullptr),
              HasMessage("config file '" + dir_.string() + "' doesn't exist"));
  // Goes through the first pass, which puts its own prefix in front of the same kind of error.
  EXPECT_THAT(NewLoggerConfig((dir_ / "missing.yaml").string(), nullptr),
              HasMessage(HasSubstr("failed to create new config: config file '")));
}

// A listen address whose port is not a number from 0 to 65535 is refused by validation, naming the
// key and the value, instead of wrapping around to another port when the server binds.
TEST_F(ConfigTest, ListenAddressPortsAreChecked) {
  // The address is put in single quotes so that YAML reads forms such as :0 or ::1 as plain text.
  // It is inserted without escaping, so it must not contain a single quote itself.
  auto grpc = [](const std::string& addr) {
    return "version: 2\napi:\n  services:\n    console:\n      grpc:\n        listen_address: '" + addr + "'\n";
  };
  struct Case {
    std::string text;
    std::string want;  // empty: loads
  };
  // The limits are tested from both sides: 0 and 65535 load, -1 and 65536 fail. 0080000 fails
  // because its decimal value is 80000. An IPv6 address needs brackets before its port: ::1 counts
  // as having no port, while [::1]:8282 loads. The later rows repeat the check for the health,
  // metrics, debug and gateway addresses, to pin the key named in each message.
  const Case cases[] = {
      {grpc("127.0.0.1:99999"),
       "failed to validate config file: api.services.console.grpc.listen_address \"127.0.0.1:99999\": port must be a "
       "number from 0 to 65535"},
      {grpc(":70000"), "api.services.console.grpc.listen_address \":70000\": port must be a number from 0 to 65535"},
      {grpc("127.0.0.1:65536"), "port must be a number from 0 to 65535"},
      {grpc("127.0.0.1:-1"), "port must be a number from 0 to 65535"},
      {grpc("127.0.0.1:http"), "port must be a number from 0 to 65535"},
      {grpc("127.0.0.1:"), "port must be a number from 0 to 65535"},
      {grpc("127.0.0.1:0080000"), "port must be a number from 0 to 65535"},
      {grpc("127.0.0.1"), "api.services.console.grpc.listen_address \"127.0.0.1\": missing port in address"},
      {grpc("::1"), "missing port in address"},
      {grpc("127.0.0.1:65535"), ""},
      {grpc(":0"), ""},
      {grpc("[::1]:8282"), ""},
      {"version: 2\napi:\n  health:\n    listen_address: 'localhost:123456'\n  services:\n    console: {}\n",
       "api.health.listen_address \"localhost:123456\": port must be"},
      {"version: 2\napi:\n  metrics:\n    listen_address: ':99999'\n  services:\n    console: {}\n",
       "api.metrics.listen_address \":99999\": port must be"},
      {"version: 2\ndebug_service:\n  listen_address: 'localhost:66000'\napi:\n  services:\n    console: {}\n",
       "debug_service.listen_address \"localhost:66000\": port must be"},
      {"version: 2\napi:\n  services:\n    console:\n      gateway:\n        listen_address: '0.0.0.0:100000'\n",
       "api.services.console.gateway.listen_address \"0.0.0.0:100000\": port must be"},
      {"version: 2\napi:\n  services:\n    console:\n      gateway:\n        max_connections: -1\n",
       "failed to validate config file: api.services.console.gateway.max_connections must be positive or 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty text needs its own branch, since every message contains an empty substring and
    // HasSubstr would accept any error.
    if (c.want.empty()) {
      EXPECT_THAT(Load(c.text), IsOk());
    } else {
      EXPECT_THAT(Load(c.text), HasMessage(HasSubstr(c.want)));
    }
  }
}

TEST_F(ConfigTest, GatewayLimitsHaveDefaultsAndKeys) {
  auto def = Load("version: 2\napi:\n  services:\n    console:\n      gateway:\n        listen_address: ':8080'\n");
  ASSERT_THAT(def, IsOk());
  // Refers into def, so def has to outlive it.
  const GatewayConfig& d = def->APIConfig.Services.at("console").Gateway;
  EXPECT_EQ(d.MaxConnections, 1024);
  EXPECT_EQ(d.MaxRequestBodyBytes, 4 << 20);
  EXPECT_EQ(d.MaxBodyBytesInFlight, 64 << 20);
  EXPECT_EQ(d.MaxConnectionsPerClient, 128);
  EXPECT_EQ(d.MaxBodyBytesPerClient, 16 << 20);
  EXPECT_EQ(d.MaxSlowRequests, 64);
  EXPECT_EQ(d.MinBodyBytesPerSecond, 16 << 10);
  // Each value differs from its default, so a key that was not decoded would show. '5000' is
  // quoted and still has to be read as a number, and the 0 for max_slow_requests must stay 0 and
  // not be taken as absent and replaced by 64.
  auto set = Load(
      "version: 2\napi:\n  services:\n    console:\n      gateway:\n        max_connections: 10\n"
      "        max_request_body_bytes: 1000\n        max_body_bytes_in_flight: '5000'\n"
      "        max_connections_per_client: 3\n        max_body_bytes_per_client: 2000\n"
      "        max_slow_requests: 0\n        min_body_bytes_per_second: 100\n");
  ASSERT_THAT(set, IsOk());
  const GatewayConfig& g = set->APIConfig.Services.at("console").Gateway;
  EXPECT_EQ(g.MaxConnections, 10);
  EXPECT_EQ(g.MaxRequestBodyBytes, 1000);
  EXPECT_EQ(g.MaxBodyBytesInFlight, 5000);
  EXPECT_EQ(g.MaxConnectionsPerClient, 3);
  EXPECT_EQ(g.MaxBodyBytesPerClient, 2000);
  EXPECT_EQ(g.MaxSlowRequests, 0);
  EXPECT_EQ(g.MinBodyBytesPerSecond, 100);
  // Zero is a legal setting for these keys, so -1 is the nearest value that must be refused.
  for (const char* key :
       {"max_connections_per_client", "max_body_bytes_per_client", "max_slow_requests", "min_body_bytes_per_second"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(
        Load(std::string("version: 2\napi:\n  services:\n    console:\n      gateway:\n        ") + key + ": -1\n"),
        HasMessage(std::string("failed to validate config file: api.services.console.gateway.") + key +
                   " must be positive or 0"));
  }
}

// Services on one gRPC address share one gateway: a setting any of them gives holds for all of them
// (whichever the server meets first), origins are joined, and two different values are refused.
TEST_F(ConfigTest, ServicesSharingAListenerShareItsSettings) {
  // Gives each service the same two addresses, which is what makes them share a gateway. The
  // gateway argument must consist of whole lines indented by eight spaces, or be empty.
  auto service = [](const std::string& name, const std::string& gateway) {
    return "    " + name + ":\n      grpc:\n        listen_address: '0.0.0.0:9292'\n      gateway:\n" +
           "        listen_address: '0.0.0.0:9393'\n" + gateway;
  };
  const std::string head = "version: 2\napi:\n  services:\n";
  // model gives no settings of its own and comes first in the name-ordered map, so it shows that
  // values are carried back to a service met earlier. reader gives the timeouts and the connection
  // cap; reader and writer give one origin each.
  auto cfg = Load(head + service("model", "") +
                  service("reader",
                          "        read_timeout: 2s\n        read_header_timeout: 2s\n        idle_timeout: 30s\n"
                          "        max_connections: 50\n        allowed_origins: [https://a.example]\n") +
                  service("writer", "        allowed_origins: [https://b.example]\n"));
  ASSERT_THAT(cfg, IsOk());
  for (const char* name : {"model", "reader", "writer"}) {
    SCOPED_TRACE(name);
    const GatewayConfig& g = cfg->APIConfig.Services.at(name).Gateway;
    EXPECT_EQ(g.ReadTimeout, std::chrono::seconds(2));
    EXPECT_EQ(g.ReadHeaderTimeout, std::chrono::seconds(2));
    EXPECT_EQ(g.IdleTimeout, std::chrono::seconds(30));
    EXPECT_EQ(g.MaxConnections, 50);
    // The joined list keeps the order of the services by name: reader's origin, then writer's.
    EXPECT_EQ(g.AllowedOrigins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  }
  // The message names the later service first, with its own value, then the earlier one. Values
  // are compared as durations and not as texts: 2s against 5s is a conflict, while 2s against
  // 2000ms, below, is not.
  EXPECT_THAT(
      Load(head + service("reader", "        read_timeout: 2s\n") + service("writer", "        read_timeout: 5s\n")),
      HasMessage("failed to validate config file: api.services.writer.gateway.read_timeout (5s) differs from "
                 "api.services.reader.gateway.read_timeout (2s): services on gRPC address 0.0.0.0:9292 share "
                 "one gateway"));
  // The same value twice is no conflict.
  EXPECT_THAT(Load(head + service("reader", "        read_timeout: 2s\n") +
                   service("writer", "        read_timeout: 2000ms\n")),
              IsOk());
}

TEST_F(ConfigTest, EvaluationAndBundleBounds) {
  auto def = Load(kMinimal);
  ASSERT_THAT(def, IsOk());
  EXPECT_EQ(def->PEXO.EvaluationTimeout, std::chrono::seconds(30));
  EXPECT_EQ(def->PEXO.MaxEvaluationValues, 10'000'000);
  EXPECT_EQ(def->PEXO.MaxEvaluationBytes, int64_t{1} << 30);
  EXPECT_EQ(def->MaxMemoryBytes, 0);  // taken from the machine
  EXPECT_EQ(def->PEXO.LocalBundles.TotalSizeLimitBytes, int64_t{256} << 20);
  // max_memory_bytes is a top-level key, so it is appended before the pexo section opens. Its
  // value, 268435456, is 256 << 20.
  auto set = Load(std::string(kMinimal) + "max_memory_bytes: 268435456\n" +
                  "pexo:\n  evaluation_timeout: 5s\n  max_evaluation_values: 1000\n  max_evaluation_bytes: 65536\n"
                  "  local_bundles:\n"
                  "    total_size_limit_bytes: 4096\n");
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->PEXO.EvaluationTimeout, std::chrono::seconds(5));
  EXPECT_EQ(set->PEXO.MaxEvaluationValues, 1000);
  EXPECT_EQ(set->PEXO.MaxEvaluationBytes, 65536);
  EXPECT_EQ(set->MaxMemoryBytes, int64_t{256} << 20);
  EXPECT_EQ(set->PEXO.LocalBundles.TotalSizeLimitBytes, 4096);
  EXPECT_THAT(Load(std::string(kMinimal) + "pexo:\n  max_evaluation_values: -1\n"),
              HasMessage("failed to validate config file: pexo.max_evaluation_values must be positive or 0"));
  EXPECT_THAT(Load(std::string(kMinimal) + "pexo:\n  max_evaluation_bytes: -1\n"),
              HasMessage("failed to validate config file: pexo.max_evaluation_bytes must be positive or 0"));
  EXPECT_THAT(Load(std::string(kMinimal) + "max_memory_bytes: -1\n"),
              HasMessage("failed to validate config file: max_memory_bytes must be positive or 0"));
  // Unlike the evaluation limits above, where 0 means no limit, a bundle size limit of 0 is
  // refused.
  EXPECT_THAT(Load(std::string(kMinimal) + "pexo:\n  local_bundles:\n    total_size_limit_bytes: 0\n"),
              HasMessage("failed to validate config file: pexo.local_bundles.total_size_limit_bytes must be positive"));
}

TEST_F(ConfigTest, DirectoryImportBounds) {
  auto def = Load(kMinimal);
  ASSERT_THAT(def, IsOk());
  EXPECT_EQ(def->Edge.ImportIdleTimeout, std::chrono::seconds(5));
  EXPECT_EQ(def->Edge.ImportMaxWriteDelay, std::chrono::seconds(5));
  EXPECT_EQ(def->Edge.ImportStageBytes, int64_t{192} << 20);
  EXPECT_EQ(def->Edge.ExportIdleTimeout, std::chrono::seconds(10));
  // An explicit zero has to survive: 0s and 0 must not fall back to the defaults of 5 seconds and
  // 192 MiB.
  auto set = Load(std::string(kMinimal) +
                  "directory:\n  import_idle_timeout: 1500ms\n  import_max_write_delay: 0s\n  import_stage_bytes: 0\n"
                  "  export_idle_timeout: 2s\n");
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->Edge.ImportIdleTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(set->Edge.ImportMaxWriteDelay, std::chrono::seconds(0));
  EXPECT_EQ(set->Edge.ImportStageBytes, 0);
  EXPECT_EQ(set->Edge.ExportIdleTimeout, std::chrono::seconds(2));
  // Durations may parse with a minus sign, so it is validation that has to refuse them, as it does
  // the negative byte count below.
  EXPECT_THAT(Load(std::string(kMinimal) + "directory:\n  export_idle_timeout: -1s\n"),
              HasMessage("failed to validate config file: directory.export_idle_timeout must be positive or 0"));
  EXPECT_THAT(Load(std::string(kMinimal) + "directory:\n  import_idle_timeout: -1s\n"),
              HasMessage("failed to validate config file: directory.import_idle_timeout must be positive or 0"));
  EXPECT_THAT(Load(std::string(kMinimal) + "directory:\n  import_max_write_delay: -2s\n"),
              HasMessage("failed to validate config file: directory.import_max_write_delay must be positive or 0"));
  EXPECT_THAT(Load(std::string(kMinimal) + "directory:\n  import_stage_bytes: -1\n"),
              HasMessage("failed to validate config file: directory.import_stage_bytes must be positive or 0"));
}

TEST_F(ConfigTest, LocalBundleDataBound) {
  auto def = Load(kMinimal);
  ASSERT_THAT(def, IsOk());
  EXPECT_EQ(def->PEXO.LocalBundles.DataSizeLimitBytes, int64_t{512} << 20);
  auto set = Load(std::string(kMinimal) + "pexo:\n  local_bundles:\n    data_size_limit_bytes: 4096\n");
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->PEXO.LocalBundles.DataSizeLimitBytes, 4096);
  // As with the total size limit, 0 is an error here and not a way to switch the bound off.
  EXPECT_THAT(Load(std::string(kMinimal) + "pexo:\n  local_bundles:\n    data_size_limit_bytes: 0\n"),
              HasMessage("failed to validate config file: pexo.local_bundles.data_size_limit_bytes must be positive"));
}

TEST_F(ConfigTest, InstanceIdRequiredOnlyInRunModeWithAuthorizer) {
  const std::string text = "version: 2\napi:\n  services:\n    authorizer: {}\n";
  // The mode cannot come from the file, so it is set through the override function. This works
  // only because overrides run before validation, which then sees kRun.
  auto run_mode = [](Config& c) { c.Command.Mode = CommandMode::kRun; };
  EXPECT_THAT(Load(text, run_mode), HasMessage("failed to validate config file: pexo.instance_id not set"));
  EXPECT_THAT(Load(text), IsOk());
  // Completes the table: run mode with an authorizer needs the id, and dropping either the mode or
  // the authorizer lifts the requirement.
  EXPECT_THAT(Load("version: 2\napi:\n  services:\n    console: {}\n", run_mode), IsOk());
}

TEST_F(ConfigTest, SubstitutionInsideValuesKeepsYamlQuoting) {
  SetEnv("OSTREL_TEST_A", "alpha");
  // Holds a colon with a space, a comment sign and a line end. Inserted before parsing, these
  // would be read as YAML syntax; inserted afterwards, they are plain characters of the value.
  SetEnv("OSTREL_TEST_TRICKY", "x: y # not a comment\nz");
  // In this raw string, \t and \n reach the YAML parser as two characters each, and its
  // double-quoted form turns them into a tab and a line end.
  auto cfg = Load(std::string(kMinimal) + R"(
remote_directory:
  api_key: "${OSTREL_TEST_A}${OSTREL_TEST_A}-${OSTREL_TEST_UNSET}${}"
  token: "tab\there 'single' ${OSTREL_TEST_TRICKY}"
  client_cert_path: 'say "hi"'
  ca_cert_path: "${OSTREL_TEST_A\n}"
)");
  ASSERT_THAT(cfg, IsOk());
  // Traced: alpha, alpha, the literal hyphen, then nothing for the unset variable and nothing for
  // the empty reference.
  EXPECT_EQ(cfg->DirectoryResolver.APIKey, "alphaalpha-");
  EXPECT_EQ(cfg->DirectoryResolver.Token, "tab\there 'single' x: y # not a comment\nz");
  EXPECT_EQ(cfg->DirectoryResolver.ClientCertPath, "say \"hi\"");
  EXPECT_EQ(cfg->DirectoryResolver.CACertPath, "${OSTREL_TEST_A\n}");  // a reference never spans lines
  // Two references side by side show that the shortest run is taken: matching up to the last brace
  // would make one unknown name of the whole text.
  EXPECT_EQ(SubstituteEnv("${OSTREL_TEST_A}${OSTREL_TEST_A}"), "alphaalpha");
}

TEST_F(ConfigTest, DataKeysKeepTheirCase) {
  // API_KEYS is a field name and matches in any case, whereas X-Tenant-Id, MyService and AbC123
  // are data and keep theirs. The overrides are written as one mapping instead of a list, which is
  // accepted as a list of one.
  auto cfg = Load(std::string(kMinimal) + R"(
remote_directory:
  headers:
    X-Tenant-Id: t1
pexo:
  config:
    services:
      MyService: {url: "http://x", retries: 3, flag: true, quoted: "true"}
auth:
  API_KEYS:
    AbC123: ""
  keys: [DeF456]
  options:
    overrides:
      paths: ["/Brevane.Directory|Reader"]
      override: {enable_anonymous: "1"}
)");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->DirectoryResolver.Headers.count("X-Tenant-Id"), 1u);
  EXPECT_EQ(cfg->Auth.APIKeys.count("AbC123"), 1u);
  // Entries of auth.keys are merged into the api_keys map, so both spellings are looked up in one
  // place.
  EXPECT_EQ(cfg->Auth.APIKeys.count("DeF456"), 1u);
  EXPECT_TRUE(cfg->Auth.Options.Default.EnableAPIKey);
  // Keys stay in file order. Plain 3 and true become a JSON number and boolean, while the quoted
  // "true" stays a string.
  EXPECT_EQ(cfg->PEXO.Config,
            R"({"services":{"MyService":{"url":"http://x","retries":3,"flag":true,"quoted":"true"}}})");
  // One entry: the default reflection override is not added when the file brings overrides of its
  // own.
  ASSERT_EQ(cfg->Auth.Options.Overrides.size(), 1u);
  // The bar in the written path has become a dot, besides the lower-casing.
  EXPECT_EQ(cfg->Auth.Options.Overrides[0].Paths, std::vector<std::string>{"/brevane.directory.reader"});
  EXPECT_TRUE(cfg->Auth.Options.Overrides[0].Override.EnableAnonymous);
}

// One key under "keys" and no options: the key joins api_keys, API keys become the default, and the
// reflection paths are the only override.
TEST_F(ConfigTest, KeysWithoutOptions) {
  // "soon" is no duration, yet the load succeeds: the text is kept, and the accessor falls back to
  // its default when asked.
  auto cfg = Load(std::string(kMinimal) + "auth:\n  keys: [K1]\njwt:\n  cache_refresh_min_interval: soon\n");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->Auth.APIKeys, (std::map<std::string, std::string>{{"K1", ""}}));
  EXPECT_TRUE(cfg->Auth.Options.Default.EnableAPIKey);
  EXPECT_FALSE(cfg->Auth.Options.Default.EnableAnonymous);
  ASSERT_EQ(cfg->Auth.Options.Overrides.size(), 1u);
  const OptionOverrides& ov = cfg->Auth.Options.Overrides[0];
  EXPECT_EQ(ov.Paths, (std::vector<std::string>{"/grpc.reflection.v1alpha.serverreflection/serverreflectioninfo",
                                                "/grpc.reflection.v1.serverreflection/serverreflectioninfo"}));
  EXPECT_FALSE(ov.Override.EnableAPIKey);
  EXPECT_TRUE(ov.Override.EnableAnonymous);
  EXPECT_EQ(cfg->JWT.CacheRefreshMinIntervalDuration(), std::chrono::minutes(5));  // no duration text
}

TEST_F(ConfigTest, ObsoleteDirVariableAndDeprecatedKeysWarn) {
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  // Calls NewConfig directly because Load passes a logger of its own, whose output the test could
  // not read.
  auto cfg =
      NewConfig(Write(std::string(kMinimal) + "directory:\n  db_path: ${OSTREL_DIR}/db\nauth:\n  api_keys: {K: x}\n"),
                logger::NewLogger(w, w, lc), nullptr, nullptr);
  ASSERT_THAT(cfg, IsOk());
  // Joining the lines lets the checks below hold whatever the order or number of warnings.
  std::string all;
  for (const auto& line : w->lines()) all += line + "\n";
  EXPECT_THAT(all, HasSubstr("This configuration file uses the obsolete OSTREL_DIR environment variable."));
  EXPECT_THAT(all, HasSubstr("Please update to use the new OSTREL_DB_DIR and OSTREL_CERTS_DIR environment variables."));
  EXPECT_THAT(all, HasSubstr("config: auth.api_keys is deprecated, please use auth.keys"));
}

TEST_F(ConfigTest, EnvironmentOverridesOnlyKnownKeys) {
  // The variable name is the key path in upper case with underscores for the dots, behind the
  // OSTREL_ prefix: api.services.reader.grpc.listen_address. The file has this key, so the
  // variable replaces its value.
  SetEnv("OSTREL_API_SERVICES_READER_GRPC_LISTEN_ADDRESS", "127.0.0.1:1");
  // The minimal file lacks this key too, but it has a default, which is enough for the variable to
  // be consulted.
  SetEnv("OSTREL_DEBUG_SERVICE_LISTEN_ADDRESS", "127.0.0.1:2");
  SetEnv("OSTREL_API_HEALTH_LISTEN_ADDRESS", "127.0.0.1:3");  // no such key in the file: not consulted
  SetEnv("OSTREL_JWT_ACCEPTABLE_TIME_SKEW_SECONDS", "");      // empty counts as unset
  SetEnv("OSTREL_REMOTE_DIRECTORY_INSECURE", "true");         // a default key: consulted
  auto cfg = Load(kMinimal);
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->DirectoryResolver.Insecure);
  EXPECT_EQ(cfg->APIConfig.Services.at("reader").GRPC.ListenAddress, "127.0.0.1:1");
  EXPECT_EQ(cfg->DebugService.ListenAddress, "127.0.0.1:2");
  EXPECT_EQ(cfg->APIConfig.Health.ListenAddress, "");
  EXPECT_EQ(cfg->JWT.AcceptableTimeSkewSeconds, 5);
}

TEST_F(ConfigTest, LenientValueForms) {
  // Covers the looser spellings: a quoted version, a comma-separated text or a single word for a
  // list, a service name in mixed case that is stored as "console", and a bare number as a
  // duration in nanoseconds.
  auto cfg = Load(R"(
version: "2"
api:
  services:
    Console:
      needs: model,reader
      gateway:
        listen_address: ":8383"
        allowed_headers: Authorization
        read_timeout: 1m30s
        idle_timeout: 1500
pexo:
  local_bundles:
    paths: ["a"]
)",
                  [](Config& c) { c.PEXO.LocalBundles.Paths.push_back("b"); });
  ASSERT_THAT(cfg, IsOk());
  const API& api = cfg->APIConfig.Services.at("console");
  EXPECT_EQ(api.Needs, (std::vector<std::string>{"model", "reader"}));
  EXPECT_EQ(api.Gateway.AllowedHeaders, std::vector<std::string>{"Authorization"});
  EXPECT_EQ(api.Gateway.ReadTimeout, std::chrono::seconds(90));
  EXPECT_EQ(api.Gateway.IdleTimeout, std::chrono::nanoseconds(1500));
  // The override function sees the decoded list and appends to it, so the file's entry comes
  // first.
  EXPECT_EQ(cfg->PEXO.LocalBundles.Paths, (std::vector<std::string>{"a", "b"}));
}

TEST(CallOptions, ForPathMatchesOnSegmentBoundaries) {
  CallOptions o;
  // The braces fill EnableAPIKey, then EnableAnonymous. Default allows API keys alone, so a true
  // EnableAnonymous below can come only from the first override.
  o.Default = {true, false};
  o.Overrides.push_back({{"/brevane.directory"}, {false, true}});
  o.Overrides.push_back({{"/brevane.directory.reader.v3.reader/check"}, {false, false}});
  // Both overrides match this path. The shorter one is earlier in the list and decides, so a
  // specific override has to be placed before a general one to take effect.
  EXPECT_TRUE(o.ForPath("/Brevane.Directory.Reader.v3.Reader/Check").EnableAnonymous);  // first wins
  EXPECT_TRUE(o.ForPath("/brevane.directory").EnableAnonymous);
  // The prefix is followed by "x", neither "/" nor ".", so it does not match and Default applies.
  EXPECT_FALSE(o.ForPath("/brevane.directoryx.v1.Other/Call").EnableAnonymous);
  EXPECT_TRUE(o.ForPath("/other").EnableAPIKey);
}

TEST(ParseDuration, Forms) {
  // 1h is 3600 s, 2m is 120 s, and with 3.5 s the sum is 3723.5 s.
  EXPECT_THAT(ParseDuration("1h2m3.5s"), IsOkAndHolds(std::chrono::nanoseconds(3723500000000)));
  EXPECT_THAT(ParseDuration("-300ms"), IsOkAndHolds(std::chrono::milliseconds(-300)));
  EXPECT_THAT(ParseDuration("42"), IsOkAndHolds(std::chrono::nanoseconds(42)));
  EXPECT_THAT(ParseDuration("5x"), HasMessage("time: unknown unit \"x\" in duration \"5x\""));
  // The unit may be left out for an integer alone; a fraction without one is an error.
  EXPECT_THAT(ParseDuration("1.5"), HasMessage("time: missing unit in duration \"1.5\""));
}

}  // namespace
}  // namespace ostrel::config
