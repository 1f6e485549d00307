// The environment as the front end reads it: an injectable reader, so that
// settings can be derived from a map in tests and from the process
// environment in a run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::harness {

// The raw value of a variable, or nullopt when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
EnvironmentReader process_environment();

// The value when it is set and valid UTF-8 text; a value that is not valid
// text counts as absent.
std::optional<std::string> read_text_variable(const EnvironmentReader& environment,
                                              std::string_view name);

// The names of the variables the front end reads.
namespace variables {
inline constexpr std::string_view allow_unstable = "QUELT_ALLOW_UNSTABLE";
inline constexpr std::string_view no_capture = "QUELT_TEST_NOCAPTURE";
inline constexpr std::string_view shuffle = "QUELT_TEST_SHUFFLE";
inline constexpr std::string_view shuffle_seed = "QUELT_TEST_SHUFFLE_SEED";
inline constexpr std::string_view test_threads = "QUELT_TEST_THREADS";
inline constexpr std::string_view time_unit = "QUELT_TEST_TIME_UNIT";
inline constexpr std::string_view time_integration = "QUELT_TEST_TIME_INTEGRATION";
inline constexpr std::string_view time_doctest = "QUELT_TEST_TIME_DOCTEST";
inline constexpr std::string_view min_stack = "QUELT_MIN_STACK";
// Set by test discovery (quelt_discover_tests): JSON listings name each
// test's kind.
inline constexpr std::string_view list_test_kind = "QUELT_LIST_TEST_KIND";

// Set by test runners and CI systems, under the names those tools use.
inline constexpr std::string_view total_shards = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view shard_index = "TEST_SHARD_INDEX";
inline constexpr std::string_view gtest_total_shards = "GTEST_TOTAL_SHARDS";  // alias
inline constexpr std::string_view gtest_shard_index = "GTEST_SHARD_INDEX";    // alias
inline constexpr std::string_view shard_status_file = "TEST_SHARD_STATUS_FILE";
inline constexpr std::string_view premature_exit_file = "TEST_PREMATURE_EXIT_FILE";
inline constexpr std::string_view xml_output_file = "XML_OUTPUT_FILE";
inline constexpr std::string_view runner_filter = "TESTBRIDGE_TEST_ONLY";
inline constexpr std::string_view runner_fail_fast = "TESTBRIDGE_TEST_RUNNER_FAIL_FAST";
inline constexpr std::string_view no_color = "NO_COLOR";
}  // namespace variables

}  // namespace quelt::harness
