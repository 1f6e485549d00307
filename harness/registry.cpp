#include "harness/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <tuple>

#include "harness/driver.hpp"
#include "harness/registered_tests.hpp"
#include "platform/io.hpp"
#include "platform/process_start.hpp"
#include "platform/source_position.hpp"

// The bounds of the registration section, defined by the linker when at
// least one test is registered.
extern "C" {
extern const quelt::harness::TestDescriptor* const __start_quelt_tests [[gnu::weak]][];
extern const quelt::harness::TestDescriptor* const __stop_quelt_tests [[gnu::weak]][];
}

namespace quelt::harness {
namespace {

std::string position_text(const TestDescriptor& test) {
  return platform::to_string(platform::SourcePosition{test.source_path,
                                                      static_cast<std::uint32_t>(test.start_line),
                                                      static_cast<std::uint32_t>(test.start_col)});
}

}  // namespace

std::vector<const TestDescriptor*> registered_tests() {
  std::vector<const TestDescriptor*> tests;
  if (__start_quelt_tests != nullptr && __stop_quelt_tests != nullptr) {
    tests.assign(__start_quelt_tests, __stop_quelt_tests);
  }
  // Ties are ordered by position, so that a duplicate is reported the same
  // way whatever the link order.
  std::sort(tests.begin(), tests.end(), [](const TestDescriptor* a, const TestDescriptor* b) {
    return std::tie(a->name, a->source_path, a->start_line, a->start_col) <
           std::tie(b->name, b->source_path, b->start_line, b->start_col);
  });
  const auto duplicate = std::adjacent_find(
      tests.begin(), tests.end(),
      [](const TestDescriptor* a, const TestDescriptor* b) { return a->name == b->name; });
  if (duplicate != tests.end()) {
    const TestDescriptor& first = **duplicate;
    const TestDescriptor& second = **(duplicate + 1);
    (void)platform::write_all(STDERR_FILENO, "error: the test name `" + std::string(first.name) +
                                                 "` is registered more than once: at " +
                                                 position_text(first) + " and at " +
                                                 position_text(second) + "\n");
    platform::exit_process(platform::exit_failure);
  }
  return tests;
}

void run_registered_tests() {
  const std::vector<const TestDescriptor*> tests = registered_tests();
  harness_entry(tests);
}

}  // namespace quelt::harness
