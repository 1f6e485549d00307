// The body of the self-test tests::amp_block_layouts_are_bijections, with its
// mapping and its shape table as parameters, so that the failure paths can be
// driven by substitutes while the shipped test uses block_coordinates and the
// six Amp shapes.
//
// For each shape in order: map every position 0 .. rows*columns-1, gather the
// coordinates into an ordered set, and assert that the set has rows*columns
// members (no two positions share a coordinate) and that every member lies in
// the grid (no coordinate outside it). The first failing check panics; later
// shapes are not visited.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crates/quelt-runtime/src/blocked_data.hpp"
#include "quelt/platform/checked_arithmetic.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/source_position.hpp"

namespace quelt_gemm_e2e {

using quelt_runtime::blocked_data::BlockCoordinate;
using quelt_runtime::blocked_data::BlockLayout;

struct Shape {
  BlockLayout layout;
  std::uint16_t rows;
  std::uint16_t columns;
};

// One shape per layout, in the order the self-test visits them.
inline constexpr std::array<Shape, 6> amp_shapes{{
    {BlockLayout::AmpA8, 128, 32},
    {BlockLayout::AmpA16, 128, 32},
    {BlockLayout::AmpB8x16, 32, 64},
    {BlockLayout::AmpB16x16, 32, 64},
    {BlockLayout::AmpC16, 128, 64},
    {BlockLayout::AmpC16F16, 128, 64},
}};

inline constexpr std::string_view self_test_source = "crates/quelt-runtime/src/bin/quelt-gemm-e2e";

// The self-test's checks and the positions their panics name.
namespace check {
inline constexpr quelt::platform::SourcePosition shape_size{self_test_source, 496, 35};
inline constexpr quelt::platform::SourcePosition distinct_count_size{self_test_source, 499, 43};
inline constexpr quelt::platform::SourcePosition distinct_count{self_test_source, 499, 13};
inline constexpr quelt::platform::SourcePosition inside_grid{self_test_source, 500, 13};
}  // namespace check

inline constexpr std::string_view inside_grid_message =
    "assertion failed: coordinates.iter().all(|&(row, column)| { row < rows && column < columns })";

// "assertion `left == right` failed\n  left: {left}\n right: {right}"
std::string equality_message(std::size_t left, std::size_t right);

// An ordered set of block coordinates with the semantics of a tree set
// (inserting a present coordinate changes nothing; iteration by row, then
// column). Members inside the grid given at construction, where a bijection
// puts every one, are marked in a bitmap of the grid's cells as they come;
// the others are gathered in a flat sequence that finish() orders once, with
// a radix sort, and de-duplicates. Iteration merges the two in order.
class CoordinateSet {
 public:
  // A grid of more than max_grid_cells cells gets no bitmap: all its
  // members are gathered in the sequence.
  static constexpr std::size_t max_grid_cells = std::size_t{1} << 20;

  CoordinateSet(std::uint16_t rows, std::uint16_t columns);

  void insert(BlockCoordinate c) {
    if (c.row < rows_ && c.column < columns_) {
      const std::size_t cell = std::size_t{c.row} * columns_ + c.column;
      std::uint64_t& word = cells_[cell / 64];
      const std::uint64_t bit = std::uint64_t{1} << (cell % 64);
      inside_ += (word & bit) == 0 ? 1U : 0U;
      word |= bit;
    } else {
      outside_.push_back((std::uint32_t{c.row} << 16U) | std::uint32_t{c.column});
    }
  }

  // Orders the coordinates gathered outside the grid and drops repeats;
  // call once, after the last insert and before size() or the iteration.
  void finish();

  [[nodiscard]] std::size_t size() const noexcept { return inside_ + outside_.size(); }

  // Whether no member lies outside the grid given at construction (known
  // without visiting them; false for a grid without a bitmap that has members).
  [[nodiscard]] bool all_in_grid() const noexcept { return outside_.empty(); }

  // Calls `visit(coordinate)` in set order until it returns false; returns
  // whether every member was visited.
  template <class Visit>
  bool all_of(Visit&& visit) const {
    const auto visit_key = [&](std::uint32_t key) {
      return visit(BlockCoordinate{static_cast<std::uint16_t>(key >> 16U),
                                   static_cast<std::uint16_t>(key & 0xFFFFU)});
    };
    std::size_t next_outside = 0;
    std::uint32_t row = 0;
    std::size_t row_start = 0;  // the first cell of `row`
    for (std::size_t w = 0; w < cells_.size(); ++w) {
      for (std::uint64_t word = cells_[w]; word != 0; word &= word - 1) {
        const std::size_t cell = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
        while (cell >= row_start + columns_) {
          ++row;
          row_start += columns_;
        }
        const std::uint32_t key = (row << 16U) | static_cast<std::uint32_t>(cell - row_start);
        while (next_outside < outside_.size() && outside_[next_outside] < key) {
          if (!visit_key(outside_[next_outside++])) {
            return false;
          }
        }
        if (!visit_key(key)) {
          return false;
        }
      }
    }
    for (; next_outside < outside_.size(); ++next_outside) {
      if (!visit_key(outside_[next_outside])) {
        return false;
      }
    }
    return true;
  }

 private:
  std::uint16_t rows_ = 0;
  std::uint16_t columns_ = 0;
  std::vector<std::uint64_t> cells_;  // a bit per cell of the grid, row by row
  std::size_t inside_ = 0;            // the bits set
  std::vector<std::uint32_t> outside_;
  std::vector<std::uint32_t> scratch_;
};

template <class Mapping>
void check_layout_bijections(std::span<const Shape> shapes, Mapping&& mapping) {
  using quelt::platform::checked_mul;
  for (const Shape& shape : shapes) {
    const std::uint16_t rows = shape.rows;
    const std::uint16_t columns = shape.columns;
    const std::uint16_t n = checked_mul(rows, columns, check::shape_size);
    CoordinateSet coordinates(rows, columns);
    for (std::uint16_t linear = 0; linear < n; ++linear) {
      coordinates.insert(mapping(shape.layout, rows, columns, linear));
    }
    coordinates.finish();
    const std::size_t cells =
        checked_mul(std::size_t{rows}, std::size_t{columns}, check::distinct_count_size);
    if (coordinates.size() != cells) {
      quelt::platform::panic(equality_message(coordinates.size(), cells), check::distinct_count);
    }
    // The set's grid is this one, so every member lies in it when none was
    // gathered outside; otherwise each member is looked at.
    const bool inside = coordinates.all_in_grid() || coordinates.all_of([&](BlockCoordinate c) {
      return c.row < rows && c.column < columns;
    });
    if (!inside) {
      quelt::platform::panic(std::string(inside_grid_message), check::inside_grid);
    }
  }
}

}  // namespace quelt_gemm_e2e
