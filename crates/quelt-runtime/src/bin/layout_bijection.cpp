/*
 * Words the count mismatch and does the set's out-of-line work: the constructor sizes the bitmap,
 * and finish() leaves the gathered keys ascending and unique, as the merge in all_of() needs.
 */
#include "crates/quelt-runtime/src/bin/layout_bijection.hpp"

#include <array>

namespace quelt_gemm_e2e {

std::string equality_message(std::size_t left, std::size_t right) {
  return "assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

CoordinateSet::CoordinateSet(std::uint16_t rows, std::uint16_t columns) {
  const std::size_t cells = std::size_t{rows} * columns;
  // Past the limit both bounds stay 0, so insert() sends each coordinate to outside_.
  if (cells <= max_grid_cells) {
    rows_ = rows;
    columns_ = columns;
    cells_.assign((cells + 63) / 64, 0);
  }
}

void CoordinateSet::finish() {
  // Least-significant-digit radix sort on bytes; a byte on which all keys
  // agree needs no pass (small grids use only the low byte of row and
  // column).
  std::uint32_t all_ones = ~std::uint32_t{0};
  std::uint32_t any_ones = 0;
  for (const std::uint32_t key : outside_) {
    all_ones &= key;
    any_ones |= key;
  }
  const std::uint32_t varying = all_ones ^ any_ones;
  scratch_.resize(outside_.size());
  for (unsigned shift = 0; shift < 32; shift += 8) {
    if (((varying >> shift) & 0xFFU) == 0) {
      continue;
    }
    std::array<std::size_t, 257> start{};
    for (const std::uint32_t key : outside_) {
      ++start[((key >> shift) & 0xFFU) + 1];
    }
    // Prefix sums turn counts into first slots: counts 2, 0, 3 for bytes 0, 1, 2 give starts 0, 2,
    // 2.
    for (std::size_t i = 1; i < start.size(); ++i) {
      start[i] += start[i - 1];
    }
    // Reading in the previous pass's order keeps keys with equal bytes in that order.
    for (const std::uint32_t key : outside_) {
      scratch_[start[(key >> shift) & 0xFFU]++] = key;
    }
    outside_.swap(scratch_);
  }
  // std::unique drops only neighbouring repeats, so the sort comes first.
  outside_.erase(std::unique(outside_.begin(), outside_.end()), outside_.end());
  scratch_ = {};
}

}  // namespace quelt_gemm_e2e
