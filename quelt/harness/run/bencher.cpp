/*
 * Times a benchmark body in batches and reduces the times to a summary in nanoseconds per
 * iteration. In measure mode one pass sets the batch size by doubling, warms up, collects samples,
 * then hands them to winsorize and summarize in that order. All timing goes through the bencher's
 * clock, and the duration of the latest batch is the forecast that decides whether another still
 * fits the budget. The arithmetic helpers saturate or fall back to 0 rather than wrap, so an odd
 * clock or an extreme value cannot turn into a huge duration.
 */
#include "quelt/harness/run/bencher.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace quelt::harness {
namespace {

// Warm-up batches are bounded in number too, so a clock that stands still
// cannot keep the warm-up going.
constexpr int max_warmup_batches = 100;

// A negative count becomes 0, since the cast to unsigned would turn it into a huge time.
std::uint64_t steady_now() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Time from `from` to `to`; a clock that went backwards gives 0.
std::uint64_t elapsed(std::uint64_t from, std::uint64_t to) noexcept {
  return to > from ? to - from : 0;
}

// Saturates instead of wrapping. It serves batch sizes as well as time forecasts, and a wrapped
// forecast would look short enough to fit the budget.
std::uint64_t doubled(std::uint64_t n) noexcept {
  return n > std::numeric_limits<std::uint64_t>::max() / 2
             ? std::numeric_limits<std::uint64_t>::max()
             : 2 * n;
}

// NaN has to go before the sort, because it breaks the strict ordering that std::sort requires.
std::vector<double> sorted_finite(std::span<const double> values) {
  std::vector<double> sorted;
  sorted.reserve(values.size());
  for (const double v : values) {
    if (std::isfinite(v)) {
      sorted.push_back(v);
    }
  }
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// The `percent` percentile of non-empty sorted values, interpolated linearly.
double percentile(const std::vector<double>& sorted, double percent) {
  if (sorted.size() == 1) {
    return sorted.front();
  }
  // The rank is a fractional index: for 10, 20, 30, 40, 50 and 5 percent it is 0.05 × 4 = 0.2,
  // which gives 10 + 0.2 × 10 = 12.
  const double rank = percent / 100.0 * static_cast<double>(sorted.size() - 1);
  const double lower_rank = std::floor(rank);
  const auto lower = static_cast<std::size_t>(lower_rank);
  if (lower + 1 >= sorted.size()) {
    return sorted.back();
  }
  const double fraction = rank - lower_rank;
  return sorted[lower] + fraction * (sorted[lower + 1] - sorted[lower]);
}

std::uint64_t megabytes_per_second(std::uint64_t bytes, double median_ns) {
  // The negated comparison also catches a NaN median, which `median_ns <= 0` would let through.
  if (bytes == 0 || !(median_ns > 0)) {
    return 0;
  }
  // bytes × 1e9 / median / 1e6
  const double rate = static_cast<double>(bytes) * 1000.0 / median_ns;
  constexpr double limit = 18446744073709551616.0;  // 2^64
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such rates, infinity
  // included, saturate first. As a normal case, 1024 bytes at 512 ns give 2000.
  if (!(rate < limit)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

BenchSummary summarize(std::span<const double> ns_per_iter, std::uint64_t bytes) {
  const std::vector<double> sorted = sorted_finite(ns_per_iter);
  if (sorted.empty()) {
    return {};
  }
  const std::size_t middle = sorted.size() / 2;
  BenchSummary summary;
  // Each middle value is halved before the addition, so two very large ones cannot overflow to
  // infinity.
  summary.median_ns =
      sorted.size() % 2 == 1 ? sorted[middle] : sorted[middle - 1] / 2 + sorted[middle] / 2;
  summary.spread_ns = sorted.back() - sorted.front();
  summary.mb_per_second = megabytes_per_second(bytes, summary.median_ns);
  for (const double sample : sorted) {
    summary.sum_ns += sample;
  }
  return summary;
}

void winsorize(std::span<double> samples, double percent) {
  const std::vector<double> sorted = sorted_finite(samples);
  if (sorted.empty()) {
    return;
  }
  // The upper bound of 50 keeps low from exceeding high, which std::clamp below requires.
  const double p = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 50.0);
  const double low = percentile(sorted, p);
  const double high = percentile(sorted, 100.0 - p);
  for (double& sample : samples) {
    if (std::isfinite(sample)) {
      sample = std::clamp(sample, low, high);
    }
  }
}

Bencher::Bencher(BenchMode mode) : Bencher(mode, Clock{}) {}

Bencher::Bencher(BenchMode mode, Clock clock, BenchLimits limits)
    : mode_(mode), clock_(clock ? std::move(clock) : Clock(steady_now)), limits_(limits) {}

void Bencher::run(BatchFunction run_batch, void* context) {
  if (mode_ == BenchMode::RunOnce) {
    run_batch(context, 1);
    return;
  }
  measure(run_batch, context);
}

void Bencher::measure(BatchFunction run_batch, void* context) {
  summary_ = {};
  samples_taken_ = 0;

  const std::uint64_t start = clock_();
  const auto time_batch = [&](std::uint64_t count) {
    const std::uint64_t before = clock_();
    run_batch(context, count);
    return elapsed(before, clock_());
  };
  // Whether a batch lasting `estimate` would still end within the budget.
  const auto fits_budget = [&](std::uint64_t estimate) {
    const std::uint64_t spent = elapsed(start, clock_());
    // The first comparison guards the unsigned subtraction against wrapping. With a budget of 2000
    // and 1500 spent, an estimate of 400 fits and one of 600 does not.
    return spent < limits_.budget_ns && limits_.budget_ns - spent >= estimate;
  };

  // Calibration: find the batch size n whose batch lasts a sample's time.
  // A cap of 0 still allows batches of one iteration.
  std::uint64_t count = 1;
  std::uint64_t last = time_batch(count);
  // Doubling the count is expected to double the time, hence the doubled forecast. At a steady 100
  // ns per iteration and a 1 ms target, 8192 iterations take 0.82 ms, so the search ends at 16384.
  while (last < limits_.sample_target_ns && count < limits_.max_batch_iterations &&
         fits_budget(doubled(last))) {
    count = std::min(doubled(count), limits_.max_batch_iterations);
    last = time_batch(count);
  }

  for (int batch = 0; batch < max_warmup_batches && elapsed(start, clock_()) < limits_.warmup_ns &&
                      fits_budget(last);
       ++batch) {
    last = time_batch(count);
  }

  std::vector<double> ns_per_iter;
  ns_per_iter.reserve(limits_.samples);
  while (ns_per_iter.size() < limits_.samples && fits_budget(last)) {
    last = time_batch(count);
    ns_per_iter.push_back(static_cast<double>(last) / static_cast<double>(count));
  }
  // `last` and `count` still describe the same batch here, from calibration or warm-up, so their
  // quotient is a valid sample. This also covers a limit of 0 samples.
  if (ns_per_iter.empty()) {
    ns_per_iter.push_back(static_cast<double>(last) / static_cast<double>(count));
  }

  // Clamping comes first, so the median, spread and sum all describe the clamped samples.
  winsorize(ns_per_iter, limits_.winsorize_percent);
  summary_ = summarize(ns_per_iter, bytes);
  samples_taken_ = ns_per_iter.size();
}

BenchSummary run_benchmark(BenchEntry entry) {
  Bencher bencher(BenchMode::Measure);
  if (entry != nullptr) {
    entry(bencher);
  }
  return bencher.summary();
}

void run_benchmark_once(BenchEntry entry) {
  Bencher bencher(BenchMode::RunOnce);
  if (entry != nullptr) {
    entry(bencher);
  }
}

}  // namespace quelt::harness
