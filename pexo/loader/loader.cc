/*
 * Reads policies, data documents and bundles from disk or from a file-system view and merges them
 * into one Result. Filtered walks each path; walk or walkFS descends directories and keeps in
 * Result::path_ the keys under which data will be nested, loadWalked skips repeats, loadFile picks
 * a parser, and mergeValue joins the document to the rest. Failures are collected on the way, so
 * one bad file does not stop the walk, but any of them replaces the result at the end. AsBundle is
 * a separate route that leaves a whole bundle to bundle::Reader.
 */
#include "pexo/loader/loader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal/core/file.h"
#include "internal/core/mutex.h"
#include "pexo/ast/term.h"
#include "pexo/bundle/reader.h"
#include "pexo/storage/merge.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::loader {

namespace {

// A function-local static, like the map below, so a registration made during static initialisation
// finds both ready.
ostrel::Mutex& extMu() {
  static ostrel::Mutex mu;
  return mu;
}
// Touched only while extMu is held.
std::map<std::string, ExtensionHandler>& extensions() {
  static std::map<std::string, ExtensionHandler> m;
  return m;
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Refuses a path that begins with two separators of either kind, such as "//host/share".
ostrel::Status uncCheck(const std::string& p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    return ostrel::Unexpected(ostrel::Errorf("UNC path read is not allowed: %s", p));
  }
  return ostrel::OkStatus();
}

ostrel::Result<std::string> cleanPath(const std::string& path) {
  OSTREL_ASSIGN_OR_RETURN(std::string p, url::Clean(path));
  OSTREL_RETURN_IF_ERROR(uncCheck(p));
  return p;
}

bundle::FileInfo infoOf(const std::string& path, const struct stat& st) {
  bundle::FileInfo fi;
  fi.Name = std::string(bundle::SlashBase(path));
  fi.Size = st.st_size;
  fi.Mode = st.st_mode;
  fi.ModTime = st.st_mtime;
  fi.IsDir = S_ISDIR(st.st_mode);
  return fi;
}

// Returns the text from the last dot on, dot included. "x.tar.gz" gives ".gz", which is why
// loadFile tests for ".tar.gz" separately.
std::string extensionOf(const std::string& path) {
  std::string_view base = bundle::SlashBase(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Stops the timer on every way out of the scope, early returns included. The timer must not be
// null.
struct TimerScope {
  std::shared_ptr<metrics::Timer> t;
  explicit TimerScope(std::shared_ptr<metrics::Timer> timer) : t(std::move(timer)) { t->Start(); }
  ~TimerScope() { t->Stop(); }
};

// Builds a reference term rooted at data instead of joining the keys by hand, so the AST's own
// printing decides how they look.
std::string refText(const std::vector<std::string>& keys) {
  ast::TermList terms;
  std::vector<ast::TermPtr> v{ast::VarTerm("data")};
  for (const auto& k : keys) v.push_back(ast::StringTerm(k));
  return ast::NewRef(ast::TermList(std::move(v), true))->String();
}

// The value a parsed file turned into, before it is merged into a level.
struct Loaded {
  std::optional<LirraFile> policy;
  std::optional<bundle::Bundle> bundle;
  util::Native doc;
};

}  // namespace

std::string Errors::Message() const {
  if (errs_.empty()) return "no error(s)";
  if (errs_.size() == 1) return "1 error occurred during loading: " + errs_[0].message();
  std::string out = ostrel::Format("%v errors occurred during loading:", static_cast<int64_t>(errs_.size()));
  for (const auto& e : errs_) out += "\n" + e.message();
  return out;
}

const Errors* AsErrors(const ostrel::Error& err) { return ostrel::As<Errors>(err); }

// The other file is known only once loadWalked has searched for it; without one, the text falls
// back to the general advice.
std::string MergeError::Message() const {
  if (conflict.empty()) return path + ": merge error";
  std::string out = path + ": merge error: conflicting values at " + conflict;
  if (!other.empty()) return out + ", also defined in " + other;
  return out + ", data from multiple files must not overlap";
}

std::map<std::string, ast::ModulePtr> Result::ParsedModules() const {
  std::map<std::string, ast::ModulePtr> out;
  for (const auto& [k, f] : Modules) out[k] = f.Parsed;
  return out;
}

// Compiles anew on each call. A compiler that failed is not handed out, only its errors.
ostrel::Result<std::unique_ptr<ast::Compiler>> Result::Compiler() const {
  auto c = ast::NewCompiler();
  c->Compile(ParsedModules());
  if (c->Failed()) return ostrel::Unexpected(ast::ToError(c->Errors));
  return c;
}

std::unique_ptr<storage::Store> Result::Store() const { return StoreWithOpts({}); }

std::unique_ptr<storage::Store> Result::StoreWithOpts(const std::vector<storage::inmem::Opt>& opts) const {
  return storage::inmem::NewFromObjectWithOpts(util::Native::Map(Documents), opts);
}

FileLoader::FileLoader() : metrics_(metrics::New()) {}

// A null argument gets a fresh object, because loadFile starts timers through metrics_ without a
// null check.
FileLoader& FileLoader::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  metrics_ = m ? std::move(m) : metrics::New();
  return *this;
}
FileLoader& FileLoader::WithFilter(Filter f) {
  filter_ = std::move(f);
  return *this;
}
FileLoader& FileLoader::WithBundleVerificationConfig(std::shared_ptr<const bundle::VerificationConfig> c) {
  verificationConfig_ = std::move(c);
  return *this;
}
FileLoader& FileLoader::WithSkipBundleVerification(bool skip) {
  skipVerify_ = skip;
  return *this;
}
FileLoader& FileLoader::WithBundleLazyLoadingMode(bool yes) {
  lazy_ = yes;
  return *this;
}
FileLoader& FileLoader::WithProcessAnnotation(bool yes) {
  processAnnotation_ = yes;
  return *this;
}
FileLoader& FileLoader::WithCapabilities(std::shared_ptr<const ast::Capabilities> caps) {
  capabilities_ = std::move(caps);
  return *this;
}
FileLoader& FileLoader::WithLirraVersion(ast::LirraVersion v) {
  lirraVersion_ = v;
  return *this;
}
FileLoader& FileLoader::WithFollowSymlinks(bool yes) {
  followSymlinks_ = yes;
  return *this;
}
FileLoader& FileLoader::WithBundleTotalSizeLimitBytes(int64_t limit) {
  bundleTotalLimit_ = limit;
  return *this;
}
FileLoader& FileLoader::WithBundleDataSizeLimitBytes(int64_t limit) {
  bundleDataLimit_ = limit;
  return *this;
}
// A null view means the operating system's files: walk, loadFile and GetBundleDirectoryLoaderFS
// all branch on it.
FileLoader& FileLoader::WithFS(std::shared_ptr<FS> fs) {
  fs_ = std::move(fs);
  return *this;
}

// When set, AsBundle takes the tarball bytes from this stream, and its path argument then serves
// only as a name.
FileLoader& FileLoader::WithReader(std::shared_ptr<std::istream> r) {
  reader_ = std::move(r);
  return *this;
}

ast::ParserOptions FileLoader::parserOptions() const {
  ast::ParserOptions o;
  o.ProcessAnnotation = processAnnotation_;
  o.capabilities = capabilities_;
  o.lirraVersion = lirraVersion_;
  return o;
}

// Returns the source and whether the path is a directory, which AsBundle needs for the base
// directory. Whatever is not a directory is taken for a tarball, regardless of its name.
ostrel::Result<std::pair<std::unique_ptr<bundle::DirectoryLoader>, bool>> GetBundleDirectoryLoader(
    const std::string& path, const Filter& filter) {
  OSTREL_ASSIGN_OR_RETURN(std::string p, cleanPath(path));
  struct stat st;
  // stat follows links, so a link to a directory counts as a directory.
  if (::stat(p.c_str(), &st) != 0) {
    return ostrel::Unexpected(
        ostrel::Errorf("error reading %q: %s", p, ostrel::Format("stat %s: %s", p, std::string(std::strerror(errno)))));
  }
  std::unique_ptr<bundle::DirectoryLoader> src;
  bool isDir = S_ISDIR(st.st_mode);
  if (isDir) {
    src = bundle::NewDirectoryLoader(p);
  } else {
    auto f = std::make_shared<std::ifstream>(p, std::ios::binary);
    if (!f->is_open()) {
      return ostrel::Unexpected(ostrel::Errorf("open %s: %s", p, std::string(std::strerror(errno))));
    }
    std::string base = p;
    if (!base.empty() && base.back() == '/') base.pop_back();
    src = bundle::NewTarballLoaderWithBaseURL(std::move(f), base);
  }
  // An empty filter must not be wrapped: the lambda would look like a set filter, and calling it
  // would throw std::bad_function_call.
  if (filter) {
    src->WithFilter(
        [filter](const std::string& fp, const bundle::FileInfo& fi, int depth) { return filter(fp, fi, depth); });
  }
  return std::make_pair(std::move(src), isDir);
}

// Does for a view what GetBundleDirectoryLoader does for the disk, with the same pair as result; a
// null view falls back to the disk. A tarball is read whole into memory, and the stream takes over
// its bytes.
ostrel::Result<std::pair<std::unique_ptr<bundle::DirectoryLoader>, bool>> GetBundleDirectoryLoaderFS(
    const std::shared_ptr<FS>& fs, const std::string& path, const Filter& filter) {
  if (!fs) return GetBundleDirectoryLoader(path, filter);
  OSTREL_ASSIGN_OR_RETURN(std::string p, cleanPath(path));
  auto fi = fs->Stat(p);
  if (!fi) return ostrel::Unexpected(ostrel::Errorf("error reading %q: %s", p, fi.error().message()));
  std::unique_ptr<bundle::DirectoryLoader> src;
  if (fi->IsDir) {
    src = NewFSLoaderWithRoot(fs, p);
  } else {
    OSTREL_ASSIGN_OR_RETURN(std::string bytes, fs->ReadFile(p));
    std::string base = p;
    if (!base.empty() && base.back() == '/') base.pop_back();
    src = bundle::NewTarballLoaderWithBaseURL(bundle::NewOwningMemoryStream(std::move(bytes)), base);
  }
  if (filter) {
    src->WithFilter(
        [filter](const std::string& fp, const bundle::FileInfo& info, int depth) { return filter(fp, info, depth); });
  }
  return std::make_pair(std::move(src), fi->IsDir);
}

// Picks the source in a fixed order: the reader if set, else the view, else the disk. It then
// passes the loader's options on to bundle::Reader.
ostrel::Result<bundle::Bundle> FileLoader::AsBundle(const std::string& path) {
  OSTREL_ASSIGN_OR_RETURN(std::string p, cleanPath(path));
  std::unique_ptr<bundle::DirectoryLoader> src;
  bool isDir = false;
  if (reader_) {
    std::string base = p;
    if (!base.empty() && base.back() == '/') base.pop_back();
    src = bundle::NewTarballLoaderWithBaseURL(reader_, base);
    if (filter_)
      src->WithFilter([f = filter_](const std::string& fp, const bundle::FileInfo& fi, int d) { return f(fp, fi, d); });
  } else {
    OSTREL_ASSIGN_OR_RETURN(auto got, GetBundleDirectoryLoaderFS(fs_, p, filter_));
    src = std::move(got.first);
    isDir = got.second;
  }
  // Must come before the next line, which moves src away and leaves it null.
  src->WithFollowSymlinks(followSymlinks_);
  bundle::Reader r(std::move(src));
  r.WithMetrics(metrics_)
      .WithBundleVerificationConfig(verificationConfig_)
      .WithSkipBundleVerification(skipVerify_)
      .WithLazyLoadingMode(lazy_)
      .WithProcessAnnotations(processAnnotation_)
      .WithCapabilities(capabilities_)
      .WithFollowSymlinks(followSymlinks_)
      .WithLirraVersion(lirraVersion_)
      .WithTotalSizeLimitBytes(bundleTotalLimit_)
      .WithDataSizeLimitBytes(bundleDataLimit_)
      .WithBundleName(p);
  // A tarball has no directory on disk to stand for its root, so the base is set for directories
  // only.
  if (isDir) r.WithBaseDir(p);
  auto b = r.Read();
  if (!b) return ostrel::Unexpected(ostrel::Errorf("bundle %s: %w", p, b.error()));
  return b;
}

std::pair<std::vector<std::string>, std::string> SplitPrefix(const std::string& path) {
  size_t colon = path.find(':');
  size_t scheme = path.find("://");
  if (colon == std::string::npos || colon == scheme) return {{}, path};
  if (colon == 0) return {{}, path};
  std::vector<std::string> parts;
  std::string head = path.substr(0, colon);
  size_t start = 0;
  while (true) {
    size_t i = head.find('.', start);
    if (i == std::string::npos) {
      parts.push_back(head.substr(start));
      break;
    }
    parts.push_back(head.substr(start, i - start));
    start = i + 1;
  }
  return {parts, path.substr(colon + 1)};
}

// Loads the paths in order into one result. The seen set spans all of them, so overlapping paths
// do not load a file twice under the same prefix. A filter passed here replaces the loader's own
// for this call, which is why the old one is saved and put back.
ostrel::Result<Result> FileLoader::Filtered(const std::vector<std::string>& paths, Filter filter) {
  Result res;
  res.seen_ = std::make_shared<std::set<std::pair<std::vector<std::string>, std::string>>>();
  res.loaded_ = std::make_shared<std::vector<LoadedFile>>();
  Filter saved = filter_;
  if (filter) filter_ = filter;
  std::vector<ostrel::Error> errs;
  for (const auto& p : paths) {
    auto [prefix, rest] = SplitPrefix(p);
    res.path_ = prefix;
    // Fresh for each path: it holds the directories open on the current descent, not those visited
    // before.
    std::set<std::pair<uint64_t, uint64_t>> active;
    walk(res, rest, 0, errs, active);
  }
  filter_ = saved;
  // Working state of the walk; without this the result would still carry the last prefix.
  res.path_.clear();
  if (!errs.empty()) return ostrel::Unexpected(ostrel::Error(std::make_shared<Errors>(std::move(errs))));
  return res;
}

namespace {

// Flattens a list of parse errors, so a file with three of them adds three entries and the count
// in Errors::Message is right.
void collect(std::vector<ostrel::Error>& errs, const ostrel::Error& e) {
  if (const ast::Errors* list = ast::AsErrors(e)) {
    for (const auto& x : *list) errs.push_back(ast::ToError(x));
    return;
  }
  errs.push_back(e);
}

}  // namespace

// Loads one file or directory tree into res and appends failures to errs instead of returning
// them. depth is 0 for a path the caller named and grows by one per directory level; loadFile
// treats unknown file types differently by it.
void FileLoader::walk(Result& res, const std::string& path, int depth, std::vector<ostrel::Error>& errs,
                      std::set<std::pair<uint64_t, uint64_t>>& activeDirs) {
  auto cp = cleanPath(path);
  if (!cp) {
    errs.push_back(cp.error());
    return;
  }
  const std::string& p = *cp;
  if (fs_) {
    walkFS(res, p, depth, errs);
    return;
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    errs.push_back(ostrel::Errorf("stat %s: %s", p, std::string(std::strerror(errno))));
    return;
  }
  // Runs before the directory test, so a filtered directory drops its whole subtree. Named paths
  // at depth 0 are filtered too.
  if (filter_ && filter_(p, infoOf(p, st), depth)) return;
  if (S_ISDIR(st.st_mode)) {
    // A link that leads back into a directory being walked would loop forever.
    std::pair<uint64_t, uint64_t> id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // Device and inode identify a directory whatever path led to it.
    if (!activeDirs.insert(id).second) return;
    std::vector<std::string> saved = res.path_;
    // The named directory itself adds no key: for "conf", the file conf/a/x.json merges below "a",
    // and conf/y.json at the prefix alone.
    if (depth > 0) res.path_.push_back(std::string(bundle::SlashBase(p)));
    DIR* d = opendir(p.c_str());
    if (d == nullptr) {
      errs.push_back(ostrel::Errorf("open %s: %s", p, std::string(std::strerror(errno))));
    } else {
      std::vector<std::string> names;
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      // Closed before the descent, so the walk holds at most one directory open however deep the
      // tree is.
      closedir(d);
      // readdir gives no fixed order. Sorting makes the load order repeatable, and with it which
      // file is reported in a conflict.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) walk(res, p + "/" + n, depth + 1, errs, activeDirs);
    }
    res.path_ = std::move(saved);
    // Forgotten on the way out, so two sibling links to one directory are both walked; only a link
    // to an enclosing directory is cut off.
    activeDirs.erase(id);
    return;
  }
  loadWalked(res, p, depth, errs);
}

// The walk over a view: same filter, depth and prefix rules as walk, with children in the order
// ReadDir gives.
void FileLoader::walkFS(Result& res, const std::string& p, int depth, std::vector<ostrel::Error>& errs) {
  auto fi = fs_->Stat(p);
  if (!fi) {
    errs.push_back(fi.error());
    return;
  }
  if (filter_ && filter_(p, *fi, depth)) return;
  if (fi->IsDir) {
    // A view holds no links, so its walk cannot loop.
    std::vector<std::string> saved = res.path_;
    if (depth > 0) res.path_.push_back(std::string(bundle::SlashBase(p)));
    auto entries = fs_->ReadDir(p);
    if (!entries) {
      errs.push_back(entries.error());
    } else {
      for (const auto& e : *entries) {
        std::string child = p.empty() || p == "." ? e.Name : p + "/" + e.Name;
        // Names from the view pass the same check as caller paths. A refused child is recorded and
        // its siblings still load.
        auto cp = cleanPath(child);
        if (!cp) {
          errs.push_back(cp.error());
          continue;
        }
        walkFS(res, *cp, depth + 1, errs);
      }
    }
    res.path_ = std::move(saved);
    return;
  }
  loadWalked(res, p, depth, errs);
}

void FileLoader::loadWalked(Result& res, const std::string& p, int depth, std::vector<ostrel::Error>& errs) {
  // The prefix is part of the key: "a:x.json" and "b:x.json" both load, while x.json named twice
  // under one prefix loads once. Inserting before the load also means that a failing file is
  // reported once.
  auto key = std::make_pair(res.path_, p);
  if (!res.seen_->insert(key).second) return;
  auto st2 = loadFile(res, p, depth);
  if (!st2) {
    ostrel::Error e = st2.error();
    // mergeValue knows the clashing keys but not who set them first, so the error is rebuilt here
    // with the file that findOther names.
    if (const MergeError* me = ostrel::As<MergeError>(e); me && !me->keys.empty()) {
      std::string other = findOther(me->keys);
      e = ostrel::Error(std::make_shared<MergeError>(me->path, me->conflict, me->keys, other));
    }
    collect(errs, e);
    return;
  }
  // Only files that loaded without error are listed, as candidates for findOther in later
  // conflicts.
  res.loaded_->push_back(LoadedFile{res.path_, p, depth});
}

// Finds which earlier file defines the keys by loading each listed file again, alone, with its old
// prefix and depth, and looking the keys up in the outcome. The repeated reading is paid for only
// on a conflict. Returns an empty string when no file matches.
std::string FileLoader::findOther(const std::vector<std::string>& keys) {
  if (current_ == nullptr) return "";
  auto files = *current_->loaded_;
  for (const auto& f : files) {
    Result fresh;
    fresh.seen_ = std::make_shared<std::set<std::pair<std::vector<std::string>, std::string>>>();
    fresh.loaded_ = std::make_shared<std::vector<LoadedFile>>();
    fresh.path_ = f.parent;
    Result* saved = current_;
    auto st = loadFile(fresh, f.path, f.depth);
    // loadFile has pointed current_ at fresh, which dies at the end of this round; without the
    // reset the pointer would dangle.
    current_ = saved;
    // A file that can no longer be loaded is passed over rather than hiding the conflict being
    // reported.
    if (!st) continue;
    std::optional<util::Native> v = util::Native::Map(fresh.Documents);
    for (size_t i = 0; v && i < keys.size(); ++i) {
      // Descends one key per round, and a non-object on the way ends the search: keys {a, b} find
      // nothing in {"a": 1}.
      v = util::IsObject(*v) ? util::Member(*v, keys[i]) : std::nullopt;
    }
    if (v) return f.path;
  }
  return "";
}

// Chooses a parser by name: a registered extension first, then the built-in types, and for a named
// path of unknown type by trying the content.
ostrel::Status FileLoader::loadFile(Result& res, const std::string& path, int depth) {
  current_ = &res;
  OSTREL_ASSIGN_OR_RETURN(std::string bytes, fs_ ? fs_->ReadFile(path) : ostrel::ReadFile(path));
  std::string ext = extensionOf(path);
  auto parseJSON = [&](std::string_view text, util::Native* out) -> ostrel::Status {
    TimerScope ts(metrics_->Timer("lirra_data_parse"));
    auto st = util::UnmarshalJSON(text, out);
    if (!st) {
      if (auto h = FindExtension(".json")) {
        auto hs = h(text, out);
        if (hs) return ostrel::OkStatus();
      }
      return ostrel::Unexpected(ostrel::Errorf("%s: %w", path, st.error()));
    }
    return ostrel::OkStatus();
  };
  auto parseYAML = [&](std::string_view text, util::Native* out) -> ostrel::Status {
    ostrel::Status st = ostrel::OkStatus();
    {
      TimerScope ts(metrics_->Timer("lirra_data_parse"));
      st = util::Unmarshal(text, out);
    }
    if (!st)
      return ostrel::Unexpected(ostrel::Errorf("%v: error converting YAML to JSON: %v", path, st.error().message()));
    return ostrel::OkStatus();
  };
  auto parsePolicy = [&](std::string_view text) -> ostrel::Result<LirraFile> {
    TimerScope ts(metrics_->Timer("lirra_module_parse"));
    OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ast::ParseModuleWithOpts(path, text, parserOptions()));
    return LirraFile{path, std::move(m), std::string(text)};
  };

  // Checked first, so a handler registered for ".json" or ".yaml" takes the place of the built-in
  // parser.
  if (auto h = FindExtension(ext)) {
    util::Native v;
    ostrel::Status st = ostrel::OkStatus();
    {
      TimerScope ts(metrics_->Timer("lirra_data_parse"));
      st = h(bytes, &v);
    }
    if (!st) return ostrel::Unexpected(ostrel::Errorf("bundle %s: %w", path, st.error()));
    return mergeValue(res, path, std::move(v));
  }
  if (ext == ".json") {
    util::Native v;
    OSTREL_RETURN_IF_ERROR(parseJSON(bytes, &v));
    return mergeValue(res, path, std::move(v));
  }
  if (ext == ".lirra") {
    OSTREL_ASSIGN_OR_RETURN(LirraFile f, parsePolicy(bytes));
    // The key drops outer slashes, so "/p/x.lirra" is stored as "p/x.lirra"; a later file with the
    // same key replaces the earlier one.
    res.Modules[trimSlashes(f.Name)] = std::move(f);
    return ostrel::OkStatus();
  }
  if (ext == ".yaml" || ext == ".yml") {
    util::Native v;
    OSTREL_RETURN_IF_ERROR(parseYAML(bytes, &v));
    return mergeValue(res, path, std::move(v));
  }
  // A bundle met here is unpacked into the common result: its modules are stored under their own
  // paths, and its data, manifest included, is merged below the current prefix like any document.
  if (endsWith(path, ".tar.gz")) {
    std::string base = path;
    if (!base.empty() && base.back() == '/') base.pop_back();
    bundle::Reader r(bundle::NewTarballLoaderWithBaseURL(bundle::NewOwningMemoryStream(std::move(bytes)), base));
    r.WithLazyLoadingMode(lazy_)
        .WithLirraVersion(lirraVersion_)
        .WithCapabilities(capabilities_)
        .WithProcessAnnotations(processAnnotation_)
        .WithMetrics(metrics_)
        .WithSkipBundleVerification(true)
        .WithTotalSizeLimitBytes(bundleTotalLimit_)
        .IncludeManifestInData(true);
    auto b = r.Read();
    if (!b) return ostrel::Unexpected(ostrel::Errorf("bundle %s: %w", path, b.error()));
    for (auto& mf : b->Modules) res.Modules[mf.Path] = LirraFile{mf.Path, mf.Parsed, std::move(mf.Raw)};
    // A bundle without data yields null, which mergeValue would refuse at the top level, so an
    // empty object stands in.
    return mergeValue(res, path, b->Data.is_null() ? util::Native::EmptyMap() : b->Data);
  }
  // Unknown files inside a directory are ignored, while one the caller named must parse or fail.
  if (depth > 0) return ostrel::OkStatus();
  // The order matters: YAML accepts most plain text as a scalar, so it comes last. The first
  // parser that succeeds decides, so a bare JSON number is refused by mergeValue when there is no
  // prefix, without a YAML attempt.
  if (auto f = parsePolicy(bytes)) {
    res.Modules[trimSlashes(f->Name)] = std::move(*f);
    return ostrel::OkStatus();
  }
  util::Native v;
  if (util::UnmarshalJSON(bytes, &v)) return mergeValue(res, path, std::move(v));
  if (util::Unmarshal(bytes, &v)) return mergeValue(res, path, std::move(v));
  return ostrel::Unexpected(ostrel::Errorf("%s: can't recognize file type", path));
}

// Nests the value below the current prefix and merges it into res.Documents. Without a prefix the
// value must be an object, since it joins the root; under a prefix any value will do, because the
// nesting makes it one.
ostrel::Status FileLoader::mergeValue(Result& res, const std::string& path, util::Native value) {
  util::Native obj = std::move(value);
  if (res.path_.empty()) {
    if (!util::IsObject(obj)) return ostrel::Unexpected(ostrel::Errorf("%s: document must be of type object", path));
  } else {
    // Wraps from the innermost key outwards: path_ {a, b} and the value 1 give {"a": {"b": 1}}.
    // The test comes before the decrement, so the unsigned index still reaches 0.
    for (size_t i = res.path_.size(); i-- > 0;) {
      util::NativeMap m;
      m.Set(res.path_[i], std::move(obj));
      obj = util::Native::Map(std::move(m));
    }
  }
  util::Native docs = util::Native::Map(res.Documents);
  auto merged = storage::merge::InterfaceMaps(docs, obj);
  if (!merged) {
    // Looked up only after a failed merge, to name the place of the clash. The last field of the
    // error stays empty until loadWalked fills it.
    auto conflict = storage::merge::Conflict(docs, util::IsObject(obj) ? obj : util::Native::EmptyMap());
    std::vector<std::string> keys = conflict ? *conflict : std::vector<std::string>{};
    return ostrel::Unexpected(
        ostrel::Error(std::make_shared<MergeError>(path, keys.empty() ? "" : refText(keys), keys, "")));
  }
  if (util::IsObject(*merged)) {
    util::ForEachMember(*merged,
                        [&](std::string_view k, const util::Native& v) { res.Documents.Set(std::string(k), v); });
  }
  return ostrel::OkStatus();
}

std::unique_ptr<FileLoader> NewFileLoader() { return std::make_unique<FileLoader>(); }

// The key includes the dot, as extensionOf returns it. Registering an extension again replaces its
// handler.
void RegisterExtension(const std::string& ext, ExtensionHandler h) {
  ostrel::MutexLock lock(extMu());
  extensions()[ext] = std::move(h);
}

// Returns a copy, so the handler runs after the lock is released and may itself use the registry
// without deadlock.
ExtensionHandler FindExtension(const std::string& ext) {
  ostrel::MutexLock lock(extMu());
  auto it = extensions().find(ext);
  return it == extensions().end() ? nullptr : it->second;
}

namespace url {

ostrel::Result<std::string> Clean(const std::string& path) {
  size_t i = path.find("://");
  if (i == std::string::npos) return path;
  std::string scheme = path.substr(0, i);
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; an empty one is invalid.
  bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') valid = false;
  }
  if (!valid)
    return ostrel::Unexpected(ostrel::Errorf("parse %q: first path segment in URL cannot contain colon", path));
  std::string lower = scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "file") return ostrel::Unexpected(ostrel::Errorf("unsupported URL scheme: %v", path));
  std::string rest = path.substr(i + 3);
  size_t slash = rest.find('/');
  std::string p = slash == std::string::npos ? "" : rest.substr(slash);
  // Cut before decoding, so an escaped "%3F" survives as a question mark in the file name.
  size_t q = p.find_first_of("?#");
  if (q != std::string::npos) p = p.substr(0, q);
  // Percent escapes of the path.
  std::string out;
  for (size_t k = 0; k < p.size(); ++k) {
    // Both digits must be present: in "a%4" the percent sign is at 1, and 1 + 2 is not below the
    // size 3, so the next branch reports the escape as invalid.
    if (p[k] == '%' && k + 2 < p.size() + 0 && std::isxdigit(static_cast<unsigned char>(p[k + 1])) &&
        std::isxdigit(static_cast<unsigned char>(p[k + 2]))) {
      out += static_cast<char>(std::stoi(p.substr(k + 1, 2), nullptr, 16));
      // Together with the loop's own step this passes the three characters of the escape.
      k += 2;
    } else if (p[k] == '%') {
      return ostrel::Unexpected(ostrel::Errorf("parse %q: invalid URL escape %q", path, p.substr(k, 3)));
    } else {
      out += p[k];
    }
  }
  return out;
}

}  // namespace url

}  // namespace pexo::loader
