/*
 * Writes a whole buffer to a descriptor, returning 0 or the errno of the failure.
 */
#include "platform/io.hpp"

#include <unistd.h>

#include <cerrno>

namespace quelt::platform {

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // A write may take only part of the bytes.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace quelt::platform
