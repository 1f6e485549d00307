/*
 * Runs the selected tests one after another, normally on a fresh worker thread per test, and turns
 * the way a test ended into an outcome. The run loop announces a test, starts its worker, then
 * waits on a shared queue for the single record that this test delivers. The worker captures
 * output, catches what the test throws, applies the test's expectation and time limit, and
 * delivers. Only the run loop's thread dispatches events to the formatter and the tally, so
 * neither is locked here.
 */
#include "harness/execution.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "harness/environment.hpp"
#include "harness/internal/number.hpp"
#include "harness/selection.hpp"
#include "platform/output_capture.hpp"
#include "platform/panic.hpp"
#include "platform/thread_identity.hpp"

namespace quelt::harness {
namespace {

using Clock = std::chrono::steady_clock;

// The many-to-one queue from workers to the run loop. Shared ownership lets
// a worker deliver even after the loop has stopped listening.
class FinishedQueue {
 public:
  void deliver(FinishedTest finished) {
    {
      const std::lock_guard lock(mutex_);
      records_.push_back(std::move(finished));
    }
    // Notifying after the lock is released lets the woken receiver take the mutex without waiting
    // for this thread.
    ready_.notify_one();
  }

  FinishedTest receive() {
    std::unique_lock lock(mutex_);
    // The predicate covers a record delivered before the wait began as well as a spurious wakeup.
    // With an empty queue and no delivery to come this blocks forever, so every receive needs a
    // matching deliver.
    ready_.wait(lock, [&] { return !records_.empty(); });
    FinishedTest finished = std::move(records_.front());
    records_.pop_front();
    return finished;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FinishedTest> records_;
};

platform::SourcePosition test_position(const TestDescriptor& test) {
  return {test.source_path, static_cast<std::uint32_t>(test.start_line),
          static_cast<std::uint32_t>(test.start_col)};
}

// Runs one test's entry on the calling thread and delivers its record.
void run_test_body(std::size_t test_id, const TestDescriptor& test, bool no_capture,
                   const std::optional<TimeSettings>& time_settings, FinishedQueue& queue) {
  auto buffer = std::make_shared<platform::CaptureBuffer>();
  TestEnding ending;
  std::optional<Duration> run_time;
  {
    // The catch block below lies inside this scope too, so a panic is reported while capture is
    // still in place. With no_capture the buffer is never handed over, and the record takes the
    // contents of an unused buffer.
    const platform::CaptureScope capture(no_capture ? nullptr : buffer);
    const std::optional<Clock::time_point> start =
        time_settings ? std::optional(Clock::now()) : std::nullopt;
    try {
      // The callable returns nothing, so the entry's result travels out through this variable,
      // which the lambda captures by reference.
      TestResult result = TestResult::success();
      // This loop runs test functions only; a benchmark entry fails here
      // (std::bad_variant_access) until the bencher runs them.
      auto call = [&] { result = std::get<TestEntry>(test.run)(); };
      platform::run_with_short_backtrace(call);
      // A returned failure counts as a panic carrying the failure text, so it can also satisfy a
      // test that expects a panic.
      if (!result.succeeded()) {
        ending.panicked = true;
        ending.text = result.failure_text();
      }
    } catch (...) {
      const platform::ExceptionDescription description =
          platform::report_escaped_exception(std::current_exception(), test_position(test));
      ending.panicked = true;
      // Without text the optional stays empty, which decide_outcome tells apart from an empty
      // message and reports by type name.
      if (description.has_text) {
        ending.text = description.text;
      }
      ending.type_name = description.type_name;
    }
    if (start) {
      run_time = std::chrono::duration_cast<Duration>(Clock::now() - *start);
    }
  }
  TestOutcome outcome = decide_outcome(test, ending);
  // Only a pass can turn into a time limit failure; a test that already failed keeps its own
  // reason. The limit is inclusive: with critical at 100 ms, a run of exactly 100 ms exceeds it.
  if (outcome.kind == TestOutcome::Kind::Passed && time_settings && time_settings->ensure_time &&
      run_time && *run_time >= time_settings->limits_for(test.test_kind).critical) {
    outcome = TestOutcome{TestOutcome::Kind::TimeLimitExceeded, {}, {}};
  }
  // Delivery comes last because it lets the run loop go on, and the buffer is read only after the
  // capture scope has closed.
  queue.deliver(FinishedTest{test_id, test, std::move(outcome), run_time, buffer->contents()});
}

// The text in double quotes, with backslash, double quote, tab, carriage
// return, line feed and NUL escaped, and other control characters written
// as \u{hex}.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

[[noreturn]] void spawn_failed(int error) {
  platform::panic("failed to spawn thread to run test: " + std::string(std::strerror(error)) +
                      " (os error " + std::to_string(error) + ")",
                  platform::SourcePosition{"harness/execution"});
}

// Read once per process, at the first test that needs a thread.
std::size_t test_stack_size() {
  static const std::size_t size =
      test_stack_size_from(read_text_variable(process_environment(), variables::min_stack));
  return size;
}

}  // namespace

std::size_t test_stack_size_from(const std::optional<std::string>& setting) {
  if (setting) {
    const internal::DecimalNumber parsed = internal::parse_decimal_u64(*setting);
    // The range check matters where size_t is narrower than 64 bits: 4294967296 cast to 32 bits
    // would become 0, so the default applies there instead.
    if (parsed.value && *parsed.value <= std::numeric_limits<std::size_t>::max()) {
      return static_cast<std::size_t>(*parsed.value);
    }
  }
  return default_test_stack_size;
}

TestOutcome decide_outcome(const TestDescriptor& test, const TestEnding& ending) {
  if (std::holds_alternative<ExpectNoPanic>(test.should_panic)) {
    return ending.panicked ? TestOutcome::failed() : TestOutcome::passed();
  }
  if (!ending.panicked) {
    std::string message = "test did not panic as expected";
    if (!test.source_path.empty()) {
      message += " at " + std::string(test.source_path) + ":" + std::to_string(test.start_line) +
                 ":" + std::to_string(test.start_col);
    }
    return TestOutcome::failed_with_message(std::move(message));
  }
  // Only this expectation looks at the payload; one that accepts any panic falls through to the
  // final pass.
  if (const auto* containing = std::get_if<ExpectPanicContaining>(&test.should_panic)) {
    if (!ending.text) {
      return TestOutcome::failed_with_message(
          "expected panic with string value,\n found non-string value: `" + ending.type_name +
          "`\n     expected substring: " + quoted(containing->expected));
    }
    // The match is a case-sensitive substring search: "index" is found in "bad index 3". An empty
    // expected substring matches any text, yet a payload without text has already failed above.
    if (ending.text->find(containing->expected) == std::string::npos) {
      return TestOutcome::failed_with_message(
          "panic did not contain expected string\n      panic message: " + quoted(*ending.text) +
          "\n expected substring: " + quoted(containing->expected));
    }
  }
  return TestOutcome::passed();
}

bool run_tests(const RunSettings& settings, const std::vector<TestDescriptor>& tests,
               std::size_t filtered_out, ReportFormatter& formatter) {
  const Clock::time_point start = Clock::now();
  RunTally tally;
  dispatch(FilteredOut{filtered_out}, formatter, tally);
  const std::optional<std::uint64_t> seed = choose_shuffle_seed(settings);
  dispatch(RunStarted{tests.size(), seed}, formatter, tally);

  // Test ids are positions in the selected order, before any shuffle.
  std::vector<std::size_t> order(tests.size());
  for (std::size_t id = 0; id < tests.size(); ++id) {
    order[id] = id;
  }
  // With three tests a shuffle might give 2, 0, 1: tests[2] then runs first and is still reported
  // under id 2.
  if (seed) {
    order = shuffled_positions(*seed, tests);
  }

  // What tests print goes to their own buffers while the run lasts; the
  // report itself is written straight to the descriptor and never captured.
  std::optional<platform::StandardStreamCapture> redirect;
  if (!settings.no_capture) {
    // The redirection object lives until this function leaves, by return or by exception, so
    // formatter.run_finished is still called with it in place.
    redirect.emplace();
  }

  const auto queue = std::make_shared<FinishedQueue>();
  for (const std::size_t id : order) {
    const TestDescriptor& test = tests[id];
    dispatch(TestStarted{test}, formatter, tally);
    std::optional<platform::Thread> worker;
    // Tests that do not run also send a record through the queue, so the receive below has one to
    // take on this path as well.
    if (test.ignore || !settings.run_tests) {
      queue->deliver(FinishedTest{id, test, TestOutcome::ignored(), std::nullopt, {}});
    } else {
      // The closure holds its own copy of the descriptor and a share of the queue, so the worker
      // does not depend on the loop's locals.
      platform::SpawnResult spawned =
          platform::spawn_thread({std::string(test.name), test_stack_size()},
                                 [id, test, queue, no_capture = settings.no_capture,
                                  time_settings = settings.time_settings] {
                                   run_test_body(id, test, no_capture, time_settings, *queue);
                                 });
      worker = std::move(spawned.thread);
      if (!worker) {
        // Out of threads for now: the test runs here instead.
        if (spawned.error != EAGAIN) {
          spawn_failed(spawned.error);
        }
        // Reached only on EAGAIN, since spawn_failed does not return. The record is already queued
        // when receive is called, and worker stays empty, so nothing is joined.
        run_test_body(id, test, settings.no_capture, settings.time_settings, *queue);
      }
    }
    // Only one test is in flight at a time, so the next record belongs to this test.
    FinishedTest finished = queue->receive();
    // The join must stay ahead of the check for a pass: short-circuiting would otherwise skip
    // joining the worker of a failed test. A worker can still panic after delivering its record,
    // and that overturns a pass only.
    if (worker && worker->join().panicked && finished.outcome.kind == TestOutcome::Kind::Passed) {
      finished.outcome = TestOutcome::failed_with_message("panicked after reporting success");
    }
    dispatch(TestFinished{std::move(finished)}, formatter, tally);
  }

  // The run time has to be in the tally before run_finished receives it.
  tally.run_time = std::chrono::duration_cast<Duration>(Clock::now() - start);
  return formatter.run_finished(tally);
}

}  // namespace quelt::harness
