// End-to-end runs of tests that end the process themselves (exit,
// quick_exit, std::terminate) or write past capture to descriptor 1, in
// every report format: the machine reports stay whole and parseable, and
// the run says on standard error what ended it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/golden.hpp"
#include "testing/process_runner.hpp"
#include "testing/spawn_failure.hpp"
#include "testing/temp_dir.hpp"

namespace {

using quelt::testing::ProcessOptions;
using quelt::testing::ProcessResult;

enum class Spawns { Work, Fail };

ProcessOptions fixture_run(const std::vector<std::string>& arguments, int threads,
                           Spawns spawns = Spawns::Work) {
  ProcessOptions options;
  options.path = QUELT_FIXTURE_PROCESS_EXITS;
  options.argv = std::vector<std::string>{"process_exits"};
  options.argv->insert(options.argv->end(), arguments.begin(), arguments.end());
  for (const char* name : {"QUELT_TEST_NOCAPTURE", "QUELT_BACKTRACE", "TERM",
                           "TEST_PREMATURE_EXIT_FILE", "XML_OUTPUT_FILE", "NO_COLOR"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  options.env.emplace_back("QUELT_ALLOW_UNSTABLE", "1");
  options.env.emplace_back("QUELT_TEST_THREADS", std::to_string(threads));
  options.env.emplace_back("ASAN_OPTIONS", "handle_abort=0:detect_leaks=0");
  if (spawns == Spawns::Fail) {
    options.env.emplace_back("LD_PRELOAD",
                             quelt::testing::spawn_failure_preload(QUELT_SPAWN_FAILURE_SHIM));
    options.env.emplace_back("QUELT_SHIM_SPAWN_ERROR", std::to_string(EAGAIN));
    options.env.emplace_back("QUELT_SHIM_SPAWN_FAILS", "always");
  }
  options.timeout = std::chrono::seconds(60);
  return options;
}

// Every line of a JSON report, parsed; a line that does not parse fails.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
    const std::string line = out.substr(start, end - start);
    EXPECT_TRUE(nlohmann::json::accept(line)) << "not JSON: " << line;
    if (nlohmann::json::accept(line)) {
      lines.push_back(nlohmann::json::parse(line));
    }
    start = end + 1;
  }
  EXPECT_EQ(start, out.size()) << "an unfinished last line: " << out;
  return lines;
}

void expect_schema_valid(const std::string& document) {
  ProcessOptions options;
  options.path = "/usr/bin/xmllint";
  options.argv =
      std::vector<std::string>{"xmllint", "--noout", "--schema", QUELT_JUNIT_SCHEMA, "-"};
  options.stdin_data = document;
  const ProcessResult result = quelt::testing::run_process(options);
  EXPECT_TRUE(result.exited_with(0)) << result << document;
}

const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// exit() and quick_exit() from a test, from a thread it started, and from a
// test that runs on the run loop's own thread because no worker can be
// created: the report is closed as for a stop signal, standard error names
// the call and the test, and the status is 101, with the premature-exit
// file left for the runner and the runner's JUnit copy whole.
TEST(ProcessExits, AnExitCallInATestEndsTheRunWithWholeReportsAndStatus101) {
  struct Case {
    const char* test;
    const char* call;
  };
  const Case cases[] = {{"tests::exits_zero", "exit(0)"},
                        {"tests::quick_exits", "quick_exit"},
                        {"tests::exits_from_a_thread", "exit(3)"}};
  struct Mode {
    const char* label;
    int threads;
    Spawns spawns;
  };
  const Mode modes[] = {{"one thread", 1, Spawns::Work},
                        {"two threads", 2, Spawns::Work},
                        {"no worker can be created", 1, Spawns::Fail}};
  const quelt::testing::TempDir dir("quelt-exits");
  for (const Case& c : cases) {
    for (const Mode& mode : modes) {
      if (mode.spawns == Spawns::Fail && std::string(c.test) == "tests::exits_from_a_thread") {
        continue;  // its own thread could not be created either
      }
      for (const char* format : {"pretty", "json", "junit"}) {
        SCOPED_TRACE(std::string(c.test) + ", " + mode.label + ", " + format);
        const std::string marker = dir.file("premature");
        const std::string xml = dir.file("report.xml");
        ProcessOptions options =
            fixture_run({"-Z", "unstable-options", "--format", format, "--exact", c.test},
                        mode.threads, mode.spawns);
        options.env.emplace_back("TEST_PREMATURE_EXIT_FILE", marker);
        options.env.emplace_back("XML_OUTPUT_FILE", xml);
        const ProcessResult result = quelt::testing::run_process(options);

        EXPECT_TRUE(result.exited_with(101)) << result;
        EXPECT_EQ(result.err, "error: test process exited by " + std::string(c.call) +
                                  " while running: " + c.test + "\n");
        EXPECT_TRUE(std::filesystem::exists(marker));
        const std::string junit =
            declaration +
            R"(<testsuites><testsuite name="test" package="test" id="0" errors="1" )"
            R"(failures="0" tests="1" skipped="0" ><testcase classname="unknown" name=")" +
            c.test +
            R"(" time="0"><error message="the test was still running when the run was )"
            R"(stopped by )" +
            c.call +
            R"(" type="exit"/></testcase><system-out/><system-err/></testsuite></testsuites>)"
            "\n";
        EXPECT_EQ(quelt::testing::read_file(xml), junit);
        const std::string format_name = format;
        if (format_name == "pretty") {
          // With more than one thread a result line is written whole, at the end.
          EXPECT_EQ(result.out, mode.threads == 1
                                    ? "\nrunning 1 test\ntest " + std::string(c.test) + " ... \n"
                                    : std::string("\nrunning 1 test\n"));
        } else if (format_name == "json") {
          const std::vector<nlohmann::json> lines = json_lines(result.out);
          ASSERT_EQ(lines.size(), 2U) << result.out;
          EXPECT_EQ(lines[1]["event"], "started");
          EXPECT_EQ(lines[1]["name"], c.test);
        } else {
          EXPECT_EQ(result.out, junit);
          expect_schema_valid(result.out);
        }
        std::filesystem::remove(marker);
        std::filesystem::remove(xml);
      }
    }
  }
}

// What a test writes to descriptor 1 itself, or through a child process,
// is its captured output in a machine report (one test running), and goes
// to standard error with capture off; standard output holds the report
// alone. A console report keeps such bytes where they were written.
TEST(ProcessExits, StrayWritesToDescriptorOneStayOutOfMachineReports) {
  struct Case {
    const char* test;
    std::string bytes;
  };
  const Case cases[] = {{"tests::writes_to_descriptor", "raw bytes on descriptor 1\n"},
                        {"tests::runs_echo", "from a child process\n"}};
  for (const Case& c : cases) {
    for (const bool no_capture : {false, true}) {
      SCOPED_TRACE(std::string(c.test) + (no_capture ? ", --no-capture" : ""));
      std::vector<std::string> arguments = {"-Z",   "unstable-options", "--format",
                                            "json", "--show-output",    "--exact",
                                            c.test, "tests::passes"};
      if (no_capture) {
        arguments.emplace_back("--no-capture");
      }
      ProcessResult result = quelt::testing::run_process(fixture_run(arguments, 1));
      EXPECT_TRUE(result.exited_with(0)) << result;
      bool found = false;
      for (const nlohmann::json& line : json_lines(result.out)) {
        if (line.value("name", "") == c.test && line.value("event", "") == "ok") {
          found = true;
          if (no_capture) {
            EXPECT_FALSE(line.contains("stdout")) << line;
          } else {
            EXPECT_EQ(line.value("stdout", ""), c.bytes) << line;
          }
        }
      }
      EXPECT_TRUE(found) << result.out;
      // Without capture, the passing test's print goes there too.
      EXPECT_EQ(result.err, no_capture ? "a passing test's output\n" + c.bytes : "") << result;

      arguments[3] = "junit";
      result = quelt::testing::run_process(fixture_run(arguments, 1));
      EXPECT_TRUE(result.exited_with(0)) << result;
      EXPECT_EQ(result.out.rfind(declaration + "<testsuites>", 0), 0U) << result.out;
      expect_schema_valid(result.out);
      const std::string cdata = "<![CDATA[" + c.bytes.substr(0, c.bytes.size() - 1) + "]]>";
      EXPECT_EQ(result.out.find(cdata) != std::string::npos, !no_capture) << result.out;
    }
  }
  // The console report is not touched: the bytes land between its lines.
  const ProcessResult pretty =
      quelt::testing::run_process(fixture_run({"--exact", "tests::writes_to_descriptor"}, 1));
  EXPECT_NE(pretty.out.find("raw bytes on descriptor 1\n"), std::string::npos) << pretty;
}

// A test that calls std::terminate ends the process by SIGABRT; what it had
// printed goes to standard error, never into a machine report.
TEST(ProcessExits, TerminateKeepsTheCapturedOutputOutOfMachineReports) {
  for (const char* format : {"json", "junit"}) {
    SCOPED_TRACE(format);
    const ProcessResult result = quelt::testing::run_process(fixture_run(
        {"-Z", "unstable-options", "--format", format, "--exact", "tests::terminates"}, 1));
    EXPECT_TRUE(result.killed_by(SIGABRT)) << result;
    EXPECT_EQ(result.out.find("printed before terminate"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.rfind("printed before terminate <&>\n", 0), 0U) << result.err;
    if (std::string(format) == "json") {
      (void)json_lines(result.out);
    }
  }
}

}  // namespace
