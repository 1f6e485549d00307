#include "quelt/harness/internal/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quelt::harness::internal {
namespace {

class RefusedFileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "refused file"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<RefusedFile>(value)) {
      case RefusedFile::directory:
        return "a directory, not a regular file";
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

RefusedFile refused_kind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return RefusedFile::directory;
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

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

const std::error_category& refused_file_category() noexcept {
  static const RefusedFileCategory category;
  return category;
}

std::error_code make_error_code(RefusedFile kind) noexcept {
  return {static_cast<int>(kind), refused_file_category()};
}

PathLook look_at(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return {};
  }
  if (S_ISREG(status.st_mode)) {
    return {.kind = PathLook::Kind::regular};
  }
  if (S_ISCHR(status.st_mode)) {
    return {.kind = PathLook::Kind::character_device};
  }
  if (S_ISLNK(status.st_mode)) {
    // Followed only to a device: a link into another file (or to nothing,
    // where creating the file would create the link's target) stays unused.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode)) {
      return {.kind = PathLook::Kind::character_device, .through_link = true};
    }
    return {.kind = PathLook::Kind::refused,
            .through_link = true,
            .refusal = RefusedFile::symbolic_link};
  }
  return {.kind = PathLook::Kind::refused, .refusal = refused_kind(status.st_mode)};
}

std::error_code open_output_file(const std::string& path, bool truncate, OutputFile& file) {
  const PathLook look = look_at(path);
  if (look.kind == PathLook::Kind::refused) {
    return look.refusal;
  }
  const bool device = look.kind == PathLook::Kind::character_device;
  // Non-blocking, so that a FIFO put in the file's place meanwhile cannot
  // hold the open; O_NOFOLLOW, so that a link put there fails it.
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!look.through_link) {
    flags |= O_NOFOLLOW;
  }
  if (!device) {
    flags |= O_CREAT;
  }
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) {
      return RefusedFile::symbolic_link;
    }
    return last_error();
  }
  std::error_code error;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = last_error();
  } else if (S_ISREG(status.st_mode) && !look.through_link) {
    if (truncate && ::ftruncate(fd, 0) != 0) {
      error = last_error();
    }
  } else if (!S_ISCHR(status.st_mode)) {
    error = look.through_link ? RefusedFile::symbolic_link : refused_kind(status.st_mode);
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
