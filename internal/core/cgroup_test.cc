#include "internal/core/cgroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/admission.h"
#include "internal/core/membudget.h"

namespace ostrel {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// A machine as a tree of files: the process's groups, the mounts, the groups' settings and its
// meminfo, under a folder of its own.
struct Case {
  const char* name;
  std::string cgroup, mountinfo;
  std::vector<std::pair<std::string, std::string>> files;
  int64_t want;
};

// Lays out each case under one folder and compares what `read` finds there with what it wants.
void ExpectEach(const std::vector<Case>& cases, const std::function<int64_t(const std::string& root)>& read) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("cgroup_test_" + std::to_string(::getpid()));
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:  1 kB\n");
    write("proc/self/cgroup", c.cgroup);
    write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [rel, text] : c.files) write(rel, text);
    EXPECT_EQ(read(root.string()), c.want) << c.name;
  }
  std::filesystem::remove_all(root);
}

const std::string kV2Mount = "30 20 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const std::string kV1Mounts =
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 36 0:37 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

// The limit of the memory group, read from a laid-out /proc and /sys: v2 and v1, a group's ancestor
// that is lower, a mount that shows a group below its root, "max" and the v1 "no limit" value, and
// physical memory without a group or below the group's limit.
TEST(ControlGroups, MemoryLimitOfTheGroupElsePhysicalMemory) {
  const std::vector<Case> cases = {
      {"v2 group", "0::/app/srv\n", kV2Mount, {{"sys/fs/cgroup/app/srv/memory.max", "8589934592\n"}}, 8 * 1024 * kMiB},
      {"v2 lower parent",
       "0::/app/srv\n",
       kV2Mount,
       {{"sys/fs/cgroup/app/srv/memory.max", "max\n"}, {"sys/fs/cgroup/app/memory.max", "2147483648\n"}},
       2 * 1024 * kMiB},
      {"v2 unlimited", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/memory.max", "max\n"}}, 16 * 1024 * kMiB},
      {"v1 group",
       "9:cpu,cpuacct:/\n4:memory:/jobs/a\n0::/\n",
       kV1Mounts,
       {{"sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "4294967296\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       4 * 1024 * kMiB},
      {"v1 no limit",
       "4:memory:/jobs/a\n",
       kV1Mounts,
       {{"sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "9223372036854771712\n"}},
       16 * 1024 * kMiB},
      {"v1 mount shows the group",
       "4:memory:/docker/abc\n",
       "40 36 0:36 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"}},
       1024 * kMiB},
      {"group above physical",
       "0::/big\n",
       kV2Mount,
       {{"sys/fs/cgroup/big/memory.max", "68719476736\n"}},
       16 * 1024 * kMiB},
      {"no group", "", "", {}, 16 * 1024 * kMiB},
  };
  ExpectEach(cases, [](const std::string& root) { return ProcessMemoryLimitUnder(root); });
  EXPECT_GT(ProcessMemoryLimit(), 0);  // this machine's
}

// The processors' worth of a CPU quota, read from a laid-out /proc and /sys: v2 and v1 (where the cpu
// controller shares its mount with cpuacct), a fraction rounded up, an ancestor that is lower, and
// no quota ("max", -1, no group).
TEST(ControlGroups, ProcessorsOfTheCpuQuota) {
  const std::vector<Case> cases = {
      {"v2 quota", "0::/app/srv\n", kV2Mount, {{"sys/fs/cgroup/app/srv/cpu.max", "200000 100000\n"}}, 2},
      {"v2 fraction", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 below one", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "20000 100000\n"}}, 1},
      {"v2 lower parent",
       "0::/app/srv\n",
       kV2Mount,
       {{"sys/fs/cgroup/app/srv/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/app/cpu.max", "300000 100000\n"}},
       3},
      {"v2 no quota", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, 0},
      {"v1 quota",
       "9:cpu,cpuacct:/jobs/a\n4:memory:/\n",
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/jobs/a/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/jobs/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 no quota",
       "9:cpu,cpuacct:/jobs/a\n",
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/jobs/a/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/jobs/a/cpu.cfs_period_us", "100000\n"}},
       0},
      {"no group", "", "", {}, 0},
  };
  ExpectEach(cases, [](const std::string& root) { return CpuQuotaProcessorsUnder(root); });
  // This machine's: at least one, never more than the processors it may run on.
  EXPECT_GE(UsableProcessors(), 1);
  EXPECT_LE(UsableProcessors(), static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace ostrel
