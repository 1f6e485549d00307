/*
 * Passes the events of a test run to a report formatter and keeps the tally of results. Each event
 * enters through dispatch, which updates the run-wide counts itself and leaves finished tests to
 * RunTally::record. The overloads taking a const reference copy their argument and forward to the
 * consuming ones, so a caller that keeps its event still has the captured output afterwards.
 */
#include "quelt/harness/run/events.hpp"

namespace quelt::harness {

TimeLimits TimeSettings::limits_for(TestKind kind) const noexcept {
  switch (kind) {
    case TestKind::Unit:
      return unit;
    case TestKind::Integration:
      return integration;
    case TestKind::Documentation:
      return documentation;
    case TestKind::Unknown:
      break;
  }
  // Reached for Unknown and for any value outside the enumerators: 60 and 120 seconds, whatever
  // the settings hold.
  return {std::chrono::seconds(60), std::chrono::seconds(120)};
}

void RunTally::record(const FinishedTest& finished) {
  FinishedTest copy = finished;
  record(std::move(copy));
}

// Moves the captured output into the list for the outcome, so `finished` must not be read for its
// output afterwards.
void RunTally::record(FinishedTest&& finished) {
  const auto entry = [&](std::string output) {
    return TallyEntry{finished.descriptor, std::move(output)};
  };
  switch (finished.outcome.kind) {
    case TestOutcome::Kind::Passed:
      ++passed;
      successes.push_back(entry(std::move(finished.captured_output)));
      break;
    case TestOutcome::Kind::Failed:
      ++failed;
      failures.push_back(entry(std::move(finished.captured_output)));
      break;
    case TestOutcome::Kind::FailedWithMessage: {
      ++failed;
      // The message is glued to the output: no line break is inserted.
      std::string output = std::move(finished.captured_output);
      // Output "abc" with message "boom" is stored as "abcnote: boom".
      output += "note: ";
      output += finished.outcome.message;
      failures.push_back(entry(std::move(output)));
      break;
    }
    case TestOutcome::Kind::Ignored:
      ++ignored;
      ignores.push_back(entry(std::move(finished.captured_output)));
      break;
    case TestOutcome::Kind::Benchmarked:
      // A benchmark counts as measured, not passed, and its captured output is not kept.
      ++measured;
      metrics.push_back({std::string(finished.descriptor.name), finished.outcome.bench.median_ns,
                         finished.outcome.bench.spread_ns});
      break;
    case TestOutcome::Kind::TimeLimitExceeded:
      // Counts as a failure but goes to its own list, so `failed` can exceed the size of
      // `failures`: two plain failures and one timeout give 3 and 2.
      ++failed;
      time_limit_failures.push_back(entry(std::move(finished.captured_output)));
      break;
  }
}

void dispatch(const RunEvent& event, ReportFormatter& formatter, RunTally& tally) {
  RunEvent copy = event;
  dispatch(std::move(copy), formatter, tally);
}

void dispatch(RunEvent&& event, ReportFormatter& formatter, RunTally& tally) {
  if (const auto* filtered = std::get_if<FilteredOut>(&event)) {
    // Only the tally learns of this; the formatter is not called.
    tally.filtered_out = filtered->count;
  } else if (const auto* started = std::get_if<RunStarted>(&event)) {
    tally.total = started->test_count;
    // Room for every test to pass, so that the list never has to move.
    tally.successes.reserve(started->test_count);
    formatter.run_started(started->test_count, started->shuffle_seed);
  } else if (const auto* test = std::get_if<TestStarted>(&event)) {
    formatter.test_started(test->test);
  } else if (const auto* running = std::get_if<TestRunningLong>(&event)) {
    formatter.test_running_long(running->test);
  } else if (auto* done = std::get_if<TestFinished>(&event)) {
    FinishedTest& finished = done->finished;
    // The formatter must come before record, which moves the captured output away. The tally it
    // receives therefore does not include this test yet, and if the formatter throws, the test
    // stays unrecorded.
    formatter.test_finished(finished.descriptor, finished.outcome, finished.run_time,
                            finished.captured_output, tally);
    tally.record(std::move(finished));
  }
}

}  // namespace quelt::harness
