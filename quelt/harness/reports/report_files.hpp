// The files a run keeps for the test runner that started it: the shard
// status file, the premature-exit marker and an atomic copy of the JUnit
// report; and the formatter that feeds one run to two reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/run/events.hpp"
#include "quelt/harness/internal/output_file.hpp"
#include "quelt/platform/fatal_cleanup.hpp"

namespace quelt::harness {

// An I/O error of one of these files; `action` names what failed, with the
// file ("failed to create the premature-exit file 'x'"), or names the file
// and the variable that named it when the file is of a kind that a run
// refuses to write to ("TEST_PREMATURE_EXIT_FILE names 'x'", with the
// system's error for a directory, else an internal::RefusedFile code saying
// what it is). The file is named as it was given, relative or not.
class RunnerFileError : public std::system_error {
 public:
  RunnerFileError(std::error_code error, std::string action)
      : std::system_error(error, action), action_(std::move(action)) {}
  RunnerFileError(int error, std::string action)
      : RunnerFileError(std::error_code(error, std::generic_category()), std::move(action)) {}
  [[nodiscard]] const std::string& action() const noexcept { return action_; }

 private:
  std::string action_;
};

// The files below take a regular file at their name, creating it when it is
// absent, or a character device (directly or through symbolic links), which
// they write to in place and never truncate, replace or remove; any other
// kind of file (a directory, a FIFO, a socket, a block device, a symbolic
// link to anything but a character device) is refused before it is opened,
// as an error naming `variable`, the variable that named the file. `what`
// and the path name the file in the other errors.
//
// A relative path is resolved against the working directory once, when the
// file is first opened: a test that changes the working directory later
// moves nothing of the run.

// Creates `path` when it does not exist and sets its modification time to
// now; the contents stay as they are. A character device is only opened.
void touch_file(const std::string& path, std::string_view what, std::string_view variable);

// A file that exists from construction until remove(): a runner that finds
// it after the process has ended knows the run did not end normally (a
// crash, an abort, a kill, a test that ended the process). Never removed
// by the destructor, so that std::exit and unwinding leave it too.
class PrematureExitMarker {
 public:
  // Creates (or empties) the file; throws RunnerFileError.
  PrematureExitMarker(const std::string& path, std::string_view variable);
  // Removes the file if the name still holds the file that construction
  // opened; a file already gone or replaced is no error, nor is any other
  // failure (the run has ended by then). A character device stays.
  void remove() noexcept;

 private:
  std::string path_;  // absolute where the working directory could be read
  internal::OutputFile file_;
};

// A report file that appears under its name only when complete: the pieces
// go to a temporary file in the same directory, which commit() moves over
// `path` (mode 0666 before the umask). The temporary file has no name where
// the file system allows (O_TMPFILE: nothing of it outlives the process,
// however the process ends); commit() then links it in as a hidden name
// beside `path` (".{name}.{pid}.tmp", or ".{name}.{pid}.{n}.tmp" when that
// is taken) and renames that over `path`. Elsewhere the temporary file is
// created under that hidden name from the start, and noted for removal by
// the crash handlers (quelt/platform/fatal_cleanup.hpp). A character device is
// written in place instead, and commit() only closes it. Errors throw
// RunnerFileError naming `path`.
class AtomicReportFile final : public OutputTarget {
 public:
  enum class Temporary { unnamed_where_possible, named };

  // Creates the temporary file, so that an unusable path fails before
  // anything is written.
  AtomicReportFile(std::string path, std::string_view variable,
                   Temporary temporary = Temporary::unnamed_where_possible);
  AtomicReportFile(const AtomicReportFile&) = delete;
  AtomicReportFile& operator=(const AtomicReportFile&) = delete;
  // Removes the temporary file unless committed.
  ~AtomicReportFile() override;

  void write(std::string_view piece) override;
  // Closes the temporary file and moves it to the path, which must then be
  // absent or a regular file.
  void commit();
  // Removes the temporary file; for runs that end without a report.
  void discard() noexcept;

 private:
  // Gives the unnamed temporary file its hidden name.
  void link_unnamed();

  std::string name_;       // as given, for the errors
  std::string path_;       // absolute where the working directory could be read
  std::string temporary_;  // the hidden name, once the file has it
  int fd_ = -1;
  bool in_place_ = false;
  bool unnamed_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  platform::RemovedAtAbnormalEnd noted_;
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
