// The registry's name sort orders names exactly as std::string_view does,
// for the shapes of name sets that make a radix quicksort go wrong.
#include "quelt/harness/internal/name_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using quelt::harness::internal::NamedPosition;
using quelt::harness::internal::sort_by_name;

std::vector<std::string> names_of(const std::vector<NamedPosition>& sorted) {
  std::vector<std::string> names;
  for (const NamedPosition& name : sorted) {
    names.emplace_back(name.name());
  }
  return names;
}

// Sorts keys over each set of names and compares the outcome with std::sort on the strings
// themselves. The fixed seed repeats the same random sets on each run with a given standard
// library.
TEST(NameSort, OrdersLikeStringComparison) {
  std::mt19937 random(7);
  // Gives 0 to n - 1, so n must be at least 1: for 0 the upper bound would wrap around.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  struct Case {
    const char* what;
    std::vector<std::string> names;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one", {"a"}});
  cases.push_back({"prefixes and the empty name", {"ab", "a", "", "abc", "a", "b", "", "aa"}});
  {
    Case numbered{"modules and numbered cases", {}};
    for (int i = 0; i < 5000; ++i) {
      numbered.names.push_back("module_" + std::to_string(i % 100) + "::case_" + std::to_string(i));
    }
    cases.push_back(numbered);
  }
  {
    Case shared{"a long shared prefix, bytes above 0x7f", {}};
    // Names here differ only after 3000 equal bytes, and tails of 0 to 5 bytes add duplicates and
    // names that are prefixes of others.
    const std::string prefix(3000, 'x');
    for (int i = 0; i < 2000; ++i) {
      std::string tail;
      for (std::size_t n = pick(6); n > 0; --n) {
        // These bytes lie on both sides of the sign boundary: compared as signed char, 0x80 would
        // sort before 'a', while std::string compares bytes as unsigned.
        tail.push_back(static_cast<char>("a\x7f\x80\xff"[pick(4)]));
      }
      shared.names.push_back(prefix + tail);
    }
    cases.push_back(shared);
  }
  {
    Case repeated{"many duplicates", {}};
    for (int i = 0; i < 3000; ++i) {
      // Zero to two letters and a digit from 0 to 4 allow just 15 distinct names for 3000 entries.
      repeated.names.push_back(std::string(pick(3), 'q') + std::to_string(pick(5)));
    }
    cases.push_back(repeated);
  }
  cases.push_back({"all equal", std::vector<std::string>(500, "same")});

  for (Case& c : cases) {
    std::vector<NamedPosition> keys;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // The key is given a pointer into the string's storage, so c.names must not change while the
      // keys are in use.
      keys.push_back({c.names[i].data(), static_cast<std::uint32_t>(c.names[i].size()),
                      static_cast<std::uint32_t>(i)});
    }
    sort_by_name(keys);
    // A copy is sorted, because the positions in the keys index the original order of c.names.
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_of(keys), expected) << c.what;
    // Every position is still there once.
    std::vector<std::uint32_t> positions;
    for (const NamedPosition& key : keys) {
      positions.push_back(key.position);
      EXPECT_EQ(key.name(), c.names[key.position]) << c.what;
    }
    std::sort(positions.begin(), positions.end());
    // Comparing names alone would miss a position lost or doubled among equal names; sorted
    // positions must run 0, 1, 2 and so on.
    for (std::size_t i = 0; i < positions.size(); ++i) {
      ASSERT_EQ(positions[i], i) << c.what;
    }
  }
}

}  // namespace
