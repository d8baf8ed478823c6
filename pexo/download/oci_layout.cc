/*
 * Converts OCI descriptors, manifests and indexes from JSON to structs, writes descriptors and
 * indexes back, and stores blobs and tags in a local directory. The parsers decode the text to a
 * generic value first and then fill a struct member by member through small shared readers. The
 * blob methods get their file name from BlobPath, and VerifyContent compares bytes with the
 * descriptor on both Push and Fetch. Tag reads, edits and rewrites index.json under a lock that
 * spans this process only, while readers take no lock and rely on the file being replaced in one
 * step. Tag does not look for the blob, so a caller pushes content first and tags it last.
 */
#include "pexo/download/oci_layout.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/core/error.h"
#include "internal/core/file.h"
#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/util/json.h"

namespace pexo::download::oci {
namespace {

namespace fs = std::filesystem;
using util::Native;

// Manifests and indexes are small; a larger one is refused rather than read whole.
constexpr size_t kMaxIndexBytes = 4 << 20;

// An absent or null member is no error and leaves *out as it was, so the default of the struct
// stands. The other Read helpers below keep the same rule.
ostrel::Status ReadText(const util::NativeMap& m, std::string_view key, std::string* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_string()) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into field %s of type string", util::FormatTypeName(*v), key));
  }
  *out = v->text();
  return ostrel::OkStatus();
}

// The whole text of the number must be an integer: for "1e3" stoll stops after 1 of 3 characters
// and the value is refused. A number too large for long long makes stoll throw, and the empty
// catch lets that case fall through to the same error. Negative values pass, so range checks
// belong to the users of the field.
ostrel::Status ReadInt(const util::NativeMap& m, std::string_view key, int64_t* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (v->is_number()) {
    try {
      size_t used = 0;
      long long n = std::stoll(v->text(), &used);
      if (used == v->text().size()) {
        *out = n;
        return ostrel::OkStatus();
      }
    } catch (...) {
    }
  }
  return ostrel::Unexpected(
      ostrel::Errorf("json: cannot unmarshal %s into field %s of type int64", util::FormatTypeName(*v), key));
}

// A null member is skipped, but a null value inside the map fails because it is not a string. On
// failure *out may already hold the entries before the bad one; the callers here return the error
// and drop the struct with it.
ostrel::Status ReadAnnotations(const util::NativeMap& m, std::map<std::string, std::string>* out) {
  const Native* v = m.FindField("annotations");
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_map() || v->map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into field annotations of type map", util::FormatTypeName(*v)));
  }
  for (const auto& e : *v->map()) {
    if (!e.value.is_string()) {
      return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %s into field annotations of type string",
                                               util::FormatTypeName(e.value)));
    }
    (*out)[e.key] = e.value.text();
  }
  return ostrel::OkStatus();
}

// The pointer refers to the map held by v, so v must outlive it. That is why ParseManifest and
// ParseIndex keep the decoded value in a local variable until the struct is filled.
ostrel::Result<const util::NativeMap*> ObjectOf(const Native& v, std::string_view what) {
  if (!v.is_map() || v.map() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into Go value of type %s", util::FormatTypeName(v), what));
  }
  return v.map();
}

// One bad item fails the whole list, and a null item counts as bad. The order of the list is kept,
// which matters for an index because LayoutStore::Resolve prefers later entries.
ostrel::Status ReadDescriptorList(const util::NativeMap& m, std::string_view key, std::vector<Descriptor>* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  if (!v->is_list() || v->list() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into field %s of type list", util::FormatTypeName(*v), key));
  }
  for (const Native& item : *v->list()) {
    OSTREL_ASSIGN_OR_RETURN(Descriptor d, DescriptorFromNative(item));
    out->push_back(std::move(d));
  }
  return ostrel::OkStatus();
}

// Leaves *out unset when the member is absent or null, so a caller can tell a missing config from
// an empty one.
ostrel::Status ReadOptionalDescriptor(const util::NativeMap& m, std::string_view key, std::optional<Descriptor>* out) {
  const Native* v = m.FindField(key);
  if (v == nullptr || v->is_null()) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(Descriptor d, DescriptorFromNative(*v));
  *out = std::move(d);
  return ostrel::OkStatus();
}

ostrel::Result<Native> Decode(std::string_view json) {
  Native v;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(json, &v));
  return v;
}

// True for an empty string, so callers test the length as well.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One lock per store directory, shared by every store object of this process on that directory.
ostrel::Mutex& IndexLock(const std::string& root) {
  // This mutex guards the map alone and is released on return, before the caller locks the mutex
  // it gets back. Entries are never erased and each mutex has its own allocation, so the returned
  // reference stays valid for later callers.
  static ostrel::Mutex registry_mu;
  static std::map<std::string, std::unique_ptr<ostrel::Mutex>> locks;
  ostrel::MutexLock l(registry_mu);
  auto& m = locks[root];
  if (!m) m = std::make_unique<ostrel::Mutex>();
  return *m;
}

// Writes the file through a temporary sibling and a rename, so readers see the old or the new bytes.
ostrel::Status WriteFileAtomic(const std::string& path, std::string_view content) {
  // The process id separates processes and the counter separates calls within one, so two writers
  // of the same path do not share a temporary file. Process 4711 writing index.json first uses
  // "index.json.tmp-4711-0". Being a sibling, it lies in the directory of the target, as a rename
  // cannot cross file systems.
  static std::atomic<uint64_t> seq{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return ostrel::Unexpected(ostrel::Errorf("open %s: cannot create file", tmp));
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing here brings a late write error, such as a full disk, into the check below; the
    // destructor of the stream would swallow it. The enclosing block then closes the file before
    // the rename.
    f.flush();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return ostrel::Unexpected(ostrel::Errorf("write %s: write failed", tmp));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return ostrel::Unexpected(ostrel::Errorf("rename %s: %s", path, ec.message()));
  }
  return ostrel::OkStatus();
}

}  // namespace

// The comparison is exact, so parameters such as "; charset=utf-8" must be cut off first, as
// Repository::Resolve does.
bool IsManifestMediaType(std::string_view t) {
  return t == kMediaTypeImageManifest || t == kMediaTypeImageIndex || t == kMediaTypeDockerManifest ||
         t == kMediaTypeDockerManifestList;
}

// No member is required: "{}" gives a descriptor with an empty digest and size 0. The digest is
// not checked here but where it is used, in BlobPath or Repository::Fetch.
ostrel::Result<Descriptor> DescriptorFromNative(const Native& v) {
  OSTREL_ASSIGN_OR_RETURN(const util::NativeMap* m, ObjectOf(v, "v1.Descriptor"));
  Descriptor d;
  OSTREL_RETURN_IF_ERROR(ReadText(*m, "mediaType", &d.MediaType));
  OSTREL_RETURN_IF_ERROR(ReadText(*m, "digest", &d.Digest));
  OSTREL_RETURN_IF_ERROR(ReadInt(*m, "size", &d.Size));
  OSTREL_RETURN_IF_ERROR(ReadAnnotations(*m, &d.Annotations));
  if (const Native* p = m->FindField("platform"); p != nullptr && !p->is_null()) {
    OSTREL_ASSIGN_OR_RETURN(const util::NativeMap* pm, ObjectOf(*p, "v1.Platform"));
    Platform plat;
    OSTREL_RETURN_IF_ERROR(ReadText(*pm, "architecture", &plat.Architecture));
    OSTREL_RETURN_IF_ERROR(ReadText(*pm, "os", &plat.OS));
    d.Platform = std::move(plat);
  }
  return d;
}

// Neither the schema version nor the presence of config and layers is checked. {"schemaVersion":2}
// parses to a manifest with Config unset and no layers.
ostrel::Result<Manifest> ParseManifest(std::string_view json) {
  OSTREL_ASSIGN_OR_RETURN(Native v, Decode(json));
  OSTREL_ASSIGN_OR_RETURN(const util::NativeMap* m, ObjectOf(v, "v1.Manifest"));
  Manifest out;
  OSTREL_RETURN_IF_ERROR(ReadInt(*m, "schemaVersion", &out.SchemaVersion));
  OSTREL_RETURN_IF_ERROR(ReadText(*m, "mediaType", &out.MediaType));
  OSTREL_RETURN_IF_ERROR(ReadOptionalDescriptor(*m, "config", &out.Config));
  OSTREL_RETURN_IF_ERROR(ReadDescriptorList(*m, "layers", &out.Layers));
  OSTREL_RETURN_IF_ERROR(ReadOptionalDescriptor(*m, "subject", &out.Subject));
  OSTREL_RETURN_IF_ERROR(ReadAnnotations(*m, &out.Annotations));
  return out;
}

// An image manifest given to this parser yields an index without entries instead of an error,
// because unknown members are ignored. Callers therefore pick the parser by media type beforehand.
ostrel::Result<Index> ParseIndex(std::string_view json) {
  OSTREL_ASSIGN_OR_RETURN(Native v, Decode(json));
  OSTREL_ASSIGN_OR_RETURN(const util::NativeMap* m, ObjectOf(v, "v1.Index"));
  Index out;
  OSTREL_RETURN_IF_ERROR(ReadInt(*m, "schemaVersion", &out.SchemaVersion));
  OSTREL_RETURN_IF_ERROR(ReadText(*m, "mediaType", &out.MediaType));
  OSTREL_RETURN_IF_ERROR(ReadDescriptorList(*m, "manifests", &out.Manifests));
  OSTREL_RETURN_IF_ERROR(ReadAnnotations(*m, &out.Annotations));
  return out;
}

// The first three members are written even when empty or 0; annotations and platform appear only
// when set, so reading the result back gives an equal descriptor.
Native DescriptorToNative(const Descriptor& d) {
  util::NativeMap m;
  m.Set("mediaType", Native::String(d.MediaType));
  m.Set("digest", Native::String(d.Digest));
  m.Set("size", Native::Int(d.Size));
  if (!d.Annotations.empty()) {
    util::NativeMap a;
    for (const auto& [k, val] : d.Annotations) a.Set(k, Native::String(val));
    m.Set("annotations", Native::Map(std::move(a)));
  }
  if (d.Platform) {
    util::NativeMap p;
    p.Set("architecture", Native::String(d.Platform->Architecture));
    p.Set("os", Native::String(d.Platform->OS));
    m.Set("platform", Native::Map(std::move(p)));
  }
  return Native::Map(std::move(m));
}

// A version of 0 stands for unset and is written as 2, so the default Index that Open stores
// becomes version 2 with an empty "manifests" list.
std::string IndexToJSON(const Index& idx) {
  util::NativeMap m;
  m.Set("schemaVersion", Native::Int(idx.SchemaVersion == 0 ? 2 : idx.SchemaVersion));
  if (!idx.MediaType.empty()) m.Set("mediaType", Native::String(idx.MediaType));
  util::NativeList list;
  for (const Descriptor& d : idx.Manifests) list.push_back(DescriptorToNative(d));
  m.Set("manifests", Native::List(std::move(list)));
  return util::MustMarshalJSON(Native::Map(std::move(m)));
}

// A SHA-256 hash has 32 bytes, so the result is 7 + 64 = 71 characters long. VerifyContent
// compares it as text, which is why the hex digits must keep the lowercase form that
// ValidateDigest demands.
std::string SHA256Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  ostrel::AppendHexString(out, std::string_view(reinterpret_cast<const char*>(md), n));
  return out;
}

ostrel::Status ValidateDigest(std::string_view digest) {
  size_t colon = digest.find(':');
  // Refuses a missing colon and an empty part on either side: in "sha256:" the colon is at 6 and
  // the size is 7, so 6 + 1 equals the size.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) {
    return ostrel::Unexpected(ostrel::Errorf("invalid checksum digest format"));
  }
  std::string_view alg = digest.substr(0, colon), enc = digest.substr(colon + 1);
  for (char c : alg) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '_' || c == '-')) {
      return ostrel::Unexpected(ostrel::Errorf("invalid checksum digest format"));
    }
  }
  if (alg == "sha256") {
    if (enc.size() != 64 || !IsLowerHex(enc)) {
      return ostrel::Unexpected(ostrel::Errorf("invalid checksum digest length"));
    }
    return ostrel::OkStatus();
  }
  // A sha512 digest is well formed here, yet BlobPath refuses it, since the store keeps sha256
  // blobs only.
  if (alg == "sha512") {
    if (enc.size() != 128 || !IsLowerHex(enc)) {
      return ostrel::Unexpected(ostrel::Errorf("invalid checksum digest length"));
    }
    return ostrel::OkStatus();
  }
  return ostrel::Unexpected(ostrel::Errorf("unsupported digest algorithm"));
}

std::string DigestHex(std::string_view digest) {
  size_t colon = digest.find(':');
  return colon == std::string_view::npos ? "" : std::string(digest.substr(colon + 1));
}

// The size is compared first because it costs nothing next to hashing. A size of 0 is taken
// literally here and means empty content; LayoutStore::Fetch, which treats 0 as unknown, fills in
// the real size before calling. The digest compared is always SHA-256, so a descriptor with
// another algorithm fails.
ostrel::Status VerifyContent(const Descriptor& d, std::string_view content) {
  if (static_cast<int64_t>(content.size()) != d.Size) {
    return ostrel::Unexpected(ostrel::Errorf("content size mismatch: %s: want %d bytes, got %d", d.Digest, d.Size,
                                             static_cast<int64_t>(content.size())));
  }
  if (SHA256Digest(content) != d.Digest) {
    return ostrel::Unexpected(ostrel::Errorf("content digest mismatch: %s", d.Digest));
  }
  return ostrel::OkStatus();
}

ostrel::Result<std::unique_ptr<LayoutStore>> LayoutStore::Open(const std::string& root) {
  std::error_code ec;
  fs::create_directories(fs::path(root) / "blobs" / "sha256", ec);
  if (ec) return ostrel::Unexpected(ostrel::Errorf("mkdir %s: %s", root, ec.message()));
  std::unique_ptr<LayoutStore> s(new LayoutStore(root, false));
  // Held across the existence checks and the writes. Otherwise a second Open could see no
  // index.json, then replace with an empty one the file that another thread had created and tagged
  // meanwhile.
  ostrel::MutexLock l(IndexLock(root));
  const std::string layout = (fs::path(root) / "oci-layout").string();
  if (!fs::exists(layout, ec)) {
    OSTREL_RETURN_IF_ERROR(WriteFileAtomic(layout, R"({"imageLayoutVersion":"1.0.0"})"));
  }
  const std::string index = (fs::path(root) / "index.json").string();
  if (!fs::exists(index, ec)) {
    OSTREL_RETURN_IF_ERROR(WriteFileAtomic(index, IndexToJSON(Index{})));
  } else {
    // An unreadable index would break every later tag: report it now.
    OSTREL_RETURN_IF_ERROR(s->ReadIndex());
  }
  return s;
}

// Checks only that the directory exists. A missing or malformed index.json shows up later, as an
// error from ReadIndex or Resolve.
ostrel::Result<std::unique_ptr<LayoutStore>> LayoutStore::OpenReadOnly(const std::string& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return ostrel::Unexpected(ostrel::Errorf("%s: not a directory", root));
  return std::unique_ptr<LayoutStore>(new LayoutStore(root, true));
}

ostrel::Result<std::string> LayoutStore::BlobPath(std::string_view digest) const {
  OSTREL_RETURN_IF_ERROR(ValidateDigest(digest));
  if (digest.substr(0, 7) != "sha256:") {
    return ostrel::Unexpected(ostrel::Errorf("unsupported digest algorithm"));
  }
  return (fs::path(root_) / "blobs" / "sha256" / std::string(digest.substr(7))).string();
}

// Looks at presence and file size without hashing, so damaged bytes of the right length still
// count as present until Fetch reads them. A size of 0 means unknown and accepts a file of any
// length; a malformed digest gives false.
bool LayoutStore::Exists(const Descriptor& d) const {
  auto p = BlobPath(d.Digest);
  if (!p) return false;
  std::error_code ec;
  auto size = fs::file_size(*p, ec);
  return !ec && (d.Size == 0 || static_cast<int64_t>(size) == d.Size);
}

ostrel::Result<std::string> LayoutStore::Fetch(const Descriptor& d) const {
  OSTREL_ASSIGN_OR_RETURN(std::string path, BlobPath(d.Digest));
  OSTREL_ASSIGN_OR_RETURN(std::string content, ostrel::ReadFile(path));
  Descriptor want = d;
  // With an unknown size the length read is taken as the wanted one, so the digest alone decides:
  // for a blob of 3 bytes and a descriptor size of 0, want.Size becomes 3.
  if (want.Size == 0) want.Size = static_cast<int64_t>(content.size());
  OSTREL_RETURN_IF_ERROR(VerifyContent(want, content));
  return content;
}

// The content is verified before anything is written, so a blob's file name matches its hash.
// Unlike in Fetch, a size of 0 is not treated as unknown, and non-empty content is then refused.
// Pushing an existing blob again replaces it with the same content.
ostrel::Status LayoutStore::Push(const Descriptor& d, std::string_view content) {
  if (readOnly_) return ostrel::Unexpected(ostrel::Errorf("%s: store opened read-only", root_));
  OSTREL_ASSIGN_OR_RETURN(std::string path, BlobPath(d.Digest));
  OSTREL_RETURN_IF_ERROR(VerifyContent(d, content));
  return WriteFileAtomic(path, content);
}

// Takes no lock, which lets Open and Tag call it while they hold the one for this directory.
ostrel::Result<Index> LayoutStore::ReadIndex() const {
  OSTREL_ASSIGN_OR_RETURN(std::string text,
                          ostrel::ReadFile((fs::path(root_) / "index.json").string(), kMaxIndexBytes));
  return ParseIndex(text);
}

ostrel::Status LayoutStore::Tag(const Descriptor& d, const std::string& ref) {
  if (readOnly_) return ostrel::Unexpected(ostrel::Errorf("%s: store opened read-only", root_));
  if (ref.empty()) return ostrel::Unexpected(ostrel::Errorf("missing reference"));
  // Covers the whole read, edit and rewrite. Without it, two concurrent calls could start from the
  // same index and the later write would lose the tag of the earlier one.
  ostrel::MutexLock l(IndexLock(root_));
  OSTREL_ASSIGN_OR_RETURN(Index idx, ReadIndex());
  // Only entries carrying this very name are dropped. The same digest under another name, or an
  // entry without a name, stays, so one manifest can have several tags.
  std::erase_if(idx.Manifests, [&](const Descriptor& e) {
    auto it = e.Annotations.find(std::string(kAnnotationRefName));
    return it != e.Annotations.end() && it->second == ref;
  });
  Descriptor entry = d;
  // Overwrites a reference name that the descriptor may have brought along from another index.
  entry.Annotations[std::string(kAnnotationRefName)] = ref;
  idx.Manifests.push_back(std::move(entry));
  return WriteFileAtomic((fs::path(root_) / "index.json").string(), IndexToJSON(idx));
}

// Searches from the end, so the entry added last wins when several match, for example when one
// digest carries two tags. Name and digest are tested together for each entry, and the result
// keeps the annotations of the entry found.
ostrel::Result<Descriptor> LayoutStore::Resolve(const std::string& ref) const {
  OSTREL_ASSIGN_OR_RETURN(Index idx, ReadIndex());
  for (auto it = idx.Manifests.rbegin(); it != idx.Manifests.rend(); ++it) {
    auto a = it->Annotations.find(std::string(kAnnotationRefName));
    if ((a != it->Annotations.end() && a->second == ref) || it->Digest == ref) return *it;
  }
  return ostrel::Unexpected(ostrel::Errorf("%s: not found", ref));
}

}  // namespace pexo::download::oci
