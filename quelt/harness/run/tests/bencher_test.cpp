/*
 * Checks the benchmark code from its arithmetic up to whole runs. Tables of samples pin down
 * summarize and winsorize first; then Bencher::iter runs against a FakeClock that the benchmark
 * body itself advances, so elapsed time is exact and medians can be compared for equality. Two
 * tests use real time and therefore assert only loose bounds. The last tests go through
 * run_benchmark and run_benchmark_once, which build the Bencher themselves and hand it to an entry
 * function.
 */
#include "quelt/harness/run/bencher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::harness {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

TEST(Summarize, MedianSpreadAndThroughput) {
  struct Case {
    const char* label;
    std::vector<double> samples;
    std::uint64_t bytes;
    BenchSummary expected;
  };
  // Expected values are in the order median, spread (largest minus smallest), throughput, sum.
  // Throughput is bytes × 1000 / median in ns, cut to an integer: 1 byte in 3 ns gives 333.
  const Case cases[] = {
      {"empty", {}, 1000, {0, 0, 0, 0}},
      {"one sample", {5}, 0, {5, 0, 0, 5}},
      {"odd count", {30, 10, 20}, 0, {20, 20, 0, 60}},
      {"even count", {4, 1, 3, 2}, 0, {2.5, 3, 0, 10}},
      {"all zero with bytes", {0, 0, 0}, 100, {0, 0, 0}},
      {"1000 bytes in 1000 ns", {1000, 900, 1100}, 1000, {1000, 200, 1000}},
      {"throughput truncated", {3}, 1, {3, 0, 333}},
      {"throughput saturates", {1e-300}, max_u64, {1e-300, 0, max_u64}},
      {"non-finite left out", {nan, 2, inf, 4, -inf}, 0, {3, 2, 0, 6}},
      {"only non-finite", {nan, inf}, 10, {0, 0, 0, 0}},
      {"huge values keep a finite median", {1e308, 1.5e308}, 0, {1.25e308, 0.5e308, 0}},
  };
  for (const Case& c : cases) {
    const BenchSummary s = summarize(c.samples, c.bytes);
    EXPECT_DOUBLE_EQ(s.median_ns, c.expected.median_ns) << c.label;
    EXPECT_DOUBLE_EQ(s.spread_ns, c.expected.spread_ns) << c.label;
    EXPECT_EQ(s.mb_per_second, c.expected.mb_per_second) << c.label;
    // A row that leaves the sum out holds 0 there, so the sum is compared only when the row gives
    // a nonzero one or has no samples. The huge-values row needs this: 1e308 + 1.5e308 is beyond
    // the range of a double.
    if (c.expected.sum_ns != 0 || c.samples.empty()) {
      EXPECT_DOUBLE_EQ(s.sum_ns, c.expected.sum_ns) << c.label;
    }
  }
}

TEST(Winsorize, ClampsToPercentiles) {
  std::vector<double> ramp;
  for (int i = 0; i <= 20; ++i) {
    ramp.push_back(i);
  }
  std::vector<double> ramp_clamped = ramp;
  ramp_clamped.front() = 1;  // 5th percentile of 0..20
  ramp_clamped.back() = 19;  // 95th percentile
  struct Case {
    const char* label;
    std::vector<double> samples;
    double percent;
    std::vector<double> expected;
  };
  // Percentiles interpolate between neighbours: for {1, 101} the 5th lies 0.05 of the way along,
  // at 1 + 0.05 × 100 = 6, and the 95th at 96. Expected vectors keep the input order, so a
  // winsorize that left its samples sorted would fail on {9, 1, 5}.
  const Case cases[] = {
      {"ramp at 5 %", ramp, 5, ramp_clamped},
      {"interpolated", {1, 101}, 5, {6, 96}},
      {"zero percent keeps all", {9, 1, 5}, 0, {9, 1, 5}},
      {"not-a-number percent keeps all", {9, 1, 5}, nan, {9, 1, 5}},
      {"fifty percent gives the median", {9, 1, 5}, 50, {5, 5, 5}},
      {"over fifty counts as fifty", {9, 1, 5}, 80, {5, 5, 5}},
      {"one sample", {7}, 5, {7}},
      {"empty", {}, 5, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> samples = c.samples;
    winsorize(samples, c.percent);
    EXPECT_EQ(samples, c.expected) << c.label;
  }

  // Non-finite samples take no part and stay as they are.
  std::vector<double> mixed = {nan, 1, 101};
  // Kept out of the table because NaN never equals itself, so a whole-vector comparison would
  // fail. The limits 6 and 96 are those of {1, 101} alone.
  winsorize(mixed, 5);
  EXPECT_TRUE(std::isnan(mixed[0]));
  EXPECT_EQ(mixed[1], 6);
  EXPECT_EQ(mixed[2], 96);
}

// A clock that only moves when a body says so.
struct FakeClock {
  std::uint64_t now = 1'000'000;  // not at 0, so nothing relies on starting there
  // The returned function points back at this object, so the FakeClock must outlive the Bencher
  // that reads it and must not be moved meanwhile.
  Bencher::Clock reader() {
    return [this] { return now; };
  }
};

TEST(BencherMeasure, FakeCostIsTheMedianWithinBudget) {
  struct Case {
    std::uint64_t cost_ns;  // fake time one body call takes
    std::uint64_t bytes;
    std::uint64_t mb_per_second;
  };
  const Case cases[] = {
      {7, 0, 0},
      {1'000, 4'096, 4'096},
      {250'000, 1'000'000, 4'000},
      {3'000'000, 0, 0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    const BenchLimits limits;
    Bencher b(BenchMode::Measure, clock.reader(), limits);
    b.bytes = c.bytes;
    std::uint64_t calls = 0;
    // Taken before iter, so the budget check below covers warm-up and calibration as well as the
    // samples.
    const std::uint64_t start = clock.now;
    b.iter([&] {
      clock.now += c.cost_ns;
      return ++calls;
    });
    const std::uint64_t spent = clock.now - start;
    // Exact equality is possible because a batch of n calls takes n × cost_ns, whatever n
    // calibration picked.
    EXPECT_EQ(b.summary().median_ns, static_cast<double>(c.cost_ns)) << c.cost_ns;
    EXPECT_EQ(b.summary().spread_ns, 0) << c.cost_ns;
    EXPECT_EQ(b.summary().mb_per_second, c.mb_per_second) << c.cost_ns;
    EXPECT_EQ(b.samples_taken(), limits.samples) << c.cost_ns;
    // Every sample lasts at least the sample target, and all of it fits the budget.
    EXPECT_GE(spent, limits.samples * limits.sample_target_ns) << c.cost_ns;
    EXPECT_LE(spent, limits.budget_ns) << c.cost_ns;
    EXPECT_EQ(spent, calls * c.cost_ns) << c.cost_ns;
  }
}

TEST(BencherMeasure, BudgetEndsSamplingEarly) {
  FakeClock clock;
  const BenchLimits limits;
  const std::uint64_t cost = 300'000'000;  // 0.3 s per call: fewer than 50 samples fit in 2 s
  Bencher b(BenchMode::Measure, clock.reader(), limits);
  const std::uint64_t start = clock.now;
  b.iter([&] { clock.now += cost; });
  const std::uint64_t spent = clock.now - start;
  EXPECT_LE(spent, limits.budget_ns);
  // Together with the bound above this allows just one total: six calls make 1.8 s, and a seventh
  // would reach 2.1 s, past the 2 s budget.
  EXPECT_GT(spent + cost, limits.budget_ns) << "stopped although another sample fitted";
  EXPECT_GE(b.samples_taken(), 1U);
  EXPECT_LT(b.samples_taken(), limits.samples);
  EXPECT_EQ(b.summary().median_ns, static_cast<double>(cost));
  EXPECT_EQ(b.summary().spread_ns, 0);
}

TEST(BencherMeasure, BodySlowerThanBudgetGivesOneSample) {
  struct Case {
    std::uint64_t cost_ns;
    std::uint64_t budget_ns;
  };
  const Case cases[] = {
      {3'000'000'000, 2'000'000'000},
      {5'000'000, 1'000'000},
      {1'500'000'000, 2'000'000'000},  // fits once, but not a second time
  };
  for (const Case& c : cases) {
    FakeClock clock;
    BenchLimits limits;
    limits.budget_ns = c.budget_ns;
    Bencher b(BenchMode::Measure, clock.reader(), limits);
    b.bytes = 1'000;
    int calls = 0;
    b.iter([&] {
      clock.now += c.cost_ns;
      ++calls;
    });
    // The single call has to serve as the sample too; a separate warm-up or calibration call would
    // make this 2.
    EXPECT_EQ(calls, 1) << c.cost_ns;
    EXPECT_EQ(b.samples_taken(), 1U) << c.cost_ns;
    EXPECT_EQ(b.summary().median_ns, static_cast<double>(c.cost_ns)) << c.cost_ns;
    EXPECT_EQ(b.summary().spread_ns, 0) << c.cost_ns;
    // 1'000 bytes × 1000 / cost_ns in integer division, which comes to 0 in each row: even the
    // 5'000'000 ns body gives 0.2 before truncation.
    EXPECT_EQ(b.summary().mb_per_second, 1'000'000 / c.cost_ns) << c.cost_ns;
  }
}

TEST(BencherMeasure, OutlierSamplesAreWinsorized) {
  // Every call costs 1 ms, so calibration settles on one call per batch and
  // each later call is one sample; the 45th call (the 44th sample) costs an
  // extra 50 ms: one outlying sample among 50.
  FakeClock clock;
  BenchLimits limits;
  // Warm-up calls would raise the count as well, and the 45th call would no longer be a known
  // sample.
  limits.warmup_ns = 0;
  Bencher b(BenchMode::Measure, clock.reader(), limits);
  std::uint64_t calls = 0;
  b.iter([&] {
    ++calls;
    clock.now += 1'000'000;
    if (calls == 45) {
      clock.now += 50'000'000;
    }
  });
  // The spread check rests on having 50 samples: the 95th percentile is at rank 0.95 × 49 = 46.55,
  // between two 1 ms samples, while the slow one sits at rank 49.
  ASSERT_EQ(b.samples_taken(), limits.samples);
  EXPECT_EQ(b.summary().median_ns, 1'000'000);
  // Without winsorizing the spread would be 50 ms; the 95th percentile of
  // 49 × 1 ms and one 51 ms sample is 1 ms.
  EXPECT_EQ(b.summary().spread_ns, 0);
}

TEST(BencherMeasure, StandingClockStillEnds) {
  FakeClock clock;
  BenchLimits limits;
  // With time standing still no batch ever reaches the sample target, so only this cap stops the
  // batch from growing; a small one keeps the test quick.
  limits.max_batch_iterations = 1'000;
  Bencher b(BenchMode::Measure, clock.reader(), limits);
  // A nonzero byte count with a median of 0 checks that throughput comes out as 0 instead of
  // dividing by zero.
  b.bytes = 64;
  std::uint64_t calls = 0;
  b.iter([&] { return ++calls; });
  EXPECT_GT(calls, 0U);
  EXPECT_EQ(b.samples_taken(), limits.samples);
  EXPECT_EQ(b.summary().median_ns, 0);
  EXPECT_EQ(b.summary().spread_ns, 0);
  EXPECT_EQ(b.summary().mb_per_second, 0);
}

TEST(BencherMeasure, RealClockGivesAPlausibleSummary) {
  BenchLimits limits;
  limits.samples = 5;
  limits.warmup_ns = 0;
  Bencher b(BenchMode::Measure, Bencher::Clock{}, limits);
  std::uint64_t x = 1;
  // Each value depends on the one before and is returned, which makes the work harder to optimize
  // away. Unsigned overflow wraps, so it is well defined.
  b.iter([&] { return x = x * 6364136223846793005U + 1442695040888963407U; });
  EXPECT_EQ(b.samples_taken(), 5U);
  EXPECT_TRUE(std::isfinite(b.summary().median_ns));
  EXPECT_GE(b.summary().spread_ns, 0);
  EXPECT_EQ(b.summary().mb_per_second, 0);
}

// Lives outside the tests because counts_its_body receives nothing but the Bencher. It carries
// over between tests, so each one that reads it sets it to 0 first.
int once_calls = 0;

void counts_its_body(Bencher& b) {
  b.iter([] { return ++once_calls; });
}

// Sets bytes without calling iter, so a throughput computed from no samples would show up.
void never_iterates(Bencher& b) { b.bytes = 100; }

TEST(BencherRunOnce, BodyRunsExactlyOnce) {
  once_calls = 0;
  run_benchmark_once(counts_its_body);
  EXPECT_EQ(once_calls, 1);

  FakeClock clock;
  Bencher b(BenchMode::RunOnce, clock.reader());
  b.bytes = 10;
  int calls = 0;
  b.iter([&] {
    // Time passes and bytes is set, yet the summary must stay at zero: this mode runs the body
    // without recording it.
    clock.now += 5;
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b.samples_taken(), 0U);
  EXPECT_EQ(b.summary().median_ns, 0);
  EXPECT_EQ(b.summary().mb_per_second, 0);
}

TEST(RunBenchmark, MeasuresTheBody) {
  once_calls = 0;
  const BenchSummary s = run_benchmark(counts_its_body);
  EXPECT_GT(once_calls, 50);
  EXPECT_TRUE(std::isfinite(s.median_ns));
  EXPECT_GE(s.median_ns, 0);
}

TEST(RunBenchmark, WithoutIterOrEntryAllZeros) {
  for (const BenchEntry entry : {BenchEntry{never_iterates}, BenchEntry{nullptr}}) {
    const BenchSummary s = run_benchmark(entry);
    EXPECT_EQ(s.median_ns, 0);
    EXPECT_EQ(s.spread_ns, 0);
    EXPECT_EQ(s.mb_per_second, 0);
    run_benchmark_once(entry);  // does nothing, does not crash
  }
}

void panics_in_its_body(Bencher& b) {
  b.iter([]() -> int { platform::panic("body broke", {"quelt/harness/run/tests/bencher_test", 1, 1}); });
}

TEST(RunBenchmark, PanicInBodyPropagates) {
  const platform::CaptureScope quiet(std::make_shared<platform::CaptureBuffer>());
  for (const bool once : {false, true}) {
    try {
      if (once) {
        run_benchmark_once(panics_in_its_body);
      } else {
        (void)run_benchmark(panics_in_its_body);
      }
      // Reached only when neither call threw. A different exception type would pass the handler
      // below and fail the test as well.
      ADD_FAILURE() << "no panic, once = " << once;
    } catch (const platform::Panic& panic) {
      EXPECT_EQ(panic.message(), "body broke") << once;
    }
  }
}

}  // namespace
}  // namespace quelt::harness
