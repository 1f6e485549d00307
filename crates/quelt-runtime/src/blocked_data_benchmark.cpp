// Cost of the Amp block-layout mapping and of the self-test built on it.
//
//   BM_BlockCoordinates/<layout>  one block_coordinates call; each iteration
//                                 takes the next position of the layout's
//                                 Amp shape, so no two consecutive calls are
//                                 alike and nothing folds away.
//   BM_AmpShapeMappings           the 28,672 calls the self-test makes (every
//                                 position of the six Amp shapes), results
//                                 consumed and nothing else.
//   BM_LayoutBijectionSelfTest    the whole self-test body: the same calls,
//                                 gathering, ordering and both checks.
//
// The self-test should cost at most four times the bare mappings; compare
// the last two. Figures and the command that produced them: BENCHMARKS.md.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "crates/quelt-runtime/src/bin/layout_bijection.hpp"
#include "crates/quelt-runtime/src/blocked_data.hpp"

namespace {

using quelt_gemm_e2e::amp_shapes;
using quelt_gemm_e2e::Shape;
using quelt_runtime::blocked_data::block_coordinates;
using quelt_runtime::blocked_data::BlockCoordinate;

std::size_t cells_of(const Shape& shape) { return std::size_t{shape.rows} * shape.columns; }

std::size_t amp_positions() {
  std::size_t total = 0;
  for (const Shape& shape : amp_shapes) {
    total += cells_of(shape);
  }
  return total;
}

void BM_BlockCoordinates(benchmark::State& state, const Shape& shape) {
  const auto cells = static_cast<std::uint16_t>(cells_of(shape));
  std::uint16_t linear = 0;
  for (auto _ : state) {
    BlockCoordinate c = block_coordinates(shape.layout, shape.rows, shape.columns, linear);
    benchmark::DoNotOptimize(c);
    linear = static_cast<std::uint16_t>(linear + 1 == cells ? 0 : linear + 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// One benchmark per layout, on the layout's Amp shape.
void register_per_layout() {
  static constexpr const char* kNames[] = {"AmpA8",     "AmpA16", "AmpB8x16",
                                           "AmpB16x16", "AmpC16", "AmpC16F16"};
  static_assert(std::size(kNames) == amp_shapes.size());
  for (std::size_t i = 0; i < amp_shapes.size(); ++i) {
    benchmark::RegisterBenchmark((std::string("BM_BlockCoordinates/") + kNames[i]).c_str(),
                                 BM_BlockCoordinates, amp_shapes.at(i));
  }
}

void BM_AmpShapeMappings(benchmark::State& state) {
  for (auto _ : state) {
    for (const Shape& shape : amp_shapes) {
      const auto cells = static_cast<std::uint16_t>(cells_of(shape));
      for (std::uint16_t linear = 0; linear < cells; ++linear) {
        BlockCoordinate c = block_coordinates(shape.layout, shape.rows, shape.columns, linear);
        benchmark::DoNotOptimize(c);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(amp_positions()));
}
BENCHMARK(BM_AmpShapeMappings)->Unit(benchmark::kMicrosecond);

void BM_LayoutBijectionSelfTest(benchmark::State& state) {
  for (auto _ : state) {
    quelt_gemm_e2e::check_layout_bijections(amp_shapes, block_coordinates);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(amp_positions()));
}
BENCHMARK(BM_LayoutBijectionSelfTest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  register_per_layout();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
