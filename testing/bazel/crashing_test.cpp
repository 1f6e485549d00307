// A test executable that dies in the middle of its run: Bazel must see from
// the premature-exit file left behind that the report never ended.
#include <cstdlib>

#include "quelt/test.hpp"

namespace crashing {

QUELT_TEST(passes) { QUELT_ASSERT_EQ(1 + 1, 2); }

QUELT_TEST(aborts) { std::abort(); }

}  // namespace crashing
