// The descriptors of the table executable of the speed benchmark
// (table_tests.cpp and the parts quelt_speed_generate writes).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "quelt/harness/authoring/test_descriptor.hpp"

namespace bench::speed {

inline quelt::harness::TestResult empty_test() { return quelt::harness::TestResult::success(); }

// The descriptor of an empty test named `name`, placed at `line` of the
// generated part.
constexpr quelt::harness::TestDescriptor described(std::string_view name, std::size_t line) {
  quelt::harness::TestDescriptor out;
  out.name = name;
  out.source_path = "quelt/harness/benchmarks/speed/table_tests";
  out.start_line = line;
  out.start_col = 1;
  out.end_line = line;
  out.end_col = 1 + name.size();
  out.run = quelt::harness::TestEntry{empty_test};
  return out;
}

// Every part, in order (written by quelt_speed_generate index).
extern const std::span<const quelt::harness::TestDescriptor> table_parts[];
extern const std::size_t table_part_count;

}  // namespace bench::speed
