// End-to-end runs of tests that end other than by returning or panicking on
// their own thread: a failure on a plain thread they started fails them and
// the run goes on; a failure text shows in the output; a skip at run time
// is an ignored test in every report form.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "testing/process_runner.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;

// Starts the fixture program with "test_endings" as argv[0], so `arguments` holds only what
// follows the program name. The returned result carries stdout, stderr and the exit status the
// tests check.
ProcessResult run(const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.path = QUELT_FIXTURE_TEST_ENDINGS;
  options.argv = std::vector<std::string>{"test_endings"};
  options.argv->insert(options.argv->end(), arguments.begin(), arguments.end());
  // The expected texts assume captured output, no backtrace and no styling, so these names are
  // passed with no value at all, which is distinct from an empty string.
  for (const char* name : {"QUELT_TEST_NOCAPTURE", "QUELT_BACKTRACE", "TERM", "NO_COLOR"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  // The JSON and JUnit runs pass `-Z unstable-options`.
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  // One test thread keeps the result lines in a fixed order, which the whole-text comparison below
  // depends on.
  options.env.emplace_back("QUELT_TEST_THREADS", "1");
  return quelt::testing::run_process(options);
}

// Replaces what varies between runs or builds, so that the rest can be compared exactly: "finished
// in 0.02s" becomes "finished in <T>s", and a thread id becomes TID.
std::string masked(const std::string& text) {
  std::string out =
      std::regex_replace(text, std::regex(R"(' \(\d+\) panicked)"), "' (TID) panicked");
  // Line and column are both masked here, so edits to the capture source do not break the expected
  // text.
  out = std::regex_replace(out, std::regex(R"(panicked at quelt/platform/output_capture:\d+:\d+)"),
                           "panicked at quelt/platform/output_capture:L:C");
  // g++ and clang++ count a call's column differently.
  out = std::regex_replace(out, std::regex(R"(test_endings:(\d+):\d+)"), "test_endings:$1:C");
  return std::regex_replace(out, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>s");
}

// Expected once per run, after the first failure only; the later two failure blocks go without it.
const std::string note =
    "note: run with `QUELT_BACKTRACE=1` environment variable to display a backtrace\n";

TEST(TestEndings, ThreadFailuresFailTheirTestAndTheRunGoesOn) {
  if (!quelt::platform::new_threads_inherit_capture) {
    GTEST_SKIP() << "this build's sanitizer runtime owns pthread_create: an exception escaping a "
                    "plain thread ends the process there";
  }
  const ProcessResult result = run({});
  // Tests c, d and e still report after two thread failures, and the totals account for all five:
  // 1 passed, 3 failed, 1 ignored.
  EXPECT_EQ(masked(result.out),
            "\nrunning 5 tests\n"
            "test tests::a_std_thread_throws ... FAILED\n"
            "test tests::b_std_thread_panics ... FAILED\n"
            "test tests::c_fails_with_text ... FAILED\n"
            "test tests::d_skips ... ignored, no device here\n"
            "test tests::e_passes ... ok\n"
            "\nfailures:\n\n"
            "---- tests::a_std_thread_throws stdout ----\n"
            "\nthread '<unnamed>' (TID) panicked at quelt/platform/output_capture:L:C:\n"
            "thrown on a plain thread\n" +
                note +
                "\n---- tests::b_std_thread_panics stdout ----\n"
                "\nthread '<unnamed>' (TID) panicked at "
                "crates/quelt-runtime/src/bin/tests/fixtures/test_endings:19:C:\n"
                "panicked on a plain thread\n"
                "\n---- tests::c_fails_with_text stdout ----\n"
                "\nthread 'tests::c_fails_with_text' (TID) panicked at "
                "crates/quelt-runtime/src/bin/tests/fixtures/test_endings:22:C:\n"
                "the reason it failed\n"
                "\n\nfailures:\n"
                "    tests::a_std_thread_throws\n"
                "    tests::b_std_thread_panics\n"
                "    tests::c_fails_with_text\n"
                "\ntest result: FAILED. 1 passed; 3 failed; 1 ignored; 0 measured; 0 filtered out; "
                "finished in <T>s\n\n")
      << result;
  // A thread's panic report that escaped the capture would show up here instead of under its
  // test's heading.
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(101)) << result;
}

// A skip at run time is an ignored test with its reason in every form.
TEST(TestEndings, ARunTimeSkipIsAnIgnoredTestInEveryForm) {
  // Selecting the skipping test alone keeps the fixture's failing tests from affecting the exit
  // status.
  const std::vector<std::string> exact = {"--exact", "tests::d_skips"};
  ProcessResult result = run(exact);
  EXPECT_NE(result.out.find("test tests::d_skips ... ignored, no device here\n"), std::string::npos)
      << result;
  EXPECT_TRUE(result.exited_with(0)) << result;

  // Quiet form prints one letter per test, so this single skipped test leaves an "i" on a line of
  // its own.
  std::vector<std::string> arguments = {"-q", "--exact", "tests::d_skips"};
  result = run(arguments);
  EXPECT_NE(result.out.find("\ni\n"), std::string::npos) << result;

  arguments = {"-Z", "unstable-options", "--format", "json", "--exact", "tests::d_skips"};
  result = run(arguments);
  EXPECT_NE(result.out.find(R"({ "type": "test", "name": "tests::d_skips", "event": "ignored", )"
                            R"("message": "no device here" })"),
            std::string::npos)
      << result;

  // Index 3 is the value after `--format`; the other arguments stay as they were for JSON.
  arguments[3] = "junit";
  result = run(arguments);
  EXPECT_NE(result.out.find(R"(tests="1" skipped="1" >)"), std::string::npos) << result;
  // The JUnit report only counts the skip and does not name the test.
  EXPECT_EQ(result.out.find("d_skips"), std::string::npos) << result;
  EXPECT_TRUE(result.exited_with(0)) << result;
}

}  // namespace
