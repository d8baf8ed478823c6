/*
 * Supplies a bundle's files one at a time from a directory tree or a gzip tar stream, and orders
 * raw files for storage. Both loaders do their listing on the first NextFile call and then return
 * one Descriptor per call until EOF, so filters, formats and limits have to be set before that
 * call. The directory loader keeps file names, while the tar loader holds the contents in memory,
 * because an archive can be read only in sequence. The memory streams feed archives to the tar
 * loader, and the path functions at the end map file names to places in the data.
 */
#include "pexo/bundle/file.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <streambuf>

#include "pexo/util/json.h"

namespace pexo::bundle {

namespace {

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Counts the segments of a directory, or of the directory that holds a file: "a/b/" and
// "a/b/c.json" both give 2. A file at the top level gives 1, the same as a file one directory
// down.
int dirDepth(std::string_view slashPath, bool isDir) {
  std::string p = isDir ? std::string(slashPath) : SlashDir(slashPath);
  if (!isDir && (p == "." || p == "/" || p.empty())) return 1;
  p = trimSlashes(p);
  return static_cast<int>(std::count(p.begin(), p.end(), '/')) + 1;
}

// Turns "./b" into "b" and "./" into ".", so the names built during the walk start with the same
// text that formatPath later cuts off.
std::string normalizeRootDirectory(std::string root) {
  if (root.size() > 2 && root[0] == '.' && root[1] == '/') return root.substr(2);
  if (root == "./") return ".";
  return root;
}

// The delivered path of a listed name. The root is cut off only as a whole leading path element, so
// that a dot-file in the root keeps its dot.
std::string formatPath(const std::string& name, const std::string& root, PathFormat f) {
  std::string out = name;
  switch (f) {
    case PathFormat::RootRelative: {
      if (!root.empty()) {
        // The slash added here makes the match end on a segment border: root "b" turns
        // "b/.manifest" into "/.manifest" but leaves "bc/x" uncut.
        std::string r = root;
        if (r.back() != '/') r += '/';
        // This happens when the root is itself a file. Its delivered path becomes "/".
        if (out == root) {
          out = "";
        } else if (out.compare(0, r.size(), r) == 0) {
          out = out.substr(r.size());
        }
      }
      if (out.empty() || out.front() != '/') out = "/" + out;
      return out;
    }
    case PathFormat::SeparatorRooted:
      if (out.empty() || out.front() != '/') out = "/" + out;
      return out;
    default:
      return out;
  }
}

// An empty side is left out of the join, since "" and "x" would otherwise become "/x", an absolute
// path.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return SlashClean(b);
  if (b.empty()) return SlashClean(a);
  return SlashClean(a + "/" + b);
}

std::string stripOneSlash(const std::string& p) { return !p.empty() && p[0] == '/' ? p.substr(1) : p; }

// The caller chooses which stat result to pass. For a followed link it is the target's, so the
// size is that of the real file while the name is the link's.
FileInfo infoOf(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.Name = std::string(SlashBase(name));
  fi.Size = st.st_size;
  fi.Mode = st.st_mode;
  fi.ModTime = st.st_mtime;
  fi.IsDir = S_ISDIR(st.st_mode);
  return fi;
}

// Walks the tree depth first and collects names in files_, which NextFile then steps through with
// idx_. A filter that returns true leaves the entry out.
class DirLoader final : public DirectoryLoader {
 public:
  explicit DirLoader(std::string root) : root_(normalizeRootDirectory(std::move(root))) {}

  DirectoryLoader& WithFilter(LoaderFilter f) override {
    filter_ = std::move(f);
    return *this;
  }
  DirectoryLoader& WithFollowSymlinks(bool follow) override {
    follow_ = follow;
    return *this;
  }
  DirectoryLoader& WithPathFormat(PathFormat f) override {
    format_ = f;
    return *this;
  }
  DirectoryLoader& WithSizeLimitBytes(int64_t limit) override {
    limit_ = limit;
    return *this;
  }

  ostrel::Result<Descriptor> NextFile() override {
    if (!listed_) {
      listed_ = true;
      files_.clear();
      auto st = walkRoot();
      if (!st) return ostrel::Unexpected(st.error());
    }
    if (idx_ >= files_.size()) return ostrel::Unexpected(util::ErrEOF());
    const std::string& name = files_[idx_++];
    // With root "b", the name "b/x/data.json" is delivered as "/x/data.json". The uncut name goes
    // along with it, since the delivered path no longer says where the file is.
    std::string path = formatPath(name, root_, format_);
    std::string url = joinPath(root_, path);
    return Descriptor(std::move(url), std::move(path), name);
  }

 private:
  ostrel::Status walkRoot() {
    // Looking at the link itself first separates two cases: a root that does not exist lists
    // nothing, whereas a root link whose target is gone passes lstat, fails in stat and is an
    // error.
    struct stat st;
    if (lstat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return ostrel::OkStatus();  // a missing root lists nothing
      return listFailure(root_);
    }
    // The root itself may be a link to a directory: it is the tree to walk.
    if (S_ISLNK(st.st_mode) && stat(root_.c_str(), &st) != 0) return listFailure(root_);
    return visit(root_, st, 0);
  }

  // Takes its text from errno, so it has to be called before anything else can change that value.
  ostrel::Status listFailure(const std::string& path) {
    return ostrel::Unexpected(
        ostrel::Errorf("failed to list files: %w", ostrel::Errorf("%s: %s", path, std::string(std::strerror(errno)))));
  }

  ostrel::Status visit(const std::string& path, const struct stat& st, int level) {
    // The root is level 0, so directories down to level 256 are walked. The bound keeps the
    // recursion from using up the stack on a very deep tree.
    if (level > 256) {
      return ostrel::Unexpected(
          ostrel::Errorf("failed to list files: %w", ostrel::Errorf("%s: directory nesting too deep", path)));
    }
    FileInfo fi = infoOf(path, st);
    if (S_ISDIR(st.st_mode)) {
      // The filter is asked before the directory is opened. Skipping it drops the whole subtree,
      // and a skipped directory that cannot be read causes no failure.
      if (filter_ && filter_(path, fi, dirDepth(path, true))) return ostrel::OkStatus();
      DIR* d = opendir(path.c_str());
      if (d == nullptr) return listFailure(path);
      std::vector<std::string> names;
      // readdir returns null both at the end and on an error. Clearing errno beforehand is what
      // lets the check after the loop tell them apart.
      errno = 0;
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(std::move(n));
      }
      // Saved because closedir may change errno, and restored below for listFailure.
      int readErr = errno;
      closedir(d);
      if (readErr != 0) {
        errno = readErr;
        return listFailure(path);
      }
      // The order from readdir is unspecified. Sorting makes the delivery order, and with it the
      // file that an error names, the same on every run.
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) {
        // The root "/" already ends in a slash, so adding another would give "//n".
        std::string child = path == "/" ? "/" + n : path + "/" + n;
        struct stat cst;
        // lstat reports on the link itself, which is needed to notice links at all. A child that
        // vanished after the directory was read fails the listing.
        if (lstat(child.c_str(), &cst) != 0) return listFailure(child);
        if (S_ISLNK(cst.st_mode)) {
          if (!follow_) continue;
          struct stat tst;
          if (stat(child.c_str(), &tst) != 0) return listFailure(child);
          if (S_ISDIR(tst.st_mode)) continue;  // links to directories are not entered
          OSTREL_RETURN_IF_ERROR(offerFile(child, tst));
          continue;
        }
        // Sockets, devices and pipes match neither branch and are passed over without an error.
        if (S_ISDIR(cst.st_mode)) {
          OSTREL_RETURN_IF_ERROR(visit(child, cst, level + 1));
        } else if (S_ISREG(cst.st_mode)) {
          OSTREL_RETURN_IF_ERROR(offerFile(child, cst));
        }
      }
      return ostrel::OkStatus();
    }
    // Reached when the root is not a directory: a regular file is then offered as the one entry of
    // the listing.
    if (S_ISREG(st.st_mode)) return offerFile(path, st);
    return ostrel::OkStatus();
  }

  // The filter comes before the size check, so an oversized file that is filtered out does not
  // fail the listing. A file of exactly limit_ bytes is accepted, and a limit of 0 or less turns
  // the check off.
  ostrel::Status offerFile(const std::string& path, const struct stat& st) {
    FileInfo fi = infoOf(path, st);
    if (filter_ && filter_(path, fi, dirDepth(path, false))) return ostrel::OkStatus();
    if (limit_ > 0 && st.st_size > limit_) {
      return ostrel::Unexpected(
          ostrel::Errorf("bundle file %s size (%d bytes) exceeds configured size_limit_bytes (%d bytes)",
                         stripOneSlash(path), static_cast<int64_t>(st.st_size), limit_));
    }
    files_.push_back(path);
    return ostrel::OkStatus();
  }

  std::string root_;
  std::vector<std::string> files_;
  bool listed_ = false;
  size_t idx_ = 0;
  LoaderFilter filter_;
  PathFormat format_ = PathFormat::RootRelative;
  int64_t limit_ = 0;
  bool follow_ = false;
};

// libarchive reads through these callbacks from the caller's stream.
struct StreamSource {
  std::istream* in = nullptr;
  std::string prefix;  // bytes read ahead to check the gzip header
  bool prefixDone = false;
  // The buffer lives in the struct because libarchive goes on using the returned pointer after the
  // callback ends, until it asks for more.
  char buf[64 * 1024];
};

// Hands over the bytes read ahead first, then the rest of the stream. Without that replay the data
// would start after the gzip magic and not be recognized. A return of 0 means the end of input and
// -1 an error.
la_ssize_t streamRead(struct archive*, void* client, const void** out) {
  auto* s = static_cast<StreamSource*>(client);
  if (!s->prefixDone) {
    s->prefixDone = true;
    if (!s->prefix.empty()) {
      *out = s->prefix.data();
      return static_cast<la_ssize_t>(s->prefix.size());
    }
  }
  s->in->read(s->buf, sizeof(s->buf));
  std::streamsize n = s->in->gcount();
  // Reaching the end also sets the stream's fail bit, so bad() is what marks a real read error. A
  // short last block has n > 0 and is passed on.
  if (n <= 0 && s->in->bad()) return -1;
  *out = s->buf;
  return static_cast<la_ssize_t>(n);
}

// Reads the whole archive into files_ on the first NextFile call. Memory is bounded by totalLimit_
// across the archive, and by limit_ and readLimit_ per file where those are set.
class TarLoader final : public TarballLoader {
 public:
  TarLoader(std::shared_ptr<std::istream> r, std::string baseURL) : r_(std::move(r)), baseURL_(std::move(baseURL)) {}
  ~TarLoader() override {
    if (ar_ != nullptr) archive_read_free(ar_);
  }

  DirectoryLoader& WithFilter(LoaderFilter f) override {
    filter_ = std::move(f);
    return *this;
  }
  // Has no effect, since link entries in an archive are not delivered.
  DirectoryLoader& WithFollowSymlinks(bool) override { return *this; }
  DirectoryLoader& WithPathFormat(PathFormat f) override {
    format_ = f;
    return *this;
  }
  DirectoryLoader& WithSizeLimitBytes(int64_t limit) override {
    limit_ = limit;
    return *this;
  }
  TarballLoader& WithTotalSizeLimitBytes(int64_t limit) override {
    // Zero or a negative value selects the default and does not lift the limit, so the total stays
    // bounded.
    totalLimit_ = limit > 0 ? limit : kDefaultTarballTotalLimitBytes;
    return *this;
  }
  // The value is one more than the largest accepted size: for a maximum of 10 bytes it is 11, and
  // a file of 11 bytes or more is refused.
  void SetReadLimit(int64_t limitPlusOne) override { readLimit_ = limitPlusOne; }
  void SetTotalReadLimit(int64_t limit) override {
    // Can only lower the total. A later WithTotalSizeLimitBytes call would replace the result, so
    // the order of the two calls matters.
    if (limit > 0) totalLimit_ = std::min(totalLimit_, limit);
  }

  ostrel::Result<Descriptor> NextFile() override {
    if (!listed_) {
      listed_ = true;
      auto st = readArchive();
      if (!st) {
        // Files read before the failure are dropped, so a further call gives EOF and not part of a
        // broken archive.
        files_.clear();
        return ostrel::Unexpected(st.error());
      }
    }
    if (idx_ >= files_.size()) return ostrel::Unexpected(util::ErrEOF());
    auto& f = files_[idx_++];
    std::string path = formatPath(f.first, "", format_);
    // Puts exactly one slash between base and path: "base" with "x" or "/x" gives "base/x" both
    // times.
    std::string url = baseURL_.empty() ? path : baseURL_ + (path.empty() || path[0] == '/' ? "" : "/") + path;
    return Descriptor(std::move(url), std::move(path), std::move(f.second));
  }

 private:
  ostrel::Error archiveError(std::string_view what) {
    // libarchive may have no message to give, and its text belongs to the handle, so it is copied
    // into the error.
    const char* msg = ar_ ? archive_error_string(ar_) : nullptr;
    return ostrel::Errorf("%s: %s", std::string(what), std::string(msg ? msg : "unknown error"));
  }

  ostrel::Status readArchive() {
    if (!r_) return ostrel::Unexpected(ostrel::Errorf("archive read failed: %w", ostrel::Error("no archive stream")));
    src_.in = r_.get();
    // The gzip magic is checked by hand because libarchive would also accept a tar that is not
    // compressed. An empty stream is reported as an early end, and a single byte as an invalid
    // header.
    src_.prefix.resize(2);
    r_->read(src_.prefix.data(), 2);
    src_.prefix.resize(static_cast<size_t>(std::max<std::streamsize>(r_->gcount(), 0)));
    // The casts matter where char is signed: there 0x8b would be negative and the comparison could
    // not match.
    if (src_.prefix.size() < 2 || static_cast<unsigned char>(src_.prefix[0]) != 0x1f ||
        static_cast<unsigned char>(src_.prefix[1]) != 0x8b) {
      return ostrel::Unexpected(ostrel::Errorf(
          "archive read failed: %w", ostrel::Error(src_.prefix.empty() ? "unexpected EOF" : "gzip: invalid header")));
    }
    ar_ = archive_read_new();
    archive_read_support_filter_gzip(ar_);
    archive_read_support_format_tar(ar_);
    if (archive_read_open(ar_, &src_, nullptr, &streamRead, nullptr) != ARCHIVE_OK) {
      return ostrel::Unexpected(ostrel::Errorf("archive read failed: %w", archiveError("gzip")));
    }
    std::vector<std::string> skipDir;
    int64_t total = 0;
    while (true) {
      struct archive_entry* e = nullptr;
      int rc = archive_read_next_header(ar_, &e);
      if (rc == ARCHIVE_EOF) break;
      // A warning still yields a usable entry, so reading goes on. Other codes end the load.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ostrel::Unexpected(archiveError("archive read failed"));
      const char* pn = archive_entry_pathname(e);
      std::string name = pn ? pn : "";
      std::string slashName = name;
      mode_t type = archive_entry_filetype(e);
      // A regular entry whose name ends in a slash is treated as a directory and not as a file
      // with an empty name.
      bool isDir = type == AE_IFDIR || (type == AE_IFREG && !name.empty() && name.back() == '/');
      bool isReg = type == AE_IFREG && !isDir;
      // Names that climb out of the bundle are refused: nothing in a bundle may address a place
      // outside it.
      {
        // Compares whole segments, so "a/../x" is refused even though it stays inside the bundle,
        // while "..a" is an ordinary name. The test comes before the type is looked at, so
        // directories and links with such names fail the load too.
        std::string t = trimSlashes(slashName);
        size_t start = 0;
        while (start <= t.size()) {
          size_t i = t.find('/', start);
          if (i == std::string::npos) i = t.size();
          if (t.compare(start, i - start, "..") == 0 && i - start == 2) {
            return ostrel::Unexpected(ostrel::Errorf("bundle file %s: path escapes the bundle root", name));
          }
          start = i + 1;
        }
      }
      FileInfo fi;
      fi.Name = std::string(SlashBase(slashName));
      fi.Size = archive_entry_size(e);
      fi.Mode = archive_entry_mode(e);
      fi.ModTime = archive_entry_mtime(e);
      fi.IsDir = isDir;
      if (isDir) {
        // The archive cannot be pruned like a tree, so the skipped name is remembered without its
        // slashes and compared with the directories of the files that follow.
        if (filter_ && filter_(slashName, fi, dirDepth(slashName, true))) skipDir.push_back(trimSlashes(slashName));
        continue;
      }
      if (!isReg) continue;  // links, devices and other entries are never delivered
      if (filter_) {
        if (filter_(slashName, fi, dirDepth(slashName, false))) continue;
        std::string dir = trimSlashes(SlashDir(slashName));
        bool skip = false;
        for (const std::string& s : skipDir) {
          // The slash test keeps the match on a segment border: a skipped "a/b" drops files in
          // "a/b" and "a/b/c" but not in "a/bc".
          if (dir == s || (dir.size() > s.size() && dir.compare(0, s.size(), s) == 0 && dir[s.size()] == '/')) {
            skip = true;
            break;
          }
        }
        if (skip) continue;
      }
      // A size missing from the header counts as 0 here. The checks in the read loop then decide
      // by the bytes that really arrive.
      int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      if (limit_ > 0 && declared > limit_) {
        return ostrel::Unexpected(ostrel::Errorf(
            "bundle file %s size (%d bytes) exceeds configured size_limit_bytes (%d bytes)", name, declared, limit_));
      }
      if (readLimit_ > 0 && declared >= readLimit_) {
        return ostrel::Unexpected(ostrel::Errorf("bundle file '%v' size (%d bytes) exceeded max size (%v bytes)",
                                                 stripOneSlash(name), declared, readLimit_ - 1));
      }
      // Written as a subtraction because a huge declared size added to total could overflow. With
      // a limit of 1005 and 605 bytes already held, 400 more are accepted and 401 are not.
      if (declared > totalLimit_ - total) return totalExceeded(name);
      auto content = std::make_shared<std::string>();
      // The declared size is a mere claim, so the memory reserved up front is capped at 64 MiB. A
      // larger file grows as its data arrives.
      content->reserve(static_cast<size_t>(std::min<int64_t>(declared, int64_t{64} << 20)));
      char buf[64 * 1024];
      while (true) {
        la_ssize_t n = archive_read_data(ar_, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
          return ostrel::Unexpected(ostrel::Errorf("failed to copy file %s: %w", name, archiveError("read")));
        }
        // Counts the new block before it is appended, so a file that passes a limit is refused
        // without being stored beyond it.
        int64_t have = static_cast<int64_t>(content->size()) + n;
        if (limit_ > 0 && have > limit_) {
          return ostrel::Unexpected(ostrel::Errorf(
              "bundle file %s size (%d bytes) exceeds configured size_limit_bytes (%d bytes)", name, have, limit_));
        }
        if (readLimit_ > 0 && have >= readLimit_) {
          return ostrel::Unexpected(ostrel::Errorf("bundle file '%v' size (%d bytes) exceeded max size (%v bytes)",
                                                   stripOneSlash(name), have, readLimit_ - 1));
        }
        if (total + have > totalLimit_) return totalExceeded(name);
        content->append(buf, static_cast<size_t>(n));
      }
      total += static_cast<int64_t>(content->size());
      files_.emplace_back(name, std::move(content));
    }
    return ostrel::OkStatus();
  }

  ostrel::Status totalExceeded(const std::string& name) {
    return ostrel::Unexpected(
        ostrel::Errorf("bundle file %s: archive exceeds the total size limit of %d bytes", name, totalLimit_));
  }

  std::shared_ptr<std::istream> r_;
  std::string baseURL_;
  struct archive* ar_ = nullptr;
  StreamSource src_;
  std::vector<std::pair<std::string, std::shared_ptr<std::string>>> files_;
  bool listed_ = false;
  size_t idx_ = 0;
  LoaderFilter filter_;
  PathFormat format_ = PathFormat::AsListed;
  int64_t limit_ = 0;
  int64_t readLimit_ = 0;
  int64_t totalLimit_ = kDefaultTarballTotalLimitBytes;
};

class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string_view b) {
    // setg takes non-const pointers, hence the cast. No put area is set up, so the bytes are read
    // and not written, and they have to outlive the buffer because they are not copied.
    char* p = const_cast<char*>(b.data());
    setg(p, p, p + b.size());
  }
};

class MemoryStream : public std::istream {
 public:
  // buf_ does not exist yet when the base class is constructed, so the stream starts without a
  // buffer, which sets its bad bit. Attaching the buffer afterwards clears that state.
  explicit MemoryStream(std::string_view b) : std::istream(nullptr), buf_(b) { rdbuf(&buf_); }

 private:
  MemoryBuf buf_;
};

class OwningMemoryStream : public std::istream {
 public:
  explicit OwningMemoryStream(std::string b) : std::istream(nullptr), bytes_(std::move(b)), buf_(bytes_) {
    rdbuf(&buf_);
  }

 private:
  // Has to be declared before buf_, which points into it: members are initialized in the order of
  // declaration.
  std::string bytes_;
  MemoryBuf buf_;
};

class RawIterator final : public storage::Iterator {
 public:
  explicit RawIterator(std::vector<Raw> raw) : raw_(std::move(raw)) {}
  ostrel::Result<storage::Update> Next() override {
    if (!built_) {
      built_ = true;
      for (auto& r : raw_) {
        OSTREL_ASSIGN_OR_RETURN(storage::Path p, getFileStoragePath(r.Path));
        // Taken from the file name, because a storage path alone does not show whether the value
        // is policy text or data.
        bool isPolicy = r.Path.size() >= 6 && r.Path.compare(r.Path.size() - 6, 6, ".lirra") == 0;
        items_.push_back(storage::Update{std::move(p), std::move(r.Value), isPolicy});
      }
      // Fewer segments come first, so a parent such as "/" is delivered before "/a". The stable
      // sort keeps the given order among paths of equal length.
      std::stable_sort(items_.begin(), items_.end(), [](const storage::Update& a, const storage::Update& b) {
        return a.path.size() < b.path.size();
      });
    }
    if (idx_ >= items_.size()) return ostrel::Unexpected(util::ErrEOF());
    return std::move(items_[idx_++]);
  }

 private:
  std::vector<Raw> raw_;
  std::vector<storage::Update> items_;
  bool built_ = false;
  size_t idx_ = 0;
};

}  // namespace

std::unique_ptr<DirectoryLoader> NewDirectoryLoader(std::string root) {
  return std::make_unique<DirLoader>(std::move(root));
}

std::unique_ptr<TarballLoader> NewTarballLoader(std::shared_ptr<std::istream> r) {
  return std::make_unique<TarLoader>(std::move(r), "");
}

std::unique_ptr<TarballLoader> NewTarballLoaderWithBaseURL(std::shared_ptr<std::istream> r, std::string baseURL) {
  // NextFile puts its own slash between base and path, so one at the end of the base would be
  // doubled.
  if (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return std::make_unique<TarLoader>(std::move(r), std::move(baseURL));
}

// This stream refers to the caller's bytes, which must stay alive and unchanged while it is in
// use. The owning form below keeps its own string.
std::shared_ptr<std::istream> NewMemoryStream(std::string_view bytes) { return std::make_shared<MemoryStream>(bytes); }
std::shared_ptr<std::istream> NewOwningMemoryStream(std::string bytes) {
  return std::make_shared<OwningMemoryStream>(std::move(bytes));
}

std::unique_ptr<storage::Iterator> NewIterator(std::vector<Raw> raw) {
  return std::make_unique<RawIterator>(std::move(raw));
}

// Splits the directory of a file into segments: "/a/b/data.json" gives a and b, and a file at the
// top level gives an empty list, the root of the data.
std::vector<std::string> getNormalizedPath(std::string_view path) {
  std::string dir = SlashDir(path);
  // Any mix of leading slashes and dots is removed, so "/.config/app/data.json" ends up as config
  // and app.
  size_t i = 0;
  while (i < dir.size() && (dir[i] == '/' || dir[i] == '.')) ++i;
  dir = dir.substr(i);
  std::vector<std::string> out;
  if (dir.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t j = dir.find('/', start);
    if (j == std::string::npos) {
      out.push_back(dir.substr(start));
      return out;
    }
    out.push_back(dir.substr(start, j - start));
    start = j + 1;
  }
}

// A policy keeps its full file name, so "/a/b/p.lirra" gives three segments and two policies in
// one directory stay apart. For other files the directory is the path, as in "/a/data.json", which
// gives "/a".
ostrel::Result<storage::Path> getFileStoragePath(std::string_view name) {
  std::string p;
  if (name.size() >= 6 && name.substr(name.size() - 6) == ".lirra") {
    p = trimSlashes(name);
  } else {
    std::string dir = SlashDir(name);
    size_t i = 0;
    while (i < dir.size() && (dir[i] == '/' || dir[i] == '.')) ++i;
    p = dir.substr(i);
  }
  auto path = storage::ParsePathEscaped("/" + p);
  if (!path) return ostrel::Unexpected(ostrel::Errorf("storage path invalid: %v", std::string(name)));
  // A data file at the top level leaves p empty and stands for the root, whose path has no
  // segments.
  if (p.empty()) return storage::Path();
  return *path;
}

}  // namespace pexo::bundle
