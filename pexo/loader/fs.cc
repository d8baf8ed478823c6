// Read-only file-system views: the in-memory view and the bundle file source over a view.
#include <algorithm>
#include <set>

#include "internal/core/mutex.h"
#include "pexo/loader/loader.h"
#include "pexo/util/json.h"

namespace pexo::loader {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A path of the view in its one form: no "./" in front, no slashes at the ends, "" for the root.
std::string viewPath(std::string_view p) {
  while (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.remove_prefix(2);
  if (p.empty() || p == ".") return "";
  std::string c = bundle::SlashClean(p);
  return c == "." ? "" : trim(c);
}

ostrel::Error notExist(const std::string& p) { return ostrel::Errorf("open %s: file does not exist", p); }

// Serves a map of path to bytes. Directories are not given by the caller but derived from the file
// paths, and both containers are filled only in the constructor, so the const methods read them
// without a lock.
class MapFS final : public FS {
 public:
  explicit MapFS(std::map<std::string, std::string> files) {
    for (auto& [path, bytes] : files) {
      std::string p = viewPath(path);
      // Records every ancestor: "a/b/c.json" adds "a" and "a/b".
      for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) dirs_.insert(p.substr(0, i));
      // emplace keeps the first of two keys that reduce to one path: "./a.json" sorts before
      // "a.json", so its bytes stay.
      files_.emplace(std::move(p), std::move(bytes));
    }
    // The root must exist even for an empty map, or listing it would fail.
    dirs_.insert("");
  }

  ostrel::Result<bundle::FileInfo> Stat(const std::string& path) const override {
    std::string p = viewPath(path);
    bundle::FileInfo fi;
    fi.Name = p.empty() ? "." : std::string(bundle::SlashBase(p));
    // Files are looked up first, so a path that is both a file and the parent of another file is
    // reported as a file.
    if (auto f = files_.find(p); f != files_.end()) {
      fi.Size = static_cast<int64_t>(f->second.size());
      fi.Mode = 0100444;
      return fi;
    }
    if (dirs_.count(p) > 0) {
      fi.IsDir = true;
      fi.Mode = 040555;
      return fi;
    }
    return ostrel::Unexpected(notExist(path));
  }

  ostrel::Result<std::vector<bundle::FileInfo>> ReadDir(const std::string& path) const override {
    std::string p = viewPath(path);
    if (dirs_.count(p) == 0) {
      if (files_.count(p) > 0) return ostrel::Unexpected(ostrel::Errorf("readdir %s: not a directory", path));
      return ostrel::Unexpected(notExist(path));
    }
    std::string prefix = p.empty() ? "" : p + "/";
    // A set, because several files below one subdirectory yield the same child name; it also sorts
    // the listing.
    std::set<std::string> names;
    auto child = [&](const std::string& full) {
      // The size test also drops the listed directory itself, the root's empty entry included.
      if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) return;
      std::string rest = full.substr(prefix.size());
      // For prefix "a/", the path "a/b/c" leaves "b/c" and so the name "b"; with no further slash,
      // npos keeps the whole rest.
      names.insert(rest.substr(0, rest.find('/')));
    };
    for (const auto& [f, _] : files_) child(f);
    for (const auto& d : dirs_) child(d);
    std::vector<bundle::FileInfo> out;
    for (const auto& n : names) {
      auto fi = Stat(prefix + n);
      if (!fi) return ostrel::Unexpected(fi.error());
      out.push_back(*fi);
    }
    return out;
  }

  ostrel::Result<std::string> ReadFile(const std::string& path) const override {
    std::string p = viewPath(path);
    auto f = files_.find(p);
    if (f == files_.end()) {
      if (dirs_.count(p) > 0) return ostrel::Unexpected(ostrel::Errorf("read %s: is a directory", path));
      return ostrel::Unexpected(notExist(path));
    }
    return f->second;
  }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
};

// Brings the root into the form of the listed names, so that formatPath can match it: "./a"
// becomes "a" and "./" becomes ".".
std::string normalizeRoot(std::string root) {
  if (root.size() > 2 && root[0] == '.' && root[1] == '/') return root.substr(2);
  if (root == "./") return ".";
  return root;
}

// The depth the filter sees: the number of elements of the directory part (1 at the root).
int depthOf(const std::string& path, bool isDir) {
  // The file "a/b/c.json" and the directory "a/b" both give 2; the file "c.json" gives 1.
  std::string d = isDir ? path : bundle::SlashDir(path);
  if (!isDir && (d == "." || d == "/" || d.empty())) return 1;
  d = trim(d);
  return static_cast<int>(std::count(d.begin(), d.end(), '/')) + 1;
}

// With root "a", RootRelative turns "a/b.json" into "/b.json" and "a" into "/". A name outside the
// root keeps its text and only gains the leading slash.
std::string formatPath(const std::string& name, const std::string& root, bundle::PathFormat f) {
  std::string out = name;
  switch (f) {
    case bundle::PathFormat::RootRelative: {
      if (!root.empty() && root != ".") {
        std::string r = root;
        // The closing slash keeps root "a" from matching "ab/c".
        if (r.back() != '/') r += '/';
        if (out == root) {
          out = "";
        } else if (out.compare(0, r.size(), r) == 0) {
          out = out.substr(r.size());
        }
      }
      if (out.empty() || out.front() != '/') out = "/" + out;
      return out;
    }
    case bundle::PathFormat::SeparatorRooted:
      if (out.empty() || out.front() != '/') out = "/" + out;
      return out;
    default:
      return out;
  }
}

// Lists the files under the root on the first NextFile, then reads one file per call. The filter,
// size limit and link setting act during that listing, so they must be set before it; the path
// format acts on each returned file.
class FSLoader final : public bundle::DirectoryLoader {
 public:
  FSLoader(std::shared_ptr<FS> fs, std::string root) : fs_(std::move(fs)), root_(normalizeRoot(std::move(root))) {}

  bundle::DirectoryLoader& WithFilter(bundle::LoaderFilter f) override {
    filter_ = std::move(f);
    return *this;
  }
  bundle::DirectoryLoader& WithFollowSymlinks(bool follow) override {
    follow_ = follow;
    return *this;
  }
  bundle::DirectoryLoader& WithPathFormat(bundle::PathFormat f) override {
    format_ = f;
    return *this;
  }
  bundle::DirectoryLoader& WithSizeLimitBytes(int64_t limit) override {
    limit_ = limit;
    return *this;
  }

  ostrel::Result<bundle::Descriptor> NextFile() override {
    ostrel::MutexLock lock(mu_);
    if (files_.empty()) {
      std::vector<std::string> listed;
      ostrel::Status st = visit(root_, listed);
      if (!st) return ostrel::Unexpected(ostrel::Errorf("failed to list files: %w", st.error()));
      // Nothing listed: the next call lists again.
      files_ = std::move(listed);
      idx_ = 0;
    }
    // The index stays at the end, so later calls give end of file again.
    if (idx_ >= files_.size()) return ostrel::Unexpected(util::ErrEOF());
    // The index moves before the read, so after a failed read the next call goes on with the
    // following file.
    const std::string name = files_[idx_++];
    auto bytes = fs_->ReadFile(name);
    if (!bytes) return ostrel::Unexpected(ostrel::Errorf("failed to open file %s: %w", name, bytes.error()));
    // Formatted only after the read, since the view knows the file by its listed name.
    std::string path = formatPath(name, root_, format_);
    return bundle::Descriptor(path, path, std::make_shared<std::string>(std::move(*bytes)));
  }

 private:
  ostrel::Status visit(const std::string& path, std::vector<std::string>& out) {
    OSTREL_ASSIGN_OR_RETURN(bundle::FileInfo fi, fs_->Stat(path));
    if (fi.IsDir) {
      // A filter result of true means skip; for a directory that drops the whole subtree without
      // listing it.
      if (filter_ && filter_(path, fi, depthOf(path, true))) return ostrel::OkStatus();
      OSTREL_ASSIGN_OR_RETURN(std::vector<bundle::FileInfo> entries, fs_->ReadDir(path));
      for (const auto& e : entries) {
        std::string child = path.empty() || path == "." ? e.Name : path + "/" + e.Name;
        OSTREL_RETURN_IF_ERROR(visit(child, out));
      }
      return ostrel::OkStatus();
    }
    // Keeps the file type bits and drops the permissions. A mode without type bits counts as a
    // regular file.
    const uint32_t type = fi.Mode & 0170000;
    const bool regular = type == 0100000 || type == 0;
    const bool link = type == 0120000;
    if (!regular && !(link && follow_)) return ostrel::OkStatus();
    // The filter runs before the size check, so an excluded large file cannot fail the listing.
    if (filter_ && filter_(path, fi, depthOf(path, false))) return ostrel::OkStatus();
    // A limit of zero or less means no limit, and a file of exactly the limit passes. One larger
    // file fails the whole listing.
    if (limit_ > 0 && fi.Size > limit_) {
      return ostrel::Unexpected(ostrel::Errorf("file %s size %d exceeds limit of %d", path, fi.Size, limit_));
    }
    out.push_back(path);
    return ostrel::OkStatus();
  }

  ostrel::Mutex mu_;
  std::shared_ptr<FS> fs_;
  std::string root_ GUARDED_BY(mu_);
  std::vector<std::string> files_ GUARDED_BY(mu_);
  // Index of the next file to return; equal to files_.size() once all are handed out.
  size_t idx_ GUARDED_BY(mu_) = 0;
  bundle::LoaderFilter filter_;
  bundle::PathFormat format_ = bundle::PathFormat::RootRelative;
  int64_t limit_ = 0;
  bool follow_ = false;
};

}  // namespace

std::shared_ptr<FS> NewMapFS(std::map<std::string, std::string> files) {
  return std::make_shared<MapFS>(std::move(files));
}

std::unique_ptr<bundle::DirectoryLoader> NewFSLoaderWithRoot(std::shared_ptr<FS> fs, std::string root) {
  return std::make_unique<FSLoader>(std::move(fs), std::move(root));
}

}  // namespace pexo::loader
