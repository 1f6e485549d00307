#include "quelt/platform/io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quelt::platform {
namespace {

// Blocks until `fd` can take more bytes (or reports an error or hang-up,
// which the next write then names). Returns 0 or the errno of poll.
int wait_until_writable(int fd) noexcept {
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor left non-blocking by whoever opened it: wait for the
        // reader instead of giving up. Its mode is shared with that owner,
        // so it is left as it is.
        if (const int error = wait_until_writable(fd); error != 0) {
          return error;
        }
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace quelt::platform
