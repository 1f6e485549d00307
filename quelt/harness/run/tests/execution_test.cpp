/*
 * Tests the run loop and two decisions around it: the stack size read from a setting, and the
 * outcome chosen from how a test ended. Run-loop tests pass small entry functions to run_tests and
 * compare the event text that EventLog gathers. Entries and log work together through file-level
 * atomics: a callback sets a flag and a test body polling it goes on, which fixes an order that
 * would otherwise depend on scheduling. These values outlive a single test, so each test sets
 * those it needs before its run.
 */
#include "quelt/harness/run/execution.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness {
namespace {

TEST(TestStackSize, ByteCountOrDefault) {
  struct Case {
    std::optional<std::string> setting;
    std::size_t size;
  };
  // A setting counts only when the whole text is a number that fits: "8M" and " 4096" are refused
  // rather than read in part, and 99999999999999999999 is above even the 64-bit maximum of
  // 18446744073709551615. Zero is a valid value and does not fall back to the default.
  const Case cases[] = {
      {std::nullopt, default_test_stack_size},
      {"8388608", 8388608},
      {"+65536", 65536},
      {"0", 0},  // spawn_thread raises it to the system's minimum
      {"", default_test_stack_size},
      {"8M", default_test_stack_size},
      {"-1", default_test_stack_size},
      {" 4096", default_test_stack_size},
      {"99999999999999999999", default_test_stack_size},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_stack_size_from(c.setting), c.size) << c.setting.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quelt::harness

namespace quelt::harness {
namespace {

// Records the events of a run as text; a test_running_long also releases
// tests that wait for it.
std::atomic<bool> running_long_seen{false};
std::atomic<bool> second_finished{false};
std::atomic<bool> release_hanging{false};
std::atomic<int> ignored_calls{0};

class EventLog final : public ReportFormatter {
 public:
  void run_started(std::size_t count, std::optional<std::uint64_t>) override {
    events.push_back("run_started " + std::to_string(count));
  }
  void test_started(const TestDescriptor& test) override {
    events.push_back("started " + std::string(test.name));
  }
  void test_running_long(const TestDescriptor& test) override {
    events.push_back("running_long " + std::string(test.name));
    running_long_seen = true;
  }
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>&, std::string_view, const RunTally&) override {
    events.push_back("finished " + std::string(test.name) +
                     (outcome.is_failure() ? " failed" : ""));
    if (test.name == "b") {
      second_finished = true;  // releases a test that waits for b's report
    }
  }
  bool run_finished(const RunTally& tally) override {
    events.push_back("run_finished failed=" + std::to_string(tally.failed));
    return tally.failed == 0;
  }
  void discovery_started() override {}
  void test_discovered(const TestDescriptor&, std::string_view) override {}
  void discovery_finished(const ListCounts&) override {}

  std::vector<std::string> events;
};

// Polls with 1 ms sleeps and no time limit: if nobody sets the flag, the body never ends, and
// neither does a run that waits for it.
void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void waits_for_second() { wait_for(second_finished); }
void finishes_second() {}
void waits_for_running_long() { wait_for(running_long_seen); }
void sleeps_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
void fails() { platform::panic("failed on purpose", {"tests/execution", 1, 1}); }
void hangs() { wait_for(release_hanging); }
void counts_calls() { ++ignored_calls; }
void passes() {}

TestDescriptor test(std::string_view name, TestEntry entry) {
  TestDescriptor descriptor;
  descriptor.name = name;
  descriptor.run = entry;
  return descriptor;
}

RunSettings threads(std::size_t count) {
  RunSettings settings;
  settings.test_threads = count;
  return settings;
}

TEST(RunLoop, ParallelResultsComeInFinishOrder) {
  // Test a starts first but waits for the flag that EventLog sets in its finish callback for b, so
  // b is in the log before a can end. This needs two threads: run one after the other, a would
  // wait for a b that never starts.
  second_finished = false;
  EventLog log;
  const platform::CaptureScope quiet(std::make_shared<platform::CaptureBuffer>());
  EXPECT_TRUE(run_tests(
      threads(2), {test("a", test_entry<waits_for_second>), test("b", test_entry<finishes_second>)},
      0, log));
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"run_started 2", "started a", "started b", "finished b",
                                      "finished a", "run_finished failed=0"}));
}

TEST(RunLoop, RunningLongIsReportedOnceAndOnlyInParallel) {
  running_long_seen = false;
  EventLog parallel;
  // Long enough that "quick" is surely reported before its mark, while
  // "slow" waits for its own running-long report.
  const RunTimings parallel_mark{std::chrono::milliseconds(500)};
  EXPECT_TRUE(run_tests(
      threads(2),
      {test("slow", test_entry<waits_for_running_long>), test("quick", test_entry<passes>)}, 0,
      parallel, parallel_mark));
  EXPECT_EQ(std::count(parallel.events.begin(), parallel.events.end(), "running_long slow"), 1);
  EXPECT_EQ(std::count(parallel.events.begin(), parallel.events.end(), "running_long quick"), 0);
  EXPECT_EQ(parallel.events.back(), "run_finished failed=0");

  EventLog sequential;
  const RunTimings short_mark{std::chrono::milliseconds(10)};
  // The body sleeps 50 ms, five times the 10 ms mark, yet a run on one thread must give no
  // running_long entry.
  EXPECT_TRUE(run_tests(threads(1), {test("sleepy", test_entry<sleeps_briefly>)}, 0, sequential,
                        short_mark));
  EXPECT_EQ(sequential.events,
            (std::vector<std::string>{"run_started 1", "started sleepy", "finished sleepy",
                                      "run_finished failed=0"}));
}

TEST(RunLoop, IgnoredTestsAreReportedWithoutRunning) {
  ignored_calls = 0;
  // Covers both the sequential and the parallel way of running. The descriptor has a real entry,
  // so calling it by mistake would raise ignored_calls.
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    TestDescriptor skipped = test("skipped", test_entry<counts_calls>);
    skipped.ignore = true;
    EventLog log;
    EXPECT_TRUE(run_tests(threads(count), {skipped}, 0, log));
    EXPECT_EQ(log.events, (std::vector<std::string>{"run_started 1", "started skipped",
                                                    "finished skipped", "run_finished failed=0"}));
  }
  // With run_tests off the entry must not be called either, even without the ignore flag. The
  // counter is not reset in between, so the final zero covers all three runs.
  RunSettings benchmarks_only = threads(2);
  benchmarks_only.run_tests = false;
  EventLog log;
  EXPECT_TRUE(run_tests(benchmarks_only, {test("not run", test_entry<counts_calls>)}, 0, log));
  EXPECT_EQ(ignored_calls, 0);
}

TEST(RunLoop, FailFastStopsStartingTests) {
  const platform::CaptureScope quiet(std::make_shared<platform::CaptureBuffer>());
  RunSettings sequential = threads(1);
  sequential.fail_fast = true;
  EventLog log;
  EXPECT_FALSE(
      run_tests(sequential, {test("a", test_entry<fails>), test("b", test_entry<passes>)}, 0, log));
  // Test b leaves no entry, though the announced count of 2 still includes it.
  EXPECT_EQ(log.events, (std::vector<std::string>{"run_started 2", "started a", "finished a failed",
                                                  "run_finished failed=1"}));

  // In parallel the test still running is abandoned: neither waited for nor
  // reported.
  release_hanging = false;
  RunSettings parallel = threads(2);
  parallel.fail_fast = true;
  EventLog abandoned;
  // The tests hangs and fails take both threads, so never has to wait for a free one, and the
  // failure stops the run before it starts. If run_tests waited for hangs, this call would block
  // for good, since the flag is set only after it.
  EXPECT_FALSE(run_tests(parallel,
                         {test("hangs", test_entry<hangs>), test("fails", test_entry<fails>),
                          test("never", test_entry<passes>)},
                         0, abandoned));
  EXPECT_EQ(abandoned.events,
            (std::vector<std::string>{"run_started 3", "started hangs", "started fails",
                                      "finished fails failed", "run_finished failed=1"}));
  // Lets the abandoned body leave its polling loop; until then it goes on although run_tests has
  // returned.
  release_hanging = true;
}

// The CPU mask of the process, and whether a test or a thread it started
// saw another.
cpu_set_t process_cpus;
std::atomic<int> narrower_masks{0};

// Compares the calling thread's mask, which is what pid 0 selects, with the saved one. A failed
// read counts as a mismatch, so it cannot pass unnoticed.
void note_own_mask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0 || !CPU_EQUAL(&mask, &process_cpus)) {
    ++narrower_masks;
  }
}
void checks_cpu_masks() {
  note_own_mask();
  // On Linux a new thread inherits the mask of its creator, so a test body held on one CPU would
  // hand that limit on to the threads it starts.
  std::thread started(note_own_mask);
  started.join();
}

TEST(RunLoop, TestsAndTheirThreadsMayUseEveryCpuOfTheProcess) {
  // Must come before the first run, while this thread still has its full mask, as later checks
  // compare against it.
  ASSERT_EQ(sched_getaffinity(0, sizeof process_cpus, &process_cpus), 0);
  narrower_masks = 0;
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    std::vector<TestDescriptor> tests;
    // Twenty tests with two checks each, plus one on this thread after the run, make 41 checks per
    // round and 82 in all.
    for (int i = 0; i < 20; ++i) {
      tests.push_back(test("checks", test_entry<checks_cpu_masks>));
    }
    EventLog log;
    EXPECT_TRUE(run_tests(threads(count), tests, 0, log));
    // The run loop held its own thread on one CPU while it started workers,
    // and lets it go when the run ends.
    note_own_mask();
  }
  EXPECT_EQ(narrower_masks, 0);
}

}  // namespace
}  // namespace quelt::harness

namespace quelt::harness {
namespace {

TEST(DecideOutcome, FollowsTheExpectation) {
  TestDescriptor plain;
  TestDescriptor should_panic;
  should_panic.should_panic = ExpectPanic{};
  should_panic.source_path = "src/lib";
  should_panic.start_line = 12;
  should_panic.start_col = 4;
  // Has no source path, so the message for a missing panic ends without a position.
  TestDescriptor anywhere;
  anywhere.should_panic = ExpectPanic{};
  TestDescriptor containing;
  containing.should_panic = ExpectPanicContaining{"needle"};
  TestDescriptor empty_text;
  empty_text.should_panic = ExpectPanicContaining{""};

  // The endings are, in order: no panic, a panic with text, one whose text holds a tab, and one
  // whose value is not a string, so that just its type name is known.
  const TestEnding returned{};
  const TestEnding with_text{true, "a \"needle\" here", ""};
  const TestEnding other_text{true, "tab\there", ""};
  const TestEnding no_text{true, std::nullopt, "int"};
  struct Case {
    const TestDescriptor* test;
    const TestEnding* ending;
    TestOutcome::Kind kind;
    std::string message;
  };
  // Panic text is quoted in escaped form: the tab of other_text appears as a backslash and a t.
  // Every string contains the empty substring, so empty_text accepts other_text, but a non-string
  // value still fails because there is no text to search.
  const Case cases[] = {
      {&plain, &returned, TestOutcome::Kind::Passed, ""},
      {&plain, &with_text, TestOutcome::Kind::Failed, ""},
      {&should_panic, &with_text, TestOutcome::Kind::Passed, ""},
      {&should_panic, &returned, TestOutcome::Kind::FailedWithMessage,
       "test did not panic as expected at src/lib:12:4"},
      {&anywhere, &returned, TestOutcome::Kind::FailedWithMessage,
       "test did not panic as expected"},
      {&containing, &with_text, TestOutcome::Kind::Passed, ""},
      {&containing, &other_text, TestOutcome::Kind::FailedWithMessage,
       "panic did not contain expected string\n      panic message: \"tab\\there\"\n expected "
       "substring: \"needle\""},
      {&containing, &no_text, TestOutcome::Kind::FailedWithMessage,
       "expected panic with string value,\n found non-string value: `int`\n     expected "
       "substring: \"needle\""},
      {&empty_text, &other_text, TestOutcome::Kind::Passed, ""},
      {&empty_text, &no_text, TestOutcome::Kind::FailedWithMessage,
       "expected panic with string value,\n found non-string value: `int`\n     expected "
       "substring: \"\""},
  };
  for (const Case& c : cases) {
    const TestOutcome outcome = decide_outcome(*c.test, *c.ending);
    EXPECT_EQ(outcome.kind, c.kind) << c.message;
    EXPECT_EQ(outcome.message, c.message);
  }
}

}  // namespace
}  // namespace quelt::harness
