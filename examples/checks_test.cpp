// The checks beyond equality, each with a test that passes and some that
// fail on purpose to show their reports: the QUELT_EXPECT forms that let a
// test go on, ordered and floating-point comparisons, exceptions and
// panics, printed standard types and a scoped context note.
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/test.hpp"

namespace parser {

static int parse_digit(char c) {
  if (c < '0' || c > '9') {
    throw std::invalid_argument(std::string("not a digit: ") + c);
  }
  return c - '0';
}

static int checked_index(int index) {
  if (index < 0) {
    quelt::panic("negative index");
  }
  return index;
}

}  // namespace parser

namespace tests::checks {

QUELT_TEST(compares_in_order) {
  const std::vector<int> values{1, 2, 3};
  QUELT_ASSERT_EQ(values.size(), 3);  // integers compare by value
  QUELT_ASSERT_LT(values[0], values[1]);
  QUELT_EXPECT_GE(values.back(), 3);
  QUELT_EXPECT_NEAR(0.1 + 0.2, 0.3, 1e-12);
  QUELT_EXPECT_DOUBLE_EQ(0.1 + 0.2, 0.3);
  QUELT_ASSERT_THROWS(parser::parse_digit('x'), std::invalid_argument);
  QUELT_ASSERT_THROWS_WITH(parser::parse_digit('x'), std::invalid_argument, "not a digit");
  QUELT_EXPECT_NO_THROW(parser::parse_digit('7'));
  QUELT_ASSERT_PANICS(parser::checked_index(-1), "negative");
}

QUELT_TEST(keeps_going_after_failed_checks) {
  QUELT_EXPECT_EQ(parser::parse_digit('4'), 5);
  QUELT_EXPECT_LT(-1, std::size_t{0});
  QUELT_EXPECT_NEAR(1.0, 1.5, 0.1, "after {} steps", 3);
  QUELT_EXPECT_FLOAT_EQ(0.1F, 0.2F);
}

QUELT_TEST(names_what_was_thrown) {
  QUELT_EXPECT_THROWS(parser::parse_digit('5'), std::invalid_argument);
  QUELT_EXPECT_THROWS_WITH(parser::parse_digit('x'), std::invalid_argument, "letter");
  QUELT_EXPECT_NO_THROW(parser::checked_index(-2));
  QUELT_ASSERT_PANICS(parser::parse_digit('?'));
}

QUELT_TEST(prints_standard_types) {
  using namespace std::chrono_literals;
  const std::map<std::string, std::optional<int>> scores{{"ann", 3}, {"bob", std::nullopt}};
  QUELT_CONTEXT("checking {} scores", scores.size());
  QUELT_EXPECT_EQ(scores, (std::map<std::string, std::optional<int>>{{"ann", 3}}));
  for (int round = 1; round <= 2; ++round) {
    QUELT_CONTEXT("round {}", round);
    QUELT_ASSERT_LE(std::chrono::milliseconds(round * 150), 200ms);
  }
}

}  // namespace tests::checks
