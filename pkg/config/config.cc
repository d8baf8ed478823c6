/*
 * Turns a configuration file into a checked Config and answers questions about it. NewConfig finds
 * and loads the file, applies the caller's overrides, validates, and, when given a certificate
 * generator, sets up the service certificates. Validation also changes the Config: it fills in
 * authentication defaults, normalizes override paths and gives services on one gRPC address the
 * same listener settings. CallOptions::ForPath relies on those normalized paths. NewLoggerConfig
 * runs the same load without a generator and keeps only the logging part.
 */
#include "pkg/config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <sys/stat.h>

#include "internal/certs/certs.h"
#include "internal/core/format.h"
#include "internal/core/text.h"

namespace ostrel::config {

namespace {
// An interval that cannot be parsed gives the fallback just as an empty one does, so a mistyped
// value raises no error here.
std::chrono::nanoseconds IntervalOr(const std::string& text, std::chrono::nanoseconds fallback) {
  if (text.empty()) return fallback;
  auto d = ParseDuration(text);
  return d ? *d : fallback;
}

// True when `prefix` (lower case) matches `path` without regard to case up to a segment boundary: the
// prefix ends with a separator, or the path ends or continues with "/" or "." right after it.
bool SegmentPrefix(std::string_view path, std::string_view prefix) {
  // An empty prefix matches nothing, rather than every path.
  if (prefix.empty() || path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only the path is lowered here. Validate lowers the prefixes beforehand; one with a capital
    // letter would never match.
    if (ASCIIToLower(path[i]) != prefix[i]) return false;
  }
  if (path.size() == prefix.size()) return true;
  const char last = prefix.back();
  const char next = path[prefix.size()];
  // "/a.b" matches "/a.b/c" and "/a.b.c" but not "/a.bc", while "/a.b/" matches whatever follows
  // it.
  return last == '/' || last == '.' || next == '/' || next == '.';
}

// Every listen address of the file, by its key; an empty one means the server is not configured.
Status ValidateListenAddresses(const Config& cfg) {
  // Pointers into cfg avoid copying the addresses; they hold because cfg is not changed while the
  // list is in use.
  std::vector<std::pair<std::string, const std::string*>> addrs = {
      {"api.health.listen_address", &cfg.APIConfig.Health.ListenAddress},
      {"api.metrics.listen_address", &cfg.APIConfig.Metrics.ListenAddress},
      {"debug_service.listen_address", &cfg.DebugService.ListenAddress},
  };
  for (const auto& [name, api] : cfg.APIConfig.Services) {
    addrs.emplace_back("api.services." + name + ".grpc.listen_address", &api.GRPC.ListenAddress);
    addrs.emplace_back("api.services." + name + ".gateway.listen_address", &api.Gateway.ListenAddress);
  }
  for (const auto& [key, value] : addrs) {
    if (value->empty()) continue;
    // The key is put in front of the message so that the user can tell which of the file's
    // addresses is at fault.
    if (auto st = CheckListenAddress(*value); !st)
      return Unexpected(Errorf("%s %q: %s", key, *value, st.error().message()));
  }
  for (const auto& [name, api] : cfg.APIConfig.Services) {
    const GatewayConfig& gw = api.Gateway;
    const std::string prefix = "api.services." + name + ".gateway.";
    // These limits may be 0 but not negative. They are checked for each service before listeners
    // are merged, so the message names the service that gave the value.
    if (gw.MaxConnections < 0) return Unexpected(Errorf("%smax_connections must be positive or 0", prefix));
    if (gw.MaxRequestBodyBytes < 0) return Unexpected(Errorf("%smax_request_body_bytes must be positive or 0", prefix));
    if (gw.MaxBodyBytesInFlight < 0)
      return Unexpected(Errorf("%smax_body_bytes_in_flight must be positive or 0", prefix));
    if (gw.MaxConnectionsPerClient < 0)
      return Unexpected(Errorf("%smax_connections_per_client must be positive or 0", prefix));
    if (gw.MaxBodyBytesPerClient < 0)
      return Unexpected(Errorf("%smax_body_bytes_per_client must be positive or 0", prefix));
    if (gw.MaxSlowRequests < 0) return Unexpected(Errorf("%smax_slow_requests must be positive or 0", prefix));
    if (gw.MinBodyBytesPerSecond < 0)
      return Unexpected(Errorf("%smin_body_bytes_per_second must be positive or 0", prefix));
  }
  return OkStatus();
}

// The text of a duration as the file may write it.
std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  return std::to_string(ns) + "ns";
}

// One setting of a shared listener: its key, its text in a record, and how it is copied.
struct SharedSetting {
  std::string_view key;
  // Serves both to compare two services and to show their values in the error, so values that
  // differ must have different texts.
  std::string (*text)(const API&);
  void (*copy)(const API& from, API& to);
  // Set when the file gives the key (else any non-empty text counts as set).
  bool tracked;
};

// The table drives MergeSharedListeners. A gateway setting left out of it is still copied from the
// first service to the others, but a difference between services would then go unreported.
const std::vector<SharedSetting>& SharedSettings() {
  // Built on first use and never destroyed, so it stays usable while the program shuts down.
  static const auto* settings = new std::vector<SharedSetting>{
      {"gateway.listen_address", [](const API& a) { return a.Gateway.ListenAddress; },
       [](const API& f, API& t) { t.Gateway.ListenAddress = f.Gateway.ListenAddress; }, true},
      {"gateway.fqdn", [](const API& a) { return a.Gateway.FQDN; },
       [](const API& f, API& t) { t.Gateway.FQDN = f.Gateway.FQDN; }, true},
      {"gateway.http", [](const API& a) { return std::string(a.Gateway.HTTP ? "true" : "false"); },
       [](const API& f, API& t) { t.Gateway.HTTP = f.Gateway.HTTP; }, true},
      {"gateway.read_timeout", [](const API& a) { return DurationText(a.Gateway.ReadTimeout); },
       [](const API& f, API& t) { t.Gateway.ReadTimeout = f.Gateway.ReadTimeout; }, true},
      {"gateway.read_header_timeout", [](const API& a) { return DurationText(a.Gateway.ReadHeaderTimeout); },
       [](const API& f, API& t) { t.Gateway.ReadHeaderTimeout = f.Gateway.ReadHeaderTimeout; }, true},
      {"gateway.write_timeout", [](const API& a) { return DurationText(a.Gateway.WriteTimeout); },
       [](const API& f, API& t) { t.Gateway.WriteTimeout = f.Gateway.WriteTimeout; }, true},
      {"gateway.idle_timeout", [](const API& a) { return DurationText(a.Gateway.IdleTimeout); },
       [](const API& f, API& t) { t.Gateway.IdleTimeout = f.Gateway.IdleTimeout; }, true},
      {"gateway.max_connections", [](const API& a) { return std::to_string(a.Gateway.MaxConnections); },
       [](const API& f, API& t) { t.Gateway.MaxConnections = f.Gateway.MaxConnections; }, true},
      {"gateway.max_request_body_bytes", [](const API& a) { return std::to_string(a.Gateway.MaxRequestBodyBytes); },
       [](const API& f, API& t) { t.Gateway.MaxRequestBodyBytes = f.Gateway.MaxRequestBodyBytes; }, true},
      {"gateway.max_body_bytes_in_flight", [](const API& a) { return std::to_string(a.Gateway.MaxBodyBytesInFlight); },
       [](const API& f, API& t) { t.Gateway.MaxBodyBytesInFlight = f.Gateway.MaxBodyBytesInFlight; }, true},
      {"gateway.max_connections_per_client",
       [](const API& a) { return std::to_string(a.Gateway.MaxConnectionsPerClient); },
       [](const API& f, API& t) { t.Gateway.MaxConnectionsPerClient = f.Gateway.MaxConnectionsPerClient; }, true},
      {"gateway.max_body_bytes_per_client",
       [](const API& a) { return std::to_string(a.Gateway.MaxBodyBytesPerClient); },
       [](const API& f, API& t) { t.Gateway.MaxBodyBytesPerClient = f.Gateway.MaxBodyBytesPerClient; }, true},
      {"gateway.max_slow_requests", [](const API& a) { return std::to_string(a.Gateway.MaxSlowRequests); },
       [](const API& f, API& t) { t.Gateway.MaxSlowRequests = f.Gateway.MaxSlowRequests; }, true},
      {"gateway.min_body_bytes_per_second",
       [](const API& a) { return std::to_string(a.Gateway.MinBodyBytesPerSecond); },
       [](const API& f, API& t) { t.Gateway.MinBodyBytesPerSecond = f.Gateway.MinBodyBytesPerSecond; }, true},
      {"gateway.certs.tls_cert_path", [](const API& a) { return a.Gateway.Certs.Cert; },
       [](const API& f, API& t) { t.Gateway.Certs.Cert = f.Gateway.Certs.Cert; }, false},
      {"gateway.certs.tls_key_path", [](const API& a) { return a.Gateway.Certs.Key; },
       [](const API& f, API& t) { t.Gateway.Certs.Key = f.Gateway.Certs.Key; }, false},
      {"gateway.certs.tls_ca_cert_path", [](const API& a) { return a.Gateway.Certs.CA; },
       [](const API& f, API& t) { t.Gateway.Certs.CA = f.Gateway.Certs.CA; }, false},
      {"grpc.certs.tls_cert_path", [](const API& a) { return a.GRPC.Certs.Cert; },
       [](const API& f, API& t) { t.GRPC.Certs.Cert = f.GRPC.Certs.Cert; }, false},
      {"grpc.certs.tls_key_path", [](const API& a) { return a.GRPC.Certs.Key; },
       [](const API& f, API& t) { t.GRPC.Certs.Key = f.GRPC.Certs.Key; }, false},
      {"grpc.certs.tls_ca_cert_path", [](const API& a) { return a.GRPC.Certs.CA; },
       [](const API& f, API& t) { t.GRPC.Certs.CA = f.GRPC.Certs.CA; }, false},
  };
  return *settings;
}

// Numbers, booleans and durations have a text even when the file leaves them out, so for tracked
// settings only the Given list can tell. Certificate paths are untracked and count as given when
// they are not empty.
bool GivesSetting(const API& api, const SharedSetting& s) {
  if (!s.tracked) return !s.text(api).empty();
  // Given holds keys without their section: "gateway.read_timeout" is looked up as "read_timeout".
  const std::string_view key = s.key.substr(s.key.find('.') + 1);
  return std::find(api.Gateway.Given.begin(), api.Gateway.Given.end(), key) != api.Gateway.Given.end();
}

// Keeps the order of first appearance and drops repeats: [a, b] joined with [b, c] gives [a, b,
// c].
void JoinList(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const auto& v : more) {
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
  }
}

// Services on one gRPC address get one gRPC server and one gateway: each setting of those listeners
// that any of them gives applies to all of them, so that which service is visited first never
// decides what the listener does. Services are taken in the order of their names.
Status MergeSharedListeners(Config& cfg) {
  // Addresses are grouped by their exact text. The pointers lead into cfg's own services, so the
  // loop below changes them in place; no service may be added or removed meanwhile.
  std::map<std::string, std::vector<std::pair<const std::string*, API*>>> by_address;
  for (auto& [name, api] : cfg.APIConfig.Services) {
    if (!api.GRPC.ListenAddress.empty()) by_address[api.GRPC.ListenAddress].emplace_back(&name, &api);
  }
  for (auto& [address, members] : by_address) {
    // A service alone on its address keeps its settings untouched.
    if (members.size() < 2) continue;
    // Starts from the first service, so a setting that no service gives keeps that service's
    // value. Given is emptied and rebuilt below to name what any of them gave.
    API merged = *members.front().second;
    merged.Gateway.Given.clear();
    for (const SharedSetting& s : SharedSettings()) {
      const std::pair<const std::string*, API*>* first = nullptr;
      for (const auto& m : members) {
        if (!GivesSetting(*m.second, s)) continue;
        // The first service to give a setting decides it and the others must agree. If one gives
        // max_connections 10 and another leaves it out, both get 10; if the other gives 20, the
        // merge fails and names both services.
        if (first == nullptr) {
          first = &m;
          s.copy(*m.second, merged);
          continue;
        }
        if (s.text(*m.second) != s.text(*first->second)) {
          return Unexpected(
              Errorf("api.services.%s.%s (%s) differs from api.services.%s.%s (%s): services on gRPC "
                     "address %s share one gateway",
                     *m.first, s.key, s.text(*m.second), *first->first, s.key, s.text(*first->second), address));
        }
      }
      if (first != nullptr && s.tracked) merged.Gateway.Given.emplace_back(s.key.substr(s.key.find('.') + 1));
    }
    // Lists are joined instead of compared, so services may differ in them without an error. They
    // are cleared first because merged began as a copy of the first service.
    merged.Gateway.AllowedOrigins.clear();
    merged.Gateway.AllowedHeaders.clear();
    merged.Gateway.AllowedMethods.clear();
    for (const auto& m : members) {
      JoinList(merged.Gateway.AllowedOrigins, m.second->Gateway.AllowedOrigins);
      JoinList(merged.Gateway.AllowedHeaders, m.second->Gateway.AllowedHeaders);
      JoinList(merged.Gateway.AllowedMethods, m.second->Gateway.AllowedMethods);
    }
    for (auto& m : members) {
      // Runs only after each member has been read, since it overwrites the values being compared.
      // Of the gRPC settings only the certificates are shared out; the address is already the
      // same.
      m.second->GRPC.Certs = merged.GRPC.Certs;
      m.second->Gateway = merged.Gateway;
    }
  }
  return OkStatus();
}

// Checks the settings and also completes them, hence the non-const cfg. The first failure is
// returned, and changes made up to then stay in cfg.
Status Validate(Config& cfg, const logger::Logger& log) {
  auto& services = cfg.APIConfig.Services;
  if (services.count("authorizer") > 0) {
    // An instance ID is demanded only in run mode, so other commands can load a file without one.
    if (cfg.Command.Mode == CommandMode::kRun && cfg.PEXO.InstanceID.empty()) {
      return Unexpected(Error("pexo.instance_id not set"));
    }
    if (cfg.PEXO.BundleCount > 1) return Unexpected(Error("pexo.config.bundles - too many bundles"));
  }
  if (services.empty()) return Unexpected(Error("no api services configured"));
  if (cfg.PEXO.EvaluationTimeout.count() < 0) return Unexpected(Error("pexo.evaluation_timeout must be positive or 0"));
  if (cfg.PEXO.MaxEvaluationValues < 0) return Unexpected(Error("pexo.max_evaluation_values must be positive or 0"));
  if (cfg.PEXO.MaxEvaluationBytes < 0) return Unexpected(Error("pexo.max_evaluation_bytes must be positive or 0"));
  if (cfg.MaxMemoryBytes < 0) return Unexpected(Error("max_memory_bytes must be positive or 0"));
  if (cfg.Edge.ImportIdleTimeout.count() < 0)
    return Unexpected(Error("directory.import_idle_timeout must be positive or 0"));
  if (cfg.Edge.ImportMaxWriteDelay.count() < 0) {
    return Unexpected(Error("directory.import_max_write_delay must be positive or 0"));
  }
  if (cfg.Edge.ImportStageBytes < 0) return Unexpected(Error("directory.import_stage_bytes must be positive or 0"));
  if (cfg.Edge.ExportIdleTimeout.count() < 0) {
    return Unexpected(Error("directory.export_idle_timeout must be positive or 0"));
  }
  // Unlike the limits above, these two sizes must be greater than zero.
  if (cfg.PEXO.LocalBundles.TotalSizeLimitBytes <= 0) {
    return Unexpected(Error("pexo.local_bundles.total_size_limit_bytes must be positive"));
  }
  if (cfg.PEXO.LocalBundles.DataSizeLimitBytes <= 0) {
    return Unexpected(Error("pexo.local_bundles.data_size_limit_bytes must be positive"));
  }

  auto& opts = cfg.Auth.Options;
  // The built-in override covers server reflection only when the configuration has no overrides at
  // all; a list from the file replaces it rather than adding to it.
  if (opts.Overrides.empty()) {
    opts.Overrides.push_back(OptionOverrides{{"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                              "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"},
                                             Options{false, true}});
  }
  // Runs after the built-in paths are added, since those contain capitals too and SegmentPrefix
  // expects lower case. A "|" stands for a dot, so "/A|B/C" becomes "/a.b/c".
  for (auto& ov : opts.Overrides) {
    for (auto& p : ov.Paths) {
      std::replace(p.begin(), p.end(), '|', '.');
      p = ASCIILower(p);
    }
  }
  // Must come before the next line, which copies auth.keys into APIKeys and would otherwise set
  // off the warning for files that use only the new setting.
  if (!cfg.Auth.APIKeys.empty()) log.Warn().Msg("config: auth.api_keys is deprecated, please use auth.keys");
  // emplace leaves an existing entry alone, so a key found in both settings keeps its value from
  // api_keys.
  for (const auto& k : cfg.Auth.Keys) cfg.Auth.APIKeys.emplace(k, "");
  // Looks at both key settings together, now that they are joined. Each branch only switches its
  // own option on and leaves the other as it was loaded.
  if (cfg.Auth.APIKeys.empty()) {
    opts.Default.EnableAnonymous = true;
  } else {
    opts.Default.EnableAPIKey = true;
  }
  // Addresses are checked before the merge, so an error names the service that wrote the bad
  // address and not one that received it from another.
  OSTREL_RETURN_IF_ERROR(ValidateListenAddresses(cfg));
  return MergeSharedListeners(cfg);
}

Status SetupCerts(const Config& cfg, const logger::Logger& log, const certs::Generator& gen) {
  std::vector<certs::ServiceCertPaths> paths;
  for (const auto& [name, api] : cfg.APIConfig.Services) {
    // The fields are filled by position: CA, certificate and key for gRPC, then the same three for
    // the gateway.
    paths.push_back(certs::ServiceCertPaths{name, api.GRPC.Certs.CA, api.GRPC.Certs.Cert, api.GRPC.Certs.Key,
                                            api.Gateway.Certs.CA, api.Gateway.Certs.Cert, api.Gateway.Certs.Key});
  }
  return certs::SetupServiceCerts(log, gen, std::move(paths));
}
}  // namespace

// A directory counts as not existing, since it cannot be read as a file. A missing name or a path
// through a non-directory gives false; other failures, such as a lack of permission, are errors,
// because they leave the question open.
Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Unexpected(Wrap(Errorf("stat %s: %s", path, std::strerror(errno)), "failed to stat file '%s'", path));
}

// Accepts "host:port" with the host possibly empty, as in ":8080". Beyond the bracket rule the
// host is not examined, so a wrong name passes here.
Status CheckListenAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Unexpected(Error("missing port in address"));
  std::string_view host = address.substr(0, colon);
  // An IPv6 host is written in brackets; without them the last colon may belong to the address.
  if (host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    // In "::1:80" the host part would be "::1", so it is refused, while "[::1]:80" passes. "[::1]"
    // is refused as well: its last colon lies inside the brackets.
    return Unexpected(Error("missing port in address"));
  }
  std::string_view port = address.substr(colon + 1);
  // Five digits at most keep n at or below 99999, so the sum cannot overflow; the range test then
  // refuses values such as 65536.
  bool ok = !port.empty() && port.size() <= 5;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || n > 65535) return Unexpected(Error("port must be a number from 0 to 65535"));
  return OkStatus();
}

std::chrono::nanoseconds JWTConfig::AcceptableTimeSkewDuration() const {
  return std::chrono::seconds(AcceptableTimeSkewSeconds);
}
std::chrono::nanoseconds JWTConfig::CacheRefreshMinIntervalDuration() const {
  return IntervalOr(CacheRefreshMinInterval, std::chrono::minutes(5));
}
std::chrono::nanoseconds JWTConfig::CacheRefreshMaxIntervalDuration() const {
  return IntervalOr(CacheRefreshMaxInterval, std::chrono::minutes(15));
}

// The first match in list order wins, not the longest, so a narrow path must stand before a
// broader one. The result refers into this object and must not outlive it.
const Options& CallOptions::ForPath(std::string_view path) const {
  for (const auto& ov : Overrides) {
    for (const auto& p : ov.Paths) {
      if (SegmentPrefix(path, p)) return ov.Override;
    }
  }
  return Default;
}

Result<Config> NewConfig(const Path& path_in, const logger::Logger& log_in, const Overrides& overrides,
                         const certs::Generator* generator) {
  const logger::Logger log = log_in.With().Str("component", "config").Logger();
  Path path = path_in;
  if (!path.empty()) {
    auto exists = FileExists(path);
    if (!exists) return Unexpected(Wrap(exists.error(), "failed to determine if config file '%s' exists", path));
    // A path the caller names must exist; there is no falling back to the default name.
    if (!*exists) return Unexpected(Errorf("config file '%s' doesn't exist", path));
  } else {
    path = "config.yaml";
  }
  if (auto exists = FileExists(path); !exists) {
    return Unexpected(Wrap(exists.error(), "filesystem error"));
  } else if (!*exists) {
    return Unexpected(Errorf("config file '%s' doesn't exist", path));
  }
  OSTREL_ASSIGN_OR_RETURN(Loader loader, LoadConfiguration(path));
  Config cfg = std::move(loader.Configuration);
  if (loader.HasOstrelDir) {
    log.Warn().Msg("This configuration file uses the obsolete OSTREL_DIR environment variable.");
    log.Warn().Msg("Please update to use the new OSTREL_DB_DIR and OSTREL_CERTS_DIR environment variables.");
  }
  // Checked before the overrides run, so they cannot make up for a file of another version.
  if (cfg.Version != 2) return Unexpected(Error("unsupported config version"));
  // Overrides come before validation, so the values they set are checked and completed like those
  // of the file.
  if (overrides) overrides(cfg);

  auto validate = [&]() -> Status {
    if (auto st = cfg.Logging.ParseLogLevel(logger::Level::kInfo); !st) return st;
    if (cfg.JWT.AcceptableTimeSkewSeconds < 0) {
      return Unexpected(Error("jwt.acceptable_time_skew_seconds must be positive or 0"));
    }
    return Validate(cfg, log);
  };
  if (auto st = validate(); !st) return Unexpected(Wrap(st.error(), "failed to validate config file"));
  // Without a generator, certificates are neither set up nor checked for expiry. Validation has
  // already shared certificate paths among services on one address, so setup sees the final paths.
  if (generator != nullptr) {
    if (auto st = SetupCerts(cfg, log, *generator); !st) return Unexpected(Wrap(st.error(), "failed to setup certs"));
    // Certificates are not renewed: one that has run out, or soon will, is said at the start.
    std::vector<std::string> files;
    // Keys are left out, as only certificates carry an expiry date. Health and metrics
    // certificates are included although SetupCerts deals with the services alone.
    auto add = [&](const client::TLSConfig& t) {
      files.push_back(t.Cert);
      files.push_back(t.CA);
    };
    add(cfg.APIConfig.Health.Certs);
    add(cfg.APIConfig.Metrics.Certs);
    for (const auto& [name, api] : cfg.APIConfig.Services) {
      add(api.GRPC.Certs);
      add(api.Gateway.Certs);
    }
    certs::WarnExpiringCertificates(log, files, static_cast<int64_t>(::time(nullptr)));
  }
  return cfg;
}

// Loads and validates the whole file, so a fault unrelated to logging fails here too. It passes a
// default logger, because the configured one cannot exist before its settings are read, and no
// generator, so certificates are left alone.
Result<logger::Config> NewLoggerConfig(const Path& path, const Overrides& overrides) {
  auto cfg = NewConfig(path, logger::Logger(), overrides, nullptr);
  if (!cfg) return Unexpected(Wrap(cfg.error(), "failed to create new config"));
  logger::Config out;
  out.Prod = cfg->Logging.Prod;
  out.LogLevel = cfg->Logging.LogLevel;
  out.LogLevelParsed = cfg->Logging.LogLevelParsed;
  // The gRPC runtime's level is handed on too, so that grpc_log_level takes effect.
  out.GrpcLogLevel = cfg->Logging.GrpcLogLevel;
  return out;
}

}  // namespace ostrel::config
