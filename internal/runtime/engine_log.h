#pragma once
// The server's structured logger with the policy engine's plain text logger routed into it: every
// entry of the engine's process-wide text logger becomes one structured record at the same level, with
// the entry's fields and "log-source" = "pexo", and the text logger itself writes nothing.

#include <memory>

#include "logger/logger.h"

namespace ostrel::runtime {

// Builds the logger as logger::NewLogger does and installs the route; the host calls it once.
logger::Logger NewLogger(std::shared_ptr<logger::Writer> out, std::shared_ptr<logger::Writer> err,
                         const logger::Config& cfg);

// Routes the engine's text logger into `log` (replacing an earlier route).
void RouteEngineLog(const logger::Logger& log);

}  // namespace ostrel::runtime
