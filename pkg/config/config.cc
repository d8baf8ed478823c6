#include "pkg/config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "internal/certs/certs.h"
#include "internal/core/format.h"
#include "internal/core/text.h"

namespace ostrel::config {

namespace {
std::chrono::nanoseconds IntervalOr(const std::string& text, std::chrono::nanoseconds fallback) {
  if (text.empty()) return fallback;
  auto d = ParseDuration(text);
  return d ? *d : fallback;
}

// True when `prefix` (lower case) matches `path` without regard to case up to a segment boundary: the
// prefix ends with a separator, or the path ends or continues with "/" or "." right after it.
bool SegmentPrefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ASCIIToLower(path[i]) != prefix[i]) return false;
  }
  if (path.size() == prefix.size()) return true;
  const char last = prefix.back();
  const char next = path[prefix.size()];
  return last == '/' || last == '.' || next == '/' || next == '.';
}

Status Validate(Config& cfg, const logger::Logger& log) {
  auto& services = cfg.APIConfig.Services;
  if (services.count("authorizer") > 0) {
    if (cfg.Command.Mode == CommandMode::kRun && cfg.PEXO.InstanceID.empty()) {
      return Unexpected(Error("pexo.instance_id not set"));
    }
    if (cfg.PEXO.BundleCount > 1) return Unexpected(Error("pexo.config.bundles - too many bundles"));
  }
  if (services.empty()) return Unexpected(Error("no api services configured"));

  auto& opts = cfg.Auth.Options;
  if (opts.Overrides.empty()) {
    opts.Overrides.push_back(OptionOverrides{
        {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
         "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"},
        Options{false, true}});
  }
  for (auto& ov : opts.Overrides) {
    for (auto& p : ov.Paths) {
      std::replace(p.begin(), p.end(), '|', '.');
      p = ASCIILower(p);
    }
  }
  if (!cfg.Auth.APIKeys.empty()) log.Warn().Msg("config: auth.api_keys is deprecated, please use auth.keys");
  for (const auto& k : cfg.Auth.Keys) cfg.Auth.APIKeys.emplace(k, "");
  if (cfg.Auth.APIKeys.empty()) {
    opts.Default.EnableAnonymous = true;
  } else {
    opts.Default.EnableAPIKey = true;
  }
  return OkStatus();
}

Status SetupCerts(const Config& cfg, const logger::Logger& log, const certs::Generator& gen) {
  std::vector<certs::ServiceCertPaths> paths;
  for (const auto& [name, api] : cfg.APIConfig.Services) {
    paths.push_back(certs::ServiceCertPaths{name, api.GRPC.Certs.CA, api.GRPC.Certs.Cert, api.GRPC.Certs.Key,
                                            api.Gateway.Certs.CA, api.Gateway.Certs.Cert, api.Gateway.Certs.Key});
  }
  return certs::SetupServiceCerts(log, gen, std::move(paths));
}
}  // namespace

Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Unexpected(Wrap(Errorf("stat %s: %s", path, std::strerror(errno)), "failed to stat file '%s'", path));
}

std::chrono::nanoseconds JWTConfig::AcceptableTimeSkewDuration() const { return std::chrono::seconds(AcceptableTimeSkewSeconds); }
std::chrono::nanoseconds JWTConfig::CacheRefreshMinIntervalDuration() const {
  return IntervalOr(CacheRefreshMinInterval, std::chrono::minutes(5));
}
std::chrono::nanoseconds JWTConfig::CacheRefreshMaxIntervalDuration() const {
  return IntervalOr(CacheRefreshMaxInterval, std::chrono::minutes(15));
}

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
  if (cfg.Version != 2) return Unexpected(Error("unsupported config version"));
  if (overrides) overrides(cfg);

  auto validate = [&]() -> Status {
    if (auto st = cfg.Logging.ParseLogLevel(logger::Level::kInfo); !st) return st;
    if (cfg.JWT.AcceptableTimeSkewSeconds < 0) {
      return Unexpected(Error("jwt.acceptable_time_skew_seconds must be positive or 0"));
    }
    return Validate(cfg, log);
  };
  if (auto st = validate(); !st) return Unexpected(Wrap(st.error(), "failed to validate config file"));
  if (generator != nullptr) {
    if (auto st = SetupCerts(cfg, log, *generator); !st) return Unexpected(Wrap(st.error(), "failed to setup certs"));
  }
  return cfg;
}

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
