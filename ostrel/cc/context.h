#pragma once
// The client's state between runs (the context file "ostrel.json"), the environment accessors that
// combine environment variables with the file's defaults, the naming of the server image and container,
// the per-user directory layout, console messages, waits for ports and health, the running-state check
// and the yes/no prompt.
//
// The process-wide record is set by the first NewConfig during start-up and changed afterwards only on
// the command's own thread.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/core/result.h"
#include "ostrel/docker/docker.h"

namespace ostrel::cc {

struct ActiveConfig {
  std::string Config;      // "config"
  std::string ConfigFile;  // "config_file"
};

struct RunningConfig {
  std::string Config;         // "config"
  std::string ConfigFile;     // "config_file"
  std::string ContainerName;  // "container_name"
};

struct DefaultsConfig {
  bool NoCheck = false;
  bool NoColor = false;
  std::string ContainerRegistry;
  std::string ContainerImage;
  std::string ContainerTag;
  std::string ContainerPlatform;
};

enum class RunState : int { kNotRunning = 0, kRunning = 1 };

// The context record.
struct Config {
  int Version = 1;
  ActiveConfig Active;
  RunningConfig Running;
  DefaultsConfig Defaults;

  // Writes the record to GetOstrelDir()/name (owner read and write only) and refreshes the process-wide
  // defaults.
  [[nodiscard]] Status SaveContextConfig(const std::string& name) const;
  // True when the container (name, or the active configuration's container when empty) is in `state`.
  // With no_check set in the defaults it answers false without asking the engine.
  bool CheckRunStatus(const std::string& name, RunState state) const;
  // The running server containers of this client.
  [[nodiscard]] Result<std::vector<std::string>> GetRunningContainers() const;

  // The record as the file holds it (one line, keys in order).
  std::string ToJSON() const;
  // Applies the members of `text` (keys matched without regard to case, unknown keys ignored).
  [[nodiscard]] Status FromJSON(std::string_view text);
};

// Builds the record (with the file's values when the file exists). The first call in the process makes
// it the process-wide record.
[[nodiscard]] Result<Config*> NewConfig(const Context& ctx, bool no_check, const std::string& path);
// The process-wide record or ErrNotConfigured.
[[nodiscard]] Result<Config*> GetConfig();
[[nodiscard]] Status RequireConfig();
// Forgets the process-wide record (tests).
void ResetForTesting();

// Fixed errors.
const Error& ErrIsRunning();      // "ostrel is already running, use 'ostrel stop' to stop"
const Error& ErrNotConfigured();  // "ostrel.config is missing or no configuration is active"
const Error& ErrTimeout();        // "timeout"

// Environment accessors; each reads its variable on every call, an empty variable counts as unset.
bool Insecure();
bool Plaintext();
std::chrono::nanoseconds Timeout();
bool NoCheck();
bool NoColor();
std::string DirectorySvc();
std::string DirectorySvcHttp();
std::string DirectoryKey();
std::string DirectoryToken();
std::string AuthorizerSvc();
std::string AuthorizerSvcHttp();
std::string AuthorizerKey();
std::string AuthorizerToken();
std::string GetOstrelTemplateURL();
inline constexpr std::string_view kDefaultTemplateURL =
    "https://templates.ostrel.dev/assets/templates/templates-v33.json";
inline constexpr std::string_view kLegacyTemplateURL =
    "https://templates.ostrel.dev/assets/templates/templates-v32.json";

// The environment variable when set and not empty.
std::optional<std::string> Env(const char* name);
// "1", "t", "T", "TRUE", "true", "True" and their false forms.
std::optional<bool> ParseBool(std::string_view s);
// Durations as "300ms", "1.5h", "2h45m", "-1s" or "0".
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The duration's text: "5s", "1m30s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Container naming.
inline constexpr std::string_view kDefaultRegistry = "registry.ostrel.dev/ostrel-dev";
std::string ContainerRegistry();
std::string ContainerImage();
std::string ContainerTag();
std::string ContainerPlatform();
std::string DefaultContainerTag();
std::string Container(std::string_view registry, std::string_view image, std::string_view tag);
std::string ContainerName(std::string_view config_name_or_path);
std::string ContainerVersionTag(std::string_view version, std::string_view tag);

// A parsed semantic version ("1.2.3", "v1.2", "1.2.3-rc1+b5").
struct SemVer {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre, Build;
  std::string Canonical() const;  // "major.minor.patch"
};
[[nodiscard]] Result<SemVer> ParseSemVer(std::string_view s);

// Directories.
std::string GetOstrelDir();          // "OSTREL_DIR", ConfigHome/ostrel
std::string GetOstrelTemplateDir();  // "OSTREL_TMPL_DIR", DataHome/ostrel/tmpl
[[nodiscard]] Status EnsureDirs();
// Creates `path` with its parents (owner only) unless it is a directory already.
[[nodiscard]] Status EnsureDir(const std::string& path);

// Whether colour codes may be written to standard output (fd 1) or standard error (fd 2): the stream
// is a terminal, the NO_COLOR environment variable is unset or empty, and NoColor() is false (the
// "no-color" option, "OSTREL_NO_COLOR" and the context default). Files and pipes get plain text.
bool ColorOutput(int fd);

// Console messages: progress (green), warnings (yellow), plain notes, data on standard output; coloured
// only where ColorOutput allows it.
class ConMsg {
 public:
  static ConMsg Con();
  static ConMsg Out();
  ConMsg Info() const;
  ConMsg Warn() const;
  // A message; a line break is added when missing. Without arguments the text is written unchanged.
  template <class... Args>
  void Msg(std::string_view fmt, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      Write(std::string(fmt), false);
    } else {
      Write(Format(fmt, args...), true);
    }
  }
  // Redirects Con and Out (tests); nullptr restores the process streams. `terminal`: the test streams
  // stand for a terminal (for ColorOutput).
  static void SetStreamsForTesting(std::ostream* out, std::ostream* err, bool terminal = true);

 private:
  void Write(std::string text, bool colored) const;
  bool err_ = true;
  std::string color_;
};

// Waits.
[[nodiscard]] Status Retry(std::chrono::nanoseconds limit, std::chrono::nanoseconds interval,
                           const std::function<Status()>& fn);
enum class PortStatus : int { kOpened = 0, kClosed = 1 };
std::string PortStatusText(PortStatus s);
// The address the waits probe for a port. The server listens on all interfaces, and the loopback
// address is the one that reaches such a listener on every system.
std::string ProbeAddress(std::string_view port);
PortStatus PortState(const std::string& address);
// Each port in order until it reaches `expected`, at most `limit` per port.
[[nodiscard]] Status WaitForPorts(const std::vector<std::string>& ports, PortStatus expected,
                                  std::chrono::nanoseconds limit = std::chrono::seconds(10));
// Asks the gRPC health service for `service`; true when it reported SERVING within ten seconds.
[[nodiscard]] Result<bool> ServiceHealthStatus(const Context& ctx, const client::Config& conf,
                                               const std::string& service);

// File-system tests.
[[nodiscard]] Result<bool> FileExistsEx(const std::string& path);
[[nodiscard]] Result<bool> DirExistsEx(const std::string& path);

// Asks a yes/no question on standard error and reads the answer from `in`. An interrupt of the process
// context answers no. Where the input is no terminal (a pipe that may never deliver a line), the
// answer is awaited for kPromptWait at most and then counts as none.
// `answered`, when given, is set to false when the input ended, the wait ran out or the process is
// ending before an answer came.
bool PromptYesNo(const std::string& message, bool default_yes, bool* answered = nullptr);
inline constexpr std::chrono::seconds kPromptWait{30};
// The reader PromptYesNo uses, whether it stands for a terminal, and the wait for an answer that does
// not come from a terminal (tests; a null reader restores standard input).
void SetPromptInputForTesting(std::istream* in, bool terminal = false,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// The configuration-name pattern.
inline constexpr std::string_view kConfigNamePattern = "^[a-z0-9][a-z0-9_.-]*$";
bool ValidConfigName(std::string_view name);

// The global "no-check" option: switches the running-state check off for this process.
void SetNoCheckFlag(bool on);
bool NoCheckFlag();

// The process context: ends on an interrupt or terminate signal (set by the program's entry).
const Context& ProcessContext();
void SetProcessContext(Context ctx);

// The container engine client's settings from this client: the environment as Env reads it, the
// default registry and the process context.
docker::Settings DockerSettings();

}  // namespace ostrel::cc
