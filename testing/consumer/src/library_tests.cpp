// Tests compiled into a shared library, which the executable that runs
// them refers to in no other way.
#include "quelt/test.hpp"

namespace library {

QUELT_TEST(adds_in_a_library) { QUELT_ASSERT_EQ(2 + 3, 5); }

constexpr int counts[] = {1, 2};
QUELT_TEST_CASES(counts_in_a_library, counts) { QUELT_ASSERT_GT(value, 0); }

}  // namespace library
