#pragma once
// OCI artifacts on the local disk: descriptors, image manifests and image indexes as JSON records,
// content digests, and an image-layout store on a directory ("oci-layout", "index.json" and the blobs
// under "blobs/sha256/<hex>"). The store is what the OCI bundle downloader copies registry content
// into, and what a server reads local policy images from.
//
// Digests are checked before they name a file: only "sha256:" followed by 64 lowercase hexadecimal
// digits names a blob, so content from a registry can never point outside the store. Blobs are
// written through a temporary file and a rename, and index.json is rewritten the same way under one
// lock per store directory, so several downloaders may share a store.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/util/native.h"

namespace pexo::download::oci {

inline constexpr std::string_view kMediaTypeImageManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeImageIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kMediaTypeDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kMediaTypeImageLayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
// The annotation of an index entry that holds its reference name (a tag).
inline constexpr std::string_view kAnnotationRefName = "org.opencontainers.image.ref.name";

// Whether the media type is one of the four manifest or index types.
bool IsManifestMediaType(std::string_view media_type);

struct Platform {
  std::string Architecture;
  std::string OS;
};

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::map<std::string, std::string> Annotations;
  std::optional<oci::Platform> Platform;
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  std::optional<Descriptor> Config;
  std::vector<Descriptor> Layers;
  std::optional<Descriptor> Subject;
  std::map<std::string, std::string> Annotations;
};

struct Index {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  std::vector<Descriptor> Manifests;
  std::map<std::string, std::string> Annotations;
};

// Readers of the JSON forms. Member names match without regard to case; unknown members are ignored;
// a member of the wrong type fails.
[[nodiscard]] ostrel::Result<Descriptor> DescriptorFromNative(const util::Native& v);
[[nodiscard]] ostrel::Result<Manifest> ParseManifest(std::string_view json);
[[nodiscard]] ostrel::Result<Index> ParseIndex(std::string_view json);
util::Native DescriptorToNative(const Descriptor& d);
std::string IndexToJSON(const Index& idx);

// "sha256:<hex>" of the bytes.
std::string SHA256Digest(std::string_view data);
// Checks the form "<algorithm>:<encoded>" of a content digest; for "sha256" the encoded part must be
// 64 lowercase hexadecimal digits.
[[nodiscard]] ostrel::Status ValidateDigest(std::string_view digest);
// The text after the first ":" ("" when there is none).
std::string DigestHex(std::string_view digest);
// Checks that `content` has the descriptor's size and digest.
[[nodiscard]] ostrel::Status VerifyContent(const Descriptor& d, std::string_view content);

class LayoutStore {
 public:
  // Opens the layout at `root`, creating the directory, "oci-layout" and an empty "index.json" when
  // they are missing.
  [[nodiscard]] static ostrel::Result<std::unique_ptr<LayoutStore>> Open(const std::string& root);
  // Opens an existing layout for reading only; nothing is created.
  [[nodiscard]] static ostrel::Result<std::unique_ptr<LayoutStore>> OpenReadOnly(const std::string& root);

  const std::string& Root() const { return root_; }
  // root/blobs/sha256/<hex>; fails for a digest that does not name a sha256 blob.
  [[nodiscard]] ostrel::Result<std::string> BlobPath(std::string_view digest) const;
  bool Exists(const Descriptor& d) const;
  // The blob's bytes, checked against the descriptor's digest (and size, when it is not 0).
  [[nodiscard]] ostrel::Result<std::string> Fetch(const Descriptor& d) const;
  // Stores the content as the descriptor's blob after checking its digest and size.
  [[nodiscard]] ostrel::Status Push(const Descriptor& d, std::string_view content);
  // The image index of the layout ("index.json").
  [[nodiscard]] ostrel::Result<Index> ReadIndex() const;
  // Names the descriptor `ref` in index.json; an entry of the same name is replaced.
  [[nodiscard]] ostrel::Status Tag(const Descriptor& d, const std::string& ref);
  // The descriptor named `ref` in index.json, or the entry whose digest is `ref`.
  [[nodiscard]] ostrel::Result<Descriptor> Resolve(const std::string& ref) const;

 private:
  LayoutStore(std::string root, bool read_only) : root_(std::move(root)), readOnly_(read_only) {}
  std::string root_;
  bool readOnly_;
};

}  // namespace pexo::download::oci
