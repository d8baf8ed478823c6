#pragma once
// What the facade hands the decision-log plug-in for every decision it answers. The record is the
// engine decision-log plug-in's own (plugins::logs::Info); a plug-in registered as "decision_logs" is
// either that plug-in or a receiver of this contract, which lets a test take the records as they are.

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/plugins/logs/plugin.h"

namespace pexo::sdk {

class DecisionLogger {
 public:
  virtual ~DecisionLogger() = default;
  [[nodiscard]] virtual ostrel::Status Log(const ostrel::Context& ctx, const plugins::logs::Info& info) = 0;
};

}  // namespace pexo::sdk
