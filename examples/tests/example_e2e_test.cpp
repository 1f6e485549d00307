// End-to-end runs of the example executable: its whole report in each form
// compared with golden files (thread ids and times masked), the startup
// error of a name registered twice, what a panic on a plain std::thread
// does, and the README's copy of the example.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "testing/golden.hpp"
#include "testing/process_runner.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;

// Runs the executable at `path` under a fixed program name and a pinned environment, so that the
// output depends on the arguments and not on the shell that started the tests.
ProcessResult run(const std::string& path, const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.path = path;
  options.argv = std::vector<std::string>{"quelt-example"};
  options.argv->insert(options.argv->end(), arguments.begin(), arguments.end());
  // These names are paired with no value at all, which differs from an empty string, to keep the
  // caller's own settings out of the report.
  for (const char* name :
       {"QUELT_TEST_NOCAPTURE", "QUELT_TEST_SHUFFLE", "QUELT_TEST_SHUFFLE_SEED", "QUELT_BACKTRACE",
        "QUELT_TEST_TIME_UNIT", "QUELT_TEST_TIME_INTEGRATION", "TERM", "TERMINFO"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  // A leak report from AddressSanitizer would add text to stderr and change the exit status, and
  // the tests below check both.
  options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  options.env.emplace_back("QUELT_TEST_THREADS", "1");  // results in name order
  return quelt::testing::run_process(options);
}

// Replaces what differs from run to run with fixed marks: "' (4711) panicked" becomes "' (TID)
// panicked", and "finished in 0.03s" becomes "finished in <T>s". Expected texts and golden files
// have to hold the marks, not real values.
std::string masked(const std::string& text) {
  std::string out =
      std::regex_replace(text, std::regex(R"(' \(\d+\) (panicked|failed a check))"), "' (TID) $1");
  out = std::regex_replace(out, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>s");
  out = std::regex_replace(out, std::regex(R"re("exec_time": [0-9.]+)re"), "\"exec_time\": <T>");
  // The leading space keeps the pattern from matching the end of a longer attribute name.
  return std::regex_replace(out, std::regex(R"( time="[0-9.]+")"), " time=\"<T>\"");
}

// Each case names a golden file and the arguments that produce it. Only stdout is masked and
// compared; stderr has to be empty in every form.
TEST(Example, ReportsMatchTheGoldenFiles) {
  struct Case {
    std::string golden;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"pretty.txt", {}},
      {"terse.txt", {"-q"}},
      {"json.txt", {"-Z", "unstable-options", "--format=json"}},
      {"junit.xml", {"-Z", "unstable-options", "--format=junit"}},
      {"list.txt", {"--list"}},
      {"list.json", {"-Z", "unstable-options", "--format=json", "--list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const ProcessResult result = run(QUELT_EXAMPLE, c.arguments);
    EXPECT_EQ(result.err, "");
    // The golden file's name also picks the expected status: listing runs no tests and exits with
    // 0, while a full run meets the tests that fail on purpose and exits with 101. A new case for
    // a listing needs a name that starts with "list".
    EXPECT_TRUE(result.exited_with(c.golden.starts_with("list") ? 0 : 101)) << result;
    quelt::testing::expect_golden(std::filesystem::path(QUELT_EXAMPLE_GOLDEN_DIR) / c.golden,
                                  masked(result.out));
  }
}

TEST(Example, PassingSelectionExitsWithSuccess) {
  const ProcessResult result = run(QUELT_EXAMPLE, {"adds_"});
  EXPECT_TRUE(result.exited_with(0)) << result;
  EXPECT_NE(result.out.find("test tests::adds_small_numbers ... ok\n"), std::string::npos);
  // The filter picks adds_small_numbers and adds_many_numbers out of 34 entries, with each case,
  // each type and the benchmark counted as one. Adding a test to one of the example files changes
  // the 32.
  EXPECT_NE(result.out.find("2 passed; 0 failed; 0 ignored; 0 measured; 32 filtered out"),
            std::string::npos)
      << result.out;
}

TEST(Example, NameRegisteredTwiceStopsBeforeAnyTestRuns) {
  // Listing is tried as well as a plain run, since the duplicate has to be refused before either
  // prints anything to stdout.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--list"}}) {
    const ProcessResult result = run(QUELT_EXAMPLE_DUPLICATE_NAMES, arguments);
    EXPECT_TRUE(result.exited_with(101)) << result;
    EXPECT_EQ(result.out, "");
    // The message gives both places as line and column, so moving the test within a fixture means
    // changing the numbers here.
    EXPECT_EQ(result.err,
              "error: the test name `tests::registered_twice` is registered more than once: at "
              "examples/tests/fixtures/duplicate_name_a:6:12 and at "
              "examples/tests/fixtures/duplicate_name_b:6:12\n");
  }
}

// A plain std::thread does not carry a panic back to its test: the panic
// reaches the thread's noexcept boundary and the process aborts.
TEST(Example, PanicOnAPlainThreadFailsItsTest) {
  const ProcessResult result = run(QUELT_EXAMPLE_STD_THREAD_PANIC, {});
  // Both streams are searched together, because where the panic's report ends up depends on
  // whether the new thread inherits the test's capture.
  EXPECT_NE(
      (result.out + result.err).find("assertion `left == right` failed\n  left: 1\n right: 2"),
      std::string::npos)
      << result;
  if (!quelt::platform::new_threads_inherit_capture) {
    // The sanitizer runtime owns pthread_create here: the panic ends the run.
    EXPECT_TRUE(result.killed_by(SIGABRT)) << result;
    // No summary line may appear, which shows that the process died before the run could finish.
    EXPECT_EQ(result.out.find("test result:"), std::string::npos) << result;
    return;
  }
  // With capture inherited, the abort counts as a failure of this one test, and the run still
  // prints its summary and exits with 101.
  EXPECT_NE(result.out.find("test tests::panics_on_a_std_thread ... FAILED\n"), std::string::npos)
      << result;
  EXPECT_NE(result.out.find("\ntest result: FAILED. 0 passed; 1 failed;"), std::string::npos)
      << result;
  EXPECT_TRUE(result.exited_with(101)) << result;
}

// Checks that do not end their test: all three failures of one test show
// and the test runs to its end; a failed check on a quelt::spawn thread or
// a plain std::thread fails the test that started it, and the next test
// runs.
TEST(Example, RecordedChecksFailTheirTestAndTheRunGoesOn) {
  // Where new threads do not inherit the capture, the plain-thread test is skipped by name. This
  // flag then has to steer each part of the expected text that mentions that test or counts it.
  const bool plain_threads = quelt::platform::new_threads_inherit_capture;
  const ProcessResult result =
      run(QUELT_EXAMPLE_RECORDED_CHECKS,
          plain_threads ? std::vector<std::string>{}
                        : std::vector<std::string>{"--skip", "c_fails_on_a_std_thread"});
  EXPECT_TRUE(result.exited_with(101)) << result;
  EXPECT_EQ(result.err, "");
  const std::string file = "examples/tests/fixtures/recorded_checks";
  // The report is spelled out in full, in the order it is printed: results, captured output of
  // each failed test, list of failures, summary. The positions after the file name are lines and
  // columns in the fixture and must follow its edits.
  std::string expected = std::string("\nrunning ") + (plain_threads ? "4" : "3") +
                         " tests\n"
                         "test tests::a_three_checks_fail ... FAILED\n"
                         "test tests::b_fails_on_a_spawned_thread ... FAILED\n" +
                         (plain_threads ? "test tests::c_fails_on_a_std_thread ... FAILED\n" : "") +
                         "test tests::d_runs_after_them ... ok\n"
                         "\nfailures:\n"
                         "\n---- tests::a_three_checks_fail stdout ----\n"
                         "\nthread 'tests::a_three_checks_fail' (TID) failed a check at " +
                         file +
                         ":13:3:\nassertion `left == right` failed\n  left: 2\n right: 3\n"
                         "\nthread 'tests::a_three_checks_fail' (TID) failed a check at " +
                         file +
                         ":14:3:\nassertion `left < right` failed: row 2\n  left: 5\n right: 4\n"
                         "\nthread 'tests::a_three_checks_fail' (TID) failed a check at " +
                         file +
                         ":15:3:\nassertion failed: false\nreached the end\n"
                         "\n---- tests::b_fails_on_a_spawned_thread stdout ----\n"
                         "\nthread '<unnamed>' (TID) failed a check at " +
                         file + ":20:48:\nassertion `left != right` failed\n  left: 7\n right: 7\n";
  if (plain_threads) {
    expected += "\n---- tests::c_fails_on_a_std_thread stdout ----\n"
                "\nthread '<unnamed>' (TID) failed a check at " +
                file + ":25:27:\nassertion `left >= right` failed\n  left: 1\n right: 2\n";
  }
  expected += "\n\nfailures:\n"
              "    tests::a_three_checks_fail\n"
              "    tests::b_fails_on_a_spawned_thread\n";
  if (plain_threads) {
    expected += "    tests::c_fails_on_a_std_thread\n";
  }
  // The counts add up to four either way: 1 passed and 3 failed, or 1 passed, 2 failed and 1
  // filtered out.
  expected += std::string("\ntest result: FAILED. 1 passed; ") + (plain_threads ? "3" : "2") +
              " failed; 0 ignored; 0 measured; " + (plain_threads ? "0" : "1") +
              " filtered out; finished in <T>s\n\n";
  EXPECT_EQ(masked(result.out), expected);
}

// The README's section on writing tests shows the example file as it is.
TEST(Example, ReadmeShowsTheExampleFile) {
  const std::string example = quelt::testing::read_file(QUELT_EXAMPLE_SOURCE);
  // With an empty text the search below would look for nothing more than an empty code block, so
  // an empty read has to stop the test here.
  ASSERT_FALSE(example.empty());
  const std::string readme = quelt::testing::read_file(QUELT_README);
  // The closing fence follows the text directly, so the example has to end with a newline, and any
  // edit to it, comments included, has to be repeated in the README.
  EXPECT_NE(readme.find("```cpp\n" + example + "```\n"), std::string::npos);
}

}  // namespace
