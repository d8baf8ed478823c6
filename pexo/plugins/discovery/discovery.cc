/*
 * Turns a discovery bundle into the running configuration of the manager. Discovery::New parses
 * the discovery section and prepares an OCI or HTTP downloader, whose callback leads through
 * oneShot and processUpdate to processBundle. That evaluates the bundle's policy, checks the
 * result, overlays the boot configuration, reconfigures the manager and returns the plug-ins to
 * start or reconfigure. With persistence on, an applied bundle is saved, and Start activates the
 * saved one before the downloader begins. The status is shared between these steps under
 * statusMu_, and listeners have a lock of their own.
 */
#include "pexo/plugins/discovery/discovery.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "internal/core/text.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/errors.h"
#include "pexo/bundle/persist.h"
#include "pexo/download/oci.h"
#include "pexo/lirra/lirra.h"
#include "pexo/plugins/status/status.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::plugins::discovery {
namespace {

namespace fs = std::filesystem;
using util::Native;
using util::NativeMap;

// Limits how often a bundle loaded from disk is processed again after a failure. The attempts
// follow one another without a pause.
constexpr int kMaxActivationAttempts = 10;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Strips all copies of c from both ends and leaves inner ones: "/a/b/" becomes "a/b". For "///"
// the two ends meet and the result is empty.
std::string Trim(std::string_view s, char c) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return std::string(s.substr(b, e - b));
}

// A missing or null field is a success that leaves *out as it was. A caller that reuses one
// variable for several fields must therefore reset it in between.
ostrel::Status OptText(const NativeMap& m, std::string_view key, std::optional<std::string>* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_string()) {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field %s of type string", key));
  }
  *out = v->text();
  return ostrel::OkStatus();
}

// An omitted service name works when exactly one service is defined; with none or several the
// choice is refused. A given name must match an entry exactly.
ostrel::Result<std::string> ServiceFromList(const std::string& service, const std::vector<std::string>& services) {
  if (service.empty()) {
    if (services.size() != 1) return ostrel::Unexpected(ostrel::Errorf("more than one service is defined"));
    return services.front();
  }
  for (const auto& s : services) {
    if (s == service) return s;
  }
  return ostrel::Unexpected(ostrel::Errorf("service name %q not found", service));
}

// Checks the parsed fields and derives from them the lower-case members path, service and query,
// which the rest of the plug-in uses. Either Resource or Name must be set, because the path is
// built from one of them.
ostrel::Status ValidateAndInjectDefaults(Config& c, const std::vector<std::string>& services,
                                         const config::KeysMap& given_keys) {
  if (!c.Resource && !c.Name) {
    return ostrel::Unexpected(ostrel::Errorf("missing required discovery.resource field"));
  }
  config::KeysMap keys = given_keys;
  if (c.Signing) {
    if (auto st = c.Signing->ValidateAndInjectDefaults(keys); !st) {
      return ostrel::Unexpected(
          ostrel::Errorf("invalid configuration for discovery service: %s", st.error().message()));
    }
  } else if (!keys.empty()) {
    ::pexo::bundle::VerificationConfig vc;
    // Keys without a signing block make signatures optional: the keys are available for checking,
    // but a bundle without signatures is accepted. optionalSignature records this case so that New
    // can log a warning.
    vc.PublicKeys = keys;
    vc.signatureOptional = true;
    c.Signing = std::make_shared<::pexo::bundle::VerificationConfig>(std::move(vc));
    c.optionalSignature = true;
  }
  // An explicit resource is used as it stands and the prefix is then ignored. Otherwise prefix
  // "/p/" and name "/x" give "p/x", and without a prefix "bundles/x".
  if (c.Resource) {
    c.path = *c.Resource;
  } else {
    c.path = Trim(c.Prefix.value_or("bundles"), '/') + "/" + Trim(*c.Name, '/');
  }
  auto svc = ServiceFromList(c.Service, services);
  if (!svc) {
    return ostrel::Unexpected(ostrel::Errorf("invalid configuration for discovery service: %s", svc.error().message()));
  }
  c.service = *svc;
  // The decision takes precedence over the name. "/example/discovery" becomes the query
  // "data.example.discovery"; if both are missing, or nothing but slashes is left, the whole
  // "data" document is queried.
  const std::optional<std::string>& q = c.Decision ? c.Decision : c.Name;
  std::string dotted = q ? Trim(*q, '/') : std::string();
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  c.query = dotted.empty() ? "data" : "data." + dotted;
  return c.Config.ValidateAndInjectDefaults();
}

std::shared_ptr<plugins::Status> State(std::string_view s) {
  return std::make_shared<plugins::Status>(plugins::Status{std::string(s), ""});
}

// Rebuilds lists and maps with SubEnvVars applied to strings and also to map keys; other kinds
// pass through. Below the depth limit, which bounds the recursion, a subtree is returned
// unchanged.
Native SubstituteStrings(const Native& v, int depth) {
  if (depth > ast::kMaxConversionDepth) return v;
  switch (v.kind()) {
    case Native::Kind::kString:
      return Native::String(SubEnvVars(v.text()));
    case Native::Kind::kList: {
      // A list without storage is returned as it is, so it is not turned into an empty list and
      // the pointer is not dereferenced. Maps are treated the same way.
      if (v.list() == nullptr) return v;
      util::NativeList out;
      out.reserve(v.list()->size());
      for (const auto& e : *v.list()) out.push_back(SubstituteStrings(e, depth + 1));
      return Native::List(std::move(out));
    }
    case Native::Kind::kMap: {
      if (v.map() == nullptr) return v;
      NativeMap out;
      for (const auto& e : *v.map()) out.Set(SubEnvVars(e.key), SubstituteStrings(e.value, depth + 1));
      return Native::Map(std::move(out));
    }
    default:
      return v;
  }
}

}  // namespace

// Empty input and a JSON null both mean that discovery is not configured, which is returned as an
// empty optional and not as an error. New relies on this to run without a downloader.
ostrel::Result<std::optional<Config>> ConfigBuilder::Parse() const {
  if (raw_.empty()) return std::optional<Config>();
  Native v;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(raw_, &v));
  if (v.is_null()) return std::optional<Config>();
  if (!v.is_map() || v.map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into the discovery configuration", util::FormatTypeName(v)));
  }
  const NativeMap& m = *v.map();
  Config c;
  // The download settings sit in the same JSON object as the discovery fields, so the whole value
  // is handed over.
  OSTREL_ASSIGN_OR_RETURN(c.Config, download::Config::FromNative(v));
  OSTREL_RETURN_IF_ERROR(OptText(m, "name", &c.Name));
  OSTREL_RETURN_IF_ERROR(OptText(m, "prefix", &c.Prefix));
  OSTREL_RETURN_IF_ERROR(OptText(m, "decision", &c.Decision));
  std::optional<std::string> service;
  OSTREL_RETURN_IF_ERROR(OptText(m, "service", &service));
  c.Service = service.value_or("");
  OSTREL_RETURN_IF_ERROR(OptText(m, "resource", &c.Resource));
  if (const Native* p = m.FindField("persist"); p != nullptr && !p->is_null()) {
    if (p->kind() != Native::Kind::kBool) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field persist of type bool"));
    }
    c.Persist = p->bool_value();
  }
  if (const Native* sg = m.FindField("signing"); sg != nullptr && !sg->is_null()) {
    if (!sg->is_map() || sg->map() == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal into field signing of type object"));
    }
    auto vc = std::make_shared<::pexo::bundle::VerificationConfig>();
    std::optional<std::string> text;
    OSTREL_RETURN_IF_ERROR(OptText(*sg->map(), "keyid", &text));
    vc->KeyID = text.value_or("");
    // OptText does not touch the variable when the field is missing, so without this reset a
    // missing scope would take over the key id.
    text.reset();
    OSTREL_RETURN_IF_ERROR(OptText(*sg->map(), "scope", &text));
    vc->Scope = text.value_or("");
    // Unlike keyid and scope, a value of the wrong type is ignored here without an error, and list
    // entries that are not strings are skipped.
    if (const Native* ex = sg->map()->FindField("exclude_files"); ex != nullptr && ex->is_list() && ex->list()) {
      for (const auto& e : *ex->list()) {
        if (e.is_string()) vc->Exclude.push_back(e.text());
      }
    }
    if (const Native* a = sg->map()->FindField("allow_unsigned_delta_bundles");
        a != nullptr && a->kind() == Native::Kind::kBool) {
      vc->AllowUnsignedDeltaBundles = a->bool_value();
    }
    c.Signing = vc;
  }
  // Runs last because the path, service, query and signing defaults are derived from the fields
  // read above.
  OSTREL_RETURN_IF_ERROR(ValidateAndInjectDefaults(c, services_, keys_));
  return std::optional<Config>(std::move(c));
}

// The map is copied into the option, so the caller's map need not outlive it. Factories are added
// by name, and a later one replaces an earlier one of the same name.
Option Factories(const std::map<std::string, FactoryPtr>& f) {
  return [f](Discovery& d) {
    for (const auto& [k, v] : f) d.factories_[k] = v;
  };
}
Option Hooks(hooks::Hooks h) {
  return [h = std::move(h)](Discovery& d) { d.hooks_ = h; };
}
// Sets the values that are laid over each discovered configuration. They win over what the bundle
// supplies.
Option BootConfig(util::Native boot) {
  return [boot = std::move(boot)](Discovery& d) { d.bootConfig_ = boot; };
}

util::Native SubEnvVarsInValue(const util::Native& v) { return SubstituteStrings(v, 0); }

// Merges src into dst with src winning, and lists the dotted paths it changed. With dst
// {"a":{"b":1,"c":2}} and src {"a":{"b":3},"d":4} the result is {"a":{"b":3,"c":2},"d":4} and the
// list is "a.b". "d" is not listed, since it replaced nothing.
std::pair<util::Native, std::vector<std::string>> MergeValuesAndListOverrides(util::Native dst, const util::Native& src,
                                                                              const std::string& prefix) {
  std::vector<std::string> overridden;
  if (!src.is_map() || src.map() == nullptr) return {std::move(dst), overridden};
  // A destination that is not an object cannot be merged into and is replaced by an empty one.
  if (!dst.is_map() || dst.map() == nullptr) dst = Native::EmptyMap();
  NativeMap& d = *dst.mutable_map();
  for (const auto& [name, value] : *src.map()) {
    Native* existing = d.Find(name);
    if (existing == nullptr) {
      d.Set(name, util::DeepCopy(value));
      continue;
    }
    std::string key = prefix.empty() ? name : prefix + "." + name;
    const bool src_obj = value.is_map() && value.map() != nullptr;
    if (src_obj && existing->is_map() && existing->map() != nullptr) {
      // Both sides are objects, so their fields are merged one by one. The call works on a copy of
      // the existing value, which is then stored back, and key carries the path down to the nested
      // names.
      auto [merged, nested] = MergeValuesAndListOverrides(*existing, value, key);
      d.Set(name, std::move(merged));
      overridden.insert(overridden.end(), nested.begin(), nested.end());
    } else if (src_obj) {
      // An object in place of a non-object counts as an override without a comparison, since the
      // two cannot be equal.
      d.Set(name, util::DeepCopy(value));
      overridden.push_back(key);
    } else {
      // Compared before Set, because existing points into the map that Set changes. Lists and
      // scalars are replaced whole, and an equal value is not reported as overridden.
      if (!(*existing == value)) overridden.push_back(key);
      d.Set(name, util::DeepCopy(value));
    }
  }
  return {std::move(dst), overridden};
}

// Compiles the bundle's policies, evaluates the query over its data and parses the answer as a
// configuration for the given id. The compiler and store are created for this call, so the
// manager's own are not involved and a failing bundle leaves nothing behind in them.
ostrel::Result<config::Config> EvaluateBundle(const ostrel::Context& ctx, const std::string& id, ast::TermPtr info,
                                              const ::pexo::bundle::Bundle& b, const std::string& query) {
  std::map<std::string, ast::ModulePtr> modules = b.ParsedModules("discovery");
  std::shared_ptr<ast::Compiler> compiler = ast::NewCompiler();
  // Has to be set before Compile, which is where the version matters.
  compiler->WithDefaultLirraVersion(b.LirraVersion(ast::LirraVersion::kV1));
  compiler->Compile(modules);
  if (compiler->Failed()) return ostrel::Unexpected(ast::ToError(compiler->Errors));
  // The bundle's data may be a compact document (util/doc.h), which the store takes as it is.
  Native data = util::IsObject(b.Data) && !(b.Data.is_map() && b.Data.map() == nullptr)
                    ? util::CopyKeepingCompact(b.Data)
                    : Native::EmptyMap();
  std::shared_ptr<storage::Store> store(
      storage::inmem::NewFromObjectWithOpts(std::move(data), {storage::inmem::OptRoundTripOnWrite(false)}).release());
  std::vector<lirra::Option> opts{lirra::Query(query), lirra::Compiler(compiler), lirra::Store(store)};
  if (info) opts.push_back(lirra::Runtime(info));
  OSTREL_ASSIGN_OR_RETURN(lirra::ResultSet rs, lirra::New(opts)->Eval(ctx));
  // No result means the query is undefined, for example when the decision names a rule the bundle
  // lacks. Treating that as an error keeps an empty configuration from replacing the one in force.
  if (rs.empty() || rs.front().Expressions.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("undefined configuration"));
  }
  // Environment variables are substituted after evaluation, so references in the result are
  // expanded whether they came from data or from policy. The first expression of the first result
  // is the configuration.
  OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(SubEnvVarsInValue(rs.front().Expressions.front().Value)));
  return config::ParseConfig(text, id);
}

// Options are applied first because the factories they add are needed further down. Without a
// discovery section the object is returned with no downloader and no status.
ostrel::Result<std::shared_ptr<Discovery>> Discovery::New(Manager& m, const std::vector<Option>& opts) {
  std::shared_ptr<Discovery> d(new Discovery(m));
  for (const auto& o : opts) o(*d);
  logging::LoggerPtr base = m.Logger() ? m.Logger() : logging::Get();
  d->logger_ = base->WithFields({{"plugin", Native::String(std::string(kName))}});
  const config::Config current = m.GetConfig();
  OSTREL_ASSIGN_OR_RETURN(
      d->config_,
      ConfigBuilder().WithBytes(current.Discovery).WithServices(m.Services()).WithKeyConfigs(m.PublicKeys()).Parse());
  if (!d->config_) {
    // Called for its effect of registering the boot plug-ins with the manager. The returned set is
    // dropped, since the manager starts registered plug-ins itself.
    OSTREL_ASSIGN_OR_RETURN(pluginset::Set unused, pluginset::New(d->factories_, m, current, d->logger_, std::nullopt));
    (void)unused;
    return d;
  }
  const Config& c = *d->config_;
  rest::Client client = m.Client(c.service);
  Discovery* self = d.get();
  // The callback holds a plain pointer. A shared one would form a cycle with downloader_ and keep
  // the object alive for good. The pointer stays valid because the destructor stops the
  // downloader.
  auto callback = [self](const ostrel::Context& ctx, const download::Update& u) { return self->oneShot(ctx, u); };
  const plugins::logging::Fields attrs{{"plugin", Native::String(std::string(kName))}};
  // The type is compared in lower case, so "OCI" and "oci" both match. An empty client falls
  // through to the HTTP downloader.
  if (!client.empty() && ostrel::ASCIILower(client.GetConfig()->Type) == "oci") {
    std::string store_path;
    if (current.PersistenceDirectory) store_path = (fs::path(*current.PersistenceDirectory) / "oci").string();
    auto oci = std::make_shared<download::OCIDownloader>(c.Config, client, c.path, store_path);
    oci->WithCallback(callback)
        .WithBundleVerificationConfig(c.Signing)
        .WithBundlePersistence(c.Persist)
        .WithBundleParserOpts(m.ParserOptions());
    oci->WithLogAttrs(attrs);
    d->downloader_ = oci;
  } else {
    auto http = std::make_shared<download::Downloader>(c.Config, client, c.path);
    http->WithCallback(callback)
        .WithBundleVerificationConfig(c.Signing)
        .WithBundlePersistence(c.Persist)
        .WithBundleParserOpts(m.ParserOptions());
    http->WithLogAttrs(attrs);
    d->downloader_ = http;
  }
  {
    // Must be filled in whenever there is a downloader: oneShot and processUpdate dereference
    // status_ without checking it.
    ostrel::MutexLock l(d->statusMu_);
    d->status_.emplace();
    d->status_->Name = std::string(kName);
  }
  if (c.optionalSignature) {
    d->logger_->Warn(
        "Keys are configured but no \"signing\" block is set for the discovery bundle: a signature is verified when "
        "present, but a bundle without a .signatures.json file is accepted. Add a \"signing\" block to require "
        "signatures.");
  }
  d->report(kStateNotReady);
  return d;
}

// The downloader's callback points back to this object, so it is stopped before any member is
// destroyed.
Discovery::~Discovery() {
  if (downloader_) {
    ostrel::Context ctx;
    downloader_->Stop(ctx);
  }
}

void Discovery::report(std::string_view state) { manager_.UpdatePluginStatus(std::string(kName), State(state)); }

// call_once limits the ready report to the first success; later updates do not repeat it.
void Discovery::reportOK() {
  std::call_once(readyOnce_, [this] { report(kStateOK); });
}

// The name is normalized because it comes from configuration and may contain slashes or be "..".
// Saving and loading both use this method, so they agree on the directory.
std::string Discovery::bundleDir() const {
  return bundle::NormalizedBundleName(config_ && config_->Name ? *config_->Name : std::string(kName));
}

// Starts the plug-ins in order and stops at the first failure. Those started before it keep
// running, and the error goes into the status as well as to the caller.
ostrel::Status Discovery::startPlugins(const ostrel::Context& ctx, pluginset::Set& s) {
  for (const auto& p : s.Start) {
    if (auto st = p->Start(ctx); !st) {
      logger_->Error("Failed to start configured plugins: %v", st.error().message());
      {
        ostrel::MutexLock l(statusMu_);
        if (status_) status_->SetError(st.error());
      }
      return st;
    }
  }
  return ostrel::OkStatus();
}

// The order matters. The persistence path is needed for loading and saving, and the downloader
// starts last so that its callback does not process a download while the disk bundle or the boot
// plug-ins are still being set up.
ostrel::Status Discovery::Start(const ostrel::Context& ctx) {
  OSTREL_ASSIGN_OR_RETURN(std::string dir, manager_.GetConfig().GetPersistenceDirectory());
  bundlePersistPath_ = (fs::path(dir) / "bundles").string();
  if (config_ && config_->Persist) {
    loadAndActivateBundleFromDisk(ctx);
  } else if (config_) {
    // The boot configuration's own plug-ins run while the first discovery bundle is awaited. Without a
    // discovery section New registered them already, and the manager starts them itself.
    OSTREL_ASSIGN_OR_RETURN(pluginset::Set s,
                            pluginset::New(factories_, manager_, manager_.GetConfig(), logger_, std::nullopt));
    OSTREL_RETURN_IF_ERROR(startPlugins(ctx, s));
  }
  if (downloader_) {
    downloader_->Start(ctx);
  } else {
    // With no discovery bundle to wait for, the plug-in is ready at once.
    reportOK();
  }
  return ostrel::OkStatus();
}

void Discovery::Stop(const ostrel::Context& ctx) {
  if (downloader_) downloader_->Stop(ctx);
  report(kStateNotReady);
}

std::optional<TriggerMode> Discovery::GetTriggerMode() const {
  if (!config_) return std::nullopt;
  return config_->Config.Trigger;
}

ostrel::Status Discovery::Trigger(const ostrel::Context& ctx) {
  if (!downloader_) return ostrel::OkStatus();
  return downloader_->Trigger(ctx);
}

void Discovery::RegisterListener(const std::string& name, StatusListener l) {
  ostrel::MutexLock g(listenersMtx_);
  listeners_[name] = std::move(l);
}

void Discovery::Unregister(const std::string& name) {
  ostrel::MutexLock g(listenersMtx_);
  listeners_.erase(name);
}

bundle::Status Discovery::StatusForTesting() {
  ostrel::MutexLock l(statusMu_);
  return status_ ? *status_ : bundle::Status{};
}

// Runs for each update from the downloader. The status is published whether or not the update
// succeeded, so receivers see failures too.
ostrel::Status Discovery::oneShot(const ostrel::Context& ctx, const download::Update& u) {
  ostrel::Status result = processUpdate(ctx, u);
  bundle::Status copy;
  {
    ostrel::MutexLock l(statusMu_);
    // Copied so that statusMu_ is released before outside code runs; a receiver may then take its
    // time or ask for the status itself.
    copy = *status_;
  }
  // Looked up anew for each update, because the configuration just applied may have added the
  // status plug-in. The cast gives null when there is none.
  if (auto receiver = std::dynamic_pointer_cast<status::Plugin>(manager_.Plugin(std::string(status::kName)))) {
    receiver->UpdateDiscoveryStatus(copy);
  }
  {
    ostrel::MutexLock g(listenersMtx_);
    // Listeners run with listenersMtx_ held, the lock that RegisterListener and Unregister also
    // take, so a listener must not call either.
    for (const auto& [_, fn] : listeners_) fn(copy);
  }
  // A failed download is reported by the downloader itself; a bundle that could not be applied or kept
  // is this plug-in's failure, and a manual Trigger returns it.
  return result;
}

// Handles three kinds of update: a failed download, a new bundle, and neither of these, which
// means the server had nothing new. An error is returned when a bundle could not be applied or
// saved.
ostrel::Status Discovery::processUpdate(const ostrel::Context& ctx, const download::Update& u) {
  auto set_error = [this](const std::optional<ostrel::Error>& e) {
    ostrel::MutexLock l(statusMu_);
    status_->SetError(e);
  };
  {
    ostrel::MutexLock l(statusMu_);
    status_->SetRequest();
  }
  if (u.Error) {
    logger_->Error("Discovery download failed: %v", u.Error->message());
    set_error(u.Error);
    downloader_->ClearCache();
    return ostrel::OkStatus();
  }
  {
    ostrel::MutexLock l(statusMu_);
    // The time is copied along and not taken again, so a successful download shows the same
    // instant for the request, the successful request and the download.
    status_->LastSuccessfulRequest = status_->LastRequest;
  }
  if (u.Bundle) {
    {
      ostrel::MutexLock l(statusMu_);
      status_->Type = u.Bundle->Patch.Data.empty() ? "snapshot" : "delta";
      status_->LastSuccessfulDownload = status_->LastSuccessfulRequest;
      status_->SetBundleSize(u.Size);
    }
    // Applied before it is saved, so a bundle that cannot be activated does not replace the last
    // good one on disk.
    if (auto st = reconfigure(ctx, u); !st) {
      logger_->Error("Discovery reconfiguration error occurred: %v", st.error().message());
      set_error(st.error());
      downloader_->ClearCache();
      return st;
    }
    if (config_->Persist) {
      logger_->Debug("Persisting discovery bundle to disk in progress.");
      // The new configuration is already in force here. If saving fails, the method returns before
      // the activation is recorded, the ready state reported or etag_ updated.
      if (auto st = saveBundleToDisk(u.Raw); !st) {
        logger_->Error("Persisting discovery bundle to disk failed: %v", st.error().message());
        set_error(st.error());
        downloader_->SetCache("");
        return st;
      }
      logger_->Debug("Discovery bundle persisted to disk successfully at path %v.",
                     (fs::path(bundlePersistPath_) / bundleDir()).string());
    }
    {
      ostrel::MutexLock l(statusMu_);
      // Clearing the error also empties Message, so this has to come before the note about
      // overridden keys is written there.
      status_->SetError(std::nullopt);
      status_->SetActivateSuccess(u.Bundle->Manifest.Revision);
      if (!overriddenConfigKeys_.empty()) {
        std::string msg = "Keys in the discovered configuration overridden by boot configuration: " +
                          Join(overriddenConfigKeys_, ", ");
        logger_->Debug("%s", msg);
        status_->Message = msg;
      }
    }
    // The names have been reported and must not show up again with a later update.
    overriddenConfigKeys_.clear();
    reportOK();
    if (!u.ETag.empty()) {
      logger_->Info("Discovery update processed successfully. Etag updated to %v.", u.ETag);
    } else {
      logger_->Info("Discovery update processed successfully.");
    }
    // Remembered after full success. The not-modified case below compares against it.
    etag_ = u.ETag;
    return ostrel::OkStatus();
  }
  // An unchanged tag confirms the bundle that is active, so an earlier error, such as a failed
  // download, no longer applies. With a different tag the error stays.
  if (u.ETag == etag_) {
    logger_->Debug("Discovery update skipped, server replied with not modified.");
    set_error(std::nullopt);
  }
  return ostrel::OkStatus();
}

// The manager has already taken the new configuration when processBundle returns; Apply then
// carries it to the plug-ins.
ostrel::Status Discovery::reconfigure(const ostrel::Context& ctx, const download::Update& u) {
  OSTREL_ASSIGN_OR_RETURN(pluginset::Set s, processBundle(ctx, *u.Bundle));
  return s.Apply(ctx);
}

// Evaluates the bundle, then checks the result, then changes the manager. All refusals of
// forbidden changes come before manager_.Reconfigure, so a refused configuration leaves the
// manager as it was.
ostrel::Result<pluginset::Set> Discovery::processBundle(const ostrel::Context& ctx, const ::pexo::bundle::Bundle& b) {
  OSTREL_ASSIGN_OR_RETURN(config::Config c, EvaluateBundle(ctx, manager_.ID, manager_.Info(), b, config_->query));

  std::vector<ostrel::Error> errs;
  // A hook sees the configuration as changed by the hooks before it. A failing one leaves it
  // unchanged and the others still run, so that all errors can be reported together.
  hooks_.Each([&](const hooks::HookPtr& h) {
    auto* dh = dynamic_cast<hooks::ConfigDiscoveryHook*>(h.get());
    if (dh == nullptr) return;
    auto next = dh->OnConfigDiscovery(ctx, c);
    if (next) {
      c = std::move(*next);
    } else {
      errs.push_back(next.error());
    }
  });
  if (!errs.empty()) {
    // A single error is passed on as it is, which keeps its type; joining turns several into plain
    // text.
    if (errs.size() == 1) return ostrel::Unexpected(errs.front());
    std::vector<std::string> lines;
    for (const auto& e : errs) lines.push_back(e.message());
    return ostrel::Unexpected(ostrel::Errorf("%s", Join(lines, "\n")));
  }
  for (const auto& w : c.Warnings) logger_->Warn("%s", w);

  const config::Config current = manager_.GetConfig();
  // The discovery section in force is kept, so a bundle cannot change where discovery itself comes
  // from.
  c.Discovery = current.Discovery;

  rest::Client currentClient = manager_.Client(config_->service);
  ServiceOptions so = manager_.DefaultServiceOpts(c);
  so.Logger = logger_->WithFields(currentClient.LoggerFields());
  OSTREL_ASSIGN_OR_RETURN(auto services, ParseServicesConfig(so));
  // A bundle may omit the discovery service or repeat it unchanged, but not alter it. With "s" as
  // that service, a bundle that gives "s" another URL is refused, since it could cut the process
  // off from later updates.
  if (auto it = services.find(config_->service);
      it != services.end() && !currentClient.empty() && !it->second.GetConfig()->Equal(*currentClient.GetConfig())) {
    return ostrel::Unexpected(ostrel::Errorf("updates to the discovery service are not allowed"));
  }

  OSTREL_ASSIGN_OR_RETURN(config::KeysMap keys, keys::ParseKeysConfig(c.Keys));
  // The same rule for verification keys: an id known from the boot configuration must keep its
  // key, private key, algorithm and scope, while new ids are accepted.
  if (config_->Signing) {
    for (const auto& [id, k] : keys) {
      auto boot = config_->Signing->PublicKeys.find(id);
      if (boot == config_->Signing->PublicKeys.end() || !boot->second || !k) continue;
      if (k->Key != boot->second->Key || k->PrivateKey != boot->second->PrivateKey ||
          k->Algorithm != boot->second->Algorithm || k->Scope != boot->second->Scope) {
        return ostrel::Unexpected(
            ostrel::Errorf("updates to keys specified in the boot configuration are not allowed"));
      }
    }
  }

  // Overlaid before Reconfigure so that the manager and the plug-in set work from the same merged
  // configuration.
  OSTREL_ASSIGN_OR_RETURN(auto overlaid, applyLocalPluginConfigOverride(c));
  OSTREL_RETURN_IF_ERROR(manager_.Reconfigure(overlaid.first));
  OSTREL_ASSIGN_OR_RETURN(pluginset::Set s,
                          pluginset::New(factories_, manager_, overlaid.first, logger_, config_->Config.Trigger));
  // Kept for processUpdate, which names these keys in the status message.
  overriddenConfigKeys_ = std::move(overlaid.second);
  return s;
}

// Goes through JSON so that the merge works on plain values, then parses the merged text again, so
// the result is checked like any other configuration.
ostrel::Result<std::pair<config::Config, std::vector<std::string>>> Discovery::applyLocalPluginConfigOverride(
    const config::Config& c) {
  OSTREL_ASSIGN_OR_RETURN(std::string encoded, util::MarshalJSON(c.ToNative()));
  Native dst;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(encoded, &dst));
  auto [merged, overridden] = MergeValuesAndListOverrides(std::move(dst), bootConfig_, "");
  OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(merged));
  OSTREL_ASSIGN_OR_RETURN(config::Config parsed, config::ParseConfig(text, manager_.ID));
  return std::make_pair(std::move(parsed), std::move(overridden));
}

// Writes the archive under a temporary path and then renames it to bundle.tar.gz, so a reader
// finds either the old file or the complete new one. Without raw bytes a null stream is passed on.
ostrel::Status Discovery::saveBundleToDisk(const std::optional<std::string>& raw) {
  std::string dir = (fs::path(bundlePersistPath_) / bundleDir()).string();
  std::unique_ptr<std::istringstream> in;
  if (raw) in = std::make_unique<std::istringstream>(*raw);
  ::pexo::bundle::SaveResult r = ::pexo::bundle::SaveBundleToDisk(dir, in.get());
  std::optional<ostrel::Error> err = r.err;
  if (!err) {
    std::error_code ec;
    fs::rename(r.path, fs::path(dir) / "bundle.tar.gz", ec);
    if (ec) err = ostrel::Errorf("rename %s: %s", r.path, ec.message());
  }
  // Syncing the directory makes the rename itself survive a crash. Everything below handles
  // failure.
  if (!err) return ::pexo::bundle::SyncDirectory(dir);
  logger_->Error("Failed to save new discovery bundle to disk: %v", err->message());
  // The path is empty when no temporary file was created. Removal has its own error code, so a
  // failed clean-up is logged without hiding the original error.
  if (!r.path.empty()) {
    std::error_code ec;
    fs::remove(r.path, ec);
    if (ec) logger_->Warn("Failed to remove temp file ('%s'): %v", r.path, ec.message());
  }
  std::error_code ec;
  if (fs::exists(fs::path(dir) / "bundle.tar.gz", ec)) {
    // The file on disk is an older revision than the configuration in force; the next start would
    // activate it, so the failure is reported rather than hidden.
    logger_->Warn("Older version of activated discovery bundle persisted on disk.");
  }
  return ostrel::Unexpected(*err);
}

// Failures go to the log and the status and are not returned, so Start goes on to the downloader,
// which can still fetch a working bundle.
void Discovery::loadAndActivateBundleFromDisk(const ostrel::Context& ctx) {
  auto loaded = ::pexo::bundle::LoadBundleFromDiskForLirraVersion(manager_.ParserOptions().lirraVersion,
                                                                  bundlePersistPath_, bundleDir(), config_->Signing);
  if (!loaded) {
    logger_->Error("Failed to load discovery bundle from disk: %v", loaded.error().message());
    ostrel::MutexLock l(statusMu_);
    status_->SetError(loaded.error());
    return;
  }
  // Nothing saved yet, as on a first start, is not an error.
  if (!*loaded) return;
  const ::pexo::bundle::Bundle& b = **loaded;
  for (int attempt = 0; attempt < kMaxActivationAttempts; ++attempt) {
    auto s = processBundle(ctx, b);
    if (!s) {
      logger_->Error("Discovery bundle processing error occurred: %v", s.error().message());
      ostrel::MutexLock l(statusMu_);
      status_->SetError(s.error());
      // A processing failure leads to another attempt. A plug-in that fails to start ends the
      // method instead, with its error already recorded by startPlugins.
      continue;
    }
    if (!startPlugins(ctx, *s)) return;
    // New plug-ins are started before existing ones are reconfigured.
    for (const auto& r : s->Reconfigure) r.Plugin->Reconfigure(ctx, r.Config);
    {
      ostrel::MutexLock l(statusMu_);
      status_->SetError(std::nullopt);
      // The revision comes from the saved manifest. etag_ is not set on this path.
      status_->SetActivateSuccess(b.Manifest.Revision);
    }
    reportOK();
    logger_->Debug("Discovery bundle loaded from disk and activated successfully.");
    return;
  }
}

}  // namespace pexo::plugins::discovery
