// ostrel-backup: writes a consistent copy of the server's database file.
//
//   ostrel-backup vorndb --db-file <file> --backup-dir <dir>
//
// Exit status: 0 on success, 1 when the copy fails, 80 for a command-line error.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "internal/core/format.h"
#include "ostrel-backup/backup.h"
#include "ostreld/version/cli.h"

namespace {

constexpr int kExitCommandLine = 80;
constexpr const char* kProgram = "ostrel-backup";

// "ostrel-backup: error: message", further lines indented under the message.
void PrintError(const std::string& message) {
  const std::string prefix = std::string(kProgram) + ": error: ";
  std::string out = prefix;
  for (char c : message) {
    out += c;
    if (c == '\n') out += std::string(prefix.size(), ' ');
  }
  std::fprintf(stderr, "%s\n", out.c_str());
}

std::string StatError(const std::string& path, int err) { return ostrel::Format("stat %s: %s", path, strerror(err)); }

// An existing file, made absolute; "-" is taken as it stands. Both are transforms, not checks: a
// check's changes to the value are thrown away, and the backup's path must be printed absolute.
CLI::Validator ExistingFile() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (value == "-") return "";
        value = ostrel::backup::ExpandPath(value);
        struct stat st;
        if (::stat(value.c_str(), &st) != 0) return StatError(value, errno);
        if (S_ISDIR(st.st_mode)) return ostrel::Format("%q exists but is a directory", value);
        return "";
      },
      "FILE");
}

CLI::Validator ExistingDir() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        value = ostrel::backup::ExpandPath(value);
        struct stat st;
        if (::stat(value.c_str(), &st) != 0) return StatError(value, errno);
        if (!S_ISDIR(st.st_mode)) return ostrel::Format("%q exists but is not a directory", value);
        return "";
      },
      "DIR");
}

}  // namespace

int main(int argc, char** argv) {
  // The first interrupt or terminate signal cancels the work; later ones have no further effect.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context::Background());
  std::thread([signals, cancel = cancel]() mutable {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) cancel();
    for (;;) sigwait(&signals, &sig);
  }).detach();

  CLI::App app("ostrel backup utility", kProgram);
  app.require_subcommand(1);
  ostrel::version::AddVersionFlag(app, kProgram);
  ostrel::backup::Plugin plugin;
  CLI::App* vorndb = app.add_subcommand("vorndb", "vorndb plugin");
  vorndb->add_option("--db-file", plugin.DBFile, "database file path")->required()->transform(ExistingFile());
  vorndb->add_option("--backup-dir", plugin.BackupDir, "backup directory path")->required()->transform(ExistingDir());
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cout << app.get_formatter()->make_help(&app, kProgram, CLI::AppFormatMode::Normal) << "\n";
    std::cout.flush();
    PrintError(ostrel::version::ParseErrorMessage(app, e));
    return kExitCommandLine;
  }

  ostrel::Status st = plugin.Run(ctx);
  if (!st) {
    PrintError(st.error().message());
    return 1;
  }
  return 0;
}
