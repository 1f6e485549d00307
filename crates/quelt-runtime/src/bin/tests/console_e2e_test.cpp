// End-to-end runs of the fixture executables with the console report: the
// pretty and the terse form, their sections, the log file, parallel runs.
// Whole outputs are compared with the golden files in golden/console after
// masking what varies from run to run (thread ids and times).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

using quelt::testing::TempDir;

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;
using quelt::testing::read_file;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

const std::filesystem::path golden_dir = std::filesystem::path(QUELT_GOLDEN_DIR) / "console";

std::string masked(const std::string& text) {
  std::string out =
      std::regex_replace(text, std::regex(R"(' \(\d+\) (panicked|has overflowed))"), "' (TID) $1");
  out = std::regex_replace(out, std::regex(R"(finished in \d+\.\d\ds)"), "finished in <T>s");
  return std::regex_replace(out, std::regex(R"(<\d+\.\d{3}s>)"), "<T>");
}

void expect_golden(const std::string& name, const std::string& actual) {
  quelt::testing::expect_golden(golden_dir / name, actual);
}

struct Run {
  std::string fixture;  // path of the executable
  std::vector<std::string> arguments;
  Environment env = {};
};

ProcessResult run(const Run& how,
                  quelt::testing::StreamMode out = quelt::testing::StreamMode::Pipe) {
  ProcessOptions options;
  options.path = how.fixture;
  options.argv = std::vector<std::string>{"fixture"};
  options.argv->insert(options.argv->end(), how.arguments.begin(), how.arguments.end());
  for (const char* name :
       {"QUELT_TEST_NOCAPTURE", "QUELT_TEST_SHUFFLE", "QUELT_TEST_SHUFFLE_SEED", "QUELT_BACKTRACE",
        "QUELT_TEST_TIME_UNIT", "TERM", "TERMINFO", "TERMINFO_DIRS", "MSYSCON", "NO_COLOR"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  options.env.emplace_back("QUELT_TEST_THREADS", "1");  // results in table order
  options.env.insert(options.env.end(), how.env.begin(), how.env.end());
  options.stdout_mode = out;
  return quelt::testing::run_process(options);
}

// Every outcome, in both forms, with its sections, the log file and the
// exit status.
TEST(ConsoleReport, OutcomesMatchTheGoldenReports) {
  struct Case {
    std::string golden;
    std::vector<std::string> arguments;
    std::string log_golden;  // empty: no log file
    int status;
  };
  const Case cases[] = {
      {"outcomes-pretty.txt", {}, "outcomes.log", 101},
      {"outcomes-terse.txt", {"-q"}, "outcomes.log", 101},
      {"outcomes-show-output.txt", {"--show-output"}, "", 101},
      {"outcomes-terse-show-output.txt", {"--format", "terse", "--show-output"}, "", 101},
      {"outcomes-report-time.txt",
       {"-Z", "unstable-options", "--report-time"},
       "outcomes-report-time.log",
       101},
      {"zero-tests.txt", {"no_test_has_this_name"}, "", 0},
      {"single-ignored-terse.txt", {"-q", "--exact", "tests::ignored_with_message"}, "", 0},
      {"passes-and-ignores.txt", {"passes", "ignored"}, "", 0},
      // One test at a time: nothing starts after the first failure.
      {"outcomes-fail-fast.txt", {"-Z", "unstable-options", "--fail-fast"}, "", 101},
  };
  const TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    std::vector<std::string> arguments = c.arguments;
    const std::string log = temp.file(c.golden + ".log");
    if (!c.log_golden.empty()) {
      arguments.insert(arguments.end(), {"--logfile", log});
    }
    const ProcessResult result = run({QUELT_FIXTURE_OUTCOMES, arguments});
    expect_golden(c.golden, masked(result.out));
    EXPECT_TRUE(result.exited_with(c.status)) << result;
    if (!c.log_golden.empty()) {
      expect_golden(c.log_golden, masked(read_file(log)));
    }
  }
}

// A worker that panics after its test reported success fails the test; the
// late panic's report goes to standard error, as nothing captures it.
TEST(ConsoleReport, LatePanicIsReportedOnStandardError) {
  const ProcessResult result =
      run({QUELT_FIXTURE_OUTCOMES, {"--exact", "tests::panics_after_success"}});
  EXPECT_EQ(masked(result.out),
            "\nrunning 1 test\ntest tests::panics_after_success ... FAILED\n\nfailures:\n\n"
            "---- tests::panics_after_success stdout ----\n"
            "note: panicked after reporting success\n\nfailures:\n"
            "    tests::panics_after_success\n\ntest result: FAILED. 0 passed; 1 failed; 0 "
            "ignored; 0 measured; 16 filtered out; finished in <T>s\n\n");
  EXPECT_EQ(masked(result.err),
            "\nthread 'tests::panics_after_success' (TID) panicked at "
            "crates/quelt-runtime/src/bin/tests/fixtures/outcomes:29:7:\n"
            "panic in a thread-local destructor\n"
            "note: run with `QUELT_BACKTRACE=1` environment variable to display a backtrace\n");
  EXPECT_TRUE(result.exited_with(101)) << result;
}

// More results than one progress line holds, and a failure in the middle.
TEST(ConsoleReport, TerseProgressLinesHold87Results) {
  const TempDir temp;
  const std::string log = temp.file("many.log");
  const ProcessResult result = run({QUELT_FIXTURE_MANY, {"-q", "--logfile", log}});
  expect_golden("many-terse.txt", masked(result.out));
  expect_golden("many.log", read_file(log));
  EXPECT_TRUE(result.exited_with(101)) << result;
}

// Under ensure-time a test at its critical limit fails; with limits of 0 ms
// for unit tests every unit test does.
TEST(ConsoleReport, TimeLimitFailures) {
  const TempDir temp;
  for (const std::string format : {"pretty", "terse"}) {
    SCOPED_TRACE(format);
    const std::string log = temp.file(format + ".log");
    const ProcessResult result =
        run({QUELT_FIXTURE_OUTCOMES,
             {"-Z", "unstable-options", "--ensure-time", "--format", format, "--exact",
              "kinds::unit::passes", "tests::passes", "--logfile", log},
             {{"QUELT_TEST_TIME_UNIT", "0,0"}}});
    expect_golden("time-limit-" + format + ".txt", masked(result.out));
    expect_golden("time-limit.log", masked(read_file(log)));
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

// In parallel runs results are reported as they arrive: the test that
// started second but finished first comes first, each line written whole.
TEST(ConsoleReport, ParallelResultsComeInFinishOrder) {
  for (const std::string format : {"pretty", "terse"}) {
    SCOPED_TRACE(format);
    const ProcessResult result =
        run({QUELT_FIXTURE_PARALLEL, {"--format", format}, {{"QUELT_TEST_THREADS", "2"}}});
    expect_golden("parallel-" + format + ".txt", masked(result.out));
    EXPECT_TRUE(result.exited_with(0)) << result;
  }
}

// The lines of `text`, sorted: a parallel run reports results in the order
// they finish.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Any thread count from 1 to the largest 64-bit number runs the tests as
// usual, by the option and by the variable alike: no more threads than tests
// are ever needed at once, and nothing is sized by the count itself.
TEST(ConsoleReport, AnyThreadCountRunsTheUsualReport) {
  // Ten passing tests, tests::t000 to tests::t009.
  const std::vector<std::string> selection = {"tests::t00"};
  const ProcessResult one_thread = run({QUELT_FIXTURE_MANY, selection});
  ASSERT_TRUE(one_thread.exited_with(0)) << one_thread;
  ASSERT_NE(one_thread.out.find("\nrunning 10 tests\n"), std::string::npos) << one_thread;

  for (const std::string count : {"1", "10", "11", "4294967296", "18446744073709551615"}) {
    for (const bool by_option : {true, false}) {
      SCOPED_TRACE(count + (by_option ? " by --test-threads" : " by QUELT_TEST_THREADS"));
      std::vector<std::string> arguments = selection;
      Environment env;
      if (by_option) {
        arguments.insert(arguments.begin(), {"--test-threads", count});
      } else {
        env.emplace_back("QUELT_TEST_THREADS", count);
      }
      const ProcessResult result = run({QUELT_FIXTURE_MANY, arguments, env});
      EXPECT_EQ(sorted_lines(masked(result.out)), sorted_lines(masked(one_thread.out)));
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(result.exited_with(0)) << result;
    }
  }
}

// A log file that cannot be created stops the run before anything is
// printed; one that cannot be written stops it at the first result, with
// what was already reported left in place.
TEST(ConsoleReport, LogFileErrorsEndTheRun) {
  const std::string warning = "warning: `--logfile` is deprecated";
  ProcessResult result =
      run({QUELT_FIXTURE_OUTCOMES, {"--logfile", "/nonexistent-directory/run.log"}});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, warning +
                            "error: failed to create log file '/nonexistent-directory/run.log': "
                            "No such file or directory (os error 2)\n");
  EXPECT_TRUE(result.exited_with(101)) << result;

  const quelt::testing::TempDir dir("quelt-full-log");
  if (const std::optional<std::string> full = dir.full_device()) {
    result = run({QUELT_FIXTURE_OUTCOMES, {"--logfile", *full, "--exact", "tests::passes"}});
    EXPECT_EQ(result.out, "\nrunning 1 test\ntest tests::passes ... ");
    EXPECT_EQ(result.err, warning + "error: failed to write to log file '" + *full +
                              "': No space left on device (os error 28)\n");
    EXPECT_TRUE(result.exited_with(101)) << result;
  }
}

// Measured benchmarks: the name padded to the longest benchmark name, the
// samples text in both forms and in the log. The figures vary, so the lines
// are matched by their form.
TEST(ConsoleReport, BenchmarkLines) {
  const std::string samples =
      R"( *[0-9,]+\.[0-9]{2} ns/iter \(\+/- [0-9,]+\.[0-9]{2}\) = [0-9]+ MB/s)";
  const std::string summary =
      "\ntest result: ok\\. 0 passed; 0 failed; 1 ignored; 1 measured; 0 filtered out; "
      "finished in <T>s\n\n";
  const TempDir temp;
  struct Case {
    std::string format;
    std::string expected;
  };
  const Case cases[] = {
      {"pretty",
       "\nrunning 2 tests\ntest tests::adds \\.\\.\\. ignored\n"
       "test benches::sum_vector \\.\\.\\. bench: " +
           samples + "\n" + summary},
      {"terse",
       "\nrunning 2 tests\nitest benches::sum_vector \\.\\.\\. bench: " + samples + "\n" + summary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string log = temp.file(c.format + ".log");
    const ProcessResult result =
        run({QUELT_FIXTURE_BENCHMARKS, {"--bench", "--format", c.format, "--logfile", log}});
    EXPECT_TRUE(std::regex_match(masked(result.out), std::regex(c.expected))) << result;
    EXPECT_TRUE(std::regex_match(
        read_file(log), std::regex("ignored tests::adds\n" + samples + " benches::sum_vector\n")))
        << read_file(log);
    EXPECT_TRUE(result.exited_with(0)) << result;
  }
}

// Colour: whether the report is coloured follows --color and where
// standard output goes, and the sequences come from the description that
// TERM names (or the built-in one for mintty). Goldens hold the sequences.
TEST(ConsoleReport, ColourFollowsTheSettingAndTheTerminal) {
  const TempDir temp;
  // A description found only through TERMINFO, in a hexadecimal
  // subdirectory ("71" is "q").
  std::filesystem::create_directories(temp.file("terminfo/71"));
  std::filesystem::copy_file("/lib/terminfo/x/xterm-256color", temp.file("terminfo/71/quelt-term"));

  using quelt::testing::StreamMode;
  struct Case {
    std::string golden;
    std::vector<std::string> arguments;
    Environment env;
    StreamMode out = StreamMode::Pipe;
  };
  const std::vector<std::string> some_tests = {"passes", "fails", "ignored"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), some_tests.begin(), some_tests.end());
    return extra;
  };
  const Case cases[] = {
      {"colour-always-xterm.txt", with({"--color", "always"}), {{"TERM", "xterm"}}},
      {"colour-always-xterm-terse.txt", with({"--color", "always", "-q"}), {{"TERM", "xterm"}}},
      {"colour-always-no-term.txt", with({"--color", "always"}), {}},
      {"colour-always-vt100.txt", with({"--color", "always"}), {{"TERM", "vt100"}}},
      {"colour-auto-file.txt", with({}), {{"TERM", "xterm"}}},
      {"colour-auto-terminal.txt", with({}), {{"TERM", "xterm"}}, StreamMode::Pty},
      {"colour-auto-terminal-no-capture.txt",
       with({"--no-capture"}),
       {{"TERM", "xterm"}},
       StreamMode::Pty},
      {"colour-never-terminal.txt",
       with({"--color", "never"}),
       {{"TERM", "xterm"}},
       StreamMode::Pty},
      // NO_COLOR, when not empty, makes auto plain; always stays coloured.
      {"colour-never-terminal.txt",
       with({}),
       {{"TERM", "xterm"}, {"NO_COLOR", "1"}},
       StreamMode::Pty},
      {"colour-auto-terminal.txt",
       with({}),
       {{"TERM", "xterm"}, {"NO_COLOR", ""}},
       StreamMode::Pty},
      {"colour-always-xterm.txt",
       with({"--color", "always"}),
       {{"TERM", "xterm"}, {"NO_COLOR", "1"}}},
      {"colour-terminfo-hex.txt",
       with({"--color", "always"}),
       {{"TERM", "quelt-term"}, {"TERMINFO", temp.file("terminfo")}}},
      {"colour-mintty.txt",
       with({"--color", "always"}),
       {{"TERM", "no-such-terminal"}, {"MSYSCON", "mintty.exe"}}},
      // No TERM, no terminal: MSYSCON alone does not colour.
      {"colour-always-no-term.txt", with({"--color", "always"}), {{"MSYSCON", "mintty.exe"}}},
      // Run times at the critical limit are red, at the warn limit yellow.
      {"colour-times-critical.txt",
       {"--color", "always", "-Z", "unstable-options", "--report-time", "--exact",
        "kinds::unit::passes"},
       {{"TERM", "xterm"}, {"QUELT_TEST_TIME_UNIT", "0,0"}}},
      {"colour-times-warn.txt",
       {"--color", "always", "-Z", "unstable-options", "--report-time", "--exact",
        "kinds::unit::passes"},
       {{"TERM", "xterm"}, {"QUELT_TEST_TIME_UNIT", "0,3600000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // Descriptions come from the system's base set only, not from a
    // personal ~/.terminfo or a local /etc/terminfo.
    Environment env = {{"HOME", temp.file("home")}, {"TERMINFO_DIRS", "/lib/terminfo"}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const ProcessResult result = run({QUELT_FIXTURE_OUTCOMES, c.arguments, env}, c.out);
    expect_golden(c.golden, masked(result.out));
    // The selection with "fails" has a failing test; the timed runs do not.
    EXPECT_TRUE(result.exited_with(c.golden.find("times") == std::string::npos ? 101 : 0))
        << result;
  }
}

}  // namespace
