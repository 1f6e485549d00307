// Files that must not outlive a process that ends without reaching its own
// clean-up: the hidden temporary file that a report grows in, where the file
// system cannot give it one without a name. A noted file is removed by the
// crash handlers (crash_report.hpp), the stack-overflow handler, a second
// stop signal (stop_signals.hpp) and std::exit or std::quick_exit, but only
// when the name still holds the file noted (the same device and inode) and
// only in the process that noted it, not in a child forked from it. A kill
// by SIGKILL, _exit, or a signal whose handling is not ours still leaves it.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace quelt::platform {

// Notes a file for removal for the object's lifetime. The path is copied to
// one of a few places set aside beforehand, so that a handler reads it
// without allocating; a path too long for a place, or no place free, leaves
// the file unnoted (noted() says so).
class RemovedAtAbnormalEnd {
 public:
  RemovedAtAbnormalEnd() noexcept = default;
  RemovedAtAbnormalEnd(std::string_view path, dev_t device, ino_t inode) noexcept;
  ~RemovedAtAbnormalEnd() { release(); }
  RemovedAtAbnormalEnd(RemovedAtAbnormalEnd&& other) noexcept;
  RemovedAtAbnormalEnd& operator=(RemovedAtAbnormalEnd&& other) noexcept;
  RemovedAtAbnormalEnd(const RemovedAtAbnormalEnd&) = delete;
  RemovedAtAbnormalEnd& operator=(const RemovedAtAbnormalEnd&) = delete;

  // Forgets the file: it is no longer removed by anything but its owner.
  void release() noexcept;
  [[nodiscard]] bool noted() const noexcept { return place_ >= 0; }

 private:
  int place_ = -1;
};

// Removes every noted file whose name still holds it. Async-signal-safe.
void remove_noted_files() noexcept;

}  // namespace quelt::platform
