#include "quelt/harness/internal/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace quelt::harness::internal {
namespace {

class RefusedFileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "refused file"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<RefusedFile>(value)) {
      case RefusedFile::fifo:
        return "a FIFO, not a regular file";
      case RefusedFile::socket:
        return "a socket, not a regular file";
      case RefusedFile::block_device:
        return "a block device, not a regular file";
      case RefusedFile::symbolic_link:
        return "a symbolic link, not a regular file";
      case RefusedFile::other:
        break;
    }
    return "not a regular file";
  }
};

// Why a file of `mode`, which is neither a regular file nor a character
// device, is not written to: for a directory the error an open for writing
// gets, for the rest what it is.
std::error_code refusal_of(mode_t mode) {
  if (S_ISDIR(mode)) {
    return {EISDIR, std::generic_category()};
  }
  if (S_ISFIFO(mode)) {
    return RefusedFile::fifo;
  }
  if (S_ISSOCK(mode)) {
    return RefusedFile::socket;
  }
  if (S_ISBLK(mode)) {
    return RefusedFile::block_device;
  }
  if (S_ISLNK(mode)) {
    return RefusedFile::symbolic_link;
  }
  return RefusedFile::other;
}

PathLook look_of(mode_t mode, bool through_link) {
  if (S_ISREG(mode)) {
    return {.kind = PathLook::Kind::regular, .through_link = through_link};
  }
  if (S_ISCHR(mode)) {
    return {.kind = PathLook::Kind::character_device, .through_link = through_link};
  }
  return {.kind = PathLook::Kind::refused,
          .through_link = through_link,
          .refusal = refusal_of(mode)};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

const std::error_category& refused_file_category() noexcept {
  static const RefusedFileCategory category;
  return category;
}

std::error_code make_error_code(RefusedFile kind) noexcept {
  return {static_cast<int>(kind), refused_file_category()};
}

bool is_refusal(std::error_code error) noexcept {
  return error.category() == refused_file_category();
}

PathLook look_at(const std::string& path, Links links) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return {};
  }
  if (!S_ISLNK(status.st_mode)) {
    return look_of(status.st_mode, false);
  }
  struct stat target {};
  const bool reached = ::stat(path.c_str(), &target) == 0;
  if (links == Links::followed) {
    // Nothing at the end of the links: opening creates it, or tells why not.
    return reached ? look_of(target.st_mode, true) : PathLook{.through_link = true};
  }
  // Followed only to a device: a link into another file (or to nothing,
  // where creating the file would create the link's target) stays unused.
  if (reached && S_ISCHR(target.st_mode)) {
    return {.kind = PathLook::Kind::character_device, .through_link = true};
  }
  return {.kind = PathLook::Kind::refused,
          .through_link = true,
          .refusal = RefusedFile::symbolic_link};
}

std::error_code open_output_file(const std::string& path, bool truncate, OutputFile& file,
                                 Links links) {
  const PathLook look = look_at(path, links);
  if (look.kind == PathLook::Kind::refused) {
    return look.refusal;
  }
  const bool device = look.kind == PathLook::Kind::character_device;
  const bool follows = links == Links::followed || look.through_link;
  // Non-blocking, so that a FIFO put in the file's place meanwhile cannot
  // hold the open; O_NOFOLLOW where links are refused, so that a link put
  // there fails it.
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!follows) {
    flags |= O_NOFOLLOW;
  }
  if (!device) {
    flags |= O_CREAT;
  }
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno == ELOOP && !follows) {
      return RefusedFile::symbolic_link;
    }
    return last_error();
  }
  // What was opened, which may have taken the name since it was looked at.
  // Through a link that is only followed to a device, anything else is the
  // link's refusal.
  const bool only_to_devices = links == Links::to_devices_only && look.through_link;
  std::error_code error;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = last_error();
  } else if (S_ISREG(status.st_mode) && !only_to_devices) {
    if (truncate && ::ftruncate(fd, 0) != 0) {
      error = last_error();
    }
  } else if (!S_ISCHR(status.st_mode)) {
    error = only_to_devices ? RefusedFile::symbolic_link : refusal_of(status.st_mode);
  }
  if (!error) {
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      error = last_error();
    }
  }
  if (error) {
    ::close(fd);
    return error;
  }
  file.fd = fd;
  file.character_device = S_ISCHR(status.st_mode);
  file.device = status.st_dev;
  file.inode = status.st_ino;
  return {};
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') {
    return path;
  }
  const std::unique_ptr<char, void (*)(void*)> directory(::getcwd(nullptr, 0), &std::free);
  if (!directory || directory.get()[0] != '/') {
    return path;
  }
  std::string absolute = directory.get();
  if (absolute.back() != '/') {
    absolute += '/';
  }
  absolute += path;
  return absolute.size() < PATH_MAX ? absolute : path;
}

bool names_file(const std::string& path, dev_t device, ino_t inode) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_dev == device && status.st_ino == inode;
}

void remove_if_still(const std::string& path, dev_t device, ino_t inode) noexcept {
  if (names_file(path, device, inode)) {
    (void)::unlink(path.c_str());
  }
}

}  // namespace quelt::harness::internal
