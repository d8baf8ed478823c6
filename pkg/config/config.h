#pragma once
// The server configuration: the record read from one YAML file (schema version 2), its loader and its
// validation. Loading substitutes ${NAME} references inside scalar values (after parsing, so quoting
// stays the YAML parser's business), applies defaults and OSTREL_* environment overrides, and decodes
// strictly: a key without a field fails. Field names match without regard to case; the keys of data
// mappings (API keys, header names, the engine configuration) are kept exactly as written.
//
// The record is read-only once start-up has ended and is then shared without locking.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "internal/core/result.h"
#include "logger/logger.h"

namespace ostrel::certs {
class Generator;
}  // namespace ostrel::certs

namespace ostrel::config {

using Path = std::string;
using TLSConfig = client::TLSConfig;

enum class CommandMode : int { kUnset = 0, kRun = 1 };

// "debug_service": the profiling server.
struct DebugServiceConfig {
  bool Enabled = false;                          // "enabled"; overwritten by the run command's "debug"
  std::string ListenAddress = "localhost:6060";  // "listen_address"
  int64_t ShutdownTimeout = 0;                   // "shutdown_timeout", seconds; 0 or less waits without limit
};

struct GRPCConfig {
  std::string FQDN;                       // "fqdn": only logged
  std::string ListenAddress;              // "listen_address"
  uint32_t ConnectionTimeoutSeconds = 0;  // "connection_timeout_seconds": only logged
  TLSConfig Certs;                        // "certs"
};

struct GatewayConfig {
  std::string FQDN;                         // "fqdn": the address the console announces, used as is
  std::string ListenAddress;                // "listen_address"; empty means no gateway
  std::vector<std::string> AllowedOrigins;  // CORS; empty takes the defaults (written back)
  std::vector<std::string> AllowedHeaders;
  std::vector<std::string> AllowedMethods;
  TLSConfig Certs;
  bool HTTP = false;                        // an output: whether the gateway serves plain HTTP
  std::chrono::nanoseconds ReadTimeout{0};  // zero means no limit
  std::chrono::nanoseconds ReadHeaderTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  // Memory bounds of the gateway's HTTP server; 0 means no limit.
  // "max_connections": connections open at once; a connection over the cap is answered 503 and closed.
  int64_t MaxConnections = 1024;
  // "max_request_body_bytes": the largest body of one request on a route that takes a body (larger
  // ones are refused with 413 before they are read); streaming routes may use the in-flight budget.
  int64_t MaxRequestBodyBytes = 4 << 20;
  // "max_body_bytes_in_flight": the request body bytes all requests being read or handled may hold
  // together, counted as they arrive; a request whose body would go over it is answered 503.
  int64_t MaxBodyBytesInFlight = 64 << 20;
  // "max_connections_per_client": connections one client address may hold open at once (one more is
  // answered 503 and closed); the last sixteenth of max_connections is kept for addresses that hold
  // fewer than four.
  int64_t MaxConnectionsPerClient = 128;
  // "max_body_bytes_per_client": the request body bytes the requests of one client address may hold
  // together (503 beyond it).
  int64_t MaxBodyBytesPerClient = 16 << 20;
  // "min_body_bytes_per_second": the slowest a request body may arrive; a body that grows by less in
  // any second of its arrival (or by less than what is left of it) is cut off. 0: no minimum.
  int64_t MinBodyBytesPerSecond = 16 << 10;
  // "max_slow_requests": requests handled longer than 10 ms that may each hold a thread of their own at
  // once, so that no slow request holds up the fast ones; past it, of a worker whose threads are all
  // held, the request running longest (past 100 ms) is ended and answered 503 with Retry-After.
  int64_t MaxSlowRequests = 64;
  // The keys of this record the file sets ("read_timeout", ...), so that the records of services that
  // share a gateway can be merged (see NewConfig).
  std::vector<std::string> Given;
};

// One configured service ("api.services.<name>").
struct API {
  std::vector<std::string> Needs;  // services that must have started first
  GRPCConfig GRPC;
  GatewayConfig Gateway;
};

struct HealthConfig {
  std::string ListenAddress;
  TLSConfig Certs;
};

struct MetricsConfig {
  std::string ListenAddress;
  TLSConfig Certs;
  bool ZPages = false;  // decoded, not used
};

// "api".
struct ServicesConfig {
  HealthConfig Health;
  MetricsConfig Metrics;
  std::map<std::string, API> Services;  // by service name (lower case)
};

// "jwt".
struct JWTConfig {
  int64_t AcceptableTimeSkewSeconds = 5;
  std::vector<std::string> AllowedIssuers;
  std::string CacheRefreshMinInterval;
  std::string CacheRefreshMaxInterval;
  std::string ExpectedAudience;

  std::chrono::nanoseconds AcceptableTimeSkewDuration() const;
  // The interval texts as durations: 5 and 15 minutes when empty or not a duration.
  std::chrono::nanoseconds CacheRefreshMinIntervalDuration() const;
  std::chrono::nanoseconds CacheRefreshMaxIntervalDuration() const;
};

// "directory": the local directory (its meaning belongs to the directory store).
struct DirectoryConfig {
  std::string DBPath;                          // "db_path"
  std::chrono::nanoseconds RequestTimeout{0};  // "request_timeout"
  bool Seed = false;                           // "seed_metadata"
  bool EnableV2 = false;                       // "enable_v2"
  // "import_idle_timeout": how long an import stream may wait for its client's next message;
  // "import_max_write_delay": how long other directory writes may wait for one import stream before
  // the stream is refused. Both end the stream and roll back what it applied; 0: no limit.
  std::chrono::nanoseconds ImportIdleTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ImportMaxWriteDelay = std::chrono::seconds(5);
  // "import_stage_bytes": how much of an import stream is kept in memory, before the directory's
  // writer is taken, to be applied in one short write at its end; 0: none (the writer is taken at once).
  int64_t ImportStageBytes = int64_t{192} << 20;
  // "export_idle_timeout": how long an export stream may wait for its client to take the responses
  // sent before; past it the stream is ended as failed, and the state it read is let go. 0: no limit.
  std::chrono::nanoseconds ExportIdleTimeout = std::chrono::seconds(10);
};

// "pexo.local_bundles".
struct LocalBundlesConfig {
  bool Watch = false;
  std::string LocalPolicyImage;
  std::string FileStoreRoot;
  std::vector<std::string> Paths;
  std::vector<std::string> Ignore;
  bool SkipVerification = false;
  std::string VerificationConfig;  // "verification_config" as JSON text, keys as written; empty when absent
  // "total_size_limit_bytes": the most bytes the files of one bundle may have together, uncompressed
  // (256 MiB by default), so that a small archive cannot unpack into the host's memory.
  int64_t TotalSizeLimitBytes = int64_t{256} << 20;
  // "data_size_limit_bytes": the most bytes the data files of one bundle may take in memory once parsed
  // (512 MiB by default); a bundle past it is refused and the bundle active before stays.
  int64_t DataSizeLimitBytes = int64_t{512} << 20;
};

// "pexo": the policy runtime (its meaning belongs to the runtime).
struct RuntimeConfig {
  LocalBundlesConfig LocalBundles;
  std::string InstanceID;
  int64_t PluginsErrorLimit = 0;
  int64_t GracefulShutdownPeriodSeconds = 0;
  int64_t MaxPluginWaitTimeSeconds = 30;
  struct {
    bool EnableStatusPlugin = false;
  } Flags;
  // "config": the engine's own configuration as JSON text, keys and values as written (after
  // substitution); "{}" when absent.
  std::string Config = "{}";
  // The number of entries of "config.bundles".
  size_t BundleCount = 0;
  // Bounds of one evaluation of Is, Query, Compile and DecisionTree, so that no single call can hold
  // the server. "evaluation_timeout": the deadline of a call whose caller sets none (0: none).
  std::chrono::nanoseconds EvaluationTimeout = std::chrono::seconds(30);
  // "max_evaluation_values": the values one evaluation may build into collections altogether
  // (comprehension and partial-rule elements, range elements, one per 16 bytes a built-in's long
  // string result adds to its operands, one per element its long array result adds); 0 means no limit.
  int64_t MaxEvaluationValues = 10'000'000;
  // "max_evaluation_bytes": the bytes one evaluation may build altogether, charged by size (a string
  // its text, a collection a slot per element; what it keeps of function results and failed calls
  // too); 0 means no limit. The evaluations running at once draw these bytes from max_memory_bytes.
  int64_t MaxEvaluationBytes = int64_t{1} << 30;
};

struct Options {
  bool EnableAPIKey = false;
  bool EnableAnonymous = false;
};

struct OptionOverrides {
  std::vector<std::string> Paths;  // lower-cased by validation
  Options Override;
};

struct CallOptions {
  Options Default;
  std::vector<OptionOverrides> Overrides;

  // The options for a request path (full gRPC method or URL path): the first override path that is a
  // prefix of the lower-cased path on a segment boundary ("/" or "."), else Default.
  const Options& ForPath(std::string_view path) const;
};

// "auth".
struct AuthnConfig {
  std::map<std::string, std::string> APIKeys;  // "api_keys" (deprecated): the keys are the API keys
  std::vector<std::string> Keys;               // "keys"
  CallOptions Options;
};

struct Config {
  int64_t Version = 0;
  // "max_memory_bytes": the memory the process's evaluations and directory searches may hold at once,
  // all of them together (each evaluation also within pexo.max_evaluation_bytes); a call that asks
  // past it is refused as busy while the others go on. 0 takes it from the machine: three quarters
  // of the process's memory group's limit (else of the physical memory), less twice
  // pexo.local_bundles.data_size_limit_bytes, never below a quarter.
  int64_t MaxMemoryBytes = 0;
  logger::Config Logging;
  DebugServiceConfig DebugService;
  struct {
    CommandMode Mode = CommandMode::kUnset;
  } Command;  // never read from the file
  ServicesConfig APIConfig;
  JWTConfig JWT;
  DirectoryConfig Edge;
  client::Config DirectoryResolver;  // "remote_directory"
  RuntimeConfig PEXO;
  AuthnConfig Auth;
};

struct Loader {
  Config Configuration;
  bool HasOstrelDir = false;  // the raw file mentions the obsolete OSTREL_DIR variable
};

using Overrides = std::function<void(Config&)>;

// Reads, substitutes and decodes the file; no validation. Sets the four per-user directory variables
// in the process environment first. Errors: the read failure, "yaml: line N: ..." for syntax errors,
// and decoding failures ("'api.services.x' has invalid keys: y", "cannot parse 'k' as bool: ...").
[[nodiscard]] Result<Loader> LoadConfiguration(const Path& path);

// The second pass: load, override, validate and (with a generator) create missing development
// certificates. An empty path means "config.yaml" in the working directory.
//
// Services with one gRPC listen address share that address's gRPC server and gateway, so validation
// merges their settings into one record that each of them then holds: gateway settings the file sets
// for any of them apply to all (conflicting values fail with "api.services.<a>.gateway.<key> (<v>)
// differs from api.services.<b>.gateway.<key> (<w>): services on gRPC address <addr> share one
// gateway"), the CORS lists are joined, and likewise for the gRPC certificates.
[[nodiscard]] Result<Config> NewConfig(const Path& path, const logger::Logger& log, const Overrides& overrides,
                                       const certs::Generator* generator);

// The first pass: NewConfig with a logger that writes nothing and no generator, wrapped "failed to
// create new config"; returns the logging settings (prod, log level and its parsed value).
[[nodiscard]] Result<logger::Config> NewLoggerConfig(const Path& path, const Overrides& overrides);

// True when the path exists and is not a directory; false when it does not exist or is a directory.
// Other failures of the status query: "failed to stat file '<path>': <cause>".
[[nodiscard]] Result<bool> FileExists(const std::string& path);

// Substitutes ${NAME} references in one text: the shortest run without a line end between "${" and
// "}", left to right, inserted values not scanned again; unset variables and "${}" give empty text.
std::string SubstituteEnv(std::string_view text);

// Checks a listen address "host:port" (":port" for every interface, "[::1]:port" for IPv6): the port
// must be a decimal number from 0 to 65535 (0 picks a free port). Errors: "missing port in address",
// "port must be a number from 0 to 65535".
[[nodiscard]] Status CheckListenAddress(std::string_view address);

// Parses "1h2m3.5s", "-15m", "300ms" (units ns, us, µs, ms, s, m, h) or a bare integer of nanoseconds.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace ostrel::config
