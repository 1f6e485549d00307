// The object a benchmark function receives. The function prepares its data,
// optionally sets `bytes`, and hands the body to time to `iter`:
//
//   void sums_a_kilobyte(quelt::harness::Bencher& b) {
//     const std::vector<std::uint8_t> data(1024, 7);
//     b.bytes = data.size();
//     b.iter([&] { return std::accumulate(data.begin(), data.end(), 0U); });
//   }
//
// In measure mode `iter` times the body (see Bencher::iter for the
// procedure); in run-once mode, used when a benchmark runs as a test, it runs
// the body exactly once and measures nothing. A panic raised by the body
// leaves `iter` (and run_benchmark / run_benchmark_once) unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "quelt/harness/run/events.hpp"
#include "quelt/harness/authoring/test_descriptor.hpp"

namespace quelt {
class Bencher;
}  // namespace quelt

namespace quelt::harness {

// Makes the compiler treat `value` as read (and all memory as possibly
// written), so a computation whose result is passed here is not removed.
// Costs no instruction.
template <class T>
inline void do_not_optimize(const T& value) noexcept {
  __asm__ __volatile__("" : : "r"(std::addressof(value)) : "memory");
}

enum class BenchMode : std::uint8_t {
  Measure,  // time the body and keep a summary
  RunOnce,  // run the body once, measure nothing
};

// The constants of one measurement, in nanoseconds of the bencher's clock.
struct BenchLimits {
  std::uint64_t sample_target_ns = 1'000'000;  // a sample lasts about this long
  std::uint64_t warmup_ns = 10'000'000;        // least time before the first sample
  std::uint64_t budget_ns = 2'000'000'000;     // no new batch starts that would end past this
  std::size_t samples = 50;                    // samples wanted
  double winsorize_percent = 5.0;              // samples clamped to [5th, 95th] percentile
  // The largest number of iterations in one batch, so that a body the clock
  // cannot resolve still ends.
  std::uint64_t max_batch_iterations = std::uint64_t{1} << 26;
};

// The summary of ns/iter samples: the median (mean of the two middle values
// of an even count), spread = maximum − minimum, the sum of the samples, and MB/s =
// bytes × 1e9 / median / 1e6, truncated to an integer (saturating), 0 when
// `bytes` or the median is 0 or less. Samples that are not finite numbers
// are left out; no samples give all zeros.
BenchSummary summarize(std::span<const double> ns_per_iter, std::uint64_t bytes);

// Clamps every sample below the `percent` percentile up to it and every
// sample above the (100 − `percent`) percentile down to it. Percentiles are
// interpolated linearly between neighbouring ranks; `percent` is taken
// within [0, 50] (not a number counts as 0). Samples that are not finite
// numbers take no part in the percentiles and are left as they are.
void winsorize(std::span<double> samples, double percent);

class Bencher {
 public:
  // Reads a monotonic clock in nanoseconds.
  using Clock = std::function<std::uint64_t()>;

  // Uses std::chrono::steady_clock and the default limits.
  explicit Bencher(BenchMode mode = BenchMode::Measure);
  // For tests: another clock (an empty one means steady_clock) and limits.
  Bencher(BenchMode mode, Clock clock, BenchLimits limits = {});

  // Bytes one iteration of the body processes; 0 means no throughput.
  std::uint64_t bytes = 0;

  // Runs `body` (callable without arguments; its result, if any, goes
  // through do_not_optimize).
  //
  // Run-once mode: the body runs exactly once.
  //
  // Measure mode, where every batch of n iterations is timed as a whole:
  //   1. Calibration, which also warms up: n = 1, 2, 4, ... until a batch
  //      lasts at least sample_target_ns (or n reaches
  //      max_batch_iterations, or doubling n would overrun the budget).
  //   2. Warm-up: further batches of n, untimed for the summary, until
  //      warmup_ns have passed since the start (at most 100 batches).
  //   3. Samples: up to `samples` batches of n, each giving one ns/iter
  //      value. Before each batch the previous batch's duration is taken as
  //      its estimate; the batch is skipped, and sampling ends, when it would
  //      end past budget_ns since the start.
  //   4. When no sample was taken (a body slower than the budget), the last
  //      batch run is the single sample.
  //   5. The samples are winsorized at winsorize_percent and summarized.
  // Each call measures afresh and replaces the previous summary.
  template <class F>
  void iter(F&& body) {
    using Body = std::remove_reference_t<F>;
    struct Target {
      Body& body;
    };
    Target target{body};
    const auto run_batch = [](void* context, std::uint64_t count) {
      Body& b = static_cast<Target*>(context)->body;
      for (std::uint64_t i = 0; i < count; ++i) {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
          std::invoke(b);
        } else {
          do_not_optimize(std::invoke(b));
        }
      }
    };
    run(+run_batch, &target);
  }

  [[nodiscard]] BenchMode mode() const noexcept { return mode_; }
  // The last measurement; all zeros when iter was never called (or in
  // run-once mode).
  [[nodiscard]] const BenchSummary& summary() const noexcept { return summary_; }
  // Samples behind the summary (0 when nothing was measured).
  [[nodiscard]] std::size_t samples_taken() const noexcept { return samples_taken_; }

 private:
  friend class quelt::Bencher;  // the view a registered benchmark's body receives
  using BatchFunction = void (*)(void* context, std::uint64_t count);
  void run(BatchFunction run_batch, void* context);
  void measure(BatchFunction run_batch, void* context);

  BenchMode mode_;
  Clock clock_;
  BenchLimits limits_;
  BenchSummary summary_;
  std::size_t samples_taken_ = 0;
};

// Measures one benchmark function with the steady clock. A function that
// never calls iter (or a null entry) gives all zeros. Panics propagate.
BenchSummary run_benchmark(BenchEntry entry);

// Runs a benchmark function as a test: its body runs once. A null entry does
// nothing. Panics propagate.
void run_benchmark_once(BenchEntry entry);

}  // namespace quelt::harness
