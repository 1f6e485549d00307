/*
 * Checks the steps between the table of registered tests and a run or a listing: choosing entries
 * by filters, skip patterns, ignore mode and shard, turning benchmarks into tests that run once,
 * shuffling by a seed, and list mode. Small builders make the descriptors, and most results are
 * compared as lists of names, so the order of entries is checked along with their presence. The
 * listing tests send the same selection to a formatter and a log file, then make one or the other
 * fail to show which writes come first.
 */
#include "quelt/harness/frontend/selection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quelt/harness/reports/console_report.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "testing/temp_dir.hpp"

namespace quelt::harness {
namespace {

// This body and the next serve as recognisable addresses, which the conversion test compares to
// see that the right function was carried over.
TestResult passing_entry() { return TestResult::success(); }
void measured_body(Bencher& /*bencher*/) {}

// Fields not named here keep their defaults, so the entry is neither ignored nor expected to
// panic. Other builders start from it and set what differs.
TestDescriptor test_named(std::string_view name) {
  return TestDescriptor{.name = name, .run = TestEntry{&passing_entry}};
}

TestDescriptor ignored_test(std::string_view name) {
  TestDescriptor test = test_named(name);
  test.ignore = true;
  return test;
}

// The kind of an entry lies in which alternative run holds, here BenchEntry, and is_benchmark()
// answers from that.
TestDescriptor benchmark_named(std::string_view name) {
  return TestDescriptor{.name = name, .run = BenchEntry{&measured_body}};
}

std::vector<std::string> names_of(const std::vector<TestDescriptor>& entries) {
  std::vector<std::string> names;
  for (const TestDescriptor& entry : entries) {
    names.emplace_back(entry.name);
  }
  return names;
}

// ---- selection ----

// Each selected entry as its name, marked when its ignore flag is set.
std::vector<std::string> selection_text(const std::vector<TestDescriptor>& entries) {
  std::vector<std::string> text;
  for (const TestDescriptor& entry : entries) {
    // The mark makes a cleared flag visible in a plain comparison of strings: "tests::slow_layouts
    // (ignored)" becomes "tests::slow_layouts".
    text.push_back(std::string(entry.name) + (entry.ignore ? " (ignored)" : ""));
  }
  return text;
}

// The names overlap on purpose: "layouts" is in three of them and "amp" in two, so a filter and a
// skip pattern can meet on one entry. One entry expects a panic and two are ignored, one of these
// a benchmark. Changing a name shifts the expected lists of many cases.
std::vector<TestDescriptor> selection_registry() {
  TestDescriptor panics = test_named("tests::overflow_panics");
  panics.should_panic = ExpectPanicContaining{"overflow"};
  TestDescriptor ignored_bench = benchmark_named("benches::layouts");
  ignored_bench.ignore = true;
  return {test_named("tests::amp_block_layouts_are_bijections"), test_named("tests::amp"),
          ignored_test("tests::slow_layouts"), panics, ignored_bench};
}

TEST(SelectTests, FiltersSkipsPanicExclusionAndIgnoredModes) {
  struct Case {
    std::string label;
    RunSettings settings;
    std::vector<std::string> expected;
  };
  const std::string all = "tests::amp_block_layouts_are_bijections";
  // Designated initialisers must follow the order in which RunSettings declares its fields, so
  // reordering that struct stops these rows from compiling. An empty pattern is a substring of
  // each name but equal to none, which is why "" selects everything without exact and nothing with
  // it. In the exact skip row "layouts" is no whole name, so only tests::amp goes. For
  // ignored-only with "amp" and "slow", the filters leave three entries and one of them is
  // ignored.
  const std::vector<Case> cases = {
      {"no settings keeps everything in table order",
       {},
       {all, "tests::amp", "tests::slow_layouts (ignored)", "tests::overflow_panics",
        "benches::layouts (ignored)"}},
      {"a filter matches a substring", {.filters = {"amp"}}, {all, "tests::amp"}},
      {"matching is case-sensitive", {.filters = {"AMP"}}, {}},
      {"an exact filter matches whole names only", {.filters = {"amp"}, .exact = true}, {}},
      {"an exact filter selects its name",
       {.filters = {"tests::amp"}, .exact = true},
       {"tests::amp"}},
      {"one matching filter of several is enough",
       {.filters = {"zzz", "layouts"}},
       {all, "tests::slow_layouts (ignored)", "benches::layouts (ignored)"}},
      {"an empty filter matches every name",
       {.filters = {""}},
       {all, "tests::amp", "tests::slow_layouts (ignored)", "tests::overflow_panics",
        "benches::layouts (ignored)"}},
      {"an exact empty filter matches no name", {.filters = {""}, .exact = true}, {}},
      {"skip patterns remove what the filters kept",
       {.filters = {"amp"}, .skip = {"layouts"}},
       {"tests::amp"}},
      {"any one skip pattern removes",
       {.skip = {"nothing", "panics", "benches"}},
       {all, "tests::amp", "tests::slow_layouts (ignored)"}},
      {"an exact skip pattern removes whole names only",
       {.exact = true, .skip = {"layouts", "tests::amp"}},
       {all, "tests::slow_layouts (ignored)", "tests::overflow_panics",
        "benches::layouts (ignored)"}},
      {"an empty skip pattern removes everything", {.skip = {""}}, {}},
      {"expected panics can be excluded",
       {.exclude_should_panic = true},
       {all, "tests::amp", "tests::slow_layouts (ignored)", "benches::layouts (ignored)"}},
      {"include-ignored clears every ignore flag",
       {.ignored_mode = IgnoredMode::Include},
       {all, "tests::amp", "tests::slow_layouts", "tests::overflow_panics", "benches::layouts"}},
      {"ignored-only keeps the ignored entries and clears their flags",
       {.ignored_mode = IgnoredMode::Only},
       {"tests::slow_layouts", "benches::layouts"}},
      {"ignored-only applies after the filters",
       {.filters = {"amp", "slow"}, .ignored_mode = IgnoredMode::Only},
       {"tests::slow_layouts"}},
      {"ignored-only selects nothing when nothing is ignored",
       {.filters = {"amp"}, .ignored_mode = IgnoredMode::Only},
       {}},
  };
  const std::vector<TestDescriptor> registry = selection_registry();
  for (const Case& c : cases) {
    EXPECT_EQ(selection_text(select_tests(c.settings, registry)), c.expected) << c.label;
  }
}

TEST(SelectTests, KeepsEveryOtherFieldOfTheEntry) {
  TestDescriptor entry = benchmark_named("benches::matrix");
  // Set so that the Include mode has a flag to clear. The checks below then show that the flag is
  // the only one of these fields that changes.
  entry.ignore = true;
  entry.ignore_message = "slow";
  entry.source_path = "benches/matrix";
  entry.start_line = 12;
  entry.should_panic = ExpectPanic{};
  const std::vector<TestDescriptor> selected =
      select_tests({.ignored_mode = IgnoredMode::Include}, std::vector{entry});
  // Stops the test before selected[0] is read from an empty list.
  ASSERT_EQ(selected.size(), 1U);
  EXPECT_FALSE(selected[0].ignore);
  EXPECT_EQ(selected[0].ignore_message, entry.ignore_message);
  EXPECT_EQ(selected[0].source_path, entry.source_path);
  EXPECT_EQ(selected[0].start_line, entry.start_line);
  EXPECT_EQ(selected[0].should_panic, entry.should_panic);
  EXPECT_TRUE(selected[0].is_benchmark());
}

// A shard counts positions in name order over what the other steps left,
// and keeps table order: a table out of name order, a filter and ignored
// entries show all three.
TEST(SelectTests, ShardsCountTheSelectionInNameOrder) {
  // Neither in name order nor grouped by kind, so counting positions in table order would give
  // other shards.
  const std::vector<TestDescriptor> registered = {test_named("d"),   test_named("b"),
                                                  ignored_test("e"), test_named("x"),
                                                  test_named("a"),   benchmark_named("c")};
  struct Case {
    RunSettings settings;
    std::vector<std::string> selected;
  };
  // Positions count from 0, and a shard takes those whose remainder by the total equals its index.
  // For Shard{2, 0} these are a, c and e at 0, 2 and 4, shown in table order as e, a, c. Shard{3,
  // 2} gets c at 2 and x at 5. Position 6 does not exist, so Shard{7, 6} is empty, which is no
  // error. With e skipped, x moves from 5 to 4 and changes shards.
  const Case cases[] = {
      // In name order: a b c d e x.
      {{.shard = Shard{2, 0}}, {"e (ignored)", "a", "c"}},
      {{.shard = Shard{2, 1}}, {"d", "b", "x"}},
      {{.shard = Shard{3, 2}}, {"x", "c"}},
      {{.shard = Shard{1, 0}}, {"d", "b", "e (ignored)", "x", "a", "c"}},
      {{.shard = Shard{7, 6}}, {}},
      // Without e the name order is a b c d x.
      {{.skip = {"e"}, .shard = Shard{2, 0}}, {"x", "a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selected));
    EXPECT_EQ(selection_text(select_tests(c.settings, registered)), c.selected);
  }
}

TEST(BenchmarksAsTests, TurnsOnlyBenchmarksIntoRunOnceTestsInPlace) {
  // An entry that is already a run-once benchmark must pass through unchanged.
  TestDescriptor already = test_named("benches::converted");
  already.run = RunOnceBenchmark{&measured_body};
  const std::vector<TestDescriptor> converted = benchmarks_as_tests(
      {benchmark_named("benches::first"), test_named("tests::middle"), already});
  ASSERT_EQ(names_of(converted),
            (std::vector<std::string>{"benches::first", "tests::middle", "benches::converted"}));
  for (const TestDescriptor& entry : converted) {
    EXPECT_FALSE(entry.is_benchmark()) << entry.name;
  }
  // std::get throws on the wrong alternative, so the kind is asserted first. The function pointer
  // must be the one the benchmark had.
  ASSERT_TRUE(std::holds_alternative<RunOnceBenchmark>(converted[0].run));
  EXPECT_EQ(std::get<RunOnceBenchmark>(converted[0].run).bench, &measured_body);
  ASSERT_TRUE(std::holds_alternative<TestEntry>(converted[1].run));
  EXPECT_EQ(std::get<TestEntry>(converted[1].run), &passing_entry);
  ASSERT_TRUE(std::holds_alternative<RunOnceBenchmark>(converted[2].run));
  EXPECT_EQ(std::get<RunOnceBenchmark>(converted[2].run).bench, &measured_body);
}

// ---- run order ----

std::vector<std::string> shuffled_names(std::uint64_t seed,
                                        const std::vector<std::string_view>& names) {
  std::vector<TestDescriptor> tests;
  for (const std::string_view name : names) {
    tests.push_back(test_named(name));
  }
  // Reorders the vector in place, so the names are read only afterwards.
  shuffle_run_order(seed, tests);
  return names_of(tests);
}

// Fixed orders for fixed seeds. They fail when the generator or its use of the names changes, and
// with such a change a seed noted from an earlier run would no longer bring back its order.
TEST(ShuffleRunOrder, ReproducesKnownOrders) {
  struct Case {
    std::vector<std::string_view> names;
    std::uint64_t seed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, 1, {"b", "c", "a"}},
      {{"a", "b", "c"}, 0, {"c", "b", "a"}},
      {{"x", "yy", "zzz"}, 42, {"zzz", "yy", "x"}},
      {{"p", "q"}, 7, {"q", "p"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shuffled_names(c.seed, c.names), c.expected) << "seed " << c.seed;
  }
}

TEST(ShuffleRunOrder, EmptyAndSingleListsNeverChange) {
  // Includes both ends of the seed range: 0 and ~0ULL, the largest 64-bit value. The empty list
  // must not trip the shuffle either.
  for (const std::uint64_t seed : {0ULL, 1ULL, 42ULL, ~0ULL}) {
    EXPECT_TRUE(shuffled_names(seed, {}).empty());
    EXPECT_EQ(shuffled_names(seed, {"tests::amp_block_layouts_are_bijections"}),
              std::vector<std::string>{"tests::amp_block_layouts_are_bijections"});
  }
}

TEST(ShuffleRunOrder, IsAPermutationThatDependsOnlyOnSeedAndNames) {
  const std::vector<std::string_view> names = {"t0", "t1", "t2", "t3", "t4",
                                               "t5", "t6", "t7", "t8", "t9"};
  // Two lists with equal names and different other fields. If kind, flags or source position had a
  // part in the shuffle, their orders would differ.
  std::vector<TestDescriptor> plain;
  std::vector<TestDescriptor> decorated;
  for (const std::string_view name : names) {
    plain.push_back(test_named(name));
    TestDescriptor other = benchmark_named(name);
    other.ignore = true;
    other.source_path = "elsewhere";
    other.start_line = name.size() * 7;
    other.should_panic = ExpectPanic{};
    decorated.push_back(other);
  }
  std::vector<std::vector<std::string>> orders;
  for (const std::uint64_t seed : {3ULL, 4ULL, 1234567890123ULL}) {
    // The shuffle works in place, so each seed gets fresh copies. Otherwise the second seed would
    // start from the first one's result.
    std::vector<TestDescriptor> first = plain;
    std::vector<TestDescriptor> second = decorated;
    shuffle_run_order(seed, first);
    shuffle_run_order(seed, second);
    EXPECT_EQ(names_of(first), names_of(second)) << "seed " << seed;
    // The names t0 to t9 are registered in sorted order, so sorting the shuffled list must give
    // back the plain one. A lost or doubled entry would show.
    std::vector<std::string> sorted = names_of(first);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, names_of(plain)) << "seed " << seed;
    orders.push_back(names_of(first));
  }
  // Ten tests have 3628800 orders; three seeds giving one order would mean
  // the seed is not used.
  EXPECT_FALSE(orders[0] == orders[1] && orders[1] == orders[2]);
}

// ---- seed ----

TEST(ChooseShuffleSeed, GivenSeedWinsAndShuffleDrawsFromTheClock) {
  // With neither shuffle nor a seed there is nothing to choose, and the result is empty.
  EXPECT_EQ(choose_shuffle_seed({}), std::nullopt);
  // A seed counts even when shuffle is off, and 0 is a seed like others, not a sign for "none".
  EXPECT_EQ(choose_shuffle_seed({.shuffle_seed = 0}), std::optional<std::uint64_t>(0));
  EXPECT_EQ(choose_shuffle_seed({.shuffle = true, .shuffle_seed = 99}),
            std::optional<std::uint64_t>(99));

  // The drawn seed cannot be known beforehand, so it is enclosed between two clock readings. This
  // holds as long as the system clock is not set back between them.
  const std::uint64_t before = shuffle_seed_from_clock(std::chrono::system_clock::now());
  const std::optional<std::uint64_t> drawn = choose_shuffle_seed({.shuffle = true});
  const std::uint64_t after = shuffle_seed_from_clock(std::chrono::system_clock::now());
  ASSERT_TRUE(drawn.has_value());
  EXPECT_GE(*drawn, before);
  EXPECT_LE(*drawn, after);
}

TEST(ChooseShuffleSeed, ClockReadingIsNanosecondsSince1970) {
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(shuffle_seed_from_clock(epoch), 0U);
  // 1,700,000,000 seconds times 10^9 plus 123 gives the expected number. The last digits show that
  // nothing is rounded to micro- or milliseconds.
  EXPECT_EQ(shuffle_seed_from_clock(epoch + std::chrono::seconds(1'700'000'000) +
                                    std::chrono::nanoseconds(123)),
            1'700'000'000'000'000'123U);
}

TEST(ChooseShuffleSeed, ClockBefore1970Panics) {
  using std::chrono::system_clock;
  // The nearest and the farthest time before the epoch. Their counts are negative, and the seed is
  // unsigned, so they have no valid value.
  for (const system_clock::time_point before :
       {system_clock::time_point{} - std::chrono::nanoseconds(1),
        system_clock::time_point::min()}) {
    // A new buffer for each time, so the second check cannot be satisfied by the first panic's
    // report.
    auto report = std::make_shared<platform::CaptureBuffer>();
    const platform::CaptureScope capture(report);
    try {
      (void)shuffle_seed_from_clock(before);
      ADD_FAILURE() << "no panic at " << before.time_since_epoch().count();
    } catch (const platform::Panic& raised) {
      EXPECT_EQ(raised.message().rfind("Failed to get system time", 0), 0U) << raised.message();
      // The location has to point at the code that raised the panic. Line and column are only
      // required to be set, so edits there do not break the test.
      EXPECT_EQ(raised.where().file, "quelt/harness/frontend/selection");
      EXPECT_GT(raised.where().line, 0U);
      EXPECT_GT(raised.where().column, 0U);
    }
    // In the report the message stands on a line of its own, after a header that ends with a
    // colon.
    EXPECT_NE(report->contents().find(":\nFailed to get system time"), std::string::npos)
        << report->contents();
  }
}

// ---- list mode ----

// Records the list operations; fails every other operation, which list mode
// must not call.
class RecordingFormatter final : public ReportFormatter {
 public:
  // One text for each call in the order of the calls, so a single comparison checks both content
  // and sequence.
  std::vector<std::string> events;

  void run_started(std::size_t, std::optional<std::uint64_t>) override { unexpected(); }
  void test_started(const TestDescriptor&) override { unexpected(); }
  void test_running_long(const TestDescriptor&) override { unexpected(); }
  void test_finished(const TestDescriptor&, const TestOutcome&, const std::optional<Duration>&,
                     std::string_view, const RunTally&) override {
    unexpected();
  }
  bool run_finished(const RunTally&) override {
    unexpected();
    // Needed for the return type only; the failure was recorded by the call before it.
    return false;
  }
  void discovery_started() override { events.emplace_back("started"); }
  void test_discovered(const TestDescriptor& test, std::string_view kind_word) override {
    events.push_back(std::string(test.name) + ": " + std::string(kind_word) +
                     (test.ignore ? " (ignored)" : ""));
  }
  void discovery_finished(const ListCounts& counts) override {
    events.push_back("finished " + std::to_string(counts.tests) + " tests, " +
                     std::to_string(counts.benchmarks) + " benchmarks, " +
                     std::to_string(counts.ignored) + " ignored");
  }

 private:
  static void unexpected() { ADD_FAILURE() << "list mode called a run operation"; }
};

// Collects what a formatter writes; optionally fails the write with the
// given number (counted from 1) with EPIPE.
class StringTarget final : public OutputTarget {
 public:
  // The default 0 means that no write fails: the counter is raised before the comparison, so it is
  // already 1 at the first write.
  StringTarget(std::string& text, std::size_t failing_write = 0)
      : text_(text), failing_write_(failing_write) {}

  void write(std::string_view piece) override {
    // Throws before the piece is added, so the text holds exactly what was written successfully.
    if (++writes_ == failing_write_) {
      throw std::system_error(EPIPE, std::generic_category(), "failed to write to stdout");
    }
    text_ += piece;
  }

 private:
  // A reference to the caller's string, which must outlive the target. The text can thus still be
  // read once the formatter that owns the target is gone.
  std::string& text_;
  std::size_t failing_write_;
  std::size_t writes_ = 0;
};

std::unique_ptr<PrettyFormatter> pretty_into(std::string& text, std::size_t failing_write = 0) {
  return std::make_unique<PrettyFormatter>(std::make_unique<StringTarget>(text, failing_write),
                                           ConsoleOptions{});
}

// Gives each test an empty directory of its own, so logs of tests running at the same time cannot
// collide.
class ListTests : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quelt-selection-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer it is given, so the pattern is a
    // writable string and holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Only builds the name. Whether the file exists is up to the test, and a log that list mode
  // should create must not be there yet.
  [[nodiscard]] std::string path(std::string_view name) const { return (dir_ / name).string(); }

  static std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // The buffer has the exact size of the file, so the read does not run into the end and the
    // stream stays good. This also works for an empty log, where 0 bytes are read.
    std::string text(static_cast<std::size_t>(std::filesystem::file_size(file)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    EXPECT_TRUE(in.good()) << file;
    return text;
  }

 private:
  std::filesystem::path dir_;
};

// The process's file-creation mask, restored afterwards.
class UmaskScope {
 public:
  // umask sets the new mask and returns the old one, so one call does both.
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  // A copy would restore the mask a second time, possibly after another scope has changed it.
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(ListTests, ListsSelectedEntriesInTableOrderIntoFormatterAndLog) {
  const std::string log = path("list.log");
  TestDescriptor ignored_bench = benchmark_named("benches::ignored_bench");
  ignored_bench.ignore = true;
  const std::vector<TestDescriptor> registry = {
      test_named("tests::zeta"),
      benchmark_named("benches::alpha"),
      test_named("other::skipped"),
      ignored_test("tests::ignored"),
      ignored_bench,
      test_named("tests::beta"),
  };
  // Benchmarks are not converted and --bench does not matter in list mode.
  const RunSettings settings{.list = true,
                             .filters = {"tests::", "benches::"},
                             .run_tests = false,
                             .run_benchmarks = true,
                             .logfile = log};
  RecordingFormatter formatter;
  {
    // With a mask of 0 the log gets precisely the permission bits list mode asks for, which are
    // checked below. The mask belongs to the whole process, so the block ends right after the
    // listing.
    const UmaskScope umask(0);
    list_tests(settings, registry, formatter);
  }

  // Ignored entries are counted twice: the 3 tests and 2 benchmarks include them, and the 2
  // ignored are one of each kind. "other::skipped" matches neither filter and appears nowhere.
  EXPECT_EQ(formatter.events, (std::vector<std::string>{
                                  "started",
                                  "tests::zeta: test",
                                  "benches::alpha: benchmark",
                                  "tests::ignored: test (ignored)",
                                  "benches::ignored_bench: benchmark (ignored)",
                                  "tests::beta: test",
                                  "finished 3 tests, 2 benchmarks, 2 ignored",
                              }));
  // The log puts the kind first and the name second, and has neither the ignored mark nor the
  // totals.
  EXPECT_EQ(read_file(log),
            "test tests::zeta\n"
            "benchmark benches::alpha\n"
            "test tests::ignored\n"
            "benchmark benches::ignored_bench\n"
            "test tests::beta\n");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The mask 0777 drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0666U);
}

TEST_F(ListTests, PrettyFormShowsEntriesAndCounts) {
  const std::vector<TestDescriptor> registry = {
      test_named("tests::amp_block_layouts_are_bijections")};
  struct Case {
    RunSettings settings;
    std::string output;
    std::string log;
  };
  // One entry gives the singular "1 test" and a blank line before the totals. An empty selection
  // has no blank line, and its log exists but is empty.
  const Case cases[] = {
      {{.list = true, .logfile = path("all.log")},
       "tests::amp_block_layouts_are_bijections: test\n\n1 test, 0 benchmarks\n",
       "test tests::amp_block_layouts_are_bijections\n"},
      {{.list = true, .filters = {"nothing"}, .logfile = path("none.log")},
       "0 tests, 0 benchmarks\n",
       ""},
  };
  for (const Case& c : cases) {
    // An existing log is replaced, not appended to.
    { std::ofstream(*c.settings.logfile) << "an older and much longer log\n"; }
    std::string output;
    // The formatter is a temporary that lives until the end of this statement. What it wrote stays
    // in output.
    list_tests(c.settings, registry, *pretty_into(output));
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(read_file(*c.settings.logfile), c.log);
  }
}

TEST_F(ListTests, LogInAMissingDirectoryFailsBeforeAnythingIsListed) {
  RecordingFormatter formatter;
  // The directory "missing" is never made, so opening the log fails with ENOENT.
  const std::string log = path("missing/list.log");
  try {
    list_tests({.list = true, .logfile = log}, std::vector{test_named("tests::a")}, formatter);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    EXPECT_NE(std::string(error.what()).find(log), std::string::npos) << error.what();
  }
  // Not even the start was announced, so the log has to be opened before the first call to the
  // formatter.
  EXPECT_TRUE(formatter.events.empty());
}

TEST_F(ListTests, FormatterFailureEndsListingAndKeepsEarlierLogLines) {
  const std::string log = path("list.log");
  const std::vector<TestDescriptor> registry = {test_named("tests::a"), test_named("tests::b"),
                                                test_named("tests::c")};
  std::string output;
  try {
    // The pretty form writes each entry in one piece, so failing the second write breaks the
    // listing at tests::b.
    list_tests({.list = true, .logfile = log}, registry, *pretty_into(output, 2));
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EPIPE, std::generic_category()));
  }
  EXPECT_EQ(output, "tests::a: test\n");
  // The entry whose output failed is not in the log, which means that the formatter is called
  // before the log line is written.
  EXPECT_EQ(read_file(log), "test tests::a\n");
}

TEST_F(ListTests, LogWriteFailureEndsListing) {
  const quelt::testing::TempDir dir("quelt-list-log");
  // A device on which writing fails for lack of space. Where it cannot be made, the test is
  // skipped and does not count as failed.
  const std::optional<std::string> full = dir.full_device();
  if (!full) {
    GTEST_SKIP() << "no device node can be made here";
  }
  RecordingFormatter formatter;
  try {
    list_tests({.list = true, .logfile = *full},
               std::vector{test_named("tests::a"), test_named("tests::b")}, formatter);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(ENOSPC, std::generic_category()));
  }
  // tests::a reached the formatter and then its log line failed, so tests::b and the totals never
  // came. This also needs each log line to be written out at once: a buffered one would fail only
  // later, after more entries were listed.
  EXPECT_EQ(formatter.events, (std::vector<std::string>{"started", "tests::a: test"}));
}

}  // namespace
}  // namespace quelt::harness
