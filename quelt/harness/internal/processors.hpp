// The pieces of the default thread count, apart so that tests can feed them
// an environment of their own and a fake /proc and cgroup tree. Internal to
// the harness.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "quelt/harness/frontend/environment.hpp"

namespace quelt::harness::internal {

// A thread count by the number syntax, when it is one greater than 0.
std::optional<std::size_t> positive_thread_count(std::string_view value);

// The thread count QUELT_TEST_THREADS asks for: nullopt when the variable is
// unset or not valid text. A value that is not a positive number (by the
// number syntax) panics on the calling thread.
std::optional<std::size_t> thread_count_setting(const EnvironmentReader& environment);

// The number of processors in the calling thread's affinity set; nullopt when
// the system does not tell. Works for any number of processors.
std::optional<std::size_t> affinity_processor_count();

// What a directory where cgroups are usually mounted holds.
enum class CgroupFileSystem { Other, Version1, Version2 };

// The kind of file system at `path` (statfs); tests give a fake tree theirs.
using CgroupFileSystemAt = CgroupFileSystem (*)(const char* path);
CgroupFileSystem cgroup_file_system_at(const char* path);

// The processors a cgroup CPU quota grants this process: ceil(quota / period)
// of the tightest quota on its cgroup or any ancestor (cgroup v2 cpu.max,
// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us), at least 1. nullopt when
// no quota applies or none can be read. Reads /proc/self/cgroup,
// /proc/self/mountinfo and the cgroup files, each absolute path prefixed with
// `root` (empty for the live system). Files that are missing, oversized, not
// regular or malformed count as holding no quota.
//
// Where each hierarchy the process is in is mounted at its usual place
// (/sys/fs/cgroup, /sys/fs/cgroup/unified, /sys/fs/cgroup/cpu[,cpuacct]:
// `file_system_at` says that a cgroup file system of the right version is
// there and, for version 1, the cpu controller's files are) and shows the
// hierarchy's root there (the process list of the cgroup found at its path
// names this process), the mount table, the costliest file of the lookup,
// is not read; nor anything else in the system's first cgroup namespace
// when the process is at the root of every hierarchy, where no quota can
// be. A null `file_system_at` asks the mount table alone.
std::optional<std::size_t> cgroup_processor_quota(
    std::string_view root, CgroupFileSystemAt file_system_at = cgroup_file_system_at);

// The processors this process may run on: `affinity` reduced by the cgroup
// quota under `root`; 1 when `affinity` is unknown.
std::size_t available_processors(std::string_view root, std::optional<std::size_t> affinity);

}  // namespace quelt::harness::internal
