// quelt with one test that passes, registered with QUELT_TEST and run by
// quelt::test_main: its plain run beside the peers' one-test programs.
#include "quelt/test.hpp"

namespace plain {

QUELT_TEST(passes) { QUELT_EXPECT_EQ(1 + 1, 2); }

}  // namespace plain
