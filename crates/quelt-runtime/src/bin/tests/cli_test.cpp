// End-to-end runs of quelt-gemm-e2e's command line: help, list mode in its
// forms, selection, and how bad input and unwritable output end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/golden.hpp"
#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;
using quelt::testing::read_file;
using quelt::testing::StreamMode;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the program once with the given arguments and returns its output and exit. Variables in env
// are added on top of a cleared set, so a test names only those it is about.
ProcessResult run(std::vector<std::string> arguments, Environment env = {},
                  StreamMode out = StreamMode::Pipe) {
  ProcessOptions options;
  options.path = QUELT_GEMM_E2E;
  // The program name goes in first as argv[0], so callers pass only what follows it.
  arguments.insert(arguments.begin(), "quelt-gemm-e2e");
  options.argv = std::move(arguments);
  // Start from a known environment: none of the variables the front end reads.
  for (const char* name : {"QUELT_ALLOW_UNSTABLE",
                           "QUELT_TEST_NOCAPTURE",
                           "QUELT_TEST_SHUFFLE",
                           "QUELT_TEST_SHUFFLE_SEED",
                           "QUELT_TEST_THREADS",
                           "QUELT_BACKTRACE",
                           "QUELT_MIN_STACK",
                           "QUELT_TEST_TIME_UNIT",
                           "QUELT_TEST_TIME_INTEGRATION",
                           "QUELT_TEST_TIME_DOCTEST",
                           "TEST_TOTAL_SHARDS",
                           "TEST_SHARD_INDEX",
                           "GTEST_TOTAL_SHARDS",
                           "GTEST_SHARD_INDEX",
                           "TEST_SHARD_STATUS_FILE",
                           "TEST_PREMATURE_EXIT_FILE",
                           "XML_OUTPUT_FILE",
                           "TESTBRIDGE_TEST_ONLY",
                           "TESTBRIDGE_TEST_RUNNER_FAIL_FAST",
                           "NO_COLOR"}) {
    // An entry without a value stands for a variable that must be unset. Without this, a shard or
    // thread setting in the environment of the test run could change the expected output.
    options.env.emplace_back(name, std::nullopt);
  }
  // These go after the unset entries, and the tests that set such a variable count on the later
  // entry for a name taking effect.
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stdout_mode = out;
  return quelt::testing::run_process(options);
}

// The run time is the one part of a summary that differs between runs. "finished in 0.03s" becomes
// "finished in <T>s"; a time without exactly two decimals is left alone and so fails the
// comparison.
std::string masked(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>s");
}

// The listing line of the one registered test. It follows the name in the descriptor, so renaming
// the test means changing this and the literal texts below.
const std::string listing = "tests::amp_block_layouts_are_bijections: test\n";

TEST(Cli, HelpMatchesTheGoldenText) {
  for (const char* flag : {"-h", "--help", "--h"}) {
    // The bad color value must not matter: help is answered before it is judged. An unknown option
    // is different, as the next test shows with -h and --bogus.
    const ProcessResult result = run({flag, "--color=bad"});
    EXPECT_EQ(result.out, read_file(QUELT_GOLDEN_DIR "/help.txt")) << flag;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0)) << result;
  }
}

TEST(Cli, BadCommandLinesEndWithAnErrorLine) {
  struct Case {
    std::vector<std::string> arguments;
    Environment env;
    std::string error;
  };
  // The two uses of -Z fail for different reasons. Without the variable the option itself is
  // refused; with it the option is read and its unknown value is refused.
  const Case cases[] = {
      {{"--test-threads=0"}, {}, "argument for --test-threads must not be 0"},
      {{"-h", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {{"--format=json", "--list"},
       {},
       "The \"json\" format is only accepted on the nightly compiler with -Z unstable-options"},
      {{"-Z", "unstable-options"}, {}, "the option `Z` is only accepted on the nightly compiler"},
      {{"-Z", "unstable"}, {{"QUELT_ALLOW_UNSTABLE", "1"}}, "Unrecognized option to `Z`"},
      {{"bad\xFF"},
       {},
       "argument 1 is not valid UTF-8 text and cannot be read as an option or filter"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the first argument, so a case added here needs at least one.
    SCOPED_TRACE(c.arguments.front());
    const ProcessResult result = run(c.arguments, c.env);
    // The whole stream is compared, so an extra warning or a usage text after the error line would
    // fail.
    EXPECT_EQ(result.err, "error: " + c.error + "\n");
    EXPECT_EQ(result.out, "");
    // Status 101 also marks the stops by panic and the listing errors further down.
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

// A bad numeric variable stops the front end with a panic on the main thread,
// whose report names the file, line and column that raised it.
TEST(Cli, BadVariablesStopWithAPanicAtTheirPosition) {
  struct Case {
    Environment env;
    std::vector<std::string> arguments;
    std::string file;     // where the stop is raised
    std::string message;  // the panic's message
    std::string out;      // what the report got out before the stop
  };
  const Environment unstable = {{"QUELT_ALLOW_UNSTABLE", "1"}};
  // Takes the variables by value and returns them with the gate added, so the shared list stays
  // unchanged.
  auto with_unstable = [&](Environment env) {
    env.insert(env.end(), unstable.begin(), unstable.end());
    return env;
  };
  // The time variables are looked at when times are reported, so their cases need this option as
  // well as the gate.
  const std::vector<std::string> timed = {"-Zunstable-options", "--report-time"};
  // The expected output shows when each variable is read. The thread count is read after the
  // "running" line is out, the seed and the time limits before it. In the last case the value is
  // split at the first comma only, so "1,2,3" leaves "2,3" as its second number.
  const Case cases[] = {
      {with_unstable({{"QUELT_TEST_SHUFFLE_SEED", "x1"}}),
       {"-Zunstable-options"},
       "quelt/harness/frontend/options",
       "QUELT_TEST_SHUFFLE_SEED is `x1`, should be a number.",
       ""},
      {{{"QUELT_TEST_THREADS", "0"}},
       {},
       "quelt/harness/frontend/thread_count",
       "QUELT_TEST_THREADS is `0`, should be a positive integer.",
       "\nrunning 1 test\n"},
      {{{"QUELT_TEST_THREADS", "x"}},
       {},
       "quelt/harness/frontend/thread_count",
       "QUELT_TEST_THREADS is `x`, should be a positive integer.",
       "\nrunning 1 test\n"},
      {with_unstable({{"QUELT_TEST_TIME_UNIT", "a,5"}}), timed, "quelt/harness/frontend/time_limits",
       "Duration value in variable QUELT_TEST_TIME_UNIT is expected to be a number, but got a", ""},
      {with_unstable({{"QUELT_TEST_TIME_INTEGRATION", "100"}}), timed, "quelt/harness/frontend/time_limits",
       "Duration variable QUELT_TEST_TIME_INTEGRATION expected to have 2 numbers separated by "
       "comma, but got 100",
       ""},
      {with_unstable({{"QUELT_TEST_TIME_DOCTEST", "100,50"}}), timed, "quelt/harness/frontend/time_limits",
       "Test execution warn time should be less or equal to the critical time", ""},
      {with_unstable({{"QUELT_TEST_TIME_DOCTEST", "1,2,3"}}), timed, "quelt/harness/frontend/time_limits",
       "Duration value in variable QUELT_TEST_TIME_DOCTEST is expected to be a number, but got "
       "2,3",
       ""},
  };
  // Captures the file and the message. The thread number, line and column need only be digits, so
  // moving code in the front end does not break the test. The message is taken to be a single
  // line.
  const std::regex report(
      "\nthread 'main' \\([0-9]+\\) panicked at ([^:\n]+):[0-9]+:[0-9]+:\n([^\n]*)\n"
      "note: run with `QUELT_BACKTRACE=1` environment variable to display a backtrace\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult result = run(c.arguments, c.env);
    std::smatch match;
    // regex_match must cover the whole stream, so nothing may come before or after the report. It
    // is fatal because the captures are read next.
    ASSERT_TRUE(std::regex_match(result.err, match, report)) << result;
    EXPECT_EQ(match[1], c.file);
    EXPECT_EQ(match[2], c.message);
    EXPECT_EQ(result.out, c.out);
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
  // Listing never asks for the thread count.
  EXPECT_TRUE(run({"--list"}, {{"QUELT_TEST_THREADS", "x"}}).exited_with(0));
}

TEST(Cli, ListsInEachForm) {
  struct Case {
    std::vector<std::string> arguments;
    Environment env;
    std::string out;
  };
  // The quiet and terse forms leave out the count. One matching filter out of several is enough to
  // list a test, while --exact wants the whole name. The JSON case repeats the source position in
  // the test's descriptor, so the two must change together.
  const Case cases[] = {
      {{"--list"}, {}, listing + "\n1 test, 0 benchmarks\n"},
      {{"--list", "-q"}, {}, listing},
      {{"--list", "--format=terse"}, {}, listing},
      {{"--list", "nothing-matches"}, {}, "0 tests, 0 benchmarks\n"},
      {{"--list", "--exact", "amp"}, {}, "0 tests, 0 benchmarks\n"},
      {{"--list", "zzz", "layouts"}, {}, listing + "\n1 test, 0 benchmarks\n"},
      {{"--list", "--ignored"}, {}, "0 tests, 0 benchmarks\n"},
      {{"-Zunstable-options", "--list", "--format=json"},
       {{"QUELT_ALLOW_UNSTABLE", "1"}},
       "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
       "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": "
       "\"tests::amp_block_layouts_are_bijections\", \"ignore\": false, \"ignore_message\": \"\", "
       "\"source_path\": \"crates/quelt-runtime/src/bin/quelt-gemm-e2e\", \"start_line\": 487, "
       "\"start_col\": 8, \"end_line\": 487, \"end_col\": 40 }\n"
       "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 0, "
       "\"total\": 1, \"ignored\": 0 }\n"},
      {{"-Zunstable-options", "--list", "--format=junit"},
       {{"QUELT_ALLOW_UNSTABLE", "1"}},
       listing + "\n1 test, 0 benchmarks\n"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the last argument, the one that tells most of these cases apart.
    SCOPED_TRACE(c.arguments.back());
    const ProcessResult result = run(c.arguments, c.env);
    EXPECT_EQ(result.out, c.out);
    // Listing, even of nothing, must be silent on the error stream and end with success.
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.exited_with(0)) << result;
  }
}

TEST(Cli, ListWritesTheLogFile) {
  // Gives the log file a directory of its own, so that nothing from another run can be read back
  // as this one's log.
  const quelt::testing::TempDir dir("quelt-list");
  const std::string log = dir.file("list.log");
  const ProcessResult result = run({"--list", "--logfile", log});
  // The log comes in addition to the normal listing and does not replace it.
  EXPECT_EQ(result.out, listing + "\n1 test, 0 benchmarks\n");
  // The warning ends without a newline. An error after it therefore starts on the same line, which
  // is why the next test searches for its error text instead of comparing the whole stream.
  EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
  EXPECT_TRUE(result.exited_with(0)) << result;
  // The log puts the kind before the name, and has no count at the end.
  EXPECT_EQ(read_file(log), "test tests::amp_block_layouts_are_bijections\n");
}

TEST(Cli, ListingIoErrorsEndWithStatus101) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    // Chooses what standard output is connected to, so that writing the listing itself can be made
    // to fail.
    StreamMode out;
    std::string error;   // the error line without its ": reason (os error N)" tail
    std::string listed;  // what reached standard output first
  };
  const Case cases[] = {
      {"missing directory",
       {"--list", "--logfile=/nonexistent-dir/x.log"},
       StreamMode::Pipe,
       "error: failed to create log file '/nonexistent-dir/x.log': No such file or directory",
       ""},
      // The line listed before its log line failed still goes out, before
      // the error. ("FULL" is a private full device.)
      {"full log device",
       {"--list", "--logfile=FULL"},
       StreamMode::Pipe,
       "error: failed to write to log file 'FULL': No space left on device",
       "tests::amp_block_layouts_are_bijections: test\n"},
      {"broken pipe",
       {"--list"},
       StreamMode::BrokenPipe,
       "error: io error when listing tests: Broken pipe",
       ""},
      {"full device",
       {"--list"},
       StreamMode::DevFull,
       "error: io error when listing tests: No space left on device",
       ""},
  };
  const quelt::testing::TempDir dir("quelt-listing-errors");
  // Empty where no such device can be made. Only the case that logs to it is then passed over; the
  // others still run.
  const std::optional<std::string> full = dir.full_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> arguments = c.arguments;
    std::string error = c.error;
    // The placeholder in the error text marks the case that needs the device. Its path is known
    // only now, so it is filled into both the expected error and the argument.
    if (const std::size_t at = error.find("FULL"); at != std::string::npos) {
      if (!full) {
        continue;  // no device node can be made here
      }
      // Replaces the four letters of the placeholder with the real path.
      error.replace(at, 4, *full);
      // Relies on the log option being the last argument of that case.
      arguments.back() = "--logfile=" + *full;
    }
    const ProcessResult result = run(arguments, {}, c.out);
    // A deprecation warning for --logfile may come first; the error line is last.
    const std::size_t at = result.err.find(error + " (os error ");
    // Fatal, because the position found is used in the next check.
    ASSERT_NE(at, std::string::npos) << result;
    // The first newline after the error is also the last character of the stream, so the error is
    // one finished line with nothing after it.
    EXPECT_EQ(result.err.find('\n', at), result.err.size() - 1) << result;
    // For the full log device this checks that the listing line was not lost when its log line
    // failed.
    EXPECT_EQ(result.out, c.listed) << result;
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

TEST(Cli, ShuffledRunsShowTheirSeed) {
  const Environment unstable{{"QUELT_ALLOW_UNSTABLE", "1"}};
  ProcessResult result = run({"-Zunstable-options", "--shuffle-seed=5"}, unstable);
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the header.
  EXPECT_EQ(result.out.rfind("\nrunning 1 test (shuffle seed: 5)\n", 0), 0U) << result;
  result = run({"-Zunstable-options"},
               {{"QUELT_ALLOW_UNSTABLE", "1"}, {"QUELT_TEST_SHUFFLE_SEED", "+77"}});
  // The sign is accepted on input but not kept: "+77" is shown as 77.
  EXPECT_EQ(result.out.rfind("\nrunning 1 test (shuffle seed: 77)\n", 0), 0U) << result;
  result = run({"-Zunstable-options", "--shuffle"}, unstable);
  // Here the program picks the seed itself, so only its form can be checked.
  EXPECT_TRUE(
      std::regex_search(result.out, std::regex(R"(^\nrunning 1 test \(shuffle seed: \d+\)\n)")))
      << result;
  // Without the gate the shuffle variables are not even read.
  result = run({}, {{"QUELT_TEST_SHUFFLE", "1"}, {"QUELT_TEST_SHUFFLE_SEED", "x"}});
  // With the gate open a seed that is no number ends the run with a panic. A plain header and a
  // success here show that the value was ignored.
  EXPECT_EQ(result.out.rfind("\nrunning 1 test\n", 0), 0U) << result;
  EXPECT_TRUE(result.exited_with(0)) << result;
}

// A test stack size that the system refuses ends the run before any test
// starts; one that is no byte count falls back to the default, and one below
// the system's minimum is raised to it. Without a test to run on a worker
// nothing is tried.
TEST(Cli, RefusedStackSizeEndsTheRunBeforeItStarts) {
  struct Case {
    std::string setting;
    std::vector<std::string> arguments;
    std::string reason;  // empty: the run goes on
    std::string out;
  };
  // The full output of a normal run, after masked() has replaced the time. The cases with a size
  // that can be used must give exactly this.
  const std::string ran =
      "\nrunning 1 test\ntest tests::amp_block_layouts_are_bijections ... ok\n\ntest result: ok. "
      "1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n";
  // The summary when nothing is selected: the one test counts as filtered out, and the result is
  // still ok.
  const std::string none =
      "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 1 "
      "filtered out; finished in <T>s\n\n";
  const std::string huge = "9223372036854775808";  // 2^63
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit count, and is still passed on and
  // refused. One more no longer fits, so it is no byte count and the default is used, as for "8M".
  // The last two rows use the refused size where no worker is started.
  const Case cases[] = {
      {huge, {}, "Cannot allocate memory", ""},
      {"+" + huge, {}, "Cannot allocate memory", ""},
      {"18446744073709551615", {}, "Invalid argument", ""},
      {"268435456", {}, "", ran},
      {"0", {}, "", ran},
      {"8M", {}, "", ran},
      {"18446744073709551616", {}, "", ran},
      {huge, {"--ignored"}, "", none},
      {huge, {"--list"}, "", listing + "\n1 test, 0 benchmarks\n"},
  };
  for (const Case& c : cases) {
    // The same size appears with several arguments, so the label names the argument too. It may be
    // missing here, hence the test for an empty list.
    SCOPED_TRACE(c.setting + (c.arguments.empty() ? "" : " " + c.arguments.front()));
    const ProcessResult result = run(c.arguments, {{"QUELT_MIN_STACK", c.setting}});
    EXPECT_EQ(masked(result.out), c.out);
    if (c.reason.empty()) {
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(result.exited_with(0)) << result;
    } else {
      // The setting is quoted as it was given, with its plus sign where it had one, and not as the
      // number read from it.
      EXPECT_EQ(result.err, "error: QUELT_MIN_STACK=" + c.setting +
                                ": the system refuses a thread stack of that size (" + c.reason +
                                ")\n");
      EXPECT_TRUE(result.exited_with(101)) << result;
    }
  }
}

TEST(Cli, SelectionShapesTheRun) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  // The same texts as in the stack size test; a change to the summary's wording must be made in
  // both.
  const std::string ran =
      "\nrunning 1 test\ntest tests::amp_block_layouts_are_bijections ... ok\n\ntest result: ok. "
      "1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in <T>s\n\n";
  const std::string none =
      "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 1 "
      "filtered out; finished in <T>s\n\n";
  // A plain filter matches part of a name and --exact needs all of it. That holds for --skip as
  // well: "layouts" skips the test on its own but not together with --exact. The quiet form prints
  // a dot in place of the test's line.
  const Case cases[] = {
      {{"amp"}, ran},
      {{"--exact", "amp"}, none},
      {{"--exact", "tests::amp_block_layouts_are_bijections"}, ran},
      {{"amp", "--skip", "layouts"}, none},
      {{"--exact", "--skip", "layouts"}, ran},
      {{""}, ran},
      {{"--skip="}, none},
      {{"--ignored"}, none},
      {{"--include-ignored"}, ran},
      {{"-q"},
       "\nrunning 1 test\n.\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 "
       "filtered out; finished in <T>s\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ProcessResult result = run(c.arguments);
    // Comparing the whole output also checks the counts in the summary, where a test that was not
    // selected shows as filtered out.
    EXPECT_EQ(masked(result.out), c.out);
    // A selection that leaves no test to run still counts as success.
    EXPECT_TRUE(result.exited_with(0)) << result;
  }
}

}  // namespace
