/*
 * Checks how the optional stack size setting becomes a byte count.
 */
#include "harness/execution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelt::harness {
namespace {

TEST(TestStackSize, ByteCountOrDefault) {
  struct Case {
    std::optional<std::string> setting;
    std::size_t size;
  };
  // The whole text must be a number that fits: "8M", " 4096" and the overflowing last value fall
  // back to the default, while a leading plus sign is accepted.
  const Case cases[] = {
      {std::nullopt, default_test_stack_size},
      {"8388608", 8388608},
      {"+65536", 65536},
      {"0", 0},  // spawn_thread raises it to the system's minimum
      {"", default_test_stack_size},
      {"8M", default_test_stack_size},
      {"-1", default_test_stack_size},
      {" 4096", default_test_stack_size},
      {"99999999999999999999", default_test_stack_size},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_stack_size_from(c.setting), c.size) << c.setting.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quelt::harness
