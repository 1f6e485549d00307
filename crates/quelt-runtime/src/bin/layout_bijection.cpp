#include "crates/quelt-runtime/src/bin/layout_bijection.hpp"

#include <array>

namespace quelt_gemm_e2e {

std::string equality_message(std::size_t left, std::size_t right) {
  return "assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

void CoordinateSet::finish() {
  // Least-significant-digit radix sort on bytes; a byte on which all keys
  // agree needs no pass (small grids use only the low byte of row and
  // column).
  std::uint32_t all_ones = ~std::uint32_t{0};
  std::uint32_t any_ones = 0;
  for (const std::uint32_t key : keys_) {
    all_ones &= key;
    any_ones |= key;
  }
  const std::uint32_t varying = all_ones ^ any_ones;
  scratch_.resize(keys_.size());
  for (unsigned shift = 0; shift < 32; shift += 8) {
    if (((varying >> shift) & 0xFFU) == 0) {
      continue;
    }
    std::array<std::size_t, 257> start{};
    for (const std::uint32_t key : keys_) {
      ++start[((key >> shift) & 0xFFU) + 1];
    }
    for (std::size_t i = 1; i < start.size(); ++i) {
      start[i] += start[i - 1];
    }
    for (const std::uint32_t key : keys_) {
      scratch_[start[(key >> shift) & 0xFFU]++] = key;
    }
    keys_.swap(scratch_);
  }
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  scratch_ = {};
}

}  // namespace quelt_gemm_e2e
