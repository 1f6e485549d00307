/*
 * Builds the time settings of a run from a flag and three environment variables, each holding a
 * warn and a critical limit in milliseconds. Each variable goes through the same steps: split at
 * the comma, parse both halves, check their order, convert to Duration. An unset variable leaves
 * its limits as they were, while a malformed one ends in a panic.
 */
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/run/events.hpp"
#include "quelt/harness/internal/number.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/source_position.hpp"

namespace quelt::harness {
namespace {

// One half of a "warn,critical" value in milliseconds.
std::uint64_t parse_milliseconds(std::string_view name, std::string_view part) {
  const internal::DecimalNumber number = internal::parse_decimal_u64(part);
  if (!number.value) {
    platform::panic("Duration value in variable " + std::string(name) +
                        " is expected to be a number, but got " + std::string(part),
                    QUELT_HERE);
  }
  // Reading the value here relies on the panic above not returning.
  return *number.value;
}

// Milliseconds as a Duration; a limit beyond Duration's range (about 292
// years) is as good as no limit and becomes the largest Duration.
Duration to_duration(std::uint64_t milliseconds) noexcept {
  // The cast rounds toward zero, so converting this many milliseconds back to Duration cannot
  // overflow.
  constexpr auto largest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  if (milliseconds > largest) {
    return Duration::max();
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

// Replaces `limits` with the value of `name` when the variable is set.
void read_limits(const EnvironmentReader& environment, std::string_view name, TimeLimits& limits) {
  const std::optional<std::string> value = read_text_variable(environment, name);
  if (!value) {
    return;
  }
  const std::string_view text = *value;
  // Only the first comma splits: "100,200,300" hands "200,300" whole to the critical half.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    platform::panic("Duration variable " + std::string(name) +
                        " expected to have 2 numbers separated by comma, but got " + *value,
                    QUELT_HERE);
  }
  const std::uint64_t warn = parse_milliseconds(name, text.substr(0, comma));
  const std::uint64_t critical = parse_milliseconds(name, text.substr(comma + 1));
  // Equal limits pass, so "500,500" is accepted and "1000,500" panics. Comparing before the
  // conversion matters, since two oversized values both become the largest Duration.
  if (critical < warn) {
    platform::panic("Test execution warn time should be less or equal to the critical time",
                    QUELT_HERE);
  }
  limits = {to_duration(warn), to_duration(critical)};
}

}  // namespace

TimeSettings read_time_settings(bool ensure_time, const EnvironmentReader& environment) {
  TimeSettings settings;
  settings.ensure_time = ensure_time;
  // These reads do not depend on ensure_time, so a malformed variable panics even when it is
  // false.
  read_limits(environment, variables::time_unit, settings.unit);
  read_limits(environment, variables::time_integration, settings.integration);
  read_limits(environment, variables::time_doctest, settings.documentation);
  return settings;
}

}  // namespace quelt::harness
