// The server lifecycle commands: the server runs as a container of the active configuration.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "internal/xdg/xdg.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/configgen/configgen.h"
#include "ostrel/docker/docker.h"

namespace ostrel::cmd {
namespace fs = std::filesystem;

namespace {

// How much of a dead server's log "status" shows.
constexpr int kStatusLogLines = 20;

// A start that waits gives each port this long to be served, looking this often.
constexpr auto kPortWait = std::chrono::seconds(10);
constexpr auto kWaitPoll = std::chrono::milliseconds(100);
// A server whose log level hides its listener announcements must stay up this long once every port
// answers: a server that cannot bind a port ends within moments of its start.
constexpr auto kSettle = std::chrono::seconds(2);
// The lines of a server's output searched for the cause of its end.
constexpr size_t kCauseLines = 40;

std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Arch(const std::string& platform) {
  return platform.rfind("linux/", 0) == 0 ? platform.substr(6) : platform;
}

Status removeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (::unlink(path.c_str()) != 0) return Unexpected(Wrap(Error(std::strerror(errno)), "failed to delete %s", path));
  return {};
}

void AddContainerOptions(CLI::App* app, const Tree& t, std::string& registry, std::string& image, std::string& tag,
                         std::string& platform) {
  registry = t.D("${container_registry}");
  image = t.D("${container_image}");
  tag = t.D("${container_tag}");
  platform = t.D("${container_platform}");
  app->add_option("--container-registry", registry, "container registry (host[:port]/repo)")
      ->envname("CONTAINER_REGISTRY")
      ->capture_default_str();
  app->add_option("--container-image", image, "container image name")
      ->envname("CONTAINER_IMAGE")
      ->capture_default_str();
  app->add_option("--container-tag", tag, "container tag")->envname("CONTAINER_TAG")->capture_default_str();
  app->add_option("--container-platform", platform, "container platform")
      ->envname("CONTAINER_PLATFORM")
      ->capture_default_str();
}

void AddContainerName(CLI::App* app, const Tree& t, std::string& name) {
  name = t.D("${container_name}");
  app->add_option("--container-name", name, "container name")->envname("CONTAINER_NAME")->capture_default_str();
}

void AddStartRunOptions(CLI::App* app, const Tree& t, StartRunCmd& s) {
  AddContainerOptions(app, t, s.ContainerRegistry, s.ContainerImage, s.ContainerTag, s.ContainerPlatform);
  AddContainerName(app, t, s.ContainerName);
  app->add_option("--hostname", s.ContainerHostname, "hostname for docker to set")->envname("CONTAINER_HOSTNAME");
  app->add_option("-e,--env", s.Env, "additional environment variable names to be passed to container");
  app->add_option("--container-version", s.ContainerVersion)->envname("CONTAINER_VERSION")->group("");
}

struct RestartCmd : StartRunCmd {
  bool Wait = false;
  Status Run() {
    StopCmd stop;
    stop.ContainerName = ContainerName;
    stop.Wait = true;
    OSTREL_RETURN_IF_ERROR(stop.Run());
    StartCmd start;
    static_cast<StartRunCmd&>(start) = *this;
    start.Wait = Wait;
    return start.Run();
  }
};

struct RunCmd : StartRunCmd {
  Status Run() {
    OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
    return run(c, Mode::kForeground);
  }
};

struct ImageCmd {
  std::string ContainerRegistry, ContainerImage, ContainerTag, ContainerPlatform, ContainerVersion;
};

struct InstallCmd : ImageCmd {
  Status Run() {
    std::string tag = cc::ContainerVersionTag(ContainerVersion, ContainerTag);
    OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
    if (c->CheckRunStatus(cc::ContainerName(c->Active.Config), cc::RunState::kRunning))
      return Unexpected(cc::ErrIsRunning());
    std::string image = cc::Container(ContainerRegistry, ContainerImage, tag);
    cc::ConMsg::Con().Info().Msg(">>> installing %s (%s)...", image, ContainerPlatform);
    OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(cc::DockerSettings()));
    return dc->PullImage(image, ContainerPlatform);
  }
};

struct UpdateCmd : ImageCmd {
  Status Run() {
    std::string tag = cc::ContainerVersionTag(ContainerVersion, ContainerTag);
    std::string image = cc::Container(ContainerRegistry, ContainerImage, tag);
    cc::ConMsg::Con().Info().Msg(">>> updating %s (%s)...", image, ContainerPlatform);
    OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(cc::DockerSettings()));
    return dc->PullImage(image, ContainerPlatform);
  }
};

struct UninstallCmd {
  std::string ContainerRegistry, ContainerImage, ContainerTag, ContainerName, ContainerVersion;
  bool Force = false;
  Status Run() {
    // The database files and the default configuration are user data: they go only when confirmed.
    if (!Force) {
      cc::ConMsg::Con().Warn().Msg("Uninstalling removes the container image, the directory database files and %s.",
                                   xdg::JoinPath({xdg::GetOstrelCfgDir(), "config.yaml"}));
      bool answered = true;
      if (!cc::PromptYesNo("Do you want to continue?", false, &answered)) {
        // A run that cannot be asked (no input) must not pass for one that uninstalled.
        if (!answered) return Unexpected(Error("uninstall not confirmed: no answer given, use --force to uninstall"));
        cc::ConMsg::Con().Msg("Nothing was uninstalled.");
        return {};
      }
    }
    StopCmd stop;
    stop.ContainerName = ContainerName;
    stop.Wait = true;
    OSTREL_RETURN_IF_ERROR(stop.Run());
    cc::ConMsg::Con().Info().Msg(">>> uninstalling %s...",
                                 cc::Container(ContainerRegistry, ContainerImage, ContainerTag));
    std::string tag = cc::ContainerVersionTag(ContainerVersion, ContainerTag);
    OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(cc::DockerSettings()));
    OSTREL_RETURN_IF_ERROR(dc->RemoveImage(cc::Container(ContainerRegistry, ContainerImage, tag)));
    OSTREL_RETURN_IF_ERROR(removeFile(xdg::JoinPath({xdg::GetOstrelDataDir(), "directory.db"})));
    OSTREL_RETURN_IF_ERROR(removeFile(xdg::JoinPath({xdg::GetOstrelDataDir(), "directory.db.sync"})));
    return removeFile(xdg::JoinPath({xdg::GetOstrelCfgDir(), "config.yaml"}));
  }
};

struct ConsoleCmd {
  std::string ConsoleAddress = "https://localhost:8080/ui/directory";
  Status Run() { return OpenConsole(ConsoleAddress); }
};

// Whether a server configured so writes its listener announcements, which are info lines.
bool AnnouncesListeners(const config::Loader& l) {
  const std::string& text = l.Configuration.Logging.LogLevel;
  if (text.empty()) return true;  // the server's default level is info
  auto level = logger::ParseLevel(text);
  return level.has_value() && static_cast<int>(*level) <= static_cast<int>(logger::Level::kInfo);
}

Error ServerEndedError(const std::string& config, const std::string& file, int64_t code,
                       const std::deque<std::string>& last) {
  const std::string cause = ServerEndCause(std::vector<std::string>(last.begin(), last.end()), file);
  if (cause.empty()) {
    return Errorf(
        "the server of %q ended with exit code %d as it started; 'ostrel status' shows the last lines of "
        "its log",
        config, code);
  }
  return Errorf("the server of %q ended with exit code %d as it started: %s", config, code, cause);
}

// What the wait needs to know of the server it waits for.
struct WaitPlan {
  std::vector<std::string> ports;  // every port the configuration serves
  bool announces = true;           // its log level shows the listener announcements
  // Whether it loads the policy engine's plug-ins before it serves, and for how long at most
  // (max_plugin_wait_time_seconds; 0: without a time limit).
  bool plugins = false;
  int64_t plugin_wait_seconds = 0;
  std::set<std::string> held_before;  // the ports that answered before the server was started
};

WaitPlan PlanWait(const config::Loader& l, std::vector<std::string> ports) {
  WaitPlan p;
  p.ports = std::move(ports);
  p.announces = AnnouncesListeners(l);
  p.plugins = l.Configuration.APIConfig.Services.count("authorizer") > 0;
  p.plugin_wait_seconds = std::max<int64_t>(0, l.Configuration.PEXO.MaxPluginWaitTimeSeconds);
  return p;
}

// How long a start waits for a server whose plug-ins may take as long as they need.
constexpr auto kUnboundedPluginWait = std::chrono::minutes(2);

std::chrono::steady_clock::duration PluginWait(int64_t seconds) {
  if (seconds <= 0) return kUnboundedPluginWait;
  return std::chrono::seconds(seconds);
}

// The wait for the plug-ins that a line of the server's log says began: its bound in seconds (0:
// none), or nullopt for any other line.
std::optional<int64_t> PluginWaitLine(std::string_view line) {
  static const RE2 re(R"(waiting (?:up to ([0-9]+) s )?for the plug-ins to be ready)");
  std::string seconds;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &seconds)) return std::nullopt;
  return seconds.empty() ? 0 : std::stoll(seconds);
}

std::string ErrorRecordText(const std::string& line);

// The last record of level error or worse among `lines`, as "message: error"; empty when none.
std::string LastErrorRecord(const std::deque<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (std::string text = ErrorRecordText(*it); !text.empty()) return text;
  }
  return "";
}

// Waits until the server in the container `name` serves every port: the port answers on the loopback
// address and the server's own log announces its listener there. Where the log level hides the
// announcements, the server must stay up for kSettle once every port answers (and as long as its
// plug-ins may take to be ready, when it loads them). A server that ends fails the wait at once, with
// the cause its log gives. Each port gets kPortWait, counted from the last port that came up; a server
// that says it waits for its plug-ins gets as long as it waits for them, and kPortWait more. A port
// that answers but is not the server's is told apart by whether it answered before the server started.
Status WaitForServer(docker::DockerClient& dc, const std::string& name, const std::string& config,
                     const std::string& file, const WaitPlan& plan) {
  using Clock = std::chrono::steady_clock;
  std::set<std::string> announced, ready;
  const auto started = Clock::now();
  auto deadline = started + kPortWait;
  std::optional<Clock::time_point> all_answered;
  std::optional<Clock::time_point> plugins_since;  // when the server said it waits for its plug-ins
  Clock::duration plugin_wait{};
  const Clock::duration settle =
      kSettle + (!plan.announces && plan.plugins ? PluginWait(plan.plugin_wait_seconds) : Clock::duration{});
  std::deque<std::string> last;
  while (true) {
    last.clear();
    std::optional<int64_t> plugin_line;
    OSTREL_ASSIGN_OR_RETURN(auto seen, dc.Observe(name, [&](std::string_view line) {
      if (std::string port = AnnouncedPort(line); !port.empty()) announced.insert(port);
      if (auto w = PluginWaitLine(line)) plugin_line = w;
      last.emplace_back(line);
      if (last.size() > kCauseLines) last.pop_front();
    }));
    if (!seen)
      return Unexpected(Errorf("the server of %q is gone: its container %s was removed as it started", config, name));
    if (!seen->Running) return Unexpected(ServerEndedError(config, file, seen->ExitCode, last));
    const auto now = Clock::now();
    if (plugin_line && !plugins_since) {
      plugins_since = now;
      plugin_wait = PluginWait(*plugin_line);
      deadline = std::max(deadline, now + plugin_wait + kPortWait);
    }
    bool progress = false;
    for (const std::string& port : plan.ports) {
      if (ready.count(port) > 0 || (plan.announces && announced.count(port) == 0)) continue;
      if (cc::PortState(cc::ProbeAddress(port)) == cc::PortStatus::kOpened) {
        ready.insert(port);
        progress = true;
      }
    }
    if (ready.size() == plan.ports.size()) {
      // With no port to see it serve, the server must at least stay up a moment: a configuration
      // that the server refuses ends it within moments of its start.
      if (plan.announces && !plan.ports.empty()) return {};
      if (!all_answered) all_answered = now;
      if (now - *all_answered >= (plan.ports.empty() ? kSettle : settle)) return {};
    } else if (progress) {
      deadline = std::max(deadline, now + kPortWait);
    } else if (now >= deadline) {
      const std::string waited =
          cc::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - started));
      const std::string error = LastErrorRecord(last);
      const std::string logged = error.empty() ? "" : Format("; the last error it logged: %s", error);
      for (const std::string& port : plan.ports) {
        if (ready.count(port) > 0) continue;
        const std::string addr = cc::ProbeAddress(port);
        if (plan.held_before.count(port) > 0) {
          return Unexpected(
              Errorf("port %s is held by another process: %s answered before the server of %q started, which has "
                     "not announced a listener there within %s; stop that process, or give the server another "
                     "port in %s",
                     port, addr, config, waited, file));
        }
        if (plugins_since) {
          return Unexpected(
              Errorf("the server of %q is still starting after %s: it has waited %s for its plug-ins to be ready "
                     "and does not serve port %s yet%s; 'ostrel status' shows its log",
                     config, waited,
                     cc::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *plugins_since)),
                     port, logged));
        }
        if (cc::PortState(addr) == cc::PortStatus::kOpened) {
          return Unexpected(
              Errorf("the server of %q is still starting after %s: %s answers, but the server has not announced "
                     "its listener on port %s yet%s; 'ostrel status' shows its log",
                     config, waited, addr, port, logged));
        }
        return Unexpected(Errorf("%s closed: the server of %q runs but has not opened port %s within %s%s", addr,
                                 config, port, waited, logged));
      }
    }
    if (cc::ProcessContext().Done())
      return Unexpected(Errorf("interrupted while waiting for the server of %q", config));
    std::this_thread::sleep_for(kWaitPoll);
  }
}

}  // namespace

std::string AnnouncedPort(std::string_view line) {
  static const RE2 re(R"((?:gRPC|HTTP) on (?:https?://)?(?:\[[^\]]*\]|[^\s/\[\]]*):([0-9]+) serves )");
  std::string port;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &port)) return "";
  return port;
}

namespace {

// The text of a log record of level error or worse, as a JSON line ("message: error") or a console
// line; empty for any other line.
std::string ErrorRecordText(const std::string& line) {
  static const RE2 console(R"(^\S+ (?:ERR|FTL|PNC) (.+)$)");
  std::string text;
  if (RE2::FullMatch(line, console, &text)) return text;
  if (line.empty() || line.front() != '{') return "";
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return "";
  const std::string level = j.value("level", "");
  if (level != "error" && level != "fatal" && level != "panic") return "";
  text = j.value("message", "");
  if (j.contains("error") && j["error"].is_string()) text += (text.empty() ? "" : ": ") + j["error"].get<std::string>();
  return text;
}

}  // namespace

std::string ServerEndCause(const std::vector<std::string>& lines, const std::string& config_file) {
  // The server's last words: the plain line it writes as it gives up ("2006/01/02 15:04:05 <error>"),
  // else its last record of level error or worse, as a JSON line or a console line.
  static const RE2 fatal(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.+)$)");
  std::string cause, error_record;
  for (auto it = lines.rbegin(); it != lines.rend() && cause.empty(); ++it) {
    if (!RE2::FullMatch(*it, fatal, &cause) && error_record.empty()) error_record = ErrorRecordText(*it);
  }
  if (cause.empty()) {
    cause = error_record;
  } else if (cause.find("plugins not ready") != std::string::npos) {
    // Plug-ins that were not ready in time say why only in their own records.
    error_record.clear();
    for (auto it = lines.rbegin(); it != lines.rend() && error_record.empty(); ++it) {
      if (RE2::FullMatch(*it, fatal)) continue;
      error_record = ErrorRecordText(*it);
      if (error_record.find("plugins not ready") != std::string::npos) error_record.clear();
    }
    if (!error_record.empty()) cause += "; the last error it logged: " + error_record;
  }
  if (cause.empty()) return "";
  static const RE2 in_use(R"((?i)address already in use)");
  static const RE2 address(R"((?:\[[0-9A-Fa-f:.]*\]|[0-9A-Za-z.-]+):([0-9]+))");
  std::string port;
  if (RE2::PartialMatch(cause, in_use) && RE2::PartialMatch(cause, address, &port)) {
    // The server says so itself, naming its configuration as the container sees it: the host's file
    // is the one to change.
    if (size_t said = cause.find("; port " + port + " is held by another process"); said != std::string::npos) {
      cause.erase(said);
    }
    cause += Format("; port %s is held by another process: stop it, or give the server another port in %s", port,
                    config_file);
  }
  return cause;
}

Result<std::vector<std::string>> getPorts(const config::Loader& l) {
  OSTREL_ASSIGN_OR_RETURN(auto ports, configgen::GetPorts(l));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : ports) {
    // Published on the loopback address only: the generated configuration lets anonymous callers
    // write, so the server is reachable from this machine alone unless the user publishes it.
    if (seen.insert(p).second) out.push_back(Format("127.0.0.1:%s:%s/tcp", p, p));
  }
  return out;
}

namespace {

// Whether the clean path `path` is `dir` or lies below it.
bool Within(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return path.rfind('/', 0) == 0;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The folders a volume must not hide: the system's own folders and those the container is made of
// (the server's program in /app, its configuration in /config, its home with the policy store).
bool ContainerFolder(const std::string& dir) {
  static const char* const kSystem[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/proc", "/run",  "/sbin", "/sys", "/tmp", "/usr",   "/var"};
  if (dir == "/") return true;
  for (const char* d : kSystem) {
    if (dir == d) return true;
  }
  for (const char* d : {"/app", "/config", "/root/.policy"}) {
    if (Within(d, dir)) return true;
  }
  return false;
}

struct Bind {
  std::string host, target;
  bool read_only = false;
};

Bind ParseBind(const std::string& spec) {
  Bind b;
  const size_t first = spec.find(':');
  if (first == std::string::npos) return b;
  const size_t second = spec.find(':', first + 1);
  b.host = xdg::CleanPath(spec.substr(0, first));
  b.target =
      ostrel::CleanPath(spec.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  b.read_only = second != std::string::npos && spec.substr(second + 1) == "ro";
  return b;
}

// `text` with its ${NAME} references replaced from the container's environment `env`, as the server
// in the container replaces them; the name of a reference the environment does not set, as an error.
Result<std::string> ContainerSubstitute(const std::string& text, const std::vector<std::string>& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("${", i);
    const size_t close = open == std::string::npos ? open : text.find_first_of("}\n", open + 2);
    if (close == std::string::npos || text[close] != '}') {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::string name = text.substr(open + 2, close - open - 2);
    if (!name.empty()) {
      auto e = std::find_if(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
      if (e == env.end()) return Unexpected(Error(name));
      out += e->substr(name.size() + 1);
    }
    i = close + 1;
  }
  return out;
}

Error DatabasePathError(const std::string& text, const std::string& file, const std::string& why) {
  return Errorf(
      "directory.db_path %q%s %s; keep the database in the data folder as '${OSTREL_DB_DIR}/NAME.db' (%s on this "
      "machine, or a folder below it), or at an absolute path of this machine",
      text, file.empty() ? "" : " in " + file, why, xdg::GetOstrelDataDir());
}

// What becomes of a database the server keeps in its container.
constexpr std::string_view kLost = "the database would go with the server's container at the next stop";

// Adds to `binds` the volume that keeps the database `l` names, where the server in its container
// looks for it: the data folder at /db for a path below it written with ${OSTREL_DB_DIR}, an absolute
// path's own folder at the same path. A path the server would resolve to a place no volume holds
// (relative, built from a variable the container sets otherwise, in one of the container's own
// folders) is refused, before anything starts.
Status AddDatabaseVolume(const config::Loader& l, const std::string& config_file, std::vector<std::string>* binds) {
  const std::string host = xdg::CleanPath(l.Configuration.Edge.DBPath);
  std::string text = l.Configuration.Edge.DBPath;
  if (!config_file.empty()) {
    if (auto raw = configgen::RawSetting(config_file, {"directory", "db_path"})) text = *raw;
  }
  if (host.empty() || host[0] != '/') {
    return Unexpected(DatabasePathError(
        text, config_file, Format("is a relative path, which the server reads in its container's folder: %s", kLost)));
  }
  std::vector<Bind> parsed;
  for (const auto& b : *binds) parsed.push_back(ParseBind(b));
  auto target_taken = [&](const std::string& target, const std::string& source) -> const Bind* {
    for (const Bind& b : parsed) {
      if (b.target == target && b.host != source) return &b;
    }
    return nullptr;
  };
  auto add = [&](const std::string& source, const std::string& target) {
    for (const Bind& b : parsed) {
      if (b.target == target && b.host == source) return;
    }
    binds->push_back(source + ":" + target);
    parsed.push_back(ParseBind(binds->back()));
  };
  const std::string data = xdg::CleanPath(xdg::GetOstrelDataDir());
  if (text.find("${OSTREL_DB_DIR}") != std::string::npos) {
    if (const Bind* b = target_taken("/db", data)) {
      return Unexpected(DatabasePathError(
          text, config_file,
          Format("uses ${OSTREL_DB_DIR}, whose volume /db the server's container mounts from %s", b->host)));
    }
    add(data, "/db");
  }
  auto seen = ContainerSubstitute(text, getEnvFromVolumes(*binds));
  if (!seen) {
    return Unexpected(
        DatabasePathError(text, config_file,
                          Format("uses ${%s}, which the server's container sets to a folder of its own: %s",
                                 seen.error().message(), kLost)));
  }
  const std::string inside = ostrel::CleanPath(*seen);
  if (inside.empty() || inside[0] != '/') {
    return Unexpected(
        DatabasePathError(text, config_file, Format("is a relative path in the server's container: %s", kLost)));
  }
  // The volume the server's path falls in, the innermost one.
  const Bind* holder = nullptr;
  for (const Bind& b : parsed) {
    if (Within(inside, b.target) && (holder == nullptr || b.target.size() > holder->target.size())) holder = &b;
  }
  if (holder != nullptr) {
    const std::string rest = inside.substr(holder->target == "/" ? 0 : holder->target.size());
    const std::string mapped = xdg::CleanPath(holder->host + rest);
    if (holder->read_only) {
      return Unexpected(DatabasePathError(text, config_file,
                                          Format("lies in %s, a volume the server may only read", holder->target)));
    }
    if (mapped != host) {
      return Unexpected(DatabasePathError(
          text, config_file,
          Format("names %s on this machine, but the server in its container would open %s, which is %s here", host,
                 inside, mapped)));
    }
    return {};
  }
  if (inside != host) {
    return Unexpected(DatabasePathError(
        text, config_file,
        Format("names %s on this machine, but the server in its container would open %s, on no volume: %s", host,
               inside, kLost)));
  }
  const std::string dir = Dir(host);
  if (ContainerFolder(dir)) {
    return Unexpected(DatabasePathError(text, config_file,
                                        Format("lies in %s, a folder of the server's container itself, which no "
                                               "volume may hide",
                                               dir)));
  }
  if (const Bind* b = target_taken(dir, dir)) {
    return Unexpected(DatabasePathError(text, config_file,
                                        Format("lies in %s, where the server's container mounts %s", dir, b->host)));
  }
  add(dir, dir);
  return {};
}

}  // namespace

Result<std::vector<std::string>> getVolumes(const config::Loader& l, const std::string& config_file) {
  OSTREL_ASSIGN_OR_RETURN(auto paths, configgen::GetPaths(l));
  std::vector<std::string> out;
  out.push_back(xdg::GetOstrelCfgDir() + ":/config:ro");
  if (!l.Configuration.PEXO.LocalBundles.LocalPolicyImage.empty()) {
    if (std::string root = docker::PolicyRoot(cc::DockerSettings()); !root.empty())
      out.push_back(root + ":/root/.policy:ro");
  }
  // The database's volume is placed where the server looks for it (AddDatabaseVolume); every other
  // file's folder is mounted at "/" and its last element.
  const std::string& db = l.Configuration.Edge.DBPath;
  std::set<std::string> dirs;
  for (const auto& p : paths) {
    if (p == db) continue;
    std::string d = Dir(p);
    if (dirs.insert(d).second) out.push_back(d + ":/" + LastElement(d));
  }
  if (!db.empty()) OSTREL_RETURN_IF_ERROR(AddDatabaseVolume(l, config_file, &out));
  return out;
}

std::vector<std::string> getEnvFromVolumes(const std::vector<std::string>& binds) {
  // Each variable names the container path of the mount made from its own directory; the host path's
  // text is never searched for the names, so a home folder called "db" changes nothing. The first
  // mount of a directory names it.
  std::vector<std::string> out;
  std::string cfg = xdg::CleanPath(xdg::GetOstrelCfgDir());
  std::string certs = xdg::CleanPath(xdg::GetOstrelCertsDir());
  std::string db = xdg::CleanPath(xdg::GetOstrelDataDir());
  std::string decisions = xdg::CleanPath(xdg::GetOstrelDecisionsDir());
  std::set<std::string> named;
  for (const auto& spec : binds) {
    const Bind b = ParseBind(spec);
    if (b.target.empty()) continue;
    std::string name;
    if (b.host == certs) {
      name = "OSTREL_CERTS_DIR";
    } else if (b.host == db) {
      name = "OSTREL_DB_DIR";
    } else if (b.host == cfg) {
      name = "OSTREL_CFG_DIR";
    } else if (b.host == decisions) {
      name = "OSTREL_DECISIONS_DIR";
    }
    if (!name.empty() && named.insert(name).second) out.push_back(name + "=" + b.target);
  }
  return out;
}

std::string ConsoleURL(std::string address) {
  constexpr std::string_view kPath = "/ui/directory";
  if (address.size() < kPath.size() || address.compare(address.size() - kPath.size(), kPath.size(), kPath) != 0) {
    address += kPath;
  }
  // A scheme only when the address has none: "http://host" stays plain HTTP.
  if (address.find("://") == std::string::npos) address = "https://" + address;
  return address;
}

Status OpenBrowser(const std::string& url) {
  std::string opener = cc::Env("BROWSER").value_or("xdg-open");
  // The opener's complaints go to a file of their own: without a browser, xdg-open tries one after
  // the other and says so for each; its last word is the reason told.
  char tmpl[] = "/tmp/ostrel-browser-XXXXXX";
  const int err_fd = ::mkstemp(tmpl);
  if (err_fd >= 0) ::unlink(tmpl);
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execlp(opener.c_str(), opener.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    if (err_fd >= 0) ::close(err_fd);
    return Unexpected(Errorf("failed to open %s: %s", url, std::strerror(errno)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string said;
  if (err_fd >= 0) {
    char buf[4096];
    ssize_t n = ::pread(err_fd, buf, sizeof buf, 0);
    if (n > 0) said.assign(buf, static_cast<size_t>(n));
    ::close(err_fd);
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (size_t nl = said.rfind('\n'); nl != std::string::npos) said = said.substr(nl + 1);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    return Unexpected(Errorf("exec: %q: executable file not found in $PATH", opener));
  }
  return Unexpected(said.empty() ? Errorf("%s %s: exit status %d", opener, url, WEXITSTATUS(status)) : Error(said));
}

Status OpenConsole(const std::string& address) {
  const std::string url = ConsoleURL(address);
  // The browser decides whether it trusts the development CA; where ostrel cannot add it to the trust
  // store, the user is told which CA to trust, before a certificate error greets them.
  if (url.rfind("https://", 0) == 0 && !GetTrustStore().Supported()) {
    std::string ca;
    if (auto c = cc::GetConfig(); c && !(*c)->Active.ConfigFile.empty()) {
      if (auto cur = configgen::GetConfig((*c)->Active.ConfigFile); cur.ok()) {
        const auto& services = cur.loader->Configuration.APIConfig.Services;
        if (auto it = services.find("console"); it != services.end()) ca = it->second.Gateway.Certs.CA;
      }
    }
    if (ca.empty()) ca = xdg::JoinPath({xdg::GetOstrelCertsDir(), "gateway-ca.crt"});
    if (struct stat st{}; ::stat(ca.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      cc::ConMsg::Con().Msg(
          Format("The console's certificate is signed by the development CA %s; a browser that does "
                 "not trust it shows a certificate error: 'ostrel certs trust' shows how to trust it.",
                 ca));
    }
  }
  // Where no browser can be opened, the address is the answer.
  if (Status st = OpenBrowser(url); !st) {
    cc::ConMsg::Con().Warn().Msg("No browser could be opened (%s); the console is at:", st.error().message());
    std::cout << url << "\n";
  }
  return {};
}

// The active configuration file is missing. With no configuration at all the way on is to make one;
// when configurations exist (a new one is not active until "config use"), the error names them and the
// command that activates one.
Error MissingConfigError(const std::string& file) {
  const std::string dir = Dir(xdg::CleanPath(file));
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".yaml" && cc::ValidConfigName(p.stem().string())) names.push_back(p.stem().string());
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) return Errorf("%s does not exist, please run 'ostrel config new'", xdg::CleanPath(file));
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return Errorf("%s does not exist; existing configurations: %s; activate one with 'ostrel config use NAME'",
                xdg::CleanPath(file), list);
}

Status StartRunCmd::run(cc::Config* c, Mode mode) {
  if (c->CheckRunStatus(ContainerName, cc::RunState::kRunning)) return Unexpected(cc::ErrIsRunning());
  std::string file = c->Active.ConfigFile;
  {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return Unexpected(MissingConfigError(file));
  }
  OSTREL_ASSIGN_OR_RETURN(config::Loader l, config::LoadConfiguration(file));
  c->Running.Config = c->Active.Config;
  c->Running.ConfigFile = c->Active.ConfigFile;
  c->Running.ContainerName = cc::ContainerName(c->Active.ConfigFile);
  if (l.HasOstrelDir) {
    cc::ConMsg::Con().Warn().Msg("This configuration file still uses OSTREL_DIR environment variable.");
    cc::ConMsg::Con().Msg("Please change to using the new OSTREL_DB_DIR and OSTREL_CERTS_DIR environment variables.");
  }
  configgen::Generator gen;
  gen.WithConfigName(LastElement(file));
  OSTREL_RETURN_IF_ERROR(gen.CreateCertsDir());
  OSTREL_RETURN_IF_ERROR(gen.CreateDataDir());
  OSTREL_ASSIGN_OR_RETURN(auto ports, getPorts(l));
  OSTREL_ASSIGN_OR_RETURN(auto volumes, getVolumes(l, file));
  cc::ConMsg::Con().Info().Msg(">>> starting ostrel %q...", c->Running.Config);
  OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(cc::DockerSettings()));
  std::string image = cc::Container(ContainerRegistry, ContainerImage, ContainerTag);
  if (!dc->ImageExists(image)) OSTREL_RETURN_IF_ERROR(dc->PullImage(image, ContainerPlatform));
  std::vector<docker::Option> opts = {
      docker::WithContainerImage(image),
      docker::WithContainerPlatform("linux", Arch(ContainerPlatform)),
      docker::WithContainerName(ContainerName),
      docker::WithContainerHostname(ContainerHostname),
      docker::WithWorkingDir("/app"),
      docker::WithEntrypoint({"./ostreld"}),
      docker::WithCmd({"run", "--config-file", "/config/" + LastElement(file)}),
      docker::WithEnvs(getEnvFromVolumes(volumes)),
      docker::WithEnvs(Env),
      docker::WithPorts(ports),
      docker::WithVolumes(volumes),
  };
  // A detached server's container stays when the server ends by itself, so that "status" can tell
  // how it ended; "stop" removes it, and a dead one of the same name goes before the next start. A
  // foreground run is removed when it returns.
  if (mode == Mode::kForeground) opts.insert(opts.begin() + 7, docker::WithAutoRemove());
  OSTREL_RETURN_IF_ERROR(dc->RemoveEnded(ContainerName));
  if (mode == Mode::kForeground) {
    OSTREL_ASSIGN_OR_RETURN(int64_t code, dc->Run(opts));
    cc::ConMsg::Con().Msg("");
    OSTREL_RETURN_IF_ERROR(c->SaveContextConfig("ostrel.json"));
    // A server that ended with a failure fails the command.
    if (code != 0) return Unexpected(Errorf("ostreld exited with code %d", code));
    return {};
  }
  OSTREL_RETURN_IF_ERROR(dc->Start(opts));
  cc::ConMsg::Con().Msg("");
  OSTREL_RETURN_IF_ERROR(c->SaveContextConfig("ostrel.json"));
  return {};
}

Status StartCmd::Run() {
  OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
  // The ports that answer before the server starts are another process's: the wait tells them apart.
  std::set<std::string> held_before;
  if (Wait) {
    if (auto cur = configgen::GetConfig(c->Active.ConfigFile); cur.ok()) {
      if (auto ports = configgen::GetPorts(*cur.loader)) {
        for (const auto& p : *ports) {
          if (cc::PortState(cc::ProbeAddress(p)) == cc::PortStatus::kOpened) held_before.insert(p);
        }
      }
    }
  }
  OSTREL_RETURN_IF_ERROR(run(c, Mode::kDetached));
  if (!Wait) return {};
  auto cur = configgen::GetConfig(c->Active.ConfigFile);
  if (!cur.ok()) return Unexpected(*cur.err);
  OSTREL_ASSIGN_OR_RETURN(auto ports, configgen::GetPorts(*cur.loader));
  OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(cc::DockerSettings()));
  WaitPlan plan = PlanWait(*cur.loader, std::move(ports));
  plan.held_before = std::move(held_before);
  return WaitForServer(*dc, ContainerName, c->Running.Config, c->Running.ConfigFile, plan);
}

Status StopCmd::Run() {
  OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(cc::DockerSettings()));
  OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
  c->Defaults.NoCheck = false;
  cc::SetNoCheckFlag(false);
  std::string name = ContainerName.empty() ? cc::ContainerName(c->Active.ConfigFile) : ContainerName;
  // A server that ended by itself leaves its container; stopping it only clears that away.
  if (c->CheckRunStatus(ContainerName, cc::RunState::kNotRunning)) return dc->RemoveEnded(name);
  cc::ConMsg::Con().Info().Msg(">>> stopping ostrel %q...", c->Running.Config);
  OSTREL_RETURN_IF_ERROR(dc->Stop(name));
  // The ports to wait for are those of the configuration the record names as running; a container
  // started outside this record has none known.
  if (Wait && !c->Running.ConfigFile.empty()) {
    auto cur = configgen::GetConfig(c->Running.ConfigFile);
    if (!cur.ok()) return Unexpected(*cur.err);
    OSTREL_ASSIGN_OR_RETURN(auto ports, configgen::GetPorts(*cur.loader));
    OSTREL_RETURN_IF_ERROR(cc::WaitForPorts(ports, cc::PortStatus::kClosed));
  }
  c->Running = {};
  OSTREL_RETURN_IF_ERROR(c->SaveContextConfig("ostrel.json"));
  return {};
}

Status StatusCmd::Run() {
  OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
  if (c->CheckRunStatus(ContainerName, cc::RunState::kRunning)) {
    cc::ConMsg::Con().Info().Msg(">>> ostrel %q is running", c->Running.Config);
    return {};
  }
  // A server that ended by itself is a failure, told with the end of its log.
  if (!c->Defaults.NoCheck && !cc::NoCheckFlag()) {
    const std::string name = ContainerName.empty() ? cc::ContainerName(c->Active.ConfigFile) : ContainerName;
    if (auto dc = docker::New(cc::DockerSettings())) {
      if (auto ended = (*dc)->EndedContainer(name, kStatusLogLines); ended && *ended) {
        const std::string config = c->Running.Config.empty() ? name : c->Running.Config;
        cc::ConMsg::Con().Warn().Msg(">>> ostrel %q is not running: its server ended with exit code %d", config,
                                     (*ended)->ExitCode);
        std::string tail = (*ended)->Tail;
        if (!tail.empty()) {
          if (tail.back() != '\n') tail += '\n';
          cc::ConMsg::Con().Msg("the last lines of its log:");
          cc::ConMsg::Con().Msg("%s", tail);
        }
        return Unexpected(Errorf("the server of %q ended with exit code %d", config, (*ended)->ExitCode));
      }
    }
  }
  cc::ConMsg::Con().Warn().Msg(">>> ostrel is not running");
  return {};
}

void FillStartDefaults(const Tree& t, StartRunCmd& s) {
  s.ContainerRegistry = t.D("${container_registry}");
  s.ContainerImage = t.D("${container_image}");
  s.ContainerTag = t.D("${container_tag}");
  s.ContainerPlatform = t.D("${container_platform}");
  s.ContainerName = t.D("${container_name}");
}

void AddLifecycle(Tree& t) {
  {
    auto& s = t.Record<StartCmd>();
    auto* app = t.root->add_subcommand("start", "start ostrel instance (daemon mode)");
    AddStartRunOptions(app, t, s);
    app->add_flag("--wait", s.Wait, "wait for ports to be opened");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<StopCmd>();
    auto* app = t.root->add_subcommand("stop", "stop ostrel instance");
    AddContainerName(app, t, s.ContainerName);
    app->add_flag("--wait", s.Wait, "wait for ports to be closed");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<RestartCmd>();
    auto* app = t.root->add_subcommand("restart", "restart ostrel instance");
    AddStartRunOptions(app, t, s);
    app->add_flag("--wait", s.Wait, "wait for ports to be opened");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<StatusCmd>();
    auto* app = t.root->add_subcommand("status", "status of ostrel daemon process");
    AddContainerName(app, t, s.ContainerName);
    t.runners[app] = [&s] { return s.Run(); };
  }
}

void AddRun(Tree& t) {
  auto& s = t.Record<RunCmd>();
  auto* app = t.root->add_subcommand("run", "start ostrel instance (console mode)");
  AddStartRunOptions(app, t, s);
  t.runners[app] = [&s] { return s.Run(); };
}

void AddConsole(Tree& t) {
  auto& s = t.Record<ConsoleCmd>();
  auto* app = t.root->add_subcommand("console", "open ostrel console in the browser");
  app->add_option("address", s.ConsoleAddress, "gateway address of the console service")->capture_default_str();
  t.runners[app] = [&s] { return s.Run(); };
}

void AddInstall(Tree& t) {
  {
    auto& s = t.Record<InstallCmd>();
    auto* app = t.root->add_subcommand("install", "install ostrel container");
    AddContainerOptions(app, t, s.ContainerRegistry, s.ContainerImage, s.ContainerTag, s.ContainerPlatform);
    app->add_option("--container-version", s.ContainerVersion)->envname("CONTAINER_VERSION")->group("");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<UninstallCmd>();
    auto* app = t.root->add_subcommand("uninstall", "uninstall ostrel container");
    std::string platform;
    AddContainerOptions(app, t, s.ContainerRegistry, s.ContainerImage, s.ContainerTag, platform);
    // Platform is not an option of uninstall.
    app->remove_option(app->get_option("--container-platform"));
    AddContainerName(app, t, s.ContainerName);
    app->add_option("--container-version", s.ContainerVersion)->envname("CONTAINER_VERSION")->group("");
    app->add_flag("-f,--force", s.Force, "skip confirmation prompt");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<UpdateCmd>();
    auto* app = t.root->add_subcommand("update", "update ostrel container version");
    AddContainerOptions(app, t, s.ContainerRegistry, s.ContainerImage, s.ContainerTag, s.ContainerPlatform);
    app->add_option("--container-version", s.ContainerVersion)->envname("CONTAINER_VERSION")->group("");
    t.runners[app] = [&s] { return s.Run(); };
  }
}

}  // namespace ostrel::cmd
