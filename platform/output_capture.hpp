// Output capture: a per-thread target that receives what the thread prints,
// so that tests running in parallel keep their output apart.
//
// A thread's capture target is a shared CaptureBuffer; the harness installs
// one per test on the test's worker, and threads that a capturing thread
// starts through spawn_thread take over the same buffer. The panic report
// consults the target first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quelt::platform {

// A growable byte buffer shared by the threads of one test. Every append and
// every read happens under the buffer's lock, so one print is never split by
// another thread's print.
class CaptureBuffer {
 public:
  void append(std::string_view bytes);
  [[nodiscard]] std::string contents() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// This thread's capture target, or null when it prints to the real streams.
[[nodiscard]] const std::shared_ptr<CaptureBuffer>& current_capture() noexcept;

// Replaces this thread's capture target; returns the previous one.
std::shared_ptr<CaptureBuffer> set_current_capture(std::shared_ptr<CaptureBuffer> buffer) noexcept;

// Installs `buffer` as this thread's capture target for the scope's lifetime
// and restores the previous target afterwards.
class CaptureScope {
 public:
  explicit CaptureScope(std::shared_ptr<CaptureBuffer> buffer)
      : previous_(set_current_capture(std::move(buffer))) {}
  ~CaptureScope() { set_current_capture(std::move(previous_)); }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::shared_ptr<CaptureBuffer> previous_;
};

}  // namespace quelt::platform
