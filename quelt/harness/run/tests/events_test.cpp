/*
 * Tests how run events change a tally and reach a formatter. The first test feeds six finished
 * tests straight into RunTally::record and checks the counters and lists. The second sends events
 * through dispatch to a formatter that keeps its calls as text, so that their order and the tally
 * seen at each finish can be compared. The last checks which time limits TimeSettings gives for a
 * test kind.
 */
#include "quelt/harness/run/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::harness {
namespace {

// Records what the run reported and what the tally said at that moment.
class RecordingFormatter final : public ReportFormatter {
 public:
  void run_started(std::size_t count, std::optional<std::uint64_t> seed) override {
    calls.push_back("run_started " + std::to_string(count) + " " +
                    (seed ? std::to_string(*seed) : "-"));
  }
  void test_started(const TestDescriptor& test) override {
    calls.push_back("test_started " + std::string(test.name));
  }
  void test_running_long(const TestDescriptor& test) override {
    calls.push_back("test_running_long " + std::string(test.name));
  }
  void test_finished(const TestDescriptor& test, const TestOutcome&, const std::optional<Duration>&,
                     std::string_view, const RunTally& tally) override {
    // The count is copied into the text during the call; reading the tally after the run would
    // show the final number for both tests.
    calls.push_back("test_finished " + std::string(test.name) +
                    " seen passed=" + std::to_string(tally.passed));
  }
  bool run_finished(const RunTally& tally) override { return tally.failed == 0; }
  void discovery_started() override {}
  void test_discovered(const TestDescriptor&, std::string_view) override {}
  void discovery_finished(const ListCounts&) override {}

  std::vector<std::string> calls;
};

TestDescriptor named(std::string_view name) {
  TestDescriptor test;
  test.name = name;
  return test;
}

TEST(RunTally, CountsEachOutcomeIntoItsList) {
  RunTally tally;
  const auto record = [&](std::string_view name, TestOutcome outcome, std::string output) {
    tally.record(FinishedTest{0, named(name), std::move(outcome), std::nullopt, std::move(output)});
  };
  record("a", TestOutcome::passed(), "out");
  record("b", TestOutcome::failed(), "");
  record("c", TestOutcome::failed_with_message("expected text"), "partial");
  record("d", TestOutcome::ignored(), "");
  // Counts as a failure but goes to a list of its own: b, c and e make failed 3, while failures
  // holds just b and c.
  record("e", TestOutcome{TestOutcome::Kind::TimeLimitExceeded, {}, {}}, "slow");
  record("f", TestOutcome{TestOutcome::Kind::Benchmarked, {}, {10.5, 2, 0}}, "");
  EXPECT_EQ(tally.passed, 1U);
  EXPECT_EQ(tally.failed, 3U);
  EXPECT_EQ(tally.ignored, 1U);
  EXPECT_EQ(tally.measured, 1U);
  // ASSERT rather than EXPECT, because with a shorter list failures[1] below would read past the
  // end.
  ASSERT_EQ(tally.failures.size(), 2U);
  // The message is glued to the output, with no line break in between.
  EXPECT_EQ(tally.failures[1].output, "partialnote: expected text");
  EXPECT_EQ(tally.time_limit_failures.at(0).descriptor.name, "e");
  EXPECT_EQ(tally.successes.at(0).output, "out");
  ASSERT_EQ(tally.metrics.size(), 1U);
  EXPECT_EQ(tally.metrics[0].name, "f");
  EXPECT_EQ(tally.metrics[0].median_ns, 10.5);
}

TEST(Dispatch, FormatterSeesTheTallyBeforeTheResultIsCounted) {
  RecordingFormatter formatter;
  RunTally tally;
  // Raises filtered_out without any formatter call, so the expected list begins with run_started.
  dispatch(FilteredOut{3}, formatter, tally);
  dispatch(RunStarted{2, 7}, formatter, tally);
  dispatch(TestStarted{named("a")}, formatter, tally);
  dispatch(TestRunningLong{named("a")}, formatter, tally);
  dispatch(TestFinished{{0, named("a"), TestOutcome::passed(), std::nullopt, ""}}, formatter,
           tally);
  // By now a has been counted, so the call for b sees passed=1; b itself is added after its call,
  // which gives 2 at the end.
  dispatch(TestFinished{{1, named("b"), TestOutcome::passed(), std::nullopt, ""}}, formatter,
           tally);
  EXPECT_EQ(
      formatter.calls,
      (std::vector<std::string>{"run_started 2 7", "test_started a", "test_running_long a",
                                "test_finished a seen passed=0", "test_finished b seen passed=1"}));
  EXPECT_EQ(tally.filtered_out, 3U);
  EXPECT_EQ(tally.total, 2U);
  EXPECT_EQ(tally.passed, 2U);
}

TEST(TimeSettings, UnknownKindKeepsItsFixedLimits) {
  TimeSettings settings;
  // Replacing the Unit pair must not spill over to the other kinds, which are checked against
  // their defaults below.
  settings.unit = {std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
  EXPECT_EQ(settings.limits_for(TestKind::Unit), settings.unit);
  EXPECT_EQ(settings.limits_for(TestKind::Integration),
            (TimeLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)}));
  EXPECT_EQ(settings.limits_for(TestKind::Unknown),
            (TimeLimits{std::chrono::seconds(60), std::chrono::seconds(120)}));
}

}  // namespace
}  // namespace quelt::harness
