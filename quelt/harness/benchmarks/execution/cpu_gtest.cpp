// The CPU-bound bodies of cpu_fixture.cpp registered with GoogleTest, which
// runs them one after another: the baseline of the parallel-run comparison.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "quelt/harness/benchmarks/execution/cpu_work.hpp"

namespace {

class CpuWork : public testing::Test {
 public:
  void TestBody() override { bench::cpu::one_millisecond_of_work(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (std::size_t i = 0; i < bench::cpu::test_count; ++i) {
    const std::string name = "c" + std::to_string(10000 + i).substr(1);
    testing::RegisterTest("tests", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new CpuWork(); });
  }
  return RUN_ALL_TESTS();
}
