// End-to-end runs of what ordinary test code does to the process it shares
// with the run: children forked by tests, and threads a test leaves
// running after it ended. Every run has a time limit, so that a hang fails
// the test instead of holding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "testing/process_runner.hpp"
#include "testing/reports.hpp"
#include "testing/text.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;

ProcessOptions fixture_run(const char* path, const std::string& format, int threads) {
  ProcessOptions options;
  options.path = path;
  options.argv = std::vector<std::string>{"fixture", "-Z", "unstable-options", "--format", format,
                                          "--test-threads", std::to_string(threads),
                                          "--color", "never"};
  for (const char* name : {"QUELT_TEST_NOCAPTURE", "QUELT_BACKTRACE", "TERM", "NO_COLOR",
                           "TEST_PREMATURE_EXIT_FILE", "XML_OUTPUT_FILE", "QUELT_TEST_THREADS"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  options.env.emplace_back("ASAN_OPTIONS", "handle_abort=0:detect_leaks=0");
  options.timeout = std::chrono::seconds(60);
  return options;
}

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Checks that the report on standard output says every one of `tests`
// passed, in the format it was written in.
void expect_all_passed(const std::string& format, const std::string& out, std::size_t tests) {
  const std::string count = std::to_string(tests);
  if (format == "pretty" || format == "terse") {
    EXPECT_NE(out.find("test result: ok. " + count + " passed; 0 failed;"), std::string::npos)
        << out;
  } else if (format == "json") {
    const std::vector<nlohmann::json> lines = quelt::testing::json_lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("event", ""), "ok") << out;
    EXPECT_EQ(lines.back().value("passed", 0U), tests) << out;
  } else {
    EXPECT_TRUE(quelt::testing::junit_schema_valid(out, QUELT_JUNIT_SCHEMA));
    EXPECT_NE(out.find("failures=\"0\" tests=\"" + count + "\""), std::string::npos) << out;
  }
}

// Children that exit, return from the test body, fail a check that ends
// the test or one that does not (a child ends at either), let an exception
// escape, abort, are stopped, _exit, exec, or were forked on a thread of
// the test: each ends as its parent's test expects (the fixture checks the
// wait statuses), the run never hangs, and nothing of a child enters the
// run's reports or claims that the run crashed or exited.
// AddressSanitizer's allocator (g++ 12's runtime) is not made safe across
// fork(): a child forked while another thread of the parent allocates may
// wait for ever on the allocator's lock. With one test thread no other
// thread of the fixture allocates while a test forks.
#if defined(__SANITIZE_ADDRESS__)
#define QUELT_FORKS_BESIDE_THREADS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELT_FORKS_BESIDE_THREADS 0
#endif
#endif
#ifndef QUELT_FORKS_BESIDE_THREADS
#define QUELT_FORKS_BESIDE_THREADS 1
#endif

TEST(ForkedChildren, EndAsTheirParentsExpectAndLeaveTheRunAlone) {
  constexpr std::size_t fixture_tests = 10;
  const std::vector<int> thread_counts =
      QUELT_FORKS_BESIDE_THREADS ? std::vector<int>{1, 4} : std::vector<int>{1};
  for (const char* format : {"pretty", "terse", "json", "junit"}) {
    for (const int threads : thread_counts) {
      SCOPED_TRACE(std::string(format) + ", " + std::to_string(threads) + " threads");
      const ProcessResult result =
          quelt::testing::run_process(fixture_run(QUELT_FIXTURE_FORKING, format, threads));
      ASSERT_FALSE(result.timed_out) << result;
      EXPECT_TRUE(result.exited_with(0)) << result;
      expect_all_passed(format, result.out, fixture_tests);
      // What the children said of their failures is theirs, on standard
      // error; no line says the run crashed or was ended.
      EXPECT_EQ(quelt::testing::count_occurrences(result.err, "failed a check at"), 1U) << result;
      EXPECT_NE(result.err.find("thrown in the child"), std::string::npos) << result;
      EXPECT_EQ(result.out.find("after the failed check"), std::string::npos) << result;
      EXPECT_EQ(result.err.find("error: test process"), std::string::npos) << result;
      // The children's own prints never enter a machine report.
      if (std::string(format) == "json" || std::string(format) == "junit") {
        EXPECT_EQ(result.out.find("the child exits"), std::string::npos) << result;
      }
    }
  }
}

// The late lines as standard error (or a terminal) should show them: each
// of "late line 1" to "late line 20" once, whole, and the endless thread's
// lines whole; `other` tells which other lines may be there.
template <class Other>
void expect_late_lines_whole(const std::string& text, Other other) {
  std::vector<int> seen(21, 0);
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("late line ", 0) == 0) {
      const int number = std::stoi(line.substr(10));
      ASSERT_TRUE(number >= 1 && number <= 20 && line == "late line " + std::to_string(number))
          << line;
      ++seen[static_cast<std::size_t>(number)];
    } else if (line != "endless line") {
      EXPECT_TRUE(other(line)) << "a broken line: " << line << "\nin:\n" << text;
    }
  }
  for (int number = 1; number <= 20; ++number) {
    EXPECT_EQ(seen[static_cast<std::size_t>(number)], 1) << "late line " << number << " in:\n"
                                                         << text;
  }
}

// A thread that prints after its test has ended: its lines reach standard
// error whole, none is lost, and the machine reports on standard output
// parse every time, whatever the timing.
TEST(LeakedThreads, PrintAfterTheirTestOnStandardErrorAndNeverIntoAMachineReport) {
  constexpr std::size_t fixture_tests = 11;
  for (int run = 0; run < 12; ++run) {
    for (const char* format : {"json", "junit"}) {
      const int threads = run % 2 == 0 ? 4 : 1;
      SCOPED_TRACE(std::string(format) + ", run " + std::to_string(run) + ", " +
                   std::to_string(threads) + " threads");
      const ProcessResult result =
          quelt::testing::run_process(fixture_run(QUELT_FIXTURE_LEAKED_THREADS, format, threads));
      ASSERT_FALSE(result.timed_out) << result;
      EXPECT_TRUE(result.exited_with(0)) << result;
      expect_all_passed(format, result.out, fixture_tests);
      EXPECT_EQ(result.out.find("late line"), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("endless line"), std::string::npos) << result.out;
      expect_late_lines_whole(result.err, [](const std::string&) { return false; });
    }
  }
}

// On a terminal that shows standard output and standard error together,
// the late lines never land inside a line of the console report.
TEST(LeakedThreads, NeverBreakAConsoleLine) {
  for (int run = 0; run < 4; ++run) {
    for (const char* format : {"pretty", "terse"}) {
      const int threads = run % 2 == 0 ? 4 : 1;
      SCOPED_TRACE(std::string(format) + ", run " + std::to_string(run) + ", " +
                   std::to_string(threads) + " threads");
      ProcessOptions options = fixture_run(QUELT_FIXTURE_LEAKED_THREADS, format, threads);
      options.stdout_mode = quelt::testing::StreamMode::Pty;
      options.stderr_mode = quelt::testing::StreamMode::Pty;
      const ProcessResult result = quelt::testing::run_process(options);
      ASSERT_FALSE(result.timed_out) << result;
      EXPECT_TRUE(result.exited_with(0)) << result;
      expect_late_lines_whole(result.out, [](const std::string& line) {
        // The report's own lines: none holds a late line's text.
        return line.find("late line") == std::string::npos &&
               line.find("endless line") == std::string::npos;
      });
    }
  }
}

}  // namespace
