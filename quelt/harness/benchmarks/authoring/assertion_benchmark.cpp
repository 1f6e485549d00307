// A passing QUELT_ASSERT_EQ, and a passing QUELT_EXPECT_EQ (which would let
// the test go on), in a hot loop beside the plain `if` they stand for: 28,672 checks per iteration (as many as the self-test makes), each
// comparing a position rebuilt from its row and column with the position.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "quelt/platform/panic.hpp"
#include "quelt/test.hpp"

namespace {

constexpr std::uint32_t checks = 28'672;
constexpr std::uint32_t columns = 112;

void plain_if(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t position = 0; position < checks; ++position) {
      std::uint32_t value = position;
      benchmark::DoNotOptimize(value);
      const std::uint32_t rebuilt = value / columns * columns + value % columns;
      if (rebuilt != position) [[unlikely]] {
        quelt::platform::panic("position mismatch", {"bench", 1, 1});
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * checks);
}
BENCHMARK(plain_if);

void quelt_assert_eq(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t position = 0; position < checks; ++position) {
      std::uint32_t value = position;
      benchmark::DoNotOptimize(value);
      const std::uint32_t rebuilt = value / columns * columns + value % columns;
      QUELT_ASSERT_EQ(rebuilt, position);
    }
  }
  state.SetItemsProcessed(state.iterations() * checks);
}
BENCHMARK(quelt_assert_eq);

void quelt_expect_eq(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t position = 0; position < checks; ++position) {
      std::uint32_t value = position;
      benchmark::DoNotOptimize(value);
      const std::uint32_t rebuilt = value / columns * columns + value % columns;
      QUELT_EXPECT_EQ(rebuilt, position);
    }
  }
  state.SetItemsProcessed(state.iterations() * checks);
}
BENCHMARK(quelt_expect_eq);

void quelt_assert_eq_with_message(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t position = 0; position < checks; ++position) {
      std::uint32_t value = position;
      benchmark::DoNotOptimize(value);
      const std::uint32_t rebuilt = value / columns * columns + value % columns;
      QUELT_ASSERT_EQ(rebuilt, position, "at position {}", position);
    }
  }
  state.SetItemsProcessed(state.iterations() * checks);
}
BENCHMARK(quelt_assert_eq_with_message);

}  // namespace

BENCHMARK_MAIN();
