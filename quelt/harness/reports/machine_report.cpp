/*
 * Turns run and discovery events into JSON lines on the output target that the formatter owns. A
 * method takes a line from new_line(), chains its members on and ends it with finish(), while a
 * benchmark result is built as a whole string by bench_line() and written in one call. No event
 * leaves state behind for the next one: totals come from the tally or the counts handed to the
 * closing event, so the lines stand in the order of the calls.
 */
#include "quelt/harness/reports/machine_report.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "quelt/harness/internal/json.hpp"

namespace quelt::harness {
namespace {

using internal::JsonLine;

// Failures with and without a message and the time limit share "failed"; test_finished() tells
// them apart afterwards through "message" and "reason". A kind without a case here would also be
// reported as "failed".
std::string_view result_event(TestOutcome::Kind kind) {
  switch (kind) {
    case TestOutcome::Kind::Passed:
      return "ok";
    case TestOutcome::Kind::Ignored:
      return "ignored";
    case TestOutcome::Kind::Failed:
    case TestOutcome::Kind::FailedWithMessage:
    case TestOutcome::Kind::TimeLimitExceeded:
    case TestOutcome::Kind::Benchmarked:  // has a line of its own
      break;
  }
  return "failed";
}

// This line has no sink, so finish() returns the collected text, and test_finished() hands it to
// the output itself.
std::string bench_line(const TestDescriptor& test, const BenchSummary& bench) {
  JsonLine line;
  line.text("type", "bench")
      .text("name", test.name)
      .number("median", bench.median_ns)
      .number("deviation", bench.spread_ns);
  // A throughput of 0 leaves the member out, so readers must accept a bench line without it.
  if (bench.mb_per_second != 0) {
    line.count("mib_per_second", bench.mb_per_second);
  }
  return line.finish();
}

}  // namespace

JsonFormatter::JsonFormatter(std::unique_ptr<OutputTarget> out, JsonOptions options)
    : out_(std::move(out)), options_(options) {
  if (!out_) {
    throw std::invalid_argument("JsonFormatter needs an output target");
  }
}

// A line handed to the output as it grows: one write unless it carries a
// long text (a test's captured output), which then goes out in pieces.
internal::JsonLine JsonFormatter::new_line() {
  // The lambda keeps `this`, so a line must not outlive the formatter; the methods below finish
  // theirs before they return.
  return JsonLine([this](std::string_view piece) { out_->write(piece); });
}

void JsonFormatter::run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  JsonLine line = new_line();
  line.text("type", "suite").text("event", "started").count("test_count", test_count);
  // The test is on the optional, not on the value: a seed of 0 is still written.
  if (shuffle_seed) {
    line.count("shuffle_seed", *shuffle_seed);
  }
  (void)line.finish();
}

void JsonFormatter::test_started(const TestDescriptor& test) {
  (void)new_line().text("type", "test").text("event", "started").text("name", test.name).finish();
}

void JsonFormatter::test_running_long(const TestDescriptor& test) {
  (void)new_line().text("type", "test").text("event", "timeout").text("name", test.name).finish();
}

void JsonFormatter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                  const std::optional<Duration>& run_time,
                                  std::string_view captured_output, const RunTally& /*tally*/) {
  // Returns before the members below, so a benchmark's captured output and run time do not reach
  // the stream.
  if (outcome.kind == TestOutcome::Kind::Benchmarked) {
    out_->write(bench_line(test, outcome.bench));
    return;
  }
  JsonLine line = new_line();
  line.text("type", "test").text("name", test.name).text("event", result_event(outcome.kind));
  if (run_time) {
    line.number("exec_time", internal::duration_seconds(*run_time));
  }
  // With the default options a passed test that printed "x" gets no "stdout", while a failed or
  // ignored one gets "stdout" with "x". Empty output leaves the member out for each kind.
  if (!captured_output.empty() &&
      (options_.show_output || outcome.kind != TestOutcome::Kind::Passed)) {
    line.text("stdout", captured_output);
  }
  // The two sources exclude each other by kind, so a line holds at most one "message": the
  // outcome's for a failure, the descriptor's for an ignored test.
  if (outcome.kind == TestOutcome::Kind::FailedWithMessage) {
    line.text("message", outcome.message);
  } else if (outcome.kind == TestOutcome::Kind::Ignored && test.ignore_message) {
    line.text("message", *test.ignore_message);
  }
  if (outcome.kind == TestOutcome::Kind::TimeLimitExceeded) {
    line.text("reason", "time limit exceeded");
  }
  (void)line.finish();
}

// The "event" word and the returned value both rest on the failed count alone, so they cannot
// disagree; a run with no tests at all counts as "ok".
bool JsonFormatter::run_finished(const RunTally& tally) {
  // The run loop sets the run time after the last test; a run without one
  // still gets the member, as 0.
  const double exec_time = tally.run_time ? internal::duration_seconds(*tally.run_time) : 0.0;
  (void)new_line()
      .text("type", "suite")
      .text("event", tally.failed == 0 ? "ok" : "failed")
      .count("passed", tally.passed)
      .count("failed", tally.failed)
      .count("ignored", tally.ignored)
      .count("measured", tally.measured)
      .count("filtered_out", tally.filtered_out)
      .number("exec_time", exec_time)
      .finish();
  return tally.failed == 0;
}

void JsonFormatter::discovery_started() {
  (void)new_line().text("type", "suite").text("event", "discovery").finish();
}

namespace {

std::string_view test_kind_word(TestKind kind) {
  switch (kind) {
    case TestKind::Unit:
      return "unit";
    case TestKind::Integration:
      return "integration";
    case TestKind::Documentation:
      return "documentation";
    case TestKind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

// The caller's word becomes "type" as it stands. A test without an ignore message still gets the
// member, as an empty text, so the set of members changes with list_test_kind alone.
void JsonFormatter::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  JsonLine line = new_line();
  line.text("type", kind_word)
      .text("event", "discovered")
      .text("name", test.name)
      .flag("ignore", test.ignore)
      .text("ignore_message", test.ignore_message.value_or(std::string_view()))
      .text("source_path", test.source_path)
      .count("start_line", test.start_line)
      .count("start_col", test.start_col)
      .count("end_line", test.end_line)
      .count("end_col", test.end_col);
  if (options_.list_test_kind) {
    line.text("test_kind", test_kind_word(test.test_kind));
  }
  (void)line.finish();
}

// The total is computed here: 5 tests and 2 benchmarks give 7. The ignored count is reported
// beside it and not added.
void JsonFormatter::discovery_finished(const ListCounts& counts) {
  (void)new_line()
      .text("type", "suite")
      .text("event", "completed")
      .count("tests", counts.tests)
      .count("benchmarks", counts.benchmarks)
      .count("total", counts.tests + counts.benchmarks)
      .count("ignored", counts.ignored)
      .finish();
}

}  // namespace quelt::harness
