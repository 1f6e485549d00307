/*
 * Brackets the executable's own code: the process is prepared, the hand-off runs under a
 * catch-all, and the outcome becomes an exit status. The argument count and vector are kept in
 * file-level variables without a lock, so process_arguments gives an empty list until
 * runtime_start has stored them. Returning from the hand-off and calling exit_process both flush
 * the streams first.
 */
#include "quelt/platform/process_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "quelt/platform/crash_report.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/stack_guard.hpp"
#include "quelt/platform/thread_identity.hpp"

namespace quelt::platform {
namespace {

int stored_argc = 0;
// Borrowed, not copied: the strings must outlive every later process_arguments call.
char** stored_argv = nullptr;

void reopen_closed_standard_descriptors() {
  // One poll tells whether any of the three is closed (POLLNVAL); only then,
  // or when poll itself fails, is each one looked at.
  pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (::poll(standard, 3, 0) >= 0 && (standard[0].revents & POLLNVAL) == 0 &&
      (standard[1].revents & POLLNVAL) == 0 && (standard[2].revents & POLLNVAL) == 0) {
    return;
  }
  // Ascending order matters: with 0 and 2 closed, the first open gets 0 and the second gets 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is the closed one, so open() fills it.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      std::abort();
    }
  }
}

}  // namespace

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

int runtime_start(HandOffEntry hand_off, int argc, char** argv, BrokenPipeMode mode) {
  set_current_thread_name("main");
  // Must precede the hand-off, or a file it opens could land on descriptor 2 and receive error
  // output.
  reopen_closed_standard_descriptors();
  if (mode == BrokenPipeMode::Default) {
    signal(SIGPIPE, SIG_IGN);
  }
  install_stack_overflow_guard();
  install_crash_report();
  install_terminate_handler();
  stored_argc = argc;
  stored_argv = argv;

  try {
    run_with_short_backtrace(hand_off);
  } catch (...) {
    report_escaped_exception(std::current_exception(), QUELT_HERE);
    flush_standard_streams();
    return exit_failure;
  }
  flush_standard_streams();
  return exit_success;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
  for (int i = 0; i < stored_argc && stored_argv != nullptr && stored_argv[i] != nullptr; ++i) {
    arguments.emplace_back(stored_argv[i]);
  }
  return arguments;
}

void exit_process(int status) {
  flush_standard_streams();
  // Static destructors run, but the callers' locals are not destroyed.
  std::exit(status);
}

}  // namespace quelt::platform
