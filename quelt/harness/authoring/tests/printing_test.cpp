// How checks print the standard library's types and a user's own: each
// family against its exact text, nested, and through a failed check.
#include "quelt/harness/authoring/printing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/test.hpp"

namespace printing_cases {

// Printed through the customisation point: no <ostream> needed.
struct Money {
  long cents = 0;
  // The failed check further down compares two std::optional<Money>, and optional's == needs one
  // on the type it holds.
  friend bool operator==(const Money&, const Money&) = default;
  // As a friend defined inside the class, it is found only through a Money argument, so printing
  // code needs no declaration of it. It appends to the text already in out, which is how a Money
  // nested in a vector or a pair ends up in the middle of a longer text.
  friend void quelt_print(std::string& out, const Money& money) {
    out += '$';
    out += std::to_string(money.cents / 100);
    out += '.';
    // The two digits of the cents are written one at a time so that a leading zero survives: 1205
    // leaves 5 after % 100, which gives 0 here and 5 on the next line, hence "$12.05".
    out += std::to_string(money.cents % 100 / 10);
    out += std::to_string(money.cents % 10);
  }
};

// A template of types that no `get` reads: no tuple, whatever its arguments'
// namespaces hold.
template <class T>
struct Box {
  T held{};
};

// An optional-like type of the user's own is printed as one too.
struct Maybe {
  using value_type = int;
  // Zero doubles as the empty state, so Maybe{0} is expected to print as nullopt.
  int held = 0;
  [[nodiscard]] bool has_value() const { return held != 0; }
  [[nodiscard]] int value() const { return held; }
  int operator*() const { return held; }
};

}  // namespace printing_cases

namespace {

using printing_cases::Maybe;
using printing_cases::Money;

template <class T>
std::string printed(const T& value) {
  // Passes the value through the same two steps for each row. With true as the second argument,
  // the rows below expect strings to come back quoted and escaped.
  return quelt::harness::assertions::text_of(quelt::harness::assertions::argument(value), true);
}

struct Case {
  const char* what;
  // Filled while the table is being built, so all the printing is done before the first
  // comparison.
  std::string text;
  std::string expected;
};

TEST(Printing, StandardTypesPrintStructurally) {
  using namespace std::chrono_literals;
  using Variant = std::variant<int, std::string>;
  // Some rows are chosen for a rule rather than a type. The map and the set are filled out of
  // order and print in key order. A period without a suffix of its own prints as its ratio, and a
  // denominator of 1 is dropped, hence [3/7] but [90]. The last row compares only the first 35
  // characters, up to "Box<st", because how std::string is spelled in full depends on the standard
  // library.
  const std::vector<Case> cases = {
      {"pair", printed(std::pair{1, std::string("a")}), "(1, \"a\")"},
      {"tuple", printed(std::tuple{'x', 2.5, true}), "('x', 2.5, true)"},
      {"empty tuple", printed(std::tuple<>{}), "()"},
      {"optional", printed(std::optional<int>(3)), "3"},
      {"empty optional", printed(std::optional<std::string>()), "nullopt"},
      {"optional-like type", printed(Maybe{0}), "nullopt"},
      {"variant", printed(Variant(std::string("s"))), "\"s\""},
      {"variant's other alternative", printed(Variant(7)), "7"},
      {"vector", printed(std::vector<int>{1, 2}), "[1, 2]"},
      {"array", printed(std::array<int, 2>{3, 4}), "[3, 4]"},
      {"built-in array", printed("ab"), "\"ab\""},
      {"map", printed(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "{\"a\": 1, \"b\": 2}"},
      {"empty map", printed(std::map<int, int>{}), "{}"},
      {"set", printed(std::set<int>{3, 1}), "{1, 3}"},
      {"byte", printed(std::byte{0x1f}), "0x1f"},
      {"milliseconds", printed(5ms), "5ms"},
      {"microseconds", printed(std::chrono::microseconds(-2)), "-2us"},
      {"seconds", printed(3s), "3s"},
      {"minutes", printed(2min), "2min"},
      {"hours", printed(std::chrono::hours(1)), "1h"},
      {"floating seconds", printed(std::chrono::duration<double>(0.25)), "0.25s"},
      {"other period", printed(std::chrono::duration<int, std::ratio<3, 7>>(2)), "2[3/7]s"},
      {"whole period", printed(std::chrono::duration<int, std::ratio<90>>(1)), "1[90]s"},
      {"path", printed(std::filesystem::path("dir/a b.txt")), "\"dir/a b.txt\""},
      {"string_view", printed(std::string_view("q\"")), "\"q\\\"\""},
      {"UTF-8 string", printed(std::u8string(u8"caf\u00e9\n")), "\"caf\u00e9\\n\""},
      {"UTF-8 pointer", printed(u8"\u00fc"), "\"\u00fc\""},
      {"null UTF-8 pointer", printed(static_cast<const char8_t*>(nullptr)), "nullptr"},
      {"nullptr", printed(nullptr), "nullptr"},
      {"user's printer", printed(Money{1205}), "$12.05"},
      {"nested",
       printed(std::map<std::string, std::vector<std::optional<int>>>{{"k", {1, std::nullopt}}}),
       "{\"k\": [1, nullopt]}"},
      {"pair in a vector", printed(std::vector<std::pair<int, Money>>{{1, Money{5}}}),
       "[(1, $0.05)]"},
      {"string", printed(std::string("a\tb")), "\"a\\tb\""},
      {"vector of char", printed(std::vector<char>{'a', 'b'}), "['a', 'b']"},
      {"template without get", printed(printing_cases::Box<int>{}),
       "<unprintable printing_cases::Box<int>>"},
      {"template of a standard type",
       printed(printing_cases::Box<std::string>{}).substr(0, 35),
       "<unprintable printing_cases::Box<st"},
  };
  for (const Case& c : cases) {
    // The comparisons share one source line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text, c.expected);
  }
}

// In a message, strings print as they are.
TEST(Printing, MessagesAndReportsUseThePrinters) {
  // Declared ahead of the try block so that it is still in force while the check fails and its
  // panic is caught.
  const quelt::platform::CaptureScope quiet(std::make_shared<quelt::platform::CaptureBuffer>());
  // Stays empty if the check does not throw, so the comparison at the end fails in that case too.
  std::string message;
  try {
    // The path is a message argument and prints as a bare x, whereas the table above expects
    // quotes around a path. The operands go through the printers: 100 cents become $1.00 and the
    // empty optional becomes nullopt.
    QUELT_ASSERT_EQ((std::optional<Money>(Money{100})), std::optional<Money>(), "in {}",
                    std::filesystem::path("x"));
  } catch (const quelt::platform::Panic& panic) {
    message = panic.message();
  }
  EXPECT_EQ(message, "assertion `left == right` failed: in x\n  left: $1.00\n right: nullopt");
}

}  // namespace
