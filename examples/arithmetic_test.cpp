// An example test file: the basic kinds of test and check, run by the example
// executable with threads_test.cpp, checks_test.cpp and forms_test.cpp.
#include <cstdint>
#include <iostream>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "quelt/test.hpp"

namespace adder {

static int add(int a, int b) { return a + b; }

static int divide(int a, int b) {
  // The check has to come before the division, because dividing an int by zero is undefined
  // behaviour in C++.
  if (b == 0) {
    quelt::panic("attempt to divide by zero");  // fails with this line's position
  }
  return a / b;
}

struct Point {  // prints through its operator<<
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Point& point) {
    return out << '(' << point.x << ", " << point.y << ')';
  }
};

struct Colour {  // has no operator<<
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

}  // namespace adder

namespace tests {

QUELT_TEST(adds_small_numbers) {
  QUELT_ASSERT_EQ(adder::add(2, 2), 4);
  QUELT_ASSERT_NE(adder::add(2, 2), 5);
  QUELT_ASSERT(adder::add(-1, 1) == 0);
}

// The sum is 4, so the check against 5 fails, and the format with its arguments reads "2 + 2
// should be 5".
QUELT_TEST(prints_then_fails) {
  std::cout << "adding 2 and 2\n";  // shown with the failure
  QUELT_ASSERT_EQ(adder::add(2, 2), 5, "{} + {} should be {}", 2, 2, 5);
}

// The parentheses keep the commas inside the braces from splitting the macro's arguments. The
// coordinates are swapped, so the check fails.
QUELT_TEST(compares_points) { QUELT_ASSERT_EQ((adder::Point{1, 2}), (adder::Point{2, 1})); }

// Equal values make the not-equal check fail.
QUELT_TEST(compares_colours) {
  QUELT_ASSERT_NE((adder::Colour{1, 2, 3}), (adder::Colour{1, 2, 3}));
}

QUELT_TEST(compares_text) { QUELT_ASSERT_EQ(std::string("tab\there"), "tab here"); }

QUELT_TEST(checks_a_condition) {
  const std::vector<int> values{1, 2, 3};
  QUELT_ASSERT(values.size() > 3);
}

QUELT_TEST(divides_by_zero, quelt::should_panic) { adder::divide(1, 0); }

// The given text is a part of the full message, "attempt to divide by zero".
QUELT_TEST(names_the_panic, quelt::should_panic("divide by zero")) { adder::divide(1, 0); }

// 4 / 2 returns 2 without a panic, so the panic this test is marked to expect does not come.
QUELT_TEST(forgets_to_panic, quelt::should_panic) { adder::divide(4, 2); }

QUELT_TEST(needs_a_gpu, quelt::ignore) {}

QUELT_TEST(needs_a_network, quelt::ignore("no network here")) {}

QUELT_TEST(adds_many_numbers, quelt::test_kind(quelt::TestKind::Integration)) {
  std::vector<int> values(1000, 1);
  QUELT_ASSERT_EQ(std::accumulate(values.begin(), values.end(), 0), 1000);
}

QUELT_TEST_RESULT(returns_a_status) { return quelt::TestResult::failure_with_status(3); }

QUELT_TEST_RESULT(returns_success) { return quelt::TestResult::success(); }

QUELT_BENCH(sums_a_kilobyte) {
  const std::vector<std::uint8_t> data(1024, 7);
  bencher.bytes = data.size();
  // Starting from 0U makes the running sum an unsigned int: 1024 bytes of 7 add up to 7168, more
  // than a uint8_t holds.
  bencher.iter([&] { return std::accumulate(data.begin(), data.end(), 0U); });
}

}  // namespace tests
