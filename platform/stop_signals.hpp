// Outside requests to stop a run (SIGTERM, SIGINT, SIGHUP, as a CI timeout
// or a terminal sends them): caught while a watch lasts, handed to an
// ordinary thread, and turned back into the same signal once the caller has
// closed its reports.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quelt::platform {

// While it lives, SIGTERM, SIGINT and SIGHUP are caught, but only those
// whose disposition was the default: a signal that the parent ignores (as
// under nohup) or that someone else handles keeps its disposition. The
// handler only records the signal and wakes the watch's thread, which
// calls `on_stop` once, with the first signal caught. A second stop signal
// ends the process at once, by that signal, whatever the first one's
// handling is waiting for. One watch at a time.
class StopSignalWatch {
 public:
  // Throws std::system_error when the pipe or the thread cannot be made;
  // nothing is installed then.
  explicit StopSignalWatch(std::function<void(int)> on_stop);
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  // Puts the dispositions back and ends the thread.
  ~StopSignalWatch();

  // The first stop signal caught so far, or 0.
  [[nodiscard]] static int caught() noexcept;

 private:
  void watch(std::function<void(int)> on_stop);

  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// The signal's short name, "SIGTERM", or "signal N" for one without a name.
std::string signal_name(int signal);

// Ends the process by `signal`: its default disposition restored, unblocked
// on this thread and raised. Falls back to _exit(128 + signal) when the
// signal does not end the process.
[[noreturn]] void end_by_stop_signal(int signal) noexcept;

}  // namespace quelt::platform
