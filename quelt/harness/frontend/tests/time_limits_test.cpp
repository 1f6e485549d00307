/*
 * Checks how three environment variables become pairs of warn and critical limits, and which panic
 * message a malformed value produces. Each test puts its variables in a map, wraps that in a
 * reader and passes it to read_time_settings, so the process's own environment needs no changes
 * and the tests share no mutable state. Accepted values are checked on the returned settings.
 * Rejected ones go through a helper that turns the panic into a string to compare.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/run/events.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view unit_variable = "QUELT_TEST_TIME_UNIT";
constexpr std::string_view integration_variable = "QUELT_TEST_TIME_INTEGRATION";
constexpr std::string_view doctest_variable = "QUELT_TEST_TIME_DOCTEST";

// The returned reader owns the map, which is moved into the lambda, so it can outlive this call.
// std::less<> lets find take the string_view directly; with the default comparator the lookup
// would not compile.
EnvironmentReader environment_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

// The message read_time_settings panics with, or nullopt when it returns.
std::optional<std::string> panic_message(const EnvironmentReader& environment) {
  // Declared before the try block so that it is still in place while the call panics and the
  // handler runs. The buffer's contents are not examined.
  const platform::CaptureScope capture(std::make_shared<platform::CaptureBuffer>());
  try {
    (void)read_time_settings(true, environment);
  } catch (const platform::Panic& raised) {
    // These checks are non-fatal: a wrong location is reported, yet the message still reaches the
    // caller's comparison. Line and column need only be nonzero, so edits to the panicking source
    // do not break the test.
    EXPECT_EQ(raised.where().file, "quelt/harness/frontend/time_limits");
    EXPECT_GT(raised.where().line, 0U);
    EXPECT_GT(raised.where().column, 0U);
    return raised.message();
  }
  // An empty optional equals no string, so a malformed value that is accepted by mistake fails the
  // caller's comparison.
  return std::nullopt;
}

TEST(TimeSettings, DefaultsWhenUnsetOrNotText) {
  const TimeSettings defaults = read_time_settings(false, environment_of({}));
  EXPECT_FALSE(defaults.ensure_time);
  EXPECT_EQ(defaults.unit, (TimeLimits{milliseconds(50), milliseconds(100)}));
  EXPECT_EQ(defaults.integration, (TimeLimits{milliseconds(500), milliseconds(1000)}));
  EXPECT_EQ(defaults.documentation, (TimeLimits{milliseconds(500), milliseconds(1000)}));

  // Neither value is valid UTF-8: 0xFF never occurs in it, and 0xC3 lacks its continuation byte.
  // Both count as unset, so even the one without a comma gives the defaults instead of a panic.
  const TimeSettings not_text = read_time_settings(true, environment_of({
                                                             {"QUELT_TEST_TIME_UNIT", "\xFF,1"},
                                                             {"QUELT_TEST_TIME_DOCTEST", "\xC3"},
                                                         }));
  EXPECT_TRUE(not_text.ensure_time);
  EXPECT_EQ(not_text.unit, defaults.unit);
  EXPECT_EQ(not_text.documentation, defaults.documentation);
}

TEST(TimeSettings, EachVariableSetsItsOwnKind) {
  // Covers the lenient edges of the format: a leading plus, leading zeros, a zero limit, and a
  // warn limit equal to the critical one.
  const TimeSettings settings = read_time_settings(true, environment_of({
                                                             {"QUELT_TEST_TIME_UNIT", "+5,+10"},
                                                             {"QUELT_TEST_TIME_INTEGRATION", "5,5"},
                                                             {"QUELT_TEST_TIME_DOCTEST", "0,007"},
                                                         }));
  EXPECT_EQ(settings.unit, (TimeLimits{milliseconds(5), milliseconds(10)}));
  EXPECT_EQ(settings.integration, (TimeLimits{milliseconds(5), milliseconds(5)}));
  EXPECT_EQ(settings.documentation, (TimeLimits{milliseconds(0), milliseconds(7)}));
  // No variable governs this kind, so it keeps 60 and 120 seconds although all three are set.
  EXPECT_EQ(settings.limits_for(TestKind::Unknown),
            (TimeLimits{std::chrono::seconds(60), std::chrono::seconds(120)}));
}

TEST(TimeSettings, LimitsBeyondTheClockRangeSaturate) {
  // The critical value is 2^64 - 1, which still parses as an unsigned 64-bit number but exceeds
  // what Duration holds. It must clamp to the maximum; wrapped to a signed -1, it would fall below
  // the warn limit of 1.
  const TimeSettings settings = read_time_settings(
      true, environment_of({{"QUELT_TEST_TIME_UNIT", "1,18446744073709551615"}}));
  EXPECT_EQ(settings.unit, (TimeLimits{milliseconds(1), Duration::max()}));
}

TEST(TimeSettings, MalformedValuesPanicWithTheirMessage) {
  struct Case {
    std::string_view variable;
    std::string value;
    std::string message;
  };
  const std::string comma = " expected to have 2 numbers separated by comma, but got ";
  const std::string number = " is expected to be a number, but got ";
  // The split is at the first comma, so "1,2,3" leaves "2,3" as the second number. An empty value
  // has no comma and fails the split, while ",5" passes it and fails on an empty number. With
  // "x,y" the first part is reported. Spaces are not trimmed, and 2^64 is one past the largest
  // number accepted.
  const Case cases[] = {
      {unit_variable, "100,50",
       "Test execution warn time should be less or equal to the critical time"},
      {unit_variable, "100", "Duration variable QUELT_TEST_TIME_UNIT" + comma + "100"},
      {unit_variable, "", "Duration variable QUELT_TEST_TIME_UNIT" + comma},
      {integration_variable, "1;2",
       "Duration variable QUELT_TEST_TIME_INTEGRATION" + comma + "1;2"},
      {unit_variable, "a,5", "Duration value in variable QUELT_TEST_TIME_UNIT" + number + "a"},
      {unit_variable, "5,a", "Duration value in variable QUELT_TEST_TIME_UNIT" + number + "a"},
      {unit_variable, "x,y", "Duration value in variable QUELT_TEST_TIME_UNIT" + number + "x"},
      {doctest_variable, "1,2,3",
       "Duration value in variable QUELT_TEST_TIME_DOCTEST" + number + "2,3"},
      {unit_variable, ",5", "Duration value in variable QUELT_TEST_TIME_UNIT" + number},
      {unit_variable, "1, 2", "Duration value in variable QUELT_TEST_TIME_UNIT" + number + " 2"},
      {unit_variable, "-1,2", "Duration value in variable QUELT_TEST_TIME_UNIT" + number + "-1"},
      {unit_variable, "1,18446744073709551616",
       "Duration value in variable QUELT_TEST_TIME_UNIT" + number + "18446744073709551616"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Only the variable under test is set; the other two fall back to their defaults and cannot
    // cause the panic.
    EXPECT_EQ(panic_message(environment_of({{std::string(c.variable), c.value}})), c.message);
  }
}

TEST(TimeSettings, KindsAreCheckedUnitFirstThenIntegrationThenDocumentation) {
  const std::string bad_integration =
      "Duration variable QUELT_TEST_TIME_INTEGRATION expected to have 2 numbers separated by "
      "comma, but got x";
  // All three values are bad. "9,1" parses but has its limits reversed, so this also shows that
  // the unit pair is compared before the integration value is split.
  EXPECT_EQ(panic_message(environment_of({
                {"QUELT_TEST_TIME_UNIT", "9,1"},
                {"QUELT_TEST_TIME_INTEGRATION", "x"},
                {"QUELT_TEST_TIME_DOCTEST", "y"},
            })),
            "Test execution warn time should be less or equal to the critical time");
  EXPECT_EQ(panic_message(environment_of({
                {"QUELT_TEST_TIME_UNIT", "1,2"},
                {"QUELT_TEST_TIME_INTEGRATION", "x"},
                {"QUELT_TEST_TIME_DOCTEST", "y"},
            })),
            bad_integration);
}

}  // namespace
}  // namespace quelt::harness
