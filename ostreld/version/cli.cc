/*
 * Ties the version record to a command-line parser and picks the message shown for a failed parse.
 */
#include "ostreld/version/cli.h"

#include <CLI/CLI.hpp>

#include "ostreld/version/version.h"

namespace ostrel::version {

void AddVersionFlag(CLI::App& app, const std::string& program) {
  // The lambda holds its own copy of program, so it may outlive the caller's string.
  app.set_version_flag(
      "--version", [program] { return program + " " + GetInfo().String(); }, "Print version and exit");
}

std::string ParseErrorMessage(const CLI::App& root, const CLI::ParseError& e) {
  std::vector<std::string> rest = root.remaining(/*recurse=*/true);
  if (!rest.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) return CLI::ExtrasError(rest).what();
  return e.what();
}

}  // namespace ostrel::version
