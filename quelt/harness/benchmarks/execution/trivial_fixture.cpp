// Ten thousand tests that do nothing: what is left of a run is the harness's
// own work per test (a worker thread, capture, the report and the tally).
#include <array>
#include <cstddef>

#include "quelt/harness/frontend/driver.hpp"
#include "quelt/platform/process_start.hpp"
#include "testing/numbered_tests.hpp"

namespace bench::trivial {
namespace {

constexpr std::size_t count = 10'000;
constexpr auto names = quelt::testing::numbered_names<count, 5>("tests::t");  // t00000 ... t09999

quelt::harness::TestResult trivial() { return quelt::harness::TestResult::success(); }

constexpr auto descriptors = [] {
  std::array<quelt::harness::TestDescriptor, count> out{};
  for (std::size_t i = 0; i < count; ++i) {
    out[i].name = quelt::testing::name_view(names[i]);
    out[i].source_path = "quelt/harness/benchmarks/execution/trivial_fixture";
    out[i].start_line = 30;
    out[i].start_col = 27;
    out[i].run = quelt::harness::TestEntry{trivial};
  }
  return out;
}();

constexpr auto table = quelt::testing::registration_table(descriptors);

void hand_off() { quelt::harness::harness_entry(table); }

}  // namespace
}  // namespace bench::trivial

int main(int argc, char** argv) {
  return quelt::platform::runtime_start(bench::trivial::hand_off, argc, argv);
}
