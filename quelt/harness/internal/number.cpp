/*
 * Accumulates a decimal number digit by digit, giving either its value or one reason for refusal.
 */
#include "quelt/harness/internal/number.hpp"

#include <limits>

namespace quelt::harness::internal {

DecimalNumber parse_decimal_u64(std::string_view text) noexcept {
  if (text.empty()) {
    return {std::nullopt, number_errors::empty};
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return {std::nullopt, number_errors::invalid_digit};
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return {std::nullopt, number_errors::invalid_digit};
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keep scanning after an overflow: a later non-digit is the reason then.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Comparing against the divided limit keeps the check itself from wrapping. After
      // 1844674407370955161 a 5 still fits, giving exactly the maximum, while a 6 lowers the limit
      // by one and ends up here.
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (overflow) {
    return {std::nullopt, number_errors::too_large};
  }
  return {value, {}};
}

}  // namespace quelt::harness::internal
