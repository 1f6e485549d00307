#include "quelt/harness/run/execution.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/frontend/selection.hpp"
#include "quelt/harness/internal/number.hpp"
#include "quelt/harness/internal/quote.hpp"
#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/run/bencher.hpp"
#include "quelt/platform/crash_report.hpp"
#include "quelt/platform/exit_watch.hpp"
#include "quelt/platform/failed_checks.hpp"
#include "quelt/platform/forked_child.hpp"
#include "quelt/platform/io.hpp"
#include "quelt/platform/late_output.hpp"
#include "quelt/platform/out_of_memory.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/process_start.hpp"
#include "quelt/platform/stdout_diversion.hpp"
#include "quelt/platform/stop_signals.hpp"
#include "quelt/platform/thread_identity.hpp"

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
    ready_.notify_one();
  }

  // Waits for a record; nullopt once the run has been interrupted and no
  // record is waiting.
  std::optional<FinishedTest> receive() {
    std::unique_lock lock(mutex_);
    while (!ready_or_interrupted()) {
      ready_.wait_for(lock, signal_check_interval);
    }
    return next_ < records_.size() ? std::optional(take_front()) : std::nullopt;
  }

  // Waits until a record arrives or `deadline` passes (not at all when it
  // has passed); nullopt when the time ran out or the run was interrupted
  // first.
  std::optional<FinishedTest> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    while (!ready_or_interrupted()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        break;
      }
      ready_.wait_until(lock, std::min(deadline, now + signal_check_interval));
    }
    return next_ < records_.size() ? std::optional(take_front()) : std::nullopt;
  }

  // Whether a stop signal came from outside, or a test called exit(): the
  // run loop stops for good.
  [[nodiscard]] bool interrupted() {
    const std::lock_guard lock(mutex_);
    return note_stop_signal();
  }

  // Whether a record is waiting to be received.
  [[nodiscard]] bool has_record() {
    const std::lock_guard lock(mutex_);
    return next_ < records_.size();
  }

  // A signal handler (or a thread held in exit()) cannot wake a condition
  // variable or a join, so every wait looks for a caught stop signal or an
  // exit call at least this often.
  static constexpr std::chrono::milliseconds signal_check_interval{50};

 private:
  // The records are kept in a vector that is emptied whenever it has been
  // read to the end, so that delivering rarely allocates.
  FinishedTest take_front() {
    FinishedTest finished = std::move(records_[next_]);
    if (++next_ == records_.size()) {
      records_.clear();
      next_ = 0;
    }
    return finished;
  }

  // With the lock held.
  bool note_stop_signal() noexcept {
    if (!interrupted_ &&
        (platform::StopSignalWatch::caught() != 0 || platform::ExitWatch::called())) {
      interrupted_ = true;
    }
    return interrupted_;
  }
  bool ready_or_interrupted() noexcept { return next_ < records_.size() || note_stop_signal(); }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<FinishedTest> records_;
  std::size_t next_ = 0;  // the first record not yet received
  bool interrupted_ = false;
};

platform::SourcePosition test_position(const TestDescriptor& test) {
  return {test.source_path, static_cast<std::uint32_t>(test.start_line),
          static_cast<std::uint32_t>(test.start_col)};
}

// A text that lives until the process ends, for descriptors, which hold
// views of their texts.
std::string_view kept_for_the_process(std::string text) {
  static std::mutex mutex;
  static auto* const kept = new std::deque<std::string>();  // never freed
  const std::lock_guard lock(mutex);
  return kept->emplace_back(std::move(text));
}

// Runs one test's entry on the calling thread and delivers its record, or
// keeps it in `kept` when given (a worker delivers it at its end). What
// escapes the entry is the test's failure; an allocation failure anywhere
// else (the report of that failure included) is the harness's own.
void run_test_body(std::size_t test_id, const TestDescriptor& test, bool no_capture,
                   const std::optional<TimeSettings>& time_settings, FinishedQueue& queue,
                   std::optional<FinishedTest>* kept = nullptr) try {
  auto buffer = std::make_shared<platform::CaptureBuffer>();
  auto failed_checks = std::make_shared<platform::FailedChecks>();
  // Threads that the test starts carry its name into their overflow reports.
  const platform::CurrentTestScope working_for(test.name);
  TestEnding ending;
  std::optional<std::string> skip_reason;  // quelt::skip ended it
  std::optional<Duration> run_time;
  {
    const platform::FailedChecksScope checks(failed_checks);
    // Bytes written straight to descriptor 1 while a machine report owns it.
    const platform::StrayOutputScope stray_output(no_capture ? nullptr : buffer);
    const platform::CaptureScope capture(no_capture ? nullptr : buffer);
    const std::optional<Clock::time_point> start =
        time_settings ? std::optional(Clock::now()) : std::nullopt;
    try {
      TestResult result = TestResult::success();
      // A registered benchmark reaches a worker only as a run-once test.
      auto call = [&] {
        if (const auto* once = std::get_if<RunOnceBenchmark>(&test.run)) {
          run_benchmark_once(once->bench);
        } else if (const auto* test_case = std::get_if<CaseEntry>(&test.run)) {
          result = test_case->run(test_case->index);
        } else {
          result = std::get<TestEntry>(test.run)();
        }
      };
      platform::run_with_short_backtrace(call);
      if (!result.succeeded()) {
        // The text shows in the test's output as a panic's message would.
        platform::report_panic(*result.failure_text(), test_position(test));
        ending.panicked = true;
        ending.text = result.failure_text();
      }
    } catch (TestSkipped& skipped) {
      skip_reason = std::move(skipped.reason);
    } catch (...) {
      const platform::ExceptionDescription description =
          platform::report_escaped_exception(std::current_exception(), test_position(test));
      ending.panicked = true;
      if (description.has_text) {
        ending.text = description.text;
      }
      ending.type_name = description.type_name;
    }
    if (start) {
      run_time = std::chrono::duration_cast<Duration>(Clock::now() - *start);
    }
    // A child that the test forked has left the test here: it ends now,
    // leaving the run to its parent.
    if (platform::in_forked_child()) {
      platform::end_forked_child(ending.panicked || failed_checks->fatal.load() != 0);
    }
  }
  TestOutcome outcome = decide_outcome(test, ending);
  // A check that failed without ending the test fails it all the same,
  // whatever the test expected: a recorded one, or a fatal one whose panic
  // was caught on the way (the body returned, or a skip ended it). A body
  // that panicked keeps the outcome its panic gave it.
  const bool failed_check = failed_checks->count.load() != 0 ||
                            (!ending.panicked && failed_checks->fatal.load() != 0);
  if (failed_check && !outcome.is_failure()) {
    outcome = TestOutcome::failed();
  }
  if (outcome.kind == TestOutcome::Kind::Passed && time_settings && time_settings->ensure_time &&
      run_time && *run_time >= time_settings->limits_for(test.test_kind).critical) {
    outcome = TestOutcome{TestOutcome::Kind::TimeLimitExceeded, {}, {}};
  }
  TestDescriptor reported = test;
  if (skip_reason && !failed_check) {
    // Ignored at run time: the reason is its ignore message.
    outcome = TestOutcome::ignored();
    reported.ignore_message = kept_for_the_process(std::move(*skip_reason));
  }
  FinishedTest finished{test_id, reported, std::move(outcome), run_time,
                        buffer->take_and_close()};
  if (kept != nullptr) {
    kept->emplace(std::move(finished));
  } else {
    queue.deliver(std::move(finished));
  }
} catch (const std::bad_alloc&) {
  platform::report_out_of_memory();
}

// What a worker hands over at its end: its record, and how long it worked
// (from the start of the test's entry to the end of its thread-locals),
// which the run loop may read once it has received the record.
struct WorkerRecord {
  std::optional<FinishedTest> finished;
  Clock::time_point began;
  std::optional<Clock::duration> worked;
};

// A worker's record, delivered when the worker has nothing left to run:
// the run loop reports it without waiting for the join, which comes later.
// A panic after the record was made (a thread-local's destructor) fails a
// test that passed.
void deliver_at_worker_end(WorkerRecord& kept, bool panicked, FinishedQueue& queue) noexcept {
  if (!kept.finished) {
    return;  // the test body ended the thread before its record was made
  }
  try {
    kept.worked = Clock::now() - kept.began;
    FinishedTest& finished = *kept.finished;
    if (panicked && finished.outcome.kind == TestOutcome::Kind::Passed) {
      finished.outcome = TestOutcome::failed_with_message("panicked after reporting success");
    }
    queue.deliver(std::move(finished));
  } catch (const std::bad_alloc&) {
    platform::report_out_of_memory();
  }
}

// The panic is placed where the run loop gave up on the thread.
[[noreturn]] void spawn_failed(int error, const platform::SourcePosition& where) {
  platform::panic("failed to spawn thread to run test: " + std::string(std::strerror(error)) +
                      " (os error " + std::to_string(error) + ")",
                  where);
}

// Read once per process, at the first test that needs a thread.
std::size_t test_stack_size() {
  static const std::size_t size =
      test_stack_size_from(read_text_variable(process_environment(), variables::min_stack));
  return size;
}

// Measures a benchmark on the calling thread (the run loop's). A panic in
// it is a failure like a test's; its report goes to standard error.
FinishedTest run_measured_benchmark(std::size_t id, const TestDescriptor& benchmark) {
  const platform::RunningTestNote note(benchmark.name);
  const platform::CurrentTestScope working_for(benchmark.name);
  FinishedTest finished{id, benchmark, TestOutcome::passed(), std::nullopt, {}};
  try {
    BenchSummary summary;
    auto call = [&] { summary = run_benchmark(std::get<BenchEntry>(benchmark.run)); };
    platform::run_with_short_backtrace(call);
    finished.outcome = TestOutcome{TestOutcome::Kind::Benchmarked, {}, summary};
  } catch (...) {
    const platform::ExceptionDescription description =
        platform::report_escaped_exception(std::current_exception(), test_position(benchmark));
    TestEnding ending{true, std::nullopt, description.type_name};
    if (description.has_text) {
      ending.text = description.text;
    }
    finished.outcome = decide_outcome(benchmark, ending);
  }
  return finished;
}

// Writes what the report holds, if anything, when the scope ends, errors
// ignored: for a run ended by an exception.
struct HeldReportWritten {
  HeldReportWritten() = default;
  HeldReportWritten(const HeldReportWritten&) = delete;
  HeldReportWritten& operator=(const HeldReportWritten&) = delete;
  ~HeldReportWritten() { (void)platform::HeldReport::release(); }
};

// A redirection left installed for tests that fail-fast abandoned and for
// threads that tests left running; a later run in the same process takes it
// over. It is never destroyed: they go on printing while the process exits.
platform::StandardStreamCapture*& kept_redirect() {
  static platform::StandardStreamCapture* kept = nullptr;
  return kept;
}

}  // namespace

namespace {

// The byte count that a value of QUELT_MIN_STACK holds, if it holds one.
std::optional<std::size_t> stack_size_in(const std::optional<std::string>& setting) {
  if (setting) {
    const internal::DecimalNumber parsed = internal::parse_decimal_u64(*setting);
    if (parsed.value && *parsed.value <= std::numeric_limits<std::size_t>::max()) {
      return static_cast<std::size_t>(*parsed.value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t test_stack_size_from(const std::optional<std::string>& setting) {
  return stack_size_in(setting).value_or(default_test_stack_size);
}

std::optional<std::string> refused_test_stack_size_from(const std::optional<std::string>& setting) {
  const std::optional<std::size_t> size = stack_size_in(setting);
  if (!size) {
    return std::nullopt;
  }
  const int error = platform::try_thread_stack(*size);
  if (error == 0) {
    return std::nullopt;
  }
  // When a thread of the default size fails in the same way, or the system
  // is out of threads whatever their size, the size is not to blame: the run
  // goes on and meets the failure as it would without the setting.
  const int with_default = platform::try_thread_stack(default_test_stack_size);
  if (with_default != 0 && (with_default == error || error == EAGAIN)) {
    return std::nullopt;
  }
  // pthread_create reports a stack it could not map as EAGAIN.
  const int reason = error == EAGAIN ? ENOMEM : error;
  return std::string(variables::min_stack) + "=" + *setting +
         ": the system refuses a thread stack of that size (" + std::strerror(reason) + ")";
}

std::optional<std::string> refused_test_stack_size(const RunSettings& settings,
                                                   const std::vector<TestDescriptor>& tests) {
  // Ignored tests and measured benchmarks need no worker.
  const bool needs_a_worker =
      settings.run_tests && std::any_of(tests.begin(), tests.end(), [&](const TestDescriptor& t) {
        return !t.ignore && !(settings.run_benchmarks && t.is_benchmark());
      });
  if (!needs_a_worker) {
    return std::nullopt;
  }
  return refused_test_stack_size_from(
      read_text_variable(process_environment(), variables::min_stack));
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
  if (const auto* containing = std::get_if<ExpectPanicContaining>(&test.should_panic)) {
    if (!ending.text) {
      return TestOutcome::failed_with_message(
          "expected panic with string value,\n found non-string value: `" + ending.type_name +
          "`\n     expected substring: " + internal::quoted(containing->expected));
    }
    if (ending.text->find(containing->expected) == std::string::npos) {
      return TestOutcome::failed_with_message(
          "panic did not contain expected string\n      panic message: " +
          internal::quoted(*ending.text) +
          "\n expected substring: " + internal::quoted(containing->expected));
    }
  }
  return TestOutcome::passed();
}

namespace {

// One run in progress: the tests to start, the workers running, and what
// the report has been told.
class RunLoop {
 public:
  RunLoop(const RunSettings& settings, ReportFormatter& formatter, RunTally& tally,
          const RunTimings& timings, const InterruptedRunEnd& end_interrupted)
      : settings_(settings),
        formatter_(formatter),
        tally_(tally),
        timings_(timings),
        end_interrupted_(end_interrupted) {}
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  // Tests still listed were abandoned and go on running: they stay named.
  // Report pieces still held (an exception ended the run) go out.
  ~RunLoop() {
    for (auto& [id, note] : notes_) {
      note.keep();
    }
    (void)platform::HeldReport::release();
  }

  // Runs `order` (test ids into `tests`) with at most `threads` at once.
  // Returns false when fail-fast or a stop signal ended the run with tests
  // still running.
  bool run(const std::vector<TestDescriptor>& tests, const std::vector<std::size_t>& order,
           std::size_t threads) {
    tests_ = &tests;
    // Reported workers wait here for their join, at most one per test
    // thread: room for them now, so that reporting a test never allocates
    // (a harness out of memory names no test that has already finished).
    ended_.reserve(std::max<std::size_t>(std::min(threads, order.size()), 1));
    const bool nothing_left_running =
        threads <= 1 ? run_sequentially(tests, order) : run_in_parallel(tests, order, threads);
    release_held_report();
    join_ended();
    pin_.reset();
    if (queue_->interrupted()) {
      for (const auto& running : running_) {
        still_running_.push_back(tests[running.first]);
      }
    }
    return nothing_left_running;
  }

  // The tests a stop signal left running, in table order.
  [[nodiscard]] const std::vector<TestDescriptor>& still_running() const { return still_running_; }

 private:
  struct Pending {
    std::size_t id;
    TestDescriptor test;
    Clock::time_point deadline;  // when it is reported as running long
  };

  bool run_sequentially(const std::vector<TestDescriptor>& tests,
                        const std::vector<std::size_t>& order) {
    for (const std::size_t id : order) {
      if (queue_->interrupted()) {
        return true;
      }
      // Late output that waits for a complete line goes out after the
      // previous result, before this test's name opens the next line.
      if (platform::late_output_waiting()) {
        release_held_report();
      }
      dispatch(TestStarted{tests[id]}, formatter_, tally_);
      // The previous test's result and this test's name go out together,
      // before it runs.
      release_held_report();
      join_ended();
      std::optional<platform::Thread> worker = start(id, tests[id], /*runs_alone=*/true);
      // The worker's exit is waited for, not its record: a record always
      // comes before the exit, and the main thread is then woken once per
      // test instead of twice.
      if (worker && !wait_for_exit(*worker)) {
        still_running_.push_back(tests[id]);
        return false;
      }
      std::optional<FinishedTest> finished = queue_->receive();
      if (!finished) {
        still_running_.push_back(tests[id]);
        return false;
      }
      // Held until the next test is announced: no test runs meanwhile.
      platform::HeldReport::hold();
      if (!finish(std::move(*finished), worker) && settings_.fail_fast) {
        return true;  // nothing else was started, so nothing is abandoned
      }
    }
    return true;
  }

  bool run_in_parallel(const std::vector<TestDescriptor>& tests,
                       const std::vector<std::size_t>& order, std::size_t threads) {
    std::size_t next = 0;
    while (next < order.size() || !running_.empty()) {
      while (running_.size() < threads && next < order.size() && !queue_->interrupted()) {
        const std::size_t id = order[next++];
        const Clock::time_point deadline = Clock::now() + timings_.running_long_after;
        dispatch(TestStarted{tests[id]}, formatter_, tally_);
        release_held_report();  // before the test can run
        deadlines_.push_back({id, tests[id], deadline});
        // Recorded as running before it starts: starting may wait for
        // other tests, and the mark must stay for it meanwhile.
        running_.emplace(id, std::nullopt);
        // The last test, with none other running, runs alone.
        const bool runs_alone = next == order.size() && running_.size() == 1;
        std::optional<platform::Thread> worker = start(id, tests[id], runs_alone);
        if (stopped_) {
          running_.erase(id);  // fail-fast stopped the run before it ran
          started_.erase(id);
          return running_.empty();
        }
        running_[id] = std::move(worker);
      }
      release_held_report();  // before waiting
      join_ended();
      if (queue_->interrupted() && running_.empty()) {
        return true;
      }
      std::optional<FinishedTest> finished = receive(std::nullopt);
      if (!finished) {
        return running_.empty();  // interrupted: the rest is still running
      }
      // Held until this thread next starts a test or waits.
      platform::HeldReport::hold();
      if (!report(std::move(*finished)) && settings_.fail_fast) {
        return running_.empty();
      }
    }
    return true;
  }

  // Joins the workers whose tests were reported: they have run all they
  // had to, and are gone or about to be.
  void join_ended() {
    for (platform::Thread& ended : ended_) {
      (void)ended.join();
    }
    ended_.clear();
  }

  // Waits until `worker` has ended, or a stop signal came while its record
  // has not been delivered (false: it goes on running).
  bool wait_for_exit(platform::Thread& worker) {
    while (!worker.join_for(FinishedQueue::signal_check_interval)) {
      if (queue_->interrupted() && !queue_->has_record()) {
        return false;
      }
    }
    return true;
  }

  // Waits for the next record from any worker, until `limit` at most (for
  // ever when nullopt), and emits the running-long notices whose marks pass
  // meanwhile. Returns nullopt when the limit came first.
  std::optional<FinishedTest> receive(std::optional<Clock::time_point> limit) {
    for (;;) {
      std::optional<Clock::time_point> until = limit;
      if (!deadlines_.empty() && (!until || deadlines_.front().deadline < *until)) {
        until = deadlines_.front().deadline;
      }
      std::optional<FinishedTest> finished =
          until ? queue_->receive_until(*until) : queue_->receive();
      const Clock::time_point now = Clock::now();
      while (!deadlines_.empty() && deadlines_.front().deadline <= now) {
        if (running_.count(deadlines_.front().id) != 0) {
          dispatch(TestRunningLong{deadlines_.front().test}, formatter_, tally_);
        }
        deadlines_.pop_front();
      }
      // Records already delivered are taken before an interruption ends the wait.
      if (finished || (limit && now >= *limit) || queue_->interrupted()) {
        return finished;
      }
    }
  }

  // Reports a record of a parallel run. Returns whether the test did not
  // fail.
  bool report(FinishedTest finished) {
    auto worker = running_.extract(finished.test_id);
    std::optional<platform::Thread> thread;
    if (!worker.empty()) {
      thread = std::move(worker.mapped());
    }
    // The marks of tests that have finished would never fire: dropped from
    // the front, they keep the queue about as long as the running set.
    while (!deadlines_.empty() && running_.count(deadlines_.front().id) == 0) {
      deadlines_.pop_front();
    }
    return finish(std::move(finished), thread);
  }

  // Starts one test: ignored tests are delivered at once; others run on a
  // worker of their own. When the system is out of threads (EAGAIN), the
  // start is tried again: while other started tests are unreported, after
  // waiting for the next of them to finish (it is reported as usual) or for
  // a pause that doubles from 1 ms up to 100 ms; otherwise after such a
  // pause alone. Once the timings' patience has passed without another test
  // finishing, the test runs on this thread instead. Sets stopped_ when
  // fail-fast stopped the run while it waited; the test has not run then.
  // `runs_alone`: no other test runs while it does (one test thread, or the
  // last test of the run with none other running).
  std::optional<platform::Thread> start(std::size_t id, const TestDescriptor& test,
                                        bool runs_alone) {
    if (test.ignore || !settings_.run_tests) {
      queue_->deliver(FinishedTest{id, test, TestOutcome::ignored(), std::nullopt, {}});
      return std::nullopt;
    }
    notes_.insert_or_assign(id, platform::RunningTestNote(test.name));
    // A test that runs alone: started on this thread's CPU, where it is woken
    // without waking another. Several at once: short tests are placed by
    // the system, which starts each on an idle CPU, so that they run on the
    // other cores while this thread starts and reports the next; while
    // tests take long enough that running side by side pays (the recent
    // ones took more than the cost of starting a thread on another CPU), a
    // CPU where a running test was started is passed over, so that they do
    // not queue behind each other: a thread cannot move to an idle CPU
    // before it has first run. Once every CPU has a test, the system
    // chooses. The worker widens its mask back to the process's before the
    // test runs.
    std::optional<int> start_cpu;
    if (runs_alone) {
      renew_pin();
      start_cpu = platform::starting_cpu({});
    } else if (recent_run_time_ >= side_by_side_from) {
      std::vector<int> busy;
      for (const auto& [running_id, started] : started_) {
        if (running_id != id && started.cpu) {
          busy.push_back(*started.cpu);
        }
      }
      start_cpu = platform::starting_cpu(busy);
    }
    // A start that fails never runs the body, so every try can share it.
    auto kept = std::make_shared<WorkerRecord>();
    started_.insert_or_assign(id, Started{start_cpu, Clock::now(), kept});
    auto spawn = [&] {
      platform::ThreadOptions options{std::string(test.name), test_stack_size(), start_cpu,
                                      [kept, queue = queue_](bool panicked) {
                                        deliver_at_worker_end(*kept, panicked, *queue);
                                      }};
      return platform::spawn_thread(
          std::move(options), [id, test, kept, queue = queue_, no_capture = settings_.no_capture,
                               time_settings = settings_.time_settings] {
            kept->began = Clock::now();
            run_test_body(id, test, no_capture, time_settings, *queue, &kept->finished);
          });
    };
    // While no worker could be created of late and none of the run's is
    // running, tests run here at once; a worker is tried again now and then.
    const bool alone = !workers_running_besides(id);
    if (alone && retry_spawn_at_ && Clock::now() < *retry_spawn_at_) {
      run_here(id, test);
      return std::nullopt;
    }
    platform::SpawnResult spawned = spawn();
    if (alone && retry_spawn_at_ && !spawned.thread && spawned.error == EAGAIN) {
      retry_spawn_at_ = Clock::now() + timings_.spawn_retry_interval;
      run_here(id, test);
      return std::nullopt;
    }
    Clock::time_point last_progress = Clock::now();
    Clock::duration pause = std::chrono::milliseconds(1);
    while (!spawned.thread && spawned.error == EAGAIN) {
      const bool others_running = workers_running_besides(id);
      const Clock::duration patience =
          others_running ? timings_.spawn_patience_while_running : timings_.spawn_patience_alone;
      if (Clock::now() - last_progress >= patience) {
        break;
      }
      if (others_running) {
        if (std::optional<FinishedTest> finished = receive(Clock::now() + pause)) {
          last_progress = Clock::now();
          pause = std::chrono::milliseconds(1);
          if (!report(std::move(*finished)) && settings_.fail_fast) {
            notes_.erase(id);
            stopped_ = true;
            return std::nullopt;
          }
        }
        if (queue_->interrupted()) {
          notes_.erase(id);
          stopped_ = true;  // a stop signal came while it waited: it never ran
          return std::nullopt;
        }
      } else {
        std::this_thread::sleep_for(pause);
      }
      pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(100));
      spawned = spawn();
    }
    if (!spawned.thread) {
      if (spawned.error != EAGAIN) {
        spawn_failed(spawned.error, QUELT_HERE);
      }
      if (!workers_running_besides(id)) {
        retry_spawn_at_ = Clock::now() + timings_.spawn_retry_interval;
      }
      run_here(id, test);
      return std::nullopt;
    }
    retry_spawn_at_.reset();
    return std::move(spawned.thread);
  }

  // Whether a test of the run other than `id` is running on a worker (not
  // one that ran here or was ignored and only waits to be reported).
  [[nodiscard]] bool workers_running_besides(std::size_t id) const {
    return std::any_of(running_.begin(), running_.end(), [id](const auto& entry) {
      return entry.first != id && entry.second.has_value();
    });
  }

  // Runs a test on this thread (no worker could be created). A stop signal
  // or a call of exit() meanwhile cannot wait for this thread to look: the
  // report is closed from where it is noticed.
  void run_here(std::size_t id, const TestDescriptor& test) {
    release_held_report();
    pin_.reset();  // the test and its threads may use every CPU of the process
    OwnThreadRun own(*this, id, test);
    run_test_body(id, test, settings_.no_capture, settings_.time_settings, *queue_);
  }

  // While the run loop's thread runs a test itself, stop signals and exit
  // calls end the run through it.
  class OwnThreadRun {
   public:
    OwnThreadRun(RunLoop& loop, std::size_t id, const TestDescriptor& test)
        : loop_(loop), id_(id), test_(test) {
      platform::StopSignalWatch::set_own_thread_stop(&by_signal, this);
      platform::ExitWatch::set_own_thread_exit(&by_exit, this);
    }
    ~OwnThreadRun() {
      platform::StopSignalWatch::set_own_thread_stop(nullptr, nullptr);
      platform::ExitWatch::set_own_thread_exit(nullptr, nullptr);
    }
    OwnThreadRun(const OwnThreadRun&) = delete;
    OwnThreadRun& operator=(const OwnThreadRun&) = delete;

   private:
    static void by_signal(int signal, void* context) {
      auto& own = *static_cast<OwnThreadRun*>(context);
      own.loop_.end_here(own.id_, own.test_, RunInterrupted{signal, std::nullopt, {}});
    }
    static void by_exit(const platform::ExitCall& call, void* context) {
      auto& own = *static_cast<OwnThreadRun*>(context);
      own.loop_.end_here(own.id_, own.test_, RunInterrupted{0, call, {}});
    }

    RunLoop& loop_;
    std::size_t id_;
    const TestDescriptor& test_;
  };

  // Closes the report of a run stopped while this thread ran `test`, and
  // ends the process.
  [[noreturn]] void end_here(std::size_t id, const TestDescriptor& test,
                             RunInterrupted interrupted) noexcept {
    try {
      // Tests that ran here before it have delivered their records, which
      // a parallel run has not taken yet: they are reported first.
      while (queue_->has_record()) {
        if (std::optional<FinishedTest> finished = queue_->receive_until(Clock::now())) {
          (void)report(std::move(*finished));
        }
      }
    } catch (...) {
      // The report is closed below as far as it can be.
    }
    std::vector<TestDescriptor> running;
    for (const auto& entry : running_) {
      running.push_back(entry.first == id ? test : (*tests_)[entry.first]);
    }
    if (running_.count(id) == 0) {
      running.push_back(test);
    }
    for (const TestDescriptor& still : running) {
      interrupted.still_running.emplace_back(still.name);
    }
    try {
      formatter_.run_interrupted(tally_, running, interrupted.cause());
    } catch (...) {
      // A report that cannot be written is not finished either way.
    }
    if (end_interrupted_) {
      end_interrupted_(interrupted);
    }
    end_interrupted_process(interrupted);
  }

  // This thread is held on its CPU while it starts workers, which are then
  // created there as they inherit its mask (platform::CreatorPin). Every
  // pin_renewal it is let go for one test, so that a wait lets the system
  // move it when that CPU is taken by other work, and held again where it
  // then runs.
  void renew_pin() {
    const Clock::time_point now = Clock::now();
    if (!pin_) {
      pin_.emplace();
      pinned_at_ = now;
    } else if (now - pinned_at_ >= pin_renewal) {
      pin_.reset();
    }
  }

  // Reports the result and counts it; the test's worker, which has delivered
  // its record at its very end, is joined before this thread next waits.
  // Returns whether the test did not fail.
  bool finish(FinishedTest finished, std::optional<platform::Thread>& worker) {
    notes_.erase(finished.test_id);
    if (worker) {
      ended_.push_back(std::move(*worker));
      worker.reset();
    }
    if (const auto started = started_.find(finished.test_id); started != started_.end()) {
      // A moving average over the last few tests, of the time each worked:
      // the time from its start to its report would count this thread's
      // own delays too, which grow when the machine is busy, and short
      // tests would then be taken for long ones.
      const std::shared_ptr<const WorkerRecord>& record = started->second.record;
      const Clock::duration took = record && record->worked
                                       ? *record->worked
                                       : Clock::now() - started->second.at;
      recent_run_time_ = (3 * recent_run_time_ + took) / 4;
      started_.erase(started);
    }
    const bool failed = finished.outcome.is_failure();
    dispatch(TestFinished{std::move(finished)}, formatter_, tally_);
    return !failed;
  }

  const RunSettings& settings_;
  ReportFormatter& formatter_;
  RunTally& tally_;
  const RunTimings& timings_;
  const InterruptedRunEnd& end_interrupted_;
  const std::vector<TestDescriptor>* tests_ = nullptr;
  // Set while tests run on this thread for want of a worker: when to try
  // creating one again.
  std::optional<Clock::time_point> retry_spawn_at_;
  // Shared with the workers, which may deliver after the loop has stopped.
  std::shared_ptr<FinishedQueue> queue_ = std::make_shared<FinishedQueue>();
  std::map<std::size_t, std::optional<platform::Thread>> running_;
  std::vector<platform::Thread> ended_;        // reported, not joined yet
  std::vector<TestDescriptor> still_running_;  // when a stop signal ended the run
  std::deque<Pending> deadlines_;              // in start order, so in deadline order too
  // The names a crash line gives, from a test's start until its report.
  std::map<std::size_t, platform::RunningTestNote> notes_;
  // Where and when each running test was started.
  struct Started {
    std::optional<int> cpu;
    Clock::time_point at;
    // The worker's hand-over; read once its record has been received.
    std::shared_ptr<const WorkerRecord> record;
  };
  std::map<std::size_t, Started> started_;
  Clock::duration recent_run_time_{};
  // About what starting a thread on another CPU costs here, many times over.
  static constexpr Clock::duration side_by_side_from = std::chrono::microseconds(200);
  bool stopped_ = false;
  std::optional<platform::CreatorPin> pin_;
  Clock::time_point pinned_at_;
  static constexpr Clock::duration pin_renewal = std::chrono::milliseconds(10);
};

}  // namespace

std::string RunInterrupted::cause() const {
  if (exit_call) {
    return platform::describe(*exit_call);
  }
  return platform::signal_name(signal);
}

void end_interrupted_process(const RunInterrupted& interrupted) noexcept {
  platform::flush_standard_streams();
  if (!interrupted.exit_call) {
    platform::end_by_stop_signal(interrupted.signal);
  }
  // No allocation: the test that called exit may have run out of memory.
  (void)platform::write_all(STDERR_FILENO, "error: test process exited by ");
  const std::string_view call = interrupted.exit_call->quick ? "quick_exit" : "exit(";
  (void)platform::write_all(STDERR_FILENO, call);
  if (!interrupted.exit_call->quick) {
    char digits[16];
    const auto [end, error] =
        std::to_chars(digits, digits + sizeof digits, interrupted.exit_call->status);
    (void)error;
    (void)platform::write_all(STDERR_FILENO,
                              std::string_view(digits, static_cast<std::size_t>(end - digits)));
    (void)platform::write_all(STDERR_FILENO, ")");
  }
  if (interrupted.still_running.empty()) {
    (void)platform::write_all(STDERR_FILENO, " while tests were running\n");
  } else {
    (void)platform::write_all(STDERR_FILENO, " while running: ");
    for (std::size_t i = 0; i < interrupted.still_running.size(); ++i) {
      if (i != 0) {
        (void)platform::write_all(STDERR_FILENO, ", ");
      }
      (void)platform::write_all(STDERR_FILENO, interrupted.still_running[i]);
    }
    (void)platform::write_all(STDERR_FILENO, "\n");
  }
  ::_exit(platform::exit_failure);
}

bool run_tests(const RunSettings& settings, const std::vector<TestDescriptor>& tests,
               std::size_t filtered_out, ReportFormatter& formatter, const RunTimings& timings,
               const InterruptedRunEnd& end_interrupted) {
  const Clock::time_point start = Clock::now();
  RunTally tally;
  // A child that a test forks is told from this process by it.
  platform::note_run_process();

  // A machine report owns standard output: what tests write to descriptor
  // 1 themselves goes to their captured output, or to standard error.
  std::optional<platform::StdoutDiversion> diversion;
  if (settings.format == ReportFormat::Json || settings.format == ReportFormat::Junit) {
    diversion.emplace(settings.no_capture ? platform::StdoutDiversion::Mode::ToStandardError
                                          : platform::StdoutDiversion::Mode::ToRunningTest);
  }

  // Test ids are positions in the selected order; measured benchmarks run
  // after the tests, in that order, and are never shuffled.
  std::vector<std::size_t> test_ids;
  std::vector<std::size_t> benchmark_ids;
  for (std::size_t id = 0; id < tests.size(); ++id) {
    (settings.run_benchmarks && tests[id].is_benchmark() ? benchmark_ids : test_ids).push_back(id);
  }
  dispatch(FilteredOut{filtered_out}, formatter, tally);
  const std::optional<std::uint64_t> seed = choose_shuffle_seed(settings);
  // The header is held until the first test is announced (or the run
  // ends); whatever ends the run early still writes it.
  const HeldReportWritten written_at_the_latest_here;
  platform::HeldReport::hold();
  dispatch(RunStarted{tests.size(), seed}, formatter, tally);
  const std::size_t threads =
      settings.test_threads.value_or(0) != 0 ? *settings.test_threads : default_thread_count();
  if (seed) {
    std::vector<TestDescriptor> to_shuffle;
    to_shuffle.reserve(test_ids.size());
    for (const std::size_t id : test_ids) {
      to_shuffle.push_back(tests[id]);
    }
    std::vector<std::size_t> shuffled;
    for (const std::size_t position : shuffled_positions(*seed, to_shuffle)) {
      shuffled.push_back(test_ids[position]);
    }
    test_ids = std::move(shuffled);
  }

  // What tests print goes to their own buffers while the run lasts; the
  // report itself is written straight to the descriptor and never captured.
  std::unique_ptr<platform::StandardStreamCapture> redirect;
  if (!settings.no_capture) {
    redirect = kept_redirect() != nullptr ? std::unique_ptr<platform::StandardStreamCapture>(
                                                std::exchange(kept_redirect(), nullptr))
                                          : std::make_unique<platform::StandardStreamCapture>();
  }
  RunLoop loop(settings, formatter, tally, timings, end_interrupted);
  // A stop signal from outside (a CI timeout, Ctrl-C) or a test's exit()
  // ends the loop early.
  std::optional<platform::StopSignalWatch> watch;
  std::optional<platform::ExitWatch> exit_watch;
  watch.emplace();
  exit_watch.emplace();
  const std::optional<std::size_t> threads_before_tests = platform::process_thread_count();
  const bool nothing_left_running =
      platform::exit_on_out_of_memory([&] { return loop.run(tests, test_ids, threads); });
  const std::optional<platform::ExitCall> exit_call = platform::ExitWatch::called();
  exit_watch.reset();
  watch.reset();
  // Every worker has been joined: more threads than before the tests means
  // that tests left threads running.
  const std::optional<std::size_t> threads_after_tests = platform::process_thread_count();
  const bool threads_left_running = threads_before_tests && threads_after_tests &&
                                    *threads_after_tests > *threads_before_tests;
  if (!nothing_left_running || threads_left_running) {
    // Tests still running (fail-fast or a stop left them) or threads a test
    // left behind keep printing: the redirections stay, so that what they
    // print reaches standard error (late_output.hpp) and never follows the
    // report on standard output.
    kept_redirect() = redirect.release();
    if (diversion) {
      diversion->end_on_standard_error();
    }
  }
  redirect.reset();

  if (const int signal = platform::StopSignalWatch::caught(); signal != 0 || exit_call) {
    RunInterrupted interrupted{exit_call ? 0 : signal, exit_call, {}};
    for (const TestDescriptor& still : loop.still_running()) {
      interrupted.still_running.emplace_back(still.name);
    }
    formatter.run_interrupted(tally, loop.still_running(), interrupted.cause());
    throw interrupted;
  }

  if (!(settings.fail_fast && tally.failed != 0)) {
    for (const std::size_t id : benchmark_ids) {
      dispatch(TestStarted{tests[id]}, formatter, tally);
      dispatch(TestFinished{run_measured_benchmark(id, tests[id])}, formatter, tally);
    }
  }

  tally.run_time = std::chrono::duration_cast<Duration>(Clock::now() - start);
  platform::HeldReport::hold();  // the closing sections in one write
  const bool succeeded = formatter.run_finished(tally);
  release_held_report();
  return succeeded;
}

}  // namespace quelt::harness
