// The registry of an executable's registered tests (see registry.hpp).
#pragma once

#include <vector>

#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt::harness {

// Every test registered in this executable, sorted by name. Two tests of one
// name end the process: an "error: " line on standard error and status 101,
// naming the two positions.
std::vector<TestDescriptor> registered_tests();

}  // namespace quelt::harness
