// The stack-overflow guard. A thread that runs into the guard area below its
// stack gets a SIGSEGV or SIGBUS; the handler, running on the thread's
// alternate signal stack, writes
//
//   "\nthread '{name}' ({tid}) has overflowed its stack\n"
//   "fatal runtime error: stack overflow, aborting\n"
//
// to standard error ("<unnamed>" for a thread without a name of ours), then,
// for a thread that a test started (not the test's own worker),
//
//   "note: the thread was started by test {test}\n"
//
// and aborts. A fault at any other address writes the crash
// line (crash_report.hpp) while tests are running, then restores the
// signal's default handling and raises it, so the fault takes its ordinary
// course.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt::platform {

// Process start: installs the handlers for SIGSEGV and SIGBUS where their
// handling is still the default, and the calling (main) thread's guard.
void install_stack_overflow_guard();

// The guard for one thread: an alternate signal stack of its own and the
// address range of its stack's guard area. spawn_thread creates one at the
// start of every thread, and so does the pthread_create interposer for the
// threads that a program starts itself; it is torn down when the thread's
// body has ended.
class ThreadStackGuard {
 public:
  ThreadStackGuard();
  // The main thread's guard, which install_stack_overflow_guard() sets up.
  struct MainThread {};
  explicit ThreadStackGuard(MainThread main);
  ~ThreadStackGuard();
  ThreadStackGuard(const ThreadStackGuard&) = delete;
  ThreadStackGuard& operator=(const ThreadStackGuard&) = delete;

 private:
  void set_up_alternate_stack();

  void* alternate_stack_ = nullptr;
  std::size_t mapping_size_ = 0;
};

// The lowest address that the main thread's stack may grow down to: its top
// less the stack size limit, as pthread_getattr_np reports it. Found without
// reading /proc/self/maps when the stack is laid out as the kernel lays it
// out and the limit is at most 128 MiB; 0 when unknown.
std::uintptr_t main_thread_stack_low_end() noexcept;

// The guard area size that spawn_thread asks for below each thread's stack.
std::size_t thread_guard_size() noexcept;

// The size of each alternate signal stack: the system's own figure for a
// signal frame, with room to spare for the handler.
std::size_t alternate_stack_size() noexcept;

}  // namespace quelt::platform
