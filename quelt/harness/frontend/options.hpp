// The command line, the environment settings and the settings a run is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelt/harness/frontend/environment.hpp"
#include "quelt/harness/run/events.hpp"
#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt::harness {

class OutputTarget;

enum class IgnoredMode : std::uint8_t { Exclude, Include, Only };
enum class ColorMode : std::uint8_t { Auto, Always, Never };
enum class ReportFormat : std::uint8_t { Pretty, Terse, Json, Junit };

// One of `total` disjoint parts of the selection: the selected entries whose
// position in name order, counted from 0, leaves `index` when divided by
// `total`. Always 0 <= index < total.
struct Shard {
  std::uint64_t total = 1;
  std::uint64_t index = 0;
  friend bool operator==(const Shard&, const Shard&) = default;
};

// The settings of one run, made once from the command line and the
// environment and read-only afterwards.
struct RunSettings {
  bool list = false;
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool force_run_in_process = false;
  bool exclude_should_panic = false;
  IgnoredMode ignored_mode = IgnoredMode::Exclude;
  bool run_tests = true;
  bool run_benchmarks = false;
  std::optional<std::string> logfile;
  bool no_capture = false;
  ColorMode color = ColorMode::Auto;
  ReportFormat format = ReportFormat::Pretty;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  std::optional<std::size_t> test_threads;
  std::optional<TimeSettings> time_settings;
  bool fail_fast = false;
  bool show_output = false;

  // From the variables that test runners and CI systems set (see
  // runner_variables.hpp); all absent when none of them is set.
  std::optional<Shard> shard;                      // TEST_TOTAL_SHARDS, TEST_SHARD_INDEX
  std::optional<std::string> shard_status_file;    // TEST_SHARD_STATUS_FILE, touched
  std::optional<std::string> premature_exit_file;  // TEST_PREMATURE_EXIT_FILE
  std::optional<std::string> xml_output_file;      // XML_OUTPUT_FILE: a JUnit copy of a run
  bool no_color = false;                           // NO_COLOR: --color auto stays plain
  bool list_test_kind = false;  // QUELT_LIST_TEST_KIND: JSON listings add "test_kind"
};

// One row of the option table: what the scan matches and what the help
// shows. At least one of the names is present.
struct OptionEntry {
  std::string_view short_name;  // empty, or one character
  std::string_view long_name;   // empty, or two or more characters
  std::string_view value_hint;  // shown after the names of an option with a value
  std::string_view description;
  bool takes_value = false;
  bool may_repeat = false;
  bool unstable = false;  // accepted only with -Z unstable-options
};

// The 23 options the help shows, in order.
std::span<const OptionEntry> option_table();

// The outcome of parsing the command line: exactly one of these.
struct HelpShown {};
struct ArgumentError {
  std::string text;  // printed after "error: "
};
using ParseOutcome = std::variant<HelpShown, ArgumentError, RunSettings>;

// Parses `arguments` (the program path first) into settings. With -h the
// help text is written to standard output and HelpShown returned. A bad
// command line gives its error text. A malformed QUELT_TEST_SHUFFLE_SEED or
// time-threshold variable is a fatal stop: a panic on the calling thread.
ParseOutcome parse_arguments(std::span<const std::string> arguments);

// The same with the environment and the help's destination injected. A
// failed write of the help gives an ArgumentError naming the failure.
ParseOutcome parse_arguments(std::span<const std::string> arguments,
                             const EnvironmentReader& environment, OutputTarget& help_output);

// The help text for `program` (nullopt: the process had no arguments at
// all), rendered from `table`.
std::string render_help(std::optional<std::string_view> program,
                        std::span<const OptionEntry> table);

// The number of test threads a run uses when --test-threads is not given:
// QUELT_TEST_THREADS when set (a bad value panics), else the processors this
// process may run on (its affinity set, reduced by a cgroup CPU quota), else 1.
std::size_t default_thread_count();

// The thread count a run of `settings` will use, for choosing the report's
// layout before the run starts: like the run's own count, but a malformed
// QUELT_TEST_THREADS does not stop anything here (the run stops on it once
// its header is out).
std::size_t thread_count_for_report(const RunSettings& settings);

}  // namespace quelt::harness
