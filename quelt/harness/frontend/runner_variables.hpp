// The environment variables through which test runners and CI systems
// (CTest, Bazel, sharded CI jobs) steer a test executable. None of them
// changes anything when it is unset.
//
//   TEST_TOTAL_SHARDS, TEST_SHARD_INDEX  run only one shard of the selection;
//                                        GTEST_TOTAL_SHARDS and
//                                        GTEST_SHARD_INDEX are aliases, each
//                                        used only when its TEST_ form is unset
//   TEST_SHARD_STATUS_FILE               a file to create (touch) at start
//   TEST_PREMATURE_EXIT_FILE             a file that exists while the run has
//                                        not ended normally
//   XML_OUTPUT_FILE                      where a run also writes its JUnit report
//   TESTBRIDGE_TEST_ONLY                 one name filter, used when the command
//                                        line gives none
//   TESTBRIDGE_TEST_RUNNER_FAIL_FAST     "1": stop starting tests after a failure
//   NO_COLOR                             set and not empty: --color auto is plain
//   QUELT_LIST_TEST_KIND                 set and not empty: each test discovered
//                                        in a JSON listing also names its kind
//                                        (set by quelt_discover_tests)
//
// Empty path variables count as unset.
#pragma once

#include <optional>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/frontend/options.hpp"

namespace quelt::harness {

// Adds to `settings`, derived from the command line, what the variables
// above ask for. Returns the error text of a shard variable that is not a
// number, a total of 0, an index at or above the total, or one of the two
// given without the other, and of a runner filter that is used (no filter
// on the command line) but is not valid UTF-8; `settings` is then unusable.
std::optional<ArgumentError> apply_runner_variables(RunSettings& settings,
                                                    const EnvironmentReader& environment);

}  // namespace quelt::harness
