/*
 * Resolves the settings a command runs with and supplies the waits, file checks, messages and
 * prompts that commands share. Most container settings and the two "no" switches look first at the
 * environment, then at the saved defaults, then at a built-in value. The saved defaults come from
 * a context record: the first NewConfig installs it for the process, and SaveContextConfig writes
 * a record out and publishes its defaults to the getters. Port and health checks both poll through
 * Retry. Messages and prompts share replaceable output streams, and prompts also watch the process
 * context so that a cancelled command stops waiting.
 */
#include "ostrel/cc/context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/core/file.h"
#include "internal/core/mutex.h"
#include "internal/xdg/xdg.h"
#include "logger/logger.h"
#include "ostrel/docker/docker.h"
#include "ostreld/version/version.h"

namespace ostrel::cc {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Guards g_config and g_defaults. The context and stream pointers below are read and written
// without it, so they have to be set before other threads use them.
ostrel::Mutex g_mu;
std::unique_ptr<Config> g_config;  // the process-wide record
// Kept apart from g_config so that a caller can edit the record it holds without the getters
// seeing half-made changes; they see new values once SaveContextConfig succeeds.
DefaultsConfig g_defaults;         // the process-wide copy of its defaults
Context g_process_ctx;
// Null here and in g_err means the real std::cout and std::cerr.
std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;
bool g_test_terminal = true;  // whether the test streams stand for a terminal
std::istream* g_prompt_in = nullptr;

// Returns a copy, so the lock is released before the caller looks at the strings.
DefaultsConfig Defaults() {
  ostrel::MutexLock lock(g_mu);
  return g_defaults;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The member of `obj` whose key equals `key` without regard to case (an exact match first).
const json* Member(const json& obj, std::string_view key) {
  // The returned pointer refers into obj and is valid only while obj lives unchanged. Null covers
  // both a missing key and an obj that is not a JSON object.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  std::string want = Lower(key);
  // With no exact match, the first key in document order wins: for "config", an object holding
  // "CONFIG" and then "Config" yields the value of "CONFIG".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (Lower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

// A missing or null member leaves out untouched and counts as success, which is how values set
// before FromJSON survive a file that does not mention them.
Status SetString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // No conversion is attempted: {"config": 5} fails with "cannot unmarshal number into field
  // config of type string".
  if (!v->is_string())
    return Unexpected(Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key));
  out = v->get<std::string>();
  return {};
}

Status SetBool(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean())
    return Unexpected(Errorf("json: cannot unmarshal %s into field %s of type bool", v->type_name(), key));
  out = v->get<bool>();
  return {};
}

// Env reports an empty variable as unset, so exporting a variable with no value selects the
// fallback too.
std::string EnvOr(const char* name, std::string_view fallback) {
  auto v = Env(name);
  return v ? *v : std::string(fallback);
}

bool EnvBool(const char* name, bool fallback) {
  auto v = Env(name);
  if (!v) return fallback;
  // A value ParseBool does not know, such as "yes", gives the fallback rather than false or an
  // error.
  return ParseBool(*v).value_or(fallback);
}

}  // namespace

const Error& ErrIsRunning() { return xdg::ErrIsRunning(); }
const Error& ErrNotConfigured() { return xdg::ErrNotConfigured(); }
const Error& ErrTimeout() { return xdg::ErrTimeout(); }

const Context& ProcessContext() { return g_process_ctx; }
void SetProcessContext(Context ctx) { g_process_ctx = std::move(ctx); }

docker::Settings DockerSettings() { return {&Env, std::string(kDefaultRegistry), ProcessContext()}; }

// ---- context record ----

std::string Config::ToJSON() const {
  // The ordered JSON type keeps members in the order they are added here, so the saved file has a
  // stable layout.
  json j;
  j["version"] = Version;
  j["active"] = {{"config", Active.Config}, {"config_file", Active.ConfigFile}};
  j["running"] = {
      {"config", Running.Config}, {"config_file", Running.ConfigFile}, {"container_name", Running.ContainerName}};
  j["defaults"] = {{"no_check", Defaults.NoCheck},
                   {"no_color", Defaults.NoColor},
                   {"container_registry", Defaults.ContainerRegistry},
                   {"container_image", Defaults.ContainerImage},
                   {"container_tag", Defaults.ContainerTag},
                   {"container_platform", Defaults.ContainerPlatform}};
  // Writes compact, single-line JSON. The replace handler substitutes invalid UTF-8, for instance
  // from a file name; the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Overlays the text on the current values, member by member. On an error the members read so far
// stay changed, so a record that failed to load is to be dropped, as NewConfig does.
Status Config::FromJSON(std::string_view text) {
  // The last argument turns exceptions off; a syntax error comes back as a discarded value, tested
  // next.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Unexpected(Error("invalid character in context file: not valid JSON"));
  if (!j.is_object())
    return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type config", j.type_name()));
  if (const json* v = Member(j, "version"); v != nullptr && !v->is_null()) {
    // A number written with a fraction, such as 1.0, is refused too, because it parses as floating
    // point.
    if (!v->is_number_integer()) return Unexpected(Error("json: cannot unmarshal version into an integer"));
    Version = v->get<int>();
  }
  // A section that is not an object is passed over silently, while a member of the wrong type
  // inside a section is an error.
  if (const json* a = Member(j, "active"); a != nullptr && a->is_object()) {
    OSTREL_RETURN_IF_ERROR(SetString(*a, "config", Active.Config));
    OSTREL_RETURN_IF_ERROR(SetString(*a, "config_file", Active.ConfigFile));
  }
  if (const json* r = Member(j, "running"); r != nullptr && r->is_object()) {
    OSTREL_RETURN_IF_ERROR(SetString(*r, "config", Running.Config));
    OSTREL_RETURN_IF_ERROR(SetString(*r, "config_file", Running.ConfigFile));
    OSTREL_RETURN_IF_ERROR(SetString(*r, "container_name", Running.ContainerName));
  }
  if (const json* d = Member(j, "defaults"); d != nullptr && d->is_object()) {
    OSTREL_RETURN_IF_ERROR(SetBool(*d, "no_check", Defaults.NoCheck));
    OSTREL_RETURN_IF_ERROR(SetBool(*d, "no_color", Defaults.NoColor));
    OSTREL_RETURN_IF_ERROR(SetString(*d, "container_registry", Defaults.ContainerRegistry));
    OSTREL_RETURN_IF_ERROR(SetString(*d, "container_image", Defaults.ContainerImage));
    OSTREL_RETURN_IF_ERROR(SetString(*d, "container_tag", Defaults.ContainerTag));
    OSTREL_RETURN_IF_ERROR(SetString(*d, "container_platform", Defaults.ContainerPlatform));
  }
  return {};
}

// Builds a record from presets and then the file at path, if there is one. Because the file is
// applied last, its "no_check" overrides the no_check argument. Only the first successful call
// installs the process-wide record; a failed load installs nothing.
Result<Config*> NewConfig(const Context&, bool no_check, const std::string& path) {
  auto cfg = std::make_unique<Config>();
  cfg->Active.Config = "config.yaml";
  cfg->Active.ConfigFile = xdg::JoinPath({xdg::GetOstrelCfgDir(), "config.yaml"});
  cfg->Defaults.NoCheck = no_check;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    OSTREL_ASSIGN_OR_RETURN(std::string text, ReadFile(path, 1 << 20));
    OSTREL_RETURN_IF_ERROR(cfg->FromJSON(text));
  }
  // Taken only now, so the file is read and parsed without holding the lock.
  ostrel::MutexLock lock(g_mu);
  if (!g_config) {
    g_config = std::move(cfg);
    g_defaults = g_config->Defaults;
    // The record stays owned by g_config; the caller gets a borrowed pointer, which
    // ResetForTesting invalidates.
    return g_config.get();
  }
  // Later records are the caller's; they live as long as the process (they are rare: tests).
  return cfg.release();
}

Result<Config*> GetConfig() {
  ostrel::MutexLock lock(g_mu);
  if (!g_config) return Unexpected(ErrNotConfigured());
  return g_config.get();
}

Status RequireConfig() { return GetConfig().has_value() ? Status{} : Status(Unexpected(ErrNotConfigured())); }

void ResetForTesting() {
  ostrel::MutexLock lock(g_mu);
  g_config.reset();
  g_defaults = {};
}

// Saves under GetOstrelDir(), which must already exist, for example through EnsureDirs. The
// getters' defaults change only after the file is in place, so a failed save leaves them as they
// were.
Status Config::SaveContextConfig(const std::string& name) const {
  std::string path = xdg::JoinPath({GetOstrelDir(), name});
  std::string text = ToJSON();
  // Written beside the target and renamed over it, so that a failed write never leaves half a file and
  // an older file with wider permissions does not keep them.
  std::string tmp = path + ".tmp";
  // The mode given to open applies only when the file is created, so fchmod follows to cover a
  // temporary file left from an earlier run. O_TRUNC discards that file's old content.
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < text.size()) {
    // write may accept fewer bytes than offered; off marks how far the text has gone, and the loop
    // sends the rest.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Unexpected(Errorf("write %s: %s", path, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // close can report a delayed write error. The short-circuit then skips the rename, so the old
  // file stays in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("write %s: %s", path, std::strerror(e)));
  }
  ostrel::MutexLock lock(g_mu);
  g_defaults = Defaults;
  return {};
}

namespace {
// Lives outside the record, so the flag affects this process without ever being saved by ToJSON.
std::atomic<bool> g_no_check_flag{false};
}  // namespace

void SetNoCheckFlag(bool on) { g_no_check_flag = on; }
bool NoCheckFlag() { return g_no_check_flag; }

// True only when the container was looked up and is in the asked state. Skipped checks and docker
// failures also give false, so false for kRunning does not prove that the container is stopped.
bool Config::CheckRunStatus(const std::string& name, RunState state) const {
  if (Defaults.NoCheck || g_no_check_flag) return false;
  // Without a name, the container's name is derived from the active configuration file.
  std::string container = name.empty() ? ContainerName(Active.ConfigFile) : name;
  auto dc = docker::New(DockerSettings());
  if (!dc) {
    std::cerr << dc.error().message() << "\n";
    return false;
  }
  auto running = (*dc)->IsRunning(container);
  if (!running) {
    std::cerr << running.error().message() << "\n";
    return false;
  }
  return *running == (state == RunState::kRunning);
}

Result<std::vector<std::string>> Config::GetRunningContainers() const {
  OSTREL_ASSIGN_OR_RETURN(auto dc, docker::New(DockerSettings()));
  OSTREL_ASSIGN_OR_RETURN(auto list, dc->GetRunningOstrelContainers());
  std::vector<std::string> names;
  // A container without names is listed by its ID, so the result has one entry for each container
  // found.
  for (const auto& c : list) names.push_back(c.Names.empty() ? c.ID : c.Names[0]);
  return names;
}

// ---- environment ----

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable is treated as unset; the getters' fallbacks rely on this.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Accepts just these spellings. Mixed forms such as "tRUE", and text with spaces around it, give
// nullopt, which differs from a parsed false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Reads a signed run of number and unit pairs and adds them up in nanoseconds: "1h30m" is 1 *
// 3600e9 + 30 * 60e9 = 5.4e12. Each round of the loop takes one pair off the front of s.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "5" is refused further down because no unit
  // follows.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Each fraction digit weighs a tenth of the one before, so "1.25" becomes 1 + 2 * 0.1 + 5 *
      // 0.01. Digits may be missing on one side of the point, as in ".5s" or "1.s", but not on
      // both.
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    // Microseconds can be written in three ways: the ASCII "us", and two that begin with different
    // UTF-8 characters of the same look.
    static const std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    bool found = false;
    // Longest unit first among those that match ("ms" before "m").
    size_t best = 0;
    long double mult = 0;
    for (const auto& [unit, m] : kUnits) {
      if (s.substr(0, unit.size()) == unit && unit.size() > best) {
        best = unit.size();
        mult = m;
        found = true;
      }
    }
    if (!found) return std::nullopt;
    s.remove_prefix(best);
    total += value * mult;
  }
  // Just under the int64_t maximum of about 9.22e18, so the conversion below cannot overflow. The
  // limit is roughly 291 years.
  if (total > 9.2e18L) return std::nullopt;
  auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

// Below one second it uses a single unit, as in "1.5ms" for 1500000 ns; from one second on it
// writes hours, minutes and seconds, as in "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow. Adding 1 before the negation and again
  // afterwards, in unsigned arithmetic, gives the right magnitude for it as well.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string whole = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return whole;
    std::string digits = std::to_string(rest);
    // Restores the leading zeros that to_string drops. For v = 1050000 and unit = 1000000 the rest
    // is "50000"; the pad is 7 - 1 - 5 = 1 zero, giving "050000", which is trimmed to "1.05".
    std::string pad(std::to_string(unit).size() - 1 - digits.size(), '0');
    digits = pad + digits;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return whole + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out;
  uint64_t hours = u / 3600000000000ULL;
  uint64_t rest = u % 3600000000000ULL;
  uint64_t mins = rest / 60000000000ULL;
  rest %= 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written whenever hours are, even when zero: 3600 seconds gives "1h0m0s".
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  out += frac(rest, 1000000000ULL) + "s";
  return sign + out;
}

bool Insecure() { return EnvBool("OSTREL_INSECURE", false); }
bool Plaintext() { return EnvBool("OSTREL_PLAINTEXT", false); }
std::chrono::nanoseconds Timeout() {
  auto v = Env("OSTREL_TIMEOUT");
  if (!v) return std::chrono::seconds(5);
  // Malformed text gives the same five seconds as an unset variable. Zero and negative durations
  // do parse and are returned as they are; Retry makes no attempt at all with such a limit.
  return ParseDuration(*v).value_or(std::chrono::seconds(5));
}
// The flag set by SetNoCheckFlag plays no part here; CheckRunStatus reads that one itself.
bool NoCheck() { return EnvBool("OSTREL_NO_CHECK", Defaults().NoCheck); }
bool NoColor() { return EnvBool("OSTREL_NO_COLOR", Defaults().NoColor); }
std::string DirectorySvc() { return EnvOr("OSTREL_DIRECTORY_SVC", "localhost:9292"); }
std::string DirectorySvcHttp() { return EnvOr("OSTREL_DIRECTORY_SVC_HTTP", "localhost:9393"); }
std::string DirectoryKey() { return EnvOr("OSTREL_DIRECTORY_KEY", ""); }
std::string DirectoryToken() { return EnvOr("OSTREL_DIRECTORY_TOKEN", ""); }
std::string AuthorizerSvc() { return EnvOr("OSTREL_AUTHORIZER_SVC", "localhost:8282"); }
std::string AuthorizerSvcHttp() { return EnvOr("OSTREL_AUTHORIZER_SVC_HTTP", "localhost:8383"); }
std::string AuthorizerKey() { return EnvOr("OSTREL_AUTHORIZER_KEY", ""); }
std::string AuthorizerToken() { return EnvOr("OSTREL_AUTHORIZER_TOKEN", ""); }
std::string GetOstrelTemplateURL() { return EnvOr("OSTREL_TMPL_URL", kDefaultTemplateURL); }

// ---- container naming ----

std::string ContainerRegistry() {
  if (auto v = Env("CONTAINER_REGISTRY")) return *v;
  if (auto d = Defaults(); !d.ContainerRegistry.empty()) return d.ContainerRegistry;
  return std::string(kDefaultRegistry);
}
std::string ContainerImage() {
  if (auto v = Env("CONTAINER_IMAGE")) return *v;
  if (auto d = Defaults(); !d.ContainerImage.empty()) return d.ContainerImage;
  return "ostrel";
}
std::string ContainerTag() {
  if (auto v = Env("CONTAINER_TAG")) return *v;
  if (auto d = Defaults(); !d.ContainerTag.empty()) return d.ContainerTag;
  return DefaultContainerTag();
}
std::string ContainerPlatform() {
  if (auto v = Env("CONTAINER_PLATFORM")) return *v;
  if (auto d = Defaults(); !d.ContainerPlatform.empty()) return d.ContainerPlatform;
  return "linux/amd64";
}

std::string DefaultContainerTag() {
  // Only a full release names its own tag: 1.2.3 gives "1.2.3", while 1.2.3-rc1, 0.0.0 and text
  // that does not parse give "latest".
  auto v = ParseSemVer(version::GetInfo().Version);
  if (!v || !v->Pre.empty() || (v->Major == 0 && v->Minor == 0 && v->Patch == 0)) return "latest";
  return v->Canonical();
}

std::string Container(std::string_view registry, std::string_view image, std::string_view tag) {
  // CONTAINER replaces the whole reference, even when the caller passes explicit parts. Otherwise
  // each empty part is filled in by its own getter.
  if (auto v = Env("CONTAINER")) return *v;
  return Format("%s/%s:%s", registry.empty() ? ContainerRegistry() : std::string(registry),
                image.empty() ? ContainerImage() : std::string(image), tag.empty() ? ContainerTag() : std::string(tag));
}

// Derives a name from a configuration path: "/cfg/dev.yaml" gives "ostrel-dev". Any text
// containing "config.yaml" gives plain "ostrel", and CONTAINER_NAME overrides both.
std::string ContainerName(std::string_view text) {
  if (auto v = Env("CONTAINER_NAME")) return *v;
  if (text.find("config.yaml") != std::string_view::npos) return "ostrel";
  size_t slash = text.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // Cuts at the first dot, so "dev.eu.yaml" also gives "ostrel-dev"; a name without a dot is kept
  // whole.
  return "ostrel-" + std::string(last.substr(0, last.find('.')));
}

// The obsolete version value wins over tag when the two differ, with a notice on standard error.
// When it is empty or equal to tag, nothing is printed.
std::string ContainerVersionTag(std::string_view version, std::string_view tag) {
  if (version.empty() || version == tag) return std::string(tag);
  std::cerr << "!!! --container-version incl $CONTAINER_VERSION are obsolete !!!\n"
            << "instead use: --container-tag and/or $CONTAINER_TAG\n"
            << Format("the current --container-version value %q is propagated to --container-tag", version) << "\n";
  return std::string(version);
}

// Leaves out the pre-release and build parts, so 1.2.3-rc1+b5 becomes "1.2.3".
std::string SemVer::Canonical() const { return Format("%d.%d.%d", Major, Minor, Patch); }

// More lenient than strict semantic versioning: a leading "v" is allowed, and minor and patch may
// be missing, as in "v1.2".
Result<SemVer> ParseSemVer(std::string_view s) {
  static const RE2 re(
      R"(v?([0-9]+)(?:\.([0-9]+))?(?:\.([0-9]+))?(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?)");
  std::string major, minor, patch;
  SemVer v;
  if (!RE2::FullMatch(s, re, &major, &minor, &patch, &v.Pre, &v.Build))
    return Unexpected(Error("Invalid Semantic Version"));
  auto num = [](const std::string& t, uint64_t& out) {
    // A part missing from the text arrives as an empty string and leaves its field at the initial
    // value.
    if (t.empty()) return true;
    // Nineteen digits always fit in 64 unsigned bits, so stoull cannot throw below; longer numbers
    // are rejected even if they would fit.
    if (t.size() > 19) return false;
    out = std::stoull(t);
    return true;
  };
  if (!num(major, v.Major) || !num(minor, v.Minor) || !num(patch, v.Patch))
    return Unexpected(Error("Invalid Semantic Version"));
  return v;
}

// ---- directories ----

std::string GetOstrelDir() {
  if (auto v = Env("OSTREL_DIR")) return xdg::CleanPath(*v);
  return xdg::JoinPath({xdg::ConfigHome(), "ostrel"});
}

std::string GetOstrelTemplateDir() {
  if (auto v = Env("OSTREL_TMPL_DIR")) return xdg::CleanPath(*v);
  return xdg::JoinPath({xdg::DataHome(), "ostrel", "tmpl"});
}

// A directory that already exists is accepted with the permissions it has. After creation, only
// the last directory of the path is set to 0700; parents created along the way keep their default
// mode.
Status EnsureDir(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::create_directories(path, ec);
  if (ec) return Unexpected(Errorf("mkdir %s: %s", path, ec.message()));
  ::chmod(path.c_str(), 0700);
  return {};
}

// Stops at the first failure; directories created before it remain.
Status EnsureDirs() {
  for (const std::string& dir : {GetOstrelDir(), xdg::GetOstrelCfgDir(), xdg::GetOstrelCertsDir(),
                                 xdg::GetOstrelDataDir(), xdg::GetOstrelDecisionsDir(), GetOstrelTemplateDir()}) {
    OSTREL_RETURN_IF_ERROR(EnsureDir(dir));
  }
  return {};
}

// ---- messages ----

ConMsg ConMsg::Con() { return ConMsg(); }
// Write picks the stream from err_, so clearing it sends the message to standard output.
ConMsg ConMsg::Out() {
  ConMsg m;
  m.err_ = false;
  return m;
}
// Works on a copy, so the message it is called on keeps its own colour. The value goes into the
// terminal escape sequence that Write builds.
ConMsg ConMsg::Info() const {
  ConMsg m = *this;
  m.color_ = "32";
  return m;
}
ConMsg ConMsg::Warn() const {
  ConMsg m = *this;
  m.color_ = "33";
  return m;
}

void ConMsg::SetStreamsForTesting(std::ostream* out, std::ostream* err, bool terminal) {
  g_out = out;
  g_err = err;
  g_test_terminal = terminal;
}

bool ColorOutput(int fd) {
  // A non-empty NO_COLOR turns colour off whatever its value, even "0".
  if (NoColor() || Env("NO_COLOR")) return false;
  // Any descriptor other than standard output is judged by the error stream's replacement.
  const bool test_stream = fd == STDOUT_FILENO ? g_out != nullptr : g_err != nullptr;
  if (test_stream) return g_test_terminal;
  return ::isatty(fd) == 1;
}

// Adds a line break only if the text lacks one: "done" and "done\n" print the same, and an empty
// message prints an empty line.
void ConMsg::Write(std::string text, bool colored) const {
  if (text.empty() || text.back() != '\n') text += '\n';
  std::string line;
  if (colored && !color_.empty() && ColorOutput(err_ ? STDERR_FILENO : STDOUT_FILENO)) {
    // The colour spans the text without its final line break.
    line = "\x1b[" + color_ + "m" + text.substr(0, text.size() - 1) + "\x1b[0m\n";
  } else {
    line = std::move(text);
  }
  std::ostream& os = err_ ? (g_err ? *g_err : std::cerr) : (g_out ? *g_out : std::cout);
  os << line;
  os.flush();
}

// ---- waits ----

Status Retry(std::chrono::nanoseconds limit, std::chrono::nanoseconds interval, const std::function<Status()>& fn) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Status last = Unexpected(ErrTimeout());
  while (std::chrono::steady_clock::now() < deadline) {
    last = fn();
    if (last) return {};
    if (limit.count() > 0) std::this_thread::sleep_for(interval);
  }
  return last;
}

std::string PortStatusText(PortStatus s) {
  switch (s) {
    case PortStatus::kOpened:
      return "opened";
    case PortStatus::kClosed:
      return "closed";
  }
  return "";
}

std::string ProbeAddress(std::string_view port) { return Format("%s:%s", "127.0.0.1", port); }

// Reports kOpened only when a TCP connection is established. A malformed address, a failed name
// lookup and a timeout all count as kClosed.
PortStatus PortState(const std::string& address) {
  // Splits at the last colon because IPv6 hosts contain colons: "[::1]:80" gives "[::1]" and "80",
  // and the brackets are then removed for getaddrinfo.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return PortStatus::kClosed;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return PortStatus::kClosed;
  PortStatus state = PortStatus::kClosed;
  // A name may resolve to several addresses; they are tried in turn until one accepts.
  for (addrinfo* ai = res; ai != nullptr && state == PortStatus::kClosed; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below limits the wait to one
    // second for each address.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      state = PortStatus::kOpened;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 1) {
        // A socket becomes writable when the connection fails as well, so SO_ERROR has to tell the
        // two outcomes apart.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) state = PortStatus::kOpened;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return state;
}

// Ports are checked one after another, each with the full limit: three ports and a limit of 5
// seconds can take about 15 seconds. The first port that misses the expected state ends the wait.
Status WaitForPorts(const std::vector<std::string>& ports, PortStatus expected, std::chrono::nanoseconds limit) {
  logger::Logger log = logger::Ctx(ProcessContext());
  auto started = std::chrono::steady_clock::now();
  log.Debug().Str("started", Format("%v", started.time_since_epoch().count())).Msg("WaitForPorts");
  for (const std::string& port : ports) {
    std::string addr = ProbeAddress(port);
    Status st = Retry(limit, std::chrono::milliseconds(10), [&]() -> Status {
      PortStatus s = PortState(addr);
      log.Debug()
          .Str("addr", addr)
          .Str("status", PortStatusText(s))
          .Str("expected", PortStatusText(expected))
          .Msg("WaitForPorts");
      if (s != expected) return Unexpected(Errorf("%s %s", addr, PortStatusText(s)));
      return {};
    });
    if (!st) return st;
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  log.Debug()
      .Str("elapsed", FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)))
      .Msg("WaitForPorts");
  return {};
}

// A connection that cannot be set up is returned as an error; a service that does not report
// SERVING within about ten seconds gives false, and the reason is dropped.
Result<bool> ServiceHealthStatus(const Context& ctx, const client::Config& conf, const std::string& service) {
  OSTREL_ASSIGN_OR_RETURN(auto channel, conf.Connect());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  // tctx is captured through an initializer because C++17 does not let a lambda capture a
  // structured binding directly.
  Status st = Retry(std::chrono::seconds(10), std::chrono::milliseconds(100), [&, &tctx = tctx]() -> Status {
    if (tctx.Done()) return Unexpected(Error("context deadline exceeded"));
    // gRPC allows a ClientContext to serve one call only, so each attempt makes its own, with a
    // one-second deadline.
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status s = stub->Check(&call, req, &resp);
    if (!s.ok()) return Unexpected(Error(s.error_message()));
    if (resp.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
      return Unexpected(Errorf("health service %q is %s", service,
                               grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status())));
    }
    return {};
  });
  cancel();
  return st.has_value();
}

// ---- files ----

Result<bool> FileExistsEx(const std::string& path) {
  struct stat st {};
  // Anything that is not a directory counts as a file, devices and pipes included. stat follows
  // symbolic links, so a dangling link is reported as missing.
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  // ENOTDIR means a parent in the path is not a directory, so the file cannot exist. Other
  // failures, such as a denied search permission, leave the question open and are returned as
  // errors.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Unexpected(Wrap(Errorf("stat %s: %s", path, std::strerror(errno)), "failed to stat file '%s'", path));
}

Result<bool> DirExistsEx(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Unexpected(Wrap(Errorf("stat %s: %s", path, std::strerror(errno)), "failed to stat file '%s'", path));
}

// ---- prompt ----

namespace {
// Consulted only while g_prompt_in is set; otherwise isatty decides.
bool g_prompt_terminal = false;
// Zero selects kPromptWait.
std::chrono::milliseconds g_prompt_wait{0};
}  // namespace

void SetPromptInputForTesting(std::istream* in, bool terminal, std::chrono::milliseconds wait) {
  g_prompt_in = in;
  g_prompt_terminal = terminal;
  g_prompt_wait = wait;
}

// Asks until it gets an empty line, "y" or "n". A timeout or a cancelled context returns false,
// while the end of input returns default_yes; all three set *answered to false, so a caller that
// must tell a real answer from a missing one has to pass answered.
bool PromptYesNo(const std::string& message, bool default_yes, bool* answered) {
  if (answered != nullptr) *answered = true;
  // Lines travel from the reader to the prompt through a shared queue; the reader may outlive the
  // prompt (it blocks on the terminal), so the queue is shared and lines after the answer are dropped.
  struct Queue {
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    std::deque<std::optional<std::string>> lines;  // nullopt: the input ended
  };
  auto q = std::make_shared<Queue>();
  std::istream* in = g_prompt_in ? g_prompt_in : &std::cin;
  std::thread([q, in] {
    std::string line;
    while (true) {
      // A last line without a line break still counts as an answer: getline fails only on the call
      // after it, and that failure marks the end of input.
      bool ok = static_cast<bool>(std::getline(*in, line));
      if (line.size() > 4096) line.resize(4096);
      size_t b = line.find_first_not_of(" \t\r\n");
      size_t e = line.find_last_not_of(" \t\r\n");
      std::string trimmed = b == std::string::npos ? "" : line.substr(b, e - b + 1);
      {
        ostrel::MutexLock lock(q->mu);
        if (ok) {
          q->lines.push_back(trimmed);
        } else {
          // The end of input is queued behind any earlier lines, so those are answered first and
          // the prompt does not wait for a line that cannot come.
          q->lines.push_back(std::nullopt);
        }
      }
      q->cv.notify_all();
      if (!ok) return;
      line.clear();
    }
  }).detach();
  const Context& ctx = ProcessContext();
  // Cancelling the context adds nothing to the queue, so the waiting prompt needs this separate
  // wake-up to test ctx.Done().
  auto reg = ctx.OnDone([q] { q->cv.notify_all(); });
  std::ostream& err = g_err ? *g_err : std::cerr;
  // A terminal has someone at it; any other input gets a bounded wait, so that a pipe held open
  // without an answer cannot hold the command.
  const bool terminal = g_prompt_in ? g_prompt_terminal : ::isatty(STDIN_FILENO) == 1;
  const std::chrono::milliseconds wait =
      g_prompt_wait.count() > 0 ? g_prompt_wait : std::chrono::duration_cast<std::chrono::milliseconds>(kPromptWait);
  // Set once, before the loop, so that repeated invalid answers do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    err << message << " (" << (default_yes ? "Y/n" : "y/N") << ") ";
    err.flush();
    std::string answer;
    {
      ostrel::UniqueLock lock(q->mu);
      auto ready = [&] { return !q->lines.empty() || ctx.Done(); };
      if (terminal) {
        q->cv.wait(lock, ready);
      } else if (!q->cv.wait_until(lock, deadline, ready)) {
        err << "\nno answer within " << FormatDuration(wait) << " on standard input, which is not a terminal\n";
        err.flush();
        if (answered != nullptr) *answered = false;
        return false;
      }
      // An answer that does not come from a terminal was not echoed: the prompt's line is ended here,
      // so that what follows starts on a line of its own.
      if (!terminal && !q->lines.empty()) {
        err << "\n";
        err.flush();
      }
      // A line already queued is used even if the context has been cancelled meanwhile; an empty
      // queue here means cancellation, and an empty entry means the input ended.
      if (q->lines.empty() || !q->lines.front()) {
        // Interrupted at a terminal's prompt: what follows starts on a line of its own.
        if (terminal && q->lines.empty()) {
          err << "\n";
          err.flush();
        }
        if (answered != nullptr) *answered = false;
        return q->lines.empty() ? false : default_yes;
      }
      answer = *q->lines.front();
      q->lines.pop_front();
    }
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "Y") return true;
    // Any other text falls through, and the question is printed again.
    if (answer == "n" || answer == "N") return false;
  }
}

bool ValidConfigName(std::string_view name) {
  static const RE2 re{std::string(kConfigNamePattern)};
  // FullMatch requires the whole name to fit the pattern, not just a part of it. The pattern is
  // compiled once, on the first call.
  return RE2::FullMatch(name, re);
}

}  // namespace ostrel::cc
