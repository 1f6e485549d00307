/*
 * Registers two passing tests, the second marked as an integration test.
 */
#include "quelt/test.hpp"

namespace tests {

QUELT_TEST(adds) { QUELT_ASSERT_EQ(2 + 2, 4); }

QUELT_TEST(compares, quelt::test_kind(quelt::TestKind::Integration)) { QUELT_ASSERT_NE(1, 2); }

}  // namespace tests
