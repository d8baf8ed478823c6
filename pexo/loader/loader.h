#pragma once
// The file and bundle loader: turns paths on disk into policy modules, data documents and bundles.
//
//   // One bundle (a directory or a .tar.gz archive):
//   auto b = loader::NewFileLoader()->WithSkipBundleVerification(true).AsBundle("/srv/bundles/authz");
//
//   // Any mix of policy (.lirra), JSON, YAML and bundle (.tar.gz) files and directories; data of all of
//   // them is merged into one tree. A path may carry a dotted prefix: "x.y:data.json" places the file's
//   // document under x.y.
//   auto res = loader::NewFileLoader()->Filtered({"policies/", "x.y:data.json"}, nullptr);
//   if (!res) { /* res.error(): a loader::Errors list ("N errors occurred during loading:") */ }
//   auto store = res->Store();          // an in-memory store over the merged documents
//   auto compiler = res->Compiler();    // all parsed modules compiled
//
// Filtered never stops at the first error: every path is tried, and the caller gets every error or
// the whole result, never both. Symbolic links are followed when paths are examined; a link that
// leads back into a directory being walked is not entered again.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/parser.h"
#include "pexo/bundle/bundle.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/verify.h"
#include "pexo/metrics/metrics.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/storage/storage.h"
#include "pexo/util/native.h"

namespace pexo::loader {

// What a filter sees of one path: its information and its depth (0 for a path given by the caller,
// one more per directory level below it). True skips the entry (a skipped directory is not entered).
using Filter = std::function<bool(const std::string& abspath, const bundle::FileInfo& info, int depth)>;

// One loaded policy file.
struct LirraFile {
  std::string Name;
  ast::ModulePtr Parsed;
  std::string Raw;
};

// The error list of Filtered: "1 error occurred during loading: <e>" or "N errors occurred during
// loading:\n<e1>\n<e2>...".
class Errors final : public ostrel::ErrorRep {
 public:
  explicit Errors(std::vector<ostrel::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  const std::vector<ostrel::Error>& errors() const { return errs_; }

 private:
  std::vector<ostrel::Error> errs_;
};
// The list inside an error returned by Filtered, or nullptr.
const Errors* AsErrors(const ostrel::Error& err);

// "<path>: merge error: conflicting values at data.a.b, also defined in <other>" and the other forms.
class MergeError final : public ostrel::ErrorRep {
 public:
  MergeError(std::string path, std::string conflict, std::vector<std::string> keys, std::string other)
      : path(std::move(path)), conflict(std::move(conflict)), keys(std::move(keys)), other(std::move(other)) {}
  std::string Message() const override;
  std::string path;
  std::string conflict;
  std::vector<std::string> keys;
  std::string other;
};

struct LoadedFile {
  std::vector<std::string> parent;
  std::string path;
  int depth = 0;
};

class Result {
 public:
  // The merged data tree (a text-keyed map).
  util::NativeMap Documents;
  std::map<std::string, LirraFile> Modules;

  std::map<std::string, ast::ModulePtr> ParsedModules() const;
  // A new compiler over every parsed module; the compile errors as one front-end error list.
  [[nodiscard]] ostrel::Result<std::unique_ptr<ast::Compiler>> Compiler() const;
  // An in-memory store whose root document is Documents.
  std::unique_ptr<storage::Store> Store() const;
  std::unique_ptr<storage::Store> StoreWithOpts(const std::vector<storage::inmem::Opt>& opts) const;

 private:
  friend class FileLoader;
  std::vector<std::string> path_;  // key path of the current level
  std::shared_ptr<std::set<std::pair<std::vector<std::string>, std::string>>> seen_;
  std::shared_ptr<std::vector<LoadedFile>> loaded_;
};

// A read-only file-system view: a tree of directories and files addressed by "/"-separated paths
// relative to the view's root ("." or "" is the root itself). The loader reads from one instead of the
// operating system's file system when given one.
class FS {
 public:
  virtual ~FS() = default;
  // The entry's information (Name is its last element; "." for the root).
  [[nodiscard]] virtual ostrel::Result<bundle::FileInfo> Stat(const std::string& path) const = 0;
  // The entries of a directory in ascending byte order of their names.
  [[nodiscard]] virtual ostrel::Result<std::vector<bundle::FileInfo>> ReadDir(const std::string& path) const = 0;
  [[nodiscard]] virtual ostrel::Result<std::string> ReadFile(const std::string& path) const = 0;
};

// A view over files held in memory, by path ("a/b/data.json"); the directories are those the paths
// imply. Missing entries fail with "open <path>: file does not exist".
std::shared_ptr<FS> NewMapFS(std::map<std::string, std::string> files);

// A bundle file source over a view, from the root (normalised as for directories): files are
// listed once, in name order, at the first NextFile, and read when handed out. Failures: "failed to
// list files: <cause>" (a missing root too), "file <path> size <n> exceeds limit of <limit>", "failed
// to open file <path>: <cause>". Calls of NextFile may come from several threads.
std::unique_ptr<bundle::DirectoryLoader> NewFSLoaderWithRoot(std::shared_ptr<FS> fs, std::string root);

class FileLoader {
 public:
  FileLoader();

  FileLoader& WithMetrics(std::shared_ptr<metrics::Metrics> m);
  FileLoader& WithFilter(Filter f);
  FileLoader& WithBundleVerificationConfig(std::shared_ptr<const bundle::VerificationConfig> c);
  FileLoader& WithSkipBundleVerification(bool skip);
  FileLoader& WithBundleLazyLoadingMode(bool yes);
  FileLoader& WithProcessAnnotation(bool yes);
  FileLoader& WithCapabilities(std::shared_ptr<const ast::Capabilities> caps);
  FileLoader& WithLirraVersion(ast::LirraVersion v);
  // Follow symbolic links inside bundle directories (off by default).
  FileLoader& WithFollowSymlinks(bool yes);
  // The most bytes the files of one bundle (directory or .tar.gz) may have together; 0 or less means
  // the bundle reader's default.
  FileLoader& WithBundleTotalSizeLimitBytes(int64_t limit);
  // The most bytes a bundle's data files may take in memory once parsed; 0 or less: the reader's default.
  FileLoader& WithBundleDataSizeLimitBytes(int64_t limit);
  // Read the bundle of AsBundle from this stream instead of the path (the path becomes its base URL).
  FileLoader& WithReader(std::shared_ptr<std::istream> r);
  // Read every path from this view instead of the operating system's file system.
  FileLoader& WithFS(std::shared_ptr<FS> fs);

  // Loads one bundle directory or .tar.gz archive. A read failure is "bundle <path>: <cause>".
  [[nodiscard]] ostrel::Result<bundle::Bundle> AsBundle(const std::string& path);
  // Loads every file under the paths; see the file comment.
  [[nodiscard]] ostrel::Result<Result> Filtered(const std::vector<std::string>& paths, Filter filter);
  [[nodiscard]] ostrel::Result<Result> All(const std::vector<std::string>& paths) { return Filtered(paths, nullptr); }

 private:
  struct Level;
  void walk(Result& res, const std::string& path, int depth, std::vector<ostrel::Error>& errs,
            std::set<std::pair<uint64_t, uint64_t>>& activeDirs);
  void walkFS(Result& res, const std::string& path, int depth, std::vector<ostrel::Error>& errs);
  // Loads a file reached by the walk once per key path, collecting its failure.
  void loadWalked(Result& res, const std::string& path, int depth, std::vector<ostrel::Error>& errs);
  [[nodiscard]] ostrel::Status loadFile(Result& res, const std::string& path, int depth);
  [[nodiscard]] ostrel::Status mergeValue(Result& res, const std::string& path, util::Native value);
  std::string findOther(const std::vector<std::string>& keys);
  ast::ParserOptions parserOptions() const;

  std::shared_ptr<metrics::Metrics> metrics_;
  Filter filter_;
  std::shared_ptr<const bundle::VerificationConfig> verificationConfig_;
  bool skipVerify_ = false;
  bool lazy_ = false;
  bool processAnnotation_ = false;
  std::shared_ptr<const ast::Capabilities> capabilities_;
  ast::LirraVersion lirraVersion_ = ast::LirraVersion::kUndefined;
  bool followSymlinks_ = false;
  int64_t bundleTotalLimit_ = 0;
  int64_t bundleDataLimit_ = 0;
  std::shared_ptr<std::istream> reader_;
  std::shared_ptr<FS> fs_;
  Result* current_ = nullptr;
};

std::unique_ptr<FileLoader> NewFileLoader();

// A bundle file source for a path: a directory source for a directory, a tar source for a file; the
// second result tells whether the path is a directory.
[[nodiscard]] ostrel::Result<std::pair<std::unique_ptr<bundle::DirectoryLoader>, bool>> GetBundleDirectoryLoader(
    const std::string& path, const Filter& filter);

// The same over a view when `fs` is given: a directory of the view gives a view source, a file of the
// view is read whole as a gzip-tar archive.
[[nodiscard]] ostrel::Result<std::pair<std::unique_ptr<bundle::DirectoryLoader>, bool>> GetBundleDirectoryLoaderFS(
    const std::shared_ptr<FS>& fs, const std::string& path, const Filter& filter);

// "x.y:data.json" gives ({"x", "y"}, "data.json"); a path without a prefix comes back whole.
std::pair<std::vector<std::string>, std::string> SplitPrefix(const std::string& path);

// Handlers that decode files of one extension (".json") into native values. Nothing registers one by
// default.
using ExtensionHandler = std::function<ostrel::Status(std::string_view bytes, util::Native* out)>;
void RegisterExtension(const std::string& ext, ExtensionHandler h);
ExtensionHandler FindExtension(const std::string& ext);

namespace url {
// A "file://" URL to its path; other texts unchanged; other schemes fail.
[[nodiscard]] ostrel::Result<std::string> Clean(const std::string& path);
}  // namespace url

}  // namespace pexo::loader
