/*
 * Checks the path helpers, the resolution rules for Windows and Unix, and the client's error
 * texts. The resolver tests run against FakeSystem, so they neither read nor change the process
 * environment. The product-directory test does use the real environment, which is why it needs
 * EnvGuard and a call to Reload. Joined paths are expected with '/', the separator of builds other
 * than Windows.
 */
#include "internal/xdg/xdg.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/xdg/xdg_internal.h"

namespace ostrel::xdg {
namespace {

// Names without an entry give an empty string, as GetEnv does for unset variables. The returned
// functions hold a pointer to this object, so it must outlive them, and they see later changes to
// the maps.
struct FakeSystem {
  std::map<std::string, std::string> env;
  std::map<KnownFolderId, std::string> folders;
  detail::EnvFn Env() const {
    return [this](std::string_view n) {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::string() : it->second;
    };
  }
  detail::KnownFolderFn Query() const {
    return [this](KnownFolderId id) {
      auto it = folders.find(id);
      return it == folders.end() ? std::string() : it->second;
    };
  }
};

TEST(CleanPath, Lexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"a//b", "a/b"}, {"a/./b/", "a/b"}, {"/a/b/../c", "/a/c"},  {"../a", "../a"},
      {"/../a", "/a"}, {"a/..", "."},   {"/", "/"},        {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"", ".config", "ostrel", "cfg"}), ".config/ostrel/cfg");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(ExpandHome, OnlyExactLeadingProfile) {
  // The rest of the path keeps its own slash, so the join first makes "/home/u//cfg" and the
  // cleaning removes the double.
  EXPECT_EQ(ExpandHome("%USERPROFILE%/cfg", "/home/u"), "/home/u/cfg");
  EXPECT_EQ(ExpandHome("%userprofile%/cfg", "/home/u"), "%userprofile%/cfg");
  EXPECT_EQ(ExpandHome("x/%USERPROFILE%", "/home/u"), "x/%USERPROFILE%");
  EXPECT_EQ(ExpandHome("%USERPROFILE%/cfg", ""), "%USERPROFILE%/cfg");
}

TEST(ResolveWindows, Defaults) {
  FakeSystem sys;
  sys.folders[KnownFolderId::kProfile] = "C:/Users/u";
  sys.folders[KnownFolderId::kLocalAppData] = "C:/Users/u/AppData/Local";
  sys.env["USERPROFILE"] = "D:/ignored";  // the known folder comes first
  auto d = detail::ResolveWindows(sys.Env(), sys.Query());
  EXPECT_EQ(d.home, "C:/Users/u");
  EXPECT_EQ(d.data_home, "C:/Users/u/AppData/Local");
  EXPECT_EQ(d.config_home, "C:/Users/u/.config");
}

TEST(ResolveWindows, EnvironmentRules) {
  FakeSystem sys;
  // No known folders are set, so the query comes back empty and the variable decides.
  sys.env["USERPROFILE"] = "C:/Users/u";
  sys.env["XDG_DATA_HOME"] = "relative/data";  // not absolute: ignored
  // Expands to "C:/Users/u/myconf" before the absolute check, which the raw value would fail.
  sys.env["XDG_CONFIG_HOME"] = "%USERPROFILE%/myconf";
  auto d = detail::ResolveWindows(sys.Env(), sys.Query());
  EXPECT_EQ(d.home, "C:/Users/u");
  EXPECT_EQ(d.data_home, "C:/Users/u/AppData/Local");  // the fallback below Home
  EXPECT_EQ(d.config_home, "C:/Users/u/myconf");

  sys.env["LOCALAPPDATA"] = "E:/local";
  // Absolute, so it beats the LOCALAPPDATA default, and its backslash survives because the value
  // is not cleaned.
  sys.env["XDG_DATA_HOME"] = "F:\\data";
  d = detail::ResolveWindows(sys.Env(), sys.Query());
  EXPECT_EQ(d.data_home, "F:\\data");
}

// An empty home drops out of the joins, leaving defaults relative to the working directory instead
// of paths at the root.
TEST(ResolveWindows, NoHomeGivesRelativeDefaults) {
  FakeSystem sys;
  auto d = detail::ResolveWindows(sys.Env(), sys.Query());
  EXPECT_EQ(d.home, "");
  EXPECT_EQ(d.config_home, ".config");
  EXPECT_EQ(d.data_home, "AppData/Local");
}

TEST(ResolveUnix, HomeAndXdgVariables) {
  FakeSystem sys;
  auto d = detail::ResolveUnix(sys.Env(), "/home/pw");
  EXPECT_EQ(d.home, "/home/pw");
  EXPECT_EQ(d.config_home, "/home/pw/.config");
  EXPECT_EQ(d.data_home, "/home/pw/.local/share");
  sys.env["HOME"] = "/home/env";
  sys.env["XDG_CONFIG_HOME"] = "/etc/xdg-user";
  // Relative, so the default applies, now below HOME rather than the password entry's directory.
  sys.env["XDG_DATA_HOME"] = "rel";
  d = detail::ResolveUnix(sys.Env(), "/home/pw");
  EXPECT_EQ(d.home, "/home/env");
  EXPECT_EQ(d.config_home, "/etc/xdg-user");
  EXPECT_EQ(d.data_home, "/home/env/.local/share");
}

// Restores one environment variable at scope end; the optional tells a variable that was unset
// from one set to empty. The value is copied because later setenv calls may invalidate getenv's
// pointer. The name is not copied, so pass a literal or something that lives as long.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) old_ = v;
  }
  ~EnvGuard() {
    if (old_.has_value()) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProductDirs, VariablesAndDefaults) {
  EnvGuard g1("HOME"), g2("XDG_CONFIG_HOME"), g3("XDG_DATA_HOME"), g4("OSTREL_CFG_DIR"), g5("OSTREL_CERTS_DIR"),
      g6("OSTREL_DB_DIR"), g7("OSTREL_DECISIONS_DIR");
  ::setenv("HOME", "/home/t", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "/data//home/", 1);
  ::setenv("OSTREL_CFG_DIR", "", 1);               // empty counts as unset
  ::setenv("OSTREL_CERTS_DIR", "rel/./certs", 1);  // used exactly as set
  ::unsetenv("OSTREL_DB_DIR");
  ::setenv("OSTREL_DECISIONS_DIR", "/var/decisions", 1);
  // The base directories may already be cached from an earlier call. The guards restore only the
  // variables, so the cache keeps these values until the next Reload.
  Reload();
  EXPECT_EQ(Home(), "/home/t");
  EXPECT_EQ(GetOstrelCfgDir(), "/home/t/.config/ostrel/cfg");
  EXPECT_EQ(GetOstrelCertsDir(), "rel/./certs");
  // XDG_DATA_HOME is cached as set; the join makes "/data//home//ostrel/db", and only then are the
  // repeated slashes removed.
  EXPECT_EQ(GetOstrelDataDir(), "/data/home/ostrel/db");
  EXPECT_EQ(GetOstrelDecisionsDir(), "/var/decisions");
}

// Pins the exact wording, so a changed message in the implementation must be changed here as well.
TEST(LifecycleErrors, ClientTexts) {
  EXPECT_EQ(ErrNotRunning().message(), "ostrel is not running, use 'ostrel start' or 'ostrel run' to start");
  EXPECT_EQ(ErrIsRunning().message(), "ostrel is already running, use 'ostrel stop' to stop");
  EXPECT_EQ(ErrNotConfigured().message(), "ostrel.config is missing or no configuration is active");
  EXPECT_EQ(ErrTimeout().message(), "timeout");
}

}  // namespace
}  // namespace ostrel::xdg
