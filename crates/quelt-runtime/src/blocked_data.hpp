// The Amp block layouts: the element orders in which the left operand (A),
// the right operand (B) and the result (C) of a matrix product lie in blocked
// buffers, and the mapping from a linear position in such a buffer to the
// element's (row, column) in the logical matrix.
//
// All arithmetic is on unsigned 16-bit values and every step is guarded: an
// overflow or a zero divisor raises a panic naming the fault and the step's
// position in "crates/quelt-runtime/src/blocked_data".
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace quelt_runtime::blocked_data {

enum class BlockLayout : std::uint8_t {
  AmpA8 = 0,      // A panels 8 columns wide, all rows, row by row
  AmpA16 = 1,     // A panels 16 columns wide
  AmpB8x16 = 2,   // B tiles of 8 rows by 16 columns, 16 load channels each
  AmpB16x16 = 3,  // B tiles of 16 rows by 16 columns
  AmpC16 = 4,     // C panels 16 columns wide, pair-interleaved rows
  AmpC16F16 = 5,  // maps exactly as AmpC16
};

// A block coordinate: row first, ordered by row and then by column.
struct BlockCoordinate {
  std::uint16_t row = 0;
  std::uint16_t column = 0;

  friend constexpr auto operator<=>(const BlockCoordinate&, const BlockCoordinate&) = default;
};

// The source file that the mapping's guard positions name.
inline constexpr std::string_view blocked_data_source = "crates/quelt-runtime/src/blocked_data";

// The (row, column) of the element at position `linear` of a buffer in
// `layout` that holds a matrix of `rows` rows. `_columns` is accepted and
// never read. Positions at or past rows * columns are not rejected: they map
// to columns at or beyond the grid's right edge.
//
// Pure: no state, no allocation, callable from any thread. Panics (see
// quelt::platform::panic) when a guard trips; over all inputs that happens
// only for a `rows` the layout cannot hold (0, too few for one B tile, or so
// many that one panel has more than 65535 elements).
BlockCoordinate block_coordinates(BlockLayout layout, std::uint16_t rows, std::uint16_t _columns,
                                  std::uint16_t linear);

}  // namespace quelt_runtime::blocked_data
