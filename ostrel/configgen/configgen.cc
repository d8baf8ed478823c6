/*
 * Renders a server configuration from a template and reads the host paths and ports back out of a
 * loaded one. The setters fill a Generator's fields, and WithResource passes its text through
 * ParseNormalizedNamed to split out registry, image and tag. GenerateConfig then replaces the
 * template's {{ .Name }} actions: OpenQuote finds the quoting in force at that point and YAMLValue
 * escapes the value to match. The setters must therefore run first, and a config name is required.
 * GetPaths and GetPorts read a loaded config::Loader without changing it, while RawSetting parses
 * the YAML file itself.
 */
#include "ostrel/configgen/configgen.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "internal/core/format.h"
#include "internal/xdg/xdg.h"

namespace ostrel::configgen {
namespace {
namespace fs = std::filesystem;

// A value as a YAML scalar for its place: inside single quotes, inside double quotes, or bare.
std::string YAMLValue(std::string_view v, char quote) {
  std::string out;
  if (quote == '\'') {
    for (char c : v) {
      // YAML escapes a single quote inside single quotes by doubling it, so it's is written as
      // it''s.
      if (c == '\'') out += '\'';
      if (c == '\n' || c == '\r') continue;  // a line break would end the scalar's line
      out += c;
    }
    return out;
  }
  auto escape_double = [](std::string_view s) {
    std::string o;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the < 0x20
    // test; they pass through as they are.
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          o += "\\\"";
          break;
        case '\\':
          o += "\\\\";
          break;
        case '\n':
          o += "\\n";
          break;
        case '\r':
          o += "\\r";
          break;
        case '\t':
          o += "\\t";
          break;
        default:
          if (c < 0x20) {
            o += Format("\\x%02x", static_cast<int>(c));
          } else {
            o += static_cast<char>(c);
          }
      }
    }
    return o;
  };
  if (quote == '"') return escape_double(v);
  // Bare: kept as it is when it reads back as the same plain text, else double-quoted.
  static const RE2 plain(R"([A-Za-z0-9_./@-][A-Za-z0-9_./@:+-]*)");
  // Left bare, these words can be read as booleans or null, so a policy named "on" has to be
  // quoted to stay text.
  static const std::set<std::string> special = {"true", "false", "yes",  "no",    "on",   "off",
                                                "null", "~",     "True", "False", "Null", "NULL"};
  std::string s(v);
  // A leading digit also forces quotes, because 1.0 would otherwise read as a number; Version 2 is
  // thus written as "2". An empty value fails the first test and becomes "" instead of a null.
  if (!s.empty() && RE2::FullMatch(s, plain) && special.count(s) == 0 && s.find(": ") == std::string::npos &&
      !std::isdigit(static_cast<unsigned char>(s[0]))) {
    return s;
  }
  return "\"" + escape_double(v) + "\"";
}

// Which quote is open at the end of `line` (0 for none).
char OpenQuote(std::string_view line) {
  char open = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (open == 0) {
      if (c == '\'' || c == '"') open = c;
      // A '#' at the start of the line or after a space begins a comment, where quote characters
      // mean nothing. Inside quotes '#' is ordinary text and never reaches this test.
      if (c == '#' && (i == 0 || line[i - 1] == ' ')) return 0;
    } else if (open == '\'') {
      if (c == '\'') {
        // A doubled single quote is an escaped one: both characters are skipped and the scalar
        // stays open.
        if (i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
        } else {
          open = 0;
        }
      }
    } else if (c == '\\') {
      // Inside double quotes a backslash covers the next character, so \" must not close the
      // scalar.
      ++i;
    } else if (c == '"') {
      open = 0;
    }
  }
  return open;
}

bool ValidComponent(std::string_view c) {
  static const RE2 re(R"([a-z0-9]+(?:(?:\.|_|__|-+)[a-z0-9]+)*)");
  return RE2::FullMatch(c, re);
}

Result<std::string> EnsureDir(const std::string& path) {
  // An existing directory is returned with its permissions untouched, and stat follows symbolic
  // links, so a link to a directory counts as one.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
  std::error_code ec;
  // Missing parents are created too, but the chmod below narrows just the last directory to its
  // owner. A plain file at this path ends in the error.
  fs::create_directories(path, ec);
  if (ec) return Unexpected(Errorf("mkdir %s: %s", path, ec.message()));
  ::chmod(path.c_str(), 0700);
  return path;
}

}  // namespace

Generator& Generator::WithVersion(int v) {
  Version = v;
  return *this;
}
Generator& Generator::WithConfigName(std::string name) {
  // The unqualified name is Generator's own member, which GenerateConfig also reads; the inherited
  // field of the same name is not set here.
  ConfigName = std::move(name);
  return *this;
}
Generator& Generator::WithPolicyName(std::string name) {
  PolicyName = std::move(name);
  return *this;
}

Generator& Generator::WithResource(std::string resource) {
  PolicyRegistry = "https://" + std::string(kDefaultPolicyRegistry);
  if (size_t slash = resource.find('/'); slash != std::string::npos && slash > 0) {
    PolicyRegistry = "https://" + resource.substr(0, slash);
  }
  Resource = resource;
  // Text that is no valid image reference is not an error here: PolicyRegistry and Resource are
  // already set, and the three registry fields keep their values.
  auto ref = ParseNormalizedNamed(resource);
  if (!ref) return *this;
  RegistryService = ref->Domain;
  RegistryImage = ref->Path;
  if (!ref->Tag.empty()) RegistryTag = ref->Tag;
  return *this;
}

Result<ImageRef> ParseNormalizedNamed(std::string_view text) {
  std::string s(text);
  if (s.empty()) return Unexpected(Error("repository name must have at least one component"));
  ImageRef ref;
  // The digest is cut off first because it holds a colon, which the tag search below would
  // otherwise find.
  if (size_t at = s.find('@'); at != std::string::npos) {
    ref.Digest = s.substr(at + 1);
    s = s.substr(0, at);
    static const RE2 digest_re(R"([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})");
    if (!RE2::FullMatch(ref.Digest, digest_re)) return Unexpected(Error("invalid digest format"));
  }
  std::string tag;
  size_t slash = s.rfind('/');
  size_t colon = s.rfind(':');
  // A colon marks a tag only after the last slash; before it, the colon belongs to a port.
  // localhost:5000/p has no tag, and localhost:5000/p:2 has tag 2.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    tag = s.substr(colon + 1);
    s = s.substr(0, colon);
    static const RE2 tag_re(R"([A-Za-z0-9_][A-Za-z0-9_.-]{0,127})");
    if (!RE2::FullMatch(tag, tag_re)) return Unexpected(Error("invalid reference format"));
  }
  std::string domain = "docker.io";
  std::string path = s;
  if (size_t first = s.find('/'); first != std::string::npos) {
    std::string head = s.substr(0, first);
    // The first segment is a host only if it has a dot or a colon or is localhost. ghcr.io/acme/p
    // splits into ghcr.io and acme/p, while acme/p stays whole under docker.io.
    if (head.find('.') != std::string::npos || head.find(':') != std::string::npos || head == "localhost") {
      domain = head;
      path = s.substr(first + 1);
    }
  }
  if (domain == "index.docker.io") domain = "docker.io";
  if (domain == "docker.io" && path.find('/') == std::string::npos) path = "library/" + path;
  if (path.empty()) return Unexpected(Error("invalid reference format"));
  size_t pos = 0;
  while (true) {
    size_t next = path.find('/', pos);
    std::string_view comp =
        std::string_view(path).substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Leading, trailing and doubled slashes give an empty component, which is refused here.
    if (!ValidComponent(comp)) {
      bool upper = false;
      for (char c : comp) upper = upper || std::isupper(static_cast<unsigned char>(c));
      return Unexpected(
          Error(upper ? "invalid reference format: repository name must be lowercase" : "invalid reference format"));
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  ref.Domain = domain;
  ref.Path = path;
  // "latest" is filled in only without a digest. When both are given, the tag is still checked
  // above but then dropped, so Tag stays empty.
  if (ref.Digest.empty()) ref.Tag = tag.empty() ? "latest" : tag;
  return ref;
}

Status Generator::GenerateConfig(std::ostream& out, std::string_view tmpl) {
  if (ConfigName.empty()) return Unexpected(Error("config name cannot be empty"));
  // The default is stored in the generator, so a later change of ConfigName does not move
  // PolicyName with it.
  if (PolicyName.empty()) PolicyName = ConfigName;
  // nullopt means an unknown name, which fails the rendering; a known but empty field yields an
  // empty string and is written as such.
  auto value = [this](std::string_view name) -> std::optional<std::string> {
    if (name == "Version") return std::to_string(Version);
    if (name == "ConfigName") return ConfigName;
    if (name == "PolicyRegistry") return PolicyRegistry;
    if (name == "PolicyName") return PolicyName;
    if (name == "Resource") return Resource;
    if (name == "Authorization") return Authorization;
    if (name == "RegistryService") return RegistryService;
    if (name == "RegistryImage") return RegistryImage;
    if (name == "RegistryTag") return RegistryTag;
    if (name == "LocalPolicy") return LocalPolicy ? "true" : "false";
    if (name == "EdgeDirectory") return EdgeDirectory ? "true" : "false";
    if (name == "SeedMetadata") return SeedMetadata ? "true" : "false";
    if (name == "EnableDirectoryV2") return EnableDirectoryV2 ? "true" : "false";
    return std::nullopt;
  };
  // Rendered completely before anything is written, so a bad template writes nothing.
  std::string rendered;
  size_t pos = 0;
  size_t line_start = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      rendered.append(tmpl.substr(pos));
      break;
    }
    rendered.append(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) return Unexpected(Error("template: config: unclosed action"));
    std::string_view action = tmpl.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action.empty() || action[0] != '.')
      return Unexpected(Errorf("template: config: unsupported action %q", action));
    auto v = value(action.substr(1));
    if (!v) return Unexpected(Errorf("template: config: can't evaluate field %s", action.substr(1)));
    // The quote is looked up in the rendered text, so values already placed on this line count.
    // YAMLValue never emits a raw line break, so the last '\n' comes from the template.
    size_t nl = rendered.rfind('\n');
    line_start = nl == std::string::npos ? 0 : nl + 1;
    rendered += YAMLValue(*v, OpenQuote(std::string_view(rendered).substr(line_start)));
    // Scanning resumes after the action in the template, so a value that contains "{{" is not
    // expanded again.
    pos = close + 2;
  }
  out << rendered;
  if (!out) return Unexpected(Error("failed to write the configuration"));
  return {};
}

Result<std::string> Generator::CreateConfigDir() const { return EnsureDir(xdg::GetOstrelCfgDir()); }
Result<std::string> Generator::CreateCertsDir() const { return EnsureDir(xdg::GetOstrelCertsDir()); }
Result<std::string> Generator::CreateDataDir() const { return EnsureDir(xdg::GetOstrelDataDir()); }

// Exactly one of loader and err is set on return, which is what ok() relies on.
currentConfig GetConfig(const std::string& path) {
  currentConfig c;
  auto l = config::LoadConfiguration(path);
  if (l) {
    c.loader = std::move(*l);
  } else {
    c.err = l.error();
  }
  return c;
}

Result<std::vector<std::string>> GetPaths(const config::Loader& l) {
  const config::Config& cfg = l.Configuration;
  // The set drops duplicates and makes the result sorted, whatever order the settings are visited
  // in.
  std::set<std::string> paths;
  auto add = [&](const std::string& p) {
    if (!p.empty()) paths.insert(p);
  };
  add(cfg.Edge.DBPath);
  // With exceptions turned off, text that is not JSON gives a value that is no object, and the
  // decision log is then skipped without an error.
  nlohmann::json engine = nlohmann::json::parse(cfg.PEXO.Config, nullptr, false);
  if (engine.is_object() && engine.contains("plugins") && engine["plugins"].is_object() &&
      engine["plugins"].contains("ostrel_file_decision_logger")) {
    const auto& p = engine["plugins"]["ostrel_file_decision_logger"];
    if (!p.is_object() && !p.is_null())
      return Unexpected(Error("failed to decode the file decision logger's settings: not an object"));
    if (p.is_object()) {
      bool enabled = false;
      if (p.contains("enabled")) {
        if (!p["enabled"].is_boolean())
          return Unexpected(Error("failed to decode the file decision logger's settings: 'enabled' is not a bool"));
        enabled = p["enabled"].get<bool>();
      }
      // The contains tests must come first, since operator[] on a const JSON object needs the key
      // to exist. A log that is disabled, or has no "enabled" key, adds no path.
      if (enabled && p.contains("logger") && p["logger"].is_object() && p["logger"].contains("filename") &&
          p["logger"]["filename"].is_string()) {
        add(p["logger"]["filename"].get<std::string>());
      }
    }
  }
  auto certs = [&](const client::TLSConfig& t) {
    add(t.CA);
    add(t.Cert);
    add(t.Key);
  };
  certs(cfg.APIConfig.Health.Certs);
  certs(cfg.APIConfig.Metrics.Certs);
  for (const auto& [name, api] : cfg.APIConfig.Services) {
    certs(api.GRPC.Certs);
    certs(api.Gateway.Certs);
  }
  return std::vector<std::string>(paths.begin(), paths.end());
}

std::optional<std::string> RawSetting(const std::string& file, const std::vector<std::string>& keys) {
  try {
    // Nodes are references: each step takes a new handle (reset) rather than assigning through one.
    YAML::Node n = YAML::LoadFile(file);
    for (const auto& k : keys) {
      if (!n.IsMap()) return std::nullopt;
      // Indexing through a const reference looks the key up without adding it to the map.
      const YAML::Node& map = n;
      n.reset(map[k]);
    }
    // An empty key list leaves n at the document root. A key with no value is a null, not a
    // scalar, and gives nullopt.
    if (!n.IsDefined() || !n.IsScalar()) return std::nullopt;
    return n.Scalar();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  std::string a(addr);
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return Unexpected(Errorf("address %s: missing ']' in address", a));
    if (close + 1 >= a.size() || a[close + 1] != ':')
      return Unexpected(Errorf("address %s: missing port in address", a));
    // For [::1]:80 the bracket closes at index 4, which gives host ::1 and port 80.
    return std::pair(a.substr(1, close - 1), a.substr(close + 2));
  }
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return Unexpected(Errorf("address %s: missing port in address", a));
  // An IPv6 host without brackets, as in ::1:80, is ambiguous and refused. The port text itself is
  // not checked to be a number.
  if (a.find(':') != colon) return Unexpected(Errorf("address %s: too many colons in address", a));
  return std::pair(a.substr(0, colon), a.substr(colon + 1));
}

Result<std::vector<std::string>> GetPorts(const config::Loader& l) {
  const config::Config& cfg = l.Configuration;
  std::vector<std::string> out;
  // The set filters repeats while the vector keeps the order in which ports are first met.
  std::set<std::string> seen;
  auto add = [&](const std::string& addr) -> Status {
    // An address that is not configured is skipped, but one that does not split ends the whole
    // call with its error.
    if (addr.empty()) return {};
    OSTREL_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
    if (seen.insert(hp.second).second) out.push_back(hp.second);
    return {};
  };
  OSTREL_RETURN_IF_ERROR(add(cfg.APIConfig.Health.ListenAddress));
  OSTREL_RETURN_IF_ERROR(add(cfg.APIConfig.Metrics.ListenAddress));
  if (cfg.DebugService.Enabled) OSTREL_RETURN_IF_ERROR(add(cfg.DebugService.ListenAddress));
  for (const auto& [name, api] : cfg.APIConfig.Services) {
    OSTREL_RETURN_IF_ERROR(add(api.GRPC.ListenAddress));
    OSTREL_RETURN_IF_ERROR(add(api.Gateway.ListenAddress));
  }
  return out;
}

}  // namespace ostrel::configgen
