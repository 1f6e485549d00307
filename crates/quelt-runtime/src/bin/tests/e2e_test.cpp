// End-to-end runs of quelt-gemm-e2e and of the spine's fixture executables:
// standard output, standard error and the way the process ended, compared
// byte for byte after masking only the values that vary from run to run
// (thread ids and the run's duration).
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "testing/process_runner.hpp"
#include "testing/spawn_failure.hpp"
#include "testing/text.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;
using quelt::testing::StreamMode;

// Sanitizer runtimes would otherwise take the fatal signals for themselves
// and leave the program's stack-overflow guard and crash line untested.
const std::pair<std::string, std::optional<std::string>> sanitizer_signals[] = {
    {"ASAN_OPTIONS",
     "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
     "detect_leaks=0"},
    {"UBSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"},
    {"TSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"},
};

// ThreadSanitizer's signal interception cannot run a handler once the main
// thread's stack is exhausted (the process dies of the SIGSEGV itself about
// half of the time); worker threads are unaffected.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
#else
constexpr bool under_thread_sanitizer = false;
#endif

ProcessOptions options_for(std::string path) {
  ProcessOptions options;
  options.path = std::move(path);
  options.env.assign(std::begin(sanitizer_signals), std::end(sanitizer_signals));
  options.env.emplace_back("QUELT_BACKTRACE", std::nullopt);
  // No terminal description, so that reports on a terminal are plain too.
  options.env.emplace_back("TERM", std::nullopt);
  // One test at a time, so that results come in table order.
  options.env.emplace_back("QUELT_TEST_THREADS", "1");
  return options;
}

ProcessResult run(std::string path,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  ProcessOptions options = options_for(std::move(path));
  options.env.insert(options.env.end(), env.begin(), env.end());
  return quelt::testing::run_process(options);
}

std::string masked(const std::string& text) {
  std::string out =
      std::regex_replace(text, std::regex(R"(' \(\d+\) (panicked|has overflowed))"), "' (TID) $1");
  return std::regex_replace(out, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>s");
}

const std::string passing_run =
    "\nrunning 1 test\n"
    "test tests::amp_block_layouts_are_bijections ... ok\n"
    "\n"
    "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in <T>s\n"
    "\n";

const std::string backtrace_note =
    "note: run with `QUELT_BACKTRACE=1` environment variable to display a backtrace\n";

TEST(QueltGemmE2e, PlainRunPrintsThePassingReport) {
  const ProcessResult result = run(QUELT_GEMM_E2E);
  EXPECT_EQ(masked(result.out), passing_run);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(0)) << result;
}

TEST(QueltGemmE2e, RunsWhateverTheStandardDescriptorsAre) {
  struct Case {
    const char* label;
    StreamMode in, out, err;
  };
  const Case cases[] = {
      {"stdout closed", StreamMode::Pipe, StreamMode::Closed, StreamMode::Pipe},
      {"all closed", StreamMode::Closed, StreamMode::Closed, StreamMode::Closed},
      {"stderr closed", StreamMode::Closed, StreamMode::Pipe, StreamMode::Closed},
      {"terminal", StreamMode::Pty, StreamMode::Pty, StreamMode::Pty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessOptions options = options_for(QUELT_GEMM_E2E);
    options.stdin_mode = c.in;
    options.stdout_mode = c.out;
    options.stderr_mode = c.err;
    const ProcessResult result = quelt::testing::run_process(options);
    EXPECT_TRUE(result.exited_with(0)) << result;
    if (c.out != StreamMode::Closed) {
      EXPECT_EQ(masked(result.out), passing_run);
    }
  }
}

TEST(QueltGemmE2e, AbortsWhenAClosedDescriptorCannotBeReopened) {
#ifdef QUELT_SANITIZED
  GTEST_SKIP() << "a sanitizer runtime needs descriptors of its own before main";
#endif
  // With at most one descriptor allowed, the loader still works (it opens
  // its libraries one at a time) but only descriptor 0 can be reopened.
  ProcessOptions options = options_for("/usr/bin/prlimit");
  options.argv = std::vector<std::string>{"prlimit", "--nofile=1", QUELT_GEMM_E2E};
  options.stdin_mode = StreamMode::Closed;
  options.stdout_mode = StreamMode::Closed;
  options.stderr_mode = StreamMode::Closed;
  options.timeout = std::chrono::seconds(20);
  const ProcessResult result = quelt::testing::run_process(options);
  EXPECT_TRUE(result.killed_by(SIGABRT)) << result;
}

TEST(QueltGemmE2e, RunsWithoutAnyArgument) {
  ProcessOptions options = options_for(QUELT_GEMM_E2E);
  options.argv = std::vector<std::string>{};
  const ProcessResult result = quelt::testing::run_process(options);
  EXPECT_EQ(masked(result.out), passing_run);
  EXPECT_TRUE(result.exited_with(0)) << result;
}

TEST(QueltGemmE2e, UnwritableReportIsAnErrorNotASignal) {
  for (const StreamMode out : {StreamMode::BrokenPipe, StreamMode::DevFull}) {
    SCOPED_TRACE(quelt::testing::to_string(out));
    ProcessOptions options = options_for(QUELT_GEMM_E2E);
    options.stdout_mode = out;
    const ProcessResult result = quelt::testing::run_process(options);
    EXPECT_TRUE(result.exited_with(101)) << result;
    EXPECT_EQ(result.err.rfind("error: ", 0), 0U) << result;
    EXPECT_EQ(quelt::testing::count_occurrences(result.err, "\n"), 1U) << result;
  }
}

TEST(SpineFixtures, MappingFaultIsReportedInTheTestsOutput) {
  const ProcessResult result = run(QUELT_FIXTURE_MAPPING_FAULT);
  EXPECT_EQ(masked(result.out),
            "\nrunning 1 test\n"
            "test tests::amp_block_layouts_are_bijections ... FAILED\n"
            "\nfailures:\n\n"
            "---- tests::amp_block_layouts_are_bijections stdout ----\n"
            "\nthread 'tests::amp_block_layouts_are_bijections' (TID) panicked at "
            "crates/quelt-runtime/src/blocked_data:82:32:\n"
            "attempt to divide by zero\n" +
                backtrace_note +
                "\n"
                "\nfailures:\n"
                "    tests::amp_block_layouts_are_bijections\n"
                "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered "
                "out; finished in <T>s\n\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(101)) << result;
}

TEST(SpineFixtures, EveryKindOfFailureLeavesAReport) {
  const ProcessResult result = run(QUELT_FIXTURE_FAILURES);
  EXPECT_EQ(masked(result.out),
            "\nrunning 5 tests\n"
            "test tests::fails_with_exception ... FAILED\n"
            "test tests::fails_with_int ... FAILED\n"
            "test tests::panics_first ... FAILED\n"
            "test tests::panics_second ... FAILED\n"
            "test tests::passes ... ok\n"
            "\nfailures:\n\n"
            "---- tests::fails_with_exception stdout ----\n"
            "\nthread 'tests::fails_with_exception' (TID) panicked at "
            "crates/quelt-runtime/src/bin/tests/fixtures/failures:10:12:\n"
            "disk on fire\n" +
                backtrace_note +
                "\n"
                "---- tests::fails_with_int stdout ----\n"
                "\nthread 'tests::fails_with_int' (TID) panicked at "
                "crates/quelt-runtime/src/bin/tests/fixtures/failures:11:12:\n"
                "uncaught exception of type `int`\n"
                "\n"
                "---- tests::panics_first stdout ----\n"
                "\nthread 'tests::panics_first' (TID) panicked at "
                "crates/quelt-runtime/src/bin/tests/fixtures/failures:12:28:\n"
                "first failure\n"
                "\n"
                "---- tests::panics_second stdout ----\n"
                "\nthread 'tests::panics_second' (TID) panicked at "
                "crates/quelt-runtime/src/bin/tests/fixtures/failures:13:29:\n"
                "second failure\n"
                "\n"
                "\nfailures:\n"
                "    tests::fails_with_exception\n"
                "    tests::fails_with_int\n"
                "    tests::panics_first\n"
                "    tests::panics_second\n"
                "\ntest result: FAILED. 1 passed; 4 failed; 0 ignored; 0 measured; 0 filtered "
                "out; finished in <T>s\n\n");
  EXPECT_TRUE(result.exited_with(101)) << result;
}

TEST(SpineFixtures, BacktraceSettingChoosesNoteOrBacktrace) {
  struct Case {
    std::optional<std::string> setting;
    bool note;
    bool addresses;  // only full backtraces show frame addresses
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {"0", true, false},    {"1", false, false},
      {"yes", false, false},       {"full", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>"));
    const ProcessResult result = run(QUELT_FIXTURE_FAILURES, {{"QUELT_BACKTRACE", c.setting}});
    EXPECT_TRUE(result.exited_with(101)) << result;
    EXPECT_EQ(quelt::testing::count_occurrences(result.out, " panicked at "), 4U);
    EXPECT_EQ(quelt::testing::count_occurrences(result.out, backtrace_note), c.note ? 1U : 0U)
        << result;
    EXPECT_EQ(quelt::testing::count_occurrences(result.out, "stack backtrace:\n"), c.note ? 0U : 4U)
        << result;
    if (!c.note) {
      // The frames of the failing test function are named, with their file.
      EXPECT_NE(result.out.find("panics_first"), std::string::npos) << result;
      EXPECT_NE(result.out.find("fixtures/failures.cpp:"), std::string::npos) << result;
      EXPECT_EQ(result.out.find("0x0000") != std::string::npos, c.addresses) << result;
      // Short backtraces leave out the panic machinery.
      EXPECT_EQ(result.out.find("render_backtrace") != std::string::npos, c.addresses);
    }
  }
}

// The two lines name the thread; a thread that a test started has no name
// of ours, and a third line names the test (the test's own worker is named
// after it and gets none).
TEST(SpineFixtures, StackOverflowPrintsTwoLinesAndAborts) {
  struct Case {
    const char* mode;
    std::string test;  // run with --exact when not empty
    std::string thread;
    std::string note;
    bool through_std_thread;
  };
  const Case cases[] = {
      {"overflow-test", "", "tests::overflows_its_stack", "", false},
      {"overflow-main", "", "main", "", false},
      {"overflow-child", "tests::overflows_in_a_spawned_thread", "<unnamed>",
       "note: the thread was started by test tests::overflows_in_a_spawned_thread\n", false},
      {"overflow-child", "tests::overflows_in_a_thread", "<unnamed>",
       "note: the thread was started by test tests::overflows_in_a_thread\n", true},
      {"overflow-child", "tests::overflows_in_a_thread_of_a_spawned_thread", "<unnamed>",
       "note: the thread was started by test "
       "tests::overflows_in_a_thread_of_a_spawned_thread\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.test);
    if (under_thread_sanitizer && c.thread == "main") {
      continue;
    }
    // Where pthread_create cannot be interposed, a std::thread gets no guard.
    if (!quelt::platform::new_threads_inherit_capture && c.through_std_thread) {
      continue;
    }
    ProcessOptions options = options_for(QUELT_FIXTURE_PROCESS_FAULTS);
    options.env.emplace_back("QUELT_FIXTURE_MODE", c.mode);
    if (!c.test.empty()) {
      options.argv = std::vector<std::string>{"process_faults", "--exact", c.test};
    }
    const ProcessResult result = quelt::testing::run_process(options);
    EXPECT_EQ(masked(result.err), "\nthread '" + c.thread +
                                      "' (TID) has overflowed its stack\n"
                                      "fatal runtime error: stack overflow, aborting\n" +
                                      c.note);
    const std::string test = c.test.empty() ? c.thread : c.test;
    EXPECT_EQ(result.out, c.thread == "main" ? "" : "\nrunning 1 test\ntest " + test + " ... ");
    EXPECT_TRUE(result.killed_by(SIGABRT)) << result;
  }
}

TEST(SpineFixtures, OtherFaultsTakeTheirOrdinaryCourse) {
  const ProcessResult result =
      run(QUELT_FIXTURE_PROCESS_FAULTS, {{"QUELT_FIXTURE_MODE", "bad-write"}});
  EXPECT_TRUE(result.killed_by(SIGSEGV)) << result;
  EXPECT_EQ(result.err, "") << result;  // no overflow, and no test to name
}

// A fatal signal in a test ends the process by that signal, after one line
// on standard error that names it and every test running at that moment.
TEST(SpineFixtures, CrashNamesTheRunningTests) {
  struct Signal {
    int number;
    std::string text;
  };
  const Signal signals[] = {
      {SIGSEGV, "SIGSEGV (Segmentation fault)"},
      {SIGBUS, "SIGBUS (Bus error)"},
      {SIGFPE, "SIGFPE (Floating point exception)"},
      {SIGILL, "SIGILL (Illegal instruction)"},
      {SIGABRT, "SIGABRT (Aborted)"},
  };
  for (const Signal& signal : signals) {
    const std::string name = signal.text.substr(0, signal.text.find(' '));
    for (const bool partner : {false, true}) {
      SCOPED_TRACE(name + (partner ? " with 2 threads" : " with 1 thread"));
      ProcessOptions options = options_for(QUELT_FIXTURE_PROCESS_FAULTS);
      options.env.emplace_back("QUELT_FIXTURE_MODE", "crash");
      options.env.emplace_back("QUELT_FIXTURE_SIGNAL", name);
      if (partner) {
        options.env.emplace_back("QUELT_FIXTURE_PARTNER", "1");
        options.env.emplace_back("QUELT_TEST_THREADS", "2");
      } else {
        options.argv = std::vector<std::string>{"process_faults", "--exact", "tests::crashes"};
      }
      options.timeout = std::chrono::seconds(30);
      const ProcessResult result = quelt::testing::run_process(options);
      EXPECT_EQ(result.out,
                partner ? "\nrunning 2 tests\n" : "\nrunning 1 test\ntest tests::crashes ... ");
      EXPECT_EQ(result.err,
                "error: test process crashed by signal " + signal.text + " while running: " +
                    (partner ? "tests::crashes, tests::sleeps" : "tests::crashes") + "\n");
      EXPECT_TRUE(result.killed_by(signal.number)) << result;
    }
  }
}

TEST(SpineFixtures, FailureOnTheMainThreadEndsWithStatus101) {
  struct Case {
    const char* mode;
    std::string report;
  };
  const Case cases[] = {
      {"panic-main",
       "\nthread 'main' (TID) panicked at fixtures/process_faults:40:9:\nbad time-limit setting\n"},
      // An exception is placed where the runtime start caught it.
      {"throw-main",
       "\nthread 'main' (TID) panicked at quelt/platform/process_start:L:C:\n"
       "escaped the hand-off entry\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ProcessResult result =
        run(QUELT_FIXTURE_PROCESS_FAULTS, {{"QUELT_FIXTURE_MODE", c.mode}});
    const std::string err = std::regex_replace(
        masked(result.err), std::regex("(quelt/platform/[a-z_]+):[0-9]+:[0-9]+:"), "$1:L:C:");
    EXPECT_EQ(err, c.report + backtrace_note);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

TEST(SpineFixtures, NoteOnceWhenThreadsPanicTogether) {
  const ProcessResult result =
      run(QUELT_FIXTURE_PROCESS_FAULTS, {{"QUELT_FIXTURE_MODE", "panic-together"}});
  EXPECT_EQ(quelt::testing::count_occurrences(
                result.err, " panicked at fixtures/process_faults:60:5:\ntogether\n"),
            8U)
      << result;
  EXPECT_EQ(quelt::testing::count_occurrences(result.err, backtrace_note), 1U) << result;
  EXPECT_TRUE(result.exited_with(0)) << result;
}

TEST(SpineFixtures, PrintsOfATestLandInItsOwnSection) {
  if (!quelt::platform::new_threads_inherit_capture) {
    GTEST_SKIP() << "in this sanitizer build threads a test starts do not take over its capture";
  }
  const ProcessResult result = run(QUELT_FIXTURE_PRINTING);
  EXPECT_EQ(masked(result.out),
            "\nrunning 2 tests\n"
            "test tests::prints_and_fails ... FAILED\n"
            "test tests::prints_and_passes ... ok\n"
            "\nfailures:\n\n"
            "---- tests::prints_and_fails stdout ----\n"
            "printf 1\ncout 2\ncerr 3\nfputs stderr 4\nfrom a thread 5\n"
            "\nthread 'tests::prints_and_fails' (TID) panicked at "
            "crates/quelt-runtime/src/bin/tests/fixtures/printing:17:3:\n"
            "failed after printing\n" +
                backtrace_note +
                "\n"
                "\nfailures:\n"
                "    tests::prints_and_fails\n"
                "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered "
                "out; finished in <T>s\n\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(101)) << result;

  ProcessOptions options = options_for(QUELT_FIXTURE_PRINTING);
  options.argv = std::vector<std::string>{"printing", "--show-output", "prints_and_passes"};
  const ProcessResult successes = quelt::testing::run_process(options);
  EXPECT_NE(successes.out.find("\nsuccesses:\n\n---- tests::prints_and_passes stdout ----\n"
                               "quiet success\n\n\nsuccesses:\n    tests::prints_and_passes\n"),
            std::string::npos)
      << successes;
}

TEST(SpineFixtures, WithoutCaptureTestsPrintStraightThrough) {
  ProcessOptions options = options_for(QUELT_FIXTURE_PRINTING);
  options.argv = std::vector<std::string>{"printing", "--no-capture"};
  const ProcessResult result = quelt::testing::run_process(options);
  const std::string out = masked(result.out);
  // The test's lines come right after its name, before its result.
  EXPECT_NE(out.find("test tests::prints_and_fails ... printf 1\ncout 2\n"), std::string::npos)
      << result;
  EXPECT_NE(out.find("from a thread 5\nFAILED\n"), std::string::npos) << result;
  EXPECT_NE(out.find("test tests::prints_and_passes ... quiet success\nok\n"), std::string::npos)
      << result;
  EXPECT_NE(result.err.find("cerr 3\nfputs stderr 4\n\nthread 'tests::prints_and_fails'"),
            std::string::npos)
      << result;
  // Nothing was captured, so the failure section lists the name alone.
  EXPECT_NE(out.find("\nfailures:\n\nfailures:\n    tests::prints_and_fails\n"), std::string::npos)
      << result;
  EXPECT_TRUE(result.exited_with(101)) << result;
}

TEST(SpineFixtures, BenchmarksRunOnceOrAreMeasured) {
  ProcessOptions options = options_for(QUELT_FIXTURE_BENCHMARKS);
  ProcessResult result = quelt::testing::run_process(options);
  EXPECT_EQ(masked(result.out),
            "\nrunning 2 tests\ntest benches::sum_vector ... ok\ntest tests::adds ... ok\n\n"
            "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in <T>s\n\n");
  EXPECT_TRUE(result.exited_with(0)) << result;

  options.argv = std::vector<std::string>{"benchmarks", "--bench"};
  result = quelt::testing::run_process(options);
  EXPECT_TRUE(std::regex_search(
      masked(result.out),
      std::regex("^\n"
                 "running 2 tests\n"
                 "test tests::adds \\.\\.\\. ignored\n"
                 "test benches::sum_vector \\.\\.\\. bench: +[0-9,]+\\.[0-9]{2} ns/iter "
                 "\\(\\+/- [0-9,]+\\.[0-9]{2}\\) = [0-9]+ MB/s\n"
                 "\n"
                 "test result: ok\\. 0 passed; 0 failed; 1 ignored; 1 measured; 0 filtered out; "
                 "finished in <T>s\n\n$")))
      << result;
  EXPECT_TRUE(result.exited_with(0)) << result;

  options.argv = std::vector<std::string>{"benchmarks", "--list"};
  result = quelt::testing::run_process(options);
  EXPECT_EQ(result.out,
            "benches::sum_vector: benchmark\ntests::adds: test\n\n1 test, 1 benchmark\n");
}

TEST(SpineFixtures, PanicAtANoexceptBoundaryShowsTheCaptureAndAborts) {
  const ProcessResult result =
      run(QUELT_FIXTURE_PROCESS_FAULTS, {{"QUELT_FIXTURE_MODE", "noexcept-test"}});
  EXPECT_EQ(masked(result.out),
            "\nrunning 1 test\ntest tests::panics_in_noexcept ... before the end\n"
            "\nthread 'tests::panics_in_noexcept' (TID) panicked at fixtures/process_faults:70:9:\n"
            "cannot unwind\n" +
                backtrace_note);
  EXPECT_TRUE(result.killed_by(SIGABRT)) << result;
}

// Fail-fast ends a parallel run while another test still prints, from its
// worker and from a thread it started: the process ends with the run's
// status, nothing crashes, and the abandoned test's prints stay captured.
TEST(SpineFixtures, FailFastAbandonsARunningTestAndStillEnds) {
  ProcessOptions options = options_for(QUELT_FIXTURE_PROCESS_FAULTS);
  options.argv =
      std::vector<std::string>{"process_faults", "-Z", "unstable-options", "--fail-fast"};
  options.env.emplace_back("QUELT_FIXTURE_MODE", "abandoned");
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  options.env.emplace_back("QUELT_TEST_THREADS", "2");
  options.timeout = std::chrono::seconds(60);
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    const ProcessResult result = quelt::testing::run_process(options);
    ASSERT_TRUE(result.exited_with(101)) << result;
    if (!quelt::platform::new_threads_inherit_capture) {
      continue;  // the test's own thread prints straight through in this build
    }
    EXPECT_EQ(masked(result.out),
              "\nrunning 2 tests\ntest tests::fails ... FAILED\n\nfailures:\n\n"
              "---- tests::fails stdout ----\n"
              "\nthread 'tests::fails' (TID) panicked at fixtures/process_faults:90:5:\n"
              "failing fast\n" +
                  backtrace_note +
                  "\n\nfailures:\n    tests::fails\n\ntest result: FAILED. 0 passed; 1 failed; 0 "
                  "ignored; 0 measured; 0 filtered out; finished in <T>s\n\n");
    EXPECT_EQ(result.err, "");
  }
}

ProcessOptions with_failing_spawns(std::string fixture, int error, const char* when) {
  ProcessOptions options = options_for(std::move(fixture));
  options.env.emplace_back("LD_PRELOAD",
                           quelt::testing::spawn_failure_preload(QUELT_SPAWN_FAILURE_SHIM));
  options.env.emplace_back("QUELT_SHIM_SPAWN_ERROR", std::to_string(error));
  options.env.emplace_back("QUELT_SHIM_SPAWN_FAILS", when);
  options.timeout = std::chrono::seconds(60);
  return options;
}

// When no thread can be created at all (EAGAIN), each test runs on the run
// loop's thread, whose name its panic report shows, with one test thread or
// more; any other error stops the run with a panic.
TEST(SpineFixtures, ThreadCreationFailures) {
  ProcessOptions options = with_failing_spawns(QUELT_FIXTURE_MAPPING_FAULT, EAGAIN, "always");
  ProcessResult result = quelt::testing::run_process(options);
  EXPECT_NE(masked(result.out)
                .find("\n---- tests::amp_block_layouts_are_bijections stdout ----\n"
                      "\nthread 'main' (TID) panicked at "
                      "crates/quelt-runtime/src/blocked_data:82:32:\n"
                      "attempt to divide by zero\n"),
            std::string::npos)
      << result;
  EXPECT_TRUE(result.exited_with(101)) << result;

  options = with_failing_spawns(QUELT_FIXTURE_FAILURES, EAGAIN, "always");
  options.env.emplace_back("QUELT_TEST_THREADS", "2");
  result = quelt::testing::run_process(options);
  EXPECT_EQ(quelt::testing::count_occurrences(result.out, "\nthread 'main' ("), 4U) << result;
  EXPECT_NE(result.out.find("\ntest result: FAILED. 1 passed; 4 failed;"), std::string::npos)
      << result;
  EXPECT_TRUE(result.exited_with(101)) << result;

  // A thread-local object of a test run there belongs to the main thread and
  // is destroyed at exit, after the summary: its panic ends the process.
  options = with_failing_spawns(QUELT_FIXTURE_OUTCOMES, EAGAIN, "always");
  options.argv = std::vector<std::string>{"outcomes", "--exact", "tests::panics_after_success"};
  result = quelt::testing::run_process(options);
  EXPECT_NE(masked(result.out).find("test tests::panics_after_success ... ok\n\ntest result: ok."),
            std::string::npos)
      << result;
  EXPECT_EQ(masked(result.err),
            "\nthread 'main' (TID) panicked at "
            "crates/quelt-runtime/src/bin/tests/fixtures/outcomes:29:7:\n"
            "panic in a thread-local destructor\n" +
                backtrace_note);
  EXPECT_TRUE(result.killed_by(SIGABRT)) << result;

  options = with_failing_spawns(QUELT_FIXTURE_MAPPING_FAULT, EPERM, "always");
  result = quelt::testing::run_process(options);
  EXPECT_EQ(result.out, "\nrunning 1 test\ntest tests::amp_block_layouts_are_bijections ... ");
  EXPECT_TRUE(std::regex_match(
      masked(result.err),
      std::regex("\nthread 'main' \\(TID\\) panicked at quelt/harness/run/execution:[0-9]+:[0-9]+:\n"
                 "failed to spawn thread to run test: Operation not permitted \\(os error 1\\)\n" +
                 backtrace_note)))
      << result;
  EXPECT_TRUE(result.exited_with(101)) << result;

  // When threads of the default size fail alike, a stack size that fails is
  // not blamed for it: the run goes on as without the setting.
  for (const int error : {EAGAIN, EPERM}) {
    SCOPED_TRACE(error);
    options = with_failing_spawns(QUELT_FIXTURE_MAPPING_FAULT, error, "always");
    const ProcessResult plain = quelt::testing::run_process(options);
    options.env.emplace_back("QUELT_MIN_STACK", "9223372036854775808");
    result = quelt::testing::run_process(options);
    EXPECT_EQ(masked(result.out), masked(plain.out));
    EXPECT_EQ(masked(result.err), masked(plain.err));
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

// A thread that cannot be created for now (EAGAIN) is tried again: after a
// moment when only the first attempt fails, after another test has finished
// when there is room for one worker only. tests::a_waits waits for
// tests::b_finishes_first, so neither may run on the run loop's thread
// before the other has started.
TEST(SpineFixtures, ThreadCreationIsTriedAgainWhileTestsWaitOnEachOther) {
  for (const char* when : {"first", "busy"}) {
    SCOPED_TRACE(when);
    ProcessOptions options = with_failing_spawns(QUELT_FIXTURE_PARALLEL, EAGAIN, when);
    options.env.emplace_back("QUELT_TEST_THREADS", "2");
    const ProcessResult result = quelt::testing::run_process(options);
    EXPECT_EQ(masked(result.out),
              "\nrunning 2 tests\n"
              "test tests::b_finishes_first ... ok\n"
              "test tests::a_waits ... ok\n"
              "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
              "finished in <T>s\n\n")
        << result;
    EXPECT_TRUE(result.exited_with(0)) << result;
  }
}

// With room for one worker only, every test still runs on a worker of its
// own, started once the one before has finished: the failing test's report
// names its own thread, not the run loop's.
TEST(SpineFixtures, WithRoomForOneWorkerTestsWaitTheirTurn) {
  ProcessOptions options = with_failing_spawns(QUELT_FIXTURE_MANY, EAGAIN, "busy");
  options.env.emplace_back("QUELT_TEST_THREADS", "4");
  options.argv = std::vector<std::string>{"many", "-q"};
  const ProcessResult result = quelt::testing::run_process(options);
  EXPECT_NE(
      masked(result.out).find("\nthread 'tests::t094' (TID) panicked at fixtures/many:30:5:\n"),
      std::string::npos)
      << result;
  EXPECT_NE(result.out.find("\ntest result: FAILED. 99 passed; 1 failed;"), std::string::npos)
      << result;
  EXPECT_TRUE(result.exited_with(101)) << result;
}

}  // namespace
