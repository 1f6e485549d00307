// The vocabulary a run shares between its loop and its reports: the outcome
// of a finished test, the record a worker hands back, the run's tally and
// the interface every report style implements.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt::harness {

using Duration = std::chrono::nanoseconds;

// A benchmark's measurement, in nanoseconds per iteration.
struct BenchSummary {
  double median_ns = 0;
  double spread_ns = 0;             // maximum minus minimum
  std::uint64_t mb_per_second = 0;  // 0 when the benchmark processes no bytes
  double sum_ns = 0;                // the samples added up
};

struct TestOutcome {
  enum class Kind : std::uint8_t {
    Passed,
    Failed,             // failed without a message
    FailedWithMessage,  // `message` says why
    Ignored,
    Benchmarked,  // `bench` holds the measurement
    TimeLimitExceeded,
  };
  Kind kind = Kind::Passed;
  std::string message;
  BenchSummary bench;

  static TestOutcome passed() { return {Kind::Passed, {}, {}}; }
  static TestOutcome failed() { return {Kind::Failed, {}, {}}; }
  static TestOutcome failed_with_message(std::string text) {
    return {Kind::FailedWithMessage, std::move(text), {}};
  }
  static TestOutcome ignored() { return {Kind::Ignored, {}, {}}; }

  [[nodiscard]] bool is_failure() const noexcept {
    return kind == Kind::Failed || kind == Kind::FailedWithMessage ||
           kind == Kind::TimeLimitExceeded;
  }
};

// What a worker hands back to the run loop when its test has ended.
struct FinishedTest {
  std::size_t test_id = 0;  // position in the selected list, before any shuffle
  TestDescriptor descriptor;
  TestOutcome outcome;
  std::optional<Duration> run_time;  // only when run times are measured
  std::string captured_output;       // empty when nothing was captured
};

struct TallyEntry {
  TestDescriptor descriptor;
  std::string output;
};

struct BenchMetric {
  std::string name;
  double median_ns = 0;
  double spread_ns = 0;
};

// The run's counters and lists, owned by the run loop and read by reports.
struct RunTally {
  std::size_t total = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::vector<TallyEntry> failures;
  std::vector<TallyEntry> time_limit_failures;
  std::vector<TallyEntry> successes;
  std::vector<TallyEntry> ignores;
  std::vector<BenchMetric> metrics;
  std::optional<Duration> run_time;

  // Counts one result, after the report has seen it.
  void record(const FinishedTest& finished);
  // The same, taking over the captured output instead of copying it.
  void record(FinishedTest&& finished);
};

// Run-time limits of one test kind: the warn limit colours a reported run
// time, the critical limit also fails a test under ensure-time.
struct TimeLimits {
  Duration warn;
  Duration critical;
  friend bool operator==(const TimeLimits&, const TimeLimits&) = default;
};

// Present in the settings when run times are reported or enforced.
struct TimeSettings {
  bool ensure_time = false;  // a test at or over its critical limit fails
  TimeLimits unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeLimits integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  TimeLimits documentation{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

  // The limits of `kind`; Unknown has fixed limits of 60 s and 120 s.
  [[nodiscard]] TimeLimits limits_for(TestKind kind) const noexcept;
};

// The time settings of a run that reports or enforces run times: the
// defaults, changed per kind by QUELT_TEST_TIME_UNIT,
// QUELT_TEST_TIME_INTEGRATION and QUELT_TEST_TIME_DOCTEST ("warn,critical"
// in milliseconds), read in that order. A malformed value panics (on the
// main thread, before any test runs).
TimeSettings read_time_settings(bool ensure_time, const EnvironmentReader& environment);

// What list mode counted over the listed entries.
struct ListCounts {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
};

// Every report style. Operations run on the main thread only; a run calls
// them in the order run_started; per test: test_started, at most one test_running_long,
// test_finished; run_finished. A failed write throws std::system_error, which
// ends the run.
class ReportFormatter {
 public:
  virtual ~ReportFormatter() = default;
  virtual void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void test_started(const TestDescriptor& test) = 0;
  virtual void test_running_long(const TestDescriptor& test) = 0;
  // `tally` is as it stood before this result is counted.
  virtual void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                             const std::optional<Duration>& run_time,
                             std::string_view captured_output, const RunTally& tally) = 0;
  // Writes the closing part; true exactly when no test failed.
  [[nodiscard]] virtual bool run_finished(const RunTally& tally) = 0;
  // An outside stop signal, named by `signal_name` ("SIGTERM"), ended the
  // run early: `tally` holds what finished, `still_running` the tests that
  // were abandoned while running. Instead of run_finished, the report closes
  // what it has open so that it stays whole. By default nothing is written.
  virtual void run_interrupted(const RunTally& /*tally*/,
                               std::span<const TestDescriptor> /*still_running*/,
                               std::string_view /*signal_name*/) {}

  // List mode: the listing starts, one entry is listed ("test" or
  // "benchmark"), the listing ends.
  virtual void discovery_started() = 0;
  virtual void test_discovered(const TestDescriptor& test, std::string_view kind_word) = 0;
  virtual void discovery_finished(const ListCounts& counts) = 0;
};

// The events of a run, in the order a run produces them: FilteredOut and
// RunStarted once, then per test TestStarted, at most one TestRunningLong
// and TestFinished.
struct FilteredOut {
  std::size_t count = 0;  // registered entries that selection removed
};
struct RunStarted {
  std::size_t test_count = 0;  // tests and benchmarks that will be reported
  std::optional<std::uint64_t> shuffle_seed;
};
struct TestStarted {
  TestDescriptor test;
};
struct TestRunningLong {
  TestDescriptor test;
};
struct TestFinished {
  FinishedTest finished;
};
using RunEvent = std::variant<FilteredOut, RunStarted, TestStarted, TestRunningLong, TestFinished>;

// Hands one event to the report and counts it: FilteredOut and RunStarted
// set their counts, TestFinished is counted after the formatter has seen
// the tally as it stood before. Formatter errors propagate.
void dispatch(const RunEvent& event, ReportFormatter& formatter, RunTally& tally);
// The same; a finished test's captured output moves into the tally.
void dispatch(RunEvent&& event, ReportFormatter& formatter, RunTally& tally);

}  // namespace quelt::harness
