// GoogleTest with one test that passes: its plain run beside quelt's.
#include <gtest/gtest.h>

TEST(plain, passes) { EXPECT_EQ(1 + 1, 2); }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
