// The console report: the pretty formatter (one line per test), the terse
// formatter (one character per test) and the output target they write
// through.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/events.hpp"

namespace quelt::harness {

// Where a report goes. Every piece is written at once (nothing is buffered
// across pieces); a failed write throws std::system_error.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  virtual void write(std::string_view piece) = 0;
};

// Standard output, written through its descriptor.
class StdoutTarget final : public OutputTarget {
 public:
  void write(std::string_view piece) override;
};

struct ConsoleOptions {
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
  void discovery_started() override;
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  void discovery_finished(const ListCounts& counts) override;

 private:
  std::unique_ptr<OutputTarget> out_;
  ConsoleOptions options_;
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
  void discovery_started() override;
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  void discovery_finished(const ListCounts& counts) override;

 private:
  void progress_step();
  void end_progress_line();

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
