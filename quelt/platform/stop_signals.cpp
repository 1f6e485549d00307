#include "quelt/platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "quelt/platform/fatal_cleanup.hpp"
#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/stdout_diversion.hpp"

namespace quelt::platform {
namespace {

constexpr std::array<int, 3> stop_signals{SIGTERM, SIGINT, SIGHUP};

// Shared with the handler: only a lock-free atomic.
std::atomic<int> caught_signal{0};
std::array<bool, stop_signals.size()> installed{};
std::array<struct sigaction, stop_signals.size()> previous{};
std::atomic<StopSignalWatch::OwnThreadStop> own_thread_stop{nullptr};
std::atomic<void*> own_thread_context{nullptr};

extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  if (in_forked_child()) {
    // A child that a test forked, caught before fork() gave it the default
    // handling back, stops as any process would: the run it was forked
    // from is not its to close.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    ::raise(signal);
    errno = saved_errno;
    return;
  }
  int none = 0;
  if (!caught_signal.compare_exchange_strong(none, signal)) {
    // A second request while the first is being handled (which may be stuck
    // writing to a reader that has stopped reading, or in a test's lock):
    // end at once. The handler is not deferred, so the raised signal lands
    // right away, even inside the first one's handler.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    HeldReport::write_at_abnormal_end();
    remove_noted_files();
    ::raise(signal);
    errno = saved_errno;
    return;
  }
  if (const StopSignalWatch::OwnThreadStop handler = own_thread_stop.load()) {
    handler(signal, own_thread_context.load());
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

// A child that a test forks stops as any process does: the run's handlers
// are not its own.
void restore_dispositions_in_child() noexcept {
  if (in_forked_child()) {
    restore_dispositions();
  }
}

}  // namespace

StopSignalWatch::StopSignalWatch() {
  static const bool follows_forks = [] {
    (void)::pthread_atfork(nullptr, nullptr, restore_dispositions_in_child);
    return true;
  }();
  (void)follows_forks;
  caught_signal.store(0);
  for (std::size_t i = 0; i < stop_signals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(stop_signals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = on_stop_signal;
    sigemptyset(&handler.sa_mask);
    // Not deferred: a second signal must get through while the first one's
    // handler is still busy closing the reports of a test run inline.
    handler.sa_flags = SA_RESTART | SA_NODEFER;
    if (::sigaction(stop_signals[i], &handler, &previous[i]) == 0) {
      installed[i] = true;
    }
  }
}

StopSignalWatch::~StopSignalWatch() {
  set_own_thread_stop(nullptr, nullptr);
  restore_dispositions();
}

int StopSignalWatch::caught() noexcept { return caught_signal.load(); }

void StopSignalWatch::set_own_thread_stop(OwnThreadStop handler, void* context) noexcept {
  own_thread_context.store(context);
  own_thread_stop.store(handler);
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
  HeldReport::write_at_abnormal_end();
  remove_noted_files();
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
