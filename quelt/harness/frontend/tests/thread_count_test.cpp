#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/frontend/options.hpp"
#include "quelt/harness/internal/processors.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness::internal {
namespace {

namespace fs = std::filesystem;

EnvironmentReader threads_variable(std::optional<std::string> value) {
  return [value = std::move(value)](std::string_view name) -> std::optional<std::string> {
    return name == "QUELT_TEST_THREADS" ? value : std::nullopt;
  };
}

TEST(ThreadCountSetting, ReadsAPositiveNumber) {
  EXPECT_EQ(thread_count_setting(threads_variable(std::nullopt)), std::nullopt);
  EXPECT_EQ(thread_count_setting(threads_variable("\xFF")), std::nullopt);  // not text: unset
  struct Case {
    std::string value;
    std::size_t count;
  };
  const Case cases[] = {
      {"1", 1},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_count_setting(threads_variable(c.value)), c.count) << c.value;
  }
}

TEST(ThreadCountSetting, AnythingElsePanicsQuotingTheValue) {
  for (const std::string value :
       {"0", "+0", "", "abc", "-1", " 4", "4\n", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    const platform::CaptureScope capture(std::make_shared<platform::CaptureBuffer>());
    try {
      (void)thread_count_setting(threads_variable(value));
      ADD_FAILURE() << "no panic";
    } catch (const platform::Panic& raised) {
      EXPECT_EQ(raised.message(),
                "QUELT_TEST_THREADS is `" + value + "`, should be a positive integer.");
      EXPECT_EQ(raised.where().file, "quelt/harness/frontend/thread_count");
      EXPECT_GT(raised.where().line, 0U);
      EXPECT_GT(raised.where().column, 0U);
    }
  }
}

// A fake /proc/self and cgroup tree under a temporary root.
class FakeCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "quelt-cgroups-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes `contents` to the absolute path `path` below the fake root.
  void write(const std::string& path, std::string_view contents) const {
    const fs::path file = root_ + path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
  }

  // A process in the cgroup v2 group `path`, cgroup2 mounted at
  // /sys/fs/cgroup, among mounts of other kinds.
  void unified(const std::string& path) const {
    write("/proc/self/cgroup", "0::" + path + "\n");
    write("/proc/self/mountinfo",
          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
          "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
  }

  [[nodiscard]] std::optional<std::size_t> quota() const { return cgroup_processor_quota(root_); }

  std::string root_;
};

TEST_F(FakeCgroups, UnifiedQuotaIsRoundedUp) {
  struct Case {
    std::string cpu_max;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"150000 100000\n", 2},
      {"200000 100000\n", 2},
      {"100000 100000", 1},
      {"1000 100000\n", 1},  // a fraction of a processor still runs one thread
      {"max 100000\n", std::nullopt},
      {"18446744073709551615 1\n", std::numeric_limits<std::size_t>::max()},
  };
  unified("/app.slice/job.service");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu_max);
    write("/sys/fs/cgroup/app.slice/job.service/cpu.max", c.cpu_max);
    EXPECT_EQ(quota(), c.count);
  }
}

TEST_F(FakeCgroups, TightestQuotaAlongTheAncestorsApplies) {
  unified("/a/b/c");
  write("/sys/fs/cgroup/cpu.max", "100000 100000\n");  // the root cgroup
  write("/sys/fs/cgroup/a/cpu.max", "300000 100000\n");
  write("/sys/fs/cgroup/a/b/cpu.max", "max 100000\n");
  write("/sys/fs/cgroup/a/b/c/cpu.max", "600000 100000\n");
  write("/sys/fs/cgroup/a/other/cpu.max", "100000 100000\n");  // a sibling does not count
  EXPECT_EQ(quota(), 1);
  fs::remove(root_ + "/sys/fs/cgroup/cpu.max");
  EXPECT_EQ(quota(), 3);
  EXPECT_EQ(available_processors(root_, 8), 3);
  EXPECT_EQ(available_processors(root_, 2), 2);
  EXPECT_EQ(available_processors(root_, std::nullopt), 1);
}

TEST_F(FakeCgroups, MountPointAndRootComeFromTheMountTable) {
  // A container's view: the mount shows /kube/pod1 at an escaped mount point.
  write("/proc/self/cgroup", "0::/kube/pod1/ctr\n");
  write("/proc/self/mountinfo",
        "40 30 0:26 /kube/pod1 /mnt/cg\\040v2 ro,nosuid master:4 shared:9 - cgroup2 none rw\n");
  write("/mnt/cg v2/ctr/cpu.max", "250000 100000\n");
  write("/mnt/cg v2/cpu.max", "400000 100000\n");
  EXPECT_EQ(quota(), 3);

  // A cgroup the mount does not show is not looked up at all.
  write("/proc/self/cgroup", "0::/kube/pod2\n");
  EXPECT_EQ(quota(), std::nullopt);
  write("/proc/self/cgroup", "0::/kube/pod1/../../x\n");
  write("/x/cpu.max", "100000 100000\n");
  EXPECT_EQ(quota(), std::nullopt);
}

TEST_F(FakeCgroups, WithoutAMountTableCgroup2IsLookedUpInItsUsualPlace) {
  write("/proc/self/cgroup", "0::/job\n");
  write("/sys/fs/cgroup/job/cpu.max", "150000 100000\n");
  EXPECT_EQ(quota(), 2);
}

TEST_F(FakeCgroups, CpuControllerQuotaOfVersion1) {
  write("/proc/self/cgroup",
        "5:cpuset:/job\n"
        "4:cpu,cpuacct:/job\n"
        "1:name=systemd:/job\n");
  write("/proc/self/mountinfo",
        "33 25 0:28 / /sys/fs/cgroup/cpuset rw shared:8 - cgroup cgroup rw,cpuset\n"
        "34 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n");
  // Quota files under the cpuset hierarchy must not be taken for the cpu controller's.
  write("/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "100000\n");
  write("/sys/fs/cgroup/cpuset/job/cpu.cfs_period_us", "100000\n");
  write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n");
  EXPECT_EQ(quota(), 3);
  write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(quota(), std::nullopt);
}

// cgroup file systems where the fake tree says: cgroup2 at .../sys/fs/cgroup,
// version 1 at .../sys/fs/cgroup/cpu,cpuacct.
CgroupFileSystem fake_usual_mounts(const char* path) {
  const std::string_view text(path);
  if (text.ends_with("/sys/fs/cgroup")) {
    return CgroupFileSystem::Version2;
  }
  if (text.ends_with("/sys/fs/cgroup/cpu,cpuacct")) {
    return CgroupFileSystem::Version1;
  }
  return CgroupFileSystem::Other;
}

TEST_F(FakeCgroups, UsualMountsShowingTheHierarchyRootAnswerWithoutTheMountTable) {
  // No mount table: only the usual places can have told where version 1 is.
  const std::string self = std::to_string(::getpid());
  write("/proc/self/cgroup", "4:cpu,cpuacct:/\n0::/\n");
  write("/sys/fs/cgroup/cgroup.procs", self + "\n");
  write("/sys/fs/cgroup/cpu,cpuacct/cgroup.procs", "1\n" + self + "\n");
  write("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n");
  write("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  write("/sys/fs/cgroup/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 3);
  write("/sys/fs/cgroup/cpu.max", "150000 100000\n");  // the tighter of the two
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 2);
  EXPECT_EQ(quota(), 2);  // statfs finds no cgroup file system in the fake tree

  // Anything else asks the mount table, which here shows the quotas elsewhere.
  write("/proc/self/mountinfo",
        "34 25 0:29 / /mnt/v1 rw - cgroup cgroup rw,cpu,cpuacct\n"
        "35 25 0:30 /job /mnt/v2 rw - cgroup2 cgroup2 rw\n");
  write("/mnt/v1/job/cpu.cfs_quota_us", "100000\n");
  write("/mnt/v1/job/cpu.cfs_period_us", "100000\n");
  write("/mnt/v1/cpu.cfs_quota_us", "-1\n");
  write("/mnt/v2/cpu.max", "400000 100000\n");
  struct Case {
    std::string cgroups;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"4:cpu,cpuacct:/job\n0::/\n", 1},  // a cgroup below the root
      {"4:cpu,cpuacct:/\n0::/job\n", 4},  // the same for version 2
      {"0::/job\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroups);
    write("/proc/self/cgroup", c.cgroups);
    EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), c.count);
  }

  // Below the root, the cgroup at the usual place is taken when its process
  // list names this process: a mount of a part of the hierarchy would show
  // another cgroup there.
  write("/proc/self/cgroup", "0::/job/step\n");
  write("/mnt/v2/step/cpu.max", "300000 100000\n");
  write("/sys/fs/cgroup/job/cpu.max", "600000 100000\n");
  write("/sys/fs/cgroup/job/step/cpu.max", "500000 100000\n");
  write("/sys/fs/cgroup/job/step/cgroup.procs", "1\n" + self + "0\n" + self.substr(1) + "\n");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 3);  // not listed: /mnt/v2
  write("/sys/fs/cgroup/job/step/cgroup.procs", "1\n" + self + "\n7\n");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 2);  // the root's 150000 counts
  fs::remove(root_ + "/sys/fs/cgroup/cpu.max");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 5);

  // At the root everywhere, but the usual version 1 place lacks the cpu
  // controller's files, or no cgroup2 is where it usually is.
  write("/proc/self/cgroup", "4:cpu,cpuacct:/\n");
  fs::remove(root_ + "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), std::nullopt);  // /mnt/v1: -1
  write("/mnt/v1/cpu.cfs_quota_us", "300000\n");
  write("/mnt/v1/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 3);
  write("/proc/self/cgroup", "0::/\n");
  write("/proc/self/mountinfo", "35 25 0:30 / /mnt/v2 rw - cgroup2 cgroup2 rw\n");
  EXPECT_EQ(cgroup_processor_quota(root_, [](const char*) { return CgroupFileSystem::Version1; }),
            4);

  // In the system's first cgroup namespace, "/" is the root of the
  // hierarchy, which has no quota: nothing more is read. In another, "/" is
  // where the namespace starts, which may have one.
  write("/sys/fs/cgroup/cpu.max", "150000 100000\n");
  ASSERT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 2);
  fs::create_directories(root_ + "/proc/self/ns");
  fs::create_symlink("cgroup:[4026531835]", root_ + "/proc/self/ns/cgroup");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), std::nullopt);
  write("/proc/self/cgroup", "0::/job\n");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 4);  // /mnt/v2 again
  write("/proc/self/cgroup", "0::/\n");
  fs::remove(root_ + "/proc/self/ns/cgroup");
  fs::create_symlink("cgroup:[4026532187]", root_ + "/proc/self/ns/cgroup");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 2);  // /sys/fs/cgroup/cpu.max
  // A mount of a part of the hierarchy shows another cgroup at "/".
  write("/sys/fs/cgroup/cgroup.procs", "1\n");
  EXPECT_EQ(cgroup_processor_quota(root_, fake_usual_mounts), 4);  // the mount table's /mnt/v2
}

TEST_F(FakeCgroups, MalformedQuotaFilesCountAsNoQuota) {
  unified("/job");
  const std::string cpu_max = root_ + "/sys/fs/cgroup/job/cpu.max";
  const std::string malformed[] = {
      "",
      "banana\n",
      "150000\n",
      "150000 0\n",
      "150000  100000\n",
      "-1 100000\n",
      "150000 100000 7\n",
      std::string("1\0 1", 4),
      std::string(5000, '1') + " 1\n",
  };
  for (const std::string& contents : malformed) {
    SCOPED_TRACE(contents.substr(0, 20));
    write("/sys/fs/cgroup/job/cpu.max", contents);
    EXPECT_EQ(quota(), std::nullopt);
    EXPECT_EQ(available_processors(root_, 6), 6);
  }
  // Neither a FIFO (which would block a reader) nor a directory is read.
  fs::remove(cpu_max);
  ASSERT_EQ(::mkfifo(cpu_max.c_str(), 0600), 0);
  EXPECT_EQ(quota(), std::nullopt);
  fs::remove(cpu_max);
  fs::create_directory(cpu_max);
  EXPECT_EQ(quota(), std::nullopt);
}

TEST_F(FakeCgroups, MalformedTablesFallBackToNoQuota) {
  EXPECT_EQ(quota(), std::nullopt);  // no /proc at all
  unified("/job");
  write("/sys/fs/cgroup/job/cpu.max", "100000 100000\n");
  ASSERT_EQ(quota(), 1);

  const std::string cgroup_tables[] = {
      "",      "0::\n",   "0::job\n",  "0:/job\n",
      ":::\n", "0:cpu\n", "1::/job\n", std::string("\0\xFF::/job", 8),
  };
  for (const std::string& table : cgroup_tables) {
    SCOPED_TRACE(table);
    write("/proc/self/cgroup", table);
    EXPECT_EQ(quota(), std::nullopt);
  }

  write("/proc/self/cgroup", "0::/job\n");
  for (const std::string_view table : {
           "",
           "-\n",
           "1 2 3 4 5 6 - cgroup2\n",
           "1 2 3 / /sys/fs/cgroup - cgroup2 x rw\n",  // too few fields before the separator
           "30 25 0:26 / /sys/fs/cgroup rw shared:4 cgroup2 cgroup2 rw\n",  // no separator
           "30 25 0:26 / sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",  // mount point not absolute
           "30 25 0:26 /job/.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
           "30 25 0:26 / /sys/fs/cgroup rw - cgroup cgroup rw,cpuset\n",
       }) {
    SCOPED_TRACE(table);
    write("/proc/self/mountinfo", table);
    EXPECT_EQ(quota(), std::nullopt);
  }
}

TEST(AvailableProcessors, UsualMountsAgreeWithTheMountTableOnThisSystem) {
  EXPECT_EQ(cgroup_processor_quota(""), cgroup_processor_quota("", nullptr));
}

TEST(AvailableProcessors, AffinityCountFollowsTheThreadsMask) {
  const std::optional<std::size_t> all = affinity_processor_count();
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(*all, 1u);
  EXPECT_LE(available_processors("", all), *all);

  std::optional<std::size_t> pinned;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(::sched_getcpu()), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinned = affinity_processor_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

TEST(AvailableProcessors, DefaultThreadCountIsPositive) {
  if (std::getenv("QUELT_TEST_THREADS") != nullptr) {
    GTEST_SKIP() << "QUELT_TEST_THREADS decides the count here";
  }
  EXPECT_GE(default_thread_count(), 1u);
  EXPECT_LE(default_thread_count(), affinity_processor_count().value_or(1));
}

}  // namespace
}  // namespace quelt::harness::internal
