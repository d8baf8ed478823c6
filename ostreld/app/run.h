#pragma once
// The "run" command: build the process context and the application, assemble the services, start the
// optional profiling server, start every server, wait for the first termination signal, and stop in
// reverse order.

#include <string>
#include <vector>

#include "internal/core/result.h"
#include "pkg/config/config.h"

namespace ostrel::app {

struct RunOptions {
  std::string ConfigFile;
  std::vector<std::string> Bundles;
  bool Watch = false;
  std::vector<std::string> Ignore;
  bool Debug = false;
};

// Applies the command's options to a loaded configuration record.
void ConfigOverrides(const RunOptions& opts, config::Config& cfg);

// The message of a start that failed, with what to do where a listener's port was taken: "...:
// address already in use; port 9494 is held by another process: stop it, or give the server another
// port in FILE" (`config_file`). Other messages are returned unchanged.
std::string ExplainStartFailure(const std::string& message, const std::string& config_file);

// Runs the server until the process context ends. Errors are those of the start-up steps; a server
// that stops serving on its own ends the run with its error.
[[nodiscard]] Status Run(const RunOptions& opts);

}  // namespace ostrel::app
