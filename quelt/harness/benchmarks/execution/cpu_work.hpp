// The body of the CPU-bound tests of the execution benchmark: the same work
// for the harness's fixture and for GoogleTest's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench::cpu {

// How many CPU-bound tests each executable registers.
inline constexpr std::size_t test_count = 1'000;

// Iterations of cpu_work that take about 1 ms of CPU time on the 2.1 GHz
// cores the figures in BENCHMARKS.md were taken on. The work is counted, not
// timed, so every run does exactly the same.
inline constexpr std::uint64_t iterations_per_millisecond = 335'000;

// A chain of dependent multiply-xorshift steps started from `seed`; returns
// the final state so that the work cannot be dropped.
std::uint64_t cpu_work(std::uint64_t seed, std::uint64_t iterations) noexcept;

// One test's body: about 1 ms of work whose result is kept where the
// optimiser cannot discard it.
void one_millisecond_of_work();

}  // namespace bench::cpu
