#pragma once
// The process context: a context that ends at the first termination signal, a task group over it,
// the structured logger and the loaded configuration. Built once per process (NewCC), from two passes
// over the configuration file: the first yields the logging settings, the second the validated record
// (and missing development certificates).

#include <functional>
#include <memory>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/task_group.h"
#include "logger/logger.h"
#include "pkg/config/config.h"

namespace ostrel::cc {

struct CC {
  Context Context_;
  config::Config Config;
  logger::Logger Log;
  std::shared_ptr<TaskGroup> ErrGroup;  // no part of the server starts tasks in it
};

// Returns the process's record and a clean-up that lets a later call build anew. Concurrent first
// calls build once; every caller sees the same record or error. The record lives until the clean-up.
[[nodiscard]] Result<std::pair<CC*, std::function<void()>>> NewCC(std::shared_ptr<logger::Writer> out,
                                                                  std::shared_ptr<logger::Writer> err,
                                                                  const config::Path& path,
                                                                  config::Overrides overrides);

}  // namespace ostrel::cc
