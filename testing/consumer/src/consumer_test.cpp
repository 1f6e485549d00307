#include <string_view>

#include "quelt/harness/authoring/test_descriptor.hpp"
#include "quelt/test.hpp"

namespace tests {

QUELT_TEST(adds) { QUELT_ASSERT_EQ(2 + 2, 4); }

QUELT_TEST(fails) { QUELT_ASSERT_EQ(2 + 2, 5); }

QUELT_TEST(needs_a_gpu, quelt::ignore("no GPU here")) {}

QUELT_TEST(joins_parts, quelt::test_kind(quelt::TestKind::Integration)) {}

QUELT_BENCH(counts) {
  bencher.iter([] { return 1; });
}

}  // namespace tests

// Names that no function can have: each of ; [ $ " \ and a space must reach
// the test intact through CTest.
namespace {
void passes() {}
constexpr std::string_view odd_name = "odd; [name] $x \"q\" back\\slash";
constexpr quelt::harness::TestDescriptor odd_test{
    .name = odd_name,
    .test_kind = quelt::TestKind::Unit,
    .run = quelt::harness::test_entry<passes>,
};
QUELT_REGISTER_DESCRIPTOR(odd_test);
constexpr std::string_view open_bracket_name = "unbalanced [ ; bracket ]=]";
constexpr quelt::harness::TestDescriptor open_bracket_test{
    .name = open_bracket_name,
    .run = quelt::harness::test_entry<passes>,
};
QUELT_REGISTER_DESCRIPTOR(open_bracket_test);
}  // namespace
