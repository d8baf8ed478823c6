/*
 * Works out the user's home, configuration and data directories and builds the product's
 * directories on top of them. Compute hands the real environment to the resolver of the build's
 * platform; Current runs it on first use and serves the cached result, which Reload replaces. A
 * changed HOME or XDG variable therefore shows only after Reload, while the product's own
 * variables are read afresh on every call. Both resolvers compile on every system because their
 * inputs arrive as functions, but JoinPath and CleanPath follow the separator of the build.
 */
#include "internal/xdg/xdg.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "internal/xdg/xdg_internal.h"

namespace ostrel::xdg {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr char kSep = '\\';
#else
constexpr bool kWindows = false;
constexpr char kSep = '/';
#endif

std::string GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::string PasswdHome() {
#ifdef _WIN32
  return std::string();
#else
  struct passwd pw;
  struct passwd* result = nullptr;
  std::string buf(16384, '\0');
  // A missing entry is reported as success with a null result, so both are tested. The strings of
  // pw point into buf, hence the path must be copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_dir == nullptr) {
    return std::string();
  }
  return pw.pw_dir;
#endif
}

// The flag is separate because an empty home is a valid computed result and can't stand for "not
// computed yet".
struct State {
  ostrel::Mutex mu;
  bool loaded GUARDED_BY(mu) = false;
  detail::BaseDirs dirs GUARDED_BY(mu);
};

// Never deleted, so code that runs during static destruction still finds a live mutex.
State& TheState() {
  static auto* s = new State;
  return *s;
}

detail::BaseDirs Compute() {
  if (kWindows) return detail::ResolveWindows(&GetEnv, &detail::QueryKnownFolder);
  return detail::ResolveUnix(&GetEnv, PasswdHome());
}

// Computes while holding the lock, so racing first callers get one computation; Compute must not
// call back into Home, ConfigHome or DataHome. Returns a copy because Reload may overwrite dirs
// once the lock is released.
detail::BaseDirs Current() {
  State& s = TheState();
  ostrel::MutexLock lock(s.mu);
  if (!s.loaded) {
    s.dirs = Compute();
    s.loaded = true;
  }
  return s.dirs;
}

std::string ProductDir(std::string_view var, const std::string& base, std::string_view leaf) {
  std::string v = GetEnv(var);
  if (!v.empty()) return v;
  return JoinPath({base, "ostrel", leaf});
}

}  // namespace

namespace detail {

bool IsAbsPath(std::string_view path, bool windows) {
  if (!windows) return !path.empty() && path.front() == '/';
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return true;  // UNC
  // Setting bit 0x20 folds ASCII capitals to lower case ('C' 0x43 becomes 'c' 0x63). The separator
  // is required: "C:/x" passes, while the drive-relative "C:x" does not.
  return path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' && sep(path[2]);
}

std::string KnownFolderWith(const EnvFn& env, const KnownFolderFn& query, std::optional<KnownFolderId> id,
                            const std::vector<std::string>& env_vars, const std::vector<std::string>& fallbacks) {
  if (id.has_value()) {
    if (std::string p = query(*id); !p.empty()) return p;
  }
  for (const auto& name : env_vars) {
    if (std::string v = env(name); !v.empty()) return v;
  }
  for (const auto& f : fallbacks) {
    if (!f.empty()) return f;
  }
  return std::string();
}

// With an empty home, a leading "%USERPROFILE%" stays unexpanded, is not absolute and so yields
// the fallback. An accepted value without that prefix is returned as set, not cleaned.
std::string XdgPath(const EnvFn& env, std::string_view name, std::string_view fallback, std::string_view home,
                    bool windows) {
  std::string v = ExpandHome(env(name), home);
  if (!v.empty() && IsAbsPath(v, windows)) return v;
  return std::string(fallback);
}

BaseDirs ResolveWindows(const EnvFn& env, const KnownFolderFn& query) {
  BaseDirs d;
  // Home must be settled first, since the defaults and the expansion below build on it.
  d.home = KnownFolderWith(env, query, KnownFolderId::kProfile, {"USERPROFILE"}, {});
  std::string local = KnownFolderWith(env, query, KnownFolderId::kLocalAppData, {"LOCALAPPDATA"},
                                      {JoinPath({d.home, "AppData", "Local"})});
  d.data_home = XdgPath(env, "XDG_DATA_HOME", local, d.home, /*windows=*/true);
  d.config_home = XdgPath(env, "XDG_CONFIG_HOME", JoinPath({d.home, ".config"}), d.home, /*windows=*/true);
  return d;
}

BaseDirs ResolveUnix(const EnvFn& env, const std::string& passwd_home) {
  BaseDirs d;
  d.home = env("HOME");
  if (d.home.empty()) d.home = passwd_home;
  d.data_home = XdgPath(env, "XDG_DATA_HOME", JoinPath({d.home, ".local", "share"}), d.home, /*windows=*/false);
  d.config_home = XdgPath(env, "XDG_CONFIG_HOME", JoinPath({d.home, ".config"}), d.home, /*windows=*/false);
  return d;
}

}  // namespace detail

std::string Home() { return Current().home; }
std::string ConfigHome() { return Current().config_home; }
std::string DataHome() { return Current().data_home; }

// Computes before taking the lock, so readers keep getting the old directories meanwhile and then
// see all three change together.
void Reload() {
  detail::BaseDirs dirs = Compute();
  State& s = TheState();
  ostrel::MutexLock lock(s.mu);
  s.dirs = std::move(dirs);
  s.loaded = true;
}

std::string GetOstrelCfgDir() { return ProductDir("OSTREL_CFG_DIR", ConfigHome(), "cfg"); }
std::string GetOstrelCertsDir() { return ProductDir("OSTREL_CERTS_DIR", DataHome(), "certs"); }
std::string GetOstrelDataDir() { return ProductDir("OSTREL_DB_DIR", DataHome(), "db"); }
std::string GetOstrelDecisionsDir() { return ProductDir("OSTREL_DECISIONS_DIR", DataHome(), "decisions"); }

std::string KnownFolder(std::optional<KnownFolderId> id, const std::vector<std::string>& env_vars,
                        const std::vector<std::string>& fallbacks) {
  return detail::KnownFolderWith(&GetEnv, &detail::QueryKnownFolder, id, env_vars, fallbacks);
}

std::string ExpandHome(std::string_view path, std::string_view home) {
  constexpr std::string_view kProfile = "%USERPROFILE%";
  // The match is case-sensitive, and substr clamps to a shorter path instead of throwing.
  if (path.empty() || home.empty() || path.substr(0, kProfile.size()) != kProfile) return std::string(path);
  return JoinPath({home, path.substr(kProfile.size())});
}

std::string CleanPath(std::string_view path) {
  if (!kWindows) return ostrel::CleanPath(path);
  // A volume name stays in front; either slash separates, the native one joins.
  std::string volume;
  if (path.size() >= 2 && path[1] == ':') {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string out = ostrel::CleanPath(slashed);
  // "C:" leaves nothing after the volume, which cleans to "."; dropping that gives "C:" rather
  // than "C:.".
  if (!volume.empty() && out == ".") out.clear();
  std::replace(out.begin(), out.end(), '/', kSep);
  out.insert(0, volume);
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view p : parts) {
    // Skipping empty parts keeps a relative result relative: {"", ".config"} gives ".config", not
    // "/.config".
    if (p.empty()) continue;
    if (!joined.empty()) joined += kSep;
    joined += p;
  }
  // Returns before CleanPath, which would turn the empty string into ".".
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

// Built once and never freed, like the errors below, so the returned reference stays valid until
// the process ends.
const Error& ErrNotRunning() {
  static const auto* e = new Error("ostrel is not running, use 'ostrel start' or 'ostrel run' to start");
  return *e;
}

const Error& ErrIsRunning() {
  static const auto* e = new Error("ostrel is already running, use 'ostrel stop' to stop");
  return *e;
}

const Error& ErrNotConfigured() {
  static const auto* e = new Error("ostrel.config is missing or no configuration is active");
  return *e;
}

const Error& ErrTimeout() {
  static const auto* e = new Error("timeout");
  return *e;
}

}  // namespace ostrel::xdg
