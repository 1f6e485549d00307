// A failed QUELT_ASSERT form fails its test even when code under test
// catches its panic; a check that expects the panic (QUELT_ASSERT_PANICS)
// and a test that expects one (quelt::should_panic) still pass. Each case
// runs as a test of its own through the run loop, which decides outcomes.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/harness/run/execution.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/test.hpp"

namespace quelt::harness {
namespace {

// The outcome of each finished test, by name.
class Outcomes final : public ReportFormatter {
 public:
  void run_started(std::size_t, std::optional<std::uint64_t>) override {}
  void test_started(const TestDescriptor&) override {}
  void test_running_long(const TestDescriptor&) override {}
  void test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                     const std::optional<Duration>&, std::string_view, const RunTally&) override {
    kinds.emplace_back(std::string(test.name), outcome.kind);
  }
  bool run_finished(const RunTally& tally) override { return tally.failed == 0; }
  void discovery_started() override {}
  void test_discovered(const TestDescriptor&, std::string_view) override {}
  void discovery_finished(const ListCounts&) override {}

  std::vector<std::pair<std::string, TestOutcome::Kind>> kinds;
};

void swallow(void (*body)()) {
  try {
    body();
  } catch (...) {
    // Code under test that keeps every exception to itself.
  }
}

void swallows_an_assertion() {
  swallow([] { QUELT_ASSERT_EQ(1, 2); });
}
void swallows_an_exception_check() {
  swallow([] { QUELT_ASSERT_THROWS((void)0); });
}
void swallows_then_skips() {
  swallow([] { QUELT_ASSERT(false); });
  quelt::skip("later");
}
void swallows_on_a_thread() {
  quelt::spawn([] { swallow([] { QUELT_ASSERT_FALSE(true); }); }).join();
}
void checks_a_threads_failure() {
  quelt::JoinHandle worker = quelt::spawn([] { QUELT_ASSERT_FALSE(true); });
  QUELT_ASSERT(worker.join_and_check());
}
void swallows_a_plain_panic() {
  swallow([] { quelt::panic("caught on purpose"); });
}
void expects_a_failed_assertion() { QUELT_ASSERT_PANICS(QUELT_ASSERT_EQ(1, 2), "left: 1"); }
void expects_a_failed_assertion_on_a_thread() {
  quelt::JoinHandle worker = quelt::spawn([] { QUELT_ASSERT_CONTAINS("abc", "x"); });
  QUELT_EXPECT_PANICS(worker.join());
}
void expects_a_failed_check_to_be_swallowed() {
  QUELT_ASSERT_PANICS(swallows_an_assertion(), "never");
}
void ends_by_its_assertion() { QUELT_ASSERT_NE(1, 1); }
void swallows_and_returns() { swallows_an_assertion(); }
void swallows_and_panics() {
  swallows_an_assertion();
  quelt::panic("second");
}
void skips() { quelt::skip("later"); }

TestDescriptor test(std::string_view name, TestEntry entry,
                    ShouldPanic should_panic = ExpectNoPanic{}) {
  TestDescriptor descriptor;
  descriptor.name = name;
  descriptor.run = entry;
  descriptor.should_panic = should_panic;
  return descriptor;
}

TEST(SwallowedChecks, AFailedFatalCheckFailsItsTestUnlessExpected) {
  using Kind = TestOutcome::Kind;
  struct Case {
    TestDescriptor test;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {test("swallowed", test_entry<swallows_an_assertion>), Kind::Failed},
      {test("swallowed exception check", test_entry<swallows_an_exception_check>), Kind::Failed},
      // The skip does not hide it.
      {test("swallowed, then skipped", test_entry<swallows_then_skips>), Kind::Failed},
      {test("swallowed on a thread", test_entry<swallows_on_a_thread>), Kind::Failed},
      // A check's panic that ended a thread is that thread's panic, which
      // its join reports: the test may look at it.
      {test("a thread's failure checked", test_entry<checks_a_threads_failure>), Kind::Passed},
      // A panic of its own is no check.
      {test("plain panic swallowed", test_entry<swallows_a_plain_panic>), Kind::Passed},
      {test("skipped", test_entry<skips>), Kind::Ignored},
      {test("expected by a check", test_entry<expects_a_failed_assertion>), Kind::Passed},
      {test("expected on a thread", test_entry<expects_a_failed_assertion_on_a_thread>),
       Kind::Passed},
      // The statement returned: the check that expected the panic failed,
      // and so did the one whose panic was swallowed within it.
      {test("not reaching the check", test_entry<expects_a_failed_check_to_be_swallowed>),
       Kind::Failed},
      {test("should panic, ended by it", test_entry<ends_by_its_assertion>, ExpectPanic{}),
       Kind::Passed},
      {test("should panic with text", test_entry<ends_by_its_assertion>,
            ExpectPanicContaining{"left != right"}),
       Kind::Passed},
      // A panicking body keeps the outcome its panic gives it.
      {test("should panic, swallowed, then panics", test_entry<swallows_and_panics>,
            ExpectPanic{}),
       Kind::Passed},
      {test("should panic, swallowed, returns", test_entry<swallows_and_returns>, ExpectPanic{}),
       Kind::FailedWithMessage},
  };
  std::vector<TestDescriptor> tests;
  for (const Case& c : cases) {
    tests.push_back(c.test);
  }
  RunSettings settings;
  settings.test_threads = 1;
  Outcomes outcomes;
  {
    const platform::CaptureScope quiet(std::make_shared<platform::CaptureBuffer>());
    EXPECT_FALSE(run_tests(settings, tests, 0, outcomes));
  }
  ASSERT_EQ(outcomes.kinds.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes.kinds[i].first, cases[i].test.name);
    EXPECT_EQ(static_cast<int>(outcomes.kinds[i].second), static_cast<int>(cases[i].kind))
        << cases[i].test.name;
  }
}

}  // namespace
}  // namespace quelt::harness
