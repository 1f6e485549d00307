// Tests of the Amp block-layout mapping: worked positions of every layout,
// the guards that can trip and exactly where, one-to-one coverage of fitting
// grids, independence from the column count, and a wide-arithmetic model of
// every guarded step that predicts each call's result or fault.
#include "crates/quelt-runtime/src/blocked_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"
#include "quelt/platform/source_position.hpp"

namespace {

using quelt::platform::CaptureBuffer;
using quelt::platform::CaptureScope;
using quelt::platform::Panic;
using quelt_runtime::blocked_data::block_coordinates;
using quelt_runtime::blocked_data::BlockCoordinate;
using quelt_runtime::blocked_data::BlockLayout;
using u16 = std::uint16_t;
using Wide = std::uint64_t;

constexpr std::string_view kMappingFile = "crates/quelt-runtime/src/blocked_data";
constexpr std::string_view kMultiply = "attempt to multiply with overflow";
constexpr std::string_view kAdd = "attempt to add with overflow";
constexpr std::string_view kDivide = "attempt to divide by zero";
constexpr std::string_view kRemainder = "attempt to calculate the remainder with a divisor of zero";

constexpr BlockLayout kA8 = BlockLayout::AmpA8;
constexpr BlockLayout kA16 = BlockLayout::AmpA16;
constexpr BlockLayout kB8 = BlockLayout::AmpB8x16;
constexpr BlockLayout kB16 = BlockLayout::AmpB16x16;
constexpr BlockLayout kC16 = BlockLayout::AmpC16;
constexpr BlockLayout kC16F16 = BlockLayout::AmpC16F16;
constexpr std::array<BlockLayout, 6> kLayouts{kA8, kA16, kB8, kB16, kC16, kC16F16};

std::string layout_name(BlockLayout layout) {
  switch (layout) {
    case kA8:
      return "AmpA8";
    case kA16:
      return "AmpA16";
    case kB8:
      return "AmpB8x16";
    case kB16:
      return "AmpB16x16";
    case kC16:
      return "AmpC16";
    case kC16F16:
      return "AmpC16F16";
  }
  return "BlockLayout(" + std::to_string(static_cast<unsigned>(layout)) + ")";
}

// What one call did: the coordinate it returned, or the panic it raised.
struct Outcome {
  bool faulted = false;
  u16 row = 0;
  u16 column = 0;
  std::string message;
  std::string file;
  std::uint32_t fault_line = 0;
  std::uint32_t fault_column = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (!outcome.faulted) {
      return out << "(" << outcome.row << ", " << outcome.column << ")";
    }
    return out << "panic at " << outcome.file << ":" << outcome.fault_line << ":"
               << outcome.fault_column << ": " << outcome.message;
  }
};

Outcome cell(u16 row, u16 column) { return Outcome{false, row, column, {}, {}, 0, 0}; }

Outcome fault(std::string_view message, std::uint32_t line, std::uint32_t column) {
  return Outcome{true, 0, 0, std::string(message), std::string(kMappingFile), line, column};
}

Outcome call(BlockLayout layout, u16 rows, u16 columns, u16 linear) {
  try {
    const BlockCoordinate coordinate = block_coordinates(layout, rows, columns, linear);
    return cell(coordinate.row, coordinate.column);
  } catch (const Panic& panic) {
    return Outcome{true,
                   0,
                   0,
                   panic.message(),
                   std::string(panic.where().file),
                   panic.where().line,
                   panic.where().column};
  }
}

// The text a panic report carries for a fault of the mapping.
std::string report_of(std::string_view message, std::uint32_t line, std::uint32_t column) {
  return "panicked at " + std::string(kMappingFile) + ":" + std::to_string(line) + ":" +
         std::to_string(column) + ":\n" + std::string(message) + "\n";
}

struct Input {
  BlockLayout layout;
  u16 rows;
  u16 columns;
  u16 linear;
};

// Tallies the mismatches of a long sweep and keeps the first few, so that
// one systematic fault reports once instead of a million times.
class Mismatches {
 public:
  void check(const Input& input, const Outcome& actual, const Outcome& expected) {
    if (actual == expected) {
      return;
    }
    ++count_;
    if (count_ <= 8) {
      std::ostringstream line;
      line << "\n  " << layout_name(input.layout) << " rows=" << input.rows
           << " columns=" << input.columns << " linear=" << input.linear << ": got " << actual
           << ", expected " << expected;
      shown_ += line.str();
    }
  }
  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] const std::string& first() const { return shown_; }

 private:
  std::size_t count_ = 0;
  std::string shown_;
};

// Deterministic 64-bit generator (splitmix64).
class Sequence {
 public:
  explicit Sequence(Wide seed) : state_(seed) {}
  Wide next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    Wide z = state_;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
  u16 below(Wide bound) { return static_cast<u16>(next() % bound); }
  u16 any16() { return static_cast<u16>(next() & 0xFFFFU); }

 private:
  Wide state_;
};

// Expected panics report into a private buffer instead of standard error.
class QuietPanics : public testing::Test {
 protected:
  std::shared_ptr<CaptureBuffer> capture_ = std::make_shared<CaptureBuffer>();

 private:
  CaptureScope scope_{capture_};
};

// ---------------------------------------------------------------------------
// Worked positions.

struct Example {
  BlockLayout layout;
  u16 rows;
  u16 linear;
  u16 row;
  u16 column;
};

constexpr Example kExamples[] = {
    {kA8, 128, 0, 0, 0},
    {kA8, 128, 7, 0, 7},
    {kA8, 128, 8, 1, 0},
    {kA8, 128, 1023, 127, 7},
    {kA8, 128, 1024, 0, 8},
    {kA8, 128, 1029, 0, 13},
    {kA8, 128, 4095, 127, 31},
    {kA16, 128, 15, 0, 15},
    {kA16, 128, 16, 1, 0},
    {kA16, 128, 2047, 127, 15},
    {kA16, 128, 2048, 0, 16},
    {kA16, 128, 4095, 127, 31},
    {kB8, 32, 0, 0, 0},
    {kB8, 32, 1, 1, 0},
    {kB8, 32, 7, 7, 0},
    {kB8, 32, 8, 0, 1},
    {kB8, 32, 16, 0, 8},
    {kB8, 32, 17, 1, 8},
    {kB8, 32, 127, 7, 15},
    {kB8, 32, 128, 8, 0},
    {kB8, 32, 383, 23, 15},
    {kB8, 32, 512, 0, 16},
    {kB8, 32, 2047, 31, 63},
    {kB16, 32, 15, 15, 0},
    {kB16, 32, 16, 0, 1},
    {kB16, 32, 32, 0, 8},
    {kB16, 32, 48, 0, 9},
    {kB16, 32, 255, 15, 15},
    {kB16, 32, 256, 16, 0},
    {kB16, 32, 512, 0, 16},
    {kB16, 32, 2047, 31, 63},
    {kC16, 128, 0, 0, 0},
    {kC16, 128, 1, 0, 1},
    {kC16, 128, 2, 0, 8},
    {kC16, 128, 3, 0, 9},
    {kC16, 128, 4, 0, 2},
    {kC16, 128, 5, 0, 3},
    {kC16, 128, 15, 0, 15},
    {kC16, 128, 16, 1, 0},
    {kC16, 128, 2047, 127, 15},
    {kC16, 128, 2048, 0, 16},
    {kC16, 128, 8191, 127, 63},
    {kC16F16, 128, 6, 0, 10},
    {kC16F16, 128, 8, 0, 4},
    {kC16F16, 128, 2050, 0, 24},
    {kC16F16, 128, 8191, 127, 63},
    // Past the grid: positions keep walking right.
    {kA8, 128, 4096, 0, 32},
    {kC16, 128, 8192, 0, 64},
    {kB8, 32, 2048, 0, 64},
    // One row: the last position lands on the last column without a fault.
    {kA8, 1, 65535, 0, 65535},
    {kC16, 1, 65535, 0, 65535},
    // Rows that are not a multiple of the tile height.
    {kB8, 12, 127, 7, 15},
    {kB8, 12, 128, 0, 16},
    {kB8, 12, 256, 0, 32},
    {kB8, 65535, 65535, 4095, 15},
    // The largest row count whose A8 panel still fits.
    {kA8, 8191, 0, 0, 0},
};

TEST(BlockCoordinatesExamples, MapWorkedPositions) {
  for (const Example& example : kExamples) {
    for (const u16 columns : {u16{0}, u16{64}, u16{65535}}) {
      EXPECT_EQ(call(example.layout, example.rows, columns, example.linear),
                cell(example.row, example.column))
          << layout_name(example.layout) << " rows=" << example.rows << " columns=" << columns
          << " linear=" << example.linear;
    }
  }
}

// Within a 16-column group, position p (a C element's physical column, a B
// tile's load channel) holds the logical column kInterleave[p].
constexpr std::array<u16, 16> kInterleave{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

TEST(BlockCoordinatesExamples, InterleavePairsWithinColumnGroups) {
  for (const BlockLayout layout : {kC16, kC16F16}) {
    for (const u16 rows : {u16{1}, u16{3}}) {
      for (u16 group = 0; group < 2; ++group) {
        for (u16 row = 0; row < rows; ++row) {
          for (u16 p = 0; p < 16; ++p) {
            const auto linear = static_cast<u16>(group * rows * 16 + row * 16 + p);
            EXPECT_EQ(call(layout, rows, 32, linear),
                      cell(row, static_cast<u16>(group * 16 + kInterleave[p])))
                << layout_name(layout) << " rows=" << rows << " linear=" << linear;
          }
        }
      }
    }
  }
  for (const auto& [layout, m] : {std::pair{kB8, u16{8}}, std::pair{kB16, u16{16}}}) {
    for (u16 p = 0; p < 16; ++p) {
      for (u16 inner = 0; inner < m; ++inner) {
        const auto linear = static_cast<u16>(p * m + inner);
        EXPECT_EQ(call(layout, m, 16, linear), cell(inner, kInterleave[p]))
            << layout_name(layout) << " linear=" << linear;
      }
    }
  }
}

TEST(BlockCoordinatesExamples, PartialTileRowsAreNeverProduced) {
  // With 12 rows an AmpB8x16 buffer holds one 8-row tile per column group;
  // rows 8..11 have no positions, whatever the position.
  std::array<bool, 8> produced{};
  for (Wide linear = 0; linear <= 0xFFFF; ++linear) {
    const BlockCoordinate c = block_coordinates(kB8, 12, 16, static_cast<u16>(linear));
    ASSERT_LT(c.row, 8) << "linear=" << linear;
    produced.at(c.row) = true;
  }
  EXPECT_THAT(produced, testing::Each(true));
}

// ---------------------------------------------------------------------------
// Guards. Each row: a layout, the inclusive range of rows for which a guard
// trips (for every position), and the fault it raises.

struct GuardCase {
  BlockLayout layout;
  u16 first_rows;
  u16 last_rows;
  std::string_view message;
  std::uint32_t line;
  std::uint32_t column;

  friend std::ostream& operator<<(std::ostream& out, const GuardCase& guard) {
    return out << layout_name(guard.layout) << " rows " << guard.first_rows << ".."
               << guard.last_rows << " -> " << guard.line << ":" << guard.column << " "
               << guard.message;
  }
};

constexpr GuardCase kGuards[] = {
    {kA8, 0, 0, kDivide, 65, 25},      {kA8, 8192, 65535, kMultiply, 64, 34},
    {kA16, 0, 0, kDivide, 65, 25},     {kA16, 4096, 65535, kMultiply, 64, 34},
    {kB8, 0, 7, kDivide, 82, 32},      {kB16, 0, 15, kDivide, 82, 32},
    {kC16, 0, 0, kDivide, 96, 25},     {kC16, 4096, 65535, kMultiply, 95, 34},
    {kC16F16, 0, 0, kDivide, 108, 25}, {kC16F16, 4096, 65535, kMultiply, 107, 34},
};

// The tripping range of rows for a layout, or none.
const GuardCase* guard_for(BlockLayout layout, u16 rows) {
  for (const GuardCase& guard : kGuards) {
    if (guard.layout == layout && rows >= guard.first_rows && rows <= guard.last_rows) {
      return &guard;
    }
  }
  return nullptr;
}

// Both ends of [first, last], their neighbours inside, and points between.
std::vector<u16> rows_within(u16 first, u16 last) {
  std::vector<u16> rows{first, last};
  if (last > first) {
    rows.push_back(static_cast<u16>(first + 1));
    rows.push_back(static_cast<u16>(last - 1));
  }
  for (Wide step = 1; step < 16; ++step) {
    rows.push_back(static_cast<u16>(first + (Wide{last} - first) * step / 16));
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

constexpr std::array<u16, 20> kProbePositions{0,    1,    7,     8,     15,    16,   127,
                                              128,  255,  256,   1023,  1024,  4095, 4096,
                                              8191, 8192, 32767, 32768, 65534, 65535};

class BlockCoordinatesGuards : public QuietPanics, public testing::WithParamInterface<GuardCase> {};

TEST_P(BlockCoordinatesGuards, TripForEveryPositionInTheirRowRange) {
  const GuardCase& guard = GetParam();
  const Outcome expected = fault(guard.message, guard.line, guard.column);
  for (const u16 rows : rows_within(guard.first_rows, guard.last_rows)) {
    for (const u16 linear : kProbePositions) {
      EXPECT_EQ(call(guard.layout, rows, 64, linear), expected)
          << "rows=" << rows << " linear=" << linear;
    }
  }
}

TEST_P(BlockCoordinatesGuards, ReportTheFaultAtTheGuardPosition) {
  const GuardCase& guard = GetParam();
  auto report = std::make_shared<CaptureBuffer>();
  {
    const CaptureScope scope(report);
    EXPECT_EQ(call(guard.layout, guard.last_rows, 16, 0).faulted, true);
  }
  EXPECT_THAT(report->contents(),
              testing::HasSubstr(report_of(guard.message, guard.line, guard.column)));
}

TEST_P(BlockCoordinatesGuards, DoNotTripJustOutsideTheirRowRange) {
  const GuardCase& guard = GetParam();
  std::vector<u16> outside;
  if (guard.first_rows > 0) {
    outside.push_back(static_cast<u16>(guard.first_rows - 1));
  }
  if (guard.last_rows < 0xFFFF) {
    outside.push_back(static_cast<u16>(guard.last_rows + 1));
  }
  ASSERT_FALSE(outside.empty());
  for (const u16 rows : outside) {
    for (const u16 linear : kProbePositions) {
      EXPECT_FALSE(call(guard.layout, rows, 64, linear).faulted)
          << "rows=" << rows << " linear=" << linear;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllGuards, BlockCoordinatesGuards, testing::ValuesIn(kGuards),
                         [](const testing::TestParamInfo<GuardCase>& guard_info) {
                           const GuardCase& guard = guard_info.param;
                           return layout_name(guard.layout) + "Rows" +
                                  std::to_string(guard.first_rows) + "To" +
                                  std::to_string(guard.last_rows);
                         });

using BlockCoordinatesLayoutValue = QuietPanics;

TEST_F(BlockCoordinatesLayoutValue, OutOfRangeLayoutPanics) {
  for (const unsigned value : {6U, 7U, 128U, 255U}) {
    const auto layout = static_cast<BlockLayout>(value);
    for (const u16 rows : {u16{0}, u16{128}, u16{65535}}) {
      for (const u16 linear : {u16{0}, u16{65535}}) {
        const Outcome outcome = call(layout, rows, 64, linear);
        EXPECT_TRUE(outcome.faulted) << "layout value " << value << " rows=" << rows
                                     << " linear=" << linear << " gave " << outcome;
        EXPECT_FALSE(outcome.message.empty());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// One-to-one coverage: for a shape that fits its layout, positions
// 0 .. rows*columns-1 land on distinct cells of the grid, hence on all of them.

struct Shape {
  BlockLayout layout;
  u16 rows;
  u16 columns;
};

// Empty when the shape's positions cover its grid one-to-one, else the first
// position that leaves the grid or lands on a taken cell.
std::string bijection_failure(const Shape& shape) {
  const std::size_t cells = std::size_t{shape.rows} * shape.columns;
  std::vector<bool> taken(cells, false);
  for (std::size_t linear = 0; linear < cells; ++linear) {
    const BlockCoordinate c =
        block_coordinates(shape.layout, shape.rows, shape.columns, static_cast<u16>(linear));
    if (c.row >= shape.rows || c.column >= shape.columns) {
      std::ostringstream where;
      where << "position " << linear << " maps outside the grid to (" << c.row << ", " << c.column
            << ")";
      return where.str();
    }
    const std::size_t index = std::size_t{c.row} * shape.columns + c.column;
    if (taken[index]) {
      std::ostringstream where;
      where << "position " << linear << " maps onto the taken cell (" << c.row << ", " << c.column
            << ")";
      return where.str();
    }
    taken[index] = true;
  }
  return {};
}

// Tile sizes a fitting shape's rows and columns must be multiples of.
struct Fit {
  u16 row_multiple;
  u16 column_multiple;
};

Fit fit_of(BlockLayout layout) {
  switch (layout) {
    case kA8:
      return {1, 8};
    case kA16:
      return {1, 16};
    case kB8:
      return {8, 16};
    case kB16:
      return {16, 16};
    case kC16:
    case kC16F16:
      return {1, 16};
  }
  return {1, 1};
}

// Checks every shape of `shapes` that holds at most 65535 elements (a
// position is 16 bits wide); returns how many were checked.
std::size_t expect_bijections(const std::vector<Shape>& shapes) {
  std::size_t failures = 0;
  std::size_t checked = 0;
  for (const Shape& shape : shapes) {
    if (std::size_t{shape.rows} * shape.columns > 0xFFFF) {
      continue;
    }
    ++checked;
    const std::string failure = bijection_failure(shape);
    if (!failure.empty() && ++failures <= 8) {
      ADD_FAILURE() << layout_name(shape.layout) << " " << shape.rows << "x" << shape.columns
                    << ": " << failure;
    }
  }
  EXPECT_EQ(failures, 0U) << "of " << checked << " shapes";
  return checked;
}

TEST(BlockCoordinatesBijection, SmallFittingShapes) {
  // Every fitting shape with up to 20 row tiles and 20 column tiles, empty
  // grids included.
  std::vector<Shape> shapes;
  for (const BlockLayout layout : kLayouts) {
    const Fit fit = fit_of(layout);
    for (u16 row_tiles = 0; row_tiles <= 20; ++row_tiles) {
      for (u16 column_tiles = 0; column_tiles <= 20; ++column_tiles) {
        shapes.push_back({layout, static_cast<u16>(row_tiles * fit.row_multiple),
                          static_cast<u16>(column_tiles * fit.column_multiple)});
      }
    }
  }
  expect_bijections(shapes);
}

TEST(BlockCoordinatesBijection, TallAndWideFittingShapes) {
  // Row counts that are no power of two, against a range of widths.
  std::vector<Shape> shapes;
  for (const BlockLayout layout : kLayouts) {
    const Fit fit = fit_of(layout);
    for (const u16 row_tiles : {u16{37}, u16{61}, u16{100}, u16{129}}) {
      for (const u16 column_tiles : {u16{1}, u16{3}, u16{7}, u16{12}}) {
        shapes.push_back({layout, static_cast<u16>(row_tiles * fit.row_multiple),
                          static_cast<u16>(column_tiles * fit.column_multiple)});
      }
    }
  }
  expect_bijections(shapes);
}

TEST(BlockCoordinatesBijection, ShapesNearTheElementLimit) {
  // Fitting shapes of 65,280 to 65,528 elements.
  const std::vector<Shape> shapes{
      {kA8, 8191, 8},      {kA8, 1, 65528},     {kA8, 4095, 16},     {kA8, 255, 256},
      {kA8, 13, 5040},     {kA16, 4095, 16},    {kA16, 1, 65520},    {kA16, 2047, 32},
      {kA16, 17, 3840},    {kA16, 255, 256},    {kB8, 8, 8176},      {kB8, 4088, 16},
      {kB8, 56, 1168},     {kB8, 584, 112},     {kB8, 2040, 32},     {kB16, 16, 4080},
      {kB16, 4080, 16},    {kB16, 48, 1360},    {kB16, 272, 240},    {kB16, 80, 816},
      {kC16, 4095, 16},    {kC16, 1, 65520},    {kC16, 63, 1040},    {kC16, 65, 1008},
      {kC16F16, 4095, 16}, {kC16F16, 1, 65520}, {kC16F16, 45, 1456}, {kC16F16, 255, 256},
  };
  EXPECT_EQ(expect_bijections(shapes), shapes.size());
}

// ---------------------------------------------------------------------------
// The column count is never read.

using BlockCoordinatesColumns = QuietPanics;

TEST_F(BlockCoordinatesColumns, NeverChangeTheResultOrTheFault) {
  constexpr std::array<u16, 7> kColumns{1, 8, 16, 64, 100, 4096, 65535};
  Mismatches mismatches;
  const auto compare = [&](BlockLayout layout, u16 rows, u16 linear) {
    const Outcome baseline = call(layout, rows, 0, linear);
    for (const u16 columns : kColumns) {
      mismatches.check({layout, rows, columns, linear}, call(layout, rows, columns, linear),
                       baseline);
    }
  };
  constexpr std::array<u16, 14> kRows{0,  1,   7,    8,    12,   15,   16,
                                      17, 128, 4095, 4096, 8191, 8192, 65535};
  for (const BlockLayout layout : kLayouts) {
    for (const u16 rows : kRows) {
      for (const u16 linear : kProbePositions) {
        compare(layout, rows, linear);
      }
    }
  }
  Sequence random(0xC0FFEE);
  for (int sample = 0; sample < 3000; ++sample) {
    compare(kLayouts.at(random.below(kLayouts.size())), random.any16(), random.any16());
  }
  EXPECT_EQ(mismatches.count(), 0U) << mismatches.first();
}

// ---------------------------------------------------------------------------
// A model of the mapping in 64-bit arithmetic: every guarded step computes
// its exact value and faults when a product or sum leaves 16 bits or a
// divisor is zero, in the order the steps run. Agreement with it over many
// inputs shows that no step of block_coordinates wraps, that each fault is
// raised by the first step that overflows, and that results are exact.

struct ModelFault {
  std::string_view message;
  std::uint32_t line;
  std::uint32_t column;
};

constexpr Wide kMax16 = 0xFFFF;

Wide model_mul(Wide lhs, Wide rhs, std::uint32_t line, std::uint32_t column) {
  if (lhs * rhs > kMax16) {
    throw ModelFault{kMultiply, line, column};
  }
  return lhs * rhs;
}

Wide model_add(Wide lhs, Wide rhs, std::uint32_t line, std::uint32_t column) {
  if (lhs + rhs > kMax16) {
    throw ModelFault{kAdd, line, column};
  }
  return lhs + rhs;
}

Wide model_div(Wide lhs, Wide rhs, std::uint32_t line, std::uint32_t column) {
  if (rhs == 0) {
    throw ModelFault{kDivide, line, column};
  }
  return lhs / rhs;
}

Wide model_rem(Wide lhs, Wide rhs, std::uint32_t line, std::uint32_t column) {
  if (rhs == 0) {
    throw ModelFault{kRemainder, line, column};
  }
  return lhs % rhs;
}

// A value that an unguarded step produced must still be a 16-bit value.
u16 narrow(Wide value) {
  if (value > kMax16) {
    throw ModelFault{"unguarded step leaves 16 bits", 0, 0};
  }
  return static_cast<u16>(value);
}

Outcome model_a(Wide m, Wide rows, Wide linear) {
  const Wide panel_elements = model_mul(rows, m, 64, 34);
  const Wide panel = model_div(linear, panel_elements, 65, 25);
  const Wide panel_offset = model_rem(linear, panel_elements, 66, 32);
  const Wide row = model_div(panel_offset, m, 68, 17);
  const Wide panel_column = model_mul(panel, m, 69, 17);
  const Wide column_in_panel = model_rem(panel_offset, m, 69, 49);
  const Wide column = model_add(panel_column, column_in_panel, 69, 17);
  return cell(narrow(row), narrow(column));
}

Outcome model_b(Wide m, Wide rows, Wide linear) {
  const Wide panel_elements = model_mul(m, 16, 78, 34);
  const Wide panel = model_div(linear, panel_elements, 79, 25);
  const Wide panel_offset = model_rem(linear, panel_elements, 80, 32);
  const Wide inner_groups = model_div(rows, m, 81, 32);
  const Wide column_group = model_div(panel, inner_groups, 82, 32);
  const Wide inner_group = model_rem(panel, inner_groups, 83, 31);
  const Wide load_channel = model_div(panel_offset, m, 84, 32);
  const Wide inner_in_group = model_rem(panel_offset, m, 85, 34);
  const Wide load_pair = load_channel >> 1U;
  const Wide logical_pair =
      model_add(model_mul(load_pair & 1U, 4, 87, 32), load_pair >> 1U, 87, 32);
  const Wide column_in_group =
      model_add(model_mul(logical_pair, 2, 88, 35), load_channel & 1U, 88, 35);
  const Wide row = model_add(model_mul(inner_group, m, 90, 17), inner_in_group, 90, 17);
  const Wide column = model_add(model_mul(column_group, 16, 91, 17), column_in_group, 91, 17);
  return cell(narrow(row), narrow(column));
}

// `line` is the first line of the layout's block: 95 for AmpC16, 107 for AmpC16F16.
Outcome model_c(std::uint32_t line, Wide rows, Wide linear) {
  const Wide panel_elements = model_mul(rows, 16, line, 34);
  const Wide panel = model_div(linear, panel_elements, line + 1, 25);
  const Wide panel_offset = model_rem(linear, panel_elements, line + 2, 32);
  const Wide physical_column = panel_offset & 15U;
  const Wide physical_pair = physical_column >> 1U;
  const Wide logical_pair = (physical_pair & 1U) * 4 + (physical_pair >> 1U);
  const Wide row = panel_offset >> 4U;
  const Wide column =
      model_add(model_add(model_mul(panel, 16, line + 8, 17), logical_pair * 2, line + 8, 17),
                physical_column & 1U, line + 8, 17);
  return cell(narrow(row), narrow(column));
}

Outcome model(BlockLayout layout, u16 rows, u16 linear) {
  try {
    switch (layout) {
      case kA8:
        return model_a(8, rows, linear);
      case kA16:
        return model_a(16, rows, linear);
      case kB8:
        return model_b(8, rows, linear);
      case kB16:
        return model_b(16, rows, linear);
      case kC16:
        return model_c(95, rows, linear);
      case kC16F16:
        return model_c(107, rows, linear);
    }
  } catch (const ModelFault& model_fault) {
    return fault(model_fault.message, model_fault.line, model_fault.column);
  }
  return fault("no such layout", 0, 0);
}

using BlockCoordinatesModel = QuietPanics;

TEST_F(BlockCoordinatesModel, AgreesOnEveryPositionForChosenRowCounts) {
  // Every position for row counts around tile sizes, powers of two and the
  // panel limits. Where the rows trip a guard the positions are sampled.
  constexpr std::array<u16, 32> kRows{
      1,   2,   3,   5,   7,   8,   9,    12,   15,   16,   17,   24,   31,    32,    33,    48,
      100, 127, 128, 129, 255, 256, 1000, 2047, 4095, 4096, 8191, 8192, 12345, 32768, 65534, 65535};
  Mismatches mismatches;
  for (const BlockLayout layout : kLayouts) {
    for (const u16 rows : kRows) {
      const bool trips = model(layout, rows, 0).faulted;
      const Wide step = trips ? 257 : 1;
      for (Wide linear = 0; linear <= kMax16; linear += step) {
        const auto position = static_cast<u16>(linear);
        mismatches.check({layout, rows, 0, position}, call(layout, rows, 0, position),
                         model(layout, rows, position));
      }
      mismatches.check({layout, rows, 0, 65535}, call(layout, rows, 0, 65535),
                       model(layout, rows, 65535));
    }
  }
  EXPECT_EQ(mismatches.count(), 0U) << mismatches.first();
}

TEST_F(BlockCoordinatesModel, AgreesAcrossTheGuardBoundaries) {
  // Row counts on both sides of every boundary of the guard table, at the
  // extreme positions and an inner one.
  std::vector<u16> rows;
  const auto add_range = [&](Wide first, Wide last) {
    for (Wide value = first; value <= last; ++value) {
      rows.push_back(static_cast<u16>(value));
    }
  };
  add_range(0, 300);
  add_range(4096 - 200, 4096 + 200);
  add_range(8192 - 200, 8192 + 200);
  add_range(65535 - 200, 65535);
  Mismatches mismatches;
  for (const BlockLayout layout : kLayouts) {
    for (const u16 row_count : rows) {
      for (const u16 linear : {u16{0}, u16{1}, u16{4097}, u16{65535}}) {
        mismatches.check({layout, row_count, 0, linear}, call(layout, row_count, 0, linear),
                         model(layout, row_count, linear));
      }
    }
  }
  EXPECT_EQ(mismatches.count(), 0U) << mismatches.first();
}

TEST_F(BlockCoordinatesModel, AgreesOnARandomSample) {
  Sequence random(20240611);
  Mismatches mismatches;
  for (int sample = 0; sample < 100000; ++sample) {
    const BlockLayout layout = kLayouts.at(random.below(kLayouts.size()));
    // Mostly row counts that some layout can hold, some from the whole range.
    const u16 rows = random.below(4) == 0 ? random.any16() : random.below(9000);
    const u16 linear = random.any16();
    mismatches.check({layout, rows, 0, linear}, call(layout, rows, 0, linear),
                     model(layout, rows, linear));
  }
  EXPECT_EQ(mismatches.count(), 0U) << mismatches.first();
}

TEST_F(BlockCoordinatesModel, TripsExactlyTheGuardTableOverTheWholeRowRange) {
  // Every row count of every layout that no guard should trip, each at its
  // own position, must give the model's coordinate; the tripping ranges are
  // walked in full near their ends and sampled inside (a panic costs
  // microseconds).
  Sequence random(7);
  Mismatches mismatches;
  std::size_t faults_outside_table = 0;
  for (const BlockLayout layout : kLayouts) {
    for (Wide rows = 0; rows <= kMax16; ++rows) {
      const Input input{layout, static_cast<u16>(rows), 0, random.any16()};
      const GuardCase* guard = guard_for(layout, input.rows);
      if (guard != nullptr && rows > guard->first_rows + 300U && rows + 300U < guard->last_rows &&
          rows % 13 != 0) {
        continue;
      }
      const Outcome actual = call(layout, input.rows, 0, input.linear);
      if (guard != nullptr) {
        mismatches.check(input, actual, fault(guard->message, guard->line, guard->column));
      } else {
        mismatches.check(input, actual, model(layout, input.rows, input.linear));
        faults_outside_table += actual.faulted ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(mismatches.count(), 0U) << mismatches.first();
  EXPECT_EQ(faults_outside_table, 0U);
}

}  // namespace
