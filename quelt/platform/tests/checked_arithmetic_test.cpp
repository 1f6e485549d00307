/*
 * Checks that checked multiplication, addition, division and remainder return the exact result
 * when it fits the operand type and panic otherwise. A table of 16-bit cases goes through apply(),
 * which picks the operation, and a second test repeats the limits with std::size_t. The last one
 * reads the panic report back from a capture buffer.
 */
#include "quelt/platform/checked_arithmetic.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "quelt/platform/output_capture.hpp"
#include "quelt/platform/panic.hpp"

namespace quelt::platform {
namespace {

// The last test spells this position out as ":7:3:" in the expected report, so the two must change
// together.
constexpr SourcePosition here{"quelt/platform/tests/checked_arithmetic_test", 7, 3};
using u16 = std::uint16_t;

enum class Op { Mul, Add, Div, Rem };

struct Case {
  Op op;
  u16 lhs;
  u16 rhs;
  std::optional<u16> result;  // nullopt: the operation faults
  const char* fault_message;
};

u16 apply(Op op, u16 lhs, u16 rhs) {
  switch (op) {
    case Op::Mul:
      return checked_mul(lhs, rhs, here);
    case Op::Add:
      return checked_add(lhs, rhs, here);
    case Op::Div:
      return checked_div(lhs, rhs, here);
    case Op::Rem:
      return checked_rem(lhs, rhs, here);
  }
  return 0;
}

TEST(CheckedArithmetic, SixteenBitBoundaries) {
  // 255 * 257 is exactly 65535 and fits; 256 * 256 and 8192 * 8 are both 65536, which would wrap
  // to 0 in 16 bits.
  const Case cases[] = {
      {Op::Mul, 255, 257, 65535, nullptr},
      {Op::Mul, 256, 256, std::nullopt, "attempt to multiply with overflow"},
      {Op::Mul, 65535, 0, 0, nullptr},
      {Op::Mul, 8192, 8, std::nullopt, "attempt to multiply with overflow"},
      {Op::Add, 65534, 1, 65535, nullptr},
      {Op::Add, 65535, 1, std::nullopt, "attempt to add with overflow"},
      {Op::Div, 65535, 1, 65535, nullptr},
      {Op::Div, 0, 0, std::nullopt, "attempt to divide by zero"},
      {Op::Rem, 65535, 16, 15, nullptr},
      {Op::Rem, 7, 0, std::nullopt, "attempt to calculate the remainder with a divisor of zero"},
  };
  const CaptureScope quiet(std::make_shared<CaptureBuffer>());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " " << c.lhs << " " << c.rhs);
    if (c.result) {
      EXPECT_EQ(apply(c.op, c.lhs, c.rhs), *c.result);
      continue;
    }
    try {
      (void)apply(c.op, c.lhs, c.rhs);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& panic) {
      EXPECT_EQ(panic.message(), c.fault_message);
      EXPECT_EQ(panic.where(), here);
    }
  }
}

TEST(CheckedArithmetic, MachineWordsOverflowAtTheirOwnWidth) {
  const CaptureScope quiet(std::make_shared<CaptureBuffer>());
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  // The product stays below 2^32 = 4294967296, so it fits a 32-bit word too.
  EXPECT_EQ(checked_mul(std::size_t{65535}, std::size_t{65535}, here), std::size_t{4294836225});
  EXPECT_EQ(checked_mul(max, std::size_t{1}, here), max);
  // For an N-bit word max / 2 + 1 is 2^(N-1), and doubling it gives max + 1.
  EXPECT_THROW((void)checked_mul(max / 2 + 1, std::size_t{2}, here), Panic);
  EXPECT_THROW((void)checked_add(max, std::size_t{1}, here), Panic);
}

TEST(CheckedArithmetic, FaultPanicsReportIntoTheCapture) {
  auto buffer = std::make_shared<CaptureBuffer>();
  {
    // The inner block ends the capture before the contents are read; the test's own pointer keeps
    // the buffer alive.
    const CaptureScope capture(buffer);
    EXPECT_THROW((void)checked_div(u16{1}, u16{0}, here), Panic);
  }
  EXPECT_NE(
      buffer->contents().find(
          " panicked at quelt/platform/tests/checked_arithmetic_test:7:3:\nattempt to divide by zero\n"),
      std::string::npos)
      << buffer->contents();
}

}  // namespace
}  // namespace quelt::platform
