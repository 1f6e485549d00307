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
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crates/quelt-runtime/src/blocked_data.hpp"
#include "platform/checked_arithmetic.hpp"
#include "platform/panic.hpp"
#include "platform/source_position.hpp"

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
// column), held as a sorted, de-duplicated flat sequence. Coordinates are
// gathered first and ordered once by finish(), which a radix sort makes
// linear in their number.
class CoordinateSet {
 public:
  explicit CoordinateSet(std::size_t expected) { keys_.reserve(expected); }

  void insert(BlockCoordinate c) {
    keys_.push_back((std::uint32_t{c.row} << 16U) | std::uint32_t{c.column});
  }

  // Orders the gathered coordinates and drops repeats; call once, after the
  // last insert and before size() or the iteration.
  void finish();

  [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }

  // Calls `visit(coordinate)` in set order until it returns false; returns
  // whether every member was visited.
  template <class Visit>
  bool all_of(Visit&& visit) const {
    return std::all_of(keys_.begin(), keys_.end(), [&](std::uint32_t key) {
      return visit(BlockCoordinate{static_cast<std::uint16_t>(key >> 16U),
                                   static_cast<std::uint16_t>(key & 0xFFFFU)});
    });
  }

 private:
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> scratch_;
};

template <class Mapping>
void check_layout_bijections(std::span<const Shape> shapes, Mapping&& mapping) {
  using quelt::platform::checked_mul;
  for (const Shape& shape : shapes) {
    const std::uint16_t rows = shape.rows;
    const std::uint16_t columns = shape.columns;
    const std::uint16_t n = checked_mul(rows, columns, check::shape_size);
    CoordinateSet coordinates(n);
    for (std::uint16_t linear = 0; linear < n; ++linear) {
      coordinates.insert(mapping(shape.layout, rows, columns, linear));
    }
    coordinates.finish();
    const std::size_t cells =
        checked_mul(std::size_t{rows}, std::size_t{columns}, check::distinct_count_size);
    if (coordinates.size() != cells) {
      quelt::platform::panic(equality_message(coordinates.size(), cells), check::distinct_count);
    }
    const bool inside =
        coordinates.all_of([&](BlockCoordinate c) { return c.row < rows && c.column < columns; });
    if (!inside) {
      quelt::platform::panic(std::string(inside_grid_message), check::inside_grid);
    }
  }
}

}  // namespace quelt_gemm_e2e
