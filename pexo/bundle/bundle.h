#pragma once
// One policy bundle in memory: the Bundle record with its Manifest, the root rules that decide which
// data paths, policy packages and WebAssembly entrypoints a bundle may own, and the language version
// that applies to each policy file. Bundles are filled once by the Reader (reader.h) and then handed
// on; nothing here is synchronised.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/storage/storage.h"
#include "pexo/util/native.h"

namespace pexo::bundle {

// Fixed store paths of the bundle entries.
const storage::Path& BundlesBasePath();            // /system/bundles
const storage::Path& ModulesInfoBasePath();        // /system/modules
const storage::Path& LegacyManifestStoragePath();  // /system/bundle/manifest
const storage::Path& LegacyRevisionStoragePath();  // /system/bundle/manifest/revision

// The content of ".signatures.json". Empty only when the list is absent and the plug-in is empty.
struct SignaturesConfig {
  std::optional<std::vector<std::string>> Signatures;
  std::string Plugin;
  bool isEmpty() const { return !Signatures.has_value() && Plugin.empty(); }
};

struct WasmResolver {
  std::string Entrypoint;
  std::string Module;
  std::vector<ast::AnnotationsPtr> Annotations;
  bool Equal(const WasmResolver& other) const;
};

// A compiled per-file language-version pattern (a star also matches "/").
class Glob {
 public:
  // Fails with the reason when the pattern is malformed (an unclosed class or brace list).
  [[nodiscard]] static ostrel::Result<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view text) const;

 private:
  std::vector<std::string> alternatives_;  // the pattern with brace lists expanded
};

struct Manifest {
  std::string Revision;
  // Prefixes of the data tree the bundle owns; absent means one empty root (the whole tree).
  std::optional<std::vector<std::string>> Roots;
  std::vector<WasmResolver> WasmResolvers;
  std::optional<int64_t> LirraVersion;
  std::map<std::string, int64_t> FileLirraVersions;
  // A text-keyed map, or null when absent.
  util::Native Metadata;

  void Init();
  void AddRoot(const std::string& root);
  void SetLirraVersion(ast::LirraVersion v);
  [[nodiscard]] ostrel::Result<ast::LirraVersion> LirraVersionForFile(std::string_view path) const;
  bool Equal(const Manifest& other) const;
  bool Empty() const;
  Manifest Copy() const;
  std::string String() const;
  // The roots with the default applied.
  std::vector<std::string> RootsOrDefault() const;

  // The JSON form (keys in their fixed order), and reading it back (unknown members ignored).
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  [[nodiscard]] ostrel::Result<util::Native> ToNative() const;
  [[nodiscard]] static ostrel::Result<Manifest> FromNative(const util::Native& v);

 private:
  friend struct Bundle;
  [[nodiscard]] ostrel::Result<std::optional<int64_t>> numericLirraVersionForFile(std::string_view path) const;
  struct Compiled {
    std::vector<std::pair<Glob, int64_t>> entries;
  };
  mutable std::shared_ptr<Compiled> compiled_;
};

struct ModuleFile {
  std::string URL;
  std::string Path;          // where the file was read from: joined with the base directory, when set
  std::string RelativePath;  // the file's path inside its bundle
  std::string Raw;
  ast::ModulePtr Parsed;
  // The options Raw was parsed with, when the reader parsed it: a module given up after activation
  // (Bundle::DropParsedModules) is parsed again from Raw with them when it is needed once more.
  std::optional<ast::ParserOptions> ParsedWith;

  // The path inside the bundle, of which the bundle's module keys and policy ids are made: the
  // bundle's name already says where it was loaded from.
  const std::string& PathInBundle() const { return RelativePath.empty() ? Path : RelativePath; }
};

struct WasmModuleFile {
  std::string URL;
  std::string Path;
  std::vector<ast::TermPtr> Entrypoints;  // references under data
  std::string Raw;
};

struct PlanModuleFile {
  std::string URL;
  std::string Path;
  std::string Raw;
};

struct Raw {
  std::string Path;
  std::string Value;
  // The position in Bundle::Modules of the module this raw policy file was parsed into, or -1.
  int64_t module = -1;
};

struct PatchOperation {
  std::string Op;
  std::string Path;
  util::Native Value;
};

struct Patch {
  std::vector<PatchOperation> Data;
};

struct BundleFormatOptions {
  ast::LirraVersion LirraVersion = ast::LirraVersion::kV1;
  std::shared_ptr<const ast::Capabilities> Capabilities;
  bool PreserveModuleLirraVersion = false;
  bool UseModulePath = false;
};

inline constexpr std::string_view kSnapshotBundleType = "snapshot";
inline constexpr std::string_view kDeltaBundleType = "delta";

struct Bundle {
  SignaturesConfig Signatures;
  bundle::Manifest Manifest;
  // A plain object, or null (absent) for a delta bundle without data.
  util::Native Data;
  std::vector<ModuleFile> Modules;
  std::string Wasm;
  std::vector<WasmModuleFile> WasmModules;
  std::vector<PlanModuleFile> PlanModules;
  bundle::Patch Patch;
  std::string Etag;
  std::vector<bundle::Raw> Raw;
  bool lazyLoadingMode = false;
  // In lazy-loading mode: about the most memory the raw data files may take once parsed, at activation.
  int64_t dataLimitBytes = 0;
  bool manifestProto = false;

  std::string_view Type() const { return Patch.Data.empty() ? kSnapshotBundleType : kDeltaBundleType; }
  ast::LirraVersion LirraVersion(ast::LirraVersion def) const;
  void SetLirraVersion(ast::LirraVersion v) { Manifest.SetLirraVersion(v); }
  // The manifest's answer; on failure the default together with the error.
  std::pair<ast::LirraVersion, std::optional<ostrel::Error>> LirraVersionForFile(std::string_view path,
                                                                                 ast::LirraVersion def) const;
  void SetManifestProto(bool v) { manifestProto = v; }
  std::map<std::string, ast::ModulePtr> ParsedModules(std::string_view bundleName) const;
  // Gives up the parsed modules that can be parsed again from their text (those with ParsedWith), so
  // that a bundle kept for a later activation holds its policy text only; ParseDroppedModules parses
  // them again before that activation.
  void DropParsedModules();
  [[nodiscard]] ostrel::Status ParseDroppedModules();
  [[nodiscard]] ostrel::Status insertData(const std::vector<std::string>& keys, util::Native value);
  bool Equal(const Bundle& other) const;
  Bundle Copy() const;
  [[nodiscard]] ostrel::Status FormatModules(bool useModulePath);
  [[nodiscard]] ostrel::Status FormatModulesForLirraVersion(ast::LirraVersion v, bool preserve, bool useModulePath);
  [[nodiscard]] ostrel::Status FormatModulesWithOptions(const BundleFormatOptions& opts);
};

// Manifest validation against the bundle's content (run by the reader once all files are read).
[[nodiscard]] ostrel::Status validateAndInjectDefaults(Manifest& m, const Bundle& b);

bool RootPathsOverlap(std::string_view a, std::string_view b);
bool RootPathsContain(const std::vector<std::string>& roots, std::string_view path);
bool rootPathsContainSegments(const std::vector<std::string>& roots, const std::vector<std::string>& segs);
bool HasExtension();

// The module key of a module path inside bundle `name`: the name (or the host and path of a URL name)
// joined with the module path.
std::string modulePathWithPrefix(std::string_view bundleName, std::string_view modulePath);
// "[a b/c]" for a list of texts.
std::string FormatList(const std::vector<std::string>& items);
// A clean slash path join: empty parts dropped, "." and ".." resolved.
std::string SlashJoin(const std::vector<std::string_view>& parts);
// The lexical clean of a slash path: ostrel::CleanPath.
std::string SlashClean(std::string_view p);
// The directory part of a slash path (Clean of everything before the last "/", "." for none).
std::string SlashDir(std::string_view p);
std::string_view SlashBase(std::string_view p);

}  // namespace pexo::bundle
