// Which registered tests take part in a run, in which order they start, and
// list mode, which prints the selected tests instead of running them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "quelt/harness/run/events.hpp"
#include "quelt/harness/frontend/options.hpp"
#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt::harness {

// A reference to each entry of `entries`, in order: how selection and
// listing see a list of descriptors, so that they read a constant table of
// references and a list alike.
std::vector<const TestDescriptor*> references_to(std::span<const TestDescriptor> entries);

// The registered entries that the settings select, in table order:
// filters, then skip patterns, then the expected-panic exclusion, then the
// ignored mode (which may clear `ignore` flags), then, with a shard, only
// the entries of that shard (counted in name order). Never fails.
std::vector<TestDescriptor> select_tests(const RunSettings& settings,
                                         std::span<const TestDescriptor* const> registered);
// The same for a list of descriptors (through references_to).
std::vector<TestDescriptor> select_tests(const RunSettings& settings,
                                         std::span<const TestDescriptor> registered);

// `entries` with every benchmark function turned into a run-once test
// (RunOnceBenchmark), order unchanged.
std::vector<TestDescriptor> benchmarks_as_tests(std::vector<TestDescriptor> entries);

// The run's shuffle seed: `shuffle_seed` when given, else, with `shuffle`,
// the wall clock in nanoseconds since 1970 (low 64 bits), else none. A clock
// before 1970 panics with a message beginning "Failed to get system time".
std::optional<std::uint64_t> choose_shuffle_seed(const RunSettings& settings);

// The seed drawn from the wall-clock reading `now`, which
// choose_shuffle_seed takes from std::chrono::system_clock. Panics when
// `now` lies before 1970.
std::uint64_t shuffle_seed_from_clock(std::chrono::system_clock::time_point now);

// Reorders `tests` by `seed`: a Fisher-Yates walk driven by SipHash-1-3
// over the tests' names, so the order depends only on the seed and on the
// names and order of the tests.
void shuffle_run_order(std::uint64_t seed, std::vector<TestDescriptor>& tests);

// The same reordering as positions: element k of the result is the position
// in `tests` of the test that the shuffle puts at k.
std::vector<std::size_t> shuffled_positions(std::uint64_t seed,
                                            std::span<const TestDescriptor> tests);

// List mode: selects like a run (no conversion, no shuffle) and lists every
// selected entry through `formatter`'s list operations, and into the log
// file when `settings.logfile` names one (created mode 0666 before the
// umask, truncated). Throws std::system_error on any I/O error; what was
// written before stays written. Nothing of the table is copied but the
// entry being listed.
void list_tests(const RunSettings& settings, std::span<const TestDescriptor* const> registered,
                ReportFormatter& formatter);
void list_tests(const RunSettings& settings, std::span<const TestDescriptor> registered,
                ReportFormatter& formatter);

}  // namespace quelt::harness
