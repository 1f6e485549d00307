/*
 * Each body seeds its xorshift chain from one shared atomic sum, then adds the final state back.
 */
#include "quelt/harness/benchmarks/execution/cpu_work.hpp"

#include <atomic>

namespace bench::cpu {
namespace {

std::atomic<std::uint64_t> sink{0};

}  // namespace

std::uint64_t cpu_work(std::uint64_t seed, std::uint64_t iterations) noexcept {
  // A zero state would stay zero through every step; the sink's initial 0 becomes 1 here.
  std::uint64_t state = seed | 1U;
  for (std::uint64_t i = 0; i < iterations; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    state *= 0x2545F4914F6CDD1DULL;
  }
  return state;
}

void one_millisecond_of_work() {
  // Relaxed order is enough: the sum guards no other data, and bodies may share a seed.
  sink.fetch_add(cpu_work(sink.load(std::memory_order_relaxed), iterations_per_millisecond),
                 std::memory_order_relaxed);
}

}  // namespace bench::cpu
