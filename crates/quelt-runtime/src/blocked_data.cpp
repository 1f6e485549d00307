/*
 * Turns a linear position in a blocked buffer into a logical row and column. The public function
 * picks one of three helpers by layout and supplies the tile height or the table of fault
 * positions. Each helper splits the position into a panel number and an offset within the panel,
 * then rebuilds row and column from those two. Guarded steps take the source position to report if
 * they fail, so the order of the steps decides which fault a bad row count raises. The only shared
 * data are constant position tables.
 */
#include "crates/quelt-runtime/src/blocked_data.hpp"

#include <string>

#include "quelt/platform/checked_arithmetic.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/source_position.hpp"

namespace quelt_runtime::blocked_data {
namespace {

using quelt::platform::checked_add;
using quelt::platform::checked_div;
using quelt::platform::checked_mul;
using quelt::platform::checked_rem;
using quelt::platform::SourcePosition;
using u16 = std::uint16_t;

constexpr SourcePosition at(std::uint32_t line, std::uint32_t column) {
  return {blocked_data_source, line, column};
}

// The fixed source position of every guarded step, as panic reports name it.
// One block per computation; the C block exists once per C layout.
namespace guard {

// Product and sum of the column share position 69:17, so only the panic message tells which of
// them failed.
struct APositions {
  SourcePosition panel_elements_mul = at(64, 34);
  SourcePosition panel_div = at(65, 25);
  SourcePosition panel_offset_rem = at(66, 32);
  SourcePosition row_div = at(68, 17);
  SourcePosition column_mul = at(69, 17);
  SourcePosition column_in_panel_rem = at(69, 49);
  SourcePosition column_add = at(69, 17);
};
constexpr APositions a_layout;

struct BPositions {
  SourcePosition panel_elements_mul = at(78, 34);
  SourcePosition panel_div = at(79, 25);
  SourcePosition panel_offset_rem = at(80, 32);
  SourcePosition inner_groups_div = at(81, 32);
  SourcePosition column_group_div = at(82, 32);
  SourcePosition inner_group_rem = at(83, 31);
  SourcePosition load_channel_div = at(84, 32);
  SourcePosition inner_in_group_rem = at(85, 34);
  SourcePosition logical_pair_mul = at(87, 32);
  SourcePosition logical_pair_add = at(87, 32);
  SourcePosition column_in_group_mul = at(88, 35);
  SourcePosition column_in_group_add = at(88, 35);
  SourcePosition row_mul = at(90, 17);
  SourcePosition row_add = at(90, 17);
  SourcePosition column_mul = at(91, 17);
  SourcePosition column_add = at(91, 17);
};
constexpr BPositions b_layout;

// No defaults here, because two layouts fill it with different positions. The initialisers below
// are matched by order, so reordering members would silently mislabel faults.
struct CPositions {
  SourcePosition panel_elements_mul;
  SourcePosition panel_div;
  SourcePosition panel_offset_rem;
  SourcePosition logical_pair_mul;
  SourcePosition logical_pair_add;
  SourcePosition panel_column_mul;
  SourcePosition pair_column_mul;
  SourcePosition column_add;
};
constexpr CPositions c16_layout{at(95, 34),  at(96, 25),  at(97, 32),  at(100, 32),
                                at(100, 32), at(103, 17), at(103, 50), at(103, 17)};
// The same steps as the table above, each 12 lines further down.
constexpr CPositions c16f16_layout{at(107, 34), at(108, 25), at(109, 32), at(112, 32),
                                   at(112, 32), at(115, 17), at(115, 50), at(115, 17)};

}  // namespace guard

// Panels hold all rows, stored row by row. With width 8, 128 rows and position 1029, a panel has
// 1024 elements, so panel 1 and offset 5 give row 0, column 8 + 5 = 13.
BlockCoordinate a_coordinates(u16 inner_micro_dimension, u16 rows, u16 linear) {
  const auto& g = guard::a_layout;
  // Overflows from 8192 rows at width 8 (65536) and from 4096 rows at width 16. Zero rows pass
  // this step.
  const u16 panel_elements = checked_mul(rows, inner_micro_dimension, g.panel_elements_mul);
  // Zero rows fail here, before the remainder below can see the zero divisor.
  const u16 panel = checked_div(linear, panel_elements, g.panel_div);
  const u16 panel_offset = checked_rem(linear, panel_elements, g.panel_offset_rem);
  const u16 row = checked_div(panel_offset, inner_micro_dimension, g.row_div);
  // Left to right: the product, then the remainder, then their sum.
  const u16 panel_column = checked_mul(panel, inner_micro_dimension, g.column_mul);
  const u16 column_in_panel =
      checked_rem(panel_offset, inner_micro_dimension, g.column_in_panel_rem);
  // Cannot exceed `linear`, so it fits 16 bits even for a single row, where position 65535 gives
  // column 65535.
  const u16 column = checked_add(panel_column, column_in_panel, g.column_add);
  return {row, column};
}

// Tiles go down the rows first, then on to the next 16 columns, and within a tile the row varies
// fastest. With height 8, 32 rows and position 912, panel 7 and offset 16 give column group 1,
// inner group 3 and load channel 2, hence row 24, column 16 + 8 = 24.
BlockCoordinate b_coordinates(u16 inner_micro_dimension, u16 rows, u16 linear) {
  const auto& g = guard::b_layout;
  // Always 128 or 256, so neither this product nor the two steps dividing by it can fail.
  const u16 panel_elements = checked_mul(inner_micro_dimension, u16{16}, g.panel_elements_mul);
  const u16 panel = checked_div(linear, panel_elements, g.panel_div);
  const u16 panel_offset = checked_rem(linear, panel_elements, g.panel_offset_rem);
  // Rounds down, so only whole tiles count: 12 rows at height 8 give one tile, and rows 8 to 11
  // are never produced. Fewer rows than one tile give zero.
  const u16 inner_groups = checked_div(rows, inner_micro_dimension, g.inner_groups_div);
  // A zero tile count from the step above is reported here, not at the remainder that follows.
  const u16 column_group = checked_div(panel, inner_groups, g.column_group_div);
  const u16 inner_group = checked_rem(panel, inner_groups, g.inner_group_rem);
  const u16 load_channel = checked_div(panel_offset, inner_micro_dimension, g.load_channel_div);
  const u16 inner_in_group = checked_rem(panel_offset, inner_micro_dimension, g.inner_in_group_rem);
  const u16 load_pair = static_cast<u16>(load_channel >> 1U);
  // Pairs 0 to 7 become 0, 4, 1, 5, 2, 6, 3, 7: the low bit selects the half of the group, the
  // remaining bits the place within it.
  const u16 logical_pair =
      checked_add(checked_mul(static_cast<u16>(load_pair & 1U), u16{4}, g.logical_pair_mul),
                  static_cast<u16>(load_pair >> 1U), g.logical_pair_add);
  // The channel's low bit picks the column inside the pair: channel 5 is pair 2, which maps to
  // pair 1, so column 2 + 1 = 3.
  const u16 column_in_group =
      checked_add(checked_mul(logical_pair, u16{2}, g.column_in_group_mul),
                  static_cast<u16>(load_channel & 1U), g.column_in_group_add);
  const u16 row = checked_add(checked_mul(inner_group, inner_micro_dimension, g.row_mul),
                              inner_in_group, g.row_add);
  const u16 column =
      checked_add(checked_mul(column_group, u16{16}, g.column_mul), column_in_group, g.column_add);
  return {row, column};
}

// `g` affects only the reported fault positions, never the result. With 128 rows and position
// 2050, panel 1 and offset 2 give row 0; physical pair 1 becomes logical pair 4, so the column is
// 16 + 8 = 24.
BlockCoordinate c_coordinates(const guard::CPositions& g, u16 rows, u16 linear) {
  const u16 panel_elements = checked_mul(rows, u16{16}, g.panel_elements_mul);
  const u16 panel = checked_div(linear, panel_elements, g.panel_div);
  const u16 panel_offset = checked_rem(linear, panel_elements, g.panel_offset_rem);
  // The width is fixed at 16, so this mask and the shift for the row replace a remainder and a
  // division and need no guard.
  const u16 physical_column = static_cast<u16>(panel_offset & 15U);
  const u16 physical_pair = static_cast<u16>(physical_column >> 1U);
  // Same pair reordering as for the B tiles.
  const u16 logical_pair =
      checked_add(checked_mul(static_cast<u16>(physical_pair & 1U), u16{4}, g.logical_pair_mul),
                  static_cast<u16>(physical_pair >> 1U), g.logical_pair_add);
  const u16 row = static_cast<u16>(panel_offset >> 4U);
  const u16 panel_column = checked_mul(panel, u16{16}, g.panel_column_mul);
  const u16 pair_column = checked_mul(logical_pair, u16{2}, g.pair_column_mul);
  // The tightest case is one row at position 65535: 4095 * 16 + 14 + 1 is exactly 65535.
  const u16 column = checked_add(checked_add(panel_column, pair_column, g.column_add),
                                 static_cast<u16>(physical_column & 1U), g.column_add);
  return {row, column};
}

}  // namespace

BlockCoordinate block_coordinates(BlockLayout layout, std::uint16_t rows,
                                  [[maybe_unused]] std::uint16_t _columns, std::uint16_t linear) {
  switch (layout) {
    case BlockLayout::AmpA8:
      return a_coordinates(8, rows, linear);
    case BlockLayout::AmpA16:
      return a_coordinates(16, rows, linear);
    case BlockLayout::AmpB8x16:
      return b_coordinates(8, rows, linear);
    case BlockLayout::AmpB16x16:
      return b_coordinates(16, rows, linear);
    case BlockLayout::AmpC16:
      return c_coordinates(guard::c16_layout, rows, linear);
    // Differs from the case above only in the lines its faults name.
    case BlockLayout::AmpC16F16:
      return c_coordinates(guard::c16f16_layout, rows, linear);
  }
  // Only a cast can make a value outside the six members; report the
  // caller's bug like every other fault instead of reading past a table.
  quelt::platform::panic(
      "invalid BlockLayout value " + std::to_string(static_cast<unsigned>(layout)), at(0, 0));
}

}  // namespace quelt_runtime::blocked_data
