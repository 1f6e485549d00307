// The number syntax of the front end's numeric settings (--test-threads,
// --shuffle-seed and their environment variables, the time thresholds): an
// optional single "+", then one or more decimal digits and nothing else,
// fitting in 64 bits. Internal to the harness.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelt::harness::internal {

// The reasons a text is not a number, as messages quote them.
namespace number_errors {
inline constexpr std::string_view empty = "cannot parse integer from empty string";
inline constexpr std::string_view invalid_digit = "invalid digit found in string";
inline constexpr std::string_view too_large = "number too large to fit in target type";
}  // namespace number_errors

// A number read from text: the value, or why the text is not one.
struct DecimalNumber {
  std::optional<std::uint64_t> value;  // absent when the text is not a number
  std::string_view error;              // one of number_errors when absent, else empty
};

// Reads `text` by the number syntax. Leading zeros are allowed; blanks, "-"
// and other bases are not. A text that is both malformed and too long is
// reported as malformed.
[[nodiscard]] DecimalNumber parse_decimal_u64(std::string_view text) noexcept;

}  // namespace quelt::harness::internal
