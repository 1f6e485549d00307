// quelt-gemm-e2e: the self-test of the blocked-data module. It registers one
// test, tests::amp_block_layouts_are_bijections, which proves for one shape
// per Amp block layout that block_coordinates maps the buffer's positions
// one-to-one onto the matrix grid, and hands it to the test harness.

#include <array>

#include "crates/quelt-runtime/src/bin/layout_bijection.hpp"
#include "crates/quelt-runtime/src/blocked_data.hpp"
#include "quelt/harness/frontend/driver.hpp"
#include "quelt/harness/authoring/test_descriptor.hpp"
#include "quelt/platform/process_start.hpp"

namespace quelt_gemm_e2e {

namespace tests {
void amp_block_layouts_are_bijections();
}  // namespace tests
void main();

namespace tests {

void amp_block_layouts_are_bijections() {
  check_layout_bijections(amp_shapes, quelt_runtime::blocked_data::block_coordinates);
}

}  // namespace tests

constexpr quelt::harness::TestDescriptor amp_block_layouts_are_bijections_descriptor{
    .name = "tests::amp_block_layouts_are_bijections",
    .ignore = false,
    .ignore_message = std::nullopt,
    .source_path = self_test_source,
    .start_line = 487,
    .start_col = 8,
    .end_line = 487,
    .end_col = 40,
    .should_panic = quelt::harness::ExpectNoPanic{},
    .expects_compile_failure = false,
    .compile_only = false,
    .test_kind = quelt::harness::TestKind::Unknown,
    .run = quelt::harness::test_entry<tests::amp_block_layouts_are_bijections>,
};

// The test table, sorted by name.
constexpr std::array<const quelt::harness::TestDescriptor*, 1> test_table{
    &amp_block_layouts_are_bijections_descriptor};

// The hand-off entry: gives the table to the harness, which reads the
// command line itself.
void main() { quelt::harness::harness_entry(test_table); }

}  // namespace quelt_gemm_e2e

int main(int argc, char** argv) {
  return quelt::platform::runtime_start(quelt_gemm_e2e::main, argc, argv);
}
