// The checks' reports: each operator, values with and without an
// operator<<, quoted and escaped text, messages, and the position a failed
// check records.
#include "quelt/harness/authoring/assertions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace assertion_cases {

// Has an operator<<, so a failed check prints it through that: Point{1, 2} reads "(1, 2)".
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Point& point) {
    return out << '(' << point.x << ", " << point.y << ')';
  }
};

// Comparable but without an operator<<. The report falls back to the qualified type name, so
// renaming this type or its namespace changes the text expected below.
struct Opaque {
  int value = 0;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

// Stored in a std::int8_t, yet a report must show its number: Level::Low prints as -1, not as a
// character.
enum class Level : std::int8_t { Low = -1, High = 1 };

}  // namespace assertion_cases

namespace {

using assertion_cases::Level;
using assertion_cases::Opaque;
using assertion_cases::Point;

// Runs `check`, which must fail, and returns its panic (its report goes to a
// capture buffer, not to the test's output).
quelt::platform::Panic failure_of(const std::function<void()>& check) {
  const quelt::platform::CaptureScope quiet(std::make_shared<quelt::platform::CaptureBuffer>());
  try {
    check();
  } catch (const quelt::platform::Panic& panic) {
    return panic;
  }
  // Reached only when the check returned normally. ADD_FAILURE does not leave the function, so an
  // empty panic is returned and the caller's comparison still runs. An exception of another type
  // is not caught here and goes on to the caller.
  ADD_FAILURE() << "the check passed";
  return {"", {}};
}

// One failing check with the complete panic message it must give; `what` only names the case in
// the trace.
struct Case {
  const char* what;
  std::function<void()> check;
  std::string message;
};

TEST(Assertions, FailedChecksReportTheirOperandsExactly) {
  // The \x07 escape ends at the space after it; a hexadecimal digit in that place would become
  // part of the escape.
  const std::string text_with_controls = "tab\there\nbell\x07 quote\" backslash\\ nul";
  const std::vector<Case> cases = {
      {"condition", [] { QUELT_ASSERT(1 + 1 == 3); }, "assertion failed: 1 + 1 == 3"},
      {"condition with message", [] { QUELT_ASSERT(false, "{} is {}", "seven", 7); }, "seven is 7"},
      {"equal integers", [] { QUELT_ASSERT_EQ(2 + 2, 5); },
       "assertion `left == right` failed\n  left: 4\n right: 5"},
      {"unequal integers", [] { QUELT_ASSERT_NE(-3, -3); },
       "assertion `left != right` failed\n  left: -3\n right: -3"},
      {"message", [] { QUELT_ASSERT_EQ(1, 2, "row {} of {}", 3, std::string("grid")); },
       "assertion `left == right` failed: row 3 of grid\n  left: 1\n right: 2"},
      {"braces in a message", [] { QUELT_ASSERT_NE(0, 0, "{{{}}}", 'x'); },
       "assertion `left != right` failed: {x}\n  left: 0\n right: 0"},
      {"limits",
       [] {
         // The maximum is above 0, so the right operand is the int 0, set against the most
         // negative 64-bit value.
         QUELT_ASSERT_EQ(std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::uint64_t>::max() > 0 ? 0 : 1);
       },
       "assertion `left == right` failed\n  left: -9223372036854775808\n right: 0"},
      {"bytes are numbers", [] { QUELT_ASSERT_EQ(std::uint8_t{65}, std::int8_t{-1}); },
       "assertion `left == right` failed\n  left: 65\n right: -1"},
      {"bool", [] { QUELT_ASSERT_EQ(true, false); },
       "assertion `left == right` failed\n  left: true\n right: false"},
      {"floating point", [] { QUELT_ASSERT_EQ(0.1 + 0.2, 1.0); },
       "assertion `left == right` failed\n  left: 0.30000000000000004\n right: 1.0"},
      {"float", [] { QUELT_ASSERT_EQ(0.1F, 2.5F); },
       "assertion `left == right` failed\n  left: 0.1\n right: 2.5"},
      {"chars", [] { QUELT_ASSERT_EQ('a', '\n'); },
       "assertion `left == right` failed\n  left: 'a'\n right: '\\n'"},
      {"text with control characters", [&] { QUELT_ASSERT_EQ(text_with_controls, ""); },
       "assertion `left == right` failed\n  left: \"tab\\there\\nbell\\u{07} quote\\\" "
       "backslash\\\\ nul\"\n right: \"\""},
      {"null text",
       [] {
         // A typed null pointer, which must print as a bare nullptr, while the other side prints
         // as quoted text.
         const char* none = nullptr;
         QUELT_ASSERT_EQ(none, static_cast<const char*>("x"));
       },
       "assertion `left == right` failed\n  left: nullptr\n right: \"x\""},
      {"streamed",
       [] {
         // The parentheses keep the preprocessor from splitting Point{1, 2} at its comma into two
         // macro arguments.
         QUELT_ASSERT_EQ((Point{1, 2}), (Point{2, 1}));
       },
       "assertion `left == right` failed\n  left: (1, 2)\n right: (2, 1)"},
      {"no operator<<", [] { QUELT_ASSERT_NE(Opaque{}, Opaque{}); },
       "assertion `left != right` failed\n  left: <unprintable assertion_cases::Opaque>\n "
       "right: <unprintable assertion_cases::Opaque>"},
      {"enum", [] { QUELT_ASSERT_EQ(Level::Low, Level::High); },
       "assertion `left == right` failed\n  left: -1\n right: 1"},
      {"range",
       [] {
         // Only the first vector needs parentheses, as the second has no comma that would split
         // the macro's arguments.
         QUELT_ASSERT_EQ((std::vector<std::string>{"a", "b\tc"}), std::vector<std::string>{});
       },
       "assertion `left == right` failed\n  left: [\"a\", \"b\\tc\"]\n right: []"},
      {"panic", [] { quelt::panic("out of \"range\""); }, "out of \"range\""},
      {"panic with a message", [] { QUELT_PANIC("{} of {}", 5, "four"); }, "5 of four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of(c.check).message(), c.message);
  }
}

// The counter gives 1 to the first check, 2 to the second, and 3 and 4 to the third, whose message
// argument is evaluated although the check passes. Whichever of the two calls in that check runs
// first, its left operand is not 0.
TEST(Assertions, PassingChecksEvaluateTheirOperandsOnce) {
  int calls = 0;
  const auto next = [&calls] { return ++calls; };
  QUELT_ASSERT(next() == 1);
  QUELT_ASSERT_EQ(next(), 2);
  QUELT_ASSERT_NE(next(), 0, "{}", next());
  EXPECT_EQ(calls, 4);
}

// The position is the macro name's line and column, also when the
// invocation spans lines, relative to the source root and without the
// extension.
TEST(Assertions, FailedChecksRecordTheMacrosPosition) {
  // Counts down to the macro three lines below, so adding or removing a line between the two
  // breaks the expectation.
  constexpr std::uint32_t line = __LINE__ + 3;
  const quelt::platform::Panic panic = failure_of([] {
    // Column 5.
    QUELT_ASSERT_EQ(1, 2);
  });
  EXPECT_EQ(panic.where(),
            (quelt::platform::SourcePosition{"quelt/harness/authoring/tests/assertions_test", line, 5}));

  // Names the very next line, which must stay directly below. The column 60 expected for it is
  // where QUELT_ASSERT starts there, so renaming the variable or reformatting that line changes
  // the number.
  constexpr std::uint32_t condition_line = __LINE__ + 1;
  const quelt::platform::Panic condition = failure_of([] { QUELT_ASSERT(false); });
  EXPECT_EQ(condition.where().line, condition_line);
  EXPECT_EQ(condition.where().column, 60U);
}

}  // namespace
