// The checks beyond equality: each form both fatal (QUELT_ASSERT_...) and
// recorded (QUELT_EXPECT_...), against the exact text of its report;
// integers of mixed signedness, NaN and infinities, exceptions and panics,
// and the notes of QUELT_CONTEXT.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quelt/harness/authoring/test_descriptor.hpp"
#include "quelt/platform/failed_checks.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/test.hpp"

namespace {

using quelt::platform::CaptureBuffer;
using quelt::platform::CaptureScope;
using quelt::platform::FailedChecks;
using quelt::platform::FailedChecksScope;
using quelt::platform::Panic;

// What one run of a check left: the message of its panic (fatal forms), the
// reports it recorded and the count of recorded failures (other forms), and
// the count of fatal failures that the test would fail for were their
// panics caught.
struct Outcome {
  bool panicked = false;
  std::string panic_message;
  std::string recorded;
  unsigned failed_checks = 0;
  unsigned fatal_checks = 0;
};

// Gives the check a capture buffer and failure counters of its own, so that a check which is meant
// to fail leaves its report and counts in the Outcome and not in the test that runs it.
Outcome run_check(const std::function<void()>& check) {
  Outcome outcome;
  auto buffer = std::make_shared<CaptureBuffer>();
  auto checks = std::make_shared<FailedChecks>();
  {
    // Both scopes end with this block, before the buffer and the counters are read. The shared
    // pointers outside keep the two objects alive for that.
    const CaptureScope capture(buffer);
    const FailedChecksScope scope(checks);
    // Only a Panic is turned into an Outcome. Any other exception, a skip included, passes through
    // run_check, and the caller then gets no Outcome at all.
    try {
      check();
    } catch (const Panic& panic) {
      outcome.panicked = true;
      outcome.panic_message = panic.message();
    }
  }
  outcome.recorded = buffer->contents();
  outcome.failed_checks = checks->count.load();
  outcome.fatal_checks = checks->fatal.load();
  return outcome;
}

// Checks one case in both forms: `message` empty means that it passes.
struct Case {
  const char* what;
  std::function<void()> fatal;
  std::function<void()> recorded;
  std::string message;
};

// Runs the two forms separately and compares what they left. For a passing case neither may panic,
// count or print; for a failing one the fatal form must panic with the message, while the recorded
// form must return normally and write the same message into its report.
void expect_case(const Case& c) {
  SCOPED_TRACE(c.what);
  const Outcome fatal = run_check(c.fatal);
  const Outcome recorded = run_check(c.recorded);
  // Stands before the branch because it holds for both kinds of case: the recorded form does not
  // panic even when its check fails.
  EXPECT_FALSE(recorded.panicked) << recorded.panic_message;
  if (c.message.empty()) {
    EXPECT_FALSE(fatal.panicked) << fatal.panic_message;
    EXPECT_EQ(recorded.failed_checks, 0U);
    // The counts are unsigned, so the sum is 0 only when both are; the joined text in the next
    // check is likewise empty only when both parts are.
    EXPECT_EQ(fatal.fatal_checks + recorded.fatal_checks, 0U);
    EXPECT_EQ(fatal.recorded + recorded.recorded, "");
    return;
  }
  EXPECT_TRUE(fatal.panicked);
  EXPECT_EQ(fatal.panic_message, c.message);
  // A failure counts in one place only: the fatal form leaves 0 failed and 1 fatal, the recorded
  // form 1 failed and 0 fatal.
  EXPECT_EQ(fatal.failed_checks, 0U);
  EXPECT_EQ(fatal.fatal_checks, 1U);
  EXPECT_EQ(recorded.failed_checks, 1U);
  EXPECT_EQ(recorded.fatal_checks, 0U);
  // The report: "\nthread '...' (N) failed a check at FILE:L:C:\nMESSAGE\n".
  const std::string::size_type header_end = recorded.recorded.find(":\n");
  // Has to be the fatal gtest form, which returns from here. With npos the substr below would
  // start at npos + 2, which wraps around to 1, and would compare a meaningless part of the
  // report.
  ASSERT_NE(header_end, std::string::npos) << recorded.recorded;
  EXPECT_NE(recorded.recorded.find(") failed a check at quelt/harness/authoring/tests/checks_test:"),
            std::string::npos)
      << recorded.recorded;
  // Skips the two characters ":\n" that end the header. The colons inside the position, as in
  // "checks_test:12:5", are not followed by a newline, so the first match is the header's end.
  EXPECT_EQ(recorded.recorded.substr(header_end + 2), c.message + "\n");
}

// Both forms of one check, written once: BOTH(what, LT, (1, 2), "message").
#define BOTH(what, form, arguments, message) \
  Case { what, [&] { QUELT_ASSERT_##form arguments; }, [&] { QUELT_EXPECT_##form arguments; }, message }

// Unequal to every value, itself included, so the cases with two NaNs below expect a failed check,
// even for NEAR with an infinite tolerance.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// The pointer case of FalseConditions takes this constant's address and expects its name in the
// report, so a rename has to change that text too.
constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

// The plain conditions are written out by hand because BOTH always joins a form's name to
// QUELT_ASSERT_ and QUELT_EXPECT_, and the plain macros have no such suffix.
TEST(Checks, ComparisonsReportBothValues) {
  const std::vector<int> three{1, 2, 3};
  // For the mixed-sign cases the built-in operators would give the opposite answer. In -1 ==
  // size_max the -1 converts to 18446744073709551615 and the two are equal, and -1 < 0U is false
  // for the same reason. The checks must compare the mathematical values, so the first fails and
  // the second passes.
  const std::vector<Case> cases = {
      {"condition", [] { QUELT_ASSERT(2 < 1); }, [] { QUELT_EXPECT(2 < 1); },
       "assertion failed: 2 < 1"},
      {"condition with message", [] { QUELT_ASSERT(false, "row {}", 4); },
       [] { QUELT_EXPECT(false, "row {}", 4); }, "row 4"},
      {"passing condition", [] { QUELT_ASSERT(true); }, [] { QUELT_EXPECT(true); }, ""},
      BOTH("equal", EQ, (2 + 2, 5), "assertion `left == right` failed\n  left: 4\n right: 5"),
      BOTH("not equal", NE, (1, 1, "id {}", "x"),
           "assertion `left != right` failed: id x\n  left: 1\n right: 1"),
      BOTH("less", LT, (5, 3), "assertion `left < right` failed\n  left: 5\n right: 3"),
      BOTH("less, equal operands", LT, (3, 3), "assertion `left < right` failed\n  left: 3\n right: 3"),
      BOTH("less or equal", LE, (4, 3), "assertion `left <= right` failed\n  left: 4\n right: 3"),
      BOTH("greater", GT, (std::string("a"), "b"),
           "assertion `left > right` failed\n  left: \"a\"\n right: \"b\""),
      BOTH("greater or equal", GE, (1.5, 2.0, "step {}", 2),
           "assertion `left >= right` failed: step 2\n  left: 1.5\n right: 2.0"),
      BOTH("passing less", LT, (1, 2), ""),
      BOTH("passing less or equal", LE, (2, 2), ""),
      BOTH("passing greater", GT, (3, 2), ""),
      BOTH("passing greater or equal", GE, (2, 2), ""),
      // Integers compare by value whatever their signedness.
      BOTH("size against int", EQ, (three.size(), 3), ""),
      BOTH("-1 against the largest size", EQ, (-1, size_max),
           "assertion `left == right` failed\n  left: -1\n right: 18446744073709551615"),
      BOTH("-1 unequal to the largest unsigned", NE, (-1, std::numeric_limits<unsigned>::max()), ""),
      BOTH("-1 below zero unsigned", LT, (-1, 0U), ""),
      BOTH("unsigned not below -1", LT, (0U, -1),
           "assertion `left < right` failed\n  left: 0\n right: -1"),
      BOTH("unsigned above -1", GT, (std::uint8_t{0}, std::int64_t{-1}), ""),
      BOTH("-1 not at least unsigned", GE, (-1, 0UL),
           "assertion `left >= right` failed\n  left: -1\n right: 0"),
      BOTH("int64 min at most uint64 max", LE,
           (std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
           ""),
      BOTH("NaN equals nothing", EQ, (nan, nan),
           "assertion `left == right` failed\n  left: nan\n right: nan"),
  };
  for (const Case& c : cases) {
    expect_case(c);
  }
}

// The report wraps the condition's source text in !(...), and a message given by the caller
// replaces that text entirely. Pointers count as conditions: the address of an object is true and
// fails the check, a null pointer is false and passes.
TEST(Checks, FalseConditions) {
  const int* const no_value = nullptr;
  const std::vector<Case> cases = {
      BOTH("false", FALSE, (1 < 2), "assertion failed: !(1 < 2)"),
      BOTH("false with message", FALSE, (true, "row {}", 4), "row 4"),
      BOTH("false, pointer", FALSE, (&size_max), "assertion failed: !(&size_max)"),
      BOTH("passing false", FALSE, (2 < 1), ""),
      BOTH("passing false, null pointer", FALSE, (no_value), ""),
  };
  for (const Case& c : cases) {
    expect_case(c);
  }
}

// Char pointers and arrays compare as the text they print, whatever their
// addresses; a null pointer is a value of its own, before any text.
TEST(Checks, CharPointersCompareAsText) {
  // Owns the characters behind `same`, which therefore lie at another address than those of
  // same_array. The equality cases would fail if pointers were compared instead of text.
  const std::string owner = "same";
  const char* const same = owner.c_str();
  char same_array[] = "same";
  // The same characters through a pointer to non-const char, so that this operand type is covered
  // as well.
  char* const mutable_same = same_array;
  // Also serves the prefix case: substr(0, 0) is an empty std::string, which makes the + with the
  // literal "abc" a string concatenation.
  const std::string b_owner = "b";
  const char* const b = b_owner.c_str();
  const char* const null_text = nullptr;
  // A second null pointer variable, so that null can be compared with null; the two are equal, and
  // neither is less than the other.
  const char* const other_null = nullptr;
  // Exactly three characters with no terminating NUL. Whatever reads this operand has to stop at
  // the array's bound, since a search for a NUL would run past its end.
  const char unterminated[3] = {'a', 'b', 'c'};
  // The order expected here is null, then the empty text, then longer text, so null < "" holds
  // while null == "" fails. In the byte case 'z' is 0x7a, or 122, and the first byte of the other
  // text is 0xc3, or 195; read as a signed char that byte would be -61 and would sort before 'z'.
  const std::vector<Case> cases = {
      BOTH("pointer and array", EQ, (same, same_array), ""),
      BOTH("pointer and literal", EQ, (same, "same"), ""),
      BOTH("pointer and string", EQ, (same, std::string("same")), ""),
      BOTH("string view and pointer", EQ, (std::string_view("same"), mutable_same), ""),
      BOTH("equal texts, not unequal", NE, (same, same_array),
           "assertion `left != right` failed\n  left: \"same\"\n right: \"same\""),
      BOTH("unequal texts", EQ, (same, "sam"),
           "assertion `left == right` failed\n  left: \"same\"\n right: \"sam\""),
      BOTH("unequal texts, not equal", NE, (same, b), ""),
      BOTH("less by text", LT, (b, "a"), "assertion `left < right` failed\n  left: \"b\"\n right: \"a\""),
      BOTH("greater by text", GT, (b, "a"), ""),
      BOTH("a prefix first", LT, ("ab", b_owner.substr(0, 0) + "abc"), ""),
      BOTH("not greater than a longer text", GE, ("ab", "abc"),
           "assertion `left >= right` failed\n  left: \"ab\"\n right: \"abc\""),
      // Bytes order as unsigned: UTF-8 after ASCII.
      BOTH("bytes unsigned", LT, ("z", "\xc3\xa9"), ""),
      BOTH("at most itself", LE, (same, same_array), ""),
      // An array's text ends at its end when it holds no NUL.
      BOTH("unterminated array", EQ, (unterminated, "abc"), ""),
      BOTH("null equals null", EQ, (null_text, other_null), ""),
      BOTH("null is not empty text", EQ, (null_text, ""),
           "assertion `left == right` failed\n  left: nullptr\n right: \"\""),
      BOTH("text is not null", EQ, (std::string(), null_text),
           "assertion `left == right` failed\n  left: \"\"\n right: nullptr"),
      BOTH("null unequal to text", NE, (null_text, "a"), ""),
      BOTH("null before empty text", LT, (null_text, ""), ""),
      BOTH("text after null", GT, ("", null_text), ""),
      BOTH("null not before null", LT, (null_text, other_null),
           "assertion `left < right` failed\n  left: nullptr\n right: nullptr"),
      BOTH("null not after text", GE, (null_text, "a"),
           "assertion `left >= right` failed\n  left: nullptr\n right: \"a\""),
      BOTH("null at most null", LE, (null_text, other_null), ""),
  };
  for (const Case& c : cases) {
    expect_case(c);
  }
}

TEST(Checks, TextContainsStartsAndEnds) {
  const std::string greeting = "hello, world";
  // Four characters with the NUL. The text has to stop before that NUL, or the cases that look for
  // "abc" and "ab" in it would not be comparing plain text.
  char letters[] = "abc";
  // Null is not the empty text: "abc" contains "", but a null text does not contain even that, and
  // a null piece fails against every text tried here.
  const char* const null_text = nullptr;
  // Matching is exact about case, so "World" is not found in "hello, world". A piece longer than
  // its text must simply fail: for "ab" ending with "xab" the piece would have to start at 2 - 3,
  // before the text begins.
  const std::vector<Case> cases = {
      BOTH("contains", CONTAINS, (greeting, "world"), ""),
      BOTH("contains a view", CONTAINS, (greeting, std::string_view("lo, w")), ""),
      BOTH("contains the empty text", CONTAINS, ("abc", ""), ""),
      BOTH("contains itself", CONTAINS, (letters, std::string("abc")), ""),
      BOTH("does not contain", CONTAINS, (greeting, "World"),
           "assertion `text contains piece` failed\n  text: \"hello, world\"\n piece: \"World\""),
      BOTH("does not contain, message", CONTAINS, (greeting, "x", "line {}", 3),
           "assertion `text contains piece` failed: line 3\n  text: \"hello, world\"\n piece: "
           "\"x\""),
      BOTH("longer piece", CONTAINS, ("ab", "abc"),
           "assertion `text contains piece` failed\n  text: \"ab\"\n piece: \"abc\""),
      BOTH("starts with", STARTS_WITH, (greeting, "hello"), ""),
      BOTH("array starts with", STARTS_WITH, (letters, "ab"), ""),
      BOTH("does not start with", STARTS_WITH, (greeting, "world"),
           "assertion `text starts with piece` failed\n  text: \"hello, world\"\n piece: "
           "\"world\""),
      BOTH("ends with", ENDS_WITH, (greeting, "world"), ""),
      BOTH("ends with the empty text", ENDS_WITH, (std::string_view(), ""), ""),
      BOTH("does not end with", ENDS_WITH, (std::string_view("a\tb"), "\t"),
           "assertion `text ends with piece` failed\n  text: \"a\\tb\"\n piece: \"\\t\""),
      BOTH("piece longer than the text", ENDS_WITH, ("ab", "xab"),
           "assertion `text ends with piece` failed\n  text: \"ab\"\n piece: \"xab\""),
      BOTH("null text contains nothing", CONTAINS, (null_text, ""),
           "assertion `text contains piece` failed\n  text: nullptr\n piece: \"\""),
      BOTH("null piece", STARTS_WITH, (greeting, null_text, "{}", "none"),
           "assertion `text starts with piece` failed: none\n  text: \"hello, world\"\n piece: "
           "nullptr"),
  };
  for (const Case& c : cases) {
    expect_case(c);
  }
}

// Infinities need more than arithmetic on the difference. infinity - infinity is NaN, which is not
// <= 0.0, yet equal infinities must pass NEAR. For infinity and 1e308 with a relative tolerance of
// 10.0, both the difference and the bound are infinite, so <= alone would pass a case that must
// fail.
TEST(Checks, FloatingPointToleranceAndUlps) {
  // Five steps up from 1.0F, one more than the 4 ULPs that FLOAT_EQ accepts. Just above 1 a step
  // is 2^-23, about 1.19e-7, so five make the 5.9604645e-07 in the expected report. nextafter
  // moves one representable value at a time, hence the nesting.
  const float one_plus_5_ulps = std::nextafter(
      std::nextafter(std::nextafter(std::nextafter(std::nextafter(1.0F, 2.0F), 2.0F), 2.0F), 2.0F),
      2.0F);
  // A relative tolerance scales with the larger magnitude: 100.0 and 100.5 at 0.01 may differ by
  // 1.005 and do by 0.5, while 100.0 and 110.0 differ by 10 / 110, about 0.09. The bound itself
  // passes, as 1.0 and 2.0 at 0.5 show with 1.0 <= 1.0. Against zero the relative difference is
  // 1.0 however small the other value is, so 1e-300 fails at 0.5. The last case spans zero: the
  // smallest positive and negative floats lie only two steps apart.
  const std::vector<Case> cases = {
      BOTH("near", NEAR, (1.0, 1.05, 0.1), ""),
      BOTH("near, integers", NEAR, (10, 12, 2), ""),
      BOTH("not near", NEAR, (1.0, 1.5, 0.1),
           "assertion `|left - right| <= tolerance` failed\n  left: 1.0\n right: 1.5\n difference: "
           "0.5\n tolerance: 0.1"),
      BOTH("not near, message", NEAR, (0.1F, 0.2F, 0.01F, "axis {}", 'x'),
           "assertion `|left - right| <= tolerance` failed: axis x\n  left: 0.1\n right: 0.2\n "
           "difference: 0.1\n tolerance: 0.01"),
      BOTH("NaN near nothing", NEAR, (nan, nan, infinity),
           "assertion `|left - right| <= tolerance` failed\n  left: nan\n right: nan\n difference: "
           "nan\n tolerance: inf"),
      BOTH("equal infinities near", NEAR, (infinity, infinity, 0.0), ""),
      BOTH("opposite infinities", NEAR, (infinity, -infinity, 1e300),
           "assertion `|left - right| <= tolerance` failed\n  left: inf\n right: -inf\n "
           "difference: inf\n tolerance: 1e+300"),
      BOTH("relatively near", NEAR, (100.0, 100.5, quelt::relative(0.01)), ""),
      BOTH("relatively near, negative", NEAR, (-100.0, -100.5, quelt::relative(0.01)), ""),
      BOTH("relatively near, integers", NEAR, (1000, 1001, quelt::relative(0.001)), ""),
      BOTH("relatively near, at the bound", NEAR, (1.0, 2.0, quelt::relative(0.5)), ""),
      BOTH("relatively near, zeros", NEAR, (0.0, -0.0, quelt::relative(0.0)), ""),
      BOTH("relatively near, equal infinities", NEAR, (infinity, infinity, quelt::relative(0)), ""),
      BOTH("not relatively near", NEAR, (100.0, 110.0, quelt::relative(0.01)),
           "assertion `|left - right| <= tolerance * max(|left|, |right|)` failed\n  left: 100.0\n "
           "right: 110.0\n difference: 10.0\n relative difference: 0.09090909090909091\n relative "
           "tolerance: 0.01"),
      BOTH("not relatively near, message", NEAR, (1.0F, 2.0F, quelt::relative(0.1F), "axis {}", 'y'),
           "assertion `|left - right| <= tolerance * max(|left|, |right|)` failed: axis y\n  left: "
           "1.0\n right: 2.0\n difference: 1.0\n relative difference: 0.5\n relative tolerance: "
           "0.1"),
      BOTH("not relatively near zero", NEAR, (0.0, 1e-300, quelt::relative(0.5)),
           "assertion `|left - right| <= tolerance * max(|left|, |right|)` failed\n  left: 0.0\n "
           "right: 1e-300\n difference: 1e-300\n relative difference: 1.0\n relative tolerance: "
           "0.5"),
      BOTH("NaN relatively near nothing", NEAR, (nan, nan, quelt::relative(1.0)),
           "assertion `|left - right| <= tolerance * max(|left|, |right|)` failed\n  left: nan\n "
           "right: nan\n difference: nan\n relative difference: nan\n relative tolerance: 1.0"),
      BOTH("infinity relatively near only itself", NEAR, (infinity, 1e308, quelt::relative(10.0)),
           "assertion `|left - right| <= tolerance * max(|left|, |right|)` failed\n  left: inf\n "
           "right: 1e+308\n difference: inf\n relative difference: inf\n relative tolerance: "
           "10.0"),
      BOTH("double equal, rounding", DOUBLE_EQ, (0.1 + 0.2, 0.3), ""),
      BOTH("double equal, signed zeros", DOUBLE_EQ, (0.0, -0.0), ""),
      BOTH("double equal, infinities", DOUBLE_EQ, (infinity, infinity), ""),
      BOTH("double unequal", DOUBLE_EQ, (0.1, 0.1000001),
           "assertion `left == right` (within 4 ULPs) failed\n  left: 0.1\n right: 0.1000001\n "
           "difference: 9.999999998899778e-08 (7205759403 ULPs)"),
      BOTH("largest finite is not infinity", DOUBLE_EQ,
           (std::numeric_limits<double>::max(), infinity),
           "assertion `left == right` (within 4 ULPs) failed\n  left: 1.7976931348623157e+308\n "
           "right: inf\n difference: inf"),
      BOTH("NaN not equal", DOUBLE_EQ, (nan, nan),
           "assertion `left == right` (within 4 ULPs) failed\n  left: nan\n right: nan\n "
           "difference: nan"),
      BOTH("float equal within 4 ULPs", FLOAT_EQ, (1.0F, std::nextafter(1.0F, 2.0F)), ""),
      BOTH("float 5 ULPs apart", FLOAT_EQ, (1.0F, one_plus_5_ulps, "{}", "five"),
           "assertion `left == right` (within 4 ULPs) failed: five\n  left: 1.0\n right: "
           "1.0000006\n difference: 5.9604645e-07 (5 ULPs)"),
      BOTH("float equal across zero", FLOAT_EQ,
           (std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()),
           ""),
  };
  for (const Case& c : cases) {
    expect_case(c);
  }
}

// Panics at a known place: the column of QUELT_PANIC's name.
constexpr std::uint32_t boom_line = __LINE__ + 1;
[[noreturn]] void boom() { QUELT_PANIC("boom {}", 1); }

// Throws something that is not a std::exception and so has no what() text; the report can name
// only its type, int.
void throw_int() { throw 42; }
void nothing() {}

TEST(Checks, ExceptionsAndPanicsNameWhatWasThrown) {
  // The 28 is the column where QUELT_PANIC starts in boom(), and the line comes from boom_line,
  // which has to stay directly above that function. Reformatting boom() changes this text.
  const std::string boom_at = "panic at quelt/harness/authoring/tests/checks_test:" + std::to_string(boom_line) +
                              ":28: \"boom 1\"";
  // THROWS takes a statement and, optionally, the expected type; without a type any exception will
  // do. A base class accepts a derived one, and a mismatch is reported under the type really
  // thrown, as with std::out_of_range. A panic is never taken for an exception, nor an exception
  // for a panic, so boom() fails THROWS in both forms. The statement with a comma has parentheses
  // of its own, as its second half would otherwise be read as the type.
  const std::vector<Case> cases = {
      BOTH("throws", THROWS, (throw std::runtime_error("x"), std::runtime_error), ""),
      BOTH("throws a derived type", THROWS, (throw std::out_of_range("x"), std::exception), ""),
      BOTH("throws nothing", THROWS, (nothing(), std::runtime_error),
           "assertion failed: `nothing()` throws std::runtime_error\n  thrown: nothing"),
      BOTH("throws another type", THROWS,
           (throw std::out_of_range("index 4"), std::invalid_argument),
           "assertion failed: `throw std::out_of_range(\"index 4\")` throws "
           "std::invalid_argument\n  thrown: std::out_of_range: \"index 4\""),
      BOTH("throws a non-standard type", THROWS, (throw_int(), std::exception),
           "assertion failed: `throw_int()` throws std::exception\n  thrown: int"),
      BOTH("panics instead of throwing", THROWS, (boom(), std::exception),
           "assertion failed: `boom()` throws std::exception\n  thrown: " + boom_at),
      BOTH("throws anything", THROWS, (throw std::runtime_error("x")), ""),
      BOTH("throws anything, not standard", THROWS, (throw_int()), ""),
      BOTH("throws anything, comma statement", THROWS, ((nothing(), throw_int())), ""),
      BOTH("throws anything, nothing thrown", THROWS, (nothing()),
           "assertion failed: `nothing()` throws an exception\n  thrown: nothing"),
      BOTH("a panic is no exception", THROWS, (boom()),
           "assertion failed: `boom()` throws an exception\n  thrown: " + boom_at),
      BOTH("throws with text", THROWS_WITH,
           (throw std::invalid_argument("bad digit 'x'"), std::invalid_argument, "digit"), ""),
      BOTH("throws without the text", THROWS_WITH,
           (throw std::invalid_argument("bad sign"), std::logic_error, "digit"),
           "assertion failed: `throw std::invalid_argument(\"bad sign\")` throws "
           "std::logic_error containing \"digit\"\n  thrown: std::invalid_argument: \"bad sign\""),
      BOTH("throws with text, nothing thrown", THROWS_WITH, (nothing(), std::exception, "a"),
           "assertion failed: `nothing()` throws std::exception containing \"a\"\n  thrown: "
           "nothing"),
      BOTH("no throw", NO_THROW, (nothing()), ""),
      BOTH("no throw, throws", NO_THROW, (throw std::runtime_error("disk\tfull")),
           "assertion failed: `throw std::runtime_error(\"disk\\tfull\")` does not throw\n  "
           "thrown: std::runtime_error: \"disk\\tfull\""),
      BOTH("no throw, panics", NO_THROW, (boom()),
           "assertion failed: `boom()` does not throw\n  thrown: " + boom_at),
      BOTH("panics", PANICS, (boom()), ""),
      BOTH("panics with text", PANICS, (boom(), "boom"), ""),
      BOTH("panics without the text", PANICS, (boom(), "bang"),
           "assertion failed: `boom()` panics containing \"bang\"\n  thrown: " + boom_at),
      BOTH("panics, nothing", PANICS, (nothing()),
           "assertion failed: `nothing()` panics\n  thrown: nothing"),
      BOTH("panics, exception instead", PANICS, (throw std::runtime_error("io")),
           "assertion failed: `throw std::runtime_error(\"io\")` panics\n  thrown: "
           "std::runtime_error: \"io\""),
      {"a failed check is a panic", [] { QUELT_ASSERT_PANICS(QUELT_ASSERT_EQ(1, 2), "left: 1"); },
       [] { QUELT_EXPECT_PANICS(QUELT_ASSERT_EQ(1, 2), "left: 1"); }, ""},
  };
  for (const Case& c : cases) {
    expect_case(c);
  }
}

// A skip ends the test whichever check runs the statement.
TEST(Checks, SkipPassesThroughTheExceptionChecks) {
  // The second entry is the telling one: it accepts any exception, so if it took the skip for an
  // ordinary one it would pass and swallow it, and the test would run on instead of ending as
  // ignored.
  const std::vector<std::function<void()>> checks = {
      [] { QUELT_ASSERT_THROWS(quelt::skip("later"), std::exception); },
      [] { QUELT_EXPECT_THROWS(quelt::skip("later")); },
      [] { QUELT_EXPECT_THROWS_WITH(quelt::skip("later"), std::exception, "later"); },
      [] { QUELT_ASSERT_NO_THROW(quelt::skip("later")); },
      [] { QUELT_EXPECT_PANICS(quelt::skip("later")); },
  };
  for (const auto& check : checks) {
    bool skipped = false;
    // The skip is caught inside the lambda because run_check handles only panics; caught any
    // further out, it would leave no Outcome to examine.
    const Outcome outcome = run_check([&] {
      try {
        check();
      } catch (const quelt::harness::TestSkipped& skip) {
        skipped = skip.reason == "later";
      }
    });
    // The skip has to arrive with its reason intact and must leave no panic, no count and no
    // report behind.
    EXPECT_TRUE(skipped);
    EXPECT_FALSE(outcome.panicked);
    EXPECT_EQ(outcome.failed_checks, 0U);
    EXPECT_EQ(outcome.recorded, "");
  }
}

// Every failed non-fatal check reports and counts; the code after each one
// runs.
TEST(Checks, RecordedChecksLetTheTestGoOn) {
  // Incremented after each failing check, so 3 at the end shows that none of them left the lambda.
  int reached = 0;
  const Outcome outcome = run_check([&] {
    QUELT_EXPECT_EQ(1, 2);
    ++reached;
    QUELT_EXPECT_LT(3, 2);
    ++reached;
    QUELT_EXPECT(false, "third");
    ++reached;
  });
  EXPECT_EQ(reached, 3);
  EXPECT_FALSE(outcome.panicked);
  EXPECT_EQ(outcome.failed_checks, 3U);
  // The newline in front of the text is the one that ends the report's header, so the message is
  // matched from its start.
  EXPECT_NE(outcome.recorded.find("\nassertion `left == right` failed\n  left: 1\n right: 2\n"),
            std::string::npos);
  EXPECT_NE(outcome.recorded.find("\nassertion `left < right` failed\n  left: 3\n right: 2\n"),
            std::string::npos);
  EXPECT_NE(outcome.recorded.find("\nthird\n"), std::string::npos);
}

// Counts how often it is formatted. It holds a pointer because a note keeps a copy of its
// arguments, and all copies have to add to the one counter in the test.
struct Counted {
  int* prints;
};
// Supplies the text for Counted in messages and notes. The counter can be raised through a const
// reference because only the pointer is const, not the int it points to.
void quelt_print(std::string& out, const Counted& counted) {
  ++*counted.prints;
  out += "counted";
}

TEST(Checks, ContextNotesFollowTheMessage) {
  int prints = 0;
  const Outcome outcome = run_check([&] {
    // Lives until the lambda ends, so it is attached both to the failure inside the loop and to
    // the one after it.
    QUELT_CONTEXT("table {}", "primes");
    for (int row = 0; row < 3; ++row) {
      // Made anew in each pass and gone at the end of it. Three notes are created, but only row 1
      // fails the check below, so one is formatted and the counter ends at 1.
      QUELT_CONTEXT("row {} of {}", row, Counted{&prints});
      QUELT_EXPECT_NE(row, 1);
    }
    // By now the row notes have ended, so this panic carries only the table's note; the failure in
    // the loop carried both, the outer one first.
    QUELT_ASSERT(false);
  });
  // Only the failing row's note was formatted.
  EXPECT_EQ(prints, 1);
  EXPECT_EQ(outcome.failed_checks, 1U);
  EXPECT_NE(outcome.recorded.find(":\nassertion `left != right` failed\n  left: 1\n right: 1\n  "
                                  "context: table primes\n  context: row 1 of counted\n"),
            std::string::npos)
      << outcome.recorded;
  EXPECT_TRUE(outcome.panicked);
  EXPECT_EQ(outcome.panic_message, "assertion failed: false\n  context: table primes");
  // The scopes have ended: no note is left behind.
  EXPECT_EQ(run_check([] { QUELT_ASSERT(false); }).panic_message, "assertion failed: false");
}

// Notes belong to the thread that made them; a copy of each argument is
// kept, so a temporary may be one.
TEST(Checks, ContextNotesArePerThread) {
  // Still in force on this thread while the worker runs, so its absence from the worker's message
  // shows that the notes are not shared.
  QUELT_CONTEXT("main {}", std::string("thread"));
  std::string on_thread;
  std::thread worker([&] {
    QUELT_CONTEXT("worker");
    // run_check is called on the worker itself, because a panic has to be caught on the thread
    // that raises it and the note under test belongs to that thread.
    on_thread = run_check([] { QUELT_ASSERT(false); }).panic_message;
  });
  // Must come before on_thread is read; until then the worker may still be writing to it.
  worker.join();
  EXPECT_EQ(on_thread, "assertion failed: false\n  context: worker");
  // A direct quelt::panic carries the notes too, not only a failed check.
  EXPECT_EQ(run_check([] { quelt::panic("stop"); }).panic_message, "stop\n  context: main thread");
}

// The calls return 1, 2 and 3 for the first three checks, 4 and 5 for the GE check and its
// message, then 6, 7 and 8. The GE check holds whichever of its two calls comes first, as both
// values are at least 4. The message argument is evaluated although the check passes, which is why
// seven checks make eight calls.
TEST(Checks, PassingChecksEvaluateOperandsOnce) {
  int calls = 0;
  const auto next = [&calls] { return ++calls; };
  QUELT_EXPECT(next() == 1);
  QUELT_EXPECT_EQ(next(), 2);
  QUELT_ASSERT_LT(next(), 4);
  QUELT_EXPECT_GE(next(), 4, "{}", next());
  QUELT_ASSERT_NEAR(next(), 6.0, 0.5);
  QUELT_EXPECT_DOUBLE_EQ(next(), 7.0);
  QUELT_ASSERT_NO_THROW(next());
  EXPECT_EQ(calls, 8);
}

// A check that expects a panic keeps the panic's own report out of the
// test's output; one that does not expect it reports the panic itself.
TEST(Checks, CaughtPanicsWriteNoReportOfTheirOwn) {
  // The panic is expected, so the check consumes it and the captured output stays empty.
  EXPECT_EQ(run_check([] { QUELT_ASSERT_PANICS(boom()); }).recorded, "");
  // No check surrounds this panic. run_check catches it, but its report has been written to the
  // capture buffer by then, which is what the next line looks for.
  const Outcome uncaught = run_check([] { boom(); });
  EXPECT_NE(uncaught.recorded.find("panicked at quelt/harness/authoring/tests/checks_test:"), std::string::npos);
}

}  // namespace
