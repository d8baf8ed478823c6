#pragma once
// The file sources of bundles: a DirectoryLoader hands out one Descriptor per file of a bundle. Two
// sources exist: NewDirectoryLoader over a directory of the local file system and NewTarballLoader
// over a gzip-compressed tar stream. NewIterator turns the raw files of a lazily read bundle into the
// items of a store's Truncate.
//
// The tar source reads the archive incrementally and never holds more than its limits: the declared
// size of every entry is checked before anything is read, the bytes actually read are counted against
// the per-file and the total limits while reading, and entries whose names climb out of the bundle
// ("..") are refused. Links and special entries are never delivered.
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/bundle/bundle.h"
#include "pexo/storage/storage.h"

namespace pexo::bundle {

// What a filter sees of one entry.
struct FileInfo {
  std::string Name;  // last element
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModTime = 0;  // seconds since the epoch
  bool IsDir = false;
};

// True leaves the entry out (for a directory, everything below it too). `path` uses "/" separators.
using LoaderFilter = std::function<bool(const std::string& path, const FileInfo& info, int depth)>;

enum class PathFormat : int64_t { RootRelative = 0, SeparatorRooted = 1, AsListed = 2 };

// One file of a source: its delivered path and URL, and its content, either already in memory (tar
// sources) or a file opened when it is first read (directory sources).
class Descriptor {
 public:
  Descriptor(std::string url, std::string path, std::shared_ptr<std::string> bytes)
      : url_(std::move(url)), path_(std::move(path)), bytes_(std::move(bytes)) {}
  Descriptor(std::string url, std::string path, std::string filePath)
      : url_(std::move(url)), path_(std::move(path)), filePath_(std::move(filePath)) {}

  const std::string& Path() const { return path_; }
  const std::string& URL() const { return url_; }
  // The content held in memory, or null for a file not read yet.
  std::shared_ptr<const std::string> Bytes() const { return bytes_; }
  // The file to read when the content is not in memory.
  const std::string& FilePath() const { return filePath_; }
  void SetBytes(std::shared_ptr<std::string> b) {
    bytes_ = std::move(b);
    filePath_.clear();
  }
  // The content, taken out of the descriptor: moved when nothing else holds it, else copied.
  std::string TakeBytes() {
    std::shared_ptr<std::string> b = std::move(bytes_);
    if (!b) return {};
    return b.use_count() == 1 ? std::move(*b) : *b;
  }

 private:
  std::string url_;
  std::string path_;
  std::shared_ptr<std::string> bytes_;
  std::string filePath_;
};

class DirectoryLoader {
 public:
  virtual ~DirectoryLoader() = default;
  // The next file; util::ErrEOF() after the last one.
  [[nodiscard]] virtual ostrel::Result<Descriptor> NextFile() = 0;
  virtual DirectoryLoader& WithFilter(LoaderFilter f) = 0;
  virtual DirectoryLoader& WithFollowSymlinks(bool follow) = 0;
  virtual DirectoryLoader& WithPathFormat(PathFormat f) = 0;
  // The source's own per-file limit; 0 or less means none.
  virtual DirectoryLoader& WithSizeLimitBytes(int64_t limit) = 0;
  // The reader's per-file limit (bytes a file may have, plus one), which a source that reads content
  // itself enforces while reading, so that nothing larger is ever held. Sources that leave reading to
  // the reader ignore it.
  virtual void SetReadLimit(int64_t /*limitPlusOne*/) {}
  // The reader's limit on the sum of all files' sizes, which a source that reads content itself
  // enforces while reading (never above its own total limit).
  virtual void SetTotalReadLimit(int64_t /*limit*/) {}
};

// A directory tree. A missing root lists nothing; any other failure to list the tree (an unreadable
// directory or entry) fails the walk, so that a partial bundle is never delivered as complete.
std::unique_ptr<DirectoryLoader> NewDirectoryLoader(std::string root);

// The total uncompressed bytes a tar source holds by default.
inline constexpr int64_t kDefaultTarballTotalLimitBytes = int64_t{4} << 30;

class TarballLoader : public DirectoryLoader {
 public:
  // The total uncompressed bytes of all files held; 0 or less means kDefaultTarballTotalLimitBytes.
  virtual TarballLoader& WithTotalSizeLimitBytes(int64_t limit) = 0;
};

// A gzip-compressed tar stream; the stream must outlive the loader.
std::unique_ptr<TarballLoader> NewTarballLoader(std::shared_ptr<std::istream> r);
std::unique_ptr<TarballLoader> NewTarballLoaderWithBaseURL(std::shared_ptr<std::istream> r, std::string baseURL);
// An input stream over bytes that must outlive it (no copy).
std::shared_ptr<std::istream> NewMemoryStream(std::string_view bytes);
// An input stream that owns its bytes.
std::shared_ptr<std::istream> NewOwningMemoryStream(std::string bytes);

// The raw files of a lazily read bundle as Truncate items: fewest path segments first.
std::unique_ptr<storage::Iterator> NewIterator(std::vector<Raw> raw);

// The store path of a raw file: a policy file at its whole path, any other file at its directory.
[[nodiscard]] ostrel::Result<storage::Path> getFileStoragePath(std::string_view name);
// The directory segments of a data file path, leading "/" and "." stripped; empty for the root.
std::vector<std::string> getNormalizedPath(std::string_view path);

}  // namespace pexo::bundle
