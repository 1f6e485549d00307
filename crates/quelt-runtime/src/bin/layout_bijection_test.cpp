// Tests of the self-test body check_layout_bijections, driven through its
// seams: the shipped mapping over the Amp shapes, substitute mappings and
// shape tables for every way it can fail, and the CoordinateSet it gathers
// coordinates into, against std::set.
#include "crates/quelt-runtime/src/bin/layout_bijection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crates/quelt-runtime/src/blocked_data.hpp"
#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace {

using quelt::platform::CaptureBuffer;
using quelt::platform::CaptureScope;
using quelt::platform::Panic;
using quelt_gemm_e2e::amp_shapes;
using quelt_gemm_e2e::check_layout_bijections;
using quelt_gemm_e2e::CoordinateSet;
using quelt_gemm_e2e::Shape;
using quelt_runtime::blocked_data::block_coordinates;
using quelt_runtime::blocked_data::BlockCoordinate;
using quelt_runtime::blocked_data::BlockLayout;
using u16 = std::uint16_t;

// These strings repeat the ones in the header and the mapping instead of referring to them, so a
// change of wording or path there makes the comparisons in expect_panic() fail until it is
// repeated here.
constexpr std::string_view kSelfTestFile = "crates/quelt-runtime/src/bin/quelt-gemm-e2e";
constexpr std::string_view kMappingFile = "crates/quelt-runtime/src/blocked_data";
constexpr std::string_view kInsideGridMessage =
    "assertion failed: coordinates.iter().all(|&(row, column)| { row < rows && column < columns })";

// Built apart from equality_message() on purpose of comparison: a change to that function's text
// shows up as a mismatch and not as two sides that changed together.
std::string distinct_count_message(std::size_t left, std::size_t right) {
  return "assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

// How a run of the self-test body ended, and what it wrote.
struct CheckRun {
  // While this is false the message, file, line and column below keep their empty or zero
  // defaults; only the catch in run_checks() fills them.
  bool panicked = false;
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // Filled whether or not the run panicked, so a passing run can be checked for having written
  // nothing.
  std::string report;
};

struct ExpectedPanic {
  std::string message;
  // A view, so the text must outlive the expectation; the callers here pass constants that live as
  // long as the program.
  std::string_view file;
  std::uint32_t line;
  std::uint32_t column;
};

void expect_panic(const CheckRun& run, const ExpectedPanic& expected) {
  // The fatal assertion returns from this helper only. The calling test goes on with its own
  // checks after it.
  ASSERT_TRUE(run.panicked);
  EXPECT_EQ(run.message, expected.message);
  EXPECT_EQ(run.file, expected.file);
  EXPECT_EQ(run.line, expected.line);
  EXPECT_EQ(run.column, expected.column);
  // One report, naming the position and the message.
  const std::string report_head = "panicked at " + std::string(expected.file) + ":" +
                                  std::to_string(expected.line) + ":" +
                                  std::to_string(expected.column) + ":\n" + expected.message + "\n";
  EXPECT_THAT(run.report, testing::HasSubstr(report_head));
  // The first and the last occurrence are the same one, so the report holds a single panic. The
  // check above has already ruled out that both searches found nothing.
  EXPECT_EQ(run.report.find("panicked at"), run.report.rfind("panicked at")) << run.report;
}

// One call the self-test made to its mapping.
struct Call {
  BlockLayout layout;
  u16 rows;
  u16 columns;
  u16 linear;
};

using Mapping = std::function<BlockCoordinate(BlockLayout, u16, u16, u16)>;

// Runs the self-test body over `shapes` with `mapping`, recording each call
// into `calls` and capturing the panic report.
CheckRun run_checks(std::span<const Shape> shapes, const Mapping& mapping,
                    std::vector<Call>& calls) {
  // Shared ownership lets the buffer be read below, after the scope that writes to it has ended.
  auto capture = std::make_shared<CaptureBuffer>();
  CheckRun run;
  {
    // The inner block ends the capture before contents() is read, and also keeps the output of
    // later test assertions out of the report.
    const CaptureScope scope(capture);
    try {
      check_layout_bijections(shapes, [&](BlockLayout layout, u16 rows, u16 columns, u16 linear) {
        // Recorded before the mapping runs, with the arguments as the self-test passed them. A
        // call that panics is therefore counted too, which the tests of faults inside the mapping
        // depend on.
        calls.push_back({layout, rows, columns, linear});
        return mapping(layout, rows, columns, linear);
      });
    } catch (const Panic& panic) {
      // Only Panic is turned into a result; an exception of another type leaves this function and
      // is not mistaken for a failed check.
      run.panicked = true;
      run.message = panic.message();
      // Copied into an owned string so that the result does not depend on the panic object once
      // the handler has ended.
      run.file = std::string(panic.where().file);
      run.line = panic.where().line;
      run.column = panic.where().column;
    }
  }
  run.report = capture->contents();
  return run;
}

const Mapping kShipped = [](BlockLayout layout, u16 rows, u16 columns, u16 linear) {
  return block_coordinates(layout, rows, columns, linear);
};

// A one-to-one mapping onto any grid: row by row.
const Mapping kRowMajor = [](BlockLayout, u16, u16 columns, u16 linear) {
  // With 32 columns, position 70 goes to row 2, column 6. A shape without columns never gets here,
  // because it has no positions to map.
  return BlockCoordinate{static_cast<u16>(linear / columns), static_cast<u16>(linear % columns)};
};

bool same_shape(const Shape& lhs, const Shape& rhs) {
  return lhs.layout == rhs.layout && lhs.rows == rhs.rows && lhs.columns == rhs.columns;
}

bool same_shape(const Call& call, const Shape& shape) {
  return same_shape(Shape{call.layout, call.rows, call.columns}, shape);
}

// The calls split by shape, in the order the shapes were first called for;
// fails the test if the calls for one shape are not contiguous.
std::vector<std::pair<Shape, std::vector<u16>>> calls_by_shape(const std::vector<Call>& calls) {
  std::vector<std::pair<Shape, std::vector<u16>>> groups;
  for (const Call& call : calls) {
    // Only the latest group is compared, so a change of shape opens a new group. Two equal shapes
    // next to each other in a table would be merged into one group, so tables given to this helper
    // need neighbours that differ.
    if (groups.empty() || !same_shape(call, groups.back().first)) {
      const Shape shape{call.layout, call.rows, call.columns};
      // A match here means the walk came back to a shape it had left. The expectation is not
      // fatal: the group is still added, and the caller's check of the group count fails as well.
      for (const auto& group : groups) {
        EXPECT_FALSE(same_shape(call, group.first)) << "a shape was visited twice";
      }
      groups.push_back({shape, {}});
    }
    groups.back().second.push_back(call.linear);
  }
  return groups;
}

// Whether `positions` is exactly 0 .. count-1, in any order.
bool covers_exactly(std::vector<u16> positions, std::size_t count) {
  // The vector was taken by value, so sorting leaves the caller's record of the call order as it
  // was.
  std::sort(positions.begin(), positions.end());
  // The length is compared first, which keeps the indexing below in range when positions are
  // missing.
  if (positions.size() != count) {
    return false;
  }
  // With the right length and sorted values, a repeat or a gap shows as a value that differs from
  // its index: 0, 1, 1, 3 fails at index 2.
  for (std::size_t i = 0; i < count; ++i) {
    if (positions[i] != i) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------

TEST(LayoutBijectionChecks, ShippedMappingPassesOverTheAmpShapes) {
  std::vector<Call> calls;
  const CheckRun run = run_checks(amp_shapes, kShipped, calls);
  EXPECT_FALSE(run.panicked) << run.message;
  EXPECT_EQ(run.report, "");
  // Two shapes of 128 x 32, two of 32 x 64 and two of 128 x 64: 2 * 4096 + 2 * 2048 + 2 * 8192 =
  // 28672 calls.
  EXPECT_EQ(calls.size(), 28672U);
  const auto groups = calls_by_shape(calls);
  // Fatal, because the loop uses the index of a group to look up its shape in amp_shapes.
  ASSERT_EQ(groups.size(), amp_shapes.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Shape& shape = amp_shapes.at(i);
    EXPECT_TRUE(same_shape(groups[i].first, shape)) << "shape " << i << " visited out of order";
    EXPECT_TRUE(covers_exactly(groups[i].second, std::size_t{shape.rows} * shape.columns))
        << "shape " << i << " did not map each of its positions once";
  }
}

TEST(LayoutBijectionChecks, AnyOneToOneMappingPasses) {
  // The checks ask for a bijection onto the grid, not for the shipped order.
  const Mapping column_major = [](BlockLayout, u16 rows, u16, u16 linear) {
    // The transposed walk: with 128 rows, position 130 goes to row 2, column 1. It still reaches
    // each cell once, so both checks hold.
    return BlockCoordinate{static_cast<u16>(linear % rows), static_cast<u16>(linear / rows)};
  };
  for (const Mapping& mapping : {kRowMajor, column_major}) {
    std::vector<Call> calls;
    const CheckRun run = run_checks(amp_shapes, mapping, calls);
    EXPECT_FALSE(run.panicked) << run.message;
    EXPECT_EQ(calls.size(), 28672U);
  }
}

// Substitutes that break the shipped mapping on the first Amp shape
// (AmpA8, 128 x 32, 4096 positions).
struct BrokenMapping {
  std::string name;
  // Gets the position and the coordinate the shipped mapping gave for it, and returns the
  // coordinate to use instead. Returning the second argument leaves that position unbroken.
  std::function<BlockCoordinate(u16 linear, BlockCoordinate shipped)> change;
  ExpectedPanic expected;
};

// Each case spoils a few positions, or all of them, and names the check that must stop the run.
// The distinct count is checked before the grid, so a case that breaks both is expected to report
// the count.
TEST(LayoutBijectionChecks, BrokenMappingsFailTheFirstFailingCheck) {
  const BlockCoordinate first_cell = block_coordinates(BlockLayout::AmpA8, 128, 32, 0);
  // Moving one position onto a cell that another position holds leaves its own cell empty, so the
  // 4096 positions give 4095 distinct coordinates.
  const ExpectedPanic collision{distinct_count_message(4095, 4096), kSelfTestFile, 499, 13};
  // A single coordinate outside the grid is still distinct from the others. The set then has its
  // 4096 members, the count passes, and only the grid check can fail.
  const ExpectedPanic outside{std::string(kInsideGridMessage), kSelfTestFile, 500, 13};
  const std::vector<BrokenMapping> cases{
      {"second position on the first's cell",
       [&](u16 linear, BlockCoordinate c) { return linear == 1 ? first_cell : c; }, collision},
      {"last position on the first's cell",
       [&](u16 linear, BlockCoordinate c) { return linear == 4095 ? first_cell : c; }, collision},
      {"every position on one cell",
       [](u16, BlockCoordinate) {
         // The cell lies inside the grid, so its bit is set once and the other 4095 inserts change
         // nothing.
         return BlockCoordinate{5, 6};
       },
       {distinct_count_message(1, 4096), kSelfTestFile, 499, 13}},
      {"last position one column right of the grid",
       [](u16 linear, BlockCoordinate c) {
         // Columns run from 0 to 31, so 32 is the nearest one outside. In a row-by-row cell number
         // it would look like row 1, column 0, which is why insert() compares the column itself
         // before working out the cell.
         return linear == 4095 ? BlockCoordinate{0, 32} : c;
       },
       outside},
      {"first position one row below the grid",
       [](u16 linear, BlockCoordinate c) {
         return linear == 0 ? BlockCoordinate{128, 0} : c;
       },
       outside},
      {"a position on the largest coordinate",
       [](u16 linear, BlockCoordinate c) {
         // Packs to the key 0xFFFFFFFF, the largest a coordinate can give, so neither half may
         // lose bits on the way into the set or out of it.
         return linear == 2048 ? BlockCoordinate{65535, 65535} : c;
       },
       outside},
      {"two positions on one cell outside the grid: the count fails first",
       [](u16 linear, BlockCoordinate c) {
         // The 4094 untouched positions stay in the bitmap and the two equal keys outside become
         // one in finish(), giving 4094 + 1 = 4095. Without that step the count would be 4096 and
         // the grid check would fail instead.
         return linear == 1 || linear == 2 ? BlockCoordinate{0, 32} : c;
       },
       collision},
  };
  for (const BrokenMapping& broken : cases) {
    SCOPED_TRACE(broken.name);
    std::vector<Call> calls;
    const CheckRun run = run_checks(
        amp_shapes,
        [&](BlockLayout layout, u16 rows, u16 columns, u16 linear) {
          return broken.change(linear, block_coordinates(layout, rows, columns, linear));
        },
        calls);
    expect_panic(run, broken.expected);
    // The whole first shape is mapped before its checks; nothing after it.
    const auto groups = calls_by_shape(calls);
    // Fatal, since the next line reads the first group. One group also shows that the other five
    // shapes were not visited.
    ASSERT_EQ(groups.size(), 1U);
    EXPECT_TRUE(covers_exactly(groups[0].second, 4096));
  }
}

TEST(LayoutBijectionChecks, FaultInsideTheMappingPanicsBeforeAnyCheck) {
  // Eight rows hold no 16-row B tile: the mapping's own guard trips first.
  const std::array<Shape, 2> shapes{{{BlockLayout::AmpB16x16, 8, 16}, amp_shapes[0]}};
  std::vector<Call> calls;
  const CheckRun run = run_checks(shapes, kShipped, calls);
  // The file is the mapping's and not the self-test's, which tells this panic from one raised by
  // the checks.
  expect_panic(run, {"attempt to divide by zero", kMappingFile, 82, 32});
  // The panic comes from position 0 of the first shape. Its other 127 positions and the valid
  // shape after it are never asked for.
  EXPECT_EQ(calls.size(), 1U);
}

TEST(LayoutBijectionChecks, FailureAtOneShapeLeavesLaterShapesUnvisited) {
  // One value for each way a shape can fail: by the count, by the grid check, or by a panic from
  // inside the mapping. Each is tried on each of the six shapes.
  enum class Breakage { Collision, OutsideGrid, MappingFault };
  for (std::size_t failing = 0; failing < amp_shapes.size(); ++failing) {
    const Shape target = amp_shapes.at(failing);
    const std::size_t cells = std::size_t{target.rows} * target.columns;
    for (const Breakage breakage :
         {Breakage::Collision, Breakage::OutsideGrid, Breakage::MappingFault}) {
      SCOPED_TRACE("failing shape " + std::to_string(failing) + ", breakage " +
                   std::to_string(static_cast<int>(breakage)));
      const Mapping mapping = [&](BlockLayout layout, u16 rows, u16 columns, u16 linear) {
        // Only the last position of the target is broken, so the whole shape has been mapped
        // before the failure in all three cases. The coverage check at the end can then treat the
        // failing shape like those before it.
        const bool broken = layout == target.layout && rows == target.rows &&
                            columns == target.columns && linear == cells - 1;
        if (broken && breakage == Breakage::Collision) {
          // Position 0's cell is already in the set by now, so the count comes out one short.
          return block_coordinates(layout, rows, columns, 0);
        }
        if (broken && breakage == Breakage::OutsideGrid) {
          // The first row below the grid: rows run from 0 to rows - 1.
          return BlockCoordinate{rows, 0};
        }
        if (broken && breakage == Breakage::MappingFault) {
          return block_coordinates(layout, 0, columns, linear);  // no rows: divides by zero
        }
        return block_coordinates(layout, rows, columns, linear);
      };
      std::vector<Call> calls;
      const CheckRun run = run_checks(amp_shapes, mapping, calls);
      // Fatal, because the message and line compared below are filled only by a panic.
      ASSERT_TRUE(run.panicked);
      switch (breakage) {
        case Breakage::Collision:
          EXPECT_EQ(run.message, distinct_count_message(cells - 1, cells));
          EXPECT_EQ(run.line, 499U);
          break;
        case Breakage::OutsideGrid:
          EXPECT_EQ(run.message, kInsideGridMessage);
          EXPECT_EQ(run.line, 500U);
          break;
        case Breakage::MappingFault:
          EXPECT_EQ(run.message, "attempt to divide by zero");
          EXPECT_EQ(run.file, kMappingFile);
          break;
      }
      const auto groups = calls_by_shape(calls);
      // The shapes before the failing one, plus the failing one itself. The faulty call does not
      // add a group, because it was recorded with the real row count and not with the 0 handed to
      // block_coordinates.
      ASSERT_EQ(groups.size(), failing + 1);
      for (std::size_t i = 0; i <= failing; ++i) {
        const Shape& shape = amp_shapes.at(i);
        EXPECT_TRUE(same_shape(groups[i].first, shape)) << "shape " << i;
        EXPECT_TRUE(covers_exactly(groups[i].second, std::size_t{shape.rows} * shape.columns));
      }
    }
  }
}

TEST(LayoutBijectionChecks, EmptyShapesMapNothingAndPass) {
  // Most of these would trip the mapping's guards if any position were
  // mapped (no rows, too few for a B tile, too many for a C panel); the last
  // shape shows that the walk goes on after them.
  const std::vector<Shape> shapes{
      {BlockLayout::AmpA8, 0, 32},        {BlockLayout::AmpA8, 128, 0},
      {BlockLayout::AmpB16x16, 0, 0},     {BlockLayout::AmpB16x16, 8, 0},
      {BlockLayout::AmpB8x16, 0, 65535},  {BlockLayout::AmpC16, 0, 65535},
      {BlockLayout::AmpC16F16, 65535, 0}, amp_shapes[0],
  };
  std::vector<Call> calls;
  const CheckRun run = run_checks(shapes, kShipped, calls);
  EXPECT_FALSE(run.panicked) << run.message;
  // Only the last shape has positions: 128 * 32 = 4096. For the others the product is 0, the loop
  // does not run, and an empty set matches a count of 0.
  EXPECT_EQ(calls.size(), 4096U);
}

TEST(LayoutBijectionChecks, ShapeSizeMustFitSixteenBits) {
  struct SizeCase {
    u16 rows;
    u16 columns;
    bool overflows;
  };
  // The limit is a product of 65535. 255 * 257 reaches it exactly, 256 * 256 and 2 * 32768 are one
  // above it, and 4097 * 16 = 65552 is a little further over.
  const SizeCase cases[] = {
      {255, 257, false}, {1, 65535, false}, {65535, 1, false}, {256, 256, true},
      {2, 32768, true},  {32768, 2, true},  {4097, 16, true},  {65535, 65535, true},
  };
  for (const SizeCase& size : cases) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
    // A fitting shape first and one after: the oversized one stops the walk
    // before any of its positions is mapped.
    const std::array<Shape, 3> shapes{
        {amp_shapes[0], {BlockLayout::AmpC16, size.rows, size.columns}, amp_shapes[1]}};
    std::vector<Call> calls;
    // The row-by-row mapping takes any shape that has columns, so nothing but the size check can
    // stop this walk.
    const CheckRun run = run_checks(shapes, kRowMajor, calls);
    if (size.overflows) {
      expect_panic(run, {"attempt to multiply with overflow", kSelfTestFile, 496, 35});
      // Just the 128 x 32 positions of the first shape: the size is multiplied out before the set
      // is built or a position mapped.
      EXPECT_EQ(calls.size(), 4096U);
    } else {
      EXPECT_FALSE(run.panicked) << run.message;
      // The shapes on both sides have 4096 positions each, so the walk went on past the one of
      // 65535.
      EXPECT_EQ(calls.size(), 4096U + 65535U + 4096U);
    }
  }
}

// ---------------------------------------------------------------------------
// CoordinateSet against std::set.

struct SetCase {
  std::string name;
  std::size_t count;
  // Draws one coordinate from the generator that the cases share. It is called once for each
  // insert, so not at all when count is 0.
  std::function<BlockCoordinate(std::mt19937&)> draw;
};

// Collects what all_of() visits, in its order. The set must have been through finish() before, or
// the keys outside the grid would come unsorted and with repeats.
std::vector<BlockCoordinate> members_of(const CoordinateSet& set) {
  std::vector<BlockCoordinate> members;
  const bool all = set.all_of([&](BlockCoordinate c) {
    members.push_back(c);
    return true;
  });
  // The visitor rejects nothing, so anything but true means the walk reported a stop that did not
  // happen.
  EXPECT_TRUE(all);
  return members;
}

TEST(CoordinateSetSemantics, MatchesAnOrderedSetOfRowColumnPairs) {
  const auto any16 = [](std::mt19937& random) {
    return static_cast<u16>(std::uniform_int_distribution<unsigned>(0, 65535)(random));
  };
  const auto below = [](std::mt19937& random, unsigned bound) {
    // Both ends of the distribution are included, hence bound - 1. A bound of 0 would wrap round
    // to the largest unsigned value.
    return static_cast<u16>(std::uniform_int_distribution<unsigned>(0, bound - 1)(random));
  };
  // Values on both sides of a carry between the two bytes, such as 255 and 256 or 65279 (0xFEFF)
  // and 65280 (0xFF00), and both ends of the range. A radix pass on the wrong byte would put them
  // in the wrong order.
  constexpr u16 kExtremes[] = {0, 1, 255, 256, 65279, 65280, 65534, 65535};
  const std::vector<SetCase> cases{
      {"empty", 0,
       [&](std::mt19937& r) {
         return BlockCoordinate{any16(r), any16(r)};
       }},
      {"one", 1,
       [&](std::mt19937& r) {
         return BlockCoordinate{any16(r), any16(r)};
       }},
      {"all the same", 500,
       [](std::mt19937&) {
         // With a single key no byte varies, so finish() makes no radix pass at all and only the
         // removal of repeats is at work.
         return BlockCoordinate{65535, 65535};
       }},
      {"tiny grid, many repeats", 1000,
       [&](std::mt19937& r) {
         return BlockCoordinate{below(r, 4), below(r, 4)};
       }},
      {"whole 16-bit range", 50000,
       [&](std::mt19937& r) {
         return BlockCoordinate{any16(r), any16(r)};
       }},
      {"byte edges", 3000,
       [&](std::mt19937& r) {
         return BlockCoordinate{kExtremes[below(r, 8)], kExtremes[below(r, 8)]};
       }},
      {"only the column's high byte varies", 3000,
       [&](std::mt19937& r) {
         // Row 0x1234 is 4660, below all the grids that have a bitmap, so these members are sorted
         // as keys. Only bits 8 to 15 differ, and one radix pass has to do the whole job.
         return BlockCoordinate{0x1234, static_cast<u16>((unsigned{below(r, 256)} << 8U) | 0x56U)};
       }},
      {"only the row's low byte varies", 3000,
       [&](std::mt19937& r) {
         // The row is 0xAB00 or more, again outside the bitmaps. Here the one varying byte is at
         // bits 16 to 23.
         return BlockCoordinate{static_cast<u16>(0xAB00U | unsigned{below(r, 256)}), 7};
       }},
      {"only the top bit of each byte varies", 2000,
       [&](std::mt19937& r) {
         const auto top_bits = [&] {
           // Gives 0, 0x80, 0x8000 or 0x8080. A byte whose only varying bit is the highest must
           // still get its pass.
           return static_cast<u16>(unsigned{below(r, 2)} * 0x80U + unsigned{below(r, 2)} * 0x8000U);
         };
         return BlockCoordinate{top_bits(), top_bits()};
       }},
      {"row and column swap magnitudes", 20000,
       [&](std::mt19937& r) {
         // One half of the key is small while the other is large, so an order by column first
         // would differ plainly from the order by row first.
         return below(r, 2) == 0
                    ? BlockCoordinate{below(r, 300), static_cast<u16>(65535 - below(r, 300))}
                    : BlockCoordinate{static_cast<u16>(65535 - below(r, 300)), below(r, 300)};
       }},
      {"more inserts than distinct cells of a full grid", 140000,
       [&](std::mt19937& r) {
         // 128 * 512 is 65536 cells, so at least 74464 of the 140000 inserts must be repeats. On
         // the grid of the same size all of them take the bitmap path.
         return BlockCoordinate{below(r, 128), below(r, 512)};
       }},
  };
  // A fixed seed repeats the same draws from run to run. The generator is not reset between cases
  // or grids, so adding or moving a case changes what later ones draw.
  std::mt19937 random(12345);
  for (const SetCase& set_case : cases) {
    // Grids that hold none, some or most of the members in the bitmap, and
    // one too large to get a bitmap at all.
    struct Grid {
      u16 rows;
      u16 columns;
    };
    // The 4 x 4 grid puts all its rows in one 64-bit word, and rows of 300 cells start in the
    // middle of words, so the walk must follow row changes within a word. 65535 x 65535 is far
    // over max_grid_cells.
    for (const Grid grid : {Grid{4, 4}, Grid{300, 300}, Grid{128, 512}, Grid{65535, 65535}}) {
      SCOPED_TRACE(set_case.name + ", grid " + std::to_string(grid.rows) + "x" +
                   std::to_string(grid.columns));
      CoordinateSet set(grid.rows, grid.columns);
      std::set<std::pair<u16, u16>> reference;
      for (std::size_t i = 0; i < set_case.count; ++i) {
        const BlockCoordinate c = set_case.draw(random);
        set.insert(c);
        reference.insert({c.row, c.column});
      }
      set.finish();
      EXPECT_EQ(set.size(), reference.size());
      std::vector<std::pair<u16, u16>> members;
      for (const BlockCoordinate c : members_of(set)) {
        members.emplace_back(c.row, c.column);
      }
      // With both ends given, std::equal also compares the lengths. The reference orders pairs by
      // row and then column, so this checks the order of the visit as well as the members.
      EXPECT_TRUE(std::equal(members.begin(), members.end(), reference.begin(), reference.end()))
          << members.size() << " members visited";
    }
  }
}

TEST(CoordinateSetSemantics, AllOfStopsAtTheFirstRejectedMember) {
  // Only {0, 0} fits this grid, so the other members take the path outside it and the walk has to
  // merge both sources.
  CoordinateSet set(1, 1);
  for (const BlockCoordinate c : {BlockCoordinate{1, 0}, BlockCoordinate{0, 1},
                                  BlockCoordinate{0, 0}, BlockCoordinate{0, 1}}) {
    set.insert(c);
  }
  set.finish();
  std::vector<BlockCoordinate> visited;
  const bool all = set.all_of([&](BlockCoordinate c) {
    visited.push_back(c);
    // In set order the members are {0, 0}, {0, 1}, {1, 0}. The second is the first with a column
    // other than 0 and ends the walk.
    return c.column == 0;
  });
  EXPECT_FALSE(all);
  // The rejected member is in the list because it was visited. {1, 0} would be accepted but comes
  // after the stop, so it must be missing.
  EXPECT_EQ(visited, (std::vector<BlockCoordinate>{{0, 0}, {0, 1}}));

  CoordinateSet empty(0, 0);
  empty.finish();
  EXPECT_EQ(empty.size(), 0U);
  // The visitor would reject any member, so true shows that it was never called.
  EXPECT_TRUE(empty.all_of([](BlockCoordinate) { return false; }));
}

}  // namespace
