#pragma once
// The resolution rules of the base directories over an injected environment, so that the Windows
// rules can be checked on any system.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/xdg/xdg.h"

namespace ostrel::xdg::detail {

struct BaseDirs {
  std::string home;
  std::string config_home;
  std::string data_home;
};

using EnvFn = std::function<std::string(std::string_view name)>;
// The known folder's path, or empty.
using KnownFolderFn = std::function<std::string(KnownFolderId id)>;

// KnownFolder over the given environment and folder query.
std::string KnownFolderWith(const EnvFn& env, const KnownFolderFn& query, std::optional<KnownFolderId> id,
                            const std::vector<std::string>& env_vars, const std::vector<std::string>& fallbacks);

// The variable's value after ExpandHome when that is non-empty and absolute, else `fallback`.
std::string XdgPath(const EnvFn& env, std::string_view name, std::string_view fallback, std::string_view home,
                    bool windows);

// Windows: profile and local application-data known folders, XDG_DATA_HOME and XDG_CONFIG_HOME.
BaseDirs ResolveWindows(const EnvFn& env, const KnownFolderFn& query);
// Other systems: HOME (or the password database's entry, `passwd_home`), XDG_CONFIG_HOME with
// Home/.config, XDG_DATA_HOME with Home/.local/share.
BaseDirs ResolveUnix(const EnvFn& env, const std::string& passwd_home);

bool IsAbsPath(std::string_view path, bool windows);

// The known-folder query of this system (empty everywhere but Windows).
std::string QueryKnownFolder(KnownFolderId id);

}  // namespace ostrel::xdg::detail
