// GoogleTest with the 100,000 empty tests of the speed benchmark, registered
// in a loop: suite "module_{i % 100}", test "case_{i}".
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

constexpr std::size_t count = 100'000;
constexpr std::size_t modules = 100;

class Empty : public testing::Test {
 public:
  void TestBody() override {}
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string suite = "module_" + std::to_string(i % modules);
    const std::string name = "case_" + std::to_string(i);
    testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new Empty(); });
  }
  return RUN_ALL_TESTS();
}
