#pragma once
// A small client of the OCI distribution API: artifact references, an authenticating HTTP client
// (registry token challenges answered and cached, redirects followed without carrying credentials to
// other hosts), one remote repository (resolve, fetch, exists) and the copy of a manifest graph from a
// repository into a local image-layout store.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/download/oci_layout.h"
#include "pexo/plugins/rest/http.h"

namespace pexo::download::oci {

// "registry/repository[:tag][@digest]".
struct Reference {
  std::string Registry;
  std::string Repository;
  std::string Reference;  // the tag or the digest

  bool IsDigest() const { return Reference.find(':') != std::string::npos; }
  std::string String() const;
};
[[nodiscard]] ostrel::Result<oci::Reference> ParseReference(std::string_view ref);

// The exchange under the authenticating client.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual ostrel::Result<rest::Response> RoundTrip(const rest::Request& req,
                                                                 const rest::RoundTripOptions& opts) = 0;
  // Called with the origin of a token service that a registry named in its challenge, before the
  // token is requested there.
  virtual void TrustTokenOrigin(const std::string& /*origin*/) {}
};

// Sends requests through the transport; on a 401 with a bearer challenge it fetches a token from the
// named realm (through the same transport), keeps it per host and scope, and repeats the request.
class AuthClient {
 public:
  explicit AuthClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  [[nodiscard]] ostrel::Result<rest::Response> Do(rest::Request req, const rest::RoundTripOptions& opts = {});

 private:
  [[nodiscard]] ostrel::Result<rest::Response> send(const rest::Request& req, const rest::RoundTripOptions& opts);
  [[nodiscard]] ostrel::Result<std::string> fetchToken(const ostrel::Context& ctx, const std::string& realm,
                                                       const std::string& service, const std::string& scope);

  std::shared_ptr<Transport> transport_;
  ostrel::Mutex mu_;
  std::map<std::string, std::string> tokens_ GUARDED_BY(mu_);  // host + " " + scope → token
  std::map<std::string, std::string> scopes_ GUARDED_BY(mu_);  // host → the scope last asked for
};

// One repository of a registry.
class Repository {
 public:
  Repository(std::shared_ptr<AuthClient> client, std::string registry, std::string repo, bool plain_http)
      : client_(std::move(client)), registry_(std::move(registry)), repo_(std::move(repo)), plainHTTP_(plain_http) {}

  [[nodiscard]] ostrel::Result<Descriptor> Resolve(const ostrel::Context& ctx, const std::string& reference);
  // The whole content of the descriptor, checked against its digest and size.
  [[nodiscard]] ostrel::Result<std::string> Fetch(const ostrel::Context& ctx, const Descriptor& d);
  bool Exists(const ostrel::Context& ctx, const Descriptor& d);

  const std::string& registry() const { return registry_; }
  const std::string& repo() const { return repo_; }
  bool plainHTTP() const { return plainHTTP_; }
  std::string URL(const std::string& suffix) const;

 private:
  std::shared_ptr<AuthClient> client_;
  std::string registry_;
  std::string repo_;
  bool plainHTTP_;
};

// The manifest Accept value: the four manifest media types and "*/*".
const std::string& ManifestAcceptValue();

// Copies the graph under `src_ref` of the repository into the store (children before their parents;
// content already in the store is not fetched again) and names the root `dst_ref` there unless that
// is a digest. Returns the root descriptor.
[[nodiscard]] ostrel::Result<Descriptor> Copy(const ostrel::Context& ctx, Repository& src, const std::string& src_ref,
                                              LayoutStore& dst, const std::string& dst_ref);

}  // namespace pexo::download::oci
