#pragma once
// Per-user directories: the user's home, configuration-home and data-home directories (the XDG base
// directory variables, with the shell's known folders on Windows) and the product's directories below
// them, each overridable by its own environment variable. The base directories are computed once, on
// first use or by Reload, and read-only afterwards; every function is safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace ostrel::xdg {

// The user's home directory (may be empty when the system reports none).
std::string Home();
// The base directory for user configuration.
std::string ConfigHome();
// The base directory for user data.
std::string DataHome();

// Recomputes Home, ConfigHome and DataHome from the environment. Runs by itself on first use.
void Reload();

// The product's directories: the variable's value when it is set and not empty, used exactly as set;
// otherwise the default below the base directory, cleaned.
std::string GetOstrelCfgDir();        // "OSTREL_CFG_DIR", ConfigHome/ostrel/cfg
std::string GetOstrelCertsDir();      // "OSTREL_CERTS_DIR", DataHome/ostrel/certs
std::string GetOstrelDataDir();       // "OSTREL_DB_DIR", DataHome/ostrel/db
std::string GetOstrelDecisionsDir();  // "OSTREL_DECISIONS_DIR", DataHome/ostrel/decisions

// The shell's known folders that the base directories use.
enum class KnownFolderId { kProfile, kLocalAppData };

// The folder's path from the system's known-folder query when `id` is given (first without verifying
// that it exists, then its default path); else the first of `env_vars` that is set and not empty; else
// the first non-empty fallback; else empty. Only Windows has known folders.
std::string KnownFolder(std::optional<KnownFolderId> id, const std::vector<std::string>& env_vars,
                        const std::vector<std::string>& fallbacks);

// `path` with a leading "%USERPROFILE%" replaced by `home` (joined and cleaned); otherwise unchanged.
std::string ExpandHome(std::string_view path, std::string_view home);

// Lexical clean-up of a path: repeated separators and "." elements removed, ".." resolved, no trailing
// separator; an empty result is ".".
std::string CleanPath(std::string_view path);
// The non-empty parts joined with the system's separator and cleaned; empty when all parts are empty.
std::string JoinPath(const std::vector<std::string_view>& parts);

// The errors of the command-line client's server lifecycle.
const Error& ErrNotRunning();     // "ostrel is not running, use 'ostrel start' or 'ostrel run' to start"
const Error& ErrIsRunning();      // "ostrel is already running, use 'ostrel stop' to stop"
const Error& ErrNotConfigured();  // "ostrel.config is missing or no configuration is active"
const Error& ErrTimeout();        // "timeout"

}  // namespace ostrel::xdg
