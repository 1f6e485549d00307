// Running the selected tests: each on a worker thread of its own, named after
// the test, with its output captured; outcomes decided at the test boundary
// and reported through the formatter, on the calling thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "harness/events.hpp"
#include "harness/options.hpp"

namespace quelt::harness {

// The stack size of a test's worker thread, unless QUELT_MIN_STACK holds a
// byte count (digits with an optional leading "+"), which then applies.
inline constexpr std::size_t default_test_stack_size = 2 * 1024 * 1024;

// The worker stack size that a value of QUELT_MIN_STACK (nullopt: unset)
// asks for; anything but a byte count keeps the default.
std::size_t test_stack_size_from(const std::optional<std::string>& setting);

// Whether the system refuses the worker stack size that a value of
// QUELT_MIN_STACK asks for: the text of the error line (after "error: "),
// naming the variable and its value, or nullopt. Unset or not a byte count,
// nothing is tried; otherwise a thread of that size is started and joined,
// and when it cannot be started, one of the default size. The size is
// refused when the default one starts, or when the size failed otherwise
// than by EAGAIN and the default fails differently. Otherwise (out of
// threads, or failing whatever the size) the run goes on as without it.
std::optional<std::string> refused_test_stack_size_from(const std::optional<std::string>& setting);

// refused_test_stack_size_from for QUELT_MIN_STACK, tried only when some of
// `tests` (selected, as run_tests takes them) would run on a worker under
// `settings`.
std::optional<std::string> refused_test_stack_size(const RunSettings& settings,
                                                   const std::vector<TestDescriptor>& tests);

// How long a test may run in a parallel run before it is reported as
// running long (once). A constant of the program; tests shorten it.
struct RunTimings {
  Duration running_long_after = std::chrono::seconds(60);
  // How long a test whose thread cannot be created (EAGAIN) goes on trying
  // while no other test finishes, before it runs on the run loop's thread:
  // when other tests are running, and when none is.
  Duration spawn_patience_while_running = std::chrono::seconds(1);
  Duration spawn_patience_alone = std::chrono::milliseconds(20);
};

// Thrown by run_tests when an outside stop signal (SIGTERM, SIGINT, SIGHUP)
// ended the run early, after the formatter's run_interrupted has closed the
// report. The caller completes its own files and then ends the process by
// `signal` (platform::end_by_stop_signal).
struct RunInterrupted {
  int signal = 0;
};

// Runs `tests` (already selected, in table order) and reports every event
// through `formatter`: one after another with one thread, else up to that
// many at once, results in finish order. The thread count is the settings'
// or default_thread_count(). `filtered_out` is the number of registered tests that
// selection removed. Returns whether the run succeeded (no test failed).
// A failed write of the report throws std::system_error; nothing further is
// reported then. A stop signal during the tests throws RunInterrupted.
bool run_tests(const RunSettings& settings, const std::vector<TestDescriptor>& tests,
               std::size_t filtered_out, ReportFormatter& formatter,
               const RunTimings& timings = RunTimings{});

// How a test's entry ended.
struct TestEnding {
  bool panicked = false;            // panicked, or returned a failure text
  std::optional<std::string> text;  // the payload's text, when it has one
  std::string type_name;            // the payload's type, when it has no text
};

// The outcome that `ending` gives `test` under its expectation.
TestOutcome decide_outcome(const TestDescriptor& test, const TestEnding& ending);

}  // namespace quelt::harness
