// Tests that all pass, for a run that Bazel cuts into shards: each shard
// must run its own part of them and together all of them, once.
#include <cstdint>
#include <string>
#include <vector>

#include "quelt/test.hpp"

namespace sharded {

QUELT_TEST(adds) { QUELT_ASSERT_EQ(2 + 2, 4); }

QUELT_TEST(subtracts) { QUELT_ASSERT_EQ(7 - 10, -3); }

QUELT_TEST(multiplies) { QUELT_ASSERT_EQ(6 * 7, 42); }

QUELT_TEST(divides) { QUELT_ASSERT_EQ(42 / 5, 8); }

QUELT_TEST(takes_a_remainder) { QUELT_ASSERT_EQ(42 % 5, 2); }

QUELT_TEST(shifts) { QUELT_ASSERT_EQ(std::uint32_t{1} << 31, 0x8000'0000U); }

QUELT_TEST(joins_text) { QUELT_ASSERT_EQ(std::string("sha") + "rd", "shard"); }

QUELT_TEST(counts_elements) { QUELT_ASSERT_EQ((std::vector<int>{1, 2, 3}).size(), 3U); }

QUELT_TEST(compares) { QUELT_ASSERT(1 < 2); }

QUELT_TEST(joins_a_thread) {
  int value = 0;
  quelt::spawn([&value] { value = 1; }).join();
  QUELT_ASSERT_EQ(value, 1);
}

QUELT_TEST(expects_a_panic, quelt::should_panic("on purpose")) { quelt::panic("on purpose"); }

}  // namespace sharded
