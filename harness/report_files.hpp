// The files a run keeps for the test runner that started it: the shard
// status file, the premature-exit marker and an atomic copy of the JUnit
// report; and the formatter that feeds one run to two reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "harness/console_report.hpp"
#include "harness/events.hpp"

namespace quelt::harness {

// An I/O error of one of these files; `action` names what failed, with the
// file ("failed to create the premature-exit file 'x'").
class RunnerFileError : public std::system_error {
 public:
  RunnerFileError(int error, std::string action)
      : std::system_error(error, std::generic_category(), action), action_(std::move(action)) {}
  [[nodiscard]] const std::string& action() const noexcept { return action_; }

 private:
  std::string action_;
};

// Creates `path` when it does not exist and sets its modification time to
// now; the contents stay as they are. `what` names the file in the error.
void touch_file(const std::string& path, std::string_view what);

// A file that exists from construction until remove(): a runner that finds
// it after the process has ended knows the run did not end normally (a
// crash, an abort, a kill, a test that ended the process). Never removed
// by the destructor, so that std::exit and unwinding leave it too.
class PrematureExitMarker {
 public:
  // Creates (or truncates) the file; throws RunnerFileError.
  explicit PrematureExitMarker(std::string path);
  // Removes the file; a file already gone is no error, nor is any other
  // failure (the run has ended by then).
  void remove() noexcept;

 private:
  std::string path_;
};

// A report file that appears under its name only when complete: the
// pieces go to a temporary file beside it (".{name}.{pid}.tmp", mode 0666
// before the umask), which commit() renames over `path`. Errors throw
// RunnerFileError naming `path`.
class AtomicReportFile final : public OutputTarget {
 public:
  // Creates the temporary file, so that an unusable path fails before
  // anything is written.
  explicit AtomicReportFile(std::string path);
  AtomicReportFile(const AtomicReportFile&) = delete;
  AtomicReportFile& operator=(const AtomicReportFile&) = delete;
  // Removes the temporary file unless committed.
  ~AtomicReportFile() override;

  void write(std::string_view piece) override;
  // Closes the temporary file and renames it to the path.
  void commit();
  // Removes the temporary file; for runs that end without a report.
  void discard() noexcept;

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Hands every event to two formatters, `first` before `second`; a run
// succeeded when both say so. An error of `first` ends the event before
// `second` sees it.
class TeeFormatter final : public ReportFormatter {
 public:
  TeeFormatter(ReportFormatter& first, ReportFormatter& second) : first_(first), second_(second) {}

  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_running_long(const TestDescriptor& test) override;
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>& run_time, std::string_view captured_output,
                     const RunTally& tally) override;
  [[nodiscard]] bool run_finished(const RunTally& tally) override;
  void run_interrupted(const RunTally& tally, std::span<const TestDescriptor> still_running,
                       std::string_view signal_name) override;
  void discovery_started() override;
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  void discovery_finished(const ListCounts& counts) override;

 private:
  ReportFormatter& first_;
  ReportFormatter& second_;
};

}  // namespace quelt::harness
