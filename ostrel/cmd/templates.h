#pragma once
// Template catalogues and documents: fetching, resolving and downloading template files.

#include <map>
#include <string>
#include <vector>

#include "internal/core/result.h"

namespace ostrel::cmd::tmpl {

// The most a catalogue, a template document or an asset may hold.
inline constexpr size_t kMaxDownload = 64u << 20;
void SetMaxDownloadForTesting(size_t n);

struct URL {
  std::string Scheme, Host, Path, Query, Fragment;
  std::string String() const;
};
[[nodiscard]] Result<URL> ParseURL(const std::string& text);
bool HasScheme(const std::string& s);
std::string JoinURLPath(const std::string& base, const std::string& rel);

struct Ref {
  std::string Title, ShortDescription, Description, URL, DocsURL;
  std::string AbsURL;  // where the template document lives
};
using Catalog = std::map<std::string, Ref>;

struct Template {
  std::string Name, Description;
  std::string Manifest;
  std::string PolicyName, PolicyResource;
  bool PolicyLocal = false;
  bool HasPolicy = false;  // the document has an "assets.policy" object
  std::vector<std::string> IdpData, DomainData, Assertions;
  URL Base;
  bool Local = false;
  std::string AbsURL(const std::string& location) const;
};

// A local file, or an HTTP(S) resource answered with a 2xx status, of at most kMaxDownload bytes.
[[nodiscard]] Result<std::string> getBytes(const std::string& location);
// The file name a location is saved under: its last path element, which must be a plain name.
[[nodiscard]] Result<std::string> SafeFileName(const std::string& location);
// Fetches `location` into `dir`; returns the written file's path.
[[nodiscard]] Result<std::string> download(const std::string& location, const std::string& dir);
[[nodiscard]] Result<Catalog> getCatalog(const std::string& location);
[[nodiscard]] Result<Ref> getTemplateRef(const std::string& name, const std::string& catalog_url);
[[nodiscard]] Result<Template> getTemplate(const std::string& name, const std::string& catalog_url);

}  // namespace ostrel::cmd::tmpl
