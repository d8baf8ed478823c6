// The entry of the `ostrel` program: start-up, the root of the command tree, parser variables,
// verbosity, exit codes, the version check and the feature flags.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "internal/core/format.h"
#include "internal/xdg/xdg.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/docker/docker.h"
#include "ostreld/version/cli.h"
#include "ostreld/version/version.h"

namespace ostrel::cmd {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> g_flags{0};
std::atomic<bool> g_flags_set{false};

constexpr int kParseErrorCode = 80;

// Help lists the commands before the flags.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::stringstream out;
    if (app->get_name().empty() && app->get_parent() != nullptr) {
      if (app->get_group() != "Subcommands") out << app->get_group() << ':';
    }
    out << make_description(app);
    out << make_usage(app, name);
    out << make_positionals(app);
    out << make_subcommands(app, mode);
    out << make_groups(app, mode);
    out << '\n' << make_footer(app);
    return out.str();
  }
};

int exitErr(const Error& err) {
  std::cerr << err.message() << "\n";
  return 1;
}

Result<bool> checkDBFiles(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  if (xdg::CleanPath(path) == xdg::CleanPath(xdg::GetOstrelDataDir())) return false;
  fs::directory_iterator it(path, ec);
  if (ec) return Unexpected(Errorf("open %s: %s", path, ec.message()));
  return it != fs::directory_iterator();
}

Status checkVersion(cc::Config* c) {
  std::string tag = cc::ContainerTag();
  if (tag == "latest") return {};
  OSTREL_ASSIGN_OR_RETURN(cc::SemVer self, cc::ParseSemVer(version::GetInfo().Version));
  if (!self.Pre.empty()) return {};
  OSTREL_ASSIGN_OR_RETURN(cc::SemVer want, cc::ParseSemVer(tag));
  if (self.Major == want.Major && self.Minor == want.Minor && self.Patch == want.Patch) return {};
  cc::ConMsg::Con().Warn().Msg(
      "The default container tag configuration setting (%s), is different from the current ostrel version (%v).",
      c->Defaults.ContainerTag, version::GetInfo().Version);
  if (cc::PromptYesNo("Do you want to update the configuration setting?", false)) {
    c->Defaults.ContainerTag = version::GetInfo().Version;
    return c->SaveContextConfig("ostrel.json");
  }
  return {};
}

// The selected command: the last parsed node on the path from the root.
CLI::App* Selected(CLI::App* root) {
  CLI::App* sel = root;
  while (true) {
    CLI::App* next = nullptr;
    for (CLI::App* s : sel->get_subcommands()) next = s;
    if (next == nullptr) return sel;
    sel = next;
  }
}

struct VersionCmd {
  bool Container = false;
  std::string ContainerRegistry, ContainerImage, ContainerTag, ContainerPlatform, ContainerVersion;

  Status Run() {
    std::string tag = cc::ContainerVersionTag(ContainerVersion, ContainerTag);
    // The version line is the command's answer, so it goes to standard output as "--version" does.
    cc::ConMsg::Out().Info().Msg("%s %s", "ostrel", version::GetInfo().String());
    if (!Container) return {};
    OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(cc::DockerSettings()));
    std::string image = cc::Container(ContainerRegistry, ContainerImage, tag);
    if (dc->ImageExists(image)) {
      std::string arch = ContainerPlatform.rfind("linux/", 0) == 0 ? ContainerPlatform.substr(6) : ContainerPlatform;
      OSTREL_ASSIGN_OR_RETURN(
          int64_t code,
          dc->Run({docker::WithContainerImage(image), docker::WithEntrypoint({"/app/ostreld", "version"}),
                   docker::WithContainerPlatform("linux", arch), docker::WithContainerName("ostreld-version")}));
      std::cout << "\n";
      if (code != 0) return Unexpected(Errorf("ostreld version exited with code %d", code));
      return {};
    }
    cc::ConMsg::Con().Warn().Msg("!!! container image %q does not exist locally", image);
    cc::ConMsg::Con().Msg("!!! run 'ostrel install' to download");
    return {};
  }
};

void AddVersion(Tree& t) {
  auto& v = t.Record<VersionCmd>();
  auto* app = t.root->add_subcommand("version", "version information");
  app->add_flag("-c,--container", v.Container, "display ostreld container version");
  v.ContainerRegistry = t.D("${container_registry}");
  v.ContainerImage = t.D("${container_image}");
  v.ContainerTag = t.D("${container_tag}");
  v.ContainerPlatform = t.D("${container_platform}");
  app->add_option("--container-registry", v.ContainerRegistry, "container registry (host[:port]/repo)")
      ->envname("CONTAINER_REGISTRY")
      ->capture_default_str();
  app->add_option("--container-image", v.ContainerImage, "container image name")
      ->envname("CONTAINER_IMAGE")
      ->capture_default_str();
  app->add_option("--container-tag", v.ContainerTag, "container tag")->envname("CONTAINER_TAG")->capture_default_str();
  app->add_option("--container-platform", v.ContainerPlatform, "container platform")
      ->envname("CONTAINER_PLATFORM")
      ->capture_default_str();
  app->add_option("--container-version", v.ContainerVersion)->envname("CONTAINER_VERSION")->group("");
  t.runners[app] = [&v] { return v.Run(); };
}

// Watches the termination signals and cancels the process context at the first one.
void WatchSignals(std::function<void()> cancel) {
  std::thread([cancel = std::move(cancel)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (sigwait(&set, &sig) == 0) cancel();
    // A second signal ends the process at once.
    if (sigwait(&set, &sig) == 0) ::_exit(1);
  }).detach();
}

}  // namespace

logger::Level logLevel(int count) {
  switch (count) {
    case 1:
      return logger::Level::kInfo;
    case 2:
      return logger::Level::kWarn;
    case 3:
      return logger::Level::kError;
    case 4:
      return logger::Level::kDebug;
    case 5:
      return logger::Level::kTrace;
    default:
      return logger::Level::kDisabled;
  }
}

void Init() {
  if (g_flags_set.exchange(true)) return;
  unsigned value = 0;
  if (auto v = cc::Env("OSTREL_FFLAG")) {
    const std::string& s = *v;
    bool ok = !s.empty() && s.size() <= 3;
    for (char c : s) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (ok && std::stoul(s) <= 255) value = static_cast<unsigned>(std::stoul(s));
  }
  g_flags = value;
}

bool Enabled(FFlag f) { return (g_flags.load() & static_cast<unsigned>(f)) != 0; }
void ResetFlagsForTesting() {
  g_flags_set = false;
  g_flags = 0;
}

std::string Expand(const Vars& vars, const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("${", pos);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    out += text.substr(pos, open - pos);
    std::string name = text.substr(open + 2, close - open - 2);
    auto it = vars.find(name);
    out += it == vars.end() ? text.substr(open, close - open + 1) : it->second;
    pos = close + 1;
  }
  out += text.substr(pos);
  return out;
}

Vars ParserVars(const cc::Config& c, const std::string& cwd) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return Vars{
      {"ostrel_dir", cc::GetOstrelDir()},
      {"ostrel_certs_dir", xdg::GetOstrelCertsDir()},
      {"ostrel_cfg_dir", xdg::GetOstrelCfgDir()},
      {"ostrel_db_dir", xdg::GetOstrelDataDir()},
      {"ostrel_decisions_dir", xdg::GetOstrelDecisionsDir()},
      {"ostrel_tmpl_dir", cc::GetOstrelTemplateDir()},
      {"ostrel_tmpl_url", cc::GetOstrelTemplateURL()},
      {"container_registry", cc::ContainerRegistry()},
      {"container_image", cc::ContainerImage()},
      {"container_tag", cc::ContainerTag()},
      {"container_platform", cc::ContainerPlatform()},
      {"container_name", cc::ContainerName(c.Active.ConfigFile)},
      {"directory_svc", cc::DirectorySvc()},
      {"directory_svc_http", cc::DirectorySvcHttp()},
      {"directory_key", cc::DirectoryKey()},
      {"directory_token", cc::DirectoryToken()},
      {"authorizer_svc", cc::AuthorizerSvc()},
      {"authorizer_svc_http", cc::AuthorizerSvcHttp()},
      {"authorizer_key", cc::AuthorizerKey()},
      {"authorizer_token", cc::AuthorizerToken()},
      {"insecure", b(cc::Insecure())},
      {"plaintext", b(cc::Plaintext())},
      {"no_check", b(cc::NoCheck())},
      {"no_color", b(cc::NoColor())},
      {"active_config", c.Active.Config},
      {"cwd", cwd},
      {"timeout", cc::FormatDuration(cc::Timeout())},
  };
}

int Run(int argc, char** argv) {
  // The process context; the signals are blocked before any thread starts so that only the
  // watcher receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  WatchSignals(cancel);
  // The feature flags, then where the client keeps its contexts.
  Init();
  std::string context_file = xdg::JoinPath({cc::GetOstrelDir(), "ostrel.json"});
  // Database files in the data location of older versions.
  auto old_db = checkDBFiles(xdg::JoinPath({cc::GetOstrelDir(), "db"}));
  if (!old_db) return exitErr(old_db.error());
  // The client configuration with its contexts.
  auto c = cc::NewConfig(ctx, false, context_file);
  if (!c) return exitErr(c.error());
  cc::Config* config = *c;
  // A default container tag that differs from this client's version.
  if (Status st = checkVersion(config); !st) return exitErr(st.error());
  // The working directory, which the defaults of some flags name; then the warning about old
  // database files.
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  if (ec) return exitErr(Wrap(Error(ec.message()), "failed to determine current working directory"));
  if (*old_db) {
    cc::ConMsg::Con().Warn().Msg("Detected directory db files in the old data location %q",
                                 xdg::JoinPath({cc::GetOstrelDir(), "db"}));
    cc::ConMsg::Con().Msg("Check the documentation on how to update your configuration:\n%s",
                          "https://docs.ostrel.dev/docs/command-line-interface/ostrel-cli/configuration");
  }

  // The parser.
  CLI::App root("Ostrel CLI", "ostrel");
  root.formatter(std::make_shared<HelpFormatter>());
  root.set_help_flag("-h,--help", "Show context-sensitive help.");
  root.require_subcommand(1);
  version::AddVersionFlag(root, "ostrel");
  Tree t;
  t.root = &root;
  t.vars = ParserVars(*config, cwd);
  // In the order help lists them.
  AddLifecycle(t);
  AddConfig(t);
  AddRun(t);
  AddTemplates(t);
  AddConsole(t);
  AddDirectory(t);
  AddAuthorizer(t);
  AddAccess(t);
  AddCerts(t);
  AddInstall(t);
  AddVersion(t);
  bool no_check = false, no_color = false;
  int verbosity = 0;
  root.add_flag("-N,--no-check", no_check, "disable local container status check")->envname("OSTREL_NO_CHECK");
  root.add_flag("--no-color", no_color, "disable colored terminal output")->envname("OSTREL_NO_COLOR");
  root.add_flag("-v,--verbosity", verbosity, "log level");

  std::vector<std::string> args;
  for (int i = argc - 1; i > 0; --i) args.push_back(argv[i]);
  if (args.empty()) args.push_back("--help");
  try {
    root.parse(args);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::CallForHelp& e) {
    std::cout << Selected(&root)->help();
    return 0;
  } catch (const CLI::CallForAllHelp& e) {
    std::cout << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const HookError& e) {
    std::cout << Selected(&root)->help();
    std::cerr << "ostrel: error: " << e.what() << "\n";
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    std::cout << Selected(&root)->help();
    std::cerr << "ostrel: error: " << version::ParseErrorMessage(root, e) << "\n";
    return kParseErrorCode;
  }

  // Logging at the verbosity asked for, the process context that carries the logger, the output and
  // check flags, and the client's folders.
  logger::Config log_cfg;
  log_cfg.Prod = false;
  log_cfg.LogLevel = logger::LevelName(logLevel(verbosity));
  log_cfg.NoColor = no_color || cc::NoColor();
  (void)log_cfg.ParseLogLevel(logger::Level::kDisabled);
  logger::Logger log = logger::NewLogger(logger::Stderr(), logger::Stderr(), log_cfg);
  logger::SetGlobalLevel(logLevel(verbosity));
  cc::SetProcessContext(logger::WithContext(ctx, log));
  if (no_color) ::setenv("OSTREL_NO_COLOR", "true", 1);
  if (no_check) cc::SetNoCheckFlag(true);
  if (Status st = cc::EnsureDirs(); !st) return exitErr(st.error());

  // The selected command runs; a command group without a command of its own prints its help.
  CLI::App* sel = Selected(&root);
  auto it = t.runners.find(sel);
  if (it == t.runners.end()) {
    std::cout << sel->help();
    return 0;
  }
  if (Status st = it->second(); !st) return exitErr(st.error());
  return 0;
}

}  // namespace ostrel::cmd
