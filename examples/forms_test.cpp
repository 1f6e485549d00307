// The test forms beside QUELT_TEST: a fixture made fresh for each test, a
// table of cases and a list of types (each case and type a test of its own),
// a skip decided at run time and a failure returned with its text. One test
// of each form fails on purpose to show its report.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/test.hpp"

namespace inventory {

struct Shelf {
  std::vector<std::string> items;
  void put(std::string item) { items.push_back(std::move(item)); }
};

static int parse_count(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      break;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace inventory

namespace tests::forms {

// Set up by the constructor and torn down by tear_down() and the
// destructor, on the test's own thread, whether the body passed or not.
struct StockedShelf {
  StockedShelf() { shelf.put("apples"); }
  void tear_down() { std::puts("shelf cleared"); }
  inventory::Shelf shelf;
};

QUELT_TEST_F(StockedShelf, starts_with_apples) { QUELT_ASSERT_EQ(shelf.items.size(), 1); }

QUELT_TEST_F(StockedShelf, holds_two_items) {
  shelf.put("pears");
  QUELT_ASSERT_EQ(shelf.items, (std::vector<std::string>{"apples", "plums"}));
}

// One test per case: named by the case's `name`, or by its index.
struct CountCase {
  std::string_view name;
  std::string_view text;
  int expected;
};
constexpr CountCase count_cases[] = {
    {"empty", "", 0},
    {"digits", "42", 42},
    {"trailing_text", "7 boxes", 70},
};

QUELT_TEST_CASES(parses_counts, count_cases) {
  QUELT_ASSERT_EQ(inventory::parse_count(value.text), value.expected, "input \"{}\"", value.text);
}

constexpr int box_sizes[] = {1, 12, 144};

QUELT_TEST_CASES(box_sizes_are_positive, box_sizes) { QUELT_ASSERT_GT(value, 0); }

// One test per type, which the body calls TestType.
QUELT_TEST_TYPED(holds_a_count, (short, int, signed char)) {
  QUELT_ASSERT_GE(sizeof(TestType), sizeof(short), "{} is too small for a count", sizeof(TestType));
}

// Ignored, with its reason, when what it needs is missing.
QUELT_TEST(needs_a_scanner) {
  if (std::getenv("QUELT_EXAMPLE_SCANNER") == nullptr) {
    quelt::skip("no barcode scanner attached");
  }
}

QUELT_TEST_RESULT(returns_a_failure) {
  return quelt::TestResult::failure("the shelf is 3 items short");
}

}  // namespace tests::forms
