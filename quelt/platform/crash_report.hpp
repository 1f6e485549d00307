// The crash line: when a SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT ends the
// process while tests are running, one line on standard error names the
// signal and every test running at that moment, for example
//
//   "error: test process crashed by signal SIGSEGV (Segmentation fault)
//    while running: tests::a, tests::b\n"   (one line)
//
// and the process then ends by the signal, with the signal's default
// handling, after removing the files noted for it (fatal_cleanup.hpp). With
// no test running, or in a child that a test forked, no line is written. The line is written
// with write(2) from names copied when each test started; the handler takes
// no lock and allocates nothing.
#pragma once

#include <signal.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quelt::platform {

// Lists a test as running for the object's lifetime. Copies `name` (the
// copy may allocate; the signal handler only reads it).
class RunningTestNote {
 public:
  explicit RunningTestNote(std::string_view name);
  ~RunningTestNote();
  RunningTestNote(RunningTestNote&& other) noexcept;
  RunningTestNote& operator=(RunningTestNote&& other) noexcept;
  RunningTestNote(const RunningTestNote&) = delete;
  RunningTestNote& operator=(const RunningTestNote&) = delete;

  // Leaves the test listed until the process ends (for a test that is still
  // running when its run is abandoned).
  void keep() noexcept;

  struct Slot;

 private:
  Slot* slot_ = nullptr;
};

// Process start: installs the handlers of SIGFPE, SIGILL and SIGABRT where
// their handling is still the default. SIGSEGV and SIGBUS go through the
// stack-overflow guard, which calls report_fatal_signal for any fault that
// is not an overflow.
void install_crash_report();

// Writes the crash line for `signal_number` (unless the process has written
// its fatal report already, or no test is running). Async-signal-safe.
void report_fatal_signal(int signal_number) noexcept;

// Writes one line on standard error: the pieces of `head`, then, when tests
// are running, " while running: " and their names separated by ", ". The
// line is gathered in a fixed buffer and written with write(2): no lock and
// no allocation. Async-signal-safe.
void write_line_naming_running_tests(std::initializer_list<std::string_view> head) noexcept;

// Marks the process's fatal report as written: a later fatal signal (the
// abort that follows the stack-overflow lines) adds no crash line.
// Returns whether the report had been claimed before. Async-signal-safe.
bool claim_fatal_report() noexcept;

// Installs `handler` (with the signal's details, on the alternate signal
// stack) for `signal_number` when its handling is still the default, so
// that a handler the program installed stays.
void install_if_default(int signal_number, void (*handler)(int, siginfo_t*, void*)) noexcept;

// Gives `signal_number` its default handling again and raises it, so that
// the process ends by it once the handler returns. Async-signal-safe.
void end_by_signal(int signal_number) noexcept;

}  // namespace quelt::platform
