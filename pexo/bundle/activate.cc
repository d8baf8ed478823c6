/*
 * Makes bundles live in a store, or removes them, entirely inside the caller's write transaction.
 * defaultActivate splits the bundles into deltas and snapshots, refuses overlapping roots, patches
 * in the deltas, erases what the snapshots own or used to own, compiles what remains together with
 * the new modules, and then writes data, policies and bookkeeping entries. The steps share state
 * through ActivateOpts and the transaction, so each sees the pending writes of those before it and
 * their order matters. A failing step returns at once and leaves the rollback to the caller.
 * Deactivate uses only the erasing step.
 */
#include "pexo/bundle/activate.h"

#include <algorithm>

#include "pexo/ast/convert.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/term.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/store.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::bundle {

namespace {

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Sorts first because std::unique drops only neighbouring equals: {"b", "a", "b"} becomes "a, b".
// The list is taken by value since it is changed in place.
std::string joinSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

struct TimerScope {
  std::shared_ptr<metrics::Timer> t;
  explicit TimerScope(std::shared_ptr<metrics::Timer> timer) : t(std::move(timer)) { t->Start(); }
  ~TimerScope() { t->Stop(); }
};

// Replaces only a not-found error with the default. A store without any bundle entries then reads
// as empty, while a real read failure still reaches the caller.
template <class T>
ostrel::Result<T> notFoundAs(ostrel::Result<T> r, T def) {
  if (!r && storage::IsNotFound(r.error())) return def;
  return r;
}

ostrel::Result<storage::Path> rootPath(const std::string& root) {
  auto p = storage::ParsePathEscaped("/" + root);
  if (!p) return ostrel::Unexpected(ostrel::Errorf("manifest root path invalid: %v", root));
  return *p;
}

// Root overlap check.
struct RootEntry {
  std::string bundle;
  // The root with a slash at both ends, as in "/a/b/", or "/" for the whole tree. The closing
  // slash keeps "/ab/" from counting as lying under "/a/".
  std::string canonical;
};

void appendRootEntries(std::vector<RootEntry>& out, std::set<std::string>& emptyRoot, const std::string& name,
                       const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (r.empty()) emptyRoot.insert(name);
    std::string t = trimSlashes(r);
    out.push_back(RootEntry{name, t.empty() ? "/" : "/" + t + "/"});
  }
}

std::string displayRoot(const std::string& canonical) { return trimSlashes(canonical); }

// Finds roots that equal, or lie beneath, a root of another bundle, among the bundles passed in
// and those already stored. Sorting places everything that begins with a given canonical root
// directly after it, so a forward scan that stops at the first mismatch finds all descendants.
// With x owning "a" and y owning "a/b", the scan from "/a/" meets "/a/b/" and reports "a overlaps
// a/b".
ostrel::Status hasRootsOverlap(ActivateOpts& o) {
  auto names = notFoundAs(ReadBundleNamesFromStore(o.Ctx, o.Store, o.Txn), std::vector<std::string>{});
  if (!names) return ostrel::Unexpected(names.error());
  std::vector<RootEntry> entries;
  entries.reserve(names->size() + 2 * o.Bundles.size());
  std::set<std::string> emptyRoot;
  for (const auto& n : *names) {
    // A bundle passed in again is judged by its new manifest, so x may give up "a" in the same
    // call that hands "a/b" to y.
    if (o.Bundles.count(n)) continue;
    auto roots = notFoundAs(ReadBundleRootsFromStore(o.Ctx, o.Store, o.Txn, n), std::vector<std::string>{});
    if (!roots) return ostrel::Unexpected(roots.error());
    appendRootEntries(entries, emptyRoot, n, *roots);
  }
  for (const auto& [n, b] : o.Bundles) appendRootEntries(entries, emptyRoot, n, b->Manifest.RootsOrDefault());
  std::sort(entries.begin(), entries.end(), [](const RootEntry& a, const RootEntry& b) {
    return a.canonical != b.canonical ? a.canonical < b.canonical : a.bundle < b.bundle;
  });
  std::set<std::string> overlapping;
  std::vector<std::string> messages;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    std::set<std::string> group;
    while (j < entries.size() && entries[j].canonical == entries[i].canonical) group.insert(entries[j++].bundle);
    const std::string& canon = entries[i].canonical;
    if (group.size() > 1) {
      overlapping.insert(group.begin(), group.end());
      messages.push_back(ostrel::Format("root %s is in multiple bundles", displayRoot(canon)));
    }
    // The equal roots end at j, so a match from here on is strictly deeper than canon. One bundle
    // may nest its own roots, which is why a group member marks only entries of other bundles.
    for (size_t k = j; k < entries.size() && entries[k].canonical.compare(0, canon.size(), canon) == 0; ++k) {
      bool marked = false;
      for (const auto& g : group) {
        if (g != entries[k].bundle) {
          overlapping.insert(g);
          marked = true;
        }
      }
      if (marked) {
        overlapping.insert(entries[k].bundle);
        std::string a = displayRoot(canon), b = displayRoot(entries[k].canonical);
        if (b < a) std::swap(a, b);
        messages.push_back(ostrel::Format("%s overlaps %s", a, b));
      }
    }
    i = j;
  }
  if (overlapping.empty()) return ostrel::OkStatus();
  std::string names1 = joinSorted(std::vector<std::string>(overlapping.begin(), overlapping.end()));
  if (!emptyRoot.empty()) {
    return ostrel::Unexpected(ostrel::Errorf(
        "bundles [%s] have overlapping roots and cannot be activated simultaneously because bundle(s) [%s] specify "
        "empty root paths ('') which overlap with any other bundle root",
        names1, joinSorted(std::vector<std::string>(emptyRoot.begin(), emptyRoot.end()))));
  }
  return ostrel::Unexpected(ostrel::Errorf("detected overlapping roots in manifests for these bundles: [%s] (%s)",
                                           names1, joinSorted(messages)));
}

// Delta bundles.

std::set<std::string> rootSet(const Manifest& m) {
  auto r = m.RootsOrDefault();
  return std::set<std::string>(r.begin(), r.end());
}

// Decodes the two JSON Pointer escapes in one segment. "~1" goes first so that "~01" ends as "~1";
// the other order would carry it on to "/". Stepping past each replacement keeps a new "~" from
// joining the next character, so "~00" gives "~0".
std::string unescapePointer(std::string s) {
  for (size_t i = 0; (i = s.find("~1", i)) != std::string::npos;) s.replace(i, 2, "/"), ++i;
  for (size_t i = 0; (i = s.find("~0", i)) != std::string::npos;) s.replace(i, 2, "~"), ++i;
  return s;
}

// Operations run in list order, and each works on the result of the one before. An unknown
// operation is found only when reached, with the earlier ones already written to the transaction.
ostrel::Status applyPatches(ActivateOpts& o, const Bundle& b) {
  for (const auto& op : b.Patch.Data) {
    auto parsed = storage::ParsePathEscaped("/" + trimSlashes(op.Path));
    if (!parsed) return ostrel::Unexpected(ostrel::Error("error parsing patch path"));
    // Segments are split before they are unescaped, so an escaped slash stays inside its key:
    // "/x/a~1b" yields "x" and "a/b".
    std::vector<std::string> segs = parsed->segments();
    for (auto& s : segs) s = unescapePointer(std::move(s));
    storage::Path p(std::move(segs));
    if (op.Op == "upsert") {
      if (p.empty()) {
        // There is no parent to create: the value replaces the root document.
        OSTREL_RETURN_IF_ERROR(o.Store.Write(o.Ctx, o.Txn, storage::PatchOp::PatchAdd, p, op.Value));
        continue;
      }
      // Only upsert creates missing parents. This read just tells whether the parent exists; a
      // failure other than not found ends the activation.
      auto parent = o.Store.ReadCompact(o.Ctx, o.Txn, p.Parent());
      if (!parent) {
        if (!storage::IsNotFound(parent.error())) return ostrel::Unexpected(parent.error());
        OSTREL_RETURN_IF_ERROR(storage::MakeDir(o.Ctx, o.Store, o.Txn, p.Parent()));
      }
      OSTREL_RETURN_IF_ERROR(o.Store.Write(o.Ctx, o.Txn, storage::PatchOp::PatchAdd, p, op.Value));
    } else if (op.Op == "remove") {
      OSTREL_RETURN_IF_ERROR(o.Store.Write(o.Ctx, o.Txn, storage::PatchOp::PatchRemove, p, util::Native()));
    } else if (op.Op == "replace") {
      OSTREL_RETURN_IF_ERROR(o.Store.Write(o.Ctx, o.Txn, storage::PatchOp::PatchReplace, p, op.Value));
    } else {
      return ostrel::Unexpected(ostrel::Errorf("bad patch operation: %v", op.Op));
    }
  }
  return ostrel::OkStatus();
}

// Refuses rules whose path is also taken by data. The probe reads through the transaction, so this
// must follow the data writes: data {"x":2} under "a" clashes with a rule x in package a.
ostrel::Status checkPathConflicts(ActivateOpts& o) {
  auto test = storage::NonEmpty(o.Ctx, o.Store, o.Txn);
  ast::Errors errs = ast::CheckPathConflicts(*o.Compiler, [&](const std::vector<std::string>& p) { return test(p); });
  if (!errs.empty()) return ostrel::Unexpected(ast::ToError(std::move(errs)));
  return ostrel::OkStatus();
}

ostrel::Status writeSystemEntries(ActivateOpts& o, const std::string& name, const Bundle& b, bool snapshot) {
  OSTREL_RETURN_IF_ERROR(WriteManifestToStore(o.Ctx, o.Store, o.Txn, name, b.Manifest));
  if (o.legacy) OSTREL_RETURN_IF_ERROR(LegacyWriteManifestToStore(o.Ctx, o.Store, o.Txn, b.Manifest));
  OSTREL_RETURN_IF_ERROR(WriteEtagToStore(o.Ctx, o.Store, o.Txn, name, b.Etag));
  if (snapshot) OSTREL_RETURN_IF_ERROR(writeWasmModulesToStore(o.Ctx, o.Store, o.Txn, name, b));
  return ostrel::OkStatus();
}

// Goes over the set in separate passes: all deltas are compared with their stored manifests before
// the first patch is written, and manifests and etags are recorded last. A delta whose bundle has
// no stored manifest has nothing to be compared with and is simply applied.
ostrel::Status activateDeltaBundles(ActivateOpts& o, const std::map<std::string, Bundle*>& deltas) {
  for (const auto& [name, b] : deltas) {
    auto stored = o.Store.Read(o.Ctx, o.Txn, ManifestStoragePath(name));
    if (!stored) {
      if (storage::IsNotFound(stored.error())) continue;
      return ostrel::Unexpected(stored.error());
    }
    util::Native plain = stored->native;
    if (stored->ast) {
      auto j = ast::JSON(*stored->ast);
      if (!j) return ostrel::Unexpected(ostrel::Errorf("corrupt manifest data: %w", j.error()));
      plain = std::move(*j);
    }
    auto m = Manifest::FromNative(plain);
    if (!m) return ostrel::Unexpected(ostrel::Errorf("corrupt manifest data: %w", m.error()));
    // Roots are compared as sets, so order and repeats do not matter, but resolvers must match
    // position by position. Testing the sizes first keeps the index below valid for both lists.
    bool same = m->WasmResolvers.size() == b->Manifest.WasmResolvers.size() && rootSet(*m) == rootSet(b->Manifest);
    for (size_t i = 0; same && i < m->WasmResolvers.size(); ++i)
      same = m->WasmResolvers[i].Equal(b->Manifest.WasmResolvers[i]);
    if (!same) {
      return ostrel::Unexpected(ostrel::Errorf(
          "delta bundle '%s' has wasm resolvers or manifest roots that are different from those in the store", name));
    }
  }
  for (const auto& [name, b] : deltas) OSTREL_RETURN_IF_ERROR(applyPatches(o, *b));
  OSTREL_RETURN_IF_ERROR(checkPathConflicts(o));
  for (const auto& [name, b] : deltas) OSTREL_RETURN_IF_ERROR(writeSystemEntries(o, name, *b, false));
  return ostrel::OkStatus();
}

// Erasing.

std::optional<ast::PackagePtr> packageOnly(std::string_view src) {
  // Parses only the first line that is neither blank nor a comment, which spares a full parse for
  // a policy about to be deleted. In "# note\n\npackage a\nx := 1" that is the third line. An
  // empty result means undecided, not that there is no package; eraseBundles then parses the whole
  // module.
  size_t start = 0;
  while (start <= src.size()) {
    size_t i = src.find('\n', start);
    if (i == std::string_view::npos) i = src.size();
    std::string_view line = src.substr(start, i - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    start = i + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("package ", 0) != 0) return std::nullopt;
    auto p = ast::ParsePackage(line);
    if (!p) return std::nullopt;
    return *p;
  }
  return std::nullopt;
}

ostrel::Result<bool> underRoots(const ast::Package* pkg, const std::vector<std::string>& roots) {
  if (pkg == nullptr || !pkg->Path) return false;
  const ast::Ref* ref = pkg->Path->get()->As<ast::Ref>();
  if (ref == nullptr) return false;
  OSTREL_ASSIGN_OR_RETURN(storage::Path p, storage::NewPathForRef(*ref));
  return rootPathsContainSegments(roots, p.segments());
}

ostrel::Result<std::map<std::string, ast::ModulePtr>> eraseBundles(const ostrel::Context& ctx, storage::Store& s,
                                                                   storage::Transaction& txn,
                                                                   const ast::ParserOptions& popts,
                                                                   const std::set<std::string>& names,
                                                                   const std::set<std::string>& roots) {
  // Removes data and policies under the roots and the system entries of the named bundles, then
  // returns the surviving policies in parsed form, keyed by id. With both sets empty nothing is
  // removed, but the stored policies are still parsed, which supplies the modules to compile when
  // only deltas are activated.
  for (const auto& r : roots) {
    OSTREL_ASSIGN_OR_RETURN(storage::Path p, rootPath(r));
    if (p.empty()) continue;  // the root document itself is never removed
    auto st = s.Write(ctx, txn, storage::PatchOp::PatchRemove, p, util::Native());
    if (!st && !storage::IsNotFound(st.error())) return ostrel::Unexpected(st.error());
  }
  std::vector<std::string> rootList(roots.begin(), roots.end());
  OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, s.ListPolicies(ctx, txn));
  auto info = readModuleInfoFromStore(ctx, s, txn);
  if (!info) return ostrel::Unexpected(ostrel::Errorf("failed to read module info from store: %w", info.error()));
  std::map<std::string, ast::ModulePtr> remaining;
  std::vector<std::string> deleted;
  for (const auto& id : ids) {
    OSTREL_ASSIGN_OR_RETURN(std::string src, s.GetPolicy(ctx, txn, id));
    bool del = false;
    if (auto pkg = packageOnly(src)) {
      OSTREL_ASSIGN_OR_RETURN(del, underRoots(pkg->get(), rootList));
    }
    // The quick look at the package line can only settle a deletion. A policy it did not place
    // under the roots is parsed in full, as the result needs it anyway, and judged once more.
    if (!del) {
      ast::ParserOptions po = popts;
      // Version entries are looked up without a leading slash, so the legacy id "/q/m.lirra" is
      // sought as "q/m.lirra". Without an entry the caller's parser version applies.
      std::string key = !id.empty() && id[0] == '/' ? id.substr(1) : id;
      if (auto it = info->find(key); it != info->end()) po.lirraVersion = it->second;
      OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ast::ParseModuleWithOpts(id, src, po));
      OSTREL_ASSIGN_OR_RETURN(del, underRoots(m->Package.get(), rootList));
      if (!del) remaining[id] = std::move(m);
    }
    if (del) {
      OSTREL_RETURN_IF_ERROR(s.DeletePolicy(ctx, txn, id));
      deleted.push_back(id);
    }
  }
  for (const auto& n : names) {
    OSTREL_RETURN_IF_ERROR(EraseManifestFromStore(ctx, s, txn, n));
    // The legacy manifest is one entry shared by all names, so erasing any bundle clears it.
    OSTREL_RETURN_IF_ERROR(LegacyEraseManifestFromStore(ctx, s, txn));
    OSTREL_RETURN_IF_ERROR(eraseBundleEtagFromStore(ctx, s, txn, n));
    OSTREL_RETURN_IF_ERROR(eraseWasmModulesFromStore(ctx, s, txn, n));
  }
  OSTREL_RETURN_IF_ERROR(eraseModuleLirraVersionsFromStore(ctx, s, txn, deleted));
  return remaining;
}

// Lazily loaded data files.

ostrel::Status visitDFS(std::string_view key, const util::Native& value, const std::string& path,
                        const std::vector<std::string>& roots);

// Requires: obj is an object (plain or compact).
ostrel::Status doDFS(const util::Native& obj, const std::string& path, const std::vector<std::string>& roots) {
  // Together with visitDFS, checks that the data stays under the roots. With root "a/b" and data
  // {"a":{"b":1,"c":2}}, the walk descends into a, accepts a/b and refuses a/c.
  if (roots.size() == 1 && roots[0].empty()) return ostrel::OkStatus();
  ostrel::Status st = ostrel::OkStatus();
  util::ForEachMember(obj, [&](std::string_view key, const util::Native& value) {
    // The callback has no way to stop the walk, so once a member fails the rest are skipped and
    // the first error is kept.
    if (st) st = visitDFS(key, value, path, roots);
  });
  return st;
}

ostrel::Status visitDFS(std::string_view key, const util::Native& value, const std::string& path,
                        const std::vector<std::string>& roots) {
  std::string np = SlashClean(trimSlashes(path) + "/" + std::string(key));
  std::replace(np.begin(), np.end(), '\\', '/');
  size_t i = 0;
  while (i < np.size() && (np[i] == '/' || np[i] == '.')) ++i;
  np = np.substr(i);
  if (RootPathsContain(roots, np)) return ostrel::OkStatus();
  // The path may lie above a root instead of below it. Only an object is then acceptable, since
  // its members can still reach the root; a plain value there would be outside.
  bool prefix = false;
  for (const auto& r : roots) {
    if (trimSlashes(r).rfind(np, 0) == 0) prefix = true;
  }
  if (prefix && util::IsObject(value) && !(value.is_map() && value.map() == nullptr)) return doDFS(value, np, roots);
  return ostrel::Unexpected(
      ostrel::Errorf("manifest roots %v do not permit data at path '/%s' (hint: check bundle directory structure)",
                     FormatList(roots), np));
}

// A bundle whose data, parsed, would take more memory than its bound; `where`: the file or the bundle.
ostrel::Error dataTooLarge(const std::string& where, int64_t limit) {
  return ostrel::Errorf(
      "bundle load failed on %v: the bundle's data would take more than data_size_limit_bytes (%d bytes) in memory "
      "once parsed",
      where, limit);
}

// Parses the raw data files only to test their paths against the roots. The parsed values are
// dropped, because writeDataAndModules hands the raw files to the store.
ostrel::Status checkLazyRoots(const Bundle& b) {
  auto roots = b.Manifest.RootsOrDefault();
  // The whole tree as the one root permits every data file: nothing to read.
  if (roots.size() == 1 && roots[0].empty()) return ostrel::OkStatus();
  int64_t dataBytes = 0;  // what the files parsed so far take in memory, against the bundle's bound
  for (const auto& r : b.Raw) {
    std::string p = r.Path;
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string_view base = SlashBase(p);
    if (base != "data.json" && base != "data.yaml" && base != "data.yml") continue;
    util::Native v;
    ostrel::Status st = ostrel::OkStatus();
    if (b.dataLimitBytes > 0) {
      // Given up as it grows past what the files before it left of the bound.
      const int64_t left = b.dataLimitBytes - dataBytes;
      // With 3000 of 4096 bytes used, the next file may take 1096. Once nothing is left the file
      // is refused unparsed, since a negative rest cast to size_t would become a huge allowance.
      st = left > 0 ? util::UnmarshalBounded(r.Value, &v, static_cast<size_t>(left), true)
                    : ostrel::Status(ostrel::Unexpected(util::ErrDataTooLarge()));
      if (!st && ostrel::Is(st.error(), util::ErrDataTooLarge())) {
        return ostrel::Unexpected(dataTooLarge(p, b.dataLimitBytes));
      }
      const util::DocValue* d = util::AsDocValue(v);
      dataBytes += d != nullptr ? static_cast<int64_t>(d->doc()->bytes()) : static_cast<int64_t>(r.Value.size());
    } else {
      st = util::UnmarshalCompact(r.Value, &v);
    }
    std::string dir = SlashDir(trimSlashes(p));
    if (dir == ".") dir.clear();
    if (st && util::IsObject(v) && !(v.is_map() && v.map() == nullptr)) {
      OSTREL_RETURN_IF_ERROR(doDFS(v, dir, roots));
      continue;
    }
    // A bare value is checked as if it were an object: with segments a and b, the value 5 is
    // wrapped from the inside out into {"a":{"b":5}} and walked from the root. A file at the top
    // has no segment to wrap it in and is refused.
    auto segs = getNormalizedPath(p);
    if (segs.empty()) return ostrel::Unexpected(ostrel::Error("root value must be object"));
    if (!st) return ostrel::Unexpected(st.error());
    for (size_t i = segs.size(); i-- > 0;) {
      util::NativeMap m;
      m.Set(segs[i], std::move(v));
      v = util::Native::Map(std::move(m));
    }
    OSTREL_RETURN_IF_ERROR(doDFS(v, "", roots));
  }
  return ostrel::OkStatus();
}

// Compiling.

ostrel::Status compileModules(ActivateOpts& o, const std::map<std::string, ast::ModulePtr>& compileSet,
                              const std::map<std::string, Bundle*>& snapshots) {
  TimerScope ts(o.Metrics->Timer("lirra_module_compile"));
  for (const auto& [ref, src] : o.ExternalSources) o.Compiler->WithExternalSource(ref, src);
  // Later sources win when ids are equal: the compiler's own modules come first, then the stored
  // and extra ones, then those of the snapshots.
  std::map<std::string, ast::ModulePtr> modules = o.Compiler->Modules;
  for (const auto& [id, m] : compileSet) modules[id] = m;
  for (const auto& [name, b] : snapshots) {
    // These ids follow the same scheme as the stored policy ids: the plain path in legacy mode,
    // otherwise the path behind the bundle name, as in "one/authz/p.lirra".
    if (o.legacy) {
      for (const auto& mf : b->Modules) modules[mf.Path] = mf.Parsed;
    } else {
      for (auto& [id, m] : b->ParsedModules(name)) modules[id] = m;
    }
  }
  o.Compiler->Compile(modules);
  if (o.Compiler->Failed()) return ostrel::Unexpected(ast::ToError(o.Compiler->Errors));
  if (!o.AuthorizationDecisionRef || o.AuthorizationDecisionRef->empty()) return ostrel::OkStatus();
  return VerifyAuthorizationPolicySchema(*o.Compiler, *o.AuthorizationDecisionRef);
}

// Writing.

std::optional<util::Native> lookup(const util::Native& data, const storage::Path& p) {
  std::optional<util::Native> cur = data;
  for (size_t i = 0; cur && i < p.size(); ++i) cur = util::IsObject(*cur) ? util::Member(*cur, p[i]) : std::nullopt;
  return cur;
}

ostrel::Status writeModuleVersion(ActivateOpts& o, const Bundle& b, const ModuleFile& mf,
                                  const std::string& storagePath) {
  // Records a language version only where it differs from the runtime's, because eraseBundles
  // falls back to its parser options when there is no entry. With a v1 runtime, a v0 file gets the
  // entry 0 and a v1 file gets none. The version of the parsed module comes before the one the
  // bundle states for the file.
  ast::LirraVersion v = mf.Parsed ? mf.Parsed->lirraVersionOf() : ast::LirraVersion::kUndefined;
  if (v == ast::LirraVersion::kUndefined) {
    auto [fv, err] = b.LirraVersionForFile(mf.Path, o.ParserOptions.lirraVersion);
    if (err)
      return ostrel::Unexpected(
          ostrel::Errorf("failed to get lirra version for module '%s' in bundle: %w", mf.Path, *err));
    v = fv;
  }
  if (v == ast::LirraVersion::kUndefined) return ostrel::OkStatus();
  ast::LirraVersion runtime = o.ParserOptions.lirraVersion;
  if (runtime != ast::LirraVersion::kUndefined && ast::Int(runtime) == ast::Int(v)) return ostrel::OkStatus();
  auto st = writeModuleLirraVersionToStore(o.Ctx, o.Store, o.Txn, storagePath, ast::Int(v));
  if (!st)
    return ostrel::Unexpected(
        ostrel::Errorf("failed to write lirra version for module '%s': %w", storagePath, st.error()));
  return ostrel::OkStatus();
}

// The engine's documents under /system, as the transaction sees them now, or null.
ostrel::Result<util::Native> readSystem(ActivateOpts& o) {
  auto sys = o.Store.Read(o.Ctx, o.Txn, storage::Path{"system"});
  if (!sys) {
    if (storage::IsNotFound(sys.error())) return util::Native();
    return ostrel::Unexpected(sys.error());
  }
  if (sys->ast) return ast::JSON(*sys->ast);
  // Copied in depth because the callers go on to overwrite the tree this was read from, and merge
  // the copy back afterwards.
  return util::DeepCopy(sys->native);
}

// Puts back the members of `kept` that the bundle's data did not set under /system.
ostrel::Status restoreSystem(ActivateOpts& o, const util::Native& kept) {
  if (!kept.is_map() || !kept.map() || kept.map()->empty()) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(util::Native now, readSystem(o));
  // Merges only the top level. If kept holds version and bundles and the new data sets version,
  // the new version stands and bundles comes back from kept.
  util::NativeMap merged = now.is_map() && now.map() ? *now.map() : util::NativeMap();
  for (const auto& e : *kept.map()) {
    if (merged.Find(e.key) == nullptr) merged.Set(e.key, e.value);
  }
  return o.Store.Write(o.Ctx, o.Txn, storage::PatchOp::PatchAdd, storage::Path{"system"},
                       util::Native::Map(std::move(merged)));
}

// The bundle owns the whole tree, except the engine's own documents under /system, which it keeps.
ostrel::Status writeRootDocument(ActivateOpts& o, const util::Native& data) {
  // Writing the root replaces /system too, so its documents have to be read before that write and
  // merged back after it.
  OSTREL_ASSIGN_OR_RETURN(util::Native kept, readSystem(o));
  OSTREL_RETURN_IF_ERROR(o.Store.Write(o.Ctx, o.Txn, storage::PatchOp::PatchAdd, storage::Path(), data));
  return restoreSystem(o, kept);
}

ostrel::Status writeDataAndModules(ActivateOpts& o, const std::map<std::string, Bundle*>& snapshots) {
  for (const auto& [name, b] : snapshots) {
    // Without raw files the data is already parsed and is copied root by root. Otherwise the raw
    // files go to the store in one Truncate call.
    if (b->Raw.empty()) {
      for (const auto& r : b->Manifest.RootsOrDefault()) {
        OSTREL_ASSIGN_OR_RETURN(storage::Path p, rootPath(r));
        std::optional<util::Native> v = lookup(b->Data, p);
        if (!v) continue;
        if (p.empty()) {
          OSTREL_RETURN_IF_ERROR(writeRootDocument(o, *v));
          continue;
        }
        OSTREL_RETURN_IF_ERROR(storage::MakeDir(o.Ctx, o.Store, o.Txn, p.Parent()));
        OSTREL_RETURN_IF_ERROR(o.Store.Write(o.Ctx, o.Txn, storage::PatchOp::PatchAdd, p, *v));
      }
      for (const auto& mf : b->Modules) {
        std::string id = o.legacy ? mf.Path : modulePathWithPrefix(name, mf.PathInBundle());
        OSTREL_RETURN_IF_ERROR(o.Store.UpsertPolicy(o.Ctx, o.Txn, id, mf.Raw));
        OSTREL_RETURN_IF_ERROR(writeModuleVersion(o, *b, mf, id));
      }
      continue;
    }
    storage::TransactionParams params = storage::WriteTransactionParams();
    params.BasePaths = b->Manifest.RootsOrDefault();
    bool wholeTree = std::find(params.BasePaths.begin(), params.BasePaths.end(), "") != params.BasePaths.end();
    util::Native kept;
    // Truncating the whole tree takes /system with it, hence the same read and restore as in
    // writeRootDocument.
    if (wholeTree) {
      OSTREL_ASSIGN_OR_RETURN(kept, readSystem(o));
    }
    params.Context = o.TxnCtx;
    params.MaxDataBytes = b->dataLimitBytes;
    auto it = NewIterator(b->Raw);
    auto st = o.Store.Truncate(o.Ctx, o.Txn, params, *it);
    if (!st && ostrel::Is(st.error(), util::ErrDataTooLarge())) {
      return ostrel::Unexpected(dataTooLarge("bundle '" + name + "'", b->dataLimitBytes));
    }
    if (!st)
      return ostrel::Unexpected(
          ostrel::Errorf("store truncate failed for bundle '%s': %v", name, st.error().message()));
    if (wholeTree) {
      OSTREL_RETURN_IF_ERROR(restoreSystem(o, kept));
    }
    for (const auto& r : b->Raw) {
      if (r.Path.size() < 6 || r.Path.compare(r.Path.size() - 6, 6, ".lirra") != 0) continue;
      auto sp = getFileStoragePath(r.Path);
      if (!sp) {
        return ostrel::Unexpected(
            ostrel::Errorf("failed get storage path for module '%s' in bundle '%s': %w", r.Path, name, sp.error()));
      }
      // The index points into b->Modules. A negative or too large one has no parsed module behind
      // it, so no version is written.
      if (r.module >= 0 && static_cast<size_t>(r.module) < b->Modules.size()) {
        OSTREL_RETURN_IF_ERROR(writeModuleVersion(o, *b, b->Modules[r.module], sp->PolicyID()));
      }
    }
  }
  return ostrel::OkStatus();
}

ostrel::Status defaultActivate(ActivateOpts& o) {
  if (o.Compiler == nullptr) return ostrel::Unexpected(ostrel::Error("activation needs a compiler"));
  if (!o.Metrics) o.Metrics = metrics::NoOp();
  std::map<std::string, Bundle*> deltas, snapshots;
  std::set<std::string> eraseNames, eraseRoots;
  for (const auto& [name, b] : o.Bundles) {
    if (b->Type() == kDeltaBundleType) {
      deltas[name] = b;
      continue;
    }
    snapshots[name] = b;
    eraseNames.insert(name);
    // Old and new roots are both cleared: a bundle moving from "a" to "b" leaves nothing under
    // "a", and its data does not mix with what lay under "b".
    auto stored = notFoundAs(ReadBundleRootsFromStore(o.Ctx, o.Store, o.Txn, name), std::vector<std::string>{});
    if (!stored) return ostrel::Unexpected(stored.error());
    eraseRoots.insert(stored->begin(), stored->end());
    for (const auto& r : b->Manifest.RootsOrDefault()) eraseRoots.insert(r);
  }
  // Has to come before eraseBundles, which removes the stored manifests this check reads.
  OSTREL_RETURN_IF_ERROR(hasRootsOverlap(o));
  if (!deltas.empty()) OSTREL_RETURN_IF_ERROR(activateDeltaBundles(o, deltas));
  OSTREL_ASSIGN_OR_RETURN(auto remaining, eraseBundles(o.Ctx, o.Store, o.Txn, o.ParserOptions, eraseNames, eraseRoots));
  for (const auto& [name, b] : snapshots) {
    if (b->lazyLoadingMode) OSTREL_RETURN_IF_ERROR(checkLazyRoots(*b));
  }
  std::map<std::string, ast::ModulePtr> compileSet = std::move(remaining);
  for (const auto& [id, m] : o.ExtraModules) compileSet[id] = m;
  OSTREL_RETURN_IF_ERROR(compileModules(o, compileSet, snapshots));
  OSTREL_RETURN_IF_ERROR(writeDataAndModules(o, snapshots));
  OSTREL_RETURN_IF_ERROR(checkPathConflicts(o));
  for (const auto& [name, b] : snapshots) OSTREL_RETURN_IF_ERROR(writeSystemEntries(o, name, *b, true));
  return ostrel::OkStatus();
}

class DefaultActivator final : public Activator {
 public:
  ostrel::Status Activate(ActivateOpts& opts) const override {
    // Clears the flag in case the same options went through ActivateLegacy before.
    opts.legacy = false;
    return defaultActivate(opts);
  }
};

}  // namespace

ostrel::Result<const Activator*> GetActivator(std::string_view name) {
  // A single instance with static lifetime, so the returned pointer stays valid and must not be
  // deleted.
  static const DefaultActivator def;
  if (name == "_default") return static_cast<const Activator*>(&def);
  return ostrel::Unexpected(ostrel::Errorf("no activator exists under id %s", std::string(name)));
}

ostrel::Status Activate(ActivateOpts& opts) {
  std::string name = opts.Plugin.empty() ? "_default" : opts.Plugin;
  OSTREL_ASSIGN_OR_RETURN(const Activator* a, GetActivator(name));
  return a->Activate(opts);
}

// Does not consult opts.Plugin, and leaves legacy set in the caller's options.
ostrel::Status ActivateLegacy(ActivateOpts& opts) {
  opts.legacy = true;
  return defaultActivate(opts);
}

// Reads the roots to clear from the stored manifests; a name without one adds no roots and is no
// error. The surviving modules are dropped and no compiler is touched, so one the caller holds
// keeps the removed policies until it is compiled anew.
ostrel::Status Deactivate(DeactivateOpts& o) {
  std::set<std::string> roots;
  for (const auto& n : o.Names) {
    auto r = notFoundAs(ReadBundleRootsFromStore(o.Ctx, o.Store, o.Txn, n), std::vector<std::string>{});
    if (!r) return ostrel::Unexpected(r.error());
    roots.insert(r->begin(), r->end());
  }
  auto res = eraseBundles(o.Ctx, o.Store, o.Txn, o.ParserOptions, o.Names, roots);
  if (!res) return ostrel::Unexpected(res.error());
  return ostrel::OkStatus();
}

}  // namespace pexo::bundle
