// The console report: the pretty formatter (one line per test), the terse
// formatter (one character per test) and the output target they write
// through.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "quelt/harness/run/events.hpp"
#include "quelt/platform/terminal_capabilities.hpp"

namespace quelt::harness {

// Terminal colour indices, as a terminal's "setaf" capability takes them.
enum class Colour : unsigned { Red = 1, Green = 2, Yellow = 3, Cyan = 6 };

// Where a report goes. Every piece is written at once (nothing is buffered
// across pieces); a failed write throws std::system_error.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  virtual void write(std::string_view piece) = 0;
  // A piece in a foreground colour; plain on a target that has no colours.
  virtual void write_coloured(std::string_view piece, Colour /*colour*/) { write(piece); }
};

// Standard output, written through its descriptor.
class StdoutTarget : public OutputTarget {
 public:
  void write(std::string_view piece) override;
};

// While platform::HeldReport holds (the run loop sets it between two
// waits), what a StdoutTarget writes is kept and goes out at
// release_held_report(), in one write. Ends the hold; throws
// std::system_error as StdoutTarget::write does.
void release_held_report();

// Gathers the pieces written to it and hands them to `inner` in large
// pieces: when `limit` bytes are waiting, before a coloured piece, and at
// flush(). For output that is produced all at once, such as a listing,
// where one system call per line would cost more than the listing itself.
class BufferedTarget final : public OutputTarget {
 public:
  explicit BufferedTarget(std::unique_ptr<OutputTarget> inner, std::size_t limit = 64 * 1024)
      : inner_(std::move(inner)), limit_(limit) {}
  void write(std::string_view piece) override;
  void write_coloured(std::string_view piece, Colour colour) override;
  // Hands what is waiting to the inner target; throws as it does.
  void flush();

 private:
  std::unique_ptr<OutputTarget> inner_;
  std::size_t limit_;
  std::string waiting_;
};

// Standard output of a terminal whose description was found: a coloured
// piece is written after the colour's "setaf" sequence and followed by the
// reset sequence, in one write. A capability that cannot be expanded throws
// std::system_error in terminal_capability_category().
class TerminalTarget final : public StdoutTarget {
 public:
  explicit TerminalTarget(platform::TerminalColours colours) : colours_(std::move(colours)) {}
  void write_coloured(std::string_view piece, Colour colour) override;

 private:
  platform::TerminalColours colours_;
};

// The category of the error of a terminal capability that cannot be
// expanded.
const std::error_category& terminal_capability_category() noexcept;

// The output target of a console report: a terminal target with the colours
// of the description that `TERM` names in the terminfo database (or that
// MSYSCON provides), looked up at the first coloured piece; without such a
// description coloured pieces are written plain.
std::unique_ptr<OutputTarget> console_output_target(
    const platform::TerminfoEnvironment& environment);

// An I/O error of a run's log file; `action` names what failed, with the
// file ("failed to write to log file 'run.log'").
class LogFileError : public std::system_error {
 public:
  LogFileError(std::error_code error, std::string action)
      : std::system_error(error, action), action_(std::move(action)) {}
  LogFileError(int error, std::string action)
      : LogFileError(std::error_code(error, std::generic_category()), std::move(action)) {}
  [[nodiscard]] const std::string& action() const noexcept { return action_; }

 private:
  std::string action_;
};

// The log file of a run or a listing: created (or truncated) when opened,
// with permission bits 0666 before the umask; every write goes straight to
// the file, through the descriptor opened here, so that a later change of
// the working directory changes nothing. Symbolic links are followed (a
// dangling one creates its target), and a character device is written in
// place; any other file that is not a regular file is refused ("--logfile
// names 'x'", internal/output_file.hpp). Errors throw LogFileError.
class LogFile {
 public:
  explicit LogFile(std::string path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  void write(std::string_view text);

 private:
  std::string path_;
  int fd_ = -1;
};

// The log line of one result: "{result text} {name}", the run time as
// " <{seconds}s>" when the test was timed, and a line feed.
std::string log_entry(const TestDescriptor& test, const TestOutcome& outcome,
                      const std::optional<Duration>& run_time);

// Stands in front of a run's formatter and writes each result's log entry
// before the formatter reports the result; everything else passes through.
class LoggingFormatter final : public ReportFormatter {
 public:
  LoggingFormatter(ReportFormatter& inner, LogFile& log) : inner_(inner), log_(log) {}

  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    inner_.run_started(test_count, shuffle_seed);
  }
  void test_started(const TestDescriptor& test) override { inner_.test_started(test); }
  void test_running_long(const TestDescriptor& test) override { inner_.test_running_long(test); }
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>& run_time, std::string_view captured_output,
                     const RunTally& tally) override {
    log_.write(log_entry(test, outcome, run_time));
    inner_.test_finished(test, outcome, run_time, captured_output, tally);
  }
  [[nodiscard]] bool run_finished(const RunTally& tally) override {
    return inner_.run_finished(tally);
  }
  void run_interrupted(const RunTally& tally, std::span<const TestDescriptor> still_running,
                       std::string_view signal_name) override {
    inner_.run_interrupted(tally, still_running, signal_name);
  }
  void discovery_started() override { inner_.discovery_started(); }
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override {
    inner_.test_discovered(test, kind_word);
  }
  void discovery_finished(const ListCounts& counts) override { inner_.discovery_finished(counts); }

 private:
  ReportFormatter& inner_;
  LogFile& log_;
};

struct ConsoleOptions {
  bool use_colour = false;                    // coloured pieces are written in colour
  bool multithreaded = false;                 // the run uses more than one thread
  bool show_output = false;                   // list the output of passing tests too
  std::optional<TimeSettings> time_settings;  // present: show run times
  std::size_t name_width = 0;                 // names of measured benchmarks are padded to it
};

class PrettyFormatter final : public ReportFormatter {
 public:
  PrettyFormatter(std::unique_ptr<OutputTarget> out, ConsoleOptions options);

  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_running_long(const TestDescriptor& test) override;
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>& run_time, std::string_view captured_output,
                     const RunTally& tally) override;
  [[nodiscard]] bool run_finished(const RunTally& tally) override;
  // Ends the report's open line (a test's in a one-thread run, or the
  // progress line), so that the report ends with a whole line.
  void run_interrupted(const RunTally& tally, std::span<const TestDescriptor> still_running,
                       std::string_view signal_name) override;
  void discovery_started() override;
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  void discovery_finished(const ListCounts& counts) override;

 private:
  void coloured(std::string_view piece, Colour colour);

  std::unique_ptr<OutputTarget> out_;
  ConsoleOptions options_;
  bool line_open_ = false;  // a test's line was started and not yet ended
};

class TerseFormatter final : public ReportFormatter {
 public:
  TerseFormatter(std::unique_ptr<OutputTarget> out, ConsoleOptions options);

  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_running_long(const TestDescriptor& test) override;
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>& run_time, std::string_view captured_output,
                     const RunTally& tally) override;
  [[nodiscard]] bool run_finished(const RunTally& tally) override;
  // Ends the report's open line (a test's in a one-thread run, or the
  // progress line), so that the report ends with a whole line.
  void run_interrupted(const RunTally& tally, std::span<const TestDescriptor> still_running,
                       std::string_view signal_name) override;
  void discovery_started() override;
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  void discovery_finished(const ListCounts& counts) override;

 private:
  void progress_step();
  void end_progress_line();
  void coloured(std::string_view piece, Colour colour);

  std::unique_ptr<OutputTarget> out_;
  ConsoleOptions options_;
  std::uint64_t test_count_ = 0;       // results shown so far, benchmarks not counted
  std::uint64_t progress_column_ = 0;  // progress characters on the current line
  std::uint64_t total_ = 0;            // as announced by run_started
};

// "test {name} ... " or "test {name} - {mode} ... ", the name padded to
// `name_width` when the test is a benchmark that is measured.
std::string test_name_text(const TestDescriptor& test, std::size_t name_width = 0);

// "{median} ns/iter (+/- {spread})" with the median right-aligned in 14
// characters, and " = {n} MB/s" when the benchmark has a throughput.
std::string benchmark_samples_text(const BenchSummary& summary);

// A non-negative value with thousands separators and two decimals, e.g.
// 1234567 -> "1,234,567.00"; a negative value counts as 0.
std::string thousands_separated(double value);

}  // namespace quelt::harness
