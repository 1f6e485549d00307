// The 100,000 empty tests of the speed benchmark in a table of descriptors
// handed to harness_entry, as the execution fixtures do, instead of
// registered with QUELT_TEST: listing and selection without the
// registration section. The constant parts come from quelt_speed_generate
// (a table built with a compile-time loop, as trivial_fixture.cpp does, costs
// the compiler minutes and gigabytes at this size); only the table of
// pointers is filled at start-up.
#include <cstddef>
#include <vector>

#include "quelt/harness/benchmarks/speed/table_part.hpp"
#include "quelt/harness/frontend/driver.hpp"
#include "quelt/platform/process_start.hpp"

namespace bench::speed {
namespace {

void hand_off() {
  std::size_t count = 0;
  for (std::size_t part = 0; part < table_part_count; ++part) {
    count += table_parts[part].size();
  }
  std::vector<const quelt::harness::TestDescriptor*> table;
  table.reserve(count);
  for (std::size_t part = 0; part < table_part_count; ++part) {
    for (const quelt::harness::TestDescriptor& test : table_parts[part]) {
      table.push_back(&test);
    }
  }
  quelt::harness::harness_entry(table);
}

}  // namespace
}  // namespace bench::speed

int main(int argc, char** argv) {
  return quelt::platform::runtime_start(bench::speed::hand_off, argc, argv);
}
