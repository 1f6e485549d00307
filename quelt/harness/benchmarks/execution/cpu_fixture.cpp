// A thousand tests that each spend about 1 ms of CPU time, for comparing a
// parallel run with GoogleTest's sequential run of the same bodies
// (cpu_gtest.cpp).
#include <array>
#include <cstddef>

#include "quelt/harness/benchmarks/execution/cpu_work.hpp"
#include "quelt/harness/frontend/driver.hpp"
#include "quelt/platform/process_start.hpp"
#include "testing/numbered_tests.hpp"

namespace bench::cpu {
namespace {

constexpr auto names =
    quelt::testing::numbered_names<test_count, 4>("tests::c");  // c0000 ... c0999

constexpr auto descriptors = [] {
  std::array<quelt::harness::TestDescriptor, test_count> out{};
  for (std::size_t i = 0; i < test_count; ++i) {
    out[i].name = quelt::testing::name_view(names[i]);
    out[i].source_path = "quelt/harness/benchmarks/execution/cpu_work";
    out[i].run = quelt::harness::TestEntry{quelt::harness::test_entry<one_millisecond_of_work>};
  }
  return out;
}();

constexpr auto table = quelt::testing::registration_table(descriptors);

void hand_off() { quelt::harness::harness_entry(table); }

}  // namespace
}  // namespace bench::cpu

int main(int argc, char** argv) {
  return quelt::platform::runtime_start(bench::cpu::hand_off, argc, argv);
}
