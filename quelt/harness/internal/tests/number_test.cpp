/*
 * Pins down how decimal text is read into an unsigned 64-bit value. Accepted texts must give the
 * value and an empty error, rejected ones no value and one of three reasons. The wording of those
 * reasons is checked separately, on one text for each.
 */
#include "quelt/harness/internal/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelt::harness::internal {
namespace {

// Leading zeros must not count towards overflow: the last row has 23 digits, yet its value is 2^64
// - 1, the largest that fits.
TEST(DecimalNumber, ReadsDigitsWithOptionalPlus) {
  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"000", 0},
      {"7", 7},
      {"+4", 4},
      {"0042", 42},
      {"18446744073709551615", 18446744073709551615u},
      {"+00018446744073709551615", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecimalNumber number = parse_decimal_u64(c.text);
    EXPECT_EQ(number.value, std::optional<std::uint64_t>(c.value));
    EXPECT_EQ(number.error, "");
  }
}

// The last row settles which reason wins: its digits pass 2^64 - 1 before the x, yet the invalid
// digit is reported, so parsing can't simply stop at the overflow. The row with a NUL gives its
// length, since a plain literal would end before that byte.
TEST(DecimalNumber, NamesWhyATextIsNotANumber) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", number_errors::empty},
      {"+", number_errors::invalid_digit},
      {"-", number_errors::invalid_digit},
      {"-1", number_errors::invalid_digit},
      {"++1", number_errors::invalid_digit},
      {" 1", number_errors::invalid_digit},
      {"1 ", number_errors::invalid_digit},
      {"1_000", number_errors::invalid_digit},
      {"0x10", number_errors::invalid_digit},
      {"abc", number_errors::invalid_digit},
      {std::string_view("1\0", 2), number_errors::invalid_digit},
      {"\xD9\xA3", number_errors::invalid_digit},  // ARABIC-INDIC DIGIT THREE
      {"18446744073709551616", number_errors::too_large},
      {"99999999999999999999", number_errors::too_large},
      {"+184467440737095516150", number_errors::too_large},
      {"99999999999999999999x", number_errors::invalid_digit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecimalNumber number = parse_decimal_u64(c.text);
    EXPECT_EQ(number.value, std::nullopt);
    EXPECT_EQ(number.error, c.error);
  }
}

// Compares with literal texts, because the test above uses the constants and would still pass if
// their wording changed.
TEST(DecimalNumber, ReasonTextsAreTheQuotedOnes) {
  EXPECT_EQ(parse_decimal_u64("").error, "cannot parse integer from empty string");
  EXPECT_EQ(parse_decimal_u64("x").error, "invalid digit found in string");
  EXPECT_EQ(parse_decimal_u64("18446744073709551616").error,
            "number too large to fit in target type");
}

}  // namespace
}  // namespace quelt::harness::internal
