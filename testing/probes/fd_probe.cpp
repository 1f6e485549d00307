// Test helper for process_runner_test: inspects one of its own descriptors
// and writes a one-line verdict to another.
//
//   fd_probe REPORT_FD getfd FD   "ok", or the errno name of fcntl(FD, F_GETFD)
//   fd_probe REPORT_FD write FD   SIGPIPE ignored; writes one byte: "ok" or the errno name
//   fd_probe REPORT_FD tty FD     "isatty=B leader=B ctty=B": FD is a terminal, the
//                                 probe leads its session, FD is its controlling terminal
//   fd_probe REPORT_FD fds        the open descriptors, space-separated
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string errno_name(int error) {
  switch (error) {
    case EBADF:
      return "EBADF";
    case EPIPE:
      return "EPIPE";
    case ENOSPC:
      return "ENOSPC";
    case EIO:
      return "EIO";
    case ENOTTY:
      return "ENOTTY";
    default:
      return "errno " + std::to_string(error);
  }
}

int parse_fd(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1 << 20) return -1;
  return static_cast<int>(value);
}

int usage() {
  const char message[] = "usage: fd_probe REPORT_FD (getfd FD | write FD | tty FD | fds)\n";
  if (write(2, message, sizeof message - 1) < 0) return 2;
  return 2;
}

std::string run(const std::string& action, int fd) {
  if (action == "getfd") return fcntl(fd, F_GETFD) >= 0 ? "ok" : errno_name(errno);
  if (action == "write") {
    signal(SIGPIPE, SIG_IGN);
    return write(fd, "x", 1) == 1 ? "ok" : errno_name(errno);
  }
  if (action == "tty") {
    const bool tty = isatty(fd) == 1;
    const bool leader = getsid(0) == getpid();
    const bool ctty = tcgetsid(fd) == getsid(0);
    return "isatty=" + std::to_string(tty) + " leader=" + std::to_string(leader) +
           " ctty=" + std::to_string(ctty);
  }
  // fds
  rlimit limit{};
  int max_fd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536)
    max_fd = static_cast<int>(limit.rlim_cur);
  std::string open_fds;
  for (int candidate = 0; candidate < max_fd; ++candidate) {
    if (fcntl(candidate, F_GETFD) < 0) continue;
    if (!open_fds.empty()) open_fds += ' ';
    open_fds += std::to_string(candidate);
  }
  return open_fds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const int report_fd = parse_fd(argv[1]);
  const std::string action = argv[2];
  const bool needs_fd = action == "getfd" || action == "write" || action == "tty";
  if (report_fd < 0 || (!needs_fd && action != "fds") || argc != (needs_fd ? 4 : 3)) return usage();
  const int fd = needs_fd ? parse_fd(argv[3]) : -1;
  if (needs_fd && fd < 0) return usage();

  const std::string line = run(action, fd) + "\n";
  return write(report_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
