#pragma once
// What the process's control groups allow it, read from /proc and /sys: the groups the process is
// in (/proc/self/cgroup), where their hierarchies are mounted (/proc/self/mountinfo), and the
// settings files of each group and its ancestors, for the unified hierarchy (cgroup v2) and for the
// v1 hierarchy of one controller. The memory budget's default (the lowest memory limit) and the
// processors that slow work is admitted by (the lowest CPU quota) both read them this way.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The small text file at `path` whole; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path);

// `s` cut at each `sep` (an empty piece where two are adjacent, one piece when there is none).
std::vector<std::string_view> SplitOn(std::string_view s, char sep);

// Calls fn(v2, dir) with the directory, under `root` ("" for this machine's), of the process's group
// and of each of its ancestors up to the root its mount shows: in the v2 hierarchy, and in each
// v1 hierarchy mounted with `v1_controller` (such as "memory" or "cpu"). A limit set on any of them
// holds for the process, so callers take the lowest.
void ForEachControlGroupDir(std::string_view root, std::string_view v1_controller,
                            const std::function<void(bool v2, const std::string& dir)>& fn);

}  // namespace ostrel
