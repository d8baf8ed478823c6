#include "internal/core/cgroup.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "internal/core/text.h"

namespace ostrel {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

namespace {

struct Mount {
  bool v2 = false;
  std::string root;   // the group the mount shows at its mount point
  std::string point;  // where it is mounted
};

// The mounts of the v2 hierarchy (fstype cgroup2) and of the v1 ones whose options name the
// controller.
std::vector<Mount> CgroupMounts(std::string_view root, std::string_view controller) {
  std::vector<Mount> out;
  const std::string info = ReadSmallFile(std::string(root) + "/proc/self/mountinfo");
  for (std::string_view line : SplitOn(info, '\n')) {
    // "id parent major:minor root point options [optional...] - fstype source superoptions"
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> head = SplitOn(line.substr(0, dash), ' ');
    std::vector<std::string_view> tail = SplitOn(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (tail[0] == "cgroup2") {
      out.push_back(Mount{true, std::string(head[3]), std::string(head[4])});
    } else if (tail[0] == "cgroup") {
      for (std::string_view opt : SplitOn(tail[2], ',')) {
        if (opt == controller) out.push_back(Mount{false, std::string(head[3]), std::string(head[4])});
      }
    }
  }
  return out;
}

// The group at `path` and its ancestors, as directories of the mount.
void WalkGroup(std::string_view root, const Mount& m, std::string path,
               const std::function<void(bool, const std::string&)>& fn) {
  // The group as the mount shows it: below the mount's own root.
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0 &&
      (path.size() == m.root.size() || path[m.root.size()] == '/')) {
    path = path.substr(m.root.size());
  } else if (m.root != "/") {
    path.clear();  // not below the mount's root: only the mount's own group can be read
  }
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    fn(m.v2, std::string(root) + m.point + (path == "/" ? "" : path));
    if (path.empty() || path == "/") return;
    const size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

}  // namespace

void ForEachControlGroupDir(std::string_view root, std::string_view v1_controller,
                            const std::function<void(bool v2, const std::string& dir)>& fn) {
  const std::vector<Mount> mounts = CgroupMounts(root, v1_controller);
  const std::string groups = ReadSmallFile(std::string(root) + "/proc/self/cgroup");
  for (std::string_view line : SplitOn(groups, '\n')) {
    // "hierarchy:controllers:path"; v2 is "0::path".
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string path(TrimSpace(line.substr(b + 1)));
    const bool v2 = line.substr(0, a) == "0" && controllers.empty();
    bool named = false;
    for (std::string_view c : SplitOn(controllers, ',')) named = named || c == v1_controller;
    if (!v2 && !named) continue;
    for (const Mount& m : mounts) {
      if (m.v2 == v2) WalkGroup(root, m, path, fn);
    }
  }
}

}  // namespace ostrel
