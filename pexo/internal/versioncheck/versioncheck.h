#pragma once
// The release checker: asks a code-hosting service's releases API for the latest published release
// of the engine and tells whether the running engine is up to date, with a download link and the
// release notes. "PEXO_VERSION_CHECK_SERVICE_URL" replaces the API's base address.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/plugins/rest/rest.h"

namespace pexo::versioncheck {

struct ReleaseDetails {
  std::string Download;
  std::string ReleaseNotes;
  std::string LatestRelease;
  bool PEXOUpToDate = false;
};

struct DataResponse {
  std::optional<ReleaseDetails> Latest;

  bool IsSet() const;
  // "Latest Upstream Version", "Download", "Release Notes" when set.
  std::vector<std::pair<std::string, std::string>> Slice() const;
  std::string Pretty() const;
  // {"latest": {...}} with empty members left out.
  std::string JSON() const;
};

using Gatherer = std::function<ostrel::Result<std::string>(const ostrel::Context&)>;

class Checker {
 public:
  virtual ~Checker() = default;
  [[nodiscard]] virtual ostrel::Result<DataResponse> LatestVersion(const ostrel::Context& ctx) = 0;
  virtual void RegisterGatherer(const std::string& key, Gatherer g) = 0;
};

class GitHubVersionChecker final : public Checker {
 public:
  explicit GitHubVersionChecker(rest::Client client) : client_(std::move(client)) {}
  ostrel::Result<DataResponse> LatestVersion(const ostrel::Context& ctx) override;
  void RegisterGatherer(const std::string&, Gatherer) override {}

 private:
  rest::Client client_;
};

[[nodiscard]] ostrel::Result<std::shared_ptr<Checker>> New(plugins::logging::LoggerPtr logger);

// A semantic version: major.minor.patch with optional pre-release and build parts.
struct SemVer {
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> PreRelease;
  std::string Build;
  // Precedence order; build metadata is ignored.
  int Compare(const SemVer& other) const;
};
// A leading "v" is allowed.
[[nodiscard]] ostrel::Result<SemVer> ParseSemVer(std::string_view text);

namespace detail {
[[nodiscard]] ostrel::Result<DataResponse> createReleaseInfo(const std::string& tag, const std::string& notes,
                                                             std::string_view current_version);
}  // namespace detail

}  // namespace pexo::versioncheck
