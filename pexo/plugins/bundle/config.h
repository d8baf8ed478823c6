#pragma once
// The bundle plug-in's settings (the `bundles` section, or the older single `bundle` section), the
// status it keeps per bundle, and the errors a manual trigger returns.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/bundle/verify.h"
#include "pexo/config/keys.h"
#include "pexo/download/download.h"
#include "pexo/metrics/metrics.h"
#include "pexo/util/native.h"

namespace pexo::plugins::bundle {

inline constexpr int64_t kDefaultSizeLimitBytes = int64_t{1} << 30;

struct Source {
  download::Config Config;
  std::string Service;
  std::string Resource;
  std::shared_ptr<::pexo::bundle::VerificationConfig> Signing;
  bool Persist = false;
  int64_t SizeLimitBytes = 0;
  // Whether Signing was put in because keys exist and the source has no "signing" block.
  bool optionalSignature = false;

  [[nodiscard]] ostrel::Status ValidateAndInjectDefaults() { return Config.ValidateAndInjectDefaults(); }
  bool Equal(const Source& o) const;
};

struct Config {
  download::Config Legacy;  // the single bundle's downloader settings (older form)
  std::map<std::string, Source> Bundles;
  std::string Name;
  std::string Service;
  std::optional<std::string> Prefix;

  bool IsMultiBundle() const { return Name.empty(); }
};

// The older `bundle` section; nothing when it is absent.
// Its `signing` block is checked against `keys` like a source of the `bundles` section.
[[nodiscard]] ostrel::Result<std::optional<Config>> ParseConfig(const std::string& raw,
                                                                const std::vector<std::string>& services,
                                                                const config::KeysMap& keys = {});

class ConfigBuilder {
 public:
  ConfigBuilder& WithBytes(std::string raw) {
    raw_ = std::move(raw);
    return *this;
  }
  ConfigBuilder& WithServices(std::vector<std::string> s) {
    services_ = std::move(s);
    return *this;
  }
  ConfigBuilder& WithKeyConfigs(config::KeysMap k) {
    keys_ = std::move(k);
    return *this;
  }
  ConfigBuilder& WithTriggerMode(std::optional<std::string> m) {
    trigger_ = std::move(m);
    return *this;
  }
  // The `bundles` section; nothing when it is absent.
  [[nodiscard]] ostrel::Result<std::optional<Config>> Parse() const;

 private:
  std::string raw_;
  std::vector<std::string> services_;
  config::KeysMap keys_;
  std::optional<std::string> trigger_;
};

// The status of one bundle.
struct Status {
  using Time = std::chrono::system_clock::time_point;
  std::string Name;
  std::string ActiveRevision;
  Time LastSuccessfulActivation{};
  std::string Type;
  int64_t Size = 0;
  Time LastSuccessfulDownload{};
  Time LastSuccessfulRequest{};
  Time LastRequest{};
  std::string Code;
  std::string Message;
  std::vector<util::Native> Errors;  // front-end errors in their JSON form
  std::shared_ptr<metrics::Metrics> Metrics;
  std::string HTTPCode;

  void SetRequest() { LastRequest = std::chrono::system_clock::now(); }
  void SetDownloadSuccess() { LastSuccessfulDownload = std::chrono::system_clock::now(); }
  void SetActivateSuccess(const std::string& revision) {
    LastSuccessfulActivation = std::chrono::system_clock::now();
    ActiveRevision = revision;
  }
  void SetBundleSize(int64_t size) { Size = size; }
  void SetError(const std::optional<ostrel::Error>& err);
  // The JSON form.
  util::Native ToNative() const;
  bool Equal(const Status& o) const;
};

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatTime(Status::Time t);

// A bundle's failure on a manual trigger.
class Error final : public ostrel::ErrorRep {
 public:
  Error(std::string name, std::optional<ostrel::Error> cause);
  std::string BundleName;
  std::string Code;
  int HTTPCode = -1;
  std::string MessageText;
};
ostrel::Error NewBundleError(const std::string& name, std::optional<ostrel::Error> cause);

// Several bundles' failures; each member (and its cause) stays reachable.
class Errors final : public ostrel::ErrorRep {
 public:
  explicit Errors(std::vector<ostrel::Error> errs);
  std::vector<ostrel::Error> Members;
};

// The directory name of a bundle under the persistence directory: the name itself when it holds only
// letters, digits, ".", "_" and "-" (and is not "." or ".."), otherwise every other byte, and the dots
// of "." and "..", percent-encoded; a name never leads outside the directory.
std::string NormalizedBundleName(const std::string& name);

}  // namespace pexo::plugins::bundle
