// The front end's driver: the road of a run from the hand-off entry to the
// exit status. It reads the process arguments, parses them into settings,
// then lists the selected tests or runs them through the chosen report.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt::harness {

// The entry a test executable's hand-off entry calls with its constant test
// table. Reads the process arguments (program path first) and runs the tests
// as harness_main does; the table, constant for the whole process, is read
// where it lies, and only the selected tests are copied. Returns when every
// test passed; ends the process with status 101 otherwise.
void harness_entry(std::span<const TestDescriptor* const> tests);

// The same for a list of tests that is the front end's own already (the
// registry's, built once): nothing is copied.
void harness_entry(std::vector<TestDescriptor> tests);

// Runs `tests` as `arguments` ask. Returns when the run succeeded; ends the
// process with status 101 when a test failed or the run could not be
// reported.
void harness_main(std::span<const std::string> arguments, std::vector<TestDescriptor> tests);

}  // namespace quelt::harness
