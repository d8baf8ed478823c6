#pragma once
// The OCI bundle downloader: fetches a bundle published as an artifact in a container registry. One
// attempt copies the artifact's manifest graph into a local image-layout store, finds the manifest
// with a gzip-compressed tar layer (following image indexes a few levels deep) and reads the bundle
// from that layer's blob file. The entity tag of the bundle is the hexadecimal part of the layer's
// digest. Settings, trigger modes, callbacks and delays are the HTTP downloader's; attempts of one
// downloader never overlap.
//
// Registry requests carry the service's credential only when they go to the service's own scheme,
// host and port, or to the token service the registry names in its challenge; a redirect elsewhere
// (a blob host) carries none.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/core/mutex.h"
#include "pexo/download/download.h"
#include "pexo/download/oci_layout.h"
#include "pexo/download/oci_registry.h"

namespace pexo::download {

class OCIDownloader final : public detail::LoaderBase<OCIDownloader> {
 public:
  // An empty store path makes a temporary store ("pexo-oci-*" in the temporary directory) that Stop
  // removes. When the store cannot be made or opened, every attempt fails and says why.
  OCIDownloader(Config config, rest::Client client, std::string path, std::string store_path);
  ~OCIDownloader() override;

  void Start(const ostrel::Context& ctx) override;
  void Stop(const ostrel::Context& ctx) override;
  ostrel::Status Trigger(const ostrel::Context& ctx) override;

  const std::string& LocalStorePath() const { return localStorePath_; }

 private:
  struct Result {
    std::shared_ptr<bundle::Bundle> b;
    std::string raw;
    std::string etag;
    int64_t size = 0;
  };
  [[nodiscard]] ostrel::Result<Result> download(const ostrel::Context& ctx, metrics::Metrics& m) REQUIRES(attemptMu_);
  [[nodiscard]] ostrel::Result<oci::Descriptor> pull(const ostrel::Context& ctx, const std::string& ref)
      REQUIRES(attemptMu_);
  [[nodiscard]] ostrel::Status oneShot(const ostrel::Context& ctx);

  const Config config_;
  rest::Client client_;
  const std::string path_;
  std::string localStorePath_;
  bool localStoreIsTemp_ = false;
  std::unique_ptr<oci::LayoutStore> store_;
  std::optional<ostrel::Error> storeErr_;

  // Held for the whole of every attempt, and while the callback sets the entity tag back: it comes
  // before the tag's own lock.
  ostrel::Mutex attemptMu_;

  // Stop waits for triggered attempts, since it removes a temporary store they read; last, so that it
  // is torn down first.
  detail::Attempts attempts_;
};

// The bundle manifest below `d` in the store: `d` itself when it has layers, else the first manifest
// of its index (followed up to depth 4) with a gzip-compressed tar layer.
[[nodiscard]] ostrel::Result<oci::Manifest> ManifestFromDescDepth(const oci::LayoutStore& store, int depth,
                                                                  std::set<std::string>& visited,
                                                                  const oci::Descriptor& d);

}  // namespace pexo::download
