#pragma once
// The pieces both backup archive kinds share: a staging directory that removes itself, the gzip and
// tar writer, and the size-limited copy of one archive entry to disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"

struct archive;

namespace ostrel::dsc::archive {

// A fresh temporary directory "ostrel…" with `name` inside it (mode 0700); removed when destroyed.
struct Staging {
  std::filesystem::path root;
  std::filesystem::path dir;
  ~Staging() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};
[[nodiscard]] Result<std::unique_ptr<Staging>> MakeStaging(const std::string& name);

Error ArchiveError(struct archive* a, std::string_view what);

// Writes the files, in order and under their bare names, as a tar stream in one gzip member (level 9).
[[nodiscard]] Status CreateTar(int fd, const std::vector<std::filesystem::path>& files);

// Writes a backup archive to `path` through `write`. A new path or a regular file (also one a
// symbolic link leads to) gets the archive in a file beside it, moved over it once complete; a
// device, a pipe or another special file is opened and written through.
[[nodiscard]] Status WriteArchiveFile(const std::string& path, const std::function<Status(int fd)>& write);

// Copies the current entry's bytes to path (mode 0600); more than limit bytes fail with Aborted.
[[nodiscard]] Status WriteStreamToDisk(struct archive* a, const std::filesystem::path& path, int64_t limit);

}  // namespace ostrel::dsc::archive
