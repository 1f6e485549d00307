/*
 * Decides which registered tests take part, in what order, and how they are listed. Running and
 * listing share selected_positions, which works on positions in the table, so both see the same
 * set. Descriptors are copied only afterwards, through as_selected, which adjusts the ignore flag.
 * The shuffle is a separate step over an already selected list: choose_shuffle_seed supplies a
 * seed and shuffle_run_order applies it. Since sharding happens during selection, a shuffle cannot
 * move a test to another shard.
 */
#include "quelt/harness/frontend/selection.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/harness/internal/siphash.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness {
namespace {

// Without `exact` a pattern matches anywhere in the name, so an empty pattern matches every name;
// with `exact` it matches only an empty name.
bool name_matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  for (const std::string& pattern : patterns) {
    if (name_matches(name, pattern, exact)) {
      return true;
    }
  }
  return false;
}

// The hash of the names of `tests` in their order, which seeds every step
// of the shuffle.
std::uint64_t names_hash(std::span<const TestDescriptor> tests) {
  // All that is fed in here helps fix the order a seed gives, so changing a constant or the
  // sequence would make known seeds reproduce different orders. The byte 0xff cannot occur in
  // UTF-8 text, so it marks where a name ends: "ab", "c" and "a", "bc" feed different bytes.
  internal::SipHasher13 hasher;
  hasher.write_u64(tests.size());
  for (const TestDescriptor& test : tests) {
    hasher.write_u64(2);
    hasher.write(test.name);
    hasher.write("\xff");
    hasher.write_u64(0);
  }
  return hasher.finish();
}

// The positions in `registered` of the entries of `selected` (positions,
// in table order) that belong to `shard`. The shard is decided by each
// entry's rank in name order, so the shards of one selection are disjoint
// and together make the whole of it, whatever order the table has and
// whatever a shuffle does later.
std::vector<std::size_t> keep_shard(std::span<const TestDescriptor* const> registered,
                                    std::vector<std::size_t> selected, const Shard& shard) {
  if (shard.total <= 1) {
    return selected;
  }
  // Holds indexes into `selected`, not into `registered`, hence the double lookup in name_less.
  std::vector<std::size_t> by_name(selected.size());
  std::iota(by_name.begin(), by_name.end(), std::size_t{0});
  const auto name_less = [&](std::size_t a, std::size_t b) {
    return registered[selected[a]]->name < registered[selected[b]]->name;
  };
  // A table already in name order skips the sort. The sort is stable so that equal names rank in
  // table order, and separate processes given the same table agree on who owns which entry.
  if (!std::is_sorted(by_name.begin(), by_name.end(), name_less)) {
    std::stable_sort(by_name.begin(), by_name.end(), name_less);
  }
  std::vector<bool> keep(selected.size(), false);
  for (std::size_t rank = 0; rank < by_name.size(); ++rank) {
    // Example: the selected names d, a, c, b give by_name 1, 3, 2, 0. With total 2 and index 0,
    // ranks 0 and 2 are kept, which are a and c; index 1 gets b and d.
    keep[by_name[rank]] = rank % shard.total == shard.index;
  }
  std::vector<std::size_t> kept;
  // An upper bound on the shard's size: 7 entries in 3 shards reserve 3, and shard 0 does get
  // ranks 0, 3 and 6.
  kept.reserve(selected.size() / shard.total + 1);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (keep[i]) {
      kept.push_back(selected[i]);
    }
  }
  return kept;
}

// The positions in `registered` of the entries that the settings select, in
// table order. Nothing is copied: a listing of a large table reads it where
// it lies.
std::vector<std::size_t> selected_positions(const RunSettings& settings,
                                            std::span<const TestDescriptor* const> registered) {
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < registered.size(); ++i) {
    const TestDescriptor& entry = *registered[i];
    // An empty filter list selects everything, while an empty skip list drops nothing. An entry
    // matching both a filter and a skip pattern is dropped.
    if (!settings.filters.empty() && !matches_any(entry.name, settings.filters, settings.exact)) {
      continue;
    }
    if (matches_any(entry.name, settings.skip, settings.exact)) {
      continue;
    }
    if (settings.exclude_should_panic &&
        !std::holds_alternative<ExpectNoPanic>(entry.should_panic)) {
      continue;
    }
    // Looks at the flag as registered. as_selected clears it only later, on the copy, so clearing
    // it before this test would leave Only with nothing to select.
    if (settings.ignored_mode == IgnoredMode::Only && !entry.ignore) {
      continue;
    }
    selected.push_back(i);
  }
  // Comes last because ranks must count only the entries that passed the other tests; the shards
  // then split the real selection evenly.
  if (settings.shard) {
    return keep_shard(registered, std::move(selected), *settings.shard);
  }
  return selected;
}

// A selected entry as the run sees it: with ignored tests asked for, none
// of them is ignored any more.
TestDescriptor as_selected(const RunSettings& settings, const TestDescriptor& entry) {
  TestDescriptor selected = entry;
  if (settings.ignored_mode != IgnoredMode::Exclude) {
    selected.ignore = false;
  }
  return selected;
}

}  // namespace

// The pointers lead into the storage behind `entries`, so they are valid only while that storage
// lives and is not reallocated.
std::vector<const TestDescriptor*> references_to(std::span<const TestDescriptor> entries) {
  std::vector<const TestDescriptor*> refs;
  refs.reserve(entries.size());
  for (const TestDescriptor& entry : entries) {
    refs.push_back(&entry);
  }
  return refs;
}

std::vector<TestDescriptor> select_tests(const RunSettings& settings,
                                         std::span<const TestDescriptor* const> registered) {
  const std::vector<std::size_t> positions = selected_positions(settings, registered);
  std::vector<TestDescriptor> selected;
  selected.reserve(positions.size());
  for (const std::size_t position : positions) {
    selected.push_back(as_selected(settings, *registered[position]));
  }
  return selected;
}

std::vector<TestDescriptor> select_tests(const RunSettings& settings,
                                         std::span<const TestDescriptor> registered) {
  return select_tests(settings, references_to(registered));
}

std::vector<TestDescriptor> benchmarks_as_tests(std::vector<TestDescriptor> entries) {
  for (TestDescriptor& entry : entries) {
    if (const BenchEntry* bench = std::get_if<BenchEntry>(&entry.run)) {
      // The new value is built from *bench before the assignment destroys the alternative that
      // `bench` points into.
      entry.run = RunOnceBenchmark{*bench};
    }
  }
  return entries;
}

std::uint64_t shuffle_seed_from_clock(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    platform::panic(
        "Failed to get system time: the wall clock reads a time before "
        "1970-01-01 00:00:00 UTC",
        QUELT_HERE);
  }
  // Example: 1.5 seconds after the epoch gives 1 * 1000000000 + 500000000 = 1500000000. The
  // product is taken in unsigned arithmetic, where overflow is well defined.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // Wraps modulo 2^64: the seed keeps the low 64 bits.
  return static_cast<std::uint64_t>(seconds.count()) * 1'000'000'000U +
         static_cast<std::uint64_t>(nanoseconds.count());
}

std::optional<std::uint64_t> choose_shuffle_seed(const RunSettings& settings) {
  // A given seed is used even when `shuffle` is false, and the clock is then not read.
  if (settings.shuffle_seed) {
    return settings.shuffle_seed;
  }
  if (settings.shuffle) {
    return shuffle_seed_from_clock(std::chrono::system_clock::now());
  }
  return std::nullopt;
}

std::vector<std::size_t> shuffled_positions(std::uint64_t seed,
                                            std::span<const TestDescriptor> tests) {
  const std::size_t count = tests.size();
  std::vector<std::size_t> positions(count);
  for (std::size_t i = 0; i < count; ++i) {
    positions[i] = i;
  }
  if (count == 0) {
    return positions;
  }
  const std::uint64_t names = names_hash(tests);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    internal::SipHasher13 hasher;
    hasher.write_u64(state);
    hasher.write_u64(names);
    state = hasher.finish();
    // Picks from the places not yet settled, i to count - 1. With count 5, i 2 and a remainder of
    // 1, j is 3. The divisor is never 0, as i stays below count. `state` carries over, so each
    // step depends on all earlier ones.
    const std::size_t j = i + static_cast<std::size_t>(state % (count - i));
    std::swap(positions[i], positions[j]);
  }
  return positions;
}

void shuffle_run_order(std::uint64_t seed, std::vector<TestDescriptor>& tests) {
  const std::vector<std::size_t> positions = shuffled_positions(seed, tests);
  std::vector<TestDescriptor> shuffled;
  shuffled.reserve(tests.size());
  for (const std::size_t position : positions) {
    // Each position occurs exactly once, so no test is moved from twice.
    shuffled.push_back(std::move(tests[position]));
  }
  tests = std::move(shuffled);
}

void list_tests(const RunSettings& settings, std::span<const TestDescriptor> registered,
                ReportFormatter& formatter) {
  list_tests(settings, references_to(registered), formatter);
}

void list_tests(const RunSettings& settings, std::span<const TestDescriptor* const> registered,
                ReportFormatter& formatter) {
  std::optional<LogFile> log;
  // Opened before the formatter is told anything, so a log file that cannot be opened fails the
  // listing before any output.
  if (settings.logfile) {
    log.emplace(*settings.logfile);
  }
  formatter.discovery_started();
  ListCounts counts;
  for (const std::size_t position : selected_positions(settings, registered)) {
    const TestDescriptor entry = as_selected(settings, *registered[position]);
    const std::string_view kind_word = entry.is_benchmark() ? "benchmark" : "test";
    ++(entry.is_benchmark() ? counts.benchmarks : counts.tests);
    // Counts the adjusted copy, so with ignored tests included or asked for alone this stays 0.
    if (entry.ignore) {
      ++counts.ignored;
    }
    formatter.test_discovered(entry, kind_word);
    if (log) {
      log->write(std::string(kind_word) + " " + std::string(entry.name) + "\n");
    }
  }
  formatter.discovery_finished(counts);
}

}  // namespace quelt::harness
