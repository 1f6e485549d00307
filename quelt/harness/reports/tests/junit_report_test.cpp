/*
 * Checks the JUnit XML formatter by comparing its full list of writes, each kept as a separate
 * string by a recording target. The helper `report` takes a formatter through start, per-test
 * events and finish, and records the results in a tally beside it. The XML declaration goes out
 * when the run starts, and the suite element follows in one write at the end, because its opening
 * tag holds counts that are not known earlier. The remaining tests cover case names, listing,
 * interrupted runs and failed writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "quelt/harness/reports/machine_report.hpp"
#include "quelt/harness/reports/tests/recording_target.hpp"

namespace quelt::harness {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

using testing::FailingTarget;
using testing::RecordingTarget;

const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// Newlines in captured text and messages are written as &#xA;, so this is the only raw newline in
// the expected documents.
const std::string closing = "<system-out/><system-err/></testsuite></testsuites>\n";

// A unit test name splits at its last "::", with separators matched from the left: in "a:::b" the
// first two colons are the separator and the third stays with the test name. A unit name without a
// separator gets the class "crate". Integration and unknown names are not split at all.
TEST(JunitCaseNames, ByTestKind) {
  struct Case {
    std::string name;
    TestKind kind;
    std::string class_name;
    std::string test_name;
  };
  const Case cases[] = {
      {"kinds::unit::passes", TestKind::Unit, "kinds::unit", "passes"},
      {"top_level", TestKind::Unit, "crate", "top_level"},
      {"a:::b", TestKind::Unit, "a", ":b"},
      {"a::", TestKind::Unit, "a", ""},
      {"tests::x", TestKind::Integration, "integration", "tests::x"},
      {"src/lib.hpp - Matrix::rows (line 12)", TestKind::Documentation, "src/lib.hpp",
       "Matrix::rows (line 12)"},
      {"\t src/a.hpp  -  f (line 1)\n", TestKind::Documentation, "src/a.hpp", "f (line 1)"},
      {"dir - x/a.hpp - f (line 3)", TestKind::Documentation, "dir - x/a.hpp", "f (line 3)"},
      {"no separator", TestKind::Documentation, "documentation", "no separator"},
      {"tests::amp_block_layouts_are_bijections", TestKind::Unknown, "unknown",
       "tests::amp_block_layouts_are_bijections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JunitCaseNames names = junit_case_names(c.name, c.kind);
    EXPECT_EQ(names.class_name, c.class_name);
    EXPECT_EQ(names.test_name, c.test_name);
  }
}

struct Finished {
  TestDescriptor test;
  TestOutcome outcome;
  // Empty means that no time was measured; the case then says time="0".
  std::optional<Duration> run_time;
  std::string output;
};

// Runs the formatter over `results` and returns what it wrote.
std::vector<std::string> report(const std::vector<Finished>& results, bool show_output) {
  // Declared before the formatter, so that it outlives the target that writes into it.
  std::vector<std::string> writes;
  JunitFormatter junit(std::make_unique<RecordingTarget>(writes), {.show_output = show_output});
  RunTally tally;
  tally.total = results.size();
  // Neither this count nor the seed passed to `run_started` appears in the expected documents.
  tally.filtered_out = 3;
  junit.run_started(results.size(), std::uint64_t{42});
  for (const Finished& result : results) {
    junit.test_started(result.test);
    junit.test_running_long(result.test);
    // Starting a test and reporting it as slow write nothing: the declaration is still the only
    // write.
    EXPECT_EQ(writes.size(), 1U);
    // The formatter sees the tally as it was before this test; the result is recorded afterwards.
    junit.test_finished(result.test, result.outcome, result.run_time, result.output, tally);
    tally.record(FinishedTest{0, result.test, result.outcome, result.run_time, result.output});
  }
  // Finished cases are held back too, until `run_finished` writes them behind the counts.
  EXPECT_EQ(writes.size(), 1U);
  EXPECT_EQ(junit.run_finished(tally), tally.failed == 0);
  return writes;
}

TEST(JunitFormatter, TestCaseForEveryOutcome) {
  const TestDescriptor plain{.name = "tests::t"};
  const TestDescriptor ignored{.name = "tests::i", .ignore = true, .ignore_message = "later"};
  // A time limit counts as a failure but has its own type, "timeout", and its case leaves out the
  // captured output even when output is to be shown.
  TestOutcome time_limit;
  time_limit.kind = TestOutcome::Kind::TimeLimitExceeded;
  TestOutcome bench;
  bench.kind = TestOutcome::Kind::Benchmarked;
  // The benchmark case prints `sum_ns` unchanged as its time, 1234.5; median, spread and
  // throughput do not appear.
  bench.bench = {.median_ns = 10, .spread_ns = 1, .mb_per_second = 5, .sum_ns = 1234.5};
  // Stops inside the time attribute, so each row that uses it goes on with the number and the
  // closing quote.
  const std::string head = R"(<testcase classname="unknown" name="tests::t" time=")";

  struct Case {
    const char* what;
    Finished result;
    bool show_output;
    std::string test_case;
  };
  // Output of a passed test needs `show_output`, while a plain failure shows it regardless. Each
  // run of newlines closes the CDATA section, is written as &#xA; and opens a new section, so
  // "hi\n" ends with an empty one and "a\n\nb" has just two sections. In the message attribute,
  // quotes, "<", "&", tabs and newlines are escaped but ">" is not.
  const Case cases[] = {
      {"passed, output hidden",
       {plain, TestOutcome::passed(), seconds(2), "hi\n"},
       false,
       head + R"(2"/>)"},
      {"passed, output shown",
       {plain, TestOutcome::passed(), std::nullopt, "hi\n"},
       true,
       head + R"(0"><system-out><![CDATA[hi]]>&#xA;<![CDATA[]]></system-out></testcase>)"},
      {"passed, nothing captured",
       {plain, TestOutcome::passed(), std::nullopt, ""},
       true,
       head + R"(0"/>)"},
      {"failed, nothing captured",
       {plain, TestOutcome::failed(), nanoseconds(1'500'000), ""},
       false,
       head + R"(0.0015"><failure type="assert"/></testcase>)"},
      {"failed with output",
       {plain, TestOutcome::failed(), std::nullopt, "a\n\nb"},
       false,
       head + R"(0"><failure type="assert"/><system-out><![CDATA[a]]>&#xA;&#xA;)"
              R"(<![CDATA[b]]></system-out></testcase>)"},
      {"failed with message",
       {plain, TestOutcome::failed_with_message("expected \"x\"\n  at <y> & z\t"), std::nullopt,
        "out"},
       false,
       head + R"(0"><failure message="expected &quot;x&quot;&#xA;  at &lt;y> &amp; z&#x9;" )"
              R"(type="assert"/><system-out><![CDATA[out]]></system-out></testcase>)"},
      {"time limit exceeded",
       {plain, time_limit, seconds(121), "late\n"},
       true,
       head + R"(121"><failure type="timeout"/></testcase>)"},
      {"ignored", {ignored, TestOutcome::ignored(), std::nullopt, ""}, true, ""},
      {"benchmark",
       {plain, bench, std::nullopt, ""},
       false,
       R"(<testcase classname="benchmark::unknown" name="tests::t" time="1234.5" />)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> writes = report({c.result}, c.show_output);
    // The expected counts follow from the outcome. An ignored test has no case of its own, yet it
    // still counts in both tests and skipped.
    const bool failed = c.result.outcome.is_failure();
    const bool skipped = c.result.outcome.kind == TestOutcome::Kind::Ignored;
    EXPECT_EQ(writes,
              (std::vector<std::string>{
                  declaration,
                  std::string(R"(<testsuites><testsuite name="test" package="test" id="0" )") +
                      R"(errors="0" failures=")" + (failed ? "1" : "0") + R"(" tests="1" )" +
                      R"(skipped=")" + (skipped ? "1" : "0") + R"(" >)" + c.test_case + closing}));
  }
}

// The kinds are mixed on purpose: cases must come out in the order in which the tests finished,
// not grouped or sorted. With one of the three tests ignored, tests="3" stands over two cases.
TEST(JunitFormatter, KeepsFinishOrderAndCountsOnlyIgnoredAsSkipped) {
  const TestDescriptor unit{.name = "m::n::f\"q\"", .test_kind = TestKind::Unit};
  const TestDescriptor doc{.name = "src/x.hpp - X (line 2)", .test_kind = TestKind::Documentation};
  const TestDescriptor ignored{.name = "tests::later", .ignore = true};
  const std::vector<std::string> writes =
      report({{doc, TestOutcome::failed(), std::nullopt, ""},
              {ignored, TestOutcome::ignored(), std::nullopt, ""},
              {unit, TestOutcome::passed(), std::nullopt, "x"}},
             false);
  // The delimiter x is needed where the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(writes, (std::vector<std::string>{
                        declaration,
                        R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" )"
                        R"(failures="1" tests="3" skipped="1" >)"
                        R"x(<testcase classname="src/x.hpp" name="X (line 2)" time="0">)x"
                        R"(<failure type="assert"/></testcase>)"
                        R"(<testcase classname="m::n" name="f&quot;q&quot;" time="0"/>)" +
                            closing}));
}

TEST(JunitFormatter, EmptyRunAndListModeOperations) {
  std::vector<std::string> writes;
  JunitFormatter junit(std::make_unique<RecordingTarget>(writes), {});
  // JUnit has no form for a listing here, so the discovery calls must leave the target untouched,
  // without even a declaration.
  junit.discovery_started();
  junit.test_discovered(TestDescriptor{.name = "x"}, "test");
  junit.discovery_finished({.tests = 1});
  EXPECT_TRUE(writes.empty());
  // A run without tests still gives a whole document with zero counts.
  EXPECT_EQ(report({}, false),
            (std::vector<std::string>{declaration,
                                      R"(<testsuites><testsuite name="test" package="test" id="0" )"
                                      R"(errors="0" failures="0" tests="0" skipped="0" >)" +
                                          closing}));
}

// A run stopped by a signal: the finished tests as usual (the output read
// back from the tally, without the note the tally adds to a message), then
// an error case for each test still running; the counts cover the cases.
TEST(JunitFormatter, InterruptedRunIsAWholeDocumentWithRunningTestsAsErrors) {
  std::vector<std::string> writes;
  JunitFormatter junit(std::make_unique<RecordingTarget>(writes), {.show_output = true});
  RunTally tally;
  // Larger than the number of tests seen below, to show that the count in the document comes from
  // its cases: two finished and two running give tests="4", not 5.
  tally.total = 5;
  junit.run_started(5, std::nullopt);
  const TestDescriptor passes{.name = "tests::passes"};
  const TestDescriptor fails{.name = "tests::fails"};
  // Recording matters here, since `run_interrupted` is handed the tally and the running tests but
  // no results.
  const auto finish = [&](const TestDescriptor& test, const TestOutcome& outcome,
                          const std::string& output) {
    junit.test_finished(test, outcome, std::nullopt, output, tally);
    tally.record(FinishedTest{0, test, outcome, std::nullopt, output});
  };
  finish(passes, TestOutcome::passed(), "out\n");
  finish(fails, TestOutcome::failed_with_message("boom"), "err");
  const std::vector<TestDescriptor> running{{.name = "tests::slow<1>"},
                                            {.name = "a::b", .test_kind = TestKind::Unit}};
  // Takes the place of `run_finished` and closes the document itself; the signal name ends up in
  // each error message.
  junit.run_interrupted(tally, running, "SIGTERM");
  const std::string error =
      R"(time="0"><error message="the test was still running when the run was stopped by )"
      R"(SIGTERM" type="signal"/></testcase>)";
  // Running tests count as errors, apart from the one real failure. Their names are split and
  // escaped like those of finished tests.
  EXPECT_EQ(
      writes,
      (std::vector<std::string>{
          declaration, R"(<testsuites><testsuite name="test" package="test" id="0" errors="2" )"
                       R"(failures="1" tests="4" skipped="0" >)"
                       R"(<testcase classname="unknown" name="tests::passes" time="0"><system-out>)"
                       R"(<![CDATA[out]]>&#xA;<![CDATA[]]></system-out></testcase>)"
                       R"(<testcase classname="unknown" name="tests::fails" time="0">)"
                       R"(<failure message="boom" type="assert"/>)"
                       R"(<system-out><![CDATA[err]]></system-out></testcase>)"
                       R"(<testcase classname="unknown" name="tests::slow&lt;1>" )" +
                           error + R"(<testcase classname="a" name="b" )" + error + closing}));
}

TEST(JunitFormatter, FailedWriteReachesTheCaller) {
  JunitFormatter junit(std::make_unique<FailingTarget>(ENOSPC), {});
  EXPECT_THROW(junit.run_started(1, std::nullopt), std::system_error);
  EXPECT_THROW(static_cast<void>(junit.run_finished(RunTally{})), std::system_error);
  EXPECT_THROW(JunitFormatter(nullptr, {}), std::invalid_argument);
}

}  // namespace
}  // namespace quelt::harness
