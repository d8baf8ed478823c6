#pragma once
// The file decision logger: an engine plug-in, registered as "ostrel_file_decision_logger", that
// writes one line per authorization decision to a rolling file. Each line is a JSON object whose only
// member "message" holds the decision record's JSON text as a string. Records never carry a JWT: the
// authorizer hands in the identity context of a JWT caller with its type only.
//
// With `enabled` false the factory makes a no-op plug-in (Noop) under the same name, which only reports
// its status; the directory-sync plug-in uses Noop the same way.

#include <any>
#include <atomic>
#include <memory>
#include <string>

#include "brevane/authorizer/v2/api/api.pb.h"
#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "logger/logger.h"
#include "ostreld/authorizer/rolling_file.h"
#include "pexo/plugins/plugins.h"

namespace ostrel::authorizer {

inline constexpr std::string_view kDecisionLoggerName = "ostrel_file_decision_logger";

struct DecisionLoggerConfig {
  bool Enabled = false;
  RollingFileConfig Logger;
  struct {
    std::string PolicyName;  // not used
    std::string RegistryService;
    std::string RegistryImage;
    std::string RegistryTag;
    std::string Digest;
  } PolicyInfo;
};

// Decodes the plug-in's settings (JSON or YAML; unknown members ignored).
[[nodiscard]] Result<DecisionLoggerConfig> ParseDecisionLoggerConfig(std::string_view raw);

// The decision record's JSON text: members in declared order, empty ones left out, map keys sorted.
[[nodiscard]] Result<std::string> DecisionJSON(const brevane::authorizer::v2::api::Decision& d);
// The line written for a record text: {"message":"<text as a JSON string>"} and a line feed.
std::string DecisionLine(std::string_view record_json);

// Reports only its status: OK when started, NOT_READY when stopped.
class Noop final : public pexo::plugins::Plugin {
 public:
  Noop(pexo::plugins::Manager* m, std::string name) : Manager(m), Name(std::move(name)) {}
  void Reconfigure(const Context&, const std::any&) override {}
  [[nodiscard]] Status Start(const Context& ctx) override;
  void Stop(const Context& ctx) override;

  pexo::plugins::Manager* Manager;
  std::string Name;
};

class DecisionLogger final : public pexo::plugins::Plugin {
 public:
  DecisionLogger(pexo::plugins::Manager* m, DecisionLoggerConfig cfg, logger::Logger log);
  ~DecisionLogger() override;

  void Reconfigure(const Context& ctx, const std::any& config) override;
  [[nodiscard]] Status Start(const Context& ctx) override;
  void Stop(const Context& ctx) override;

  // Writes the decision when enabled and started; the record is taken by value because its policy
  // registry members are filled from the settings.
  [[nodiscard]] Status LogDecision(const Context& ctx, brevane::authorizer::v2::api::Decision d);
  // Decision lines that could not be written (each is also logged).
  uint64_t WriteFailures() const { return write_failures_.load(); }

 private:
  std::shared_ptr<const DecisionLoggerConfig> Settings() const { return std::atomic_load(&cfg_); }

  pexo::plugins::Manager* manager_;
  std::shared_ptr<const DecisionLoggerConfig> cfg_;  // replaced whole by Reconfigure
  logger::Logger log_;
  mutable ostrel::Mutex mu_;
  std::shared_ptr<RollingFile> file_ GUARDED_BY(mu_);  // null before Start and after Stop
  std::atomic<uint64_t> write_failures_{0};
};

// The factory of the plug-in; its logger is the one bound to `ctx` with "component" =
// "ostrel_file_decision_logger".
pexo::plugins::FactoryPtr NewDecisionLoggerFactory(const Context& ctx);

}  // namespace ostrel::authorizer
