/*
 * A ConfigBuilder gathers the raw section text and the names and trigger it is checked against,
 * and its Parse yields a Config, an error, or an empty optional when logging is off. The optional
 * fields let the validator tell a setting that was left out from one given explicitly. Validation
 * works in place on Config: it fills the defaults below and turns the two delays into nanoseconds,
 * so readers must know which stage a record is in.
 */
#pragma once
// The "decision_logs" section of the engine configuration: its record with every default, and the
// parser that decides whether decision logging is on at all and validates the section.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/term.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/plugins/plugins.h"

namespace pexo::plugins::logs {

inline constexpr std::string_view kDefaultMaskDecisionPath = "/system/log/mask";
inline constexpr std::string_view kDefaultDropDecisionPath = "/system/log/drop";
inline constexpr std::string_view kDefaultResourcePath = "/logs";
inline constexpr std::string_view kSizeBufferType = "size";
inline constexpr std::string_view kEventBufferType = "event";
inline constexpr int64_t kDefaultUploadSizeLimitBytes = 32768;
// Both ends of the range are accepted as given. A value outside is moved to the nearer end with a
// warning, so 10 becomes 90.
inline constexpr int64_t kMinUploadSizeLimitBytes = 90;
inline constexpr int64_t kMaxUploadSizeLimitBytes = 4294967296;
inline constexpr int64_t kDefaultBufferSizeLimitEvents = 10000;
inline constexpr int64_t kDefaultMinDelaySeconds = 300;
inline constexpr int64_t kDefaultMaxDelaySeconds = 600;

struct ReportingConfig {
  std::string BufferType;                        // "buffer_type"
  // Accepted for the "size" buffer type only, and not together with max_decisions_per_second.
  std::optional<int64_t> BufferSizeLimitBytes;   // "buffer_size_limit_bytes"
  std::optional<int64_t> BufferSizeLimitEvents;  // "buffer_size_limit_events"
  std::optional<int64_t> UploadSizeLimitBytes;   // "upload_size_limit_bytes"
  // The two delays must be given together, and the maximum may equal the minimum. A configured 10
  // is held as 10000000000 after validation.
  std::optional<int64_t> MinDelaySeconds;        // "min_delay_seconds"; nanoseconds once validated
  std::optional<int64_t> MaxDelaySeconds;        // "max_delay_seconds"; nanoseconds once validated
  std::optional<double> MaxDecisionsPerSecond;   // "max_decisions_per_second"
  std::optional<TriggerMode> Trigger;            // "trigger"
  friend bool operator==(const ReportingConfig&, const ReportingConfig&) = default;
};

struct HTTPRequestContextConfig {
  std::vector<std::string> Headers;  // "headers"
  friend bool operator==(const HTTPRequestContextConfig&, const HTTPRequestContextConfig&) = default;
};

struct RequestContextConfig {
  std::optional<HTTPRequestContextConfig> HTTPRequest;  // "http"
  friend bool operator==(const RequestContextConfig&, const RequestContextConfig&) = default;
};

struct Config {
  // With a plugin chosen, Service is not required to be in the list of known services.
  std::optional<std::string> Plugin;        // "plugin"
  std::string Service;                      // "service"
  // A partition name decides Resource: "p1" gives "/logs/p1" even if a resource was configured.
  std::string PartitionName;                // "partition_name"
  ReportingConfig Reporting;                // "reporting"
  RequestContextConfig RequestContext;      // "request_context"
  std::optional<std::string> MaskDecision;  // "mask_decision"
  std::optional<std::string> DropDecision;  // "drop_decision"
  bool ConsoleLogs = false;                 // "console"
  std::optional<std::string> Resource;      // "resource"
  bool NDBuiltinCache = false;              // "nd_builtin_cache"

  // Built from the decision path, with or without its leading slash: "app/mask" gives
  // data.app.mask.
  ast::TermPtr maskDecisionRef;
  ast::TermPtr dropDecisionRef;

  [[nodiscard]] ostrel::Status validateAndInjectDefaults(const std::vector<std::string>& services,
                                                         const std::vector<std::string>& pluginsList,
                                                         const std::optional<TriggerMode>& trigger,
                                                         const logging::LoggerPtr& logger);

  // Field-by-field equality of the settings (the parsed references follow from the two paths).
  friend bool operator==(const Config& a, const Config& b);
};

class ConfigBuilder {
 public:
  ConfigBuilder& WithBytes(std::optional<std::string> raw);
  ConfigBuilder& WithServices(std::vector<std::string> s);
  ConfigBuilder& WithPlugins(std::vector<std::string> p);
  ConfigBuilder& WithTriggerMode(std::optional<TriggerMode> t);
  ConfigBuilder& WithLogger(logging::LoggerPtr l);
  // Absent when decision logging is off.
  [[nodiscard]] ostrel::Result<std::optional<Config>> Parse() const;

 private:
  std::optional<std::string> raw_;
  std::vector<std::string> services_;
  std::vector<std::string> plugins_;
  std::optional<TriggerMode> trigger_;
  logging::LoggerPtr logger_;
};

// The setters return a reference to the builder, so a chain started on this temporary must reach
// Parse() within the same expression.
inline ConfigBuilder NewConfigBuilder() { return ConfigBuilder(); }

}  // namespace pexo::plugins::logs
