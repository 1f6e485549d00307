// Running the selected tests: each on a worker thread of its own, named after
// the test, with its output captured; outcomes decided at the test boundary
// and reported through the formatter, on the calling thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelt/harness/run/events.hpp"
#include "quelt/harness/frontend/options.hpp"
#include "quelt/platform/exit_watch.hpp"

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
  // Once that patience has run out with no test of the run on a worker,
  // tests run on the run loop's thread at once, and a worker is tried again
  // only this long after the last try.
  Duration spawn_retry_interval = std::chrono::milliseconds(50);
};

// How a run ended early: by an outside stop signal (SIGTERM, SIGINT,
// SIGHUP), or by a test that called exit() or quick_exit(). The formatter's
// run_interrupted has closed the report by then. The caller completes its
// own files and then ends the process: by `signal`
// (platform::end_by_stop_signal), or with status 101 after a line naming
// the exit call and the tests that were running.
struct RunInterrupted {
  int signal = 0;                               // the stop signal, or 0
  std::optional<platform::ExitCall> exit_call;  // else the exit a test called
  std::vector<std::string> still_running;       // the tests running then
  // "SIGTERM", or "exit(0)": what the report says stopped the run.
  [[nodiscard]] std::string cause() const;
};

// What the caller does with a run that ended early while the run loop's
// own thread was running a test (no worker could be created): called there,
// or from a signal handler, after the report was closed; must not return.
using InterruptedRunEnd = std::function<void(const RunInterrupted&)>;

// Ends the process as `interrupted` asks: by its signal, or after the line
// "error: test process exited by exit(N) while running: a, b" on standard
// error with status 101. Allocates nothing.
[[noreturn]] void end_interrupted_process(const RunInterrupted& interrupted) noexcept;

// Runs `tests` (already selected, in table order) and reports every event
// through `formatter`: one after another with one thread, else up to that
// many at once, results in finish order. The thread count is the settings'
// or default_thread_count(). `filtered_out` is the number of registered tests that
// selection removed. Returns whether the run succeeded (no test failed).
// A failed write of the report throws std::system_error; nothing further is
// reported then. A stop signal during the tests, or a test's call of exit()
// or quick_exit(), throws RunInterrupted; when the run loop's thread was
// running the test itself, `end_interrupted` is called instead (when empty,
// the process ends by the signal, or with status 101).
//
// With a JSON or JUnit report, standard output carries the report alone
// while the tests run: what tests and their child processes write to
// descriptor 1 goes to the test's captured output when one test is running,
// else to standard error, and to standard error with capture off.
bool run_tests(const RunSettings& settings, const std::vector<TestDescriptor>& tests,
               std::size_t filtered_out, ReportFormatter& formatter,
               const RunTimings& timings = RunTimings{},
               const InterruptedRunEnd& end_interrupted = {});

// How a test's entry ended.
struct TestEnding {
  bool panicked = false;            // panicked, or returned a failure text
  std::optional<std::string> text;  // the payload's text, when it has one
  std::string type_name;            // the payload's type, when it has no text
};

// The outcome that `ending` gives `test` under its expectation.
TestOutcome decide_outcome(const TestDescriptor& test, const TestEnding& ending);

}  // namespace quelt::harness
