#pragma once
// The engine's levelled logger over the server's structured logger: the plug-in manager, the bundle
// plug-in and the server's own plug-ins log through it into the server log.
//
// Levels: the structured logger's debug, info, warn and error read as 3, 2, 1 and 0, every other level
// (trace, the level of a fresh server logger) as 0, so a fresh adapter passes errors only until
// SetLevel is called.

#include <memory>
#include <optional>

#include "internal/core/mutex.h"
#include "logger/logger.h"
#include "pexo/plugins/logging/logging.h"

namespace ostrel::runtime {

class PexoLogger final : public pexo::plugins::logging::Logger {
 public:
  explicit PexoLogger(logger::Logger log) : log_(std::make_shared<const logger::Logger>(std::move(log))) {}

  pexo::plugins::logging::LoggerPtr WithFields(pexo::plugins::logging::Fields fields) override;
  pexo::plugins::logging::Level GetLevel() const override;
  void SetLevel(pexo::plugins::logging::Level l) override;
  void Emit(pexo::plugins::logging::Level l, std::string message) override;

  // The fields added so far (absent in a fresh adapter).
  const std::optional<pexo::plugins::logging::Fields>& GetFields() const { return fields_; }

 private:
  std::shared_ptr<const logger::Logger> Current() const { return std::atomic_load(&log_); }

  std::shared_ptr<const logger::Logger> log_;  // replaced whole by SetLevel
  std::optional<pexo::plugins::logging::Fields> fields_;
  ostrel::Mutex level_mu_;
};

}  // namespace ostrel::runtime
