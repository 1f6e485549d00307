// Outside requests to stop a run (SIGTERM, SIGINT, SIGHUP, as a CI timeout
// or a terminal sends them): caught while a watch lasts, noticed by the run
// loop, which looks at them whenever it waits, and turned back into the same
// signal once the caller has closed its reports.
#pragma once

#include <string>

namespace quelt::platform {

// While it lives, SIGTERM, SIGINT and SIGHUP are caught, but only those
// whose disposition was the default: a signal that the parent ignores (as
// under nohup) or that someone else handles keeps its disposition. The
// handler only records the first signal; no thread is needed, so a process
// at its thread limit can still be stopped. A second stop signal ends the
// process at once, by that signal, whatever the first one's handling is
// waiting for. One watch at a time.
class StopSignalWatch {
 public:
  StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  // Puts the dispositions back.
  ~StopSignalWatch();

  // The first stop signal caught so far, or 0.
  [[nodiscard]] static int caught() noexcept;

  // While the watching thread runs a test itself it cannot look for a
  // caught signal: the first stop signal then calls `handler` from the
  // signal handler, on whichever thread took the signal, and `handler`
  // must end the process. It may do what is not async-signal-safe only
  // because the watching thread is known to be in the test, not in the
  // harness; should it hang (the test held a lock it needs), a second stop
  // signal still ends the process at once. Null turns this off.
  using OwnThreadStop = void (*)(int signal, void* context);
  static void set_own_thread_stop(OwnThreadStop handler, void* context) noexcept;
};

// The signal's short name, "SIGTERM", or "signal N" for one without a name.
std::string signal_name(int signal);

// Ends the process by `signal`: its default disposition restored, unblocked
// on this thread and raised. Falls back to _exit(128 + signal) when the
// signal does not end the process.
[[noreturn]] void end_by_stop_signal(int signal) noexcept;

}  // namespace quelt::platform
