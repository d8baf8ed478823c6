#pragma once
// The command tree of the `ostrel` program and the command records that other commands run.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "logger/logger.h"
#include "ostrel/cc/context.h"
#include "pkg/config/config.h"

namespace ostrel::dsc {
struct Config;
}  // namespace ostrel::dsc

namespace ostrel::cmd {

// The parser variables that give the options their defaults.
using Vars = std::map<std::string, std::string>;
Vars ParserVars(const cc::Config& c, const std::string& cwd);
// "${name}" replaced by the variable's value (unknown names stay as written).
std::string Expand(const Vars& vars, const std::string& text);

// The parser being built: every command registers its runner.
struct Tree {
  CLI::App* root = nullptr;
  Vars vars;
  std::map<const CLI::App*, std::function<Status()>> runners;
  std::vector<std::shared_ptr<void>> records;  // keeps the command records alive

  template <class T>
  T& Record() {
    auto p = std::make_shared<T>();
    records.push_back(p);
    return *p;
  }
  std::string D(const std::string& text) const { return Expand(vars, text); }
};

// The failure of a command's own check of a value it was given (a parse hook): reported like a parse
// error, with the help and the "ostrel: error: " prefix, but with exit code 1.
class HookError : public CLI::ParseError {
 public:
  explicit HookError(const std::string& msg) : CLI::ParseError("HookError", msg, 1) {}
};

// Verbosity count to logger level.
logger::Level logLevel(int count);

// Feature flags.
enum class FFlag : unsigned { Editor = 1 };
void Init();
bool Enabled(FFlag f);
void ResetFlagsForTesting();

// The directory command group ("directory", alias "ds") and the access group ("access", alias "ac").
void AddDirectory(Tree& t);
void AddAccess(Tree& t);
// The authorizer command group ("authorizer", alias "az").
void AddAuthorizer(Tree& t);

// Where the server's AuthZEN configuration document is: at `host` (the directory gateway's address,
// with or without a scheme) when given, else at the active configuration's directory gateway; with the
// client's plain-text and insecure settings and the development CA that signed the gateway's
// certificate (the one the active configuration names, else "gateway-ca.crt" in the certificates
// directory, when that file exists). Fails when no configuration is active.
struct WellKnownLocation {
  std::string url;
  bool plaintext = false;
  bool insecure = false;
  std::string dev_ca;
};
[[nodiscard]] Result<WellKnownLocation> AccessWellKnownURL(const std::string& host = "");

// The entry: returns the exit code.
int Run(int argc, char** argv);

// ---- lifecycle commands ----

struct StartRunCmd {
  std::string ContainerRegistry, ContainerImage, ContainerTag, ContainerPlatform, ContainerName, ContainerHostname;
  std::vector<std::string> Env;
  std::string ContainerVersion;
  enum class Mode { kDetached, kForeground };
  [[nodiscard]] Status run(cc::Config* c, Mode mode);
};

struct StartCmd : StartRunCmd {
  bool Wait = false;
  [[nodiscard]] Status Run();
};

struct StopCmd {
  std::string ContainerName;
  bool Wait = false;
  [[nodiscard]] Status Run();
};

struct StatusCmd {
  std::string ContainerName;
  [[nodiscard]] Status Run();
};

// The container options for a fresh record (the parser variables' values).
void FillStartDefaults(const Tree& t, StartRunCmd& s);

// "start", "stop", "restart", "status"; "run"; "console"; "install", "uninstall", "update".
void AddLifecycle(Tree& t);
void AddRun(Tree& t);
void AddConsole(Tree& t);
void AddInstall(Tree& t);

// Host paths and ports of a configuration as the container contract needs them.
[[nodiscard]] Result<std::vector<std::string>> getPorts(const config::Loader& l);
// The database's volume is placed where the server in its container looks for the path
// `config_file` gives as directory.db_path (the loaded path itself when it is empty); a path the
// container would not keep is refused with an error that names the setting.
[[nodiscard]] Result<std::vector<std::string>> getVolumes(const config::Loader& l, const std::string& config_file = "");
std::vector<std::string> getEnvFromVolumes(const std::vector<std::string>& binds);
// Why a server ended, from the last lines of its output, for the error of a start that waited for it:
// its last error, and for a port it could not bind, that another process holds the port and where the
// port is configured (`config_file`). Empty when the lines tell nothing.
std::string ServerEndCause(const std::vector<std::string>& lines, const std::string& config_file);
// The port of the listener a line of the server's log announces once the listener is bound ("gRPC on
// ADDR serves ...", "HTTP on URL serves ..."), or empty.
std::string AnnouncedPort(std::string_view line);
// The console address made complete: a scheme when it has none, and the console's path.
std::string ConsoleURL(std::string address);
// Opens `url` in the desktop's browser ($BROWSER, else xdg-open); fails with the opener's last line of
// complaint, which is not shown otherwise.
[[nodiscard]] Status OpenBrowser(const std::string& url);
// Opens the console at `address` (made complete by ConsoleURL); for a TLS console on a system whose
// trust store ostrel does not manage, first names the development CA that signed its certificate.
// Where no browser can be opened, says why in one line and prints the address instead.
[[nodiscard]] Status OpenConsole(const std::string& address);

// ---- configuration commands ----

struct NewConfigCmd {
  std::string Name, Resource, From = "remote", Policy;
  bool Stdout = false, EdgeDirectory = false, Force = false;
  // Ends by saying how to activate the new configuration when it is not the active one (off where a
  // "config use" follows at once).
  bool ActivationHint = true;
  [[nodiscard]] Status Run();
};

struct UseConfigCmd {
  std::string Name, ConfigDir;
  [[nodiscard]] Status Run();
};

void AddConfig(Tree& t);
// Fails with "no configuration name value provided" or "configuration name is invalid, ...".
[[nodiscard]] Status CheckConfigName(const std::string& name);
// The set value shown masked.
std::string Mask(const std::string& value);

// ---- certificates ----

// Generates both certificate sets into `dir` unless a file exists (or with force); prints the table.
[[nodiscard]] Status GenerateCerts(const std::string& dir, bool force, const std::vector<std::string>& dns_names);
void AddCerts(Tree& t);

// The trust store of the current user: a platform layer.
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual bool Supported() const = 0;
  [[nodiscard]] virtual Status AddTrustedCert(const std::string& path) = 0;
  [[nodiscard]] virtual Status RemoveTrustedCert(const std::string& path, const std::string& subject_pattern) = 0;
};
// The store of this system: here none that ostrel manages (every operation is refused as unsupported).
TrustStore& GetTrustStore();
void SetTrustStoreForTesting(TrustStore* store);  // nullptr restores the system's

// Runs a program with its arguments (argv[0] looked up in PATH), its output discarded; fails when it
// cannot start or ends with a non-zero status.
using CommandRunner = std::function<Status(const std::vector<std::string>& argv)>;
[[nodiscard]] Status RunQuiet(const std::vector<std::string>& argv);
// The current user's trusted roots of the Windows certificate store ("Cert:\CurrentUser\Root"),
// changed through PowerShell: "powershell -Command <line>", else the same through "pwsh".
std::unique_ptr<TrustStore> NewPowerShellTrustStore(CommandRunner run = RunQuiet);
// `text` as a PowerShell single-quoted literal: nothing inside is expanded or run.
std::string PowerShellQuote(const std::string& text);
// Smaller keys for fast tests.
void SetCertKeyBitsForTesting(int bits);
// The period of validity of the certificates made next, in seconds since the epoch (both zero: a
// year from now, the product's).
void SetCertValidityForTesting(int64_t not_before, int64_t not_after);

// ---- directory content, as the template commands load it ----

// "delete manifest --force", "set manifest FILE" and "data import --directory DIR".
[[nodiscard]] Status DeleteManifestForced(const dsc::Config& conn);
[[nodiscard]] Status SetManifestFromFile(const dsc::Config& conn, const std::string& file);
[[nodiscard]] Status ImportDataDirectory(const dsc::Config& conn, const std::string& dir);

// ---- templates ----

void AddTemplates(Tree& t);

}  // namespace ostrel::cmd
