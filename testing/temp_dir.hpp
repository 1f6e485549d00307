// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the test is done.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quelt::testing {

class TempDir {
 public:
  // `prefix` names the directory ("quelt-console" gives quelt-console-XXXXXX).
  explicit TempDir(const std::string& prefix = "quelt-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = std::filesystem::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }
  // A character device node `name` in the directory that behaves as the
  // system's full device (every write fails with ENOSPC), so that a run can
  // be pointed at it without touching /dev; nullopt where nodes cannot be
  // made (no CAP_MKNOD).
  [[nodiscard]] std::optional<std::string> full_device(const std::string& name = "full") const {
    const std::string node = file(name);
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
      return std::nullopt;
    }
    return node;
  }
  // The names of the directory's entries, sorted.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quelt::testing
