// ostreld: the authorization server. Commands "run" and "version".
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/core/timetext.h"
#include "ostreld/app/directory.h"
#include "ostreld/app/run.h"
#include "ostreld/authorizer/host.h"
#include "ostreld/signals/signals.h"
#include "ostreld/version/cli.h"
#include "ostreld/version/version.h"

namespace {

// The plain text log's form: "2006/01/02 15:04:05 <message>".
void LogError(const std::string& message) {
  std::fprintf(stderr, "%s %s\n", ostrel::timetext::FormatLogStamp(std::time(nullptr)).c_str(), message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the signal watcher receives the termination signals.
  ostrel::signals::BlockTerminationSignals();
  ostrel::app::RegisterDirectoryServices();
  ostrel::authorizer::RegisterAuthorizerService();

  CLI::App root("", "ostreld");
  root.set_help_flag("-h,--help", "help for ostreld");
  root.require_subcommand(0, 1);  // one command at most, so that "help run" describes "run"
  ostrel::version::AddVersionFlag(root, "ostreld");
  auto* version = root.add_subcommand("version", "Print version and exit");
  version->set_help_flag("-h,--help", "help for version");
  auto* run = root.add_subcommand("run", "Start Ostrel authorization service");
  run->set_help_flag("-h,--help", "help for run");
  run->footer("Start instance of the Ostrel authorization service.");
  // "help [command]": the help text of the root or of the named command.
  auto* help = root.add_subcommand("help", "Help about any command");
  help->set_help_flag("-h,--help", "help for help");
  std::vector<std::string> help_topic;
  // A positional option, so that the words after "help" are taken as its value, not as commands.
  help->add_option("command", help_topic, "the command to describe");
  ostrel::app::RunOptions opts;
  run->add_option("-c,--config-file", opts.ConfigFile, "set path of configuration file");
  run->add_option("-b,--bundle", opts.Bundles,
                  "load paths as bundle files or root directories (can be specified more than once)")
      ->delimiter(',');
  run->add_flag("-w,--watch", opts.Watch, "if set, local changes to bundle paths trigger a reload");
  run->add_option(
         "--ignore", opts.Ignore,
         "set file and directory names to ignore during loading local bundles (e.g., '.*' excludes hidden files)")
      ->delimiter(',');
  run->add_flag("--debug", opts.Debug, "start debug service");
  // "run [args]": words that are not options are accepted and ignored; an unknown option is an error.
  std::vector<std::string> run_args;
  run->add_option("args", run_args)->group("");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    return root.exit(e);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    LogError(ostrel::version::ParseErrorMessage(root, e));
    return 1;
  }

  if (help->parsed()) {
    CLI::App* target = &root;
    for (const std::string& name : help_topic) {
      CLI::App* sub = nullptr;
      for (CLI::App* s : target->get_subcommands([](CLI::App*) { return true; })) {
        if (s->get_name() == name) sub = s;
      }
      if (sub == nullptr) {
        std::printf("Unknown help topic \"%s\".\n", name.c_str());
        target = &root;
        break;
      }
      target = sub;
    }
    // The root's own help text: App::help of the root describes the command that was given.
    std::cout << (target == &root ? root.get_formatter()->make_help(&root, "ostreld", CLI::AppFormatMode::Normal)
                                  : target->help("ostreld"));
    return 0;
  }
  if (version->parsed()) {
    std::printf("%s %s\n", "ostreld", ostrel::version::GetInfo().String().c_str());
    return 0;
  }
  if (run->parsed()) {
    if (opts.ConfigFile.empty()) {
      LogError("required flag(s) \"config-file\" not set");
      return 1;
    }
    ostrel::Status st = ostrel::app::Run(opts);
    if (!st.has_value()) {
      LogError(ostrel::app::ExplainStartFailure(st.error().message(), opts.ConfigFile));
      return 1;
    }
    return 0;
  }
  std::cout << root.help();
  return 0;
}
