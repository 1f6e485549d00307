/*
 * Checks the formatter that reports a run as JSON lines, together with the helpers that escape
 * strings, print numbers and convert durations. The helpers are tested first and on their own, so
 * a wrong character in a line can be traced to its step. Text is first made valid UTF-8 and then
 * escaped, while numbers are printed as plain decimals. The formatter tests compare complete
 * writes kept by a recording target, which pins the order of members and the number of writes as
 * well as the content. Long captured output is the case where one line takes several writes.
 */
#include "quelt/harness/reports/machine_report.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quelt/harness/internal/json.hpp"
#include "quelt/harness/reports/tests/recording_target.hpp"

namespace quelt::harness {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The UTF-8 form of U+FFFD, the character that takes the place of bytes that are not valid UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

using testing::FailingTarget;
using testing::RecordingTarget;

// A formatter over a recording target, and what it wrote.
struct Recorded {
  explicit Recorded(JsonOptions options = {})
      : json(std::make_unique<RecordingTarget>(writes), options) {}

  // Must stay above `json`: members are built in order and destroyed in reverse, and the target
  // inside the formatter writes into this vector.
  std::vector<std::string> writes;
  JsonFormatter json;
};

// Gives every test the same source position, so that expected discovery lines can share their
// tail. The test kind and the ignore fields keep their defaults.
TestDescriptor descriptor(std::string_view name) {
  return TestDescriptor{.name = name,
                        .source_path = "crates/demo/src/lib",
                        .start_line = 12,
                        .start_col = 4,
                        .end_line = 12,
                        .end_col = 20};
}

TEST(EscapeJson, EveryAsciiByte) {
  const char* const controls[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  // Stops before 0x80, because higher bytes are parts of multi-byte characters and are covered by
  // the next test.
  for (int value = 0; value < 0x80; ++value) {
    // Built from a count and a character, so that value 0 gives a string of one byte rather than
    // an empty one.
    const std::string byte(1, static_cast<char>(value));
    std::string expected = byte;
    if (value < 0x20) {
      expected = controls[value];
    } else if (value == '"') {
      expected = "\\\"";
    } else if (value == '\\') {
      expected = "\\\\";
    } else if (value == 0x7F) {
      // JSON would allow this byte as it is, but the escaper writes it as an escape too.
      expected = "\\u007f";
    }
    EXPECT_EQ(internal::escape_json(byte), expected) << "byte " << value;
  }
}

TEST(EscapeJson, EscapesBytesInPlaceAndKeepsEverythingElse) {
  struct Case {
    std::string bytes;
    std::string escaped;
  };
  // The first literal is split after \x01 because a hex escape takes in all hex digits that
  // follow, and the "e" would become part of it. The text with a zero byte needs its length, 8, or
  // it would end at "nul". The slash stays unescaped.
  const Case cases[] = {
      {"", ""},
      {"a\"b\\c/d\x01"
       "e\x7F",
       "a\\\"b\\\\c/d\\u0001e\\u007f"},
      {"line one\r\nline\ttwo\n", "line one\\r\\nline\\ttwo\\n"},
      {std::string("nul\0byte", 8), "nul\\u0000byte"},
      // Multi-byte characters pass through byte for byte.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // The escaper works on bytes; making text valid UTF-8 is done before it.
      {"\x80\xFF", "\x80\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(internal::escape_json(c.bytes), c.escaped);
  }
}

// Numbers are written without an exponent, whatever their size, and whole numbers without a point.
// Infinity and NaN have no JSON number, so they become null.
TEST(RealNumberText, PlainShortestDecimal) {
  struct Case {
    double value;
    std::string text;
  };
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the literal is already
  // 9007199254740992 before it is printed. The smallest subnormal, 5e-324, has its only digit in
  // decimal place 324, hence the 323 zeros. The largest double has 309 digits: 17 significant ones
  // and 292 zeros.
  const Case cases[] = {
      {0.0, "0"},
      {2.0, "2"},
      {0.0015, "0.0015"},
      {100.0, "100"},
      {123.456, "123.456"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1.25e22, "12500000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::real_number_text(c.value), c.text);
  }
}

// The significant digits of a plain decimal: without sign, point, leading
// zeros and the zeros that only place a whole number's last digit.
std::string significant_digits(const std::string& text) {
  // For example, "-0.0015" gives "15", "12500" gives "125" and "0" gives an empty string.
  std::string digits;
  for (const char c : text) {
    // A zero is dropped only while no other digit has been seen; later zeros may lie between
    // significant digits.
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) {
      digits += c;
    }
  }
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
  }
  return digits;
}

// Checks the end pointer as well as the error code, since `from_chars` also succeeds when it reads
// just the front of the text. It takes plain and exponent notation, and the caller below uses
// both.
double read_back(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(ec, std::errc()) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return value;
}

TEST(RealNumberText, RoundTripsWithNoShorterDecimalAcrossTheRange) {
  // Hand-picked edges: the smallest subnormal and the smallest normal double, fractions that never
  // end in binary, and whole numbers beyond 2^53 that no longer have every digit exact.
  std::vector<double> values = {5e-324, 2.2250738585072014e-308, 1e-300, 1.0 / 3.0, 2.0 / 3.0,
                                1e15,   123456789012345678.0,    1e300,  0.5,       1e23};
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  while (values.size() < 3000) {
    // Random bits rather than a random number in a range: this spreads the values over all
    // exponents and both signs. Infinities and NaNs are dropped because their text is "null",
    // which cannot be read back.
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) {
      values.push_back(value);
    }
  }
  // Adds powers of two from 2^-900 to 2^900 and powers of ten from 10^-30 to 10^30. Powers of two
  // are a special case for shortest printing, because the next double below is closer than the
  // next one above.
  for (int exponent = -30; exponent <= 30; ++exponent) {
    values.push_back(std::ldexp(1.0, exponent * 30));
    values.push_back(std::pow(10.0, exponent));
  }
  for (const double value : values) {
    const std::string text = internal::real_number_text(value);
    SCOPED_TRACE(text);
    // Rules out exponents as well as "null".
    EXPECT_EQ(text.find_first_not_of("-.0123456789"), std::string::npos);
    // Compares bits because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read_back(text)), std::bit_cast<std::uint64_t>(value));
    if (text.find('.') != std::string::npos) {
      EXPECT_NE(text.back(), '0');
      EXPECT_NE(text.back(), '.');
    }
    // One zero before the point is right, as in "0.5", but a second would not be valid JSON.
    EXPECT_FALSE(text.starts_with("00") || text.starts_with("-00"));
    // One significant digit fewer, correctly rounded, reads back as another value.
    const std::size_t digit_count = significant_digits(text).size();
    // A single digit cannot be shortened, and the precision below would become negative.
    if (digit_count > 1) {
      char shorter[64];
      // "%.*e" prints one digit more than its precision, so the count minus 2 gives one digit
      // fewer than the text has. One third prints with 16 digits: precision 14 then gives
      // 3.33333333333333e-01, with 15, which is a different double.
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digit_count) - 2, value);
      EXPECT_NE(read_back(shorter), value) << shorter;
    }
  }
}

// Compared as text, because an error in the last bit of the sum would show up as extra digits.
// 3'000'000'001 ns must give exactly "3.000000001".
TEST(DurationSeconds, WholeSecondsPlusNanoseconds) {
  EXPECT_EQ(internal::real_number_text(internal::duration_seconds(nanoseconds(0))), "0");
  EXPECT_EQ(internal::real_number_text(internal::duration_seconds(seconds(2))), "2");
  EXPECT_EQ(internal::real_number_text(internal::duration_seconds(nanoseconds(1'500'000))),
            "0.0015");
  EXPECT_EQ(internal::real_number_text(internal::duration_seconds(nanoseconds(1))), "0.000000001");
  EXPECT_EQ(internal::real_number_text(internal::duration_seconds(nanoseconds(3'000'000'001))),
            "3.000000001");
}

TEST(JsonFormatter, SuiteStartedCarriesTheSeedOnlyWhenShuffling) {
  struct Case {
    std::size_t test_count;
    std::optional<std::uint64_t> seed;
    std::string line;
  };
  // The seed member depends on whether there is a seed, not on its value: 0 is still printed. The
  // largest seed must keep all its digits, which a detour through a double would lose.
  const Case cases[] = {
      {1, std::nullopt, "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n"},
      {0, std::nullopt, "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 0 }\n"},
      {3, 0,
       "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3, \"shuffle_seed\": 0 }\n"},
      {2, std::numeric_limits<std::uint64_t>::max(),
       "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2, "
       "\"shuffle_seed\": 18446744073709551615 }\n"},
  };
  for (const Case& c : cases) {
    // A new recorder for each row, so that `writes` holds this row's line alone.
    Recorded recorded;
    recorded.json.run_started(c.test_count, c.seed);
    EXPECT_EQ(recorded.writes, std::vector<std::string>{c.line});
  }
}

TEST(JsonFormatter, TestStartedAndTimeoutLines) {
  Recorded recorded;
  recorded.json.test_started(descriptor("tests::a\"b\tc"));
  // The "timeout" event only says that a test is taking long. A test that really exceeds its time
  // limit is reported as "failed" with a reason, as in the next test.
  recorded.json.test_running_long(descriptor("tests::slow"));
  EXPECT_EQ(recorded.writes,
            (std::vector<std::string>{
                "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::a\\\"b\\tc\" }\n",
                "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"tests::slow\" }\n"}));
}

TEST(JsonFormatter, ResultLineForEveryOutcome) {
  TestDescriptor plain = descriptor("tests::t");
  TestDescriptor ignored_with_message = descriptor("tests::t");
  ignored_with_message.ignore = true;
  ignored_with_message.ignore_message = "needs \"network\"";
  TestDescriptor ignored_without_message = descriptor("tests::t");
  ignored_without_message.ignore = true;

  TestOutcome time_limit;
  time_limit.kind = TestOutcome::Kind::TimeLimitExceeded;
  TestOutcome bench;
  bench.kind = TestOutcome::Kind::Benchmarked;
  // A throughput of 0 means that there is none to report, and the member is left out of the line.
  bench.bench = {.median_ns = 1234.5, .spread_ns = 0.25, .mb_per_second = 0};
  TestOutcome bench_with_rate = bench;
  bench_with_rate.bench = {.median_ns = 100, .spread_ns = 3, .mb_per_second = 42};

  struct Case {
    const char* what;
    // A reference, so the descriptors above must stay alive and in place for as long as the table
    // is used.
    const TestDescriptor& test;
    TestOutcome outcome;
    std::optional<Duration> run_time;
    std::string output;
    bool show_output;
    std::string line;
  };
  const std::string head = R"({ "type": "test", "name": "tests::t", )";
  // Captured output is shown for failures, including an exceeded time limit, even with
  // `show_output` off; passed tests need the option, and empty output adds no member. A run time
  // of zero is printed, while a missing one leaves out "exec_time". Benchmark lines carry neither
  // output nor run time. The message of an ignored test comes from its descriptor.
  const Case cases[] = {
      {"passed, output hidden", plain, TestOutcome::passed(), std::nullopt, "hi\n", false,
       head + R"("event": "ok" })"},
      {"passed, output shown", plain, TestOutcome::passed(), std::nullopt, "hi\n", true,
       head + R"("event": "ok", "stdout": "hi\n" })"},
      {"passed, timed, nothing captured", plain, TestOutcome::passed(), nanoseconds(1'500'000), "",
       true, head + R"("event": "ok", "exec_time": 0.0015 })"},
      {"failed, nothing captured", plain, TestOutcome::failed(), std::nullopt, "", false,
       head + R"("event": "failed" })"},
      {"failed, timed, output", plain, TestOutcome::failed(), seconds(2), "boom\n", false,
       head + R"("event": "failed", "exec_time": 2, "stdout": "boom\n" })"},
      {"failed with message", plain, TestOutcome::failed_with_message("expected \"x\""), seconds(0),
       "out", false,
       head +
           R"("event": "failed", "exec_time": 0, "stdout": "out", "message": "expected \"x\"" })"},
      {"failed with message, nothing captured", plain, TestOutcome::failed_with_message("m"),
       std::nullopt, "", true, head + R"("event": "failed", "message": "m" })"},
      {"time limit exceeded", plain, time_limit, seconds(121), "late\n", false,
       head +
           R"("event": "failed", "exec_time": 121, "stdout": "late\n", "reason": "time limit exceeded" })"},
      {"ignored with message", ignored_with_message, TestOutcome::ignored(), std::nullopt, "",
       false, head + R"("event": "ignored", "message": "needs \"network\"" })"},
      {"ignored without message", ignored_without_message, TestOutcome::ignored(), std::nullopt, "",
       true, head + R"("event": "ignored" })"},
      {"benchmark", plain, bench, std::nullopt, "", false,
       R"({ "type": "bench", "name": "tests::t", "median": 1234.5, "deviation": 0.25 })"},
      {"benchmark with throughput", plain, bench_with_rate, seconds(1), "x", true,
       R"({ "type": "bench", "name": "tests::t", "median": 100, "deviation": 3, "mib_per_second": 42 })"},
  };
  // The tally's failure entries carry a "note: " suffix that the stream never shows.
  RunTally tally;
  // All rows get this tally, so a formatter that took its text from here instead of from the
  // arguments would fail the comparison.
  tally.failures.push_back({plain, "boom\nnote: earlier"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorded recorded({.show_output = c.show_output});
    recorded.json.test_finished(c.test, c.outcome, c.run_time, c.output, tally);
    EXPECT_EQ(recorded.writes, std::vector<std::string>{c.line + "\n"});
  }
}

TEST(JsonFormatter, TextValuesBecomeValidUtf8BeforeEscaping) {
  // The two bytes of the accented letter are valid and stay; the lone 0xFF becomes one replacement
  // character.
  const std::string name = "tests::caf\xC3\xA9_\xFF";
  const TestDescriptor test = descriptor(name);
  Recorded recorded;
  recorded.json.test_finished(test, TestOutcome::failed_with_message("bad \xE2\x82 end"),
                              std::nullopt, std::string("a\x80\x01z\n", 5), RunTally{});
  const std::string name_text = "tests::caf\xC3\xA9_" + replacement;
  EXPECT_EQ(
      recorded.writes,
      std::vector<std::string>{"{ \"type\": \"test\", \"name\": \"" + name_text +
                               "\", \"event\": \"failed\", \"stdout\": \"a" + replacement +
                               "\\u0001z\\n\", \"message\": \"bad " + replacement + " end\" }\n"});

  Recorded listed;
  TestDescriptor entry = descriptor(name);
  entry.source_path = "src/\xC0";
  entry.ignore = true;
  // These bytes would encode a surrogate, which UTF-8 forbids. Each of the three is replaced by
  // itself, unlike the cut-off sequence above.
  entry.ignore_message = "\xED\xA0\x80";
  listed.json.test_discovered(entry, "test");
  ASSERT_EQ(listed.writes.size(), 1U);
  // Looks just for the text members; the full layout of a discovery line is pinned by its own
  // test.
  EXPECT_NE(listed.writes[0].find("\"name\": \"" + name_text + "\""), std::string::npos);
  EXPECT_NE(listed.writes[0].find("\"ignore_message\": \"" + replacement + replacement +
                                  replacement + "\""),
            std::string::npos);
  EXPECT_NE(listed.writes[0].find("\"source_path\": \"src/" + replacement + "\""),
            std::string::npos);
}

TEST(JsonFormatter, SuiteFinishedLineAndVerdict) {
  RunTally passing;
  passing.total = 4;
  passing.passed = 2;
  passing.ignored = 1;
  passing.measured = 1;
  passing.filtered_out = 5;
  passing.run_time = nanoseconds(1'250'000'000);
  // Has no `total` and no run time. The total is not part of the line, and the verdict depends on
  // `failed` alone.
  RunTally failing;
  failing.failed = 2;
  failing.passed = 1;

  Recorded recorded;
  // The return value is the verdict of the run and must agree with the event in the line. Unlike
  // the line of a single test, the suite line keeps "exec_time" when no time was recorded.
  EXPECT_TRUE(recorded.json.run_finished(passing));
  EXPECT_FALSE(recorded.json.run_finished(failing));
  EXPECT_EQ(recorded.writes,
            (std::vector<std::string>{
                "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 2, \"failed\": 0, "
                "\"ignored\": 1, \"measured\": 1, \"filtered_out\": 5, \"exec_time\": 1.25 }\n",
                // No run time recorded: the member is still there.
                "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 2, "
                "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 0, \"exec_time\": 0 }\n"}));
}

TEST(JsonFormatter, DiscoveryLines) {
  const TestDescriptor test = descriptor("tests::listed");
  TestDescriptor ignored_with_message = descriptor("tests::skipped");
  ignored_with_message.ignore = true;
  ignored_with_message.ignore_message = "slow\tone";
  TestDescriptor ignored_without_message = descriptor("tests::skipped");
  ignored_without_message.ignore = true;
  TestDescriptor bench = descriptor("benches::fast");
  // The backslash shows that paths are escaped like other text, and the four different numbers
  // below would reveal swapped position members.
  bench.source_path = "benches/a\\b";
  bench.start_line = 1;
  bench.start_col = 2;
  bench.end_line = 3;
  bench.end_col = 4;

  Recorded recorded;
  recorded.json.discovery_started();
  recorded.json.test_discovered(test, "test");
  recorded.json.test_discovered(ignored_with_message, "test");
  recorded.json.test_discovered(ignored_without_message, "test");
  // The second argument becomes the "type" of the line as it stands.
  recorded.json.test_discovered(bench, "benchmark");
  // The total is tests plus benchmarks, 3 + 1 = 4. Ignored tests are already among them and are
  // not added again.
  recorded.json.discovery_finished({.tests = 3, .benchmarks = 1, .ignored = 2});
  recorded.json.discovery_finished({});

  // The end of the three lines whose descriptors keep the default position.
  const std::string position =
      R"("source_path": "crates/demo/src/lib", "start_line": 12, "start_col": 4, "end_line": 12, "end_col": 20 })"
      "\n";
  // In raw strings a backslash is an ordinary character, so "slow\tone" here is the JSON escape
  // and not a tab. An ignored test without a message still has the member, with an empty string.
  EXPECT_EQ(
      recorded.writes,
      (std::vector<std::string>{
          "{ \"type\": \"suite\", \"event\": \"discovery\" }\n",
          R"({ "type": "test", "event": "discovered", "name": "tests::listed", "ignore": false, "ignore_message": "", )" +
              position,
          R"({ "type": "test", "event": "discovered", "name": "tests::skipped", "ignore": true, "ignore_message": "slow\tone", )" +
              position,
          R"({ "type": "test", "event": "discovered", "name": "tests::skipped", "ignore": true, "ignore_message": "", )" +
              position,
          R"({ "type": "benchmark", "event": "discovered", "name": "benches::fast", "ignore": false, "ignore_message": "", "source_path": "benches/a\\b", "start_line": 1, "start_col": 2, "end_line": 3, "end_col": 4 })"
          "\n",
          R"({ "type": "suite", "event": "completed", "tests": 3, "benchmarks": 1, "total": 4, "ignored": 2 })"
          "\n",
          R"({ "type": "suite", "event": "completed", "tests": 0, "benchmarks": 0, "total": 0, "ignored": 0 })"
          "\n"}));
}

// Asked for, each discovered test ends with its kind; the other lines stay.
TEST(JsonFormatter, DiscoveryLinesNameTheKindWhenAsked) {
  Recorded recorded(JsonOptions{.list_test_kind = true});
  recorded.json.discovery_started();
  const std::pair<TestKind, const char*> kinds[] = {{TestKind::Unit, "unit"},
                                                    {TestKind::Integration, "integration"},
                                                    {TestKind::Documentation, "documentation"},
                                                    {TestKind::Unknown, "unknown"}};
  for (const auto& [kind, word] : kinds) {
    TestDescriptor test = descriptor("tests::t");
    test.test_kind = kind;
    recorded.json.test_discovered(test, "test");
  }
  recorded.json.discovery_finished({.tests = 4});
  // One opening line, four tests and one closing line. The assertion stops the test before the
  // indexing below could go past the end.
  ASSERT_EQ(recorded.writes.size(), 6U);
  EXPECT_EQ(recorded.writes[0], "{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
  for (std::size_t i = 0; i < 4; ++i) {
    // The kind comes after the position, and "type" remains "test" for all four kinds.
    EXPECT_EQ(
        recorded.writes[i + 1],
        R"({ "type": "test", "event": "discovered", "name": "tests::t", "ignore": false, "ignore_message": "", "source_path": "crates/demo/src/lib", "start_line": 12, "start_col": 4, "end_line": 12, "end_col": 20, "test_kind": ")" +
            std::string(kinds[i].second) + "\" }\n");
  }
  EXPECT_EQ(
      recorded.writes[5],
      R"({ "type": "suite", "event": "completed", "tests": 4, "benchmarks": 0, "total": 4, "ignored": 0 })"
      "\n");
}

// A line is one write, unless it carries long output: then it goes out in
// pieces that add up to the same line.
TEST(JsonFormatter, LongOutputLineIsWrittenInPieces) {
  const TestDescriptor test{.name = "tests::loud"};
  std::string output;
  // Fills at least 300 KiB with text that changes length on its way out: tabs and quotes are
  // escaped, and 0xC3 before a space is a broken sequence to replace. The pieces must handle these
  // wherever the text is cut.
  for (int i = 0; output.size() < 300 * 1024; ++i) {
    output += "line " + std::to_string(i) + "\t\"quoted\" \xC3 <x>\n";
  }
  std::vector<std::string> writes;
  JsonFormatter json(std::make_unique<RecordingTarget>(writes), {});
  RunTally tally;
  // Short output first, to show that it goes out as a single write.
  json.test_finished(test, TestOutcome::failed(), std::nullopt, "short", tally);
  ASSERT_EQ(writes.size(), 1U);
  json.test_finished(test, TestOutcome::failed(), std::nullopt, output, tally);
  // The short line accounts for one of these writes, so the long line took at least three.
  ASSERT_GT(writes.size(), 3U);
  std::string joined;
  // Starts at 1 to leave out the short line.
  for (std::size_t i = 1; i < writes.size(); ++i) {
    joined += writes[i];
  }
  // The expected line is built from the whole output at once, so writing in pieces must not change
  // a single byte.
  EXPECT_EQ(joined, internal::JsonLine()
                        .text("type", "test")
                        .text("name", "tests::loud")
                        .text("event", "failed")
                        .text("stdout", output)
                        .finish());
}

TEST(JsonFormatter, FailedWriteReachesTheCaller) {
  // Every call below must throw by itself: an earlier failure neither stops later writes from
  // being tried nor hides their errors.
  JsonFormatter json(std::make_unique<FailingTarget>(), {});
  const TestDescriptor test = descriptor("tests::t");
  EXPECT_THROW(json.run_started(1, std::nullopt), std::system_error);
  EXPECT_THROW(json.test_started(test), std::system_error);
  EXPECT_THROW(json.test_finished(test, TestOutcome::passed(), std::nullopt, "", RunTally{}),
               std::system_error);
  EXPECT_THROW(static_cast<void>(json.run_finished(RunTally{})), std::system_error);
  EXPECT_THROW(json.discovery_started(), std::system_error);
  // A formatter without a target is refused on construction, not at its first write.
  EXPECT_THROW(JsonFormatter(nullptr, {}), std::invalid_argument);
}

}  // namespace
}  // namespace quelt::harness
