#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quelt::platform {
namespace {

constexpr std::array<int, 3> stop_signals{SIGTERM, SIGINT, SIGHUP};

// Shared with the handler: only lock-free atomics and a descriptor.
std::atomic<int> caught_signal{0};
std::atomic<int> wake_descriptor{-1};
std::array<bool, stop_signals.size()> installed{};
std::array<struct sigaction, stop_signals.size()> previous{};

extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  if (!caught_signal.compare_exchange_strong(none, signal)) {
    // A second request while the first is being handled (which may be stuck
    // writing to a reader that has stopped reading): end at once. The signal
    // is blocked while its handler runs and lands as soon as it returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    ::raise(signal);
    errno = saved_errno;
    return;
  }
  const int fd = wake_descriptor.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void restore_dispositions() noexcept {
  for (std::size_t i = 0; i < stop_signals.size(); ++i) {
    if (installed[i]) {
      ::sigaction(stop_signals[i], &previous[i], nullptr);
      installed[i] = false;
    }
  }
}

// The wake-up pipe, made once and kept for the process's life: a handler
// that runs late on another thread never writes to a descriptor that has
// been closed (and perhaps reused) meanwhile.
std::array<int, 2> wake_pipe() {
  static const std::array<int, 2> fds = [] {
    std::array<int, 2> made{-1, -1};
    if (::pipe2(made.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      made = {-1, -1};
    }
    return made;
  }();
  if (fds[0] < 0) {
    throw std::system_error(EMFILE, std::generic_category(), "stop signal pipe");
  }
  return fds;
}

}  // namespace

StopSignalWatch::StopSignalWatch(std::function<void(int)> on_stop) {
  const std::array<int, 2> fds = wake_pipe();
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  char stale[64];
  while (::read(wake_read_, stale, sizeof stale) > 0) {
  }
  thread_ =
      std::thread([this, on_stop = std::move(on_stop)]() mutable { watch(std::move(on_stop)); });
  caught_signal.store(0);
  wake_descriptor.store(wake_write_);
  for (std::size_t i = 0; i < stop_signals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(stop_signals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = on_stop_signal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    if (::sigaction(stop_signals[i], &handler, &previous[i]) == 0) {
      installed[i] = true;
    }
  }
}

StopSignalWatch::~StopSignalWatch() {
  restore_dispositions();
  wake_descriptor.store(-1);
  closing_.store(true);
  const char byte = 0;
  (void)!::write(wake_write_, &byte, 1);
  thread_.join();
}

int StopSignalWatch::caught() noexcept { return caught_signal.load(); }

void StopSignalWatch::watch(std::function<void(int)> on_stop) {
  bool told = false;
  while (!closing_.load()) {
    pollfd entry{wake_read_, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0) {
      continue;  // EINTR: a signal landed on this thread
    }
    char bytes[64];
    while (::read(wake_read_, bytes, sizeof bytes) > 0) {
    }
    const int signal = caught_signal.load();
    if (signal != 0 && !told && !closing_.load()) {
      told = true;
      on_stop(signal);
    }
  }
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      break;
  }
  if (const char* abbreviation = ::sigabbrev_np(signal)) {
    return std::string("SIG") + abbreviation;
  }
  return "signal " + std::to_string(signal);
}

void end_by_stop_signal(int signal) noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace quelt::platform
