// The "templates" commands: the template catalogue, template documents, downloads and installation.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <algorithm>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "internal/azm/manifest.h"
#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/text.h"
#include "internal/xdg/xdg.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/cmd/templates.h"
#include "ostrel/configgen/configgen.h"
#include "ostrel/dsc/dsc.h"
#include "ostrel/dsc/runner.h"
#include "ostrel/table/table.h"

namespace ostrel::cmd {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace tmpl {

namespace {

// Limit in bytes shared by curl transfers and by the local reads through ReadFile; it starts at
// kMaxDownload and can be changed with SetMaxDownloadForTesting.
size_t g_max_download = kMaxDownload;

// Receives one transfer. too_large records that Collect itself stopped the transfer, which the
// curl result code alone would not tell apart from another write error.
struct Body {
  std::string data;
  bool too_large = false;
};

// curl hands over the response in pieces of size * n bytes, and any return value other than that
// count makes it abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  // The check comes before the append, so data never grows past the limit. With a limit of 10 and
  // 8 bytes held, a 2-byte piece still fits and a 3-byte piece ends the transfer.
  if (b->data.size() + size * n > g_max_download) {
    b->too_large = true;
    return 0;
  }
  b->data.append(p, size * n);
  return size * n;
}

// Anything that stat finds and that is not a directory counts, and symbolic links are followed. A
// URL normally names no existing path, so it fails here and goes to curl.
bool IsLocalFile(const std::string& location) {
  struct stat st {};
  return ::stat(location.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The part of a URL text before its query and fragment.
std::string StripQuery(const std::string& s) { return s.substr(0, s.find_first_of("?#")); }

}  // namespace

// Zero puts the default limit back, so a test can undo its own change without knowing
// kMaxDownload.
void SetMaxDownloadForTesting(size_t n) { g_max_download = n == 0 ? kMaxDownload : n; }

bool HasScheme(const std::string& s) {
  size_t colon = s.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    // The cast matters: isalnum is undefined for negative char values, which bytes above 127 have
    // where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// One entry point for local files and URLs. An existing file wins over any reading of the text as
// a URL; everything else is fetched, and only a complete 2xx response within the limit returns
// data.
Result<std::string> getBytes(const std::string& location) {
  if (IsLocalFile(location)) return ReadFile(location, g_max_download);
  static std::once_flag once;
  // curl_global_init must not run concurrently on every curl build, so call_once makes the first
  // caller do it while others wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Unexpected(Error("failed to create an HTTP client"));
  Body body;
  curl_easy_setopt(curl, CURLOPT_URL, location.c_str());
  // curl can speak many more protocols, file among them. Both lists are needed: this one governs
  // the first request, the next one the targets of redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which would interfere with other threads of
  // the process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // This limit in seconds covers the whole transfer, connection included, so a slow but steady
  // download also ends after five minutes.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status has to be read before the cleanup below, which frees the handle. It stays 0 when no
  // response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Tested before rc because an abort by Collect also sets rc to a write error, and that message
  // would hide the real cause.
  if (body.too_large) return Unexpected(Errorf("Get %q: response larger than %d bytes", location, g_max_download));
  if (rc != CURLE_OK) return Unexpected(Errorf("Get %q: %s", location, curl_easy_strerror(rc)));
  // An error page is no template file.
  if (status < 200 || status > 299) return Unexpected(Errorf("Get %q: unexpected status %d", location, status));
  return body.data;
}

Result<std::string> SafeFileName(const std::string& location) {
  // Only URLs lose their query and fragment; in a local path '?' and '#' are ordinary file name
  // characters and stay.
  std::string path = HasScheme(location) ? StripQuery(location) : location;
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // Catches names such as "C:x", which carry a drive prefix.
  bool drive = base.size() >= 2 && std::isalpha(static_cast<unsigned char>(base[0])) && base[1] == ':';
  // A location ending in '/' leaves an empty base and is refused. '%' is refused as well, so an
  // encoded separator such as "%2F" never gets into a file name.
  if (base.empty() || base == "." || base == ".." || base.find('\\') != std::string::npos || drive ||
      base.find('\0') != std::string::npos || base.find('%') != std::string::npos) {
    return Unexpected(Errorf("invalid file name %q in template location %q", base, location));
  }
  return base;
}

// Stores one asset under dir and returns its path. The name is checked before anything is fetched,
// and the data is complete in memory before the file is opened, so a failed fetch leaves an
// existing file untouched.
Result<std::string> download(const std::string& location, const std::string& dir) {
  OSTREL_ASSIGN_OR_RETURN(std::string name, SafeFileName(location));
  OSTREL_ASSIGN_OR_RETURN(std::string data, getBytes(location));
  std::error_code ec;
  // An existing folder is no error here; ec is set only when the folder cannot be made.
  fs::create_directories(dir, ec);
  if (ec) return Unexpected(Errorf("mkdir %s: %s", dir, ec.message()));
  ::chmod(dir.c_str(), 0700);
  std::string path = xdg::JoinPath({dir, name});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  out << data;
  out.close();
  // close flushes the buffer, so a full disk may show only now; testing the stream after the close
  // catches that as well as a failed write.
  if (!out) return Unexpected(Errorf("write %s: %s", path, std::strerror(errno)));
  return path;
}

// Slash-path join with "." and ".." cleaned; never climbs above the root.
std::string JoinURLPath(const std::string& base, const std::string& rel) {
  // A rel with a leading slash is still placed below base and does not replace it: "/a/b" with
  // "/c.json" gives "/a/b/c.json".
  return ostrel::CleanPath("/" + (rel.rfind('/', 0) == 0 ? base + rel : base + "/" + rel));
}

Result<URL> ParseURL(const std::string& text) {
  URL u;
  std::string rest = text;
  if (HasScheme(text)) {
    size_t p = text.find("://");
    u.Scheme = text.substr(0, p);
    rest = text.substr(p + 3);
    size_t slash = rest.find_first_of("/?#");
    u.Host = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
  // fragment.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    u.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.Query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  u.Path = rest;
  if (u.Host.find_first_of(" \t\n") != std::string::npos)
    return Unexpected(Errorf("parse %q: invalid character in host name", text));
  return u;
}

// Inverse of ParseURL, except that an empty query or fragment loses its bare '?' or '#'. Without a
// scheme the result starts with the path, which is how AbsURL yields plain file paths for a local
// template.
std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out = Scheme + "://" + Host;
  out += Path;
  if (!Query.empty()) out += "?" + Query;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

// Works on a copy, so Base stays the template's folder for the next asset. Any query or fragment
// in Base would be carried over, which is why getTemplate clears both.
std::string Template::AbsURL(const std::string& location) const {
  URL u = Base;
  u.Path = JoinURLPath(Base.Path, location);
  return u.String();
}

// Reads the catalogue as an object that maps template names to entries. Only a document that is no
// object fails; a single malformed entry is left out.
Result<Catalog> getCatalog(const std::string& location) {
  OSTREL_ASSIGN_OR_RETURN(std::string data, getBytes(location));
  // With exceptions turned off, a syntax error gives a discarded value, which is not an object and
  // so ends in the error below.
  json j = json::parse(data, nullptr, false);
  if (!j.is_object()) return Unexpected(Errorf("failed to decode the template catalogue %s", location));
  Catalog c;
  for (const auto& [name, e] : j.items()) {
    if (!e.is_object()) continue;
    Ref r;
    // A missing key or a value of another type becomes an empty string. contains has to come
    // first, because operator[] on a const object requires that the key exists.
    auto str = [&e = e](const char* k) {
      return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string();
    };
    r.Title = str("title");
    r.ShortDescription = str("short_description");
    r.Description = str("description");
    r.URL = str("ostrel_url");
    r.DocsURL = str("docs_url");
    c[name] = r;
  }
  return c;
}

// Looks a template up by exact name and fills in AbsURL, the address its document is fetched from.
Result<Ref> getTemplateRef(const std::string& name, const std::string& catalog_url) {
  OSTREL_ASSIGN_OR_RETURN(Catalog c, getCatalog(catalog_url));
  auto it = c.find(name);
  if (it == c.end()) return Unexpected(Errorf("E20002 not found: template %s", name));
  Ref r = it->second;
  OSTREL_ASSIGN_OR_RETURN(URL entry, ParseURL(r.URL));
  if (entry.Scheme.empty()) {
    OSTREL_ASSIGN_OR_RETURN(URL cat, ParseURL(catalog_url));
    std::string dir =
        cat.Path.substr(0, cat.Path.find_last_of('/') == std::string::npos ? 0 : cat.Path.find_last_of('/'));
    cat.Path = JoinURLPath(dir, entry.Path);
    r.AbsURL = cat.String();
  } else {
    r.AbsURL = r.URL;
  }
  return r;
}

// Tolerant decoding: only a document that is no JSON object fails. Absent or wrongly typed entries
// stay empty, and InstallTemplateCmd::CheckPolicy later rejects a template that lacks what an
// installation needs.
Result<Template> Decode(const std::string& data) {
  json j = json::parse(data, nullptr, false);
  if (!j.is_object()) return Unexpected(Error("failed to decode the template document"));
  Template t;
  auto str = [](const json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  // Elements that are not strings are dropped, so the list can be shorter than the array in the
  // document.
  auto list = [](const json& o, const char* k) {
    std::vector<std::string> out;
    if (o.contains(k) && o[k].is_array()) {
      for (const auto& v : o[k]) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
    return out;
  };
  t.Name = str(j, "name");
  t.Description = str(j, "description");
  if (j.contains("assets") && j["assets"].is_object()) {
    const json& a = j["assets"];
    t.Manifest = str(a, "manifest");
    if (a.contains("policy") && a["policy"].is_object()) {
      // Set even when the policy object is empty, so callers must still test PolicyName and
      // PolicyResource.
      t.HasPolicy = true;
      t.PolicyName = str(a["policy"], "name");
      t.PolicyResource = str(a["policy"], "resource");
      // Only a JSON true counts; the string "true" or the number 1 leaves the policy remote.
      t.PolicyLocal =
          a["policy"].contains("local") && a["policy"]["local"].is_boolean() && a["policy"]["local"].get<bool>();
    }
    t.IdpData = list(a, "idp_data");
    t.DomainData = list(a, "domain_data");
    t.Assertions = list(a, "assertions");
  }
  return t;
}

// Accepts either the path of a template document or a catalogue name, and an existing file takes
// precedence. Both ways leave Base as the folder holding the document, against which AbsURL
// resolves the assets.
Result<Template> getTemplate(const std::string& name, const std::string& catalog_url) {
  if (IsLocalFile(name)) {
    OSTREL_ASSIGN_OR_RETURN(std::string data, ReadFile(name, g_max_download));
    OSTREL_ASSIGN_OR_RETURN(Template t, Decode(data));
    // The path must be absolute because JoinURLPath roots every result at "/"; a relative folder
    // would turn into a different one. Name stays what the document says, possibly empty.
    t.Base.Path = fs::absolute(name).parent_path().string();
    t.Local = true;
    return t;
  }
  OSTREL_ASSIGN_OR_RETURN(Ref r, getTemplateRef(name, catalog_url));
  OSTREL_ASSIGN_OR_RETURN(std::string data, getBytes(r.AbsURL));
  OSTREL_ASSIGN_OR_RETURN(Template t, Decode(data));
  OSTREL_ASSIGN_OR_RETURN(URL base, ParseURL(r.AbsURL));
  base.Path = base.Path.substr(0, base.Path.find_last_of('/') == std::string::npos ? 0 : base.Path.find_last_of('/'));
  base.Query.clear();
  base.Fragment.clear();
  t.Base = base;
  auto strip = [&](std::string& s) {
    if (!base.Path.empty() && s.rfind(base.Path, 0) == 0) s = s.substr(base.Path.size());
  };
  strip(t.Manifest);
  for (auto& s : t.IdpData) strip(s);
  for (auto& s : t.DomainData) strip(s);
  // For a catalogue template the catalogue name overrides the one in the document.
  t.Name = name;
  return t;
}

}  // namespace tmpl

namespace {

// Options shared by the commands that read a catalogue. --legacy wins over any address given by
// flag or environment, as Location shows.
struct CatalogOptions {
  bool Legacy = false;
  std::string TemplatesURL;
  std::string Location() const { return Legacy ? std::string(cc::kLegacyTemplateURL) : TemplatesURL; }
};

void AddCatalogOptions(CLI::App* app, const Tree& t, CatalogOptions& o, const char* legacy_help) {
  // The default has to be set before add_option, since capture_default_str records the value the
  // variable holds at that moment for the help text.
  o.TemplatesURL = t.D("${ostrel_tmpl_url}");
  app->add_flag("--legacy", o.Legacy, legacy_help);
  app->add_option("--templates-url", o.TemplatesURL, "URL of template catalog")
      ->envname("OSTREL_TMPL_URL")
      ->capture_default_str();
}

struct ListTemplatesCmd : CatalogOptions {
  Status Run() {
    OSTREL_ASSIGN_OR_RETURN(tmpl::Catalog c, tmpl::getCatalog(Location()));
    auto tab = table::New(std::cout);
    tab.Header({"name", "description", "documentation"});
    for (const auto& [name, r] : c) tab.Append({name, r.ShortDescription, r.DocsURL});
    tab.Render();
    return {};
  }
};

// Copies a template's assets into the template folder, under "model", "data" and "assertions", the
// layout that ApplyTemplateCmd reads.
struct DownloadTemplateCmd : CatalogOptions {
  std::string Name, ConfigName;
  bool Force = false;
  Status Run() {
    std::string cfg = ConfigName.empty() ? Name : ConfigName;
    // The name becomes a folder below the template directory, so it is validated before any path
    // is built from it.
    if (!cc::ValidConfigName(cfg))
      return Unexpected(Errorf("%s name must match pattern %s", Name, cc::kConfigNamePattern));
    OSTREL_ASSIGN_OR_RETURN(tmpl::Catalog c, tmpl::getCatalog(Location()));
    // getTemplate would also accept the path of a local document; this test requires the name to
    // be in the catalogue.
    if (c.count(Name) == 0) return Unexpected(Errorf("template %s not found", Name));
    OSTREL_ASSIGN_OR_RETURN(tmpl::Template t, tmpl::getTemplate(Name, Location()));
    std::string root = xdg::JoinPath({cc::GetOstrelTemplateDir(), cfg});
    // Fetches one asset and prints where it was stored. The first failure ends the command, and
    // files fetched before it remain on disk.
    auto fetch = [&](const std::string& loc, const char* sub) -> Status {
      OSTREL_ASSIGN_OR_RETURN(std::string path, tmpl::download(t.AbsURL(loc), xdg::JoinPath({root, sub})));
      cc::ConMsg::Con().Msg("%s", path);
      return {};
    };
    OSTREL_RETURN_IF_ERROR(fetch(t.Manifest, "model"));
    for (const auto& d : t.IdpData) OSTREL_RETURN_IF_ERROR(fetch(d, "data"));
    for (const auto& d : t.DomainData) OSTREL_RETURN_IF_ERROR(fetch(d, "data"));
    for (const auto& a : t.Assertions) OSTREL_RETURN_IF_ERROR(fetch(a, "assertions"));
    return {};
  }
};

// Fetches each asset of one template, or of the whole catalogue when no name is given, and reports
// a row per asset. A broken asset becomes a row, whereas a template document that cannot be loaded
// ends the run before the table is printed.
struct VerifyTemplateCmd : CatalogOptions {
  std::string Name;
  Status Run() {
    OSTREL_ASSIGN_OR_RETURN(tmpl::Catalog c, tmpl::getCatalog(Location()));
    logger::SetGlobalLevel(logger::Level::kDisabled);
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, r] : c) {
      if (!Name.empty() && name != Name) continue;
      OSTREL_ASSIGN_OR_RETURN(tmpl::Template t, tmpl::getTemplate(name, Location()));
      // Adds exactly one row: an asset that cannot be fetched counts as neither existing nor
      // parsed, and one that was fetched has its parse error, if any, in the last column.
      auto check = [&, &name = name](const std::string& loc, bool manifest) {
        std::string url = t.AbsURL(loc);
        auto data = tmpl::getBytes(url);
        if (!data) {
          rows.push_back({name, url, "false", "false", data.error().message()});
          return;
        }
        std::string err;
        if (manifest) {
          // Loaded as the directory loads a manifest: its YAML and its model.
          auto loaded = azm::Load(*data);
          if (loaded.error) err = loaded.error->message();
        } else {
          json j = json::parse(*data, nullptr, false);
          if (!j.is_object()) err = "not a JSON object";
        }
        rows.push_back({name, url, "true", err.empty() ? "true" : "false", err});
      };
      check(t.Manifest, true);
      for (const auto& a : t.Assertions) check(a, false);
      for (const auto& d : t.IdpData) check(d, false);
      for (const auto& d : t.DomainData) check(d, false);
    }
    auto tab = table::New(std::cout);
    tab.Header({"template", "asset", "exists", "parsed", "error"});
    tab.AppendBulk(rows);
    tab.Render();
    return {};
  }
};

// The assertion runs of an installation: the template's files with a summary, the authorizer at
// "OSTREL_AUTHORIZER_SVC" (else localhost:8282) with the directory's connection settings.
Status RunAssertions(const dsc::Config& ds, std::vector<std::string> files) {
  dsc::TestExecCmd settings;
  settings.Files = std::move(files);
  settings.Stdin = false;
  settings.Summary = true;
  settings.Format = "table";
  settings.Desc = "on-error";
  // The authorizer's settings start as a copy of the directory's, so the connection flags apply to
  // both; only kind and host differ.
  dsc::Config az = ds;
  az.Kind = dsc::Config::Service::kAuthorizer;
  az.Host = cc::Env("OSTREL_AUTHORIZER_SVC").value_or("localhost:8282");
  const Context& ctx = cc::ProcessContext();
  OSTREL_ASSIGN_OR_RETURN(auto runner, dsc::TestRunner::NewTestRunner(ctx, std::move(settings), az, ds));
  return runner->Run(ctx);
}

bool IsLocal(const std::string& location) {
  struct stat st {};
  return ::stat(location.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The content steps of an installation: the template's manifest, data and assertions, used in place
// when they are local files and downloaded into the template's folder otherwise.
struct tmplInstaller {
  const tmpl::Template& t;
  std::string root;  // <template dir>/<name>
  dsc::Config conn;

  // Gives back a path on disk in either case. For a template read from a local document AbsURL is
  // a file path, so its assets are used where they lie; a URL is downloaded into root/sub.
  Result<std::string> Resolve(const std::string& location, const char* sub) const {
    std::string abs = t.AbsURL(location);
    if (IsLocal(abs)) return abs;
    return tmpl::download(abs, xdg::JoinPath({root, sub}));
  }

  // Resets the directory and fills it anew. The old manifest goes first and the new one is set
  // before any data is imported. All data files are resolved before the first import, so a failed
  // download imports nothing.
  Status Install() {
    OSTREL_RETURN_IF_ERROR(DeleteManifestForced(conn));
    OSTREL_ASSIGN_OR_RETURN(std::string manifest, Resolve(t.Manifest, "model"));
    OSTREL_RETURN_IF_ERROR(SetManifestFromFile(conn, manifest));
    // The import takes whole folders, so the set makes each folder count once. Three downloaded
    // files all lie in root/data and cause a single import.
    std::set<std::string> dirs;
    for (const auto* list : {&t.IdpData, &t.DomainData}) {
      for (const std::string& d : *list) {
        OSTREL_ASSIGN_OR_RETURN(std::string file, Resolve(d, "data"));
        dirs.insert(fs::path(file).parent_path().string());
      }
    }
    for (const std::string& d : dirs) OSTREL_RETURN_IF_ERROR(ImportDataDirectory(conn, d));
    return OkStatus();
  }

  // Resolves every assertion file before the first one runs, so a missing file ends the step
  // without a partial test run.
  Status runTemplateTests() {
    std::vector<std::string> files;
    for (const std::string& a : t.Assertions) {
      OSTREL_ASSIGN_OR_RETURN(std::string file, Resolve(a, "assertions"));
      files.push_back(std::move(file));
    }
    return RunAssertions(conn, std::move(files));
  }
};

// Installs in phases: checks and the prompt, then the context record, then the server through
// prepareOstrel, then the content through installTemplate. Failures in the record and server
// phases are undone by Restore; the phases before change no configuration.
struct InstallTemplateCmd : CatalogOptions {
  std::string Name, ConfigName;
  bool Force = false, NoConfigure = false, NoTests = false, NoConsole = false;
  StartRunCmd Container;
  dsc::Config Conn;

  Status Run() {
    Container.ContainerTag = cc::ContainerVersionTag(Container.ContainerVersion, Container.ContainerTag);
    // Loading and checking the template come before the prompt, so a wrong name or an incomplete
    // document fails without a question being asked.
    OSTREL_ASSIGN_OR_RETURN(tmpl::Template t, tmpl::getTemplate(Name, Location()));
    OSTREL_RETURN_IF_ERROR(CheckPolicy(t));
    if (!Force) {
      std::cerr << "Installing this template will completely reset your ostrel configuration.\n";
      bool answered = true;
      // The default answer is no. answered tells a real refusal, which ends normally, from a
      // prompt that got no answer, which is an error.
      if (!cc::PromptYesNo("Do you want to continue?", false, &answered)) {
        // A run that could not ask (no input, or no answer in time) must not pass for one that installed.
        if (!answered) return Unexpected(Error("template not installed: no answer given, use --force to install"));
        cc::ConMsg::Con().Msg("Nothing was installed.");
        return {};
      }
    }
    OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
    std::string active = t.Name;
    if (!ConfigName.empty()) {
      if (!cc::ValidConfigName(ConfigName))
        return Unexpected(Errorf("%s must match pattern %s", t.Name, cc::kConfigNamePattern));
      active = ConfigName;
    }
    // What can be checked before anything changes is checked first: a configuration that is to be kept
    // must exist and load.
    if (NoConfigure) {
      // The file has to be the one prepareOstrel activates later, hence the same ServerConfigName.
      const std::string kept = xdg::JoinPath({xdg::GetOstrelCfgDir(), ServerConfigName(t) + ".yaml"});
      if (struct stat st{}; ::stat(kept.c_str(), &st) != 0) {
        return Unexpected(
            Errorf("configuration %q does not exist (%s): without --no-configure the installation "
                   "writes it",
                   ServerConfigName(t), kept));
      }
      if (auto cur = configgen::GetConfig(kept); !cur.ok()) return Unexpected(*cur.err);
    }
    // Until the template's server runs, a failure puts back the context record and the server that ran.
    const cc::Config before = *c;
    // Has to be determined before prepareOstrel stops the containers; afterwards it would be false
    // in any case.
    const bool was_running = !before.Running.ContainerName.empty() &&
                             c->CheckRunStatus(before.Running.ContainerName, cc::RunState::kRunning);
    std::string file = xdg::JoinPath({xdg::GetOstrelCfgDir(), active + ".yaml"});
    c->Active = {active, file};
    c->Running = {active, file, cc::ContainerName(file)};
    // The container name is derived from the configuration file's path. prepareOstrel uses it both
    // to stop an earlier container and to start the new one.
    Container.ContainerName = c->Running.ContainerName;
    OSTREL_RETURN_IF_ERROR(cc::EnsureDir(cc::GetOstrelDir()));
    if (Status st = c->SaveContextConfig("ostrel.json"); !st) {
      // No container has been stopped at this point, so only the record is put back and no restart
      // is tried.
      Restore(c, before, false);
      return st;
    }
    if (Status st = prepareOstrel(t); !st) {
      Restore(c, before, was_running);
      return st;
    }
    // From here on the new server runs, so a failure while loading content or testing leaves it
    // and its configuration in place.
    return installTemplate(c, t);
  }

  // The server configuration is named after the template's policy unless --config-name names it, and
  // made from the policy's resource unless --no-configure keeps it: a document without them cannot be
  // installed, which is told before anything changes.
  Status CheckPolicy(const tmpl::Template& t) const {
    // A local document may carry no name; the messages then show the argument the user typed.
    const std::string tmpl = t.Name.empty() ? Name : t.Name;
    auto missing = [&](const char* entry, const char* instead) {
      return Unexpected(Errorf("template %q cannot be installed: its document has no %s (%s); nothing was changed",
                               tmpl, entry, instead));
    };
    // --config-name makes the policy name unnecessary and --no-configure the resource. With both
    // given, a document without any policy passes.
    const bool name_needed = ConfigName.empty(), resource_needed = !NoConfigure;
    if (!t.HasPolicy && (name_needed || resource_needed)) {
      return missing("assets.policy", "the name and resource of the policy the server configuration is made from");
    }
    if (name_needed && t.PolicyName.empty()) {
      return missing("assets.policy.name", "the configuration's name; --config-name gives one");
    }
    if (resource_needed && t.PolicyResource.empty()) {
      return missing("assets.policy.resource", "the policy image the configuration serves");
    }
    // Only a name taken from the document is tested here; Run tests the one from --config-name
    // itself.
    if (name_needed && !cc::ValidConfigName(t.PolicyName)) {
      return Unexpected(
          Errorf("template %q cannot be installed: its assets.policy.name %q is no configuration name, "
                 "which must match pattern %s; --config-name gives one; nothing was changed",
                 tmpl, t.PolicyName, cc::kConfigNamePattern));
    }
    return OkStatus();
  }

  // The name of the server configuration the installation writes (or keeps) and activates.
  std::string ServerConfigName(const tmpl::Template& t) const { return ConfigName.empty() ? t.PolicyName : ConfigName; }

  // Puts the context record back as it was and restarts the server that ran before, when it no longer
  // runs. A server that cannot be restarted is reported; the installation's own error stays the one
  // returned.
  void Restore(cc::Config* c, const cc::Config& before, bool was_running) {
    if (was_running && !c->CheckRunStatus(before.Running.ContainerName, cc::RunState::kRunning)) {
      cc::ConMsg::Con().Warn().Msg("The installation failed; restarting %q, which ran before.", before.Running.Config);
      StartCmd start;
      // The cast assigns just the StartRunCmd part, so the members that StartCmd adds keep their
      // defaults. The copied container name belongs to the new server and is replaced on the next
      // line.
      static_cast<StartRunCmd&>(start) = Container;
      start.ContainerName = before.Running.ContainerName;
      start.Env.clear();
      start.Wait = true;
      // Active points at the earlier configuration before the start. The full record is assigned
      // only after it, so changes the start makes to the record do not survive.
      c->Active = {before.Running.Config, before.Running.ConfigFile};
      if (Status st = start.Run(); !st) {
        cc::ConMsg::Con().Warn().Msg("could not restart %q: %s", before.Running.Config, st.error().message());
      }
    }
    *c = before;
    if (Status st = c->SaveContextConfig("ostrel.json"); !st) {
      cc::ConMsg::Con().Warn().Msg("could not restore the context record: %s", st.error().message());
    }
  }

  // Loads the content into the server that prepareOstrel started. It takes the addresses and
  // certificates from the active configuration file, checks the health of the model service, then
  // runs the installer, the tests and the console in that order.
  Status installTemplate(cc::Config* c, const tmpl::Template& t) {
    // When both flags are given, plaintext wins, since without TLS there is no certificate check
    // to skip.
    if (Conn.Plaintext) Conn.Insecure = false;
    auto cur = configgen::GetConfig(c->Active.ConfigFile);
    if (!cur.ok()) return Unexpected(*cur.err);
    if (cur.loader->HasOstrelDir) {
      std::cerr << "This configuration file still uses OSTREL_DIR environment variable.\n"
                << "Please change to using the new OSTREL_DB_DIR and OSTREL_CERTS_DIR environment variables.\n";
    }
    const auto& api = cur.loader->Configuration.APIConfig;
    client::Config health;
    // The configured value is an address to listen on, which may be a wildcard, so it is turned
    // into one that can be dialled.
    health.Address = Loopback(api.Health.ListenAddress);
    // The health listener speaks plain text unless the configuration gives it certificates.
    health.NoTLS = !api.Health.Certs.HasCert();
    health.CACertPath = DevCA(api.Health.Certs);
    auto serving = cc::ServiceHealthStatus(cc::ProcessContext(), health, "model");
    // Two different failures: here the health service could not be asked at all, while on the next
    // line it answered that the model service is not serving.
    if (!serving) return Unexpected(Wrap(serving.error(), "unable to check health status"));
    if (!*serving) return Unexpected(Error("the model service is not serving: the template's content was not loaded"));
    auto model = api.Services.find("model");
    if (model == api.Services.end()) return Unexpected(Error("model service not configured"));
    // The address comes from the server's own configuration and replaces any host given by the
    // connection flags, so the content goes to the server just started.
    Conn.Host = Loopback(model->second.GRPC.ListenAddress);
    // The server's certificate is checked against the development CA that signed it: the one the
    // configuration names, else the one the certificate commands generate. The loopback address
    // dialled is among the names every generated certificate carries (127.0.0.1, ::1, localhost).
    if (!Conn.Plaintext && !Conn.Insecure) Conn.CACertPath = DevCA(model->second.GRPC.Certs);
    // The installer copies Conn, so host and CA path must be final by now; later changes to Conn
    // would not reach it. The template is held by reference and must outlive the installer.
    tmplInstaller installer{t, xdg::JoinPath({cc::GetOstrelTemplateDir(), ConfigName.empty() ? t.Name : ConfigName}),
                            Conn};
    if (Status st = installer.Install(); !st) {
      const std::string detail = dsc::TLSDetail(st.error()).value_or(st.error().message());
      // The error is reworded only if a CA file was in use and the text names a failed
      // verification; the new message then says which address and which file disagree. Other
      // errors pass through unchanged.
      if (!Conn.CACertPath.empty() && detail.find("certificate verify failed") != std::string::npos) {
        return Unexpected(
            Errorf("the server's certificate at %s does not verify with %s: %s", Conn.Host, Conn.CACertPath, detail));
      }
      return st;
    }
    // A failing test run returns here, so the console opens only after the tests passed or were
    // skipped.
    if (!NoTests) OSTREL_RETURN_IF_ERROR(installer.runTemplateTests());
    if (!NoConsole) OSTREL_RETURN_IF_ERROR(OpenConsole("https://localhost:8080/ui/directory"));
    return OkStatus();
  }

  // A listener on every interface is reached on the loopback address.
  static std::string Loopback(const std::string& address) {
    if (address.rfind("0.0.0.0:", 0) == 0) return "127.0.0.1:" + address.substr(8);
    if (address.rfind("[::]:", 0) == 0) return "[::1]:" + address.substr(5);
    if (address.rfind(':', 0) == 0) return "127.0.0.1" + address;
    return address;
  }

  static std::string DevCA(const client::TLSConfig& certs) {
    return certs.HasCA() ? certs.CA : xdg::JoinPath({xdg::GetOstrelCertsDir(), "grpc-ca.crt"});
  }

  // Replaces the running server: stop the containers, write the configuration unless it is kept,
  // activate it, start. Each step returns on failure, and Run then calls Restore.
  Status prepareOstrel(const tmpl::Template& t) {
    // Every server container of this client stops, each by its exact name, so that the template's
    // server finds its ports free and the configuration can be switched.
    OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
    OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> running, c->GetRunningContainers());
    // The template's own container heads the list even if it was not reported as running, so a
    // leftover under that name is dealt with as well.
    std::vector<std::string> names = {Container.ContainerName};
    for (std::string& n : running) {
      // The container engine reports names with a leading slash, "/abc" for "abc". Without the
      // cut, the duplicate test would miss and the stop would ask for a wrong name.
      if (!n.empty() && n[0] == '/') n.erase(0, 1);
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    for (const std::string& n : names) {
      StopCmd stop;
      stop.ContainerName = n;
      // The record names this configuration's ports; a stop returns once the engine has removed the
      // container, so the others' ports are free by then.
      stop.Wait = n == Container.ContainerName;
      OSTREL_RETURN_IF_ERROR(stop.Run());
    }
    StatusCmd status;
    OSTREL_RETURN_IF_ERROR(status.Run());
    std::string name = ServerConfigName(t);
    if (!NoConfigure) {
      NewConfigCmd n;
      n.Name = name;
      n.Resource = t.PolicyResource;
      n.From = t.PolicyLocal ? "local" : "remote";
      n.Force = true;
      n.ActivationHint = false;
      OSTREL_RETURN_IF_ERROR(n.Run());
    }
    // Activation has to follow the writing above, since it refers to the configuration file by
    // name.
    UseConfigCmd use;
    use.Name = name;
    use.ConfigDir = xdg::GetOstrelCfgDir();
    OSTREL_RETURN_IF_ERROR(use.Run());
    StartCmd start;
    static_cast<StartRunCmd&>(start) = Container;
    start.Env.clear();
    // The caller asks for the server's health right after this returns, so the start has to wait
    // for the server.
    start.Wait = true;
    return start.Run();
  }
};

// Loads a template that already lies in the template folder into the directory, without fetching
// anything and without touching the server's configuration or container.
struct ApplyTemplateCmd {
  dsc::Config Conn;
  std::string Name;
  bool Force = false;

  static Status MustBeDir(const std::string& dir) {
    std::error_code ec;
    // The overload with ec does not throw, so a missing path, a plain file and an unreadable
    // parent all end in the same error.
    if (!fs::is_directory(dir, ec)) return Unexpected(Errorf("directory %q does not exist", dir));
    return OkStatus();
  }

  Status Run() {
    const std::string root = xdg::JoinPath({cc::GetOstrelTemplateDir(), Name});
    // Tested before the prompt and the reset, so a mistyped name changes nothing.
    OSTREL_RETURN_IF_ERROR(MustBeDir(root));
    if (!Force) {
      cc::ConMsg::Con().Warn().Msg("Applying this template will reset the ostrel directory content.");
      if (!cc::PromptYesNo("Do you want to continue?", false)) {
        cc::ConMsg::Con().Msg("Nothing was applied.");
        return OkStatus();
      }
    }
    OSTREL_RETURN_IF_ERROR(DeleteManifestForced(Conn));
    const std::string model = xdg::JoinPath({root, "model"});
    OSTREL_RETURN_IF_ERROR(MustBeDir(model));
    const std::string manifest = xdg::JoinPath({model, "manifest.yaml"});
    if (!IsLocal(manifest)) return Unexpected(Errorf("file %q does not exist", manifest));
    OSTREL_RETURN_IF_ERROR(SetManifestFromFile(Conn, manifest));
    const std::string data = xdg::JoinPath({root, "data"});
    OSTREL_RETURN_IF_ERROR(MustBeDir(data));
    OSTREL_RETURN_IF_ERROR(ImportDataDirectory(Conn, data));
    const std::string assertions = xdg::JoinPath({root, "assertions"});
    OSTREL_RETURN_IF_ERROR(MustBeDir(assertions));
    std::vector<std::string> files;
    std::error_code ec;
    // If the folder cannot be opened, the iterator starts at its end, the loop does not run and ec
    // carries the reason to the test below. Subfolders are skipped, not descended into.
    for (const auto& e : fs::directory_iterator(assertions, ec)) {
      if (!e.is_directory(ec)) files.push_back(e.path().string());
    }
    if (ec) return Unexpected(Errorf("read %s: %s", assertions, ec.message()));
    // Directory iteration has no specified order; sorting makes the assertion files run in the
    // same order each time.
    std::sort(files.begin(), files.end());
    return RunAssertions(Conn, std::move(files));
  }
};

}  // namespace

// Registers the subcommands. Each record is captured by reference in its runner and bound to the
// options, so it must stay at the same address until parsing and the run are over.
void AddTemplates(Tree& t) {
  auto* group = t.root->add_subcommand("templates", "template commands");
  group->require_subcommand(1);
  {
    auto& s = t.Record<ListTemplatesCmd>();
    auto* app = group->add_subcommand("list", "list template");
    AddCatalogOptions(app, t, s, "use legacy templates");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<InstallTemplateCmd>();
    auto* app = group->add_subcommand("install", "install template");
    app->add_option("name", s.Name, "template name")->required();
    app->add_flag("-f,--force", s.Force, "skip confirmation prompt");
    app->add_flag("--no-configure", s.NoConfigure,
                  "do not run configure step, to prevent changes to the config .yaml file");
    app->add_flag("--no-tests", s.NoTests, "do not execute assertions as part of template installation");
    app->add_flag("--no-console", s.NoConsole, "do not open console when template installation is finished");
    AddCatalogOptions(app, t, s, "use legacy templates (v32)");
    // Fills the container settings before the options below are added, because each
    // capture_default_str takes its help text from the current value.
    FillStartDefaults(t, s.Container);
    app->add_option("--container-registry", s.Container.ContainerRegistry, "container registry (host[:port]/repo)")
        ->envname("CONTAINER_REGISTRY")
        ->capture_default_str();
    app->add_option("--container-image", s.Container.ContainerImage, "container image name")
        ->envname("CONTAINER_IMAGE")
        ->capture_default_str();
    app->add_option("--container-tag", s.Container.ContainerTag, "container tag")
        ->envname("CONTAINER_TAG")
        ->capture_default_str();
    app->add_option("--container-platform", s.Container.ContainerPlatform, "container platform")
        ->envname("CONTAINER_PLATFORM")
        ->capture_default_str();
    app->add_option("--container-name", s.Container.ContainerName, "container name")
        ->envname("CONTAINER_NAME")
        ->capture_default_str();
    app->add_option("--hostname", s.Container.ContainerHostname, "hostname for docker to set")
        ->envname("CONTAINER_HOSTNAME");
    // An empty group name hides the option from the help text while it still parses; the
    // subcommands below that use group("") are hidden in the same way.
    app->add_option("--container-version", s.Container.ContainerVersion)->envname("CONTAINER_VERSION")->group("");
    app->add_option("--config-name", s.ConfigName, "set config name");
    s.Conn.AddFlags(app, [&t](const std::string& v) { return t.D(v); });
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<ApplyTemplateCmd>();
    auto* app = group->add_subcommand("apply", "apply template to directory")->group("");
    s.Conn.AddFlags(app, [&t](const std::string& v) { return t.D(v); });
    app->add_option("name", s.Name, "template name")->required();
    app->add_flag("-f,--force", s.Force, "skip confirmation prompt");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<VerifyTemplateCmd>();
    auto* app = group->add_subcommand("verify", "verify template content links")->group("");
    // Not required, unlike in the other commands that take a name: left out, it makes the command
    // verify the whole catalogue.
    app->add_option("name", s.Name, "template name");
    AddCatalogOptions(app, t, s, "use legacy templates");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<DownloadTemplateCmd>();
    auto* app = group->add_subcommand("download", "download template")->group("");
    app->add_option("name", s.Name, "template name")->required();
    app->add_flag("-f,--force", s.Force, "skip confirmation prompt");
    AddCatalogOptions(app, t, s, "use legacy templates");
    app->add_option("--config-name", s.ConfigName, "set config name");
    t.runners[app] = [&s] { return s.Run(); };
  }
}

}  // namespace ostrel::cmd
