#pragma once
// The client's server configurations: a generator that writes a configuration file from one of two
// built-in templates (a local policy image or a remote policy bundle), the directories a configuration
// needs, and read-only views of a loaded configuration: the host files it names and the ports it
// listens on.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "pkg/config/config.h"

namespace ostrel::configgen {

// The two templates.
std::string_view LocalImageTemplate();
std::string_view RemoteBundleTemplate();

struct templateParams {
  int Version = 0;
  std::string ConfigName;  // shadowed by Generator::ConfigName
  std::string PolicyRegistry;
  std::string PolicyName;
  std::string Resource;
  std::string Authorization;
  bool LocalPolicy = false;
  bool EdgeDirectory = false;
  bool SeedMetadata = false;
  bool EnableDirectoryV2 = false;
  std::string RegistryService;
  std::string RegistryImage;
  std::string RegistryTag;
};

class Generator : public templateParams {
 public:
  std::string ConfigName;

  Generator& WithVersion(int v);
  Generator& WithConfigName(std::string name);
  Generator& WithPolicyName(std::string name);
  Generator& WithResource(std::string resource);

  // Writes the configuration from `tmpl` to `out`. Values are written as YAML scalars of the quoting
  // style their place in the template uses, so any text reads back unchanged.
  [[nodiscard]] Status GenerateConfig(std::ostream& out, std::string_view tmpl);

  [[nodiscard]] Result<std::string> CreateConfigDir() const;
  [[nodiscard]] Result<std::string> CreateCertsDir() const;
  [[nodiscard]] Result<std::string> CreateDataDir() const;
};

// The public registry a bare image name comes from.
inline constexpr std::string_view kDefaultPolicyRegistry = "registry.ostrel.dev";

// A container image reference after normalisation: "name" becomes "docker.io/library/name:latest".
struct ImageRef {
  std::string Domain;
  std::string Path;
  std::string Tag;
  std::string Digest;
};
[[nodiscard]] Result<ImageRef> ParseNormalizedNamed(std::string_view ref);

// A loaded configuration, or why it did not load.
struct currentConfig {
  std::optional<config::Loader> loader;
  std::optional<Error> err;
  bool ok() const { return loader.has_value(); }
};
currentConfig GetConfig(const std::string& path);

// Every host file the configuration names (database, enabled decision log, certificates), once each.
[[nodiscard]] Result<std::vector<std::string>> GetPaths(const config::Loader& l);
// The scalar at `keys` (a path of map keys) as the file writes it, before its ${...} references are
// replaced; nullopt when the file does not parse or holds no scalar there.
std::optional<std::string> RawSetting(const std::string& file, const std::vector<std::string>& keys);
// Every TCP port the server listens on, once each.
[[nodiscard]] Result<std::vector<std::string>> GetPorts(const config::Loader& l);

// "host:port" split by the standard rules (IPv6 hosts in brackets).
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace ostrel::configgen
