/*
 * Turns a registry reference into a bundle by way of a store on disk. oneShot runs an attempt
 * under attemptMu_: download has pull copy the artifact into store_, walks from the copied root
 * with ManifestFromDescDepth, and reads the chosen layer's blob. A failure goes to the callback
 * through ReportFailure; a success first records the layer's tag, then calls the callback. A
 * constructor cannot return an error, so a store that fails to open is remembered in storeErr_ and
 * returned by download. attempts_ decides when attempts run and must have stopped before a
 * temporary store is deleted.
 */
#include "pexo/download/oci.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/core/error.h"
#include "internal/core/file.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/reader.h"

namespace pexo::download {
namespace {

namespace fs = std::filesystem;
namespace logging = plugins::logging;

constexpr int kMaxIndexDepth = 4;

// Gives the readable name of the plug-in's type for the debug log. __cxa_demangle returns a
// malloc'd buffer, so the name is copied before free; when demangling fails the mangled name is
// used, and free accepts the null pointer.
std::string TypeName(const rest::HTTPAuthPlugin& p) {
  const char* mangled = typeid(p).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : mangled;
  free(d);
  return "*" + out;
}

// Adds the service's credential to registry requests that carry none, when they go to the service
// itself or to a token service its registry named.
class PluginRoundTripper final : public oci::Transport {
 public:
  PluginRoundTripper(std::shared_ptr<rest::HTTPClient> base, rest::AuthPluginPtr plugin, std::string origin)
      : base_(std::move(base)), plugin_(std::move(plugin)) {
    // The service's own origin is the only one in the set at first. pull makes a new object each
    // time, so origins added by TrustTokenOrigin last for one pull.
    trusted_.insert(std::move(origin));
  }

  ostrel::Result<rest::Response> RoundTrip(const rest::Request& in, const rest::RoundTripOptions& opts) override {
    const rest::Request* send = &in;
    rest::Request prepared;
    // An Authorization header already present wins, so a token obtained for the registry is not
    // replaced by the service's credential. The origin is checked for each request's own URL.
    if (!in.Headers.Has("Authorization") && trusted(rest::detail::Origin(in.URL))) {
      // The caller's request is const, so the plug-in works on a copy. That copy is declared
      // outside the block because send points to it until the round trip is done.
      prepared = in;
      if (auto st = plugin_->Prepare(prepared); !st) {
        return ostrel::Unexpected(ostrel::Errorf("failed to prepare request: %w", st.error()));
      }
      send = &prepared;
    }
    if (base_) return base_->RoundTrip(*send, opts);
    // Used when the plug-in supplied no client. Being static, it is built once, on first need, and
    // shared by all later requests.
    static const std::shared_ptr<rest::HTTPClient> fallback = rest::DefaultRoundTripperClient(rest::TLSConfig{}, 0);
    return fallback->RoundTrip(*send, opts);
  }

  void TrustTokenOrigin(const std::string& origin) override {
    ostrel::MutexLock l(mu_);
    trusted_.insert(origin);
  }

 private:
  bool trusted(const std::string& origin) {
    ostrel::MutexLock l(mu_);
    // Origins must match exactly. An empty one, which pull treats as an invalid URL, is refused
    // even if an empty string was put into the set.
    return !origin.empty() && trusted_.count(origin) > 0;
  }

  std::shared_ptr<rest::HTTPClient> base_;
  rest::AuthPluginPtr plugin_;
  ostrel::Mutex mu_;
  std::set<std::string> trusted_ GUARDED_BY(mu_);
};

bool HasBundleLayer(const oci::Manifest& m) {
  for (const auto& l : m.Layers) {
    if (l.MediaType == oci::kMediaTypeImageLayerGzip) return true;
  }
  return false;
}

}  // namespace

ostrel::Result<oci::Manifest> ManifestFromDescDepth(const oci::LayoutStore& store, int depth,
                                                    std::set<std::string>& visited, const oci::Descriptor& d) {
  auto content = store.Fetch(d);
  if (!content) {
    return ostrel::Unexpected(
        ostrel::Errorf("unable to fetch descriptor with digest %q: %w", d.Digest, content.error()));
  }
  auto manifest = oci::ParseManifest(*content);
  if (!manifest) return ostrel::Unexpected(ostrel::Errorf("unable to unmarshal manifest: %w", manifest.error()));
  // Returned even if no layer is a gzip tar; the callers check that. An index document must parse
  // as a manifest without layers to get past this line and be read as an index below.
  if (!manifest->Layers.empty()) return *manifest;

  auto index = oci::ParseIndex(*content);
  if (index && !index->Manifests.empty()) {
    // The root has depth 0, so indexes at depths 0 to 3 are followed. At depth 4 a manifest is
    // still accepted, but an index is an error.
    if (depth >= kMaxIndexDepth) {
      return ostrel::Unexpected(
          ostrel::Errorf("image index %q is nested more than %d levels deep", d.Digest, kMaxIndexDepth));
    }
    std::vector<ostrel::Error> errs;
    for (const auto& child : index->Manifests) {
      // Build tools commonly list attestations under the platform unknown/unknown; these entries
      // hold no bundle.
      if (child.Platform && child.Platform->OS == "unknown" && child.Platform->Architecture == "unknown") continue;
      if (visited.count(child.Digest) > 0) continue;
      // Marked before the descent, so an index that refers back to itself or to an ancestor ends
      // instead of recursing. The set is shared by the whole walk, so a digest listed under two
      // indexes is tried once.
      visited.insert(child.Digest);
      auto m = ManifestFromDescDepth(store, depth + 1, visited, child);
      if (!m) {
        // A broken child does not end the search, since a later sibling may still hold the bundle.
        // Its error is kept and appears above the summary line if none does.
        errs.push_back(m.error());
        continue;
      }
      if (HasBundleLayer(*m)) return *m;
    }
    errs.push_back(ostrel::Errorf("no manifest in image index %q contains a %s layer", d.Digest,
                                  std::string(oci::kMediaTypeImageLayerGzip)));
    return ostrel::Unexpected(detail::JoinLines(errs));
  }
  return ostrel::Unexpected(ostrel::Errorf("no layers in manifest"));
}

OCIDownloader::OCIDownloader(Config config, rest::Client client, std::string path, std::string store_path)
    : config_(std::move(config)),
      client_(std::move(client)),
      path_(std::move(path)),
      attempts_(config_, &logger_, "OCI - ", true, {[this](const ostrel::Context& ctx) { return oneShot(ctx); }, {}}) {
  logger_ = client_.Logger() ? client_.Logger() : logging::Get();
  if (store_path.empty()) {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "pexo-oci-XXXXXX").string();
    // mkdtemp replaces the X characters in place and returns a pointer into tmpl, so the name is
    // copied into store_path while tmpl is alive.
    if (char* made = ::mkdtemp(tmpl.data()); made != nullptr) {
      store_path = made;
      localStoreIsTemp_ = true;
    } else {
      storeErr_ = ostrel::Errorf("failed to create a temporary OCI store: %s", std::strerror(errno));
    }
  }
  localStorePath_ = store_path;
  if (!storeErr_) {
    auto s = oci::LayoutStore::Open(localStorePath_);
    if (s) {
      store_ = std::move(*s);
    } else {
      storeErr_ = ostrel::Errorf("failed to open the local OCI store %q: %w", localStorePath_, s.error());
      // Only a directory created here is removed; one named by the caller is left alone.
      if (localStoreIsTemp_) {
        std::error_code ec;
        fs::remove_all(localStorePath_, ec);
      }
    }
  }
}

// After an explicit Stop this does nothing more, because attempts_.Stop() returns true only for
// the call that stopped.
OCIDownloader::~OCIDownloader() { Stop(ostrel::Context()); }

ostrel::Result<oci::Descriptor> OCIDownloader::pull(const ostrel::Context& ctx, const std::string& ref) {
  auto cfg = client_.GetConfig();
  auto plugin = cfg->AuthPlugin(client_.AuthPluginLookup());
  if (!plugin) return ostrel::Unexpected(ostrel::Errorf("failed to look up auth plugin: %w", plugin.error()));
  logger_->Debug("OCIDownloader: using auth plugin: %s", TypeName(**plugin));

  // The target: the registry behind the service URL, the repository of the reference.
  auto target = [&]() -> ostrel::Result<std::shared_ptr<oci::Repository>> {
    auto http = (*plugin)->NewClient(*cfg);
    if (!http) return ostrel::Unexpected(ostrel::Errorf("failed to create auth client: %w", http.error()));
    std::string origin = rest::detail::Origin(cfg->URL);
    size_t scheme_end = cfg->URL.find("://");
    if (origin.empty() || scheme_end == std::string::npos) {
      return ostrel::Unexpected(
          ostrel::Errorf("failed to parse url: %w", ostrel::Errorf("parse %q: invalid URL", cfg->URL)));
    }
    auto parsed = oci::ParseReference(ref);
    if (!parsed) return ostrel::Unexpected(ostrel::Errorf("failed to parse reference: %w", parsed.error()));
    std::string scheme = cfg->URL.substr(0, scheme_end);
    std::string host = cfg->URL.substr(scheme_end + 3);
    // Cut the path off first and the user part second, so that an '@' inside the path is not taken
    // for the end of user information: "u@h:5000/x@y" becomes "u@h:5000", then "h:5000".
    host = host.substr(0, host.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    auto transport = std::make_shared<PluginRoundTripper>(*http, *plugin, origin);
    auto auth = std::make_shared<oci::AuthClient>(transport);
    return std::make_shared<oci::Repository>(auth, host, parsed->Repository, scheme == "http");
  }();
  if (!target) return ostrel::Unexpected(ostrel::Errorf("invalid host url %s: %w", cfg->URL, target.error()));

  auto parsed = oci::ParseReference(ref);
  if (!parsed) return ostrel::Unexpected(ostrel::Errorf("invalid reference %q: %w", ref, parsed.error()));

  // The artifact is stored under the same reference it has in the registry. The descriptor
  // returned is the root from which download walks the store.
  auto root = oci::Copy(ctx, **target, parsed->Reference, *store_, parsed->Reference);
  if (!root) return ostrel::Unexpected(ostrel::Errorf("download for '%s' failed: %w", ref, root.error()));
  return *root;
}

ostrel::Result<OCIDownloader::Result> OCIDownloader::download(const ostrel::Context& ctx, metrics::Metrics& m) {
  logger_->Debug("OCI - Download starting.");
  const metrics::ScopedTimer timer(&m, "bundle_request");

  // Must come before pull, which dereferences store_; that pointer is null whenever this error is
  // set.
  if (storeErr_) return ostrel::Unexpected(*storeErr_);
  auto root = pull(ctx, path_);
  if (!root) return ostrel::Unexpected(ostrel::Errorf("failed to pull %s: %w", path_, root.error()));

  // The root counts as visited from the start, so an index that lists itself is not entered again.
  std::set<std::string> visited{root->Digest};
  OSTREL_ASSIGN_OR_RETURN(oci::Manifest manifest, ManifestFromDescDepth(*store_, 0, visited, *root));

  // Points into manifest.Layers, so manifest has to outlive it. The first matching layer wins.
  const oci::Descriptor* layer = nullptr;
  for (const auto& l : manifest.Layers) {
    if (l.MediaType == oci::kMediaTypeImageLayerGzip) {
      layer = &l;
      break;
    }
  }
  if (layer == nullptr) return ostrel::Unexpected(ostrel::Errorf("no tarball descriptor found in the layers"));

  Result out;
  out.etag = oci::DigestHex(layer->Digest);
  OSTREL_ASSIGN_OR_RETURN(std::string blob_path, store_->BlobPath(layer->Digest));
  // An unchanged layer returns with no bundle and size 0, before the blob is read. Since the tag
  // comes from the layer and not the root, a new manifest around the same layer also counts as
  // unchanged.
  if (out.etag == getETag()) return out;

  OSTREL_ASSIGN_OR_RETURN(std::string raw, ostrel::ReadFile(blob_path));
  // Trailing slashes are dropped, but a lone "/" is kept: "/store//" becomes "/store".
  std::string base = localStorePath_;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  auto body = std::make_shared<std::string>(std::move(raw));
  auto loader = bundle::NewTarballLoaderWithBaseURL(bundle::NewMemoryStream(*body), base);
  if (sizeLimitBytes_) loader->WithSizeLimitBytes(*sizeLimitBytes_);
  auto reader = bundle::NewCustomReader(std::move(loader));
  // The deleter does nothing because oneShot owns the metrics; this pointer does not keep them
  // alive.
  std::shared_ptr<metrics::Metrics> shared_m(&m, [](metrics::Metrics*) {});
  reader->WithMetrics(shared_m)
      .WithBundleVerificationConfig(bvc_)
      .WithBundleEtag(out.etag)
      .WithLirraVersion(bundleParserOpts_.lirraVersion)
      .WithProcessAnnotations(bundleParserOpts_.ProcessAnnotation)
      .WithBundlePersistence(persist_)
      .WithSizeLimitBytes(sizeLimitBytes_.value_or(bundle::kDefaultSizeLimitBytes) + 1);
  auto b = reader->Read();
  if (!b) return ostrel::Unexpected(ostrel::Errorf("unexpected error %w", b.error()));
  out.b = std::make_shared<bundle::Bundle>(std::move(*b));
  // Size is taken before the next line moves the bytes out, and both wait until Read has finished
  // with the body.
  out.size = static_cast<int64_t>(body->size());
  out.raw = std::move(*body);
  return out;
}

ostrel::Status OCIDownloader::oneShot(const ostrel::Context& ctx) {
  ostrel::MutexLock l(attemptMu_);
  auto m = metrics::New();
  auto r = download(ctx, *m);
  if (!r) return detail::ReportFailure(f_, ctx, r.error(), m);
  // Set before the callback runs, so a callback that rejects the bundle can put the earlier tag
  // back and have the last word.
  setETag(r->etag);
  if (f_) {
    Update u;
    u.ETag = r->etag;
    u.Bundle = r->b;
    u.Metrics = m;
    if (r->b) u.Raw = std::move(r->raw);
    u.Size = r->size;
    // A callback failure is returned directly, not through ReportFailure, which would call the
    // callback a second time for the same attempt.
    OSTREL_RETURN_IF_ERROR(f_(ctx, u));
  }
  return ostrel::OkStatus();
}

// The context is not used: cancelling it does not end the loop, Stop does.
void OCIDownloader::Start(const ostrel::Context&) { attempts_.Start(); }

void OCIDownloader::Stop(const ostrel::Context&) {
  // Waits for the loop and the triggered attempts before anything is deleted, as they read and
  // write the store. A repeated call, or a store named by the caller, ends here.
  if (!attempts_.Stop() || !localStoreIsTemp_) return;
  std::error_code ec;
  fs::remove_all(localStorePath_, ec);
  if (ec) logger_->Error("OCI - Failed to remove temporary store %q: %v.", localStorePath_, ec.message());
}

ostrel::Status OCIDownloader::Trigger(const ostrel::Context& ctx) { return attempts_.Trigger(ctx); }

}  // namespace pexo::download
