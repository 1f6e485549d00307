#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/frontend/options.hpp"
#include "quelt/harness/internal/number.hpp"
#include "quelt/harness/internal/processors.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/source_position.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::harness {
namespace internal {
namespace {

// Upper bounds on what is read: a quota file holds one short line; the
// process tables grow with the number of mounts and cgroup hierarchies.
constexpr std::size_t value_file_limit = 4096;
constexpr std::size_t table_file_limit = std::size_t{4} << 20;

// `value`, or the largest size where a size_t is narrower than 64 bits.
std::size_t to_size(std::uint64_t value) noexcept {
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    value = std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max());
  }
  return static_cast<std::size_t>(value);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The contents of the regular file at `path`; nullopt when it cannot be read,
// is not a regular file (a FIFO would block, a device never end) or holds
// more than `limit` bytes.
std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  std::string contents;
  char chunk[4096];
  while (true) {
    const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (count == 0) {
      return contents;
    }
    if (contents.size() + static_cast<std::size_t>(count) > limit) {
      return std::nullopt;
    }
    contents.append(chunk, static_cast<std::size_t>(count));
  }
}

// `text` split at every `separator`, empty pieces included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(at + 1);
  }
}

// Calls `visit` with each piece of `text` split at every `separator`, empty
// pieces included, until it returns false. Nothing is allocated: the mount
// table is read on every run and has a line per mount.
template <class Visit>
void for_each_piece(std::string_view text, char separator, Visit visit) {
  while (true) {
    const std::size_t at = text.find(separator);
    if (!visit(text.substr(0, at)) || at == std::string_view::npos) {
      return;
    }
    text.remove_prefix(at + 1);
  }
}

bool contains_token(std::string_view list, std::string_view token) {
  bool found = false;
  for_each_piece(list, ',', [&](std::string_view piece) {
    found = piece == token;
    return !found;
  });
  return found;
}

std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A path field of mountinfo with its octal escapes ("\040" for a blank)
// decoded. A backslash that does not start an escape stays as it is.
std::string unescape_mount_field(std::string_view field) {
  const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && field.size() - at > 3 && is_octal(field[at + 1]) &&
        is_octal(field[at + 2]) && is_octal(field[at + 3])) {
      text.push_back(static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                       (field[at + 3] - '0')));
      at += 3;
    } else {
      text.push_back(field[at]);
    }
  }
  return text;
}

// The components of an absolute cgroup path; nullopt for a path that is not
// absolute or climbs with "." or ".." (a cgroup outside this namespace).
std::optional<std::vector<std::string_view>> path_components(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  std::vector<std::string_view> components;
  for (const std::string_view piece : split(path, '/')) {
    if (piece == "." || piece == "..") {
      return std::nullopt;
    }
    if (!piece.empty()) {
      components.push_back(piece);
    }
  }
  return components;
}

// Where this process's cgroup of one hierarchy lies.
struct CgroupPaths {
  std::optional<std::string> unified;  // cgroup v2
  std::optional<std::string> cpu;      // cgroup v1, the hierarchy with the cpu controller
};

// Reads "ID:CONTROLLERS:PATH" lines; the path may itself hold colons.
CgroupPaths parse_cgroup_table(std::string_view table) {
  CgroupPaths paths;
  for (const std::string_view line : split(table, '\n')) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) {
      continue;
    }
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      paths.unified.emplace(path);
    } else if (contains_token(controllers, "cpu")) {
      paths.cpu.emplace(path);
    }
  }
  return paths;
}

// A mounted cgroup hierarchy: where it is mounted and which of its cgroups
// the mount shows at that place.
struct CgroupMount {
  std::string mount_point;
  std::string root;
};

// Mount table lines look like
//   36 25 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw
// with any number of optional fields before the "-".
struct MountTables {
  std::vector<CgroupMount> unified;
  std::vector<CgroupMount> cpu;
};

MountTables parse_mount_table(std::string_view table) {
  MountTables mounts;
  for_each_piece(table, '\n', [&mounts](std::string_view line) {
    // Fields 3 and 4, the "-" from field 6 on, and the first and third
    // field after it.
    std::string_view root;
    std::string_view mount_point;
    std::string_view type;
    std::string_view options;
    std::size_t index = 0;
    std::size_t separator = 0;  // 0: not seen yet
    for_each_piece(line, ' ', [&](std::string_view field) {
      if (index == 3) {
        root = field;
      } else if (index == 4) {
        mount_point = field;
      } else if (separator == 0 && index >= 6 && field == "-") {
        separator = index;
      } else if (separator != 0 && index == separator + 1) {
        type = field;
      } else if (separator != 0 && index == separator + 3) {
        options = field;
        return false;
      }
      ++index;
      return true;
    });
    // Six fields, the separator and the type at least.
    if (separator == 0 || index < separator + 2) {
      return true;
    }
    if (type == "cgroup2") {
      mounts.unified.push_back({unescape_mount_field(mount_point), unescape_mount_field(root)});
    } else if (type == "cgroup" && contains_token(options, "cpu")) {
      mounts.cpu.push_back({unescape_mount_field(mount_point), unescape_mount_field(root)});
    }
    return true;
  });
  return mounts;
}

// The directory of the cgroup at `path` and of each of its ancestors that
// `mount` shows, outermost first; empty when the mount does not show it.
std::vector<std::string> cgroup_directories(std::string_view root, const CgroupMount& mount,
                                            std::string_view path) {
  const auto cgroup = path_components(path);
  const auto mount_root = path_components(mount.root);
  if (!cgroup || !mount_root || mount.mount_point.empty() || mount.mount_point.front() != '/' ||
      mount_root->size() > cgroup->size() ||
      !std::equal(mount_root->begin(), mount_root->end(), cgroup->begin())) {
    return {};
  }
  std::vector<std::string> directories;
  std::string directory = std::string(root) + mount.mount_point;
  directories.push_back(directory);
  for (auto component = cgroup->begin() + static_cast<std::ptrdiff_t>(mount_root->size());
       component != cgroup->end(); ++component) {
    directory += '/';
    directory += *component;
    directories.push_back(directory);
  }
  return directories;
}

std::optional<std::uint64_t> read_number_file(const std::string& path) {
  const std::optional<std::string> contents = read_file(path, value_file_limit);
  if (!contents) {
    return std::nullopt;
  }
  return parse_decimal_u64(trim_trailing_space(*contents)).value;
}

// ceil(quota / period), at least 1; nullopt for a zero period.
std::optional<std::size_t> quota_processors(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) {
    return std::nullopt;
  }
  const std::uint64_t whole = quota / period;
  return to_size(std::max<std::uint64_t>(quota % period == 0 ? whole : whole + 1, 1));
}

// cgroup v2: "QUOTA PERIOD", or "max PERIOD" for no quota.
std::optional<std::size_t> unified_quota(const std::string& directory) {
  const std::optional<std::string> contents = read_file(directory + "/cpu.max", value_file_limit);
  if (!contents) {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields = split(trim_trailing_space(*contents), ' ');
  if (fields.size() != 2) {
    return std::nullopt;
  }
  const auto quota = parse_decimal_u64(fields[0]).value;
  const auto period = parse_decimal_u64(fields[1]).value;
  if (!quota || !period) {
    return std::nullopt;  // "max", or nothing that reads as a quota
  }
  return quota_processors(*quota, *period);
}

// cgroup v1: a quota of -1 means none.
std::optional<std::size_t> cpu_controller_quota(const std::string& directory) {
  const auto quota = read_number_file(directory + "/cpu.cfs_quota_us");
  if (!quota) {
    return std::nullopt;
  }
  const auto period = read_number_file(directory + "/cpu.cfs_period_us");
  if (!period) {
    return std::nullopt;
  }
  return quota_processors(*quota, *period);
}

void keep_smaller(std::optional<std::size_t>& smallest, std::optional<std::size_t> candidate) {
  if (candidate && (!smallest || *candidate < *smallest)) {
    smallest = candidate;
  }
}

// The tightest quota over the cgroup at `path` and its ancestors, looked up
// through the first of `mounts` that shows it.
template <class ReadQuota>
std::optional<std::size_t> tightest_quota(std::string_view root,
                                          const std::vector<CgroupMount>& mounts,
                                          std::string_view path, ReadQuota read_quota) {
  for (const CgroupMount& mount : mounts) {
    const std::vector<std::string> directories = cgroup_directories(root, mount, path);
    if (directories.empty()) {
      continue;
    }
    std::optional<std::size_t> smallest;
    for (const std::string& directory : directories) {
      keep_smaller(smallest, read_quota(directory));
    }
    return smallest;
  }
  return std::nullopt;
}

bool regular_file_at(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The first of `places` that holds (below `root`) a cgroup file system of
// `version` and, when `must_hold` is given, that file too.
std::optional<std::string_view> usual_mount(std::string_view root,
                                            std::initializer_list<std::string_view> places,
                                            CgroupFileSystem version, const char* must_hold,
                                            CgroupFileSystemAt file_system_at) {
  for (const std::string_view place : places) {
    const std::string directory = std::string(root) + std::string(place);
    if (file_system_at(directory.c_str()) == version &&
        (must_hold == nullptr || regular_file_at(directory + "/" + must_hold))) {
      return place;
    }
  }
  return std::nullopt;
}

// Whether the process list of the cgroup at `directory` names this process.
bool lists_this_process(const std::string& directory) {
  const std::optional<std::string> processes =
      read_file(directory + "/cgroup.procs", table_file_limit);
  if (!processes) {
    return false;
  }
  const std::string self = std::to_string(::getpid());
  bool found = false;
  for_each_piece(*processes, '\n', [&](std::string_view line) {
    found = line == self;
    return !found;
  });
  return found;
}

// The tightest quota of the cgroup at `path` and its ancestors in the
// hierarchy mounted at `place` when the mount shows the hierarchy's root
// there; nullopt when it does not show this process's cgroup at `path`.
// Only the process list can tell: a mount of a part of the hierarchy has
// other cgroups at those paths.
template <class ReadQuota>
std::optional<std::optional<std::size_t>> quota_below_usual_mount(std::string_view root,
                                                                  std::string_view place,
                                                                  std::string_view path,
                                                                  ReadQuota read_quota) {
  const std::vector<std::string> directories =
      cgroup_directories(root, CgroupMount{std::string(place), "/"}, path);
  if (directories.empty() || !lists_this_process(directories.back())) {
    return std::nullopt;
  }
  std::optional<std::size_t> smallest;
  for (const std::string& directory : directories) {
    keep_smaller(smallest, read_quota(directory));
  }
  return smallest;
}

// Whether this process is in the system's first cgroup namespace, whose
// inode number the kernel fixes (other namespaces get numbers from
// 0xF0000000 on).
bool in_first_cgroup_namespace(std::string_view root) {
  const std::string link = std::string(root) + "/proc/self/ns/cgroup";
  char target[64];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) ==
                           "cgroup:[4026531835]";  // 0xEFFFFFFB
}

// The quota when each hierarchy this process is in is mounted where such
// hierarchies usually are, showing its root there; nullopt when that does
// not hold and the mount table has to tell.
std::optional<std::optional<std::size_t>> quota_at_usual_mounts(std::string_view root,
                                                                const CgroupPaths& paths,
                                                                CgroupFileSystemAt file_system_at) {
  // The root cgroup of a hierarchy has no quota (version 1 refuses one
  // there; version 2 has no cpu.max at its root), and only in the first
  // namespace is "/" that root.
  if ((!paths.unified || *paths.unified == "/") && (!paths.cpu || *paths.cpu == "/") &&
      in_first_cgroup_namespace(root)) {
    return std::optional<std::size_t>{};
  }
  std::optional<std::size_t> quota;
  // Takes one hierarchy's quota in; false when its usual mount cannot tell.
  const auto take = [&](std::optional<std::string_view> place, std::string_view path,
                        auto read_quota) {
    const auto found =
        place ? quota_below_usual_mount(root, *place, path, read_quota) : std::nullopt;
    if (found) {
      keep_smaller(quota, *found);
    }
    return found.has_value();
  };
  if (paths.unified && !take(usual_mount(root, {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"},
                                         CgroupFileSystem::Version2, nullptr, file_system_at),
                             *paths.unified, unified_quota)) {
    return std::nullopt;
  }
  if (paths.cpu &&
      !take(usual_mount(
                root,
                {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"},
                CgroupFileSystem::Version1, "cpu.cfs_quota_us", file_system_at),
            *paths.cpu, cpu_controller_quota)) {
    return std::nullopt;
  }
  return quota;
}

}  // namespace

CgroupFileSystem cgroup_file_system_at(const char* path) {
  struct statfs status {};
  if (::statfs(path, &status) != 0) {
    return CgroupFileSystem::Other;
  }
  if (status.f_type == CGROUP2_SUPER_MAGIC) {
    return CgroupFileSystem::Version2;
  }
  if (status.f_type == CGROUP_SUPER_MAGIC) {
    return CgroupFileSystem::Version1;
  }
  return CgroupFileSystem::Other;
}

std::optional<std::size_t> positive_thread_count(std::string_view value) {
  const std::optional<std::uint64_t> count = parse_decimal_u64(value).value;
  if (!count || *count == 0 || to_size(*count) != *count) {
    return std::nullopt;
  }
  return to_size(*count);
}

std::optional<std::size_t> thread_count_setting(const EnvironmentReader& environment) {
  const std::optional<std::string> value = read_text_variable(environment, variables::test_threads);
  if (!value) {
    return std::nullopt;
  }
  const std::optional<std::size_t> count = positive_thread_count(*value);
  if (!count) {
    platform::panic(std::string(variables::test_threads) + " is `" + *value +
                        "`, should be a positive integer.",
                    QUELT_HERE);
  }
  return count;
}

std::optional<std::size_t> affinity_processor_count() {
  // Ask with a set of 1024 processors and grow it while the kernel's is larger.
  for (std::size_t capacity = 1024; capacity <= (std::size_t{1} << 22); capacity *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(capacity),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) {
      return std::nullopt;
    }
    const std::size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      return count > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(count)) : std::nullopt;
    }
    if (errno != EINVAL) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> cgroup_processor_quota(std::string_view root,
                                                  CgroupFileSystemAt file_system_at) {
  const std::optional<std::string> cgroup_table =
      read_file(std::string(root) + "/proc/self/cgroup", table_file_limit);
  if (!cgroup_table) {
    return std::nullopt;
  }
  const CgroupPaths paths = parse_cgroup_table(*cgroup_table);
  if (file_system_at != nullptr) {
    if (const auto quota = quota_at_usual_mounts(root, paths, file_system_at)) {
      return *quota;
    }
  }
  const std::optional<std::string> mount_table =
      read_file(std::string(root) + "/proc/self/mountinfo", table_file_limit);
  MountTables mounts;
  if (mount_table) {
    mounts = parse_mount_table(*mount_table);
  } else {
    mounts.unified.push_back({"/sys/fs/cgroup", "/"});  // where cgroup2 normally is
  }
  std::optional<std::size_t> quota;
  if (paths.unified) {
    keep_smaller(quota, tightest_quota(root, mounts.unified, *paths.unified, unified_quota));
  }
  if (paths.cpu) {
    keep_smaller(quota, tightest_quota(root, mounts.cpu, *paths.cpu, cpu_controller_quota));
  }
  return quota;
}

std::size_t available_processors(std::string_view root, std::optional<std::size_t> affinity) {
  // A quota grants at least one processor, so it cannot lower a count of 1.
  if (!affinity || *affinity <= 1) {
    return 1;
  }
  const std::optional<std::size_t> quota = cgroup_processor_quota(root);
  return quota ? std::min(*affinity, *quota) : *affinity;
}

}  // namespace internal

namespace {

// The processors of this process, looked up once: the report's header and
// the run both ask, and the cgroup files cost several system calls each time.
// The CPU mask is the one the run's workers are started with, read once for
// both; a mask too large for it is read here with a set that grows.
std::size_t processors_of_this_process() {
  static const std::size_t count = [] {
    std::optional<std::size_t> affinity = platform::process_cpu_count();
    if (!affinity) {
      affinity = internal::affinity_processor_count();
    }
    return internal::available_processors("", affinity);
  }();
  return count;
}

}  // namespace

std::size_t default_thread_count() {
  if (const auto count = internal::thread_count_setting(process_environment())) {
    return *count;
  }
  return processors_of_this_process();
}

std::size_t thread_count_for_report(const RunSettings& settings) {
  if (settings.test_threads) {
    return *settings.test_threads;
  }
  if (const auto value = read_text_variable(process_environment(), variables::test_threads)) {
    // A bad value stops the run itself, right after its header.
    return internal::positive_thread_count(*value).value_or(1);
  }
  return processors_of_this_process();
}

}  // namespace quelt::harness
