/*
 * Checks the console formatters, their number texts and the output targets by comparing the exact
 * text written. A formatter owns its target, so RecordingTarget writes into a Recorded that the
 * test shares and can read afterwards. Tests play the run loop by hand: run_started(), then a
 * start and a finish for the tests they feed, then run_finished() or run_interrupted() with the
 * tally that finish() has filled. The last tests drive TerminalTarget and BufferedTarget directly,
 * for failing colours, gathered writes and recovery after an error.
 */
#include "quelt/harness/reports/console_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace quelt::harness {
namespace {

// Records the report; `pieces` keeps each write apart.
struct Recorded {
  // The writes joined together, for tests that do not care where one ends.
  std::string text;
  std::vector<std::string> pieces;
};

// The record is shared because the target itself disappears into a formatter's unique_ptr.
class RecordingTarget final : public OutputTarget {
 public:
  explicit RecordingTarget(std::shared_ptr<Recorded> into) : into_(std::move(into)) {}
  void write(std::string_view piece) override {
    into_->text.append(piece);
    into_->pieces.emplace_back(piece);
  }

 private:
  std::shared_ptr<Recorded> into_;
};

// Leaves the other fields at their defaults; tests about ignored entries set the flag and the
// message themselves.
TestDescriptor test_named(std::string_view name) {
  TestDescriptor test;
  test.name = name;
  return test;
}

// Feeds one finished test to the formatter and the tally, as a run does.
void finish(ReportFormatter& formatter, RunTally& tally, const TestDescriptor& test,
            TestOutcome outcome, std::string output = {}) {
  // The outcome and output are moved into the record first, so the formatter has to read them from
  // there. The run time is left empty, so tests that want one build their own FinishedTest.
  FinishedTest finished{0, test, std::move(outcome), std::nullopt, std::move(output)};
  formatter.test_finished(test, finished.outcome, finished.run_time, finished.captured_output,
                          tally);
  // Recorded after the formatter has seen the result, so that during test_finished() the tally
  // still holds the earlier results alone.
  tally.record(finished);
}

TEST(ThousandsSeparated, GroupsByThousands) {
  struct Case {
    double value;
    std::string text;
  };
  // 999.999 comes out as "1000.00" without a comma although 1000 gets one: the groups go by the
  // value before it is rounded to two places.
  const Case cases[] = {
      {1234567, "1,234,567.00"},
      {1000, "1,000.00"},
      {12.5, "12.50"},
      {0.25, "0.25"},
      {0, "0.00"},
      {999.999, "1000.00"},
      {1000000000, "1,000,000,000.00"},
      {1234567890123, "1234,567,890,123.00"},  // billions are the widest group
      {-5, "-5.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thousands_separated(c.value), c.text) << c.value;
  }
}

TEST(BenchmarkSamplesText, AlignsTheMedianAndAddsThroughput) {
  // The median is padded to 14 characters: two spaces before the 12 of "1,234,567.00", nine before
  // the 5 of "12.50". The third value is the throughput, and 0 leaves its part out.
  EXPECT_EQ(benchmark_samples_text({1234567, 1000, 0}), "  1,234,567.00 ns/iter (+/- 1,000.00)");
  EXPECT_EQ(benchmark_samples_text({12.5, 0.25, 80}),
            "         12.50 ns/iter (+/- 0.25) = 80 MB/s");
}

TEST(PrettyFormatter, ReportsAFailingRunWithSortedSections) {
  auto recorded = std::make_shared<Recorded>();
  PrettyFormatter pretty(std::make_unique<RecordingTarget>(recorded), ConsoleOptions{});
  RunTally tally;
  tally.total = 4;
  // Set by hand, as no result leads to it; the passed, failed and ignored counts in the expected
  // text come from record().
  tally.filtered_out = 2;
  pretty.run_started(4, std::nullopt);
  // b2 finishes before b, so the order tells the two failure sections apart: the output blocks
  // keep the order of finishing, while the closing list is sorted and puts tests::b first.
  const TestDescriptor b2 = test_named("tests::b2");
  const TestDescriptor b = test_named("tests::b");
  const TestDescriptor upper = test_named("tests::B");
  TestDescriptor ignored = test_named("tests::later");
  ignored.ignore = true;
  ignored.ignore_message = "not yet";
  pretty.test_started(b2);
  finish(pretty, tally, b2, TestOutcome::failed(), "printed\n");
  pretty.test_started(b);
  // There is no captured output here, yet the test gets a block of its own, because the message is
  // shown in it as a note.
  finish(pretty, tally, b, TestOutcome::failed_with_message("expected"));
  pretty.test_started(upper);
  // Passes with output while show_output is off, so "kept quiet" must not turn up in the report.
  finish(pretty, tally, upper, TestOutcome::passed(), "kept quiet");
  pretty.test_started(ignored);
  finish(pretty, tally, ignored, TestOutcome::ignored());
  // 1234 ms is shown with two places, as "1.23s".
  tally.run_time = std::chrono::milliseconds(1234);
  EXPECT_FALSE(pretty.run_finished(tally));
  EXPECT_EQ(recorded->text,
            "\nrunning 4 tests\n"
            "test tests::b2 ... FAILED\n"
            "test tests::b ... FAILED\n"
            "test tests::B ... ok\n"
            "test tests::later ... ignored, not yet\n"
            "\nfailures:\n\n"
            "---- tests::b2 stdout ----\nprinted\n\n"
            "---- tests::b stdout ----\nnote: expected\n"
            "\nfailures:\n"
            "    tests::b\n"
            "    tests::b2\n"
            "\ntest result: FAILED. 1 passed; 2 failed; 1 ignored; 0 measured; 2 filtered out; "
            "finished in 1.23s\n\n");
}

TEST(PrettyFormatter, ShowsOutputOfPassingTestsAndRunTimes) {
  auto recorded = std::make_shared<Recorded>();
  ConsoleOptions options;
  options.show_output = true;
  options.multithreaded = true;
  // Having time settings at all turns on the time after a result, here "<0.125s>" for 125 ms.
  options.time_settings = TimeSettings{};
  PrettyFormatter pretty(std::make_unique<RecordingTarget>(recorded), options);
  RunTally tally;
  // The seed 42 must show up in the opening line; the other runs pass none and have no such note.
  pretty.run_started(1, 42);
  const TestDescriptor a = test_named("tests::a");
  pretty.test_started(a);  // multithreaded: the name comes with the result
  // Built by hand because finish() passes no run time.
  FinishedTest finished{0, a, TestOutcome::passed(), std::chrono::milliseconds(125), "hello"};
  pretty.test_finished(a, finished.outcome, finished.run_time, finished.captured_output, tally);
  tally.record(finished);
  // 5 ms is rounded up to "0.01s", not cut to "0.00s".
  tally.run_time = std::chrono::milliseconds(5);
  EXPECT_TRUE(pretty.run_finished(tally));
  EXPECT_EQ(recorded->text,
            "\nrunning 1 test (shuffle seed: 42)\n"
            "test tests::a ... ok <0.125s>\n"
            "\nsuccesses:\n\n---- tests::a stdout ----\nhello\n"
            "\nsuccesses:\n    tests::a\n"
            "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.01s\n\n");
}

TEST(PrettyFormatter, ListsEntriesAndCounts) {
  struct Case {
    ListCounts counts;
    std::string tail;
  };
  // The numbers are tests, benchmarks and ignored. The singular is used for exactly 1, and the
  // blank line before the counts is left out when nothing was listed.
  const Case cases[] = {
      {{1, 0, 0}, "\n1 test, 0 benchmarks\n"},
      {{0, 1, 0}, "\n0 tests, 1 benchmark\n"},
      {{0, 0, 0}, "0 tests, 0 benchmarks\n"},
  };
  for (const Case& c : cases) {
    auto recorded = std::make_shared<Recorded>();
    PrettyFormatter pretty(std::make_unique<RecordingTarget>(recorded), ConsoleOptions{});
    pretty.discovery_started();
    pretty.discovery_finished(c.counts);
    EXPECT_EQ(recorded->text, c.tail);
  }
  // The terse listing holds the entry alone: no blank line and no counts follow it.
  auto recorded = std::make_shared<Recorded>();
  TerseFormatter terse(std::make_unique<RecordingTarget>(recorded), ConsoleOptions{});
  terse.discovery_started();
  terse.test_discovered(test_named("tests::amp_block_layouts_are_bijections"), "test");
  terse.discovery_finished({1, 0, 0});
  EXPECT_EQ(recorded->text, "tests::amp_block_layouts_are_bijections: test\n");
}

// Feeds 92 of 100 announced results, enough to fill one progress line and to have a failure break
// into the next.
TEST(TerseFormatter, WrapsProgressAfter87Results) {
  auto recorded = std::make_shared<Recorded>();
  TerseFormatter terse(std::make_unique<RecordingTarget>(recorded), ConsoleOptions{});
  RunTally tally;
  terse.run_started(100, std::nullopt);
  const TestDescriptor pass = test_named("tests::p");
  for (int i = 0; i < 90; ++i) {
    // Indices 3, 13, 23 and so on are ignored, which puts nine "i" among the first 87 marks and
    // shows that they take up width like the dots.
    finish(terse, tally, pass, i % 10 == 3 ? TestOutcome::ignored() : TestOutcome::passed());
  }
  finish(terse, tally, test_named("tests::bad"), TestOutcome::failed());
  finish(terse, tally, pass, TestOutcome::passed());
  std::string expected = "\nrunning 100 tests\n";
  for (int i = 0; i < 87; ++i) {
    expected += i % 10 == 3 ? "i" : ".";
  }
  // Results 87 to 89 are three dots on the second line. The failure then closes that line with the
  // 90 results counted before it, takes a line of its own, and the last pass starts a fresh one.
  expected += " 87/100\n...";
  expected += " 90/100\ntests::bad --- FAILED\n.";
  EXPECT_EQ(recorded->text, expected);
}

TEST(TerseFormatter, SummarisesWithSectionsAndTheSingleIgnoredNote) {
  auto recorded = std::make_shared<Recorded>();
  TerseFormatter terse(std::make_unique<RecordingTarget>(recorded), ConsoleOptions{});
  RunTally tally;
  // The run's one test is ignored, which brings up the extra note with its name and message after
  // the result line.
  TestDescriptor only = test_named("tests::only");
  only.ignore = true;
  only.ignore_message = "slow";
  terse.run_started(1, std::nullopt);
  terse.test_started(only);
  finish(terse, tally, only, TestOutcome::ignored());
  tally.run_time = std::chrono::milliseconds(0);
  EXPECT_TRUE(terse.run_finished(tally));
  EXPECT_EQ(recorded->text,
            "\nrunning 1 test\ni\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 "
            "filtered out; finished in 0.00s\n\ntest: tests::only, ignore_message: slow\n\n");

  // Time-limit failures count as failed but are not listed: the section is empty.
  recorded = std::make_shared<Recorded>();
  // Writes to a fresh record; the first formatter still holds the earlier one, so their texts
  // cannot mix.
  TerseFormatter timed(std::make_unique<RecordingTarget>(recorded), ConsoleOptions{});
  RunTally timed_tally;
  timed.run_started(1, std::nullopt);
  finish(timed, timed_tally, test_named("tests::slow"),
         TestOutcome{TestOutcome::Kind::TimeLimitExceeded, {}, {}});
  timed_tally.run_time = std::chrono::milliseconds(0);
  EXPECT_FALSE(timed.run_finished(timed_tally));
  EXPECT_EQ(recorded->text,
            "\nrunning 1 test\ntests::slow --- FAILED\n\nfailures:\n\nfailures:\n\ntest result: "
            "FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
            "0.00s\n\n");
}

// A colour sequence that cannot be expanded stops the report with an error
// of its own kind, before anything of the piece is written.
// A run stopped by a signal ends the line the report has open, and only
// that: nothing when no line is open.
TEST(ConsoleFormatters, InterruptedRunEndsTheOpenLine) {
  const TestDescriptor a = test_named("tests::a");
  const TestDescriptor b = test_named("tests::b");
  struct Case {
    const char* label;
    bool terse;
    bool multithreaded;
    bool finish_b;  // else b is still running when the signal comes
    std::string text;
  };
  // What is open depends on the layout. With one thread the pretty report writes a name at the
  // start, so b leaves "test tests::b ... " to be ended; with several threads the name waits for
  // the result and nothing is open. The terse report has its line of dots open.
  const Case cases[] = {
      {"pretty, one thread", false, false, false,
       "\nrunning 2 tests\ntest tests::a ... ok\ntest tests::b ... \n"},
      {"pretty, one thread, between tests", false, false, true,
       "\nrunning 2 tests\ntest tests::a ... ok\ntest tests::b ... ok\n"},
      {"pretty, two threads", false, true, false, "\nrunning 2 tests\ntest tests::a ... ok\n"},
      {"terse, progress line open", true, false, false, "\nrunning 2 tests\n.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto recorded = std::make_shared<Recorded>();
    const ConsoleOptions options{.multithreaded = c.multithreaded};
    std::unique_ptr<ReportFormatter> formatter;
    if (c.terse) {
      formatter =
          std::make_unique<TerseFormatter>(std::make_unique<RecordingTarget>(recorded), options);
    } else {
      formatter =
          std::make_unique<PrettyFormatter>(std::make_unique<RecordingTarget>(recorded), options);
    }
    RunTally tally;
    formatter->run_started(2, std::nullopt);
    formatter->test_started(a);
    finish(*formatter, tally, a, TestOutcome::passed());
    formatter->test_started(b);
    // Mirrors what a run would hand over: b has been started in each case and is still running
    // unless finish_b ends it first.
    std::vector<TestDescriptor> running{b};
    if (c.finish_b) {
      finish(*formatter, tally, b, TestOutcome::passed());
      running.clear();
    }
    formatter->run_interrupted(tally, running, "SIGINT");
    EXPECT_EQ(recorded->text, c.text);
  }
}

TEST(TerminalTarget, UnexpandableColourIsAnError) {
  platform::TerminalDescription description;
  // The foreground sequence is the malformed one; the background and reset sequences are well
  // formed, so the error must come from setting the text colour.
  description.colors = 8;
  description.setaf = "\x1b[3%Zm";  // %Z is no operation of the language
  description.setab = "\x1b[4%p1%dm";
  description.sgr0 = "\x1b[0m";
  TerminalTarget target{platform::TerminalColours(description)};
  try {
    target.write_coloured("ok", Colour::Green);
    FAIL() << "expected an error";
  } catch (const std::system_error& error) {
    // Error categories are compared by address, since each kind is a single object; this tells a
    // bad colour sequence from a failed write.
    EXPECT_EQ(&error.code().category(), &terminal_capability_category());
  }
}

// A listing's target gathers pieces into writes of at least its limit; a
// coloured piece and flush() hand on what waits first, so the order holds;
// a write that fails does not hand the same bytes on again.
TEST(BufferedTarget, GathersPiecesIntoLargeWritesInOrder) {
  auto recorded = std::make_shared<Recorded>();
  // With a limit of 8 the first 6 bytes wait, and "gh" brings them to exactly 8, which leave as
  // one piece. The coloured "!" goes out on its own, and "ij" waits for flush().
  BufferedTarget target(std::make_unique<RecordingTarget>(recorded), 8);
  target.write("abc");
  target.write("def");
  EXPECT_TRUE(recorded->pieces.empty());
  target.write("gh");
  target.write_coloured("!", Colour::Red);  // plain on a target without colours
  target.write("ij");
  target.flush();
  // The second flush has nothing waiting and must not add an empty piece.
  target.flush();
  EXPECT_EQ(recorded->pieces, (std::vector<std::string>{"abcdefgh", "!", "ij"}));

  // Throws on its first write and records the later ones, so whatever is recorded was handed on
  // after the failure.
  class FailsOnce final : public OutputTarget {
   public:
    explicit FailsOnce(std::shared_ptr<Recorded> into) : into_(std::move(into)) {}
    void write(std::string_view piece) override {
      if (!failed_) {
        // Set before the throw; otherwise each later write would fail as well.
        failed_ = true;
        throw std::system_error(EPIPE, std::generic_category(), "failed to write to stdout");
      }
      into_->pieces.emplace_back(piece);
    }

   private:
    std::shared_ptr<Recorded> into_;
    bool failed_ = false;
  };
  auto after_failure = std::make_shared<Recorded>();
  BufferedTarget failing(std::make_unique<FailsOnce>(after_failure));
  // Stays in the buffer under the default limit, so the error appears at flush() and not here.
  failing.write("lost");
  EXPECT_THROW(failing.flush(), std::system_error);
  failing.write("next");
  failing.flush();
  // A buffer that kept its bytes after the failed write would hand on "lostnext" here.
  EXPECT_EQ(after_failure->pieces, (std::vector<std::string>{"next"}));
}

}  // namespace
}  // namespace quelt::harness
