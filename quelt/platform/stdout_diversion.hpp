// Standard output reserved for a machine-readable report. While a diversion
// lasts, descriptor 1 no longer leads to the real standard output: whatever
// the program, its threads or its child processes write there (write(1, ...),
// system("echo ..."), stdio without capture) is taken away from the report,
// which writes to a descriptor of its own (report_descriptor()).
//
//   ToStandardError  every such byte goes to standard error;
//   ToRunningTest    descriptor 1 is a pipe, read by a thread of the
//                    diversion. Bytes read while exactly one test has a
//                    StrayOutputScope open go to that test's capture
//                    buffer; bytes read while none or several do go to
//                    standard error, since their writer cannot be told.
//                    A test's scope reads what is pending before it
//                    closes, so bytes the test wrote itself, or a child it
//                    waited for, are in its output when it ends.
//
// When the reading thread cannot be started, ToRunningTest falls back to
// ToStandardError. At most one diversion exists at a time.
#pragma once

#include <memory>
#include <string_view>

#include "quelt/platform/output_capture.hpp"

namespace quelt::platform {

class StdoutDiversion {
 public:
  enum class Mode { ToStandardError, ToRunningTest };

  // Throws std::system_error when the descriptors cannot be set up; nothing
  // is changed then.
  explicit StdoutDiversion(Mode mode);
  // Hands on what is still pending and puts descriptor 1 back.
  ~StdoutDiversion();
  StdoutDiversion(const StdoutDiversion&) = delete;
  StdoutDiversion& operator=(const StdoutDiversion&) = delete;

  // For threads of the run that go on after it (tests a run abandoned,
  // threads a test left running): when the diversion ends, descriptor 1
  // leads to standard error instead of the real standard output, so that
  // what they write never follows the report there. Their scopes may
  // still close then: the diversion's state stays until the process ends.
  void end_on_standard_error() noexcept;

  struct State;

 private:
  State* state_ = nullptr;
  bool end_on_standard_error_ = false;
};

// Where the report writes: the real standard output, whether or not a
// diversion is in place.
[[nodiscard]] int report_descriptor() noexcept;

// Report pieces held back by the run loop's thread while it works between
// two waits (reporting one test and announcing the next), so that they go
// out in one write instead of one per piece. Only that thread adds and
// writes; the fatal handlers (a crash, a stack overflow, a second stop
// signal) write what is held before the process ends, so nothing held is
// lost, and never twice: whichever of the two takes the bytes first writes
// them.
class HeldReport {
 public:
  // Starts holding (nothing when already holding).
  static void hold() noexcept;
  [[nodiscard]] static bool holding() noexcept;
  // Adds `bytes` behind what is held; false when they do not fit beside it
  // (the caller writes what is held, then them).
  [[nodiscard]] static bool add(std::string_view bytes) noexcept;
  // Writes what is held to the report's descriptor and stops holding.
  // Returns 0 or the errno of the write that failed (the bytes are gone).
  static int release() noexcept;
  // Writes what is held, if the run loop's thread has not taken it yet,
  // then the late output that waits (late_output.hpp). Async-signal-safe;
  // for handlers that end the process.
  static void write_at_abnormal_end() noexcept;
};

// Where output that is not the report goes when there is nowhere else for
// it (the last words of a process that aborts): standard output, or
// standard error while a diversion keeps standard output for the report.
[[nodiscard]] int plain_output_descriptor() noexcept;

// On a test's thread, while it runs: the bytes that reach descriptor 1
// while this is the only open scope belong to `buffer`. Does nothing when
// no diversion is in ToRunningTest mode.
class StrayOutputScope {
 public:
  explicit StrayOutputScope(std::shared_ptr<CaptureBuffer> buffer);
  // Takes in what is pending, then closes the scope.
  ~StrayOutputScope();
  StrayOutputScope(const StrayOutputScope&) = delete;
  StrayOutputScope& operator=(const StrayOutputScope&) = delete;

 private:
  std::shared_ptr<CaptureBuffer> buffer_;
};

}  // namespace quelt::platform
