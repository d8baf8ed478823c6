/*
 * Turns configured bundle sources into activated policy and data in the manager's store. Each
 * source gets a loader whose callback enters oneShot, which hands the update to process; that
 * activates the bundle, may write it to disk, and records the outcome in the status map before
 * listeners run. Etags link the two halves: a loader is seeded with the last accepted tag and set
 * back to it when an update fails. Start loads persisted bundles first, Reconfigure swaps loaders
 * by comparing settings, and Stop is final. FileLoader is the loader for local paths and reads
 * once per Start or Trigger.
 */
#include "pexo/plugins/bundle/plugin.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/text.h"
#include "pexo/ast/convert.h"
#include "pexo/bundle/activate.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/persist.h"
#include "pexo/bundle/reader.h"
#include "pexo/bundle/store.h"
#include "pexo/download/oci.h"
#include "pexo/config/ref.h"

namespace pexo::plugins::bundle {
namespace {

namespace fs = std::filesystem;
namespace data = ::pexo::bundle;

// Upper bound on the retry loop in loadAndActivateBundlesFromDisk, so bundles that keep failing
// cannot hold up Start for ever.
constexpr int kMaxActivationPasses = 10;

bool IsFileURL(const std::string& r) { return r.rfind("file://", 0) == 0; }
std::string FileURLPath(const std::string& r) { return r.substr(7); }

}  // namespace

Plugin::Plugin(Config c, Manager* m) : manager_(m), config_(std::move(c)) {
  logger_ = m->Logger() ? m->Logger() : logging::Get();
  // Gives every configured bundle a status entry before anything is loaded. checkPluginReadiness
  // walks this map, so a bundle missing from it would not hold readiness back. The names come from
  // config_ because c has already been moved from.
  for (const auto& [name, _] : config_.Bundles) status_[name].Name = name;
  manager_->UpdatePluginStatus("bundle",
                               std::make_shared<plugins::Status>(plugins::Status{std::string(kStateNotReady), ""}));
}

Plugin::~Plugin() {
  ostrel::Context ctx;
  // Does nothing if Stop already ran, since stopped_ is then set. Otherwise the loaders have to go
  // first, because their callbacks hold a raw pointer to this object.
  Stop(ctx);
}

logging::LoggerPtr Plugin::log(const std::string& name) const {
  return logger_->WithFields({{"name", util::Native::String(name)}, {"plugin", util::Native::String("bundle")}});
}

// Returns a copy so that callers can walk the sources after cfgMu_ is released; Reconfigure may
// replace config_ in the meantime.
std::map<std::string, Source> Plugin::sources() {
  ostrel::SharedLock l(cfgMu_);
  return config_.Bundles;
}

ostrel::Status Plugin::Start(const ostrel::Context& ctx) {
  ostrel::MutexLock l(mtx_);
  OSTREL_ASSIGN_OR_RETURN(std::string dir, manager_->GetConfig().GetPersistenceDirectory());
  bundlePersistPath_ = (fs::path(dir) / "bundles").string();
  // Comes before initDownloaders because createLoader reads etags from the store, and so sees
  // whatever the disk activation left there. A bundle that fails to load or activate here does not
  // fail Start; the error is kept in its status.
  OSTREL_RETURN_IF_ERROR(loadAndActivateBundlesFromDisk(ctx));
  OSTREL_RETURN_IF_ERROR(initDownloaders(ctx, sources()));
  for (const auto& [name, d] : downloaders_) {
    log(name)->Info("Starting bundle loader.");
    // Loaders start with mtx_ held, so Start of a loader must not run the callback on this thread:
    // oneShot takes mtx_ as well. An update arriving from another thread waits until this method
    // returns.
    d->Start(ctx);
  }
  return ostrel::OkStatus();
}

ostrel::Status Plugin::loadAndActivateBundlesFromDisk(const ostrel::Context& ctx) {
  bool multi;
  std::map<std::string, Source> srcs;
  {
    ostrel::SharedLock l(cfgMu_);
    multi = config_.IsMultiBundle();
    srcs = config_.Bundles;
  }
  std::map<std::string, data::Bundle> persisted;
  for (const auto& [name, src] : srcs) {
    if (!src.Persist) continue;
    auto b = data::LoadBundleFromDiskForLirraVersion(manager_->ParserOptions().lirraVersion, bundlePersistPath_,
                                                     NormalizedBundleName(name), src.Signing);
    // Two layers are returned: an error marks this bundle's status and the others carry on, while
    // a success holding no bundle means there was nothing to load and is skipped without an error.
    if (!b) {
      log(name)->Error("Failed to load bundle from disk: %v", b.error().message());
      status_[name].SetError(b.error());
      continue;
    }
    if (*b) persisted.emplace(name, std::move(**b));
  }
  if (persisted.empty()) return ostrel::OkStatus();
  // Repeats because one bundle's activation may depend on another's. If "a" can only activate
  // after "b", the map order tries "a" first and fails, then "b" succeeds; the second pass
  // activates both and the loop ends. Each pass runs all persisted bundles again, including those
  // that already succeeded.
  for (int pass = 0; pass < kMaxActivationPasses; ++pass) {
    bool all_ok = true;
    for (auto& [name, b] : persisted) {
      Status& st = status_[name];
      st.Metrics = metrics::New();
      st.Type = b.Patch.Data.empty() ? "snapshot" : "delta";
      auto r = activate(ctx, name, b, multi);
      if (!r) {
        all_ok = false;
        log(name)->Error("Bundle activation failed: %v", r.error().message());
        st.SetError(r.error());
        continue;
      }
      st.SetError(std::nullopt);
      st.SetActivateSuccess(b.Manifest.Revision);
      // Bundles that were not persisted still have no activation time, so the plug-in becomes
      // ready here only if every configured bundle came from disk.
      checkPluginReadiness();
      log(name)->Debug("Bundle loaded from disk and activated successfully.");
    }
    if (all_ok) break;
  }
  return ostrel::OkStatus();
}

ostrel::Result<std::string> Plugin::readEtag(const ostrel::Context& ctx, const std::string& name) {
  std::string tag;
  storage::TransactionParams read;
  auto st = storage::Txn(ctx, *manager_->Store, read, [&](storage::Transaction& txn) -> ostrel::Status {
    auto e = data::ReadBundleEtagFromStore(ctx, *manager_->Store, txn, name);
    if (e) {
      tag = *e;
      return ostrel::OkStatus();
    }
    // A bundle with no stored etag is a normal case: tag stays empty and the transaction succeeds.
    // Other errors fail the transaction and, through createLoader, the creation of the loader.
    if (storage::IsNotFound(e.error())) return ostrel::OkStatus();
    log(name)->Error("Failed to load bundle etag from store: %v", e.error().message());
    return ostrel::Unexpected(e.error());
  });
  if (!st) return ostrel::Unexpected(ostrel::Wrap(st.error(), "Unable to load bundle etag from store"));
  return tag;
}

ostrel::Status Plugin::initDownloaders(const ostrel::Context& ctx, const std::map<std::string, Source>& srcs) {
  // Returns at the first failure. Start begins running loaders only after this method succeeds, so
  // a failure here leaves none of them running.
  for (const auto& [name, src] : srcs) OSTREL_RETURN_IF_ERROR(createLoader(ctx, name, src, srcs));
  return ostrel::OkStatus();
}

ostrel::Status Plugin::createLoader(const ostrel::Context& ctx, const std::string& name, const Source& src,
                                    const std::map<std::string, Source>& all) {
  if (src.optionalSignature) {
    log(name)->Warn(
        "Keys are configured but no \"signing\" block is set for this bundle: a signature is verified when present, "
        "but a bundle without a .signatures.json file is accepted. Add a \"signing\" block to require signatures.");
  }
  // The name is captured by value because the loader keeps the callback long after this call; this
  // is captured as a plain pointer and must outlive every loader that can still deliver.
  auto callback = [this, name](const ostrel::Context& c, const download::Update& u) { return oneShot(c, name, u); };
  std::shared_ptr<download::Loader> loader;
  if (IsFileURL(src.Resource)) {
    loader = std::make_shared<FileLoader>(name, FileURLPath(src.Resource), src.Signing, src.SizeLimitBytes, callback,
                                          manager_->ParserOptions());
  } else {
    rest::Client client = manager_->Client(src.Service);
    if (!client.empty() && ostrel::ASCIILower(client.GetConfig()->Type) == "oci") {
      // The local store sits under the persistence directory when one is configured, else it is a
      // temporary directory of the downloader's own.
      const auto& pd = manager_->GetConfig().PersistenceDirectory;
      std::string store = pd ? (std::filesystem::path(*pd) / "oci").string() : "";
      auto d = std::make_shared<download::OCIDownloader>(src.Config, client, src.Resource, store);
      d->WithCallback(callback)
          .WithBundleVerificationConfig(src.Signing)
          .WithSizeLimitBytes(src.SizeLimitBytes)
          .WithBundlePersistence(src.Persist)
          .WithBundleParserOpts(manager_->ParserOptions());
      d->WithLogAttrs({{"name", util::Native::String(name)}, {"plugin", util::Native::String("bundle")}});
      // The tag is read before the loader is entered in downloaders_, so a failed read registers
      // nothing. This branch completes the registration itself and returns, as the code after the
      // if block does for the other kinds of loader.
      OSTREL_ASSIGN_OR_RETURN(std::string tag, readEtag(ctx, name));
      d->SetCache(tag);
      downloaders_[name] = d;
      etags_[name] = tag;
      return ostrel::OkStatus();
    }
    auto it = all.find(name);
    bool persist = it != all.end() && it->second.Persist;
    auto d = std::make_shared<download::Downloader>(src.Config, client, src.Resource);
    d->WithCallback(callback)
        .WithBundleVerificationConfig(src.Signing)
        .WithSizeLimitBytes(src.SizeLimitBytes)
        .WithBundlePersistence(persist)
        .WithLazyLoadingMode(true)
        .WithBundleName(name)
        .WithBundleParserOpts(manager_->ParserOptions());
    d->WithLogAttrs({{"name", util::Native::String(name)}, {"plugin", util::Native::String("bundle")}});
    loader = d;
  }
  OSTREL_ASSIGN_OR_RETURN(std::string tag, readEtag(ctx, name));
  // Set before the caller starts the loader, so the first request can already use the stored tag.
  // etags_ gets the same value, which process compares with later replies and restores after a
  // failure.
  loader->SetCache(tag);
  downloaders_[name] = loader;
  etags_[name] = tag;
  return ostrel::OkStatus();
}

// Entry point for loader callbacks. Holding mtx_ across processing and notification means
// listeners see the status that belongs to this very update.
ostrel::Status Plugin::oneShot(const ostrel::Context& ctx, const std::string& name, const download::Update& u) {
  ostrel::MutexLock l(mtx_);
  ostrel::Status err = process(ctx, name, u);
  if (auto it = status_.find(name); it != status_.end()) {
    // Listeners run while mtx_ is held and the map is being walked, so a listener must not call
    // Register, Unregister or other methods that take mtx_.
    for (const auto& [_, fn] : listeners_) fn(it->second);
  }
  if (!bulkListeners_.empty()) {
    std::map<std::string, Status> copy = status_;
    for (const auto& [_, fn] : bulkListeners_) fn(copy);
  }
  return err;
}

// Handles three kinds of update: an error, a new bundle, or neither, which is a reply without
// content. The returned status goes back through oneShot to the loader.
ostrel::Status Plugin::process(const ostrel::Context& ctx, const std::string& name, const download::Update& u) {
  Status& st = status_[name];
  st.Name = name;
  st.Metrics = u.Metrics ? u.Metrics : metrics::New();
  st.SetRequest();
  // Puts the loader back on the tag of the last accepted bundle. Without this it could keep the
  // tag of the rejected one, be told "not modified" next time, and never retry it. After Stop the
  // loaders have been taken out of downloaders_, so nothing is left to reset.
  auto reset_tag = [&]() REQUIRES(mtx_) {
    if (stopped_) return;
    if (auto d = downloaders_.find(name); d != downloaders_.end()) d->second->SetCache(etags_[name]);
  };
  if (u.Error) {
    log(name)->Error("Bundle load failed: %v", u.Error->message());
    st.SetError(u.Error);
    reset_tag();
    return ostrel::Unexpected(*u.Error);
  }
  st.LastSuccessfulRequest = st.LastRequest;
  if (u.Bundle) {
    // An update with patch operations is a delta; one without is a snapshot. Only snapshots are
    // written to disk below, so after a delta the file there is still the last saved snapshot.
    const bool snapshot = u.Bundle->Patch.Data.empty();
    st.Type = snapshot ? "snapshot" : "delta";
    st.LastSuccessfulDownload = st.LastSuccessfulRequest;
    auto timer = st.Metrics->Timer("lirra_load_bundles");
    timer->Start();
    bool multi;
    {
      ostrel::SharedLock l(cfgMu_);
      multi = config_.IsMultiBundle();
    }
    auto act = activate(ctx, name, *u.Bundle, multi);
    if (!act) {
      timer->Stop();
      log(name)->Error("Bundle activation failed: %v", act.error().message());
      st.SetError(act.error());
      reset_tag();
      return act;
    }
    auto srcs = sources();
    if (auto it = srcs.find(name); snapshot && it != srcs.end() && it->second.Persist) {
      log(name)->Debug("Persisting bundle to disk in progress.");
      auto saved = saveBundleToDisk(name, u.Raw);
      // The new bundle is already active in the store at this point. The update still counts as
      // failed: etags_ keeps the old tag and reset_tag makes the loader fetch the bundle again,
      // which gives another try at saving it.
      if (!saved) {
        timer->Stop();
        log(name)->Error("Persisting bundle to disk failed: %v", saved.error().message());
        st.SetError(saved.error());
        reset_tag();
        return saved;
      }
      log(name)->Debug("Bundle persisted to disk successfully at path %v.",
                       (fs::path(bundlePersistPath_) / NormalizedBundleName(name)).string());
    }
    timer->Stop();
    st.SetError(std::nullopt);
    st.SetActivateSuccess(u.Bundle->Manifest.Revision);
    st.SetBundleSize(u.Size);
    if (!u.ETag.empty()) {
      log(name)->Info("Bundle loaded and activated successfully. Etag updated to %v.", u.ETag);
    } else {
      log(name)->Info("Bundle loaded and activated successfully.");
    }
    // Reached only after activation and any saving succeeded, so etags_ names the last bundle that
    // was fully accepted.
    etags_[name] = u.ETag;
    checkPluginReadiness();
    return ostrel::OkStatus();
  }
  // No bundle, no error and the same tag as the accepted one: the active bundle is current, so an
  // earlier error, for instance from a failed request, is cleared. With a different tag the status
  // keeps its errors.
  if (auto it = etags_.find(name); it != etags_.end() && it->second == u.ETag) {
    log(name)->Debug("Bundle load skipped, server replied with not modified.");
    st.SetError(std::nullopt);
    checkPluginReadiness();
  }
  return ostrel::OkStatus();
}

// Runs one activation inside a single write transaction, so an error returned from the lambda
// becomes the result of the whole call. Used for bundles from disk and from loaders alike; the
// caller records the outcome in the status.
ostrel::Status Plugin::activate(const ostrel::Context& ctx, const std::string& name, data::Bundle& b, bool multi) {
  auto lg = log(name);
  lg->Debug("Bundle activation in progress (%v). Opening storage transaction.", b.Manifest.Revision);
  // Counted before the transaction opens, so failed attempts are included.
  activations_.fetch_add(1);
  storage::TransactionParams params;
  params.Write = true;
  params.Context = storage::Context::NewContext();
  std::shared_ptr<metrics::Metrics> m = status_[name].Metrics ? status_[name].Metrics : metrics::New();
  params.Context->WithMetrics(m);
  storage::Store& store = *manager_->Store;
  return storage::Txn(ctx, store, params, [&](storage::Transaction& txn) -> ostrel::Status {
    lg->Debug("Opened storage transaction (%v).", static_cast<int64_t>(txn.ID()));
    // Logs from its destructor so that the closing message appears on every way out of the lambda,
    // including the early return in OSTREL_ASSIGN_OR_RETURN.
    struct Closing {
      logging::LoggerPtr lg;
      uint64_t id;
      ~Closing() { lg->Debug("Closing storage transaction (%v).", static_cast<int64_t>(id)); }
    } closing{lg, txn.ID()};
    // A new compiler for every activation: the installed one may be in use by queries and is never
    // changed once installed.
    CompilerPtr compiler = ast::NewCompiler();
    // Lets the compiler ask, within this transaction, whether a path already holds data. When the
    // manifest names roots, the check is given those roots as well.
    auto non_empty = storage::NonEmpty(ctx, store, txn);
    compiler->WithPathConflictsCheck([non_empty](const std::vector<std::string>& p) { return non_empty(p); });
    compiler->WithEnablePrintStatements(manager_->EnablePrintStatements());
    if (b.Manifest.Roots) compiler->WithPathConflictsCheckRoots(*b.Manifest.Roots);
    manager_->Hooks().Each([&](const hooks::HookPtr& h) {
      if (auto* pre = dynamic_cast<hooks::BundlePreActivateHook*>(h.get())) {
        if (auto st = pre->OnBundlePreActivate(ctx, name, b.Manifest); !st) {
          lg->Warn("Pre-activation hook failed: %v", st.error().message());
        }
      }
    });
    data::ActivateOpts o{ctx, store, txn};
    o.TxnCtx = params.Context;
    o.Compiler = compiler.get();
    o.Metrics = m;
    o.Bundles = {{name, &b}};
    o.ExternalSources = manager_->GetExternalSources();
    o.ParserOptions = manager_->ParserOptions();
    if (ast::TermPtr info = manager_->Info()) {
      auto v = ast::JSON(*info->value());
      if (v && v->is_map() && v->map() != nullptr) {
        const util::Native* ae = v->map()->Find("authorization_enabled");
        const util::Native* skip = v->map()->Find("skip_known_schema_check");
        // Both settings must be present and boolean. With authorization_enabled true and
        // skip_known_schema_check false the decision reference is set; if either is missing or has
        // another type, it stays unset. A path that cannot be parsed fails the activation.
        if (ae != nullptr && skip != nullptr && ae->kind() == util::Native::Kind::kBool && ae->bool_value() &&
            skip->kind() == util::Native::Kind::kBool && !skip->bool_value()) {
          OSTREL_ASSIGN_OR_RETURN(ast::TermPtr ref,
                                  ref::ParseDataPath(manager_->GetConfig().DefaultAuthorizationDecision.value_or("")));
          o.AuthorizationDecisionRef = ast::StaticRcCast<ast::Ref>(ref->value());
        }
      }
    }
    ostrel::Status result = multi ? data::Activate(o) : data::ActivateLegacy(o);
    // The compiler and an empty resolver set are attached before the lambda returns, so they are
    // on the context when Txn finishes the transaction. That is why the result is held in a
    // variable and not returned directly.
    SetCompilerOnContext(*params.Context, compiler);
    SetWasmResolversOnContext(*params.Context, WasmResolvers{});
    return result;
  });
}

// Writes to a temporary path first and then renames it to bundle.tar.gz, so a failed write leaves
// the previous file in place. Without raw bytes a null stream is passed on.
ostrel::Status Plugin::saveBundleToDisk(const std::string& name, const std::optional<std::string>& raw) {
  std::string dir = (fs::path(bundlePersistPath_) / NormalizedBundleName(name)).string();
  std::unique_ptr<std::istringstream> in;
  if (raw) in = std::make_unique<std::istringstream>(*raw);
  data::SaveResult r = data::SaveBundleToDisk(dir, in.get());
  if (r.err) {
    logger_->Error("Failed to save new bundle to disk: %v", r.err->message());
    // An empty path means there is no temporary file to remove. A failed removal is only logged,
    // so that the original error is the one returned.
    if (!r.path.empty()) {
      std::error_code ec;
      fs::remove(r.path, ec);
      if (ec) logger_->Warn("Failed to remove temp file ('%s'): %v", r.path, ec.message());
    }
    // The older file on disk no longer matches the active bundle: the failure is reported, not hidden.
    return ostrel::Unexpected(*r.err);
  }
  std::error_code ec;
  fs::rename(r.path, fs::path(dir) / "bundle.tar.gz", ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(r.path, ignored);
    return ostrel::Unexpected(ostrel::Errorf("rename %s: %s", r.path, ec.message()));
  }
  // An error from this step is returned to the caller although the rename has already taken place.
  return data::SyncDirectory(dir);
}

// Goes one way: once ready_ is set, later failures do not take it back, and only Reconfigure
// clears it. With two bundles configured and one activated, the other has no activation time, so
// the method returns without a change.
void Plugin::checkPluginReadiness() {
  if (ready_) return;
  for (const auto& [_, st] : status_) {
    if (!st.Errors.empty() || st.LastSuccessfulActivation == Status::Time{}) return;
  }
  ready_ = true;
  manager_->UpdatePluginStatus("bundle", std::make_shared<plugins::Status>(plugins::Status{std::string(kStateOK), ""}));
}

void Plugin::Stop(const ostrel::Context& ctx) {
  std::map<std::string, std::shared_ptr<download::Loader>> loaders;
  {
    ostrel::MutexLock l(mtx_);
    if (stopped_) return;
    // The loaders are moved out under the lock but stopped, and released, after it. A loader's
    // thread may be waiting for mtx_ in oneShot, and FileLoader's destructor joins its thread, so
    // doing this under mtx_ could deadlock.
    loaders.swap(downloaders_);
    stopped_ = true;
  }
  for (const auto& [name, d] : loaders) {
    log(name)->Info("Stopping bundle loader.");
    d->Stop(ctx);
  }
}

void Plugin::Reconfigure(const ostrel::Context& ctx, const std::any& any_config) {
  // The pointer form of any_cast gives null for a different type instead of throwing, so a value
  // that is not a Config is ignored.
  const Config* next = std::any_cast<Config>(&any_config);
  if (next == nullptr) return;
  std::set<std::string> added, updated, deleted;
  std::map<std::string, Source> srcs;
  {
    ostrel::MutexLock l(cfgMu_);
    // Works on a copy so that one invalid bundle rejects the whole new configuration and leaves
    // config_ as it was. Defaults are filled in before the comparison below, so a setting left out
    // does not count as changed against one that holds its default.
    Config candidate = *next;
    for (auto& [name, src] : candidate.Bundles) {
      if (auto st = src.ValidateAndInjectDefaults(); !st) {
        log(name)->Error("Failed to validate bundle configuration: %s", st.error().message());
        return;
      }
    }
    // Sorts names by comparing old and new. Going from {a, b} to {b with other settings, c} gives
    // added {c}, updated {b} and deleted {a}; unchanged bundles keep their running loader.
    for (const auto& [name, src] : candidate.Bundles) {
      auto it = config_.Bundles.find(name);
      if (it == config_.Bundles.end()) {
        added.insert(name);
      } else if (!it->second.Equal(src)) {
        updated.insert(name);
      }
    }
    for (const auto& [name, _] : config_.Bundles) {
      if (candidate.Bundles.count(name) == 0) deleted.insert(name);
    }
    config_ = std::move(candidate);
    srcs = config_.Bundles;
  }
  if (added.empty() && updated.empty() && deleted.empty()) return;
  // Also keeps the old loaders alive until the end of the method. It is declared before the second
  // lock on mtx_, so that lock is released first and a FileLoader joins its threads without mtx_
  // held. Moving this declaration below that lock would risk a deadlock.
  std::vector<std::shared_ptr<download::Loader>> to_stop;
  {
    ostrel::MutexLock l(mtx_);
    for (const auto& n : updated) {
      if (auto it = downloaders_.find(n); it != downloaders_.end()) to_stop.push_back(it->second);
    }
    for (const auto& n : deleted) {
      if (auto it = downloaders_.find(n); it != downloaders_.end()) to_stop.push_back(it->second);
    }
  }
  // Runs between the two locked sections because a loader that is stopping may have a callback
  // waiting for mtx_.
  for (const auto& d : to_stop) d->Stop(ctx);

  ostrel::MutexLock l(mtx_);
  for (const auto& n : deleted) {
    if (downloaders_.count(n) != 0) log(n)->Info("Bundle loader configuration removed. Stopping bundle loader.");
    downloaders_.erase(n);
    status_.erase(n);
    etags_.erase(n);
  }
  storage::TransactionParams params;
  params.Write = true;
  params.Context = storage::Context::NewContext();
  auto st = storage::Txn(ctx, *manager_->Store, params, [&](storage::Transaction& txn) -> ostrel::Status {
    data::DeactivateOpts o{ctx, *manager_->Store, txn, deleted, manager_->ParserOptions()};
    auto r = data::Deactivate(o);
    if (!r) {
      std::string names;
      for (const auto& n : deleted) names += (names.empty() ? "" : " ") + n;
      manager_->Logger()->Error("Failed to deactivate bundles: %s: %s", "[" + names + "]", r.error().message());
    }
    return r;
  });
  // A failed deactivation does not end the method: loaders for added and updated bundles are still
  // created.
  if (!st) {
    // The store still holds the removed bundles' data; the failure stays visible in the status.
    manager_->Logger()->Error("Unable deactivate bundle: %s", st.error().message());
  }
  bool started = false;
  for (const auto& [name, src] : srcs) {
    bool is_new = added.count(name) != 0;
    if (!is_new && updated.count(name) == 0) continue;
    if (is_new) {
      // Added bundles begin with a blank status. Updated ones keep their status and last
      // activation until the new loader delivers.
      status_[name] = Status{};
      status_[name].Name = name;
      log(name)->Info("New bundle loader configuration added. Starting bundle loader.");
    } else {
      log(name)->Info("Bundle loader configuration changed. Restarting bundle loader.");
    }
    if (auto cs = createLoader(ctx, name, src, srcs); !cs) {
      log(name)->Error("%s", cs.error().message());
      status_[name].SetError(cs.error());
      continue;
    }
    downloaders_[name]->Start(ctx);
    started = true;
  }
  // A started loader makes the plug-in not ready until checkPluginReadiness passes again. If a
  // ready plug-in only had bundles removed, no loader was started and it stays ready.
  if (started || !ready_) {
    ready_ = false;
    manager_->UpdatePluginStatus("bundle",
                                 std::make_shared<plugins::Status>(plugins::Status{std::string(kStateNotReady), ""}));
  }
}

// Works on a copy of the loader map because each Trigger may run the callback on this thread, as
// FileLoader does, and oneShot takes mtx_. The shared pointers keep a loader alive even if
// Reconfigure drops it meanwhile.
ostrel::Status Plugin::Trigger(const ostrel::Context& ctx) {
  std::map<std::string, std::shared_ptr<download::Loader>> loaders;
  {
    ostrel::MutexLock l(mtx_);
    loaders = downloaders_;
  }
  auto srcs = sources();
  std::vector<ostrel::Error> errs;
  for (const auto& [name, d] : loaders) {
    auto st = d->Trigger(ctx);
    if (st) continue;
    auto it = srcs.find(name);
    // An unset trigger counts as "periodic". If a manual and a periodic bundle both fail, only the
    // manual one is in the returned Errors; a failure does not stop the remaining loaders from
    // being tried.
    if (it != srcs.end() && it->second.Config.Trigger.value_or("periodic") == "manual") {
      errs.push_back(NewBundleError(name, st.error()));
    }
  }
  if (errs.empty()) return ostrel::OkStatus();
  return ostrel::Unexpected(ostrel::Error(std::make_shared<Errors>(std::move(errs))));
}

std::map<std::string, std::shared_ptr<download::Loader>> Plugin::Loaders() {
  ostrel::MutexLock l(mtx_);
  return downloaders_;
}

void Plugin::Register(const std::string& key, StatusListener fn) {
  ostrel::MutexLock l(mtx_);
  // A second registration under the same key replaces the first listener.
  listeners_[key] = std::move(fn);
}
void Plugin::Unregister(const std::string& key) {
  ostrel::MutexLock l(mtx_);
  listeners_.erase(key);
}
void Plugin::RegisterBulkListener(const std::string& key, BulkStatusListener fn) {
  ostrel::MutexLock l(mtx_);
  bulkListeners_[key] = std::move(fn);
}
void Plugin::UnregisterBulkListener(const std::string& key) {
  ostrel::MutexLock l(mtx_);
  bulkListeners_.erase(key);
}

std::vector<std::string> Plugin::NotActivated() {
  ostrel::MutexLock l(mtx_);
  std::vector<std::string> out;
  for (const auto& [name, st] : status_) {
    // The same test that checkPluginReadiness uses, so an empty result means that check would
    // pass.
    if (!st.Errors.empty() || st.LastSuccessfulActivation == Status::Time{}) out.push_back(name);
  }
  return out;
}

// Copies only the name and the bundle map; other fields of the result keep their defaults.
bundle::Config Plugin::GetConfig() {
  ostrel::SharedLock l(cfgMu_);
  Config c;
  c.Name = config_.Name;
  c.Bundles = config_.Bundles;
  return c;
}

std::map<std::string, Status> Plugin::StatusesForTesting() {
  ostrel::MutexLock l(mtx_);
  return status_;
}

FileLoader::FileLoader(std::string name, std::string path,
                       std::shared_ptr<const ::pexo::bundle::VerificationConfig> bvc, int64_t size_limit,
                       download::Callback f, ast::ParserOptions opts)
    : name_(std::move(name)),
      path_(std::move(path)),
      bvc_(std::move(bvc)),
      sizeLimitBytes_(size_limit),
      f_(std::move(f)),
      opts_(std::move(opts)) {}

FileLoader::~FileLoader() {
  std::vector<std::thread> tasks;
  {
    ostrel::MutexLock l(mu_);
    // Takes the threads out under mu_ and joins them without it. The object must not be destroyed
    // by one of its own threads, since a thread cannot join itself, nor by a caller holding mtx_,
    // which the callback needs.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void FileLoader::Start(const ostrel::Context& ctx) {
  ostrel::MutexLock l(mu_);
  // Loads on a separate thread because Plugin calls Start with mtx_ held. The context is detached
  // from cancellation, so the load continues after the caller's context ends. The result is
  // dropped here because the callback has already received any error.
  tasks_.emplace_back([this, ctx = ostrel::WithoutCancel(ctx)] { (void)load(ctx); });
}

ostrel::Status FileLoader::Trigger(const ostrel::Context& ctx) { return load(ctx); }

// Every way out passes one Update to the callback and returns the callback's status, so read
// errors and activation errors reach Trigger's caller alike. No etag is set and SetCache does
// nothing, so each call reads the path again and delivers the bundle even if it has not changed.
ostrel::Status FileLoader::load(const ostrel::Context& ctx) {
  auto m = metrics::New();
  download::Update u;
  u.Metrics = m;
  std::error_code ec;
  auto st = fs::status(path_, ec);
  if (ec || !fs::exists(st)) {
    u.Error = ostrel::Errorf("stat %s: no such file or directory", path_);
    return f_(ctx, u);
  }
  std::unique_ptr<data::Reader> reader;
  if (fs::is_directory(st)) {
    reader = data::NewCustomReader(data::NewDirectoryLoader(path_));
  } else {
    auto file = std::make_shared<std::ifstream>(path_, std::ios::binary);
    if (!*file) {
      u.Error = ostrel::Errorf("open %s: permission denied", path_);
      return f_(ctx, u);
    }
    reader = data::NewReader(file);
  }
  // The size limit passed on is the configured one plus one: 1024 becomes 1025.
  reader->WithMetrics(m)
      .WithBundleVerificationConfig(bvc_)
      .WithLazyLoadingMode(data::HasExtension())
      .WithSizeLimitBytes(sizeLimitBytes_ + 1)
      .WithLirraVersion(opts_.lirraVersion)
      .WithProcessAnnotations(opts_.ProcessAnnotation);
  auto b = reader->Read();
  if (b) {
    u.Bundle = std::make_shared<data::Bundle>(std::move(*b));
  } else {
    u.Error = b.error();
  }
  return f_(ctx, u);
}

}  // namespace pexo::plugins::bundle
