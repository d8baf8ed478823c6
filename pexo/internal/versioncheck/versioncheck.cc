/*
 * Finds the latest published release through the GitHub API and compares it with the running
 * version. New builds a checker around a REST client; LatestVersion fetches the release document
 * and hands its tag and page link to createReleaseInfo, which parses both versions and fills a
 * DataResponse. That response can then be rendered as key-value pairs, text or JSON. Network, HTTP
 * and parse failures come back as errors, not as a partly filled response.
 */
#include "pexo/internal/versioncheck/versioncheck.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "internal/core/error.h"
#include "pexo/config/version.h"
#include "pexo/util/json.h"

namespace pexo::versioncheck {
namespace {

using util::Native;

constexpr std::string_view kDefaultBaseURL = "https://api.github.com";
constexpr std::string_view kRepository = "pexo-engine/pexo";
constexpr std::string_view kDownloadSite = "https://pexo-engine.org";

// False for an empty string, so an empty version field is never taken for a number.
bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool ValidIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty input gives one empty piece. The
// parser relies on this to reject stray dots and a trailing "-" or "+".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Names the system and machine as the download file names spell them, so x86_64 becomes amd64 and
// aarch64 becomes arm64. Other machine names pass through unchanged; if uname fails, linux and
// amd64 stand.
std::pair<std::string, std::string> Platform() {
  struct utsname u {};
  std::string os = "linux", arch = "amd64";
  if (uname(&u) == 0) {
    os.clear();
    for (const char* p = u.sysname; *p != '\0'; ++p) os.push_back(static_cast<char>(std::tolower(*p)));
    arch = u.machine;
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
  }
  return {os, arch};
}

}  // namespace

ostrel::Result<SemVer> ParseSemVer(std::string_view text) {
  std::string_view s = text;
  // Drops a single leading "v", so "v1.2.3" and "1.2.3" parse alike; a second one fails the digit
  // check below.
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  auto bad = [&](std::string_view why) { return ostrel::Unexpected(ostrel::Errorf("%s", std::string(why))); };
  SemVer v;
  // Build metadata is cut off before the search for "-", because it may contain dashes itself: in
  // "1.0.0+a-b" the dash does not start a pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.Build = std::string(s.substr(plus + 1));
    for (const auto& id : Split(v.Build, '.')) {
      if (!ValidIdentifier(id)) return bad("invalid build metadata");
    }
    s = s.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to an identifier, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (const auto& id : Split(s.substr(dash + 1), '.')) {
      if (!ValidIdentifier(id)) return bad("invalid pre-release identifier");
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') return bad("pre-release number has a leading zero");
      v.PreRelease.push_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = Split(s, '.');
  if (parts.size() != 3) return bad("invalid semantic version");
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    // A lone "0" is allowed, but "01" is not. At most 18 digits are accepted, which always fit in
    // int64_t, so the conversion below cannot overflow.
    if (!AllDigits(parts[i]) || (parts[i].size() > 1 && parts[i][0] == '0') || parts[i].size() > 18) {
      return bad("invalid semantic version");
    }
    *fields[i] = std::stoll(parts[i]);
  }
  return v;
}

// Returns -1, 0 or 1. Build metadata takes no part, so versions that differ only there compare
// equal.
int SemVer::Compare(const SemVer& o) const {
  for (auto [a, b] : {std::pair{Major, o.Major}, std::pair{Minor, o.Minor}, std::pair{Patch, o.Patch}}) {
    if (a != b) return a < b ? -1 : 1;
  }
  // A version without a pre-release ranks above one with.
  if (PreRelease.empty() || o.PreRelease.empty()) {
    // At least one side has no pre-release here. If both have none the versions are equal;
    // otherwise 1.0.0 beats 1.0.0-rc.
    return PreRelease.empty() == o.PreRelease.empty() ? 0 : (PreRelease.empty() ? 1 : -1);
  }
  for (size_t i = 0; i < PreRelease.size() && i < o.PreRelease.size(); ++i) {
    const std::string &a = PreRelease[i], &b = o.PreRelease[i];
    bool na = AllDigits(a), nb = AllDigits(b);
    if (na && nb) {
      // Parsed numbers have no leading zeros, so the longer one is larger and equal lengths
      // compare as text: "9" is below "10". Nothing is converted, so long numbers cannot overflow.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (a != b) return a < b ? -1 : 1;
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before
      // 1.0.0-alpha.
      return na ? -1 : 1;
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  if (PreRelease.size() == o.PreRelease.size()) return 0;
  // All shared identifiers are equal, so the shorter list ranks lower: alpha comes before alpha.1.
  return PreRelease.size() < o.PreRelease.size() ? -1 : 1;
}

// Requires all three texts. If one is missing, Slice is empty and Pretty returns an empty string,
// while JSON still writes the fields that are there.
bool DataResponse::IsSet() const {
  return Latest && !Latest->LatestRelease.empty() && !Latest->Download.empty() && !Latest->ReleaseNotes.empty();
}

std::vector<std::pair<std::string, std::string>> DataResponse::Slice() const {
  if (!IsSet()) return {};
  std::string tag = Latest->LatestRelease;
  // Shown without the "v"; the stored tag keeps it.
  if (!tag.empty() && tag.front() == 'v') tag.erase(0, 1);
  return {{"Latest Upstream Version", tag}, {"Download", Latest->Download}, {"Release Notes", Latest->ReleaseNotes}};
}

std::string DataResponse::Pretty() const {
  std::string out;
  for (const auto& [k, v] : Slice()) out += (out.empty() ? "" : "\n") + k + ": " + v;
  return out;
}

// Empty texts are left out, and the up-to-date flag appears only when true. Without release
// details the result is "{}".
std::string DataResponse::JSON() const {
  std::string out = "{";
  if (Latest) {
    std::vector<std::string> members;
    auto text = [&](const char* k, const std::string& v) {
      if (!v.empty())
        members.push_back(util::MustMarshalJSON(Native::String(k)) + ":" + util::MustMarshalJSON(Native::String(v)));
    };
    text("download", Latest->Download);
    text("release_notes", Latest->ReleaseNotes);
    text("latest_release", Latest->LatestRelease);
    if (Latest->PEXOUpToDate) members.push_back("\"pexo_up_to_date\":true");
    out += "\"latest\":{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    out += "}";
  }
  return out + "}";
}

namespace detail {

ostrel::Result<DataResponse> createReleaseInfo(const std::string& tag, const std::string& notes,
                                               std::string_view current_version) {
  // Checked before parsing, so a reply without a tag gets its own message instead of a version
  // parse error.
  if (tag.empty()) return ostrel::Unexpected(ostrel::Errorf("server response does not contain tag_name"));
  auto current = ParseSemVer(current_version);
  if (!current) {
    return ostrel::Unexpected(
        ostrel::Errorf("failed to parse current version %q: %w", std::string(current_version), current.error()));
  }
  auto latest = ParseSemVer(tag);
  if (!latest) return ostrel::Unexpected(ostrel::Errorf("failed to parse latest version %q: %w", tag, latest.error()));
  auto [os, arch] = Platform();
  ReleaseDetails d;
  d.LatestRelease = tag;
  d.ReleaseNotes = notes;
  // A running version newer than the release also counts as up to date, but a pre-release of the
  // same version does not: 1.2.0-dev is below v1.2.0.
  d.PEXOUpToDate = current->Compare(*latest) >= 0;
  // Uses the tag as received, "v" included: v1.4.0 on 64-bit x86 Linux ends in
  // "v1.4.0/pexo_linux_amd64".
  d.Download = std::string(kDownloadSite) + "/downloads/" + tag + "/pexo_" + os + "_" + arch;
  DataResponse r;
  r.Latest = std::move(d);
  return r;
}

}  // namespace detail

ostrel::Result<std::shared_ptr<Checker>> New(plugins::logging::LoggerPtr logger) {
  const char* env = std::getenv("PEXO_VERSION_CHECK_SERVICE_URL");
  // A variable that is set but empty counts as unset.
  std::string base = env != nullptr && *env != '\0' ? env : std::string(kDefaultBaseURL);
  // The address is encoded as a JSON string, so quotes or backslashes in it cannot break the
  // configuration text.
  std::string cfg = R"({"url": )" + util::MustMarshalJSON(Native::String(base)) +
                    R"(, "headers": {"User-Agent": "PEXO-Version-Checker"}})";
  std::vector<rest::ClientOption> opts;
  if (logger) opts.push_back(rest::Logger(std::move(logger)));
  OSTREL_ASSIGN_OR_RETURN(rest::Client c, rest::New(cfg, {}, opts));
  return std::shared_ptr<Checker>(std::make_shared<GitHubVersionChecker>(std::move(c)));
}

ostrel::Result<DataResponse> GitHubVersionChecker::LatestVersion(const ostrel::Context& ctx) {
  auto [tctx, cancel] = ostrel::WithTimeout(ctx, std::chrono::seconds(5));
  // Runs cancel on each way out of the function, including the early returns hidden in the macros
  // below.
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } c{cancel};
  OSTREL_ASSIGN_OR_RETURN(
      rest::Response resp,
      client_.WithBodyLimit(1 << 20).Do(tctx, "GET", "/repos/" + std::string(kRepository) + "/releases/latest"));
  // Anything but 200 is an error, and its body is not parsed.
  if (resp.StatusCode != 200) {
    return ostrel::Unexpected(ostrel::Errorf("server replied with HTTP %v", static_cast<int64_t>(resp.StatusCode)));
  }
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(resp.Body, &doc));
  auto text = [&](std::string_view k) {
    // A missing field, a value that is not a string, or a document that is not an object yields an
    // empty string. For tag_name that becomes an error in createReleaseInfo; for html_url it
    // leaves the release notes empty, so IsSet is false.
    const Native* v = doc.is_map() && doc.map() != nullptr ? doc.map()->FindField(k) : nullptr;
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  return detail::createReleaseInfo(text("tag_name"), text("html_url"), version::kVersion);
}

}  // namespace pexo::versioncheck
